// The block layer's host fixture: its start-up once per binary (the zero page, bio caches and
// fs_bio_set, bounce limits, the completion softirq, the hot-unplug states, I/O contexts, the
// cgroup side with throttling, the disk class, kblockd and the queue cache, over the host's workqueues, sysfs and page arena), bios over arena pages, and a RAM disk
// over a heap buffer (tests/kernel/block/test_ramdisk.h).
#pragma once

#include <gtest/gtest.h>

#include <host_console.h>
#include <host_hooks.h>
#include <host_pages.h>
#include <host_sysfs.h>

#include <string>
#include <vector>

#include <varnu/bio.h>
#include <varnu/blk-cgroup.h>
#include <varnu/blk-mq.h>
#include <varnu/blkdev.h>
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/genhd.h>
#include <varnu/interrupt.h>
#include <varnu/iocontext.h>
#include <varnu/jiffies.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_types.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/timer.h>
#include <varnu/workqueue.h>

#include "../../../block/blk-throttle.h"
#include "../../../block/blk.h"
#include "../../../block/disk_internal.h"
#include "../../../kernel/workqueue_internal.h"
#include "../../kernel/block/test_ramdisk.h"

namespace varnu::blktest {

using namespace test_ramdisk;

inline void block_host_setup()
{
    static const bool ready = [] {
        host_sysfs_setup();
        device_model_init();
        workqueue_host_setup();
        // Each queue's throttling data keeps per-CPU latency buckets.
        alignas(4096) static char percpu_unit[8 * 4096];
        percpu_test_setup(percpu_unit);
        host::pages_boot(host::ARENA_PAGES, true);
        zero_page_init();  // the zero page of zeroing by pages
        jiffies = 100000;
        timer_wheel_boot_init();
        block_init_bio();
        block_bounce_limits_init();
        block_softirq_init();
        blk_mq_cpuhp_init();
        // As the initcalls run them: the I/O contexts' cache, the cgroup side with the
        // throttling policy (every queue gets its data), then the disk class with kblockd
        // and the queue cache.
        // The punt work queue shows itself under the "workqueue" subsystem.
        if (wq_sysfs_init() || block_ioc_cache_init() || blkcg_init() || throttle_init())
            return false;
        return genhd_device_init() == 0;
    }();
    ASSERT_TRUE(ready);
}

// Everything deferred runs: work items (kblockd's runs, requeues), the block softirq, RCU.
inline void settle()
{
    for (int i = 0; i < 8; i++) {
        workqueue_host_run_pending();
        softirq_run_pending();
    }
    rcu_barrier();
}

// A bio over fresh arena pages: `bytes` of `fill` (or zeros for a read).
struct page_bio {
    bio* b = nullptr;
    std::vector<struct page*> pages;
    bool done = false;
    blk_status_t status = 0xff;

    page_bio(gendisk* disk, u32 op_flags, u64 sector, unsigned bytes, char fill = 0)
    {
        unsigned nr = (bytes + 4095) / 4096;
        b = bio_alloc_bioset(GFP_KERNEL, nr, &fs_bio_set);
        b->disk = disk;
        b->op_flags = op_flags;
        b->iter.sector = sector;
        b->private_data = this;
        b->end_io = [](bio* done_bio) {
            auto* self = static_cast<page_bio*>(done_bio->private_data);
            self->done = true;
            self->status = done_bio->status;
        };
        for (unsigned left = bytes; left;) {
            struct page* pg = alloc_page(GFP_KERNEL);
            memset(page_address(pg), fill, 4096);
            unsigned len = left < 4096 ? left : 4096;
            EXPECT_EQ(bio_add_page(b, pg, len, 0), len);
            pages.push_back(pg);
            left -= len;
        }
    }
    ~page_bio()
    {
        if (b)
            bio_put(b);
        for (struct page* pg : pages)
            __free_page(pg);
    }
    char* data(unsigned i = 0) { return static_cast<char*>(page_address(pages[i])); }
    page_bio(const page_bio&) = delete;
    page_bio& operator=(const page_bio&) = delete;
};

// A RAM disk of `sectors` over a heap buffer, made and removed with the case.
struct Ramdisk : ::testing::Test {
    std::vector<char> mem;
    ramdisk* rd = nullptr;
    config cfg;
    u64 sectors = 2048;

    void SetUp() override
    {
        block_host_setup();
        // Earlier cases may have moved jiffies on: the wheel catches up first, so that a
        // short delay armed here is not filed against a stale wheel clock.
        timer_wheel_softirq(nullptr);
    }
    void TearDown() override
    {
        if (rd) {
            settle();
            ramdisk_destroy(rd);
            settle();
        }
    }

    void make(const config& c = {}, const char* name = "rd0")
    {
        cfg = c;
        mem.assign(sectors * 512, 0);
        rd = ramdisk_create(mem.data(), mem.size(), cfg, name);
        ASSERT_FALSE(IS_ERR(rd));
    }
    request_queue* q() { return rd->queue; }
    gendisk* disk() { return rd->disk; }

    // What queue_rq saw, as (operation and flags, sector, bytes) entries.
    std::vector<log_entry> log() const { return std::vector<log_entry>(rd->log, rd->log + rd->log_len); }
};

}  // namespace varnu::blktest
