// MLD over the neighbour fixture's Ethernet device (never registered, up, MTU 1500) with an
// IPv6 record of the case's own, its settings the namespace defaults and its MLD state fresh.
// The cases stop short of what sends: they look at groups, counts, flags and timers, and build
// version 2 reports without handing them to the output path.
#pragma once

#include "../neigh/neigh_fixture.h"
#include "mld_packets.h"

#include <net/if_inet6.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <varnu/netdevice.h>
#include <varnu/slab.h>

namespace mldtest {

struct MldTest : neightest::NetTest {
    inet6_dev* idev = nullptr;
    int saved_qrv = 0;

    void SetUp() override
    {
        NetTest::SetUp();
        if (HasFatalFailure())
            return;
        dev->namespace_ = &init_net;
        dev->mtu = 1500;
        dev->flags |= IFACE_UP;
        saved_qrv = sysctl_mld_qrv;
        sysctl_mld_qrv = 2;
        idev = static_cast<inet6_dev*>(kzalloc(sizeof(inet6_dev), GFP_KERNEL));
        ASSERT_NE(idev, nullptr);
        idev->net_dev = dev;
        list_init(&idev->addresses);
        list_init(&idev->temp_addresses);
        spin_lock_init(&idev->lock);
        atomic_set(&idev->refs, 1);
        idev->conf = ipv6_conf_default_builtin;
        mld_dev_init(idev);
        dev->ip6_state = idev;
    }
    void TearDown() override
    {
        if (idev) {
            // Dead: what the teardown leaves goes without leave reports.
            idev->dead = 1;
            rtnl_lock();
            mld_dev_destroy(idev);
            rtnl_unlock();
            EXPECT_EQ(atomic_read(&idev->refs), 1) << "a timer or record kept a reference";
            EXPECT_EQ(idev->mc_list, nullptr);
            dev->ip6_state = nullptr;
            kfree(idev);
        }
        sysctl_mld_qrv = saved_qrv;
        NetTest::TearDown();
    }

    int join(const in6_addr& g, u32 mode = MCAST_EXCLUDE)
    {
        rtnl_lock();
        int r = ipv6_dev_mc_join(dev, &g, mode);
        rtnl_unlock();
        return r;
    }
    int leave(const in6_addr& g)
    {
        rtnl_lock();
        int r = ipv6_dev_mc_dec(dev, &g);
        rtnl_unlock();
        return r;
    }
    ipv6_mc_group* find(const in6_addr& g)
    {
        for (ipv6_mc_group* p = idev->mc_list; p; p = p->next)
            if (ipv6_addr_equal(&p->address, &g))
                return p;
        return nullptr;
    }
    bool in_link_filter(const in6_addr& g)
    {
        u8 hw[6] = {0x33, 0x33, g.s6_addr[12], g.s6_addr[13], g.s6_addr[14], g.s6_addr[15]};
        for (hw_addr_entry* e : list_entries(&dev->mc.list, &hw_addr_entry::list))
            if (!memcmp(e->addr, hw, 6))
                return true;
        return false;
    }

    // A received MLD message as ICMPv6 hands it over: transport header at the message, data
    // past its 8-byte ICMPv6 header, the router alert noted by the hop-by-hop walk.
    skbuff* received(const bytes& msg, packet_shape p = {}, bool router_alert = true)
    {
        skbuff* skb = rx_buffer(ipv6_packet(msg, p));
        skb->dev = dev;
        skb->hdr.pkttype = PKT_MULTICAST;
        memset(skb->control, 0, sizeof(skb->control));
        if (router_alert) {
            inet6_cb(skb)->rcv_flags |= IP6RCV_ROUTER_ALERT;
            inet6_cb(skb)->router_alert = 0;
        }
        skb_set_transport_header(skb, 48);
        skb_pull(skb, 48 + 8);
        return skb;
    }
    int query(const bytes& msg, packet_shape p = {}, bool router_alert = true)
    {
        skbuff* skb = received(msg, p, router_alert);
        int r = mld_query_receive(skb);
        kfree_skb(skb);
        return r;
    }
};

}  // namespace mldtest
