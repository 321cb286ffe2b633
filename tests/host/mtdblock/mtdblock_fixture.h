// The mtdblock tests' fixture: the block layer and the MTD core started once per binary, the
// mtdblock translation registered for each case, RAM flash devices the case owns, block
// devices opened by number, and sector I/O through bios.
#pragma once

#include <gtest/gtest.h>

#include <host_console.h>
#include <host_hooks.h>
#include <host_pages.h>
#include <host_sysfs.h>
#include <host_vmalloc.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <uapi/varnu/blkdev.h>
#include <varnu/bio.h>
#include <varnu/blk-cgroup.h>
#include <varnu/blk-mq.h>
#include <varnu/blkdev.h>
#include <varnu/cdev.h>
#include <varnu/devnum.h>
#include <varnu/genhd.h>
#include <varnu/interrupt.h>
#include <varnu/iocontext.h>
#include <varnu/jiffies.h>
#include <varnu/ksysfs.h>
#include <varnu/mm_types.h>
#include <varnu/mtd/blktrans.h>
#include <varnu/mtd/mtd.h>
#include <varnu/rcupdate.h>
#include <varnu/seq_file.h>
#include <varnu/timer.h>
#include <varnu/workqueue.h>

#include "../../../block/blk-throttle.h"
#include "../../../block/blk.h"
#include "../../../block/disk_internal.h"
#include "../../../drivers/mtd/mtdcore.h"
#include "../../kernel/mtd/models/ram_flash.h"
#include "../bdev/bdev_setup.h"
#include "../bdi/bdi_setup.h"
#include "../seq_text.h"

namespace varnu::test {

inline bool mtdblock_host_setup()
{
    static const bool ready = [] {
        if (!bdi_host_setup())
            return false;
        alignas(4096) static char percpu_unit[8 * 4096];
        percpu_test_setup(percpu_unit);
        host::pages_boot(host::ARENA_PAGES, true);
        (void)host::vmalloc_boot_once();
        jiffies = 100000;
        timer_wheel_boot_init();
        block_init_bio();
        block_bounce_limits_init();
        block_softirq_init();
        blk_mq_cpuhp_init();
        // The block devices' records, which the scan at a disk's addition opens.
        if (!bdev_host_setup())
            return false;
        if (block_ioc_cache_init() || blkcg_init() || throttle_init() || genhd_device_init())
            return false;
        // What the MTD core needs: the character-device map and /sys/kernel.
        chrdev_init();
        return kernel_sysfs_init() == 0 && mtd_core_init() == 0;
    }();
    return ready;
}

// Everything deferred runs: work items, the block softirq, RCU.
inline void settle()
{
    for (int i = 0; i < 8; i++) {
        workqueue_host_run_pending();
        softirq_run_pending();
    }
    rcu_barrier();
}

struct MtdBlockTest : ::testing::Test {
    std::string log;
    std::optional<host::console_capture> capture;
    std::vector<std::unique_ptr<ram_flash>> flashes;
    std::vector<mtd_device*> registered;
    struct open_dev {
        block_device* bdev;
        u32 mode;
    };
    std::vector<open_dev> opened;
    bool translation = true;  // cleared by cases that register their own

    void SetUp() override
    {
        ASSERT_TRUE(mtdblock_host_setup());
        capture.emplace(&log, 7);
        if (translation)
            ASSERT_EQ(mtdblock_init(), 0);
    }
    void TearDown() override
    {
        for (auto it = opened.rbegin(); it != opened.rend(); ++it)
            blkdev_put(it->bdev, it->mode);
        opened.clear();
        for (mtd_device* m : registered)
            EXPECT_EQ(mtd_device_unregister(m), 0) << m->name;
        if (translation)
            mtdblock_exit();
        settle();
        for (auto& rf : flashes)
            ram_flash_release(rf.get());
        capture.reset();
    }
    bool logged(const std::string& s) const { return log.find(s) != std::string::npos; }

    // A RAM flash owned by the case, registered unless asked otherwise; `clear_flags` takes
    // capabilities away (MTD_WRITEABLE for a read-only device).
    ram_flash* flash(const char* name, u64 size = 0x80000, u32 erasesize = 0x20000, u32 extra_flags = 0,
                     u32 clear_flags = 0, bool reg = true)
    {
        flashes.push_back(std::make_unique<ram_flash>());
        ram_flash* rf = flashes.back().get();
        EXPECT_EQ(ram_flash_init(rf, name, size, erasesize, 1, extra_flags, nullptr), 0);
        rf->mtd.flags &= ~clear_flags;
        if (reg)
            add(&rf->mtd);
        return rf;
    }
    void add(mtd_device* mtd)
    {
        EXPECT_EQ(mtd_device_register(mtd, nullptr, 0), 0);
        registered.push_back(mtd);
        if (gendisk* disk = mtdblock_disk(mtd->index))
            atomic_usage(disk);
    }
    // A registered queue counts its users per CPU, and its freeze then completes only after a
    // grace period, which the host runs in settle(), never inside a wait. Back in atomic mode
    // for good, a freeze completes as soon as the last user leaves: taking a disk down
    // (which freezes its queue) then works from the case's own thread.
    static void atomic_usage(gendisk* disk)
    {
        percpu_ref_switch_to_atomic(&disk->queue->usage_counter, nullptr);
        settle();
    }
    void remove(mtd_device* mtd)
    {
        EXPECT_EQ(mtd_device_unregister(mtd), 0);
        std::erase(registered, mtd);
    }

    // The disk of a device number, or null (no reference kept).
    static gendisk* disk_of(dev_t devt)
    {
        int partno = 0;
        gendisk* disk = get_gendisk(devt, &partno);
        if (disk)
            put_disk_and_module(disk);
        return disk;
    }
    static gendisk* mtdblock_disk(int n) { return disk_of(MKDEV(MTD_BLOCK_MAJOR, unsigned(n))); }

    // Opens the block device of a number; null when that fails (*err says why).
    block_device* open(dev_t devt, u32 mode, int* err = nullptr)
    {
        block_device* bdev = bdget(devt);
        EXPECT_NE(bdev, nullptr);
        if (!bdev)
            return nullptr;
        int ret = blkdev_get(bdev, mode, nullptr);
        if (err)
            *err = ret;
        if (ret)
            return nullptr;
        opened.push_back({bdev, mode});
        return bdev;
    }
    block_device* open_mtdblock(int n, u32 mode = BLK_OPEN_READ | BLK_OPEN_WRITE)
    {
        return open(MKDEV(MTD_BLOCK_MAJOR, unsigned(n)), mode);
    }
    void close(block_device* bdev)
    {
        for (auto it = opened.begin(); it != opened.end(); ++it)
            if (it->bdev == bdev) {
                u32 mode = it->mode;
                opened.erase(it);
                blkdev_put(bdev, mode);
                return;
            }
        ADD_FAILURE() << "not opened by the case";
    }

    // Submits the bio and lets everything deferred run: its error number, or -EINPROGRESS
    // when it did not complete.
    static int run_bio(bio* b)
    {
        struct outcome {
            bool done = false;
            blk_status_t status = 0;
        } out;
        b->private_data = &out;
        b->end_io = [](bio* done_bio) {
            auto* o = static_cast<outcome*>(done_bio->private_data);
            o->done = true;
            o->status = done_bio->status;
        };
        (void)submit_bio(b);
        settle();
        return out.done ? blk_status_to_errno(out.status) : -EINPROGRESS;
    }
    // One bio over fresh pages at `sector`: data.size() bytes written from, or read into,
    // `data`. The bio's error number.
    static int bio_rw(block_device* bdev, u32 op, u64 sector, std::vector<u8>* data)
    {
        size_t bytes = data->size();
        unsigned nr = unsigned((bytes + 4095) / 4096);
        bio* b = bio_alloc_bioset(GFP_KERNEL, nr, &fs_bio_set);
        bio_point_at(b, bdev);
        b->op_flags = op;
        b->iter.sector = sector;
        std::vector<struct page*> pages;
        for (size_t done = 0; done < bytes; done += 4096) {
            struct page* pg = alloc_page(GFP_KERNEL);
            size_t len = std::min<size_t>(4096, bytes - done);
            if (op_writes(op))
                memcpy(page_address(pg), data->data() + done, len);
            EXPECT_EQ(bio_add_page(b, pg, unsigned(len), 0), len);
            pages.push_back(pg);
        }
        int err = run_bio(b);
        for (size_t i = 0; i < pages.size(); i++) {
            if (!op_writes(op))
                memcpy(data->data() + i * 4096, page_address(pages[i]), std::min<size_t>(4096, bytes - i * 4096));
            __free_page(pages[i]);
        }
        bio_put(b);
        return err;
    }
    // An empty flush, as a file system's fsync sends it.
    static int flush_request(block_device* bdev)
    {
        bio* b = bio_alloc_bioset(GFP_KERNEL, 0, &fs_bio_set);
        bio_point_at(b, bdev);
        b->op_flags = BIO_OP_WRITE | BIO_OPF_PREFLUSH;
        int err = run_bio(b);
        bio_put(b);
        return err;
    }
    static int write(block_device* bdev, u64 sector, const std::vector<u8>& data)
    {
        std::vector<u8> copy = data;
        return bio_rw(bdev, BIO_OP_WRITE, sector, &copy);
    }
    static int read(block_device* bdev, u64 sector, std::vector<u8>* out) { return bio_rw(bdev, BIO_OP_READ, sector, out); }
    static int flush_ioctl(block_device* bdev)
    {
        return bdev->bd_gendisk->fops->ioctl(bdev, BLK_OPEN_READ | BLK_OPEN_WRITE, BLKFLSBUF, 0);
    }

    static std::vector<u8> pattern(size_t n, u8 seed)
    {
        std::vector<u8> v(n);
        for (size_t i = 0; i < n; i++)
            v[i] = u8(i * 13 + seed + (i >> 9));
        return v;
    }
    static std::string proc_partitions() { return seq_text(partitions_seq_ops); }
};

}  // namespace varnu::test
