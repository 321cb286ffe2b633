// The test RAM disk announced as a disk of the block class over an image's bytes, and the
// start-up that squashfs over it needs, once per binary: for the host tests and the fuzz
// harness alike (no test framework here).
#pragma once

#include <host_hooks.h>
#include <host_pages.h>
#include <host_vmalloc.h>

#include <stdio.h>
#include <string.h>

#include <vector>

#include <varnu/blk-cgroup.h>
#include <varnu/blk-mq.h>
#include <varnu/blkdev.h>
#include <varnu/buffer_head.h>
#include <varnu/device.h>
#include <varnu/devnum.h>
#include <varnu/genhd.h>
#include <varnu/interrupt.h>
#include <varnu/iocontext.h>
#include <varnu/jiffies.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_types.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/swap.h>
#include <varnu/timer.h>
#include <varnu/workqueue.h>

#include "../../../block/blk-throttle.h"
#include "../../../block/blk.h"
#include "../../../block/disk_internal.h"
#include "../../../fs/squashfs/squashfs.h"
#include "../../kernel/block/test_ramdisk.h"
#include "../bdev/bdev_setup.h"
#include "../bdi/bdi_setup.h"

namespace varnu::squashfs_test {

// The block layer's start-up, the block devices' records, buffer heads and the squashfs
// start routine.
inline bool block_and_squashfs_setup()
{
    if (!varnu::test::bdi_host_setup() || !varnu::test::bdev_host_setup())
        return false;
    alignas(4096) static char percpu_unit[8 * 4096];
    percpu_test_setup(percpu_unit);
    host::pages_boot(host::ARENA_PAGES, true);
    zero_page_init();
    (void)host::vmalloc_boot_once();
    jiffies = 100000;
    timer_wheel_boot_init();
    block_init_bio();
    block_bounce_limits_init();
    block_softirq_init();
    blk_mq_cpuhp_init();
    if (block_ioc_cache_init() || blkcg_init() || throttle_init())
        return false;
    return !genhd_device_init() && !squashfs_module_start();
}

// Everything deferred runs: work items, the block softirq, RCU.
inline void settle_all()
{
    for (int i = 0; i < 8; i++) {
        workqueue_host_run_pending();
        softirq_run_pending();
    }
    rcu_barrier();
}

// A disk "rda" of a major of its own over a copy of the bytes (padded to `device_bytes`, or
// to whole pages).
struct squash_disk {
    std::vector<char> mem;
    test_ramdisk::ramdisk* rd = nullptr;
    gendisk* disk = nullptr;
    gendisk* driver_record = nullptr;  // the RAM disk's own, unannounced record
    int major = 0;

    bool announce(const u8* image, size_t size, size_t device_bytes = 0)
    {
        size_t bytes = device_bytes ? device_bytes : (size + 4095) / 4096 * 4096;
        if (!bytes)
            bytes = 4096;
        mem.assign(bytes, 0);
        memcpy(mem.data(), image, size < bytes ? size : bytes);
        rd = test_ramdisk::ramdisk_create(mem.data(), mem.size(), {}, "rda");
        if (IS_ERR(rd)) {
            rd = nullptr;
            return false;
        }
        major = register_blkdev(0, "sqrd");
        disk = major > 0 ? alloc_disk(1) : nullptr;
        driver_record = rd->disk;
        if (!disk) {
            remove();
            return false;
        }
        disk->major = major;
        disk->first_minor = 0;
        ::snprintf(disk->disk_name, DISK_NAME_LEN, "%s", "rda");
        disk->fops = driver_record->fops;
        disk->queue = rd->queue;
        disk->private_data = rd;
        disk_set_capacity(disk, mem.size() >> 9);
        rd->disk = disk;
        device_add_disk(nullptr, disk, nullptr);
        settle_all();
        return true;
    }

    dev_t devt() const { return MKDEV(unsigned(major), 0); }

    void remove()
    {
        if (disk) {
            del_gendisk(disk);
            // The registered queue's usage count went per-CPU: its freeze completes after a
            // grace period, which runs here before the clean-up waits for it.
            blk_freeze_queue_start(rd->queue);
            settle_all();
            blk_cleanup_queue(rd->queue);
            put_disk(disk);
            settle_all();
            disk = nullptr;
        } else if (rd) {
            blk_cleanup_queue(rd->queue);
        }
        if (rd) {
            blk_mq_free_tag_set(&rd->set);
            driver_record->queue = nullptr;
            put_disk(driver_record);
            kfree(rd);
            rd = nullptr;
        }
        if (major > 0)
            unregister_blkdev(unsigned(major), "sqrd");
        major = 0;
        settle_all();
    }
};

}  // namespace varnu::squashfs_test
