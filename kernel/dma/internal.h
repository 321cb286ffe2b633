// Shared by the files of the DMA mapping layer.
#pragma once

#include <asm/dma-direct.h>
#include <varnu/device.h>
#include <varnu/dma-mapping.h>
#include <varnu/mm_types.h>
#include <varnu/ratelimit.h>
#include <varnu/swiotlb.h>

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

// The direct mapping's common case, kept in line for the map calls: the bus address of
// [phys, phys + size) when the device reaches all of it as it lies, or DMA_MAP_FAILED when
// the general path must decide (no streaming mask, forced bouncing, an empty range, one
// that wraps past the top of the bus or passes the device's limit).
inline dma_addr_t dma_direct_bus_of(const device* dev, phys_addr_t phys, size_t size)
{
    if (!dev->dma_mask || !size || swiotlb_forced())
        return DMA_MAP_FAILED;
    u32 first = u32(phys) + dma_offset_of(dev);
    u32 last = first + u32(size - 1);
    if (first < u32(phys) || last < first)
        return DMA_MAP_FAILED;
    // The last byte within the smaller non-zero of the two limits (neither set: no reach),
    // each taken as a bus address: one past the bus's top reaches all of it.
    auto on_bus = [](u64 limit) { return u32(limit >> 32) ? ~u32(0) : u32(limit); };
    u32 mask = on_bus(*dev->dma_mask), bus = on_bus(dev->bus_dma_mask);
    u32 limit = !mask || (bus && bus < mask) ? bus : mask;
    if (!limit || last > limit)
        return DMA_MAP_FAILED;
    return first;
}

// The map path of the direct mapping once the common case did not apply: the bounce
// buffer, or the failure and its reports.
dma_addr_t dma_direct_map_phys(device* dev, phys_addr_t phys, size_t size, dma_data_direction dir,
                               unsigned long attrs);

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
