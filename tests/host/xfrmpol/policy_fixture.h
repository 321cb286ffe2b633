// The policy database's host fixture: a namespace record of its own per case with fresh
// policy tables, helpers that install IPv4 policies and look flows up, and a leak check at
// the end (every policy, bin, node and table is back once the tables are torn down).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include <host_alloc.h>
#include <host_hooks.h>
#include <host_pages.h>
#include <net/net_namespace.h>
#include <net/xfrm_policy.h>
#include <varnu/inet_utils.h>
#include <varnu/jiffies.h>
#include <varnu/preempt.h>
#include <varnu/rcupdate.h>
#include <varnu/skbuff.h>
#include <varnu/timer.h>

#include "../../../net/xfrm/xfrm_policy_internal.h"

namespace varnu::xfrmtest {

inline u32 ip(const char* s) { return in_aton(s); }

struct PolicyTest : ::testing::Test {
    net_namespace* net = nullptr;
    long live_before = 0;

    static void SetUpTestSuite()
    {
        static const bool started = [] {
            host::pages_boot(host::ARENA_PAGES, true);
            skbuff_caches_init();
            workqueue_host_setup();
            return policy_bin_table_init() == 0;
        }();
        ASSERT_TRUE(started);
    }

    void SetUp() override
    {
        preempt_count_set(0);
        timer_wheel_boot_init();  // the wheel's clock at the case's jiffies
        rcu_barrier();
        workqueue_host_run_pending();
        live_before = host::alloc_live;
        net = static_cast<net_namespace*>(calloc(1, sizeof(net_namespace)));
        // The association tables too: output lookups search them.
        ASSERT_EQ(xfrm_state_init(net), 0);
        ASSERT_EQ(policy_tables_init(net), 0);
        net->xfrm.sysctl_larval_drop = 1;
    }

    void TearDown() override
    {
        settle();
        policy_tables_fini(net);
        xfrm_state_fini(net);
        xfrm_flush_gc();
        settle();
        for (u8 dir = 0; dir < XFRM_POLICY_MAX; dir++)
            EXPECT_EQ(net->xfrm.bin_count[dir], 0u) << "bins left in direction " << int(dir);
        free(net);
        EXPECT_EQ(host::alloc_live, live_before) << "policies, bins, nodes or tables leaked";
    }

    static void settle()
    {
        rcu_barrier();
        workqueue_host_run_pending();
        rcu_barrier();
    }

    // The timer softirq after `n` jiffies (the wheel may fire a timer one granularity late).
    static void run_timers(unsigned n)
    {
        jiffies += n;
        preempt_count_set(preempt_count() + SOFTIRQ_OFFSET);
        timer_wheel_softirq(nullptr);
        preempt_count_set(preempt_count() - SOFTIRQ_OFFSET);
    }

    xfrm_policy* make(const char* d, u8 dl, const char* s, u8 sl, u32 prio, u8 action = XFRM_POLICY_ALLOW)
    {
        return make_words(ip(d), dl, ip(s), sl, prio, action);
    }

    // The same with the addresses as network-order words.
    xfrm_policy* make_words(u32 d, u8 dl, u32 s, u8 sl, u32 prio, u8 action = XFRM_POLICY_ALLOW)
    {
        xfrm_policy* p = xfrm_policy_alloc(net, GFP_KERNEL);
        EXPECT_NE(p, nullptr);
        if (!p)
            return nullptr;
        p->family = 2;
        p->selector.family = 2;
        p->selector.daddr.a4 = d;
        p->selector.saddr.a4 = s;
        p->selector.prefixlen_d = dl;
        p->selector.prefixlen_s = sl;
        p->priority = prio;
        p->action = action;
        return p;
    }

    // Installs a policy; the database's reference keeps it while it is linked. Null when the
    // insertion failed (its error in *err).
    xfrm_policy* add(const char* d, u8 dl, const char* s, u8 sl, u32 prio, u8 dir = XFRM_POLICY_OUT,
                     bool excl = false, int* err = nullptr, u8 action = XFRM_POLICY_ALLOW)
    {
        xfrm_policy* p = make(d, dl, s, sl, prio, action);
        int e = xfrm_policy_insert(dir, p, excl);
        if (err)
            *err = e;
        if (e) {
            p->walk.dead = 1;
            xfrm_pol_put(p);
            return nullptr;
        }
        xfrm_pol_put(p);
        return p;
    }

    static ipv4_flow flow(const char* d, const char* s, u8 proto = 0, u16 sport = 0, u16 dport = 0, u32 mark = 0)
    {
        ipv4_flow fl{};
        fl.daddr = ip(d);
        fl.saddr = ip(s);
        fl.protocol = proto;
        fl.sport = sport;
        fl.dport = dport;
        fl.mark = mark;
        return fl;
    }

    // The policy a flow finds (its reference dropped at once: only its identity is compared).
    xfrm_policy* find(const char* d, const char* s, u8 dir = XFRM_POLICY_OUT)
    {
        ipv4_flow fl = flow(d, s);
        xfrm_policy* p = policy_flow_lookup(net, XFRM_POLICY_TYPE_MAIN, xfrm_flow_of(&fl), 2, dir, 0);
        EXPECT_FALSE(IS_ERR(p));
        if (p && !IS_ERR(p))
            xfrm_pol_put(p);
        return p;
    }
};

}  // namespace varnu::xfrmtest
