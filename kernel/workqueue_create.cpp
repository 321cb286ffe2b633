// Workqueue creation and destruction, unbound attributes and their shared pools, the
// busy-state dump, and the workqueue system's start-up. The files of WQ_SYSFS workqueues are
// workqueue_sysfs.cpp's.
#include <varnu/bug.h>
#include <varnu/cpumask.h>
#include <varnu/hardirq.h>
#include <varnu/irqflags.h>
#include <varnu/jhash.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/kthread.h>
#include <varnu/moduleparam.h>
#include <varnu/printk.h>
#include <varnu/radix-tree.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

#include "workqueue_internal.h"

namespace varnu {

extern bool wq_debug_force_rr_cpu;

namespace {
bool wq_power_efficient;
bool wq_disable_numa;
}  // namespace

// Mode 0644 lets the value be changed at run time through its parameter file; the two at 0444 can
// only be read there, so they are settled at boot.
component_param(workqueue, debug_force_rr_cpu, wq_debug_force_rr_cpu, bool, 0644);
component_param(workqueue, power_efficient, wq_power_efficient, bool, 0444);
component_param(workqueue, disable_numa, wq_disable_numa, bool, 0444);

// Where both are needed, this mutex is taken before a workqueue's own mutex, as in
// alloc_workqueue() and the apply path. It covers the unbound pool hash, pool ids and changes to
// the list of workqueues.
DEFINE_MUTEX(wq_pools_mutex);
DEFINE_MUTEX(wq_attach_mutex);
worker_pool wq_standard_pools[2];
idr wq_pool_ids = IDR_INIT;
// Constant initialisation links the head to itself at build time, so the list can be walked and
// added to before dynamic initialisers run.
constinit list_head workqueues = list_head_init(workqueues);
constinit wait_queue_head wq_manager_waitq = wait_queue_head_init(wq_manager_waitq);

workqueue* system_wq;
workqueue* system_highpri_wq;
workqueue* system_long_wq;
workqueue* system_unbound_wq;
workqueue* system_freezable_wq;
workqueue* system_power_efficient_wq;
workqueue* system_freezable_power_efficient_wq;

namespace {

constexpr unsigned UNBOUND_HASH_BITS = 6;
// Indexed by the WQ_HIGHPRI flag taken as a bool: 0 picks normal niceness, 1 picks -20. The
// standard pools and both tables of standard attributes use the same index.
constexpr int std_nice[2] = {0, -20};

kmem_cache* pwq_cache;
hlist_head unbound_pool_hash[1u << UNBOUND_HASH_BITS];  // under wq_pools_mutex
workqueue_attrs* unbound_attrs_std[2];
workqueue_attrs* ordered_attrs_std[2];
}  // namespace

// The CPUs that unbound workqueues may use. Changed only under wq_pools_mutex after start-up, and
// read by attrs_change_prepare() when it picks a pool.
unsigned long wq_unbound_cpumask;

namespace {

// Fresh attributes allow every possible CPU at nice 0. Returns null when memory runs out.
workqueue_attrs* attrs_new()
{
    auto* attrs = static_cast<workqueue_attrs*>(kzalloc(sizeof(workqueue_attrs), GFP_KERNEL));
    if (attrs)
        attrs->cpumask = __cpu_possible_mask;
    return attrs;
}

void attrs_free(workqueue_attrs* attrs) { kfree(attrs); }

void attrs_copy(workqueue_attrs* to, const workqueue_attrs* from) { *to = *from; }

// Decides whether two users can share a pool. no_numa is left out here and in attrs_hash(), so
// attributes differing only in that field find the same pool.
bool attrs_equal(const workqueue_attrs* a, const workqueue_attrs* b)
{
    return a->nice == b->nice && a->cpumask == b->cpumask;
}

// Attributes that attrs_equal() accepts must hash alike, or unbound_pool_get() would search the
// wrong bucket and build a duplicate pool. The reverse need not hold, because a bucket's entries
// are compared in full.
u32 attrs_hash(const workqueue_attrs* attrs)
{
    u32 nice = u32(attrs->nice);
    u32 hash = jhash2(&nice, 1, 0);
    u32 mask = u32(attrs->cpumask);  // the mask's word in memory order
    return jhash(&mask, sizeof(mask), hash);
}

// Brings a request into 1..WQ_ACTIVE_LIMIT and warns if it had to change. A 0 passed to
// workqueue_set_max_active() becomes 1 here, whereas alloc_workqueue() turns 0 into the default
// before calling.
int limit_max_active(int max_active, unsigned flags, const char* name)
{
    if (max_active < 1 || max_active > WQ_ACTIVE_LIMIT)
        pr_warn("workqueue: max_active %d requested for %s is out of range, clamping between %d and %d\n",
                max_active, name, 1, WQ_ACTIVE_LIMIT);
    return clamp(max_active, 1, WQ_ACTIVE_LIMIT);
}

// ---- pool workqueues ----

void pwq_release_fn(work_item* work);

// Sets up a pool workqueue with one reference and self-linked list nodes. The empty pwqs_node is
// how pwq_link() and pwq_release_fn() later tell that it is not linked to its workqueue.
void pwq_init(pool_workqueue* pwq, workqueue* wq, worker_pool* pool)
{
    // A work item's data word holds this pointer together with flag bits, so the address must have
    // those low bits clear.
    BUG_ON(uintptr_t(pwq) & WORK_FLAG_MASK);
    memset(static_cast<void*>(pwq), 0, sizeof(*pwq));
    pwq->pool = pool;
    pwq->wq = wq;
    // Colours index nr_in_flight from 0 up, so -1 matches none of them.
    pwq->flush_color = -1;
    pwq->refcnt = 1;
    list_init(&pwq->inactive);
    list_init(&pwq->pwqs_node);
    list_init(&pwq->mayday_node);
    INIT_WORK(&pwq->release_work, pwq_release_fn);
}

// Applying max_active (wq->mutex held).
void pwq_apply_max_active(pool_workqueue* pwq)
{
    workqueue* wq = pwq->wq;
    // An unchanged limit needs no work, except on a freezable workqueue, which goes through the
    // whole path each time.
    if (!(wq->flags & WQ_FREEZABLE) && pwq->max_active == wq->saved_max_active)
        return;
    irq_save_guard irq;
    pwq->max_active = wq->saved_max_active;
    // Raising the limit starts waiting items at once. With one active item, five inactive ones and
    // a limit going from 1 to 3, two heads move to the pool and three stay behind.
    while (!list_empty(&pwq->inactive) && pwq->nr_active < pwq->max_active) {
        work_item* work = list_first_entry(&pwq->inactive, &work_item::entry);
        // The pool had nothing queued, so its stall clock restarts now; otherwise the idle time
        // before this item would count as hung time in dump_pool().
        if (list_empty(&pwq->pool->worklist))
            pwq->pool->watchdog_ts = jiffies;
        // Items linked to this one move along with it, yet only the head is counted in nr_active.
        move_with_linked(work, &pwq->pool->worklist, nullptr);
        atomic_fetch_and(~long(WORK_INACTIVE), &work->data);
        pwq->nr_active++;
    }
    wake_idle_worker(pwq->pool);
}

// wq->mutex held.
void pwq_link(pool_workqueue* pwq)
{
    workqueue* wq = pwq->wq;
    // The default pool workqueue is also the node table's entry, so attrs_change_commit() links
    // the same object twice; the second call must leave the list alone.
    if (!list_empty(&pwq->pwqs_node))
        return;
    // Colour and limit are set before the entry becomes visible to list walkers, so new work joins
    // the workqueue's current flush colour.
    pwq->work_color = wq->work_color;
    pwq_apply_max_active(pwq);
    list_push_front_rcu(&pwq->pwqs_node, &wq->pwqs);
}

void pwq_free_rcu(rcu_head* rcu) { kmem_cache_free(pwq_cache, container_of(rcu, &pool_workqueue::rcu)); }

// Last step of a workqueue's life, run after a grace period because wq_show_busy_state() walks
// workqueues under RCU alone. The bound pool workqueue goes with it; unbound ones were freed
// separately by pwq_release_fn().
void wq_free_rcu(rcu_head* rcu)
{
    workqueue* wq = container_of(rcu, &workqueue::rcu);
    if (!(wq->flags & WQ_UNBOUND))
        kmem_cache_free(pwq_cache, wq->cpu_pwqs);
    else
        attrs_free(wq->unbound_attrs);
    kfree(wq->rescuer);
    kfree(wq);
}

// Assigns the pool's id under wq_pools_mutex.
int pool_assign_id(worker_pool* pool)
{
    // The end of the range is exclusive, so WORK_POOL_ID_NONE itself is never handed out and stays
    // free to mean no pool.
    int ret = idr_alloc(&wq_pool_ids, pool, 0, int(WORK_POOL_ID_NONE), GFP_KERNEL);
    if (ret >= 0) {
        pool->id = ret;
        return 0;
    }
    return ret;
}

// wq_pools_mutex held.
worker_pool* unbound_pool_get(const workqueue_attrs* attrs)
{
    u32 hash = attrs_hash(attrs);
    hlist_head* bucket = &unbound_pool_hash[wq_hash_ptr(reinterpret_cast<void*>(uintptr_t(hash)),
                                                        UNBOUND_HASH_BITS)];
    for (worker_pool* pool : hlist_entries(bucket, &worker_pool::hash_node)) {
        if (attrs_equal(pool->attrs, attrs)) {
            pool->refcnt++;
            return pool;
        }
    }
    auto* pool = static_cast<worker_pool*>(kzalloc(sizeof(worker_pool), GFP_KERNEL));
    if (!pool || pool_init(pool) < 0) {
        kfree(pool);
        return nullptr;
    }
    attrs_copy(pool->attrs, attrs);
    pool->node = -1;
    pool->attrs->no_numa = false;
    if (pool_assign_id(pool) < 0)
        goto fail;
    // Before workqueue_boot_init() no worker can be started, so the pool is left without one and
    // gets its first worker there.
    if (wq_online && !spawn_worker(pool))
        goto fail;
    // Hashing comes last, so a lookup never finds a pool that lacks an id or, once online, a
    // worker.
    hlist_push_front(&pool->hash_node, bucket);
    return pool;
fail:
    unbound_pool_put(pool);
    return nullptr;
}

// wq_pools_mutex held.
pool_workqueue* unbound_pwq_new(workqueue* wq, const workqueue_attrs* attrs)
{
    worker_pool* pool = unbound_pool_get(attrs);
    if (!pool)
        return nullptr;
    auto* pwq = static_cast<pool_workqueue*>(kmem_cache_zalloc(pwq_cache, GFP_KERNEL));
    if (!pwq) {
        unbound_pool_put(pool);
        return nullptr;
    }
    pwq_init(pwq, wq, pool);
    return pwq;
}

// Drops one reference with interrupts masked and accepts null, so callers can pass a slot that was
// never filled, such as the old entries of a workqueue's first apply.
void pwq_put_masked(pool_workqueue* pwq)
{
    if (!pwq)
        return;
    irq_save_guard irq;
    pwq_put(pwq);
}

// Runs on system_wq when the last reference of an unbound pool workqueue went.
void pwq_release_fn(work_item* work)
{
    pool_workqueue* pwq = container_of(work, &pool_workqueue::release_work);
    workqueue* wq = pwq->wq;
    worker_pool* pool = pwq->pool;
    bool is_last = false;
    // A pool workqueue that was prepared but never committed is not on the list. It then skips
    // this block, leaves is_last false and cannot free the workqueue.
    if (!list_empty(&pwq->pwqs_node)) {
        if (WARN_ON_ONCE(!(wq->flags & WQ_UNBOUND)))
            return;
        mutex_lock(&wq->mutex);
        list_unlink_rcu(&pwq->pwqs_node);
        is_last = list_empty(&wq->pwqs);
        // The workqueue's mutex is released before wq_pools_mutex is taken, since other paths nest
        // them the other way round and holding both here could deadlock.
        mutex_unlock(&wq->mutex);
    }
    mutex_lock(&wq_pools_mutex);
    unbound_pool_put(pool);
    mutex_unlock(&wq_pools_mutex);
    call_rcu(&pwq->rcu, pwq_free_rcu);
    // With its last pool workqueue gone, an unbound workqueue has no users left.
    // destroy_workqueue() relies on this to free it.
    if (is_last)
        call_rcu(&wq->rcu, wq_free_rcu);
}

// ---- applying attributes ----

struct attrs_change {
    workqueue* wq;
    workqueue_attrs* attrs;  // the caller's, ANDed with the possible CPUs
    pool_workqueue* dfl_pwq;
    pool_workqueue* pwq_tbl;  // the node-0 entry
};

void attrs_change_release(attrs_change* ctx)
{
    pwq_put_masked(ctx->pwq_tbl);
    pwq_put_masked(ctx->dfl_pwq);
    attrs_free(ctx->attrs);
}

// wq_pools_mutex held; 0 or -ENOMEM with nothing left obtained.
int attrs_change_prepare(attrs_change* ctx, workqueue* wq, const workqueue_attrs* attrs)
{
    *ctx = {wq, nullptr, nullptr, nullptr};
    workqueue_attrs* new_attrs = attrs_new();
    workqueue_attrs* tmp_attrs = attrs_new();
    if (!new_attrs || !tmp_attrs)
        goto fail;
    attrs_copy(new_attrs, attrs);
    // The pool gets the request cut down to the unbound CPUs, or all of those if nothing is left.
    // With an unbound mask of 0011, a request of 0110 gives 0010, while 1100 gives 0000 and so
    // falls back to 0011.
    new_attrs->cpumask &= wq_unbound_cpumask;
    if (!new_attrs->cpumask)
        new_attrs->cpumask = wq_unbound_cpumask;
    attrs_copy(tmp_attrs, new_attrs);
    ctx->dfl_pwq = unbound_pwq_new(wq, new_attrs);
    if (!ctx->dfl_pwq)
        goto fail;
    // One memory node: its entry is the default pool workqueue.
    ctx->dfl_pwq->refcnt++;
    ctx->pwq_tbl = ctx->dfl_pwq;
    // The workqueue remembers the request without the cut to the unbound mask. A stored 0110 that
    // runs on 0010 today can thus spread to both CPUs when wq_set_unbound_cpumask() later widens
    // the mask.
    attrs_copy(new_attrs, attrs);
    new_attrs->cpumask &= __cpu_possible_mask;
    ctx->attrs = new_attrs;
    attrs_free(tmp_attrs);
    return 0;
fail:
    attrs_free(tmp_attrs);
    attrs_free(new_attrs);
    attrs_change_release(ctx);
    *ctx = {};
    return -ENOMEM;
}

// Cannot fail. New entries are linked before they are published in the table, and the replaced
// pointers go back into the record so that attrs_change_release() drops their references outside
// wq->mutex.
void attrs_change_commit(attrs_change* ctx)
{
    workqueue* wq = ctx->wq;
    mutex_guard m(&wq->mutex);
    attrs_copy(wq->unbound_attrs, ctx->attrs);
    pwq_link(ctx->pwq_tbl);
    pool_workqueue* old = wq->numa_pwq_tbl[0];
    WRITE_ONCE(wq->numa_pwq_tbl[0], ctx->pwq_tbl);
    ctx->pwq_tbl = old;
    pwq_link(ctx->dfl_pwq);
    pool_workqueue* old_dfl = wq->dfl_pwq;
    wq->dfl_pwq = ctx->dfl_pwq;
    ctx->dfl_pwq = old_dfl;
}

}  // namespace

// Called with wq_pools_mutex held. Returns -EINVAL for a bound or explicitly ordered workqueue
// that cannot change, and -ENOMEM with the old attributes still in force.
int apply_attrs_locked(workqueue* wq, const workqueue_attrs* attrs)
{
    if (WARN_ON(!(wq->flags & WQ_UNBOUND)))
        return -EINVAL;
    // The list is empty only on the first apply, from make_pwqs(), which is why the ordered flag
    // survives creation. A later change puts a second pool workqueue beside the first, so strict
    // order can no longer be promised and the flag is dropped.
    if (!list_empty(&wq->pwqs)) {
        if (WARN_ON(wq->flags & WQ_ORDERED_EXPLICIT))
            return -EINVAL;
        wq->flags &= ~WQ_ORDERED;
    }
    attrs_change ctx;
    if (attrs_change_prepare(&ctx, wq, attrs))
        return -ENOMEM;
    attrs_change_commit(&ctx);
    attrs_change_release(&ctx);
    return 0;
}

namespace {

// A bound workqueue gets one private pool workqueue on a standard pool; an unbound one goes
// through the attribute path and shares a hashed pool.
int make_pwqs(workqueue* wq)
{
    bool highpri = wq->flags & WQ_HIGHPRI;
    if (!(wq->flags & WQ_UNBOUND)) {
        wq->cpu_pwqs = static_cast<pool_workqueue*>(kmem_cache_zalloc(pwq_cache, GFP_KERNEL));
        if (!wq->cpu_pwqs)
            return -ENOMEM;
        pwq_init(wq->cpu_pwqs, wq, &wq_standard_pools[highpri]);
        mutex_guard m(&wq->mutex);
        pwq_link(wq->cpu_pwqs);
        return 0;
    }
    mutex_guard p(&wq_pools_mutex);
    if (wq->flags & WQ_ORDERED) {
        int ret = apply_attrs_locked(wq, ordered_attrs_std[highpri]);
        // Order holds only if a single pool workqueue exists, so both ends of the list must point
        // at the default one.
        WARN(!ret && (wq->pwqs.next != &wq->dfl_pwq->pwqs_node || wq->pwqs.prev != &wq->dfl_pwq->pwqs_node),
             "ordering guarantee broken for workqueue %s\n", wq->name);
        return ret;
    }
    return apply_attrs_locked(wq, unbound_attrs_std[highpri]);
}

}  // namespace

int wq_apply_attrs(workqueue* wq, const workqueue_attrs* attrs)
{
    mutex_guard p(&wq_pools_mutex);
    return apply_attrs_locked(wq, attrs);
}

workqueue* alloc_workqueue(const char* fmt, unsigned flags, int max_active, ...)
{
    // Tested before the power-efficient switch below, so a WQ_POWER_EFFICIENT workqueue with
    // max_active 1 that becomes unbound there is not marked ordered.
    if ((flags & WQ_UNBOUND) && max_active == 1)
        flags |= WQ_ORDERED;
    if ((flags & WQ_POWER_EFFICIENT) && wq_power_efficient)
        flags |= WQ_UNBOUND;

    // With one memory node the node table is one pointer, kept in every record.
    auto* wq = static_cast<workqueue*>(kzalloc(sizeof(workqueue), GFP_KERNEL));
    if (!wq)
        return nullptr;
    if (flags & WQ_UNBOUND) {
        wq->unbound_attrs = attrs_new();
        if (!wq->unbound_attrs) {
            kfree(wq);
            return nullptr;
        }
    }

    va_list args;
    va_start(args, max_active);
    vsnprintf(wq->name, sizeof(wq->name), fmt, args);
    va_end(args);

    // 0 asks for the default, and replacing it first keeps limit_max_active() from warning about
    // it.
    max_active = max_active ? max_active : WQ_ACTIVE_DEFAULT;
    max_active = limit_max_active(max_active, flags, wq->name);
    wq->flags = flags;
    wq->saved_max_active = max_active;
    __mutex_init(&wq->mutex, "&wq->mutex", nullptr);
    atomic_set(&wq->nr_pwqs_to_flush, 0);
    list_init(&wq->pwqs);
    list_init(&wq->flusher_queue);
    list_init(&wq->flusher_overflow);
    list_init(&wq->maydays);
    // The self-linked node lets destroy_workqueue() unlink a workqueue that failed before it was
    // added to the global list.
    list_init(&wq->list);

    if (make_pwqs(wq) < 0) {
        if (wq->cpu_pwqs)
            kmem_cache_free(pwq_cache, wq->cpu_pwqs);
        attrs_free(wq->unbound_attrs);
        kfree(wq);
        return nullptr;
    }

    // Before the system is online the rescuer is left to workqueue_boot_init(). From here on pool
    // workqueues exist, so failure needs the full teardown instead of plain frees.
    if ((wq_online && start_rescuer(wq) < 0) || ((wq->flags & WQ_SYSFS) && workqueue_sysfs_register(wq))) {
        destroy_workqueue(wq);
        return nullptr;
    }

    mutex_guard p(&wq_pools_mutex);
    {
        mutex_guard m(&wq->mutex);
        for (pool_workqueue* pwq : list_entries(&wq->pwqs, &pool_workqueue::pwqs_node))
            pwq_apply_max_active(pwq);
    }
    list_push_back_rcu(&wq->list, &workqueues);
    return wq;
}

namespace {
// Called with interrupts masked after draining. The default pool workqueue may hold extra
// references, as the node table shares it; on another one, more than the base reference means it
// is still in use.
bool pwq_has_work(pool_workqueue* pwq)
{
    for (int i = 0; i < WORK_COLOURS; i++)
        if (pwq->nr_in_flight[i])
            return true;
    if (pwq != pwq->wq->dfl_pwq && pwq->refcnt > 1)
        return true;
    return pwq->nr_active || !list_empty(&pwq->inactive);
}
}  // namespace

// Stops new outside access, drains, retires the rescuer, checks for leftovers, and only then
// unlinks and drops references. The caller must not touch the workqueue afterwards.
void destroy_workqueue(workqueue* wq)
{
    workqueue_sysfs_unregister(wq);
    drain_workqueue(wq);

    if (wq->rescuer) {
        worker* rescuer = wq->rescuer;
        {
            irq_save_guard irq;
            // Cleared before the worker is freed, so the field never points at freed memory and
            // wq_free_rcu() later passes null to kfree().
            wq->rescuer = nullptr;
        }
        kthread_stop(rescuer->task);
        kfree(rescuer);
    }

    {
        mutex_lock(&wq->mutex);
        for (pool_workqueue* pwq : list_entries(&wq->pwqs, &pool_workqueue::pwqs_node)) {
            bool busy;
            {
                irq_save_guard irq;
                busy = pwq_has_work(pwq);
            }
            // Work that survived the drain still refers to this memory, so the workqueue is
            // reported and left allocated and listed rather than freed.
            if (busy) {
                WARN(true, "%s: %s has the following busy pwq\n", __func__, wq->name);
                mutex_unlock(&wq->mutex);
                wq_show_busy_state();
                return;
            }
        }
        mutex_unlock(&wq->mutex);
    }

    {
        mutex_guard p(&wq_pools_mutex);
        list_unlink_rcu(&wq->list);
    }

    if (!(wq->flags & WQ_UNBOUND)) {
        call_rcu(&wq->rcu, wq_free_rcu);
        return;
    }
    // The last release frees the workqueue.
    pool_workqueue* pwq = wq->numa_pwq_tbl[0];
    WRITE_ONCE(wq->numa_pwq_tbl[0], nullptr);
    // Table and default slot each hold a reference to what is normally one object: this put takes
    // 2 to 1 and the next takes 1 to 0, which leads to pwq_release_fn(). Both slots are emptied
    // before the final put, because the workqueue may be gone after it.
    pwq_put_masked(pwq);
    pwq = wq->dfl_pwq;
    wq->dfl_pwq = nullptr;
    pwq_put_masked(pwq);
}

void workqueue_set_max_active(workqueue* wq, int max_active)
{
    if (WARN_ON(wq->flags & WQ_ORDERED_EXPLICIT))
        return;
    max_active = limit_max_active(max_active, wq->flags, wq->name);
    mutex_guard m(&wq->mutex);
    // A changed limit ends the ordered promise, and wq_set_unbound_cpumask() then no longer skips
    // this workqueue.
    wq->flags &= ~WQ_ORDERED;
    wq->saved_max_active = max_active;
    for (pool_workqueue* pwq : list_entries(&wq->pwqs, &pool_workqueue::pwqs_node))
        pwq_apply_max_active(pwq);
}

int wq_set_unbound_cpumask(unsigned long cpumask)
{
    cpumask &= __cpu_possible_mask;
    if (!cpumask)
        return -EINVAL;
    mutex_guard p(&wq_pools_mutex);
    if (cpumask == wq_unbound_cpumask)
        return 0;
    unsigned long saved = wq_unbound_cpumask;
    // Stored before the prepare loop because attrs_change_prepare() reads the global; it is put
    // back below if any preparation fails.
    wq_unbound_cpumask = cpumask;

    // Prepare every unbound workqueue first, so that a failure changes nothing.
    int count = 0;
    for (workqueue* wq : list_entries(&workqueues, &workqueue::list))
        if ((wq->flags & WQ_UNBOUND) && !(wq->flags & WQ_ORDERED))
            count++;
    // With nothing to update one entry is still requested, so a null result always means that
    // memory ran out.
    auto* ctxs = static_cast<attrs_change*>(kcalloc(count ? count : 1, sizeof(attrs_change),
                                                         GFP_KERNEL));
    int ret = ctxs ? 0 : -ENOMEM;
    int n = 0;
    for (workqueue* wq : list_entries(&workqueues, &workqueue::list)) {
        if (ret || !(wq->flags & WQ_UNBOUND) || (wq->flags & WQ_ORDERED))
            continue;
        if (attrs_change_prepare(&ctxs[n], wq, wq->unbound_attrs))
            ret = -ENOMEM;
        else
            n++;
    }
    // After a failure the same loop only releases, dropping the new pool workqueues that were
    // never linked; after success it commits each change and releases the old set.
    for (int i = 0; i < n; i++) {
        if (!ret)
            attrs_change_commit(&ctxs[i]);
        attrs_change_release(&ctxs[i]);
    }
    kfree(ctxs);
    if (ret)
        wq_unbound_cpumask = saved;
    return ret;
}

// ---- the busy-state dump ----

namespace {

void pr_cont_item(bool comma, work_item* work)
{
    if (work_is_barrier(work)) {
        task_struct* task = barrier_waiter(work);
        pr_cont("%s BAR(%d)", comma ? "," : "", task ? task->pid : 0);
    } else {
        pr_cont("%s %ps", comma ? "," : "", reinterpret_cast<void*>(work->func));
    }
}

// Called with interrupts masked. Pools are shared between workqueues, so entries are filtered by
// pool workqueue, and each section is scanned once beforehand to avoid printing an empty heading.
void dump_pwq(pool_workqueue* pwq)
{
    worker_pool* pool = pwq->pool;
    pr_info("  pwq %d:", pool->id);
    pr_cont_pool(pool);
    pr_cont(" active=%d/%d refcnt=%d%s\n", pwq->nr_active, pwq->max_active, pwq->refcnt,
            !list_empty(&pwq->mayday_node) ? " MAYDAY" : "");

    bool has_in_flight = false;
    for (auto& b : pool->busy_hash)
        for (worker* w : hlist_entries(&b, &worker::hentry))
            if (w->current_pwq == pwq)
                has_in_flight = true;
    if (has_in_flight) {
        bool comma = false;
        pr_info("    in-flight:");
        for (auto& b : pool->busy_hash) {
            for (worker* w : hlist_entries(&b, &worker::hentry)) {
                if (w->current_pwq != pwq)
                    continue;
                pr_cont("%s %d%s:%ps", comma ? "," : "", w->task->pid,
                        w->rescue_wq ? "(RESCUER)" : "", reinterpret_cast<void*>(w->current_func));
                bool c2 = false;
                for (work_item* work : list_entries(&w->scheduled, &work_item::entry)) {
                    pr_cont_item(c2, work);
                    // A linked item belongs with the one after it, so no comma separates them:
                    // item a linked to a barrier for pid 12, then item b, prints as " a BAR(12),
                    // b".
                    c2 = !(atomic_read(&work->data) & WORK_LINKED);
                }
                comma = true;
            }
        }
        pr_cont("\n");
    }

    bool has_pending = false;
    for (work_item* work : list_entries(&pool->worklist, &work_item::entry))
        if (data_pwq(work) == pwq)
            has_pending = true;
    if (has_pending) {
        bool comma = false;
        pr_info("    pending:");
        for (work_item* work : list_entries(&pool->worklist, &work_item::entry)) {
            if (data_pwq(work) != pwq)
                continue;
            pr_cont_item(comma, work);
            comma = !(atomic_read(&work->data) & WORK_LINKED);
        }
        pr_cont("\n");
    }

    if (!list_empty(&pwq->inactive)) {
        bool comma = false;
        pr_info("    delayed:");
        for (work_item* work : list_entries(&pwq->inactive, &work_item::entry)) {
            pr_cont_item(comma, work);
            comma = !(atomic_read(&work->data) & WORK_LINKED);
        }
        pr_cont("\n");
    }
}

int dump_pool(int id, void* p, void*)
{
    auto* pool = static_cast<worker_pool*>(p);
    irq_save_guard irq;
    // Every worker is idle, so there is nothing to show. Returning 0 matters, since a nonzero
    // value would end idr_for_each() before the remaining pools.
    if (pool->nr_workers == pool->nr_idle)
        return 0;
    pr_info("pool %d:", pool->id);
    pr_cont_pool(pool);
    // Whole seconds since the stall clock was last set, rounded down: 1,600 ticks at an HZ of 250
    // print as 6s.
    pr_cont(" hung=%us workers=%d", unsigned((jiffies - pool->watchdog_ts) / HZ), pool->nr_workers);
    if (pool->manager)
        pr_cont(" manager: %d", pool->manager->task->pid);
    bool first = true;
    for (worker* w : list_entries(&pool->idle_list, &worker::entry)) {
        pr_cont(" %s%d", first ? "idle: " : "", w->task->pid);
        first = false;
    }
    pr_cont("\n");
    return 0;
}

}  // namespace

void wq_show_busy_state()
{
    rcu_read_lock();
    pr_info("Showing busy workqueues and worker pools:\n");
    for (workqueue* wq : list_entries_rcu(&workqueues, &workqueue::list)) {
        bool idle = true;
        for (pool_workqueue* pwq : list_entries_rcu(&wq->pwqs, &pool_workqueue::pwqs_node)) {
            if (pwq->nr_active || !list_empty(&pwq->inactive)) {
                idle = false;
                break;
            }
        }
        if (idle)
            continue;
        pr_info("workqueue %s: flags=0x%x\n", wq->name, wq->flags);
        for (pool_workqueue* pwq : list_entries_rcu(&wq->pwqs, &pool_workqueue::pwqs_node)) {
            irq_save_guard irq;
            // The first look was made without masking interrupts and may be out of date, so the
            // state is tested again before dumping.
            if (pwq->nr_active || !list_empty(&pwq->inactive))
                dump_pwq(pwq);
        }
    }
    idr_for_each(&wq_pool_ids, dump_pool, nullptr);
    rcu_read_unlock();
}

// ---- start-up ----

void workqueue_setup_early()
{
    // Must precede the first unbound workqueue: with an empty mask here, attrs_change_prepare()
    // would fall back to a pool with no CPUs.
    wq_unbound_cpumask = __cpu_possible_mask;
    pwq_cache = kmem_cache_create("pool_workqueue", sizeof(pool_workqueue), alignof(pool_workqueue),
                                  SLAB_PANIC, nullptr);
    for (int i = 0; i < 2; i++) {
        worker_pool* pool = &wq_standard_pools[i];
        BUG_ON(pool_init(pool));
        pool->cpu = 0;
        pool->attrs->cpumask = 1;
        pool->attrs->nice = std_nice[i];
        pool->node = -1;
        mutex_guard p(&wq_pools_mutex);
        // The standard pools are the first to ask for ids, so they receive 0 and 1.
        BUG_ON(pool_assign_id(pool));
    }
    // make_pwqs() reads both tables, so they are filled before the first alloc_workqueue() call.
    for (int i = 0; i < 2; i++) {
        workqueue_attrs* attrs = attrs_new();
        BUG_ON(!attrs);
        attrs->nice = std_nice[i];
        unbound_attrs_std[i] = attrs;
        attrs = attrs_new();
        BUG_ON(!attrs);
        attrs->nice = std_nice[i];
        attrs->no_numa = true;
        ordered_attrs_std[i] = attrs;
    }
    // From here workqueues can be created and work queued, but nothing runs until
    // workqueue_boot_init() starts the workers.
    system_wq = alloc_workqueue("events", 0, 0);
    system_highpri_wq = alloc_workqueue("events_highpri", WQ_HIGHPRI, 0);
    system_long_wq = alloc_workqueue("events_long", 0, 0);
    system_unbound_wq = alloc_workqueue("events_unbound", WQ_UNBOUND, WQ_ACTIVE_LIMIT);
    system_freezable_wq = alloc_workqueue("events_freezable", WQ_FREEZABLE, 0);
    system_power_efficient_wq = alloc_workqueue("events_power_efficient", WQ_POWER_EFFICIENT, 0);
    system_freezable_power_efficient_wq =
        alloc_workqueue("events_freezable_power_efficient", WQ_FREEZABLE | WQ_POWER_EFFICIENT, 0);
    BUG_ON(!system_wq || !system_highpri_wq || !system_long_wq || !system_unbound_wq ||
           !system_freezable_wq || !system_power_efficient_wq || !system_freezable_power_efficient_wq);
}

void workqueue_boot_init()
{
    {
        mutex_guard p(&wq_pools_mutex);
        // Rescuers for workqueues made before the system was online. A failure only warns, while a
        // pool without its first worker stops the boot.
        for (workqueue* wq : list_entries(&workqueues, &workqueue::list))
            WARN(start_rescuer(wq), "workqueue: failed to create early rescuer for %s", wq->name);
    }
    for (worker_pool& pool : wq_standard_pools) {
        {
            irq_save_guard irq;
            pool.flags &= ~POOL_UNTIED;
        }
        BUG_ON(!spawn_worker(&pool));
    }
    // Unbound pools built during early start-up skipped their first worker in unbound_pool_get()
    // and get it now.
    for (hlist_head& bucket : unbound_pool_hash)
        for (worker_pool* pool : hlist_entries(&bucket, &worker_pool::hash_node))
            BUG_ON(!spawn_worker(pool));
    // Set last, once each existing pool has a worker; from now on new pools and workqueues start
    // their own threads.
    WRITE_ONCE(wq_online, true);
}

}  // namespace varnu
