// The task record. Only what start-up, the entry code and the reports need so far; the
// process subsystem grows it.
#pragma once

#include <stddef.h>

#include <varnu/types.h>
#include <asm/processor.h>

namespace varnu {

constexpr unsigned TASK_COMM_LEN = 16;
constexpr unsigned THREAD_SIZE = 8192;

struct task_struct {
    void* stack;           // base of the task's THREAD_SIZE kernel stack
    unsigned local_flags;  // bit 0: napping in the idle routine
    int pid;
    char comm[TASK_COMM_LEN];
    thread_state thread;   // the architecture's per-thread state
    long state;            // run state: 0 running, above 0 stopped or sleeping
    // architecture: what the context switch, fork and the wait-channel walk read
    unsigned flags;             // PF_* bits; PF_KTHREAD marks a kernel thread
    unsigned personality;       // PER_* bits; ADDR_NO_RANDOMIZE keeps the layout fixed
    unsigned long work_flags;   // the entry code's WF_* bits, changed atomically
    int stack_refcount;         // holders of the kernel stack; 0 once it is freed
};

constexpr unsigned PF_KTHREAD = 0x00200000;
constexpr unsigned ADDR_NO_RANDOMIZE = 0x00040000;

#if !defined(VARNU_HOST) && defined(TASK_THREAD)
// The exception prologs reach these through the thread_state in SPRG3.
static_assert(offsetof(task_struct, stack) == TASK_STACK);
static_assert(offsetof(task_struct, local_flags) == TASK_LOCAL_FLAGS);
static_assert(offsetof(task_struct, thread) == TASK_THREAD);
#endif

// The boot task: runs the start routine on the initial stack and becomes the idle task.
// C linkage: the entry code loads its address into r2.
extern "C" task_struct init_task;

}  // namespace varnu

// The boot task's stack, placed by the entry code (C linkage: assembly defines it).
extern "C" char init_stack[varnu::THREAD_SIZE];

#include <asm/current.h>
