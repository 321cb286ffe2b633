// Block cgroups over the host's control groups: the io controller's root and the groups a
// case makes, the throttling policy registered as at start-up, and RAM disks whose queues go
// through the cgroup set-up and tear-down of a queue's allocation and clean-up, with a
// backing device named "MAJ:MIN" and the disk found by that number, as an announced disk's.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <host_alloc.h>
#include <host_cgroup.h>
#include <host_hooks.h>
#include <host_sysfs.h>
#include <varnu/backing-dev.h>
#include <varnu/blk-cgroup.h>
#include <varnu/device.h>
#include <varnu/devnum.h>
#include <varnu/genhd.h>
#include <varnu/rcupdate.h>
#include <varnu/workqueue.h>

#include "../../../block/blk-throttle.h"
#include "../../../block/blk.h"
#include "../../../block/disk_internal.h"
#include "../../../kernel/workqueue_internal.h"
#include "../block/block_fixture.h"

namespace varnu::blkcg_test {

inline void blkcg_boot()
{
    // The block layer as the boot makes it, with the cgroup side and the throttling policy.
    blktest::block_host_setup();
    static bool booted = [] {
        EXPECT_FALSE(IS_ERR_OR_NULL(host::cgroup_root_css(&io_cgrp_subsys)));
        return true;
    }();
    (void)booted;
}

// A disk over the test RAM disk, whose queue went through the cgroup set-up of queue
// allocation. Its disk is in the block layer's number map under MAJ:MIN, as an announced
// disk is, and its backing device carries that name, without the rest of the announcement.
struct fake_disk {
    std::vector<char> mem = std::vector<char>(1 << 20);
    test_ramdisk::ramdisk* rd;
    request_queue& q;
    gendisk& disk;
    int init_result;

    dev_t devt;

    static kobject* probe(dev_t, int* partno, void* data)
    {
        *partno = 0;
        return &disk_dev(static_cast<gendisk*>(data))->kobj;
    }
    static int lock(dev_t, void* data) { return get_disk_and_module(static_cast<gendisk*>(data)) ? 0 : -1; }
    static test_ramdisk::ramdisk* make(std::vector<char>& mem, unsigned minor)
    {
        char name[16];
        snprintf(name, sizeof(name), "fake%u", minor);
        test_ramdisk::ramdisk* rd = test_ramdisk::ramdisk_create(mem.data(), mem.size(), {}, name);
        EXPECT_FALSE(IS_ERR(rd));
        return rd;
    }

    fake_disk(unsigned major, unsigned minor)
        : rd(make(mem, minor)), q(*rd->queue), disk(*rd->disk), init_result(q.root_blkg ? 0 : -ENOMEM),
          devt(MKDEV(major, minor))
    {
        backing_dev_info* bdi = q.backing_dev_info;
        // Only the name is looked at: a device pointer says the backing device has one.
        bdi->dev = disk_dev(&disk);
        snprintf(bdi->dev_name, sizeof(bdi->dev_name), "%u:%u", major, minor);
        disk.flags |= DISK_FL_UP;
        EXPECT_EQ(blk_register_region(devt, 1, nullptr, probe, lock, &disk), 0);
    }

    // References the number lookup has taken and not yet dropped (the record's own aside).
    int lookup_refs() { return atomic_read(&disk_dev(&disk)->kobj.kref.refcount) - 1; }

    ~fake_disk()
    {
        blk_unregister_region(devt, 1);
        disk.flags &= ~DISK_FL_UP;
        q.backing_dev_info->dev = nullptr;
        blktest::settle();
        test_ramdisk::ramdisk_destroy(rd);
        blktest::settle();
    }
};

struct BlkcgTest : ::testing::Test {
    static void SetUpTestSuite() { blkcg_boot(); }

    // The unified hierarchy unless a case opens a scope of the first version.
    host::io_hierarchy_scope version{true};

    cgroup_subsys_state* root() { return host::cgroup_root_css(&io_cgrp_subsys); }

    // The groups a case makes, removed in reverse at its end.
    std::vector<cgroup_subsys_state*> groups;
    cgroup_subsys_state* mkdir(cgroup_subsys_state* parent)
    {
        cgroup_subsys_state* css = host::cgroup_mkdir(parent);
        EXPECT_FALSE(IS_ERR_OR_NULL(css));
        groups.push_back(css);
        return css;
    }
    void rmdir(cgroup_subsys_state* css)
    {
        std::erase(groups, css);
        host::cgroup_rmdir(css);
    }

    void TearDown() override
    {
        for (auto it = groups.rbegin(); it != groups.rend(); ++it)
            host::cgroup_rmdir(*it);
        groups.clear();
        workqueue_host_run_pending();
        rcu_barrier();
    }

    static blkcg* bc(cgroup_subsys_state* css) { return css_to_blkcg(css); }
};

}  // namespace varnu::blkcg_test
