// The workqueue's creation and start-up with the host tests' hooks (host_hooks.h): the system
// workqueues set up for tests that run no worker threads, whose flushes and cancels then run
// every queued item in the caller's context (asm/test_taps.h); and everything torn down again
// for the workqueue's own tests.
#include "kernel/workqueue_create.cpp"

#include <asm/test_taps.h>

#include <host_hooks.h>

namespace varnu {

namespace {

// Set by workqueue_host_setup: flushes and cancels run the queued items first.
bool wq_host_inline;
// The stand-in workers of workqueue_host_run_pending, newest first, linked by their node;
// current_worker finds the caller's there. Interrupts masked.
list_head wq_host_standins = list_head_init(wq_host_standins);

}  // namespace

bool tap_work_flush()
{
    if (!wq_host_inline)
        return false;
    workqueue_host_run_pending();
    return true;
}

worker* tap_standin_worker(task_struct* task)
{
    // The innermost stand-in worker of this task is first on the list.
    irq_save_guard irq;
    for (worker* w : list_entries(&wq_host_standins, &worker::node))
        if (w->task == task)
            return w;
    return nullptr;
}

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
            mutex_guard p(&wq_pools_mutex);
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
    mutex_lock(&wq_pools_mutex);
    for (worker_pool& pool : wq_standard_pools) {
        idr_remove(&wq_pool_ids, unsigned(pool.id));
        pool_stop_workers(&pool);
        ida_destroy(&pool.worker_ida);
        kfree(pool.attrs);
        pool.attrs = nullptr;
    }
    mutex_unlock(&wq_pools_mutex);
    rcu_barrier();
    WARN_ON(!idr_is_empty(&wq_pool_ids));
    idr_destroy(&wq_pool_ids);
    for (int i = 0; i < 2; i++) {
        attrs_free(unbound_attrs_std[i]);
        attrs_free(ordered_attrs_std[i]);
        unbound_attrs_std[i] = ordered_attrs_std[i] = nullptr;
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
    // counted as running and is never put on a pool list, only on the stand-in list, so that
    // the items it runs see it as the current worker.
    for (bool ran = true; ran;) {
        ran = false;
        auto visit = [&](worker_pool* pool) {
            worker w = {};
            list_init(&w.scheduled);
            list_init(&w.node);
            w.task = current;
            w.pool = pool;
            w.flags = WORKER_PREPARING;
            local_irq_disable();
            list_push_front(&w.node, &wq_host_standins);
            while (!list_empty(&pool->worklist)) {
                work_item* work = list_first_entry(&pool->worklist, &work_item::entry);
                run_item(&w, work);
                if (!list_empty(&w.scheduled))
                    run_scheduled(&w);
                ran = true;
            }
            list_unlink(&w.node);
            local_irq_enable();
        };
        for (worker_pool& pool : wq_standard_pools)
            visit(&pool);
        for (hlist_head& bucket : unbound_pool_hash)
            for (worker_pool* pool : hlist_entries(&bucket, &worker_pool::hash_node))
                visit(pool);
    }
}

}  // namespace varnu
