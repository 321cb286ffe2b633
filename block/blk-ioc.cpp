// I/O contexts: a task's I/O priority and the records an I/O scheduler keeps for the task on
// each request queue (icq).
//
// Locking: the counts are atomic; a task's io_context pointer changes under the task's lock;
// a context's tree and list and a queue's icq_list change with the queue lock held and
// interrupts disabled, and are read under RCU, so a destroyed icq is freed only after a grace
// period. A context's release work runs in a worker and may sleep between records.
#include <varnu/iocontext.h>

#include <uapi/varnu/clone.h>
#include <varnu/blkdev.h>
#include <varnu/bug.h>
#include <varnu/elevator.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/ioprio.h>
#include <varnu/irqflags.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>

namespace varnu {

namespace {

kmem_cache* iocontext_cachep;

void icq_free_rcu(rcu_head* head)
{
    icq* ic = container_of(head, &icq::rcu);
    kmem_cache_free(ic->cache, ic);
}

elevator_type* icq_elevator(const icq* ic)
{
    elevator_queue* eq = ic->q->elevator;
    return eq ? eq->type : nullptr;
}

// Runs the scheduler's exit operation once per record.
void icq_exit(icq* ic)
{
    if (ic->flags & ICQ_EXITED)
        return;
    elevator_type* et = icq_elevator(ic);
    if (et && et->ops.icq_exit)
        et->ops.icq_exit(ic);
    ic->flags |= ICQ_EXITED;
}

// Unlinks a record from its context and queue and frees it after a grace period; called
// with the queue lock held and interrupts disabled.
void icq_destroy(icq* ic)
{
    io_context* ioc = ic->ioc;
    request_queue* q = ic->q;
    elevator_type* et = icq_elevator(ic);
    (void)radix_tree_delete(&ioc->icq_tree, u32(q->id));
    hlist_unlink_init(&ic->ioc_node);
    list_unlink_init(&ic->q_node);
    // A lookup under RCU may still see the hint; it must not be handed out again.
    if (rcu_dereference_protected(ioc->icq_hint) == ic)
        rcu_assign_pointer(ioc->icq_hint, static_cast<icq*>(nullptr));
    icq_exit(ic);
    ic->flags |= ICQ_DESTROYED;
    ic->cache = et ? et->icq_cache : nullptr;
    if (ic->cache)
        call_rcu(&ic->rcu, icq_free_rcu);
}

void icq_destroy_locked(icq* ic)
{
    spin_lock_guard g(&ic->q->queue_lock);
    icq_destroy(ic);
}

// The records still linked at the last put: destroyed here, then the context goes.
void ioc_release_fn(work_item* work)
{
    io_context* ioc = container_of(work, &io_context::release_work);
    for (;;) {
        irq_save_guard irq;
        if (hlist_is_empty(&ioc->icq_list))
            break;
        icq_destroy_locked(container_of(ioc->icq_list.first, &icq::ioc_node));
    }
    kmem_cache_free(iocontext_cachep, ioc);
}

void ioc_check_live(io_context* ioc)
{
    BUG_ON(atomic_read(&ioc->refcount) <= 0);
}

void ioc_init(io_context* ioc)
{
    atomic_set(&ioc->refcount, 1L);
    atomic_set(&ioc->active_ref, 1);
    atomic_set(&ioc->nr_tasks, 1);
    INIT_RADIX_TREE(&ioc->icq_tree, GFP_ATOMIC);
    hlist_init(&ioc->icq_list);
    INIT_WORK(&ioc->release_work, ioc_release_fn);
}

}  // namespace

int block_ioc_cache_init()
{
    iocontext_cachep = kmem_cache_create("blkdev_ioc", sizeof(io_context), 0, SLAB_PANIC, nullptr);
    return 0;
}
subsys_initcall(block_ioc_cache_init);

void io_context_get(io_context* ioc)
{
    ioc_check_live(ioc);
    atomic_inc(&ioc->refcount);
}

void io_context_share(io_context* ioc)
{
    io_context_get(ioc);
    atomic_inc(&ioc->active_ref);
    atomic_inc(&ioc->nr_tasks);
}

void io_context_put(io_context* ioc)
{
    if (!ioc)
        return;
    ioc_check_live(ioc);
    if (!atomic_dec_and_test(&ioc->refcount))
        return;
    bool free_now;
    {
        irq_save_guard irq;
        free_now = hlist_is_empty(&ioc->icq_list);
        if (!free_now)
            queue_work(system_power_efficient_wq, &ioc->release_work);
    }
    if (free_now)
        kmem_cache_free(iocontext_cachep, ioc);
}

void io_context_put_active(io_context* ioc)
{
    if (atomic_dec_and_test(&ioc->active_ref)) {
        irq_save_guard irq;
        for (icq* ic : hlist_entries(&ioc->icq_list, &icq::ioc_node))
            icq_exit(ic);
    }
    io_context_put(ioc);
}

void task_io_context_exit(task_struct* task)
{
    io_context* ioc;
    {
        spin_lock_guard g(&task->alloc_lock);
        ioc = task->io_context;
        task->io_context = nullptr;
    }
    if (!ioc)
        return;
    atomic_dec(&ioc->nr_tasks);
    io_context_put_active(ioc);
}

int task_io_context_create(task_struct* task, gfp_t gfp, int node)
{
    auto* ioc = static_cast<io_context*>(kmem_cache_zalloc(iocontext_cachep, gfp));
    if (!ioc)
        return -ENOMEM;
    ioc_init(ioc);
    bool have;
    {
        // An exiting task has passed its context's release: it must not get a new one.
        spin_lock_guard g(&task->alloc_lock);
        if (!task->io_context && (task == current || !(task->flags & PF_EXITING))) {
            task->io_context = ioc;
            ioc = nullptr;
        }
        have = task->io_context != nullptr;
    }
    if (ioc)
        kmem_cache_free(iocontext_cachep, ioc);
    return have ? 0 : -EBUSY;
}

io_context* task_io_context_get(task_struct* task, gfp_t gfp, int node)
{
    for (;;) {
        {
            spin_lock_guard g(&task->alloc_lock);
            if (io_context* ioc = task->io_context) {
                io_context_get(ioc);
                return ioc;
            }
        }
        if (task_io_context_create(task, gfp, node))
            return nullptr;
    }
}

int task_io_context_fork(u64 clone_flags, task_struct* child)
{
    io_context* ioc = current->io_context;
    if (!ioc)
        return 0;
    if (clone_flags & CLONE_IO) {
        io_context_share(ioc);
        child->io_context = ioc;
        return 0;
    }
    if (!(ioc->ioprio >> IOPRIO_CLASS_SHIFT))
        return 0;
    io_context* own = task_io_context_get(child, GFP_KERNEL, -1);
    if (!own)
        return -ENOMEM;
    own->ioprio = ioc->ioprio;
    io_context_put(own);
    return 0;
}

icq* ioc_lookup_icq(io_context* ioc, request_queue* q)
{
    rcu_read_lock();
    icq* ic = rcu_dereference(ioc->icq_hint);
    if (!ic || ic->q != q) {
        ic = static_cast<icq*>(radix_tree_lookup(&ioc->icq_tree, u32(q->id)));
        if (ic && ic->q == q)
            rcu_assign_pointer(ioc->icq_hint, ic);
        else
            ic = nullptr;
    }
    rcu_read_unlock();
    return ic;
}

icq* icq_create(io_context* ioc, request_queue* q, gfp_t gfp)
{
    elevator_type* et = q->elevator ? q->elevator->type : nullptr;
    if (!et || !et->icq_cache)
        return nullptr;
    auto* ic = static_cast<icq*>(kmem_cache_zalloc(et->icq_cache, gfp));
    if (!ic)
        return nullptr;
    if (radix_tree_maybe_preload(gfp)) {
        kmem_cache_free(et->icq_cache, ic);
        return nullptr;
    }
    ic->ioc = ioc;
    ic->q = q;
    list_init(&ic->q_node);
    hlist_link_init(&ic->ioc_node);

    icq* ret;
    {
        spin_lock_irqsave_guard g(&q->queue_lock);
        if (!radix_tree_insert(&ioc->icq_tree, u32(q->id), ic)) {
            hlist_push_front(&ic->ioc_node, &ioc->icq_list);
            list_push_back(&ic->q_node, &q->icq_list);
            if (et->ops.icq_init)
                et->ops.icq_init(ic);
            ret = ic;
        } else {
            // Another path linked one first.
            kmem_cache_free(et->icq_cache, ic);
            ret = ioc_lookup_icq(ioc, q);
            if (!ret)
                pr_err("cfq: icq link failed!\n");
        }
    }
    radix_tree_preload_end();
    return ret;
}

void queue_release_icqs(request_queue* q)
{
    list_head icqs;
    list_init(&icqs);
    {
        spin_lock_irqsave_guard g(&q->queue_lock);
        list_join_back_init(&q->icq_list, &icqs);
    }
    // A context's release work may destroy a record first: it unlinks it from this list.
    for (;;) {
        irq_save_guard irq;
        if (list_empty(&icqs))
            break;
        icq* ic = list_first_entry(&icqs, &icq::q_node);
        spin_lock_guard g(&q->queue_lock);
        if (!(ic->flags & ICQ_DESTROYED))
            icq_destroy(ic);
        else
            list_unlink_init(&ic->q_node);
    }
}

}  // namespace varnu
