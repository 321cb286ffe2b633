// The multi-user RAM allocator of the QUICC Engine (and of the older communication processors):
// an address-range pool over the MURAM ranges of the device tree, blocks handed out by their
// offset from MURAM's start (zeroed), and the conversions between offsets, kernel addresses and
// bus addresses.
//
// The pool's addresses are offsets plus MURAM_POOL_OFFSET, so that offset 0 is a block like any
// other while pool address 0 still means failure. muram_lock (interrupts off) guards the pool,
// the record list and a set-up started by an allocation. Set-up either succeeds whole or
// leaves everything as it was before it, so that a later call tries again.
#include <varnu/qe/qe.h>

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/gen_pool.h>
#include <varnu/init.h>
#include <varnu/io.h>
#include <varnu/list.h>
#include <varnu/of.h>
#include <varnu/of_address.h>
#include <varnu/of_cells.h>
#include <varnu/printk.h>
#include <varnu/slab.h>

#include <asm/iostring.h>

namespace varnu {

namespace {

constexpr unsigned long MURAM_POOL_OFFSET = 0x8000;

struct muram_block {
    list_head head;
    unsigned long start;
    unsigned long size;
};

DEFINE_SPINLOCK(muram_lock);
gen_pool* muram_range_pool;  // null: not set up
u8 __iomem* muram_virt_base;
phys_addr_t muram_phys_base;
list_head muram_allocations = list_head_init(muram_allocations);  // newest first

constexpr unsigned long muram_error = static_cast<unsigned long>(-ENOMEM);

of_node* muram_find_node()
{
    of_node* np = of_find_compatible_node(nullptr, nullptr, "fsl,cpm-muram-data");
    if (np)
        return np;
    return of_find_node_by_name(nullptr, "data-only");
}

int muram_setup_from(of_node* np)
{
    gen_pool* pool = gen_pool_create(0, -1);
    if (!pool) {
        pr_err("Cannot allocate memory pool for CPM/QE muram\n");
        return -ENOMEM;
    }
    const u32 zero[4] = {};
    u64 phys = of_translate_address(np, zero);
    if (phys == OF_BAD_ADDR || phys > ~phys_addr_t(0)) {
        pr_err("Cannot translate zero through CPM muram node\n");
        gen_pool_destroy(pool);
        return -ENODEV;
    }
    phys_addr_t base = phys_addr_t(phys);
    u64 max = 0;
    bool any = false;
    resource r;
    for (int i = 0; !of_address_to_resource(np, i, &r); i++) {
        // A range below MURAM's start would have no offset.
        int ret = r.start < base ? -EINVAL
                                 : gen_pool_add(pool, r.start - base + MURAM_POOL_OFFSET, resource_size(&r), -1);
        if (ret) {
            pr_err("QE: couldn't add muram to pool!\n");
            gen_pool_destroy(pool);
            return ret;
        }
        if (!any || r.end > max)
            max = r.end;
        any = true;
    }
    void __iomem* virt = any ? ioremap(base, size_t(max - base + 1)) : nullptr;
    if (!virt) {
        pr_err("Cannot map QE muram\n");
        gen_pool_destroy(pool);
        return -ENOMEM;
    }
    muram_phys_base = base;
    muram_virt_base = static_cast<u8 __iomem*>(virt);
    muram_range_pool = pool;
    return 0;
}

int muram_setup_locked()
{
    if (muram_range_pool)
        return 0;
    of_node* np = muram_find_node();
    if (!np) {
        pr_err("Cannot find CPM muram data node\n");
        return -ENODEV;
    }
    int ret = muram_setup_from(np);
    of_node_put(np);
    return ret;
}

unsigned long muram_alloc_common(unsigned long size, genpool_algo_t algo, void* data, unsigned long want)
{
    if (!muram_range_pool && muram_setup_locked())
        return muram_error;
    unsigned long addr = gen_pool_alloc_algo(muram_range_pool, size, algo, data);
    if (!addr)
        return muram_error;
    // A fixed request is tried in every range; only the one that holds the address counts.
    if (want && addr != want) {
        gen_pool_free(muram_range_pool, addr, size);
        return muram_error;
    }
    unsigned long offset = addr - MURAM_POOL_OFFSET;
    _memset_io(muram_virt_base + offset, 0, size);
    auto* block = static_cast<muram_block*>(kmalloc(sizeof(muram_block), GFP_ATOMIC));
    if (!block) {
        gen_pool_free(muram_range_pool, addr, size);
        return muram_error;
    }
    block->start = offset;
    block->size = size;
    list_push_front(&block->head, &muram_allocations);
    return offset;
}

struct chunk_lookup {
    unsigned long addr;
    unsigned long chunk_start;
    bool found;
};

void find_chunk(gen_pool*, gen_pool_chunk* chunk, void* data)
{
    auto* look = static_cast<chunk_lookup*>(data);
    if (look->addr >= chunk->start_addr && look->addr <= chunk->end_addr) {
        look->chunk_start = chunk->start_addr;
        look->found = true;
    }
}

}  // namespace

int cpm_muram_setup()
{
    spin_lock_irqsave_guard g(&muram_lock);
    return muram_setup_locked();
}

unsigned long cpm_muram_alloc(unsigned long size, unsigned long align)
{
    spin_lock_irqsave_guard g(&muram_lock);
    genpool_data_align data = {.align = int(align)};
    return muram_alloc_common(size, gen_pool_first_fit_align, &data, 0);
}

unsigned long cpm_muram_alloc_fixed(unsigned long offset, unsigned long size)
{
    spin_lock_irqsave_guard g(&muram_lock);
    if (!muram_range_pool && muram_setup_locked())
        return muram_error;
    // The fixed-place search counts from the start of a range: find the range that holds it.
    chunk_lookup look = {.addr = offset + MURAM_POOL_OFFSET, .chunk_start = 0, .found = false};
    gen_pool_for_each_chunk(muram_range_pool, find_chunk, &look);
    if (!look.found)
        return muram_error;
    genpool_data_fixed data = {.offset = look.addr - look.chunk_start};
    return muram_alloc_common(size, gen_pool_fixed_alloc, &data, look.addr);
}

unsigned long cpm_muram_free(unsigned long offset)
{
    spin_lock_irqsave_guard g(&muram_lock);
    unsigned long size = 0;
    for (muram_block* block : list_entries_safe(&muram_allocations, &muram_block::head)) {
        if (block->start == offset) {
            size = block->size;
            list_unlink(&block->head);
            kfree(block);
            break;
        }
    }
    if (size && muram_range_pool)
        gen_pool_free(muram_range_pool, offset + MURAM_POOL_OFFSET, size);
    return size;
}

void __iomem* cpm_muram_addr(unsigned long offset) { return muram_virt_base + offset; }

unsigned long cpm_muram_offset(const void __iomem* addr)
{
    return static_cast<unsigned long>(static_cast<const u8 __iomem*>(addr) - muram_virt_base);
}

phys_addr_t cpm_muram_dma(void __iomem* addr)
{
    return muram_phys_base + phys_addr_t(static_cast<u8 __iomem*>(addr) - muram_virt_base);
}

namespace {

int cpm_muram_start()
{
    of_node* np = of_find_compatible_node(nullptr, nullptr, "fsl,cpm1");
    if (!np)
        np = of_find_compatible_node(nullptr, nullptr, "fsl,cpm2");
    if (!np)
        return -ENODEV;
    of_node_put(np);
    (void)cpm_muram_setup();
    return 0;
}
subsys_initcall(cpm_muram_start);

}  // namespace

}  // namespace varnu
