// The IPv6 route code's host fixture: routing netlink, the FIB notifier, the IPv6 settings,
// the neighbour table and the route code started once for the run (the route code's per-namespace state in the initial namespace),
// entries built by hand with a gateway-less or gateway nexthop, a ROUTE socket with extended
// acks, and at the end of every case a sweep that removes every entry, so that the leak check
// covers nodes and entries.
#pragma once

#include "../rtnetlink/rtnl_fixture.h"

#include <host_alloc.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <net/fib_notifier.h>
#include <net/fib_rules.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/addrconf.h>
#include <net/if_inet6.h>
#include <net/net_namespace.h>
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <net/net_sysctl.h>
#include <uapi/varnu/in_route.h>
#include <varnu/inet_utils.h>
#include <varnu/slab.h>

namespace varnu::fib6test {

using rtnltest::reply;
using rtnltest::request;
using rtnltest::route_socket;

inline in6_addr a6(const char* s)
{
    in6_addr a{};
    EXPECT_EQ(in6_pton(s, -1, a.s6_addr, -1, nullptr), 1) << s;
    return a;
}

inline std::string str6(const in6_addr& a)
{
    // Full form, eight groups: enough to name a prefix and to parse back.
    char buf[48];
    snprintf(buf, sizeof(buf), "%x:%x:%x:%x:%x:%x:%x:%x", a.s6_addr[0] << 8 | a.s6_addr[1],
             a.s6_addr[2] << 8 | a.s6_addr[3], a.s6_addr[4] << 8 | a.s6_addr[5], a.s6_addr[6] << 8 | a.s6_addr[7],
             a.s6_addr[8] << 8 | a.s6_addr[9], a.s6_addr[10] << 8 | a.s6_addr[11],
             a.s6_addr[12] << 8 | a.s6_addr[13], a.s6_addr[14] << 8 | a.s6_addr[15]);
    return buf;
}

// An entry to build: destination and source prefixes, metric, gateway (none when empty),
// route flags, expiry in ticks from now (0: none).
struct entry_spec {
    const char* dst = "::";
    int dst_len = 0;
    u32 metric = 1024;
    const char* gw = nullptr;
    u32 flags = RTF_UP;
    const char* src = "::";
    int src_len = 0;
    unsigned long expires_in = 0;
    int weight = 1;
};

class Fib6Test : public rtnltest::RtnlTest {
protected:
    fib6_net_state* st = nullptr;

    std::optional<route_socket> sock;

    void SetUp() override
    {
        RtnlTest::SetUp();
        // Started inside the first case (the buffer caches are up by now), before its count.
        static const bool started = [] {
            if (fib_notifier_start() || fib_rules_start() || blackhole_netdev_init())
                return false;
            // What routes need of the rest of IPv6: the per-device settings (devices get their
            // IPv6 record) and the neighbour table. The family's whole start-up also opens the
            // ICMPv6 control socket, which needs raw sockets.
            int err = net_sysctl_start_up();
            EXPECT_EQ(err, 0) << "network sysctl tree";
            if (!err)
                EXPECT_EQ(err = register_pernet_subsys(&addrconf_conf_pernet_ops), 0) << "IPv6 settings";
            // "lo" up for good: what its first opening keeps goes before any case counts.
            rtnl_lock();
            if (!err && !(init_net.loopback_dev->flags & IFACE_UP))
                err = dev_open(init_net.loopback_dev, nullptr);
            rtnl_unlock();
            if (!err) {
                neigh_table_init(NEIGH_ND_TABLE, &nd_tbl);
                EXPECT_EQ(err = ip6_route_init(), 0) << "route code";
            }
            rcu_barrier();
            workqueue_host_run_pending();
            return err == 0;
        }();
        ASSERT_TRUE(started);
        live_before = host::alloc_live;
        st = fib6_net(&init_net);
        atomic_set(&init_net.ipv6.fib6_sernum, 1);
        sock.emplace();
        sock->option(NLO_EXTENDED_ACKS, 1);
    }

    void TearDown() override
    {
        sock.reset();
        // Rules a case added, and the switch to rule-driven lookups, go with it.
        if (st->fib6_has_custom_rules) {
            fib6_rules_net_exit(&init_net);
            EXPECT_EQ(fib6_rules_net_init(&init_net), 0);
        }
        flush_all();
        take_ipv6_records();
        delete_links();
        rcu_barrier();
        workqueue_host_run_pending();
        // Tables other than main and local were made by the case.
        for (unsigned h = 0; h < FIB6_TABLE_HASHSZ; h++) {
            hlist_link* n = st->fib_table_hash[h].first;
            while (n) {
                fib6_route_table* tb = container_of(n, &fib6_route_table::tb6_hlist);
                n = n->next;
                if (tb != st->fib6_main_tbl && tb != st->fib6_local_tbl) {
                    hlist_unlink_rcu(&tb->tb6_hlist);
                    kfree(tb);
                }
            }
        }
        del_timer(&st->ip6_fib_timer);
        EXPECT_EQ(st->rt6_stats->fib_nodes, 0u) << "every node went with its routes";
        EXPECT_EQ(st->rt6_stats->fib_route_nodes, 0u);
        EXPECT_EQ(st->rt6_stats->fib_rt_entries, 0u);
        memset(st->rt6_stats, 0, sizeof(*st->rt6_stats));
        rcu_barrier();
        RtnlTest::TearDown();
    }

    static int remove_every(fib6_info*, void*) { return -1; }
    void flush_all()
    {
        rtnl_lock();
        fib6_sweep_all_tables_quiet(&init_net, remove_every, nullptr);
        rtnl_unlock();
        // Entries go after a grace period, the route records they cached after one more; a
        // record made for one lookup (a redirect's) holds its entry for a grace period before.
        rcu_barrier();
        rcu_barrier();
        rcu_barrier();
    }

    fib6_info* build(const entry_spec& e, u32 table = RT6_TABLE_MAIN)
    {
        fib6_info* f6i = fib6_info_new(GFP_KERNEL, true);
        EXPECT_NE(f6i, nullptr);
        f6i->fib6_table = fib6_new_table(&init_net, table);
        f6i->fib6_dst.addr = a6(e.dst);
        f6i->fib6_dst.plen = e.dst_len;
        f6i->fib6_src.addr = a6(e.src);
        f6i->fib6_src.plen = e.src_len;
        f6i->fib6_metric = e.metric;
        f6i->fib6_flags = e.flags;
        f6i->fib6_type = RTN_UNICAST;
        f6i->fib6_protocol = RTPROT_BOOT;
        if (e.expires_in) {
            f6i->fib6_flags |= RTF_EXPIRES;
            f6i->expires = jiffies + e.expires_in;
        }
        fib_path_common* nhc = &f6i->fib6_nh[0].nh_common;
        nhc->family = AF_INET6;
        nhc->weight = e.weight;
        if (e.gw) {
            nhc->gw_family = AF_INET6;
            in6_addr g = a6(e.gw);
            memcpy(nhc->gw.ipv6, g.s6_addr, 16);
        }
        return f6i;
    }

    // Inserts (the builder's reference dropped); `nlflags` as a request's when non-zero.
    int insert(fib6_info* f6i, u16 nlflags = 0, bool quiet = true)
    {
        nlmsg_header nlh{};
        nlh.msg_type = RTM_NEWROUTE;
        nlh.msg_flags = nlflags;
        fib6_request_info info{};
        info.nlh = nlflags ? &nlh : nullptr;
        info.nl_net = &init_net;
        info.skip_notify = quiet;
        rtnl_lock();
        int err = fib6_insert_locked(f6i, &info, nullptr);
        rtnl_unlock();
        fib6_info_release(f6i);
        return err;
    }
    int add(const entry_spec& e, u16 nlflags = 0) { return insert(build(e), nlflags); }

    int remove(fib6_info* f6i)
    {
        fib6_request_info info{};
        info.nl_net = &init_net;
        info.skip_notify = 1;
        rtnl_lock();
        int err = fib6_remove_locked(f6i, &info);
        rtnl_unlock();
        return err;
    }

    // A simeth end, up, with its IPv6 record.
    net_device* up_device(const char* name)
    {
        new_simeth(*sock, name);
        net_device* dev = dev_named(name);
        EXPECT_NE(dev, nullptr);
        rtnl_lock();
        EXPECT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
        give_ipv6_record(dev);
        return dev;
    }

    // The IPv6 record a device would get from address configuration, reduced to what routes
    // read (settings, MTU, references); the case holds one reference and takes the record
    // back at its end.
    std::vector<std::unique_ptr<inet6_dev>> records;
    void give_ipv6_record(net_device* dev)
    {
        if (dev->ip6_state)
            return;
        auto idev = std::make_unique<inet6_dev>();
        idev->net_dev = dev;
        idev->conf = *init_net.ipv6.conf_default;
        idev->conf.mtu = int(dev->mtu);
        atomic_set(&idev->refs, 1);
        dev->ip6_state = idev.get();
        records.push_back(std::move(idev));
    }
    void take_ipv6_records()
    {
        for (auto& idev : records) {
            EXPECT_EQ(atomic_read(&idev->refs), 1) << "routes let go of " << idev->net_dev->name << "'s record";
            idev->net_dev->ip6_state = nullptr;
        }
        records.clear();
    }

    // A route request: header fields, then attributes added by the caller.
    static request route_request(u16 type, u16 flags, u8 dst_len, u8 rtm_type = RTN_UNICAST, u8 table = 0)
    {
        rt_route_header rtm{};
        rtm.family = AF_INET6;
        rtm.dst_len = dst_len;
        rtm.table = table;
        rtm.protocol = RTPROT_BOOT;
        rtm.type = rtm_type;
        return request(type, u16(flags | NLM_F_ACK), &rtm, sizeof(rtm));
    }

    fib6_node* root(u32 table = RT6_TABLE_MAIN) { return &fib6_get_table(&init_net, table)->tb6_root; }

    // The entry a longest-prefix match stops at (its node's leaf), null for the reject entry.
    fib6_info* match(const char* dst, const char* src = nullptr, u32 table = RT6_TABLE_MAIN)
    {
        in6_addr d = a6(dst);
        in6_addr s = src ? a6(src) : in6_addr{};
        fib6_node* fn = fib6_tree_match(root(table), &d, src ? &s : nullptr);
        fib6_info* leaf = fn->leaf;
        return leaf == st->fib6_reject_entry ? nullptr : leaf;
    }

    fib6_node* exact(const char* dst, int len, u32 table = RT6_TABLE_MAIN)
    {
        in6_addr d = a6(dst);
        return fib6_tree_find_exact(root(table), &d, len, nullptr, 0, true);
    }

    // The entries of the node for exactly (dst, len), in list order.
    std::vector<fib6_info*> entries_at(const char* dst, int len)
    {
        std::vector<fib6_info*> out;
        if (fib6_node* fn = exact(dst, len))
            for (fib6_info* f = fn->leaf; f; f = f->fib6_next)
                out.push_back(f);
        return out;
    }
};

}  // namespace varnu::fib6test
