// Kernel threads: tasks that run one kernel function and never return to user mode.
//
// Every kernel thread is made by "kthreadd" on request and starts asleep (uninterruptible)
// until its creator wakes it. Its control record hangs off the task's set_child_tid slot,
// which a kernel thread never uses for a user address; the record lives until the task
// record is freed.
#pragma once

#include <stdarg.h>

#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/cgroup.h>
#include <varnu/completion.h>
#include <varnu/err.h>
#include <varnu/list.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/timer.h>
#include <varnu/types.h>

namespace varnu {

// kthread_record::flags bits.
constexpr unsigned long KTHREAD_IS_PER_CPU = 0;
constexpr unsigned long KTHREAD_SHOULD_STOP = 1;
constexpr unsigned long KTHREAD_SHOULD_PARK = 2;

struct kthread_record {
    unsigned long flags;  // KTHREAD_* bits, changed atomically
    u32 cpu;              // the CPU of a per-CPU thread
    void* data;           // the thread function's argument
    completion parked;    // completed each time the thread parks
    completion exited;    // the task's vfork-done completion: the exit path completes it
    cgroup_subsys_state* blkcg_css;  // block-cgroup association, or none
    NONCOPYABLE(kthread_record);
};

// The record of a kernel thread (none while its entry has not stored one yet).
inline kthread_record* to_kthread(task_struct* k)
{
    WARN_ON(!(k->flags & PF_KTHREAD));
    return reinterpret_cast<kthread_record*>(k->set_child_tid);
}

// As to_kthread, without the warning: none for a task that is not a kernel thread.
inline kthread_record* __to_kthread(task_struct* k)
{
    if (!(k->flags & PF_KTHREAD))
        return nullptr;
    return reinterpret_cast<kthread_record*>(k->set_child_tid);
}

inline bool kthread_flag_test(task_struct* k, unsigned long bit)
{
    kthread_record* r = to_kthread(k);
    return r && test_bit(bit, &r->flags);
}

// Whether the current kernel thread was asked to stop (kthread_stop) / to park.
inline bool kthread_should_stop() { return kthread_flag_test(current, KTHREAD_SHOULD_STOP); }
inline bool kthread_should_park() { return kthread_flag_test(current, KTHREAD_SHOULD_PARK); }
inline bool __kthread_should_park(task_struct* k) { return kthread_flag_test(k, KTHREAD_SHOULD_PARK); }
// There is no freezer: *was_frozen (when given) is cleared and only the stop request counts.
inline bool kthread_freezable_should_stop(bool* was_frozen)
{
    if (was_frozen)
        *was_frozen = false;
    return kthread_should_stop();
}

// Like kthread_should_stop, for code that may run in any task: false outside kernel threads.
inline bool current_kthread_stop_requested()
{
    kthread_record* r = __to_kthread(current);
    return r && test_bit(KTHREAD_SHOULD_STOP, &r->flags);
}
// Like __kthread_should_park, for a task that may not be a kernel thread (yet).
inline bool kthread_park_requested(task_struct* k)
{
    kthread_record* r = __to_kthread(k);
    return r && test_bit(KTHREAD_SHOULD_PARK, &r->flags);
}

// The new task, asleep until woken, or an error pointer: -ENOMEM, -EINTR when the caller was
// killed while waiting, or the error of the thread's creation. The name is formatted into
// the 16-byte command name (15 characters kept).
[[nodiscard]] task_struct* kthread_create_on_node(int (*threadfn)(void* data), void* data, int node,
                                                  const char* namefmt, ...)
    __attribute__((format(printf, 4, 5)));
// A thread bound to `cpu`, its name formatted with the CPU number ("ksoftirqd/%u").
[[nodiscard]] task_struct* kthread_create_for_cpu(int (*threadfn)(void* data), void* data,
                                                  unsigned cpu, const char* namefmt);

#define kthread_create(threadfn, data, namefmt, ...) \
    ::varnu::kthread_create_on_node(threadfn, data, -1, namefmt, ##__VA_ARGS__)

// kthread_create, then woken at once.
#define kthread_run(threadfn, data, namefmt, ...)                                   \
    ({                                                                              \
        ::varnu::task_struct* __k = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__); \
        if (!::varnu::IS_ERR(__k))                                                  \
            ::varnu::wake_up_process(__k);                                          \
        __k;                                                                        \
    })

void kthread_bind(task_struct* k, unsigned cpu);
void kthread_bind_mask(task_struct* k, const unsigned long* mask);
// Marks a thread per-CPU for `cpu`; a negative CPU clears the mark.
void kthread_set_per_cpu(task_struct* k, int cpu);
bool kthread_is_per_cpu(task_struct* k);

// Asks the thread to stop, wakes it and waits for its end: its exit code (the function's
// result, or -EINTR when it was stopped before its function ran).
int kthread_stop(task_struct* k);
// 0, -ENOSYS for an exiting task, -EBUSY when it was already asked to park.
[[nodiscard]] int kthread_park(task_struct* k);
void kthread_unpark(task_struct* k);
void kthread_parkme();

void* kthread_data(task_struct* k);
// kthread_data for any task: none for a task that is not a kernel thread or has no record.
void* kthread_probe_data(task_struct* k);
cgroup_subsys_state* kthread_blkcg();
void kthread_associate_blkcg(cgroup_subsys_state* css);

// The memory node for new tasks: none.
inline int tsk_fork_get_node(task_struct* tsk) { return -1; }

// The release path of the task record frees the record (inline: the release path is in
// every binary that frees tasks, the thread machinery is not).
inline void free_kthread_struct(task_struct* k)
{
    kthread_record* r = __to_kthread(k);
    if (!r)
        return;
    WARN_ON(r->blkcg_css);
    k->set_child_tid = nullptr;
    kfree(r);
}

// ---- kthread workers: a dedicated thread running queued work items one at a time ----

struct kthread_work;
using kthread_work_func_t = void (*)(kthread_work* work);

struct kthread_worker {
    u32 flags;                 // stored from the creator
    spinlock lock;             // taken with interrupts masked; guards everything below
    list_head pending;         // queued items, run in order
    list_head delayed;         // items whose timer is armed
    task_struct* task;         // the worker thread
    kthread_work* running;     // the item being run, or none
    kthread_worker() = default;  // embedded in records that are zeroed and then constructed
    NONCOPYABLE(kthread_worker);
};

struct kthread_work {
    list_head entry;  // empty while not queued
    kthread_work_func_t func;
    kthread_worker* worker;  // the worker it was last queued on
    int cancel_count;        // cancels in progress; queueing is refused while non-zero
};

struct kthread_delayed_work {
    kthread_work work;
    wheel_timer timer;  // its function is kthread_delayed_work_timer_fn
};

void kthread_delayed_work_timer_fn(wheel_timer* t);

inline void kthread_init_work(kthread_work* work, kthread_work_func_t fn)
{
    list_init(&work->entry);
    work->func = fn;
    work->worker = nullptr;
    work->cancel_count = 0;
}

inline void kthread_init_delayed_work(kthread_delayed_work* dwork, kthread_work_func_t fn)
{
    kthread_init_work(&dwork->work, fn);
    timer_setup(&dwork->timer, kthread_delayed_work_timer_fn, TIMER_IRQSAFE);
}

void __kthread_init_worker(kthread_worker* worker, const char* name, void* key);
inline void kthread_init_worker(kthread_worker* worker)
{
    __kthread_init_worker(worker, "(worker)->lock", nullptr);
}

// The worker thread's body; its argument is the worker.
int kthread_worker_fn(void* worker_ptr);

[[nodiscard]] kthread_worker* kthread_create_worker(unsigned flags, const char* namefmt, ...)
    __attribute__((format(printf, 2, 3)));
[[nodiscard]] kthread_worker* kthread_create_worker_on_cpu(int cpu, unsigned flags,
                                                           const char* namefmt, ...)
    __attribute__((format(printf, 3, 4)));

bool kthread_queue_work(kthread_worker* worker, kthread_work* work);
bool kthread_queue_delayed_work(kthread_worker* worker, kthread_delayed_work* dwork,
                                unsigned long delay);
bool kthread_mod_delayed_work(kthread_worker* worker, kthread_delayed_work* dwork,
                              unsigned long delay);
void kthread_flush_work(kthread_work* work);
void kthread_flush_worker(kthread_worker* worker);
bool kthread_cancel_work_sync(kthread_work* work);
bool kthread_cancel_delayed_work_sync(kthread_delayed_work* dwork);
void kthread_destroy_worker(kthread_worker* worker);

// kthreadd: its body, the start routine's record of its task, and the task itself.
[[noreturn]] int kthreadd_main(void* unused);
void kthreadd_task_record(int pid);
extern task_struct* kthreadd_task;

}  // namespace varnu
