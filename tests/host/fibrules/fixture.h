// The IPv4 rule and route-request cases' fixture: routing netlink with the rule engine, the
// IPv4 rule family of the initial namespace (its three default rules) and the IPv4 route
// handlers, over the real forwarding table (trie_fixture.h).
#pragma once

#include <algorithm>
#include <cstring>

#include <host_alloc.h>


#include "../rtnetlink/rtnl_fixture.h"
#include "trie_fixture.h"
#include "../../../net/netlink/af_netlink_internal.h"

#include <net/fib_rules4.h>
#include <net/fib_requests.h>
#include <net/fib_rules.h>
#include <net/af_netlink.h>
#include <net/ip_fib.h>
#include <net/rtnetlink.h>
#include <net/nexthop.h>
#include <uapi/varnu/in_route.h>

namespace varnu::fibtest {

using rtnltest::reply;
using rtnltest::request;
using rtnltest::route_socket;

inline u32 ip(u8 a, u8 b, u8 c, u8 d) { return cpu_to_be32(u32(a) << 24 | u32(b) << 16 | u32(c) << 8 | d); }

class Ipv4FibTest : public rtnltest::RtnlTest {
protected:
    std::optional<route_socket> sock;

    static void SetUpTestSuite()
    {
        RtnlTest::SetUpTestSuite();
        static const bool started = [] {
            if (fib_notifier_start() || fib_rules_start() || fib_requests_register())
                return false;
            // Routes and nexthops through "lo" need it up; it stays up for the run.
            rtnl_lock();
            int up = (init_net.loopback_dev->flags & IFACE_UP) ? 0 : dev_open(init_net.loopback_dev, nullptr);
            rtnl_unlock();
            if (up || nexthop_start_up())
                return false;
            // One set-up and removal first: what the first run sets up for good goes before
            // any case counts.
            trie_reset();
            rtnl_lock();
            int err = fib4_rules_init(&init_net);
            if (!err)
                fib4_rules_exit(&init_net);
            rtnl_unlock();
            rcu_barrier();
            trie_release();
            return err == 0;
        }();
        ASSERT_TRUE(started);
    }
    void SetUp() override
    {
        RtnlTest::SetUp();
        // The route-info hashes are made with the first route and kept for the run: one
        // route in and out before the first case counts.
        static bool warmed;
        if (!warmed) {
            warmed = true;
            trie_reset();
            ASSERT_EQ(add_route(RT_TABLE_MAIN, 0x0a000000, 8), 0);
            trie_release();
            live_before = host::alloc_live;
        }
        trie_reset();
        sock.emplace();
        s().option(NLO_EXTENDED_ACKS, 1);
        rtnl_lock();
        int err = fib4_rules_init(&init_net);
        rtnl_unlock();
        ASSERT_EQ(err, 0);
    }
    void TearDown() override
    {
        rtnl_lock();
        fib4_rules_exit(&init_net);
        rtnl_unlock();
        rcu_barrier();
        sock.reset();
        rcu_barrier();
        workqueue_host_run_pending();
        rcu_barrier();
        trie_release();
        RtnlTest::TearDown();
    }

    route_socket& s() { return *sock; }

    // The request sent again and again, its handler run with the first n allocations granted
    // and the rest refused, n = 0, 1, ..., until it goes through: the handler's error of each
    // try. The socket and the acknowledgement are allocated outside the refusal.
    static inline long grant = -1;
    static int dispatch_with_grant(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack)
    {
        host::alloc_fail_after = grant;
        int err = rtnl_dispatch_request(skb, nlh, extack);
        host::alloc_fail_after = -1;
        return err;
    }
    static void input_with_grant(skbuff* skb) { (void)netlink_rcv_skb(skb, dispatch_with_grant); }
    std::vector<int> acks_under_failure(const request& r, long most = 64)
    {
        nl_sock* k = nl_sk(rtnl_socket_of(&init_net));
        void (*input)(skbuff*) = k->netlink_rcv;
        k->netlink_rcv = input_with_grant;
        std::vector<int> out;
        for (long n = 0; n < most; n++) {
            grant = n;
            int err = ack(r);
            out.push_back(err);
            if (err == 0)
                break;
        }
        grant = -1;
        k->netlink_rcv = input;
        return out;
    }
    static bool has(const std::vector<int>& v, int e) { return std::find(v.begin(), v.end(), e) != v.end(); }
    int ack(const request& r, std::string* text = nullptr) { return s().ack_of(request(r).done(), text); }
};

}  // namespace varnu::fibtest
