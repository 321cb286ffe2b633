// RCU callbacks while there is no scheduler (see include/varnu/rcupdate.h).
#include <varnu/irqflags.h>
#include <varnu/rcupdate.h>

namespace varnu {

namespace {
rcu_head* pending_first;
rcu_head** pending_tail = &pending_first;
}  // namespace

void call_rcu(rcu_head* head, void (*func)(rcu_head* head))
{
    head->func = func;
    head->next = nullptr;
    irq_save_guard irq;
    *pending_tail = head;
    pending_tail = &head->next;
}

void rcu_barrier()
{
    // Callbacks may queue more callbacks; those run in the same drain.
    for (;;) {
        rcu_head* list;
        {
            irq_save_guard irq;
            list = pending_first;
            pending_first = nullptr;
            pending_tail = &pending_first;
        }
        if (!list)
            return;
        while (list) {
            rcu_head* next = list->next;
            list->func(list);
            list = next;
        }
    }
}

void synchronize_rcu()
{
    rcu_barrier();
}

}  // namespace varnu
