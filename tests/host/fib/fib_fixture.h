// The forwarding table's host fixture: the device core's fixture plus the trie's caches and
// a table of its own per case, with helpers that build route requests and look addresses up.
// Every case ends with the table flushed and freed, so the leak check covers the trie's nodes,
// aliases and route infos.
#pragma once

#include "../netdev/netdev_fixture.h"

#include <cstring>
#include <string>
#include <vector>

#include <net/flow.h>
#include <net/ip_fib.h>
#include <net/netlink.h>
#include <uapi/varnu/netlink.h>
#include <varnu/inet_utils.h>

#include "../../../net/ipv4/fib_trie_internal.h"

namespace varnu::fibtest {

inline u32 ip(const char* s) { return in_aton(s); }

// Routes go with their devices; at the end of a case the table's own routes go at once, as
// dead routes.
inline void mark_routes_dead(fib_table* tb)
{
    fib_trie_node* tn = &tb->tb_data->kv;
    u32 key = 0;
    for (fib_trie_node* l; (l = fib_trie_leaf_next(&tn, key));) {
        for (ip_fib_alias* fa : hlist_entries(&l->leaf, &ip_fib_alias::fa_list))
            if (fa->tb_id == tb->tb_id)
                fa->fa_info->flags |= RTNH_F_DEAD;
        key = l->key + 1;
        if (!key)
            break;
    }
}

// The alias and leaf caches live for the whole run, as in the kernel.
inline void fib_caches_once()
{
    static bool started;
    if (!started) {
        fib_trie_caches_init();
        started = true;
    }
}

// What the run keeps once it is made: the route infos' hashes, grown on the first route info,
// and what "lo" gets the first time it goes up. Made inside the first case (after its caches),
// before that case's leak count starts.
inline void fib_run_state_once(long* live_before)
{
    static bool made;
    if (made)
        return;
    made = true;
    net_device* lo = init_net.loopback_dev;
    rtnl_lock();
    EXPECT_EQ(dev_open(lo, nullptr), 0) << "lo up";
    dev_close(lo);
    rtnl_unlock();
    fib_table* tb = fib_trie_table_alloc(RT_TABLE_MAIN, nullptr);
    ASSERT_NE(tb, nullptr);
    fib_route_config cfg{};
    cfg.type = RTN_UNICAST;
    cfg.scope = RT_SCOPE_HOST;
    cfg.protocol = RTPROT_BOOT;
    cfg.table = RT_TABLE_MAIN;
    cfg.oif = lo->ifindex;
    cfg.nlflags = NLM_F_CREATE;
    cfg.info.netns = &init_net;
    rtnl_lock();
    EXPECT_EQ(fib_trie_route_insert(&init_net, tb, &cfg, nullptr), 0) << "a first route info";
    mark_routes_dead(tb);
    EXPECT_EQ(fib_trie_flush_table(&init_net, tb, true), 1);
    rtnl_unlock();
    fib_trie_table_free(tb);
    rcu_barrier();
    workqueue_host_run_pending();
    *live_before = host::alloc_live;
}

// A route through "lo" of host scope: a route info that needs no gateway and no addresses.
// Routes of one prefix differ by priority or protocol.
struct route {
    const char* dst = "0.0.0.0";
    int len = 0;
    u32 priority = 0;
    u8 protocol = RTPROT_BOOT;
    u8 type = RTN_UNICAST;
    u8 tos = 0;
    u8 scope = RT_SCOPE_HOST;
    int oif = 1;
};

class FibTest : public netdevtest::NetdevTest {
protected:
    fib_table* tb = nullptr;
    nl_ext_ack ack{};

    static void SetUpTestSuite()
    {
        NetdevTest::SetUpTestSuite();
        fib_caches_once();
    }

    void SetUp() override
    {
        NetdevTest::SetUp();
        fib_run_state_once(&live_before);
        tb = fib_trie_table_alloc(RT_TABLE_MAIN, nullptr);
        ASSERT_NE(tb, nullptr);
    }

    void TearDown() override
    {
        rtnl_lock();
        mark_routes_dead(tb);
        (void)fib_trie_flush_table(&init_net, tb, true);
        rtnl_unlock();
        EXPECT_EQ(tb->tb_trie.kv.child0, nullptr) << "a full flush leaves no node";
        fib_trie_table_free(tb);
        NetdevTest::TearDown();
    }

    fib_route_config config(const route& r, u32 nlflags)
    {
        fib_route_config cfg{};
        cfg.dst = ip(r.dst);
        cfg.dst_len = u8(r.len);
        cfg.type = r.type;
        cfg.tos = r.tos;
        cfg.scope = r.scope;
        cfg.protocol = r.protocol;
        cfg.priority = r.priority;
        cfg.table = tb->tb_id;
        cfg.oif = r.oif;
        cfg.nlflags = nlflags;
        cfg.info.netns = &init_net;
        return cfg;
    }

    int insert(const route& r, u32 nlflags = NLM_F_CREATE)
    {
        fib_route_config cfg = config(r, nlflags);
        ack = {};
        rtnl_lock();
        int err = fib_trie_route_insert(&init_net, tb, &cfg, &ack);
        rtnl_unlock();
        return err;
    }

    // A delete request names what it matches on; the rest is left open.
    int remove(const route& r, u8 type = 0, u8 scope = RT_SCOPE_NOWHERE, u8 protocol = 0)
    {
        fib_route_config cfg = config(r, 0);
        cfg.type = type;
        cfg.scope = scope;
        cfg.protocol = protocol;
        ack = {};
        rtnl_lock();
        int err = fib_trie_route_delete(&init_net, tb, &cfg, &ack);
        rtnl_unlock();
        return err;
    }

    int lookup(u32 daddr, fib_result* res, u8 tos = 0, int oif = 0, u8 scope = RT_SCOPE_UNIVERSE)
    {
        ipv4_flow fl4{};
        fl4.daddr = daddr;
        fl4.tos = tos;
        fl4.oif = oif;
        fl4.scope = scope;
        *res = fib_result{};
        return fib_table_lookup(tb, &fl4, res, FIB_LOOKUP_NOREF);
    }

    // The aliases of the leaf of `dst`, in list order.
    std::vector<ip_fib_alias*> aliases_at(const char* dst)
    {
        fib_trie_node* tp;
        fib_trie_node* l = fibtrie::find_node(tb->tb_data, &tp, be32_to_cpu(ip(dst)));
        std::vector<ip_fib_alias*> out;
        if (l)
            for (ip_fib_alias* fa : hlist_entries(&l->leaf, &ip_fib_alias::fa_list))
                out.push_back(fa);
        return out;
    }
};

}  // namespace varnu::fibtest
