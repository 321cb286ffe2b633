// Sleeping locks while there is only one thread of control (see include/varnu/mutex.h).
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/mutex.h>
#include <varnu/preempt.h>

namespace varnu {

// Keeps a mutex as one owner word, 0 when free and 1 when held: a compare-and-exchange takes it
// and a plain store frees it. Nothing here sleeps, so the interruptible and killable forms have no
// wait to break off.
int preempt_count_placeholder;

void mutex_init(mutex* m)
{
    atomic_set(&m->owner, 0L);
    spin_lock_init(&m->wait_lock);
    list_init(&m->wait_list);
}

int mutex_trylock(mutex* m)
{
    return atomic_cmpxchg(&m->owner, 0L, 1L) == 0;
}

void mutex_lock(mutex* m)
{
    if (!mutex_trylock(m))
        __warn_printk("mutex_lock: lock %p is held and no other thread can release it\n", m);
}

int mutex_lock_interruptible(mutex* m)
{
    mutex_lock(m);
    return 0;
}

int mutex_lock_killable(mutex* m)
{
    mutex_lock(m);
    return 0;
}

void mutex_unlock(mutex* m)
{
    atomic_set(&m->owner, 0L);
}

}  // namespace varnu
