// A process's signal state: the shared handler record, the per-process signal record, queue
// entries charged to their user, and the primitive queue operations every signal path uses.
//
// The signal lock of this uniprocessor build has no storage: holding it means external
// interrupts are masked (task_sighand_lock, or an irq_save_guard where the records cannot go
// away).
#pragma once

#include <varnu/atomic64.h>
#include <varnu/compiler.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/hrtimer.h>
#include <varnu/irqflags.h>
#include <varnu/mutex.h>
#include <varnu/pid.h>
#include <varnu/posix_cputimers.h>
#include <varnu/ptrace.h>
#include <varnu/refcount.h>
#include <varnu/resource.h>
#include <varnu/rwsem.h>
#include <varnu/seqlock.h>
#include <varnu/sched.h>
#include <varnu/signal_types.h>
#include <varnu/timerqueue.h>
#include <varnu/uaccess.h>
#include <varnu/wait.h>
#include <varnu/time64.h>
#include <uapi/varnu/stat.h>

namespace varnu {

struct tty_struct;
struct pid;

// One signal's action: 20 bytes on the image.
struct signal_action {
    __sighandler_t handler;
    u32 flags;
    __sigrestore_t restorer;
    sigset_t mask;  // blocked while the handler runs
};

// The handler table, shared by the threads of a process (and by processes created with
// shared handlers).
struct sighand_record {
    refcount_t count;
    wait_queue_head signalfd_wqh;  // woken whenever a signal is added to a user's pending set
    signal_action action[SIG_COUNT];   // index signal - 1
    // The signals whose action may differ from what exec leaves (SIG_DFL, or SIG_IGN kept, with
    // no flags, restorer or mask): signal_action_set and kernel_sigaction add theirs, a copy of
    // the table takes the set with it, and exec's reset visits these alone and empties it.
    sigset_t actions_set;
};

// A fork in progress collects the group-wide signals sent while it runs.
struct multiprocess_signals {
    sigset_t signal;
    hlist_link node;
};

// One CPU interval timer (profiling or virtual), in ns.
struct cpu_itimer {
    u64 expires;
    u64 incr;
};

// The group's CPU totals, added to from every thread.
struct task_cputime_atomic {
    atomic64_t utime;
    atomic64_t stime;
    atomic64_t sum_exec_runtime;
};

// signal_record::flags
constexpr u32 SIGNAL_STOP_STOPPED = 0x1;
constexpr u32 SIGNAL_STOP_CONTINUED = 0x2;
constexpr u32 SIGNAL_GROUP_EXIT = 0x4;
constexpr u32 SIGNAL_GROUP_COREDUMP = 0x8;
constexpr u32 SIGNAL_CLD_STOPPED = 0x10;
constexpr u32 SIGNAL_CLD_CONTINUED = 0x20;
constexpr u32 SIGNAL_UNKILLABLE = 0x40;

// The process's signal record, one per thread group.
struct signal_record {
    refcount_t sigcnt;
    atomic_t live;    // threads not yet exiting
    int nr_threads;
    list_head thread_head;  // every thread, linked through thread_node

    wait_queue_head wait_chldexit;  // wait4 and friends
    task_struct* curr_target;       // thread tried first for a process-directed signal
    sigpending shared_pending;
    hlist_head multiprocess;        // multiprocess_signals of forks in progress

    int group_exit_code;  // group exit code, or the stop signal of a group stop
    int notify_count;     // exec: threads still to go
    task_struct* group_exit_task;
    int group_stop_count;
    u32 flags;            // SIGNAL_*

    u32 is_child_subreaper : 1;
    u32 has_child_subreaper : 1;

    int next_posix_timer_id;
    list_head posix_timers;

    // interval timers: the real one (monotonic, relative) sends SIGALRM to the process
    hrtimer real_timer;
    s64 it_real_incr;  // ns
    cpu_itimer it[2];  // profiling, virtual

    task_cputime_atomic cputimer_totals;
    struct posix_cputimers posix_cputimers;

    struct pid* pids[PIDTYPE_MAX];  // thread, thread group, process group, session

    // controlling terminal (a terminal reference) and the foreground group seen when it was
    // last hung up (a pid reference); both under the signal lock
    tty_struct* tty;
    struct pid* tty_old_pgrp;

    // resource usage of exited threads (ns)
    u64 utime;
    u64 stime;
    u64 sum_sched_runtime;
    seqcount_t stats_lock;       // readers of the totals retry while an exit adds to them
    prev_cputime cputime_reported;   // the process's adjusted times last reported
    // Reaped children's totals (times in ns), and the counters of this process's exited
    // threads; the wait calls and the releases of dead threads add to them under stats_lock.
    u64 cutime;
    u64 cstime;
    u64 gtime;
    u64 cgtime;
    unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw;
    unsigned long min_flt, maj_flt, cmin_flt, cmaj_flt;
    unsigned long inblock, oublock, cinblock, coublock;
    unsigned long maxrss, cmaxrss;  // pages
    u32 leader : 1;                 // the process leads its session

    rlimit rlim[RLIM_NLIMITS];
    s16 oom_score_adj;            // the out-of-memory adjustment, -1000..1000
    s16 oom_score_adj_min;        // the lowest value an unprivileged writer may set
    mm_struct* oom_mm;            // the address space when the process became an OOM victim (a reference)
    bool oom_flag_origin;         // allocating for an operation that is to be killed first

    mutex cred_guard_mutex;       // ptrace attach against exec
    rw_semaphore exec_update_lock;

    // One queue entry of the process's own for the common case of one signal with
    // information pending at a time (a thread signalling itself), queued and freed without
    // the slab. Its queues are emptied before the record goes, so no entry outlives it.
    // Taken with interrupts masked while entry_slot_busy is false; given back by clearing it.
    sigqueue entry_slot;
    bool entry_slot_busy;
};

IMAGE_LAYOUT_ASSERT(sizeof(signal_action) == 20);

// ---- the init task's records ----
extern signal_record init_signals;
extern sighand_record init_sighand;

// ---- settings ----
extern int print_fatal_signals;  // "print-fatal-signals=" and its sysctl
int print_fatal_signals_option(char* text);

// The process group and the session of a task's process.
inline pid* task_pgrp(task_struct* p) { return p->signal->pids[PIDTYPE_PGID]; }
inline pid* task_session(task_struct* p) { return p->signal->pids[PIDTYPE_SID]; }

// ---- the thread flag and the pending tests ----

inline bool signal_pending(const task_struct* p)
{
    return (__atomic_load_n(&p->thread_flags, __ATOMIC_RELAXED) & _TIF_SIGPENDING) != 0;
}
// Setting the flag orders it before the test of the target's state that follows it (a
// sleeper sets its state and then tests the flag). Clearing it orders nothing: the task clears
// its own flag under the signal lock when nothing is due, and no wake-up waits on a clear; the
// update is atomic only against the other bits of the word, which interrupts set.
inline void set_tsk_sigpending(task_struct* p)
{
    word_fetch_or(&p->thread_flags, _TIF_SIGPENDING);
}
inline void clear_tsk_sigpending(task_struct* p)
{
    __atomic_fetch_and(&p->thread_flags, ~_TIF_SIGPENDING, __ATOMIC_RELAXED);
}
// The one way a system call asks to be run again from the start: the return path restarts
// it only when the signal-pending flag is set, and a restart code without the flag would
// reach user space as an error number of its own.
[[nodiscard]] inline int system_call_restart()
{
    set_tsk_sigpending(current);
    return -ERESTARTNOINTR;
}
// SIGKILL in the task's private pending set.
inline bool sigkill_pending(const task_struct* p) { return sigismember(&p->pending.signal, SIGKILL); }
// The flag is set and SIGKILL is among the reasons: the task is on its way to die.
inline bool fatal_signal_pending(const task_struct* p) { return signal_pending(p) && sigkill_pending(p); }

// Job-control bits (task_struct::job_control).
constexpr unsigned long JOBCTL_STOP_SIGMASK = 0xffff;     // the stop signal of the group stop
constexpr unsigned long JOBCTL_STOP_DEQUEUED = 1UL << 16; // a stop signal was dequeued
constexpr unsigned long JOBCTL_STOP_PENDING = 1UL << 17;  // must stop for a group stop
constexpr unsigned long JOBCTL_STOP_CONSUME = 1UL << 18;  // still counted in the group stop
constexpr unsigned long JOBCTL_TRAP_STOP = 1UL << 19;     // a ptrace stop trap is pending
constexpr unsigned long JOBCTL_TRAP_NOTIFY = 1UL << 20;   // a seized tracee must re-trap
constexpr unsigned long JOBCTL_TRAPPING = 1UL << 21;      // a tracer waits for the traced state
constexpr unsigned long JOBCTL_LISTENING = 1UL << 22;     // stopped by a listen request
constexpr unsigned long JOBCTL_TRAP_FREEZE = 1UL << 23;   // must freeze for its control group
constexpr unsigned long JOBCTL_TRAP_MASK = JOBCTL_TRAP_STOP | JOBCTL_TRAP_NOTIFY;
constexpr unsigned long JOBCTL_PENDING_MASK = JOBCTL_STOP_PENDING | JOBCTL_TRAP_MASK;

// ---- operations ----

[[nodiscard]] sigqueue* sigqueue_alloc_entry(int sig, task_struct* t, gfp_t flags, bool override_rlimit);
void sigqueue_free_entry(sigqueue* q);
void sigqueue_flush(sigpending* queue);
void sigqueue_flush_mask(const sigset_t* mask, sigpending* queue);
void flush_signals(task_struct* t);
void itimer_signals_flush();
bool recalc_sigpending();
bool signal_pending_recalc_task(task_struct* t);
void sigpending_recalc_after_fork();
// Locks the task's handler record (masking interrupts, state in *flags) and returns it; none
// when the task has released its handlers, with interrupts as they were.
[[nodiscard]] sighand_record* task_sighand_lock(task_struct* t, unsigned long* flags);
inline void task_sighand_unlock(task_struct* t, unsigned long* flags) { local_irq_restore(*flags); }
[[nodiscard]] int siginfo_copy_to_user(siginfo_t __user* to, const siginfo* from);
[[nodiscard]] int siginfo_copy_from_user(siginfo* to, const siginfo_t __user* from);
[[nodiscard]] int siginfo_copy_from_user_signo(int sig, siginfo* to, const siginfo_t __user* from);
void kernel_sigaction(int sig, __sighandler_t handler);
void signal_pending_set_of(sigset_t* set);

// Layouts of the information union, in this order.
enum siginfo_layout {
    SIL_KILL,
    SIL_TIMER,
    SIL_POLL,
    SIL_FAULT,
    SIL_FAULT_MCEERR,
    SIL_FAULT_BNDERR,
    SIL_FAULT_PKUERR,
    SIL_CHLD,
    SIL_RT,
    SIL_SYS,
};
siginfo_layout siginfo_layout_of(unsigned sig, int si_code);
// Whether a record from user space has a layout the kernel knows.
bool siginfo_layout_known(unsigned sig, int si_code);

// Creates the "sigqueue" cache (failure is fatal).
void sigqueue_cache_init();

// ==== generation and sending (kernel/signal_send.cpp) ====

// The information argument of the internal senders: a record, or one of two markers.
// No information: a signal from user space whose record the kernel fills in. Private: a
// kernel-generated signal (code SI_KERNEL, pid and uid 0).
inline siginfo* const SEND_SIG_NOINFO = nullptr;
inline siginfo* const SEND_SIG_PRIV = reinterpret_cast<siginfo*>(1);

// The kinds a send is aimed at: the pid types, and every process.
// (pid.h's pid_type values, which this header cannot include.)
constexpr unsigned SIG_TARGET_THREAD = 0;
constexpr unsigned SIG_TARGET_PROCESS = 1;
constexpr unsigned SIG_TARGET_PGRP = 2;
constexpr unsigned SIG_TARGET_SESSION = 3;
constexpr unsigned SIG_TARGET_ALL = PIDTYPE_MAX;

// The causes of a child's SIGCHLD and of waitid's record (the si_code); user programs find
// the same values in <uapi/varnu/wait.h>.
constexpr int CLD_EXITED = 1;
constexpr int CLD_KILLED = 2;
constexpr int CLD_DUMPED = 3;
constexpr int CLD_TRAPPED = 4;
constexpr int CLD_STOPPED = 5;
constexpr int CLD_CONTINUED = 6;

// With the target's signal lock held:
bool signal_prepare(int sig, task_struct* p, bool force);
[[nodiscard]] int signal_queue_locked(int sig, siginfo* info, task_struct* t, unsigned kind, bool force);
void signal_complete(int sig, task_struct* p, unsigned kind);
[[nodiscard]] int signal_send_locked(int sig, siginfo* info, task_struct* t, unsigned kind);
[[nodiscard]] int group_send_signal_locked(int sig, siginfo* info, task_struct* p);
// Taking the lock themselves:
[[nodiscard]] int signal_send_to_task(int sig, siginfo* info, task_struct* p, unsigned kind);
[[nodiscard]] int signal_kill_permitted(int sig, siginfo* info, task_struct* t);
[[nodiscard]] int signal_send_checked(int sig, siginfo* info, task_struct* p, unsigned kind);
int signal_send_to_pid(int sig, siginfo* info, pid* p);
int signal_send_to_pgrp(int sig, siginfo* info, pid* pgrp);
int kill_pgrp(pid* pgrp, int sig, int priv);
int kill_pid(pid* p, int sig, int priv);
int send_sig_info(int sig, siginfo* info, task_struct* p);
int send_sig(int sig, task_struct* p, int priv);
int send_sig_mceerr(int code, void __user* addr, short lsb, task_struct* t);
struct cred;
int kill_pid_usb_asyncio(int sig, int errno_value, unsigned long addr, pid* p, const cred* c);
int signal_force_on_task(siginfo* info, task_struct* t);
int signal_force_info(siginfo* info);
void force_sig(int sig);
void signal_force_segv(int sig);
int signal_force_fault(int sig, int code, unsigned long addr);
int signal_force_mceerr(int code, unsigned long addr, short lsb);
int signal_force_pkey_fault(unsigned long addr, u32 pkey);
int signal_zap_other_threads(task_struct* p);
void signal_wake_task_state(task_struct* t, long extra_state);
void signal_wake_if_pending(task_struct* t);
// Timer signals with preallocated entries (POSIX timers).
[[nodiscard]] sigqueue* sigqueue_alloc_prealloc();
void sigqueue_release(sigqueue* q);
int sigqueue_send_prealloc(sigqueue* q, pid* p, unsigned kind);
// The parent hears of a dead child (process list lock held): whether the child reaps itself.
bool parent_notify_exit(task_struct* tsk, int sig);
// SIGCHLD for a stop, continue or trap (cause CLD_*), to the tracer or the real parent.
void parent_notify_stop(task_struct* tsk, bool for_ptracer, int why);

// ==== delivery, group stop and job control (kernel/signal_deliver.cpp) ====

// Filled for the architecture's frame builder when a user handler must run.
struct signal_delivery {
    signal_action ka;
    siginfo info;
    int sig;
};

// The return-to-user path, signal-pending flag set: true with the record filled when a user
// handler must run; false when nothing is left. Never returns for a fatal signal.
bool signal_get_to_deliver(signal_delivery* ksig);
void current_sigmask_install_words(u32 set0, u32 set1);  // (the signal system calls, below)
// After the frame was built (failed false) or could not be (failed true). In line in the
// frame builder's caller, its one user, where the call's frame would cost about as much as
// the install itself.
inline void signal_delivery_finish(bool failed, signal_delivery* ksig, bool stepping)
{
    if (failed) {
        signal_force_segv(ksig->sig);
        return;
    }
    // The frame holds the mask to go back to.
    task_struct* tsk = current;
    tsk->restore_blocked = 0;
    // The handler's mask and, unless SA_NODEFER, its own signal, without SIGKILL and SIGSTOP
    // (current_sigmask_set's work), word by word.
    u32 add0 = 0, add1 = 0;
    if (!(ksig->ka.flags & SA_NODEFER)) {
        unsigned bit = unsigned(ksig->sig - 1);
        if (bit < SIG_WORD_BITS)
            add0 = 1u << bit;
        else
            add1 = 1u << (bit - SIG_WORD_BITS);
    }
    sigset_t blocked = {{(tsk->blocked.sig[0] | ksig->ka.mask.sig[0] | add0) & ~(sig_bit(SIGKILL) | sig_bit(SIGSTOP)),
                         tsk->blocked.sig[1] | ksig->ka.mask.sig[1] | add1}};
    // The set only grows (the old one never holds SIGKILL or SIGSTOP): with the flag clear
    // nothing is due, and blocking more keeps it so, so the flag needs no recalculation. The
    // delivery's dequeue mostly left it clear. With it set, the install's whole work, which
    // takes the lock again and finds the set as it was.
    if (!sigequalsets(&tsk->blocked, &blocked)) {
        unsigned long flags = local_irq_save();
        bool flagged = signal_pending(tsk);
        if (!flagged)
            tsk->blocked = blocked;
        local_irq_restore(flags);
        if (flagged)
            current_sigmask_install_words(blocked.sig[0], blocked.sig[1]);
    }
    if (stepping)
        ptrace_trap_notify(SIGTRAP);
}
// With the signal lock held:
int dequeue_signal(task_struct* tsk, const sigset_t* mask, siginfo* info);
int signal_next_pending(const sigpending* pending, const sigset_t* mask);
void signal_collect(int sig, sigpending* list, siginfo* info, bool* rearm);
bool job_control_set_pending(task_struct* t, unsigned long mask);
void job_control_clear_pending(task_struct* t, unsigned long mask);
void job_control_clear_trapping(task_struct* t);
bool group_stop_participate(task_struct* t);
bool signal_do_stop(int signr);
void signal_retarget_shared(task_struct* t, const sigset_t* which);
// Taking the lock themselves:
void task_join_group_stop(task_struct* t);
void signal_exit_prepare(task_struct* tsk);
void signals_ignore_all(task_struct* t);
void signal_handlers_reset(task_struct* t, bool force_default);
bool signal_is_unhandled(task_struct* tsk, int sig);

// ==== the signal system calls (kernel/signal_syscalls.cpp) ====

[[nodiscard]] int signal_action_set(int sig, const signal_action* act, signal_action* oact);
[[nodiscard]] int sigprocmask(int how, const sigset_t* set, sigset_t* oldset);
void current_sigmask_set(const sigset_t* set);
void current_sigmask_install(const sigset_t* set);
// The same for the set's two words, which the caller need not keep in memory.
void current_sigmask_install_words(u32 set0, u32 set1);
void task_blocked_replace(task_struct* tsk, const sigset_t* newset);
[[nodiscard]] int user_sigmask_install(const sigset_t __user* umask, size_t sigsetsize);
// A timeout of none waits without limit.
[[nodiscard]] int signal_timed_wait(const sigset_t* which, siginfo* info, const timespec64* ts);
[[nodiscard]] int signal_suspend(const sigset_t* set);
[[nodiscard]] int sigaltstack_change(const user_sigaltstack* ss, user_sigaltstack* oss, unsigned long sp);
// The frame code: writes the description at `uss`; resets an auto-disarming one.
[[nodiscard]] int sigaltstack_save(user_sigaltstack __user* uss, unsigned long sp);
// Signal return: reads and installs a description (its error is ignored: 0 or -EFAULT).
[[nodiscard]] int sigaltstack_restore_user(const user_sigaltstack __user* uss);
// Whether sp lies on the current task's alternate stack.
bool on_sig_stack(unsigned long sp);
// The restart function of a call that cannot be restarted: -EINTR.
long no_restart_call(syscall_restart* restart);

// The system calls (numbers of the 32-bit PowerPC table).
long sys_restart_syscall();                                                    // 0
long sys_pause();                                                              // 29
long sys_kill(int pid, int sig);                                               // 37
long sys_signal(int sig, __sighandler_t handler);                              // 48
long sys_sigaction(int sig, const user_old_sigaction __user* act,              // 67
                   user_old_sigaction __user* oact);
long sys_sigsuspend(unsigned long mask);                                       // 72
long sys_sigpending(u32 __user* set);                                          // 73
long sys_sigprocmask(int how, const u32 __user* set, u32 __user* oset);        // 126
long sys_rt_sigaction(int sig, const user_sigaction __user* act,               // 173
                      user_sigaction __user* oact, size_t sigsetsize);
long sys_rt_sigprocmask(int how, const sigset_t __user* set, sigset_t __user* oset,  // 174
                        size_t sigsetsize);
long sys_rt_sigpending(sigset_t __user* set, size_t sigsetsize);               // 175
long sys_rt_sigtimedwait(const sigset_t __user* set, siginfo_t __user* info,   // 176
                         const timespec32_record __user* timeout, size_t sigsetsize);
long sys_rt_sigqueueinfo(int pid, int sig, siginfo_t __user* info);            // 177
long sys_rt_sigsuspend(const sigset_t __user* set, size_t sigsetsize);         // 178
long sys_sigaltstack(const user_sigaltstack __user* uss,                       // 185
                     user_sigaltstack __user* uoss);
long sys_tkill(int tid, int sig);                                              // 208
long sys_tgkill(int tgid, int tid, int sig);                                   // 250
long sys_rt_tgsigqueueinfo(int tgid, int tid, int sig, siginfo_t __user* info);  // 322
long sys_rt_sigtimedwait_time64(const sigset_t __user* set, siginfo_t __user* info,  // 421
                                const timespec64_record __user* timeout, size_t sigsetsize);
long sys_pidfd_send_signal(int pidfd, int sig, siginfo_t __user* info, unsigned flags);  // 424

// The caller's own IDs, in the namespace it sees, which is that of its own pid record (a
// record allocated at level L names its namespace at index L). The caller's links change
// only in its own exec and exit, or, for a dead group leader, in another thread's exec; and
// a system call that does not sleep is never preempted: so plain loads, without the
// read-side section and ordering that a look at another task needs. Inline, so that the
// system-call slot is one leaf function.
inline int current_id_vnr(pid_type type)
{
    const task_struct* t = current;
    const pid* own = t->thread_pid;
    if (!own)
        return 0;
    const pid* p = type == PIDTYPE_PID ? own : t->signal->pids[type];
    const unsigned level = own->level;
    if (!p || level > p->level)
        return 0;
    const pid_number* u = &p->numbers[level];
    return u->ns == own->numbers[level].ns ? u->nr : 0;
}

inline long sys_getpid() { return current_id_vnr(PIDTYPE_TGID); }
inline long sys_gettid() { return current_id_vnr(PIDTYPE_PID); }

}  // namespace varnu
