// Block devices as files over the test RAM disk: a ramfs root for the case's task with a
// device node of the disk and of its partitions, and a disk announced as a driver does (a
// major of its own, an MBR with two partitions written into its memory: sectors 64..319 and
// 320..447), whose driver open and release are counted. Every case gives back the records,
// the disk and the memory it took.
#pragma once

#include <gtest/gtest.h>

#include <host_alloc.h>
#include <host_console.h>
#include <host_vmalloc.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/stat.h>
#include <varnu/blkdev.h>
#include <varnu/devnum.h>
#include <varnu/dirops.h>
#include <varnu/file.h>
#include <varnu/genhd.h>
#include <varnu/idr.h>
#include <varnu/read_write.h>
#include <varnu/swap.h>

#include "../block/block_fixture.h"
#include "../ramfs/rooted_fixture.h"
#include "bdev_setup.h"

namespace varnu::bdev_test {

using namespace varnu::test_ramdisk;

// The driver's calls, counted per case.
inline int driver_opens;
inline int driver_releases;
inline int driver_open_result;  // what the next opens return

inline int counting_open(block_device* bdev, u32 mode)
{
    driver_opens++;
    return driver_open_result;
}
inline void counting_release(gendisk* disk, u32 mode) { driver_releases++; }

inline const block_device_operations counting_fops = {
    .open = counting_open,
    .release = counting_release,
};

// Two MBR partitions: 1 at 64 (256 sectors), 2 at 320 (128 sectors).
constexpr u64 PART1_START = 64, PART1_SECTORS = 256;
constexpr u64 PART2_START = 320, PART2_SECTORS = 128;

inline void write_mbr(std::vector<char>& mem)
{
    auto entry = [&](int i, u32 start, u32 sectors) {
        unsigned char* e = reinterpret_cast<unsigned char*>(mem.data()) + 0x1be + 16 * i;
        e[4] = 0x83;
        for (int b = 0; b < 4; b++) {
            e[8 + b] = u8(start >> (8 * b));
            e[12 + b] = u8(sectors >> (8 * b));
        }
    };
    entry(0, u32(PART1_START), u32(PART1_SECTORS));
    entry(1, u32(PART2_START), u32(PART2_SECTORS));
    mem[510] = char(0x55);
    mem[511] = char(0xaa);
}

struct BdevTest : ramfs_test::rooted_fixture {
    std::vector<char> mem;
    ramdisk* rd = nullptr;
    gendisk* disk = nullptr;
    gendisk* driver_record = nullptr;
    int major = 0;
    long live_before_disk = 0;
    std::string log;
    std::optional<host::console_capture> capture;

    void SetUp() override
    {
        blktest::block_host_setup();
        (void)host::vmalloc_boot_once();
        ASSERT_TRUE(test::bdev_host_setup());
        static const bool dio_ready = [] {
            bdev_dio_bioset_init();  // after the bio slabs
            return true;
        }();
        ASSERT_TRUE(dio_ready);
        rooted_fixture::SetUp();
        driver_opens = driver_releases = driver_open_result = 0;
        capture.emplace(&log);
    }

    std::vector<std::string> nodes;

    void TearDown() override
    {
        // A node keeps a reference on its record until its inode goes.
        for (const std::string& n : nodes)
            EXPECT_EQ(unlink(root, n.c_str()), 0) << n;
        settle();
        if (disk) {
            del_gendisk(disk);
            blk_freeze_queue_start(rd->queue);
            blktest::settle();
            blk_cleanup_queue(rd->queue);
            put_disk(disk);
            blktest::settle();
            blk_mq_free_tag_set(&rd->set);
            driver_record->queue = nullptr;
            put_disk(driver_record);
            kfree(rd);
        }
        if (major > 0)
            unregister_blkdev(unsigned(major), "rdb");
        blktest::settle();
        // Pages of the records' caches wait in the LRU's per-CPU vectors for their last put.
        lru_add_drain_all();
        blktest::settle();
        // Taking a disk down leaves one block-layer object behind (outside the records, which
        // are checked below one by one), and a rescan one more; the first disk of the process
        // also leaves the block layer's one-time allocations (two), whichever case runs first.
        // The memory check of the unmount counts from here.
        if (disk) {
            static bool first_disk = true;
            long kept = host::alloc_live - live_before_disk;
            EXPECT_LE(kept, first_disk ? 5 : 3) << "the disk's teardown kept more than the block layer does";
            first_disk = false;
            allocs_at_start += kept;
        }
        capture.reset();
        // Every record went with its last reference.
        size_t records = 0;
        for (inode* ino : list_entries(&blockdev_superblock->s_inodes, &inode::i_sb_list)) {
            if (!S_ISBLK(ino->i_mode))
                continue;  // the root
            ADD_FAILURE() << "record " << I_BDEV(ino)->bd_devnum << " rdev " << ino->i_rdev << " mode " << ino->i_mode << " refs " << atomic_read(&ino->i_count) << " state " << ino->i_state << " hashed " << !inode_unhashed(ino) << " ino " << ino->i_ino;
            records++;
        }
        EXPECT_EQ(records, 0u);
        rooted_fixture::TearDown();
    }

    // Announces a disk of `sectors` with the partition table (unless `table` is false).
    void announce(u64 sectors = 2048, config cfg = {}, bool table = true, const block_device_operations* fops = nullptr)
    {
        // The radix trees' per-CPU reserve is the process's and stays filled once filled:
        // filled here, before the count, it is neither the disk's nor the unmount's.
        long before_reserve = host::alloc_live;
        idr_preload(GFP_KERNEL);
        idr_preload_end();
        allocs_at_start += host::alloc_live - before_reserve;
        live_before_disk = host::alloc_live;
        mem.assign(sectors * 512, 0);
        for (size_t i = 512; i < mem.size(); i++)
            mem[i] = char((i * 7 + i / 4096) % 251);
        if (table)
            write_mbr(mem);
        cfg.minors = 16;
        rd = ramdisk_create(mem.data(), mem.size(), cfg, "rdb");
        ASSERT_FALSE(IS_ERR(rd));
        major = register_blkdev(0, "rdb");
        ASSERT_GT(major, 0);
        disk = alloc_disk(16);
        ASSERT_NE(disk, nullptr);
        driver_record = rd->disk;
        disk->major = major;
        disk->first_minor = 0;
        ::snprintf(disk->disk_name, DISK_NAME_LEN, "rdb");
        disk->fops = fops ? fops : driver_record->fops;
        disk->queue = rd->queue;
        disk->private_data = rd;
        disk_set_capacity(disk, sectors);
        rd->disk = disk;
        device_add_disk(nullptr, disk, nullptr);
        blktest::settle();
        driver_opens = driver_releases = 0;
    }

    dev_t devt(unsigned partno = 0) const { return MKDEV(unsigned(major), partno); }

    // A node /NAME for the device number.
    void node(const char* name, dev_t dev, u16 mode = S_IFBLK | 0600)
    {
        ASSERT_EQ(at(root, name, [&](inode* dir, dentry* d) { return vfs_mknod(dir, d, mode, dev); }), 0);
        nodes.push_back(name);
    }

    filp* open(const char* path, int flags)
    {
        filp* f = filp_open(path, flags, 0);
        EXPECT_FALSE(IS_ERR(f)) << path << " " << PTR_ERR(f);
        return IS_ERR(f) ? nullptr : f;
    }
    void close(filp* f)
    {
        ASSERT_EQ(filp_close(f, nullptr), 0);
        task_work_run_all();
        flush_delayed_fput();
    }

    // The open count of the record of a number, looked up without opening it.
    int open_count(dev_t dev)
    {
        block_device* b = bdget(dev);
        int n = b->bd_open_count;
        bdput(b);
        return n;
    }
};

}  // namespace varnu::bdev_test
