// The records' clock of the log tests: printk_test.cpp defines sched_clock over it, and every
// fixture of this binary sets it to 0 first, so that no case sees a time another one set.
#pragma once

#include <varnu/types.h>

namespace printktest {
inline varnu::u64 fake_clock_ns;
}
