// Concatenation: the combined geometry and erase regions, reads and erases across the seam,
// the alignment checks and the refusal of devices of different kinds.
#include "mtd_fixture.h"

#include <varnu/mtd/concat.h>
#include <varnu/string.h>

namespace varnu::test {
namespace {

using Concat = MtdTest;

// The 8 MiB devices share a 64 KiB erase size, so the result needs no region table and
// numeraseregions stays 0. Offsets below 8 MiB belong to a, and the rest belong to b after 8 MiB
// is subtracted.
TEST_F(Concat, EqualBlocksGiveAUniformDevice)
{
    ram_flash* a = flash("a", 8 << 20);
    ram_flash* b = flash("b", 8 << 20);
    mtd_device* subs[] = {&a->mtd, &b->mtd};
    mtd_device* c = mtd_concat_create(subs, 2, "ab");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->size, u64(16) << 20);
    EXPECT_EQ(c->erasesize, 0x10000u);
    EXPECT_EQ(c->numeraseregions, 0);
    EXPECT_TRUE(logged("Concatenating MTD devices:\n(0): \"a\"\n(1): \"b\"\ninto device \"ab\""));

    // Different bytes on either side of the seam show that one read was split: buf[4095] is the
    // last byte of a and buf[4096] the first of b.
    memset(a->mem + (8 << 20) - 4096, 'a', 4096);
    memset(b->mem, 'b', 4096);
    static u8 buf[8192];
    size_t retlen = 0;
    ASSERT_EQ(mtd_read(c, (8 << 20) - 4096, 8192, &retlen, buf), 0);
    EXPECT_EQ(retlen, 8192u);
    EXPECT_EQ(buf[4095], 'a');
    EXPECT_EQ(buf[4096], 'b');

    // The range 0x7F0000 to 0x810000 covers the last block of a and the first of b, hence one
    // erase on each.
    erase_info ei = {(8 << 20) - 0x10000, 0x20000, 0};
    ASSERT_EQ(mtd_erase(c, &ei), 0);
    EXPECT_EQ(a->erases, 1u);
    EXPECT_EQ(b->erases, 1u);
    erase_info misaligned = {0x1000, 0x10000, 0};
    EXPECT_EQ(mtd_erase(c, &misaligned), -EINVAL);
    // The count is still 1, so the misaligned request was refused before it reached a.
    EXPECT_EQ(a->erases, 1u);
    // The failure offset is relative to b, while failed_at must come back in the combined device's
    // terms: 0x800000 + 0x30000 = 0x830000.
    b->erase_fail_at = 0x30000;
    erase_info failing = {(8 << 20), 0x40000, 0};
    EXPECT_EQ(mtd_erase(c, &failing), -EIO);
    EXPECT_EQ(failing.failed_at, (8u << 20) + 0x30000);
    mtd_concat_destroy(c);
}

TEST_F(Concat, DifferentBlockSizesGiveRegions)
{
    ram_flash* a = flash("small", 4 << 20, 0x10000);
    ram_flash* b = flash("large", 4 << 20, 0x20000);
    mtd_device* subs[] = {&a->mtd, &b->mtd};
    mtd_device* c = mtd_concat_create(subs, 2, "mixed");
    ASSERT_NE(c, nullptr);
    // The overall erase size is the larger of the two; the regions carry the real ones, 4 MiB / 64
    // KiB = 64 blocks and 4 MiB / 128 KiB = 32.
    EXPECT_EQ(c->erasesize, 0x20000u);
    ASSERT_EQ(c->numeraseregions, 2);
    EXPECT_EQ(c->erase_regions[0].offset, 0u);
    EXPECT_EQ(c->erase_regions[0].erasesize, 0x10000u);
    EXPECT_EQ(c->erase_regions[0].block_count, 64u);
    EXPECT_EQ(c->erase_regions[1].offset, u64(4) << 20);
    EXPECT_EQ(c->erase_regions[1].erasesize, 0x20000u);
    EXPECT_EQ(c->erase_regions[1].block_count, 32u);
    // Each end is aligned to its own region.
    erase_info ok = {0x30000, (4 << 20) - 0x30000 + 0x20000, 0};
    EXPECT_EQ(mtd_erase(c, &ok), 0);
    // This ends at 0x410000, only half a 128 KiB block into the second region.
    erase_info bad_end = {0x30000, (4 << 20) - 0x30000 + 0x10000, 0};
    EXPECT_EQ(mtd_erase(c, &bad_end), -EINVAL);
    mtd_concat_destroy(c);
}

TEST_F(Concat, DevicesOfAnotherKindAreRefused)
{
    ram_flash* a = flash("nor", 1 << 20);
    ram_flash* b = flash("nand", 1 << 20);
    b->mtd.type = MTD_NANDFLASH;
    mtd_device* subs[] = {&a->mtd, &b->mtd};
    EXPECT_EQ(mtd_concat_create(subs, 2, "x"), nullptr);
    EXPECT_TRUE(logged("Incompatible device type on \"nand\""));
    // The type is put back so that the flags are the only difference left to refuse.
    b->mtd.type = MTD_NORFLASH;
    b->mtd.flags |= MTD_NO_ERASE;
    EXPECT_EQ(mtd_concat_create(subs, 2, "x"), nullptr);
    EXPECT_TRUE(logged("Incompatible device flags on \"nand\""));
}

}  // namespace
}  // namespace varnu::test
