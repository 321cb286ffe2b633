// A process's signal state: the shared handler record, the per-process signal record, queue
// entries charged to their user, and the primitive queue operations every signal path uses.
//
// The signal lock of this uniprocessor build has no storage: holding it means external
// interrupts are masked (task_sighand_lock, or an irq_save_guard where the records cannot go
// away).
#pragma once

#include <varnu/atomic64.h>
#include <varnu/compiler.h>
#include <varnu/gfp.h>
#include <varnu/mutex.h>
#include <varnu/refcount.h>
#include <varnu/resource.h>
#include <varnu/rwsem.h>
#include <varnu/seqlock.h>
#include <varnu/sched.h>
#include <varnu/signal_types.h>
#include <varnu/timerqueue.h>
#include <varnu/uaccess.h>
#include <varnu/wait.h>

namespace varnu {

struct tty_struct;

// One signal's action: 20 bytes on the image.
struct k_sigaction {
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
    k_sigaction action[SIG_COUNT];     // index signal - 1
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

// One CPU-timer base (profiling, virtual, scheduler time).
struct posix_cputimer_base {
    u64 nextevt;
    timerqueue_head tqhead;
};

struct posix_cputimers {
    posix_cputimer_base bases[3];
    u32 timers_active;
    u32 expiry_active;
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

    // PLACEHOLDER (interval timers): the real interval timer (an hrtimer) joins here when the
    // interval timers are built; nothing arms it before.
    s64 it_real_incr;  // ns
    cpu_itimer it[2];  // profiling, virtual

    task_cputime_atomic cputimer_totals;
    struct posix_cputimers posix_cputimers;

    struct pid* pids[PIDTYPE_MAX];  // thread, thread group, process group, session

    // controlling terminal
    tty_struct* tty;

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

    mutex cred_guard_mutex;       // ptrace attach against exec
    rw_semaphore exec_update_lock;
};

IMAGE_LAYOUT_ASSERT(sizeof(k_sigaction) == 20);

// ---- the init task's records ----
extern signal_record init_signals;
extern sighand_record init_sighand;

// ---- settings ----
extern int print_fatal_signals;  // "print-fatal-signals=" and its sysctl
int print_fatal_signals_option(char* text);

// ---- the thread flag and the pending tests ----

inline bool signal_pending(const task_struct* p)
{
    return (__atomic_load_n(&p->thread_flags, __ATOMIC_RELAXED) & _TIF_SIGPENDING) != 0;
}
inline void set_tsk_sigpending(task_struct* p)
{
    __atomic_fetch_or(&p->thread_flags, _TIF_SIGPENDING, __ATOMIC_SEQ_CST);
}
inline void clear_tsk_sigpending(task_struct* p)
{
    __atomic_fetch_and(&p->thread_flags, ~_TIF_SIGPENDING, __ATOMIC_SEQ_CST);
}
// SIGKILL in the task's private pending set.
inline bool sigkill_pending(const task_struct* p) { return sigismember(&p->pending.signal, SIGKILL); }
// The flag is set and SIGKILL is among the reasons: the task is on its way to die.
inline bool fatal_signal_pending(const task_struct* p) { return signal_pending(p) && sigkill_pending(p); }

// Job-control bits (task_struct::job_control) the pending test looks at.
constexpr unsigned long JOBCTL_STOP_PENDING = 1UL << 17;
constexpr unsigned long JOBCTL_TRAP_STOP = 1UL << 19;
constexpr unsigned long JOBCTL_TRAP_NOTIFY = 1UL << 20;
constexpr unsigned long JOBCTL_TRAP_FREEZE = 1UL << 23;
constexpr unsigned long JOBCTL_PENDING_MASK = JOBCTL_STOP_PENDING | JOBCTL_TRAP_STOP | JOBCTL_TRAP_NOTIFY;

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
[[nodiscard]] int siginfo_copy_to_user(siginfo_t __user* to, const kernel_siginfo* from);
[[nodiscard]] int siginfo_copy_from_user(kernel_siginfo* to, const siginfo_t __user* from);
[[nodiscard]] int siginfo_copy_from_user_signo(int sig, kernel_siginfo* to, const siginfo_t __user* from);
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

}  // namespace varnu
