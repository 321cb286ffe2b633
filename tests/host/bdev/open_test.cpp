// Opening and claiming block devices: a partition's open opens its whole disk under it and
// reaches the driver only through it; exclusive claims of partitions and of the whole disk
// exclude each other; capacity changes; opening by path with its refusals.
#include "bdev_fixture.h"

#include <varnu/filemap.h>
#include <varnu/pagemap.h>

namespace varnu::bdev_test {
namespace {

using Opening = BdevTest;

constexpr u32 R = BLK_OPEN_READ;
constexpr u32 RX = BLK_OPEN_READ | BLK_OPEN_EXCL;

int holder_a, holder_b;  // two holders: only their addresses count
void* const A = &holder_a;
void* const B = &holder_b;

TEST_F(Opening, APartitionOpensItsWholeDiskAndReachesTheDriverThroughItOnly)
{
    announce(2048, {}, true, &counting_fops);
    block_device* part = bdget(devt(1));
    ASSERT_EQ(blkdev_get(part, R, nullptr), 0);
    ASSERT_EQ(blkdev_get(bdgrab(part), R, nullptr), 0);
    // Two opens of the partition, one of the whole disk for it: one driver open.
    EXPECT_EQ(driver_opens, 1);
    EXPECT_EQ(part->bd_open_count, 2);
    block_device* whole = part->bd_whole;
    ASSERT_NE(whole, part);
    EXPECT_EQ(whole->bd_devnum, devt(0));
    EXPECT_EQ(whole->bd_open_count, 1);
    EXPECT_EQ(whole->bd_part_opens, 1u);
    EXPECT_EQ(i_size_read(part->bd_cache_inode), s64(PART1_SECTORS * 512));
    EXPECT_EQ(part->bd_gendisk, disk);
    EXPECT_EQ(part->bd_part_index, 1);
    EXPECT_EQ(part->bd_backing_info, rd->queue->backing_dev_info);

    // Each open of the whole disk itself reaches the driver.
    block_device* w = bdget(devt(0));
    ASSERT_EQ(blkdev_get(w, R, nullptr), 0);
    ASSERT_EQ(blkdev_get(bdgrab(w), R, nullptr), 0);
    EXPECT_EQ(driver_opens, 3);
    EXPECT_EQ(i_size_read(w->bd_cache_inode), s64(2048 * 512));

    // Every close that reaches the whole-disk record calls release.
    blkdev_put(w, R);
    blkdev_put(w, R);
    EXPECT_EQ(driver_releases, 2);
    blkdev_put(part, R);
    EXPECT_EQ(driver_releases, 2);  // the partition stays open: its whole disk too
    blkdev_put(part, R);
    EXPECT_EQ(driver_releases, 3);
    EXPECT_EQ(open_count(devt(0)), 0);
    EXPECT_EQ(open_count(devt(1)), 0);
}

TEST_F(Opening, AMissingPartitionOrAFailingDriverLeavesNothingOpen)
{
    announce(2048, {}, true, &counting_fops);
    block_device* missing = bdget(devt(3));
    EXPECT_EQ(blkdev_get(missing, R, nullptr), -ENXIO);
    EXPECT_EQ(open_count(devt(0)), 0);
    EXPECT_EQ(driver_releases, driver_opens);  // the whole disk was opened and closed again

    driver_open_result = -EIO;
    EXPECT_EQ(blkdev_get(bdget(devt(1)), R, nullptr), -EIO);
    EXPECT_EQ(blkdev_get(bdget(devt(0)), RX, A), -EIO);
    EXPECT_EQ(open_count(devt(0)), 0);
    EXPECT_EQ(open_count(devt(1)), 0);
    // The failed exclusive open left no claim: another holder gets the disk.
    driver_open_result = 0;
    block_device* w = bdget(devt(0));
    ASSERT_EQ(blkdev_get(w, RX, B), 0);
    EXPECT_EQ(w->bd_claiming_holder, nullptr);
    blkdev_put(w, RX);
}

constexpr int CLOSE = 1;

// Each step opens (or closes) a device with a holder and expects a result.
struct claim_step {
    unsigned partno;
    u32 mode;
    void* holder;
    int want;  // 0 or the error; CLOSE closes one earlier open of that device and mode
};

void run_claims(BdevTest* t, const std::vector<claim_step>& steps)
{
    struct opened {
        block_device* bdev;
        unsigned partno;
        u32 mode;
    };
    std::vector<opened> open;
    for (size_t i = 0; i < steps.size(); i++) {
        const claim_step& s = steps[i];
        if (s.want == CLOSE) {
            for (auto it = open.begin(); it != open.end(); ++it) {
                if (it->partno == s.partno && it->mode == s.mode) {
                    blkdev_put(it->bdev, it->mode);
                    open.erase(it);
                    break;
                }
            }
            continue;
        }
        block_device* b = bdget(t->devt(s.partno));
        int got = blkdev_get(b, s.mode, s.holder);
        EXPECT_EQ(got, s.want) << "step " << i;
        if (!got)
            open.push_back({b, s.partno, s.mode});
    }
    for (auto& o : open)
        blkdev_put(o.bdev, o.mode);
    EXPECT_EQ(t->open_count(t->devt(0)), 0);
}

TEST_F(Opening, ClaimsOfPartitionsAndOfTheWholeDiskExcludeEachOther)
{
    announce();
    // The same holder claims again, another is refused until both claims are gone.
    run_claims(this, {{1, RX, A, 0}, {1, RX, A, 0}, {1, RX, B, -EBUSY}, {1, RX, nullptr, CLOSE}, {1, RX, B, -EBUSY},
                      {1, RX, nullptr, CLOSE}, {1, RX, B, 0}});
    // A partition held by A: B may claim the other partition, not the whole disk; plain opens
    // of anything go.
    run_claims(this, {{1, RX, A, 0}, {2, RX, B, 0}, {0, RX, B, -EBUSY}, {0, R, nullptr, 0}, {1, R, nullptr, 0}});
    // The whole disk held by A: no partition can be claimed, by B or A; A claims the disk again.
    run_claims(this, {{0, RX, A, 0}, {1, RX, B, -EBUSY}, {2, RX, A, -EBUSY}, {0, RX, A, 0}, {2, R, nullptr, 0}});
    // After everything closed, the whole disk is free for anyone.
    run_claims(this, {{0, RX, B, 0}});
}

TEST_F(Opening, TheClaimCountsReturnToZeroAtTheLastExclusiveClose)
{
    announce();
    block_device* part = bdget(devt(1));
    ASSERT_EQ(blkdev_get(part, RX, A), 0);
    block_device* whole = part->bd_whole;
    EXPECT_EQ(part->bd_excl_holder, A);
    EXPECT_EQ(part->bd_excl_count, 1);
    EXPECT_EQ(whole->bd_excl_count, 1);
    EXPECT_NE(whole->bd_excl_holder, nullptr);
    EXPECT_NE(whole->bd_excl_holder, A);  // the partition-claim marker
    block_device* w = bdget(devt(0));
    ASSERT_EQ(blkdev_get(w, R, nullptr), 0);
    blkdev_put(part, RX);
    EXPECT_EQ(w->bd_excl_count, 0);
    EXPECT_EQ(w->bd_excl_holder, nullptr);
    // An exclusive open of the whole disk counts twice on it.
    ASSERT_EQ(blkdev_get(bdgrab(w), RX, B), 0);
    EXPECT_EQ(w->bd_excl_count, 2);
    EXPECT_EQ(w->bd_excl_holder, B);
    blkdev_put(w, RX);
    EXPECT_EQ(w->bd_excl_count, 0);
    EXPECT_EQ(w->bd_excl_holder, nullptr);
    blkdev_put(w, R);
}

TEST_F(Opening, AnExclusiveOpenWithoutAHolderIsAPlainOne)
{
    announce();
    block_device* w = bdget(devt(0));
    ASSERT_EQ(blkdev_get(w, RX, nullptr), 0);
    EXPECT_NE(log.find("WARNING"), std::string::npos) << log;
    EXPECT_EQ(w->bd_excl_count, 0);
    block_device* other = bdget(devt(0));
    ASSERT_EQ(blkdev_get(other, RX, B), 0);
    blkdev_put(other, RX);
    blkdev_put(w, R);
}

TEST_F(Opening, ACapacityChangeIsLoggedAndAShrinkDropsTheCache)
{
    announce(2048, {}, false);
    block_device* w = bdget(devt(0));
    ASSERT_EQ(blkdev_get(w, R, nullptr), 0);
    address_space* mapping = w->bd_cache_inode->i_mapping;
    auto cache_a_page = [&] {
        page* pg = read_cache_page_gfp(mapping, 0, GFP_KERNEL);
        ASSERT_FALSE(IS_ERR(pg));
        put_page(pg);
    };
    cache_a_page();
    struct {
        u64 sectors;
        bool verbose;
        const char* line;  // null: no line
        bool dropped;
    } const cases[] = {
        {1024, true, "rdb: detected capacity change from 1048576 to 524288\n", true},
        {2048, true, "rdb: detected capacity change from 524288 to 1048576\n", false},
        {1024, false, nullptr, true},
        {1024, true, nullptr, false},  // unchanged
    };
    for (const auto& c : cases) {
        log.clear();
        w->bd_needs_rescan = 0;
        cache_a_page();
        disk_set_capacity(disk, c.sectors);
        bdev_check_capacity_change(disk, w, c.verbose);
        EXPECT_EQ(i_size_read(w->bd_cache_inode), s64(c.sectors * 512));
        if (c.line)
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        else
            EXPECT_EQ(log.find("detected capacity change"), std::string::npos) << log;
        EXPECT_EQ(mapping->nr_pages == 0, c.dropped) << c.sectors << " " << c.verbose;
        EXPECT_EQ(w->bd_needs_rescan != 0, c.dropped);
    }
    disk_set_capacity(disk, 2048);
    blkdev_put(w, R);
}

TEST_F(Opening, ByPathTheNodeMustBeABlockDeviceAndWritableForWriting)
{
    announce();
    node("rdb1", devt(1));
    ASSERT_EQ(create(root, "plain"), 0);
    nodes.push_back("plain");
    EXPECT_EQ(PTR_ERR(blkdev_get_by_path("", R, nullptr)), -EINVAL);
    EXPECT_EQ(PTR_ERR(blkdev_get_by_path(nullptr, R, nullptr)), -EINVAL);
    EXPECT_EQ(PTR_ERR(blkdev_get_by_path("/plain", R, nullptr)), -ENOTBLK);
    EXPECT_EQ(PTR_ERR(blkdev_get_by_path("/absent", R, nullptr)), -ENOENT);

    block_device* b = blkdev_get_by_path("/rdb1", R | BLK_OPEN_WRITE, nullptr);
    ASSERT_FALSE(IS_ERR(b));
    EXPECT_EQ(b->bd_devnum, devt(1));
    set_device_ro(b, 1);  // the partition's policy outlives the open
    blkdev_put(b, R | BLK_OPEN_WRITE);

    EXPECT_EQ(PTR_ERR(blkdev_get_by_path("/rdb1", R | BLK_OPEN_WRITE, nullptr)), -EACCES);
    EXPECT_EQ(open_count(devt(1)), 0);
    EXPECT_EQ(open_count(devt(0)), 0);
    b = blkdev_get_by_path("/rdb1", R, nullptr);
    ASSERT_FALSE(IS_ERR(b));
    set_device_ro(b, 0);
    blkdev_put(b, R);

    // lookup_bdev gives the record without opening it.
    block_device* looked = lookup_bdev("/rdb1");
    ASSERT_FALSE(IS_ERR(looked));
    EXPECT_EQ(looked->bd_devnum, devt(1));
    EXPECT_EQ(looked->bd_open_count, 0);
    bdput(looked);
}

}  // namespace
}  // namespace varnu::bdev_test
