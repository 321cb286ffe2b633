// Copies written back to memory. The e500's data cache is write-back; "dcbst" writes one line
// back (keeping it valid) and the closing "sync" waits until every write-back has reached the
// memory subsystem.
#include <varnu/cacheflush.h>
#include <varnu/string.h>

namespace varnu {

extern u32 dcache_bsize;

namespace {

void clean_dcache_range(unsigned long start, unsigned long stop)
{
    if (start >= stop)
        return;
    // Before the CPU table is read the line size is unknown; 32 bytes is the smallest line of
    // this family, so stepping by it never skips one.
    unsigned long line = dcache_bsize ? dcache_bsize : 32;
    for (unsigned long a = start & ~(line - 1); a < stop; a += line)
        __asm__ __volatile__("dcbst 0, %0" ::"r"(a) : "memory");
    __asm__ __volatile__("sync" ::: "memory");
}

}  // namespace

void memcpy_flushcache(void* dst, const void* src, size_t n)
{
    memcpy(dst, src, n);
    unsigned long d = reinterpret_cast<unsigned long>(dst);
    clean_dcache_range(d, d + n);
}

unsigned long copy_from_user_with_flush(void* dst, const void __user* src, unsigned long n)
{
    unsigned long left = user_copy_in(dst, src, n);
    unsigned long d = reinterpret_cast<unsigned long>(dst);
    clean_dcache_range(d, d + (n - left));
    return left;
}

}  // namespace varnu
