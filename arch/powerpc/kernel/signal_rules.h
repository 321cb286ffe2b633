// The decisions of signal delivery that depend only on numbers: where a frame goes on the
// user stack and what happens to a system call that a signal interrupted. Kept free of the
// register and task records so that the host tests check them as they are.
#pragma once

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
constexpr long user_result(long ret, bool sigpending)
{
    bool restart_code = ret >= -516 && ret <= -512 && ret != -515;
    return restart_code && !sigpending ? -4 : ret;
}

// Frame sizes and the offsets inside them (user ABI).
constexpr unsigned long MCONTEXT_BYTES = 992;
constexpr unsigned long UCONTEXT_BYTES = 1184;
constexpr unsigned long SIGFRAME_BYTES = 1248;
constexpr unsigned long RT_SIGFRAME_BYTES = 1536;
constexpr unsigned long SIGFRAME_MCONTEXT = 32;
constexpr unsigned long RT_SIGFRAME_UCONTEXT = 128;
constexpr unsigned long UC_STACK = 8;
constexpr unsigned long UC_MCONTEXT_PTR = 48;
constexpr unsigned long UC_SIGMASK = 52;
constexpr unsigned long UC_MCONTEXT = 192;
constexpr unsigned long RT_SIGFRAME_MCONTEXT = RT_SIGFRAME_UCONTEXT + UC_MCONTEXT;  // 320
constexpr unsigned long MC_FP = 192;
constexpr unsigned long MC_TRAMP = 456;
constexpr unsigned long MC_SPE = 464;
constexpr unsigned long MC_SPE_ACC = 592;
constexpr unsigned long MC_SPEFSCR = 600;
constexpr unsigned long MC_MSR = 132;
constexpr unsigned long SC_MASK_HIGH = 12;
constexpr unsigned long SC_SIGNAL = 16;
constexpr unsigned long SC_HANDLER = 20;
constexpr unsigned long SC_MASK_LOW = 24;
constexpr unsigned long SC_MCONTEXT = 28;
constexpr unsigned long RT_NEWSP_GAP = 80;  // the handler's stack frame below an RT frame
constexpr unsigned long NEWSP_GAP = 64;

static_assert(RT_SIGFRAME_MCONTEXT == 320 && RT_SIGFRAME_MCONTEXT + MC_TRAMP == 776);
static_assert(SIGFRAME_MCONTEXT + MC_TRAMP == 488);

// The two instructions of a stack trampoline: li r0, N; sc.
constexpr unsigned long tramp_load(unsigned n) { return 0x38000000ul + n; }
constexpr unsigned long TRAMP_SC = 0x44000002;

}  // namespace varnu::sigframe
