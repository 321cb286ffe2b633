// A bridge built by hand for the forwarding tests: a registered bridge device whose private
// area is a zeroed bridge record with the defaults the forwarding path reads, and up to four
// registered, open port devices that record every frame they are given to send. Frames the
// bridge delivers to itself are recorded by a tap on the bridge device.
#pragma once

#include "../netdev/netdev_fixture.h"

#include <string>
#include <vector>

#include "../../../net/bridge/br_private.h"
#include <varnu/etherdevice.h>
#include <varnu/slab.h>

namespace varnu::bridgetest {

using netdevtest::NetdevTest;

struct seen_frame {
    std::string dev;
    std::vector<u8> bytes;  // from the Ethernet header on
};

// What the port devices sent and what reached the bridge device's stack, for the running case.
inline std::vector<seen_frame> sent;
inline std::vector<seen_frame> delivered;

inline const u8 MAC_A[6] = {0x02, 0, 0, 0, 0, 0xa};
inline const u8 MAC_B[6] = {0x02, 0, 0, 0, 0, 0xb};
inline const u8 MAC_C[6] = {0x02, 0, 0, 0, 0, 0xc};
inline const u8 MAC_BR[6] = {0x02, 0, 0, 0, 0, 0x99};
inline const u8 MAC_BCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
inline const u8 MAC_MCAST[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};

class BridgeFwdTest : public NetdevTest {
protected:
    net_device* brdev = nullptr;
    br_bridge* br = nullptr;
    net_device* pdev[4] = {};
    bridge_port* port[4] = {};
    netdev_driver_ops br_ops{};
    packet_handler tap{};

    static int port_xmit(skbuff* skb, net_device* dev)
    {
        sent.push_back({dev->name, std::vector<u8>(skb->data, skb->data + skb->len)});
        kfree_skb(skb);
        return DEV_XMIT_SENT;
    }
    static int tap_rcv(skbuff* skb, net_device* dev, packet_handler*, net_device*)
    {
        u8* mac = skb_mac_header(skb);
        delivered.push_back({dev->name, std::vector<u8>(mac, skb->data + skb->len)});
        kfree_skb(skb);
        return NET_RX_SUCCESS;
    }
    static void bridge_setup(net_device* dev)
    {
        ether_like(dev);
        dev->private_flags |= DEV_PRIV_EBRIDGE | DEV_PRIV_NO_QUEUE;
    }
    static void port_setup(net_device* dev)
    {
        ether_like(dev);
        dev->private_flags |= DEV_PRIV_NO_QUEUE;
    }

    void SetUp() override
    {
        NetdevTest::SetUp();
        sent.clear();
        delivered.clear();
        br_fdb_cache = kmem_cache_create("bridge_fdb_cache", sizeof(bridge_fdb_entry), 0, 0, nullptr);
        ASSERT_NE(br_fdb_cache, nullptr);
        drv.ops.start_xmit = port_xmit;

        brdev = alloc_netdev(sizeof(br_bridge), "br0", NAME_ASSIGN_USER, bridge_setup);
        ASSERT_NE(brdev, nullptr);
        br_ops.start_xmit = br_netdev_xmit;
        brdev->ops = &br_ops;
        brdev->namespace_ = &init_net;
        br = br_from_dev(brdev);
        list_init(&br->port_list);
        br->dev = brdev;
        br->stats = alloc_percpu<br_cpu_counters>();
        ASSERT_NE(br->stats, nullptr);
        spin_lock_init(&br->lock);
        spin_lock_init(&br->hash_lock);
        ASSERT_EQ(br_fdb_table_setup(br), 0);
        br->ageing_time = 300 * HZ;
        br->forward_delay = 15 * HZ;
        br->stp_state = BR_NO_STP;
        INIT_DELAYED_WORK(&br->gc_work, br_fdb_expire_work);
        rtnl_lock();
        ASSERT_EQ(register_netdevice(brdev), 0);
        rtnl_unlock();
        memcpy(brdev->dev_addr, MAC_BR, 6);

        tap.type = cpu_to_be16(ETH_TYPE_ALL);
        tap.dev = brdev;
        tap.func = tap_rcv;
        dev_add_pack(&tap);

        for (int i = 0; i < 3; i++)
            add_port(i);
    }

    void add_port(int i)
    {
        char name[8] = "p0";
        name[1] = char('1' + i);
        pdev[i] = make_dev(name, &init_net, port_setup);
        rtnl_lock();
        ASSERT_EQ(register_netdevice(pdev[i]), 0);
        ASSERT_EQ(dev_open(pdev[i], nullptr), 0);
        rtnl_unlock();
        u8 addr[6] = {0x02, 0, 0, 0, 1, u8(i + 1)};
        memcpy(pdev[i]->dev_addr, addr, 6);
        auto* p = static_cast<bridge_port*>(kzalloc(sizeof(bridge_port), GFP_KERNEL));
        ASSERT_NE(p, nullptr);
        p->br = br;
        p->dev = pdev[i];
        p->flags = BR_PORT_DEFAULT_FLAGS;
        p->state = BR_STATE_FORWARDING;
        p->port_no = u16(i + 1);
        // Ports are linked at the head: walk order is the reverse of creation.
        list_push_back(&p->list, &br->port_list);
        pdev[i]->rx_handler_data = p;
        pdev[i]->rx_handler = br_rx_handler;
        pdev[i]->private_flags |= DEV_PRIV_BRIDGE_PORT;
        port[i] = p;
    }

    void TearDown() override
    {
        // Ports leave the list first, so that local entries have no owner to move to.
        for (bridge_port* p : port)
            if (p)
                list_unlink_init(&p->list);
        for (bridge_port* p : port)
            if (p)
                br_fdb_delete_port_entries(br, p, 0, true);
        br_fdb_delete_port_entries(br, nullptr, 0, true);
        (void)cancel_delayed_work_sync(&br->gc_work);
        dev_remove_pack(&tap);
        for (int i = 0; i < 4; i++) {
            if (!port[i])
                continue;
            pdev[i]->rx_handler = nullptr;
            pdev[i]->rx_handler_data = nullptr;
            pdev[i]->private_flags &= ~DEV_PRIV_BRIDGE_PORT;
            kfree(port[i]);
            drop(pdev[i]);
        }
        rcu_barrier();
        br_fdb_table_teardown(br);
        free_percpu(br->stats);
        drop(brdev);
        kmem_cache_destroy(br_fdb_cache);
        br_fdb_cache = nullptr;
        sent.clear();
        delivered.clear();
        NetdevTest::TearDown();
    }

    // A 60-byte frame from `src` to `dst`, its Ethernet header at the data.
    static skbuff* raw_frame(const u8* dst, const u8* src, u16 type)
    {
        skbuff* skb = alloc_skb(128, GFP_KERNEL);
        EXPECT_NE(skb, nullptr);
        skb_reserve_room(skb, 32);
        u8* d = skb_put(skb, 60);
        memset(d, 0, 60);
        memcpy(d, dst, 6);
        memcpy(d + 6, src, 6);
        put_unaligned_be16(type, d + 12);
        return skb;
    }

    // The same as received on port `i`: the receive core's state on entry to the port's
    // handler (MAC header set, Ethernet header pulled).
    skbuff* frame(int i, const u8* dst, const u8* src, u16 type = 0x0800)
    {
        skbuff* skb = raw_frame(dst, src, type);
        skb->dev = pdev[i];
        skb->hdr.proto = eth_type_trans(skb, pdev[i]);
        return skb;
    }

    // The port handler as the receive core runs it.
    int receive(skbuff* skb)
    {
        local_bh_disable();
        rcu_read_lock();
        int rc = br_rx_handler(&skb);
        rcu_read_unlock();
        local_bh_enable();
        if (rc == RX_HANDLER_PASS)
            kfree_skb(skb);
        return rc;
    }
    int rx(int i, const u8* dst, const u8* src, u16 type = 0x0800) { return receive(frame(i, dst, src, type)); }

    // A frame the host sends through the bridge device.
    void xmit(const u8* dst, const u8* src)
    {
        skbuff* skb = raw_frame(dst, src, 0x0800);
        skb->dev = brdev;
        skb->hdr.proto = cpu_to_be16(0x0800);
        local_bh_disable();
        EXPECT_EQ(br_netdev_xmit(skb, brdev), DEV_XMIT_SENT);
        local_bh_enable();
    }

    // The port devices that sent something, in order.
    static std::vector<std::string> sent_by()
    {
        std::vector<std::string> out;
        for (auto& f : sent)
            out.push_back(f.dev);
        return out;
    }

    bridge_fdb_entry* lookup(const u8* addr, u16 vid = 0)
    {
        rcu_read_lock();
        bridge_fdb_entry* f = br_fdb_lookup(br, addr, vid);
        rcu_read_unlock();
        return f;
    }
};

}  // namespace varnu::bridgetest
