// The task record. Only what start-up, the entry code and the reports need so far; the
// process subsystem grows it.
#pragma once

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
};

// The boot task: runs the start routine on the initial stack and becomes the idle task.
extern task_struct init_task;

}  // namespace varnu

// The boot task's stack, placed by the entry code (C linkage: assembly defines it).
extern "C" char init_stack[varnu::THREAD_SIZE];

#include <asm/current.h>
