// Per-thread architecture state. The entry code reaches it through SPRG3.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct exception_regs;

struct thread_state {
    u32 ksp;                    // saved kernel stack pointer while switched out
    exception_regs* regs;       // registers of the last entry from user mode
    u32 stack_limit;            // lowest valid address of the stack in use
    u32 scratch[4];             // r10/r11/r12/r13-and-CR spill words of the prologs
    u32 dbcr0;                  // saved debug control of the task
};

}  // namespace varnu
