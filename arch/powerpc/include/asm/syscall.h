// A task's saved user registers as the system-call code reads them: stack pointer, program
// counter, the call number and its six arguments (PowerPC: r0 holds the number, r3..r8 the
// arguments, r3 as it was at entry kept in orig_r3).
#pragma once

#include <asm/ptrace.h>
#include <varnu/sched.h>

namespace varnu {

// The exception code of the system-call vector; its low four bits are flags.
constexpr unsigned long TRAP_SYSCALL = 0xc00;

inline exception_regs* task_user_regs(task_struct* task) { return task->thread.user_regs; }
inline unsigned long user_stack_pointer(const exception_regs* regs) { return regs->gpr[1]; }
inline unsigned long instruction_pointer(const exception_regs* regs) { return regs->nip; }
// The call being made, or -1 when the registers are not from a system-call entry.
inline long syscall_get_nr(const exception_regs* regs)
{
    return (regs->trap & ~0xfUL) == TRAP_SYSCALL ? long(regs->gpr[0]) : -1;
}
inline void syscall_get_arguments(const exception_regs* regs, unsigned long args[6])
{
    args[0] = regs->orig_r3;
    for (int i = 1; i < 6; i++)
        args[i] = regs->gpr[3 + i];
}

}  // namespace varnu
