// The records' clock of the log tests: the platform's scheduler clock (host_machine.h), which
// every fixture of this binary sets to 0 first, so that no case sees a time another one set.
#pragma once

#include <host_machine.h>

namespace printktest {
inline varnu::u64& fake_clock_ns = varnu::host::sched_clock_ns;
}
