// Per-device coherent pools: a "shared-dma-pool" region of the tree's reserved memory,
// mapped write-combining, whose pages the coherent allocations of the devices attached to it
// are carved from in naturally aligned power-of-two runs.
#include <asm/mmu.h>
#include <varnu/bitmap.h>
#include <varnu/errno.h>
#include <varnu/io.h>
#include <varnu/memremap.h>
#include <varnu/mm_insert.h>
#include <varnu/mm_region.h>
#include <varnu/of_fdt.h>
#include <varnu/of_reserved_mem.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>

#include "internal.h"

namespace varnu {

namespace {

dma_coherent_pool* pool_of(device* dev) { return dev ? dev->coherent_pool : nullptr; }

bool pool_holds(const dma_coherent_pool* pool, const void* vaddr)
{
    auto* v = static_cast<const char*>(vaddr);
    auto* base = static_cast<const char*>(pool->region_virt_base);
    return v >= base && v < base + size_t(pool->size) * PAGE_SIZE;
}

int pool_build(phys_addr_t base, dma_addr_t bus_base, size_t size, dma_coherent_pool** out)
{
    if (!size)
        return -EINVAL;
    int pages = int(size >> PAGE_SHIFT);
    void* mem = memremap(base, size, REMAP_WRITE_COMBINE);
    if (!mem)
        return -EINVAL;
    auto* pool = static_cast<dma_coherent_pool*>(kzalloc(sizeof(dma_coherent_pool), GFP_KERNEL));
    if (!pool) {
        memunmap(mem);
        return -ENOMEM;
    }
    size_t words = (size_t(pages) + 31) / 32;
    pool->bitmap = static_cast<u32*>(kzalloc(words * sizeof(u32), GFP_KERNEL));
    if (!pool->bitmap) {
        kfree(pool);
        memunmap(mem);
        return -ENOMEM;
    }
    pool->region_virt_base = mem;
    pool->region_bus_base = bus_base;
    pool->region_pfn_base = base >> PAGE_SHIFT;
    pool->size = pages;
    spin_lock_init(&pool->lock);
    *out = pool;
    return 0;
}

int rmem_device_init(reserved_mem* rmem, device* dev) { return dma_rmem_device_init(rmem, dev); }
void rmem_device_release(reserved_mem* rmem, device* dev) { dma_rmem_device_release(rmem, dev); }

const reserved_mem_ops dma_rmem_ops = {
    .device_init = rmem_device_init,
    .device_release = rmem_device_release,
};

}  // namespace

int dma_coherent_dev_alloc(device* dev, size_t size, dma_addr_t* dma_handle, void** vaddr)
{
    dma_coherent_pool* pool = pool_of(dev);
    if (!pool)
        return 0;
    *vaddr = nullptr;
    int order = int(dma_size_order(size));
    unsigned long flags = spin_lock_irqsave(&pool->lock);
    if (size > size_t(pool->size) << PAGE_SHIFT) {
        spin_unlock_irqrestore(&pool->lock, flags);
        return 1;
    }
    int index = bitmap_find_free_region(pool->bitmap, unsigned(pool->size), order);
    if (index < 0) {
        spin_unlock_irqrestore(&pool->lock, flags);
        return 1;
    }
    if (pool->bus_offset_flag)
        *dma_handle = dma_addr_t((pool->region_pfn_base - dev->dma_pfn_offset) << PAGE_SHIFT) +
                      dma_addr_t(index) * PAGE_SIZE;
    else
        *dma_handle = pool->region_bus_base + dma_addr_t(index) * PAGE_SIZE;
    void* ret = static_cast<char*>(pool->region_virt_base) + size_t(index) * PAGE_SIZE;
    spin_unlock_irqrestore(&pool->lock, flags);
    __builtin_memset(ret, 0, size);
    *vaddr = ret;
    return 1;
}

int dma_coherent_dev_release(device* dev, int order, void* vaddr)
{
    dma_coherent_pool* pool = pool_of(dev);
    if (!pool || !vaddr || !pool_holds(pool, vaddr))
        return 0;
    unsigned page = unsigned((static_cast<char*>(vaddr) - static_cast<char*>(pool->region_virt_base)) >> PAGE_SHIFT);
    unsigned long flags = spin_lock_irqsave(&pool->lock);
    bitmap_release_region(pool->bitmap, page, order);
    spin_unlock_irqrestore(&pool->lock, flags);
    return 1;
}

int dma_coherent_dev_mmap(device* dev, vm_area_struct* vma, void* vaddr, size_t size, int* ret)
{
    dma_coherent_pool* pool = pool_of(dev);
    if (!pool || !vaddr || !pool_holds(pool, vaddr) ||
        static_cast<char*>(vaddr) + size > static_cast<char*>(pool->region_virt_base) + size_t(pool->size) * PAGE_SIZE)
        return 0;
    unsigned long start = (static_cast<char*>(vaddr) - static_cast<char*>(pool->region_virt_base)) >> PAGE_SHIFT;
    unsigned long count = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    unsigned long off = vma->vm_pgoff;
    unsigned long user_count = (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
    *ret = -ENXIO;
    if (off < count && user_count <= count - off)
        *ret = remap_pfn_range(vma, vma->vm_start, pool->region_pfn_base + start + off, user_count << PAGE_SHIFT,
                               vma->vm_page_prot);
    return 1;
}

// ---- the reserved-memory kind ----

int dma_rmem_setup(reserved_mem* rmem)
{
    if (flat_dt_get_property(rmem->fdt_node, "reusable", nullptr))
        return -EINVAL;
    rmem->ops = &dma_rmem_ops;
    printk(KERN_INFO "Reserved memory: created DMA memory pool at %pa, size %ld MiB\n", &rmem->base,
           long(rmem->size / (1024 * 1024)));
    return 0;
}

int dma_rmem_device_init(reserved_mem* rmem, device* dev)
{
    auto* pool = static_cast<dma_coherent_pool*>(rmem->priv);
    if (!pool) {
        int ret = pool_build(rmem->base, dma_addr_t(rmem->base), rmem->size, &pool);
        if (ret) {
            printk(KERN_ERR "Reserved memory: failed to init DMA memory pool at %pa, size %ld MiB\n", &rmem->base,
                   long(rmem->size / (1024 * 1024)));
            return ret;
        }
    }
    pool->bus_offset_flag = true;
    rmem->priv = pool;
    if (!dev->coherent_pool)
        dev->coherent_pool = pool;
    return 0;
}

void dma_rmem_device_release(reserved_mem* rmem, device* dev)
{
    if (dev)
        dev->coherent_pool = nullptr;
}

}  // namespace varnu
