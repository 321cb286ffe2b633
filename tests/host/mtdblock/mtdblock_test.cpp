// mtdblock over RAM flash: one disk per MTD device named for its number, sectors read and
// written through the block layer, and the erase-block cache: a partial block is read,
// changed in memory and erased and written back whole when another block is written, on a
// flush and on the last close.
#include "mtdblock_fixture.h"

namespace varnu::test {
namespace {

using MtdBlock = MtdBlockTest;

TEST_F(MtdBlock, EachDeviceGetsTheDiskOfItsNumber)
{
    ram_flash* absent = flash("absent", 0x40000, 0x20000, 0, 0, false);
    absent->mtd.type = MTD_ABSENT;
    add(&absent->mtd);  // mtd0: no disk
    ram_flash* a = flash("a");
    ram_flash* ro = flash("ro", 0x40000, 0x20000, 0, MTD_WRITEABLE);
    ASSERT_EQ(a->mtd.index, 1);
    ASSERT_EQ(ro->mtd.index, 2);
    EXPECT_EQ(mtdblock_disk(0), nullptr);
    gendisk* da = mtdblock_disk(1);
    gendisk* dro = mtdblock_disk(2);
    ASSERT_NE(da, nullptr);
    ASSERT_NE(dro, nullptr);
    EXPECT_STREQ(da->disk_name, "mtdblock1");
    EXPECT_EQ(disk_capacity(da), 0x80000u / 512);
    EXPECT_EQ(da->part0.policy, 0);
    EXPECT_STREQ(dro->disk_name, "mtdblock2");
    EXPECT_NE(dro->part0.policy, 0) << "a device without the writeable flag is read-only";
    EXPECT_NE(sysfs_lookup(nullptr, "block/mtdblock1"), nullptr);
    std::string parts = proc_partitions();
    EXPECT_NE(parts.find("  31        1        512 mtdblock1\n"), std::string::npos) << parts;
    EXPECT_NE(parts.find("  31        2        256 mtdblock2\n"), std::string::npos) << parts;

    remove(&a->mtd);
    EXPECT_EQ(mtdblock_disk(1), nullptr);
    EXPECT_EQ(sysfs_lookup(nullptr, "block/mtdblock1"), nullptr);
    ram_flash* b = flash("b");
    EXPECT_EQ(b->mtd.index, 1);
    ASSERT_NE(mtdblock_disk(1), nullptr);
}

TEST_F(MtdBlock, SectorsWrittenReadBackAndReachTheFlash)
{
    ram_flash* rf = flash("data");
    block_device* bdev = open_mtdblock(0);
    ASSERT_NE(bdev, nullptr);
    std::vector<u8> data = pattern(8192, 3);
    ASSERT_EQ(write(bdev, 300, data), 0);
    std::vector<u8> back(8192);
    ASSERT_EQ(read(bdev, 300, &back), 0);
    EXPECT_EQ(back, data);
    close(bdev);
    EXPECT_EQ(memcmp(rf->mem + 300 * 512, data.data(), data.size()), 0);
}

}  // namespace
}  // namespace varnu::test
