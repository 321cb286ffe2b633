// PLACEHOLDERS for the per-tick steps of the process update that belong to subsystems not
// built yet: CPU-time charging (the scheduler's accounting) and the process CPU timers. Each owner takes its name over and this header and timer_tick_placeholders.cpp go.
#pragma once

namespace varnu {

struct task_struct;

// The scheduler's CPU-time accounting: charges one tick to the task.
void cputime_account_tick(task_struct* task, int user_tick);
// The POSIX CPU timers: the current task's tick check.
void posix_cpu_timers_run();

}  // namespace varnu
