// Host stand-ins for what the scheduler needs from the architecture and from the process
// subsystem. The switch does not change stacks: it records the pair and makes the incoming
// task current, so that the scheduler's policy runs unchanged in one host thread.
#pragma once

namespace varnu {

struct task_struct;
struct mm_struct;

extern task_struct* host_current_task;

struct host_sched_record {
    int switches;                 // arch_switch_to calls
    task_struct* last_prev;
    task_struct* last_next;
    int mmu_switches;             // mmu_switch_context calls
    mm_struct* last_mmu_next;
    int idle_calls;               // arch_idle_once calls
    bool irqs_off_at_idle;        // interrupts were masked when the idle routine was entered
};
extern host_sched_record host_sched;

// Called by arch_idle_once in place of waiting for an interrupt: stands for the interrupt
// handler that runs while the processor sleeps. Null: nothing happens.
extern void (*host_idle_interrupt)();

// When set, the switch stand-in calls it after making `next` current and returns its result:
// a fixture that gives tasks stacks of their own switches them here and returns the task
// that ran before `prev` resumed.
extern task_struct* (*host_switch_stacks)(task_struct* prev, task_struct* next);

// Clears the record (not the hooks).
void host_sched_reset();

// What the architecture's thread set-up stand-in was last given, and the error it returns
// (0: success).
struct host_copy_thread_record {
    unsigned long clone_flags;
    unsigned long usp;
    unsigned long arg;
    task_struct* child;
    unsigned long tls;
};
extern host_copy_thread_record host_copy_thread;
extern int host_copy_thread_fail;
// When set, the stand-in calls it after recording and returns its result: a fixture that
// runs the new tasks builds their host contexts here.
extern int (*host_copy_thread_hook)(unsigned long clone_flags, unsigned long usp,
                                    unsigned long arg, task_struct* child, unsigned long tls);

}  // namespace varnu
