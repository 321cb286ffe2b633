// The bounce buffer's slots and set-up: run sizes and alignment, a full area, free runs merged
// again at release, segment boundaries of the device, the "swiotlb" boot option, a missing
// area, the report and the release of the area.
#include "fixture.h"

using namespace varnu;
using namespace varnu::test;

namespace {

phys_addr_t map(device* dev, size_t size, unsigned long attrs = 0)
{
    return swiotlb_tbl_map_single(dev, dma_addr_t(io_tlb_base), io_tlb_base, size, size, DMA_DIR_FROM_DEVICE,
                                  attrs | DMA_ATTR_NO_CPU_SYNC);
}
void unmap(device* dev, phys_addr_t slot, size_t size)
{
    swiotlb_tbl_unmap(dev, slot, size, size, DMA_DIR_TO_DEVICE, 0);
}
unsigned long index_of(phys_addr_t slot) { return (slot - io_tlb_base) >> IO_TLB_SLOT_SHIFT; }

struct slot_case {
    const char* name;
    size_t first;   // mapped before, 0 for none
    size_t size;
    unsigned long want_index;
    unsigned long want_used;
};

const slot_case slot_cases[] = {
    {"small_takes_one_slot", 0, 100, 0, 1},
    {"two_slots_exactly", 0, 4096, 0, 2},
    // After one slot the next search starts at 1: page-sized runs start on even slots.
    {"page_size_starts_even", 100, 4096, 2, 3},
    {"below_page_size_any_slot", 100, 4095, 1, 3},
    // A whole segment still fits.
    {"whole_segment", 0, 256 * 1024, 0, 128},
};

struct DmaSlotTest : DmaTest, ::testing::WithParamInterface<slot_case> {};

TEST_P(DmaSlotTest, RunOfSlots)
{
    const slot_case& c = GetParam();
    make_area(256);
    if (c.first)
        ASSERT_NE(map(&dev, c.first), DMA_MAP_FAILED);
    phys_addr_t slot = map(&dev, c.size);
    ASSERT_NE(slot, DMA_MAP_FAILED);
    EXPECT_EQ(index_of(slot), c.want_index);
    EXPECT_EQ(io_tlb_used, c.want_used);
    EXPECT_EQ(io_tlb_orig[c.want_index], io_tlb_base);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DmaSlotTest, ::testing::ValuesIn(slot_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DmaTest, LongerThanASegmentIsNeverPlaced)
{
    make_area(256);
    EXPECT_EQ(map(&dev, 300 * 1024), DMA_MAP_FAILED);
    EXPECT_TRUE(logged("dma0: swiotlb buffer is full (sz: 307200 bytes), total 256 (slots), used 0 (slots)\n")) << out;
    out.clear();
    EXPECT_EQ(map(&dev, 300 * 1024, DMA_ATTR_QUIET), DMA_MAP_FAILED);
    EXPECT_EQ(out, "") << "a quiet mapping reported";
    EXPECT_EQ(io_tlb_used, 0u);
}

TEST_F(DmaTest, FullAreaFailsUntilASlotIsFreed)
{
    make_area(128);
    phys_addr_t all = map(&dev, 128 * IO_TLB_SLOT_SIZE);
    ASSERT_NE(all, DMA_MAP_FAILED);
    EXPECT_EQ(map(&dev, 100), DMA_MAP_FAILED);
    EXPECT_TRUE(logged("used 128 (slots)")) << out;
    unmap(&dev, all, 128 * IO_TLB_SLOT_SIZE);
    EXPECT_NE(map(&dev, 100), DMA_MAP_FAILED);
}

TEST_F(DmaTest, ReleaseMergesFreeRunsWithinTheSegment)
{
    make_area(256);
    phys_addr_t a = map(&dev, 100);   // slot 0
    phys_addr_t b = map(&dev, 4096);  // slots 2 and 3
    ASSERT_EQ(index_of(a), 0u);
    ASSERT_EQ(index_of(b), 2u);
    EXPECT_EQ(io_tlb_free_run[1], 1u) << "the run before b ends at b";
    EXPECT_EQ(io_tlb_free_run[4], 124u);
    unmap(&dev, a, 100);
    EXPECT_EQ(io_tlb_free_run[0], 2u);
    EXPECT_EQ(io_tlb_orig[0], IO_TLB_NO_ORIG);
    unmap(&dev, b, 4096);
    for (unsigned long i : {0ul, 1ul, 3ul, 127ul})
        EXPECT_EQ(io_tlb_free_run[i], 128 - i) << "slot " << i;
    EXPECT_EQ(io_tlb_free_run[128], 128u) << "the next segment is its own";
    EXPECT_EQ(io_tlb_used, 0u);
}

TEST_F(DmaTest, NoRunCrossesASegment)
{
    make_area(256);
    phys_addr_t a = map(&dev, 120 * IO_TLB_SLOT_SIZE);
    ASSERT_EQ(index_of(a), 0u);
    // Eight slots are left in segment 0; sixteen do not fit there.
    EXPECT_EQ(index_of(map(&dev, 16 * IO_TLB_SLOT_SIZE)), 128u);
}

// A device whose segments may not cross an 8 KiB boundary (four slots).
struct boundary_case {
    const char* name;
    unsigned long boundary;  // 0: no DMA parameters
    unsigned long want_index;
};

const boundary_case boundary_cases[] = {
    {"no_parameters", 0, 2},
    {"all_ones", 0xffffffff, 2},
    {"eight_kib", 0x1fff, 4},
};

struct DmaBoundaryTest : DmaTest, ::testing::WithParamInterface<boundary_case> {};

TEST_P(DmaBoundaryTest, RunStaysInsideTheBoundary)
{
    const boundary_case& c = GetParam();
    device_dma_parameters params{65536, c.boundary};
    if (c.boundary)
        dev.dma_segment_params = &params;
    make_area(256);
    ASSERT_EQ(index_of(map(&dev, 4096)), 0u);
    // Three slots from slot 2 would cross the 8 KiB line at slot 4.
    phys_addr_t slot = map(&dev, 3 * IO_TLB_SLOT_SIZE);
    ASSERT_NE(slot, DMA_MAP_FAILED);
    EXPECT_EQ(index_of(slot), c.want_index);
    dev.dma_segment_params = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Masks, DmaBoundaryTest, ::testing::ValuesIn(boundary_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DmaTest, MappingSizeAboveAllocSizeIsRefused)
{
    make_area(128);
    EXPECT_EQ(swiotlb_tbl_map_single(&dev, dma_addr_t(io_tlb_base), io_tlb_base, 4096, 100, DMA_DIR_TO_DEVICE, 0),
              DMA_MAP_FAILED);
    printk(KERN_INFO "next\n");  // the message has no line end of its own
    EXPECT_TRUE(logged("Invalid sizes (mapping: 4096 bytes, alloc: 100 bytes)")) << out;
    EXPECT_EQ(io_tlb_used, 0u);
}

// ---- boot option and set-up ----

struct option_case {
    const char* value;
    unsigned long slots;  // 0: the default
    swiotlb_force_mode mode;
    unsigned long max_segment;
};

const option_case option_cases[] = {
    {"1000,force", 1024, SWIOTLB_ALWAYS, 1},
    {"0x100", 256, SWIOTLB_AUTO, 256 * IO_TLB_SLOT_SIZE},
    {"0200", 128, SWIOTLB_AUTO, 128 * IO_TLB_SLOT_SIZE},  // octal 128
    {"64", 128, SWIOTLB_AUTO, 128 * IO_TLB_SLOT_SIZE},
    {"256force", 256, SWIOTLB_ALWAYS, 1},
    {"noforce", 1, SWIOTLB_NEVER, 0},  // a single slot: less than a page
    {"force", 0, SWIOTLB_ALWAYS, 1},
    {"bogus", 0, SWIOTLB_AUTO, 0},
};

struct DmaOptionTest : DmaTest, ::testing::WithParamInterface<option_case> {};

TEST_P(DmaOptionTest, ValueSetsSlotsAndMode)
{
    const option_case& c = GetParam();
    char text[32];
    strcpy(text, c.value);
    EXPECT_EQ(swiotlb_option(text), 0);
    EXPECT_EQ(io_tlb_nslabs, c.slots);
    EXPECT_EQ(swiotlb_mode, c.mode);
    if (!c.slots)
        return;
    make_area(c.slots);
    EXPECT_EQ(swiotlb_nr_tbl(), c.slots);
    EXPECT_EQ(swiotlb_max_segment(), c.max_segment);
    EXPECT_TRUE(swiotlb_active());
}

INSTANTIATE_TEST_SUITE_P(Values, DmaOptionTest, ::testing::ValuesIn(option_cases));

TEST_F(DmaTest, SingleSlotAreaNeverRunsPastItsEnd)
{
    char text[] = "noforce";
    swiotlb_option(text);
    make_area(io_tlb_nslabs);
    EXPECT_EQ(io_tlb_free_run[0], 1u) << "a fresh run must stop at the end of the area";
}

TEST_F(DmaTest, MissingAreaIsReportedAndCountsNothing)
{
    memblock_boot_state_restore();  // no boot memory at all
    host::slab_available = false;
    swiotlb_setup_default(0);
    host::slab_available = true;
    EXPECT_TRUE(io_tlb_missing);
    EXPECT_EQ(io_tlb_nslabs, IO_TLB_DEFAULT_SLOTS);
    EXPECT_EQ(swiotlb_nr_tbl(), 0u);
    EXPECT_EQ(swiotlb_max_segment(), 0u);
    EXPECT_FALSE(swiotlb_active());
    swiotlb_report_area();
    // The warning has no line end of its own: the report's line ends it.
    EXPECT_TRUE(logged("software IO TLB: Cannot allocate buffer")) << out;
    EXPECT_TRUE(logged("software IO TLB: No low mem\n")) << out;
}

TEST_F(DmaTest, ReportNamesTheArea)
{
    make_area(1024);
    swiotlb_report_area();
    char line[96];
    snprintf(line, sizeof line, "software IO TLB: mapped [mem %#010llx-%#010llx] (2MB)\n",
             (unsigned long long)phys_of(page_address(area_block)),
             (unsigned long long)phys_of(page_address(area_block)) + 1024 * IO_TLB_SLOT_SIZE);
    EXPECT_TRUE(logged(line)) << out;
}

TEST_F(DmaTest, ReleasedAreaIsGoneAndItsPagesFree)
{
    make_area(256);
    long live = host::pages_live();
    swiotlb_release_area();
    EXPECT_FALSE(swiotlb_active());
    EXPECT_EQ(swiotlb_nr_tbl(), 0u);
    EXPECT_EQ(swiotlb_max_segment(), 0u);
    EXPECT_EQ(io_tlb_orig, nullptr);
    // The area's 128 pages went back to the page allocator (the arrays are boot memory
    // outside the page map).
    EXPECT_EQ(host::pages_live(), live - 128);
    area_block = nullptr;  // no longer ours to free
    // With no area there is no bounce limit, even when bouncing is forced.
    swiotlb_mode = SWIOTLB_ALWAYS;
    EXPECT_EQ(dma_max_mapping_size(&dev), ~size_t(0));
}

}  // namespace
