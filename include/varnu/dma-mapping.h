// The DMA mapping interface: coherent buffers shared by CPU and device, streaming mappings of
// ordinary memory for one transfer, ownership synchronisation and the address masks of a
// device. A device with no operations table uses the direct mapping (bus address = physical
// address + the device's offset), which bounces through the software bounce buffer when the
// device cannot reach a buffer (kernel/dma/). This platform's caches are coherent with DMA.
#pragma once

#include <varnu/gfp.h>
#include <varnu/types.h>

namespace varnu {

struct device;
struct page;
struct scatterlist;
struct sg_table;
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
    int (*get_sgtable)(device* dev, sg_table* sgt, void* vaddr, dma_addr_t dma_handle, size_t size,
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

// Masks: 0 or -EIO.
int dma_set_mask(device* dev, u64 mask);
int dma_set_coherent_mask(device* dev, u64 mask);

}  // namespace varnu
