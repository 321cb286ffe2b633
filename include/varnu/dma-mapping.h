// The DMA mapping interface: coherent buffers shared by CPU and device, streaming mappings of
// ordinary memory for one transfer, ownership synchronisation and the address masks of a
// device. A device with no operations table uses the direct mapping (bus address = physical
// address + the device's offset), which bounces through the software bounce buffer when the
// device cannot reach a buffer (kernel/dma/). This platform's caches are coherent with DMA.
#pragma once

#include <varnu/gfp.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct device;
struct page;
struct scatterlist;
struct sg_list_table;
struct vm_area_struct;

using dma_addr_t = u32;
constexpr dma_addr_t DMA_MAP_FAILED = ~dma_addr_t(0);

enum dma_data_direction : int {
    DMA_DIR_BOTH = 0,
    DMA_DIR_TO_DEVICE = 1,
    DMA_DIR_FROM_DEVICE = 2,
    DMA_DIR_NONE = 3,
};

constexpr unsigned long DMA_ATTR_NO_VADDR = 0x10;
constexpr unsigned long DMA_ATTR_NO_CPU_SYNC = 0x20;
constexpr unsigned long DMA_ATTR_QUIET = 0x100;

constexpr u64 DMA_BIT_MASK(unsigned n) { return n >= 64 ? ~0ull : (1ull << n) - 1; }

struct dma_map_ops {
    void* (*alloc)(device* dev, size_t size, dma_addr_t* dma_handle, gfp_t gfp, unsigned long attrs);
    void (*free)(device* dev, size_t size, void* vaddr, dma_addr_t dma_handle, unsigned long attrs);
    int (*mmap)(device* dev, vm_area_struct* vma, void* vaddr, dma_addr_t dma_handle, size_t size,
                unsigned long attrs);
    int (*get_sgtable)(device* dev, sg_list_table* sgt, void* vaddr, dma_addr_t dma_handle, size_t size,
                       unsigned long attrs);
    dma_addr_t (*map_page)(device* dev, page* pg, unsigned long offset, size_t size, dma_data_direction dir,
                           unsigned long attrs);
    void (*unmap_page)(device* dev, dma_addr_t dma_handle, size_t size, dma_data_direction dir,
                       unsigned long attrs);
    int (*map_sg)(device* dev, scatterlist* sg, int nents, dma_data_direction dir, unsigned long attrs);
    void (*unmap_sg)(device* dev, scatterlist* sg, int nents, dma_data_direction dir, unsigned long attrs);
    dma_addr_t (*map_resource)(device* dev, phys_addr_t phys, size_t size, dma_data_direction dir,
                               unsigned long attrs);
    void (*unmap_resource)(device* dev, dma_addr_t dma_handle, size_t size, dma_data_direction dir,
                           unsigned long attrs);
    void (*sync_single_for_cpu)(device* dev, dma_addr_t dma_handle, size_t size, dma_data_direction dir);
    void (*sync_single_for_device)(device* dev, dma_addr_t dma_handle, size_t size, dma_data_direction dir);
    void (*sync_sg_for_cpu)(device* dev, scatterlist* sg, int nents, dma_data_direction dir);
    void (*sync_sg_for_device)(device* dev, scatterlist* sg, int nents, dma_data_direction dir);
    void (*cache_sync)(device* dev, void* vaddr, size_t size, dma_data_direction dir);
    int (*dma_supported)(device* dev, u64 mask);
    u64 (*get_required_mask)(device* dev);
    size_t (*max_mapping_size)(device* dev);
    unsigned long (*get_merge_boundary)(device* dev);
};

extern const dma_map_ops dma_dummy_ops;

// Coherent memory.
void* dma_alloc_attrs(device* dev, size_t size, dma_addr_t* dma_handle, gfp_t gfp, unsigned long attrs);
void dma_free_attrs(device* dev, size_t size, void* vaddr, dma_addr_t dma_handle, unsigned long attrs);
void* dmam_alloc_attrs(device* dev, size_t size, dma_addr_t* dma_handle, gfp_t gfp, unsigned long attrs);
void dmam_free_coherent(device* dev, size_t size, void* vaddr, dma_addr_t dma_handle);
inline void* dma_alloc_coherent(device* dev, size_t size, dma_addr_t* dma_handle, gfp_t gfp)
{
    return dma_alloc_attrs(dev, size, dma_handle, gfp, 0);
}
inline void dma_free_coherent(device* dev, size_t size, void* vaddr, dma_addr_t dma_handle)
{
    dma_free_attrs(dev, size, vaddr, dma_handle, 0);
}

// The device-managed record behind dmam_alloc_attrs.
struct dma_managed_record {
    size_t size;
    void* vaddr;
    dma_addr_t dma_handle;
    unsigned long attrs;
};

// Masks: 0 or -EIO. Both keep only the low 32 bits of the mask asked for.
int dma_set_mask(device* dev, u64 mask);
int dma_set_coherent_mask(device* dev, u64 mask);
inline int dma_set_mask_and_coherent(device* dev, u64 mask)
{
    int ret = dma_set_mask(dev, mask);
    return ret ? ret : dma_set_coherent_mask(dev, mask);
}

// Streaming mappings: DMA_MAP_FAILED on failure (dma_map_sg_attrs: 0).
dma_addr_t dma_map_page_attrs(device* dev, page* pg, size_t offset, size_t size, dma_data_direction dir,
                              unsigned long attrs);
void dma_unmap_page_attrs(device* dev, dma_addr_t addr, size_t size, dma_data_direction dir,
                          unsigned long attrs);
// A buffer of the linear map.
dma_addr_t dma_map_single_attrs(device* dev, void* ptr, size_t size, dma_data_direction dir,
                                unsigned long attrs);
inline void dma_unmap_single_attrs(device* dev, dma_addr_t addr, size_t size, dma_data_direction dir,
                                   unsigned long attrs)
{
    dma_unmap_page_attrs(dev, addr, size, dir, attrs);
}
int dma_map_sg_attrs(device* dev, scatterlist* sg, int nents, dma_data_direction dir, unsigned long attrs);
void dma_unmap_sg_attrs(device* dev, scatterlist* sg, int nents, dma_data_direction dir,
                        unsigned long attrs);
dma_addr_t dma_map_resource(device* dev, phys_addr_t phys, size_t size, dma_data_direction dir,
                            unsigned long attrs);
void dma_unmap_resource(device* dev, dma_addr_t addr, size_t size, dma_data_direction dir,
                        unsigned long attrs);
void dma_sync_single_for_cpu(device* dev, dma_addr_t addr, size_t size, dma_data_direction dir);
void dma_sync_single_for_device(device* dev, dma_addr_t addr, size_t size, dma_data_direction dir);
void dma_sync_sg_for_cpu(device* dev, scatterlist* sg, int nents, dma_data_direction dir);
void dma_sync_sg_for_device(device* dev, scatterlist* sg, int nents, dma_data_direction dir);

inline dma_addr_t dma_map_page(device* dev, page* pg, size_t offset, size_t size, dma_data_direction dir)
{
    return dma_map_page_attrs(dev, pg, offset, size, dir, 0);
}
inline void dma_unmap_page(device* dev, dma_addr_t addr, size_t size, dma_data_direction dir)
{
    dma_unmap_page_attrs(dev, addr, size, dir, 0);
}
inline dma_addr_t dma_map_single(device* dev, void* ptr, size_t size, dma_data_direction dir)
{
    return dma_map_single_attrs(dev, ptr, size, dir, 0);
}
inline void dma_unmap_single(device* dev, dma_addr_t addr, size_t size, dma_data_direction dir)
{
    dma_unmap_page_attrs(dev, addr, size, dir, 0);
}
inline int dma_map_sg(device* dev, scatterlist* sg, int nents, dma_data_direction dir)
{
    return dma_map_sg_attrs(dev, sg, nents, dir, 0);
}
inline void dma_unmap_sg(device* dev, scatterlist* sg, int nents, dma_data_direction dir)
{
    dma_unmap_sg_attrs(dev, sg, nents, dir, 0);
}
inline int dma_mapping_error(device* dev, dma_addr_t addr) { return addr == DMA_MAP_FAILED ? -12 : 0; }

// Coherent buffers as seen from user space and as scatter tables.
int dma_mmap_attrs(device* dev, vm_area_struct* vma, void* vaddr, dma_addr_t dma_handle, size_t size,
                   unsigned long attrs);
bool dma_can_mmap(device* dev);
int dma_get_sgtable_attrs(device* dev, sg_list_table* sgt, void* vaddr, dma_addr_t dma_handle, size_t size,
                          unsigned long attrs);
void dma_cache_sync(device* dev, void* vaddr, size_t size, dma_data_direction dir);

// What the device can reach and map.
int dma_supported(device* dev, u64 mask);
u64 dma_get_required_mask(device* dev);
size_t dma_max_mapping_size(device* dev);
unsigned long dma_get_merge_boundary(device* dev);

// ---- the direct mapping (devices without an operations table) ----
void* dma_direct_coherent_alloc(device* dev, size_t size, dma_addr_t* dma_handle, gfp_t gfp,
                                unsigned long attrs);
void dma_direct_coherent_free(device* dev, size_t size, void* vaddr, dma_addr_t dma_handle,
                              unsigned long attrs);
dma_addr_t dma_direct_map_page(device* dev, page* pg, unsigned long offset, size_t size,
                               dma_data_direction dir, unsigned long attrs);
void dma_direct_unmap_page(device* dev, dma_addr_t addr, size_t size, dma_data_direction dir,
                           unsigned long attrs);
int dma_direct_map_sg(device* dev, scatterlist* sg, int nents, dma_data_direction dir, unsigned long attrs);
void dma_direct_unmap_sg(device* dev, scatterlist* sg, int nents, dma_data_direction dir,
                         unsigned long attrs);
dma_addr_t dma_direct_map_resource(device* dev, phys_addr_t phys, size_t size, dma_data_direction dir,
                                   unsigned long attrs);
void dma_direct_sync_single_for_cpu(device* dev, dma_addr_t addr, size_t size, dma_data_direction dir);
void dma_direct_sync_single_for_device(device* dev, dma_addr_t addr, size_t size, dma_data_direction dir);
void dma_direct_sync_sg_for_cpu(device* dev, scatterlist* sg, int nents, dma_data_direction dir);
void dma_direct_sync_sg_for_device(device* dev, scatterlist* sg, int nents, dma_data_direction dir);
int dma_direct_mask_ok(device* dev, u64 mask);
u64 dma_direct_required_mask(device* dev);
size_t dma_direct_max_map_size(device* dev);
int dma_default_mmap(device* dev, vm_area_struct* vma, void* vaddr, dma_addr_t dma_handle, size_t size,
                     unsigned long attrs);
int dma_default_get_sgtable(device* dev, sg_list_table* sgt, void* vaddr, dma_addr_t dma_handle, size_t size,
                            unsigned long attrs);
// Whether [addr, addr + size) lies within what the device's streaming mask and its bus
// limit let it reach (the smaller non-zero of the two; neither set: nothing).
bool dma_direct_reachable(device* dev, dma_addr_t addr, size_t size);
// The once-only reports of a buffer the device cannot reach.
void dma_report_unreachable(device* dev, dma_addr_t addr, size_t size);

// ---- per-device coherent pools of "shared-dma-pool" reserved regions ----
struct reserved_mem;

struct dma_coherent_pool {
    void* region_virt_base;
    dma_addr_t region_bus_base;
    unsigned long region_pfn_base;
    int size;  // pages
    u32* bitmap;
    spinlock lock;
    bool bus_offset_flag;
};

// 1 when the device has a pool (*vaddr null when it is full), 0 when it has none.
int dma_coherent_dev_alloc(device* dev, size_t size, dma_addr_t* dma_handle, void** vaddr);
// 1 when vaddr was in the device's pool and its 2^order pages went back to it.
int dma_coherent_dev_release(device* dev, int order, void* vaddr);
// 1 when the pool mapped (or refused) the range, with *ret the result.
int dma_coherent_dev_mmap(device* dev, vm_area_struct* vma, void* vaddr, size_t size, int* ret);
int dma_rmem_setup(reserved_mem* rmem);
int dma_rmem_device_init(reserved_mem* rmem, device* dev);
void dma_rmem_device_release(reserved_mem* rmem, device* dev);

}  // namespace varnu
