// klists: nodes carry a count, so an iterator standing on a node keeps it linked (marked
// dead) until it moves on, whoever deleted it meanwhile.
#include <varnu/bug.h>
#include <varnu/irqflags.h>
#include <varnu/klist.h>
#include <varnu/sched.h>

namespace varnu {

namespace {

constexpr uintptr KNODE_DEAD = 1;

klist* knode_klist(const klist_node* n) { return reinterpret_cast<klist*>(uintptr(n->n_klist) & ~KNODE_DEAD); }
bool knode_dead(const klist_node* n) { return uintptr(n->n_klist) & KNODE_DEAD; }

void knode_set_klist(klist_node* n, klist* k)
{
    n->n_klist = k;
    // The dead flag lives in bit 0, so a klist must be at least two-byte aligned.
    WARN_ON(knode_dead(n));
}

void knode_kill(klist_node* n)
{
    WARN_ON(knode_dead(n));
    n->n_klist = reinterpret_cast<void*>(uintptr(n->n_klist) | KNODE_DEAD);
}

struct klist_remove_waiter {
    list_head list;
    klist_node* node;
    task_struct* process;
    int woken;
};

list_head klist_remove_waiters = list_head_init(klist_remove_waiters);
DEFINE_SPINLOCK(klist_remove_lock);

void add_head(klist* k, klist_node* n)
{
    spin_lock_irqsave_guard g(&k->k_lock);
    list_push_front(&n->n_node, &k->list);
}

void add_tail(klist* k, klist_node* n)
{
    spin_lock_irqsave_guard g(&k->k_lock);
    list_push_back(&n->n_node, &k->list);
}

void klist_node_init(klist* k, klist_node* n)
{
    list_init(&n->n_node);
    atomic_set(&n->n_ref, 1);
    knode_set_klist(n, k);
    if (k->get)
        k->get(n);
}

// Called with the klist's lock held.
void klist_node_release(klist_node* n)
{
    WARN_ON(!knode_dead(n));
    list_unlink(&n->n_node);
    {
        spin_lock_guard g(&klist_remove_lock);
        for (klist_remove_waiter* w :
             list_entries_safe(&klist_remove_waiters, &klist_remove_waiter::list)) {
            if (w->node != n)
                continue;
            list_unlink(&w->list);
            smp_mb();
            w->woken = 1;
            wake_up_process(w->process);
        }
    }
    n->n_klist = nullptr;
}

// Drops one reference; true when it was the last, so that the caller calls `put` after
// releasing the lock.
bool klist_dec_and_del(klist_node* n)
{
    if (!atomic_dec_and_test(&n->n_ref))
        return false;
    klist_node_release(n);
    return true;
}

void klist_put(klist_node* n, bool kill)
{
    klist* k = knode_klist(n);
    void (*put)(klist_node*) = k->put;
    bool released;
    {
        spin_lock_irqsave_guard g(&k->k_lock);
        if (kill)
            knode_kill(n);
        released = klist_dec_and_del(n);
    }
    if (released && put)
        put(n);
}

klist_node* to_klist_node(list_head* l) { return container_of(l, &klist_node::n_node); }

klist_node* klist_step(klist_iter* i, bool forward)
{
    klist* k = i->i_klist;
    void (*put)(klist_node*) = k->put;
    klist_node* last = i->i_cur;
    klist_node* prev_released = nullptr;
    klist_node* found = nullptr;
    {
        spin_lock_irqsave_guard g(&k->k_lock);
        list_head* pos;
        if (last) {
            pos = forward ? last->n_node.next : last->n_node.prev;
            if (klist_dec_and_del(last))
                prev_released = last;
        } else {
            pos = forward ? k->list.next : k->list.prev;
        }
        i->i_cur = nullptr;
        while (pos != &k->list) {
            klist_node* n = to_klist_node(pos);
            if (!knode_dead(n)) {
                atomic_inc(&n->n_ref);
                i->i_cur = found = n;
                break;
            }
            pos = forward ? pos->next : pos->prev;
        }
    }
    // The put callback may sleep or take other locks: only after the list lock is dropped.
    if (prev_released && put)
        put(prev_released);
    return found;
}

}  // namespace

void klist_init(klist* k, void (*get)(klist_node*), void (*put)(klist_node*))
{
    spin_lock_init(&k->k_lock);
    list_init(&k->list);
    k->get = get;
    k->put = put;
}

void klist_add_head(klist_node* n, klist* k)
{
    klist_node_init(k, n);
    add_head(k, n);
}

void klist_add_tail(klist_node* n, klist* k)
{
    klist_node_init(k, n);
    add_tail(k, n);
}

void klist_add_behind(klist_node* n, klist_node* pos)
{
    klist* k = knode_klist(pos);
    klist_node_init(k, n);
    spin_lock_irqsave_guard g(&k->k_lock);
    list_push_front(&n->n_node, &pos->n_node);  // after pos
}

void klist_add_before(klist_node* n, klist_node* pos)
{
    klist* k = knode_klist(pos);
    klist_node_init(k, n);
    spin_lock_irqsave_guard g(&k->k_lock);
    list_push_back(&n->n_node, &pos->n_node);  // before pos
}

void klist_del(klist_node* n) { klist_put(n, true); }

void klist_remove(klist_node* n)
{
    klist_remove_waiter waiter;
    waiter.node = n;
    waiter.process = current;
    waiter.woken = 0;
    {
        spin_lock_guard g(&klist_remove_lock);
        list_push_front(&waiter.list, &klist_remove_waiters);
    }
    klist_del(n);
    // Sleeps until the last iterator holding the node has let it go.
    for (;;) {
        WRITE_ONCE(current->state, TASK_UNINTERRUPTIBLE);
        smp_mb();
        if (smp_load_acquire(&waiter.woken))
            break;
        schedule();
    }
    WRITE_ONCE(current->state, TASK_RUNNING);
}

bool klist_node_attached(const klist_node* n) { return n->n_klist != nullptr; }

void klist_iter_init(klist* k, klist_iter* i)
{
    i->i_klist = k;
    i->i_cur = nullptr;
}

void klist_iter_init_node(klist* k, klist_iter* i, klist_node* n)
{
    i->i_klist = k;
    i->i_cur = nullptr;
    if (n && atomic_inc_not_zero(&n->n_ref))
        i->i_cur = n;
}

klist_node* klist_next(klist_iter* i) { return klist_step(i, true); }
klist_node* klist_prev(klist_iter* i) { return klist_step(i, false); }

void klist_iter_exit(klist_iter* i)
{
    if (i->i_cur) {
        klist_put(i->i_cur, false);
        i->i_cur = nullptr;
    }
}

}  // namespace varnu
