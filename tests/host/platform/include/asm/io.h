// Host twin of the image's register accessors: plain memory loads and stores, in the bus byte
// order the accessor names (the host is little-endian). A test point isa_io_base at its own
// buffer for the legacy I/O-port window (0: the machine has no port window, as on the image
// before a PCI bridge provides one). A register model of a test can watch a window of that
// memory: it is told before every load from it (to update what the load will see) and after
// every store to it (to act on the command), as the hardware would see the bus cycles.
#pragma once

#include <stddef.h>

#include <varnu/mmio_window.h>
#include <varnu/types.h>

#define __iomem

namespace varnu {

extern unsigned long isa_io_base;

namespace host {

using varnu::mmio_window;

// At most this many windows are watched at once; the test owns each record.
constexpr int MMIO_WINDOWS = 4;
extern mmio_window* mmio_windows[MMIO_WINDOWS];
void mmio_watch(mmio_window* w);
void mmio_unwatch(mmio_window* w);

inline mmio_window* mmio_find(const volatile void* addr, size_t* offset)
{
    for (mmio_window* w : mmio_windows) {
        if (!w)
            continue;
        auto a = reinterpret_cast<uintptr_t>(addr);
        auto b = reinterpret_cast<uintptr_t>(w->base);
        if (a >= b && a - b < w->size) {
            *offset = a - b;
            return w;
        }
    }
    return nullptr;
}

inline void mmio_load(const volatile void* addr, unsigned width)
{
    size_t offset;
    if (mmio_window* w = mmio_find(addr, &offset); w && w->before_read)
        w->before_read(w->model, offset, width);
}

inline void mmio_store(const volatile void* addr, unsigned width)
{
    size_t offset;
    if (mmio_window* w = mmio_find(addr, &offset); w && w->after_write)
        w->after_write(w->model, offset, width);
}

template <typename T>
inline T load(const volatile void* addr)
{
    mmio_load(addr, sizeof(T));
    return *static_cast<const volatile T*>(addr);
}

template <typename T>
inline void store(T v, volatile void* addr)
{
    *static_cast<volatile T*>(addr) = v;
    mmio_store(addr, sizeof(T));
}

}  // namespace host

inline u8 ioread8(const volatile void __iomem* addr) { return host::load<u8>(addr); }
inline void iowrite8(u8 v, volatile void __iomem* addr) { host::store<u8>(v, addr); }
inline u16 ioread16(const volatile void __iomem* addr) { return host::load<u16>(addr); }
inline u32 ioread32(const volatile void __iomem* addr) { return host::load<u32>(addr); }
inline u16 ioread16be(const volatile void __iomem* addr) { return __builtin_bswap16(host::load<u16>(addr)); }
inline u32 ioread32be(const volatile void __iomem* addr) { return __builtin_bswap32(host::load<u32>(addr)); }
inline void iowrite16(u16 v, volatile void __iomem* addr) { host::store<u16>(v, addr); }
inline void iowrite32(u32 v, volatile void __iomem* addr) { host::store<u32>(v, addr); }
inline void iowrite16be(u16 v, volatile void __iomem* addr) { host::store<u16>(__builtin_bswap16(v), addr); }
inline void iowrite32be(u32 v, volatile void __iomem* addr) { host::store<u32>(__builtin_bswap32(v), addr); }

// Repeated access to one register; the buffer keeps the bus byte order.
template <typename T>
inline void io_read_rep(const volatile void __iomem* addr, void* buf, unsigned long count)
{
    T* out = static_cast<T*>(buf);
    for (unsigned long i = 0; i < count; i++)
        out[i] = host::load<T>(addr);
}

template <typename T>
inline void io_write_rep(volatile void __iomem* addr, const void* buf, unsigned long count)
{
    const T* in = static_cast<const T*>(buf);
    for (unsigned long i = 0; i < count; i++)
        host::store<T>(in[i], addr);
}

inline void ioread8_rep(const volatile void __iomem* a, void* b, unsigned long n) { io_read_rep<u8>(a, b, n); }
inline void ioread16_rep(const volatile void __iomem* a, void* b, unsigned long n) { io_read_rep<u16>(a, b, n); }
inline void ioread32_rep(const volatile void __iomem* a, void* b, unsigned long n) { io_read_rep<u32>(a, b, n); }
inline void iowrite8_rep(volatile void __iomem* a, const void* b, unsigned long n) { io_write_rep<u8>(a, b, n); }
inline void iowrite16_rep(volatile void __iomem* a, const void* b, unsigned long n) { io_write_rep<u16>(a, b, n); }
inline void iowrite32_rep(volatile void __iomem* a, const void* b, unsigned long n) { io_write_rep<u32>(a, b, n); }

inline void __iomem* ioport_map(unsigned long port, unsigned int count)
{
    return reinterpret_cast<void*>(isa_io_base + port);
}

inline void ioport_unmap(void __iomem* addr) {}

// The PCI host bridges' I/O windows (pci.cpp): no bridge exists on the host, so no address
// lies in a window.
struct pci_dev;
void pci_iounmap(pci_dev* dev, void __iomem* addr);
unsigned long pci_address_to_pio(u64 address);

}  // namespace varnu
