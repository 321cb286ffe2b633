// Bridge VLAN filtering, the bridge-wide VLAN settings and the VLAN-to-tunnel mapping, over a
// bridge record and ports built by hand on the device core's fixture (whose leak check catches
// entries, counters and tunnel destinations that outlive their tables). Every case runs under
// RTNL, as configuration does.
#include "../arp/arp_fixture.h"

#include <host_alloc.h>

#include <net/dst.h>
#include <net/ipv6.h>
#include <net/ndisc.h>
#include <uapi/varnu/in6.h>
#include <uapi/varnu/ipv6.h>
#include <varnu/checksum.h>
#include <net/ip_tunnels.h>
#include <net/netlink.h>
#include <uapi/varnu/rtnetlink.h>
#include <varnu/byteorder.h>
#include <varnu/etherdevice.h>
#include <varnu/if_ether.h>
#include <varnu/slab.h>

#include <vector>

#include "../../../net/bridge/br_private.h"
#include <varnu/if_vlan.h>

namespace varnu {
namespace {

// Both addresses are unicast with the locally administered bit (0x02) set. The frame builders use
// BR_MAC as destination and PEER_MAC as source, and later checks rely on that: an inserted tag
// must leave both in place, and an advertisement without a link-layer option must go back to
// PEER_MAC.
constexpr u8 BR_MAC[6] = {0x02, 0, 0, 0, 0, 0xb0};
constexpr u8 PEER_MAC[6] = {0x02, 0, 0, 0, 0, 0x99};

// RTNL is taken at the end of SetUp and given back in TearDown, so a case calls the configuration
// functions without locking. The bridge device is never registered: the bridge itself joins the
// default VLAN only in cases that send NETDEV_REGISTER by hand, and until then its PVID is 0.
class BridgeVlanTest : public netdevtest::NetdevTest {
protected:
    net_device* brdev = nullptr;
    br_bridge* br = nullptr;
    // Holds the ports that TearDown must release. drop_port frees a port without taking it out of
    // this vector, so a case that called drop_port itself would have the same port freed twice.
    std::vector<bridge_port*> ports;

    void SetUp() override
    {
        NetdevTest::SetUp();
        // The cache is a global of the bridge code and has to exist before the first forwarding
        // entry is allocated, so it is created ahead of the table, the VLAN setup and the ports.
        br_fdb_cache = kmem_cache_create("bridge_fdb_cache", sizeof(bridge_fdb_entry), 0, 0, nullptr);
        ASSERT_NE(br_fdb_cache, nullptr);
        brdev = alloc_netdev(sizeof(br_bridge), "br0", NAME_ASSIGN_USER, ether_like);
        ASSERT_NE(brdev, nullptr);
        // Marks the device as a bridge, which registration code does not do here. ExportedQueries
        // shows the contrast: "x0" has neither this flag nor the port flag, and the queries refuse
        // it with -EINVAL.
        brdev->private_flags |= DEV_PRIV_EBRIDGE;
        memcpy(brdev->dev_addr, BR_MAC, 6);
        br = br_from_dev(brdev);
        list_init(&br->port_list);
        br->dev = brdev;
        spin_lock_init(&br->lock);
        spin_lock_init(&br->hash_lock);
        ASSERT_EQ(br_fdb_table_setup(br), 0);
        // Only the first three bytes are written; the rest stay zero from the allocation, giving
        // 01:80:c2:00:00:00. The protocol case later watches the last byte change between 0x00 and
        // 0x08.
        br->group_addr[0] = 0x01;
        br->group_addr[1] = 0x80;
        br->group_addr[2] = 0xc2;
        rtnl_lock();
        ASSERT_EQ(br_vlan_master_init(br), 0);
    }

    void TearDown() override
    {
        // Ports go before the bridge's own VLANs because each port entry holds a reference on its
        // master entry. The bridge's local forwarding entries, selected by the null port, follow
        // once no VLAN needs them.
        for (bridge_port* p : ports)
            drop_port(p);
        ports.clear();
        br_vlan_master_flush(br);
        br_fdb_delete_port_entries(br, nullptr, 0, true);
        rtnl_unlock();
        br_fdb_table_teardown(br);
        free_netdev(brdev);
        // Frees deferred through RCU may still be pending at this point. The barrier waits for
        // them, since destroying the cache while entries still have to return to it would fail or
        // leave them dangling.
        rcu_barrier();
        kmem_cache_destroy(br_fdb_cache);
        br_fdb_cache = nullptr;
        NetdevTest::TearDown();
    }

    // A port numbered `no`, linked at the head of the port list as enslaving does.
    bridge_port* add_port(u16 no)
    {
        char name[16];
        snprintf(name, sizeof(name), "p%u", no);
        net_device* dev = alloc_netdev(0, name, NAME_ASSIGN_USER, ether_like);
        EXPECT_NE(dev, nullptr);
        // The port number becomes the last address byte and a 1 sits before it, so ports differ
        // from each other and from BR_MAC. Only the low 8 bits are used, so numbers that differ by
        // 256 would share an address.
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
        // Runs last because it needs the record's bridge and device. It puts the default VLAN on
        // the port, so a port returned from here already has VLAN 1 as its untagged PVID unless
        // the bridge's default was changed before.
        EXPECT_EQ(br_vlan_port_init(p), 0);
        ports.push_back(p);
        return p;
    }

    // As the port's release does it: the port's filter loses the bridge's static addresses
    // and the port leaves the list before its VLANs and local entries go.
    void drop_port(bridge_port* p)
    {
        // Static addresses are withdrawn from the device only for a port that is not promiscuous.
        // This comes first, while the port is still complete and its entries are still in the
        // table.
        if (!(p->flags & BR_PROMISC))
            br_fdb_static_unsync(br, p);
        list_unlink(&p->list);
        br_vlan_port_flush(p);
        br_fdb_delete_port_entries(br, p, 0, true);
        // The device pointer is read out before the record is freed, and the device goes last
        // because the flushes above still work on a port that refers to it.
        net_device* dev = p->dev;
        kfree(p);
        free_netdev(dev);
    }

    // A null port stands for the bridge itself throughout this fixture, so find(nullptr, vid)
    // looks up the master entry. That lookup also finds hidden entries, which exist for the ports'
    // sake while the bridge is not a member.
    br_vlan_table* table(bridge_port* p) { return p ? p->vlgrp : br->vlgrp; }
    br_vlan_entry* find(bridge_port* p, u16 vid) { return br_vlan_entry_find(table(p), vid); }

    // Walks the linked list instead of looking ids up, so the result shows the list order as well
    // as the contents. For the bridge it includes hidden master entries, which usable_count leaves
    // out.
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
        // The 64 bytes of headroom leave space in front of the Ethernet header for a VLAN tag
        // pushed into the frame, and for the header itself to be pushed back after the pull below.
        skb_reserve_room(skb, 64);
        u8* d = skb_put(skb, ETH_HEADER_LEN + payload);
        memcpy(d, BR_MAC, 6);
        memcpy(d + 6, PEER_MAC, 6);
        put_unaligned_be16(type, d + 12);
        memset(d + 14, 0x5a, payload);
        skb_reset_mac_header(skb);
        // After the pull, len counts the payload only: 46 by default, the smallest Ethernet
        // payload. The counter case compares byte counts with this length, so the Ethernet header
        // is not part of them.
        skb_pull(skb, ETH_HEADER_LEN);
        skb_reset_network_header(skb);
        skb->link_hdr_len = ETH_HEADER_LEN;
        skb->hdr.proto = cpu_to_be16(type);
        skb->dev = dev;
        return skb;
    }

    // Puts the tag beside the frame, not in its bytes. The protocol is kept in network order but
    // the tag in host order: 0x2014 is priority 1 (top three bits) with VLAN 20 (low twelve bits).
    static void tag(skbuff* skb, u16 proto, u16 tci)
    {
        skb->hdr.vlan_tpid = cpu_to_be16(proto);
        skb->hdr.vlan_tag = tci;
        skb->hdr.vlan_tagged = 1;
    }

    // Sets the mark that ingress admission leaves on a frame it has filtered. Egress acts on VLAN
    // membership only when the mark is there, so this lets a case test egress without going
    // through ingress.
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
    // Masking with both flags and expecting just one checks two things together: the entry is a
    // master entry, and the bridge has not joined the VLAN.
    EXPECT_EQ(m->flags & (BR_VLAN_F_MASTER | BR_VLAN_F_BRIDGE_MEMBER), BR_VLAN_F_MASTER);
    EXPECT_EQ(find(p, 1)->master, m);
    EXPECT_EQ(find(p, 1)->counters, m->counters) << "port entries share the master's counters";
    EXPECT_EQ(table(nullptr)->usable_count, 0);

    // Stands in for the registration of the bridge device, the moment at which the bridge joins
    // the default VLAN. The existing hidden entry is upgraded in place: m is still the entry being
    // checked afterwards.
    ASSERT_EQ(br_vlan_bridge_notify(brdev, NETDEV_REGISTER, nullptr), 0);
    EXPECT_EQ(m->flags & (BR_VLAN_F_BRIDGE_MEMBER | BR_VLAN_F_UNTAGGED), BR_VLAN_F_BRIDGE_MEMBER | BR_VLAN_F_UNTAGGED);
    EXPECT_EQ(table(nullptr)->pvid, 1);
    EXPECT_EQ(table(nullptr)->usable_count, 1);
    // One reference comes from port 1's entry and one from the bridge's own membership.
    // Unregistering gives back only the second, so the entry survives as a hidden one.
    EXPECT_EQ(atomic_read(&m->refcnt), 2);

    EXPECT_EQ(br_vlan_bridge_notify(brdev, NETDEV_UNREGISTER, nullptr), 0);
    EXPECT_EQ(find(nullptr, 1), m) << "the port still anchors it";
    EXPECT_FALSE(m->flags & BR_VLAN_F_BRIDGE_MEMBER);
    EXPECT_EQ(table(nullptr)->pvid, 0);
}

// Traces the reference count of a master entry the bridge never joins: 2 with ports a and b in
// VLAN 5, 1 after a leaves, and the entry is gone after b leaves. Comparing pointers after the
// first removal proves that the entry was kept and not rebuilt.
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

// Port 1 creates VLAN 7 as a hidden entry, and then the bridge joins and leaves it. Joining adds
// one reference (2) and a usable VLAN, leaving takes both back, and the entry stays in the table
// at 1 because the port still needs it.
TEST_F(BridgeVlanTest, BridgeJoinsAHiddenEntryOnlyWithTheMemberFlag)
{
    bridge_port* p = add_port(1);
    bool changed = false;
    ASSERT_EQ(br_vlan_port_add(p, 7, 0, &changed), 0);
    // An entry for VLAN 7 exists, but the bridge is not in it, so a request without the member
    // flag would neither join the bridge nor describe an entry it owns. It is refused, and the
    // entry stays hidden.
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

// On a port request the master flag is an instruction and not a property: it makes the bridge join
// the VLAN too, and is not stored in the port's entry. The count of 2 is the port's reference plus
// the bridge's.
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
    // The rows run in order on one port, each starting from the state the row before left. A
    // request states the full set of flags, so a flag left out is cleared: {10, 0} takes the PVID
    // away from VLAN 10 and leaves the port with PVID 0, not with the earlier PVID 1.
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
        // The result is preset to the opposite of what is expected, so a call that failed to write
        // it would be caught for both true and false.
        bool changed = !s.changed;
        ASSERT_EQ(br_vlan_port_add(p, s.vid, s.flags, &changed), 0);
        EXPECT_EQ(changed, s.changed) << "vid " << s.vid << " flags " << s.flags;
        EXPECT_EQ(table(p)->pvid, s.pvid_after) << "vid " << s.vid;
        EXPECT_EQ(bool(find(p, s.vid)->flags & BR_VLAN_F_UNTAGGED), s.untagged_after) << "vid " << s.vid;
    }
}

// VLAN 1 comes from the port setup and the others are added out of order, up to 4094, the highest
// usable id. The bridge's list shows the same order although the bridge joined none of them,
// because each port VLAN brings a master entry.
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
    // Fails each allocation of one port request in turn, checking the tables after every
    // failure, until the request goes through whole.
    auto sweep = [&](u16 vid, u16 flags, auto&& unchanged) {
        // Starting from an error makes the loop run at least once. The limit of 50 rounds keeps a
        // request that never succeeds from looping forever; the check after the loop then reports
        // it.
        int err = -ENOMEM;
        for (long n = 0; err && n < 50; n++) {
            // The allowance grows by one each round, which moves the failure one allocation deeper
            // into the request. It is set back to -1 straight after the call, so that nothing but
            // the request under test can fail.
            host::alloc_fail_after = n;
            err = br_vlan_port_add(p, vid, flags, &changed);
            host::alloc_fail_after = -1;
            if (err) {
                EXPECT_EQ(err, -ENOMEM) << n;
                unchanged(n);
            }
        }
        EXPECT_EQ(err, 0) << "vid " << vid;
    };

    // The bridge joins with the port.
    const std::vector<u16> port_before = vids(p), bridge_before = vids(nullptr);
    // A request that touches two tables has to undo both. The port must be back at two usable
    // VLANs (1 and 3) with PVID 1, and the bridge at none with PVID 0, wherever the request
    // stopped.
    sweep(40, BR_VLAN_F_MASTER | BR_VLAN_F_PVID, [&](long n) {
        EXPECT_EQ(vids(p), port_before) << n;
        EXPECT_EQ(vids(nullptr), bridge_before) << n;
        EXPECT_EQ(table(p)->pvid, 1) << n;
        EXPECT_EQ(table(p)->usable_count, 2) << n;
        EXPECT_EQ(table(nullptr)->usable_count, 0) << n;
        EXPECT_EQ(table(nullptr)->pvid, 0) << n << ": the bridge's PVID as well";
    });
    EXPECT_EQ(table(p)->pvid, 40);
    EXPECT_TRUE(find(nullptr, 40)->flags & BR_VLAN_F_BRIDGE_MEMBER);

    // The bridge is in the VLAN already: its entry keeps its flags and the bridge its PVID.
    ASSERT_EQ(br_vlan_master_add(br, 41, BR_VLAN_F_BRIDGE_MEMBER, &changed), 0);
    // Here the master entry existed before the request, so undoing must restore it and not remove
    // it: still tagged, and with one reference, the bridge's own. The bridge's two usable VLANs
    // are 40 and 41, and its PVID is still 40 from the sweep before.
    sweep(41, BR_VLAN_F_MASTER | BR_VLAN_F_PVID | BR_VLAN_F_UNTAGGED, [&](long n) {
        EXPECT_EQ(vids(p), (std::vector<u16>{1, 3, 40})) << n;
        EXPECT_EQ(table(p)->pvid, 40) << n;
        EXPECT_EQ(table(nullptr)->pvid, 40) << n;
        EXPECT_EQ(table(nullptr)->usable_count, 2) << n;
        EXPECT_FALSE(find(nullptr, 41)->flags & BR_VLAN_F_UNTAGGED) << n;
        EXPECT_EQ(atomic_read(&find(nullptr, 41)->refcnt), 1) << n;
    });
    EXPECT_TRUE(find(nullptr, 41)->flags & BR_VLAN_F_UNTAGGED);
    EXPECT_EQ(table(nullptr)->pvid, 41);
}

// ---- the packet path ----

TEST_F(BridgeVlanTest, IngressAdmissionByTagAndPvid)
{
    bridge_port* p = add_port(1);
    bool changed;
    ASSERT_EQ(br_vlan_port_add(p, 20, 0, &changed), 0);
    // Taking the PVID for VLAN 10 moves it away from VLAN 1, so port p now has VLANs 1, 10 and 20,
    // with untagged frames going to 10.
    ASSERT_EQ(br_vlan_port_add(p, 10, BR_VLAN_F_PVID, &changed), 0);
    bridge_port* nopvid = add_port(2);
    ASSERT_EQ(br_vlan_port_add(nopvid, 1, 0, &changed), 0);  // drops the PVID
    br_option_set(br, BROPT_VLAN_FILTERING, true);

    // Tells how the tag reaches the bridge: none at all, a tag with VLAN 0 that carries only a
    // priority, a full tag kept beside the frame, or a tag still inside the frame's bytes.
    enum kind { untagged, prio_tagged, tagged, inband };
    // Rows give the tag going in and the tag expected after admission. For the priority tag,
    // 0xa000 is priority 5 with VLAN 0; only the VLAN bits are filled with PVID 10, giving 0xa00a.
    // Rows that are refused do not have vid and tci_after checked.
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
            // With 802.1Q as the Ethernet type, the payload begins with two bytes of tag and two
            // bytes of inner type, so the tag value goes at data and the real protocol right
            // behind it.
            put_unaligned_be16(c.tci, skb->data);
            put_unaligned_be16(ETH_TYPE_IPV4, skb->data + 2);
        } else {
            skb = frame(port->dev);
            if (c.k != untagged)
                tag(skb, ETH_TYPE_8021Q, c.tci);
        }
        u16 vid = 0;
        rcu_read_lock();
        // The frame is passed by address because admission can replace or free it. On refusal it
        // is freed and the pointer becomes null, so the loop must not free it again.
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

// The bridge filters on 802.1Q, so an 802.1ad tag does not choose a VLAN. It is written into the
// frame as data, and the now free tag field takes PVID 1 in the bridge's own protocol.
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
    // The inserted tag sits directly after the two addresses: protocol at offset 12, tag value
    // 0x0064 (VLAN 100) at 14, and the original Ethernet type moved from 12 to 16.
    EXPECT_EQ(get_unaligned_be16(mac + 12), ETH_TYPE_8021AD);
    EXPECT_EQ(get_unaligned_be16(mac + 14), 0x0064);
    EXPECT_EQ(get_unaligned_be16(mac + 16), ETH_TYPE_IPV4);
    // The 14 bytes before `data` still count as the link header, so the four inserted bytes show
    // up as extra payload length.
    EXPECT_EQ(skb->len, len + 4);
    kfree_skb(skb);
}

TEST_F(BridgeVlanTest, FilteringOffAdmitsEverythingUnmarked)
{
    bridge_port* p = add_port(1);
    skbuff* skb = frame(p->dev);
    tag(skb, ETH_TYPE_8021Q, 300);
    // A stale mark is planted on purpose. With filtering off, admission has to clear it; otherwise
    // egress would look up VLAN 300, which this port does not have, and drop the frame.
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
    // VLAN 1 is untagged on the port, so its tag is removed; VLAN 20 keeps its tag; VLAN 30 has no
    // entry. For VLAN 30 the prepare step frees the frame and returns null, which is why that row
    // skips the free.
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

// A null port with the bridge's own table is delivery to the bridge device itself. VLAN 99 is not
// in that table, so the frame is dropped, unless the device is promiscuous: then it arrives with
// its tag untouched.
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
    // The per-port choice decides which counters an entry points at when it is created, so it
    // cannot be changed while a port has VLANs. The other two calls show that the options accept
    // no value such as 2.
    ASSERT_EQ(br_vlan_counters_per_port_set(br, 1), -EBUSY) << "port 1 has a usable VLAN";
    ASSERT_EQ(br_vlan_counters_set(br, 2), -EINVAL);
    ASSERT_EQ(br_vlan_counters_per_port_set(br, 2), -EINVAL);

    // Sends one untagged frame in and out of the same port. Admission puts it in the PVID and
    // egress takes the tag off again, so one call accounts for one received and one sent packet.
    // The length is read before the frame can change.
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
    // VLAN 1 is the only VLAN on the only port, so removing it is what allows the option to
    // change. Adding it again creates a new entry, which now gets its own counters starting from
    // zero.
    ASSERT_EQ(br_vlan_port_del(shared, 1), 0);
    ASSERT_EQ(br_vlan_counters_per_port_set(br, 1), 0);
    ASSERT_EQ(br_vlan_port_add(shared, 1, BR_VLAN_F_PVID | BR_VLAN_F_UNTAGGED, &changed), 0);
    bridge_port* own = add_port(2);
    EXPECT_TRUE(find(own, 1)->priv_flags & BR_VLAN_PRIV_OWN_COUNTERS);
    EXPECT_NE(find(own, 1)->counters, find(nullptr, 1)->counters);
    pass(own);
    // The sum is overwritten and not added to: the same variable reads 1 for the port that carried
    // the frame and then 0 for the other one.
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
    // Leaves a port without a single usable VLAN, which allows learning only while filtering is
    // off.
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
    // The VLAN for learning is worked out without changing or consuming the frame, so the case
    // frees it each time. An 802.1ad tag on this 802.1Q bridge counts as no tag and yields PVID 1,
    // even though its id, 20, is a VLAN of the port.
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

    // Starts from a value that is no valid VLAN, so the checks prove that the query wrote its
    // result. The bridge then answers 0, since in this case it has not joined any VLAN.
    u16 pvid = 0xffff;
    EXPECT_EQ(br_vlan_get_pvid(p->dev, &pvid), 0);
    EXPECT_EQ(pvid, 20);
    EXPECT_EQ(br_vlan_get_pvid(brdev, &pvid), 0);
    EXPECT_EQ(pvid, 0);
    EXPECT_EQ(br_vlan_get_pvid(other, &pvid), -EINVAL);

    br_vlan_info info{};
    ASSERT_EQ(br_vlan_get_info(p->dev, 20, &info), 0);
    EXPECT_EQ(info.vid, 20);
    // The PVID is kept in the table and not in the entry's flags, so the query has to add the flag
    // to what it reports. VLAN 1 lost the PVID to 20 above and reports only its untagged flag.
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
    // Gives this port a PVID that differs from the default while it keeps VLAN 1. It must
    // therefore be passed over by both changes below.
    ASSERT_EQ(br_vlan_port_add(custom, 5, BR_VLAN_F_PVID | BR_VLAN_F_UNTAGGED, &changed), 0);

    // The bridge and the plain port still use the old default, so both move from VLAN 1 to VLAN
    // 20, untagged. Master entry 1 loses the bridge's membership but stays, because the custom
    // port still refers to it.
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

    // Zero means no default PVID: VLAN 20 is removed where the default had put it and nothing
    // takes its place. With no port or bridge left in VLAN 20, its master entry disappears too.
    ASSERT_EQ(br_vlan_default_pvid_set(br, 0), 0);
    EXPECT_EQ(br->default_pvid, 0);
    EXPECT_TRUE(vids(plain).empty());
    EXPECT_EQ(vids(custom), (std::vector<u16>{1, 5}));
    EXPECT_EQ(find(nullptr, 20), nullptr);
}

// Changing the default touches the bridge and both ports one after another, so an allocation can
// fail after some have already moved. Each round checks that all three are back on VLAN 1,
// untagged and as PVID, and that the stored default is still 1.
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
        // The null pointer adds the bridge's own table to the loop; the cast gives the three list
        // elements one common type.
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
    // Storing the value that is already set succeeds without a change. The id before it, 4095,
    // lies above the highest usable VLAN and is refused.
    EXPECT_EQ(br_vlan_default_pvid_store(br, 1), 0);
    br_option_set(br, BROPT_VLAN_FILTERING, true);
    EXPECT_EQ(br_vlan_default_pvid_store(br, 2), -EPERM);
    EXPECT_EQ(br_vlan_default_pvid_store(br, 3), -EPERM);
    // At most one and not exactly one: the message appears only once in the life of the process,
    // so an earlier use may have taken it already, and the two refusals here may add only one
    // between them.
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
    // The protocol alone changes nothing; the special address and mask apply only with filtering
    // on and 802.1ad together. Turning either one off resets the required mask to 0.
    ASSERT_EQ(br_vlan_filtering_set(br, 1), 0);
    EXPECT_EQ(br->group_addr[5], 0x08);
    // The mask leaves out the bit numbered by the group address's last byte. 0xb801 has bits 0,
    // 11, 12, 13 and 15 set, so removing bit 8 here, or bit 14 further down, still gives 0xb801.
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

// The port's PVID tag is written with the bridge's current protocol, so after the change an
// untagged frame is given an 802.1ad tag where it would have had an 802.1Q one before.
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
    // Aligned to four bytes because attr() hands the buffer out as an attribute header. Writing
    // starts at offset 4 to keep room for the outer header, which can be filled in only when the
    // total length is known.
    alignas(4) u8 b[64] = {};
    size_t len = 4;
    // The stored length counts header and value without padding, while the write position moves on
    // to the next multiple of four. A two-byte value has length 6 but takes 8 bytes.
    void put(u16 type, const void* v, u16 n)
    {
        nla_header h{u16(4 + n), type};
        memcpy(b + len, &h, 4);
        memcpy(b + len + 4, v, n);
        len += (4 + n + 3) & ~3u;
    }
    // A null pointer leaves that attribute out, which is how the cases build incomplete records.
    // With all three present the nest is 4 + 8 + 8 + 8 = 28 bytes long.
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
    // Points into the object itself. The cases call it on a temporary, which lives until the end
    // of the full expression, so the pointer is good for the parse call but must not be kept.
    const nla_header* attr() const { return reinterpret_cast<const nla_header*>(b); }
};

// Tunnel id and VLAN are both required, while missing flags read as 0. A VLAN of 4095 is out of
// range and gives a different error from a missing attribute.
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

// Within a port a VLAN has at most one tunnel id and an id belongs to at most one VLAN, so even
// repeating the same pair is refused. Mappings hang on the port's VLAN entries: they need the VLAN
// to exist and go away with it.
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
    // The flush removes the mappings but leaves the VLAN entries, so VLAN 100 can still be found
    // and can take the same id again.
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

    // Applies records as one message would: a range's start is remembered in begin between records
    // and forgotten when the message ends, and the first error stops the rest. The flag is cleared
    // per call so that it tells about this message alone.
    auto apply = [&](std::vector<br_vlan_tunnel_rec> recs, int cmd = RTM_SETLINK_REQ) {
        br_vlan_tunnel_rec begin{};
        changed = false;
        for (br_vlan_tunnel_rec& r : recs)
            if (int err = br_vlan_tunnel_rec_apply(br, p, cmd, &r, &begin, &changed))
                return err;
        return 0;
    };
    // A range must cover as many ids as VLANs. Here 100 to 103 is four ids while 10 to 12 is three
    // VLANs. The refusals that follow are an end with no start, a second start, and a single
    // record inside an open range.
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

    // Ids and VLANs are counted up together: 10 gets 100, 11 gets 101 and 12 gets 102. VLAN 13
    // follows 12, but its id 500 does not follow 102, so it has to be reported as a separate
    // record.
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
    // Walks the nests in the outer loop and the attributes of each nest in the inner one.
    // Positions advance by the length rounded up to four, as the stored lengths leave the padding
    // out. The first four bytes of a nest are its own header.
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

    // The start and end records of the range alone need 2 × 28 = 56 bytes, more than the 40 asked
    // for. The fill has to report the lack of room as an error.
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

    // Builds a frame as a tunnel device would deliver it, with the id in 64-bit network order. The
    // frame takes over the reference on the metadata, so whoever consumes the metadata or frees
    // the frame releases it.
    auto with_metadata = [&](u64 id) {
        skbuff* skb = frame(p->dev);
        metadata_entry* md = metadata_dst_alloc(0, METADATA_IP_TUNNEL, GFP_KERNEL);
        tunnel_key(&md->u.tun_info)->tun_id = cpu_to_be64(id);
        skb->dst_ref = reinterpret_cast<unsigned long>(&md->dst);
        return skb;
    };
    skbuff* skb = with_metadata(101);
    // The read section stays open over the ingress checks and the egress call, since both look up
    // mappings that RCU protects.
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

    // An id without a mapping is no error: the call returns 0 and the frame stays untagged,
    // leaving its VLAN to normal admission.
    skb = with_metadata(999);
    EXPECT_EQ(br_vlan_tunnel_ingress(skb, p, p->vlgrp), 0);
    EXPECT_FALSE(skb->hdr.vlan_tagged) << "unknown id";
    kfree_skb(skb);

    // Leaving through the port: the tag goes, the VLAN's tunnel metadata comes.
    br_option_set(br, BROPT_VLAN_FILTERING, true);
    skb = frame(p->dev);
    tag(skb, ETH_TYPE_8021Q, 11);
    set_filtered(skb);
    // Moves `data` back to the Ethernet header, unlike the other egress cases, which call the
    // prepare step with `data` at the payload.
    skb_push(skb, ETH_HEADER_LEN);
    skbuff* out = br_vlan_egress_prepare(br, p, p->vlgrp, skb);
    rcu_read_unlock();
    ASSERT_EQ(out, skb);
    EXPECT_FALSE(out->hdr.vlan_tagged);
    iptunnel_info_record* info = skb_tunnel_info(out);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(be64_to_cpu(tunnel_key(info)->tun_id), 101u);
    // The transmit bit marks the metadata as instructions for the tunnel device that sends the
    // frame, as opposed to details of a received one.
    EXPECT_TRUE(info->mode & IP_TUNNEL_INFO_TX);
    kfree_skb(out);
}

// ---- bridge binding ----

TEST_F(BridgeVlanTest, BoundVlanDeviceCarrierFollowsThePortsOfItsVlan)
{
    net_device* vdev = alloc_netdev(sizeof(vlan_dev_state), "br0.10", NAME_ASSIGN_USER, ether_like);
    ASSERT_NE(vdev, nullptr);
    vdev->private_flags |= DEV_PRIV_802_1Q_VLAN;
    vlan_dev_state_of(vdev)->vlan_id = 10;
    vlan_dev_state_of(vdev)->flags = VLAN_FLAG_BRIDGE_BINDING;
    // The VLAN device is linked above the bridge before the notification is sent by hand below, so
    // the handler finds the relation already in place.
    ASSERT_EQ(netdev_upper_dev_link(brdev, vdev, nullptr), 0);

    bridge_port* a = add_port(1);
    bridge_port* b = add_port(2);
    bool changed;
    ASSERT_EQ(br_vlan_port_add(a, 10, 0, &changed), 0);
    ASSERT_EQ(br_vlan_port_add(b, 10, 0, &changed), 0);
    // The carrier depends on the state of ports that have VLAN 10, so both are put up before the
    // VLAN device is bound and its carrier is worked out for the first time.
    a->dev->operstate = b->dev->operstate = OPER_UP;

    netdev_changeupper_info link{{brdev, nullptr}, vdev, false, true, nullptr};
    ASSERT_EQ(br_vlan_bridge_notify(brdev, NETDEV_CHANGEUPPER, &link), 0);
    EXPECT_TRUE(br_opt_get(br, BROPT_VLAN_BRIDGE_BINDING));
    EXPECT_TRUE(netdev_has_carrier(vdev));

    // The state is changed first and reported second, because the handler reads the ports' current
    // state. In the other order it would work with the old one.
    auto set_port = [&](bridge_port* p, bool up) {
        p->dev->operstate = up ? OPER_UP : OPER_DOWN;
        br_vlan_port_notify(p, up ? NETDEV_UP : NETDEV_DOWN);
    };
    set_port(a, false);
    EXPECT_TRUE(netdev_has_carrier(vdev)) << "port 2 still carries VLAN 10";
    set_port(b, false);
    EXPECT_FALSE(netdev_has_carrier(vdev)) << "the last port of VLAN 10 went down";
    set_port(a, true);
    EXPECT_TRUE(netdev_has_carrier(vdev));
    // Port b is still down, so taking VLAN 10 from port a leaves no up port in it and the carrier
    // drops without a link event. Adding the VLAN again restores it the same way.
    ASSERT_EQ(br_vlan_port_del(a, 10), 0);
    EXPECT_FALSE(netdev_has_carrier(vdev)) << "no up port has VLAN 10 any more";
    ASSERT_EQ(br_vlan_port_add(a, 10, 0, &changed), 0);
    EXPECT_TRUE(netdev_has_carrier(vdev));

    // The link is removed before the notification, so no bound VLAN device is left above the
    // bridge and the option can go off. The device is freed only after that, when nothing refers
    // to it.
    netdev_upper_dev_unlink(brdev, vdev);
    link.linking = false;
    ASSERT_EQ(br_vlan_bridge_notify(brdev, NETDEV_CHANGEUPPER, &link), 0);
    EXPECT_FALSE(br_opt_get(br, BROPT_VLAN_BRIDGE_BINDING));
    free_netdev(vdev);
}

// ---- ARP and neighbour-discovery suppression ----

// ARP's fixture: "aa0" (10.0.0.1) plays the bridge device, "ab0" the port a request arrives
// on; the bridge and port records are built by hand around them.
class BridgeProxyTest : public arptest::ArpTest {
protected:
    br_bridge* br = nullptr;
    bridge_port* port = nullptr;

    void SetUp() override
    {
        ArpTest::SetUp();
        br_fdb_cache = kmem_cache_create("bridge_fdb_cache", sizeof(bridge_fdb_entry), 0, 0, nullptr);
        ASSERT_NE(br_fdb_cache, nullptr);
        // The bridge record is allocated on its own and not as a device's private area, so the
        // cases pass br explicitly. The devices a and b belong to the ARP fixture and are not
        // freed here.
        br = static_cast<br_bridge*>(kzalloc(sizeof(br_bridge), GFP_KERNEL));
        list_init(&br->port_list);
        spin_lock_init(&br->hash_lock);
        ASSERT_EQ(br_fdb_table_setup(br), 0);
        br->dev = a;
        port = static_cast<bridge_port*>(kzalloc(sizeof(bridge_port), GFP_KERNEL));
        port->br = br;
        port->dev = b;
        port->port_no = 1;
        list_push_front(&port->list, &br->port_list);
        rtnl_lock();
        ASSERT_EQ(br_vlan_master_init(br), 0);
        ASSERT_EQ(br_vlan_port_init(port), 0);
        // Unlike in BridgeVlanTest, RTNL is held only during setup and teardown, so the cases here
        // run without it.
        rtnl_unlock();
    }

    void TearDown() override
    {
        rtnl_lock();
        // The port's VLANs go before the bridge's, as they hold references on the master entries.
        // The two records are freed only after the forwarding table, which lives in the bridge
        // record, has been torn down.
        br_vlan_port_flush(port);
        br_vlan_master_flush(br);
        br_fdb_delete_port_entries(br, port, 0, true);
        br_fdb_delete_port_entries(br, nullptr, 0, true);
        rtnl_unlock();
        br_fdb_table_teardown(br);
        kfree(port);
        kfree(br);
        rcu_barrier();
        kmem_cache_destroy(br_fdb_cache);
        br_fdb_cache = nullptr;
        ArpTest::TearDown();
    }

    // The bridge option summarises the flags of the ports in its list. Changing a flag alone does
    // not update it, so the recomputation has to follow each change.
    void suppress_on_port(bridge_port* p)
    {
        p->flags |= BR_NEIGH_SUPPRESS;
        br_neigh_suppress_recompute(br);
    }

    // The request as the bridge's receive path holds it: `data` past the Ethernet header.
    static skbuff* as_received(net_device* dev, const std::vector<u8>& bytes)
    {
        skbuff* skb = alloc_skb(unsigned(bytes.size()) + 64, GFP_KERNEL);
        skb_reserve_room(skb, 32);
        memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
        skb->dev = dev;
        // Reads the type from the Ethernet header and moves `data` past it, so the position
        // recorded next is the start of the ARP or IPv6 header.
        skb->hdr.proto = eth_type_trans(skb, dev);
        skb_reset_network_header(skb);
        return skb;
    }

    bool marked(skbuff* skb) { return BR_INPUT_SKB_CB(skb)->flags & BR_CB_PROXY_REPLIED; }
};

TEST_F(BridgeProxyTest, NeighbourSuppressionFollowsThePortFlags)
{
    EXPECT_FALSE(br_opt_get(br, BROPT_NEIGH_SUPPRESS_ENABLED));
    suppress_on_port(port);
    EXPECT_TRUE(br_opt_get(br, BROPT_NEIGH_SUPPRESS_ENABLED));
    port->flags &= ~BR_NEIGH_SUPPRESS;
    br_neigh_suppress_recompute(br);
    EXPECT_FALSE(br_opt_get(br, BROPT_NEIGH_SUPPRESS_ENABLED));
}

TEST_F(BridgeProxyTest, ArpRequestsThatMustNotReachSuppressingPorts)
{
    // A second port, the one suppression is switched on for.
    auto* other = static_cast<bridge_port*>(kzalloc(sizeof(bridge_port), GFP_KERNEL));
    other->br = br;
    other->dev = a;
    // The mark means that suppressing ports must not get the request. It is expected for
    // announcements (sender equals target), probes (sender 0) and the bridge's own address, but
    // only when another port suppresses and the arrival port does not.
    struct tcase {
        const char* name;
        bool suppression;
        bool from_suppressing_port;
        arp_fields f;
        bool mark;
    } cases[] = {
        {"gratuitous, suppression on", true, false, {.sip = IP_X, .tip = IP_X}, true},
        {"gratuitous, suppression off", false, false, {.sip = IP_X, .tip = IP_X}, false},
        {"address probe", true, false, {.sip = 0, .tip = IP_X}, true},
        {"gratuitous reply", true, false, {.op = ARP_OP_REPLY, .sip = IP_X, .tip = IP_X}, true},
        {"reverse ARP is left alone", true, false, {.op = 3, .sip = 0, .tip = IP_X}, false},
        {"from a suppressing port", true, true, {.sip = IP_X, .tip = IP_X}, false},
        {"local address of the bridge", true, false, {.tip = IP_A}, true},
        {"local address, suppression off", false, false, {.tip = IP_A}, false},
        {"loopback target", true, false, {.sip = 0, .tip = arptest::ip4(127, 0, 0, 1)}, false},
        {"multicast target", true, false, {.sip = 0, .tip = arptest::ip4(224, 0, 0, 5)}, false},
        {"another protocol", true, false, {.proto = 0x86dd, .sip = 0, .tip = IP_X}, false},
        {"short packet", true, false, {.sip = 0, .tip = IP_X, .trim = 1}, false},
    };
    for (const tcase& c : cases) {
        other->flags = c.suppression ? BR_NEIGH_SUPPRESS : 0;
        port->flags = c.from_suppressing_port ? BR_NEIGH_SUPPRESS : 0;
        // The second port is in the list only for one round. The recomputation must see it, but it
        // has to be gone from the list before it is freed and before TearDown works on the bridge.
        list_push_back(&other->list, &br->port_list);
        br_neigh_suppress_recompute(br);
        skbuff* skb = as_received(b, frame(c.f));
        BR_INPUT_SKB_CB(skb)->flags = BR_CB_PROXY_REPLIED;  // cleared on entry
        rcu_read_lock();
        br_arp_proxy_suppress(skb, br, 0, port);
        rcu_read_unlock();
        EXPECT_EQ(marked(skb), c.mark) << c.name;
        EXPECT_TRUE(sent.empty()) << c.name << ": nothing is answered";
        kfree_skb(skb);
        list_unlink(&other->list);
    }
    kfree(other);
}

// An IPv6 frame from PEER_MAC: a neighbour message of `type` for `target`, from `src` to
// `dst`, with the options given.
std::vector<u8> nd_frame(u8 type, const in6_addr& src, const in6_addr& dst, const in6_addr& target, u8 na_flags,
                         const std::vector<u8>& options, u8 tclass = 0)
{
    // Sizes of the Ethernet header, the IPv6 header and the fixed part of a neighbour message.
    // Options are appended afterwards, and the IPv6 payload length is therefore 24 plus their
    // size.
    std::vector<u8> f(14 + 40 + 24);
    memcpy(f.data(), BR_MAC, 6);
    memcpy(f.data() + 6, PEER_MAC, 6);
    f[12] = 0x86;
    f[13] = 0xdd;
    u8* ip = f.data() + 14;
    // The first word holds version 6 in the top four bits and the traffic class in the eight
    // below; the flow label stays 0.
    put_unaligned_be32((6u << 28) | (u32(tclass) << 20), ip);
    put_unaligned_be16(u16(24 + options.size()), ip + 4);
    ip[6] = IPPROTO_ICMPV6;
    // Neighbour discovery demands a hop limit of 255, which proves that no router has forwarded
    // the message.
    ip[7] = 255;
    memcpy(ip + 8, &src, 16);
    memcpy(ip + 24, &dst, 16);
    // The code and checksum bytes stay zero. The cases expect such messages to be recognised all
    // the same, so recognition does not depend on a correct checksum.
    u8* nd = ip + 40;
    nd[0] = type;
    nd[4] = na_flags;
    memcpy(nd + 8, &target, 16);
    f.insert(f.end(), options.begin(), options.end());
    return f;
}

// Gives the link-local address fe80:: with the last byte chosen by the caller, so different
// arguments give different addresses.
in6_addr addr6(u8 last)
{
    in6_addr a{};
    a.s6_addr[0] = 0xfe;
    a.s6_addr[1] = 0x80;
    a.s6_addr[15] = last;
    return a;
}

TEST_F(BridgeProxyTest, NeighbourMessagesAreRecognisedAndMarked)
{
    const in6_addr src = addr6(1), dst = addr6(2), target = addr6(3), any{};
    // Suppression is in use on the bridge; the request's own port does not suppress.
    br_option_set(br, BROPT_NEIGH_SUPPRESS_ENABLED, true);

    // Types 135 and 136 are neighbour solicitation and advertisement; 133 is a router
    // solicitation, which is not recognised. Marked are messages that need no answer: an
    // advertisement nobody asked for, a probe from the unspecified address, and a solicitation
    // whose source equals its destination.
    struct tcase {
        const char* name;
        std::vector<u8> bytes;
        bool recognised;
        bool mark;
    } cases[] = {
        {"unsolicited advertisement", nd_frame(136, src, dst, target, NDISC_NA_OVERRIDE, {}), true, true},
        {"solicited advertisement", nd_frame(136, src, dst, target, NDISC_NA_SOLICITED, {}), true, false},
        {"duplicate address detection", nd_frame(135, any, dst, target, 0, {}), true, true},
        {"solicitation to itself", nd_frame(135, src, src, target, 0, {}), true, true},
        {"router solicitation", nd_frame(133, src, dst, target, 0, {}), false, false},
    };
    for (tcase& c : cases) {
        skbuff* skb = as_received(b, c.bytes);
        // The buffer gives the function room for a copy of the message, so the returned pointer
        // may be used only while both the frame and the buffer exist.
        nd_msg buf;
        auto* msg = static_cast<const nd_msg*>(br_nd_msg_get(skb, &buf));
        EXPECT_EQ(msg != nullptr, c.recognised) << c.name;
        if (msg) {
            br_nd_suppress(skb, br, 0, port, msg);
            EXPECT_EQ(marked(skb), c.mark) << c.name;
        }
        kfree_skb(skb);
    }

    // A request from a suppressing port is not touched.
    port->flags = BR_NEIGH_SUPPRESS;
    skbuff* skb = as_received(b, nd_frame(136, src, dst, target, 0, {}));
    nd_msg buf;
    auto* msg = static_cast<const nd_msg*>(br_nd_msg_get(skb, &buf));
    ASSERT_NE(msg, nullptr);
    br_nd_suppress(skb, br, 0, port, msg);
    EXPECT_FALSE(marked(skb));
    kfree_skb(skb);

    // A wrong code is no neighbour message.
    std::vector<u8> bad = nd_frame(135, src, dst, target, 0, {});
    // Offset 14 + 40 + 1 is the ICMPv6 code, right after the type. It has to be 0 in a neighbour
    // message.
    bad[14 + 40 + 1] = 1;
    skb = as_received(b, bad);
    EXPECT_EQ(br_nd_msg_get(skb, &buf), nullptr);
    kfree_skb(skb);
}

TEST_F(BridgeProxyTest, AdvertisementAnswersTheSolicitation)
{
    const in6_addr src = addr6(1), dst = addr6(2), target = addr6(3);
    const u8 slla[6] = {0x02, 0, 0, 0, 0, 0x55};
    const u8 owner[6] = {0x02, 0, 0, 0, 0, 0x66};
    // Only the entry's address and router flag are read.
    std::vector<u8> nbuf(sizeof(neighbour) + 32, 0);
    // A zeroed byte buffer is viewed as a neighbour entry, with extra space behind it, so no entry
    // has to be created in a table.
    auto* n = reinterpret_cast<neighbour*>(nbuf.data());
    memcpy(n->lladdr, owner, 6);

    // The second byte of an option is its length in units of eight bytes, so 1 covers the two
    // header bytes and a six-byte address. Type 9 must be skipped by that length, while a length
    // of 0 would never move the search forward and makes the request void.
    std::vector<u8> opt_slla = {NDISC_OPT_SOURCE_LLADDR, 1};
    opt_slla.insert(opt_slla.end(), slla, slla + 6);
    const std::vector<u8> opt_other = {9, 1, 0, 0, 0, 0, 0, 0};
    const std::vector<u8> opt_zero = {NDISC_OPT_SOURCE_LLADDR, 0, 0, 0, 0, 0, 0, 0};

    // The tags 0x2001 and 0x2007 are priority 1 with VLAN 1 and VLAN 7. VLAN 1 is the port's PVID
    // and goes out untagged; VLAN 7 keeps the whole tag, priority included.
    struct tcase {
        const char* name;
        std::vector<u8> options;
        bool router;
        u16 tci;
        bool sent;
        const u8* to;
        bool tagged;
    } cases[] = {
        {"to the source link-layer option", [&] {
             std::vector<u8> o = opt_other;
             o.insert(o.end(), opt_slla.begin(), opt_slla.end());
             return o;
         }(), false, 0, true, slla, false},
        {"to the frame's source without one", opt_other, true, 0, true, PEER_MAC, false},
        {"a zero-length option drops it", opt_zero, false, 0, false, nullptr, false},
        {"the port's PVID leaves untagged", {}, false, 0x2001, true, PEER_MAC, false},
        {"another VLAN keeps its tag", {}, false, 0x2007, true, PEER_MAC, true},
    };
    for (const tcase& c : cases) {
        n->ntf_flags = c.router ? NTF_IS_ROUTER : 0;
        skbuff* req = as_received(b, nd_frame(135, src, dst, target, 0, c.options, 0xa5));
        nd_msg buf;
        auto* ns = static_cast<const nd_msg*>(br_nd_msg_get(req, &buf));
        ASSERT_NE(ns, nullptr) << c.name;
        rcu_read_lock();
        br_nd_reply_send(br, port, req, n, cpu_to_be16(ETH_TYPE_8021Q), c.tci, ns);
        rcu_read_unlock();
        kfree_skb(req);
        ASSERT_EQ(sent.size(), c.sent ? 1u : 0u) << c.name;
        if (!c.sent)
            continue;
        // The device is checked on the queued frame before take_sent() turns the queue into plain
        // bytes.
        skbuff* reply = sent[0];
        EXPECT_EQ(reply->dev, b) << c.name;
        std::vector<u8> f = take_sent()[0];
        // A tag may have been put into the frame by the transmit path.
        bool tagged_inline = f.size() >= 16 && f[12] == 0x81 && f[13] == 0x00;
        EXPECT_EQ(tagged_inline, c.tagged) << c.name;
        if (tagged_inline) {
            EXPECT_EQ(get_unaligned_be16(&f[14]), c.tci) << c.name;
            // Cutting out the four tag bytes brings tagged replies to the untagged layout, so the
            // fixed offsets below fit every row.
            f.erase(f.begin() + 12, f.begin() + 16);
        }
        // The last 32 bytes are the 24-byte advertisement plus one eight-byte option with the
        // owner's address.
        ASSERT_EQ(f.size(), 14u + 40 + 32) << c.name;
        EXPECT_EQ(memcmp(f.data(), c.to, 6), 0) << c.name;
        EXPECT_EQ(memcmp(f.data() + 6, owner, 6), 0) << c.name;
        EXPECT_EQ(get_unaligned_be16(&f[12]), ETH_TYPE_IPV6) << c.name;
        const u8* ip = f.data() + 14;
        // The request's traffic class was 0xa5. Only the upper nibble is carried over, so the
        // reply's first word is 0x6a000000.
        EXPECT_EQ(get_unaligned_be32(ip), (6u << 28) | (0xau << 24)) << c.name << ": the class's high nibble, no flow";
        EXPECT_EQ(get_unaligned_be16(ip + 4), 32) << c.name;
        EXPECT_EQ(ip[6], IPPROTO_ICMPV6) << c.name;
        EXPECT_EQ(ip[7], 255) << c.name;
        EXPECT_EQ(memcmp(ip + 8, &target, 16), 0) << c.name;
        EXPECT_EQ(memcmp(ip + 24, &src, 16), 0) << c.name;
        const u8* na = ip + 40;
        EXPECT_EQ(na[0], 136) << c.name;
        EXPECT_EQ(na[1], 0) << c.name;
        EXPECT_EQ(na[4], (c.router ? NDISC_NA_ROUTER : 0) | NDISC_NA_SOLICITED | NDISC_NA_OVERRIDE) << c.name;
        EXPECT_EQ(memcmp(na + 8, &target, 16), 0) << c.name;
        EXPECT_EQ(na[24], NDISC_OPT_TARGET_LLADDR) << c.name;
        EXPECT_EQ(na[25], 1) << c.name;
        EXPECT_EQ(memcmp(na + 26, owner, 6), 0) << c.name;
        // Summing the message together with its own checksum field and the pseudo header gives 0
        // exactly when the stored checksum is right.
        EXPECT_EQ(csum_ipv6_magic(ip + 8, ip + 24, 32, IPPROTO_ICMPV6, csum_partial(na, 32, 0)), 0) << c.name;
    }
}

TEST_F(BridgeProxyTest, ArpReplyIsTaggedOnlyOutsideThePortsPvid)
{
    const u8 requester[6] = {0x02, 0, 0, 0, 0, 0x21};
    const u8 owner[6] = {0x02, 0, 0, 0, 0, 0x31};
    const u32 asker = arptest::ip4(10, 0, 0, 21), wanted = arptest::ip4(10, 0, 0, 31);
    // The port has VLAN 1 as PVID. Tag 0 means no VLAN at all, 0x2001 is the PVID with a priority,
    // and 0x2005 is VLAN 5, the only row whose reply must carry a tag.
    struct tcase {
        const char* name;
        u16 tci;
        bool tagged;
    } cases[] = {
        {"outside any VLAN", 0, false},
        {"in the port's PVID", 0x2001, false},
        {"another VLAN", 0x2005, true},
    };
    for (const tcase& c : cases) {
        rcu_read_lock();
        // The reply speaks for the wanted address: the addresses come as target first and sender
        // second, the owner's hardware address is the sender's, and the requester's appears twice,
        // as frame destination and as ARP target.
        br_arp_reply_send(br, port, b, asker, wanted, requester, owner, requester, cpu_to_be16(ETH_TYPE_8021Q), c.tci);
        rcu_read_unlock();
        std::vector<std::vector<u8>> out = take_sent();
        ASSERT_EQ(out.size(), 1u) << c.name;
        std::vector<u8> f = out[0];
        bool tagged = f.size() >= 16 && f[12] == 0x81 && f[13] == 0x00;
        EXPECT_EQ(tagged, c.tagged) << c.name;
        if (tagged) {
            EXPECT_EQ(get_unaligned_be16(&f[14]), c.tci) << c.name;
            f.erase(f.begin() + 12, f.begin() + 16);
        }
        EXPECT_EQ(get_unaligned_be16(&f[12]), ETH_TYPE_ARP) << c.name;
        arptest::sent_arp r = arptest::parse_sent(f);
        EXPECT_EQ(memcmp(r.dst, requester, 6), 0) << c.name;
        EXPECT_EQ(r.op, ARP_OP_REPLY) << c.name;
        EXPECT_EQ(memcmp(r.sha, owner, 6), 0) << c.name;
        EXPECT_EQ(r.sip, wanted) << c.name;
        EXPECT_EQ(memcmp(r.tha, requester, 6), 0) << c.name;
        EXPECT_EQ(r.tip, asker) << c.name;
    }
}

}  // namespace
}  // namespace varnu
