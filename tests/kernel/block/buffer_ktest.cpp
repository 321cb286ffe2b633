// Buffer heads on the e500 itself: a block of the runner's disk read through __bread_gfp,
// rewritten through mark_buffer_dirty and sync_dirty_buffer (the bytes reach the disk's
// memory), then put back as it was; and the benchmark figures of a cached __bread_gfp and of
// a cold sequential read of a disk's node.
#include "../ktest.h"
#include "../kfile.h"
#include "test_ramdisk.h"

#include <varnu/blkdev.h>
#include <varnu/err.h>
#include <varnu/gfp.h>
#include <varnu/mm_types.h>
#include <varnu/timekeeping.h>
#include <varnu/buffer_head.h>
#include <varnu/genhd.h>
#include <varnu/kernel.h>
#include <varnu/slab.h>
#include <varnu/printk.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu::ktest {

namespace {

using namespace test_ramdisk;

constexpr u64 BLOCK = 3;
constexpr unsigned SIZE = 1024;

// A disk announced over a RAM disk's queue, and its whole-disk device opened for reading
// and writing with the block size asked for.
struct bh_disk {
    const char* name;
    int major = 0;
    gendisk* disk = nullptr;
    block_device* bdev = nullptr;
    static constexpr u32 mode = BLK_OPEN_READ | BLK_OPEN_WRITE;

    bh_disk(ramdisk* rd, const char* disk_name, int blocksize) : name(disk_name)
    {
        major = register_blkdev(0, name);
        if (major <= 0)
            return;
        disk = alloc_disk(1);
        if (!disk)
            return;
        disk->major = major;
        disk->first_minor = 0;
        snprintf(disk->disk_name, DISK_NAME_LEN, "%s", name);
        disk->fops = rd->disk->fops;
        disk->queue = rd->queue;
        disk->private_data = rd;
        disk_set_capacity(disk, rd->bytes >> 9);
        device_add_disk(nullptr, disk, nullptr);
        block_device* b = bdget_disk(disk, 0);
        if (b && blkdev_get(b, mode, nullptr) == 0) {
            bdev = b;
            if (set_blocksize(bdev, blocksize)) {
                blkdev_put(bdev, mode);
                bdev = nullptr;
            }
        }
    }
    ~bh_disk()
    {
        if (bdev) {
            invalidate_bh_lrus();
            blkdev_put(bdev, mode);
        }
        if (disk) {
            del_gendisk(disk);
            put_disk(disk);
        }
        if (major > 0)
            unregister_blkdev(unsigned(major), name);
    }
    bh_disk(const bh_disk&) = delete;
    bh_disk& operator=(const bh_disk&) = delete;
};

void runner_disk_block_is_read_and_written_through_buffers()
{
    ramdisk* rd = ramdisk_of_node();
    KTEST_EXPECT((rd != nullptr) == ramdisk_node_in_tree());
    if (!rd)
        return;
    bh_disk d(rd, "rdbh", int(SIZE));
    if (!KTEST_EXPECT(d.bdev))
        return;
    block_device* bdev = d.bdev;
    char* on_disk = rd->mem + BLOCK * SIZE;
    buffer_head* bh = __bread_gfp(bdev, BLOCK, SIZE, 0);
    if (!KTEST_EXPECT(bh))
        return;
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

// ---- benchmark ----

constexpr unsigned DISK_ORDER = 4;  // 64 KiB
constexpr unsigned ROUNDS = 200;
constexpr unsigned PASSES = 3;

// A lookup of a block already cached and up to date: the lookup cache's hit, no I/O.
void cached_bread_cost()
{
    struct page* mem = alloc_pages(GFP_KERNEL, DISK_ORDER);
    if (!KTEST_EXPECT(mem))
        return;
    memset(page_address(mem), 'b', PAGE_SIZE << DISK_ORDER);
    ramdisk* rd = ramdisk_create(page_address(mem), PAGE_SIZE << DISK_ORDER, {}, "ktbh0");
    if (KTEST_EXPECT(!IS_ERR(rd))) {
        {
            bh_disk d(rd, "ktbh", int(SIZE));
            if (KTEST_EXPECT(d.bdev)) {
                brelse(__bread_gfp(d.bdev, BLOCK, SIZE, 0));
                unsigned bad = 0;
                u64 best = ~0ull;
                // The least of a few passes: a timer interrupt inside one of a pass's timed calls
                // adds its handler's instructions to that pass alone.
                for (unsigned pass = 0; pass < PASSES; pass++) {
                    u64 clock = 0, total = 0;
                    for (unsigned i = 0; i < ROUNDS; i++) {
                        u64 t0 = ktime_get_ns();
                        clock += ktime_get_ns() - t0;
                        t0 = ktime_get_ns();
                        buffer_head* bh = __bread_gfp(d.bdev, BLOCK, SIZE, 0);
                        total += ktime_get_ns() - t0;
                        if (!bh || bh->b_addr[0] != 'b')
                            bad++;
                        brelse(bh);
                    }
                    if (total > clock)
                        best = min(best, (total - clock) / ROUNDS);
                }
                KTEST_EXPECT(bad == 0);
                if (!bad && KTEST_EXPECT(best != ~0ull))
                    printk(KERN_INFO "bench: cached __bread_gfp hit: %llu instructions\n",
                           static_cast<unsigned long long>(best));
            }
        }
        ramdisk_destroy(rd);
    }
    __free_pages(mem, DISK_ORDER);
}

constexpr unsigned NODE_DISK_ORDER = 8;  // 1 MiB
constexpr unsigned NODE_CHUNK = 65536;
const char* const NODE_NAME = "/ktbench-rda";

// Reads of the node of a RAM disk just announced, whose cache is empty, from start to end in
// 64 KiB calls: the page cache's read-ahead and the block-device pages' reads, per KiB.
void cold_node_read_cost()
{
    struct page* mem = alloc_pages(GFP_KERNEL, NODE_DISK_ORDER);
    if (!KTEST_EXPECT(mem))
        return;
    const size_t bytes = PAGE_SIZE << NODE_DISK_ORDER;
    for (size_t i = 0; i < bytes; i++)
        static_cast<char*>(page_address(mem))[i] = char(i / 1024);
    char* buf = static_cast<char*>(kmalloc(NODE_CHUNK, GFP_KERNEL));
    ramdisk* rd = ramdisk_create(page_address(mem), bytes, {}, "ktbn0");
    if (KTEST_EXPECT(buf && !IS_ERR(rd))) {
        {
            bh_disk d(rd, "ktbn", 4096);
            path parent;
            dentry* node = d.bdev ? kern_path_create(AT_FDCWD, NODE_NAME, &parent, 0) : nullptr;
            if (KTEST_EXPECT(node && !IS_ERR(node))) {
                int made = vfs_mknod(parent.dentry->d_inode, node, S_IFBLK | 0600, MKDEV(unsigned(d.major), 0));
                done_path_create(&parent, node);
                filp* f = made ? nullptr : filp_open(NODE_NAME, O_RDONLY, 0);
                if (KTEST_EXPECT(f && !IS_ERR(f))) {
                    u64 t0 = ktime_get_ns();
                    u64 clock = ktime_get_ns() - t0;
                    s64 pos = 0;
                    unsigned bad = 0;
                    u64 total = 0;
                    for (size_t done = 0; done < bytes; done += NODE_CHUNK) {
                        t0 = ktime_get_ns();
                        ssize_t n = kernel_read(f, buf, NODE_CHUNK, &pos);
                        total += ktime_get_ns() - t0 - clock;
                        if (n != ssize_t(NODE_CHUNK) || buf[0] != char(done / 1024) ||
                            buf[NODE_CHUNK - 1] != char((done + NODE_CHUNK - 1) / 1024))
                            bad++;
                    }
                    KTEST_EXPECT(bad == 0);
                    filp_close(f, nullptr);
                    flush_delayed_fput();
                    if (!bad)
                        printk(KERN_INFO "bench: cold sequential read of the RAM disk's node per KiB: %llu instructions\n",
                               static_cast<unsigned long long>(total / (bytes / 1024)));
                }
                KTEST_EXPECT(remove_top(NODE_NAME + 1, false) == 0);
            }
        }
        ramdisk_destroy(rd);
    }
    kfree(buf);
    __free_pages(mem, NODE_DISK_ORDER);
}

}  // namespace

extern const test_case buffer_cases[] = {
    {"buffer: a block of the runner's disk is read and written through buffer heads",
     runner_disk_block_is_read_and_written_through_buffers},
};
extern const unsigned buffer_case_count = sizeof(buffer_cases) / sizeof(buffer_cases[0]);

extern const test_case buffer_bench_cases[] = {
    {"buffer: cached __bread_gfp cost", cached_bread_cost},
    {"buffer: cold sequential read of a disk's node", cold_node_read_cost},
};
extern const unsigned buffer_bench_case_count = sizeof(buffer_bench_cases) / sizeof(buffer_bench_cases[0]);

}  // namespace varnu::ktest
