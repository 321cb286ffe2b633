// PLACEHOLDER blocking notifier chains (see include/varnu/notifier.h).
#include <varnu/errno.h>
#include <varnu/notifier.h>

namespace varnu {

void BLOCKING_INIT_NOTIFIER_HEAD(blocking_notifier_head* nh)
{
    // The member named rwsem is used as a plain mutex here, so calls on one chain exclude each
    // other as well as registration.
    mutex_init(&nh->rwsem);
    nh->head = nullptr;
}

int blocking_notifier_chain_register(blocking_notifier_head* nh, notifier_block* nb)
{
    mutex_guard m(&nh->rwsem);
    notifier_block** at = &nh->head;
    // Equal priorities are passed over, so a new 5 in the chain 10, 5, 1 lands after the existing
    // 5. The walk thereby also meets the block itself if it is already registered, and the chain
    // stays unchanged.
    while (*at && (*at)->priority >= nb->priority) {
        if (*at == nb)
            return -EEXIST;
        at = &(*at)->next;
    }
    nb->next = *at;
    *at = nb;
    return 0;
}

int blocking_notifier_chain_unregister(blocking_notifier_head* nh, notifier_block* nb)
{
    mutex_guard m(&nh->rwsem);
    for (notifier_block** at = &nh->head; *at; at = &(*at)->next) {
        if (*at == nb) {
            *at = nb->next;
            return 0;
        }
    }
    return -ENOENT;
}

int blocking_notifier_call_chain(blocking_notifier_head* nh, unsigned long action, void* data)
{
    if (!nh->head)
        return NOTIFY_DONE;
    // Callbacks may register and unregister blocks on other chains, not on this one.
    mutex_guard m(&nh->rwsem);
    int ret = NOTIFY_DONE;
    for (notifier_block* nb = nh->head; nb;) {
        notifier_block* next = nb->next;
        // The result of the last block called is what the caller gets, whether or not it stopped
        // the chain.
        ret = nb->notifier_call(nb, action, data);
        if (ret & NOTIFY_STOP_MASK)
            break;
        nb = next;
    }
    return ret;
}

}  // namespace varnu
