// The kernel log as an in-image case reads it: a mark before the step under test, then
// whether a record stored since holds a text.
#pragma once

#include <varnu/irqflags.h>
#include <varnu/string.h>
#include "../../kernel/printk/internal.h"

namespace varnu::ktest {

// The sequence number the next log record gets.
inline u64 log_mark()
{
    irq_save_guard irq;
    return next_seq;
}

// Whether a log record stored from sequence number `from` on contains `text`.
inline bool logged_since(u64 from, const char* text)
{
    irq_save_guard irq;
    u32 idx = oldest_idx;
    size_t len = strlen(text);
    for (u64 seq = oldest_seq; seq != next_seq; seq++, idx = log_next(idx)) {
        if (seq < from)
            continue;
        const printk_log_record* r = log_record_at(idx);
        const char* t = log_text(r);
        for (u32 i = 0; i + len <= r->text_len; i++)
            if (memcmp(t + i, text, len) == 0)
                return true;
    }
    return false;
}

}  // namespace varnu::ktest
