// The workqueue code's own records, shared by workqueue.cpp (queueing, flushing, creation)
// and workqueue_pool.cpp (pools and worker threads).
//
// Locks, outermost first: wq_pool_mutex (pool ids, the unbound pool hash, the workqueue list,
// attributes), a workqueue's mutex (its flush colours and pool-workqueue list), the pool lock.
// The pool lock is the masking of external interrupts (one processor): every list and counter
// of a pool and of its pool workqueues changes only with interrupts masked.
#pragma once

#include <varnu/clockchips.h>
#include <varnu/completion.h>
#include <varnu/errno.h>
#include <varnu/idr.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/sched.h>
#include <varnu/wait.h>
#include <varnu/workqueue.h>

namespace varnu {

struct worker;
struct pool_workqueue;

constexpr unsigned POOL_MANAGER_ACTIVE = 0x1;
constexpr unsigned POOL_DISASSOCIATED = 0x4;

constexpr unsigned WORKER_DIE = 0x2;
constexpr unsigned WORKER_IDLE = 0x4;
constexpr unsigned WORKER_PREP = 0x8;
constexpr unsigned WORKER_CPU_INTENSIVE = 0x40;
constexpr unsigned WORKER_UNBOUND = 0x80;
constexpr unsigned WORKER_REBOUND = 0x100;
constexpr unsigned WORKER_NOT_RUNNING = 0x1c8;

constexpr unsigned BUSY_WORKER_HASH_ORDER = 6;
constexpr unsigned long IDLE_WORKER_TIMEOUT = 75000;  // 300 s of 250 Hz jiffies
constexpr unsigned long MAYDAY_INITIAL_TIMEOUT = 2;
constexpr unsigned long MAYDAY_INTERVAL = 25;          // 100 ms
constexpr unsigned long CREATE_COOLDOWN = 250;         // 1 s
constexpr int MAX_IDLE_WORKERS_RATIO = 4;

// The bucket of a work item's address: the top bits of a 32-bit multiplicative hash.
inline u32 wq_hash_ptr(const void* p, unsigned bits)
{
    return (u32(uintptr_t(p)) * 0x61C88647u) >> (32 - bits);
}

struct worker_pool {
    int cpu;   // 0 for a standard pool, -1 unbound
    int node;  // -1
    int id;    // -1 until assigned
    unsigned flags;
    unsigned long watchdog_ts;
    list_head worklist;
    int nr_workers, nr_idle;
    list_head idle_list;  // most recently idle first
    wheel_timer idle_timer;
    wheel_timer mayday_timer;
    hlist_head busy_hash[1u << BUSY_WORKER_HASH_ORDER];
    worker* manager;
    list_head workers;  // under wq_pool_attach_mutex
    completion* detach_completion;
    ida worker_ida;
    workqueue_attrs* attrs;
    hlist_link hash_node;  // in the unbound pool hash
    int refcnt;
    atomic_t nr_running;
    rcu_head rcu;
};

struct worker {
    union {
        list_head entry;    // in the idle list while idle
        hlist_link hentry;  // in the busy hash while running an item
    };
    work_item* current_work;
    work_func_t current_func;
    pool_workqueue* current_pwq;
    list_head scheduled;
    task_struct* task;
    worker_pool* pool;
    list_head node;  // in pool->workers
    unsigned long last_active;
    unsigned flags;
    int id;
    bool sleeping;
    char desc[WQ_NAME_LEN];
    workqueue* rescue_wq;
    work_func_t last_func;
};

struct alignas(256) pool_workqueue {
    worker_pool* pool;
    workqueue* wq;
    int work_color;
    int flush_color;  // -1: none
    int refcnt;
    int nr_in_flight[WORK_NR_COLORS];
    int nr_active;
    int max_active;
    list_head inactive_works;
    list_head pwqs_node;
    list_head mayday_node;
    work_item unbound_release_work;
    rcu_head rcu;
};
static_assert(alignof(pool_workqueue) == 1u << WORK_STRUCT_FLAG_BITS);

struct wq_flusher {
    list_head list;
    int flush_color;  // -1 until assigned
    completion done;
};

struct workqueue {
    list_head pwqs;  // newest first; changed under mutex, read under RCU
    list_head list;  // in the workqueue list
    varnu::mutex mutex;
    int work_color;
    int flush_color;
    atomic_t nr_pwqs_to_flush;
    wq_flusher* first_flusher;
    list_head flusher_queue;
    list_head flusher_overflow;
    list_head maydays;  // under wq_mayday_lock
    worker* rescuer;
    int nr_drainers;
    int saved_max_active;
    workqueue_attrs* unbound_attrs;
    pool_workqueue* dfl_pwq;
    void* wq_dev;  // the sysfs device record, none until sysfs exists
    char name[WQ_NAME_LEN];
    rcu_head rcu;
    unsigned flags;
    pool_workqueue* cpu_pwqs;
    pool_workqueue* numa_pwq_tbl[1];  // one node; used by unbound workqueues only
    NONCOPYABLE(workqueue);
};

// ---- shared state (workqueue.cpp) ----
extern varnu::mutex wq_pool_mutex;
extern varnu::mutex wq_pool_attach_mutex;
extern worker_pool cpu_worker_pools[2];
extern idr worker_pool_idr;
extern list_head workqueues;
extern bool wq_online;
extern wait_queue_head wq_manager_wait;

// ---- the data word ----
inline pool_workqueue* get_work_pwq(work_item* work)
{
    unsigned long data = atomic_read(&work->data);
    if (data & WORK_STRUCT_PWQ)
        return reinterpret_cast<pool_workqueue*>(data & ~WORK_STRUCT_FLAG_MASK);
    return nullptr;
}
inline int get_work_color(work_item* work)
{
    return (atomic_read(&work->data) & WORK_STRUCT_COLOR_MASK) >> WORK_STRUCT_COLOR_SHIFT;
}
inline int get_work_pool_id(work_item* work)
{
    unsigned long data = atomic_read(&work->data);
    if (data & WORK_STRUCT_PWQ)
        return reinterpret_cast<pool_workqueue*>(data & ~WORK_STRUCT_FLAG_MASK)->pool->id;
    return int(u32(data) >> WORK_OFFQ_POOL_SHIFT);
}
worker_pool* get_work_pool(work_item* work);
void set_work_pool_and_clear_pending(work_item* work, int pool_id);

// ---- queueing and accounting (workqueue.cpp) ----
void insert_work(pool_workqueue* pwq, work_item* work, list_head* head, unsigned long extra_flags);
void pwq_dec_nr_in_flight(pool_workqueue* pwq, int color);
void get_pwq(pool_workqueue* pwq);
void put_pwq(pool_workqueue* pwq);
void move_linked_works(work_item* work, list_head* head, work_item** nextp);

// ---- pools and workers (workqueue_pool.cpp) ----
[[nodiscard]] int init_worker_pool(worker_pool* pool);
worker* create_worker(worker_pool* pool);

inline worker* first_idle_worker(worker_pool* pool)
{
    return list_first_entry_or_null(&pool->idle_list, &worker::entry);
}

// Wakes the first idle worker, if any (pool locked).
inline void wake_up_worker(worker_pool* pool)
{
    worker* w = first_idle_worker(pool);
    if (likely(w))
        wake_up_process(w->task);
}
worker* find_worker_executing_work(worker_pool* pool, work_item* work);
bool need_more_worker(worker_pool* pool);
[[nodiscard]] int init_rescuer(workqueue* wq);
void send_mayday(work_item* work);
void put_unbound_pool(worker_pool* pool);
// Waits out a manager, keeps any from starting, ends every worker and waits until all have
// detached; the pool record stays.
void stop_pool_workers(worker_pool* pool);
void process_one_work(worker* w, work_item* work);
void process_scheduled_works(worker* w);
worker* current_wq_worker();
void pr_cont_pool_info(worker_pool* pool);

}  // namespace varnu

namespace varnu {
// Flush barriers, as the busy-state dump shows them.
bool work_is_barrier(work_item* work);
task_struct* wq_barrier_task(work_item* work);
}  // namespace varnu
