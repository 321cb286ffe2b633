// A task's saved user registers as the system-call code reads them: stack pointer, program
// counter, the call number and its six arguments (PowerPC: r0 holds the number, r3..r8 the
// arguments, r3 as it was at entry kept in orig_r3), and the system-call table the entry
// code dispatches through.
#pragma once

#include <asm/ptrace.h>
#include <varnu/sched.h>

#include "work_flags.h"

namespace varnu {

// The exception code of the system-call vector; its low four bits are flags.
constexpr unsigned long TRAP_SYSCALL = 0xc00;

// Numbers 0..NR_syscalls - 1 have a table slot; any other number gives -ENOSYS.
constexpr unsigned NR_syscalls = 436;

// A table slot: called with the user's r3..r8, returns the signed 32-bit result; -4095..-1
// is an error number that the exit path turns into the user's error form.
using syscall_fn = long (*)(long, long, long, long, long, long);
struct syscall_table_words {
    syscall_fn entry[NR_syscalls];
};
extern "C" const syscall_table_words syscall_table;
// The slot of every number without a service: -ENOSYS.
extern "C" long syscall_ni(long, long, long, long, long, long);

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

// The result in the registers after a call: the error (negative) when CR0's summary-overflow
// bit marks one, else 0; and the raw value of r3.
inline long syscall_get_error(const exception_regs* regs)
{
    return (regs->cr & 0x10000000UL) ? -long(regs->gpr[3]) : 0;
}
inline long syscall_get_return_value(const exception_regs* regs) { return long(regs->gpr[3]); }

// The current system call's result is a value, not an error code, whatever its sign (time):
// the exit path returns it with the error flag clear. Lasts for this one call.
inline void syscall_mark_success()
{
    word_fetch_or(&current->work_flags, static_cast<unsigned long>(WF_NO_ERROR));
}

// The call rewrote the whole register set (sigreturn and friends): the exit path returns it
// exactly as it stands in the frame. Lasts for this one call. Only the task's own exit reads
// the bit, after the call: the update must be atomic against interrupts that set other bits
// of the word, but orders nothing.
inline void syscall_mark_restore_all()
{
    __atomic_fetch_or(&current->work_flags, static_cast<unsigned long>(WF_RESTORE_ALL), __ATOMIC_RELAXED);
}

}  // namespace varnu
