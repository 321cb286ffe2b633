// The fixture of the suites over the radix-tree node cache (XArray, radix tree, IDR/IDA):
// every test starts with the cache set up and no queued RCU frees, and must end having given
// every node back, with the preload reserve drained and the failure knob off.
#pragma once

#include <gtest/gtest.h>

#include <host_alloc.h>
#include <varnu/radix-tree.h>
#include <varnu/rcupdate.h>

class NodeCacheTest : public ::testing::Test {
protected:
    long live_before = 0;
    void SetUp() override
    {
        varnu::radix_tree_cache_init();
        varnu::rcu_barrier();
        live_before = varnu::host::alloc_live;
    }
    void TearDown() override
    {
        varnu::host::alloc_fail_after = -1;
        varnu::radix_tree_cpu_dead(0);
        varnu::rcu_barrier();
        EXPECT_EQ(varnu::host::alloc_live, live_before) << "nodes leaked";
    }
};
