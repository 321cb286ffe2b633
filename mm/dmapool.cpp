// DMA pools: equally sized blocks carved out of whole coherent allocations ("pages").
//
// Each page keeps its free blocks on a chain threaded through the blocks themselves: the
// first four bytes of a free block hold the offset of the next free block of the page, and
// the page records the offset of the first one (≥ allocation when none is free). The chain
// of a fresh page skips the space in front of every boundary that a block would reach, so no
// block crosses one.
//
// Locks:
//   pool->lock        the pool's page list and every page's chain, in_use and offset; taken
//                     with interrupts off, since blocks come and go in interrupt context. It
//                     is dropped around the coherent allocation, so two callers may each add
//                     a page.
//   dma_pools_lock    every device's list of pools (device::dma_pool_list).
//   dma_pools_reg_lock  serialises creation and destruction with the creation and removal of
//                     a device's "pools" file, so the file exists exactly while the device
//                     has pools. Taken before dma_pools_lock, which is dropped before sysfs
//                     is touched (the file's reader takes it).
#include <varnu/bug.h>
#include <varnu/device.h>
#include <varnu/devres.h>
#include <varnu/dma-mapping.h>
#include <varnu/dmapool.h>
#include <varnu/export.h>
#include <varnu/jump_label.h>
#include <varnu/list.h>
#include <varnu/mmzone.h>
#include <varnu/mutex.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>

namespace varnu {

struct dma_pool {
    list_head page_list;  // dma_pool_page::page_list, newest first; under lock
    spinlock lock;
    size_t size;  // block size: at least 4, a multiple of the alignment
    device* dev;
    size_t allocation;  // bytes per coherent allocation: max(size, 4096)
    size_t boundary;    // a power of two no block crosses
    char name[32];
    list_head pools;  // device::dma_pool_list; under dma_pools_lock
};

struct dma_pool_page {
    list_head page_list;
    void* vaddr;
    dma_addr_t dma;
    unsigned in_use;  // blocks handed out
    unsigned offset;  // first free block; ≥ allocation when none is free
};

namespace {

constexpr size_t POOL_MIN_ALLOCATION = 4096;
constexpr size_t POOL_MIN_BLOCK = 4;  // room for the chain's link

DEFINE_MUTEX(dma_pools_lock);
DEFINE_MUTEX(dma_pools_reg_lock);

bool is_power_of_two(size_t n) { return n && !(n & (n - 1)); }

// A block may be as little as byte-aligned, so its link is copied rather than loaded.
unsigned chain_link(const dma_pool_page* page, unsigned offset)
{
    u32 next;
    memcpy(&next, static_cast<const char*>(page->vaddr) + offset, sizeof(next));
    return next;
}

void set_chain_link(dma_pool_page* page, unsigned offset, unsigned next)
{
    u32 link = next;
    memcpy(static_cast<char*>(page->vaddr) + offset, &link, sizeof(link));
}

// Chains the blocks of a fresh page from offset 0. A block whose successor would end at or
// beyond the next boundary links to the boundary itself; the last link is ≥ allocation.
void pool_format_page(const dma_pool* pool, dma_pool_page* page)
{
    size_t offset = 0;
    size_t next_boundary = pool->boundary;
    do {
        size_t next = offset + pool->size;
        if (next + pool->size >= next_boundary) {
            next = next_boundary;
            next_boundary += pool->boundary;
        }
        set_chain_link(page, unsigned(offset), unsigned(next));
        offset = next;
    } while (offset < pool->allocation);
}

dma_pool_page* pool_alloc_page(dma_pool* pool, gfp_t mem_flags)
{
    auto* page = static_cast<dma_pool_page*>(kmalloc(sizeof(dma_pool_page), mem_flags));
    if (!page)
        return nullptr;
    unsigned long attrs = (mem_flags & __GFP_NOWARN) ? DMA_ATTR_QUIET : 0;
    page->vaddr = dma_alloc_attrs(pool->dev, pool->allocation, &page->dma, mem_flags, attrs);
    if (!page->vaddr) {
        kfree(page);
        return nullptr;
    }
    pool_format_page(pool, page);
    page->in_use = 0;
    page->offset = 0;
    return page;
}

// The page whose bus range holds `dma`, or null. Called with pool->lock held.
dma_pool_page* pool_find_page(dma_pool* pool, dma_addr_t dma)
{
    for (dma_pool_page* page : list_entries(&pool->page_list, &dma_pool_page::page_list))
        if (dma >= page->dma && dma - page->dma < pool->allocation)
            return page;
    return nullptr;
}

// One page at most: sysfs_emit_at cuts the text there.
ssize_t pools_show(device* dev, device_attribute* attr, char* buf)
{
    int at = sysfs_emit(buf, "poolinfo - 0.1\n");
    mutex_guard m(&dma_pools_lock);
    for (dma_pool* pool : list_entries(&dev->dma_pool_list, &dma_pool::pools)) {
        unsigned pages = 0;
        unsigned blocks = 0;
        {
            spin_lock_irqsave_guard g(&pool->lock);
            for (dma_pool_page* page : list_entries(&pool->page_list, &dma_pool_page::page_list)) {
                pages++;
                blocks += page->in_use;
            }
        }
        at += sysfs_emit_at(buf, at, "%-16s %4u %4zu %4zu %2u\n", pool->name, blocks,
                            pages * (pool->allocation / pool->size), pool->size, pages);
    }
    return at;
}

const device_attribute dev_attr_pools = {{"pools", 0444}, pools_show, nullptr};

}  // namespace

dma_pool* dma_pool_create(const char* name, device* dev, size_t size, size_t align, size_t boundary)
{
    if (align == 0)
        align = 1;
    else if (!is_power_of_two(align))
        return nullptr;
    if (size == 0 || size > ~size_t(0) - align)
        return nullptr;
    if (size < POOL_MIN_BLOCK)
        size = POOL_MIN_BLOCK;
    size = (size + align - 1) & ~(align - 1);

    size_t allocation = size > POOL_MIN_ALLOCATION ? size : POOL_MIN_ALLOCATION;
    if (boundary == 0)
        boundary = allocation;
    else if (boundary < size || !is_power_of_two(boundary))
        return nullptr;

    auto* pool = static_cast<dma_pool*>(kmalloc(sizeof(dma_pool), GFP_KERNEL));
    if (!pool)
        return nullptr;
    (void)strscpy(pool->name, name ? name : "", sizeof(pool->name));
    list_init(&pool->page_list);
    spin_lock_init(&pool->lock);
    pool->size = size;
    pool->dev = dev;
    pool->allocation = allocation;
    pool->boundary = boundary;
    list_init(&pool->pools);
    if (!dev)
        return pool;

    mutex_guard reg(&dma_pools_reg_lock);
    bool first;
    {
        mutex_guard m(&dma_pools_lock);
        first = list_empty(&dev->dma_pool_list);
        list_push_front(&pool->pools, &dev->dma_pool_list);
    }
    if (first && device_create_file(dev, &dev_attr_pools)) {
        {
            mutex_guard m(&dma_pools_lock);
            list_unlink(&pool->pools);
        }
        kfree(pool);
        return nullptr;
    }
    return pool;
}
EXPORT_SYMBOL(dma_pool_create);

void dma_pool_destroy(dma_pool* pool)
{
    if (!pool)
        return;
    device* dev = pool->dev;
    if (dev) {
        mutex_guard reg(&dma_pools_reg_lock);
        bool last;
        {
            mutex_guard m(&dma_pools_lock);
            list_unlink(&pool->pools);
            last = list_empty(&dev->dma_pool_list);
        }
        if (last)
            device_remove_file(dev, &dev_attr_pools);
    }

    for (dma_pool_page* page : list_entries_safe(&pool->page_list, &dma_pool_page::page_list)) {
        if (page->in_use) {
            // The device may still write into the page: it is left where it is.
            if (dev)
                dev_err(dev, "dma_pool_destroy %s, %p busy\n", pool->name, page->vaddr);
            else
                pr_err("dma_pool_destroy %s, %p busy\n", pool->name, page->vaddr);
        } else {
            dma_free_attrs(dev, pool->allocation, page->vaddr, page->dma, 0);
        }
        list_unlink(&page->page_list);
        kfree(page);
    }
    kfree(pool);
}
EXPORT_SYMBOL(dma_pool_destroy);

void* dma_pool_alloc(dma_pool* pool, gfp_t mem_flags, dma_addr_t* handle)
{
    unsigned long flags = spin_lock_irqsave(&pool->lock);
    dma_pool_page* page = nullptr;
    for (dma_pool_page* p : list_entries(&pool->page_list, &dma_pool_page::page_list)) {
        if (p->offset < pool->allocation) {
            page = p;
            break;
        }
    }
    if (!page) {
        spin_unlock_irqrestore(&pool->lock, flags);
        page = pool_alloc_page(pool, mem_flags & ~__GFP_ZERO);
        if (!page)
            return nullptr;
        flags = spin_lock_irqsave(&pool->lock);
        list_push_front(&page->page_list, &pool->page_list);
    }
    page->in_use++;
    unsigned offset = page->offset;
    page->offset = chain_link(page, offset);
    void* block = static_cast<char*>(page->vaddr) + offset;
    *handle = page->dma + offset;
    spin_unlock_irqrestore(&pool->lock, flags);

    if (static_branch_unlikely(&init_on_alloc) || (mem_flags & __GFP_ZERO))
        memset(block, 0, pool->size);
    return block;
}
EXPORT_SYMBOL(dma_pool_alloc);

void dma_pool_free(dma_pool* pool, void* vaddr, dma_addr_t dma)
{
    unsigned long flags = spin_lock_irqsave(&pool->lock);
    dma_pool_page* page = pool_find_page(pool, dma);
    if (!page) {
        spin_unlock_irqrestore(&pool->lock, flags);
        if (pool->dev)
            dev_err(pool->dev, "dma_pool_free %s, %p/%lx (bad dma)\n", pool->name, vaddr,
                    static_cast<unsigned long>(dma));
        else
            pr_err("dma_pool_free %s, %p/%lx (bad dma)\n", pool->name, vaddr, static_cast<unsigned long>(dma));
        return;
    }
    // The block is named by its bus address, the one the page was found by, so a stray
    // kernel address cannot send the link into some other memory.
    unsigned offset = unsigned(dma - page->dma);
    if (static_branch_unlikely(&init_on_free))
        memset(static_cast<char*>(page->vaddr) + offset, 0, pool->size);
    page->in_use--;
    set_chain_link(page, offset, page->offset);
    page->offset = offset;
    spin_unlock_irqrestore(&pool->lock, flags);
}
EXPORT_SYMBOL(dma_pool_free);

namespace {

void dmam_pool_release(device* dev, void* res) { dma_pool_destroy(*static_cast<dma_pool**>(res)); }

int dmam_pool_match(device* dev, void* res, void* match_data)
{
    return *static_cast<dma_pool**>(res) == match_data;
}

}  // namespace

dma_pool* dmam_pool_create(const char* name, device* dev, size_t size, size_t align, size_t boundary)
{
    auto** ptr = static_cast<dma_pool**>(devres_alloc(dmam_pool_release, sizeof(dma_pool*), GFP_KERNEL));
    if (!ptr)
        return nullptr;
    dma_pool* pool = dma_pool_create(name, dev, size, align, boundary);
    if (!pool) {
        devres_free(ptr);
        return nullptr;
    }
    *ptr = pool;
    devres_add(dev, ptr);
    return pool;
}
EXPORT_SYMBOL(dmam_pool_create);

void dmam_pool_destroy(dma_pool* pool)
{
    device* dev = pool->dev;
    // Destroyed even without a record: the caller is done with the pool either way.
    WARN_ON(devres_destroy(dev, dmam_pool_release, dmam_pool_match, pool));
    dma_pool_destroy(pool);
}
EXPORT_SYMBOL(dmam_pool_destroy);

}  // namespace varnu
