// Cache maintenance on the e500 (32-byte lines; the instruction cache does not snoop the data
// cache) and the page copies and clears built on dcbz. The write-back copies of
// <varnu/cacheflush.h> live beside these in arch/powerpc/lib/cache.cpp.
#pragma once

#include <varnu/cacheflush.h>
#include <varnu/types.h>

namespace varnu {

struct page;
struct vm_area_struct;

constexpr unsigned long L1_CACHE_BYTES = 32;

// Data-cache ranges [start, stop), each line from start rounded down, then sync:
// flush writes back and invalidates (dcbf), clean writes back and keeps the line (dcbst),
// invalidate drops the lines without writing them back (dcbi; whatever they held is lost,
// so only for buffers a device has just written).
void flush_dcache_range(unsigned long start, unsigned long stop);
void clean_dcache_range(unsigned long start, unsigned long stop);
void invalidate_dcache_range(unsigned long start, unsigned long stop);

// Makes stores to [start, stop) visible to instruction fetch: dcbst, sync, icbi, sync, isync.
void flush_icache_range(unsigned long start, unsigned long stop);
// The same over the 4096 bytes from addr.
void flush_dcache_icache_block(unsigned long addr);
void flush_dcache_icache_page(page* pg);
void flush_icache_user_range(vm_area_struct* vma, page* pg, unsigned long uaddr, unsigned long len);
// Flash-invalidates the whole instruction cache and clears its locks.
void flush_instruction_cache();
// The page has been written: it is no longer known to be clean for instruction fetch.
void flush_dcache_page(page* pg);

// Persistent-memory write-back: dcbf over the range, sync.
void arch_wb_cache_pmem(void* addr, size_t size);
void arch_invalidate_pmem(void* addr, size_t size);
void memcpy_page_flushcache(char* to, page* pg, size_t offset, size_t len);

// Whole kernel pages (no fault recovery); a destination off a line boundary is warned about.
extern "C" void copy_page(void* to, const void* from);
void clear_user_page(void* addr, unsigned long uaddr, page* pg);
void copy_page_for_user(void* to, const void* from, unsigned long uaddr, page* pg);

// count 16-bit stores of v.
void memset16(u16* addr, u16 v, size_t count);

}  // namespace varnu
