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
// -515 sits among them but is no restart code: a rejected key may carry it to its requester.
constexpr bool is_restart_code(long ret) { return ret >= -516 && ret <= -512 && ret != -515; }

constexpr long user_result(long ret, bool sigpending) { return is_restart_code(ret) && !sigpending ? -4 : ret; }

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

// The frames a handler finds on its stack (user ABI, big-endian words), which the sizes and
// offsets above describe. Areas named unused or gap are never written: they keep whatever the
// user stack held.
struct alignas(16) machine_context {
    unsigned int regs[48];         // the exception registers in order, word 33 the adjusted MSR; 46-47 unused
    unsigned long long fp_regs[33];  // the 32 floating-point registers, then FPSCR
    unsigned int tramp[2];         // li r0, N; sc, when the frame carries its own trampoline
    unsigned int spe_upper[32];    // the SPE area, written only when the task used SPE
    unsigned long long spe_acc;
    unsigned int spefscr;          // always written
    unsigned char vector_rest[388];  // the rest of the vector area
};

struct signal_context {
    unsigned char unused[12];
    unsigned int mask_high;  // signals 33-64 of the previous blocked mask
    unsigned int signal;
    unsigned int handler;
    unsigned int mask_low;  // signals 1-32
    unsigned int mcontext;  // the frame's machine_context
};

struct signal_frame {  // handlers without SA_SIGINFO
    signal_context sctx;
    machine_context mctx;
    unsigned char gap[224];
};

struct user_context {
    unsigned int flags;       // written as 0
    unsigned int link;        // written as 0
    unsigned int stack_base;  // the alternate signal stack
    int stack_flags;
    unsigned int stack_size;
    unsigned char unused[28];
    unsigned int mcontext_ptr;
    unsigned int sigmask[2];  // the blocked mask, low word first
    unsigned char mask_rest[132];
    machine_context mctx;
};

struct rt_signal_frame {  // handlers with SA_SIGINFO
    unsigned char info[128];
    user_context uctx;
    unsigned char gap[224];
};

static_assert(MCONTEXT_BYTES == sizeof(machine_context) && UCONTEXT_BYTES == sizeof(user_context) &&
              SIGFRAME_BYTES == sizeof(signal_frame) && RT_SIGFRAME_BYTES == sizeof(rt_signal_frame));
static_assert(SIGFRAME_MCONTEXT == __builtin_offsetof(signal_frame, mctx) &&
              RT_SIGFRAME_UCONTEXT == __builtin_offsetof(rt_signal_frame, uctx));
static_assert(UC_STACK == __builtin_offsetof(user_context, stack_base) &&
              UC_MCONTEXT_PTR == __builtin_offsetof(user_context, mcontext_ptr) &&
              UC_SIGMASK == __builtin_offsetof(user_context, sigmask) &&
              UC_MCONTEXT == __builtin_offsetof(user_context, mctx));
static_assert(MC_FP == __builtin_offsetof(machine_context, fp_regs) &&
              MC_TRAMP == __builtin_offsetof(machine_context, tramp) &&
              MC_SPE == __builtin_offsetof(machine_context, spe_upper) &&
              MC_SPE_ACC == __builtin_offsetof(machine_context, spe_acc) &&
              MC_SPEFSCR == __builtin_offsetof(machine_context, spefscr) && MC_MSR == 33 * sizeof(unsigned int));
static_assert(sizeof(signal_context) == 32 && SC_MASK_HIGH == __builtin_offsetof(signal_context, mask_high) &&
              SC_SIGNAL == __builtin_offsetof(signal_context, signal) &&
              SC_HANDLER == __builtin_offsetof(signal_context, handler) &&
              SC_MASK_LOW == __builtin_offsetof(signal_context, mask_low) &&
              SC_MCONTEXT == __builtin_offsetof(signal_context, mcontext));

}  // namespace varnu::sigframe
