// Pid tests: fake tasks whose signal record is a plain array of the four records, and a child
// namespace one level below the initial one.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <host_alloc.h>
#include <host_hooks.h>
#include <host_sched.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/idr.h>
#include <varnu/pid.h>
#include <varnu/radix-tree.h>
#include <varnu/signal.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/workqueue.h>

namespace varnu::pid_test {

// A task with a signal record of its own, whose pid slots the tests set.
struct fake_task {
    task_struct t{};
    signal_record sig{};
    pid* (&sig_pids)[PIDTYPE_MAX] = sig.pids;
    fake_task()
    {
        refcount_set(&t.usage, 1);
        t.signal = &sig;
        for (hlist_link& l : t.pid_links)
            hlist_link_init(&l);
    }
};

// The limits as the boot step left them.
inline int boot_pid_max;
inline int boot_pid_min_limit;

struct pid_fixture : ::testing::Test {
    long live_before = 0;
    pid_namespace child{};

    static void SetUpTestSuite()
    {
        // Out-of-range settings before the boot step, which clamps them.
        static bool booted = [] {
            radix_tree_cache_init();
            pid_max = 99999;
            pid_min_limit = 3;
            pid_boot_init();
            boot_pid_max = pid_max;
            boot_pid_min_limit = pid_min_limit;
            pid_min_limit = PID_RESERVED + 1;
            return true;
        }();
        (void)booted;
    }

    // Tops up the id maps' node reserve, so that allocation counts compare like with like.
    static void fill_node_reserve()
    {
        idr_preload(GFP_KERNEL);
        idr_preload_end();
    }

    void SetUp() override
    {

        ::varnu::workqueue_host_setup();
        rcu_barrier();
        fill_node_reserve();
        live_before = host::alloc_live;
        pid_max = PID_MAX_DEFAULT;
        init_pid_ns.idr.next = 0;

        static kmem_cache* level1_cache =
            kmem_cache_create("pid_2", sizeof(pid) + sizeof(upid), 0, SLAB_HWCACHE_ALIGN, nullptr);
        refcount_set(&child.count, 1);
        idr_init(&child.idr);
        child.pid_in_use = PIDNS_ADDING;
        child.pid_cache = level1_cache;
        child.level = 1;
        child.parent = &init_pid_ns;
        INIT_WORK(&child.proc_work, pid_ns_proc_release);
    }

    void TearDown() override
    {
        rcu_barrier();
        workqueue_host_run_pending();
        EXPECT_EQ(init_pid_ns.pid_in_use, PIDNS_ADDING);
        EXPECT_TRUE(idr_is_empty(&init_pid_ns.idr));
        EXPECT_TRUE(idr_is_empty(&child.idr));
        fill_node_reserve();
        EXPECT_EQ(host::alloc_live, live_before);
        idr_destroy(&child.idr);
    }

    pid* alloc(pid_namespace* ns)
    {
        pid* p = pid_alloc_levels(ns);
        EXPECT_FALSE(IS_ERR(p)) << PTR_ERR(p);
        return IS_ERR(p) ? nullptr : p;
    }
};

}  // namespace varnu::pid_test
