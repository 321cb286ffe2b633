// The direct mapping: bus address = physical address + the device's bus offset. This
// processor's caches snoop DMA, so nothing here maintains the data cache; a buffer the
// device cannot reach goes through the bounce buffer (swiotlb.cpp) instead.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/mm_insert.h>
#include <varnu/mm_region.h>
#include <varnu/mm_types.h>
#include <varnu/printk.h>
#include <varnu/scatterlist.h>
#include <varnu/swiotlb.h>

#include "internal.h"

namespace varnu {

namespace {

u64 min_not_zero(u64 a, u64 b)
{
    if (!a)
        return b;
    if (!b)
        return a;
    return a < b ? a : b;
}

// The bus address of the last page frame of memory.
u64 last_frame_bus(device* dev)
{
    return u64(phys_addr_t((max_mapnr - 1) << PAGE_SHIFT)) + dma_offset_of(dev);
}

size_t page_align(size_t size) { return (size + PAGE_SIZE - 1) & ~size_t(PAGE_SIZE - 1); }

}  // namespace

bool dma_direct_reachable(device* dev, dma_addr_t addr, size_t size)
{
    u64 limit = min_not_zero(dev->dma_mask ? *dev->dma_mask : 0, dev->bus_dma_mask);
    if (!limit || !size)
        return limit != 0;
    return u64(addr) + size - 1 <= limit;
}

void dma_report_unreachable(device* dev, dma_addr_t addr, size_t size)
{
    if (!dev->dma_mask) {
        if (!dma_reported.no_dma_mask) {
            dma_reported.no_dma_mask = true;
            dev_err(dev, "DMA map on device without dma_mask\n");
        }
    } else if (*dev->dma_mask >= DMA_BIT_MASK(32) || dev->bus_dma_mask) {
        if (!dma_reported.overflow) {
            dma_reported.overflow = true;
            dev_err(dev, "overflow %pad+%zu of DMA mask %llx bus mask %llx\n", &addr, size,
                    static_cast<unsigned long long>(*dev->dma_mask),
                    static_cast<unsigned long long>(dev->bus_dma_mask));
        }
    }
    if (!dma_reported.unreachable) {
        dma_reported.unreachable = true;
        WARN_ON(1);
    }
}

// ---- coherent buffers ----

void* dma_direct_coherent_alloc(device* dev, size_t size, dma_addr_t* dma_handle, gfp_t gfp,
                                unsigned long attrs)
{
    if (attrs & DMA_ATTR_QUIET)
        gfp |= __GFP_NOWARN;
    gfp &= ~__GFP_ZERO;
    size = page_align(size);
    if (!size)
        return nullptr;

    u32 offset = dma_offset_of(dev);
    u64 limit = min_not_zero(dev ? dev->coherent_dma_mask : DMA_BIT_MASK(32), dev ? dev->bus_dma_mask : 0);
    u64 phys_limit = limit > offset ? limit - offset : 0;
    gfp |= phys_limit <= 0x3fffffff ? GFP_DMA : __GFP_DMA32;

    unsigned order = dma_size_order(size);
    page* pg = alloc_pages(gfp, order);
    if (!pg)
        return nullptr;
    dma_addr_t bus = dma_addr_t(dma_page_to_phys(pg) + offset);
    // Computed without wrapping: a block past the top of the bus is out of reach too.
    if (u64(dma_page_to_phys(pg)) + offset + size - 1 > limit) {
        __free_pages(pg, order);
        return nullptr;
    }
    *dma_handle = bus;
    if (attrs & DMA_ATTR_NO_VADDR)
        return pg;
    void* vaddr = page_address(pg);
    __builtin_memset(vaddr, 0, size);
    return vaddr;
}

void dma_direct_coherent_free(device* dev, size_t size, void* vaddr, dma_addr_t dma_handle,
                              unsigned long attrs)
{
    page* pg = (attrs & DMA_ATTR_NO_VADDR) ? static_cast<page*>(vaddr) : virt_to_page(vaddr);
    __free_pages(pg, dma_size_order(page_align(size)));
}

// ---- streaming mappings ----

dma_addr_t dma_direct_map_page(device* dev, page* pg, unsigned long offset, size_t size,
                               dma_data_direction dir, unsigned long attrs)
{
    phys_addr_t phys = dma_page_to_phys(pg) + phys_addr_t(offset);
    dma_addr_t bus = dma_direct_bus_of(dev, phys, size);
    return bus != DMA_MAP_FAILED ? bus : dma_direct_map_phys(dev, phys, size, dir, attrs);
}

dma_addr_t dma_direct_map_phys(device* dev, phys_addr_t phys, size_t size, dma_data_direction dir,
                               unsigned long attrs)
{
    dma_addr_t bus = dma_addr_t(phys + dma_offset_of(dev));
    // A buffer whose bus address would pass the top of the 32-bit bus wraps to other memory.
    bool wraps = u64(phys) + dma_offset_of(dev) + size - 1 > DMA_BIT_MASK(32);
    if (swiotlb_forced() || !dev->dma_mask || wraps || !dma_direct_reachable(dev, bus, size)) {
        dma_addr_t wanted = bus;
        if (!swiotlb_map(dev, &phys, &bus, size, dir, attrs)) {
            dma_report_unreachable(dev, wanted, size);
            return DMA_MAP_FAILED;
        }
    }
    return bus;
}

void dma_direct_unmap_page(device* dev, dma_addr_t addr, size_t size, dma_data_direction dir,
                           unsigned long attrs)
{
    phys_addr_t phys = phys_addr_t(addr - dma_offset_of(dev));
    if (!(attrs & DMA_ATTR_NO_CPU_SYNC))
        dma_direct_sync_single_for_cpu(dev, addr, size, dir);
    if (swiotlb_owns(phys))
        swiotlb_tbl_unmap(dev, phys, size, size, dir, attrs | DMA_ATTR_NO_CPU_SYNC);
}

int dma_direct_map_sg(device* dev, scatterlist* sgl, int nents, dma_data_direction dir, unsigned long attrs)
{
    scatterlist* sg = sgl;
    for (int i = 0; i < nents; i++, sg = sg_next(sg)) {
        sg->bus_address = dma_direct_map_page(dev, sg_page(sg), sg->offset, sg->length, dir, attrs);
        if (sg->bus_address == DMA_MAP_FAILED) {
            dma_direct_unmap_sg(dev, sgl, i, dir, attrs | DMA_ATTR_NO_CPU_SYNC);
            return 0;
        }
        sg->bus_length = sg->length;
    }
    return nents;
}

void dma_direct_unmap_sg(device* dev, scatterlist* sgl, int nents, dma_data_direction dir,
                         unsigned long attrs)
{
    scatterlist* sg = sgl;
    for (int i = 0; i < nents; i++, sg = sg_next(sg))
        dma_direct_unmap_page(dev, sg->bus_address, sg->bus_length, dir, attrs);
}

dma_addr_t dma_direct_map_resource(device* dev, phys_addr_t phys, size_t size, dma_data_direction dir,
                                   unsigned long attrs)
{
    dma_addr_t bus = dma_addr_t(phys);
    if (!dma_direct_reachable(dev, bus, size)) {
        dma_report_unreachable(dev, bus, size);
        return DMA_MAP_FAILED;
    }
    return bus;
}

// Ownership passes between CPU and device: only a bounced buffer has anything to copy.
void dma_direct_sync_single_for_cpu(device* dev, dma_addr_t addr, size_t size, dma_data_direction dir)
{
    phys_addr_t phys = phys_addr_t(addr - dma_offset_of(dev));
    if (swiotlb_owns(phys))
        swiotlb_tbl_sync(dev, phys, size, dir, SYNC_FOR_CPU);
}

void dma_direct_sync_single_for_device(device* dev, dma_addr_t addr, size_t size, dma_data_direction dir)
{
    phys_addr_t phys = phys_addr_t(addr - dma_offset_of(dev));
    if (swiotlb_owns(phys))
        swiotlb_tbl_sync(dev, phys, size, dir, SYNC_FOR_DEVICE);
}

void dma_direct_sync_sg_for_cpu(device* dev, scatterlist* sgl, int nents, dma_data_direction dir)
{
    scatterlist* sg = sgl;
    for (int i = 0; i < nents; i++, sg = sg_next(sg))
        dma_direct_sync_single_for_cpu(dev, sg->bus_address, sg->length, dir);
}

void dma_direct_sync_sg_for_device(device* dev, scatterlist* sgl, int nents, dma_data_direction dir)
{
    scatterlist* sg = sgl;
    for (int i = 0; i < nents; i++, sg = sg_next(sg))
        dma_direct_sync_single_for_device(dev, sg->bus_address, sg->length, dir);
}

// ---- limits ----

int dma_direct_mask_ok(device* dev, u64 mask) { return mask >= last_frame_bus(dev); }

u64 dma_direct_required_mask(device* dev)
{
    u64 last = last_frame_bus(dev);
    if (!last)
        return 0;
    return ~0ull >> __builtin_clzll(last);
}

size_t dma_direct_max_map_size(device* dev)
{
    if (swiotlb_active()) {
        u64 reach = min_not_zero(dev->dma_mask ? *dev->dma_mask : DMA_BIT_MASK(32), dev->bus_dma_mask);
        if (swiotlb_forced() || reach < dma_direct_required_mask(dev))
            return swiotlb_max_map_size(dev);
    }
    return ~size_t(0);
}

// ---- coherent buffers seen from user space ----

int dma_default_mmap(device* dev, vm_area_struct* vma, void* vaddr, dma_addr_t dma_handle, size_t size,
                     unsigned long attrs)
{
    int ret;
    if (dma_coherent_dev_mmap(dev, vma, vaddr, size, &ret))
        return ret;
    unsigned long count = page_align(size) >> PAGE_SHIFT;
    unsigned long off = vma->vm_pgoff;
    unsigned long user_count = (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
    if (off >= count || user_count > count - off)
        return -ENXIO;
    unsigned long pfn = page_to_pfn(virt_to_page(vaddr));
    return remap_pfn_range(vma, vma->vm_start, pfn + off, user_count << PAGE_SHIFT, vma->vm_page_prot);
}

int dma_default_get_sgtable(device* dev, sg_list_table* sgt, void* vaddr, dma_addr_t dma_handle, size_t size,
                            unsigned long attrs)
{
    int ret = sg_alloc_table(sgt, 1, GFP_KERNEL);
    if (ret)
        return ret;
    sg_set_page(sgt->first_entry, virt_to_page(vaddr), unsigned(page_align(size)), 0);
    return 0;
}

}  // namespace varnu
