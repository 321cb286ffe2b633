// The user-visible signal ABI of the 32-bit PowerPC process: the frames written on the user
// stack before a handler runs, the system-call restart on delivery, and the calls that undo
// a frame (sigreturn, rt_sigreturn, swapcontext, debug_setcontext).
#pragma once

#include <uapi/varnu/signal.h>
#include <varnu/compiler.h>
#include <varnu/types.h>

// The frame code's blocks of whole words (lib/user_copy.S), in straight lines: one side is
// user memory the caller has range-checked, both sides are word-aligned. 0, or -EFAULT when
// an access faulted, and then an unknown part of the blocks has moved: for blocks that
// succeed or fail as a whole.
// A machine context's 184 register bytes and 264 floating-point bytes out to mc (the latter
// 192 bytes in), the register block's MSR word (132 bytes in) replaced by msr and the SPEFSCR
// word 600 bytes in written too; or 176 register bytes and the 264 back.
extern "C" [[nodiscard]] int __mcontext_words_out(void __user* mc, const void* regs, const void* fp,
                                                  unsigned long msr, unsigned long spefscr);
extern "C" [[nodiscard]] int __mcontext_words_in(void* regs, const void __user* mc, void* fp);
// Its MSR and SPEFSCR words alone (132 and 600 bytes in), into to[0] and to[1].
extern "C" [[nodiscard]] int __mcontext_kept_in(void* to, const void __user* mc);
// The 128 bytes of SPE upper halves and the 8 accumulator bytes at spe + 128, out and back.
extern "C" [[nodiscard]] int __spe_words_out(void __user* spe, const void* upper, const void* acc);
extern "C" [[nodiscard]] int __spe_words_in(void* upper, const void __user* spe, void* acc);
// A classic frame's five signal-context words, out and back.
extern "C" [[nodiscard]] int __sigcontext_words_out(void __user* to, const void* from);
extern "C" [[nodiscard]] int __sigcontext_words_in(void* to, const void __user* from);

namespace varnu {

struct exception_regs;
struct task_struct;
struct signal_delivery;

// "exception-trace" (/proc/sys/debug, default 1): report bad signal frames and unhandled
// exception signals.
extern int exception_trace_setting;

// The return-to-user work: delivers at most one signal to the current task, whose user
// registers `regs` are.
void do_signal(exception_regs* regs);

// Frame builders: 0, or 1 when the frame could not be written.
int handle_rt_signal32(signal_delivery* ksig, const sigset_t* oldset, task_struct* tsk);
int handle_signal32(signal_delivery* ksig, const sigset_t* oldset, task_struct* tsk);
// The frame's user address, or 0 when it would not lie within the task's address limit.
unsigned long signal_frame_address(const signal_delivery* ksig, unsigned long sp, unsigned long size);
unsigned long signal_user_sp(task_struct* tsk);

// The machine context at user address mc: 0, or 1 on a failed user access. The caller has
// checked [mc, mc + MCONTEXT_BYTES) against the address limit (the whole frame or context
// it lies in): the words move with the unchecked primitives, a fault still ends them.
int mcontext_save(exception_regs* regs, unsigned long mc, unsigned tramp_nr);
int mcontext_restore(exception_regs* regs, unsigned long mc, int from_signal);
// The signal mask and machine context of a user context: 0 or -EFAULT.
int ucontext_install(unsigned long uc, exception_regs* regs, int from_signal);

// System calls 172, 119, 249 and 256.
extern "C" long sys_rt_sigreturn(long, long, long, long, long, long);
extern "C" long sys_sigreturn(long, long, long, long, long, long);
extern "C" long sys_debug_setcontext(long ctx, long ndbg, long dbg, long, long, long);
long swap_user_context(unsigned long old_ctx, unsigned long new_ctx, unsigned long size);
long __do_sys_debug_setcontext(unsigned long ctx, unsigned long ndbg, unsigned long dbg);

}  // namespace varnu
