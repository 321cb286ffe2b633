// SFDP: the basic table's size, fast reads, erase types, page size and quad-enable method;
// refused tables leaving the row's parameters; the sector map with its detection commands,
// non-uniform regions and the checks that keep its walk inside the table; the 4-byte address
// instruction table; the per-part fix-ups that read the basic table.
#include "spinor_fixture.h"

#include <host_alloc.h>

namespace varnu::test {
namespace {

const std::vector<u8> is25wp064 = {0x9d, 0x70, 0x17};  // 8 MiB, dual and quad: SFDP is read
const std::vector<u8> w25q256 = {0xef, 0x40, 0x19};

struct Sfdp : SpiNorTest {
    void basic(u64 size, std::vector<u32> table, std::vector<sfdp_table> more = {}, u8 minor = 6)
    {
        std::vector<sfdp_table> all = {{0xff00, minor, 1, std::move(table)}};
        for (auto& t : more)
            all.push_back(std::move(t));
        with_sfdp(all);
    }
};

TEST_F(Sfdp, TheDensityWordGivesTheSizeAndAnUnusableExponentLeavesTheRow)
{
    struct {
        u32 density;
        u64 size;
    } cases[] = {
        {0x80000000u | 29, 64 * MiB},   // 2^29 bits
        {0x80000000u | 64, 32 * MiB},   // refused: the row's size
        {u32(16 * MiB * 8 - 1), 16 * MiB},
        {0x80000000u | 2, 32 * MiB},  // 4 bits: no byte at all, refused
        {3, 32 * MiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.density);
        chip(w25q256, 64 * MiB);
        auto t = bfpt(64 * MiB);
        t[1] = c.density;
        basic(64 * MiB, t);
        ASSERT_EQ(scan(), 0);
        EXPECT_EQ(nor->mtd.size, c.size);
        drop_device();
        spi_nor_model_release(model.get());
    }
}

TEST_F(Sfdp, TheRowSectorSizeChoosesAmongTheTableEraseTypes)
{
    chip(is25wp064, 8 * MiB);
    basic(8 * MiB, bfpt(8 * MiB, {{12, 0x20}, {15, 0x52}, {16, 0xd8}}));
    ASSERT_EQ(scan(), 0);
    EXPECT_EQ(nor->erase_opcode, 0xd8);
    EXPECT_EQ(nor->mtd.erasesize, 65536u);
    EXPECT_EQ(nor->params.erase_map.uniform_erase_type, 1u << 3);  // sorted: 0 is empty
    drop_device();

    // Without the row's size the largest type serves; the table's order does not matter.
    basic(8 * MiB, bfpt(8 * MiB, {{15, 0x52}, {12, 0x20}}));
    ASSERT_EQ(scan(), 0);
    EXPECT_EQ(nor->erase_opcode, 0x52);
    EXPECT_EQ(nor->mtd.erasesize, 32768u);
}

TEST_F(Sfdp, FastReadsComeFromTheTableWithTheirWaitStatesAndModeClocks)
{
    chip(is25wp064, 8 * MiB);
    auto t = bfpt(8 * MiB);
    t[0] |= 1u << 21 | 1u << 22 | 1u << 16;  // 1-4-4, 1-1-4, 1-1-2
    t[2] = (0xeb << 8 | 2 << 5 | 4) | u32(0x6b << 8 | 8) << 16;
    t[3] = 0x3b << 8 | 8;
    basic(8 * MiB, t);
    ASSERT_EQ(scan(), 0);
    EXPECT_EQ(nor->read_opcode, 0xeb);
    EXPECT_EQ(nor->read_proto, NOR_PROTO_1_4_4);
    EXPECT_EQ(nor->read_dummy, 6);
    u8 buf[16];
    size_t retlen = 0;
    ASSERT_EQ(mtd_read(mtd(), 0x100, sizeof(buf), &retlen, buf), 0);
    auto reads = ops_with(0xeb);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].dummy_nbytes, 3);  // 6 clocks on 4 lines
    EXPECT_EQ(reads[0].addr_lines, 4);
    EXPECT_EQ(reads[0].data_lines, 4);
    drop_device();

    // Support bits clear: the row's quad output read goes too.
    basic(8 * MiB, bfpt(8 * MiB));
    ASSERT_EQ(scan(), 0);
    EXPECT_EQ(nor->read_opcode, 0x0b);
}

TEST_F(Sfdp, TheQuadEnableRequirementPicksTheHookAndTheTableGivesThePageSize)
{
    struct {
        u32 qer;
        int (*hook)(spi_nor_chip*);
        bool refused;
    } cases[] = {
        {0, nullptr, false},
        {1, qe_cr_bit1_keep_sr, false},
        {2, qe_sr_bit6, false},
        {3, qe_sr2_bit7, false},
        {4, qe_cr_bit1_keep_sr, false},
        {5, qe_cr_bit1_keep, false},
        {6, qe_cr_bit1_blind, true},  // refused: the row's default stays
        {7, qe_cr_bit1_blind, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.qer);
        chip(is25wp064, 8 * MiB);
        auto t = bfpt(8 * MiB);
        t[10] = 9u << 4;  // 512-byte pages
        t[14] = c.qer << 20;
        basic(8 * MiB, t);
        ASSERT_EQ(scan(), 0);
        EXPECT_EQ(nor->params.quad_enable, c.hook);
        EXPECT_EQ(nor->page_size, c.refused ? 256u : 512u);
        drop_device();
        spi_nor_model_release(model.get());
    }
}

TEST_F(Sfdp, RefusedHeadersOrTablesLeaveTheRowParameters)
{
    struct {
        const char* what;
        void (*spoil)(std::vector<u8>&);
        const char* message;
    } cases[] = {
        {"signature", [](std::vector<u8>& s) { s[0] = 'X'; }, nullptr},
        {"major version", [](std::vector<u8>& s) { s[5] = 2; }, nullptr},
        {"first header not basic", [](std::vector<u8>& s) { s[8] = 0x81; }, nullptr},
        {"short basic table", [](std::vector<u8>& s) { s[11] = 8; }, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        chip(is25wp064, 8 * MiB);
        auto t = bfpt(64 * MiB);  // would change the size if believed
        basic(64 * MiB, t);
        c.spoil(sfdp);
        ASSERT_EQ(scan(), 0);
        EXPECT_EQ(nor->mtd.size, 8 * MiB);
        EXPECT_EQ(nor->addr_width, 3);
        EXPECT_EQ(nor->read_opcode, 0x6b);
        drop_device();
        spi_nor_model_release(model.get());
    }
}

TEST_F(Sfdp, UnreadableHeadersAreReportedAndTheRowServes)
{
    chip(is25wp064, 8 * MiB);
    basic(8 * MiB, bfpt(64 * MiB), {{0xff84, 0, 1, {0, 0}}});
    model->fail_sfdp_addr = 16;
    ASSERT_EQ(scan(), 0);
    EXPECT_TRUE(logged("failed to read SFDP parameter headers"));
    EXPECT_EQ(nor->mtd.size, 8 * MiB);
}

TEST_F(Sfdp, TheNewestLongestBasicTableIsUsed)
{
    chip(is25wp064, 8 * MiB);
    auto old_table = bfpt(2 * MiB);
    auto newer = bfpt(4 * MiB);
    auto newer_longer = bfpt(8 * MiB);
    newer.resize(9);
    with_sfdp({{0xff00, 0, 1, old_table}, {0xff00, 6, 1, newer}, {0xff00, 6, 1, newer_longer},
               {0xff00, 9, 2, bfpt(1 * MiB)}});  // another major version: skipped
    ASSERT_EQ(scan(), 0);
    EXPECT_EQ(nor->mtd.size, 8 * MiB);
}

TEST_F(Sfdp, TheAddressModeFieldAndTheRowFixupsSetTheAddressWidth)
{
    // 4-byte only: width 4 from the table, and the part enters 4-byte mode.
    chip(is25wp064, 8 * MiB);
    auto t = bfpt(8 * MiB);
    t[0] |= 2u << 17;
    basic(8 * MiB, t);
    ASSERT_EQ(scan(), 0);
    EXPECT_EQ(nor->addr_width, 4);
    drop_device();
    spi_nor_model_release(model.get());

    // The is25lp256 table leaves the field at "3 only"; the part's fix-up knows better.
    chip({0x9d, 0x60, 0x19}, 32 * MiB);
    basic(32 * MiB, bfpt(32 * MiB));
    ASSERT_EQ(scan(), 0);
    EXPECT_EQ(nor->addr_width, 4);
    EXPECT_EQ(nor->read_opcode, 0x0c);  // the row's 4-byte opcodes
    drop_device();
    spi_nor_model_release(model.get());

    // w25q256: a version 1.5 table means 4-byte opcodes, an older one 4-byte mode.
    for (u8 minor : {5, 0}) {
        SCOPED_TRACE(minor);
        chip(w25q256, 32 * MiB);
        auto t2 = bfpt(32 * MiB);
        t2[0] |= 1u << 17;  // 3 or 4 bytes
        basic(32 * MiB, t2, {}, minor);
        ASSERT_EQ(scan(), 0);
        EXPECT_EQ(nor->addr_width, 4);
        EXPECT_EQ(bool(nor->flags & NOR_F_4B_OPCODES), minor == 5);
        EXPECT_EQ(model->mode4, minor != 5);
        drop_device();
        spi_nor_model_release(model.get());
    }
}

// A sector map: one detection command reads the configuration register (no address, no
// dummy) and tests bit 2; configuration 0 is uniform 64 KiB, configuration 1 has 4 KiB
// sectors in the first and last 64 KiB.
std::vector<u32> sector_map(u64 size, u32 mid_types = 0x4)
{
    u32 size_field = u32(size - 128 * 1024 - 256) & 0xffffff00;
    return {
        0x04000000 | 0x35 << 8 | 0x1,   // detection: mask 0x04, opcode 0x35, last command
        0,
        0x0 << 16 | 0 << 8 | 0x2,       // map for configuration 0: one region
        (u32(size - 256) & 0xffffff00) | 0x4,
        0x2 << 16 | 1 << 8 | 0x3,       // map for configuration 1: three regions, last map
        (0x10000 - 256) | 0x1,
        size_field | mid_types,
        (0x10000 - 256) | 0x1,
    };
}

TEST_F(Sfdp, TheSectorMapConfigurationSelectsTheRegions)
{
    for (u8 cr : {0, 4}) {
        SCOPED_TRACE(cr);
        chip(is25wp064, 8 * MiB);
        model->cr = cr;
        basic(8 * MiB, bfpt(8 * MiB, {{12, 0x20}, {15, 0x52}, {16, 0xd8}}),
              {{0xff81, 0, 1, sector_map(8 * MiB)}});
        ASSERT_EQ(scan(), 0);
        const nor_erase_map& map = nor->params.erase_map;
        EXPECT_EQ(nor->mtd.erasesize, 65536u);
        if (!cr) {
            EXPECT_EQ(map.uniform_erase_type, 1u << 3);  // sorted: the empty fourth type first
            EXPECT_EQ(map.regions[0].size, 8 * MiB);
            EXPECT_TRUE(nor_region_is_last(&map.regions[0]));
        } else {
            EXPECT_EQ(map.uniform_erase_type, 0u);
            EXPECT_EQ(map.regions[0].size, 65536u);
            EXPECT_EQ(map.regions[1].size, 8 * MiB - 128 * 1024);
            EXPECT_EQ(nor_region_start(&map.regions[2]), 8 * MiB - 65536);
            EXPECT_TRUE(nor_region_is_last(&map.regions[2]));
            EXPECT_EQ(map.regions[0].offset & NOR_REGION_TYPE_MASK, 1u << 1);  // 4 KiB
            EXPECT_EQ(map.regions[1].offset & NOR_REGION_TYPE_MASK, 1u << 3);  // 64 KiB
            EXPECT_EQ(map.erase_type[2].size, 0u);  // 32 KiB: in no region
            EXPECT_EQ(map.erase_type[2].opcode, 0xff);
        }
        drop_device();
        spi_nor_model_release(model.get());
    }
}

TEST_F(Sfdp, ANonUniformEraseUsesEachRegionsTypesAndMergesRuns)
{
    chip(is25wp064, 8 * MiB);
    model->cr = 4;
    basic(8 * MiB, bfpt(8 * MiB, {{12, 0x20}, {16, 0xd8}}), {{0xff81, 0, 1, sector_map(8 * MiB, 0x2)}});
    ASSERT_EQ(scan(), 0);
    ASSERT_EQ(nor->params.erase_map.uniform_erase_type, 0u);
    memset(model->array, 0, 8 * MiB);
    erase_info e = {0, 192 * 1024, 0};
    ASSERT_EQ(mtd_erase(mtd(), &e), 0);
    EXPECT_EQ(ops_with(0x20).size(), 16u);
    auto big = ops_with(0xd8);
    ASSERT_EQ(big.size(), 2u);
    EXPECT_EQ(big[0].addr, 0x10000u);
    EXPECT_EQ(big[1].addr, 0x20000u);
    EXPECT_EQ(model->array[0], 0xff);
    EXPECT_EQ(model->array[192 * 1024 - 1], 0xff);
    EXPECT_EQ(model->array[192 * 1024], 0);
    EXPECT_EQ(model->unlatched, 0u);

    // 4 KiB at an address only the 64 KiB type serves: no type fits.
    e = {0x20000, 4096, 0};
    EXPECT_EQ(mtd_erase(mtd(), &e), -EINVAL);
    // The last region's 4 KiB sectors, reached from the middle one.
    e = {8 * MiB - 128 * 1024, 128 * 1024, 0};
    model->nlog = 0;
    ASSERT_EQ(mtd_erase(mtd(), &e), 0);
    EXPECT_EQ(ops_with(0xd8).size(), 1u);
    EXPECT_EQ(ops_with(0x20).size(), 16u);
}

TEST_F(Sfdp, ManyDifferentEraseCommandsRunInBatches)
{
    // 64 regions of 64 KiB alternating between 4 KiB-only and 64 KiB-only sectors: an erase
    // over all of them needs 64 commands, more than one batch holds.
    chip(is25wp064, 8 * MiB);
    std::vector<u32> smpt = {0x3 | 0x3f << 16};  // one map, 64 regions, last
    for (int r = 0; r < 63; r++)
        smpt.push_back((0x10000 - 256) | (r % 2 ? 0x2 : 0x1));
    smpt.push_back(u32(8 * MiB - 63 * 0x10000 - 256) | 0x2);
    basic(8 * MiB, bfpt(8 * MiB, {{12, 0x20}, {16, 0xd8}}), {{0xff81, 0, 1, smpt}});
    ASSERT_EQ(scan(), 0);
    ASSERT_EQ(nor->params.erase_map.uniform_erase_type, 0u);
    memset(model->array, 0, 8 * MiB);
    erase_info e = {0, 64 * 0x10000, 0};
    // The command list is one allocation of a bounded size, whatever the erase's length;
    // without it the erase fails before it sends anything.
    host::alloc_fail_after = 0;
    EXPECT_EQ(mtd_erase(mtd(), &e), -ENOMEM);
    host::alloc_fail_after = -1;
    EXPECT_FALSE(saw(0x20) || saw(0xd8));
    EXPECT_EQ(__mutex_owner(&nor->lock), nullptr);  // released on the way out
    host::alloc_fail_after = 1;
    ASSERT_EQ(mtd_erase(mtd(), &e), 0);
    host::alloc_fail_after = -1;
    EXPECT_EQ(ops_with(0x20).size(), 32u * 16);
    EXPECT_EQ(ops_with(0xd8).size(), 32u);
    for (u64 a = 0; a < 64 * 0x10000; a += 4096)
        ASSERT_EQ(model->array[a], 0xff) << a;
    EXPECT_EQ(model->array[64 * 0x10000], 0);
}

TEST_F(Sfdp, ASectorMapThatLeavesItsTableOrTheChipIsIgnored)
{
    struct {
        const char* what;
        std::vector<u32> smpt;
    } cases[] = {
        // A map descriptor announcing more regions than the table holds.
        {"regions past the end", {0x3 | 0x40 << 16, 0xffff00 | 0x4}},
        // Stepping over map descriptors without a last one, off the table's end.
        {"no last map", {0x2 | 0x5 << 8, 0x7fff00 | 0x4, 0x2 | 0x6 << 8, 0x7fff00 | 0x4}},
        // Detection commands up to the end: no map at all.
        {"no map", {0x04000000 | 0x35 << 8, 0, 0x04000000 | 0x35 << 8}},
        // Regions that cover less than the chip.
        {"short regions", {0x3 | 0x1 << 16, 0xff00 | 0x1, 0xff00 | 0x4}},
        // Regions that cover more.
        {"long regions", {0x3, 0xffff00 | 0x4}},
        // Regions without any erase type.
        {"no erase type", {0x3, 0x7fff00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_log.clear();
        chip(is25wp064, 8 * MiB);
        basic(8 * MiB, bfpt(8 * MiB), {{0xff81, 0, 1, c.smpt}});
        ASSERT_EQ(scan(), 0);
        EXPECT_TRUE(logged("Failed to parse optional parameter table: ff81"));
        EXPECT_EQ(nor->params.erase_map.regions, &nor->params.erase_map.uniform_region);
        EXPECT_EQ(nor->mtd.erasesize, 65536u);
        drop_device();
        spi_nor_model_release(model.get());
    }
}

TEST_F(Sfdp, TheFourByteInstructionTableGivesOpcodesWithoutFourByteMode)
{
    chip(w25q256, 32 * MiB);
    auto t = bfpt(32 * MiB);
    t[0] |= 1u << 17 | 1u << 22;
    t[2] = u32(0x6b << 8 | 8) << 16;
    // Reads 1-1-1, fast, 1-1-4; program 1-1-1; erase types 1 and 2 (4 and 64 KiB).
    u32 dw1 = 1u << 0 | 1u << 1 | 1u << 4 | 1u << 6 | 1u << 9 | 1u << 10;
    basic(32 * MiB, t, {{0xff84, 0, 1, {dw1, 0x21 | 0xdc << 8}}});
    ASSERT_EQ(scan(), 0);
    EXPECT_EQ(nor->flags & (NOR_F_4B_OPCODES | NOR_F_HAS_4BAIT), NOR_F_4B_OPCODES | NOR_F_HAS_4BAIT);
    EXPECT_EQ(nor->addr_width, 4);
    EXPECT_EQ(nor->read_opcode, 0x6c);
    EXPECT_EQ(nor->program_opcode, 0x12);
    EXPECT_EQ(nor->erase_opcode, 0xdc);
    EXPECT_FALSE(model->mode4);
    u8 data[4] = {1, 2, 3, 4}, back[4];
    size_t retlen = 0;
    ASSERT_EQ(mtd_write(mtd(), 20 * MiB, 4, &retlen, data), 0);
    ASSERT_EQ(mtd_read(mtd(), 20 * MiB, 4, &retlen, back), 0);
    EXPECT_EQ(memcmp(back, data, 4), 0);
    EXPECT_EQ(model->bad_addressing, 0u);
    drop_device();
    spi_nor_model_release(model.get());

    // No erase type with a 4-byte form: the table is ignored and 4-byte mode serves.
    chip(w25q256, 32 * MiB);
    basic(32 * MiB, t, {{0xff84, 0, 1, {dw1 & ~(3u << 9), 0}}});
    ASSERT_EQ(scan(), 0);
    EXPECT_TRUE(logged("Failed to parse optional parameter table: ff84"));
    EXPECT_FALSE(nor->flags & NOR_F_HAS_4BAIT);
    EXPECT_TRUE(model->mode4);
}

}  // namespace
}  // namespace varnu::test
