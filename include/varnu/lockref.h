// A spinlock and a reference count in one record.
//
// The common cases (take a reference unless the object is dying, drop one unless it is the
// last) are one call each; the slow cases of the "or_lock" forms return with the lock held so
// that the caller can finish under it. There is no lock-free path on this system: every
// operation works under the lock.
#pragma once

#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

// A count that marks an object being torn down; any negative count counts as dead.
constexpr int LOCKREF_DEAD = -128;

struct lockref {
    spinlock lock;
    int count;
};

void lockref_get(lockref* lr);
// count > 0: take a reference.
[[nodiscard]] bool lockref_get_not_zero(lockref* lr);
// count >= 0: take a reference (0 is alive, negative is dead).
[[nodiscard]] bool lockref_get_not_dead(lockref* lr);
// count > 0: take a reference; otherwise false with the lock held.
[[nodiscard]] bool lockref_get_or_lock(lockref* lr);
// count > 1: drop a reference; never drops the last one.
[[nodiscard]] bool lockref_put_not_zero(lockref* lr);
// count > 1: drop a reference; otherwise false with the lock held.
[[nodiscard]] bool lockref_put_or_lock(lockref* lr);
// Always -1: there is no lock-free decrement, the caller must take the lock itself.
[[nodiscard]] int lockref_put_return(lockref* lr);
// The caller holds the lock.
void lockref_mark_dead(lockref* lr);

}  // namespace varnu
