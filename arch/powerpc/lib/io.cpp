// Block and string transfers with device memory. The accesses are volatile so that each is
// one load or store of its width, in program order; mbar keeps the device accesses of a
// string transfer in order, sync brackets the whole transfer.
#include <asm/iostring.h>

namespace varnu {

namespace {

inline void sync() { __asm__ __volatile__("sync" ::: "memory"); }
inline void mbar() { __asm__ __volatile__("mbar" ::: "memory"); }

// The reads have completed before anything that follows: a trap-never on the last value,
// then isync.
inline void reads_complete(u32 last)
{
    __asm__ __volatile__("twi 0, %0, 0\n\tisync" ::"r"(last) : "memory");
}

template <typename T>
void ins(const volatile T __iomem* port, void* buf, long count)
{
    if (count <= 0)
        return;
    sync();
    T* out = static_cast<T*>(buf);
    T v = 0;
    for (long i = 0; i < count; i++) {
        v = *port;
        mbar();
        out[i] = v;
    }
    reads_complete(v);
}

template <typename T>
void outs(volatile T __iomem* port, const void* buf, long count)
{
    if (count <= 0)
        return;
    sync();
    const T* in = static_cast<const T*>(buf);
    for (long i = 0; i < count; i++)
        *port = in[i];
    sync();
}

}  // namespace

void _memset_io(volatile void __iomem* addr, int c, size_t n)
{
    auto* p = static_cast<volatile u8*>(addr);
    u32 word = u8(c) * 0x01010101u;
    sync();
    for (; n && (reinterpret_cast<unsigned long>(p) & 3); n--)
        *p++ = u8(c);
    for (; n >= 4; n -= 4, p += 4)
        *reinterpret_cast<volatile u32*>(p) = word;
    for (; n; n--)
        *p++ = u8(c);
    sync();
}

void _memcpy_fromio(void* dst, const volatile void __iomem* src, size_t n)
{
    auto* d = static_cast<u8*>(dst);
    auto* s = static_cast<const volatile u8*>(src);
    sync();
    for (; n && ((reinterpret_cast<unsigned long>(d) | reinterpret_cast<unsigned long>(s)) & 3); n--) {
        *d++ = *s++;
        mbar();
    }
    for (; n >= 4; n -= 4, d += 4, s += 4) {
        *reinterpret_cast<u32*>(d) = *reinterpret_cast<const volatile u32*>(s);
        mbar();
    }
    for (; n; n--) {
        *d++ = *s++;
        mbar();
    }
    sync();
}

void _memcpy_toio(volatile void __iomem* dst, const void* src, size_t n)
{
    auto* d = static_cast<volatile u8*>(dst);
    auto* s = static_cast<const u8*>(src);
    sync();
    for (; n && ((reinterpret_cast<unsigned long>(d) | reinterpret_cast<unsigned long>(s)) & 3); n--)
        *d++ = *s++;
    for (; n >= 4; n -= 4, d += 4, s += 4)
        *reinterpret_cast<volatile u32*>(d) = *reinterpret_cast<const u32*>(s);
    for (; n; n--)
        *d++ = *s++;
    sync();
}

void _insb(const volatile u8 __iomem* port, void* buf, long count) { ins(port, buf, count); }
void _insw_ns(const volatile u16 __iomem* port, void* buf, long count) { ins(port, buf, count); }
void _insl_ns(const volatile u32 __iomem* port, void* buf, long count) { ins(port, buf, count); }
void _outsb(volatile u8 __iomem* port, const void* buf, long count) { outs(port, buf, count); }
void _outsw_ns(volatile u16 __iomem* port, const void* buf, long count) { outs(port, buf, count); }
void _outsl_ns(volatile u32 __iomem* port, const void* buf, long count) { outs(port, buf, count); }

}  // namespace varnu
