// The scheduler's diagnostics: task lines for SysRq and hang reports, and the trace helpers
// through which tracing code reads scheduler internals without knowing their layout.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct task_struct;
struct fair_queue;
struct run_queue;
struct sysctl_table;

// The task's state letter: one of "RSDTtXZPI" ('I' for an idle-state kernel thread).
char task_state_letter(const task_struct* p);
// Prints the task's line and its stack trace; nothing once its stack is gone.
void sched_show_task(task_struct* p);
// The header line, then every thread whose state has a bit of filter (0: every thread); the
// uninterruptible filter skips idle-state kernel threads.
void sched_show_state_filter(unsigned long filter);

// Trace helpers; none changes anything. There are no load averages on this build.
const void* sched_trace_cfs_rq_avg(const fair_queue* queue);
// The queue's group path in buffer, or "(null)" truncated to length - 1 characters.
char* sched_trace_cfs_rq_path(const fair_queue* queue, char* buffer, int length);
int sched_trace_cfs_rq_cpu(const fair_queue* queue);
const void* sched_trace_rq_avg_rt(const run_queue* rq);
const void* sched_trace_rq_avg_dl(const run_queue* rq);
const void* sched_trace_rq_avg_irq(const run_queue* rq);
int sched_trace_rq_cpu(const run_queue* rq);
const void* sched_trace_rd_span(const void* root_domain);

// The scheduler's entries of the kernel sysctl directory, in their order.
extern sysctl_table sched_kern_table[];

}  // namespace varnu
