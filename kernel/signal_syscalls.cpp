// The signal system calls: handlers, the blocked set, waiting for signals and the alternate
// signal stack, with the operations behind them that other code uses too (the blocked-set
// change with its hand-over of shared signals, the temporary mask of poll and select, the
// synchronous wait, and the alternate-stack save and restore of the frame code).
//
// Blocked sets and actions change under the signal lock. The return-to-user path reads the
// signal-pending flag without it, so every change of the blocked set recomputes the flag
// under the lock, and the sleeping calls test it in a loop around schedule.
#include <varnu/signal.h>

#include <varnu/bug.h>
#include <varnu/hrtimer.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

#include <asm/syscall.h>

#include "signal_internal.h"

namespace varnu {

using namespace signal_detail;

namespace {

constexpr s64 TIMEOUT_SEC_MAX = 9223372036;  // above it the nanoseconds overflow

unsigned long current_user_sp()
{
    exception_regs* regs = task_user_regs(current);
    return regs ? user_stack_pointer(regs) : 0;
}

int sas_ss_flags(unsigned long sp)
{
    if (!current->altstack_size)
        return SS_DISABLE;
    return on_sig_stack(sp) ? SS_ONSTACK : 0;
}

// Saturating: a timeout too long for the nanosecond clock waits for ever.
ktime_t timeout_to_ns(const timespec64& ts)
{
    if (ts.tv_sec > TIMEOUT_SEC_MAX)
        return KTIME_MAX;
    s64 ns = ts.tv_sec * NSEC_PER_SEC;
    return ts.tv_nsec > KTIME_MAX - ns ? KTIME_MAX : ns + ts.tv_nsec;
}

// A signal set is two words: one 8-byte user access moves it, without the general copy's
// set-up (rt_sigprocmask, which the C library calls around every fork, moves one each way).
static_assert(sizeof(sigset_t) == sizeof(u64));

int copy_sigset_in(sigset_t* set, const sigset_t __user* uset)
{
    u64 v;
    if (get_user(v, reinterpret_cast<const u64 __user*>(uset)))
        return -EFAULT;
    memcpy(set, &v, sizeof(*set));
    return 0;
}

int copy_sigset_out(sigset_t __user* uset, const sigset_t* set)
{
    u64 v;
    memcpy(&v, set, sizeof(v));
    return put_user(v, reinterpret_cast<u64 __user*>(uset)) ? -EFAULT : 0;
}

long timed_wait_common(const sigset_t __user* uset, siginfo_t __user* uinfo, const timespec64* ts)
{
    sigset_t these;
    if (copy_sigset_in(&these, uset))
        return -EFAULT;
    siginfo info;
    int ret = signal_timed_wait(&these, &info, ts);
    if (ret > 0 && uinfo && siginfo_copy_to_user(uinfo, &info))
        ret = -EFAULT;
    return ret;
}

}  // namespace

int signal_action_set(int sig, const signal_action* act, signal_action* oact)
{
    if (sig < 1 || sig > SIG_COUNT || (act && sig_kernel_only(sig)))
        return -EINVAL;
    task_struct* p = current;
    signal_action* k = &p->sighand->action[sig - 1];
    irq_save_guard lock;
    if (oact)
        *oact = *k;
    if (act) {
        *k = *act;
        sigaddset(&p->sighand->actions_set, sig);
        sigdelsetmask(&k->mask, SIG_KILL_STOP);
        // What the new action ignores is dropped from every queue of the process, so that a
        // handler installed later does not see a stale instance.
        if (sig_handler_ignored(k->handler, sig)) {
            sigset_t mask = sigset_of(sig);
            flush_from_all_queues(p, &mask);
        }
    }
    return 0;
}

int sigprocmask(int how, const sigset_t* set, sigset_t* oldset)
{
    task_struct* tsk = current;
    if (oldset)
        *oldset = tsk->blocked;
    sigset_t newset;
    switch (how) {
    case SIG_BLOCK:
        sigorsets(&newset, &tsk->blocked, set);
        break;
    case SIG_UNBLOCK:
        sigandnsets(&newset, &tsk->blocked, set);
        break;
    case SIG_SETMASK:
        newset = *set;
        break;
    default:
        return -EINVAL;
    }
    current_sigmask_install(&newset);
    return 0;
}

void current_sigmask_set(const sigset_t* set)
{
    sigset_t newset = *set;
    sigdelsetmask(&newset, SIG_KILL_STOP);
    blocked_install_current(&newset);
}

void current_sigmask_install(const sigset_t* set)
{
    blocked_install_current(set);
}

void current_sigmask_install_words(u32 set0, u32 set1)
{
    const sigset_t set = {{set0, set1}};
    blocked_install_current(&set);
}

__noinline void signal_detail::blocked_replace_retarget(task_struct* tsk, u32 set0, u32 set1)
{
    const sigset_t set = {{set0, set1}};
    sigset_t newblocked;
    sigandnsets(&newblocked, &set, &tsk->blocked);
    signal_retarget_shared(tsk, &newblocked);
    tsk->blocked = set;
    recalc_sigpending_current();
}

void task_blocked_replace(task_struct* tsk, const sigset_t* newset)
{
    blocked_replace(tsk, newset);
}

int user_sigmask_install(const sigset_t __user* umask, size_t sigsetsize)
{
    if (!umask)
        return 0;
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    sigset_t kmask;
    if (copy_sigset_in(&kmask, umask))
        return -EFAULT;
    current->saved_blocked = current->blocked;
    current->restore_blocked = 1;
    current_sigmask_set(&kmask);
    return 0;
}

int signal_timed_wait(const sigset_t* which, siginfo* info, const timespec64* ts)
{
    ktime_t timeout = KTIME_MAX;
    if (ts) {
        if (ts->tv_sec < 0 || ts->tv_nsec < 0 || ts->tv_nsec >= NSEC_PER_SEC)
            return -EINVAL;
        timeout = timeout_to_ns(*ts);
    }
    task_struct* tsk = current;
    sigset_t wanted = *which;
    sigdelsetmask(&wanted, SIG_KILL_STOP);
    sigset_t others;
    others.sig[0] = ~wanted.sig[0];
    others.sig[1] = ~wanted.sig[1];

    unsigned long flags = local_irq_save();
    int sig = dequeue_signal(tsk, &others, info);
    if (sig || timeout == 0) {
        local_irq_restore(flags);
        return sig ? sig : -EAGAIN;
    }
    // The wanted signals are unblocked for the sleep only; a sender sees them through
    // wait_blocked as still blocked and keeps them queued rather than acting on them.
    tsk->wait_blocked = tsk->blocked;
    sigandnsets(&tsk->blocked, &tsk->blocked, &wanted);
    recalc_sigpending();
    local_irq_restore(flags);

    tsk->state = TASK_INTERRUPTIBLE;
    ktime_t expires = timeout;
    int ret = schedule_hrtimeout_range(timeout == KTIME_MAX ? nullptr : &expires, current->timer_slack_ns, HRTIMER_RELATIVE);

    flags = local_irq_save();
    task_blocked_replace(tsk, &tsk->wait_blocked);
    sigemptyset(&tsk->wait_blocked);
    sig = dequeue_signal(tsk, &others, info);
    local_irq_restore(flags);
    if (sig)
        return sig;
    return ret ? -EINTR : -EAGAIN;
}

int signal_suspend(const sigset_t* set)
{
    task_struct* tsk = current;
    tsk->saved_blocked = tsk->blocked;
    current_sigmask_set(set);
    while (!signal_pending(tsk)) {
        tsk->state = TASK_INTERRUPTIBLE;
        schedule();
    }
    // The handler's frame records the saved set; without a handler the return path puts it
    // back.
    tsk->restore_blocked = 1;
    return -ERESTARTNOHAND;
}

bool on_sig_stack(unsigned long sp)
{
    task_struct* t = current;
    // An auto-disarming stack may be reused from inside its own handler.
    if (t->altstack_flags & SS_AUTODISARM)
        return false;
    return sp > t->altstack_base && sp - t->altstack_base <= t->altstack_size;
}

int sigaltstack_change(const user_sigaltstack* ss, user_sigaltstack* oss, unsigned long sp)
{
    task_struct* t = current;
    if (oss) {
        oss->ss_sp = unsigned(t->altstack_base);
        oss->ss_size = unsigned(t->altstack_size);
        oss->ss_flags = int((t->altstack_flags & SS_AUTODISARM) | unsigned(sas_ss_flags(sp)));
    }
    if (!ss)
        return 0;
    if (on_sig_stack(sp))
        return -EPERM;
    unsigned flags = unsigned(ss->ss_flags);
    unsigned mode = flags & ~SS_AUTODISARM;
    unsigned long base = ss->ss_sp;
    size_t size = ss->ss_size;
    if (mode == SS_DISABLE) {
        base = 0;
        size = 0;
    } else if (mode == 0 || mode == SS_ONSTACK) {
        if (size < SIGSTACK_MIN_SIZE)
            return -ENOMEM;
    } else {
        return -EINVAL;
    }
    t->altstack_base = base;
    t->altstack_size = size;
    t->altstack_flags = flags;
    return 0;
}

int sigaltstack_save(user_sigaltstack __user* uss, unsigned long sp)
{
    task_struct* t = current;
    user_sigaltstack saved = {unsigned(t->altstack_base), int(t->altstack_flags), unsigned(t->altstack_size)};
    if (user_copy_out(uss, &saved, sizeof(saved)))
        return -EFAULT;
    if (t->altstack_flags & SS_AUTODISARM) {
        t->altstack_base = 0;
        t->altstack_size = 0;
        t->altstack_flags = SS_DISABLE;
    }
    return 0;
}

int sigaltstack_restore_user(const user_sigaltstack __user* uss)
{
    user_sigaltstack new_stack;
    if (user_copy_in(&new_stack, uss, sizeof(new_stack)))
        return -EFAULT;
    // A description the frame holds but the task may not install now (it runs on the stack
    // it would change) is left alone: the return goes on.
    (void)sigaltstack_change(&new_stack, nullptr, current_user_sp());
    return 0;
}

long no_restart_call(syscall_restart* restart)
{
    return -EINTR;
}

// ---- system calls ----

long sys_restart_syscall()
{
    syscall_restart* restart = &current->restart;
    if (!restart->restart_fn)
        return no_restart_call(restart);
    return restart->restart_fn(restart);
}

long sys_pause()
{
    while (!signal_pending(current)) {
        current->state = TASK_INTERRUPTIBLE;
        schedule();
    }
    return -ERESTARTNOHAND;
}

long sys_signal(int sig, __sighandler_t handler)
{
    signal_action new_sa = {};
    new_sa.handler = handler;
    new_sa.flags = SA_RESETHAND | SA_NODEFER;
    signal_action old_sa;
    int ret = signal_action_set(sig, &new_sa, &old_sa);
    return ret ? ret : long(reinterpret_cast<unsigned long>(old_sa.handler));
}

long sys_sigaction(int sig, const user_old_sigaction __user* act, user_old_sigaction __user* oact)
{
    signal_action new_ka = {};
    signal_action old_ka;
    if (act) {
        user_old_sigaction u;
        if (!user_range_ok(act, sizeof(u)) || user_copy_in(&u, act, sizeof(u)))
            return -EFAULT;
        new_ka.handler = u.handler;
        new_ka.restorer = u.restorer;
        new_ka.flags = u.flags;
        new_ka.mask.sig[0] = u.mask;
        new_ka.mask.sig[1] = 0;
    }
    int ret = signal_action_set(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
    if (!ret && oact) {
        user_old_sigaction u = {};
        u.handler = old_ka.handler;
        u.restorer = old_ka.restorer;
        u.flags = old_ka.flags;
        u.mask = old_ka.mask.sig[0];
        if (!user_range_ok(oact, sizeof(u)) || user_copy_out(oact, &u, sizeof(u)))
            return -EFAULT;
    }
    return ret;
}

long sys_rt_sigaction(int sig, const user_sigaction __user* act, user_sigaction __user* oact, size_t sigsetsize)
{
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    signal_action new_ka;
    signal_action old_ka;
    if (act) {
        user_sigaction u;
        if (user_copy_in(&u, act, sizeof(u)))
            return -EFAULT;
        new_ka = {u.handler, u.flags, u.restorer, u.mask};
    }
    int ret = signal_action_set(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
    if (!ret && oact) {
        user_sigaction u = {old_ka.handler, old_ka.flags, old_ka.restorer, old_ka.mask};
        if (user_copy_out(oact, &u, sizeof(u)))
            return -EFAULT;
    }
    return ret;
}

long sys_rt_sigprocmask(int how, const sigset_t __user* nset, sigset_t __user* oset, size_t sigsetsize)
{
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    sigset_t old_set = current->blocked;
    if (nset) {
        sigset_t new_set;
        if (copy_sigset_in(&new_set, nset))
            return -EFAULT;
        sigdelsetmask(&new_set, SIG_KILL_STOP);
        int error = sigprocmask(how, &new_set, nullptr);
        if (error)
            return error;
    }
    if (oset && copy_sigset_out(oset, &old_set))
        return -EFAULT;
    return 0;
}

long sys_sigprocmask(int how, const u32 __user* nset, u32 __user* oset)
{
    u32 old_set = current->blocked.sig[0];
    if (nset) {
        u32 word;
        if (user_copy_in(&word, nset, sizeof(word)))
            return -EFAULT;
        sigset_t new_blocked = current->blocked;
        switch (how) {
        case SIG_BLOCK:
            sigaddsetmask(&new_blocked, word);
            break;
        case SIG_UNBLOCK:
            sigdelsetmask(&new_blocked, word);
            break;
        case SIG_SETMASK:
            new_blocked.sig[0] = word;
            break;
        default:
            return -EINVAL;
        }
        current_sigmask_set(&new_blocked);
    }
    if (oset && user_copy_out(oset, &old_set, sizeof(old_set)))
        return -EFAULT;
    return 0;
}

long sys_rt_sigpending(sigset_t __user* uset, size_t sigsetsize)
{
    if (sigsetsize > sizeof(sigset_t))
        return -EINVAL;
    sigset_t set;
    signal_pending_set_of(&set);
    // A shorter size gets the leading bytes: word 0 first.
    if (user_copy_out(uset, &set, sigsetsize))
        return -EFAULT;
    return 0;
}

long sys_sigpending(u32 __user* uset)
{
    sigset_t set;
    signal_pending_set_of(&set);
    return user_copy_out(uset, &set.sig[0], sizeof(set.sig[0])) ? -EFAULT : 0;
}

long sys_rt_sigtimedwait(const sigset_t __user* uset, siginfo_t __user* uinfo, const timespec32_record __user* uts,
                         size_t sigsetsize)
{
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    timespec64 ts;
    if (uts) {
        timespec32_record t;
        if (user_copy_in(&t, uts, sizeof(t)))
            return -EFAULT;
        ts = {t.sec, t.nsec};
    }
    return timed_wait_common(uset, uinfo, uts ? &ts : nullptr);
}

long sys_rt_sigtimedwait_time64(const sigset_t __user* uset, siginfo_t __user* uinfo,
                                const timespec64_record __user* uts, size_t sigsetsize)
{
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    timespec64 ts;
    if (uts) {
        timespec64_record t;
        if (user_copy_in(&t, uts, sizeof(t)))
            return -EFAULT;
        // Only the low word of the nanoseconds counts.
        ts = {t.sec, s32(t.nsec)};
    }
    return timed_wait_common(uset, uinfo, uts ? &ts : nullptr);
}

long sys_rt_sigsuspend(const sigset_t __user* uset, size_t sigsetsize)
{
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    sigset_t set;
    if (copy_sigset_in(&set, uset))
        return -EFAULT;
    return signal_suspend(&set);
}

long sys_sigsuspend(unsigned long mask)
{
    sigset_t set = {{u32(mask), 0}};
    return signal_suspend(&set);
}

long sys_sigaltstack(const user_sigaltstack __user* uss, user_sigaltstack __user* uoss)
{
    user_sigaltstack new_stack;
    if (uss && user_copy_in(&new_stack, uss, sizeof(new_stack)))
        return -EFAULT;
    user_sigaltstack old_stack;
    int err = sigaltstack_change(uss ? &new_stack : nullptr, &old_stack, current_user_sp());
    if (!err && uoss && user_copy_out(uoss, &old_stack, sizeof(old_stack)))
        err = -EFAULT;
    return err;
}

}  // namespace varnu
