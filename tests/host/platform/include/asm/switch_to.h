// The context switch and the new task's frame set-up, on the host: the platform's stand-ins
// (sched.cpp, task.cpp) record what they were given; see host_sched.h.
#pragma once

namespace varnu {

struct task_struct;

// Called with interrupts disabled; returns, once `next` runs, the task that ran before it.
task_struct* arch_switch_to(task_struct* prev, task_struct* next);

// Fork and clone: the child's register and switch frames. A kernel thread gets `usp` as its
// function and `arg` as its argument.
[[nodiscard]] int copy_thread_tls(unsigned long clone_flags, unsigned long usp, unsigned long arg,
                                  task_struct* child, unsigned long tls);

}  // namespace varnu
