// Workqueues: functions run later, in process context, by shared kernel worker threads.
//
// Any context may queue a work item; a kworker thread of the pool behind the workqueue takes
// it from the pool's list and calls its function. The item's data word says where it is:
// queued, it holds the pool workqueue's address and the item's flush colour; off the queue,
// the id of the pool that ran it last. Whoever sets the pending bit owns the item until it is
// queued or its data is cleared, which is what lets interrupt handlers queue without locks.
#pragma once

#include <stdarg.h>

#include <varnu/atomic.h>
#include <varnu/list.h>
#include <varnu/rcupdate.h>
#include <varnu/timer.h>
#include <varnu/types.h>

namespace varnu {

struct work_item;
struct workqueue;
struct task_struct;
using work_func_t = void (*)(work_item* work);

// ---- the data word ----
constexpr unsigned long WORK_PENDING = 0x1;    // queued, armed or claimed
constexpr unsigned long WORK_INACTIVE = 0x2;   // parked because max_active was reached
constexpr unsigned long WORK_HOLDS_PWQ = 0x4;  // the word holds a pool workqueue
constexpr unsigned long WORK_LINKED = 0x8;     // the next item must run right after
constexpr unsigned WORK_COLOUR_SHIFT = 4;
constexpr unsigned long WORK_COLOUR_MASK = 0xf0;
constexpr unsigned WORK_FLAG_BITS = 8;  // pool workqueues are 256-byte aligned
constexpr unsigned long WORK_FLAG_MASK = 0xff;
constexpr int WORK_COLOURS = 15;
constexpr int WORK_NO_COLOUR = 15;
constexpr unsigned long WORK_CANCELLING = 0x10;
constexpr unsigned WORK_POOL_ID_SHIFT = 5;
constexpr unsigned long WORK_POOL_ID_NONE = 0x7ffffff;
// Never queued, or cancelled: no pool, nothing pending.
constexpr unsigned long WORK_DATA_INIT = WORK_POOL_ID_NONE << WORK_POOL_ID_SHIFT;

// The requested-CPU argument meaning "any CPU" (the processor count).
constexpr int WORK_ANY_CPU = 1;

struct work_item {
    atomic_long_t data;  // see above
    list_head entry;     // self-linked while on no list
    work_func_t func;
};

#define WORK_INITIALIZER(n, f) \
    {ATOMIC_INIT(long(::varnu::WORK_DATA_INIT)), ::varnu::list_head_init((n).entry), (f)}

inline void INIT_WORK(work_item* w, work_func_t func)
{
    atomic_set(&w->data, long(WORK_DATA_INIT));
    list_init(&w->entry);
    w->func = func;
}

inline bool work_pending(const work_item* w) { return atomic_read(&w->data) & WORK_PENDING; }

struct delayed_work_item {
    work_item work;
    wheel_timer timer;  // callback delayed_work_timer_fn, irq-safe
    workqueue* wq;      // where the timer queues the item
    int cpu;
};

void delayed_work_timer_fn(wheel_timer* timer);

inline void INIT_DELAYED_WORK(delayed_work_item* d, work_func_t func)
{
    INIT_WORK(&d->work, func);
    timer_setup(&d->timer, delayed_work_timer_fn, TIMER_IRQSAFE);
    d->wq = nullptr;
    d->cpu = 0;
}

inline delayed_work_item* to_delayed_work(work_item* w) { return container_of(w, &delayed_work_item::work); }
inline bool delayed_work_pending(const delayed_work_item* d) { return work_pending(&d->work); }

struct rcu_work_item {
    work_item work;
    rcu_head rcu;
    workqueue* wq;
};

inline void INIT_RCU_WORK(rcu_work_item* r, work_func_t func) { INIT_WORK(&r->work, func); }
inline rcu_work_item* to_rcu_work(work_item* w) { return container_of(w, &rcu_work_item::work); }

// ---- workqueue flags ----
constexpr unsigned WQ_UNBOUND = 0x2;
constexpr unsigned WQ_FREEZABLE = 0x4;
constexpr unsigned WQ_MEM_RECLAIM = 0x8;
constexpr unsigned WQ_HIGHPRI = 0x10;
constexpr unsigned WQ_CPU_INTENSIVE = 0x20;
constexpr unsigned WQ_SYSFS = 0x40;
constexpr unsigned WQ_POWER_EFFICIENT = 0x80;
// Internal: set by the workqueue code itself.
constexpr unsigned WQ_DRAINING = 0x10000;
constexpr unsigned WQ_ORDERED = 0x20000;
constexpr unsigned WQ_LEGACY = 0x40000;
constexpr unsigned WQ_ORDERED_EXPLICIT = 0x80000;

constexpr int WQ_ACTIVE_LIMIT = 512;
constexpr int WQ_ACTIVE_DEFAULT = 256;
constexpr unsigned WQ_NAME_LEN = 24;

// Attributes of unbound workqueues; pools of equal nice and CPU mask are shared.
struct workqueue_attrs {
    int nice;               // -20..19
    unsigned long cpumask;  // one word: one processor
    bool no_numa;
};

// The system workqueues, created by workqueue_setup_early.
extern workqueue* system_wq;
extern workqueue* system_highpri_wq;
extern workqueue* system_long_wq;
extern workqueue* system_unbound_wq;
extern workqueue* system_freezable_wq;
extern workqueue* system_power_efficient_wq;
extern workqueue* system_freezable_power_efficient_wq;

// ---- queueing ----
bool queue_work_on(int cpu, workqueue* wq, work_item* work);
bool queue_work_node(int node, workqueue* wq, work_item* work);
bool queue_delayed_work_on(int cpu, workqueue* wq, delayed_work_item* dwork, unsigned long delay);
bool mod_delayed_work_on(int cpu, workqueue* wq, delayed_work_item* dwork, unsigned long delay);
bool queue_rcu_work(workqueue* wq, rcu_work_item* rwork);
// The execute-work record is a plain work item here.
int execute_in_process_context(work_func_t fn, work_item* ew);
// 1 pending, 2 running.
unsigned work_busy(work_item* work);
bool workqueue_congested(int cpu, workqueue* wq);

inline bool queue_work(workqueue* wq, work_item* work) { return queue_work_on(WORK_ANY_CPU, wq, work); }
inline bool queue_delayed_work(workqueue* wq, delayed_work_item* d, unsigned long delay)
{
    return queue_delayed_work_on(WORK_ANY_CPU, wq, d, delay);
}
inline bool mod_delayed_work(workqueue* wq, delayed_work_item* d, unsigned long delay)
{
    return mod_delayed_work_on(WORK_ANY_CPU, wq, d, delay);
}
inline bool schedule_work(work_item* work) { return queue_work(system_wq, work); }
inline bool schedule_delayed_work(delayed_work_item* d, unsigned long delay)
{
    return queue_delayed_work(system_wq, d, delay);
}

// ---- flushing and cancelling ----
void flush_workqueue(workqueue* wq);
void drain_workqueue(workqueue* wq);
bool flush_work(work_item* work);
bool flush_delayed_work(delayed_work_item* dwork);
bool flush_rcu_work(rcu_work_item* rwork);
bool cancel_work_sync(work_item* work);
bool cancel_delayed_work_sync(delayed_work_item* dwork);
bool cancel_delayed_work(delayed_work_item* dwork);

// ---- creation and attributes ----
[[nodiscard]] workqueue* alloc_workqueue(const char* fmt, unsigned flags, int max_active, ...)
    __attribute__((format(printf, 1, 4)));
#define alloc_workqueue_ordered(fmt, flags, ...) \
    ::varnu::alloc_workqueue(fmt, ::varnu::WQ_UNBOUND | ::varnu::WQ_ORDERED | \
                             ::varnu::WQ_ORDERED_EXPLICIT | (flags), 1, ##__VA_ARGS__)
void destroy_workqueue(workqueue* wq);
void workqueue_set_max_active(workqueue* wq, int max_active);
[[nodiscard]] int wq_apply_attrs(workqueue* wq, const workqueue_attrs* attrs);
[[nodiscard]] int wq_set_unbound_cpumask(unsigned long cpumask);
void wq_show_busy_state();
// Whether the workqueue system runs items on workers (after workqueue_boot_init).
bool workqueue_online();

// Start-up: early (pools and system workqueues, before interrupts are enabled) and late (the
// first workers and rescuers, once kernel threads can be made).
void workqueue_setup_early();
void workqueue_boot_init();

// ---- the current worker ----
work_item* current_work();
void set_worker_desc(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
bool wq_current_is_rescuer();
void wq_worker_comm_format(char* buf, size_t size, task_struct* task);
void wq_print_worker_info(const char* log_lvl, task_struct* task);
// Called by schedule for tasks with PF_WQ_WORKER.
void wq_worker_sleeping_hook(task_struct* task);
void wq_worker_running_hook(task_struct* task);

}  // namespace varnu
