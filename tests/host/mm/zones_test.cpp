// Zone sizing at boot with and without "kernelcore" and "movablecore", the memory map, the
// messages of the boot steps, the watermarks and reserves with their settings, and the
// boot-time hash tables.
#include <varnu/errno.h>
#include <varnu/jump_label.h>
#include <varnu/math.h>
#include <varnu/memblock.h>
#include <varnu/vmalloc.h>

#include <host_vmalloc.h>

#include "mm_fixture.h"

namespace varnu::mmtest {
namespace {

using ZonesTest = PageAllocTest;

constexpr unsigned long MIB_PAGES = 256;

// Boots without handing memory over (the memory map only), keeping the boot messages.
void boot_sizing(unsigned long pages)
{
    out.clear();
    host::pages_boot(pages, false);
}

TEST_F(ZonesTest, SixtyFourMegabytesMakeOneNormalZone)
{
    boot_sizing(64 * MIB_PAGES);
    EXPECT_TRUE(contains("Zone ranges:\n"
                         "  Normal   [mem 0x0000000000000000-0x0000000003ffffff]\n"
                         "  Movable  empty\n"
                         "Movable zone start for each node\n"
                         "Early memory node ranges\n"
                         "  node   0: [mem 0x0000000000000000-0x0000000003ffffff]\n"
                         "Initmem setup node 0 [mem 0x0000000000000000-0x0000000003ffffff]\n"))
        << out;
    EXPECT_TRUE(contains("On node 0 totalpages: 16384\n"));
    EXPECT_TRUE(contains("  Normal zone: 144 pages used for memmap\n")) << out;
    EXPECT_TRUE(contains("  Normal zone: 16384 pages, LIFO batch:3\n")) << out;
    EXPECT_TRUE(contains("Built 1 zonelists, mobility grouping on.  Total pages: 16240\n")) << out;
    EXPECT_EQ(normal()->zone_first_pfn, 0u);
    EXPECT_EQ(normal()->span_pages, 16384u);
    EXPECT_EQ(normal()->pages_present, 16384u);
    EXPECT_EQ(zone_managed_pages(normal()), 16240u) << "present minus the memory map, until the hand-over";
    EXPECT_EQ(movable()->span_pages, 0u);
    EXPECT_EQ(max_mapnr, 16384u);
    EXPECT_EQ(contig_page_data.nr_zones, 1);
    // Every descriptor is initialised: zone bit, one reference, no mappings, Movable blocks.
    for (unsigned long pfn : {0ul, 1ul, 8191ul, 16383ul}) {
        page* p = pfn_to_page(pfn);
        EXPECT_EQ(page_zonenum(p), 0u);
        EXPECT_EQ(page_ref_count(p), 1);
        EXPECT_EQ(atomic_read(&p->_mapcount), -1);
    }
    EXPECT_EQ(pageblock_migratetype_of(pfn_to_page(15 * 1024)), MIGRATE_MOVABLE);
}

TEST_F(ZonesTest, MovableZoneFromOptions)
{
    struct row {
        const char* kernelcore;
        const char* movablecore;
        unsigned long movable_start;  // 0: no Movable zone
        const char* start_line;
    } rows[] = {
        {nullptr, "16M", 12288, "  Node 0: 0x0000000003000000\n"},
        {"12M", nullptr, 3072, "  Node 0: 0x0000000000c00000\n"},
        {"5000K", nullptr, 2048, nullptr},  // 1250 pages, rounded up to a pageblock
        {"25%", nullptr, 4096, nullptr},
        {"200%", nullptr, 0, nullptr},  // more than all memory: no Movable zone
        {"4M", "16M", 12288, nullptr},  // the larger kernel part wins
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.kernelcore ? r.kernelcore : "-") + " " + (r.movablecore ? r.movablecore : "-"));
        kernelcore_pages = kernelcore_percent = movablecore_pages = movablecore_percent = 0;
        if (r.kernelcore)
            ASSERT_EQ(kernelcore_option(const_cast<char*>(r.kernelcore)), 0);
        if (r.movablecore)
            ASSERT_EQ(movablecore_option(const_cast<char*>(r.movablecore)), 0);
        boot_sizing(64 * MIB_PAGES);
        EXPECT_EQ(movable_zone_start_pfn[0], r.movable_start);
        if (r.movable_start) {
            EXPECT_EQ(normal()->span_pages, r.movable_start);
            EXPECT_EQ(movable()->zone_first_pfn, r.movable_start);
            EXPECT_EQ(movable()->span_pages, 16384 - r.movable_start);
            EXPECT_EQ(page_zonenum(pfn_to_page(r.movable_start)), unsigned(ZONE_MOVABLE));
            EXPECT_EQ(page_zonenum(pfn_to_page(r.movable_start - 1)), unsigned(ZONE_NORMAL));
            EXPECT_EQ(contig_page_data.nr_zones, 2);
        } else {
            EXPECT_EQ(normal()->span_pages, 16384u);
            EXPECT_EQ(movable()->span_pages, 0u);
        }
        if (r.start_line)
            EXPECT_TRUE(contains(r.start_line)) << out;
    }
    EXPECT_EQ(kernelcore_option(nullptr), -EINVAL);
    EXPECT_EQ(movablecore_option(nullptr), -EINVAL);
    for (const char* mirror : {"mirror", "foo,mirror"}) {
        kernelcore_mirror = false;
        EXPECT_EQ(kernelcore_option(const_cast<char*>(mirror)), 0) << mirror;
        EXPECT_TRUE(kernelcore_mirror) << mirror;
    }
    kernelcore_mirror = false;
    EXPECT_EQ(kernelcore_option(const_cast<char*>("mirrored")), -EINVAL);
    EXPECT_FALSE(kernelcore_mirror);
}

TEST_F(ZonesTest, MalformedCoreAmountsAreRefused)
{
    // A value that is not an amount is an error and keeps the earlier setting.
    for (const char* bad : {"", "abc", "16Mx", "%", "50%x", "-4M"}) {
        SCOPED_TRACE(bad);
        kernelcore_pages = 777;
        kernelcore_percent = 0;
        EXPECT_EQ(kernelcore_option(const_cast<char*>(bad)), -EINVAL);
        EXPECT_EQ(kernelcore_pages, 777u);
        movablecore_percent = 5;
        movablecore_pages = 0;
        EXPECT_EQ(movablecore_option(const_cast<char*>(bad)), -EINVAL);
        EXPECT_EQ(movablecore_percent, 5u);
    }
    kernelcore_pages = movablecore_percent = 0;

    // Amounts beyond all of memory mean all of memory, however large the number: neither a
    // page count nor a percentage product may wrap round to a small kernel part.
    struct row {
        const char* kernelcore;
        const char* movablecore;
    } rows[] = {
        {"16T", nullptr},  // 2^32 pages: no longer a page count of 32 bits
        // (2^48 + 1) percent of 16384 pages: the product wraps 64 bits to 163 pages.
        {"281474976710657%", nullptr},
        {nullptr, "281474976710657%"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.kernelcore ? r.kernelcore : "-") + " " + (r.movablecore ? r.movablecore : "-"));
        kernelcore_pages = kernelcore_percent = movablecore_pages = movablecore_percent = 0;
        if (r.kernelcore)
            ASSERT_EQ(kernelcore_option(const_cast<char*>(r.kernelcore)), 0);
        if (r.movablecore)
            ASSERT_EQ(movablecore_option(const_cast<char*>(r.movablecore)), 0);
        boot_sizing(64 * MIB_PAGES);
        EXPECT_EQ(movable_zone_start_pfn[0], 0u) << "no Movable zone";
        EXPECT_EQ(normal()->span_pages, 16384u);
        EXPECT_EQ(movable()->span_pages, 0u);
    }
}

TEST_F(ZonesTest, NodeWithoutMemoryHasEmptyZones)
{
    boot_sizing(0);
    EXPECT_TRUE(contains("Could not find start_pfn for node 0\n")) << out;
    EXPECT_TRUE(contains("Initmem setup node 0 [mem 0x0000000000000000-0x0000000000000000]\n")) << out;
    for (zone& z : contig_page_data.node_zones) {
        EXPECT_EQ(z.span_pages, 0u);
        EXPECT_EQ(z.pages_present, 0u);
        EXPECT_EQ(z.pageblock_bits, nullptr);
    }
    EXPECT_EQ(contig_page_data.node_page_map, nullptr);
    EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOWARN, 0), nullptr);
}

TEST_F(ZonesTest, SmallMemoryTurnsMobilityGroupingOff)
{
    boot_sizing(8 * MIB_PAGES);
    EXPECT_TRUE(contains("Built 1 zonelists, mobility grouping off.  Total pages: 2030\n")) << out;
    EXPECT_TRUE(mobility_grouping_off);
    EXPECT_EQ(gfp_migratetype(GFP_KERNEL | __GFP_MOVABLE), MIGRATE_UNMOVABLE);
}

TEST_F(ZonesTest, ReservedRegionMarksWholeFrames)
{
    reserve_bootmem_region(0x1000, 0x2fff);
    EXPECT_FALSE(PageReserved(pfn_to_page(0)));
    EXPECT_TRUE(PageReserved(pfn_to_page(1)));
    EXPECT_TRUE(PageReserved(pfn_to_page(2)));
    EXPECT_FALSE(PageReserved(pfn_to_page(3)));
    reserve_bootmem_region(0x3001, 0x3001);  // a partial frame counts whole
    EXPECT_TRUE(PageReserved(pfn_to_page(3)));
    for (unsigned long pfn = 1; pfn <= 3; pfn++)
        ClearPageReserved(pfn_to_page(pfn));
}

// RAM that begins above frame 0 gets a memory map from its first pageblock on; frames below
// it have no descriptor, whatever asks about them.
TEST_F(ZonesTest, MapOfMemoryAboveZeroStartsAtItsFirstPageblock)
{
    out.clear();
    ASSERT_EQ(memblock_remove(0, PHYS_ADDR_LIMIT), 0);
    ASSERT_EQ(memblock_add(2048 * PAGE_SIZE, 1024 * PAGE_SIZE), 0);
    memset(&contig_page_data, 0, sizeof(contig_page_data));
    unsigned long max_zone_pfn[ZONE_COUNT] = {3072, 3072};
    zone_ranges_setup(max_zone_pfn);
    EXPECT_EQ(normal()->zone_first_pfn, 2048u);
    EXPECT_EQ(normal()->span_pages, 1024u);
    EXPECT_FALSE(pfn_valid(0));
    EXPECT_FALSE(pfn_valid(2047));
    EXPECT_TRUE(pfn_valid(2048));
    EXPECT_TRUE(pfn_valid(3071));
    EXPECT_FALSE(pfn_valid(3072));
    // A reservation that starts below the memory marks only the frames that have one.
    reserve_bootmem_region(0, 2049 * PAGE_SIZE - 1);
    EXPECT_TRUE(PageReserved(pfn_to_page(2048)));
    EXPECT_FALSE(PageReserved(pfn_to_page(2049)));
    // So does a late free that starts there.
    unsigned long ram = totalram_pages();
    __memblock_free_late(2046 * PAGE_SIZE, 4 * PAGE_SIZE);
    EXPECT_EQ(totalram_pages() - ram, 2u);
    ASSERT_EQ(memblock_remove(0, PHYS_ADDR_LIMIT), 0);
}

TEST_F(ZonesTest, PageblockFlagsKeepNeighbours)
{
    // Eight pageblocks share a 32-bit word: changing one leaves the others alone.
    for (unsigned long b = 0; b < 8; b++)
        pageblock_set_migratetype(pfn_to_page(b * 1024), int(b % 3));
    for (unsigned long b = 0; b < 8; b++)
        EXPECT_EQ(pageblock_migratetype_of(pfn_to_page(b * 1024 + 17)), int(b % 3)) << "block " << b;
    pageblock_set_migratetype(pfn_to_page(3 * 1024), MIGRATE_HIGHATOMIC);
    EXPECT_EQ(pageblock_migratetype_of(pfn_to_page(3 * 1024)), MIGRATE_HIGHATOMIC);
    EXPECT_EQ(pageblock_migratetype_of(pfn_to_page(2 * 1024)), 2);
    EXPECT_EQ(pageblock_migratetype_of(pfn_to_page(4 * 1024)), 1);
    // The migrate type takes the upper three of the block's four bits, the first block the
    // word's top nibble.
    EXPECT_EQ(normal()->pageblock_bits[0] >> 28, 0u);
    EXPECT_EQ((normal()->pageblock_bits[0] >> 16) & 0xf, unsigned(MIGRATE_HIGHATOMIC) << 1);
}

TEST_F(ZonesTest, WatermarksFromMemorySize)
{
    struct row {
        unsigned long pages;
        int min_free_kbytes;
        u32 min, low, high;
    } rows[] = {
        // 16240 managed pages: sqrt(16240 * 4 * 16) = 1019; gap max(254 / 4, 16) = 63.
        {64 * MIB_PAGES, 1019, 254, 317, 380},
        // 8120 managed: sqrt(519680) = 720; min 180, gap max(45, 8).
        {32 * MIB_PAGES, 720, 180, 225, 270},
        // Under a megabyte the square root falls below the floor of 128.
        {128, 128, 32, 40, 48},
    };
    for (const row& r : rows) {
        boot_sizing(r.pages);
        EXPECT_EQ(min_free_kbytes, r.min_free_kbytes) << r.pages;
        EXPECT_EQ(normal()->_watermark[WMARK_MIN], r.min) << r.pages;
        EXPECT_EQ(normal()->_watermark[WMARK_LOW], r.low) << r.pages;
        EXPECT_EQ(normal()->_watermark[WMARK_HIGH], r.high) << r.pages;
    }
}

TEST_F(ZonesTest, WatermarkSettings)
{
    u32 min = normal()->_watermark[WMARK_MIN];
    EXPECT_EQ(watermark_scale_factor_write(0), -EINVAL);
    EXPECT_EQ(watermark_scale_factor_write(1001), -EINVAL);
    EXPECT_EQ(watermark_scale_factor_write(1000), 0);
    EXPECT_EQ(normal()->_watermark[WMARK_LOW], min + 819) << "gap = 1000 x 8192 / 10000";
    EXPECT_EQ(normal()->_watermark[WMARK_HIGH], min + 2 * 819);

    EXPECT_EQ(min_free_kbytes_write(-1), -EINVAL);
    EXPECT_EQ(min_free_kbytes_write(4096), 0);
    EXPECT_EQ(normal()->_watermark[WMARK_MIN], 1024u);
    // The boot computation now starts from the pages above the raised high watermark.
    u32 high = high_wmark_pages(normal());
    EXPECT_EQ(high, 1024u + 2 * 819);
    int fresh = int(int_sqrt(u32((8192 - high) * 4 * 16)));
    out.clear();
    min_free_kbytes_init();
    EXPECT_TRUE(contains("min_free_kbytes is not updated to " + std::to_string(fresh) +
                         " because user defined value 4096 is preferred\n"))
        << out;
    EXPECT_EQ(min_free_kbytes, 4096);
    // The reserve total: the high watermark (the zone has no reserve against itself).
    EXPECT_EQ(reserve_pages_total, high_wmark_pages(normal()));
}

TEST_F(ZonesTest, LowmemReserveProtectsNormalFromMovableRequests)
{
    movablecore_option(const_cast<char*>("8M"));
    boot();
    EXPECT_EQ(normal()->lowmem_reserve[ZONE_MOVABLE], 2048 / 32);
    EXPECT_EQ(normal()->lowmem_reserve[ZONE_NORMAL], 0);
    EXPECT_EQ(movable()->lowmem_reserve[ZONE_MOVABLE], 0);
    int off[2] = {0, 0};
    EXPECT_EQ(lowmem_reserve_ratio_write(off, 2), 0);
    EXPECT_EQ(normal()->lowmem_reserve[ZONE_MOVABLE], 0);
    int negative[2] = {-5, 0};
    EXPECT_EQ(lowmem_reserve_ratio_write(negative, 2), 0);
    EXPECT_EQ(lowmem_reserve_ratios[0], 0) << "stored as 0";
    int back[2] = {32, 0};
    lowmem_reserve_ratio_write(back, 2);
    EXPECT_EQ(normal()->lowmem_reserve[ZONE_MOVABLE], 64);
}

TEST_F(ZonesTest, PerCpuFractionSetting)
{
    pcp_lists* pcp = normal()->pageset;
    EXPECT_EQ(percpu_pagelist_fraction_write(5), -EINVAL);
    EXPECT_EQ(percpu_pagelist_fraction, 0);
    EXPECT_EQ(pcp->high, 6);
    EXPECT_EQ(percpu_pagelist_fraction_write(8), 0);
    EXPECT_EQ(pcp->high, 1024);
    EXPECT_EQ(pcp->batch, 96) << "capped once high / 4 passes 96";
    EXPECT_EQ(percpu_pagelist_fraction_write(1024), 0);
    EXPECT_EQ(pcp->high, 8);
    EXPECT_EQ(pcp->batch, 2);
    EXPECT_EQ(percpu_pagelist_fraction_write(0), 0);
    EXPECT_EQ(pcp->high, 6);
    EXPECT_EQ(pcp->batch, 1);
}

TEST_F(ZonesTest, ZeroingOptions)
{
    static_key_initialized = true;
    EXPECT_EQ(init_on_alloc_option(nullptr), -EINVAL);
    EXPECT_EQ(init_on_alloc_option(const_cast<char*>("maybe")), -EINVAL);
    EXPECT_FALSE(static_key_enabled(&init_on_alloc));
    EXPECT_EQ(init_on_free_option(const_cast<char*>("1")), 0);
    EXPECT_TRUE(static_key_enabled(&init_on_free));
    EXPECT_EQ(init_on_free_option(const_cast<char*>("on")), 0);
    EXPECT_EQ(static_key_count(&init_on_free), 1) << "enabling twice still counts one";
    unsigned long a = __get_free_page(GFP_KERNEL);
    ASSERT_NE(a, 0u);
    memset(reinterpret_cast<void*>(a), 0x77, PAGE_SIZE);
    free_page(a);
    pcp_drain_local(nullptr);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(a);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[PAGE_SIZE - 1], 0) << "zeroed when freed";
    EXPECT_EQ(init_on_free_option(const_cast<char*>("off")), 0);
    EXPECT_FALSE(static_key_enabled(&init_on_free));
    EXPECT_FALSE(contains("WARNING"));

    unsigned long stale = __get_free_page(GFP_KERNEL);
    ASSERT_NE(stale, 0u);
    memset(reinterpret_cast<void*>(stale), 0x77, PAGE_SIZE);
    free_page(stale);  // not zeroed now; the per-CPU list hands it out next

    static_key_initialized = false;
    out.clear();
    EXPECT_EQ(init_on_alloc_option(const_cast<char*>("y")), 0);
    EXPECT_TRUE(contains("static_key_enable(): static key '")) << out;
    EXPECT_TRUE(contains("' used before call to jump_label_init()")) << out;
    EXPECT_TRUE(static_key_enabled(&init_on_alloc)) << "the switch still takes effect";
    unsigned long b = __get_free_page(GFP_KERNEL);
    ASSERT_EQ(b, stale);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(b)[100], 0) << "zeroed when allocated";
    free_page(b);
    EXPECT_EQ(init_on_alloc_option(const_cast<char*>("n")), 0);
    static_key_initialized = true;
}

TEST_F(ZonesTest, HashTableSizedFromMemory)
{
    unsigned shift = 0, mask = 0;
    out.clear();
    // 8120 kernel pages, rounded up to 8192, one entry per 16 KiB: 2048 entries of 8 bytes.
    void* t = boot_hash_table_alloc("Test", 8, 0, 14, HASH_ZERO, &shift, &mask, 0, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(shift, 11u);
    EXPECT_EQ(mask, 2047u);
    EXPECT_TRUE(contains("Test hash table entries: 2048 (order: 2, 16384 bytes, linear)\n")) << out;
    EXPECT_EQ(static_cast<unsigned char*>(t)[16383], 0);
    free_pages_exact(t, 16384);

    out.clear();
    t = boot_hash_table_alloc("Tiny", 64, 0, 20, 0, &shift, &mask, 0, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(contains("Tiny hash table entries: 64 (order: 0, 4096 bytes, linear)\n")) << out
        << "at least a page of buckets";
    free_pages_exact(t, 4096);

    out.clear();
    t = boot_hash_table_alloc("Capped", 16, 1 << 20, 0, 0, &shift, nullptr, 0, 4096);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(shift, 12u) << "the high limit caps the entries";
    free_pages_exact(t, 16 << 12);

    // A requested count beyond 32 bits is still capped, not rounded to a single bucket (a
    // 32-bit long cannot ask for one).
    if (sizeof(unsigned long) > 4) {
        out.clear();
        t = boot_hash_table_alloc("Huge", 16, static_cast<unsigned long>(0x100000001ull), 0, 0, &shift,
                                  nullptr, 0, 4096);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(shift, 12u) << out;
        free_pages_exact(t, 16 << 12);
    }
    EXPECT_EQ(host::pages_live(), 0);
}

TEST_F(ZonesTest, HashTableBeyondTheBuddyOrdersIsMappedVirtually)
{
    host::vmalloc_boot_once();
    unsigned shift = 0;
    out.clear();
    // 2^20 buckets of 8 bytes: 8 MiB, an order-11 block the buddy allocator cannot give.
    void* t = boot_hash_table_alloc("Big", 8, 1 << 20, 0, HASH_ZERO, &shift, nullptr, 0, 1 << 20);
    ASSERT_NE(t, nullptr) << out;
    EXPECT_EQ(shift, 20u);
    EXPECT_TRUE(contains("Big hash table entries: 1048576 (order: 11, 8388608 bytes, vmalloc)\n")) << out;
    EXPECT_TRUE(is_vmalloc_addr(t));
    const unsigned char* bytes = static_cast<const unsigned char*>(t);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[(8u << 20) - 1], 0) << "zeroed to the last bucket";
    vfree(t);
}

}  // namespace
}  // namespace varnu::mmtest
