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


constexpr u32 EB = 0x20000;         // erase block of the cases' flash
constexpr u64 EB_SECTORS = EB / 512;

TEST_F(MtdBlock, SequentialSectorsOfABlockCostOneEraseAndOneWrite)
{
    ram_flash* rf = flash("data");
    block_device* bdev = open_mtdblock(0);
    ASSERT_NE(bdev, nullptr);
    std::vector<u8> block0 = pattern(EB, 1);
    for (u64 s = 0; s < EB_SECTORS; s += 8)
        ASSERT_EQ(write(bdev, s, std::vector<u8>(block0.begin() + s * 512, block0.begin() + (s + 8) * 512)), 0);
    EXPECT_EQ(rf->erases, 0u);
    EXPECT_EQ(rf->writes, 0u);
    EXPECT_EQ(rf->mem[0], 0xff) << "all of it is still in the cache";

    // The next block: the first goes to flash in one erase and one write.
    std::vector<u8> next = pattern(4096, 2);
    ASSERT_EQ(write(bdev, EB_SECTORS, next), 0);
    EXPECT_EQ(rf->erases, 1u);
    EXPECT_EQ(rf->writes, 1u);
    EXPECT_EQ(memcmp(rf->mem, block0.data(), EB), 0);

    close(bdev);
    EXPECT_EQ(rf->erases, 2u) << "the last close writes the second block back";
    EXPECT_EQ(memcmp(rf->mem + EB, next.data(), next.size()), 0);
}

// What writes a partly changed block back: the last close, the flush ioctl, a flush request.
struct write_back_case {
    const char* name;
    int (*trigger)(MtdBlockTest* t, block_device* bdev);
};

struct PartialBlock : MtdBlockTest, ::testing::WithParamInterface<write_back_case> {};

TEST_P(PartialBlock, IsReadChangedInMemoryAndWrittenBackWhole)
{
    ram_flash* rf = flash("data");
    std::vector<u8> old = pattern(EB, 7);
    memcpy(rf->mem + EB, old.data(), EB);  // block 1 as an earlier boot left it
    block_device* bdev = open_mtdblock(0);
    ASSERT_NE(bdev, nullptr);
    std::vector<u8> sector = pattern(512, 99);
    ASSERT_EQ(write(bdev, EB_SECTORS + 10, sector), 0);
    EXPECT_EQ(memcmp(rf->mem + EB, old.data(), EB), 0) << "nothing on flash yet";
    EXPECT_EQ(rf->erases, 0u);

    EXPECT_EQ(GetParam().trigger(this, bdev), 0);
    EXPECT_EQ(rf->erases, 1u);
    std::vector<u8> expected = old;
    memcpy(expected.data() + 10 * 512, sector.data(), 512);
    EXPECT_EQ(memcmp(rf->mem + EB, expected.data(), EB), 0) << "the rest of the block survives";
    EXPECT_EQ(rf->mem[0], 0xff) << "no other block touched";
}

const write_back_case write_back_cases[] = {
    {"last_close", [](MtdBlockTest* t, block_device* bdev) {
         t->close(bdev);
         return 0;
     }},
    {"flush_ioctl", [](MtdBlockTest*, block_device* bdev) { return MtdBlockTest::flush_ioctl(bdev); }},
    {"flush_request", [](MtdBlockTest*, block_device* bdev) { return MtdBlockTest::flush_request(bdev); }},
};
INSTANTIATE_TEST_SUITE_P(Triggers, PartialBlock, ::testing::ValuesIn(write_back_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MtdBlock, ReadsOfTheCachedBlockDoNotTouchTheFlash)
{
    ram_flash* rf = flash("data");
    block_device* bdev = open_mtdblock(0);
    ASSERT_NE(bdev, nullptr);
    std::vector<u8> data = pattern(1024, 5);
    ASSERT_EQ(write(bdev, 4, data), 0);
    rf->read_error = -EIO;  // the flash fails every read from now on
    std::vector<u8> back(1024);
    ASSERT_EQ(read(bdev, 4, &back), 0);
    EXPECT_EQ(back, data);
    std::vector<u8> other(512);
    EXPECT_EQ(read(bdev, EB_SECTORS, &other), -EIO) << "another block is read from flash";
    rf->read_error = 0;
}

// One request over the end of one erase block and the start of the next, one of them in the
// cache and the flash failing reads: the pieces fail or succeed each on their own, in either
// order, and the good ones carry their data.
TEST_F(MtdBlock, PiecesOfOneRequestFailAndSucceedEachOnTheirOwn)
{
    struct span {
        u64 cached_sector;  // written first, so that its block is cached
        u64 read_sector;
        unsigned good_page;  // the page of the read that comes from the cache
    } spans[] = {
        {EB_SECTORS - 8, EB_SECTORS - 8, 0},  // good, then failing pieces
        {EB_SECTORS, EB_SECTORS - 8, 1},      // a failing piece, then a good one
    };
    for (const span& sp : spans) {
        SCOPED_TRACE(sp.cached_sector);
        ram_flash* rf = flash("data");
        block_device* bdev = open_mtdblock(rf->mtd.index);
        ASSERT_NE(bdev, nullptr);
        std::vector<u8> data = pattern(4096, u8(sp.good_page + 1));
        ASSERT_EQ(write(bdev, sp.cached_sector, data), 0);
        rf->read_error = -EIO;
        std::vector<u8> back(2 * 4096);
        EXPECT_EQ(read(bdev, sp.read_sector, &back), -EIO);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin() + sp.good_page * 4096));
        rf->read_error = 0;
        close(bdev);
        remove(&rf->mtd);
    }
}

TEST_F(MtdBlock, CorrectedBitFlipsStillReadAsGoodData)
{
    ram_flash* rf = flash("data", 0x80000, EB, 0, 0, false);
    rf->mtd.ecc_strength = 4;  // the threshold becomes 4
    add(&rf->mtd);
    std::vector<u8> data = pattern(4096, 11);
    memcpy(rf->mem + 8 * 512, data.data(), data.size());
    rf->read_bitflips = 4;
    u8 probe[16];
    size_t retlen;
    ASSERT_EQ(mtd_read(&rf->mtd, 0, sizeof(probe), &retlen, probe), -EUCLEAN) << "the device does report them";

    block_device* bdev = open_mtdblock(0);
    ASSERT_NE(bdev, nullptr);
    std::vector<u8> back(4096);
    EXPECT_EQ(read(bdev, 8, &back), 0);
    EXPECT_EQ(back, data);
    // Filling the cache for a partial write reads the whole block the same way.
    std::vector<u8> sector = pattern(512, 12);
    EXPECT_EQ(write(bdev, 2, sector), 0);
    close(bdev);
    EXPECT_EQ(memcmp(rf->mem + 2 * 512, sector.data(), 512), 0);
    EXPECT_EQ(memcmp(rf->mem + 8 * 512, data.data(), data.size()), 0);
}

TEST_F(MtdBlock, DeviceWithoutEraseIsWrittenSectorBySector)
{
    ram_flash* rf = flash("noerase", 0x80000, EB, MTD_NO_ERASE);
    block_device* bdev = open_mtdblock(0);
    ASSERT_NE(bdev, nullptr);
    std::vector<u8> data = pattern(4096, 21);
    ASSERT_EQ(write(bdev, 16, data), 0);
    EXPECT_EQ(rf->writes, 8u);
    EXPECT_EQ(rf->erases, 0u);
    EXPECT_EQ(memcmp(rf->mem + 16 * 512, data.data(), data.size()), 0) << "no cache holds it back";
}

int syncs;
void count_sync(mtd_device*) { syncs++; }

// Only a writer's last close asks the device to flush what it holds back.
struct sync_case {
    const char* name;
    u32 mode;
    bool write;
    int syncs;
};

struct CloseSync : MtdBlockTest, ::testing::WithParamInterface<sync_case> {};

TEST_P(CloseSync, FollowsTheModeOfTheFirstOpen)
{
    ram_flash* rf = flash("data", 0x80000, EB, 0, 0, false);
    rf->mtd.sync = count_sync;
    add(&rf->mtd);
    syncs = 0;
    block_device* bdev = open_mtdblock(0, GetParam().mode);
    ASSERT_NE(bdev, nullptr);
    if (GetParam().write)
        ASSERT_EQ(write(bdev, 0, pattern(512, 1)), 0);
    close(bdev);
    EXPECT_EQ(syncs, GetParam().syncs);
}

const sync_case sync_cases[] = {
    {"read_only_open", BLK_OPEN_READ, false, 0},
    {"writable_open_unused", BLK_OPEN_READ | BLK_OPEN_WRITE, false, 1},
    {"writable_open_written", BLK_OPEN_READ | BLK_OPEN_WRITE, true, 1},
};
INSTANTIATE_TEST_SUITE_P(Modes, CloseSync, ::testing::ValuesIn(sync_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MtdBlock, ReadOnlyDeviceRefusesWrites)
{
    ram_flash* rf = flash("ro", 0x40000, EB, 0, MTD_WRITEABLE);
    memcpy(rf->mem, "firmware", 8);
    block_device* bdev = open_mtdblock(0, BLK_OPEN_READ);
    ASSERT_NE(bdev, nullptr);
    EXPECT_TRUE(bdev_read_only(bdev));
    std::vector<u8> back(512);
    ASSERT_EQ(read(bdev, 0, &back), 0);
    EXPECT_EQ(memcmp(back.data(), "firmware", 8), 0);
    EXPECT_NE(write(bdev, 0, pattern(512, 3)), 0);
    close(bdev);
    EXPECT_EQ(memcmp(rf->mem, "firmware", 8), 0);
    EXPECT_EQ(rf->erases, 0u);
}

TEST_F(MtdBlock, FailedWriteBackIsReportedAndKeptForTheNextTry)
{
    ram_flash* rf = flash("data");
    block_device* bdev = open_mtdblock(0);
    ASSERT_NE(bdev, nullptr);
    std::vector<u8> sector = pattern(512, 31);
    ASSERT_EQ(write(bdev, 3, sector), 0);
    rf->erase_fail_at = 0x100;  // block 0 cannot be erased
    EXPECT_EQ(flush_ioctl(bdev), -EIO) << "the data did not reach the flash";
    EXPECT_TRUE(logged("mtdblock: erase of region [0x0, 0x20000] on \"data\" failed\n")) << log;
    EXPECT_EQ(MtdBlockTest::flush_request(bdev), -EIO);
    EXPECT_EQ(write(bdev, EB_SECTORS, pattern(512, 32)), -EIO) << "moving to another block writes back first";
    rf->erase_fail_at = ~u64(0);
    EXPECT_EQ(flush_ioctl(bdev), 0);
    EXPECT_EQ(memcmp(rf->mem + 3 * 512, sector.data(), 512), 0) << "the kept block went out on the retry";
}

TEST_F(MtdBlock, LostBlockAtTheLastCloseIsLogged)
{
    ram_flash* rf = flash("data");
    block_device* bdev = open_mtdblock(0);
    ASSERT_NE(bdev, nullptr);
    ASSERT_EQ(write(bdev, EB_SECTORS + 1, pattern(512, 41)), 0);
    rf->erase_fail_at = EB;
    close(bdev);
    EXPECT_TRUE(logged("mtdblock: block at 0x20000 on \"data\" not written back: -5\n")) << log;
    rf->erase_fail_at = ~u64(0);
}

TEST_F(MtdBlock, FlashReadErrorsAndRequestsPastTheEndFail)
{
    ram_flash* rf = flash("small", 0x40000);
    block_device* bdev = open_mtdblock(0);
    ASSERT_NE(bdev, nullptr);
    const u64 last = 0x40000 / 512 - 1;
    std::vector<u8> one(512), two(1024);
    EXPECT_EQ(read(bdev, last, &one), 0);
    EXPECT_NE(read(bdev, last, &two), 0) << "one sector beyond the capacity";
    rf->read_error = -EBADMSG;
    EXPECT_EQ(read(bdev, 0, &one), -EIO);
    EXPECT_EQ(write(bdev, 0, one), -EIO) << "the cache cannot be filled";
    rf->read_error = 0;
}

TEST_F(MtdBlock, RemovingTheDeviceWhileOpenWritesBackAndFailsWhatFollows)
{
    ram_flash* rf = flash("data");
    block_device* bdev = open_mtdblock(0);
    ASSERT_NE(bdev, nullptr);
    EXPECT_EQ(rf->mtd.use_count, 1);
    std::vector<u8> sector = pattern(512, 51);
    ASSERT_EQ(write(bdev, 7, sector), 0);
    remove(&rf->mtd);
    EXPECT_EQ(memcmp(rf->mem + 7 * 512, sector.data(), 512), 0) << "the cache went out with the device";
    EXPECT_EQ(rf->mtd.use_count, 0);
    EXPECT_EQ(mtdblock_disk(0), nullptr);
    EXPECT_EQ(sysfs_lookup(nullptr, "block/mtdblock0"), nullptr);
    std::vector<u8> back(512);
    EXPECT_NE(read(bdev, 7, &back), 0);
    EXPECT_EQ(flush_ioctl(bdev), -ENXIO);
    hd_geometry_record geo{};
    EXPECT_EQ(bdev->bd_gendisk->fops->getgeo(bdev, &geo), -ENXIO);
    close(bdev);
    EXPECT_EQ(rf->erases, 1u) << "nothing written twice";
}

}  // namespace
}  // namespace varnu::test
