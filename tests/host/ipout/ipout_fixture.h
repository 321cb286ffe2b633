// The output path, forwarding and ICMP on one Ethernet device of the initial namespace,
// registered with the device core (a loopback device beside it) and given its IPv4 state by the
// address code: hand-made routes whose output operations either run the real output path or
// record what leaves, output routes from the route code over the real forwarding table (started
// once) holding the routes of 10.0.0.1/24, added on the device through the address code, and a
// default route through 10.0.0.254, an ARP table that records what reaches it, and helpers that
// build and parse IPv4 and ICMP packets. Every ICMP message the stack sends is captured at the
// neighbour as the bytes from the IPv4 header on, with the neighbour's key.
#pragma once


#include "../neigh/neigh_fixture.h"
#include "../../../fs/proc/internal.h"

#include <host_sysfs.h>
#include <varnu/device.h>

#include <net/fib_rules4.h>
#include <net/fib_notifier.h>

#include <net/arp.h>
#include <net/icmp.h>
#include <net/inetdevice.h>
#include <net/inetpeer.h>
#include <net/net_sysctl.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/ip_output.h>
#include <net/protocol.h>
#include <net/route.h>
#include <uapi/varnu/if_addr.h>
#include <uapi/varnu/in_route.h>
#include <varnu/errno.h>
#include <varnu/netdev_path.h>
#include <varnu/slab.h>

namespace ipouttest {

using namespace varnu;
using bytes = std::vector<u8>;

constexpr u32 addr(u8 a, u8 b, u8 c, u8 d) { return cpu_to_be32(u32(a) << 24 | u32(b) << 16 | u32(c) << 8 | d); }

// An IPv4 packet with a valid header checksum; `payload` follows the 20-byte header.
inline bytes ipv4_packet(u32 saddr, u32 daddr, u8 protocol, u8 ttl, bool df, const bytes& payload, u8 tos = 0)
{
    bytes p(20 + payload.size());
    p[0] = 0x45;
    p[1] = tos;
    put_unaligned_be16(u16(p.size()), &p[2]);
    put_unaligned_be16(0x1234, &p[4]);
    put_unaligned_be16(df ? IP_DF : 0, &p[6]);
    p[8] = ttl;
    p[9] = protocol;
    memcpy(&p[12], &saddr, 4);
    memcpy(&p[16], &daddr, 4);
    if (!payload.empty())
        memcpy(&p[20], payload.data(), payload.size());
    ip_send_check(p.data());
    return p;
}

// An ICMP message with a valid checksum.
inline bytes icmp_message(u8 type, u8 code, u32 rest, const bytes& body)
{
    bytes m(8 + body.size());
    m[0] = type;
    m[1] = code;
    put_unaligned_be32(rest, &m[4]);
    if (!body.empty())
        memcpy(&m[8], body.data(), body.size());
    u16 sum = csum_fold(csum_partial(m.data(), m.size(), 0));
    put_unaligned_be16(sum, &m[2]);
    return m;
}

inline bool checksum_ok(const u8* p, size_t len) { return csum_fold(csum_partial(p, len, 0)) == 0; }

// A sent ICMP message taken apart.
struct sent_icmp {
    bytes raw;  // from the IPv4 header on
    u32 via;    // the neighbour it was handed to
    const ipv4_hdr* ip() const { return reinterpret_cast<const ipv4_hdr*>(raw.data()); }
    unsigned ihl() const { return ip()->ihl() * 4; }
    u8 type() const { return raw[ihl()]; }
    u8 code() const { return raw[ihl() + 1]; }
    u32 rest() const { return get_unaligned_be32(&raw[ihl() + 4]); }
    bytes body() const { return bytes(raw.begin() + ihl() + 8, raw.end()); }
    bool checksums_ok() const
    {
        return checksum_ok(raw.data(), ihl()) && checksum_ok(raw.data() + ihl(), raw.size() - ihl()) &&
               get_unaligned_be16(&raw[2]) == raw.size();
    }
};

struct reached_neighbour {
    u32 key;
    bytes raw;  // from the data start on
};

struct test_route {
    ipv4_route rt{};
};

struct Fixture : neightest::NetTest {
    // The routes and the recorders the stand-ins and the output operations reach.
    static Fixture*& current_ptr()
    {
        static Fixture* f;
        return f;
    }
    static Fixture& current() { return *current_ptr(); }

    u32 local_addr = addr(10, 0, 0, 1);
    u32 broadcast_addr = addr(10, 0, 0, 255);
    unsigned route_mtu = 1500;
    dst_family_ops ops{};
    test_route fwd, local_in;
    in_ifaddr* ifa = nullptr;  // 10.0.0.1/24 on the device
    inet_peer_base peer_base{};
    std::vector<sent_icmp> icmp_out;
    std::vector<bytes> forwarded;
    std::vector<reached_neighbour> at_neighbour;
    neigh_table& arp = arp_tbl;
    in_device* in_dev = nullptr;
    ipv4_conf_values conf_all{};
    ipv4_conf_values* saved_conf_all = nullptr;

    static unsigned route_path_mtu(const dst*) { return current().route_mtu; }
    static int capture_forwarded(net_namespace*, sock*, skbuff* skb)
    {
        current().forwarded.push_back(bytes(skb->data, skb->tail));
        kfree_skb(skb);
        return 0;
    }
    static int capture_neighbour(neighbour* n, skbuff* skb)
    {
        u32 k;
        memcpy(&k, n->key, 4);
        bytes raw(skb->data, skb->tail);
        if (raw.size() >= 20 && raw[9] == 1)
            current().icmp_out.push_back({raw, k});
        else
            current().at_neighbour.push_back({k, raw});
        kfree_skb(skb);
        return 0;
    }
    static int arp_constructor(neighbour* n)
    {
        n->output_fn = capture_neighbour;
        return 0;
    }

    void init_route(test_route& r, int (*output)(net_namespace*, sock*, skbuff*), u32 flags, bool input)
    {
        r.rt.dst.netdev = dev;
        r.rt.dst.family_ops = &ops;
        r.rt.dst.output_fn = output;
        atomic_set(&r.rt.dst.refcnt, 1);
        r.rt.route_flags = flags;
        r.rt.route_type = (flags & ROUTE_F_LOCAL) ? RTN_LOCAL : RTN_UNICAST;
        r.rt.is_input = input;
    }

    void SetUp() override
    {
        NetTest::SetUp();
        // Identification and peers as start-up leaves them, once: their tables outlive a case.
        long before_tables = host::alloc_live;
        static bool peers_ready = [] {
            // The device core, which the device is registered with (routes name it by index).
            host_sysfs_setup();
            device_model_init();
            if (net_ns_init() || net_defaults_start() || netdev_core_init() || loopback_register_ops())
                return false;
            return inet_initpeers() == 0 && ip_idents_alloc() == 0;
        }();
        ASSERT_TRUE(peers_ready);
        live_before += host::alloc_live - before_tables;
        net_dev_path_init();  // the receive backlogs that unregistering flushes
        current_ptr() = this;
        ops.family = 2;
        ops.path_mtu = route_path_mtu;
        init_route(fwd, capture_forwarded, 0, true);
        init_route(local_in, capture_forwarded, ROUTE_F_LOCAL, true);
        ipv4_dst_ops.entry_cache = kmem_cache_create("ipout_dst_cache", sizeof(ipv4_route), 0, 0, nullptr);
        ASSERT_NE(ipv4_dst_ops.entry_cache, nullptr);

        arp = neigh_table{};
        arp.family = 2;
        arp.key_len = 4;
        arp.protocol = cpu_to_be16(0x0800);
        arp.hash = neightest::test_hash;
        arp.key_equal = neightest::test_key_equal;
        arp.constructor = arp_constructor;
        arp.id = "ipout_arp";
        const int defaults[NEIGH_VAR_COUNT] = {3, 3, 0, 0, 250, 7500, 1250, 15000, 180224, 64, 250, 200, 250};
        memcpy(arp.params.values, defaults, sizeof(defaults));
        arp.gc_interval = 7500;
        arp.gc_thresh1 = 128;
        arp.gc_thresh2 = 512;
        arp.gc_thresh3 = 1024;
        neigh_table_init(NEIGH_ARP_TABLE, &arp);

        memset(init_net.ipv4.ip_counters, 0, sizeof(init_net.ipv4.ip_counters));
        ASSERT_EQ(icmp_net_init(&init_net), 0);
        inet_peer_base_init(&peer_base);
        init_net.ipv4.peers = &peer_base;
        icmp_global.credit = u32(sysctl_icmp_msgs_burst);
        icmp_global.stamp = u32(jiffies);

        // The forwarding table, once: its caches and the namespace's tables outlive a case.
        before_tables = host::alloc_live;
        int err = 0;
        static bool fib_ready = [] {
            // The namespace's /proc/net directory, where the table shows its routes.
            proc_caches_init();
            if (!init_net.proc_net)
                EXPECT_EQ(proc_net_namespace_init(&init_net), 0) << "/proc/net";
            int a = fib_notifier_start(), b = fib_rules_start(), c = fib_start_up();
            EXPECT_EQ(a, 0) << "notifiers";
            EXPECT_EQ(b, 0) << "rules";
            EXPECT_EQ(c, 0) << "forwarding table";
            // The address code: devices get their IPv4 state when registered.
            int d = net_sysctl_start_up();
            EXPECT_EQ(d, 0) << "network sysctl tree";
            int e = d ? d : devinet_start_up();
            EXPECT_EQ(e, 0) << "IPv4 addresses";
            // The main and local tables stay for the run once made.
            rtnl_lock();
            bool tables = fib_new_table(&init_net, RT_TABLE_MAIN) && fib_new_table(&init_net, RT_TABLE_LOCAL);
            rtnl_unlock();
            EXPECT_TRUE(tables) << "main and local tables";
            return a == 0 && b == 0 && c == 0 && e == 0 && tables;
        }();
        ASSERT_TRUE(fib_ready);
        live_before += host::alloc_live - before_tables;
        // The case's own "all" block, after the start-up that made the namespace's.
        saved_conf_all = init_net.ipv4.conf_all;
        init_net.ipv4.conf_all = &conf_all;
        // The device registered (routes name it by index) and up; 10.0.0.1/24 on it: its
        // local, prefix and broadcast routes.
        static const netdev_driver_ops no_driver{};  // nothing reaches the driver: packets stop at the neighbour
        dev->ops = &no_driver;
        rtnl_lock();
        err = register_netdevice(dev);
        rtnl_unlock();
        ASSERT_EQ(err, 0);
        registered = true;
        in_dev = dev->ip_state;
        ASSERT_NE(in_dev, nullptr) << "registering gives the device its IPv4 state";
        ipv4_conf_set(&in_dev->conf, IPV4_CONF_SEND_REDIRECTS, 0);  // enable_redirects() turns them on
        dev->flags |= IFACE_UP;
        ifa = in_ifaddr_alloc();
        ASSERT_NE(ifa, nullptr);
        ifa->local = ifa->address = local_addr;
        ifa->prefix_length = 24;
        ifa->mask = inet_prefix_mask(24);
        ifa->broadcast = broadcast_addr;
        ifa->scope = RT_SCOPE_UNIVERSE;
        in_device_get(in_dev);
        ifa->in_dev = in_dev;
        (void)strscpy(ifa->label, dev->name, sizeof(ifa->label));
        inet_set_address_lifetime(ifa, ADDRESS_LIFETIME_INFINITE, ADDRESS_LIFETIME_INFINITE);
        rtnl_lock();
        err = inet_address_insert(ifa, nullptr, 0, nullptr);
        rtnl_unlock();
        ASSERT_EQ(err, 0);
        fib_result res{};
        ASSERT_EQ(route_lookup(addr(10, 0, 0, 2), &res), 0) << "the prefix route";
        ASSERT_EQ(res.type, RTN_UNICAST);
        // Everything else through the router at 10.0.0.254.
        ASSERT_EQ(default_route(RTM_NEWROUTE), 0);
        res = {};
        ASSERT_EQ(route_lookup(addr(8, 8, 8, 8), &res), 0) << "the default route";
        path_nhc = res.nhc;
    }

    static constexpr u32 ROUTER = addr(10, 0, 0, 254);
    // Adds or removes the default route through ROUTER in the main table.
    int default_route(int cmd)
    {
        fib_route_config cfg{};
        cfg.protocol = RTPROT_BOOT;
        cfg.type = RTN_UNICAST;
        cfg.scope = RT_SCOPE_UNIVERSE;
        cfg.gw_family = 2;
        cfg.gw.gw4 = ROUTER;
        cfg.oif = dev->ifindex;
        cfg.table = RT_TABLE_MAIN;
        cfg.nlflags = NLM_F_CREATE;
        cfg.info.netns = &init_net;
        rtnl_lock();
        fib_table* tb = fib_new_table(&init_net, RT_TABLE_MAIN);
        int err = !tb                     ? -ENOMEM
                  : cmd == RTM_NEWROUTE ? fib_trie_route_insert(&init_net, tb, &cfg, nullptr)
                                        : fib_trie_route_delete(&init_net, tb, &cfg, nullptr);
        rtnl_unlock();
        return err;
    }

    fib_path_common* path_nhc = nullptr;  // the default route's path
    bool registered = false;
    int route_lookup(u32 daddr, fib_result* res)
    {
        ipv4_flow fl{};
        fl.daddr = daddr;
        rcu_read_lock();
        int err = fib_route_lookup(&init_net, &fl, res, 0);
        rcu_read_unlock();
        return err;
    }

    void TearDown() override
    {
        for (test_route* r : {&fwd, &local_in})
            EXPECT_EQ(atomic_read(&r->rt.dst.refcnt), 1) << "a route reference was kept or dropped twice";
        if (path_nhc)
            ipv4_exception_flush_nexthop(path_nhc);
        rtnl_lock();
        while (in_dev && in_dev->address_list)
            inet_address_delete(in_dev, &in_dev->address_list, 1, nullptr, 0);
        rtnl_unlock();
        rcu_barrier();
        dev->flags &= ~IFACE_UP;
        if (registered) {
            rtnl_lock();
            unregister_netdevice(dev);
            rtnl_unlock();
            rcu_barrier();
            workqueue_host_run_pending();
            rcu_barrier();
        }
        EXPECT_EQ(dev->ip_state, nullptr) << "unregistering drops the device's IPv4 state";
        init_net.ipv4.conf_all = saved_conf_all;
        inetpeer_invalidate_tree(&peer_base);
        init_net.ipv4.peers = nullptr;
        icmp_net_exit(&init_net);
        neigh_table_clear(NEIGH_ARP_TABLE, &arp);
        rcu_barrier();
        kmem_cache_destroy(ipv4_dst_ops.entry_cache);
        ipv4_dst_ops.entry_cache = nullptr;
        current_ptr() = nullptr;
        NetTest::TearDown();
    }

    // Redirects need "send_redirects" on the output device.
    void enable_redirects() { ipv4_conf_set(&in_dev->conf, IPV4_CONF_SEND_REDIRECTS, 1); }

    // A packet as the receive path hands it on: data and network header at the IPv4 header,
    // the route borrowed.
    skbuff* received(const bytes& packet, ipv4_route* rt)
    {
        skbuff* skb = buffer_of(packet, 64);
        skb_reset_network_header(skb);
        skb->dev = dev;
        skb->hdr.pkttype = PKT_HOST;
        skb->hdr.iif = dev->ifindex;
        skb->dst_ref = reinterpret_cast<unsigned long>(&rt->dst) | 1;
        memset(ipv4_cb(skb), 0, sizeof(ipv4_skb_cb));
        return skb;
    }
    // The same for local delivery: data at the transport header.
    skbuff* delivered(const bytes& packet, ipv4_route* rt)
    {
        skbuff* skb = received(packet, rt);
        skb_pull(skb, ip_hdrlen(skb));
        skb_reset_transport_header(skb);
        return skb;
    }

    u64 ip_stat(ip_counter c) const { return ip_counter_read(&init_net, c); }
    const icmp_counters& icmp_stats() const { return *init_net.ipv4.icmp_stats; }
};

}  // namespace ipouttest
