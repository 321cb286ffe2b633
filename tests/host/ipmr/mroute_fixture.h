// Multicast routing over the output fixture's device ("up", 10.0.0.1/24) and a second
// registered device: the default table fresh in every case, sockets that stay the case's, and
// helpers for the options, received packets and the /proc listings.
#pragma once

#include <net/inet_sock.h>

#include "../ipout/dgram_sock.h"
#include "../ipout/ipout_fixture.h"

#include <net/ipmr.h>
#include <net/raw.h>
#include <uapi/varnu/mroute.h>
#include <varnu/seq_file.h>
#include "../seq_text.h"

#include <array>
#include <cstdio>
#include <string>

namespace ipmrtest {

using namespace varnu;
using ipouttest::addr;
using bytes = std::vector<u8>;

constexpr u32 GROUP = addr(239, 1, 2, 3);
constexpr u32 SOURCE = addr(10, 0, 0, 20);

struct Mroute : ipouttest::Fixture {
    net_device* dev2 = nullptr;  // a second registered Ethernet device, up, with IPv4 state
    std::vector<sock*> socks;
    mr_table* mrt = nullptr;

    void SetUp() override
    {
        Fixture::SetUp();
        // The entry cache and the registrations, once; the namespace's own tables per case.
        rcu_barrier();
        long before = host::alloc_live;
        static bool started = [] {
            if (ip_mr_init())
                return false;
            ipmr_namespace_exit(&init_net);
            return true;
        }();
        live_before += host::alloc_live - before;
        ASSERT_TRUE(started);
        ASSERT_EQ(ipmr_namespace_init(&init_net), 0);
        mrt = ipmr_table_get(&init_net, 253);
        ASSERT_NE(mrt, nullptr);

        dev2 = alloc_etherdev(0);
        ASSERT_NE(dev2, nullptr);
        const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x20};
        memcpy(dev2->dev_addr, mac, 6);
        static const netdev_driver_ops no_driver{};
        dev2->ops = &no_driver;
        rtnl_lock();
        int err = register_netdevice(dev2);
        rtnl_unlock();
        ASSERT_EQ(err, 0);
        ASSERT_NE(dev2->ip_state, nullptr);
        dev2->flags |= IFACE_UP;
        dev->flags |= IFACE_MULTICAST;
        dev2->flags |= IFACE_MULTICAST;
    }
    void TearDown() override
    {
        for (sock* sk : socks) {
            ipmr_control_sock_destroyed(sk);
            ipouttest::close_dgram_sock(sk);
        }
        ipmr_namespace_exit(&init_net);
        if (dev2)
            unregister_dev2();
        Fixture::TearDown();
    }
    void unregister_dev2()
    {
        dev2->flags &= ~IFACE_UP;
        rtnl_lock();
        unregister_netdevice(dev2);
        rtnl_unlock();
        rcu_barrier();
        workqueue_host_run_pending();
        rcu_barrier();
        free_netdev(dev2);
        dev2 = nullptr;
    }

    sock* igmp_socket(u8 protocol = 2)
    {
        sock* sk = ipouttest::open_dgram_sock(&raw_prot, protocol);
        EXPECT_NE(sk, nullptr);
        sk->sk_num = protocol;
        socks.push_back(sk);
        return sk;
    }
    // A socket that has become the default table's control socket.
    sock* daemon()
    {
        sock* sk = igmp_socket();
        rtnl_lock();
        EXPECT_EQ(ipmr_control_sock_start(mrt, sk), 0);
        rtnl_unlock();
        return sk;
    }

    template <typename T>
    static int setopt(sock* sk, int opt, const T& v, unsigned len = sizeof(T))
    {
        return ipmr_sock_setopt(sk, opt, reinterpret_cast<char*>(const_cast<T*>(&v)), len);
    }
    int add_vif(sock* sk, u16 index, u32 local, u8 flags = 0, u8 threshold = 1)
    {
        ipmr_vif_request r{};
        r.vif_index = index;
        r.flags = flags;
        r.threshold = threshold;
        r.local_addr = local;
        return setopt(sk, MROUTE_OPT_ADD_VIF, r);
    }
    int add_vif_by_index(sock* sk, u16 index, net_device* d)
    {
        ipmr_vif_request r{};
        r.vif_index = index;
        r.flags = VIF_FLAG_BY_IFINDEX;
        r.ifindex = d->ifindex;
        return setopt(sk, MROUTE_OPT_ADD_VIF, r);
    }
    int del_vif(sock* sk, u16 index)
    {
        ipmr_vif_request r{};
        r.vif_index = index;
        return setopt(sk, MROUTE_OPT_DEL_VIF, r);
    }
    static ipmr_route_request route(u32 origin, u32 group, u16 parent, std::initializer_list<std::pair<int, u8>> ttls)
    {
        ipmr_route_request r{};
        r.origin = origin;
        r.group = group;
        r.parent = parent;
        for (auto [i, t] : ttls)
            r.ttls[i] = t;
        return r;
    }

    static std::string show(const seq_operations& ops, size_t chunk = 8192, size_t* buffer_size = nullptr)
    {
        return test::seq_read_text(ops, &init_net, 64, chunk, buffer_size);
    }

    // A multicast packet from SOURCE to `group` as the receive path hands it to a forwardable
    // input route, arriving on `on`.
    int receive(net_device* on, u8 ttl, u32 group = GROUP, u8 protocol = 17, u32 saddr = SOURCE)
    {
        bytes p = ipouttest::ipv4_packet(saddr, group, protocol, ttl, false, bytes(16, 0x33));
        skbuff* skb = received(p, &fwd.rt);
        skb->dev = on;
        skb->hdr.iif = on->ifindex;
        rcu_read_lock();
        int r = ipmr_input(skb);
        rcu_read_unlock();
        return r;
    }
    static size_t queued(sock* sk) { return sk->sk_receive_queue.qlen; }
    static skbuff* first(sock* sk) { return sk->sk_receive_queue.next; }
};

}  // namespace ipmrtest
