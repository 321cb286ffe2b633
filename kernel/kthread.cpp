// Kernel threads and kthreadd.
//
// A creator queues a request on the create list and waits for kthreadd to start the thread.
// The requester and the new thread (or kthreadd, when the start fails) race for the request's
// completion pointer: whoever takes it first with an exchange owns the rest of the handshake.
// A requester that gives up (killed) takes it back first and leaves the request to the other
// side to free; otherwise the other side completes it and the requester frees the request.
#include <varnu/kthread.h>

#include <varnu/errno.h>
#include <varnu/exit.h>
#include <varnu/fork.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/list.h>
#include <varnu/pid.h>
#include <varnu/sched_policy.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/usercopy.h>

namespace varnu {

task_struct* kthreadd_task;

namespace {

// Share the file-system information and the open files; SIGCHLD as exit signal.
constexpr unsigned long KTHREAD_CLONE_FLAGS = CLONE_FS | CLONE_FILES | SIGCHLD;

struct kthread_request {
    int (*threadfn)(void* data);
    void* data;
    int node;
    task_struct* result;
    completion* done;  // exchanged atomically; null once either side took it
    list_head list;
};

DEFINE_SPINLOCK(kthread_create_lock);
list_head kthread_create_list = {&kthread_create_list, &kthread_create_list};

// The command name, formatted under the 16-byte limit and set under the task lock.
void kthread_set_comm(task_struct* k, const char* namefmt, va_list args)
{
    char name[TASK_COMM_LEN];
    vsnprintf(name, sizeof(name), namefmt, args);
    task_lock(k);
    (void)strscpy(k->comm, name, sizeof(k->comm));
    task_unlock(k);
}

void set_fixed_affinity(task_struct* k)
{
    irq_save_guard irq;
    k->flags |= PF_NO_SETAFFINITY;
}

void __kthread_parkme(kthread_record* self)
{
    for (;;) {
        {
            irq_save_guard irq;
            current->state = TASK_PARKED;
            if (!test_bit(KTHREAD_SHOULD_PARK, &self->flags))
                break;
        }
        complete(&self->parked);
        schedule();
    }
    current->state = TASK_RUNNING;
}

// The first function of every kernel thread.
int kthread_entry(void* arg)
{
    auto* create = static_cast<kthread_request*>(arg);
    int (*threadfn)(void*) = create->threadfn;
    void* data = create->data;

    auto* self = static_cast<kthread_record*>(kzalloc(sizeof(kthread_record), GFP_KERNEL));
    current->set_child_tid = reinterpret_cast<int*>(self);

    completion* done = xchg(&create->done, nullptr);
    if (!done) {
        // The requester gave up: the request is ours to free.
        kfree(create);
        do_exit(-EINTR);
    }
    if (!self) {
        create->result = ERR_PTR<task_struct>(-ENOMEM);
        complete(done);
        do_exit(-ENOMEM);
    }

    self->data = data;
    init_completion(&self->exited);
    init_completion(&self->parked);
    current->vfork_completion = &self->exited;

    // Asleep until the creator wakes it; the request is the requester's from here on.
    current->state = TASK_UNINTERRUPTIBLE;
    create->result = current;
    complete(done);
    schedule();

    int ret = -EINTR;
    if (!test_bit(KTHREAD_SHOULD_STOP, &self->flags)) {
        // Made by kthreadd, the thread inherited its exemption from control-group moves.
        current->no_cgroup_migration = false;
        __kthread_parkme(self);
        ret = threadfn(data);
    }
    do_exit(ret);
}

void create_kthread(kthread_request* create)
{
    int pid = kernel_thread_start(kthread_entry, create, KTHREAD_CLONE_FLAGS);
    if (pid >= 0)
        return;
    completion* done = xchg(&create->done, nullptr);
    if (!done) {
        kfree(create);
        return;
    }
    create->result = ERR_PTR<task_struct>(pid);
    complete(done);
}

task_struct* __kthread_create_on_node(int (*threadfn)(void*), void* data, int node,
                                      const char* namefmt, va_list args)
{
    completion done;
    init_completion(&done);

    auto* create = static_cast<kthread_request*>(kmalloc(sizeof(kthread_request), GFP_KERNEL));
    if (!create)
        return ERR_PTR<task_struct>(-ENOMEM);
    create->threadfn = threadfn;
    create->data = data;
    create->node = node;
    create->result = nullptr;
    create->done = &done;

    {
        spin_lock_irqsave_guard g(&kthread_create_lock);
        list_push_back(&create->list, &kthread_create_list);
    }
    if (kthreadd_task)
        wake_up_process(kthreadd_task);

    if (wait_for_completion_killable(&done) != 0) {
        // Killed. If kthreadd (or the thread) has not taken the completion yet, the request
        // is theirs to free; otherwise they are about to complete `done`, which lives on this
        // stack: wait for it after all.
        if (xchg(&create->done, nullptr))
            return ERR_PTR<task_struct>(-EINTR);
        wait_for_completion(&done);
    }

    task_struct* task = create->result;
    if (!IS_ERR(task)) {
        kthread_set_comm(task, namefmt, args);
        // kthreadd may run at any policy; a new thread starts from the normal one.
        static const sched_param param = {.sched_priority = 0};
        (void)sched_setscheduler_nocheck(task, SCHED_NORMAL, &param);
    }
    kfree(create);
    return task;
}

}  // namespace

task_struct* kthread_create_on_node(int (*threadfn)(void* data), void* data, int node,
                                    const char* namefmt, ...)
{
    va_list args;
    va_start(args, namefmt);
    task_struct* task = __kthread_create_on_node(threadfn, data, node, namefmt, args);
    va_end(args);
    return task;
}

task_struct* kthread_create_for_cpu(int (*threadfn)(void* data), void* data, unsigned cpu,
                                    const char* namefmt)
{
    task_struct* p = kthread_create_on_node(threadfn, data, 0, namefmt, cpu);
    if (IS_ERR(p))
        return p;
    kthread_bind(p, cpu);
    to_kthread(p)->cpu = cpu;
    return p;
}

// One processor: binding only fixes the affinity.
void kthread_bind(task_struct* k, unsigned cpu) { set_fixed_affinity(k); }
void kthread_bind_mask(task_struct* k, const unsigned long* mask) { set_fixed_affinity(k); }

void kthread_set_per_cpu(task_struct* k, int cpu)
{
    kthread_record* r = to_kthread(k);
    if (!r)
        return;
    WARN_ON_ONCE(!(k->flags & PF_NO_SETAFFINITY));
    if (cpu < 0) {
        clear_bit(KTHREAD_IS_PER_CPU, &r->flags);
        return;
    }
    r->cpu = u32(cpu);
    set_bit(KTHREAD_IS_PER_CPU, &r->flags);
}

bool kthread_is_per_cpu(task_struct* k)
{
    kthread_record* r = __to_kthread(k);
    return r && test_bit(KTHREAD_IS_PER_CPU, &r->flags);
}

void kthread_unpark(task_struct* k)
{
    kthread_record* r = to_kthread(k);
    if (!r)
        return;
    if (test_bit(KTHREAD_IS_PER_CPU, &r->flags))
        set_fixed_affinity(k);
    clear_bit(KTHREAD_SHOULD_PARK, &r->flags);
    // A thread not yet parked sees the cleared bit in its loop; only a parked one sleeps.
    (void)wake_up_state(k, TASK_PARKED);
}

int kthread_park(task_struct* k)
{
    kthread_record* r = to_kthread(k);
    if (WARN_ON(k->flags & PF_EXITING))
        return -ENOSYS;
    if (!r)
        return -EINVAL;
    if (WARN_ON_ONCE(test_bit(KTHREAD_SHOULD_PARK, &r->flags)))
        return -EBUSY;
    set_bit(KTHREAD_SHOULD_PARK, &r->flags);
    if (k != current) {
        wake_up_process(k);
        wait_for_completion(&r->parked);
    }
    return 0;
}

void kthread_parkme()
{
    kthread_record* r = to_kthread(current);
    if (r)
        __kthread_parkme(r);
}

int kthread_stop(task_struct* k)
{
    get_task_struct(k);
    kthread_record* r = to_kthread(k);
    if (!r) {
        // Not a kernel thread with a record: nothing can be told to stop.
        put_task_struct(k);
        return -EINVAL;
    }
    set_bit(KTHREAD_SHOULD_STOP, &r->flags);
    kthread_unpark(k);
    wake_up_process(k);
    wait_for_completion(&r->exited);
    int ret = k->exit_code;
    put_task_struct(k);
    return ret;
}

void* kthread_data(task_struct* k)
{
    kthread_record* r = to_kthread(k);
    return r ? r->data : nullptr;
}

void* kthread_probe_data(task_struct* k)
{
    kthread_record* r = __to_kthread(k);
    void* data = nullptr;
    // The describers call it on tasks that may be on their way out: a record that is gone
    // reads as no data rather than faulting.
    if (r && probe_kernel_read(&data, &r->data, sizeof(data)))
        data = nullptr;
    return data;
}

cgroup_subsys_state* kthread_blkcg()
{
    kthread_record* r = __to_kthread(current);
    return r ? r->blkcg_css : nullptr;
}

void kthread_associate_blkcg(cgroup_subsys_state* css)
{
    kthread_record* r = __to_kthread(current);
    if (!r)
        return;
    if (r->blkcg_css) {
        css_put(r->blkcg_css);
        r->blkcg_css = nullptr;
    }
    if (css) {
        css_get(css);
        r->blkcg_css = css;
    }
}

// ---- kthread workers ----
//
// A worker's lists and fields change under its lock with interrupts masked; items run in the
// worker thread with interrupts enabled. Cancel and flush meet through the item's cancel
// count and flush items that carry a completion.

namespace {

struct flush_item {
    kthread_work work;
    completion done;
};

void kthread_flush_work_fn(kthread_work* work)
{
    complete(&container_of(work, &flush_item::work)->done);
}

// Whether the item may be queued: not queued already and not being cancelled. Lock held.
bool queuing_blocked(kthread_work* work)
{
    return !list_empty(&work->entry) || work->cancel_count;
}

void kthread_insert_work_sanity_check(kthread_worker* worker, kthread_work* work)
{
    WARN_ON_ONCE(!list_empty(&work->entry));
    // An item belongs to one worker for its life.
    WARN_ON_ONCE(work->worker && work->worker != worker);
}

// Whether the item waits for its timer. Lock held.
bool on_delayed_list(kthread_worker* worker, kthread_work* work)
{
    for (kthread_work* w : list_entries(&worker->delayed, &kthread_work::entry))
        if (w == work)
            return true;
    return false;
}

// Puts the item before `pos` and wakes the thread when it is idle. Lock held.
void kthread_insert_work(kthread_worker* worker, kthread_work* work, list_head* pos)
{
    kthread_insert_work_sanity_check(worker, work);
    list_push_back(&work->entry, pos);
    work->worker = worker;
    if (!worker->running && worker->task)
        wake_up_process(worker->task);
}

void __kthread_queue_delayed_work(kthread_worker* worker, kthread_delayed_work* dwork,
                                  unsigned long delay)
{
    kthread_work* work = &dwork->work;
    wheel_timer* timer = &dwork->timer;
    // The timer must be the one kthread_init_delayed_work set up.
    WARN_ON_ONCE(timer->function != kthread_delayed_work_timer_fn);

    if (!delay) {
        kthread_insert_work(worker, work, &worker->pending);
        return;
    }
    kthread_insert_work_sanity_check(worker, work);
    list_push_back(&work->entry, &worker->delayed);
    work->worker = worker;
    timer->expires = u32(jiffies + delay);
    add_timer(timer);
}

// Cancels the timer with the lock dropped around the deletion (the timer function takes the
// lock); the raised cancel count keeps the timer function from queuing the item meanwhile.
void kthread_cancel_delayed_work_timer(kthread_work* work, unsigned long* flags)
{
    kthread_delayed_work* dwork = container_of(work, &kthread_delayed_work::work);
    kthread_worker* worker = work->worker;
    work->cancel_count++;
    spin_unlock_irqrestore(&worker->lock, *flags);
    del_timer_sync(&dwork->timer);
    *flags = spin_lock_irqsave(&worker->lock);
    work->cancel_count--;
}

// Takes the item off whichever list holds it; true when it was on one. Lock held.
bool __kthread_cancel_work(kthread_work* work)
{
    if (!list_empty(&work->entry)) {
        list_unlink_init(&work->entry);
        return true;
    }
    return false;
}

bool __kthread_cancel_work_sync(kthread_work* work, bool is_dwork)
{
    kthread_worker* worker = work->worker;
    if (!worker)
        return false;

    unsigned long flags = spin_lock_irqsave(&worker->lock);
    // An item belongs to one worker for its life.
    WARN_ON_ONCE(work->worker != worker);
    if (is_dwork)
        kthread_cancel_delayed_work_timer(work, &flags);
    bool ret = __kthread_cancel_work(work);
    if (worker->running != work) {
        spin_unlock_irqrestore(&worker->lock, flags);
        return ret;
    }
    // Running now: wait for it with queuing refused.
    work->cancel_count++;
    spin_unlock_irqrestore(&worker->lock, flags);
    kthread_flush_work(work);
    flags = spin_lock_irqsave(&worker->lock);
    work->cancel_count--;
    spin_unlock_irqrestore(&worker->lock, flags);
    return ret;
}

kthread_worker* __kthread_create_worker(int cpu, unsigned flags, const char* namefmt, va_list args)
{
    auto* worker = static_cast<kthread_worker*>(kzalloc(sizeof(kthread_worker), GFP_KERNEL));
    if (!worker)
        return ERR_PTR<kthread_worker>(-ENOMEM);
    kthread_init_worker(worker);

    char name[TASK_COMM_LEN];
    vsnprintf(name, sizeof(name), namefmt, args);
    task_struct* task;
    if (cpu >= 0)
        task = kthread_create_for_cpu(kthread_worker_fn, worker, unsigned(cpu), name);
    else
        task = kthread_create_on_node(kthread_worker_fn, worker, -1, "%s", name);
    if (IS_ERR(task)) {
        kfree(worker);
        return ERR_PTR<kthread_worker>(PTR_ERR(task));
    }
    worker->flags = flags;
    worker->task = task;
    wake_up_process(task);
    return worker;
}

}  // namespace

void __kthread_init_worker(kthread_worker* worker, const char* name, void* key)
{
    worker->flags = 0;
    spin_lock_init(&worker->lock);
    list_init(&worker->pending);
    list_init(&worker->delayed);
    worker->task = nullptr;
    worker->running = nullptr;
}

int kthread_worker_fn(void* worker_ptr)
{
    auto* worker = static_cast<kthread_worker*>(worker_ptr);
    // One thread per worker: a second would run items beside the first.
    WARN_ON(worker->task && worker->task != current);
    worker->task = current;

    for (;;) {
        current->state = TASK_INTERRUPTIBLE;
        if (kthread_should_stop()) {
            current->state = TASK_RUNNING;
            spin_lock_irq(&worker->lock);
            worker->task = nullptr;
            spin_unlock_irq(&worker->lock);
            return 0;
        }

        kthread_work* work = nullptr;
        spin_lock_irq(&worker->lock);
        if (!list_empty(&worker->pending)) {
            work = list_first_entry(&worker->pending, &kthread_work::entry);
            list_unlink_init(&work->entry);
        }
        worker->running = work;
        spin_unlock_irq(&worker->lock);

        if (work) {
            current->state = TASK_RUNNING;
            work->func(work);
        } else {
            schedule();
        }
        cond_resched();
    }
}

kthread_worker* kthread_create_worker(unsigned flags, const char* namefmt, ...)
{
    va_list args;
    va_start(args, namefmt);
    kthread_worker* worker = __kthread_create_worker(-1, flags, namefmt, args);
    va_end(args);
    return worker;
}

kthread_worker* kthread_create_worker_on_cpu(int cpu, unsigned flags, const char* namefmt, ...)
{
    va_list args;
    va_start(args, namefmt);
    kthread_worker* worker = __kthread_create_worker(cpu, flags, namefmt, args);
    va_end(args);
    return worker;
}

bool kthread_queue_work(kthread_worker* worker, kthread_work* work)
{
    spin_lock_irqsave_guard g(&worker->lock);
    if (queuing_blocked(work))
        return false;
    kthread_insert_work(worker, work, &worker->pending);
    return true;
}

void kthread_delayed_work_timer_fn(wheel_timer* t)
{
    kthread_delayed_work* dwork = from_timer(t, &kthread_delayed_work::timer);
    kthread_work* work = &dwork->work;
    kthread_worker* worker = work->worker;
    if (WARN_ON_ONCE(!worker))
        return;

    spin_lock_irqsave_guard g(&worker->lock);
    WARN_ON_ONCE(work->worker != worker);
    // A cancel in progress takes the item off the delayed list itself.
    if (work->cancel_count)
        return;
    WARN_ON_ONCE(list_empty(&work->entry));
    list_unlink_init(&work->entry);
    kthread_insert_work(worker, work, &worker->pending);
}

bool kthread_queue_delayed_work(kthread_worker* worker, kthread_delayed_work* dwork,
                                unsigned long delay)
{
    spin_lock_irqsave_guard g(&worker->lock);
    if (queuing_blocked(&dwork->work))
        return false;
    __kthread_queue_delayed_work(worker, dwork, delay);
    return true;
}

bool kthread_mod_delayed_work(kthread_worker* worker, kthread_delayed_work* dwork,
                              unsigned long delay)
{
    kthread_work* work = &dwork->work;
    unsigned long flags = spin_lock_irqsave(&worker->lock);
    bool ret = false;

    if (!work->worker) {
        // Never queued: simply queue it.
        __kthread_queue_delayed_work(worker, dwork, delay);
        spin_unlock_irqrestore(&worker->lock, flags);
        return false;
    }
    WARN_ON_ONCE(work->worker != worker);

    kthread_cancel_delayed_work_timer(work, &flags);
    if (work->cancel_count) {
        // Someone else is cancelling it: their cancel wins.
        spin_unlock_irqrestore(&worker->lock, flags);
        return true;
    }
    ret = __kthread_cancel_work(work);
    __kthread_queue_delayed_work(worker, dwork, delay);
    spin_unlock_irqrestore(&worker->lock, flags);
    return ret;
}

void kthread_flush_work(kthread_work* work)
{
    kthread_worker* worker = work->worker;
    if (!worker)
        return;

    flush_item fwork;
    kthread_init_work(&fwork.work, kthread_flush_work_fn);
    init_completion(&fwork.done);

    bool noop = false;
    {
        spin_lock_irqsave_guard g(&worker->lock);
        WARN_ON_ONCE(work->worker != worker);
        // A delayed item is not queued yet: a flush item beside it on the delayed list would
        // never run, as only the item's own timer moves anything off that list.
        if (!list_empty(&work->entry) && !on_delayed_list(worker, work))
            kthread_insert_work(worker, &fwork.work, work->entry.next);
        else if (worker->running == work)
            kthread_insert_work(worker, &fwork.work, worker->pending.next);
        else
            noop = true;
    }
    if (!noop)
        wait_for_completion(&fwork.done);
}

void kthread_flush_worker(kthread_worker* worker)
{
    flush_item fwork;
    kthread_init_work(&fwork.work, kthread_flush_work_fn);
    init_completion(&fwork.done);
    (void)kthread_queue_work(worker, &fwork.work);
    wait_for_completion(&fwork.done);
}

bool kthread_cancel_work_sync(kthread_work* work) { return __kthread_cancel_work_sync(work, false); }

bool kthread_cancel_delayed_work_sync(kthread_delayed_work* dwork)
{
    return __kthread_cancel_work_sync(&dwork->work, true);
}

void kthread_destroy_worker(kthread_worker* worker)
{
    task_struct* task = worker->task;
    if (WARN_ON(!task))
        return;
    kthread_flush_worker(worker);
    (void)kthread_stop(task);
    WARN_ON(!list_empty(&worker->pending));
    WARN_ON(!list_empty(&worker->delayed));
    kfree(worker);
}

int kthreadd_main(void* unused)
{
    task_struct* tsk = current;
    {
        task_lock(tsk);
        (void)strscpy(tsk->comm, "kthreadd", sizeof(tsk->comm));
        task_unlock(tsk);
    }
    // Every action becomes "ignore" and what is pending goes.
    if (tsk->sighand)
        signals_ignore_all(tsk);
    tsk->flags |= PF_NOFREEZE;
    tsk->no_cgroup_migration = true;

    for (;;) {
        tsk->state = TASK_INTERRUPTIBLE;
        if (list_empty(&kthread_create_list))
            schedule();
        tsk->state = TASK_RUNNING;

        spin_lock_irq(&kthread_create_lock);
        while (!list_empty(&kthread_create_list)) {
            kthread_request* create =
                list_first_entry(&kthread_create_list, &kthread_request::list);
            list_unlink_init(&create->list);
            spin_unlock_irq(&kthread_create_lock);
            create_kthread(create);
            spin_lock_irq(&kthread_create_lock);
        }
        spin_unlock_irq(&kthread_create_lock);
    }
}

void kthreadd_task_record(int pid)
{
    rcu_read_lock();
    kthreadd_task = pid_ns_find_task(pid, &init_pid_ns);
    rcu_read_unlock();
}

}  // namespace varnu
