// The credentials tests run as a task of their own, so that committing, overriding and
// dropping credentials never touches the boot task's, and so that every test can check that
// it gave back what it took: references on the initial credentials and the root user, and
// every allocation, once the grace periods have passed.
#pragma once

#include <gtest/gtest.h>

#include <varnu/cred.h>
#include <varnu/mm_region.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/user_namespace.h>
#include <varnu/user_record.h>

#include "host_alloc.h"
#include "host_sched.h"

namespace varnu {

// The task capget finds by pid (the pid subsystem's lookup stands in here).

struct CredTest : ::testing::Test {
    task_struct task{};
    long allocs_before = 0;
    int initial_usage_before = 0;
    int root_count_before = 0;
    int root_processes_before = 0;

    static void SetUpTestSuite()
    {
        static bool ready = false;
        if (!ready) {
            cred_cache_init();
            ready = true;
        }
    }

    void SetUp() override
    {
        initial_usage_before = atomic_read(&initial_cred.usage);
        root_count_before = atomic_read(&root_user_record.count);
        root_processes_before = atomic_read(&root_user_record.processes);
        allocs_before = host::alloc_live;
        task.pid = 100;
        task.real_cred = get_cred(&initial_cred);
        task.cred = get_cred(&initial_cred);
        host_current_task = &task;
    }

    void TearDown() override
    {
        host_current_task = &init_task;
        task_creds_drop(&task);
        rcu_barrier();
        host::alloc_fail_after = -1;
        EXPECT_EQ(atomic_read(&initial_cred.usage), initial_usage_before);
        EXPECT_EQ(atomic_read(&root_user_record.count), root_count_before);
        EXPECT_EQ(atomic_read(&root_user_record.processes), root_processes_before);
        EXPECT_EQ(host::alloc_live, allocs_before);
    }

    // A prepared copy of the current credentials with the given change committed.
    template <typename F>
    void commit_with(F change)
    {
        cred* c = prepare_creds();
        ASSERT_NE(c, nullptr);
        change(c);
        EXPECT_EQ(commit_creds(c), 0);
    }
};

}  // namespace varnu
