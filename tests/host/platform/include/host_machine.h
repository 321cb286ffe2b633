// The host's stand-ins for the architecture's clocks and machine operations (platform
// sched_clock.cpp, rtc.cpp, restart.cpp). There is one definition of each, here; a test drives
// it through these variables and puts back what it changed.
#pragma once

#include <varnu/time64.h>
#include <varnu/types.h>

namespace varnu::host {

// What sched_clock() returns: 0 (no time base) unless a test moves it.
extern u64 sched_clock_ns;
// The battery-backed clock: read at start-up and resume, stored by persistent_clock_write.
extern timespec64 persistent_clock_now;
// Called by arch_machine_restart, arch_machine_halt and machine_power_off; with none set, the
// operation traps (the host has no machine).
extern void (*machine_restart_hook)(char* cmd);
extern void (*machine_halt_hook)();
extern void (*machine_power_off_hook)();

}  // namespace varnu::host
