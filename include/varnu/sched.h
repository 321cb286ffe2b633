// The task record (one per thread), the process flag bits and the process list.
//
// The first fields are the ones the entry code reaches by offset; every group after them
// belongs to the subsystem named in its comment. Other subsystems' records are reached
// through pointers to forward-declared types.
#pragma once

#include <stddef.h>

#include <uapi/varnu/clone.h>
#include <uapi/varnu/personality.h>
#include <uapi/varnu/sched.h>
#include <varnu/atomic.h>
#include <varnu/hrtimer.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/page_frag.h>
#include <varnu/posix_cputimers.h>
#include <varnu/rbtree.h>
#include <varnu/rcupdate.h>
#include <varnu/refcount.h>
#include <varnu/sched_clock.h>
#include <varnu/sched_states.h>
#include <varnu/signal_types.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>
#include <asm/processor.h>

struct robust_list_head;  // <uapi/varnu/futex.h>

namespace varnu {

struct sched_class;
struct fair_queue;
struct rt_queue;
struct task_group;
struct vm_area_struct;
struct completion;
struct cred;
struct files_table;
struct task_fs_info;
struct mm_struct;
struct nsproxy;
struct css_set;
struct task_sem_undo_set;
struct pid;
struct sighand_record;
struct signal_record;
struct task_struct;
struct walk_state;
struct task_work_item;
struct rt_mutex_waiter;
struct seccomp_chain_entry;

// Process flag bits (task_struct::flags).
constexpr unsigned PF_IDLE = 0x2;                 // the idle task
constexpr unsigned PF_EXITING = 0x4;              // on its way out
constexpr unsigned PF_VCPU = 0x10;                // runs a virtual processor's guest
constexpr unsigned PF_WQ_WORKER = 0x20;           // a workqueue worker
constexpr unsigned PF_FORKNOEXEC = 0x40;          // forked but not yet exec'd
constexpr unsigned PF_SUPERPRIV = 0x100;          // used superuser privilege
constexpr unsigned PF_DUMPCORE = 0x200;           // dumping core
constexpr unsigned PF_SIGNALED = 0x400;           // killed by a signal
constexpr unsigned PF_MCE_PROCESS = 0x80;         // its own machine-check kill policy
constexpr unsigned PF_MEMALLOC = 0x800;           // may use the memory reserves
constexpr unsigned PF_KSWAPD = 0x20000;           // the kswapd thread
constexpr unsigned PF_SWAPWRITE = 0x800000;       // may write to any backing device, congested or not
constexpr unsigned PF_MEMALLOC_NOFS = 0x40000;    // allocations of this task may not enter file systems
constexpr unsigned PF_MEMALLOC_NOIO = 0x80000;    // allocations of this task may not start I/O
constexpr unsigned PF_NPROC_EXCEEDED = 0x1000;    // process limit exceeded at the last set-user-id
constexpr unsigned PF_NOFREEZE = 0x8000;          // not freezable
constexpr unsigned PF_FROZEN = 0x10000;           // frozen by the freezer
constexpr unsigned PF_LESS_THROTTLE = 0x100000;   // cleans pages: looser dirty limits
constexpr unsigned PF_KTHREAD = 0x200000;         // a kernel thread
constexpr unsigned PF_RANDOMIZE = 0x400000;       // randomise the address-space layout
constexpr unsigned PF_UMH = 0x2000000;            // started by the user-mode helper
constexpr unsigned PF_NO_SETAFFINITY = 0x4000000; // processor affinity may not be changed
constexpr unsigned PF_MCE_EARLY = 0x8000000;      // machine checks kill early (with PF_MCE_PROCESS)

// What a child keeps of its parent's flags, and what it gains.

constexpr unsigned PF_FORK_CLEARED = PF_IDLE | PF_WQ_WORKER | PF_SUPERPRIV;

// task_struct::atomic_flags bits.
constexpr unsigned PFA_NO_NEW_PRIVS = 0;  // inherited at fork

// Exit states (task_struct::exit_state): EXIT_DEAD and EXIT_ZOMBIE, with the run states.

// Links of a task into its pid records: pid, thread-group id, process group, session.
constexpr unsigned PIDTYPE_MAX = 4;


constexpr unsigned TASK_COMM_LEN = 16;

// Thread-flag bits (`thread_flags`), changed only with atomic read-modify-write because
// interrupt handlers set them.
constexpr u32 _TIF_SIGPENDING = 0x2;
constexpr u32 _TIF_NEED_RESCHED = 0x4;
// task work: run the task-work list on the return to user space
constexpr u32 _TIF_NOTIFY_RESUME = 0x2000;
constexpr u32 _TIF_MEMDIE = 0x20000;  // bit 17: an out-of-memory victim, which may use the reserves
constexpr u32 _TIF_POLLING_NRFLAG = 0x80000;

// Scheduling policies: the user-visible numbers of uapi/varnu/sched.h.

// Priorities: below 0 deadline, 0..99 real-time, 100..139 fair (120 + nice).
constexpr int MAX_RT_PRIO = 100;
constexpr int DEFAULT_PRIO = 120;
constexpr int MAX_PRIO = 140;

// A load weight and its inverse (about 2^32 / weight; 0 = not computed yet).
struct load_weight {
    u32 weight;
    u32 inv_weight;
};

// The fair class's per-task (or per-group) entity.
struct fair_entity {
    load_weight load;
    u32 runnable_weight;
    rb_node run_node;
    list_head group_node;
    u32 on_rq;
    u64 exec_start;
    u64 sum_exec_runtime;
    u64 vruntime;
    u64 prev_sum_exec_runtime;
    u64 nr_migrations;
    int depth;
    fair_entity* parent;
    fair_queue* queue;      // the queue it is queued on
    fair_queue* own_queue;  // a group entity's own queue; none for a task
};

// The real-time class's per-task (or per-group) entity.
struct rt_entity {
    list_head run_list;
    unsigned long timeout;         // ticks run without sleeping
    unsigned long watchdog_stamp;  // jiffies of the last count
    unsigned time_slice;           // round-robin ticks left
    u16 on_rq;
    u16 on_list;
    rt_entity* back;
    rt_entity* parent;
    rt_queue* queue;
    rt_queue* own_queue;
};

// The deadline class's per-task entity.
struct dl_entity {
    rb_node node;           // place in the deadline queue
    u64 dl_runtime;
    u64 dl_deadline;
    u64 dl_period;
    u64 dl_bw;
    u64 dl_density;
    s64 runtime;
    u64 deadline;
    u32 flags;
    u32 dl_throttled : 1;
    u32 dl_boosted : 1;
    u32 dl_yielded : 1;
    u32 dl_non_contending : 1;
    u32 dl_overrun : 1;
    hrtimer dl_timer;        // replenishes the budget at the next period (deadline.cpp)
    hrtimer inactive_timer;  // ends the bandwidth of a blocked task at its 0-lag time
};

// A task's link on a wake queue: next is 0 while the task is on no queue, else the next
// task's link or the tail marker wake_q_tail().
struct wake_q_node {
    wake_q_node* next;
};
inline wake_q_node* wake_q_tail() { return reinterpret_cast<wake_q_node*>(1); }

// The round-robin slice in ticks (100 ms at 250 Hz).
constexpr unsigned RR_TIMESLICE = 25;

constexpr unsigned THREAD_SIZE = 8192;

struct futex_pi_record;

struct task_struct {
    void* stack;           // base of the task's THREAD_SIZE kernel stack
    unsigned local_flags;  // bit 0: napping in the idle routine
    int pid;
    char comm[TASK_COMM_LEN];
    thread_state thread;   // the architecture's per-thread state
    long state;            // run state: 0 running, above 0 stopped or sleeping

    // lifecycle
    refcount_t usage;  // references to the record; the last put frees it
    union {
        // Holders whose release waits for a grace period; at zero the record's RCU link takes
        // its place and a usage reference goes after the grace period.
        refcount_t rcu_users;
        rcu_head rcu;
    };
    unsigned flags;              // PF_* bits
    unsigned long atomic_flags;  // PFA_* bits, changed atomically
    int exit_state;
    int exit_code;
    int exit_signal;  // -1 for a thread that is not its group's leader
    int parent_death_signal;
    refcount_t stack_refcount;  // holders of the kernel stack
    unsigned long stack_canary;
    u64 start_time;       // monotonic nanoseconds at creation
    u64 real_start_time;  // boot-based nanoseconds at creation (suspend included)
    unsigned personality;

    // identity and family (the process list lock guards the links)
    int tgid;
    task_struct* real_parent;  // creator, or the reaper it was handed to
    task_struct* parent;       // receives its notifications: the tracer while traced
    list_head children;        // head of this task's children
    list_head sibling;         // link in the parent's children
    task_struct* group_leader;
    list_head thread_group;  // ring of every thread of the process
    list_head thread_node;   // link in the signal record's thread list
    list_head tasks;         // link in the process list headed at init_task
    unsigned ptrace;         // trace flags; 0 while untraced
    list_head ptrace_entry;  // link in the tracer's list; exit also collects dead tasks on it
    // process tracing: this task's tracees, and the message of its last event stop
    list_head ptraced;
    unsigned long trace_event_message;
    completion* vfork_completion;
    int* set_child_tid;    // user address (a kernel thread keeps its kthread record here)
    int* clear_child_tid;  // user address
    u64 parent_exec_serial;
    u64 own_exec_serial;

    // pids
    struct pid* thread_pid;
    hlist_link pid_links[PIDTYPE_MAX];

    // credentials
    const struct cred* ptracer_cred;
    const struct cred* real_cred;  // objective
    const struct cred* cred;       // subjective

    // namespaces
    struct nsproxy* nsproxy;

    // control groups: the shared membership record and the link in its task list (empty
    // while on none)
    css_set* cgroups;
    list_head cg_list;
    bool no_cgroup_migration;
    bool frozen;             // counted as frozen by its unified group

    // task work
    task_work_item* task_works;

    // signals
    signal_record* signal;
    sighand_record* sighand;
    sigset_t blocked;
    sigset_t wait_blocked;    // blocked while a wait-for-signal call unblocks some
    sigset_t saved_blocked;   // restored on return to user space when restore_blocked is set
    sigpending pending;       // private to this thread
    unsigned long job_control;  // JOBCTL_* bits
    unsigned long altstack_base;
    size_t altstack_size;
    unsigned altstack_flags;
    siginfo* stop_siginfo;
    u8 restore_blocked : 1;
    syscall_restart restart;  // what restart_syscall resumes

    // files
    files_table* files;
    task_fs_info* fs;

    // memory
    spinlock alloc_lock;     // task_lock: guards mm, files and fs against their readers
    mm_struct* mm;           // the address space; none for a kernel thread
    mm_struct* active_mm;    // the address space in use (borrowed by a kernel thread)
    task_struct* oom_reaper_list;  // next victim on the OOM reaper's queue (its lock guards it)
    unsigned long minor_faults;
    unsigned long major_faults;
    unsigned long* reclaim_state;  // while the task reclaims: where freed slab pages are counted
    unsigned long voluntary_switches;
    unsigned long involuntary_switches;

    // architecture: the entry code's work bits
    unsigned long work_flags;  // WF_* bits, changed atomically

    // scheduling
    u32 thread_flags;          // _TIF_* bits, atomic read-modify-write only
    u32 on_rq;                 // 0 not queued, 1 queued, 2 being moved
    int prio;                  // effective priority
    int static_prio;           // 120 + nice
    int normal_prio;           // priority without inheritance
    u32 rt_priority;           // 0..99 as the user gave it
    const struct sched_class* sched_class;
    fair_entity se;
    rt_entity rt;
    dl_entity dl;
    task_group* sched_task_group;
    u32 policy;
    int nr_cpus_allowed;
    unsigned long cpus_allowed;
    u8 sched_reset_on_fork : 1;
    u8 in_iowait : 1;
    wake_q_node wake_q;        // link on a wake queue
    task_struct* pi_donor;     // the waiter whose priority this task inherits; none unboosted

    // RT mutexes (kernel/locking/rtmutex.cpp): the top waiter of each owned lock with waiters,
    // and the waiter record of the lock this task is blocked on
    rb_root_cached pi_donors;
    rt_mutex_waiter* pi_blocked_waiter;

    // CPU time, sampled by the tick (ns), and the adjusted values last reported
    u64 utime;
    u64 stime;
    u64 gtime;
    prev_cputime cputime_reported;

    // region cache
    u64 vmacache_seqnum;            // the address space's generation the slots belong to
    vm_area_struct* vmacache[4];    // recently found regions, by 4 MiB slot of the address

    // faults
    int pagefault_disabled;         // page faults may not sleep or resolve while non-zero
    u8 in_user_fault : 1;           // inside handle_mm_fault for a user-mode fault

    // the memory controller (mm/memcontrol.cpp): pages charged above memory.high, reclaimed
    // on the return to user space; a deferred group OOM, finished at the end of the fault
    unsigned memcg_nr_pages_over_high;
    struct mem_cgroup* memcg_in_oom;
    gfp_t memcg_oom_gfp_mask;
    int memcg_oom_order;
    // the group the task's accounted kernel allocations are charged to in place of its own
    // (active_memcg_scope); none outside such a scope
    struct mem_cgroup* active_memcg;

    // names: the path walk in progress, which keeps the outer one of the same task
    walk_state* name_walk;

    // timers: the slack allowed to this thread's sleeps (ns), and the value it returns to
    u64 timer_slack_ns;
    u64 default_timer_slack_ns;

    // CPU timers measuring this thread (kernel/time/posix-cpu-timers.cpp)
    struct posix_cputimers posix_cputimers;

    // dirty-page throttling (mm/dirty_throttle.cpp)
    int nr_dirtied;                   // pages dirtied since the last throttle check
    int nr_dirtied_pause;             // pages allowed before the next check
    unsigned long dirty_paused_when;  // tick at which the last pause ended; 0 = never
    // The backing device of the buffered write in progress (mm/filemap_rw.cpp), none outside
    // one: reclaim lets the task write its own device's pages however congested it is, and a
    // less-throttled writer is not held back for congestion while its own device is free.
    struct backing_dev_info* own_bdi;

    // block I/O (block/blk-core.cpp): the two pending-bio lists of the submission in
    // progress (none outside one), the active plug, the I/O context, and the queue on which
    // a throttled task owes a delay (counted as a memory stall when asked)
    struct bio_list* pending_bios;
    struct blk_plug* plug;
    struct io_context* io_context;
    struct request_queue* throttle_queue;
    bool throttle_memstall;

    // futexes (kernel/futex*.cpp): the robust list, the PI records owned, the exit state
    ::robust_list_head __user* robust_list;
    list_head owned_pi_records;        // futex_pi_record::list; interrupts masked to change
    futex_pi_record* spare_pi_record;  // allocated before a PI operation that may need one
    mutex futex_exit_mutex;            // held while the exit or exec cleanup runs
    unsigned futex_state;              // FUTEX_STATE_*

    // secure computing (kernel/seccomp.cpp): mode 0..3 and the newest filter of the chain,
    // both changed under the signal lock
    int seccomp_mode;
    struct seccomp_chain_entry* seccomp_chain;

    // System V IPC (ipc/): the semaphore adjustments applied at exit (shared with the tasks
    // cloned with CLONE_SYSVSEM), and the shared-memory segments this task created, under
    // the task lock
    struct task_sem_undo_set* sem_undo;
    list_head shm_created;

    // The page that datagrams built without their socket's lock take their data pages from
    // (net/ipv4/ip_datagram.cpp): a socket's own belongs to the sends that hold its lock.
    // None at fork; its reference goes at exit. Last, so that no hot field moves for it.
    struct sk_page_frag task_frag;
};

// The boot task: runs the start routine on the initial stack and becomes the idle task.
// C linkage: the entry code loads its address into r2.
extern "C" task_struct init_task;

inline void task_lock(task_struct* t) { spin_lock(&t->alloc_lock); }
inline void task_unlock(task_struct* t) { spin_unlock(&t->alloc_lock); }

inline void get_task_struct(task_struct* t) { refcount_inc(&t->usage); }
// Frees a task whose last reference went (kernel/task_lifecycle.cpp).
void __put_task_struct(task_struct* t);
inline void put_task_struct(task_struct* t)
{
    if (refcount_dec_and_test(&t->usage))
        __put_task_struct(t);
}
// Drops an RCU user; the last one drops a usage reference after a grace period.
void task_rcu_users_put(task_struct* t);
// A reference to the task's kernel stack, unless it is already gone; the last put frees it.
[[nodiscard]] bool try_get_task_stack(task_struct* t);
void put_task_stack(task_struct* t);

// ---- the process list ----
//
// Every process (thread-group leader) is linked through `tasks` into the list headed at
// init_task; every thread of a process is on its leader's `thread_group` ring; every process
// is on its real parent's `children` list. Writers hold the process list lock, which masks
// external interrupts on this single-processor build; readers hold it or an RCU read section.
extern spinlock process_list_lock;

using process_list_guard = lock_guard<spin_lock_irqsave, spin_unlock_irqrestore, &process_list_lock>;

extern int thread_count;            // every task but the boot task
extern int thread_limit;            // the "threads-max" limit
extern unsigned long fork_total;    // successful forks since boot
// Processes in existence, summed over the processors.
int process_count_get();

inline bool thread_group_leader(const task_struct* p) { return p->exit_signal >= 0; }

// The process after `p` in the process list (init_task after the last one).
inline task_struct* next_process(task_struct* p)
{
    return container_of(rcu_dereference(p->tasks.next), &task_struct::tasks);
}

// The thread after `t` on its process's ring (back to the first one after the last).
inline task_struct* next_thread(const task_struct* t)
{
    return container_of(rcu_dereference(t->thread_group.next), &task_struct::thread_group);
}

// Calls fn(process) for every process after init_task, in list order.
template <typename Fn>
inline void for_each_process(Fn&& fn)
{
    for (task_struct* p = next_process(&init_task); p != &init_task; p = next_process(p))
        fn(p);
}

// Calls fn(thread) for every thread of `p`'s process, starting at `p`.
template <typename Fn>
inline void for_each_thread_of(task_struct* p, Fn&& fn)
{
    task_struct* t = p;
    do {
        fn(t);
        t = next_thread(t);
    } while (t != p);
}

// Calls fn(thread) for every thread of every process on the process list.
template <typename Fn>
inline void for_each_process_thread(Fn&& fn)
{
    for_each_process([&](task_struct* p) { for_each_thread_of(p, fn); });
}

// Links a new process `p` (its own leader) under `parent`: appended to the parent's
// children and to the process list. Takes the process list lock.
void process_list_add_process(task_struct* p, task_struct* parent);
// Links a new thread `t` into the thread group of `leader`: it takes the leader's tgid and
// parents and is appended to the leader's ring. Takes the process list lock.
void process_list_add_thread(task_struct* t, task_struct* leader);
// Takes a task out of every list it is on (the release of a dead task does this).
void process_list_unlink(task_struct* p);

// Visits the descendants of `top`'s process depth first, with the process list held:
// for each thread of the process being walked, each of its children in order is passed to
// `visitor`; a negative result stops the walk, a positive one descends into that child's
// process, 0 goes on with the next child.
void process_tree_walk(task_struct* top, int (*visitor)(task_struct* child, void* data),
                       void* data);

// Creates the task record cache and sizes thread_limit from memory.
void fork_caches_init();

// ---- the scheduler ----

// A batch of wake-ups collected under a lock and issued after it is released.
struct wake_q_head {
    wake_q_node* first;  // first queued link, or the tail marker when empty
    wake_q_node** lastp;  // the link word to write next
};
inline void wake_q_init(wake_q_head* head)
{
    head->first = wake_q_tail();
    head->lastp = &head->first;
}

void schedule();
// Whether a signal ends a sleep in `state`: the state admits signals (interruptible, or
// wake-kill with a fatal signal pending) and the task has its signal-pending flag.
bool signal_pending_state(long state, const task_struct* p);
void schedule_preempt_off();
void schedule_preempted();
void schedule_from_irq();
// The first code of a new task, called from the architecture's fork return (C linkage).
extern "C" void sched_schedule_tail(task_struct* prev);
[[noreturn]] void sched_task_dead();
void sched_tick();
// membarrier(2) (system call 365) and the reset of a new address space's registrations at
// exec.
long sys_membarrier(int cmd, unsigned int flags);
void membarrier_exec_reset(mm_struct* mm);
void sched_setup_boot();
void sched_boot_late();

int try_to_wake_up_task(task_struct* p, long state_mask, int wake_flags);
int wake_up_process(task_struct* p);
int wake_up_state(task_struct* p, long state_mask);
void wake_q_add_task(wake_q_head* head, task_struct* p);
void wake_q_add_task_safe(wake_q_head* head, task_struct* p);
void wake_q_wake_all(wake_q_head* head);
[[nodiscard]] int sched_fork_setup(unsigned long clone_flags, task_struct* p);
void sched_wake_up_new(task_struct* p);
void resched_cpu(int cpu);
bool task_is_current_on_cpu(const task_struct* p);
int _cond_resched();
struct spinlock;
int __cond_resched_lock(spinlock* lock);
void yield();
void do_sched_yield();
int yield_to(task_struct* p, bool preempt);
void io_schedule();
// schedule_timeout accounted as I/O wait.
long io_schedule_timeout(long timeout);
int io_schedule_prepare_wait();
void io_schedule_finish_wait(int token);

u32 sched_nr_running();
bool single_task_running();
u64 sched_nr_context_switches();
u32 sched_nr_iowait();
u64 task_sched_runtime(task_struct* p);
bool addr_in_sched_text(unsigned long addr);

// The idle loop: the boot task's last step, one pass of it, and the force-poll switch.
[[noreturn]] void idle_entry();
[[noreturn]] void idle_loop_enter(int cpuhp_state);
void idle_loop_once();
void idle_poll_control(int enable);
// Runs the idle loop in the calling kernel thread for the given time (µs).
void play_idle(u64 usecs);

}  // namespace varnu

// The boot task's stack, placed by the entry code (C linkage: assembly defines it).
extern "C" char init_stack[varnu::THREAD_SIZE];

#include <asm/current.h>
