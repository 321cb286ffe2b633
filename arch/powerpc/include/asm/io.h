// Device register access. Every access is preceded by a full barrier (sync); a read then
// waits until its value has arrived (twi on the loaded register, then isync) before later
// instructions run, so that a register read is never overtaken by what follows it. Writes take
// the value first and the address second.
#pragma once

#include <asm/mmu.h>
#include <varnu/types.h>

#define __iomem

namespace varnu {

// Virtual base of the legacy I/O-port space (0 until a PCI host bridge provides one).
extern unsigned long isa_io_base;

namespace io_detail {

inline void io_sync() { __asm__ __volatile__("sync" ::: "memory"); }

template <typename T>
inline void io_read_complete(T v)
{
    __asm__ __volatile__("twi 0, %0, 0\n\tisync" : : "r"(u32(v)) : "memory");
}

}  // namespace io_detail

inline u8 ioread8(const volatile void __iomem* addr)
{
    io_detail::io_sync();
    u8 v = *static_cast<const volatile u8*>(addr);
    io_detail::io_read_complete(v);
    return v;
}

inline u16 ioread16be(const volatile void __iomem* addr)
{
    io_detail::io_sync();
    u16 v = *static_cast<const volatile u16*>(addr);
    io_detail::io_read_complete(v);
    return v;
}

inline u32 ioread32be(const volatile void __iomem* addr)
{
    io_detail::io_sync();
    u32 v = *static_cast<const volatile u32*>(addr);
    io_detail::io_read_complete(v);
    return v;
}

// Little-endian registers: the byte-reversing loads do the swap on the way in.
inline u16 ioread16(const volatile void __iomem* addr)
{
    u16 v;
    io_detail::io_sync();
    __asm__ __volatile__("lhbrx %0, 0, %1" : "=r"(v) : "r"(addr), "m"(*static_cast<const volatile u16*>(addr)));
    io_detail::io_read_complete(v);
    return v;
}

inline u32 ioread32(const volatile void __iomem* addr)
{
    u32 v;
    io_detail::io_sync();
    __asm__ __volatile__("lwbrx %0, 0, %1" : "=r"(v) : "r"(addr), "m"(*static_cast<const volatile u32*>(addr)));
    io_detail::io_read_complete(v);
    return v;
}

inline void iowrite8(u8 v, volatile void __iomem* addr)
{
    io_detail::io_sync();
    *static_cast<volatile u8*>(addr) = v;
}

inline void iowrite16be(u16 v, volatile void __iomem* addr)
{
    io_detail::io_sync();
    *static_cast<volatile u16*>(addr) = v;
}

inline void iowrite32be(u32 v, volatile void __iomem* addr)
{
    io_detail::io_sync();
    *static_cast<volatile u32*>(addr) = v;
}

inline void iowrite16(u16 v, volatile void __iomem* addr)
{
    io_detail::io_sync();
    __asm__ __volatile__("sthbrx %1, 0, %2" : "=m"(*static_cast<volatile u16*>(addr)) : "r"(v), "r"(addr));
}

inline void iowrite32(u32 v, volatile void __iomem* addr)
{
    io_detail::io_sync();
    __asm__ __volatile__("stwbrx %1, 0, %2" : "=m"(*static_cast<volatile u32*>(addr)) : "r"(v), "r"(addr));
}

// Repeated access to one register. The buffer keeps the bus byte order: no swapping.
template <typename T>
inline void io_read_rep(const volatile void __iomem* addr, void* buf, unsigned long count)
{
    T* out = static_cast<T*>(buf);
    for (unsigned long i = 0; i < count; i++) {
        io_detail::io_sync();
        T v = *static_cast<const volatile T*>(addr);
        io_detail::io_read_complete(v);
        out[i] = v;
    }
}

template <typename T>
inline void io_write_rep(volatile void __iomem* addr, const void* buf, unsigned long count)
{
    const T* in = static_cast<const T*>(buf);
    for (unsigned long i = 0; i < count; i++) {
        io_detail::io_sync();
        *static_cast<volatile T*>(addr) = in[i];
    }
}

inline void ioread8_rep(const volatile void __iomem* a, void* b, unsigned long n) { io_read_rep<u8>(a, b, n); }
inline void ioread16_rep(const volatile void __iomem* a, void* b, unsigned long n) { io_read_rep<u16>(a, b, n); }
inline void ioread32_rep(const volatile void __iomem* a, void* b, unsigned long n) { io_read_rep<u32>(a, b, n); }
inline void iowrite8_rep(volatile void __iomem* a, const void* b, unsigned long n) { io_write_rep<u8>(a, b, n); }
inline void iowrite16_rep(volatile void __iomem* a, const void* b, unsigned long n) { io_write_rep<u16>(a, b, n); }
inline void iowrite32_rep(volatile void __iomem* a, const void* b, unsigned long n) { io_write_rep<u32>(a, b, n); }

// Legacy ports are bytes of the I/O-port window.
inline void __iomem* ioport_map(unsigned long port, unsigned int count)
{
    return reinterpret_cast<void*>(isa_io_base + port);
}

inline void ioport_unmap(void __iomem* addr) {}

// The PCI host bridges' I/O windows (the host-bridge glue, arch/powerpc/kernel/pci-common.cpp).
struct pci_dev;
// Undoes a pci_iomap: a port cookie inside a bridge's I/O window is left alone, any other
// address is unmapped.
void pci_iounmap(pci_dev* dev, void __iomem* addr);
// The port number of a CPU address inside a bridge's I/O window, or all ones.
unsigned long pci_address_to_pio(u64 address);

}  // namespace varnu
