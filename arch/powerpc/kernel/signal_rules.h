// The decisions of signal delivery that depend only on numbers: where a frame goes on the
// user stack and what happens to a system call that a signal interrupted, and the frames'
// layouts. Kept free of the register and task records so that the host tests check them as
// they are.
#pragma once

#include <stddef.h>

#include <varnu/types.h>

namespace varnu::sigframe {

constexpr unsigned long SA_ONSTACK_FLAG = 0x08000000;
constexpr unsigned long SA_RESTART_FLAG = 0x10000000;
constexpr unsigned long SS_AUTODISARM_FLAG = 0x80000000;

// The frame's user address for a frame of `size` bytes below the user stack pointer `sp`
// (or at the top of the alternate stack when the handler asked for it and it is set up),
// 16-byte aligned; 0 when any byte of [frame, sp) would lie above `limit`, the last user
// address.
constexpr unsigned long frame_address(unsigned long sp, unsigned long size, unsigned long sa_flags,
                                      unsigned long ss_base, unsigned long ss_size,
                                      unsigned long ss_flags, unsigned long limit)
{
    if ((sa_flags & SA_ONSTACK_FLAG) && ss_size) {
        bool inside = sp > ss_base && sp - ss_base <= ss_size;
        if ((ss_flags & SS_AUTODISARM_FLAG) || !inside)
            sp = ss_base + ss_size;
    }
    unsigned long frame = (sp - size) & ~0xful;
    // [frame, sp): frame must not have wrapped below 0 and sp - 1 must be a user address.
    if (frame > sp || sp - frame < size || frame > limit || sp - 1 - frame > limit - frame)
        return 0;
    return frame;
}

enum class restart { leave, again, again_by_block, interrupted };

// What a system call that failed with the internal code `code` (the positive error number
// in r3) becomes when a signal arrives: run again, fail with EINTR, or stay as it is.
constexpr restart restart_action(unsigned long code, bool handler, unsigned long sa_flags)
{
    switch (code) {
    case 512:  // restart unless a handler without SA_RESTART runs
        return !handler || (sa_flags & SA_RESTART_FLAG) ? restart::again : restart::interrupted;
    case 513:  // always
        return restart::again;
    case 514:  // only when no handler runs
        return handler ? restart::interrupted : restart::again;
    case 516:  // through the restart record, when no handler runs
        return handler ? restart::interrupted : restart::again_by_block;
    default:
        return restart::leave;
    }
}

// What the return to user mode hands over for the raw result `ret` of a system call. The
// restart codes are the kernel's own: with the signal-pending flag, signal delivery turns
// each into a restart or EINTR; a call that returned one without the flag broke that
// contract, and its caller gets EINTR rather than a number no program knows.
// -515 sits among them but is no restart code: a rejected key may carry it to its requester.
constexpr bool is_restart_code(long ret) { return ret >= -516 && ret <= -512 && ret != -515; }

constexpr long user_result(long ret, bool sigpending) { return is_restart_code(ret) && !sigpending ? -4 : ret; }

// The frames a handler finds on its stack (user ABI, big-endian words). Areas named unused
// or gap are never written: they keep whatever the user stack held.
struct alignas(16) machine_context {
    u32 regs[48];         // the exception registers in order, word 33 the adjusted MSR; 46-47 unused
    u64 fp_regs[33];      // the 32 floating-point registers, then FPSCR
    u32 tramp[2];         // li r0, N; sc, when the frame carries its own trampoline
    u32 spe_upper[32];    // the SPE area, written only when the task used SPE
    u64 spe_acc;
    u32 spefscr;          // always written
    u8 vector_rest[388];  // the rest of the vector area
};

struct signal_context {
    u8 unused[12];
    u32 mask_high;  // signals 33-64 of the previous blocked mask
    u32 signal;
    u32 handler;
    u32 mask_low;   // signals 1-32
    u32 mcontext;   // the frame's machine_context
};

struct signal_frame {  // handlers without SA_SIGINFO
    signal_context sctx;
    machine_context mctx;
    u8 gap[224];
};

struct user_context {
    u32 flags;       // written as 0
    u32 link;        // written as 0
    u32 stack_base;  // the alternate signal stack
    s32 stack_flags;
    u32 stack_size;
    u8 unused[28];
    u32 mcontext_ptr;
    u32 sigmask[2];  // the blocked mask, low word first
    u8 mask_rest[132];
    machine_context mctx;
};

struct rt_signal_frame {  // handlers with SA_SIGINFO
    u8 info[128];
    user_context uctx;
    u8 gap[224];
};

// Frame sizes and the offsets inside them.
constexpr unsigned long MCONTEXT_BYTES = sizeof(machine_context);
constexpr unsigned long UCONTEXT_BYTES = sizeof(user_context);
constexpr unsigned long SIGFRAME_BYTES = sizeof(signal_frame);
constexpr unsigned long RT_SIGFRAME_BYTES = sizeof(rt_signal_frame);
constexpr unsigned long SIGFRAME_MCONTEXT = offsetof(signal_frame, mctx);
constexpr unsigned long RT_SIGFRAME_UCONTEXT = offsetof(rt_signal_frame, uctx);
constexpr unsigned long UC_STACK = offsetof(user_context, stack_base);
constexpr unsigned long UC_MCONTEXT_PTR = offsetof(user_context, mcontext_ptr);
constexpr unsigned long UC_SIGMASK = offsetof(user_context, sigmask);
constexpr unsigned long UC_MCONTEXT = offsetof(user_context, mctx);
constexpr unsigned long RT_SIGFRAME_MCONTEXT = RT_SIGFRAME_UCONTEXT + UC_MCONTEXT;
constexpr unsigned long MC_FP = offsetof(machine_context, fp_regs);
constexpr unsigned long MC_TRAMP = offsetof(machine_context, tramp);
constexpr unsigned long MC_SPE = offsetof(machine_context, spe_upper);
constexpr unsigned long MC_SPE_ACC = offsetof(machine_context, spe_acc);
constexpr unsigned long MC_SPEFSCR = offsetof(machine_context, spefscr);
constexpr unsigned long MC_MSR = offsetof(machine_context, regs) + 33 * sizeof(u32);
constexpr unsigned long SC_MASK_HIGH = offsetof(signal_context, mask_high);
constexpr unsigned long SC_SIGNAL = offsetof(signal_context, signal);
constexpr unsigned long SC_HANDLER = offsetof(signal_context, handler);
constexpr unsigned long SC_MASK_LOW = offsetof(signal_context, mask_low);
constexpr unsigned long SC_MCONTEXT = offsetof(signal_context, mcontext);
static_assert(MCONTEXT_BYTES == 992 && UCONTEXT_BYTES == 1184 && SIGFRAME_BYTES == 1248 && RT_SIGFRAME_BYTES == 1536);
static_assert(sizeof(signal_context) == 32 && SIGFRAME_MCONTEXT == 32 && RT_SIGFRAME_UCONTEXT == 128);
static_assert(UC_STACK == 8 && UC_MCONTEXT_PTR == 48 && UC_SIGMASK == 52 && UC_MCONTEXT == 192);
static_assert(MC_FP == 192 && MC_TRAMP == 456 && MC_SPE == 464 && MC_SPE_ACC == 592 && MC_SPEFSCR == 600 &&
              MC_MSR == 132);
static_assert(SC_MASK_HIGH == 12 && SC_SIGNAL == 16 && SC_HANDLER == 20 && SC_MASK_LOW == 24 && SC_MCONTEXT == 28);
constexpr unsigned long RT_NEWSP_GAP = 80;  // the handler's stack frame below an RT frame
constexpr unsigned long NEWSP_GAP = 64;

static_assert(RT_SIGFRAME_MCONTEXT == 320 && RT_SIGFRAME_MCONTEXT + MC_TRAMP == 776);
static_assert(SIGFRAME_MCONTEXT + MC_TRAMP == 488);

// The two instructions of a stack trampoline: li r0, N; sc.
constexpr unsigned long tramp_load(unsigned n) { return 0x38000000ul + n; }
constexpr unsigned long TRAMP_SC = 0x44000002;

}  // namespace varnu::sigframe
