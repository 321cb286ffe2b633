// The translation layer with a translation of the cases' own (name stem "xx", four minor bits
// for partitions): how disks are numbered and named, and that the translation sees one open
// and one release however often the block device is opened.
#include "mtdblock_fixture.h"

#include <new>

#include <host_alloc.h>

#include <varnu/lock_guard.h>
#include <varnu/slab.h>

namespace varnu::test {
namespace {

int opens, releases, sector_reads;

int xx_read(mtd_trans_dev*, unsigned long, char* buf)
{
    sector_reads++;
    memset(buf, 0, 512);
    return 0;
}
int xx_open(mtd_trans_dev*)
{
    opens++;
    return 0;
}
void xx_release(mtd_trans_dev*) { releases++; }
std::vector<std::pair<unsigned long, unsigned>> discards;
int backgrounds;
int xx_discard(mtd_trans_dev*, unsigned long block, unsigned count)
{
    discards.emplace_back(block, count);
    return 0;
}
void xx_background(mtd_trans_dev*) { backgrounds++; }
// Disks are made by the cases, not for each registered device.
void xx_add(mtd_translation*, mtd_device*) {}
void xx_remove(mtd_trans_dev* dev) { (void)del_mtd_blktrans_dev(dev); }

struct Blktrans : MtdBlockTest {
    mtd_translation tr{};
    ram_flash* rf = nullptr;

    Blktrans() { translation = false; }
    void SetUp() override
    {
        MtdBlockTest::SetUp();
        tr.name = "xx";
        tr.minor_bits = 4;
        tr.sector_size = 512;
        tr.read_sector = xx_read;
        tr.open = xx_open;
        tr.release = xx_release;
        tr.add_device = xx_add;
        tr.remove_disk = xx_remove;
        ASSERT_EQ(register_mtd_blktrans(&tr), 0);
        EXPECT_GT(tr.major, 0) << "a dynamic major";
        EXPECT_EQ(tr.sector_shift, 9);
        opens = releases = sector_reads = backgrounds = 0;
        discards.clear();
        rf = flash("parent", 0x40000);
    }
    void TearDown() override
    {
        MtdBlockTest::TearDown();  // the device goes, and its disks with it
        EXPECT_TRUE(list_empty(&tr.devices));
        EXPECT_EQ(deregister_mtd_blktrans(&tr), 0);
    }
    // A disk record asking for `number`: 0 or the error of adding it.
    int add_disk(int number, mtd_trans_dev** out = nullptr)
    {
        auto* dev = new (kzalloc(sizeof(mtd_trans_dev), GFP_KERNEL)) mtd_trans_dev;
        dev->translation = &tr;
        dev->mtd = &rf->mtd;
        dev->number = number;
        dev->size = 64;
        int err;
        {
            mutex_guard m(&mtd_table_mutex);
            err = add_mtd_blktrans_dev(dev);
        }
        if (err) {
            kfree(dev);
            return err;
        }
        atomic_usage(dev->disk);
        if (out)
            *out = dev;
        return 0;
    }
};

TEST_F(Blktrans, NumbersFillGapsAndNamesTakeOneOrTwoLetters)
{
    struct step {
        int asked;
        int result;       // an error, or the number given
        const char* name;
    } steps[] = {
        {2, 2, "xxc"},   {-1, 0, "xxa"},   {-1, 1, "xxb"},       {-1, 3, "xxd"}, {2, -EBUSY, nullptr},
        {27, 27, "xxab"}, {701, 701, "xxzz"}, {702, -EBUSY, nullptr}, {-1, 4, "xxe"},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.asked);
        mtd_trans_dev* dev = nullptr;
        int err = add_disk(s.asked, &dev);
        if (s.result < 0) {
            EXPECT_EQ(err, s.result);
            continue;
        }
        ASSERT_EQ(err, 0);
        EXPECT_EQ(dev->number, s.result);
        EXPECT_STREQ(dev->disk->disk_name, s.name);
        EXPECT_EQ(dev->disk->first_minor, s.result << 4);
        EXPECT_EQ(dev->disk->minors, 16);
        EXPECT_NE(dev->disk->part0.policy, 0) << "no write_sector: read-only";
        EXPECT_EQ(disk_of(MKDEV(unsigned(tr.major), unsigned(s.result) << 4)), dev->disk);
    }
    std::vector<int> order;
    for (mtd_trans_dev* d : list_entries(&tr.devices, &mtd_trans_dev::link))
        order.push_back(d->number);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 27, 701}));
    EXPECT_GT(sector_reads, 0) << "each disk's table was read when it was added";
}

TEST_F(Blktrans, TheTranslationSeesTheFirstOpenAndTheLastClose)
{
    mtd_trans_dev* dev = nullptr;
    ASSERT_EQ(add_disk(-1, &dev), 0);
    opens = releases = 0;  // the partition scan at the add opened it once
    const dev_t devt = MKDEV(unsigned(tr.major), 0);
    block_device* a = open(devt, BLK_OPEN_READ);
    block_device* b = open(devt, BLK_OPEN_READ);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(dev->open_count, 2);
    EXPECT_EQ(rf->mtd.use_count, 1) << "one device reference for all opens";
    close(b);
    EXPECT_EQ(releases, 0);
    close(a);
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(rf->mtd.use_count, 0);
    hd_geometry_record geo{};
    a = open(devt, BLK_OPEN_READ);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->bd_gendisk->fops->getgeo(a, &geo), -ENOTTY) << "no geometry operation";
    EXPECT_EQ(a->bd_gendisk->fops->ioctl(a, BLK_OPEN_READ, BLKFLSBUF, 0), 0) << "no flush operation";
    EXPECT_EQ(a->bd_gendisk->fops->ioctl(a, BLK_OPEN_READ, BLKROGET, 0), -ENOTTY);
}

TEST_F(Blktrans, FailedCreationUnlinksTheRecordAndFreesItsNumber)
{
    host::alloc_fail_after = 1;  // the case's record is had, the disk record is not
    int err = add_disk(3);
    host::alloc_fail_after = -1;
    EXPECT_EQ(err, -ENOMEM);
    EXPECT_TRUE(list_empty(&tr.devices));
    EXPECT_EQ(disk_of(MKDEV(unsigned(tr.major), 3u << 4)), nullptr);
    mtd_trans_dev* dev = nullptr;
    ASSERT_EQ(add_disk(3, &dev), 0) << "the number is free again";
    EXPECT_STREQ(dev->disk->disk_name, "xxd");
}

TEST_F(Blktrans, DiscardsAndIdleWorkReachTheTranslation)
{
    tr.discard = xx_discard;
    tr.background = xx_background;
    mtd_trans_dev* dev = nullptr;
    ASSERT_EQ(add_disk(-1, &dev), 0);
    EXPECT_TRUE(queue_flag_test(QF_DISCARD, dev->queue));
    EXPECT_FALSE(queue_flag_test(QF_ADD_RANDOM, dev->queue));
    block_device* bdev = open(MKDEV(unsigned(tr.major), 0), BLK_OPEN_READ | BLK_OPEN_WRITE);
    ASSERT_NE(bdev, nullptr);
    backgrounds = 0;
    bio* b = bio_alloc_bioset(GFP_KERNEL, 0, &fs_bio_set);
    bio_point_at(b, bdev);
    b->op_flags = BIO_OP_DISCARD;
    b->iter.sector = 8;
    b->iter.size = 4096;
    EXPECT_EQ(run_bio(b), 0);
    bio_put(b);
    EXPECT_EQ(discards, (std::vector<std::pair<unsigned long, unsigned>>{{8, 8}}));
    EXPECT_EQ(backgrounds, 1) << "once the queue is empty";
    std::vector<u8> sector(512, 0xaa);
    EXPECT_EQ(read(bdev, 0, &sector), 0);
    EXPECT_EQ(sector, std::vector<u8>(512, 0));
    EXPECT_EQ(backgrounds, 2) << "again after the next request";
}

}  // namespace
}  // namespace varnu::test
