// The task record (one per thread), the process flag bits and the process list.
//
// The first fields are the ones the entry code reaches by offset; every group after them
// belongs to the subsystem named in its comment. Records of subsystems that are not built
// yet are reached through pointers to forward-declared types.
#pragma once

#include <stddef.h>

#include <uapi/varnu/clone.h>
#include <varnu/list.h>
#include <varnu/rcupdate.h>
#include <varnu/refcount.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>
#include <asm/processor.h>

namespace varnu {

struct completion;
struct cred;
struct files_struct;
struct fs_struct;
struct mm_struct;
struct nsproxy;
struct pid;
struct sighand_struct;
struct signal_struct;
struct task_struct;

// Process flag bits (task_struct::flags).
constexpr unsigned PF_IDLE = 0x2;                 // the idle task
constexpr unsigned PF_EXITING = 0x4;              // on its way out
constexpr unsigned PF_WQ_WORKER = 0x20;           // a workqueue worker
constexpr unsigned PF_FORKNOEXEC = 0x40;          // forked but not yet exec'd
constexpr unsigned PF_SUPERPRIV = 0x100;          // used superuser privilege
constexpr unsigned PF_DUMPCORE = 0x200;           // dumping core
constexpr unsigned PF_SIGNALED = 0x400;           // killed by a signal
constexpr unsigned PF_MEMALLOC = 0x800;           // may use the memory reserves
constexpr unsigned PF_NPROC_EXCEEDED = 0x1000;    // process limit exceeded at the last set-user-id
constexpr unsigned PF_NOFREEZE = 0x8000;          // not freezable
constexpr unsigned PF_KTHREAD = 0x200000;         // a kernel thread
constexpr unsigned PF_RANDOMIZE = 0x400000;       // randomise the address-space layout
constexpr unsigned PF_UMH = 0x2000000;            // started by the user-mode helper
constexpr unsigned PF_NO_SETAFFINITY = 0x4000000; // processor affinity may not be changed

// What a child keeps of its parent's flags, and what it gains.
constexpr unsigned PF_FORK_CLEARED = PF_IDLE | PF_WQ_WORKER | PF_SUPERPRIV;

// task_struct::atomic_flags bits.
constexpr unsigned PFA_NO_NEW_PRIVS = 0;  // inherited at fork

// Exit states (task_struct::exit_state).
constexpr int EXIT_DEAD = 0x10;
constexpr int EXIT_ZOMBIE = 0x20;

// Links of a task into its pid records: pid, thread-group id, process group, session.
constexpr unsigned PIDTYPE_MAX = 4;

constexpr unsigned TASK_COMM_LEN = 16;
constexpr unsigned THREAD_SIZE = 8192;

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

    // task work
    rcu_head* task_works;

    // signals
    signal_struct* signal;
    sighand_struct* sighand;

    // files
    files_struct* files;
    fs_struct* fs;

    // memory
    spinlock_t alloc_lock;   // task_lock: guards mm, files and fs against their readers
    mm_struct* mm;           // the address space; none for a kernel thread
    mm_struct* active_mm;    // the address space in use (borrowed by a kernel thread)
    unsigned long minor_faults;
    unsigned long major_faults;
    unsigned long voluntary_switches;
    unsigned long involuntary_switches;
};

#if !defined(VARNU_HOST) && defined(TASK_THREAD)
// The exception prologs reach these through the thread_state in SPRG3.
static_assert(offsetof(task_struct, stack) == TASK_STACK);
static_assert(offsetof(task_struct, local_flags) == TASK_LOCAL_FLAGS);
static_assert(offsetof(task_struct, thread) == TASK_THREAD);
#endif

// The boot task: runs the start routine on the initial stack and becomes the idle task.
// C linkage: the entry code loads its address into r2.
extern "C" task_struct init_task;

inline void task_lock(task_struct* t) { spin_lock(&t->alloc_lock); }
inline void task_unlock(task_struct* t) { spin_unlock(&t->alloc_lock); }

inline void get_task_struct(task_struct* t) { refcount_inc(&t->usage); }
// Frees a task whose last reference went (kernel/fork.cpp).
void __put_task_struct(task_struct* t);
inline void put_task_struct(task_struct* t)
{
    if (refcount_dec_and_test(&t->usage))
        __put_task_struct(t);
}
// Drops an RCU user; the last one drops a usage reference after a grace period.
void task_rcu_users_put(task_struct* t);

// ---- the process list ----
//
// Every process (thread-group leader) is linked through `tasks` into the list headed at
// init_task; every thread of a process is on its leader's `thread_group` ring; every process
// is on its real parent's `children` list. Writers hold the process list lock, which masks
// external interrupts on this single-processor build; readers hold it or an RCU read section.
extern spinlock_t process_list_lock;

struct process_list_guard {
    unsigned long flags;
    process_list_guard() : flags(spin_lock_irqsave(&process_list_lock)) {}
    ~process_list_guard() { spin_unlock_irqrestore(&process_list_lock, flags); }
    NONCOPYABLE(process_list_guard);
};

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

}  // namespace varnu

// The boot task's stack, placed by the entry code (C linkage: assembly defines it).
extern "C" char init_stack[varnu::THREAD_SIZE];

#include <asm/current.h>
