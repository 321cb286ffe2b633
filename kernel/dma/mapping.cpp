// The DMA mapping calls: each goes to the device's operations table when it has one, else to
// the direct mapping. Also the device-managed coherent buffers, the mask setters and the
// operations of devices that must not do DMA.
#include <varnu/bug.h>
#include <varnu/devres.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/irqflags.h>
#include <varnu/mm_types.h>
#include <varnu/printk.h>
#include <varnu/scatterlist.h>

#include "internal.h"

namespace varnu {

// Sends each DMA request to the device's operations table or, when there is none, to the direct
// mapping, looking the table up afresh on every call. A buffer must therefore be unmapped or freed
// while the device still has the table it was mapped or allocated with. A table may leave entries
// null, and each call has a fixed answer for that: mapping and allocation fail, unmap, free and
// sync do nothing, and the questions about limits get a default. Coherent requests are offered to
// dma_coherent_dev_alloc and dma_coherent_dev_release before the table is consulted. The dmam_
// calls wrap the plain ones in a device resource record that frees the buffer along with the
// device's other resources.
dma_report_flags dma_reported;

namespace {

int dummy_mmap(device*, vm_area_struct*, void*, dma_addr_t, size_t, unsigned long) { return -ENXIO; }
dma_addr_t dummy_map_page(device*, page*, unsigned long, size_t, dma_data_direction, unsigned long)
{
    return DMA_MAP_FAILED;
}
// Zero entries mapped is how a scatterlist mapping reports failure; there is no negative code
// here.
int dummy_map_sg(device*, scatterlist*, int, dma_data_direction, unsigned long) { return 0; }
// Refuses every mask, so dma_set_mask and dma_set_coherent_mask return -EIO for a device with this
// table.
int dummy_supported(device*, u64) { return 0; }

// A null device counts as one without a table and so takes the direct path.
const dma_map_ops* ops_of(const device* dev) { return dev ? dev->dma_op_table : nullptr; }

}  // namespace

// The entries left null matter too: dma_alloc_attrs returns null for this table, while the unmap,
// free and sync calls pass over it silently.
const dma_map_ops dma_dummy_ops = {
    .mmap = dummy_mmap,
    .map_page = dummy_map_page,
    .map_sg = dummy_map_sg,
    .dma_supported = dummy_supported,
};
EXPORT_SYMBOL(dma_dummy_ops);

// ---- coherent buffers ----

void* dma_alloc_attrs(device* dev, size_t size, dma_addr_t* dma_handle, gfp_t gfp, unsigned long attrs)
{
    // Warns once for the whole system, not once per device, and the allocation still goes ahead.
    if (dev && !dev->coherent_dma_mask && !dma_reported.no_coherent_mask) {
        dma_reported.no_coherent_mask = true;
        WARN_ON(1);
    }
    void* cpu_addr;
    // A non-zero return means the request has been decided there, and cpu_addr is passed on as it
    // stands without trying the table or the direct mapping.
    if (dma_coherent_dev_alloc(dev, size, dma_handle, &cpu_addr))
        return cpu_addr;
    // The zone follows from the device's masks.
    gfp &= ~(GFP_DMA | __GFP_HIGHMEM | __GFP_DMA32);
    const dma_map_ops* ops = ops_of(dev);
    if (!ops)
        return dma_direct_coherent_alloc(dev, size, dma_handle, gfp, attrs);
    if (!ops->alloc)
        return nullptr;
    return ops->alloc(dev, size, dma_handle, gfp, attrs);
}
EXPORT_SYMBOL(dma_alloc_attrs);

void dma_free_attrs(device* dev, size_t size, void* vaddr, dma_addr_t dma_handle, unsigned long attrs)
{
    // The release is asked for by page order, so size must be the size that was allocated. With 4
    // KiB pages, 5000 bytes give order 1, since 4096 is too small and 8192 is enough.
    if (dma_coherent_dev_release(dev, int(dma_size_order(size)), vaddr))
        return;
    // Freeing may have to unmap, which needs interrupts; the memory is freed all the same.
    WARN_ON(irqs_disabled());
    // Freeing null does nothing, but only after the interrupt check above, which warns for null as
    // well.
    if (!vaddr)
        return;
    const dma_map_ops* ops = ops_of(dev);
    if (!ops)
        dma_direct_coherent_free(dev, size, vaddr, dma_handle, attrs);
    else if (ops->free)
        ops->free(dev, size, vaddr, dma_handle, attrs);
}
EXPORT_SYMBOL(dma_free_attrs);

namespace {

// Run by the device resource code when the device's resources are released. Everything the free
// needs comes from the record, so dmam_alloc_attrs must have filled it completely.
void dma_managed_release(device* dev, void* res)
{
    auto* r = static_cast<dma_managed_record*>(res);
    dma_free_attrs(dev, r->size, r->vaddr, r->dma_handle, r->attrs);
}

// The address alone identifies the buffer. A different size or bus address is a caller's mistake
// that is warned about, yet the record still matches and is removed; attrs are not compared.
int dma_managed_match(device*, void* res, void* match_data)
{
    auto* r = static_cast<dma_managed_record*>(res);
    auto* want = static_cast<dma_managed_record*>(match_data);
    if (r->vaddr != want->vaddr)
        return 0;
    WARN_ON(r->size != want->size || r->dma_handle != want->dma_handle);
    return 1;
}

}  // namespace

void* dmam_alloc_attrs(device* dev, size_t size, dma_addr_t* dma_handle, gfp_t gfp, unsigned long attrs)
{
    // The record is allocated before the buffer, so that a failure here leaves no buffer to undo.
    auto* r = static_cast<dma_managed_record*>(devres_alloc(dma_managed_release, sizeof(dma_managed_record), gfp));
    if (!r)
        return nullptr;
    void* vaddr = dma_alloc_attrs(dev, size, dma_handle, gfp, attrs);
    if (!vaddr) {
        // The record has not been added to the device yet, so it is freed directly and its release
        // function does not run on an empty record.
        devres_free(r);
        return nullptr;
    }
    r->vaddr = vaddr;
    r->dma_handle = *dma_handle;
    r->size = size;
    r->attrs = attrs;
    // Added only once all fields are set, because from here on a release of the device's resources
    // reads them.
    devres_add(dev, r);
    return vaddr;
}
EXPORT_SYMBOL(dmam_alloc_attrs);

void dmam_free_coherent(device* dev, size_t size, void* vaddr, dma_addr_t dma_handle)
{
    dma_managed_record match = {size, vaddr, dma_handle, 0};
    dma_free_coherent(dev, size, vaddr, dma_handle);
    // devres_destroy discards the record without calling dma_managed_release, so the buffer is not
    // freed a second time. It returns an error when no record matches, which means the buffer did
    // not come from dmam_alloc_attrs on this device, and that is warned about.
    WARN_ON(devres_destroy(dev, dma_managed_release, dma_managed_match, &match));
}
EXPORT_SYMBOL(dmam_free_coherent);

int dma_mmap_attrs(device* dev, vm_area_struct* vma, void* vaddr, dma_addr_t dma_handle, size_t size,
                   unsigned long attrs)
{
    const dma_map_ops* ops = ops_of(dev);
    if (!ops)
        return dma_default_mmap(dev, vma, vaddr, dma_handle, size, attrs);
    if (!ops->mmap)
        return -ENXIO;
    return ops->mmap(dev, vma, vaddr, dma_handle, size, attrs);
}
EXPORT_SYMBOL(dma_mmap_attrs);

// Tells whether dma_mmap_attrs has somewhere to send the request. True does not promise success,
// as the mapping function itself may still fail.
bool dma_can_mmap(device* dev)
{
    const dma_map_ops* ops = ops_of(dev);
    return !ops || ops->mmap;
}
EXPORT_SYMBOL(dma_can_mmap);

int dma_get_sgtable_attrs(device* dev, sg_list_table* sgt, void* vaddr, dma_addr_t dma_handle, size_t size,
                          unsigned long attrs)
{
    const dma_map_ops* ops = ops_of(dev);
    if (!ops)
        return dma_default_get_sgtable(dev, sgt, vaddr, dma_handle, size, attrs);
    if (!ops->get_sgtable)
        return -ENXIO;
    return ops->get_sgtable(dev, sgt, vaddr, dma_handle, size, attrs);
}
EXPORT_SYMBOL(dma_get_sgtable_attrs);

void dma_cache_sync(device* dev, void* vaddr, size_t size, dma_data_direction dir)
{
    // An invalid direction is fatal even for a device whose table has no cache_sync, because the
    // check comes before the lookup.
    BUG_ON(dir != DMA_DIR_BOTH && dir != DMA_DIR_TO_DEVICE && dir != DMA_DIR_FROM_DEVICE);
    const dma_map_ops* ops = ops_of(dev);
    if (ops && ops->cache_sync)
        ops->cache_sync(dev, vaddr, size, dir);
}
EXPORT_SYMBOL(dma_cache_sync);

// ---- streaming mappings ----

dma_addr_t dma_map_page_attrs(device* dev, page* pg, size_t offset, size_t size, dma_data_direction dir,
                              unsigned long attrs)
{
    const dma_map_ops* ops = ops_of(dev);
    if (!ops)
        return dma_direct_map_page(dev, pg, offset, size, dir, attrs);
    if (!ops->map_page)
        return DMA_MAP_FAILED;
    return ops->map_page(dev, pg, offset, size, dir, attrs);
}
EXPORT_SYMBOL(dma_map_page_attrs);

// A direct device's buffer that it reaches as it lies is mapped here, without the calls
// down to the direct mapping.
dma_addr_t dma_map_single_attrs(device* dev, void* ptr, size_t size, dma_data_direction dir,
                                unsigned long attrs)
{
    // A null device also goes the long way round, since dma_direct_bus_of reads the device's masks
    // without checking the pointer.
    if (dev && !ops_of(dev)) {
        phys_addr_t phys = dma_kaddr_to_phys(ptr);
        dma_addr_t bus = dma_direct_bus_of(dev, phys, size);
        // DMA_MAP_FAILED from the quick test is not yet an error, only a sign that
        // dma_direct_map_phys has to decide between bouncing and failing.
        return bus != DMA_MAP_FAILED ? bus : dma_direct_map_phys(dev, phys, size, dir, attrs);
    }
    // The pointer is split into its page and the offset within it: with 4 KiB pages, an address
    // ending in 0x5234 gives the page at 0x5000 and offset 0x234.
    return dma_map_page_attrs(dev, virt_to_page(ptr), reinterpret_cast<uintptr_t>(ptr) & (PAGE_SIZE - 1), size,
                              dir, attrs);
}
EXPORT_SYMBOL(dma_map_single_attrs);

void dma_unmap_page_attrs(device* dev, dma_addr_t addr, size_t size, dma_data_direction dir,
                          unsigned long attrs)
{
    const dma_map_ops* ops = ops_of(dev);
    // Subtracting the device's offset turns the bus address back into a physical one. With an
    // offset of 0x80000000, bus address 0x80001000 is tested as 0x1000.
    if (!ops) {
        // Outside the bounce area the direct mapping has nothing to copy or release.
        if (swiotlb_owns(phys_addr_t(addr - dma_offset_of(dev))))
            dma_direct_unmap_page(dev, addr, size, dir, attrs);
    } else if (ops->unmap_page) {
        ops->unmap_page(dev, addr, size, dir, attrs);
    }
}
EXPORT_SYMBOL(dma_unmap_page_attrs);

int dma_map_sg_attrs(device* dev, scatterlist* sg, int nents, dma_data_direction dir, unsigned long attrs)
{
    const dma_map_ops* ops = ops_of(dev);
    if (!ops)
        return dma_direct_map_sg(dev, sg, nents, dir, attrs);
    // Callers test for 0, not for a negative error.
    if (!ops->map_sg)
        return 0;
    return ops->map_sg(dev, sg, nents, dir, attrs);
}
EXPORT_SYMBOL(dma_map_sg_attrs);

void dma_unmap_sg_attrs(device* dev, scatterlist* sg, int nents, dma_data_direction dir, unsigned long attrs)
{
    const dma_map_ops* ops = ops_of(dev);
    if (!ops)
        dma_direct_unmap_sg(dev, sg, nents, dir, attrs);
    else if (ops->unmap_sg)
        ops->unmap_sg(dev, sg, nents, dir, attrs);
}
EXPORT_SYMBOL(dma_unmap_sg_attrs);

dma_addr_t dma_map_resource(device* dev, phys_addr_t phys, size_t size, dma_data_direction dir,
                            unsigned long attrs)
{
    const dma_map_ops* ops = ops_of(dev);
    if (!ops)
        return dma_direct_map_resource(dev, phys, size, dir, attrs);
    if (!ops->map_resource)
        return DMA_MAP_FAILED;
    return ops->map_resource(dev, phys, size, dir, attrs);
}
EXPORT_SYMBOL(dma_map_resource);

void dma_unmap_resource(device* dev, dma_addr_t addr, size_t size, dma_data_direction dir, unsigned long attrs)
{
    const dma_map_ops* ops = ops_of(dev);
    // Devices without a table are skipped, so dma_direct_map_resource must not set up anything
    // that needs undoing.
    if (ops && ops->unmap_resource)
        ops->unmap_resource(dev, addr, size, dir, attrs);
}
EXPORT_SYMBOL(dma_unmap_resource);

void dma_sync_single_for_cpu(device* dev, dma_addr_t addr, size_t size, dma_data_direction dir)
{
    // The four sync calls share this pattern: a table without the entry means that no work is
    // needed, and nothing is reported.
    const dma_map_ops* ops = ops_of(dev);
    if (!ops)
        dma_direct_sync_single_for_cpu(dev, addr, size, dir);
    else if (ops->sync_single_for_cpu)
        ops->sync_single_for_cpu(dev, addr, size, dir);
}
EXPORT_SYMBOL(dma_sync_single_for_cpu);

void dma_sync_single_for_device(device* dev, dma_addr_t addr, size_t size, dma_data_direction dir)
{
    const dma_map_ops* ops = ops_of(dev);
    if (!ops)
        dma_direct_sync_single_for_device(dev, addr, size, dir);
    else if (ops->sync_single_for_device)
        ops->sync_single_for_device(dev, addr, size, dir);
}
EXPORT_SYMBOL(dma_sync_single_for_device);

void dma_sync_sg_for_cpu(device* dev, scatterlist* sg, int nents, dma_data_direction dir)
{
    const dma_map_ops* ops = ops_of(dev);
    if (!ops)
        dma_direct_sync_sg_for_cpu(dev, sg, nents, dir);
    else if (ops->sync_sg_for_cpu)
        ops->sync_sg_for_cpu(dev, sg, nents, dir);
}
EXPORT_SYMBOL(dma_sync_sg_for_cpu);

void dma_sync_sg_for_device(device* dev, scatterlist* sg, int nents, dma_data_direction dir)
{
    const dma_map_ops* ops = ops_of(dev);
    if (!ops)
        dma_direct_sync_sg_for_device(dev, sg, nents, dir);
    else if (ops->sync_sg_for_device)
        ops->sync_sg_for_device(dev, sg, nents, dir);
}
EXPORT_SYMBOL(dma_sync_sg_for_device);

// ---- what a device can reach ----

int dma_supported(device* dev, u64 mask)
{
    const dma_map_ops* ops = ops_of(dev);
    if (!ops)
        return dma_direct_mask_ok(dev, mask);
    // A table that does not judge masks accepts every one of them.
    if (!ops->dma_supported)
        return 1;
    return ops->dma_supported(dev, mask);
}
EXPORT_SYMBOL(dma_supported);

u64 dma_get_required_mask(device* dev)
{
    const dma_map_ops* ops = ops_of(dev);
    if (!ops)
        return dma_direct_required_mask(dev);
    // The default is the full 32-bit mask, as wide as a bus address.
    if (!ops->get_required_mask)
        return DMA_BIT_MASK(32);
    return ops->get_required_mask(dev);
}
EXPORT_SYMBOL(dma_get_required_mask);

size_t dma_max_mapping_size(device* dev)
{
    const dma_map_ops* ops = ops_of(dev);
    if (!ops)
        return dma_direct_max_map_size(dev);
    // The largest size_t stands for no limit.
    if (!ops->max_mapping_size)
        return ~size_t(0);
    return ops->max_mapping_size(dev);
}
EXPORT_SYMBOL(dma_max_mapping_size);

unsigned long dma_get_merge_boundary(device* dev)
{
    const dma_map_ops* ops = ops_of(dev);
    // 0 means no merge boundary, and a direct device gets that answer too.
    if (!ops || !ops->get_merge_boundary)
        return 0;
    return ops->get_merge_boundary(dev);
}
EXPORT_SYMBOL(dma_get_merge_boundary);

int dma_set_mask(device* dev, u64 mask)
{
    // dma_mask is a pointer to storage kept elsewhere; without it there is nowhere to store the
    // mask.
    if (!dev->dma_mask)
        return -EIO;
    // Bus addresses are 32 bits wide.
    mask = u32(mask);
    // The mask is cut before this check, so the value tested is the value stored: a 64-bit mask of
    // all ones is tested and kept as 0xffffffff.
    if (!dma_supported(dev, mask))
        return -EIO;
    // Reached only for an accepted mask, so a refused one leaves the device with its old setting.
    arch_dma_set_mask(dev, mask);
    *dev->dma_mask = mask;
    return 0;
}
EXPORT_SYMBOL(dma_set_mask);

int dma_set_coherent_mask(device* dev, u64 mask)
{
    // Cut to 32 bits as in dma_set_mask. The coherent mask lies in the device itself, so no
    // pointer has to be checked first.
    mask = u32(mask);
    if (!dma_supported(dev, mask))
        return -EIO;
    dev->coherent_dma_mask = mask;
    return 0;
}
EXPORT_SYMBOL(dma_set_coherent_mask);

}  // namespace varnu
