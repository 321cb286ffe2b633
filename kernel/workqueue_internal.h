// The workqueue code's own records, shared by workqueue.cpp (queueing, flushing, creation)
// and workqueue_pool.cpp (pools and worker threads).
//
// Locks, outermost first: wq_pools_mutex (pool ids, the unbound pool hash, the workqueue list,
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

constexpr unsigned POOL_MANAGING = 0x1;
constexpr unsigned POOL_UNTIED = 0x4;

constexpr unsigned WORKER_DYING = 0x2;
constexpr unsigned WORKER_IS_IDLE = 0x4;
constexpr unsigned WORKER_PREPARING = 0x8;
constexpr unsigned WORKER_INTENSIVE = 0x40;
constexpr unsigned WORKER_UNTIED = 0x80;
constexpr unsigned WORKER_RETIED = 0x100;
constexpr unsigned WORKER_UNCOUNTED = 0x1c8;

constexpr unsigned BUSY_HASH_BITS = 6;
constexpr unsigned long IDLE_RETIRE_JIFFIES = 75000;  // 300 s of 250 Hz jiffies
constexpr unsigned long MAYDAY_FIRST_JIFFIES = 2;
constexpr unsigned long MAYDAY_REPEAT_JIFFIES = 25;          // 100 ms
constexpr unsigned long CREATE_RETRY_JIFFIES = 250;         // 1 s
constexpr int BUSY_PER_SURPLUS_IDLE = 4;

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
    hlist_head busy_hash[1u << BUSY_HASH_BITS];
    worker* manager;
    list_head workers;  // under wq_attach_mutex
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
    int nr_in_flight[WORK_COLOURS];
    int nr_active;
    int max_active;
    list_head inactive;
    list_head pwqs_node;
    list_head mayday_node;
    work_item release_work;
    rcu_head rcu;
};
static_assert(alignof(pool_workqueue) == 1u << WORK_FLAG_BITS);

struct flusher {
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
    flusher* first_flusher;
    list_head flusher_queue;
    list_head flusher_overflow;
    list_head maydays;  // under wq_mayday_lock
    worker* rescuer;
    int nr_drainers;
    int saved_max_active;
    workqueue_attrs* unbound_attrs;
    pool_workqueue* dfl_pwq;
    void* wq_dev;  // its sysfs device record (workqueue_sysfs.cpp), or none
    char name[WQ_NAME_LEN];
    rcu_head rcu;
    unsigned flags;
    pool_workqueue* cpu_pwqs;
    pool_workqueue* numa_pwq_tbl[1];  // one node; used by unbound workqueues only
    NONCOPYABLE(workqueue);
};

// ---- shared state (workqueue.cpp) ----
extern varnu::mutex wq_pools_mutex;
extern varnu::mutex wq_attach_mutex;
extern worker_pool wq_standard_pools[2];
extern idr wq_pool_ids;
extern list_head workqueues;
extern bool wq_online;
extern unsigned long wq_unbound_cpumask;  // under wq_pools_mutex

// ---- attributes and sysfs (workqueue_create.cpp, workqueue_sysfs.cpp) ----
// wq_apply_attrs with the pool mutex held.
[[nodiscard]] int apply_attrs_locked(workqueue* wq, const workqueue_attrs* attrs);
// The device of a WQ_SYSFS workqueue: 0, or a negative error number (its creator then
// destroys the workqueue); unregistering a workqueue without one does nothing.
[[nodiscard]] int workqueue_sysfs_register(workqueue* wq);
void workqueue_sysfs_unregister(workqueue* wq);
// The core initcall that registers the subsystem and its root cpumask file.
int wq_sysfs_init();
extern wait_queue_head wq_manager_waitq;

// ---- the data word ----
inline pool_workqueue* data_pwq(work_item* work)
{
    unsigned long data = atomic_read(&work->data);
    if (data & WORK_HOLDS_PWQ)
        return reinterpret_cast<pool_workqueue*>(data & ~WORK_FLAG_MASK);
    return nullptr;
}
inline int data_colour(work_item* work)
{
    return (atomic_read(&work->data) & WORK_COLOUR_MASK) >> WORK_COLOUR_SHIFT;
}
inline int data_pool_id(work_item* work)
{
    unsigned long data = atomic_read(&work->data);
    if (data & WORK_HOLDS_PWQ)
        return reinterpret_cast<pool_workqueue*>(data & ~WORK_FLAG_MASK)->pool->id;
    return int(u32(data) >> WORK_POOL_ID_SHIFT);
}
worker_pool* data_pool(work_item* work);
void store_pool_idle(work_item* work, int pool_id);

// ---- queueing and accounting (workqueue.cpp) ----
void insert_item(pool_workqueue* pwq, work_item* work, list_head* head, unsigned long extra_flags);
void pwq_item_done(pool_workqueue* pwq, int color);
void pwq_get(pool_workqueue* pwq);
void pwq_put(pool_workqueue* pwq);
void move_with_linked(work_item* work, list_head* head, work_item** nextp);

// ---- pools and workers (workqueue_pool.cpp) ----
[[nodiscard]] int pool_init(worker_pool* pool);
worker* spawn_worker(worker_pool* pool);

inline worker* idle_head(worker_pool* pool)
{
    return list_first_entry_or_null(&pool->idle_list, &worker::entry);
}

// Wakes the first idle worker, if any (pool locked).
inline void wake_idle_worker(worker_pool* pool)
{
    worker* w = idle_head(pool);
    if (likely(w))
        wake_up_process(w->task);
}
worker* worker_running(worker_pool* pool, work_item* work);
bool needs_worker(worker_pool* pool);
[[nodiscard]] int start_rescuer(workqueue* wq);
void mayday_for(work_item* work);
void unbound_pool_put(worker_pool* pool);
// Waits out a manager, keeps any from starting, ends every worker and waits until all have
// detached; the pool record stays.
void pool_stop_workers(worker_pool* pool);
void run_item(worker* w, work_item* work);
void run_scheduled(worker* w);
worker* current_worker();
void pr_cont_pool(worker_pool* pool);

}  // namespace varnu

namespace varnu {
// Flush barriers, as the busy-state dump shows them.
bool work_is_barrier(work_item* work);
task_struct* barrier_waiter(work_item* work);
}  // namespace varnu
