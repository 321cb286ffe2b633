// The key service's host tests run as a task of their own with a copy of the initial
// credentials, a wall clock standing still at a known second, and the collector run by hand.
// Every case must give back what it took: at its end the namespace's per-user keyrings are
// dropped, the collector and the grace periods run until nothing is left, and no key and no
// allocation may remain.
#pragma once

#include <gtest/gtest.h>

#include <host_hooks.h>

#include <varnu/clocksource.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/key.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/time.h>
#include <varnu/timekeeping.h>
#include <varnu/user_namespace.h>
#include <varnu/user_record.h>
#include <varnu/wait_bit.h>
#include <varnu/workqueue.h>

#include "host_alloc.h"
#include "host_random.h"
#include "host_sched.h"

#include "../../../security/keys/internal.h"

namespace varnu {

// The wall-clock second the cases start at.
constexpr s64 KEYS_TEST_NOW = 1000000;

struct KeysTest : ::testing::Test {
    task_struct task{};
    long allocs_before = 0;
    unsigned saved_limits[5] = {};

    static void SetUpTestSuite()
    {
        static bool ready = false;
        if (!ready) {
            cred_cache_init();
            wait_bit_init();
            workqueue_host_setup();
            key_service_init();
            ready = true;
        }
    }

    void SetUp() override
    {
        timekeeping_boot_init();
        ASSERT_EQ(timekeeping_switch_source(default_clocksource()), 0);
        timespec64 now = {KEYS_TEST_NOW, 0};
        ASSERT_EQ(do_settimeofday64(&now), 0);
        ASSERT_EQ(key_now(), KEYS_TEST_NOW);

        saved_limits[0] = key_setting_maxkeys;
        saved_limits[1] = key_setting_maxbytes;
        saved_limits[2] = key_setting_root_maxkeys;
        saved_limits[3] = key_setting_root_maxbytes;
        saved_limits[4] = key_setting_gc_delay;
        collect();
        allocs_before = host::alloc_live;
        task.pid = 100;
        task.real_cred = get_cred(&initial_cred);
        task.cred = get_cred(&initial_cred);
        task.nsproxy = init_task.nsproxy;
        host_current_task = &task;
    }

    void TearDown() override
    {
        host_current_task = &init_task;
        task_creds_drop(&task);
        key_user_ns_release(&init_user_ns);
        collect();
        key_setting_maxkeys = saved_limits[0];
        key_setting_maxbytes = saved_limits[1];
        key_setting_root_maxkeys = saved_limits[2];
        key_setting_root_maxbytes = saved_limits[3];
        key_setting_gc_delay = saved_limits[4];
        host::alloc_fail_after = -1;
        EXPECT_EQ(rb_first(&key_serial_tree), nullptr) << "keys left behind";
        EXPECT_EQ(host::alloc_live, allocs_before);
    }

    // Runs the collector and the grace periods until neither has anything left to do.
    static void collect()
    {
        for (int i = 0; i < 16; i++) {
            workqueue_host_run_pending();
            rcu_barrier();
        }
    }

    // Commits a prepared copy of the current credentials with the change applied.
    template <typename F>
    static void commit_with(F change)
    {
        cred* c = prepare_creds();
        ASSERT_NE(c, nullptr);
        change(c);
        EXPECT_EQ(commit_creds(c), 0);
    }

    // Plays the user `uid` (all four uids, its per-user record) in group `gid`.
    static void become(u32 uid, u32 gid = 0)
    {
        commit_with([&](cred* c) {
            c->uid = c->euid = c->suid = c->fsuid = kuid_t{uid};
            c->gid = c->egid = c->sgid = c->fsgid = kgid_t{gid};
            user_record* u = user_record_get(kuid_t{uid});
            ASSERT_NE(u, nullptr);
            user_record_put(c->user);
            c->user = u;
        });
    }

    // A fresh anonymous session keyring for the current task: its handle (possessed).
    static key* new_session()
    {
        long serial = key_join_session(nullptr);
        EXPECT_GT(serial, 0);
        return current_cred()->session_keyring;
    }

    // A user key added to `keyring` through the create-or-update path; its key (a reference).
    static key* add_user(key* keyring, const char* desc, const char* data = "data", bool possessed = true)
    {
        key_handle* h = key_create_or_update(make_key_handle(keyring, possessed), "user", desc, data, strlen(data),
                                             KEY_PERM_DEFAULT, 0);
        EXPECT_FALSE(IS_ERR(h)) << desc << ": " << PTR_ERR(h);
        return IS_ERR(h) ? nullptr : key_handle_key(h);
    }

    static key* add_keyring(key* keyring, const char* desc)
    {
        key_handle* h = key_create_or_update(make_key_handle(keyring, true), "keyring", desc, nullptr, 0,
                                             KEY_PERM_DEFAULT, 0);
        EXPECT_FALSE(IS_ERR(h)) << desc << ": " << PTR_ERR(h);
        return IS_ERR(h) ? nullptr : key_handle_key(h);
    }

    // The key-user record of uid, without a reference (none if it has none).
    static key_user_quota* quota_of(u32 uid)
    {
        for (rb_node* n = rb_first(&key_user_tree); n; n = rb_next(n)) {
            key_user_quota* u = rb_entry(n, &key_user_quota::node);
            if (u->uid.val == uid)
                return u;
        }
        return nullptr;
    }

    // Whether a key with this serial is still known.
    static bool known(key_number_t serial)
    {
        key* k = key_find_by_serial(serial);
        if (IS_ERR(k))
            return false;
        key_put(k);
        return true;
    }
};

}  // namespace varnu
