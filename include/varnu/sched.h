// The task record. Only what start-up, the entry code and the reports need so far; the
// process subsystem grows it.
#pragma once

#include <stddef.h>

#include <varnu/atomic.h>
#include <varnu/list.h>
#include <varnu/rbtree.h>
#include <varnu/sched_states.h>
#include <varnu/types.h>
#include <asm/processor.h>

namespace varnu {

struct mm_struct;
struct sched_class;
struct fair_queue;
struct rt_queue;
struct task_group;

constexpr unsigned TASK_COMM_LEN = 16;

// Thread-flag bits (`thread_flags`), changed only with atomic read-modify-write because
// interrupt handlers set them.
constexpr u32 _TIF_SIGPENDING = 0x2;
constexpr u32 _TIF_NEED_RESCHED = 0x4;
constexpr u32 _TIF_POLLING_NRFLAG = 0x80000;

// Scheduling policies (plain numbers, as user space names them too).
#define SCHED_NORMAL 0
#define SCHED_FIFO 1
#define SCHED_RR 2
#define SCHED_BATCH 3
#define SCHED_IDLE 5
#define SCHED_DEADLINE 6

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
// PLACEHOLDER (high-resolution timers): the replenishment and inactive timers join this record
// when high-resolution timers exist; nothing arms them before the deadline class is built.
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
};

// A task's link on a wake queue: next is 0 while the task is on no queue, else the next
// task's link or the tail marker wake_q_tail().
struct wake_q_node {
    wake_q_node* next;
};
inline wake_q_node* wake_q_tail() { return reinterpret_cast<wake_q_node*>(1); }

// The round-robin slice in ticks (100 ms at 250 Hz).
constexpr unsigned RR_TIMESLICE = 25;

// Process flags the scheduler reads (`flags`).
constexpr u32 PF_IDLE = 0x2;
constexpr u32 PF_WQ_WORKER = 0x20;
constexpr u32 PF_NOFREEZE = 0x8000;
constexpr u32 PF_FROZEN = 0x10000;
constexpr u32 PF_KTHREAD = 0x200000;
constexpr u32 PF_NO_SETAFFINITY = 0x4000000;
constexpr unsigned THREAD_SIZE = 8192;

struct task_struct {
    void* stack;           // base of the task's THREAD_SIZE kernel stack
    unsigned local_flags;  // bit 0: napping in the idle routine
    int pid;
    char comm[TASK_COMM_LEN];
    thread_state thread;   // the architecture's per-thread state
    long state;            // run state: 0 running, above 0 stopped or sleeping

    // process: the fields of the process subsystem that the scheduler reads and counts. The
    // process subsystem owns them; they are here until its record carries them.
    atomic_t usage;            // references to the record (a wake queue holds one)
    u32 flags;                 // process flags (PF_*)
    atomic_t stack_refcount;   // references to the kernel stack
    atomic_t rcu_users;        // holders whose release waits for a grace period
    mm_struct* mm;             // address space; none for kernel threads
    mm_struct* active_mm;      // the address space in use (borrowed by kernel threads)
    unsigned long voluntary_switches;
    unsigned long involuntary_switches;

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
void schedule_preempt_off();
void schedule_preempted();
void schedule_from_irq();
void sched_schedule_tail(task_struct* prev);
[[noreturn]] void sched_task_dead();
void sched_tick();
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
struct spinlock_t;
int __cond_resched_lock(spinlock_t* lock);
void yield();
void do_sched_yield();
int yield_to(task_struct* p, bool preempt);
void io_schedule();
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

}  // namespace varnu

// The boot task's stack, placed by the entry code (C linkage: assembly defines it).
extern "C" char init_stack[varnu::THREAD_SIZE];

#include <asm/current.h>
