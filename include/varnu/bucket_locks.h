// Bucket locks: an array of spin locks for a hash table, indexed by (hash & mask).
#pragma once

#include <varnu/gfp.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct lock_class_key;

// Sizes the array from the processor count times `cpu_mult` (0: `max_size` locks), at most
// `max_size`; 0 or -ENOMEM. The mask is the lock count minus one.
[[nodiscard]] int __alloc_bucket_spinlocks(spinlock** locks, unsigned int* lock_mask, size_t max_size,
                                           unsigned int cpu_mult, gfp_t gfp, const char* name,
                                           lock_class_key* key);
void free_bucket_spinlocks(spinlock* locks);

[[nodiscard]] inline int alloc_bucket_spinlocks(spinlock** locks, unsigned int* lock_mask, size_t max_size,
                                                unsigned int cpu_mult, gfp_t gfp)
{
    return __alloc_bucket_spinlocks(locks, lock_mask, max_size, cpu_mult, gfp, "bucket_lock", nullptr);
}

}  // namespace varnu
