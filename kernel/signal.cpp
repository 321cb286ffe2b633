// Signal records and queueing: the init task's records, queue entries charged to the real
// user under RLIMIT_SIGPENDING, flushing, the pending-flag recalculation, the handler-record
// lock, copying signal information across the user boundary and the layout rules behind it.
#include <varnu/cgroup.h>
#include <varnu/pid.h>
#include <varnu/signal.h>

#include <varnu/bug.h>
#include <varnu/cmdline.h>
#include <varnu/cred.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/sysctl.h>
#include <varnu/user_record.h>

#include "signal_internal.h"

namespace varnu {

int print_fatal_signals;

// The first process's limits; RLIMIT_NPROC and RLIMIT_SIGPENDING are sized from memory at
// boot (fork_caches_init).
signal_record init_signals = {
    .sigcnt = REFCOUNT_INIT(1),
    .live = {1},
    .nr_threads = 1,
    .thread_head = {&init_task.thread_node, &init_task.thread_node},
    .wait_chldexit = {{&init_signals.wait_chldexit.head, &init_signals.wait_chldexit.head}},
    .curr_target = &init_task,
    .shared_pending = {{&init_signals.shared_pending.list, &init_signals.shared_pending.list}, {{0, 0}}},
    .multiprocess = {nullptr},
    .posix_timers = {&init_signals.posix_timers, &init_signals.posix_timers},
    .rlim =
        {
            {RLIM_INFINITY, RLIM_INFINITY},  // CPU
            {RLIM_INFINITY, RLIM_INFINITY},  // FSIZE
            {RLIM_INFINITY, RLIM_INFINITY},  // DATA
            {8388608, RLIM_INFINITY},        // STACK
            {0, RLIM_INFINITY},              // CORE
            {RLIM_INFINITY, RLIM_INFINITY},  // RSS
            {0, 0},                          // NPROC: set at boot
            {1024, 4096},                    // NOFILE
            {65536, 65536},                  // MEMLOCK
            {RLIM_INFINITY, RLIM_INFINITY},  // AS
            {RLIM_INFINITY, RLIM_INFINITY},  // LOCKS
            {0, 0},                          // SIGPENDING: set at boot
            {819200, 819200},                // MSGQUEUE
            {0, 0},                          // NICE
            {0, 0},                          // RTPRIO
            {RLIM_INFINITY, RLIM_INFINITY},  // RTTIME
        },
    .cred_guard_mutex = __MUTEX_INITIALIZER(init_signals.cred_guard_mutex),
    .exec_update_lock = __RWSEM_INITIALIZER(init_signals.exec_update_lock),
};

// Every action SIG_DFL.
sighand_record init_sighand = {
    .count = REFCOUNT_INIT(1),
    .signalfd_wqh = {{&init_sighand.signalfd_wqh.head, &init_sighand.signalfd_wqh.head}},
    .action = {},
};

namespace {

kmem_cache* sigqueue_cachep;

// The dropped-signal message: 10 per 5 seconds.
ratelimit_state print_dropped_signal_rs = ratelimit_state_of(1250, 10);

// Takes the process's own entry when it is free (interrupts masked: the senders of
// interrupt context take it too).
bool take_entry_slot(signal_record* signal)
{
    irq_save_guard irq;
    if (signal->entry_slot_busy)
        return false;
    signal->entry_slot_busy = true;
    return true;
}

void print_dropped_signal(int sig)
{
    if (!print_fatal_signals)
        return;
    if (!__ratelimit(&print_dropped_signal_rs))
        return;
    printk(KERN_INFO "%s/%d: reached RLIMIT_SIGPENDING, dropped signal %d\n", current->comm,
           current->pid, sig);
}

// The user the target's queued signals are charged to: the real user of its objective
// credentials.
user_record* task_real_user(const task_struct* t)
{
    const cred* c = rcu_dereference(t->real_cred);
    return c ? c->user : nullptr;
}

// Drops one pending-signal charge; the user's reference goes with its last pending signal.
// The root user's record is never freed (the initial credentials hold it for good), so its
// pending signals take and drop no reference: most signals are charged to it.
void uncharge_user(user_record* user)
{
    if (atomic_dec_and_test(&user->sigpending) && user != &root_user_record)
        user_record_put(user);
}

// Removes the timer-generated entries of one queue; a signal's bit goes only when no entry
// with another code keeps it pending.
void itimer_flush_queue(sigpending* queue)
{
    sigset_t removed, retained;
    sigemptyset(&removed);
    sigemptyset(&retained);
    list_head* pos = queue->list.next;
    while (pos != &queue->list) {
        list_head* next = pos->next;
        sigqueue* q = list_entry(pos, &sigqueue::list);
        int sig = q->info.si_signo;
        if (q->info.si_code == SI_TIMER) {
            sigaddset(&removed, sig);
            list_unlink_init(&q->list);
            sigqueue_free_entry(q);
        } else {
            sigaddset(&retained, sig);
        }
        pos = next;
    }
    sigandnsets(&removed, &removed, &retained);
    sigandnsets(&queue->signal, &queue->signal, &removed);
}

struct sig_specific {
    int sig;
    int limit;
    siginfo_layout layout;
};
constexpr sig_specific sig_specifics[] = {
    {SIGILL, NSIGILL, SIL_FAULT},   {SIGTRAP, NSIGTRAP, SIL_FAULT}, {SIGBUS, NSIGBUS, SIL_FAULT},
    {SIGFPE, NSIGFPE, SIL_FAULT},   {SIGSEGV, NSIGSEGV, SIL_FAULT}, {SIGCHLD, NSIGCHLD, SIL_CHLD},
    {SIGPOLL, NSIGPOLL, SIL_POLL},  {SIGSYS, NSIGSYS, SIL_SYS},
};

const sig_specific* specific_codes_of(unsigned sig)
{
    for (const sig_specific& s : sig_specifics)
        if (unsigned(s.sig) == sig)
            return &s;
    return nullptr;
}

// Reads the 96 bytes after the kernel record: -EFAULT, -E2BIG when any is non-zero, or 0.
int check_siginfo_tail(const siginfo_t __user* from)
{
    unsigned char tail[SI_MAX_SIZE - SI_KERNEL_SIZE];
    const char __user* p = reinterpret_cast<const char __user*>(from) + SI_KERNEL_SIZE;
    if (user_copy_in(tail, p, sizeof(tail)))
        return -EFAULT;
    for (unsigned char b : tail)
        if (b)
            return -E2BIG;
    return 0;
}

int finish_siginfo_from_user(siginfo* to, const siginfo_t __user* from)
{
    if (siginfo_layout_known(unsigned(to->si_signo), to->si_code))
        return 0;
    return check_siginfo_tail(from);
}

// "print-fatal-signals" in the kernel directory.
sysctl_table signal_kern_table[] = {
    {"print-fatal-signals", &print_fatal_signals, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {},
};

sysctl_table signal_root_table[] = {
    {"kernel", nullptr, 0, 0555, signal_kern_table, nullptr, nullptr, nullptr, nullptr},
    {},
};

__init_text int signal_sysctl_init()
{
    (void)register_sysctl_table(signal_root_table);
    return 0;
}
device_initcall(signal_sysctl_init);

}  // namespace


__init_text int print_fatal_signals_option(char* text)
{
    int value;
    if (get_option(&text, &value))
        print_fatal_signals = value;
    return 1;
}

__init_text void sigqueue_cache_init()
{
    sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(sigqueue), alignof(sigqueue), SLAB_PANIC, nullptr);
}

sigqueue* sigqueue_alloc_entry(int sig, task_struct* t, gfp_t flags, bool override_rlimit)
{
    sigqueue* q = nullptr;
    rcu_read_lock();
    user_record* user = task_real_user(t);
    if (WARN_ON_ONCE(!user)) {
        rcu_read_unlock();
        return nullptr;
    }
    // The user stays referenced exactly while it has pending signals: the first charge takes
    // the reference, so the record outlives the read section (the root user's lives for good).
    int pending = atomic_inc_return(&user->sigpending);
    if (pending == 1 && user != &root_user_record)
        atomic_inc(&user->count);
    rcu_read_unlock();

    signal_record* signal = t->signal;
    unsigned long limit = __atomic_load_n(&signal->rlim[RLIMIT_SIGPENDING].rlim_cur, __ATOMIC_RELAXED);
    u32 qflags = 0;
    if (override_rlimit || static_cast<unsigned long>(static_cast<unsigned>(pending)) <= limit) {
        // The process's own entry when it is free; a timer's preallocated entry (sig -1)
        // would keep it for the timer's life, so it comes from the slab.
        if (sig > 0 && take_entry_slot(signal)) {
            q = &signal->entry_slot;
            qflags = SIGQUEUE_SLOT;
        } else {
            q = static_cast<sigqueue*>(kmem_cache_alloc(sigqueue_cachep, flags));
        }
    } else {
        print_dropped_signal(sig);
    }

    if (!q) {
        uncharge_user(user);
        return nullptr;
    }
    list_init(&q->list);
    q->flags = qflags;
    q->user = user;
    return q;
}

void sigqueue_free_entry(sigqueue* q)
{
    if (q->flags & SIGQUEUE_PREALLOC)
        return;
    uncharge_user(q->user);
    if (q->flags & SIGQUEUE_SLOT) {
        // The last touch of the entry: from here on a send may take it again.
        smp_store_release(&container_of(q, &signal_record::entry_slot)->entry_slot_busy, false);
        return;
    }
    kmem_cache_free(sigqueue_cachep, q);
}

void sigqueue_flush(sigpending* queue)
{
    sigemptyset(&queue->signal);
    while (!list_empty(&queue->list)) {
        sigqueue* q = list_first_entry(&queue->list, &sigqueue::list);
        list_unlink_init(&q->list);
        sigqueue_free_entry(q);
    }
}

void sigqueue_flush_mask(const sigset_t* mask, sigpending* queue)
{
    sigset_t hit;
    sigandsets(&hit, &queue->signal, mask);
    if (sigisemptyset(&hit))
        return;
    sigandnsets(&queue->signal, &queue->signal, mask);
    list_head* pos = queue->list.next;
    while (pos != &queue->list) {
        list_head* next = pos->next;
        sigqueue* q = list_entry(pos, &sigqueue::list);
        if (sigismember(mask, q->info.si_signo)) {
            list_unlink_init(&q->list);
            sigqueue_free_entry(q);
        }
        pos = next;
    }
}

void flush_signals(task_struct* t)
{
    irq_save_guard lock;
    clear_tsk_sigpending(t);
    sigqueue_flush(&t->pending);
    sigqueue_flush(&t->signal->shared_pending);
}

void itimer_signals_flush()
{
    task_struct* t = current;
    irq_save_guard lock;
    itimer_flush_queue(&t->pending);
    itimer_flush_queue(&t->signal->shared_pending);
}

bool signal_pending_recalc_task(task_struct* t)
{
    return signal_detail::pending_recalc_task(t);
}

bool recalc_sigpending()
{
    return signal_detail::recalc_sigpending_current();
}

void sigpending_recalc_after_fork()
{
    set_tsk_sigpending(current);
    irq_save_guard lock;
    recalc_sigpending();
}

sighand_record* task_sighand_lock(task_struct* t, unsigned long* flags)
{
    rcu_read_lock();
    for (;;) {
        sighand_record* sh = rcu_dereference(t->sighand);
        if (!sh)
            break;
        *flags = local_irq_save();
        if (sh == t->sighand) {
            rcu_read_unlock();
            return sh;
        }
        local_irq_restore(*flags);
    }
    rcu_read_unlock();
    return nullptr;
}

int siginfo_copy_to_user(siginfo_t __user* to, const siginfo* from)
{
    // The whole record must fit below the address limit before anything is written, so a
    // failing copy leaves no half-written record behind.
    if (!user_range_ok(to, SI_MAX_SIZE))
        return -EFAULT;
    if (user_copy_out(to, from, SI_KERNEL_SIZE))
        return -EFAULT;
    if (clear_user(reinterpret_cast<char __user*>(to) + SI_KERNEL_SIZE, SI_MAX_SIZE - SI_KERNEL_SIZE))
        return -EFAULT;
    return 0;
}

int siginfo_copy_from_user(siginfo* to, const siginfo_t __user* from)
{
    if (user_copy_in(to, from, SI_KERNEL_SIZE))
        return -EFAULT;
    return finish_siginfo_from_user(to, from);
}

int siginfo_copy_from_user_signo(int sig, siginfo* to, const siginfo_t __user* from)
{
    if (user_copy_in(to, from, SI_KERNEL_SIZE))
        return -EFAULT;
    to->si_signo = sig;
    return finish_siginfo_from_user(to, from);
}

siginfo_layout siginfo_layout_of(unsigned sig, int si_code)
{
    if (si_code > SI_USER && si_code < SI_KERNEL) {
        const sig_specific* s = sig < SIGRT_FIRST ? specific_codes_of(sig) : nullptr;
        if (s && si_code <= s->limit) {
            if (sig == SIGBUS && (si_code == BUS_MCEERR_AR || si_code == BUS_MCEERR_AO))
                return SIL_FAULT_MCEERR;
            if (sig == SIGSEGV && si_code == SEGV_BNDERR)
                return SIL_FAULT_BNDERR;
            if (sig == SIGSEGV && si_code == SEGV_PKUERR)
                return SIL_FAULT_PKUERR;
            return s->layout;
        }
        return si_code <= NSIGPOLL ? SIL_POLL : SIL_KILL;
    }
    if (si_code == SI_TIMER)
        return SIL_TIMER;
    if (si_code == SI_SIGIO)
        return SIL_POLL;
    if (si_code < 0)
        return SIL_RT;
    return SIL_KILL;
}

bool siginfo_layout_known(unsigned sig, int si_code)
{
    if (si_code == SI_KERNEL)
        return true;
    if (si_code <= 0)
        return si_code >= -7 || si_code == SI_ASYNCNL;
    const sig_specific* s = sig < SIGRT_FIRST ? specific_codes_of(sig) : nullptr;
    return si_code <= (s ? s->limit : NSIGPOLL);
}

void kernel_sigaction(int sig, __sighandler_t handler)
{
    if (WARN_ON_ONCE(sig < 1 || sig > SIG_COUNT))
        return;
    task_struct* t = current;
    irq_save_guard lock;
    t->sighand->action[sig - 1].handler = handler;
    sigaddset(&t->sighand->actions_set, sig);
    if (handler == SIG_IGN) {
        sigset_t mask;
        sigemptyset(&mask);
        sigaddset(&mask, sig);
        sigqueue_flush_mask(&mask, &t->signal->shared_pending);
        sigqueue_flush_mask(&mask, &t->pending);
        recalc_sigpending();
    }
}

void signal_pending_set_of(sigset_t* set)
{
    task_struct* t = current;
    irq_save_guard lock;
    sigorsets(set, &t->pending.signal, &t->signal->shared_pending.signal);
    sigandsets(set, set, &t->blocked);
}

}  // namespace varnu
