// Bucket locks.
//
// The locks are allocated for real: a spin lock here is a word (it records that it is held),
// so a caller indexing `locks[hash & mask]` needs the array even on one processor.
#include <varnu/bucket_locks.h>
#include <varnu/errno.h>
#include <varnu/slab.h>

namespace varnu {

namespace {
constexpr unsigned int NR_CPUS_HERE = 1;
}

int __alloc_bucket_spinlocks(spinlock** locks, unsigned int* lock_mask, size_t max_size,
                             unsigned int cpu_mult, gfp_t gfp, const char* name, lock_class_key* key)
{
    size_t size;
    if (cpu_mult)
        size = size_t(NR_CPUS_HERE) * cpu_mult < max_size ? size_t(NR_CPUS_HERE) * cpu_mult : max_size;
    else
        size = max_size;
    // A mask of size - 1 must stay inside the array: never fewer than one lock, and no more
    // than the mask word can index.
    if (size == 0)
        size = 1;
    if (size > 0x80000000UL)
        size = 0x80000000UL;

    size_t bytes;
    if (__builtin_mul_overflow(size, sizeof(spinlock), &bytes))
        return -ENOMEM;
    spinlock* tlocks = static_cast<spinlock*>(kvmalloc(bytes, gfp));
    if (!tlocks)
        return -ENOMEM;
    for (size_t i = 0; i < size; i++)
        spin_lock_init(&tlocks[i]);
    *locks = tlocks;
    *lock_mask = unsigned(size - 1);
    return 0;
}

void free_bucket_spinlocks(spinlock* locks)
{
    kvfree(locks);
}

}  // namespace varnu
