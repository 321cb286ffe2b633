// Block-device records: one record per device number on the "bdev" pseudo file system, the
// soft block size and its checks, the cached-page count, freeze nesting, and device-node
// inodes tied to records (a node whose record belongs to a deleted disk gets a fresh one).
#include "bdev_fixture.h"

#include <varnu/filemap.h>
#include <varnu/pagemap.h>

namespace varnu::bdev_test {
namespace {

using Records = BdevTest;

TEST_F(Records, OneRecordPerDeviceNumber)
{
    block_device* a = bdget(MKDEV(200u, 5u));
    block_device* again = bdget(MKDEV(200u, 5u));
    // Major + minor is the hash: 201 + 4 lands on the same chain but is another number.
    block_device* same_sum = bdget(MKDEV(201u, 4u));
    ASSERT_TRUE(a && again && same_sum);
    EXPECT_EQ(a, again);
    EXPECT_NE(a, same_sum);
    EXPECT_EQ(a->bd_devnum, MKDEV(200u, 5u));
    EXPECT_EQ(same_sum->bd_devnum, MKDEV(201u, 4u));
    // The record and its inode map onto each other; the inode is a bare block-device node.
    inode* ino = a->bd_cache_inode;
    EXPECT_EQ(I_BDEV(ino), a);
    EXPECT_EQ(ino->i_sb, blockdev_superblock);
    EXPECT_EQ(ino->i_mode, S_IFBLK);
    EXPECT_EQ(ino->i_rdev, MKDEV(200u, 5u));
    EXPECT_EQ(ino->i_mapping->gfp_mask, GFP_USER);
    EXPECT_EQ(a->bd_blksize, 4096u);
    EXPECT_EQ(blockdev_superblock->s_magic, 0x62646576u);
    EXPECT_EQ(atomic_read(&ino->i_count), 2);
    bdput(again);
    EXPECT_EQ(atomic_read(&ino->i_count), 1);
    bdput(a);
    bdput(same_sum);
}

TEST_F(Records, SetBlocksizeChecksTheSizeAndDropsTheCacheOnlyWhenItChanges)
{
    announce();
    block_device* bdev = bdget(devt());
    ASSERT_EQ(blkdev_get(bdev, BLK_OPEN_READ, nullptr), 0);
    for (int bad : {256, 8192, 3072, 0, -512})
        EXPECT_EQ(set_blocksize(bdev, bad), -EINVAL) << bad;
    const u32 initial = bdev->bd_blksize;
    address_space* mapping = bdev->bd_cache_inode->i_mapping;
    page* pg = read_cache_page_gfp(mapping, 1, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(pg));
    put_page(pg);
    EXPECT_EQ(mapping->nr_pages, 1u);
    // The same size changes nothing; another one drops the cached pages.
    EXPECT_EQ(set_blocksize(bdev, int(initial)), 0);
    EXPECT_EQ(mapping->nr_pages, 1u);
    EXPECT_EQ(set_blocksize(bdev, 1024), 0);
    EXPECT_EQ(bdev->bd_blksize, 1024u);
    EXPECT_EQ(bdev->bd_cache_inode->i_blkbits, 10);
    EXPECT_EQ(mapping->nr_pages, 0u);
    // Below the queue's logical block size.
    blk_queue_logical_block_size(rd->queue, 4096);
    EXPECT_EQ(set_blocksize(bdev, 512), -EINVAL);
    EXPECT_EQ(set_blocksize(bdev, 4096), 0);
    blkdev_put(bdev, BLK_OPEN_READ);
}

TEST_F(Records, TheInitialBlockSizeIsTheLargestPowerOfTwoDividingTheSize)
{
    struct {
        s64 sectors;
        u32 want;
    } const cases[] = {{1000, 4096}, {1002, 1024}, {1001, 512}, {8, 4096}, {6, 1024}};
    block_device* bdev = bdget(MKDEV(200u, 7u));  // no disk: a logical block size of 512
    for (const auto& c : cases) {
        bd_set_size(bdev, c.sectors * 512);
        bdev_set_initial_blocksize(bdev);
        EXPECT_EQ(bdev->bd_blksize, c.want) << c.sectors;
        EXPECT_EQ(1u << bdev->bd_cache_inode->i_blkbits, c.want) << c.sectors;
    }
    bdput(bdev);
}

TEST_F(Records, CachedPagesAreCountedForClosedRecordsToo)
{
    announce();
    EXPECT_EQ(bdev_total_cached_pages(), 0u);
    block_device* bdev = bdget(devt());
    ASSERT_EQ(blkdev_get(bdgrab(bdev), BLK_OPEN_READ, nullptr), 0);
    for (u32 index : {0u, 3u, 7u}) {
        page* pg = read_cache_page_gfp(bdev->bd_cache_inode->i_mapping, index, GFP_KERNEL);
        ASSERT_FALSE(IS_ERR(pg));
        EXPECT_EQ(memcmp(page_address(pg), mem.data() + index * 4096, 4096), 0) << index;
        put_page(pg);
    }
    EXPECT_EQ(bdev_total_cached_pages(), 3u);
    // The last close drops the cache.
    blkdev_put(bdev, BLK_OPEN_READ);
    EXPECT_EQ(bdev_total_cached_pages(), 0u);
    // A page read into a closed record's cache counts as well.
    bd_set_size(bdev, 8192);
    page* pg = find_or_create_page(bdev->bd_cache_inode->i_mapping, 0, GFP_KERNEL);
    ASSERT_NE(pg, nullptr);
    unlock_page(pg);
    put_page(pg);
    EXPECT_EQ(bdev_total_cached_pages(), 1u);
    kill_bdev(bdev);
    EXPECT_EQ(bdev_total_cached_pages(), 0u);
    bdput(bdev);
}

TEST_F(Records, FreezesNestAndAThawWithoutAFreezeFails)
{
    block_device* bdev = bdget(MKDEV(200u, 9u));
    EXPECT_EQ(thaw_bdev(bdev, nullptr), -EINVAL);
    // Nothing is mounted: each freeze says so and only counts.
    EXPECT_EQ(freeze_bdev(bdev), nullptr);
    EXPECT_EQ(freeze_bdev(bdev), nullptr);
    EXPECT_EQ(bdev->bd_fsfreeze_depth, 2);
    EXPECT_EQ(thaw_bdev(bdev, nullptr), 0);
    EXPECT_EQ(bdev->bd_fsfreeze_depth, 1);
    EXPECT_EQ(thaw_bdev(bdev, nullptr), 0);
    EXPECT_EQ(bdev->bd_fsfreeze_depth, 0);
    EXPECT_EQ(thaw_bdev(bdev, nullptr), -EINVAL);
    bdput(bdev);
}

TEST_F(Records, ANodeIsTiedToTheRecordOfItsNumberUntilTheDiskGoes)
{
    node("dev", MKDEV(200u, 11u));
    dentry* d = child(root, "dev");
    inode* ino = d->d_inode;
    block_device* bdev = bdev_acquire_for_inode(ino);
    ASSERT_NE(bdev, nullptr);
    EXPECT_EQ(ino->i_bdev, bdev);
    EXPECT_EQ(ino->i_mapping, bdev->bd_cache_inode->i_mapping);
    // The caller's reference, the node's and nothing else.
    EXPECT_EQ(atomic_read(&bdev->bd_cache_inode->i_count), 2);
    block_device* again = bdev_acquire_for_inode(ino);
    EXPECT_EQ(again, bdev);
    bdput(again);

    // The disk of that number is deleted: the next acquire ties the node to a fresh record.
    bdev_unhash_by_devt(MKDEV(200u, 11u));
    block_device* fresh = bdev_acquire_for_inode(ino);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, bdev);
    EXPECT_EQ(ino->i_bdev, fresh);
    EXPECT_EQ(ino->i_mapping, fresh->bd_cache_inode->i_mapping);
    // The stale record lost the node's reference: only the caller's is left.
    EXPECT_EQ(atomic_read(&bdev->bd_cache_inode->i_count), 1);
    bdput(bdev);
    bdput(fresh);
    // Forgetting unties the node and gives its mapping back.
    bdev_forget_inode(ino);
    EXPECT_EQ(ino->i_bdev, nullptr);
    EXPECT_EQ(ino->i_mapping, &ino->i_data);
    dput(d);
}

}  // namespace
}  // namespace varnu::bdev_test
