// Signal frames of the 32-bit PowerPC process: delivery on the way back to user mode, the
// frames written on the user stack, and the calls that undo them.
//
// Every access to the user stack goes through the range-checked user copies, so a frame
// that would lie above the address limit, or on an unmapped page, fails cleanly: the
// delivery reports it (and the signal code forces SIGSEGV), a return reports a bad frame.
// The machine context never hands a privileged MSR bit back to the task: only LE is taken
// from a signal frame, and the facility bits are cleared so that the state reloads lazily.
#include <asm/cacheflush.h>
#include <asm/reg.h>
#include <asm/signal.h>
#include <asm/switch_to.h>
#include <asm/syscall.h>
#include <asm/vdso.h>
#include <varnu/bug.h>
#include <varnu/exit.h>
#include <varnu/init.h>
#include <varnu/mm_region.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>
#include <varnu/uaccess.h>

#include "signal_rules.h"

namespace varnu {

using namespace sigframe;

int exception_trace_setting = 1;

namespace {
// "debug.exception-trace": whether unhandled signals of user faults are reported.
sysctl_table debug_sysctl_table[] = {
    {"exception-trace", &exception_trace_setting, sizeof(int), 0644, nullptr, proc_dointvec, nullptr,
     nullptr, nullptr},
    {},
};
__init_text int debug_sysctl_init()
{
    (void)register_sysctl("debug", debug_sysctl_table);
    return 0;
}
}  // namespace
device_initcall(debug_sysctl_init);

namespace {

constexpr unsigned long MSR_VSX_BIT = 0x00800000;
constexpr unsigned long MSR_LE_BIT = 0x1;
constexpr unsigned long MSR_FE0_BIT = 0x800;
constexpr unsigned long MSR_FE1_BIT = 0x100;
constexpr unsigned long CR0_SO = 0x10000000;
constexpr unsigned long DBCR0_IC_BIT = 0x08000000;
constexpr unsigned long DBCR0_EVENTS = 0x00ff0000;
constexpr unsigned long SIG_DBG_SINGLE_STEPPING = 1;

// The register words of a machine context: exception_regs and its two padding words.
constexpr unsigned long MC_REG_BYTES = 184;
constexpr unsigned long FP_BYTES = 264;  // 32 doublewords and FPSCR
constexpr unsigned long SPE_UPPER_BYTES = 128;

static_assert(sizeof(exception_regs) + 8 == MC_REG_BYTES && sizeof(exception_regs) == 176);
// The layouts that __mcontext_words_out and _in, and __spe_words_out and _in, copy.
static_assert(MC_FP == 192 && FP_BYTES == 264 && SPE_UPPER_BYTES == 128 && MC_SPE_ACC == MC_SPE + 128);
static_assert(sizeof(thread_fp_regs) >= FP_BYTES);

static_assert(offsetof(exception_regs, msr) == MC_MSR);

// The words of a signal_context from the high mask word to the machine context's address,
// which the frame code writes and sigreturn reads back.
struct sigcontext_words {
    u32 mask_high;
    u32 signal;
    u32 handler;
    u32 mask_low;
    u32 mcontext;
};
static_assert(SC_SIGNAL - SC_MASK_HIGH == offsetof(sigcontext_words, signal) &&
              SC_HANDLER - SC_MASK_HIGH == offsetof(sigcontext_words, handler) &&
              SC_MASK_LOW - SC_MASK_HIGH == offsetof(sigcontext_words, mask_low) &&
              SC_MCONTEXT - SC_MASK_HIGH == offsetof(sigcontext_words, mcontext));

template <typename T>
T __user* uptr(unsigned long addr)
{
    return reinterpret_cast<T __user*>(addr);
}

bool put_word(unsigned long addr, u32 v)
{
    return put_user(v, uptr<u32>(addr)) == 0;
}

bool get_word(unsigned long addr, u32* v)
{
    return get_user(*v, uptr<const u32>(addr)) == 0;
}

bool copy_out(unsigned long addr, const void* from, unsigned long n)
{
    return user_copy_out(uptr<void>(addr), from, n) == 0;
}

bool copy_in(void* to, unsigned long addr, unsigned long n)
{
    return user_copy_in(to, uptr<const void>(addr), n) == 0;
}

// The frame code checks each block it touches against the address limit once, as a whole,
// and then moves its words with the unchecked primitives: a fault still ends the access
// through the exception table, and the per-copy checks would only repeat the block's.
bool block_ok(unsigned long addr, unsigned long n)
{
    return user_range_ok(uptr<const void>(addr), n);
}

bool raw_out(unsigned long addr, const void* from, unsigned long n)
{
    return __copy_tofrom_user(uptr<void>(addr), reinterpret_cast<const void __user*>(from), n) == 0;
}

bool raw_in(void* to, unsigned long addr, unsigned long n)
{
    return __copy_tofrom_user(reinterpret_cast<void __user*>(to), uptr<const void>(addr), n) == 0;
}

bool raw_put(unsigned long addr, u32 v);

// The machine context's and the SPE state's blocks of whole words, through the straight-line
// load- and store-multiple copies. The kernel side is always word-aligned; a user address
// that is not (a machine context a program pointed at itself) takes the general copy. The
// machine context's MSR word is `msr` in place of the registers' own, and its SPEFSCR word goes
// out with the blocks.
__always_inline bool mc_words_out(unsigned long mc, const exception_regs* regs, const thread_fp_regs* fp,
                                  unsigned long msr, u32 spefscr)
{
    if (mc & 3)
        return raw_out(mc, regs, MC_REG_BYTES) && raw_out(mc + MC_FP, fp, FP_BYTES) &&
               raw_put(mc + MC_SPEFSCR, spefscr) && raw_put(mc + MC_MSR, msr);
    return __mcontext_words_out(uptr<void>(mc), regs, fp, msr, spefscr) == 0;
}

__always_inline bool mc_words_in(exception_regs* regs, unsigned long mc, thread_fp_regs* fp)
{
    if (mc & 3)
        return raw_in(regs, mc, sizeof(*regs)) && raw_in(fp, mc + MC_FP, FP_BYTES);
    return __mcontext_words_in(regs, uptr<const void>(mc), fp) == 0;
}

__always_inline bool spe_words_out(unsigned long spe, const unsigned long* upper, const u64* acc)
{
    if (spe & 3)
        return raw_out(spe, upper, SPE_UPPER_BYTES) && raw_out(spe + SPE_UPPER_BYTES, acc, 8);
    return __spe_words_out(uptr<void>(spe), upper, acc) == 0;
}

__always_inline bool spe_words_in(unsigned long* upper, unsigned long spe, u64* acc)
{
    if (spe & 3)
        return raw_in(upper, spe, SPE_UPPER_BYTES) && raw_in(acc, spe + SPE_UPPER_BYTES, 8);
    return __spe_words_in(upper, uptr<const void>(spe), acc) == 0;
}

bool raw_put(unsigned long addr, u32 v)
{
    return __put_user_4(uptr<void>(addr), v) == 0;
}

bool raw_get(unsigned long addr, u32* v)
{
    return __get_user_4(v, uptr<const void>(addr)) == 0;
}

// The interrupted stack pointer, stored at the handler's new one `gap` bytes below a frame
// that lies below the address limit: so does the word, unless the subtraction wrapped.
bool put_back_chain(unsigned long frame, unsigned long gap, u32 sp)
{
    return frame >= gap ? raw_put(frame - gap, sp) : put_word(frame - gap, sp);
}

// The part of a machine context that save and restore touch: up to the SPEFSCR word.
constexpr unsigned long MC_USED_BYTES = MC_SPEFSCR + 4;

// One rate limit per report site: 10 messages per 1250 ticks.
ratelimit_state rt_frame_rs = ratelimit_state_of(1250, 10);
ratelimit_state frame_rs = ratelimit_state_of(1250, 10);
ratelimit_state rt_return_rs = ratelimit_state_of(1250, 10);
ratelimit_state return_rs = ratelimit_state_of(1250, 10);
ratelimit_state setcontext_rs = ratelimit_state_of(1250, 10);

void bad_frame_report(ratelimit_state* rs, const char* where, unsigned long frame,
                      const exception_regs* regs)
{
    if (!exception_trace_setting || !___ratelimit(rs, where))
        return;
    printk(KERN_INFO "%s[%d]: bad frame in %s: %p nip %08lx lr %08lx\n", current->comm, current->pid,
           where, reinterpret_cast<void*>(frame), regs->nip, regs->lr);
}

// The signal-return trampoline: the vDSO's when the process has one, else the two words
// written into the frame's machine context (trampoline number tramp).
unsigned long return_address(unsigned long vdso_offset, unsigned long stack_tramp, unsigned tramp,
                             unsigned* tramp_nr)
{
    mm_struct* mm = current->mm;
    if (vdso_offset && mm && mm->vdso_base_addr) {
        *tramp_nr = 0;
        return mm->vdso_base_addr + vdso_offset;
    }
    *tramp_nr = tramp;
    return stack_tramp;
}

// The system-call restart rules for a call that failed when the signal arrived.
void syscall_restart_adjust(exception_regs* regs, const signal_action* ka)
{
    switch (restart_action(regs->gpr[3], ka != nullptr, ka ? ka->flags : 0)) {
    case restart::leave:
        return;
    case restart::again:
        regs->gpr[3] = regs->orig_r3;
        regs->nip -= 4;
        regs->result = 0;
        return;
    case restart::again_by_block:
        regs->gpr[0] = 0;  // restart_syscall
        regs->nip -= 4;
        regs->result = 0;
        return;
    case restart::interrupted:
        regs->result = static_cast<unsigned long>(-EINTR);
        regs->gpr[3] = EINTR;
        regs->cr |= CR0_SO;
        return;
    }
}

}  // namespace

unsigned long signal_user_sp(task_struct* tsk)
{
    return tsk->thread.user_regs->gpr[1];
}

unsigned long signal_frame_address(const signal_delivery* ksig, unsigned long sp, unsigned long size)
{
    const task_struct* t = current;
    return frame_address(sp, size, ksig->ka.flags, t->altstack_base, t->altstack_size, t->altstack_flags,
                         t->thread.uaccess_limit);
}

namespace {

// The bodies of mcontext_save and mcontext_restore, in place in the classic frame's delivery
// and return (the common frame of a handler without SA_SIGINFO), where the call and its
// register saves would cost as much as the words they move; the other callers call.
__always_inline int save_mcontext(exception_regs* regs, unsigned long mc, unsigned tramp_nr)
{
    task_struct* t = current;
    WARN_ON(regs->trap & TRAP_PARTIAL);
    // Every word written below lies in [mc, mc + MC_USED_BYTES), inside the range the caller
    // checked.
    static_assert(MC_USED_BYTES <= MCONTEXT_BYTES);
    unsigned long msr = regs->msr & ~MSR_VSX_BIT;
    bool spe = t->thread.spe_used;
    if (spe) {
        spe_flush_to_thread(t);
        msr |= MSR_SPE;
    }
    // The register is the truth while the task runs: the switch saves it only when the
    // task leaves the processor.
    t->thread.spefscr = mfspr(SPRN_SPEFSCR);
    if (!mc_words_out(mc, regs, &t->thread.fp_regs, msr, t->thread.spefscr))
        return 1;
    if (spe && !spe_words_out(mc + MC_SPE, t->thread.spe_upper, &t->thread.spe_acc))
        return 1;
    if (tramp_nr) {
        if (!raw_put(mc + MC_TRAMP, tramp_load(tramp_nr)) || !raw_put(mc + MC_TRAMP + 4, TRAMP_SC))
            return 1;
        flush_icache_range(mc + MC_TRAMP, mc + MC_TRAMP + 8);
    }
    return 0;
}

__always_inline int restore_mcontext(exception_regs* regs, unsigned long mc, int from_signal)
{
    task_struct* t = current;
    // Every word read below lies in [mc, mc + MC_USED_BYTES), inside the range the caller
    // checked.
    // What is kept aside is read first, and the first word: the register and floating-point
    // words lie on the pages of the first word and of SPEFSCR (fewer than 4096 bytes span at
    // most two), so a context on a page that is not there fails before anything changes.
    // The copy's dcbz would otherwise clear a destination line before its first load faults.
    // The first word is read only when it lies on another page than the MSR word, whose read
    // has shown that page there (a context mostly starts well inside its page).
    // Those words are then copied in place, with no staging copy; only another thread
    // unmapping the page in between can cut that copy short, and then the MSR and trap word
    // are put back before the caller forces SIGSEGV.
    static_assert(MC_FP + FP_BYTES <= MC_SPEFSCR && MC_USED_BYTES <= 4096);
    static_assert(MC_MSR == 132 && MC_SPEFSCR == 600);
    u32 kept[2], first;
    if (__mcontext_kept_in(kept, uptr<const void>(mc)) != 0 ||
        (((mc ^ (mc + MC_MSR)) & PAGE_MASK) && !raw_get(mc, &first)))
        return 1;
    u32 msr = kept[0], spefscr = kept[1];
    unsigned long spe_upper[32];
    u64 spe_acc;  // read, and used, only for a context that holds SPE state
    if ((msr & MSR_SPE) &&
        !spe_words_in(spe_upper, mc + MC_SPE, &spe_acc))
        return 1;

    unsigned long keep_r2 = regs->gpr[2];
    unsigned long keep_msr = regs->msr;
    // The frame's words 0-43 are exception_regs in order; its MSR and trap words are not taken.
    bool copied = mc_words_in(regs, mc, &t->thread.fp_regs);
    regs->trap = 0;
    regs->msr = keep_msr;
    if (!copied)
        return 1;
    if (!from_signal)
        regs->gpr[2] = keep_r2;  // swapcontext and setcontext keep the thread pointer
    else
        regs->msr = (regs->msr & ~MSR_LE_BIT) | (msr & MSR_LE_BIT);

    // The live SPE registers are no longer the task's state: the next SPE instruction
    // reloads from the thread state.
    regs->msr &= ~(MSR_SPE | MSR_FP | MSR_FE0_BIT | MSR_FE1_BIT);
    if (msr & MSR_SPE) {
        memcpy(t->thread.spe_upper, spe_upper, SPE_UPPER_BYTES);
        t->thread.spe_acc = spe_acc;
        t->thread.spe_used = 1;
    } else if (t->thread.spe_used) {
        memset(t->thread.spe_upper, 0, SPE_UPPER_BYTES);
        t->thread.spe_acc = 0;
    }
    // Into the register too: the next switch saves the register over the thread state.
    t->thread.spefscr = spefscr;
    mtspr(SPRN_SPEFSCR, spefscr);
    return 0;
}

}  // namespace

int mcontext_save(exception_regs* regs, unsigned long mc, unsigned tramp_nr)
{
    return save_mcontext(regs, mc, tramp_nr);
}

int mcontext_restore(exception_regs* regs, unsigned long mc, int from_signal)
{
    return restore_mcontext(regs, mc, from_signal);
}

int ucontext_install(unsigned long uc, exception_regs* regs, int from_signal)
{
    sigset_t set;
    u32 mc;
    if (!copy_in(&set, uc + UC_SIGMASK, sizeof(set)) || !get_word(uc + UC_MCONTEXT_PTR, &mc))
        return -EFAULT;
    if (!user_range_ok(uptr<const void>(mc), MCONTEXT_BYTES))
        return -EFAULT;
    current_sigmask_set(&set);
    if (mcontext_restore(regs, mc, from_signal))
        return -EFAULT;
    return 0;
}

int handle_rt_signal32(signal_delivery* ksig, const sigset_t* oldset, task_struct* tsk)
{
    BUG_ON(tsk != current);
    exception_regs* regs = tsk->thread.user_regs;
    unsigned long frame = signal_frame_address(ksig, signal_user_sp(tsk), RT_SIGFRAME_BYTES);
    unsigned long uc = frame + RT_SIGFRAME_UCONTEXT;
    unsigned long mc = frame + RT_SIGFRAME_MCONTEXT;
    unsigned tramp_nr;
    unsigned long ret;
    unsigned long newsp = frame - RT_NEWSP_GAP;
    if (!frame)
        goto bad;
    // The whole frame lies below the address limit (signal_frame_address saw to it): its
    // words go out unchecked.
    if (siginfo_copy_to_user(uptr<siginfo_t>(frame), &ksig->info) || !raw_put(uc, 0) ||
        sigaltstack_save(uptr<user_sigaltstack>(uc + UC_STACK), regs->gpr[1]) ||
        !raw_put(uc + UC_MCONTEXT_PTR, mc) || !raw_out(uc + UC_SIGMASK, oldset, sizeof(*oldset)))
        goto bad;
    ret = return_address(vdso_rt_sigreturn_offset, mc + MC_TRAMP, 172, &tramp_nr);
    if (!raw_put(uc + 4, 0) || mcontext_save(regs, mc, tramp_nr))
        goto bad;
    regs->lr = ret;
    tsk->thread.fp_regs.fpscr = 0;
    if (!put_back_chain(frame, RT_NEWSP_GAP, regs->gpr[1]))
        goto bad;
    regs->gpr[1] = newsp;
    regs->gpr[3] = static_cast<unsigned long>(ksig->sig);
    regs->gpr[4] = frame;
    regs->gpr[5] = uc;
    regs->gpr[6] = frame;
    regs->nip = reinterpret_cast<unsigned long>(ksig->ka.handler);
    regs->msr &= ~MSR_LE_BIT;
    return 0;
bad:
    bad_frame_report(&rt_frame_rs, "handle_rt_signal32", frame, regs);
    return 1;
}

int handle_signal32(signal_delivery* ksig, const sigset_t* oldset, task_struct* tsk)
{
    BUG_ON(tsk != current);
    exception_regs* regs = tsk->thread.user_regs;
    unsigned long frame = signal_frame_address(ksig, signal_user_sp(tsk), SIGFRAME_BYTES);
    unsigned long mc = frame + SIGFRAME_MCONTEXT;
    unsigned tramp_nr;
    unsigned long ret;
    unsigned long newsp = frame - NEWSP_GAP;
    sigcontext_words sc;
    if (!frame)
        goto bad;
    sc.mask_high = oldset->sig[1];
    sc.signal = static_cast<u32>(ksig->sig);
    sc.handler = reinterpret_cast<unsigned long>(ksig->ka.handler);
    sc.mask_low = oldset->sig[0];
    sc.mcontext = mc;
    // The whole frame lies below the address limit (signal_frame_address saw to it).
    static_assert(sizeof(sc) == 20);
    if ((frame & 3) ? !raw_out(frame + SC_MASK_HIGH, &sc, sizeof(sc))
                    : __sigcontext_words_out(uptr<void>(frame + SC_MASK_HIGH), &sc) != 0)
        goto bad;
    ret = return_address(vdso_sigreturn_offset, mc + MC_TRAMP, 119, &tramp_nr);
    if (save_mcontext(regs, mc, tramp_nr))
        goto bad;
    regs->lr = ret;
    tsk->thread.fp_regs.fpscr = 0;
    if (!put_back_chain(frame, NEWSP_GAP, regs->gpr[1]))
        goto bad;
    regs->gpr[1] = newsp;
    regs->gpr[3] = static_cast<unsigned long>(ksig->sig);
    regs->gpr[4] = frame;
    regs->nip = reinterpret_cast<unsigned long>(ksig->ka.handler);
    regs->msr &= ~MSR_LE_BIT;
    return 0;
bad:
    bad_frame_report(&frame_rs, "handle_signal32", frame, regs);
    return 1;
}

void do_signal(exception_regs* regs)
{
    task_struct* t = current;
    BUG_ON(regs != t->thread.user_regs);
    sigset_t oldset = t->restore_blocked ? t->saved_blocked : t->blocked;
    signal_delivery ksig;
    bool handler = signal_get_to_deliver(&ksig);

    if (trap_code(regs) == TRAP_SYSCALL && (regs->cr & CR0_SO))
        syscall_restart_adjust(regs, handler ? &ksig.ka : nullptr);

    if (!handler) {
        if (t->restore_blocked) {
            t->restore_blocked = 0;
            current_sigmask_set(&t->saved_blocked);
        }
        regs->trap = 0;
        return;
    }
    int failed = (ksig.ka.flags & SA_SIGINFO) ? handle_rt_signal32(&ksig, &oldset, t)
                                              : handle_signal32(&ksig, &oldset, t);
    regs->trap = 0;
    bool stepping = (__atomic_load_n(&t->work_flags, __ATOMIC_RELAXED) & WF_SINGLESTEP) != 0;
    signal_delivery_finish(failed != 0, &ksig, stepping);
}

// ---- returns from a handler ----

extern "C" long sys_rt_sigreturn(long, long, long, long, long, long)
{
    task_struct* t = current;
    exception_regs* regs = t->thread.user_regs;
    t->restart.restart_fn = no_restart_call;
    unsigned long frame = regs->gpr[1] + RT_NEWSP_GAP;
    if (!user_range_ok(uptr<const void>(frame), RT_SIGFRAME_BYTES) ||
        ucontext_install(frame + RT_SIGFRAME_UCONTEXT, regs, 1))
        goto bad;
    (void)sigaltstack_restore_user(uptr<const user_sigaltstack>(frame + RT_SIGFRAME_UCONTEXT + UC_STACK));
    syscall_mark_restore_all();
    return 0;
bad:
    bad_frame_report(&rt_return_rs, "sys_rt_sigreturn", frame, regs);
    force_sig(SIGSEGV);
    return 0;
}

extern "C" long sys_sigreturn(long, long, long, long, long, long)
{
    task_struct* t = current;
    exception_regs* regs = t->thread.user_regs;
    t->restart.restart_fn = no_restart_call;
    unsigned long sc = regs->gpr[1] + NEWSP_GAP;
    sigcontext_words words;
    // Of the signal context only the mask words and the machine context's address are
    // taken, read with the other two in one block.
    if (!block_ok(sc + SC_MASK_HIGH, sizeof(words)) ||
        ((sc & 3) ? !raw_in(&words, sc + SC_MASK_HIGH, sizeof(words))
                  : __sigcontext_words_in(&words, uptr<const void>(sc + SC_MASK_HIGH)) != 0))
        goto bad;
    // current_sigmask_set's work, from the words themselves.
    current_sigmask_install_words(words.mask_low & ~(sig_bit(SIGKILL) | sig_bit(SIGSTOP)), words.mask_high);
    if (!user_range_ok(uptr<const void>(words.mcontext), MCONTEXT_BYTES) ||
        restore_mcontext(regs, words.mcontext, 1))
        goto bad;
    syscall_mark_restore_all();
    return 0;
bad:
    bad_frame_report(&return_rs, "sys_sigreturn", sc, regs);
    force_sig(SIGSEGV);
    return 0;
}

// ---- user contexts ----

long swap_user_context(unsigned long old_ctx, unsigned long new_ctx, unsigned long size)
{
    task_struct* t = current;
    exception_regs* regs = t->thread.user_regs;
    if (size < UCONTEXT_BYTES)
        return -EINVAL;
    if (old_ctx) {
        if (!user_range_ok(uptr<const void>(old_ctx), size))
            return -EFAULT;
        unsigned long mc = (old_ctx + UC_MCONTEXT) & ~0xful;
        if (mcontext_save(regs, mc, 0) || !copy_out(old_ctx + UC_SIGMASK, &t->blocked, sizeof(t->blocked)) ||
            !put_word(old_ctx + UC_MCONTEXT_PTR, mc))
            return -EFAULT;
    }
    if (!new_ctx)
        return 0;
    if (new_ctx + size < new_ctx || !user_range_ok(uptr<const void>(new_ctx), size))
        return -EFAULT;
    // Touch one byte of every page (and the last byte) before anything is replaced.
    for (unsigned long a = new_ctx;; a = (a | 0xfff) + 1) {
        u8 b;
        if (a >= new_ctx + size)
            a = new_ctx + size - 1;
        if (get_user(b, uptr<const u8>(a)))
            return -EFAULT;
        if (a == new_ctx + size - 1)
            break;
    }
    if (ucontext_install(new_ctx, regs, 0))
        do_exit(SIGSEGV);  // the registers may be half replaced: nothing sane to return to
    syscall_mark_restore_all();
    return 0;
}

long __do_sys_debug_setcontext(unsigned long ctx, unsigned long ndbg, unsigned long dbg)
{
    task_struct* t = current;
    exception_regs* regs = t->thread.user_regs;
    unsigned long msr = regs->msr;
    unsigned long dbcr0 = t->thread.debug_regs.dbcr0;
    for (unsigned long i = 0; i < ndbg; i++) {
        u32 op[2];
        if (!copy_in(op, dbg + 8 * i, sizeof(op)))
            return -EFAULT;
        if (op[0] != SIG_DBG_SINGLE_STEPPING)
            return -EINVAL;
        if (op[1]) {
            msr |= MSR_DE;
            dbcr0 |= DBCR0_IDM_BIT | DBCR0_IC_BIT;
        } else {
            dbcr0 &= ~DBCR0_IC_BIT;
            if (!(dbcr0 & DBCR0_EVENTS)) {
                msr &= ~static_cast<unsigned long>(MSR_DE);
                dbcr0 &= ~DBCR0_IDM_BIT;
            }
        }
    }
    regs->msr = msr;
    t->thread.debug_regs.dbcr0 = dbcr0;
    if (!user_range_ok(uptr<const void>(ctx), UCONTEXT_BYTES))
        return -EFAULT;
    for (unsigned long a = ctx; a < ctx + UCONTEXT_BYTES; a = (a | 0xfff) + 1) {
        u8 b;
        if (get_user(b, uptr<const u8>(a)))
            return -EFAULT;
    }
    if (ucontext_install(ctx, regs, 1)) {
        bad_frame_report(&setcontext_rs, "sys_debug_setcontext", ctx, regs);
        force_sig(SIGSEGV);
        return 0;
    }
    (void)sigaltstack_restore_user(uptr<const user_sigaltstack>(ctx + UC_STACK));
    syscall_mark_restore_all();
    return 0;
}

extern "C" long sys_debug_setcontext(long ctx, long ndbg, long dbg, long, long, long)
{
    return __do_sys_debug_setcontext(static_cast<unsigned long>(ctx), static_cast<unsigned long>(ndbg),
                                     static_cast<unsigned long>(dbg));
}

}  // namespace varnu
