// Buffer heads on the e500 itself: a block of the runner's disk read through __bread_gfp,
// rewritten through mark_buffer_dirty and sync_dirty_buffer (the bytes reach the disk's
// memory), then put back as it was.
#include "../ktest.h"
#include "test_ramdisk.h"

#include <varnu/blkdev.h>
#include <varnu/buffer_head.h>
#include <varnu/genhd.h>
#include <varnu/printk.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu::ktest {

namespace {

using namespace test_ramdisk;

constexpr u64 BLOCK = 3;
constexpr unsigned SIZE = 1024;

void runner_disk_block_is_read_and_written_through_buffers()
{
    ramdisk* rd = ramdisk_of_node();
    KTEST_EXPECT((rd != nullptr) == ramdisk_node_in_tree());
    if (!rd)
        return;
    int major = register_blkdev(0, "rdbh");
    if (!KTEST_EXPECT(major > 0))
        return;
    gendisk* disk = alloc_disk(1);
    if (!KTEST_EXPECT(disk)) {
        unregister_blkdev(unsigned(major), "rdbh");
        return;
    }
    disk->major = major;
    disk->first_minor = 0;
    snprintf(disk->disk_name, DISK_NAME_LEN, "rdbh");
    disk->fops = rd->disk->fops;
    disk->queue = rd->queue;
    disk->private_data = rd;
    disk_set_capacity(disk, rd->bytes >> 9);
    device_add_disk(nullptr, disk, nullptr);

    const u32 mode = BLK_OPEN_READ | BLK_OPEN_WRITE;
    block_device* bdev = bdget_disk(disk, 0);
    if (KTEST_EXPECT(bdev) && KTEST_EXPECT(blkdev_get(bdev, mode, nullptr) == 0)) {
        KTEST_EXPECT(set_blocksize(bdev, int(SIZE)) == 0);
        char* on_disk = rd->mem + BLOCK * SIZE;
        buffer_head* bh = __bread_gfp(bdev, BLOCK, SIZE, 0);
        if (KTEST_EXPECT(bh)) {
            KTEST_EXPECT(buffer_uptodate(bh) && bh->b_blocknr == BLOCK && bh->b_size == SIZE);
            KTEST_EXPECT(memcmp(bh->b_addr, on_disk, SIZE) == 0);
            // The same block again is the same buffer, from the lookup cache.
            buffer_head* again = __bread_gfp(bdev, BLOCK, SIZE, 0);
            KTEST_EXPECT(again == bh);
            brelse(again);

            static char saved[SIZE];
            memcpy(saved, bh->b_addr, SIZE);
            for (unsigned i = 0; i < SIZE; i++)
                bh->b_addr[i] = char(0xa5 ^ i);
            mark_buffer_dirty(bh);
            KTEST_EXPECT(buffer_dirty(bh));
            KTEST_EXPECT(sync_dirty_buffer(bh) == 0);
            KTEST_EXPECT(!buffer_dirty(bh));
            bool reached = true;
            for (unsigned i = 0; i < SIZE; i++)
                reached &= on_disk[i] == char(0xa5 ^ i);
            KTEST_EXPECT(reached);
            if (reached)
                printk(KERN_INFO "buffer: block %llu of %pg written through its buffer head\n",
                       (unsigned long long)BLOCK, bdev);

            memcpy(bh->b_addr, saved, SIZE);
            mark_buffer_dirty(bh);
            KTEST_EXPECT(sync_dirty_buffer(bh) == 0);
            KTEST_EXPECT(memcmp(on_disk, saved, SIZE) == 0);
            brelse(bh);
        }
        invalidate_bh_lrus();
        blkdev_put(bdev, mode);
    }
    del_gendisk(disk);
    put_disk(disk);
    unregister_blkdev(unsigned(major), "rdbh");
}

}  // namespace

extern const test_case buffer_cases[] = {
    {"buffer: a block of the runner's disk is read and written through buffer heads",
     runner_disk_block_is_read_and_written_through_buffers},
};
extern const unsigned buffer_case_count = sizeof(buffer_cases) / sizeof(buffer_cases[0]);

}  // namespace varnu::ktest
