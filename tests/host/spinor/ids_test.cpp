// The identification table and the two look-ups: the table's shape (names unique, ID lengths,
// page sizes, flag use), the first row winning an ID shared by two parts, whole-ID comparison
// of the long IDs, and the messages of a failed read or an unknown chip.
#include "spinor_fixture.h"

#include <map>
#include <set>

namespace varnu::test {
namespace {

// The totals are pinned, so adding, removing or changing a row means changing the numbers here.
// They cross-check: the ID lengths add up to 20 + 177 + 9 + 5 = 211 rows, and so do the page
// sizes. The flag counts add up to more than that, as one row can carry several flags.
TEST(SpiNorIds, TheTableHasItsRowsInOrderWithUniqueNamesAndTheStatedShape)
{
    std::set<std::string> names;
    std::map<int, int> id_lens, pages;
    std::map<u32, int> flags;
    size_t rows = 0;
    // A null name ends the walk, so a nameless row in the middle would hide those behind it and
    // fail the row count below.
    for (const nor_flash_info* i = spi_nor_id_table; i->name; i++, rows++) {
        EXPECT_TRUE(names.insert(i->name).second) << i->name;
        id_lens[i->id_len]++;
        pages[i->page_size]++;
        // The unsigned bit is shifted out of the top after 32 rounds and becomes 0, which ends the
        // loop.
        for (u32 bit = 1; bit; bit <<= 1)
            if (i->flags & bit)
                flags[bit]++;
        // The mask allows bits 0 to 15 and bit 17. Bit 16 or a bit above 17 fails with the name of
        // its row.
        EXPECT_EQ(i->flags & ~0x2FFFFu, 0u) << i->name;
        // Widening first keeps a product of exactly 4 GiB, such as 131072 * 32768, from wrapping
        // to 0 in 32-bit arithmetic.
        EXPECT_GT(u64(i->sector_size) * i->n_sectors, 0u) << i->name;
    }
    EXPECT_EQ(rows, 211u);
    EXPECT_STREQ(spi_nor_id_table[0].name, "at25fs010");
    EXPECT_STREQ(spi_nor_id_table[210].name, "xt25f128b");
    EXPECT_EQ(spi_nor_id_table[211].name, nullptr);
    EXPECT_EQ(id_lens, (std::map<int, int>{{0, 20}, {3, 177}, {5, 9}, {6, 5}}));
    EXPECT_EQ(pages, (std::map<int, int>{{16, 2}, {32, 2}, {64, 1}, {256, 201}, {264, 4}, {528, 1}}));
    EXPECT_EQ(flags, (std::map<u32, int>{{INFO_ERASE_4K, 133}, {INFO_QUAD_READ, 70}, {INFO_DUAL_READ, 62},
                                        {INFO_HAS_LOCK, 19}, {INFO_HAS_TB, 15}, {INFO_NO_FAST_READ, 14},
                                        {INFO_4B_OPCODES, 11}, {INFO_NO_ERASE, 10}, {INFO_SST_WRITE, 9},
                                        {INFO_USE_FSR, 8}, {INFO_USE_CLSR, 8}, {INFO_XSR_READY, 5},
                                        {INFO_NO_CHIP_ERASE, 4}, {INFO_ERASE_4K_PMC, 2},
                                        {INFO_OCTAL_READ, 2}, {INFO_SR_BP3, 1}}));
}

TEST(SpiNorIds, TellingRowsHoldTheirGeometryAndFlags)
{
    // The flags are raw numbers, not INFO_ names, so renumbering a flag constant fails here
    // although the counts by name above would still agree. Sector sizes need not be powers of two:
    // 3S50AN has 2112 bytes, which is 8 pages of 264.
    struct {
        const char* name;
        std::vector<u8> id;
        u32 sector;
        u16 count, page, aw;
        u32 flags;
        bool fixups;
    } rows[] = {
        {"at25fs010", {0x1f, 0x66, 0x01}, 32768, 4, 256, 0, 0x1, false},
        {"mx25l6405d", {0xc2, 0x20, 0x17}, 65536, 128, 256, 0, 0x20001, false},
        {"gd25q256", {0xc8, 0x40, 0x19}, 65536, 512, 256, 0, 0xb61, true},
        {"is25lp256", {0x9d, 0x60, 0x19}, 65536, 512, 256, 0, 0x861, true},
        {"mx25l25635e", {0xc2, 0x20, 0x19}, 65536, 512, 256, 0, 0x60, true},
        {"w25q256", {0xef, 0x40, 0x19}, 65536, 512, 256, 0, 0x61, true},
        {"mr25h40", {}, 524288, 1, 256, 3, 0xa, false},
        {"cat25c11", {}, 16, 8, 16, 1, 0xa, false},
        {"3S50AN", {0x1f, 0x22, 0x00}, 2112, 64, 264, 3, 0x408, false},
        {"3S1400AN", {0x1f, 0x26, 0x00}, 4224, 512, 528, 3, 0x408, false},
        {"sst25vf040b", {0xbf, 0x25, 0x8d}, 65536, 8, 256, 0, 0x5, false},
        {"n25q00", {0x20, 0xba, 0x21}, 65536, 2048, 256, 0, 0x10c1, false},
        {"mt35xu512aba", {0x2c, 0x5b, 0x1a}, 131072, 512, 256, 0, 0x8881, false},
        {"s25fl512s", {0x01, 0x02, 0x20, 0x4d, 0x00, 0x80}, 262144, 256, 256, 0, 0x4160, false},
        {"m25p80-nonjedec", {}, 65536, 16, 256, 0, 0, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const nor_flash_info* i = nor_lookup_name(r.name);
        ASSERT_NE(i, nullptr);
        // Comparing vectors checks the length with the bytes, so an empty expected ID also demands
        // an id_len of 0.
        EXPECT_EQ(std::vector<u8>(i->id, i->id + i->id_len), r.id);
        EXPECT_EQ(i->sector_size, r.sector);
        EXPECT_EQ(i->n_sectors, r.count);
        EXPECT_EQ(i->page_size, r.page);
        EXPECT_EQ(i->addr_width, r.aw);
        EXPECT_EQ(i->flags, r.flags);
        EXPECT_EQ(i->fixups != nullptr, r.fixups);
    }
    EXPECT_EQ(nor_lookup_name("m25p8"), nullptr);  // exact names only
    EXPECT_EQ(nor_lookup_name("M25P80"), nullptr);
}

struct SpiNorIdentify : SpiNorTest {};

// Several rows can match one ID, so the table's order decides the name. Moving a row past another
// with the same ID changes the results listed here.
TEST_F(SpiNorIdentify, TheFirstRowWhoseIdPrefixMatchesWins)
{
    struct {
        std::vector<u8> id;
        const char* want;  // null: rejected
    } cases[] = {
        {{0xef, 0x40, 0x17, 0x12, 0x34, 0x56}, "s25fl064k"},  // w25q64 shares the ID
        {{0x1f, 0x47, 0x00, 0, 0, 0}, "at25df321"},           // at26df321 too
        {{0x1f, 0x25, 0x00, 0, 0, 0}, "at45db081d"},          // 3S700AN too
        {{0x1f, 0x24, 0x00, 0, 0, 0}, "3S200AN"},             // 3S400AN too
        {{0x01, 0x02, 0x20, 0x4d, 0x00, 0x81}, "s25fs512s"},
        {{0x01, 0x02, 0x20, 0x4d, 0x00, 0x80}, "s25fl512s"},
        {{0x01, 0x02, 0x20, 0x4d, 0x00, 0x7f}, nullptr},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want ? c.want : "rejected");
        test_log.clear();
        chip(c.id, 1 * MiB);
        record();
        // nor_identify is called directly, without the scan, so the bounce buffer has to be
        // provided by hand.
        nor->bouncebuf = static_cast<u8*>(devm_kmalloc(nor->dev, NOR_BOUNCE_SIZE, GFP_KERNEL));
        const nor_flash_info* found = nor_identify(nor);
        // An error comes back as an encoded pointer, not as null. The assertion stops the test
        // before such a pointer is read for its name.
        ASSERT_EQ(IS_ERR(found), c.want == nullptr);
        if (c.want)
            EXPECT_STREQ(found->name, c.want);
        else
            EXPECT_TRUE(logged("unrecognized JEDEC id bytes: " +
                               std::string(c.id[0] == 0xff ? "ff ff ff ff ff ff" : "01 02 20 4d 00 7f")));
        // Every case builds its own chip, so the device goes first and then the model it talked
        // to.
        drop_device();
        spi_nor_model_release(model.get());
    }
}

TEST_F(SpiNorIdentify, AFailedIdReadIsReportedAndEndsTheScan)
{
    // This ID is one the table knows, so only the failed read can stop the scan.
    chip({0xef, 0x40, 0x17}, 8 * MiB);
    model->fail_opcode = 0x9f;
    EXPECT_EQ(scan(), -ENOENT);
    EXPECT_TRUE(logged("error -5 reading JEDEC ID"));
    // A named part with an ID is verified: the read error is returned as it is.
    drop_device();
    EXPECT_EQ(scan("w25q64"), -EIO);
}

TEST_F(SpiNorIdentify, ANamedPartIsVerifiedAgainstTheChipUnlessItHasNoId)
{
    chip({0xef, 0x40, 0x18}, 16 * MiB);
    model->fail_opcode = 0x9f;  // a chip without an ID command: only a name can find it
    // The row has no ID bytes to compare, so the failing 0x9f does no harm. The size comes from
    // the row, 16 * 65536 = 1 MiB, and not from the 16 MiB model.
    ASSERT_EQ(scan("m25p80-nonjedec"), 0);
    EXPECT_STREQ(nor->info->name, "m25p80-nonjedec");
    EXPECT_EQ(nor->mtd.size, 1 * MiB);
    EXPECT_STREQ(nor->mtd.debug_info.partid, "spi-nor:");
}

TEST_F(SpiNorIdentify, ANameThatDisagreesWithTheIdGivesWayToTheId)
{
    chip({0xef, 0x40, 0x18}, 16 * MiB);
    // A wrong name is not fatal: the scan logs the mismatch and goes on with the row found by the
    // ID.
    ASSERT_EQ(scan("m25p80"), 0);
    EXPECT_TRUE(logged("found w25q128, expected m25p80"));
    EXPECT_STREQ(nor->info->name, "w25q128");
    EXPECT_STREQ(nor->mtd.debug_info.partname, "w25q128");
    EXPECT_STREQ(nor->mtd.debug_info.partid, "spi-nor:ef4018");
    EXPECT_TRUE(logged("w25q128 (16384 Kbytes)"));
}

}  // namespace
}  // namespace varnu::test
