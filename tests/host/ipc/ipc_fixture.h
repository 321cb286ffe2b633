// The System V tests run in an IPC namespace record of their own, set up as a new namespace's
// is (without its mqueue instance), installed in a copy of the boot task's namespace set for
// the case and torn down at its end the way the last reference does it: every object goes,
// the key tables and index maps are destroyed, and every allocation comes back.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include <host_alloc.h>
#include <host_cred.h>
#include <host_hooks.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/ipc.h>
#include <varnu/ipc_namespace.h>
#include <varnu/nsproxy.h>
#include <varnu/radix-tree.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/user_namespace.h>
#include <varnu/workqueue.h>

namespace varnu::ipc_test {

struct IpcTest : ::testing::Test {
    ipc_namespace ns{};
    nsproxy set{};
    nsproxy* saved_set = nullptr;
    long allocs_before = 0;
    int saved_limit = ipc_index_limit, saved_shift = ipc_seq_shift, saved_cycle = ipc_index_min_cycle;

    static void SetUpTestSuite()
    {
        // The index maps' nodes come from the radix tree's cache.
        static bool ready;
        if (!ready) {
            radix_tree_cache_init();
            ready = true;
        }
    }

    void SetUp() override
    {
        // The key tables resize from the system workqueue, which the host runs on demand.
        workqueue_host_setup();
        // The index maps preload nodes into a reserve that stays between calls: filled before
        // the count is taken.
        idr_preload(GFP_KERNEL);
        idr_preload_end();
        rcu_barrier();
        allocs_before = host::alloc_live;
        refcount_set(&ns.count, 1);
        ns.user_ns = &init_user_ns;
        sem_ns_init(&ns);
        msg_ns_init(&ns);
        set = init_nsproxy;
        set.ipc_ns = &ns;
        saved_set = current->nsproxy;
        current->nsproxy = &set;
    }

    void TearDown() override
    {
        sem_exit_undo(current);
        current->nsproxy = saved_set;
        sem_ns_exit(&ns);
        msg_ns_exit(&ns);
        ipc_index_limit = saved_limit;
        ipc_seq_shift = saved_shift;
        ipc_index_min_cycle = saved_cycle;
        workqueue_host_run_pending();
        rcu_barrier();
        EXPECT_EQ(host::alloc_live, allocs_before) << "allocations leaked";
    }
};

}  // namespace varnu::ipc_test
