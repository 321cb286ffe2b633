// Workqueue creation and destruction, unbound attributes and their shared pools, the
// busy-state dump, and the workqueue system's start-up.
//
// The workqueue files under /sys wait for sysfs: WQ_SYSFS is accepted and the device
// registration is left to workqueue_sysfs_placeholder.cpp.
#include <varnu/bug.h>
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
#include "workqueue_sysfs_placeholder.h"

namespace varnu {

extern bool wq_debug_force_rr_cpu;

namespace {
bool wq_power_efficient;
bool wq_disable_numa;
}  // namespace

component_param(workqueue, debug_force_rr_cpu, wq_debug_force_rr_cpu, bool, 0644);
component_param(workqueue, power_efficient, wq_power_efficient, bool, 0444);
component_param(workqueue, disable_numa, wq_disable_numa, bool, 0444);

DEFINE_MUTEX(wq_pool_mutex);
DEFINE_MUTEX(wq_pool_attach_mutex);
worker_pool cpu_worker_pools[2];
idr worker_pool_idr = IDR_INIT;
constinit list_head workqueues = list_head_init(workqueues);
constinit wait_queue_head wq_manager_wait = wait_queue_head_init(wq_manager_wait);

workqueue* system_wq;
workqueue* system_highpri_wq;
workqueue* system_long_wq;
workqueue* system_unbound_wq;
workqueue* system_freezable_wq;
workqueue* system_power_efficient_wq;
workqueue* system_freezable_power_efficient_wq;

namespace {

constexpr unsigned UNBOUND_POOL_HASH_ORDER = 6;
constexpr int std_nice[2] = {0, -20};

kmem_cache* pwq_cache;
hlist_head unbound_pool_hash[1u << UNBOUND_POOL_HASH_ORDER];  // under wq_pool_mutex
workqueue_attrs* unbound_std_wq_attrs[2];
workqueue_attrs* ordered_wq_attrs[2];
unsigned long wq_unbound_cpumask;

workqueue_attrs* alloc_workqueue_attrs()
{
    auto* attrs = static_cast<workqueue_attrs*>(kzalloc(sizeof(workqueue_attrs), GFP_KERNEL));
    if (attrs)
        attrs->cpumask = cpu_possible_mask[0];
    return attrs;
}

void free_workqueue_attrs(workqueue_attrs* attrs) { kfree(attrs); }

void copy_workqueue_attrs(workqueue_attrs* to, const workqueue_attrs* from) { *to = *from; }

bool wqattrs_equal(const workqueue_attrs* a, const workqueue_attrs* b)
{
    return a->nice == b->nice && a->cpumask == b->cpumask;
}

u32 wqattrs_hash(const workqueue_attrs* attrs)
{
    u32 nice = u32(attrs->nice);
    u32 hash = jhash2(&nice, 1, 0);
    u32 mask = u32(attrs->cpumask);  // the mask's word in memory order
    return jhash(&mask, sizeof(mask), hash);
}

int clamp_max_active(int max_active, unsigned flags, const char* name)
{
    if (max_active < 1 || max_active > WQ_MAX_ACTIVE)
        pr_warn("workqueue: max_active %d requested for %s is out of range, clamping between %d and %d\n",
                max_active, name, 1, WQ_MAX_ACTIVE);
    return clamp(max_active, 1, WQ_MAX_ACTIVE);
}

// ---- pool workqueues ----

void pwq_unbound_release_workfn(work_item* work);

void init_pwq(pool_workqueue* pwq, workqueue* wq, worker_pool* pool)
{
    BUG_ON(uintptr_t(pwq) & WORK_STRUCT_FLAG_MASK);
    memset(static_cast<void*>(pwq), 0, sizeof(*pwq));
    pwq->pool = pool;
    pwq->wq = wq;
    pwq->flush_color = -1;
    pwq->refcnt = 1;
    list_init(&pwq->inactive_works);
    list_init(&pwq->pwqs_node);
    list_init(&pwq->mayday_node);
    INIT_WORK(&pwq->unbound_release_work, pwq_unbound_release_workfn);
}

// Applying max_active (wq->mutex held).
void pwq_adjust_max_active(pool_workqueue* pwq)
{
    workqueue* wq = pwq->wq;
    if (!(wq->flags & WQ_FREEZABLE) && pwq->max_active == wq->saved_max_active)
        return;
    irq_save_guard irq;
    pwq->max_active = wq->saved_max_active;
    while (!list_empty(&pwq->inactive_works) && pwq->nr_active < pwq->max_active) {
        work_item* work = list_first_entry(&pwq->inactive_works, &work_item::entry);
        if (list_empty(&pwq->pool->worklist))
            pwq->pool->watchdog_ts = jiffies;
        move_linked_works(work, &pwq->pool->worklist, nullptr);
        atomic_fetch_and(~long(WORK_STRUCT_INACTIVE), &work->data);
        pwq->nr_active++;
    }
    wake_up_worker(pwq->pool);
}

// wq->mutex held.
void link_pwq(pool_workqueue* pwq)
{
    workqueue* wq = pwq->wq;
    if (!list_empty(&pwq->pwqs_node))
        return;
    pwq->work_color = wq->work_color;
    pwq_adjust_max_active(pwq);
    list_push_front_rcu(&pwq->pwqs_node, &wq->pwqs);
}

void rcu_free_pwq(rcu_head* rcu) { kmem_cache_free(pwq_cache, container_of(rcu, &pool_workqueue::rcu)); }

void rcu_free_wq(rcu_head* rcu)
{
    workqueue* wq = container_of(rcu, &workqueue::rcu);
    if (!(wq->flags & WQ_UNBOUND))
        kmem_cache_free(pwq_cache, wq->cpu_pwqs);
    else
        free_workqueue_attrs(wq->unbound_attrs);
    kfree(wq->rescuer);
    kfree(wq);
}

// Assigns the pool's id under wq_pool_mutex.
int worker_pool_assign_id(worker_pool* pool)
{
    int ret = idr_alloc(&worker_pool_idr, pool, 0, int(WORK_OFFQ_POOL_NONE), GFP_KERNEL);
    if (ret >= 0) {
        pool->id = ret;
        return 0;
    }
    return ret;
}

// wq_pool_mutex held.
worker_pool* get_unbound_pool(const workqueue_attrs* attrs)
{
    u32 hash = wqattrs_hash(attrs);
    hlist_head* bucket = &unbound_pool_hash[wq_hash_ptr(reinterpret_cast<void*>(uintptr_t(hash)),
                                                        UNBOUND_POOL_HASH_ORDER)];
    for (worker_pool* pool : hlist_entries(bucket, &worker_pool::hash_node)) {
        if (wqattrs_equal(pool->attrs, attrs)) {
            pool->refcnt++;
            return pool;
        }
    }
    auto* pool = static_cast<worker_pool*>(kzalloc(sizeof(worker_pool), GFP_KERNEL));
    if (!pool || init_worker_pool(pool) < 0) {
        kfree(pool);
        return nullptr;
    }
    copy_workqueue_attrs(pool->attrs, attrs);
    pool->node = -1;
    pool->attrs->no_numa = false;
    if (worker_pool_assign_id(pool) < 0)
        goto fail;
    if (wq_online && !create_worker(pool))
        goto fail;
    hlist_push_front(&pool->hash_node, bucket);
    return pool;
fail:
    put_unbound_pool(pool);
    return nullptr;
}

// wq_pool_mutex held.
pool_workqueue* alloc_unbound_pwq(workqueue* wq, const workqueue_attrs* attrs)
{
    worker_pool* pool = get_unbound_pool(attrs);
    if (!pool)
        return nullptr;
    auto* pwq = static_cast<pool_workqueue*>(kmem_cache_zalloc(pwq_cache, GFP_KERNEL));
    if (!pwq) {
        put_unbound_pool(pool);
        return nullptr;
    }
    init_pwq(pwq, wq, pool);
    return pwq;
}

void put_pwq_unlocked(pool_workqueue* pwq)
{
    if (!pwq)
        return;
    irq_save_guard irq;
    put_pwq(pwq);
}

// Runs on system_wq when the last reference of an unbound pool workqueue went.
void pwq_unbound_release_workfn(work_item* work)
{
    pool_workqueue* pwq = container_of(work, &pool_workqueue::unbound_release_work);
    workqueue* wq = pwq->wq;
    worker_pool* pool = pwq->pool;
    bool is_last = false;
    if (!list_empty(&pwq->pwqs_node)) {
        if (WARN_ON_ONCE(!(wq->flags & WQ_UNBOUND)))
            return;
        mutex_lock(&wq->mutex);
        list_unlink_rcu(&pwq->pwqs_node);
        is_last = list_empty(&wq->pwqs);
        mutex_unlock(&wq->mutex);
    }
    mutex_lock(&wq_pool_mutex);
    put_unbound_pool(pool);
    mutex_unlock(&wq_pool_mutex);
    call_rcu(&pwq->rcu, rcu_free_pwq);
    if (is_last)
        call_rcu(&wq->rcu, rcu_free_wq);
}

// ---- applying attributes ----

struct apply_wqattrs_ctx {
    workqueue* wq;
    workqueue_attrs* attrs;  // the caller's, ANDed with the possible CPUs
    pool_workqueue* dfl_pwq;
    pool_workqueue* pwq_tbl;  // the node-0 entry
};

void apply_wqattrs_cleanup(apply_wqattrs_ctx* ctx)
{
    put_pwq_unlocked(ctx->pwq_tbl);
    put_pwq_unlocked(ctx->dfl_pwq);
    free_workqueue_attrs(ctx->attrs);
}

// wq_pool_mutex held; 0 or -ENOMEM with nothing left obtained.
int apply_wqattrs_prepare(apply_wqattrs_ctx* ctx, workqueue* wq, const workqueue_attrs* attrs)
{
    *ctx = {wq, nullptr, nullptr, nullptr};
    workqueue_attrs* new_attrs = alloc_workqueue_attrs();
    workqueue_attrs* tmp_attrs = alloc_workqueue_attrs();
    if (!new_attrs || !tmp_attrs)
        goto fail;
    copy_workqueue_attrs(new_attrs, attrs);
    new_attrs->cpumask &= wq_unbound_cpumask;
    if (!new_attrs->cpumask)
        new_attrs->cpumask = wq_unbound_cpumask;
    copy_workqueue_attrs(tmp_attrs, new_attrs);
    ctx->dfl_pwq = alloc_unbound_pwq(wq, new_attrs);
    if (!ctx->dfl_pwq)
        goto fail;
    // One memory node: its entry is the default pool workqueue.
    ctx->dfl_pwq->refcnt++;
    ctx->pwq_tbl = ctx->dfl_pwq;
    copy_workqueue_attrs(new_attrs, attrs);
    new_attrs->cpumask &= cpu_possible_mask[0];
    ctx->attrs = new_attrs;
    free_workqueue_attrs(tmp_attrs);
    return 0;
fail:
    free_workqueue_attrs(tmp_attrs);
    free_workqueue_attrs(new_attrs);
    apply_wqattrs_cleanup(ctx);
    *ctx = {};
    return -ENOMEM;
}

void apply_wqattrs_commit(apply_wqattrs_ctx* ctx)
{
    workqueue* wq = ctx->wq;
    mutex_guard m(&wq->mutex);
    copy_workqueue_attrs(wq->unbound_attrs, ctx->attrs);
    link_pwq(ctx->pwq_tbl);
    pool_workqueue* old = wq->numa_pwq_tbl[0];
    WRITE_ONCE(wq->numa_pwq_tbl[0], ctx->pwq_tbl);
    ctx->pwq_tbl = old;
    link_pwq(ctx->dfl_pwq);
    pool_workqueue* old_dfl = wq->dfl_pwq;
    wq->dfl_pwq = ctx->dfl_pwq;
    ctx->dfl_pwq = old_dfl;
}

int apply_workqueue_attrs_locked(workqueue* wq, const workqueue_attrs* attrs)
{
    if (WARN_ON(!(wq->flags & WQ_UNBOUND)))
        return -EINVAL;
    if (!list_empty(&wq->pwqs)) {
        if (WARN_ON(wq->flags & __WQ_ORDERED_EXPLICIT))
            return -EINVAL;
        wq->flags &= ~__WQ_ORDERED;
    }
    apply_wqattrs_ctx ctx;
    if (apply_wqattrs_prepare(&ctx, wq, attrs))
        return -ENOMEM;
    apply_wqattrs_commit(&ctx);
    apply_wqattrs_cleanup(&ctx);
    return 0;
}

int alloc_and_link_pwqs(workqueue* wq)
{
    bool highpri = wq->flags & WQ_HIGHPRI;
    if (!(wq->flags & WQ_UNBOUND)) {
        wq->cpu_pwqs = static_cast<pool_workqueue*>(kmem_cache_zalloc(pwq_cache, GFP_KERNEL));
        if (!wq->cpu_pwqs)
            return -ENOMEM;
        init_pwq(wq->cpu_pwqs, wq, &cpu_worker_pools[highpri]);
        mutex_guard m(&wq->mutex);
        link_pwq(wq->cpu_pwqs);
        return 0;
    }
    mutex_guard p(&wq_pool_mutex);
    if (wq->flags & __WQ_ORDERED) {
        int ret = apply_workqueue_attrs_locked(wq, ordered_wq_attrs[highpri]);
        WARN(!ret && (wq->pwqs.next != &wq->dfl_pwq->pwqs_node || wq->pwqs.prev != &wq->dfl_pwq->pwqs_node),
             "ordering guarantee broken for workqueue %s\n", wq->name);
        return ret;
    }
    return apply_workqueue_attrs_locked(wq, unbound_std_wq_attrs[highpri]);
}

}  // namespace

int wq_apply_attrs(workqueue* wq, const workqueue_attrs* attrs)
{
    mutex_guard p(&wq_pool_mutex);
    return apply_workqueue_attrs_locked(wq, attrs);
}

workqueue* alloc_workqueue(const char* fmt, unsigned flags, int max_active, ...)
{
    if ((flags & WQ_UNBOUND) && max_active == 1)
        flags |= __WQ_ORDERED;
    if ((flags & WQ_POWER_EFFICIENT) && wq_power_efficient)
        flags |= WQ_UNBOUND;

    // With one memory node the node table is one pointer, kept in every record.
    auto* wq = static_cast<workqueue*>(kzalloc(sizeof(workqueue), GFP_KERNEL));
    if (!wq)
        return nullptr;
    if (flags & WQ_UNBOUND) {
        wq->unbound_attrs = alloc_workqueue_attrs();
        if (!wq->unbound_attrs) {
            kfree(wq);
            return nullptr;
        }
    }

    va_list args;
    va_start(args, max_active);
    vsnprintf(wq->name, sizeof(wq->name), fmt, args);
    va_end(args);

    max_active = max_active ? max_active : WQ_DFL_ACTIVE;
    max_active = clamp_max_active(max_active, flags, wq->name);
    wq->flags = flags;
    wq->saved_max_active = max_active;
    __mutex_init(&wq->mutex, "&wq->mutex", nullptr);
    atomic_set(&wq->nr_pwqs_to_flush, 0);
    list_init(&wq->pwqs);
    list_init(&wq->flusher_queue);
    list_init(&wq->flusher_overflow);
    list_init(&wq->maydays);
    list_init(&wq->list);

    if (alloc_and_link_pwqs(wq) < 0) {
        if (wq->cpu_pwqs)
            kmem_cache_free(pwq_cache, wq->cpu_pwqs);
        free_workqueue_attrs(wq->unbound_attrs);
        kfree(wq);
        return nullptr;
    }

    if ((wq_online && init_rescuer(wq) < 0) || ((wq->flags & WQ_SYSFS) && workqueue_sysfs_register(wq))) {
        destroy_workqueue(wq);
        return nullptr;
    }

    mutex_guard p(&wq_pool_mutex);
    {
        mutex_guard m(&wq->mutex);
        for (pool_workqueue* pwq : list_entries(&wq->pwqs, &pool_workqueue::pwqs_node))
            pwq_adjust_max_active(pwq);
    }
    list_push_back_rcu(&wq->list, &workqueues);
    return wq;
}

namespace {
bool pwq_busy(pool_workqueue* pwq)
{
    for (int i = 0; i < WORK_NR_COLORS; i++)
        if (pwq->nr_in_flight[i])
            return true;
    if (pwq != pwq->wq->dfl_pwq && pwq->refcnt > 1)
        return true;
    return pwq->nr_active || !list_empty(&pwq->inactive_works);
}
}  // namespace

void destroy_workqueue(workqueue* wq)
{
    workqueue_sysfs_unregister(wq);
    drain_workqueue(wq);

    if (wq->rescuer) {
        worker* rescuer = wq->rescuer;
        {
            irq_save_guard irq;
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
                busy = pwq_busy(pwq);
            }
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
        mutex_guard p(&wq_pool_mutex);
        list_unlink_rcu(&wq->list);
    }

    if (!(wq->flags & WQ_UNBOUND)) {
        call_rcu(&wq->rcu, rcu_free_wq);
        return;
    }
    // The last release frees the workqueue.
    pool_workqueue* pwq = wq->numa_pwq_tbl[0];
    WRITE_ONCE(wq->numa_pwq_tbl[0], nullptr);
    put_pwq_unlocked(pwq);
    pwq = wq->dfl_pwq;
    wq->dfl_pwq = nullptr;
    put_pwq_unlocked(pwq);
}

void workqueue_set_max_active(workqueue* wq, int max_active)
{
    if (WARN_ON(wq->flags & __WQ_ORDERED_EXPLICIT))
        return;
    max_active = clamp_max_active(max_active, wq->flags, wq->name);
    mutex_guard m(&wq->mutex);
    wq->flags &= ~__WQ_ORDERED;
    wq->saved_max_active = max_active;
    for (pool_workqueue* pwq : list_entries(&wq->pwqs, &pool_workqueue::pwqs_node))
        pwq_adjust_max_active(pwq);
}

int wq_set_unbound_cpumask(unsigned long cpumask)
{
    cpumask &= cpu_possible_mask[0];
    if (!cpumask)
        return -EINVAL;
    mutex_guard p(&wq_pool_mutex);
    if (cpumask == wq_unbound_cpumask)
        return 0;
    unsigned long saved = wq_unbound_cpumask;
    wq_unbound_cpumask = cpumask;

    // Prepare every unbound workqueue first, so that a failure changes nothing.
    int count = 0;
    for (workqueue* wq : list_entries(&workqueues, &workqueue::list))
        if ((wq->flags & WQ_UNBOUND) && !(wq->flags & __WQ_ORDERED))
            count++;
    auto* ctxs = static_cast<apply_wqattrs_ctx*>(kcalloc(count ? count : 1, sizeof(apply_wqattrs_ctx),
                                                         GFP_KERNEL));
    int ret = ctxs ? 0 : -ENOMEM;
    int n = 0;
    for (workqueue* wq : list_entries(&workqueues, &workqueue::list)) {
        if (ret || !(wq->flags & WQ_UNBOUND) || (wq->flags & __WQ_ORDERED))
            continue;
        if (apply_wqattrs_prepare(&ctxs[n], wq, wq->unbound_attrs))
            ret = -ENOMEM;
        else
            n++;
    }
    for (int i = 0; i < n; i++) {
        if (!ret)
            apply_wqattrs_commit(&ctxs[i]);
        apply_wqattrs_cleanup(&ctxs[i]);
    }
    kfree(ctxs);
    if (ret)
        wq_unbound_cpumask = saved;
    return ret;
}

// ---- the busy-state dump ----

namespace {

void pr_cont_work(bool comma, work_item* work)
{
    if (work_is_barrier(work)) {
        task_struct* task = wq_barrier_task(work);
        pr_cont("%s BAR(%d)", comma ? "," : "", task ? task->pid : 0);
    } else {
        pr_cont("%s %ps", comma ? "," : "", reinterpret_cast<void*>(work->func));
    }
}

void show_pwq(pool_workqueue* pwq)
{
    worker_pool* pool = pwq->pool;
    pr_info("  pwq %d:", pool->id);
    pr_cont_pool_info(pool);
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
                    pr_cont_work(c2, work);
                    c2 = !(atomic_read(&work->data) & WORK_STRUCT_LINKED);
                }
                comma = true;
            }
        }
        pr_cont("\n");
    }

    bool has_pending = false;
    for (work_item* work : list_entries(&pool->worklist, &work_item::entry))
        if (get_work_pwq(work) == pwq)
            has_pending = true;
    if (has_pending) {
        bool comma = false;
        pr_info("    pending:");
        for (work_item* work : list_entries(&pool->worklist, &work_item::entry)) {
            if (get_work_pwq(work) != pwq)
                continue;
            pr_cont_work(comma, work);
            comma = !(atomic_read(&work->data) & WORK_STRUCT_LINKED);
        }
        pr_cont("\n");
    }

    if (!list_empty(&pwq->inactive_works)) {
        bool comma = false;
        pr_info("    delayed:");
        for (work_item* work : list_entries(&pwq->inactive_works, &work_item::entry)) {
            pr_cont_work(comma, work);
            comma = !(atomic_read(&work->data) & WORK_STRUCT_LINKED);
        }
        pr_cont("\n");
    }
}

int show_pool(int id, void* p, void*)
{
    auto* pool = static_cast<worker_pool*>(p);
    irq_save_guard irq;
    if (pool->nr_workers == pool->nr_idle)
        return 0;
    pr_info("pool %d:", pool->id);
    pr_cont_pool_info(pool);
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
            if (pwq->nr_active || !list_empty(&pwq->inactive_works)) {
                idle = false;
                break;
            }
        }
        if (idle)
            continue;
        pr_info("workqueue %s: flags=0x%x\n", wq->name, wq->flags);
        for (pool_workqueue* pwq : list_entries_rcu(&wq->pwqs, &pool_workqueue::pwqs_node)) {
            irq_save_guard irq;
            if (pwq->nr_active || !list_empty(&pwq->inactive_works))
                show_pwq(pwq);
        }
    }
    idr_for_each(&worker_pool_idr, show_pool, nullptr);
    rcu_read_unlock();
}

// ---- start-up ----

void workqueue_setup_early()
{
    wq_unbound_cpumask = cpu_possible_mask[0];
    pwq_cache = kmem_cache_create("pool_workqueue", sizeof(pool_workqueue), alignof(pool_workqueue),
                                  SLAB_PANIC, nullptr);
    for (int i = 0; i < 2; i++) {
        worker_pool* pool = &cpu_worker_pools[i];
        BUG_ON(init_worker_pool(pool));
        pool->cpu = 0;
        pool->attrs->cpumask = 1;
        pool->attrs->nice = std_nice[i];
        pool->node = -1;
        mutex_guard p(&wq_pool_mutex);
        BUG_ON(worker_pool_assign_id(pool));
    }
    for (int i = 0; i < 2; i++) {
        workqueue_attrs* attrs = alloc_workqueue_attrs();
        BUG_ON(!attrs);
        attrs->nice = std_nice[i];
        unbound_std_wq_attrs[i] = attrs;
        attrs = alloc_workqueue_attrs();
        BUG_ON(!attrs);
        attrs->nice = std_nice[i];
        attrs->no_numa = true;
        ordered_wq_attrs[i] = attrs;
    }
    system_wq = alloc_workqueue("events", 0, 0);
    system_highpri_wq = alloc_workqueue("events_highpri", WQ_HIGHPRI, 0);
    system_long_wq = alloc_workqueue("events_long", 0, 0);
    system_unbound_wq = alloc_workqueue("events_unbound", WQ_UNBOUND, WQ_MAX_ACTIVE);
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
        mutex_guard p(&wq_pool_mutex);
        for (workqueue* wq : list_entries(&workqueues, &workqueue::list))
            WARN(init_rescuer(wq), "workqueue: failed to create early rescuer for %s", wq->name);
    }
    for (worker_pool& pool : cpu_worker_pools) {
        {
            irq_save_guard irq;
            pool.flags &= ~POOL_DISASSOCIATED;
        }
        BUG_ON(!create_worker(&pool));
    }
    for (hlist_head& bucket : unbound_pool_hash)
        for (worker_pool* pool : hlist_entries(&bucket, &worker_pool::hash_node))
            BUG_ON(!create_worker(pool));
    WRITE_ONCE(wq_online, true);
}

#ifdef VARNU_HOST
extern bool wq_host_inline;

void workqueue_host_setup()
{
    // The start routine sets the id allocator's nodes up first.
    radix_tree_cache_init();
    if (!system_wq)
        workqueue_setup_early();
    wq_host_inline = true;
}

void workqueue_host_reset()
{
    // Every workqueue but system_wq first: their releases run on system_wq.
    for (;;) {
        workqueue* victim = nullptr;
        {
            mutex_guard p(&wq_pool_mutex);
            for (workqueue* wq : list_entries(&workqueues, &workqueue::list))
                if (wq != system_wq)
                    victim = wq;
        }
        if (!victim)
            break;
        destroy_workqueue(victim);
    }
    if (system_wq)
        destroy_workqueue(system_wq);
    rcu_barrier();
    mutex_lock(&wq_pool_mutex);
    for (worker_pool& pool : cpu_worker_pools) {
        idr_remove(&worker_pool_idr, unsigned(pool.id));
        stop_pool_workers(&pool);
        ida_destroy(&pool.worker_ida);
        kfree(pool.attrs);
        pool.attrs = nullptr;
    }
    mutex_unlock(&wq_pool_mutex);
    rcu_barrier();
    WARN_ON(!idr_is_empty(&worker_pool_idr));
    idr_destroy(&worker_pool_idr);
    for (int i = 0; i < 2; i++) {
        free_workqueue_attrs(unbound_std_wq_attrs[i]);
        free_workqueue_attrs(ordered_wq_attrs[i]);
        unbound_std_wq_attrs[i] = ordered_wq_attrs[i] = nullptr;
    }
    kmem_cache_destroy(pwq_cache);
    pwq_cache = nullptr;
    system_wq = system_highpri_wq = system_long_wq = system_unbound_wq = nullptr;
    system_freezable_wq = system_power_efficient_wq = system_freezable_power_efficient_wq = nullptr;
    list_init(&workqueues);
    wq_online = false;
    wq_host_inline = false;
    wq_debug_force_rr_cpu = false;
    wq_power_efficient = false;
}

void workqueue_host_run_pending()
{
    if (!system_wq)
        return;
    // A stand-in worker of each pool in turn, until no pool has anything left; it is not
    // counted as running and is never put on a pool list.
    for (bool ran = true; ran;) {
        ran = false;
        auto visit = [&](worker_pool* pool) {
            worker w = {};
            list_init(&w.scheduled);
            list_init(&w.node);
            w.task = current;
            w.pool = pool;
            w.flags = WORKER_PREP;
            local_irq_disable();
            while (!list_empty(&pool->worklist)) {
                work_item* work = list_first_entry(&pool->worklist, &work_item::entry);
                process_one_work(&w, work);
                if (!list_empty(&w.scheduled))
                    process_scheduled_works(&w);
                ran = true;
            }
            local_irq_enable();
        };
        for (worker_pool& pool : cpu_worker_pools)
            visit(&pool);
        for (hlist_head& bucket : unbound_pool_hash)
            for (worker_pool* pool : hlist_entries(&bucket, &worker_pool::hash_node))
                visit(pool);
    }
}
#endif

}  // namespace varnu
