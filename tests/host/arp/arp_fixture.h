// ARP's host fixture: routing netlink's fixture (the device core, its leak checks, the socket
// layer) with the network sysctl tree, ARP, IPv4's addresses, routes and forwarding table
// started once per run, and two registered, up Ethernet devices "aa0" and "ab0" whose drivers
// keep what they are given to send; `wire` carries those frames to the other device's receive
// path, so that a case decides when they arrive.
//
// The address code gives each device its IPv4 record (its settings and ARP parameters); each
// gets a real /24 address, whose prefix and local routes the forwarding table adds, and a case
// adds further addresses and routes through the same code. The namespace's "all" block is put
// back after every case.
#pragma once

// First: it names the lookup flag of the trie and of the rules apart.

#include "../rtnetlink/rtnl_fixture.h"
#include "../netdev/frame_wire.h"
#include "../seq_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <net/fib_rules4.h>

#include <net/arp.h>
#include <net/fib_notifier.h>
#include <net/inetdevice.h>
#include <net/net_sysctl.h>
#include <net/route.h>
#include <uapi/varnu/if_addr.h>
#include <uapi/varnu/in_route.h>
#include <varnu/byteorder.h>
#include <varnu/etherdevice.h>
#include <varnu/netdev_path.h>

namespace varnu::arptest {

// Network-order IPv4 address from its dotted parts.
constexpr u32 ip4(u8 a, u8 b, u8 c, u8 d)
{
    return cpu_to_be32(u32(a) << 24 | u32(b) << 16 | u32(c) << 8 | d);
}

// ARP, the address code, the route code and the forwarding table, once per run (inside the
// first case: buffers need the case's caches); false when one failed.
inline bool ipv4_started()
{
    static const bool started = [] {
        int err = net_sysctl_start_up();
        EXPECT_EQ(err, 0) << "network sysctl tree";
        if (!err)
            EXPECT_EQ(err = arp_init(), 0) << "ARP";
        if (!err)
            EXPECT_EQ(err = devinet_start_up(), 0) << "IPv4 addresses";
        if (!err && !blackhole_netdev)
            EXPECT_EQ(err = blackhole_netdev_init(), 0) << "blackhole device";
        if (!err)
            EXPECT_EQ(err = ipv4_route_start_up(), 0) << "routes";
        if (!err)
            EXPECT_EQ(err = fib_notifier_start(), 0) << "forwarding-table notifiers";
        if (!err)
            EXPECT_EQ(err = fib_rules_start(), 0) << "routing rules";
        if (!err)
            EXPECT_EQ(err = fib_start_up(), 0) << "forwarding table";
        if (!err) {
            net_device* lo = init_net.loopback_dev;
            rtnl_lock();
            EXPECT_EQ(err = dev_change_flags(lo, lo->flags | IFACE_UP, nullptr), 0) << "lo up";
            rtnl_unlock();
        }
        rcu_barrier();
        workqueue_host_run_pending();
        return err == 0;
    }();
    return started;
}

// `addr`/`prefix` on `dev`, inserted by the address code; the insertion's error.
inline int add_address(net_device* dev, u32 addr, int prefix = 24)
{
    in_device* in_dev = in_dev_of(dev);
    if (!in_dev)
        return -ENODEV;
    in_ifaddr* ifa = in_ifaddr_alloc();
    if (!ifa)
        return -ENOMEM;
    ifa->local = ifa->address = addr;
    ifa->prefix_length = u8(prefix);
    ifa->mask = inet_prefix_mask(prefix);
    if (prefix < 31)
        ifa->broadcast = addr | ~ifa->mask;
    in_device_get(in_dev);
    ifa->in_dev = in_dev;
    strncpy(ifa->label, dev->name, sizeof(ifa->label) - 1);
    inet_set_address_lifetime(ifa, ADDRESS_LIFETIME_INFINITE, ADDRESS_LIFETIME_INFINITE);
    rtnl_lock();
    int err = inet_address_insert(ifa, nullptr, 0, nullptr);
    rtnl_unlock();
    return err;
}

// Every address of `dev` deleted by the address code.
inline void delete_addresses(net_device* dev)
{
    in_device* in_dev = in_dev_of(dev);
    rtnl_lock();
    while (in_dev && in_dev->address_list)
        inet_address_delete(in_dev, &in_dev->address_list, 1, nullptr, 0);
    rtnl_unlock();
}

// A route to `prefix`/`len` of `type` out of `dev` (none for the types that have no device) in
// table `table`, through gateway `gw` when it is not 0; the insertion's error.
inline int add_route(u32 prefix, int len, net_device* dev, u32 table = RT_TABLE_MAIN, u8 type = RTN_UNICAST,
                     u8 scope = RT_SCOPE_LINK, u32 gw = 0, u32 priority = 0)
{
    fib_route_config cfg{};
    cfg.dst = prefix;
    cfg.dst_len = u8(len);
    cfg.type = type;
    cfg.scope = scope;
    cfg.protocol = RTPROT_BOOT;
    cfg.table = table;
    cfg.oif = dev ? dev->ifindex : 0;
    if (gw) {
        cfg.gw_family = AF_INET;
        cfg.gw.gw4 = gw;
    }
    cfg.priority = priority;
    cfg.nlflags = NLM_F_CREATE;
    cfg.info.netns = &init_net;
    nl_ext_ack ack{};
    rtnl_lock();
    fib_table* tb = fib_new_table(&init_net, table);
    int err = tb ? fib_trie_route_insert(&init_net, tb, &cfg, &ack) : -ENOBUFS;
    rtnl_unlock();
    return err;
}

// Deletes the first route to `prefix`/`len` of table `table`; the deletion's error.
inline int remove_route(u32 prefix, int len, u32 table = RT_TABLE_MAIN)
{
    fib_route_config cfg{};
    cfg.dst = prefix;
    cfg.dst_len = u8(len);
    cfg.table = table;
    cfg.info.netns = &init_net;
    nl_ext_ack ack{};
    rtnl_lock();
    int err = fib_trie_route_delete(&init_net, fib_table_by_id(&init_net, table), &cfg, &ack);
    rtnl_unlock();
    return err;
}

class ArpTest : public rtnltest::RtnlTest {
public:
    static inline std::vector<skbuff*>* sent_frames = nullptr;
    std::vector<skbuff*> sent;
    net_device* a = nullptr;
    net_device* b = nullptr;
    ipv4_conf_values saved_all{};

    static constexpr u8 MAC_A[6] = {0x02, 0, 0, 0, 0, 0xa};
    static constexpr u8 MAC_B[6] = {0x02, 0, 0, 0, 0, 0xb};
    static constexpr u8 MAC_X[6] = {0x02, 0, 0, 0, 0, 0x77};
    static constexpr u8 BCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    static constexpr u32 IP_A = ip4(10, 0, 0, 1);
    static constexpr u32 IP_B = ip4(10, 0, 0, 2);
    static constexpr u32 IP_X = ip4(10, 0, 0, 7);

    // The namespace's "all" settings block.
    static ipv4_conf_values* conf_all() { return init_net.ipv4.conf_all; }

    void SetUp() override
    {
        RtnlTest::SetUp();
        ASSERT_TRUE(ipv4_started());
        live_before = host::alloc_live;
        saved_all = *conf_all();
        sent_frames = &sent;
        drv.ops.start_xmit = [](skbuff* skb, net_device*) {
            sent_frames->push_back(skb);
            return DEV_XMIT_SENT;
        };
        a = up(ethernet(registered("aa%d"), MAC_A));
        b = up(ethernet(registered("ab%d"), MAC_B));
        ASSERT_NE(in_dev_of(a), nullptr);
        ASSERT_NE(in_dev_of(b), nullptr);
        ASSERT_EQ(add_address(a, IP_A), 0);
        ASSERT_EQ(add_address(b, IP_B), 0);
        // Deferred work of the set-up runs; what the new addresses announced is not a case's.
        rcu_barrier();
        workqueue_host_run_pending();
        for (skbuff* s : sent)
            kfree_skb(s);
        sent.clear();
    }

    void TearDown() override
    {
        for (skbuff* s : sent)
            kfree_skb(s);
        sent.clear();
        restore_all();
        // A device that goes waits for its last references (routes freed after a grace
        // period): time passes and the grace periods end while it waits.
        // A reference a failed case left (a minute of waiting) ends the run instead of hanging it.
        static int sleeps;
        sleeps = 0;
        host_schedule_timeout = [](long timeout) -> long {
            jiffies += static_cast<unsigned long>(timeout);
            rcu_barrier();
            workqueue_host_run_pending();
            if (++sleeps == 240) {
                fprintf(stderr, "a device of the case is still referenced: ending the run\n");
                std::abort();
            }
            return 0;
        };
        if (a)
            drop(a);
        if (b)
            drop(b);
        rcu_barrier();
        workqueue_host_run_pending();
        rcu_barrier();
        RtnlTest::TearDown();
    }

    // The namespace's "all" settings as they were before the case.
    void restore_all()
    {
        memcpy(conf_all()->values, saved_all.values, sizeof(saved_all.values));
        conf_all()->explicit_set = saved_all.explicit_set;
    }
    // A device's settings back to their defaults.
    static void reset_conf(net_device* dev)
    {
        ipv4_conf_values* dflt = init_net.ipv4.conf_default;
        ipv4_conf_values& c = in_dev_of(dev)->conf;
        memcpy(c.values, dflt->values, sizeof(c.values));
        c.explicit_set = dflt->explicit_set;
    }

    static net_device* ethernet(net_device* dev, const u8* mac)
    {
        dev->header_ops = &eth_header_ops;
        memcpy(dev->dev_addr, mac, 6);
        return dev;
    }

    static net_device* up(net_device* dev) { return netdevtest::open_device(dev); }

    // Forgets a case's extra device: its entries, then the device with its IPv4 record.
    void release_device(net_device* dev)
    {
        neigh_ifdown(&arp_tbl, dev);
        drop(dev);
    }
    static void set_conf(net_device* dev, int which, int value)
    {
        ipv4_conf_set(&in_dev_of(dev)->conf, which, value);
    }

    // An ARP packet of `op` from (sha, sip) to (tha, tip) in an Ethernet frame to `dst`.
    struct arp_fields {
        u16 hw_type = ARP_HW_ETHER;
        u16 proto = ARP_PROTO_IPV4;
        u8 hln = 6;
        u8 pln = 4;
        u16 op = ARP_OP_REQUEST;
        const u8* sha = MAC_X;
        u32 sip = IP_X;
        const u8* tha = nullptr;
        u32 tip = IP_B;
        const u8* dst = BCAST;
        unsigned trim = 0;  // bytes cut off the end
    };
    static std::vector<u8> frame(const arp_fields& f)
    {
        std::vector<u8> v(14);
        memcpy(v.data(), f.dst, 6);
        memcpy(v.data() + 6, f.sha, 6);
        v[12] = 0x08;
        v[13] = 0x06;
        auto put16 = [&](u16 x) {
            v.push_back(u8(x >> 8));
            v.push_back(u8(x));
        };
        auto put = [&](const void* p, unsigned n) {
            const u8* b = static_cast<const u8*>(p);
            v.insert(v.end(), b, b + n);
        };
        put16(f.hw_type);
        put16(f.proto);
        v.push_back(f.hln);
        v.push_back(f.pln);
        put16(f.op);
        static const u8 zeros[6] = {};
        put(f.sha, 6);
        put(&f.sip, 4);
        put(f.tha ? f.tha : zeros, 6);
        put(&f.tip, 4);
        v.resize(v.size() - f.trim);
        return v;
    }

    static void receive(net_device* dev, const std::vector<u8>& bytes) { netdevtest::receive_frame(dev, bytes); }

    // Delivers every frame sent so far to `to`.
    void wire(net_device* to)
    {
        for (const std::vector<u8>& bytes : netdevtest::take_frames(sent))
            receive(to, bytes);
    }

    // The frames sent so far, as bytes, and forgotten.
    std::vector<std::vector<u8>> take_sent() { return netdevtest::take_frames(sent); }

    // The entry for `ip` on `dev`: its state (0 without one) and address.
    struct entry_view {
        bool exists = false;
        u8 state = 0;
        u8 lladdr[6] = {};
    };
    static entry_view entry(net_device* dev, u32 ip)
    {
        entry_view v;
        neighbour* n = neigh_lookup(&arp_tbl, &ip, dev);
        if (!n)
            return v;
        v.exists = true;
        v.state = n->state;
        memcpy(v.lladdr, n->lladdr, 6);
        neigh_release(n);
        return v;
    }

    // One jiffy passes and the TIMER softirq runs, `n` times.
    static void tick(unsigned n = 1)
    {
        for (unsigned i = 0; i < n; i++) {
            jiffies++;
            local_bh_disable();
            timer_wheel_softirq(nullptr);
            local_bh_enable();
        }
    }

    std::string proc_text()
    {
        neigh_seq_state state{};
        state.net = &init_net;
        return test::seq_text(arp_proc_seq_ops, &state);
    }
};

// The ARP fields of a sent Ethernet frame.
struct sent_arp {
    u8 dst[6];
    u16 op;
    u8 sha[6];
    u32 sip;
    u8 tha[6];
    u32 tip;
};
inline sent_arp parse_sent(const std::vector<u8>& f)
{
    sent_arp s{};
    EXPECT_GE(f.size(), 42u);
    if (f.size() < 42)
        return s;
    memcpy(s.dst, f.data(), 6);
    s.op = u16(f[20] << 8 | f[21]);
    memcpy(s.sha, f.data() + 22, 6);
    memcpy(&s.sip, f.data() + 28, 4);
    memcpy(s.tha, f.data() + 32, 6);
    memcpy(&s.tip, f.data() + 38, 4);
    return s;
}

}  // namespace varnu::arptest
