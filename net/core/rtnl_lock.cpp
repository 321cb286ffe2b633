// The routing-netlink mutex (RTNL), which serialises every configuration change of the
// network stack, and its release: buffers whose freeing was deferred while it was held are
// freed after it is dropped, and device unregistrations queued under it are finished.
#include <varnu/errno.h>
#include <varnu/mutex.h>
#include <varnu/netdevice.h>
#include <varnu/refcount.h>
#include <varnu/sched.h>
#include <varnu/skbuff.h>

namespace varnu {

namespace {
DEFINE_MUTEX(rtnl_mutex);
// Buffers to free once RTNL is released, linked through their next pointers.
skbuff* rtnl_deferred_frees;
}  // namespace

mutex* rtnl_mutex_of()
{
    return &rtnl_mutex;
}

void rtnl_lock()
{
    mutex_lock(&rtnl_mutex);
}

int rtnl_lock_killable()
{
    return mutex_lock_killable(&rtnl_mutex);
}

int rtnl_trylock()
{
    return mutex_trylock(&rtnl_mutex);
}

int rtnl_is_locked()
{
    return mutex_is_locked(&rtnl_mutex);
}

void rtnl_kfree_skbs(skbuff* head, skbuff* tail)
{
    if (head && tail) {
        tail->next = rtnl_deferred_frees;
        rtnl_deferred_frees = head;
    }
}

// Drops the mutex, then frees what was deferred while it was held.
void rtnl_unlock_free_deferred()
{
    skbuff* head = rtnl_deferred_frees;
    rtnl_deferred_frees = nullptr;
    mutex_unlock(&rtnl_mutex);
    while (head) {
        skbuff* next = head->next;
        head->next = nullptr;
        kfree_skb(head);
        cond_resched();
        head = next;
    }
}

bool refcount_dec_and_rtnl_lock(refcount_t* r)
{
    return refcount_dec_and_mutex_lock(r, &rtnl_mutex);
}

void rtnl_unlock()
{
    // The device core takes its list of unfinished unregistrations, releases the mutex
    // through rtnl_unlock_free_deferred and finishes them outside it.
    netdev_finish_unregister_list();
}

}  // namespace varnu
