// The range helpers over a block device: zeroing with write-zeroes requests where the device
// takes them and with zero pages where it does not (unless that is forbidden), discards only
// where the device discards, and the alignment and read-only checks before any bio.
#include "block_fixture.h"


namespace varnu::blktest {
namespace {

struct Range : Ramdisk {
    block_device bdev{};
    // The helpers' waiting forms sleep, which the host build cannot: the building forms give
    // the chain's last bio, which the case submits and waits for by settling.
    int zeroout(u64 sector, u64 nr, unsigned flags)
    {
        bio* last = nullptr;
        int ret = __blkdev_issue_zeroout(&bdev, sector, nr, GFP_KERNEL, &last, flags);
        return finish(ret, last);
    }
    int discard(u64 sector, u64 nr)
    {
        bio* last = nullptr;
        int ret = __blkdev_issue_discard(&bdev, sector, nr, GFP_KERNEL, 0, &last);
        return finish(ret, last);
    }
    int finish(int ret, bio* last)
    {
        if (!last)
            return ret;
        int status = -1;
        last->private_data = &status;
        last->end_io = [](bio* b) { *static_cast<int*>(b->private_data) = blk_status_to_errno(b->status); };
        (void)submit_bio(last);
        settle();
        EXPECT_NE(status, -1) << "the chain ended";
        bio_put(last);
        return ret ? ret : status;
    }
    void open(const config& c = {})
    {
        make(c);
        bdev.bd_gendisk = disk();
        bdev.bd_part_index = 0;
        memset(mem.data(), 'x', mem.size());
    }
    // The operations queue_rq saw, in order.
    std::vector<u32> ops() const
    {
        std::vector<u32> v;
        for (const log_entry& e : log())
            v.push_back(e.op_flags & BIO_OP_MASK);
        return v;
    }
};

TEST_F(Range, ZeroingUsesWriteZeroesWhereTheDeviceTakesThem)
{
    config c;
    c.discard = true;
    open(c);
    ASSERT_EQ(zeroout(8, 16, 0), 0);
    EXPECT_EQ(ops(), std::vector<u32>{BIO_OP_WRITE_ZEROES});
    EXPECT_EQ(mem[8 * 512], 0);
    EXPECT_EQ(mem[24 * 512 - 1], 0);
    EXPECT_EQ(mem[24 * 512], 'x');
    EXPECT_EQ(mem[8 * 512 - 1], 'x');
}

TEST_F(Range, ZeroingFallsBackToZeroPagesUnlessForbidden)
{
    open();
    EXPECT_EQ(zeroout(0, 16, ZEROOUT_NOFALLBACK), -EOPNOTSUPP);
    EXPECT_TRUE(log().empty());
    EXPECT_EQ(mem[0], 'x');
    ASSERT_EQ(zeroout(0, 16, 0), 0);
    for (u32 op : ops())
        EXPECT_EQ(op, BIO_OP_WRITE);
    EXPECT_FALSE(log().empty());
    EXPECT_EQ(mem[0], 0);
    EXPECT_EQ(mem[16 * 512 - 1], 0);
    EXPECT_EQ(mem[16 * 512], 'x');
}

TEST_F(Range, DiscardNeedsADiscardingDevice)
{
    open();
    EXPECT_EQ(discard(0, 8), -EOPNOTSUPP);
    Ramdisk::TearDown();
    rd = nullptr;
    config c;
    c.discard = true;
    open(c);
    ASSERT_EQ(discard(0, 8), 0);
    EXPECT_EQ(ops(), std::vector<u32>{BIO_OP_DISCARD});
}

TEST_F(Range, MisalignedOrReadOnlyRangesFailBeforeAnyBio)
{
    config c;
    c.discard = true;
    open(c);
    blk_queue_logical_block_size(q(), 4096);
    EXPECT_EQ(zeroout(4, 8, 0), -EINVAL);
    EXPECT_EQ(discard(8, 4), -EINVAL);
    bdev.bd_part_rec = &disk()->part0;
    disk()->part0.policy = 1;
    EXPECT_EQ(zeroout(8, 8, 0), -EPERM);
    disk()->part0.policy = 0;
    EXPECT_TRUE(log().empty());
    block_device none{};
    EXPECT_EQ(blkdev_issue_zeroout(&none, 0, 8, GFP_KERNEL, 0), -ENXIO);
}

}  // namespace
}  // namespace varnu::blktest
