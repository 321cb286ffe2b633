// IPv6 multicast routing over two simeth ends with IPv6 records and multicast routes, "mr0"
// (upstream) and "mr1" (downstream, its sent frames captured at the wire): the namespace's
// table fresh in every case, raw ICMPv6 sockets made by the family that stay the case's, and
// helpers for the options, received packets, upcalls and the /proc listings.
#pragma once

#include "../ipv6fib/fib6_fixture.h"
#include "../../kernel/net/simeth.h"

#include <cstdio>
#include <string>
#include <vector>

#include <net/if_inet6.h>
#include <net/ip6mr.h>
#include <net/ipv6.h>
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/rawv6.h>
#include <net/sock.h>
#include <uapi/varnu/mroute6.h>
#include <varnu/net.h>
#include <varnu/seq_file.h>
#include "../seq_text.h"
#include <varnu/skbuff.h>

namespace varnu::mroute6test {

using fib6test::a6;
using octets = std::vector<u8>;

inline std::vector<octets>* captured = nullptr;
inline void capture_tap(net_device*, skbuff* skb)
{
    octets b(skb->len);
    EXPECT_EQ(skb_copy_bits(skb, 0, b.data(), int(b.size())), 0);
    if (captured)
        captured->push_back(b);
    kfree_skb(skb);
}

class Mroute6 : public fib6test::Fib6Test {
protected:
    net_device* up = nullptr;    // mr0
    net_device* down = nullptr;  // mr1
    mr_table* mrt = nullptr;
    std::vector<socket*> socks;
    std::vector<octets> frames;  // what mr1 sent, Ethernet header first
    in6_addr group = a6("ff0e::101");
    in6_addr source = a6("2001:db8:1::5");

    void SetUp() override
    {
        Fib6Test::SetUp();
        long before = host::alloc_live;
        // The raw switch entry, the entry cache and the registrations, once; the namespace's
        // table per case.
        static const bool started = [] {
            for (list_head& l : inet6_sw_lists)
                list_init(&l);
            if (raw6_init() || ip6mr_start())
                return false;
            ip6mr_namespace_exit(&init_net);
            return true;
        }();
        rcu_barrier();
        live_before += host::alloc_live - before;
        ASSERT_TRUE(started);
        ASSERT_EQ(ip6mr_namespace_init(&init_net), 0);
        mrt = ip6mr_table_get(&init_net);
        ASSERT_NE(mrt, nullptr);
        EXPECT_EQ(mrt->id, 254u);

        up = up_device("mr0");
        down = up_device("mr1");
        ASSERT_TRUE(up && down);
        // The multicast route of each device, as address configuration adds it.
        in6_addr mc = a6("ff00::");
        for (net_device* dev : {up, down}) {
            rtnltest::request r = route_request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_APPEND, 8);
            r.attr(RTA_DST, &mc, 16).word(RTA_OIF, u32(dev->ifindex));
            ASSERT_EQ(sock->ack_of(r.done()), 0);
        }
        captured = &frames;
        simeth_of(down)->wire_tap = capture_tap;
    }
    void TearDown() override
    {
        for (socket* so : socks)
            sock_release(so);
        socks.clear();
        ip6mr_namespace_exit(&init_net);
        captured = nullptr;
        // The fixture has no neighbour-discovery device notifier: the group's neighbour entry
        // a forwarded packet made lets go of its device here.
        rtnl_lock();
        for (net_device* dev : {up, down})
            if (dev)
                (void)neigh_ifdown(&nd_tbl, dev);
        rtnl_unlock();
        Fib6Test::TearDown();
    }

    varnu::sock* open(int protocol = 58)
    {
        socket* so = sock_alloc();
        so->type = SOCK_RAW;
        int err = ipv6_sock_create(&init_net, so, protocol, 1);
        EXPECT_EQ(err, 0);
        if (err) {
            sock_release(so);
            return nullptr;
        }
        so->sk->sk_socket = so;
        socks.push_back(so);
        return so->sk;
    }
    void close(varnu::sock* sk)
    {
        for (auto it = socks.begin(); it != socks.end(); ++it) {
            if ((*it)->sk == sk) {
                sock_release(*it);
                socks.erase(it);
                return;
            }
        }
        ADD_FAILURE() << "not a socket of the case";
    }

    template <typename T>
    static int setopt(varnu::sock* sk, int opt, const T& v, unsigned len = sizeof(T))
    {
        return ip6mr_sock_setopt(sk, opt, reinterpret_cast<char*>(const_cast<T*>(&v)), len);
    }
    varnu::sock* daemon()
    {
        varnu::sock* sk = open();
        int one = 1;
        EXPECT_EQ(setopt(sk, MROUTE_OPT_START, one), 0);
        return sk;
    }
    static int add_mif(varnu::sock* sk, u16 index, const net_device* dev, u8 flags = 0, u8 threshold = 1)
    {
        ip6mr_mif_request r{};
        r.mif_index = index;
        r.flags = flags;
        r.threshold = threshold;
        r.ifindex = u16(dev ? dev->ifindex : 999);
        return setopt(sk, MROUTE_OPT_ADD_VIF, r);
    }
    static int del_mif(varnu::sock* sk, u16 index) { return setopt(sk, MROUTE_OPT_DEL_VIF, index); }
    static ip6mr_route_request route(const in6_addr& origin, const in6_addr& grp, u16 parent,
                                     std::initializer_list<int> outputs)
    {
        ip6mr_route_request r{};
        r.origin.family = 10;
        memcpy(r.origin.addr, &origin, 16);
        r.group.family = 10;
        memcpy(r.group.addr, &grp, 16);
        r.parent = parent;
        for (int i : outputs)
            r.ifset.bits[0] |= 1u << i;
        return r;
    }

    // A multicast packet from `src` to `dst` as received on `dev`, data at the network header.
    skbuff* packet(const in6_addr& src, const in6_addr& dst, u8 hop_limit, net_device* dev, unsigned payload = 8)
    {
        skbuff* skb = alloc_skb(128 + 40 + payload, GFP_KERNEL);
        skb_reserve_room(skb, 64);
        u8* h = skb_put(skb, 40 + payload);
        memset(h, 0, 40 + payload);
        h[0] = 0x60;
        put_unaligned_be16(u16(payload), &h[4]);
        h[6] = 17;
        h[7] = hop_limit;
        memcpy(&h[8], &src, 16);
        memcpy(&h[24], &dst, 16);
        skb_reset_network_header(skb);
        skb_set_transport_header(skb, 40);
        skb->dev = dev;
        skb->hdr.pkttype = PKT_MULTICAST;
        memset(skb->control, 0, sizeof(skb->control));
        inet6_cb(skb)->in_ifindex = dev->ifindex;
        return skb;
    }
    int input(u8 hop_limit, net_device* dev = nullptr)
    {
        return ip6mr_input(packet(source, group, hop_limit, dev ? dev : up));
    }

    // The messages queued on a socket, oldest first, as bytes from the network header.
    static std::vector<octets> queued(varnu::sock* sk)
    {
        std::vector<octets> out;
        for (skbuff* skb = sk->sk_receive_queue.next; skb != reinterpret_cast<skbuff*>(&sk->sk_receive_queue);
             skb = skb->next) {
            octets b(skb->len);
            EXPECT_EQ(skb_copy_bits(skb, 0, b.data(), int(b.size())), 0);
            out.push_back(b);
        }
        return out;
    }

    static std::string show(const seq_operations& ops, size_t chunk = 8192, size_t* buffer_size = nullptr)
    {
        return test::seq_read_text(ops, &init_net, 64, chunk, buffer_size);
    }
};

}  // namespace varnu::mroute6test
