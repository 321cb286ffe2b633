// Shared by the files of the DMA mapping layer.
#pragma once

#include <asm/dma-direct.h>
#include <varnu/device.h>
#include <varnu/dma-mapping.h>
#include <varnu/mm_types.h>
#include <varnu/ratelimit.h>

namespace varnu {

// The bus offset of the device (of system memory when there is no device).
inline u32 dma_offset_of(const device* dev)
{
    return dev ? u32(dev->archdata.bus_offset) : u32(pci_dram_offset);
}

// Physical addresses of the linear map and their kernel addresses.
inline void* dma_phys_to_kaddr(phys_addr_t phys)
{
    return static_cast<char*>(page_address(pfn_to_page(phys >> PAGE_SHIFT))) + (phys & (PAGE_SIZE - 1));
}
inline phys_addr_t dma_kaddr_to_phys(const void* addr)
{
    return phys_addr_t(page_to_pfn(virt_to_page(addr)) << PAGE_SHIFT) |
           phys_addr_t(reinterpret_cast<uintptr_t>(addr) & (PAGE_SIZE - 1));
}
inline phys_addr_t dma_page_to_phys(const page* pg) { return phys_addr_t(page_to_pfn(pg) << PAGE_SHIFT); }

// The smallest page order holding size bytes.
inline unsigned dma_size_order(size_t size)
{
    unsigned order = 0;
    while ((size_t(PAGE_SIZE) << order) < size)
        order++;
    return order;
}

// The once-only reports, kept here so that a test can start with none given.
struct dma_report_flags {
    bool no_coherent_mask;  // coherent allocation on a device without a coherent mask
    bool no_dma_mask;       // "DMA map on device without dma_mask"
    bool overflow;          // "overflow ..."
    bool unreachable;       // the warning after either
    bool invalid_sizes;     // the bounce buffer's "Invalid sizes"
};
extern dma_report_flags dma_reported;
// The rate limit of "swiotlb buffer is full".
extern ratelimit_state swiotlb_full_ratelimit;
// The rate limit of the devices' "Cannot do DMA to address" (one state for all devices: the
// device record keeps none).
extern ratelimit_state swiotlb_never_ratelimit;

}  // namespace varnu
