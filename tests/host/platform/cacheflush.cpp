// Host stand-in for the copies written back to memory (see host_cacheflush.h).
#include <string.h>

#include <asm/cacheflush.h>
#include <varnu/cacheflush.h>
#include <varnu/mm_types.h>
#include <varnu/page-flags.h>

#include <host_cacheflush.h>

namespace varnu::host {
written_back_range written_back[WRITTEN_BACK_MAX];
size_t written_back_count;
dcache_call dcache_calls[DCACHE_CALLS_MAX];
size_t dcache_call_count;
}  // namespace varnu::host

namespace varnu {

namespace {
void record(const void* dst, size_t n)
{
    if (host::written_back_count < host::WRITTEN_BACK_MAX)
        host::written_back[host::written_back_count] = {static_cast<const char*>(dst), n};
    host::written_back_count++;
}
}  // namespace

void memcpy_flushcache(void* dst, const void* src, size_t n)
{
    memcpy(dst, src, n);
    record(dst, n);
}

unsigned long copy_from_user_with_flush(void* dst, const void __user* src, unsigned long n)
{
    unsigned long left = user_copy_in(dst, src, n);
    record(dst, n - left);
    return left;
}

}  // namespace varnu

namespace varnu {

// As on the e500: no cache operation, the page is only no longer known to be clean for
// instruction fetch.
void flush_dcache_page(page* pg)
{
    pg->flags &= ~PG_arch_1;
}

// The host runs no code it wrote: nothing to make coherent.
void flush_icache_range(unsigned long start, unsigned long stop) {}

}  // namespace varnu

namespace varnu {
// The host's caches are coherent: what was written through the kernel mapping is what runs.
void flush_icache_user_range(vm_area_struct*, page*, unsigned long, unsigned long) {}
}  // namespace varnu

namespace varnu {

namespace {
void record_dcache(host::dcache_op op, unsigned long start, unsigned long stop)
{
    if (host::dcache_call_count < host::DCACHE_CALLS_MAX)
        host::dcache_calls[host::dcache_call_count] = {op, start, stop};
    host::dcache_call_count++;
}
}  // namespace

void flush_dcache_range(unsigned long start, unsigned long stop) { record_dcache(host::dcache_op::flush, start, stop); }
void clean_dcache_range(unsigned long start, unsigned long stop) { record_dcache(host::dcache_op::clean, start, stop); }
void invalidate_dcache_range(unsigned long start, unsigned long stop)
{
    record_dcache(host::dcache_op::invalidate, start, stop);
}
void arch_wb_cache_pmem(void* addr, size_t size)
{
    unsigned long a = reinterpret_cast<unsigned long>(addr);
    record_dcache(host::dcache_op::pmem_writeback, a, a + size);
}
void arch_invalidate_pmem(void* addr, size_t size)
{
    unsigned long a = reinterpret_cast<unsigned long>(addr);
    record_dcache(host::dcache_op::pmem_invalidate, a, a + size);
}

}  // namespace varnu
