// The CPU-timer bases that the task record (per thread) and the signal record (per process)
// carry: the next event of each clock and its queue of armed CPU timers.
#pragma once

#include <varnu/timerqueue.h>
#include <varnu/types.h>

namespace varnu {

// One CPU-timer base (profiling, virtual, scheduler time).
struct posix_cputimer_base {
    u64 nextevt;  // ns of the base's sample; all ones = none
    timerqueue_head tqhead;
};

struct posix_cputimers {
    posix_cputimer_base bases[3];
    u32 timers_active;  // process bases only: the atomic totals are maintained
    u32 expiry_active;  // process bases only: a thread checks them now
};

// All next events none, empty queues.
inline void posix_cputimers_init(posix_cputimers* pct)
{
    for (posix_cputimer_base& b : pct->bases) {
        b.nextevt = ~0ULL;
        timerqueue_init_head(&b.tqhead);
    }
    pct->timers_active = 0;
    pct->expiry_active = 0;
}

}  // namespace varnu
