// Bridge VLAN filtering, the bridge-wide VLAN settings and the VLAN-to-tunnel mapping, over a
// bridge record and ports built by hand on the device core's fixture (whose leak check catches
// entries, counters and tunnel destinations that outlive their tables). Every case runs under
// RTNL, as configuration does.
#include "../netdev/netdev_fixture.h"

#include <host_alloc.h>

#include <net/dst.h>
#include <net/ip_tunnels.h>
#include <net/netlink.h>
#include <uapi/varnu/rtnetlink.h>
#include <varnu/byteorder.h>
#include <varnu/etherdevice.h>
#include <varnu/if_ether.h>
#include <varnu/slab.h>

#include <vector>

#include "../../../net/bridge/br_private.h"

namespace varnu {
namespace {

constexpr u8 BR_MAC[6] = {0x02, 0, 0, 0, 0, 0xb0};
constexpr u8 PEER_MAC[6] = {0x02, 0, 0, 0, 0, 0x99};

class BridgeVlanTest : public netdevtest::NetdevTest {
protected:
    net_device* brdev = nullptr;
    br_bridge* br = nullptr;
    std::vector<bridge_port*> ports;

    void SetUp() override
    {
        NetdevTest::SetUp();
        brdev = alloc_netdev(sizeof(br_bridge), "br0", NAME_ASSIGN_USER, ether_like);
        ASSERT_NE(brdev, nullptr);
        brdev->private_flags |= DEV_PRIV_EBRIDGE;
        memcpy(brdev->dev_addr, BR_MAC, 6);
        br = br_from_dev(brdev);
        list_init(&br->port_list);
        br->dev = brdev;
        spin_lock_init(&br->lock);
        br->group_addr[0] = 0x01;
        br->group_addr[1] = 0x80;
        br->group_addr[2] = 0xc2;
        rtnl_lock();
        ASSERT_EQ(br_vlan_master_init(br), 0);
    }

    void TearDown() override
    {
        for (bridge_port* p : ports)
            drop_port(p);
        ports.clear();
        br_vlan_master_flush(br);
        rtnl_unlock();
        free_netdev(brdev);
        NetdevTest::TearDown();
    }

    // A port numbered `no`, linked at the head of the port list as enslaving does.
    bridge_port* add_port(u16 no)
    {
        char name[16];
        snprintf(name, sizeof(name), "p%u", no);
        net_device* dev = alloc_netdev(0, name, NAME_ASSIGN_USER, ether_like);
        EXPECT_NE(dev, nullptr);
        u8 mac[6] = {0x02, 0, 0, 0, 1, u8(no)};
        memcpy(dev->dev_addr, mac, 6);
        dev->flags |= IFACE_UP;
        auto* p = static_cast<bridge_port*>(kzalloc(sizeof(bridge_port), GFP_KERNEL));
        p->br = br;
        p->dev = dev;
        p->port_no = no;
        dev->private_flags |= DEV_PRIV_BRIDGE_PORT;
        dev->rx_handler = br_rx_handler;
        dev->rx_handler_data = p;
        list_push_front(&p->list, &br->port_list);
        EXPECT_EQ(br_vlan_port_init(p), 0);
        ports.push_back(p);
        return p;
    }

    void drop_port(bridge_port* p)
    {
        br_vlan_port_flush(p);
        list_unlink(&p->list);
        net_device* dev = p->dev;
        kfree(p);
        free_netdev(dev);
    }

    br_vlan_table* table(bridge_port* p) { return p ? p->vlgrp : br->vlgrp; }
    br_vlan_entry* find(bridge_port* p, u16 vid) { return br_vlan_entry_find(table(p), vid); }

    std::vector<u16> vids(bridge_port* p)
    {
        std::vector<u16> out;
        for (br_vlan_entry* v : list_entries(&table(p)->vlan_list, &br_vlan_entry::vlist))
            out.push_back(v->vid);
        return out;
    }

    // A received frame as the bridge sees it: `data` past the Ethernet header.
    skbuff* frame(net_device* dev, u16 type = ETH_TYPE_IPV4, unsigned payload = 46)
    {
        skbuff* skb = alloc_skb(256, GFP_KERNEL);
        EXPECT_NE(skb, nullptr);
        skb_reserve_room(skb, 64);
        u8* d = skb_put(skb, ETH_HEADER_LEN + payload);
        memcpy(d, BR_MAC, 6);
        memcpy(d + 6, PEER_MAC, 6);
        put_unaligned_be16(type, d + 12);
        memset(d + 14, 0x5a, payload);
        skb_reset_mac_header(skb);
        skb_pull(skb, ETH_HEADER_LEN);
        skb_reset_network_header(skb);
        skb->link_hdr_len = ETH_HEADER_LEN;
        skb->hdr.proto = cpu_to_be16(type);
        skb->dev = dev;
        return skb;
    }

    static void tag(skbuff* skb, u16 proto, u16 tci)
    {
        skb->hdr.vlan_tpid = cpu_to_be16(proto);
        skb->hdr.vlan_tag = tci;
        skb->hdr.vlan_tagged = 1;
    }

    static void set_filtered(skbuff* skb) { BR_INPUT_SKB_CB(skb)->flags |= BR_CB_VLAN_FILTERED; }
};

// ---- tables ----

TEST_F(BridgeVlanTest, NewPortGetsDefaultPvidUntaggedAndBridgeGetsItAtRegistration)
{
    bridge_port* p = add_port(1);
    ASSERT_NE(find(p, 1), nullptr);
    EXPECT_EQ(table(p)->pvid, 1);
    EXPECT_TRUE(find(p, 1)->flags & BR_VLAN_F_UNTAGGED);
    EXPECT_EQ(table(p)->usable_count, 1);
    // The port's VLAN anchors a master entry that the bridge is not a member of.
    br_vlan_entry* m = find(nullptr, 1);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->flags & (BR_VLAN_F_MASTER | BR_VLAN_F_BRIDGE_MEMBER), BR_VLAN_F_MASTER);
    EXPECT_EQ(find(p, 1)->master, m);
    EXPECT_EQ(find(p, 1)->counters, m->counters) << "port entries share the master's counters";
    EXPECT_EQ(table(nullptr)->usable_count, 0);

    ASSERT_EQ(br_vlan_bridge_notify(brdev, NETDEV_REGISTER, nullptr), 0);
    EXPECT_EQ(m->flags & (BR_VLAN_F_BRIDGE_MEMBER | BR_VLAN_F_UNTAGGED), BR_VLAN_F_BRIDGE_MEMBER | BR_VLAN_F_UNTAGGED);
    EXPECT_EQ(table(nullptr)->pvid, 1);
    EXPECT_EQ(table(nullptr)->usable_count, 1);
    EXPECT_EQ(atomic_read(&m->refcnt), 2);

    EXPECT_EQ(br_vlan_bridge_notify(brdev, NETDEV_UNREGISTER, nullptr), 0);
    EXPECT_EQ(find(nullptr, 1), m) << "the port still anchors it";
    EXPECT_FALSE(m->flags & BR_VLAN_F_BRIDGE_MEMBER);
    EXPECT_EQ(table(nullptr)->pvid, 0);
}

TEST_F(BridgeVlanTest, HiddenMasterEntryLivesExactlyAsLongAsItsPortEntries)
{
    bridge_port* a = add_port(1);
    bridge_port* b = add_port(2);
    bool changed = false;
    ASSERT_EQ(br_vlan_port_add(a, 5, 0, &changed), 0);
    EXPECT_TRUE(changed);
    ASSERT_EQ(br_vlan_port_add(b, 5, 0, &changed), 0);
    br_vlan_entry* m = find(nullptr, 5);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(atomic_read(&m->refcnt), 2);
    EXPECT_EQ(br_vlan_master_del(br, 5), -ENOENT) << "the bridge is no member of the hidden entry";

    ASSERT_EQ(br_vlan_port_del(a, 5), 0);
    EXPECT_EQ(find(nullptr, 5), m);
    EXPECT_EQ(atomic_read(&m->refcnt), 1);
    ASSERT_EQ(br_vlan_port_del(b, 5), 0);
    EXPECT_EQ(find(nullptr, 5), nullptr);
    EXPECT_EQ(br_vlan_port_del(b, 5), -ENOENT);
}

TEST_F(BridgeVlanTest, BridgeJoinsAHiddenEntryOnlyWithTheMemberFlag)
{
    bridge_port* p = add_port(1);
    bool changed = false;
    ASSERT_EQ(br_vlan_port_add(p, 7, 0, &changed), 0);
    EXPECT_EQ(br_vlan_master_add(br, 7, 0, &changed), -EINVAL);
    ASSERT_EQ(br_vlan_master_add(br, 7, BR_VLAN_F_BRIDGE_MEMBER | BR_VLAN_F_PVID, &changed), 0);
    EXPECT_TRUE(changed);
    br_vlan_entry* m = find(nullptr, 7);
    EXPECT_TRUE(m->flags & BR_VLAN_F_BRIDGE_MEMBER);
    EXPECT_FALSE(m->flags & BR_VLAN_F_PVID) << "the PVID lives in the table";
    EXPECT_EQ(table(nullptr)->pvid, 7);
    EXPECT_EQ(atomic_read(&m->refcnt), 2);

    ASSERT_EQ(br_vlan_master_del(br, 7), 0);
    EXPECT_EQ(find(nullptr, 7), m) << "back to a hidden anchor";
    EXPECT_EQ(atomic_read(&m->refcnt), 1);
    EXPECT_EQ(table(nullptr)->pvid, 0);
    EXPECT_EQ(table(nullptr)->usable_count, 0);
}

TEST_F(BridgeVlanTest, PortRequestWithMasterFlagAddsTheBridgeToo)
{
    bridge_port* p = add_port(1);
    bool changed = false;
    ASSERT_EQ(br_vlan_port_add(p, 9, BR_VLAN_F_MASTER | BR_VLAN_F_UNTAGGED, &changed), 0);
    br_vlan_entry* m = find(nullptr, 9);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->flags & BR_VLAN_F_BRIDGE_MEMBER);
    EXPECT_EQ(atomic_read(&m->refcnt), 2);
    EXPECT_TRUE(find(p, 9)->flags & BR_VLAN_F_UNTAGGED);
    EXPECT_FALSE(find(p, 9)->flags & BR_VLAN_F_MASTER);
}

TEST_F(BridgeVlanTest, RequestFlagsReportWhetherAnythingChanged)
{
    bridge_port* p = add_port(1);
    struct step {
        u16 vid;
        u16 flags;
        bool changed;
        u16 pvid_after;
        bool untagged_after;
    } steps[] = {
        {1, BR_VLAN_F_PVID | BR_VLAN_F_UNTAGGED, false, 1, true},  // what the port already has
        {1, BR_VLAN_F_PVID, true, 1, false},                       // tag now
        {10, BR_VLAN_F_PVID, true, 10, false},                     // new VLAN takes the PVID
        {10, BR_VLAN_F_PVID, false, 10, false},
        {1, BR_VLAN_F_UNTAGGED, true, 10, true},
        {10, 0, true, 0, false},                                   // PVID dropped
    };
    for (const step& s : steps) {
        bool changed = !s.changed;
        ASSERT_EQ(br_vlan_port_add(p, s.vid, s.flags, &changed), 0);
        EXPECT_EQ(changed, s.changed) << "vid " << s.vid << " flags " << s.flags;
        EXPECT_EQ(table(p)->pvid, s.pvid_after) << "vid " << s.vid;
        EXPECT_EQ(bool(find(p, s.vid)->flags & BR_VLAN_F_UNTAGGED), s.untagged_after) << "vid " << s.vid;
    }
}

TEST_F(BridgeVlanTest, EntriesStayInAscendingOrder)
{
    bridge_port* p = add_port(1);
    bool changed;
    for (u16 vid : {30, 10, 4094, 20, 2})
        ASSERT_EQ(br_vlan_port_add(p, vid, 0, &changed), 0);
    EXPECT_EQ(vids(p), (std::vector<u16>{1, 2, 10, 20, 30, 4094}));
    EXPECT_EQ(vids(nullptr), (std::vector<u16>{1, 2, 10, 20, 30, 4094}));
    ASSERT_EQ(br_vlan_port_del(p, 20), 0);
    EXPECT_EQ(vids(p), (std::vector<u16>{1, 2, 10, 30, 4094}));
}

TEST_F(BridgeVlanTest, FailedInsertionsLeaveTheTablesAsTheyWere)
{
    bridge_port* p = add_port(1);
    bool changed;
    ASSERT_EQ(br_vlan_port_add(p, 3, 0, &changed), 0);
    const std::vector<u16> port_before = vids(p), bridge_before = vids(nullptr);
    // Fail each allocation of one insertion in turn, until one goes through whole.
    int err = -ENOMEM;
    for (long n = 0; err && n < 50; n++) {
        host::alloc_fail_after = n;
        err = br_vlan_port_add(p, 40, BR_VLAN_F_MASTER | BR_VLAN_F_PVID, &changed);
        host::alloc_fail_after = -1;
        if (err) {
            EXPECT_EQ(err, -ENOMEM) << n;
            EXPECT_EQ(vids(p), port_before) << n;
            EXPECT_EQ(vids(nullptr), bridge_before) << n;
            EXPECT_EQ(table(p)->pvid, 1) << n;
            EXPECT_EQ(table(p)->usable_count, 2) << n;
            EXPECT_EQ(table(nullptr)->usable_count, 0) << n;
        }
    }
    EXPECT_EQ(err, 0);
    EXPECT_EQ(table(p)->pvid, 40);
    EXPECT_TRUE(find(nullptr, 40)->flags & BR_VLAN_F_BRIDGE_MEMBER);
}

// ---- the packet path ----

TEST_F(BridgeVlanTest, IngressAdmissionByTagAndPvid)
{
    bridge_port* p = add_port(1);
    bool changed;
    ASSERT_EQ(br_vlan_port_add(p, 20, 0, &changed), 0);
    ASSERT_EQ(br_vlan_port_add(p, 10, BR_VLAN_F_PVID, &changed), 0);
    bridge_port* nopvid = add_port(2);
    ASSERT_EQ(br_vlan_port_add(nopvid, 1, 0, &changed), 0);  // drops the PVID
    br_option_set(br, BROPT_VLAN_FILTERING, true);

    enum kind { untagged, prio_tagged, tagged, inband };
    struct tcase {
        const char* name;
        bool with_pvid;
        kind k;
        u16 tci;
        bool admitted;
        u16 vid;
        u16 tci_after;
    } cases[] = {
        {"untagged enters the PVID", true, untagged, 0, true, 10, 10},
        {"priority tag keeps its priority", true, prio_tagged, 0xa000, true, 10, 0xa00a},
        {"member VLAN", true, tagged, 0x2014, true, 20, 0x2014},
        {"VLAN without entry", true, tagged, 30, false, 0, 0},
        {"in-band tag moves out of band", true, inband, 20, true, 20, 20},
        {"untagged without PVID", false, untagged, 0, false, 0, 0},
        {"priority tag without PVID", false, prio_tagged, 0x6000, false, 0, 0},
    };
    for (const tcase& c : cases) {
        bridge_port* port = c.with_pvid ? p : nopvid;
        skbuff* skb;
        if (c.k == inband) {
            skb = frame(port->dev, ETH_TYPE_8021Q);
            put_unaligned_be16(c.tci, skb->data);
            put_unaligned_be16(ETH_TYPE_IPV4, skb->data + 2);
        } else {
            skb = frame(port->dev);
            if (c.k != untagged)
                tag(skb, ETH_TYPE_8021Q, c.tci);
        }
        u16 vid = 0;
        rcu_read_lock();
        bool ok = br_vlan_ingress_admit(br, port->vlgrp, &skb, &vid);
        rcu_read_unlock();
        EXPECT_EQ(ok, c.admitted) << c.name;
        if (!ok) {
            EXPECT_EQ(skb, nullptr) << c.name << ": a refused frame is freed";
            continue;
        }
        ASSERT_NE(skb, nullptr) << c.name;
        EXPECT_EQ(vid, c.vid) << c.name;
        EXPECT_TRUE(skb->hdr.vlan_tagged) << c.name;
        EXPECT_EQ(skb->hdr.vlan_tag, c.tci_after) << c.name;
        EXPECT_EQ(skb->hdr.vlan_tpid, cpu_to_be16(ETH_TYPE_8021Q)) << c.name;
        EXPECT_TRUE(BR_INPUT_SKB_CB(skb)->flags & BR_CB_VLAN_FILTERED) << c.name;
        kfree_skb(skb);
    }
}

TEST_F(BridgeVlanTest, ServiceTagOnACustomerBridgeStaysInTheFrameAndThePvidApplies)
{
    bridge_port* p = add_port(1);
    br_option_set(br, BROPT_VLAN_FILTERING, true);
    skbuff* skb = frame(p->dev);
    tag(skb, ETH_TYPE_8021AD, 0x0064);
    const unsigned len = skb->len;
    u16 vid = 0;
    rcu_read_lock();
    ASSERT_TRUE(br_vlan_ingress_admit(br, p->vlgrp, &skb, &vid));
    rcu_read_unlock();
    EXPECT_EQ(vid, 1);
    EXPECT_EQ(skb->hdr.vlan_tpid, cpu_to_be16(ETH_TYPE_8021Q));
    EXPECT_EQ(skb->hdr.vlan_tag, 1);
    EXPECT_EQ(skb->hdr.proto, cpu_to_be16(ETH_TYPE_8021AD));
    const u8* mac = skb_mac_header(skb);
    EXPECT_EQ(memcmp(mac, BR_MAC, 6), 0);
    EXPECT_EQ(memcmp(mac + 6, PEER_MAC, 6), 0);
    EXPECT_EQ(get_unaligned_be16(mac + 12), ETH_TYPE_8021AD);
    EXPECT_EQ(get_unaligned_be16(mac + 14), 0x0064);
    EXPECT_EQ(get_unaligned_be16(mac + 16), ETH_TYPE_IPV4);
    EXPECT_EQ(skb->len, len + 4);
    kfree_skb(skb);
}

TEST_F(BridgeVlanTest, FilteringOffAdmitsEverythingUnmarked)
{
    bridge_port* p = add_port(1);
    skbuff* skb = frame(p->dev);
    tag(skb, ETH_TYPE_8021Q, 300);
    BR_INPUT_SKB_CB(skb)->flags = BR_CB_VLAN_FILTERED;
    u16 vid = 77;
    ASSERT_TRUE(br_vlan_ingress_admit(br, p->vlgrp, &skb, &vid));
    EXPECT_FALSE(BR_INPUT_SKB_CB(skb)->flags & BR_CB_VLAN_FILTERED);
    EXPECT_TRUE(br_vlan_egress_allowed(p->vlgrp, skb));
    EXPECT_EQ(br_vlan_egress_prepare(br, p, p->vlgrp, skb), skb);
    EXPECT_EQ(skb->hdr.vlan_tag, 300);
    kfree_skb(skb);
}

TEST_F(BridgeVlanTest, EgressUntagsTagsOrDrops)
{
    bridge_port* p = add_port(1);  // VLAN 1 untagged
    bool changed;
    ASSERT_EQ(br_vlan_port_add(p, 20, 0, &changed), 0);
    struct tcase {
        u16 vid;
        bool allowed;
        bool tagged_after;
    } cases[] = {{1, true, false}, {20, true, true}, {30, false, false}};
    for (const tcase& c : cases) {
        skbuff* skb = frame(p->dev);
        tag(skb, ETH_TYPE_8021Q, c.vid);
        set_filtered(skb);
        EXPECT_EQ(br_vlan_egress_allowed(p->vlgrp, skb), c.allowed) << c.vid;
        skbuff* out = br_vlan_egress_prepare(br, p, p->vlgrp, skb);
        if (!c.allowed) {
            EXPECT_EQ(out, nullptr) << c.vid;
            continue;
        }
        ASSERT_EQ(out, skb) << c.vid;
        EXPECT_EQ(bool(out->hdr.vlan_tagged), c.tagged_after) << c.vid;
        kfree_skb(out);
    }
}

TEST_F(BridgeVlanTest, BridgeDeviceSeesForeignVlansOnlyWhenPromiscuous)
{
    for (bool promisc : {false, true}) {
        if (promisc)
            brdev->flags |= IFACE_PROMISC;
        skbuff* skb = frame(brdev);
        tag(skb, ETH_TYPE_8021Q, 99);
        set_filtered(skb);
        skbuff* out = br_vlan_egress_prepare(br, nullptr, br->vlgrp, skb);
        EXPECT_EQ(out != nullptr, promisc);
        if (out) {
            EXPECT_EQ(out->hdr.vlan_tag, 99);
            kfree_skb(out);
        }
    }
    brdev->flags &= ~IFACE_PROMISC;
}

TEST_F(BridgeVlanTest, CountersFollowTheOptions)
{
    bridge_port* shared = add_port(1);
    br_option_set(br, BROPT_VLAN_FILTERING, true);
    ASSERT_EQ(br_vlan_counters_per_port_set(br, 1), -EBUSY) << "port 1 has a usable VLAN";
    ASSERT_EQ(br_vlan_counters_set(br, 2), -EINVAL);
    ASSERT_EQ(br_vlan_counters_per_port_set(br, 2), -EINVAL);

    auto pass = [&](bridge_port* p) {
        skbuff* skb = frame(p->dev);
        unsigned len = skb->len;
        u16 vid;
        EXPECT_TRUE(br_vlan_ingress_admit(br, p->vlgrp, &skb, &vid));
        skb = br_vlan_egress_prepare(br, p, p->vlgrp, skb);
        EXPECT_NE(skb, nullptr);
        kfree_skb(skb);
        return len;
    };
    pass(shared);  // not counted: counters off
    ASSERT_EQ(br_vlan_counters_set(br, 1), 0);
    unsigned len = pass(shared);
    br_vlan_counters sum;
    br_vlan_counters_sum(find(shared, 1), &sum);
    EXPECT_EQ(sum.rx_packets, 1u);
    EXPECT_EQ(sum.rx_bytes, len);
    EXPECT_EQ(sum.tx_packets, 1u);
    EXPECT_EQ(sum.tx_bytes, len);

    // Per-port counters: only for entries created while the option is on.
    bool changed;
    ASSERT_EQ(br_vlan_port_del(shared, 1), 0);
    ASSERT_EQ(br_vlan_counters_per_port_set(br, 1), 0);
    ASSERT_EQ(br_vlan_port_add(shared, 1, BR_VLAN_F_PVID | BR_VLAN_F_UNTAGGED, &changed), 0);
    bridge_port* own = add_port(2);
    EXPECT_TRUE(find(own, 1)->priv_flags & BR_VLAN_PRIV_OWN_COUNTERS);
    EXPECT_NE(find(own, 1)->counters, find(nullptr, 1)->counters);
    pass(own);
    br_vlan_counters_sum(find(own, 1), &sum);
    EXPECT_EQ(sum.rx_packets, 1u);
    br_vlan_counters_sum(find(shared, 1), &sum);
    EXPECT_EQ(sum.rx_packets, 0u) << "the other port's own counters are apart";
}

TEST_F(BridgeVlanTest, LearningVlan)
{
    bridge_port* p = add_port(1);
    bridge_port* bare = add_port(2);
    bool changed;
    ASSERT_EQ(br_vlan_port_del(bare, 1), 0);
    ASSERT_EQ(br_vlan_port_add(p, 20, 0, &changed), 0);
    struct tcase {
        const char* name;
        bool filtering;
        bridge_port* port;
        u16 proto;  // 0: untagged
        u16 tci;
        bool learn;
        u16 vid;
    } cases[] = {
        {"filtering off", false, bare, 0, 0, true, 0},
        {"no usable VLAN", true, bare, 0, 0, false, 0},
        {"untagged takes the PVID", true, p, 0, 0, true, 1},
        {"member VLAN", true, p, ETH_TYPE_8021Q, 20, true, 20},
        {"VLAN without entry", true, p, ETH_TYPE_8021Q, 30, false, 30},
        {"other protocol counts as untagged", true, p, ETH_TYPE_8021AD, 20, true, 1},
    };
    for (const tcase& c : cases) {
        br_option_set(br, BROPT_VLAN_FILTERING, c.filtering);
        skbuff* skb = frame(c.port->dev);
        if (c.proto)
            tag(skb, c.proto, c.tci);
        u16 vid = 0;
        EXPECT_EQ(br_vlan_learn_vid(c.port, skb, &vid), c.learn) << c.name;
        if (c.learn)
            EXPECT_EQ(vid, c.vid) << c.name;
        kfree_skb(skb);
    }
}

TEST_F(BridgeVlanTest, ExportedQueries)
{
    bridge_port* p = add_port(1);
    bool changed;
    ASSERT_EQ(br_vlan_port_add(p, 20, BR_VLAN_F_PVID, &changed), 0);
    net_device* other = alloc_netdev(0, "x0", NAME_ASSIGN_USER, ether_like);

    u16 pvid = 0xffff;
    EXPECT_EQ(br_vlan_get_pvid(p->dev, &pvid), 0);
    EXPECT_EQ(pvid, 20);
    EXPECT_EQ(br_vlan_get_pvid(brdev, &pvid), 0);
    EXPECT_EQ(pvid, 0);
    EXPECT_EQ(br_vlan_get_pvid(other, &pvid), -EINVAL);

    br_vlan_info info{};
    ASSERT_EQ(br_vlan_get_info(p->dev, 20, &info), 0);
    EXPECT_EQ(info.vid, 20);
    EXPECT_EQ(info.flags, BR_VLAN_F_PVID);
    ASSERT_EQ(br_vlan_get_info(p->dev, 1, &info), 0);
    EXPECT_EQ(info.flags, BR_VLAN_F_UNTAGGED);
    ASSERT_EQ(br_vlan_get_info(brdev, 1, &info), 0);
    EXPECT_EQ(info.flags, BR_VLAN_F_MASTER) << "the hidden master entry";
    EXPECT_EQ(br_vlan_get_info(p->dev, 21, &info), -ENOENT);
    EXPECT_EQ(br_vlan_get_info(other, 1, &info), -EINVAL);

    u16 proto = 0;
    EXPECT_EQ(br_vlan_get_proto(p->dev, &proto), 0);
    EXPECT_EQ(proto, ETH_TYPE_8021Q);
    EXPECT_FALSE(br_vlan_enabled(p->dev));
    br_option_set(br, BROPT_VLAN_FILTERING, true);
    EXPECT_TRUE(br_vlan_enabled(brdev));
    EXPECT_FALSE(br_vlan_enabled(other));
    free_netdev(other);
}

// ---- bridge-wide settings ----

TEST_F(BridgeVlanTest, DefaultPvidMovesOnlyWhereItIsStillTheDefault)
{
    ASSERT_EQ(br_vlan_bridge_notify(brdev, NETDEV_REGISTER, nullptr), 0);
    bridge_port* plain = add_port(1);
    bridge_port* custom = add_port(2);
    bool changed;
    ASSERT_EQ(br_vlan_port_add(custom, 5, BR_VLAN_F_PVID | BR_VLAN_F_UNTAGGED, &changed), 0);

    ASSERT_EQ(br_vlan_default_pvid_set(br, 20), 0);
    EXPECT_EQ(br->default_pvid, 20);
    EXPECT_EQ(vids(plain), (std::vector<u16>{20}));
    EXPECT_EQ(table(plain)->pvid, 20);
    EXPECT_TRUE(find(plain, 20)->flags & BR_VLAN_F_UNTAGGED);
    EXPECT_EQ(vids(custom), (std::vector<u16>{1, 5})) << "a port whose PVID the user changed is left alone";
    EXPECT_EQ(table(custom)->pvid, 5);
    EXPECT_EQ(table(nullptr)->pvid, 20);
    EXPECT_TRUE(find(nullptr, 20)->flags & BR_VLAN_F_BRIDGE_MEMBER);
    EXPECT_FALSE(find(nullptr, 1)->flags & BR_VLAN_F_BRIDGE_MEMBER) << "still anchored by the custom port";

    ASSERT_EQ(br_vlan_default_pvid_set(br, 0), 0);
    EXPECT_EQ(br->default_pvid, 0);
    EXPECT_TRUE(vids(plain).empty());
    EXPECT_EQ(vids(custom), (std::vector<u16>{1, 5}));
    EXPECT_EQ(find(nullptr, 20), nullptr);
}

TEST_F(BridgeVlanTest, FailedDefaultPvidChangeRestoresEveryTable)
{
    ASSERT_EQ(br_vlan_bridge_notify(brdev, NETDEV_REGISTER, nullptr), 0);
    bridge_port* a = add_port(1);
    bridge_port* b = add_port(2);
    int err = -ENOMEM;
    for (long n = 0; err && n < 80; n++) {
        host::alloc_fail_after = n;
        err = br_vlan_default_pvid_set(br, 30);
        host::alloc_fail_after = -1;
        if (!err)
            break;
        EXPECT_EQ(err, -ENOMEM) << n;
        EXPECT_EQ(br->default_pvid, 1) << n;
        for (bridge_port* p : {a, b, static_cast<bridge_port*>(nullptr)}) {
            EXPECT_EQ(vids(p), (std::vector<u16>{1})) << n;
            EXPECT_EQ(table(p)->pvid, 1) << n;
            EXPECT_TRUE(find(p, 1)->flags & BR_VLAN_F_UNTAGGED) << n;
        }
        EXPECT_TRUE(find(nullptr, 1)->flags & BR_VLAN_F_BRIDGE_MEMBER) << n;
    }
    ASSERT_EQ(err, 0);
    for (bridge_port* p : {a, b, static_cast<bridge_port*>(nullptr)})
        EXPECT_EQ(vids(p), (std::vector<u16>{30}));
}

TEST_F(BridgeVlanTest, DefaultPvidStoreChecks)
{
    EXPECT_EQ(br_vlan_default_pvid_store(br, 4095), -EINVAL);
    EXPECT_EQ(br_vlan_default_pvid_store(br, 1), 0);
    br_option_set(br, BROPT_VLAN_FILTERING, true);
    EXPECT_EQ(br_vlan_default_pvid_store(br, 2), -EPERM);
    EXPECT_EQ(br_vlan_default_pvid_store(br, 3), -EPERM);
    EXPECT_LE(netdevtest::count_in(log, "Please disable vlan filtering to change default_pvid"), 1)
        << "once per boot";
    EXPECT_EQ(br->default_pvid, 1);
    br_option_set(br, BROPT_VLAN_FILTERING, false);
    EXPECT_EQ(br_vlan_default_pvid_store(br, 2), 0);
    EXPECT_EQ(br->default_pvid, 2);
}

TEST_F(BridgeVlanTest, ProtocolAndFilteringSetTheGroupAddressAndRequiredMask)
{
    EXPECT_EQ(br_vlan_protocol_set(br, 0x9100), -EPROTONOSUPPORT);
    ASSERT_EQ(br_vlan_protocol_set(br, ETH_TYPE_8021AD), 0);
    EXPECT_EQ(br->group_addr[5], 0x00) << "filtering is still off";
    EXPECT_EQ(br->group_fwd_mask_required, 0);
    ASSERT_EQ(br_vlan_filtering_set(br, 1), 0);
    EXPECT_EQ(br->group_addr[5], 0x08);
    EXPECT_EQ(br->group_fwd_mask_required, 0xb801 & ~(1u << 8));
    ASSERT_EQ(br_vlan_protocol_set(br, ETH_TYPE_8021Q), 0);
    EXPECT_EQ(br->group_addr[5], 0x00);
    EXPECT_EQ(br->group_fwd_mask_required, 0);

    // A group address the user chose stays.
    br_option_set(br, BROPT_GROUP_ADDR_SET, true);
    br->group_addr[5] = 0x0e;
    ASSERT_EQ(br_vlan_protocol_set(br, ETH_TYPE_8021AD), 0);
    EXPECT_EQ(br->group_addr[5], 0x0e);
    EXPECT_EQ(br->group_fwd_mask_required, 0xb801 & ~(1u << 14));
    ASSERT_EQ(br_vlan_filtering_set(br, 0), 0);
    EXPECT_EQ(br->group_fwd_mask_required, 0);
}

TEST_F(BridgeVlanTest, ProtocolChangeRetagsAdmission)
{
    bridge_port* p = add_port(1);
    br_option_set(br, BROPT_VLAN_FILTERING, true);
    ASSERT_EQ(br_vlan_protocol_set(br, ETH_TYPE_8021AD), 0);
    skbuff* skb = frame(p->dev);
    u16 vid;
    ASSERT_TRUE(br_vlan_ingress_admit(br, p->vlgrp, &skb, &vid));
    EXPECT_EQ(skb->hdr.vlan_tpid, cpu_to_be16(ETH_TYPE_8021AD));
    kfree_skb(skb);
    u16 proto;
    EXPECT_EQ(br_vlan_get_proto(brdev, &proto), 0);
    EXPECT_EQ(proto, ETH_TYPE_8021AD);
}

// ---- VLAN-to-tunnel mapping ----

// Builds a tunnel record nest (attribute 3) the way a PF_BRIDGE message carries it.
struct tunnel_attr {
    alignas(4) u8 b[64] = {};
    size_t len = 4;
    void put(u16 type, const void* v, u16 n)
    {
        nla_header h{u16(4 + n), type};
        memcpy(b + len, &h, 4);
        memcpy(b + len + 4, v, n);
        len += (4 + n + 3) & ~3u;
    }
    tunnel_attr(const u32* id, const u16* vid, const u16* flags)
    {
        if (id)
            put(BR_VLAN_TUNNEL_ID, id, 4);
        if (vid)
            put(BR_VLAN_TUNNEL_VID, vid, 2);
        if (flags)
            put(BR_VLAN_TUNNEL_FLAGS, flags, 2);
        nla_header h{u16(len), u16(BR_VLAN_SPEC_TUNNEL_INFO | NLA_F_NESTED)};
        memcpy(b, &h, 4);
    }
    const nla_header* attr() const { return reinterpret_cast<const nla_header*>(b); }
};

TEST_F(BridgeVlanTest, TunnelRecordsParse)
{
    u32 id = 5000;
    u16 vid = 100, big = 4095, flags = BR_VLAN_F_RANGE_END;
    br_vlan_tunnel_rec rec;
    ASSERT_EQ(br_vlan_tunnel_rec_parse(tunnel_attr(&id, &vid, &flags).attr(), &rec), 0);
    EXPECT_EQ(rec.tunnel_id, 5000u);
    EXPECT_EQ(rec.vid, 100);
    EXPECT_EQ(rec.flags, BR_VLAN_F_RANGE_END);
    ASSERT_EQ(br_vlan_tunnel_rec_parse(tunnel_attr(&id, &vid, nullptr).attr(), &rec), 0);
    EXPECT_EQ(rec.flags, 0);
    EXPECT_EQ(br_vlan_tunnel_rec_parse(tunnel_attr(nullptr, &vid, nullptr).attr(), &rec), -EINVAL);
    EXPECT_EQ(br_vlan_tunnel_rec_parse(tunnel_attr(&id, nullptr, nullptr).attr(), &rec), -EINVAL);
    EXPECT_EQ(br_vlan_tunnel_rec_parse(tunnel_attr(&id, &big, nullptr).attr(), &rec), -ERANGE);
}

TEST_F(BridgeVlanTest, TunnelIdsAndVlansMapOneToOne)
{
    bridge_port* p = add_port(1);
    p->flags |= BR_VLAN_TUNNEL;
    bool changed;
    ASSERT_EQ(br_vlan_port_add(p, 100, 0, &changed), 0);
    ASSERT_EQ(br_vlan_port_add(p, 101, 0, &changed), 0);
    EXPECT_EQ(br_vlan_tunnel_add(p, 102, 7), -EINVAL) << "no such VLAN on the port";
    ASSERT_EQ(br_vlan_tunnel_add(p, 100, 5000), 0);
    EXPECT_EQ(br_vlan_tunnel_add(p, 100, 5000), -EEXIST);
    EXPECT_EQ(br_vlan_tunnel_add(p, 100, 6000), -EEXIST);
    EXPECT_EQ(br_vlan_tunnel_add(p, 101, 5000), -EEXIST);
    EXPECT_EQ(find(p, 101)->tinfo.tunnel_id, 0u) << "a refused mapping leaves nothing behind";
    EXPECT_EQ(find(p, 101)->tinfo.tunnel_dst, nullptr);
    ASSERT_EQ(br_vlan_tunnel_del(p, 100), 0);
    ASSERT_EQ(br_vlan_tunnel_add(p, 101, 5000), 0);
    EXPECT_EQ(br_vlan_tunnel_del(p, 103), -ENOENT);
    // Deleting the VLAN drops its mapping (the leak check sees the destination go).
    ASSERT_EQ(br_vlan_port_del(p, 101), 0);
    ASSERT_EQ(br_vlan_tunnel_add(p, 100, 5000), 0);
    br_vlan_tunnel_flush(p);
    EXPECT_EQ(find(p, 100)->tinfo.tunnel_dst, nullptr);
    ASSERT_EQ(br_vlan_tunnel_add(p, 100, 5000), 0) << "the id is free again";
}

TEST_F(BridgeVlanTest, TunnelRangesApplyAndReportAsOnePair)
{
    bridge_port* p = add_port(1);
    p->flags |= BR_VLAN_TUNNEL;
    bool changed = false;
    for (u16 vid = 10; vid <= 13; vid++)
        ASSERT_EQ(br_vlan_port_add(p, vid, 0, &changed), 0);

    auto apply = [&](std::vector<br_vlan_tunnel_rec> recs, int cmd = RTM_SETLINK_REQ) {
        br_vlan_tunnel_rec begin{};
        changed = false;
        for (br_vlan_tunnel_rec& r : recs)
            if (int err = br_vlan_tunnel_rec_apply(br, p, cmd, &r, &begin, &changed))
                return err;
        return 0;
    };
    EXPECT_EQ(apply({{100, 10, BR_VLAN_F_RANGE_BEGIN}, {103, 12, BR_VLAN_F_RANGE_END}}), -EINVAL);
    EXPECT_EQ(apply({{103, 12, BR_VLAN_F_RANGE_END}}), -EINVAL) << "an end without begin";
    EXPECT_EQ(apply({{100, 10, BR_VLAN_F_RANGE_BEGIN}, {100, 11, BR_VLAN_F_RANGE_BEGIN}}), -EINVAL);
    EXPECT_EQ(apply({{100, 10, BR_VLAN_F_RANGE_BEGIN}, {300, 13, 0}}), -EINVAL);
    EXPECT_EQ(apply({{100, 10, 0}}, RTM_SETLINK_REQ), 0);
    EXPECT_TRUE(changed);
    EXPECT_EQ(apply({{100, 10, 0}}, RTM_DELLINK), 0);
    EXPECT_TRUE(changed);
    EXPECT_EQ(apply({{100, 10, 0}}, RTM_DELLINK), 0) << "a failed delete is ignored";
    br_vlan_tunnel_rec lone{1, 10, 0}, none{};
    EXPECT_EQ(br_vlan_tunnel_rec_apply(br, nullptr, RTM_SETLINK_REQ, &lone, &none, &changed), -EINVAL) << "no port";

    ASSERT_EQ(apply({{100, 10, BR_VLAN_F_RANGE_BEGIN}, {102, 12, BR_VLAN_F_RANGE_END}, {500, 13, 0}}), 0);
    EXPECT_EQ(find(p, 10)->tinfo.tunnel_id, 100u);
    EXPECT_EQ(find(p, 11)->tinfo.tunnel_id, 101u);
    EXPECT_EQ(find(p, 12)->tinfo.tunnel_id, 102u);
    EXPECT_EQ(find(p, 13)->tinfo.tunnel_id, 500u);

    skbuff* skb = alloc_skb(512, GFP_KERNEL);
    ASSERT_EQ(br_vlan_tunnel_fill(skb, p->vlgrp), 0);
    EXPECT_LE(skb->len, br_vlan_tunnel_size(p->vlgrp)) << "the size estimate is an upper bound";
    struct rec {
        u32 id;
        u16 vid, flags;
        bool operator==(const rec&) const = default;
    };
    std::vector<rec> got;
    for (size_t at = 0; at + 4 <= skb->len;) {
        nla_header n;
        memcpy(&n, skb->data + at, 4);
        EXPECT_EQ(n.attr_type & NLA_TYPE_BITS, BR_VLAN_SPEC_TUNNEL_INFO);
        rec r{};
        for (size_t in = at + 4; in + 4 <= at + n.attr_len;) {
            nla_header a;
            memcpy(&a, skb->data + in, 4);
            if (a.attr_type == BR_VLAN_TUNNEL_ID)
                memcpy(&r.id, skb->data + in + 4, 4);
            else if (a.attr_type == BR_VLAN_TUNNEL_VID)
                memcpy(&r.vid, skb->data + in + 4, 2);
            else if (a.attr_type == BR_VLAN_TUNNEL_FLAGS)
                memcpy(&r.flags, skb->data + in + 4, 2);
            in += (a.attr_len + 3u) & ~3u;
        }
        got.push_back(r);
        at += (n.attr_len + 3u) & ~3u;
    }
    EXPECT_EQ(got, (std::vector<rec>{{100, 10, BR_VLAN_F_RANGE_BEGIN}, {102, 12, BR_VLAN_F_RANGE_END}, {500, 13, 0}}));
    kfree_skb(skb);

    skb = alloc_skb(40, GFP_KERNEL);
    EXPECT_EQ(br_vlan_tunnel_fill(skb, p->vlgrp), -EMSGSIZE);
    kfree_skb(skb);
}

TEST_F(BridgeVlanTest, TunnelIngressAndEgress)
{
    bridge_port* p = add_port(1);
    p->flags |= BR_VLAN_TUNNEL;
    bool changed;
    ASSERT_EQ(br_vlan_port_add(p, 11, 0, &changed), 0);
    ASSERT_EQ(br_vlan_tunnel_add(p, 11, 101), 0);

    auto with_metadata = [&](u64 id) {
        skbuff* skb = frame(p->dev);
        metadata_entry* md = metadata_dst_alloc(0, METADATA_IP_TUNNEL, GFP_KERNEL);
        tunnel_key(&md->u.tun_info)->tun_id = cpu_to_be64(id);
        skb->dst_ref = reinterpret_cast<unsigned long>(&md->dst);
        return skb;
    };
    skbuff* skb = with_metadata(101);
    rcu_read_lock();
    EXPECT_EQ(br_vlan_tunnel_ingress(skb, p, p->vlgrp), 0);
    EXPECT_TRUE(skb->hdr.vlan_tagged);
    EXPECT_EQ(skb->hdr.vlan_tag, 11);
    EXPECT_EQ(skb_dst(skb), nullptr) << "the metadata is consumed";
    kfree_skb(skb);

    skb = with_metadata(101);
    tag(skb, ETH_TYPE_8021Q, 42);
    EXPECT_EQ(br_vlan_tunnel_ingress(skb, p, p->vlgrp), 0);
    EXPECT_EQ(skb->hdr.vlan_tag, 42) << "a tagged frame is not remapped";
    EXPECT_NE(skb_dst(skb), nullptr);
    kfree_skb(skb);

    skb = with_metadata(999);
    EXPECT_EQ(br_vlan_tunnel_ingress(skb, p, p->vlgrp), 0);
    EXPECT_FALSE(skb->hdr.vlan_tagged) << "unknown id";
    kfree_skb(skb);

    // Leaving through the port: the tag goes, the VLAN's tunnel metadata comes.
    br_option_set(br, BROPT_VLAN_FILTERING, true);
    skb = frame(p->dev);
    tag(skb, ETH_TYPE_8021Q, 11);
    set_filtered(skb);
    skb_push(skb, ETH_HEADER_LEN);
    skbuff* out = br_vlan_egress_prepare(br, p, p->vlgrp, skb);
    rcu_read_unlock();
    ASSERT_EQ(out, skb);
    EXPECT_FALSE(out->hdr.vlan_tagged);
    metadata_tunnel_info* info = skb_tunnel_info(out);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(be64_to_cpu(tunnel_key(info)->tun_id), 101u);
    EXPECT_TRUE(info->mode & IP_TUNNEL_INFO_TX);
    kfree_skb(out);
}

}  // namespace
}  // namespace varnu
