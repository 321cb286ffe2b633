// The extent service's fixture: the block layer, the backing devices and the file-system core
// started once per binary; each case gets a fresh RAM disk (tests/kernel/block/test_ramdisk.h)
// opened as a block device, an extentfs instance mounted over it, and files it builds from
// extent lists. Everything the case made goes at its end.
#pragma once

#include <gtest/gtest.h>

#include <host_console.h>
#include <host_hooks.h>
#include <host_pages.h>
#include <host_vmalloc.h>

#include <optional>
#include <algorithm>
#include <string>
#include <vector>

#include <uapi/varnu/blkdev.h>
#include <varnu/bio.h>
#include <varnu/blk-cgroup.h>
#include <varnu/blk-mq.h>
#include <varnu/blkdev.h>
#include <varnu/bug.h>
#include <varnu/buffer_head.h>
#include <varnu/dcache.h>
#include <varnu/direct-io.h>
#include <varnu/err.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/filemap.h>
#include <varnu/genhd.h>
#include <varnu/inode.h>
#include <varnu/interrupt.h>
#include <varnu/iocontext.h>
#include <varnu/iomap.h>
#include <varnu/iov_iter.h>
#include <varnu/jiffies.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/pagemap.h>
#include <varnu/panic.h>
#include <varnu/radix-tree.h>
#include <varnu/readahead.h>
#include <varnu/rcupdate.h>
#include <varnu/super.h>
#include <varnu/swap.h>
#include <varnu/task_fs_info.h>
#include <varnu/task_work.h>
#include <varnu/timer.h>
#include <varnu/wait_bit.h>
#include <varnu/workqueue.h>
#include <varnu/writeback.h>

#include "../../../block/blk-throttle.h"
#include "../../../block/blk.h"
#include "../../../block/disk_internal.h"
#include "../../../fs/writeback_internal.h"
#include "../../kernel/block/test_ramdisk.h"
#include "../../kernel/fs/extentfs.h"
#include "../bdev/bdev_setup.h"
#include "../bdi/bdi_setup.h"

namespace varnu::extent_test {

using namespace extentfs;
using test_ramdisk::ramdisk;

constexpr unsigned PG = 4096;
constexpr u64 DISK_BYTES = 1u << 20;

inline bool host_setup()
{
    static const bool ready = [] {
        if (!test::bdi_host_setup())
            return false;
        alignas(4096) static char percpu_unit[8 * 4096];
        percpu_test_setup(percpu_unit);
        host::pages_boot(host::ARENA_PAGES, true);
        (void)host::vmalloc_boot_once();
        zero_page_init();
        jiffies = 100000;
        timer_wheel_boot_init();
        block_init_bio();
        block_bounce_limits_init();
        block_softirq_init();
        blk_mq_cpuhp_init();
        if (block_ioc_cache_init() || blkcg_init() || throttle_init() || genhd_device_init())
            return false;
        files_init();
        files_table_cache_init();
        fcntl_cache_init();
        if (cgroup_writeback_init() || dcache_init(8) || namei_init() || mnt_init_cache() || fs_info_init())
            return false;
        radix_tree_cache_init();
        pagecache_init();
        if (!inode_cachep)
            inode_cache_init();
        wait_bit_init();
        dio_cache_init();
        // The disk's record comes from the block devices' file system.
        return varnu::test::bdev_records_setup();
    }();
    return ready;
}

inline void settle()
{
    for (int i = 0; i < 8; i++) {
        workqueue_host_run_pending();
        softirq_run_pending();
    }
    rcu_barrier();
}

struct ExtentTest : ::testing::Test {
    std::vector<char>* mem = nullptr;
    ramdisk* rd = nullptr;
    block_device* bdev = nullptr;
    mount_public* mnt = nullptr;
    superblock* sb = nullptr;
    std::vector<inode*> inodes;
    std::vector<filp*> files;
    std::string log;
    std::optional<host::console_capture> capture;
    u32 taint_before = 0;

    // Cases that want another disk (forced unit access, a write cache) set this first.
    test_ramdisk::config disk_cfg;

    void SetUp() override
    {
        ASSERT_TRUE(host_setup());
        timer_wheel_softirq(nullptr);
        bug_entries_clear_once();
        taint_before = taint_mask;
        capture.emplace(&log, 7);
        start();
    }
    // One disk for the whole binary, emptied for each case.
    static ramdisk* the_disk(std::vector<char>*& backing)
    {
        static std::vector<char> mem(DISK_BYTES);
        static ramdisk* rd = test_ramdisk::ramdisk_create(mem.data(), mem.size(), {}, "xrd0");
        backing = &mem;
        return rd;
    }
    static block_device* the_bdev(ramdisk* rd)
    {
        static block_device* bdev = open_test_disk(rd, "xtd");
        return bdev;
    }
    void start()
    {
        rd = the_disk(mem);
        ASSERT_FALSE(IS_ERR(rd));
        std::fill(mem->begin(), mem->end(), 0);
        rd->log_len = 0;
        rd->nr_faults = 0;
        blk_queue_write_cache(rd->queue, disk_cfg.write_cache, disk_cfg.fua);
        bdev = the_bdev(rd);
        ASSERT_FALSE(IS_ERR(bdev));
        // The first half of the disk is the cases' own layout; allocations take the second.
        mnt = mount(bdev, DISK_BYTES / 2, DISK_BYTES);
        ASSERT_FALSE(IS_ERR(mnt));
        sb = mnt->mnt_root->d_sb;
    }
    void TearDown() override
    {
        for (filp* f : files)
            fput(f);
        task_work_run_all();
        flush_delayed_fput();
        for (inode* ino : inodes)
            iput(ino);
        settle();
        if (mnt)
            unmount(mnt);
        settle();
        capture.reset();
        taint_mask = taint_before;
    }

    // Restarts on a disk of another configuration.
    void restart(const test_ramdisk::config& cfg)
    {
        TearDown();
        inodes.clear();
        files.clear();
        mnt = nullptr;
        disk_cfg = cfg;
        capture.emplace(&log, 7);
        start();
    }

    bool logged(const std::string& s) const { return log.find(s) != std::string::npos; }

    inode* file(unsigned blkbits, s64 size, std::initializer_list<extent> exts = {})
    {
        inode* ino = new_file(sb, blkbits, size);
        EXPECT_NE(ino, nullptr);
        inodes.push_back(ino);
        for (const extent& e : exts)
            add_extent(ino, e);
        return ino;
    }
    filp* open_file(inode* ino, u32 flags = O_RDWR)
    {
        filp* f = open(mnt, ino, flags);
        EXPECT_FALSE(IS_ERR(f));
        files.push_back(f);
        return f;
    }

    // Device bytes.
    void fill_disk(u64 at, unsigned len, char c) { memset(mem->data() + at, c, len); }
    std::string disk(u64 at, unsigned len) const { return std::string(mem->data() + at, len); }

    // The page at `index` read through the page cache (its reference dropped again).
    std::string cached(inode* ino, u32 index, unsigned off = 0, unsigned len = PG)
    {
        page* p = read_cache_page(ino->i_mapping, index, nullptr, nullptr);
        if (IS_ERR(p))
            return "<error>";
        std::string s(static_cast<char*>(page_address(p)) + off, len);
        put_page(p);
        return s;
    }
};

}  // namespace varnu::extent_test
