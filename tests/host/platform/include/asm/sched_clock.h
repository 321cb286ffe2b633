// Host stand-in for the scheduler clock read in line: the host's sched_clock() (its time is
// host::sched_clock_ns, see host_machine.h).
#pragma once

#include <varnu/sched_clock.h>

namespace varnu {

inline u64 arch_sched_clock() { return sched_clock(); }

}  // namespace varnu
