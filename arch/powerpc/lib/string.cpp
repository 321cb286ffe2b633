// The memory primitives that the compiler emits calls to. C linkage, image only: the host
// build uses its own C library's.
//
// memcpy and memset each have a cache-line path built on dcbz (allocate a zeroed line
// without reading memory). dcbz faults while the data cache is off, so both paths are
// skipped as linked; once the caches are on, the early machine set-up patches the marked
// sites (memcpy_cacheline_site becomes a no-op, memset_zero_site a "bne" to the byte path
// so that only zero fills take the line path).
#include <stddef.h>
#include <stdint.h>
#include <varnu/export.h>

namespace {

constexpr size_t L1_LINE = 32;

inline void dcbz(void* p)
{
    __asm__ __volatile__("dcbz 0, %0" ::"r"(p) : "memory");
}

}  // namespace

extern "C" {

__attribute__((noinline)) void* memcpy(void* dst, const void* src, size_t n)
{
    auto d = static_cast<unsigned char*>(dst);
    auto s = static_cast<const unsigned char*>(src);
    if (n >= 4 * L1_LINE) {
        asm goto(".globl memcpy_cacheline_site\n"
                 "memcpy_cacheline_site:\n\t"
                 "b %l[plain]" ::: "memory" : plain);
        // Destination lines are zero-allocated, then overwritten whole: never read first.
        while (uintptr_t(d) & (L1_LINE - 1)) {
            *d++ = *s++;
            n--;
        }
        if ((uintptr_t(s) & 3) == 0) {
            for (; n >= L1_LINE; n -= L1_LINE, d += L1_LINE, s += L1_LINE) {
                dcbz(d);
                auto dw = reinterpret_cast<uint32_t*>(d);
                auto sw = reinterpret_cast<const uint32_t*>(s);
                for (int i = 0; i < 8; i++)
                    dw[i] = sw[i];
            }
        }
    }
plain:
    if (((uintptr_t(d) | uintptr_t(s)) & 3) == 0) {
        for (; n >= 4; n -= 4, d += 4, s += 4)
            *reinterpret_cast<uint32_t*>(d) = *reinterpret_cast<const uint32_t*>(s);
    }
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
        while (n--)
            d[n] = s[n];
    }
    return dst;
}

__attribute__((noinline)) void* memset(void* dst, int c, size_t n)
{
    auto d = static_cast<unsigned char*>(dst);
    auto v = static_cast<unsigned char>(c);
    if (n >= 2 * L1_LINE) {
        // cr0 holds "v == 0" at the site: once patched to "bne", non-zero fills branch away.
        asm goto("cmpwi 0, %0, 0\n\t"
                 ".globl memset_zero_site\n"
                 "memset_zero_site:\n\t"
                 "b %l[bytes]" ::"r"(unsigned(v)) : "cr0", "memory" : bytes);
        while (uintptr_t(d) & (L1_LINE - 1)) {
            *d++ = 0;
            n--;
        }
        for (; n >= L1_LINE; n -= L1_LINE, d += L1_LINE)
            dcbz(d);
    }
bytes:
    if (n >= 8) {
        uint32_t w = v * 0x01010101u;
        while (uintptr_t(d) & 3) {
            *d++ = v;
            n--;
        }
        for (; n >= 4; n -= 4, d += 4)
            *reinterpret_cast<uint32_t*>(d) = w;
    }
    while (n--)
        *d++ = v;
    return dst;
}
EXPORT_SYMBOL(memset);

int memcmp(const void* a, const void* b, size_t n)
{
    auto x = static_cast<const unsigned char*>(a);
    auto y = static_cast<const unsigned char*>(b);
    for (; n; n--, x++, y++)
        if (*x != *y)
            return *x < *y ? -1 : 1;
    return 0;
}

}  // extern "C"
