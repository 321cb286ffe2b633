// Coherent buffers: the direct allocation's reach, NO_VADDR, the device-managed form, the
// per-device pool of a reserved region (aligned runs, a full pool never falls back), the
// mask setters, the operations tables' dispatch and defaults, and the mmap refusals.
#include "fixture.h"

#include <libfdt.h>

#include <varnu/errno.h>
#include <varnu/of_fdt.h>
#include <varnu/mm_region.h>
#include <varnu/of_reserved_mem.h>
#include <varnu/scatterlist.h>
#include <varnu/slab.h>

using namespace varnu;
using namespace varnu::test;

namespace {

// A non-zero bus offset keeps the physical and the bus address apart, so a call that returned the
// plain physical address in bus would fail here. TearDown's leak check then covers the free.
TEST_F(DmaTest, CoherentAllocationIsZeroedAndAtItsBusAddress)
{
    dev.archdata.bus_offset = 0x40000000;
    dma_addr_t bus = 0;
    auto* p = static_cast<unsigned char*>(dma_alloc_coherent(&dev, 5000, &bus, GFP_KERNEL));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(bus, phys_of(p) + 0x40000000);
    EXPECT_TRUE(std::all_of(p, p + 5000, [](unsigned char c) { return c == 0; }));
    // 5000 bytes do not fit one 4096-byte page, and blocks come in powers of two, so the live
    // count rises by two.
    EXPECT_EQ(host::pages_live(), pages_before + 2);
    dma_free_coherent(&dev, 5000, p, bus);
    EXPECT_EQ(host::dcache_call_count, 0u);
}

// One reach for the device: its coherent mask, a bus limit where 0 means none, and the offset
// added to a physical address to get the bus address.
struct limit_case {
    const char* name;
    u64 coherent_dma_mask;
    u64 bus_limit;
    u32 offset;
    bool succeeds;
};

// Each case asks for two pages, 0x2000 bytes. Even a block at physical address 0 ends at 0x1fff,
// past a reach of 0xfff, and with the offset 0xfffff000 it ends at 0x100000fff, past 32 bits. The
// refusals therefore do not depend on which block the allocator picks.
const limit_case limit_cases[] = {
    {"full_mask", DMA_BIT_MASK(32), 0, 0, true},
    // Every block's last byte lies past the top of the bus.
    {"offset_past_top", DMA_BIT_MASK(32), 0, 0xfffff000, false},
    // The bus limit is the smaller non-zero of the two.
    {"bus_limit_below_memory", DMA_BIT_MASK(32), 0xfff, 0, false},
    {"mask_below_memory", 0xfff, 0, 0, false},
};

struct DmaCoherentLimitTest : DmaTest, ::testing::WithParamInterface<limit_case> {};

TEST_P(DmaCoherentLimitTest, BlockBeyondTheLimitIsRefused)
{
    const limit_case& c = GetParam();
    dev.coherent_dma_mask = c.coherent_dma_mask;
    dev.bus_dma_mask = c.bus_limit;
    dev.archdata.bus_offset = c.offset;
    dma_addr_t bus = 0;
    void* p = dma_alloc_coherent(&dev, 2 * PAGE_SIZE, &bus, GFP_KERNEL);
    EXPECT_EQ(p != nullptr, c.succeeds);
    if (p)
        dma_free_coherent(&dev, 2 * PAGE_SIZE, p, bus);
    // This holds on both paths: a granted block has just been freed, and a refused one must have
    // been given back by the call itself, since the caller got no pointer to free.
    EXPECT_EQ(host::pages_live(), pages_before) << "a refused block was kept";
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Limits, DmaCoherentLimitTest, ::testing::ValuesIn(limit_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DmaTest, NoVaddrReturnsThePageAndFreesByIt)
{
    dma_addr_t bus = 0;
    // With this attribute the result is a page descriptor, not memory to read or write. The free
    // call must pass the same attribute so that it takes the pointer the same way.
    void* p = dma_alloc_attrs(&dev, 3 * PAGE_SIZE, &bus, GFP_KERNEL, DMA_ATTR_NO_VADDR);
    ASSERT_NE(p, nullptr);
    // The bus address can be shifted straight to a frame number only because the fixture leaves
    // the device's bus offset at 0.
    EXPECT_EQ(p, pfn_to_page(bus >> PAGE_SHIFT)) << "not the first page descriptor";
    // Three pages are rounded up to a block of four, and the free, told three, has to give back
    // four.
    EXPECT_EQ(host::pages_live(), pages_before + 4);
    dma_free_attrs(&dev, 3 * PAGE_SIZE, p, bus, DMA_ATTR_NO_VADDR);
    EXPECT_EQ(host::pages_live(), pages_before);
}

TEST_F(DmaTest, ManagedBufferIsFreedAtDetachOrAtOnce)
{
    dma_addr_t a = 0, b = 0;
    void* pa = dmam_alloc_attrs(&dev, PAGE_SIZE, &a, GFP_KERNEL, 0);
    void* pb = dmam_alloc_attrs(&dev, PAGE_SIZE, &b, GFP_KERNEL, 0);
    ASSERT_NE(pa, nullptr);
    ASSERT_NE(pb, nullptr);
    EXPECT_EQ(host::pages_live(), pages_before + 2);
    // An early free must also drop the device's record of the buffer. Were the record kept, the
    // release below would free the same page a second time and count two records instead of one.
    dmam_free_coherent(&dev, PAGE_SIZE, pa, a);
    EXPECT_EQ(host::pages_live(), pages_before + 1);
    EXPECT_EQ(devres_release_device(&dev), 1) << "only b's record is left";
    EXPECT_EQ(host::pages_live(), pages_before);
}

TEST_F(DmaTest, ManagedAllocationFailureLeavesNoRecord)
{
    dev.coherent_dma_mask = 0xfff;
    dma_addr_t bus = 0;
    EXPECT_EQ(dmam_alloc_attrs(&dev, PAGE_SIZE, &bus, GFP_KERNEL, 0), nullptr);
    // The count is of records released. One left behind by the failed call would make detach free
    // a buffer that was never handed out.
    EXPECT_EQ(devres_release_device(&dev), 0);
}

// ---- the pool of a reserved region ----

struct DmaPoolTest : DmaTest {
    page* region = nullptr;
    reserved_mem rmem{};
    // The base set-up comes first because it boots the page allocator and initialises the device
    // used here. The region is eight ordinary pages posing as reserved memory, so its physical
    // base is real and its contents can be written.
    void SetUp() override
    {
        DmaTest::SetUp();
        region = alloc_pages(GFP_KERNEL, 3);  // eight pages
        ASSERT_NE(region, nullptr);
        rmem.name = "pool";
        rmem.base = phys_of(page_address(region));
        rmem.size = 8 * PAGE_SIZE;
        ASSERT_EQ(dma_rmem_device_init(&rmem, &dev), 0);
        ASSERT_NE(dev.coherent_pool, nullptr);
        // The baseline is taken again with the region already held. A buffer served from the pool
        // then leaves the count unchanged, and a fallback to the page allocator shows up as a
        // rise.
        pages_before = host::pages_live();
    }
    void TearDown() override
    {
        // The pool lives as long as the system; the test returns what it took.
        auto* pool = static_cast<dma_coherent_pool*>(rmem.priv);
        // The pool pointer is still null if set-up stopped before the pool was made, as TearDown
        // runs even after a failed assertion in SetUp.
        if (pool) {
            kfree(pool->bitmap);
            kfree(pool);
        }
        dev.coherent_pool = nullptr;
        __free_pages(region, 3);
        // The region's pages were part of the baseline taken in SetUp. With them freed, the
        // baseline must drop by eight before the base TearDown compares the counts.
        pages_before -= 8;
        DmaTest::TearDown();
    }
    // Bus address of a page of the region for a device without an offset: page 4 is base + 0x4000.
    dma_addr_t page_bus(int index) const { return dma_addr_t(rmem.base + index * PAGE_SIZE); }
};

TEST_F(DmaPoolTest, ThreePagesTakeAnAlignedRunOfFour)
{
    dma_addr_t a = 0, b = 0, c = 0;
    void* pa = dma_alloc_coherent(&dev, 3 * PAGE_SIZE, &a, GFP_KERNEL);
    void* pb = dma_alloc_coherent(&dev, PAGE_SIZE, &b, GFP_KERNEL);
    ASSERT_NE(pa, nullptr);
    ASSERT_NE(pb, nullptr);
    EXPECT_EQ(a, page_bus(0));
    EXPECT_EQ(b, page_bus(4)) << "the fourth page of the first run was handed out";
    // Pages 5 to 7 are free, but no aligned run of four is: the pool says no, and the page
    // allocator, which has memory, is not asked.
    long live = host::pages_live();
    EXPECT_EQ(dma_alloc_coherent(&dev, 4 * PAGE_SIZE, &c, GFP_KERNEL), nullptr);
    EXPECT_EQ(host::pages_live(), live);
    // The release is told three pages but must clear the rounded run of four. If page 3 stayed
    // marked, the next request for four would find no aligned run, since page 4 is still held by
    // pb.
    dma_free_coherent(&dev, 3 * PAGE_SIZE, pa, a);
    void* pc = dma_alloc_coherent(&dev, 4 * PAGE_SIZE, &c, GFP_KERNEL);
    EXPECT_EQ(pc, pa) << "the released run is not free again";
    // Buffers still held at the end need no free: TearDown discards the bitmap and the region
    // whole.
    EXPECT_EQ(c, page_bus(0));
}

TEST_F(DmaPoolTest, LargerThanThePoolFailsWithoutFallback)
{
    dma_addr_t bus = 0;
    // Nine pages exceed the eight of the region, so no state of the bitmap could satisfy the
    // request.
    EXPECT_EQ(dma_alloc_coherent(&dev, 9 * PAGE_SIZE, &bus, GFP_KERNEL), nullptr);
    EXPECT_EQ(host::pages_live(), pages_before);
}

TEST_F(DmaPoolTest, FrameOffsetShiftsTheBusAddress)
{
    dev.dma_pfn_offset = 0x10;  // the device sees memory 64 KiB lower
    dma_addr_t bus = 0;
    void* p = dma_alloc_coherent(&dev, 100, &bus, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    // 0x10 frames of 4 KiB make 0x10000, which is subtracted from the address of the region's
    // first page.
    EXPECT_EQ(bus, page_bus(0) - 0x10000);
    // The buffer is dirtied so that the zero read back later proves a fresh clearing and not
    // memory that was zero all along.
    memset(p, 0x5a, 100);
    void* q = dma_alloc_coherent(&dev, 100, &bus, GFP_KERNEL);
    // The run is found by its CPU address: the bus address passed here lacks the offset, and page
    // 0 still comes back as r.
    dma_free_coherent(&dev, 100, p, page_bus(0));
    // Freed memory is zeroed when handed out again.
    void* r = dma_alloc_coherent(&dev, 100, &bus, GFP_KERNEL);
    EXPECT_EQ(r, p);
    EXPECT_EQ(static_cast<unsigned char*>(r)[0], 0);
    dma_free_coherent(&dev, 100, q, 0);
}

TEST_F(DmaPoolTest, SecondDeviceSharesTheRegionsPool)
{
    device other{};
    u64 other_mask = DMA_BIT_MASK(32);
    device_initialize(&other);
    other.release = [](device*) {};
    other.dma_mask = &other_mask;
    // The first device's set-up left the pool in rmem.priv, and the second must pick that one up.
    // A new pool would have its own bitmap and could hand out pages the first device already
    // holds.
    ASSERT_EQ(dma_rmem_device_init(&rmem, &other), 0);
    EXPECT_EQ(other.coherent_pool, dev.coherent_pool);
    // Release only detaches this device. The pool stays in place for dev, and TearDown frees it
    // later.
    dma_rmem_device_release(&rmem, &other);
    EXPECT_EQ(other.coherent_pool, nullptr);
    put_device(&other);
}

// A "shared-dma-pool" node: a reusable region cannot be a pool (its pages go back to the
// allocator); any other gets the pool's hooks and the line naming it.
TEST_F(DmaTest, RegionSetUpRefusesReusableNodes)
{
    alignas(8) static char blob[1024];
    ASSERT_EQ(fdt_create_empty_tree(blob, sizeof blob), 0);
    int plain = fdt_add_subnode(blob, 0, "plain");
    int reusable = fdt_add_subnode(blob, 0, "reusable");
    ASSERT_GE(plain, 0);
    ASSERT_GE(reusable, 0);
    ASSERT_EQ(fdt_setprop(blob, reusable, "reusable", nullptr, 0), 0);
    // Editing the tree can move nodes within the blob, so the offsets returned earlier may be
    // stale and are looked up again by path.
    plain = fdt_path_offset(blob, "/plain");
    reusable = fdt_path_offset(blob, "/reusable");
    // The tree pointer is a global that outlives the case, so it is put back at the end.
    void* saved = initial_boot_params;
    initial_boot_params = blob;

    reserved_mem a{};
    a.fdt_node = reusable;
    a.base = 0x08000000;
    a.size = 0x00200000;
    EXPECT_EQ(dma_rmem_setup(&a), -EINVAL);
    EXPECT_EQ(a.ops, nullptr);
    // Copied after the refusal, so base, size and the null ops are the same and only the node
    // differs.
    reserved_mem b = a;
    b.fdt_node = plain;
    EXPECT_EQ(dma_rmem_setup(&b), 0);
    ASSERT_NE(b.ops, nullptr);
    EXPECT_TRUE(b.ops->device_init && b.ops->device_release);
    EXPECT_TRUE(logged("Reserved memory: created DMA memory pool at 0x08000000, size 2 MiB\n")) << out;

    initial_boot_params = saved;
}

TEST_F(DmaTest, EmptyRegionIsRefusedWithTheMessage)
{
    reserved_mem rmem{};
    // The size stays 0, which leaves no page to manage: set-up reports the region and attaches no
    // pool.
    rmem.base = 0x00800000;
    EXPECT_EQ(dma_rmem_device_init(&rmem, &dev), -EINVAL);
    EXPECT_TRUE(logged("Reserved memory: failed to init DMA memory pool at 0x00800000, size 0 MiB\n")) << out;
    EXPECT_EQ(dev.coherent_pool, nullptr);
}

// ---- masks ----

TEST_F(DmaTest, MaskSettersTruncateTo32Bits)
{
    // The hook's lambda captures nothing, so what it records has to live in statics.
    static u64 seen_by_hook, stored_at_hook;
    static device* hooked;
    hooked = &dev;
    host::dma_mask_hook = [](device* d, u64 m) {
        seen_by_hook = m;
        stored_at_hook = *d->dma_mask;
        EXPECT_EQ(d, hooked);
    };
    // The old value must differ from the one about to be stored. Otherwise the hook, which reads
    // the mask through the device, could not tell whether it ran before or after the store.
    mask = DMA_BIT_MASK(31);
    EXPECT_EQ(dma_set_mask(&dev, DMA_BIT_MASK(36)), 0);
    EXPECT_EQ(mask, DMA_BIT_MASK(32));
    EXPECT_EQ(seen_by_hook, DMA_BIT_MASK(32));
    EXPECT_EQ(stored_at_hook, DMA_BIT_MASK(31)) << "the board's hook ran after the store";
    EXPECT_EQ(dma_set_coherent_mask(&dev, DMA_BIT_MASK(36)), 0);
    EXPECT_EQ(dev.coherent_dma_mask, DMA_BIT_MASK(32));
}

TEST_F(DmaTest, MaskBelowMemoryIsRefusedAndKept)
{
    // The arena's last frame is at 0x1fff000.
    EXPECT_EQ(dma_get_required_mask(&dev), DMA_BIT_MASK(25));
    // 24 bits reach 0xffffff, only half of an arena that ends at 0x1ffffff, while 25 bits reach
    // exactly its last byte. A refused setter must leave the earlier mask in place.
    EXPECT_EQ(dma_set_mask(&dev, DMA_BIT_MASK(24)), -EIO);
    EXPECT_EQ(mask, DMA_BIT_MASK(32));
    EXPECT_EQ(dma_set_coherent_mask(&dev, DMA_BIT_MASK(24)), -EIO);
    EXPECT_EQ(dev.coherent_dma_mask, DMA_BIT_MASK(32));
    EXPECT_EQ(dma_set_mask(&dev, DMA_BIT_MASK(25)), 0);
    // Without a streaming mask pointer there is nowhere to store the value, so even a full mask is
    // refused.
    dev.dma_mask = nullptr;
    EXPECT_EQ(dma_set_mask(&dev, DMA_BIT_MASK(32)), -EIO);
}

TEST_F(DmaTest, MaxMappingSizeIsTheBounceLimitWhenBouncingMayHappen)
{
    EXPECT_EQ(dma_max_mapping_size(&dev), ~size_t(0)) << "no area";
    make_area(128);
    EXPECT_EQ(dma_max_mapping_size(&dev), ~size_t(0)) << "the device reaches all memory";
    // Written directly because dma_set_mask would refuse a mask below memory. 256 KiB is 128 slots
    // of 2 KiB, the longest run the bounce area can place.
    mask = DMA_BIT_MASK(24);
    EXPECT_EQ(dma_max_mapping_size(&dev), 256u * 1024);
    mask = DMA_BIT_MASK(32);
    swiotlb_mode = SWIOTLB_ALWAYS;
    EXPECT_EQ(dma_max_mapping_size(&dev), 256u * 1024);
}

// ---- operations tables ----

int table_calls;
void* table_alloc(device*, size_t, dma_addr_t* bus, gfp_t gfp, unsigned long)
{
    table_calls++;
    EXPECT_EQ(gfp & (GFP_DMA | __GFP_HIGHMEM | __GFP_DMA32), 0u) << "zone flags reached the table";
    *bus = 0x1234;
    // The address of the counter serves as a recognisable result that no allocator could have
    // returned.
    return &table_calls;
}

TEST_F(DmaTest, TableSlotsAndTheirDefaults)
{
    dma_map_ops ops{};
    ops.alloc = table_alloc;
    dev.dma_op_table = &ops;
    table_calls = 0;
    dma_addr_t bus = 0;
    // The zone flags are passed on purpose: they must be stripped on the way, as table_alloc
    // checks.
    EXPECT_EQ(dma_alloc_coherent(&dev, 64, &bus, GFP_KERNEL | GFP_DMA | __GFP_DMA32), &table_calls);
    EXPECT_EQ(bus, 0x1234u);
    dma_free_coherent(&dev, 64, &table_calls, bus);  // null slot: nothing
    EXPECT_EQ(dma_get_required_mask(&dev), DMA_BIT_MASK(32));
    EXPECT_EQ(dma_max_mapping_size(&dev), ~size_t(0));
    EXPECT_EQ(dma_supported(&dev, 0xff), 1);
    EXPECT_FALSE(dma_can_mmap(&dev));
    // The null arguments are fine because an empty slot is refused before they are used.
    EXPECT_EQ(dma_mmap_attrs(&dev, nullptr, nullptr, 0, 64, 0), -ENXIO);
    EXPECT_EQ(dma_get_sgtable_attrs(&dev, nullptr, nullptr, 0, 64, 0), -ENXIO);
    // An empty alloc slot means failure, with no fallback to the direct allocation.
    ops.alloc = nullptr;
    EXPECT_EQ(dma_alloc_coherent(&dev, 64, &bus, GFP_KERNEL), nullptr);
    // Without a table the device is back on the direct path, where mapping to user space is
    // possible. It also stops dev from pointing at the local ops.
    dev.dma_op_table = nullptr;
    EXPECT_TRUE(dma_can_mmap(&dev));
}

TEST_F(DmaTest, DummyOpsRefuseEverything)
{
    dev.dma_op_table = &dma_dummy_ops;
    page* pg = alloc_pages(GFP_KERNEL, 0);
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(dma_map_page(&dev, pg, 0, 64, DMA_DIR_TO_DEVICE), DMA_MAP_FAILED);
    scatterlist sg{};
    sg_set_page(&sg, pg, 64, 0);
    sg_mark_end(&sg);
    // A failed list mapping reports 0 entries, not DMA_MAP_FAILED as the single page does.
    EXPECT_EQ(dma_map_sg(&dev, &sg, 1, DMA_DIR_TO_DEVICE), 0);
    EXPECT_EQ(dma_mmap_attrs(&dev, nullptr, nullptr, 0, 64, 0), -ENXIO);
    // Unlike a table with empty slots, which supports even the mask 0xff, this one refuses a full
    // 32-bit mask.
    EXPECT_EQ(dma_set_mask(&dev, DMA_BIT_MASK(32)), -EIO);
    dma_addr_t bus = 0;
    EXPECT_EQ(dma_alloc_coherent(&dev, 64, &bus, GFP_KERNEL), nullptr);
    __free_pages(pg, 0);
}

// ---- coherent buffers seen from user space ----

struct mmap_case {
    const char* name;
    // Counted in pages from the start of the buffer. With offset 2 and two pages, the region needs
    // pages 2 and 3, but a three-page buffer ends with page 2.
    unsigned long pgoff;
    unsigned long pages;
};

// A three-page buffer: an offset at or past its end, or a region longer than what is left.
const mmap_case mmap_refusals[] = {
    {"offset_at_end", 3, 1},
    {"offset_past_end", 7, 1},
    {"region_too_long", 0, 4},
    {"too_long_after_offset", 2, 2},
};

struct DmaMmapTest : DmaTest, ::testing::WithParamInterface<mmap_case> {};

TEST_P(DmaMmapTest, RefusedWithENXIO)
{
    const mmap_case& c = GetParam();
    dma_addr_t bus = 0;
    void* p = dma_alloc_coherent(&dev, 3 * PAGE_SIZE, &bus, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    vm_area_struct vma{};
    vma.vm_start = 0x10000000;
    vma.vm_end = vma.vm_start + c.pages * PAGE_SIZE;
    vma.vm_pgoff = c.pgoff;
    // The limit is the size passed here, three pages, so an offset of 3 is already outside.
    EXPECT_EQ(dma_mmap_attrs(&dev, &vma, p, bus, 3 * PAGE_SIZE, 0), -ENXIO);
    dma_free_coherent(&dev, 3 * PAGE_SIZE, p, bus);
}

INSTANTIATE_TEST_SUITE_P(Refusals, DmaMmapTest, ::testing::ValuesIn(mmap_refusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DmaTest, ScatterTableIsOneEntryOfWholePages)
{
    dma_addr_t bus = 0;
    void* p = dma_alloc_coherent(&dev, 5000, &bus, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    sg_list_table sgt{};
    ASSERT_EQ(dma_get_sgtable_attrs(&dev, &sgt, p, bus, 5000, 0), 0);
    EXPECT_EQ(sgt.entry_count, 1u);
    EXPECT_EQ(sg_page(sgt.first_entry), virt_to_page(p));
    EXPECT_EQ(sgt.first_entry->offset, 0u);
    // The buffer is physically contiguous, so one entry covers it, and its length is 5000 rounded
    // up to 8192, not the size asked for.
    EXPECT_EQ(sgt.first_entry->length, 2u * PAGE_SIZE);
    // The table has its own storage and is freed separately from the buffer it describes.
    sg_free_table(&sgt);
    dma_free_coherent(&dev, 5000, p, bus);
}

}  // namespace
