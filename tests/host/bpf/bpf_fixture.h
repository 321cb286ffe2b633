// The fixture of the program cases: the per-CPU allocator and the system workqueue started
// once, and every case ends with as many live allocations as it began with, once the frees
// still queued have run.
#pragma once

#include <gtest/gtest.h>

#include <host_alloc.h>
#include <host_bpf_env.h>

namespace varnu {

struct bpf_alloc_balance : ::testing::Test {
    long live_before = 0;
    static void SetUpTestSuite() { host::host_bpf_env_once(); }
    void SetUp() override { live_before = host::alloc_live; }
    void TearDown() override
    {
        host::host_bpf_settle();
        EXPECT_EQ(host::alloc_live, live_before) << "allocation leaked";
    }
};

}  // namespace varnu
