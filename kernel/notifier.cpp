// Notifier chains.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/notifier.h>

namespace varnu {

namespace {

int chain_insert(notifier_block** nl, notifier_block* n)
{
    while (*nl) {
        if (unlikely(*nl == n)) {
            WARN(1, "notifier callback %p already registered", n->notifier_call);
            return -EEXIST;
        }
        if (n->priority > (*nl)->priority)
            break;
        nl = &(*nl)->next;
    }
    n->next = *nl;
    *nl = n;
    return 0;
}

int chain_remove(notifier_block** nl, notifier_block* n)
{
    for (; *nl; nl = &(*nl)->next) {
        if (*nl == n) {
            *nl = n->next;
            return 0;
        }
    }
    return -ENOENT;
}

}  // namespace

int blocking_notifier_chain_register(blocking_notifier_head* nh, notifier_block* nb)
{
    rwsem_write_guard g(&nh->rwsem);
    return chain_insert(&nh->head, nb);
}

int blocking_notifier_chain_unregister(blocking_notifier_head* nh, notifier_block* nb)
{
    rwsem_write_guard g(&nh->rwsem);
    return chain_remove(&nh->head, nb);
}

int blocking_notifier_call_chain(blocking_notifier_head* nh, unsigned long action, void* data)
{
    int ret = NOTIFY_DONE;
    // An empty chain needs no lock: a listener being added concurrently may or may not be
    // called, as with any event sent just before its registration.
    if (!__atomic_load_n(&nh->head, __ATOMIC_ACQUIRE))
        return ret;
    rwsem_read_guard g(&nh->rwsem);
    for (notifier_block* nb = nh->head; nb;) {
        notifier_block* next = nb->next;
        ret = nb->notifier_call(nb, action, data);
        if (ret & NOTIFY_STOP_MASK)
            break;
        nb = next;
    }
    return ret;
}

}  // namespace varnu
