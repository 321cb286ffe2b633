// mtdblock over the raw NAND core and the command-level chip model: data lands through the
// erase-block cache, a factory bad block fails its write-back (reported, never taken for
// success), and pages read with corrected bit flips are good data.
#include "mtdblock_fixture.h"

#include <varnu/mtd/rawnand.h>

#include "../../kernel/mtd/models/nand_model.h"
#include "../../kernel/mtd/models/nand_model_ctrl.h"

namespace varnu::test {
namespace {

// 2048-byte pages, 64 pages a block (128 KiB), 32 blocks; block 5 factory bad.
const nand_id_entry ids[] = {
    {"SIM 4MiB 3,3V 8-bit", {0, 0x01}, 0, 4, 0, 0, 0, 0, 0, 0, 0},
    {nullptr, {}, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};
const u8 id[8] = {0xec, 0x01, 0x00, 0x15, 0x40, 0, 0, 0};
constexpr u32 BLOCK = 0x20000;
constexpr u32 BAD = 5;

struct MtdBlockNand : MtdBlockTest {
    nand_model model{};
    nand_chip chip{};
    nand_model_ctrl ctrl{};
    bool scanned = false;

    mtd_device* mtd() { return nand_to_mtd(&chip); }

    void SetUp() override
    {
        MtdBlockTest::SetUp();
        ASSERT_TRUE(nand_model_init(&model, 2048, 64, 64, 32, id));
        nand_model_mark_bad(&model, BAD);
        nand_model* targets[] = {&model};
        nand_model_ctrl_init(&ctrl, &chip, targets, 1);
        chip.ecc.mode = NAND_ECC_SOFT;
        chip.ecc.algo = NAND_ECC_HAMMING;
        mtd()->name = "nand";
        ASSERT_EQ(nand_scan_with_ids(&chip, 1, ids), 0);
        scanned = true;
        ASSERT_EQ(mtd_block_isbad(mtd(), u64(BAD) * BLOCK), 1);
        add(mtd());
    }
    void TearDown() override
    {
        MtdBlockTest::TearDown();  // unregisters the chip
        if (scanned)
            nand_cleanup(&chip);
        nand_model_release(&model);
    }
};

TEST_F(MtdBlockNand, GoodBlocksTakeDataAndTheBadBlockFailsItsWriteBack)
{
    block_device* bdev = open_mtdblock(mtd()->index);
    ASSERT_NE(bdev, nullptr);
    std::vector<u8> data = pattern(4096, 61);
    const u64 good = u64(BAD + 1) * BLOCK / 512;
    ASSERT_EQ(write(bdev, good + 4, data), 0);
    ASSERT_EQ(flush_ioctl(bdev), 0);
    std::vector<u8> back(4096);
    size_t retlen;
    ASSERT_EQ(mtd_read(mtd(), (good + 4) * 512, back.size(), &retlen, back.data()), 0);
    EXPECT_EQ(back, data);

    const u64 bad = u64(BAD) * BLOCK / 512;
    EXPECT_EQ(write(bdev, bad, data), 0) << "taken into the cache";
    EXPECT_NE(flush_ioctl(bdev), 0);
    EXPECT_TRUE(logged("mtdblock: erase of region [0xa0000, 0x20000] on \"nand\" failed\n")) << log;
    EXPECT_NE(flush_request(bdev), 0) << "still dirty, still refused";
    ASSERT_EQ(mtd_read(mtd(), (good + 4) * 512, back.size(), &retlen, back.data()), 0);
    EXPECT_EQ(back, data) << "the good block is untouched";
}

TEST_F(MtdBlockNand, PagesReadWithCorrectedFlipsAreGoodData)
{
    std::vector<u8> data = pattern(2 * 2048, 71);
    erase_info ei = {BLOCK, BLOCK, 0};
    ASSERT_EQ(mtd_erase(mtd(), &ei), 0);
    size_t retlen;
    ASSERT_EQ(mtd_write(mtd(), BLOCK, data.size(), &retlen, data.data()), 0);
    // One flip in each 256-byte step of every page read: all corrected, all reported.
    model.flip_seed = 5;
    model.flips_per_read = 8;
    std::vector<u8> back(data.size());
    ASSERT_EQ(mtd_read(mtd(), BLOCK, back.size(), &retlen, back.data()), -EUCLEAN);

    block_device* bdev = open_mtdblock(mtd()->index);
    ASSERT_NE(bdev, nullptr);
    std::fill(back.begin(), back.end(), 0);
    EXPECT_EQ(read(bdev, BLOCK / 512, &back), 0);
    EXPECT_EQ(back, data);
    model.flips_per_read = 0;
}

}  // namespace
}  // namespace varnu::test
