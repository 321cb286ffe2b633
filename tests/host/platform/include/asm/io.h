// Host twin of the image's register accessors, for the little the portable code uses: the
// legacy I/O-port window, plain memory here. A test points isa_io_base at its own buffer;
// 0 means the machine has no port window, as on the image before a PCI bridge provides one.
#pragma once

#include <varnu/types.h>

#define __iomem

namespace varnu {

extern unsigned long isa_io_base;

inline u8 ioread8(const volatile void __iomem* addr) { return *static_cast<const volatile u8*>(addr); }
inline void iowrite8(u8 v, volatile void __iomem* addr) { *static_cast<volatile u8*>(addr) = v; }
// The host is little-endian: the little-endian accessors are plain loads and stores.
inline u16 ioread16(const volatile void __iomem* addr) { return *static_cast<const volatile u16*>(addr); }
inline u32 ioread32(const volatile void __iomem* addr) { return *static_cast<const volatile u32*>(addr); }
inline u32 ioread32be(const volatile void __iomem* addr)
{
    return __builtin_bswap32(*static_cast<const volatile u32*>(addr));
}
inline void iowrite16(u16 v, volatile void __iomem* addr) { *static_cast<volatile u16*>(addr) = v; }
inline void iowrite32(u32 v, volatile void __iomem* addr) { *static_cast<volatile u32*>(addr) = v; }
inline void iowrite32be(u32 v, volatile void __iomem* addr)
{
    *static_cast<volatile u32*>(addr) = __builtin_bswap32(v);
}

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
