// The memory primitives that the compiler emits calls to. C linkage, image only: the host
// build uses its own C library's.
//
// memcpy and memset each have a cache-line path built on dcbz (allocate a zeroed line
// without reading memory). dcbz faults while the data cache is off, so both paths are
// skipped as linked; once the caches are on, the early machine set-up patches the marked
// sites (memcpy_cacheline_site and memset_fill_site become no-ops, memset_zero_site a "bne"
// to the fill path so that only zero fills take the line path).
#include <stddef.h>
#include <stdint.h>
#include <varnu/export.h>

namespace {

constexpr size_t L1_LINE = 32;

// A word that may alias any object the callers pass.
typedef uint32_t __attribute__((may_alias)) word;

inline void dcbz(void* p)
{
    __asm__ __volatile__("dcbz 0, %0" ::"r"(p) : "memory");
}

// Four lines from p: indexed from one base, with the offsets in registers that stay put
// over a loop, so that a pass costs the four dcbz and the base's step.
inline void dcbz4(void* p)
{
    __asm__ __volatile__("dcbz 0, %0\n\t"
                         "dcbz %1, %0\n\t"
                         "dcbz %2, %0\n\t"
                         "dcbz %3, %0" ::"r"(p),
                         "b"(L1_LINE), "b"(2 * L1_LINE), "b"(3 * L1_LINE)
                         : "memory");
}

}  // namespace

extern "C" {

__attribute__((noinline)) void* memcpy(void* dst, const void* src, size_t n)
{
    auto d = static_cast<unsigned char*>(dst);
    auto s = static_cast<const unsigned char*>(src);
    // Words whenever the two addresses are aligned alike: bytes only up to the first word
    // boundary, words up to the destination's next cache line.
    if (n >= 8 && ((uintptr_t(d) ^ uintptr_t(s)) & 3) == 0) {
        while (uintptr_t(d) & 3) {
            *d++ = *s++;
            n--;
        }
        auto dw = reinterpret_cast<word*>(d);
        auto sw = reinterpret_cast<const word*>(s);
        if (n >= 4 * L1_LINE) {
            asm goto(".globl memcpy_cacheline_site\n"
                     "memcpy_cacheline_site:\n\t"
                     "b %l[words]" ::: "memory" : words);
            // Words up to the line: a counted loop, the count taken from the address once.
            size_t head = -uintptr_t(dw) & (L1_LINE - 1);
            n -= head;
#pragma clang loop unroll(disable)
            for (head /= 4; head; head--)
                *dw++ = *sw++;
            // Destination lines are zero-allocated, then overwritten whole: never read first.
            // A line goes as one lmw/stmw pair through r24-r31, which the block saves in a
            // frame of its own, so that memcpy stays a leaf and shorter copies save nothing;
            // four lines a pass (the records a fork copies are a few of them each), then the
            // last ones singly (copy_page's pass). Its operands are pinned to volatile registers:
            // none may be one that lmw loads.
            register word* ld asm("r9") = dw;
            register const word* ls asm("r10") = sw;
            register size_t quads asm("r11") = n / (4 * L1_LINE);
            register size_t lines asm("r12") = n / L1_LINE % 4;
            register size_t o1 asm("r6") = L1_LINE, o2 asm("r7") = 2 * L1_LINE, o3 asm("r8") = 3 * L1_LINE;
            __asm__ __volatile__("stwu 1, -48(1)\n\tstmw 24, 16(1)\n\tcmplwi %[q], 0\n\tbeq 2f\n\tmtctr %[q]\n"
                                 "1:\tdcbz 0, %[d]\n\tdcbz %[d], %[o1]\n\tdcbz %[d], %[o2]\n\tdcbz %[d], %[o3]\n\t"
                                 "lmw 24, 0(%[s])\n\tstmw 24, 0(%[d])\n\tlmw 24, 32(%[s])\n\tstmw 24, 32(%[d])\n\t"
                                 "lmw 24, 64(%[s])\n\tstmw 24, 64(%[d])\n\tlmw 24, 96(%[s])\n\tstmw 24, 96(%[d])\n\t"
                                 "addi %[s], %[s], 128\n\taddi %[d], %[d], 128\n\tbdnz 1b\n"
                                 "2:\tcmplwi %[n], 0\n\tbeq 4f\n\tmtctr %[n]\n"
                                 "3:\tdcbz 0, %[d]\n\t"
                                 "lmw 24, 0(%[s])\n\tstmw 24, 0(%[d])\n\t"
                                 "addi %[s], %[s], 32\n\taddi %[d], %[d], 32\n\tbdnz 3b\n"
                                 "4:\tlmw 24, 16(1)\n\taddi 1, 1, 48"
                                 : [d] "+b"(ld), [s] "+b"(ls)
                                 : [q] "r"(quads), [n] "r"(lines), [o1] "r"(o1), [o2] "r"(o2), [o3] "r"(o3)
                                 : "ctr", "cr0", "memory");
            dw = ld;
            sw = ls;
            n %= L1_LINE;
        }
    words:
        // Not unrolled further: most calls are a few dozen bytes, where the unrolled loops'
        // set-up and remainders cost more than the loop itself.
#pragma clang loop unroll(disable)
        for (; n >= 16; n -= 16, dw += 4, sw += 4) {
            dw[0] = sw[0];
            dw[1] = sw[1];
            dw[2] = sw[2];
            dw[3] = sw[3];
        }
        // Under 16 bytes are left: the bits of n say which pieces.
        if (n & 8) {
            dw[0] = sw[0];
            dw[1] = sw[1];
            dw += 2;
            sw += 2;
        }
        if (n & 4)
            *dw++ = *sw++;
        n &= 3;
        d = reinterpret_cast<unsigned char*>(dw);
        s = reinterpret_cast<const unsigned char*>(sw);
    }
#pragma clang loop unroll(disable)
    while (n--)
        *d++ = *s++;
    return dst;
}
EXPORT_SYMBOL(memcpy);

// Overlap-safe, so it never uses the line path: dcbz on a destination line could zero source
// bytes not yet read.
void* memmove(void* dst, const void* src, size_t n)
{
    auto d = static_cast<unsigned char*>(dst);
    auto s = static_cast<const unsigned char*>(src);
    if (d == s || n == 0)
        return dst;
    if (d < s) {
        if (((uintptr_t(d) | uintptr_t(s)) & 3) == 0)
            for (; n >= 4; n -= 4, d += 4, s += 4)
                *reinterpret_cast<uint32_t*>(d) = *reinterpret_cast<const uint32_t*>(s);
        while (n--)
            *d++ = *s++;
    } else {
        // From the end down; words once the odd tail bytes are done, when both are aligned.
        if (((uintptr_t(d) | uintptr_t(s)) & 3) == 0) {
            for (; n & 3; n--)
                d[n - 1] = s[n - 1];
            for (; n; n -= 4)
                *reinterpret_cast<word*>(d + n - 4) = *reinterpret_cast<const word*>(s + n - 4);
        }
        while (n--)
            d[n] = s[n];
    }
    return dst;
}

__attribute__((noinline)) void* memset(void* dst, int c, size_t n)
{
    auto d = static_cast<unsigned char*>(dst);
    auto v = static_cast<unsigned char>(c);
    if (n >= 8) {
        while (uintptr_t(d) & 3) {
            *d++ = v;
            n--;
        }
        const uint32_t w = v * 0x01010101u;
        auto dw = reinterpret_cast<word*>(d);
        size_t passes;
        if (n >= 2 * L1_LINE) {
            // cr0 holds "v == 0" at the site: once patched to "bne", non-zero fills branch away.
            asm goto("cmpwi 0, %0, 0\n\t"
                     ".globl memset_zero_site\n"
                     "memset_zero_site:\n\t"
                     "b %l[fill]" ::"r"(unsigned(v)) : "cr0", "memory" : fill);
            while (uintptr_t(dw) & (L1_LINE - 1)) {
                *dw++ = 0;
                n -= 4;
            }
            {
                // Page and larger fills are the bulk of the work: four lines a pass.
                size_t quads = n / (4 * L1_LINE);
                for (size_t i = 0; i < quads; i++, dw += 4 * L1_LINE / 4)
                    dcbz4(dw);
                n -= quads * 4 * L1_LINE;
                for (; n >= L1_LINE; n -= L1_LINE, dw += 8)
                    dcbz(dw);
                goto words;
            }
        fill:
            // A fill of two lines or more with another value (or any, until the caches are
            // on): sixty-four bytes a pass, the loop below for the rest. Once the caches are
            // on, a fill of 4 KiB or more (the poisoning of freed start-up memory, megabytes of
            // it at boot) takes two stmw of r24-r31 a pass, which the block saves in a frame of
            // its own as memcpy's line path does; smaller ones keep the sixteen word stores
            // (through stmw, the JFFS2 mount's figure with summaries rose by 4%).
            passes = n / 64;
            n &= 63;
            asm goto(".globl memset_fill_site\n"
                     "memset_fill_site:\n\t"
                     "b %l[fill_words]" ::: "memory" : fill_words);
            if (passes >= 64) {
                register word* fd asm("r9") = dw;
                register size_t fp asm("r11") = passes;
                register uint32_t fv asm("r10") = w;
                __asm__ __volatile__("stwu 1, -48(1)\n\tstmw 24, 16(1)\n\tmtctr %[n]\n\t"
                                     "mr 24, %[v]\n\tmr 25, %[v]\n\tmr 26, %[v]\n\tmr 27, %[v]\n\t"
                                     "mr 28, %[v]\n\tmr 29, %[v]\n\tmr 30, %[v]\n\tmr 31, %[v]\n"
                                     "1:\tstmw 24, 0(%[d])\n\tstmw 24, 32(%[d])\n\t"
                                     "addi %[d], %[d], 64\n\tbdnz 1b\n\t"
                                     "lmw 24, 16(1)\n\taddi 1, 1, 48"
                                     : [d] "+b"(fd)
                                     : [n] "r"(fp), [v] "r"(fv)
                                     : "ctr", "memory");
                dw = fd;
                goto words;
            }
        fill_words:
#pragma clang loop unroll(disable)
            for (size_t p = 0; p < passes; p++, dw += 16) {
#pragma clang loop unroll(full)
                for (int i = 0; i < 16; i++)
                    dw[i] = w;
            }
        }
    words:
        // As in memcpy: one plain loop, then the pieces that the bits of n name.
#pragma clang loop unroll(disable)
        for (; n >= 16; n -= 16, dw += 4) {
            dw[0] = w;
            dw[1] = w;
            dw[2] = w;
            dw[3] = w;
        }
        if (n & 8) {
            dw[0] = w;
            dw[1] = w;
            dw += 2;
        }
        if (n & 4)
            *dw++ = w;
        n &= 3;
        d = reinterpret_cast<unsigned char*>(dw);
    }
#pragma clang loop unroll(disable)
    while (n--)
        *d++ = v;
    return dst;
}
EXPORT_SYMBOL(memset);

int memcmp(const void* a, const void* b, size_t n)
{
    auto x = static_cast<const unsigned char*>(a);
    auto y = static_cast<const unsigned char*>(b);
    // Words whenever the two addresses are aligned alike; the first differing word is then
    // settled byte by byte below.
    if (n >= 8 && ((uintptr_t(x) ^ uintptr_t(y)) & 3) == 0) {
        for (; uintptr_t(x) & 3; n--, x++, y++)
            if (*x != *y)
                return *x < *y ? -1 : 1;
        auto xw = reinterpret_cast<const word*>(x);
        auto yw = reinterpret_cast<const word*>(y);
#pragma clang loop unroll(disable)
        for (; n >= 16; n -= 16, xw += 4, yw += 4)
            if (xw[0] != yw[0] || xw[1] != yw[1] || xw[2] != yw[2] || xw[3] != yw[3])
                break;
        for (; n >= 4 && *xw == *yw; n -= 4, xw++, yw++) {
        }
        x = reinterpret_cast<const unsigned char*>(xw);
        y = reinterpret_cast<const unsigned char*>(yw);
    }
    for (; n; n--, x++, y++)
        if (*x != *y)
            return *x < *y ? -1 : 1;
    return 0;
}

}  // extern "C"
