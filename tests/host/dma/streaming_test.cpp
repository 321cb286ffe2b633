// Streaming mappings through the direct and the bounce path: what the device and the CPU see
// after each step of map, sync and unmap in every direction, and that no step asks for data
// cache maintenance (this platform's caches snoop DMA); scatterlists and their roll-back;
// the reports of buffers a device cannot reach.
#include "fixture.h"

#include <varnu/scatterlist.h>

using namespace varnu;
using namespace varnu::test;

namespace {

enum class path { direct, direct_offset, bounce_unreachable, bounce_forced };

struct stream_case {
    const char* name;
    path via;
    dma_data_direction dir;
};

const stream_case stream_cases[] = {
    {"direct_both", path::direct, DMA_DIR_BOTH},
    {"direct_to_device", path::direct, DMA_DIR_TO_DEVICE},
    {"direct_from_device", path::direct, DMA_DIR_FROM_DEVICE},
    {"direct_offset_both", path::direct_offset, DMA_DIR_BOTH},
    {"bounce_both", path::bounce_unreachable, DMA_DIR_BOTH},
    {"bounce_to_device", path::bounce_unreachable, DMA_DIR_TO_DEVICE},
    {"bounce_from_device", path::bounce_unreachable, DMA_DIR_FROM_DEVICE},
    {"forced_both", path::bounce_forced, DMA_DIR_BOTH},
    {"forced_to_device", path::bounce_forced, DMA_DIR_TO_DEVICE},
    {"forced_from_device", path::bounce_forced, DMA_DIR_FROM_DEVICE},
};

struct DmaStreamTest : DmaTest, ::testing::WithParamInterface<stream_case> {};

constexpr size_t LEN = 3000;  // crosses a slot boundary and starts inside one
constexpr size_t OFF = 1000;

bool all(const char* p, size_t n, char c) { return std::all_of(p, p + n, [c](char x) { return x == c; }); }

TEST_P(DmaStreamTest, DeviceAndCpuSeeWhatTheDirectionHandsOver)
{
    const stream_case& c = GetParam();
    const bool bounce = c.via == path::bounce_unreachable || c.via == path::bounce_forced;
    const bool to_dev = c.dir != DMA_DIR_FROM_DEVICE;
    const bool from_dev = c.dir != DMA_DIR_TO_DEVICE;
    make_area(256, true);
    if (c.via == path::bounce_unreachable)
        reach_only_area();
    if (c.via == path::bounce_forced)
        swiotlb_mode = SWIOTLB_ALWAYS;
    const u32 offset = c.via == path::direct_offset ? 0x40000000u : 0;
    dev.archdata.bus_offset = offset;

    char* buf = high_buffer(OFF);
    memset(high_buffer(0), 0, OFF + LEN + OFF);
    memset(buf, 'A', LEN);
    dma_addr_t bus = dma_map_single(&dev, buf, LEN, c.dir);
    ASSERT_NE(bus, DMA_MAP_FAILED);

    // What the device reaches at the bus address.
    char* seen;
    if (bounce) {
        phys_addr_t slot = bus - offset;
        ASSERT_TRUE(swiotlb_owns(slot)) << "bus address outside the bounce area";
        seen = kaddr_of(slot);
        EXPECT_EQ(io_tlb_used, 2u) << "3000 bytes take two slots";
    } else {
        EXPECT_EQ(bus, phys_of(buf) + offset);
        seen = buf;
        EXPECT_EQ(io_tlb_used, 0u);
    }
    EXPECT_TRUE(all(seen, LEN, to_dev ? 'A' : (bounce ? 0 : 'A'))) << "after map";

    // The device writes, the CPU takes the buffer back.
    memset(seen, 'B', LEN);
    dma_sync_single_for_cpu(&dev, bus, LEN, c.dir);
    EXPECT_TRUE(all(buf, LEN, !bounce || from_dev ? 'B' : 'A')) << "after sync for the CPU";

    // The CPU writes, the device gets the buffer again.
    memset(buf, 'C', LEN);
    dma_sync_single_for_device(&dev, bus, LEN, c.dir);
    EXPECT_TRUE(all(seen, LEN, !bounce || to_dev ? 'C' : 'B')) << "after sync for the device";

    // The device writes once more; unmapping hands the result to the CPU.
    memset(seen, 'D', LEN);
    dma_unmap_single(&dev, bus, LEN, c.dir);
    EXPECT_TRUE(all(buf, LEN, !bounce || from_dev ? 'D' : 'C')) << "after unmap";
    EXPECT_TRUE(all(buf - OFF, OFF, 0)) << "bytes before the buffer were written";
    EXPECT_TRUE(all(buf + LEN, OFF, 0)) << "bytes after the buffer were written";
    EXPECT_EQ(io_tlb_used, 0u) << "slots not released";

    EXPECT_EQ(host::dcache_call_count, 0u) << "the direct mapping asked for data-cache maintenance";
}

INSTANTIATE_TEST_SUITE_P(Paths, DmaStreamTest, ::testing::ValuesIn(stream_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Unmapping without the CPU synchronisation leaves the caller's buffer as it was.
TEST_F(DmaTest, UnmapWithoutCpuSyncCopiesNothingBack)
{
    make_area(256, true);
    reach_only_area();
    char* buf = high_buffer(0);
    memset(buf, 'A', 512);
    dma_addr_t bus = dma_map_single_attrs(&dev, buf, 512, DMA_DIR_FROM_DEVICE, 0);
    ASSERT_NE(bus, DMA_MAP_FAILED);
    memset(kaddr_of(bus), 'X', 512);
    dma_unmap_single_attrs(&dev, bus, 512, DMA_DIR_FROM_DEVICE, DMA_ATTR_NO_CPU_SYNC);
    EXPECT_TRUE(all(buf, 512, 'A'));
    EXPECT_EQ(io_tlb_used, 0u);
}

// ---- scatterlists ----

struct sg_fixture {
    scatterlist sg[5]{};
    void build(char* base, size_t len_each, size_t stride)
    {
        for (int i = 0; i < 5; i++) {
            sg_set_buf(&sg[i], base + i * stride, unsigned(len_each));
            memset(base + i * stride, 'a' + i, len_each);
        }
        sg_mark_end(&sg[4]);
    }
};

TEST_F(DmaTest, MapSgBouncesEachEntryAndSyncsItsLength)
{
    make_area(256, true);
    reach_only_area();
    sg_fixture f;
    f.build(high_buffer(0), 700, 8192);
    ASSERT_EQ(dma_map_sg(&dev, f.sg, 5, DMA_DIR_BOTH), 5);
    EXPECT_EQ(io_tlb_used, 5u);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(f.sg[i].bus_length, 700u);
        EXPECT_TRUE(all(kaddr_of(f.sg[i].bus_address), 700, char('a' + i))) << "entry " << i;
        memset(kaddr_of(f.sg[i].bus_address), 'Z', 700);
    }
    dma_sync_sg_for_cpu(&dev, f.sg, 5, DMA_DIR_FROM_DEVICE);
    EXPECT_TRUE(all(high_buffer(4 * 8192), 700, 'Z'));
    dma_unmap_sg(&dev, f.sg, 5, DMA_DIR_BOTH);
    EXPECT_EQ(io_tlb_used, 0u);
    EXPECT_EQ(host::dcache_call_count, 0u);
}

// The third of five entries cannot be mapped: the call fails and the two mapped before are
// released again without copying the device's slots over the caller's data.
struct rollback_case {
    const char* name;
    swiotlb_force_mode mode;
    const char* message;
};

const rollback_case rollback_cases[] = {
    {"bounce_full", SWIOTLB_AUTO, "swiotlb buffer is full (sz: 307200 bytes)"},
    {"bouncing_disabled", SWIOTLB_NEVER, "Cannot do DMA to address"},
};

struct DmaSgRollbackTest : DmaTest, ::testing::WithParamInterface<rollback_case> {};

TEST_P(DmaSgRollbackTest, ThirdEntryFailsAndTheFirstTwoAreUnmapped)
{
    const rollback_case& c = GetParam();
    make_area(256, true);
    reach_only_area();
    char* base = high_buffer(0);
    scatterlist sg[5]{};
    for (int i = 0; i < 5; i++) {
        size_t len = i == 2 ? 300 * 1024 : 100;  // longer than a segment: never placed
        char* p = i == 2 ? base + 4096 : base + 400 * 1024 + i * 1024;
        sg_set_buf(&sg[i], p, unsigned(len));
        memset(p, 'a' + i, len);
    }
    sg_mark_end(&sg[4]);
    if (c.mode == SWIOTLB_NEVER) {
        // Only the third entry out of reach: the others map directly.
        dev.bus_dma_mask = phys_of(base + 4096) - 1;
        swiotlb_mode = SWIOTLB_NEVER;
    }
    EXPECT_EQ(dma_map_sg(&dev, sg, 5, DMA_DIR_FROM_DEVICE), 0);
    EXPECT_TRUE(logged(c.message)) << out;
    EXPECT_EQ(io_tlb_used, 0u) << "the first two entries' slots stayed taken";
    for (int i = 0; i < 2; i++)
        EXPECT_TRUE(all(base + 400 * 1024 + i * 1024, 100, char('a' + i))) << "entry " << i << " overwritten";
}

INSTANTIATE_TEST_SUITE_P(Cases, DmaSgRollbackTest, ::testing::ValuesIn(rollback_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- buffers out of reach ----

struct unreachable_case {
    const char* name;
    bool has_mask;
    u64 mask;
    u64 bus_limit;
    swiotlb_force_mode mode;
    const char* present;
    const char* absent;
};

const unreachable_case unreachable_cases[] = {
    // No streaming mask: the bounce slot is no better, so the mapping fails.
    {"no_dma_mask", false, 0, 0, SWIOTLB_AUTO, "DMA map on device without dma_mask", "overflow"},
    // A 30-bit mask and bouncing disabled: the bounce path's warning, no overflow line.
    {"narrow_mask_noforce", true, DMA_BIT_MASK(30), 0, SWIOTLB_NEVER, "Cannot do DMA to address", "overflow"},
    // A full mask but a bus limit: the overflow line names both.
    {"bus_limit_noforce", true, DMA_BIT_MASK(32), 0x3fffffff, SWIOTLB_NEVER,
     "of DMA mask ffffffff bus mask 3fffffff", "without dma_mask"},
};

struct DmaUnreachableTest : DmaTest, ::testing::WithParamInterface<unreachable_case> {};

TEST_P(DmaUnreachableTest, MappingFailsWithTheReport)
{
    const unreachable_case& c = GetParam();
    make_area(256);
    if (!c.has_mask)
        dev.dma_mask = nullptr;
    else
        mask = c.mask;
    dev.bus_dma_mask = c.bus_limit;
    swiotlb_mode = c.mode;
    // The bus sees memory 1 GiB up: out of a 30-bit reach.
    dev.archdata.bus_offset = 0x40000000;
    page* pg = alloc_pages(GFP_KERNEL, 0);
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(dma_map_page(&dev, pg, 0, 256, DMA_DIR_TO_DEVICE), DMA_MAP_FAILED);
    EXPECT_TRUE(logged(c.present)) << out;
    EXPECT_FALSE(logged(c.absent)) << out;
    EXPECT_EQ(io_tlb_used, 0u);
    // The reports are once only.
    size_t len = out.size();
    EXPECT_EQ(dma_map_page(&dev, pg, 0, 256, DMA_DIR_TO_DEVICE), DMA_MAP_FAILED);
    if (c.mode != SWIOTLB_NEVER)
        EXPECT_EQ(out.size(), len) << out.substr(len);
    __free_pages(pg, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, DmaUnreachableTest, ::testing::ValuesIn(unreachable_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A bus address past the top of the 32-bit bus would wrap to other memory: it bounces.
TEST_F(DmaTest, BusAddressPastTheTopBounces)
{
    make_area(256, true);
    char* buf = high_buffer(0);
    // The buffer's bus address wraps to 0x800; the area, lower in memory, stays below the top.
    const u32 offset = u32(0) - phys_of(buf) + 0x800;
    dev.archdata.bus_offset = offset;
    memset(buf, 'q', 4096);
    dma_addr_t bus = dma_map_single(&dev, buf, 4096, DMA_DIR_TO_DEVICE);
    ASSERT_NE(bus, DMA_MAP_FAILED);
    EXPECT_NE(bus, 0x800u) << "a wrapped bus address was handed out";
    ASSERT_TRUE(swiotlb_owns(phys_addr_t(bus - offset)));
    EXPECT_TRUE(all(kaddr_of(bus - offset), 4096, 'q'));
    dma_unmap_single(&dev, bus, 4096, DMA_DIR_TO_DEVICE);
    EXPECT_EQ(io_tlb_used, 0u);
}

// Device memory for another device: the physical address itself, never bounced.
TEST_F(DmaTest, MapResourceUsesThePhysicalAddress)
{
    dev.archdata.bus_offset = 0x1000;
    EXPECT_EQ(dma_map_resource(&dev, 0xffe00000, 0x1000, DMA_DIR_BOTH, 0), 0xffe00000u);
    mask = DMA_BIT_MASK(30);
    EXPECT_EQ(dma_map_resource(&dev, 0xffe00000, 0x1000, DMA_DIR_BOTH, 0), DMA_MAP_FAILED);
    EXPECT_EQ(io_tlb_used, 0u);
}

}  // namespace

// Where the device's reach ends, a byte either way: a buffer whose last byte is the last one
// the device reaches (by its streaming mask, by its bus limit, or by the top of the bus) is
// mapped as it lies; one byte further and it bounces. Both map calls decide alike, and the
// unmap releases exactly what the map took.
enum class edge { mask, bus_limit, mask_below_bus_limit, bus_limit_below_mask, top_of_bus };

struct reach_case {
    const char* name;
    edge by;
    int past;  // bytes of the buffer beyond the device's reach
};

const reach_case reach_cases[] = {
    {"mask_last_byte", edge::mask, 0},
    {"mask_one_past", edge::mask, 1},
    {"bus_limit_last_byte", edge::bus_limit, 0},
    {"bus_limit_one_past", edge::bus_limit, 1},
    {"smaller_mask_decides", edge::mask_below_bus_limit, 1},
    {"smaller_bus_limit_decides", edge::bus_limit_below_mask, 1},
    {"smaller_bus_limit_reached", edge::bus_limit_below_mask, 0},
    {"top_of_bus_last_byte", edge::top_of_bus, 0},
    {"top_of_bus_one_past", edge::top_of_bus, 1},
};

struct DmaReachTest : DmaTest, ::testing::WithParamInterface<reach_case> {};

TEST_P(DmaReachTest, LastReachableByteDecidesBetweenDirectAndBounce)
{
    const reach_case& c = GetParam();
    make_area(256, true);
    constexpr size_t len = 700;
    char* buf = high_buffer(300);
    memset(buf, 'r', len);
    u32 offset = 0;
    const u32 last = phys_of(buf) + u32(len) - 1;  // the buffer's last byte, on the bus
    const u32 reach = last - u32(c.past);          // the last byte the device reaches
    switch (c.by) {
    case edge::mask:
        mask = reach;
        break;
    case edge::bus_limit:
        dev.bus_dma_mask = reach;
        break;
    case edge::mask_below_bus_limit:
        mask = reach;
        dev.bus_dma_mask = last + 0x1000;
        break;
    case edge::bus_limit_below_mask:
        dev.bus_dma_mask = reach;
        mask = u64(last) + 0x1000;
        break;
    case edge::top_of_bus:
        // The bus sees memory shifted up so that the reached byte is the bus's last.
        offset = 0xffffffffu - reach;
        break;
    }
    dev.archdata.bus_offset = offset;
    const bool direct = c.past == 0;

    for (bool single : {true, false}) {
        SCOPED_TRACE(single ? "dma_map_single" : "dma_map_page");
        dma_addr_t bus = single ? dma_map_single(&dev, buf, len, DMA_DIR_TO_DEVICE)
                                : dma_map_page(&dev, virt_to_page(buf), phys_of(buf) & (PAGE_SIZE - 1), len,
                                               DMA_DIR_TO_DEVICE);
        ASSERT_NE(bus, DMA_MAP_FAILED);
        if (direct) {
            EXPECT_EQ(bus, phys_of(buf) + offset);
            EXPECT_EQ(io_tlb_used, 0u);
        } else {
            ASSERT_TRUE(swiotlb_owns(phys_addr_t(bus - offset))) << "mapped past the device's reach";
            EXPECT_TRUE(all(kaddr_of(bus - offset), len, 'r'));
            EXPECT_EQ(io_tlb_used, 1u);
        }
        dma_unmap_single(&dev, bus, len, DMA_DIR_TO_DEVICE);
        EXPECT_EQ(io_tlb_used, 0u) << "slots not released";
    }
}

INSTANTIATE_TEST_SUITE_P(Edges, DmaReachTest, ::testing::ValuesIn(reach_cases),
                         [](const auto& info) { return std::string(info.param.name); });
