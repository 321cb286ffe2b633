// The kernel log during fuzzing: thousands of inputs each log a few messages, so the ring is
// started afresh now and then. Each input's messages are still formatted and stored; the
// ring's own wrap-around is tested by the log's own tests.
#pragma once

#include "../../kernel/printk/internal.h"

inline void fuzz_log_keep_short()
{
    if (varnu::next_seq > 512)
        varnu::printk_test_reset();
}
