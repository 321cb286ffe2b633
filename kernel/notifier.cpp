// Notifier chains, and the die chain the trap and oops code calls.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/notifier.h>
#include <varnu/rcupdate.h>
#include <varnu/start.h>
#include <varnu/vmalloc.h>

namespace varnu {

namespace {

// Equal priorities keep their registration order: the walk stops only before a block of
// strictly lower priority.
int chain_insert(notifier_block** nl, notifier_block* n, bool report_double)
{
    while (*nl) {
        if (unlikely(*nl == n)) {
            WARN(report_double, "double register detected");
            return 0;
        }
        if (n->priority > (*nl)->priority)
            break;
        nl = &(*nl)->next;
    }
    n->next = *nl;
    // Readers of atomic and SRCU chains walk without the writer's lock: the block is complete
    // before it becomes reachable.
    smp_store_release(nl, n);
    return 0;
}

int chain_remove(notifier_block** nl, notifier_block* n)
{
    for (; *nl; nl = &(*nl)->next) {
        if (*nl == n) {
            smp_store_release(nl, n->next);
            return 0;
        }
    }
    return -ENOENT;
}

int chain_call(notifier_block** nl, unsigned long val, void* v, int nr_to_call, int* nr_calls)
{
    int ret = NOTIFY_DONE;
    notifier_block* nb = smp_load_acquire(nl);
    while (nb && nr_to_call) {
        // Taken before the call, so that a listener may unregister itself.
        notifier_block* next = smp_load_acquire(&nb->next);
        ret = nb->notifier_call(nb, val, v);
        if (nr_calls)
            (*nr_calls)++;
        if (ret & NOTIFY_STOP_MASK)
            break;
        nb = next;
        nr_to_call--;
    }
    return ret;
}

// Until the scheduler runs there is only the boot thread, and the semaphores and mutexes
// may not be usable yet.
bool booting() { return system_state == SYSTEM_BOOTING; }

ATOMIC_NOTIFIER_HEAD(die_chain);

}  // namespace

// ---- atomic chains ----

int atomic_notifier_chain_register(notifier_head_atomic* nh, notifier_block* nb)
{
    irq_save_guard irq;
    return chain_insert(&nh->head, nb, true);
}

int atomic_notifier_chain_unregister(notifier_head_atomic* nh, notifier_block* nb)
{
    int ret;
    {
        irq_save_guard irq;
        ret = chain_remove(&nh->head, nb);
    }
    // A caller may still be walking through the block.
    synchronize_rcu();
    return ret;
}

int __atomic_notifier_call_chain(notifier_head_atomic* nh, unsigned long val, void* v,
                                 int nr_to_call, int* nr_calls)
{
    rcu_read_lock();
    int ret = chain_call(&nh->head, val, v, nr_to_call, nr_calls);
    rcu_read_unlock();
    return ret;
}

int atomic_notifier_call_chain(notifier_head_atomic* nh, unsigned long val, void* v)
{
    return __atomic_notifier_call_chain(nh, val, v, -1, nullptr);
}

// ---- blocking chains ----

namespace {

int blocking_insert(notifier_head_blocking* nh, notifier_block* nb, bool report_double)
{
    if (booting())
        return chain_insert(&nh->head, nb, report_double);
    rwsem_write_guard g(&nh->rwsem);
    return chain_insert(&nh->head, nb, report_double);
}

}  // namespace

int blocking_notifier_chain_register(notifier_head_blocking* nh, notifier_block* nb)
{
    return blocking_insert(nh, nb, true);
}

int blocking_notifier_chain_cond_register(notifier_head_blocking* nh, notifier_block* nb)
{
    return blocking_insert(nh, nb, false);
}

int blocking_notifier_chain_unregister(notifier_head_blocking* nh, notifier_block* nb)
{
    if (booting())
        return chain_remove(&nh->head, nb);
    rwsem_write_guard g(&nh->rwsem);
    return chain_remove(&nh->head, nb);
}

int __blocking_notifier_call_chain(notifier_head_blocking* nh, unsigned long val, void* v,
                                   int nr_to_call, int* nr_calls)
{
    // An empty chain needs no lock: a listener being added concurrently may or may not be
    // called, as with any event sent just before its registration.
    if (!smp_load_acquire(&nh->head))
        return NOTIFY_DONE;
    rwsem_read_guard g(&nh->rwsem);
    return chain_call(&nh->head, val, v, nr_to_call, nr_calls);
}

int blocking_notifier_call_chain(notifier_head_blocking* nh, unsigned long val, void* v)
{
    return __blocking_notifier_call_chain(nh, val, v, -1, nullptr);
}

// ---- raw chains ----

int raw_notifier_chain_register(notifier_head_raw* nh, notifier_block* nb)
{
    return chain_insert(&nh->head, nb, true);
}

int raw_notifier_chain_unregister(notifier_head_raw* nh, notifier_block* nb)
{
    return chain_remove(&nh->head, nb);
}

int __raw_notifier_call_chain(notifier_head_raw* nh, unsigned long val, void* v, int nr_to_call,
                              int* nr_calls)
{
    return chain_call(&nh->head, val, v, nr_to_call, nr_calls);
}

int raw_notifier_call_chain(notifier_head_raw* nh, unsigned long val, void* v)
{
    return __raw_notifier_call_chain(nh, val, v, -1, nullptr);
}

// ---- SRCU chains ----

void srcu_init_notifier_head(notifier_head_srcu* nh)
{
    __mutex_init(&nh->mutex, "&nh->mutex", nullptr);
    if (init_srcu_struct(&nh->srcu) < 0)
        BUG();
    nh->head = nullptr;
}

int srcu_notifier_chain_register(notifier_head_srcu* nh, notifier_block* nb)
{
    if (booting())
        return chain_insert(&nh->head, nb, true);
    mutex_guard m(&nh->mutex);
    return chain_insert(&nh->head, nb, true);
}

int srcu_notifier_chain_unregister(notifier_head_srcu* nh, notifier_block* nb)
{
    if (booting())
        return chain_remove(&nh->head, nb);
    int ret;
    {
        mutex_guard m(&nh->mutex);
        ret = chain_remove(&nh->head, nb);
    }
    // Readers may sleep inside a listener; the block is free once they have left.
    synchronize_srcu(&nh->srcu);
    return ret;
}

int __srcu_notifier_call_chain(notifier_head_srcu* nh, unsigned long val, void* v,
                               int nr_to_call, int* nr_calls)
{
    int idx = srcu_read_lock(&nh->srcu);
    int ret = chain_call(&nh->head, val, v, nr_to_call, nr_calls);
    srcu_read_unlock(&nh->srcu, idx);
    return ret;
}

int srcu_notifier_call_chain(notifier_head_srcu* nh, unsigned long val, void* v)
{
    return __srcu_notifier_call_chain(nh, val, v, -1, nullptr);
}

// ---- the die chain ----

int die_notifier_call(unsigned long val, const char* str, exception_regs* regs, s32 err,
                      s32 trap, s32 sig)
{
    die_event_args args = {regs, str, err, trap, sig};
    return atomic_notifier_call_chain(&die_chain, val, &args);
}

int register_die_notifier(notifier_block* nb)
{
    vmalloc_sync_page_tables();
    return atomic_notifier_chain_register(&die_chain, nb);
}

int unregister_die_notifier(notifier_block* nb)
{
    return atomic_notifier_chain_unregister(&die_chain, nb);
}

}  // namespace varnu
