// DMA mapping on the running board: the bounce area went back to the page allocator at the
// subsys initcalls (this SoC's PCI Express windows reach all of memory), and the direct
// mapping hands devices the physical address of linear-map memory.
#include <varnu/dcache.h>
#include <varnu/debugfs.h>
#include <varnu/device.h>
#include <varnu/dma-mapping.h>
#include <varnu/kernel.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/swiotlb.h>
// Last: its page macros would rewrite the allocator's constants in the headers above.
#include <asm/page.h>

#include "../ktest.h"

namespace varnu::ktest {

namespace {

void bounce_area_released()
{
    KTEST_EXPECT(!swiotlb_active());
    KTEST_EXPECT(swiotlb_nr_tbl() == 0);
    KTEST_EXPECT(swiotlb_max_segment() == 0);
    KTEST_EXPECT(io_tlb_free_run == nullptr && io_tlb_orig == nullptr);
    dentry* dir = debugfs_lookup("swiotlb", nullptr);
    if (!KTEST_EXPECT(dir != nullptr))
        return;
    dentry* used = debugfs_lookup("io_tlb_used", dir);
    dentry* slots = debugfs_lookup("io_tlb_nslabs", dir);
    KTEST_EXPECT(used != nullptr && slots != nullptr);
    if (used)
        dput(used);
    if (slots)
        dput(slots);
    dput(dir);
}

void direct_mapping()
{
    static device dev;
    static u64 mask;
    memset(&dev, 0, sizeof dev);
    device_initialize(&dev);
    dev.release = [](device*) {};
    mask = DMA_BIT_MASK(32);
    dev.dma_mask = &mask;
    dev.coherent_dma_mask = DMA_BIT_MASK(32);
    KTEST_EXPECT(dma_set_mask(&dev, DMA_BIT_MASK(36)) == 0 && mask == DMA_BIT_MASK(32));

    char* buf = static_cast<char*>(kmalloc(300, GFP_KERNEL));
    if (KTEST_EXPECT(buf != nullptr)) {
        memset(buf, 0x6b, 300);
        dma_addr_t bus = dma_map_single(&dev, buf, 300, DMA_DIR_BOTH);
        KTEST_EXPECT(bus == __pa(buf));
        dma_sync_single_for_cpu(&dev, bus, 300, DMA_DIR_BOTH);
        dma_unmap_single(&dev, bus, 300, DMA_DIR_BOTH);
        KTEST_EXPECT(buf[0] == 0x6b && buf[299] == 0x6b);
        kfree(buf);
    }

    dma_addr_t bus = 0;
    auto* p = static_cast<unsigned char*>(dma_alloc_coherent(&dev, 3 * PAGE_SIZE, &bus, GFP_KERNEL));
    if (KTEST_EXPECT(p != nullptr)) {
        KTEST_EXPECT(bus == __pa(p));
        KTEST_EXPECT(p[0] == 0 && p[3 * PAGE_SIZE - 1] == 0);
        dma_free_coherent(&dev, 3 * PAGE_SIZE, p, bus);
    }
    put_device(&dev);
}

}  // namespace

extern const test_case dma_cases[] = {
    {"bounce area released", bounce_area_released},
    {"direct mapping", direct_mapping},
};
extern const unsigned dma_case_count = ARRAY_SIZE(dma_cases);

}  // namespace varnu::ktest
