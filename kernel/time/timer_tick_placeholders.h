// PLACEHOLDERS for the per-tick steps of the process update that belong to subsystems not
// built yet: the process CPU timers. Its owner takes the name over and this header and
// timer_tick_placeholders.cpp go.
#pragma once

namespace varnu {

struct task_struct;

// The POSIX CPU timers: the current task's tick check.
void posix_cpu_timers_run();

}  // namespace varnu
