// Lock-protected reference counts.
#include <varnu/bug.h>
#include <varnu/lockref.h>

namespace varnu {

void lockref_get(lockref* lr)
{
    spin_lock_guard g(&lr->lock);
    lr->count++;
}

bool lockref_get_not_zero(lockref* lr)
{
    spin_lock_guard g(&lr->lock);
    if (lr->count <= 0)
        return false;
    lr->count++;
    return true;
}

bool lockref_get_not_dead(lockref* lr)
{
    spin_lock_guard g(&lr->lock);
    if (lr->count < 0)
        return false;
    lr->count++;
    return true;
}

bool lockref_get_or_lock(lockref* lr)
{
    spin_lock(&lr->lock);
    if (lr->count <= 0)
        return false;  // the lock stays held for the caller's slow path
    lr->count++;
    spin_unlock(&lr->lock);
    return true;
}

bool lockref_put_not_zero(lockref* lr)
{
    spin_lock_guard g(&lr->lock);
    if (lr->count <= 1)
        return false;
    lr->count--;
    return true;
}

bool lockref_put_or_lock(lockref* lr)
{
    spin_lock(&lr->lock);
    if (lr->count <= 1)
        return false;  // the lock stays held for the caller's slow path
    lr->count--;
    spin_unlock(&lr->lock);
    return true;
}

int lockref_put_return(lockref* lr)
{
    return -1;
}

void lockref_mark_dead(lockref* lr)
{
    // Marking without the lock would race with a concurrent get that still sees it alive.
    WARN_ON_ONCE(!spin_is_locked(&lr->lock));
    lr->count = LOCKREF_DEAD;
}

}  // namespace varnu
