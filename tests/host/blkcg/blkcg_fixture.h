// Block cgroups over the host's control groups: the io controller's root and the groups a
// case makes, the throttling policy registered as at start-up, and request queues with a
// backing device of their own (named "MAJ:MIN", as a disk's is) that go through the cgroup
// set-up and tear-down a queue's allocation and clean-up do.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <host_alloc.h>
#include <host_cgroup.h>
#include <host_disks.h>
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
#include "../../../kernel/workqueue_internal.h"

namespace varnu::blkcg_test {

inline void blkcg_boot()
{
    static bool booted = [] {
        workqueue_host_setup();
        // Throttling keeps per-CPU latency buckets.
        alignas(4096) static char percpu_unit[8 * 4096];
        percpu_test_setup(percpu_unit);
        // The punt work queue shows itself under the "workqueue" subsystem.
        host_sysfs_setup();
        device_model_init();
        EXPECT_EQ(wq_sysfs_init(), 0);
        EXPECT_EQ(blkcg_init(), 0);
        EXPECT_EQ(throttle_init(), 0);
        EXPECT_FALSE(IS_ERR_OR_NULL(host::cgroup_root_css(&io_cgrp_subsys)));
        return true;
    }();
    (void)booted;
}

// A disk's queue as far as the cgroup code sees it.
struct fake_disk {
    request_queue q{};
    gendisk disk{};
    backing_dev_info* bdi = nullptr;
    int init_result = 0;

    dev_t devt;

    // Registered under MAJ:MIN, the name its backing device carries.
    fake_disk(unsigned major, unsigned minor) : devt(MKDEV(major, minor))
    {
        char name[16];
        snprintf(name, sizeof(name), "%u:%u", major, minor);
        static int next_id = 100;
        q.id = next_id++;
        q.node = -1;
        spin_lock_init(&q.queue_lock);
        list_init(&q.icq_list);
        bdi = bdi_alloc(-1);
        // Only the name is looked at: a device pointer says the backing device has one.
        bdi->dev = reinterpret_cast<device*>(&disk);
        snprintf(bdi->dev_name, sizeof(bdi->dev_name), "%s", name);
        q.backing_dev_info = bdi;
        disk.queue = &q;
        snprintf(disk.disk_name, sizeof(disk.disk_name), "fake%d", q.id);
        init_result = queue_blkcg_init(&q);
        host::disk_register(devt, &disk);
    }

    ~fake_disk()
    {
        host::disk_remove(devt);
        if (!init_result)
            queue_blkcg_exit(&q);
        rcu_barrier();
        bdi->dev = nullptr;
        bdi_put(bdi);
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
