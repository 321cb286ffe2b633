// Cache maintenance, page copies and device-memory transfers on the e500. Device registers
// are stood in for by ordinary memory: the transfers' widths, counts, order and alignment
// handling are what is checked.
#include <asm/cacheflush.h>
#include <asm/iostring.h>
#include <asm/misc.h>
#include <asm/reg.h>
#include <varnu/mm_types.h>
#include <varnu/page-flags.h>
#include <varnu/string.h>

#include "../ktest.h"

namespace varnu::ktest {

namespace {

alignas(4096) u8 page_a[4096];
alignas(4096) u8 page_b[4096];
alignas(32) u32 code[8];

void fill(u8* p, size_t n, u8 seed)
{
    for (size_t i = 0; i < n; i++)
        p[i] = u8(seed + i * 29);
}

bool all_are(const u8* p, size_t n, u8 v)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != v)
            return false;
    return true;
}

// Code written as data runs once pushed to instruction fetch, and runs again after being
// rewritten and pushed again.
void icache_sees_new_code()
{
    using fn = int (*)();
    code[0] = 0x3860002a;  // li r3, 42
    code[1] = 0x4e800020;  // blr
    unsigned long a = reinterpret_cast<unsigned long>(code);
    flush_icache_range(a, a + 8);
    KTEST_EXPECT(reinterpret_cast<fn>(code)() == 42);
    code[0] = 0x38600007;  // li r3, 7
    flush_dcache_icache_block(a & ~4095ul);
    KTEST_EXPECT(reinterpret_cast<fn>(code)() == 7);
    code[0] = 0x38600009;
    flush_icache_range(a, a + 8);
    flush_instruction_cache();
    KTEST_EXPECT(reinterpret_cast<fn>(code)() == 9);

    // The page forms: the whole page by its descriptor, and a user address's offset within
    // the page that backs it.
    auto* in_page = reinterpret_cast<u32*>(page_b + 0x120);
    in_page[0] = 0x38600011;  // li r3, 17
    in_page[1] = 0x4e800020;
    flush_dcache_icache_page(virt_to_page(page_b));
    KTEST_EXPECT(reinterpret_cast<fn>(in_page)() == 17);
    in_page[0] = 0x38600012;
    flush_icache_user_range(nullptr, virt_to_page(page_b), 0x10000120, 8);
    KTEST_EXPECT(reinterpret_cast<fn>(in_page)() == 18);
}

// The range operations keep what was stored (invalidation right after a flush loses
// nothing), also over ranges that start and end inside a line.
void dcache_ranges_keep_data()
{
    fill(page_a, 200, 3);
    unsigned long a = reinterpret_cast<unsigned long>(page_a);
    clean_dcache_range(a + 5, a + 77);
    flush_dcache_range(a + 1, a + 199);
    invalidate_dcache_range(a, a + 200);
    u8 ref[200];
    fill(ref, sizeof(ref), 3);
    KTEST_EXPECT(memcmp(page_a, ref, sizeof(ref)) == 0);
    arch_wb_cache_pmem(page_a + 3, 50);
    arch_invalidate_pmem(page_a + 3, 50);
    KTEST_EXPECT(memcmp(page_a, ref, sizeof(ref)) == 0);
}

// Whole pages: copied exactly, cleared with dcbz, and the cleared page is no longer marked
// clean for instruction fetch.
void page_copy_and_clear()
{
    fill(page_b, sizeof(page_b), 11);
    memset(page_a, 0, sizeof(page_a));
    copy_page(page_a, page_b);
    KTEST_EXPECT(memcmp(page_a, page_b, sizeof(page_a)) == 0);

    page* pg = virt_to_page(page_a);
    pg->flags |= PG_arch_1;
    clear_user_page(page_a, 0x10000000, pg);
    KTEST_EXPECT(all_are(page_a, sizeof(page_a), 0));
    KTEST_EXPECT(!(pg->flags & PG_arch_1));

    pg->flags |= PG_arch_1;
    copy_page_for_user(page_a, page_b, 0x10000000, pg);
    KTEST_EXPECT(memcmp(page_a, page_b, sizeof(page_a)) == 0 && !(pg->flags & PG_arch_1));

    char out[40];
    memset(out, '.', sizeof(out));
    memcpy_page_flushcache(out + 1, virt_to_page(page_b), 100, 30);
    KTEST_EXPECT(memcmp(out + 1, page_b + 100, 30) == 0 && out[0] == '.' && out[31] == '.');
}

// The compiler's copy and fill at every alignment of both sides and across the cache-line
// path's threshold: exactly the requested bytes change, whatever the offsets.
void copy_and_fill_at_every_alignment()
{
    static const unsigned doffs[] = {0, 1, 2, 3, 4, 8, 28, 31, 32, 37};
    static const unsigned soffs[] = {0, 1, 3, 4, 8, 29};
    static const unsigned sizes[] = {0, 1, 3, 7, 8, 15, 16, 31, 63, 64, 65, 127, 128, 129, 200, 511, 1000};
    static const u8 fills[] = {0, 0x5a};
    // The largest copy at the largest offset, with untouched bytes on both sides.
    constexpr size_t window = 64 + 37 + 1000 + 64;
    fill(page_b, sizeof(page_b), 7);
    bool copy_ok = true, fill_ok = true;
    for (unsigned doff : doffs) {
        for (unsigned n : sizes) {
            for (unsigned soff : soffs) {
                for (size_t i = 0; i < window; i++)
                    page_a[i] = '.';
                memcpy(page_a + 64 + doff, page_b + soff, n);
                for (size_t i = 0; i < window; i++) {
                    bool inside = i >= 64 + doff && i < 64 + doff + n;
                    u8 want = inside ? page_b[soff + (i - 64 - doff)] : u8('.');
                    copy_ok &= page_a[i] == want;
                }
            }
            for (u8 v : fills) {
                for (size_t i = 0; i < window; i++)
                    page_a[i] = '.';
                memset(page_a + 64 + doff, v, n);
                for (size_t i = 0; i < window; i++) {
                    bool inside = i >= 64 + doff && i < 64 + doff + n;
                    fill_ok &= page_a[i] == (inside ? v : u8('.'));
                }
            }
        }
    }
    KTEST_EXPECT(copy_ok);
    KTEST_EXPECT(fill_ok);
}

// memcpy's line path and copy_page move a line at a time through r24-r31: a caller's
// values in those registers are its own again after the copy, and the bytes arrive.
#define KEEPS_REGS_CALL(fn, d, s, n, out)                                                         \
    __asm__ __volatile__("li 24, 124\n\tli 25, 125\n\tli 26, 126\n\tli 27, 127\n\t"               \
                         "li 28, 128\n\tli 29, 129\n\tli 30, 130\n\tli 31, 131\n\t"               \
                         "mr 3, %[dst]\n\tmr 4, %[src]\n\tmr 5, %[len]\n\tbl " fn "\n\t"          \
                         "stw 24, 0(%[o])\n\tstw 25, 4(%[o])\n\tstw 26, 8(%[o])\n\t"              \
                         "stw 27, 12(%[o])\n\tstw 28, 16(%[o])\n\tstw 29, 20(%[o])\n\t"           \
                         "stw 30, 24(%[o])\n\tstw 31, 28(%[o])"                                    \
                         :                                                                         \
                         : [dst] "b"(d), [src] "b"(s), [len] "b"(n), [o] "b"(out)                  \
                         : "r0", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12",    \
                           "r24", "r25", "r26", "r27", "r28", "r29", "r30", "r31", "lr", "ctr",    \
                           "cr0", "cr1", "cr5", "cr6", "cr7", "memory")

bool regs_are_the_callers(const u32* out)
{
    for (unsigned i = 0; i < 8; i++)
        if (out[i] != 124 + i)
            return false;
    return true;
}

void copies_keep_the_callers_registers()
{
    u32 out[8] = {};
    fill(page_b, sizeof(page_b), 5);
    memset(page_a, 0, sizeof(page_a));
    KEEPS_REGS_CALL("memcpy", page_a + 4, page_b + 4, size_t(1000), out);
    KTEST_EXPECT(regs_are_the_callers(out));
    KTEST_EXPECT(memcmp(page_a + 4, page_b + 4, 1000) == 0 && all_are(page_a, 4, 0) &&
                 all_are(page_a + 1004, 64, 0));

    memset(out, 0, sizeof(out));
    fill(page_b, sizeof(page_b), 9);
    KEEPS_REGS_CALL("copy_page", page_a, page_b, size_t(0), out);
    KTEST_EXPECT(regs_are_the_callers(out));
    KTEST_EXPECT(memcmp(page_a, page_b, sizeof(page_a)) == 0);
}
#undef KEEPS_REGS_CALL

void memset16_counts()
{
    alignas(4) u16 buf[8];
    static const struct {
        size_t count;
    } cases[] = {{0}, {1}, {3}, {4}, {7}};
    for (const auto& c : cases) {
        for (u16& h : buf)
            h = 0xeeee;
        memset16(buf, 0x1234, c.count);
        bool ok = true;
        for (size_t i = 0; i < 8; i++)
            ok &= buf[i] == (i < c.count ? 0x1234 : 0xeeee);
        KTEST_EXPECT(ok);
    }
}

// Block transfers at every alignment of both sides: the bytes land, nothing around them
// changes.
void io_block_transfers()
{
    alignas(4) static u8 dev[96], mem[96], ref[96];
    static const struct {
        unsigned doff, soff, n;
    } cases[] = {{0, 0, 0}, {0, 0, 16}, {1, 1, 7}, {1, 2, 33}, {3, 0, 40}, {2, 2, 3}, {0, 3, 64}};
    for (const auto& c : cases) {
        memset(dev, '.', sizeof(dev));
        _memset_io(dev + c.doff, 0x5a, c.n);
        KTEST_EXPECT(all_are(dev + c.doff, c.n, 0x5a) && all_are(dev, c.doff, '.') &&
                     all_are(dev + c.doff + c.n, sizeof(dev) - c.doff - c.n, '.'));

        fill(ref, sizeof(ref), u8(c.n));
        memset(dev, '.', sizeof(dev));
        _memcpy_toio(dev + c.doff, ref + c.soff, c.n);
        KTEST_EXPECT(memcmp(dev + c.doff, ref + c.soff, c.n) == 0 && all_are(dev, c.doff, '.') &&
                     all_are(dev + c.doff + c.n, sizeof(dev) - c.doff - c.n, '.'));

        memset(mem, '.', sizeof(mem));
        _memcpy_fromio(mem + c.doff, ref + c.soff, c.n);
        KTEST_EXPECT(memcmp(mem + c.doff, ref + c.soff, c.n) == 0 && all_are(mem, c.doff, '.') &&
                     all_are(mem + c.doff + c.n, sizeof(mem) - c.doff - c.n, '.'));
    }
}

// String transfers read or write the one register count times; counts of 0 or below do
// nothing.
void io_string_transfers()
{
    volatile u8 r8 = 0xa5;
    volatile u16 r16 = 0xbeef;
    volatile u32 r32 = 0xcafef00d;
    u8 b[8];
    u16 h[8];
    u32 w[8];
    memset(b, 0, sizeof(b));
    _insb(&r8, b, 3);
    KTEST_EXPECT(b[0] == 0xa5 && b[2] == 0xa5 && b[3] == 0);
    static const long nothing[] = {0, -1};
    for (long count : nothing) {
        memset(h, 0, sizeof(h));
        _insw_ns(&r16, h, count);
        KTEST_EXPECT(h[0] == 0);
    }
    _insw_ns(&r16, h, 2);
    KTEST_EXPECT(h[0] == 0xbeef && h[1] == 0xbeef && h[2] == 0);
    _insl_ns(&r32, w, 8);
    KTEST_EXPECT(w[0] == 0xcafef00d && w[7] == 0xcafef00d);

    const u8 ob[3] = {1, 2, 3};
    _outsb(&r8, ob, 3);
    KTEST_EXPECT(r8 == 3);
    const u16 oh[2] = {0x1111, 0x2222};
    _outsw_ns(&r16, oh, 2);
    KTEST_EXPECT(r16 == 0x2222);
    _outsw_ns(&r16, oh, 0);
    KTEST_EXPECT(r16 == 0x2222);
    const u32 ow[2] = {5, 6};
    _outsl_ns(&r32, ow, -3);
    KTEST_EXPECT(r32 == 0xcafef00d);
    _outsl_ns(&r32, ow, 2);
    KTEST_EXPECT(r32 == 6);
}

// The processor helpers: the stack pointer one frame up, MSR bits cleared and set (the
// debug-wait bit, harmless while nothing debugs), the high half of a 64-bit product at run
// time (the helper is also checked at compile time).
__attribute__((noinline)) unsigned long caller_of_helper()
{
    return current_stack_pointer();
}

void processor_helpers()
{
    unsigned long sp = reinterpret_cast<unsigned long>(__builtin_frame_address(0));
    unsigned long up = caller_of_helper();
    KTEST_EXPECT(up == sp);
    unsigned long msr = mfmsr();
    msr_clear_set(0, 0);
    KTEST_EXPECT(mfmsr() == msr);
    msr_clear_set(MSR_EE, 0);
    KTEST_EXPECT(!(mfmsr() & MSR_EE));
    msr_clear_set(0, msr & MSR_EE);
    KTEST_EXPECT(mfmsr() == msr);
    volatile u64 a = 0xfedcba9876543210ull, b = 0x0123456789abcdefull;
    KTEST_EXPECT(mul_high_u64(a, b) == 0x0121fa00ad77d742ull);
}

}  // namespace

extern const test_case cache_io_cases[] = {
    {"cache_icache_sees_new_code", icache_sees_new_code},
    {"cache_dcache_ranges_keep_data", dcache_ranges_keep_data},
    {"cache_page_copy_and_clear", page_copy_and_clear},
    {"cache_copy_and_fill_at_every_alignment", copy_and_fill_at_every_alignment},
    {"cache_copies_keep_the_callers_registers", copies_keep_the_callers_registers},
    {"cache_memset16_counts", memset16_counts},
    {"io_block_transfers", io_block_transfers},
    {"io_string_transfers", io_string_transfers},
    {"processor_helpers", processor_helpers},
};
extern const unsigned cache_io_case_count = sizeof(cache_io_cases) / sizeof(cache_io_cases[0]);

}  // namespace varnu::ktest
