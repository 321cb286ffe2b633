// Host stand-in for the e500's TLB maintenance and entry setter: every flush the portable
// memory-manager code asks for is logged, so tests can check what was flushed and when.
#pragma once

namespace varnu {
struct mm_struct;
}

namespace varnu::host {

enum class tlb_op { mm, page, range, gather };

struct tlb_event {
    tlb_op op;
    mm_struct* mm;
    unsigned long start;  // the page, or the range's start
    unsigned long end;
};

constexpr unsigned TLB_LOG_SIZE = 64;
struct tlb_log_t {
    tlb_event events[TLB_LOG_SIZE];
    unsigned count;  // events since the last reset (the log keeps the first TLB_LOG_SIZE)
};
extern tlb_log_t tlb_log;
inline void tlb_log_reset() { tlb_log.count = 0; }

}  // namespace varnu::host
