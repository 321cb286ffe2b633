// Cache maintenance, the write-back copies and the page copies and clears. The e500's L1
// line is 32 bytes and its data cache is write-back; the instruction cache does not see the
// data cache, so code written as data is pushed out (dcbst) and dropped from the instruction
// cache (icbi) before it runs.
#include <asm/cache_zero.h>
#include <asm/cacheflush.h>
#include <asm/reg.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_types.h>
#include <varnu/page-flags.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr unsigned long LINE = L1_CACHE_BYTES;
constexpr unsigned long PAGE_BYTES = 4096;
constexpr unsigned PG_arch_1_bit = 11;
static_assert(1ul << PG_arch_1_bit == PG_arch_1);

template <typename Op>
void each_line(unsigned long start, unsigned long stop, Op op)
{
    for (unsigned long a = start & ~(LINE - 1); a < stop; a += LINE)
        op(a);
}

inline void dcbf(unsigned long a) { __asm__ __volatile__("dcbf 0, %0" ::"r"(a) : "memory"); }
inline void dcbst(unsigned long a) { __asm__ __volatile__("dcbst 0, %0" ::"r"(a) : "memory"); }

}  // namespace

void flush_dcache_range(unsigned long start, unsigned long stop)
{
    each_line(start, stop, dcbf);
    sync();
}

void clean_dcache_range(unsigned long start, unsigned long stop)
{
    each_line(start, stop, dcbst);
    sync();
}

void invalidate_dcache_range(unsigned long start, unsigned long stop)
{
    each_line(start, stop, [](unsigned long a) { __asm__ __volatile__("dcbi 0, %0" ::"r"(a) : "memory"); });
    sync();
}

void flush_icache_range(unsigned long start, unsigned long stop)
{
    each_line(start, stop, dcbst);
    sync();
    each_line(start, stop, [](unsigned long a) { __asm__ __volatile__("icbi 0, %0" ::"r"(a) : "memory"); });
    sync();
    __asm__ __volatile__("isync" ::: "memory");
}

void flush_dcache_icache_block(unsigned long addr)
{
    flush_icache_range(addr, addr + PAGE_BYTES);
}

// The linear map never faults; with page faults counted as disabled, a fault here would be
// reported rather than resolved.
void flush_dcache_icache_page(page* pg)
{
    pagefault_disable();
    flush_dcache_icache_block(page_to_virt_addr(pg));
    pagefault_enable();
}

void flush_icache_user_range(vm_area_struct*, page* pg, unsigned long uaddr, unsigned long len)
{
    unsigned long a = page_to_virt_addr(pg) + (uaddr & (PAGE_BYTES - 1));
    flush_icache_range(a, a + len);
}

void flush_instruction_cache()
{
    mtspr(SPRN_L1CSR1, mfspr(SPRN_L1CSR1) | 0x102);
    __asm__ __volatile__("isync" ::: "memory");
}

void flush_dcache_page(page* pg)
{
    if (pg->flags & PG_arch_1)
        clear_bit(PG_arch_1_bit, &pg->flags);
}

void arch_wb_cache_pmem(void* addr, size_t size)
{
    unsigned long a = reinterpret_cast<unsigned long>(addr);
    flush_dcache_range(a, a + size);
}

void arch_invalidate_pmem(void* addr, size_t size)
{
    arch_wb_cache_pmem(addr, size);
}

void memcpy_flushcache(void* dst, const void* src, size_t n)
{
    memcpy(dst, src, n);
    arch_wb_cache_pmem(dst, n);
}

void memcpy_page_flushcache(char* to, page* pg, size_t offset, size_t len)
{
    memcpy_flushcache(to, static_cast<char*>(page_address(pg)) + offset, len);
}

// Every line of the destination is written back, the zeroed rest of a short copy too.
unsigned long copy_from_user_with_flush(void* dst, const void __user* src, unsigned long n)
{
    unsigned long left = user_copy_in(dst, src, n);
    arch_wb_cache_pmem(dst, n);
    return left;
}

extern "C" void copy_page(void* to, const void* from)
{
    static_assert(LINE == 32 && PAGE_BYTES % (4 * LINE) == 0);
    if (WARN_ON(reinterpret_cast<unsigned long>(to) & (LINE - 1))) {
        auto* d = static_cast<u32*>(to);
        auto* s = static_cast<const u32*>(from);
        for (unsigned i = 0; i < PAGE_BYTES / 4; i++)
            d[i] = s[i];
        return;
    }
    // Four lines a round. Each destination line is zero-allocated (never read from memory)
    // and then written whole by one lmw/stmw pair through r24-r31, the source read four
    // lines ahead; every offset sits in a register that stays put over the loop.
    char* d = static_cast<char*>(to);
    const char* s = static_cast<const char*>(from);
    __asm__ __volatile__("mtctr %[n]\n"
                         "1:\tdcbt %[s], %[p0]\n\tdcbt %[s], %[p1]\n\tdcbt %[s], %[p2]\n\tdcbt %[s], %[p3]\n\t"
                         "dcbz 0, %[d]\n\tdcbz %[d], %[o1]\n\tdcbz %[d], %[o2]\n\tdcbz %[d], %[o3]\n\t"
                         "lmw 24, 0(%[s])\n\tstmw 24, 0(%[d])\n\t"
                         "lmw 24, 32(%[s])\n\tstmw 24, 32(%[d])\n\t"
                         "lmw 24, 64(%[s])\n\tstmw 24, 64(%[d])\n\t"
                         "lmw 24, 96(%[s])\n\tstmw 24, 96(%[d])\n\t"
                         "addi %[s], %[s], 128\n\taddi %[d], %[d], 128\n\tbdnz 1b"
                         : [d] "+b"(d), [s] "+b"(s)
                         : [n] "r"(PAGE_BYTES / (4 * LINE)), [o1] "r"(32), [o2] "r"(64), [o3] "r"(96),
                           [p0] "r"(128), [p1] "r"(160), [p2] "r"(192), [p3] "r"(224)
                         : "ctr", "memory", "r24", "r25", "r26", "r27", "r28", "r29", "r30", "r31");
}

// The page's lines zeroed by dcbz (zero_page_lines), then the flush of a page written. A
// misaligned page address (a caller's bug, warned about) is cleared byte-wise, in line: the
// function then calls nothing and needs no stack frame (the empty asm keeps the loop from
// becoming a call of memset).
void clear_user_page(void* addr, unsigned long, page* pg)
{
    static_assert(LINE == ZERO_LINE_BYTES && PAGE_BYTES == 128 * LINE);
    if (WARN_ON(reinterpret_cast<unsigned long>(addr) & (LINE - 1))) {
        char* p = static_cast<char*>(addr);
        for (unsigned i = 0; i < PAGE_BYTES; i++) {
            __asm__("" : "+b"(p));
            p[i] = 0;
        }
    } else {
        zero_page_lines(addr);
    }
    flush_dcache_page(pg);
}

void copy_page_for_user(void* to, const void* from, unsigned long, page* pg)
{
    copy_page(to, from);
    flush_dcache_page(pg);
}

void memset16(u16* addr, u16 v, size_t count)
{
    u32 pair = u32(v) << 16 | v;
    for (; count >= 2; count -= 2, addr += 2)
        *reinterpret_cast<u32*>(addr) = pair;
    if (count)
        *addr = v;
}

}  // namespace varnu
