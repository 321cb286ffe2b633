// The bridge's forwarding database and frame path: learning, forwarding to the learned port,
// flooding by the ports' flood flags, ageing on the virtual clock, hairpin and isolated
// ports, link-local destinations and the forward masks, EAPOL, backup ports, the bridge
// device's transmit, static entries and the neighbour operations' errors.
#include "bridge_fwd_fixture.h"

#include <net/af_netlink.h>
#include <varnu/netfilter.h>
#include <uapi/varnu/neighbour.h>
#include <uapi/varnu/netlink.h>

#include <algorithm>

namespace varnu::bridgetest {
namespace {

using names = std::vector<std::string>;

// rx takes the port index, then the destination, then the source, as in the Ethernet header. Index
// 0 is the port named p1, so index and name differ by one throughout these tests.
TEST_F(BridgeFwdTest, LearnsSourcesAndForwardsOnlyToTheLearnedPort)
{
    // Unknown destination: every other port gets it.
    EXPECT_EQ(rx(0, MAC_B, MAC_A), RX_HANDLER_CONSUMED);
    EXPECT_EQ(sent_by(), (names{"p2", "p3"}));
    bridge_fdb_entry* a = lookup(MAC_A);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->dst, port[0]);
    EXPECT_EQ(a->flags, 0);

    // The reply goes to p1 alone, and B is learned behind p2.
    sent.clear();
    // A was learned a moment ago, so this frame has a known destination and p3 must stay silent.
    // The list of sent frames is cleared between steps because sent_by reports all that has
    // gathered since the last clear.
    rx(1, MAC_A, MAC_B);
    EXPECT_EQ(sent_by(), (names{"p1"}));
    ASSERT_NE(lookup(MAC_B), nullptr);
    EXPECT_EQ(lookup(MAC_B)->dst, port[1]);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(memcmp(sent[0].bytes.data(), MAC_A, 6), 0) << "the frame leaves with its Ethernet header";

    // A moves when it shows up on another port.
    sent.clear();
    rx(2, MAC_B, MAC_A);
    EXPECT_EQ(lookup(MAC_A)->dst, port[2]);
    EXPECT_EQ(sent_by(), (names{"p2"}));
    EXPECT_TRUE(delivered.empty());
}

// Stations whose keys differ in one byte of the address or in the VLAN alone are told apart,
// and each stays found while the table grows under them (its resize rehashes every entry).
TEST_F(BridgeFwdTest, EveryKeyByteAndTheVlanTellStationsApartAcrossTableGrowth)
{
    struct station {
        u8 addr[6];
        u16 vid;
        int port;
    };
    std::vector<station> stations;
    for (unsigned i = 0; i < 300; i++) {
        // Station i changes byte 1 + i % 5 to i / 5 + 0x60, which runs from 0x60 to 0x9b and so
        // never equals a base byte. Station 7 gets byte 3 = 0x61, VLAN 0 and port index 1. The
        // pair of i % 5 and i / 5 gives back i, so no two of the 300 addresses are equal, and one
        // station in three sits on VLAN 7.
        station s = {{0x02, 0x10, 0x20, 0x30, 0x40, 0x50}, u16(i % 3 ? 0 : 7), int(i % 3)};
        // Vary one byte of the address (never the first: a group bit would be refused) by the
        // station's number, so that neighbours share all but that byte.
        s.addr[1 + i % 5] = u8(i / 5 + 0x60);
        stations.push_back(s);
    }
    // The same address as the first station's on another VLAN is another station.
    stations.push_back({{stations[0].addr[0], stations[0].addr[1], stations[0].addr[2], stations[0].addr[3],
                         stations[0].addr[4], stations[0].addr[5]},
                        u16(stations[0].vid + 1),
                        (stations[0].port + 1) % 3});
    for (const station& s : stations)
        br_fdb_learn(br, port[s.port], s.addr, s.vid, false);
    // The table is resized by a work item. Waiting for it here lets the size be read, and the
    // lookups be made, after the queued resize has run.
    flush_work(&br->fdb_hash_tbl.run_work);
    EXPECT_GT(br->fdb_hash_tbl.tbl->size, 64u) << "the table grew";
    for (const station& s : stations) {
        bridge_fdb_entry* f = lookup(s.addr, s.vid);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->dst, port[s.port]);
        EXPECT_EQ(memcmp(f->key.addr, s.addr, 6), 0);
        EXPECT_EQ(f->key.vlan_id, s.vid);
    }
    // The last byte 0x51 lies between the base value 0x50 and the first varied value 0x60, so no
    // station has this address. The lookup after it uses station 1's real address, which was
    // learned on VLAN 0, with VLAN 9: a match on the address alone must not be enough.
    u8 missing[6] = {0x02, 0x10, 0x20, 0x30, 0x40, 0x51};
    EXPECT_EQ(lookup(missing), nullptr);
    EXPECT_EQ(lookup(stations[1].addr, 9), nullptr);
}

TEST_F(BridgeFwdTest, StickyEntryDoesNotMove)
{
    rx(0, MAC_B, MAC_A);
    // The entry is already in the live table, so its flags are changed under the bridge's
    // hash_lock with bottom halves off.
    spin_lock_bh(&br->hash_lock);
    lookup(MAC_A)->flags |= BR_FDB_STICKY;
    spin_unlock_bh(&br->hash_lock);
    rx(1, MAC_B, MAC_A);
    EXPECT_EQ(lookup(MAC_A)->dst, port[0]);
}

TEST_F(BridgeFwdTest, NoAgeingTimeMeansNoLearningAndFlooding)
{
    br->ageing_time = 0;
    rx(0, MAC_B, MAC_A);
    rx(1, MAC_A, MAC_B);
    EXPECT_EQ(lookup(MAC_A), nullptr);
    EXPECT_EQ(lookup(MAC_B), nullptr);
    // The list was not cleared between the two frames, so it holds both floods in order: p2 and p3
    // for the frame from p1, then p1 and p3 for the frame from p2. Had A been learned, the second
    // frame would have gone to p1 alone.
    EXPECT_EQ(sent_by(), (names{"p2", "p3", "p1", "p3"}));
}

TEST_F(BridgeFwdTest, PortsThatDoNotLearnOrForward)
{
    port[0]->flags &= ~BR_LEARNING;
    rx(0, MAC_B, MAC_A);
    EXPECT_EQ(lookup(MAC_A), nullptr) << "learning off";

    // A learning port learns but forwards nothing; listening and blocking ports drop.
    sent.clear();
    // A is still unknown because p1 did not learn it. A forwarding p2 would therefore flood this
    // frame to p1 and p3, and the empty list is due to the port's state and not to a missing
    // recipient.
    port[1]->state = BR_STATE_LEARNING;
    rx(1, MAC_A, MAC_B);
    EXPECT_NE(lookup(MAC_B), nullptr);
    EXPECT_TRUE(sent.empty());
    // The state is printed as an int in the failure messages, since a u8 would be streamed as a
    // character.
    for (u8 state : {BR_STATE_LISTENING, BR_STATE_BLOCKING}) {
        port[2]->state = state;
        rx(2, MAC_A, MAC_C);
        EXPECT_EQ(lookup(MAC_C), nullptr) << int(state);
        EXPECT_TRUE(sent.empty()) << int(state);
    }
}

TEST_F(BridgeFwdTest, InvalidSourcesAreDropped)
{
    const u8 zero[6] = {};
    // B is unknown, so with a valid source the frame would be flooded to p2 and p3. The handler
    // still reports the frame as consumed: a refused source ends it here and does not hand it back
    // to the caller.
    for (const u8* src : {zero, MAC_MCAST}) {
        EXPECT_EQ(rx(0, MAC_B, src), RX_HANDLER_CONSUMED);
        EXPECT_EQ(lookup(src), nullptr);
    }
    EXPECT_TRUE(sent.empty());
}

// One kind of destination together with the port flag that governs its flooding. The test compares
// dst as a pointer, so a row must name the fixture's own array and not a copy with the same bytes.
struct flood_case {
    const char* name;
    const u8* dst;
    u32 flag;  // cleared on p3
};

class FloodFlags : public BridgeFwdTest, public ::testing::WithParamInterface<flood_case> {};

TEST_P(FloodFlags, PortWithoutTheFlagGetsNoCopy)
{
    const flood_case& c = GetParam();
    // Only p3 loses the flag. p2 keeps it and serves as the control: it must still get its copy,
    // or an empty result could be taken for a working filter.
    port[2]->flags &= ~c.flag;
    rx(0, c.dst, MAC_A);
    EXPECT_EQ(sent_by(), (names{"p2"}));
    // Broadcast and unregistered multicast also go up to the bridge device itself.
    EXPECT_EQ(delivered.size(), c.dst == MAC_B ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Bridge, FloodFlags,
                         ::testing::Values(flood_case{"unicast", MAC_B, BR_FLOOD},
                                           flood_case{"multicast", MAC_MCAST, BR_MCAST_FLOOD},
                                           flood_case{"broadcast", MAC_BCAST, BR_BCAST_FLOOD}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BridgeFwdTest, ProxyArpPortsAreLeftOutOfFloods)
{
    // The three flood flags of p3 are left as they were, so the missing copy comes from
    // BR_PROXYARP alone.
    port[2]->flags |= BR_PROXYARP;
    rx(0, MAC_BCAST, MAC_A);
    EXPECT_EQ(sent_by(), (names{"p2"}));
}

TEST_F(BridgeFwdTest, BroadcastReachesEveryOtherPortAndTheBridgeOnce)
{
    // Four recipients out of one frame: the leak check of the teardown counts the clones.
    add_port(3);
    rx(0, MAC_BCAST, MAC_A);
    EXPECT_EQ(sent_by(), (names{"p2", "p3", "p4"}));
    EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(BridgeFwdTest, AgeingRemovesEntriesAfterTheHoldTime)
{
    rx(0, MAC_B, MAC_A);
    unsigned long learned = jiffies;
    jiffies = learned + 300 * HZ - 1;
    rx(1, MAC_C, MAC_B);  // B learned 1 tick before A expires
    // The expiry work is called directly. The test moves the clock by assigning jiffies, so it
    // does not wait for the delayed work's timer, and it can look at the table and at the newly
    // set timer straight after the call.
    br_fdb_expire_work(&br->gc_work.work);
    EXPECT_NE(lookup(MAC_A), nullptr) << "one tick before the hold time ends";
    // The work comes back when A is due, but never sooner than 3 ticks.
    EXPECT_TRUE(timer_pending(&br->gc_work.timer));
    // A is due in 1 tick, but the lower bound of 3 ticks wins.
    EXPECT_EQ(br->gc_work.timer.expires, u32(jiffies + 3));

    jiffies = learned + 300 * HZ;
    br_fdb_expire_work(&br->gc_work.work);
    EXPECT_EQ(lookup(MAC_A), nullptr);
    EXPECT_NE(lookup(MAC_B), nullptr);
    // B was learned one tick before the present time, so 300 * HZ - 1 ticks of its hold time are
    // left, and that is when the work must run again.
    EXPECT_EQ(br->gc_work.timer.expires, u32(jiffies + 300 * HZ - 1));

    // During a topology change the forward delay is the hold time.
    br->topology_change = 1;
    // B is now 15 seconds and one tick old. Under the normal hold time of 300 seconds it would
    // stay, so its removal shows that the shorter time is in use.
    jiffies += 15 * HZ;
    br_fdb_expire_work(&br->gc_work.work);
    EXPECT_EQ(lookup(MAC_B), nullptr);
}

TEST_F(BridgeFwdTest, StaticAndExternallyLearnedEntriesNeverAge)
{
    ASSERT_EQ(br_fdb_add_local(br, port[0], MAC_A, 0), 0);
    ASSERT_EQ(br_fdb_ext_learn(br, port[1], MAC_B, 0, true), 0);
    // 1000 seconds is well past the 300 second hold time, so an entry that aged would be gone
    // after the next run of the work.
    jiffies += 1000 * HZ;
    br_fdb_expire_work(&br->gc_work.work);
    EXPECT_NE(lookup(MAC_A), nullptr);
    EXPECT_NE(lookup(MAC_B), nullptr);
    // Dynamic flushing keeps the static one.
    br_fdb_flush_dynamic(br);
    EXPECT_NE(lookup(MAC_A), nullptr);
    EXPECT_EQ(lookup(MAC_B), nullptr);
}

TEST_F(BridgeFwdTest, OwnAddressAsSourceWarnsAndDoesNotMove)
{
    // The local entry is what makes A one of the bridge's own addresses. When A then appears as a
    // source on p2, the bridge logs a warning and leaves the entry on p1, where a learned entry
    // would have moved.
    ASSERT_EQ(br_fdb_add_local(br, port[0], MAC_A, 0), 0);
    rx(1, MAC_B, MAC_A);
    bridge_fdb_entry* f = lookup(MAC_A);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->dst, port[0]);
    EXPECT_NE(log.find("br0: received packet on p2 with own address as source address "
                       "(addr:02:00:00:00:00:0a, vlan:0)"),
              std::string::npos)
        << log;
}

TEST_F(BridgeFwdTest, LocalAddressesAreDeliveredUpNotForwarded)
{
    // A null port makes the entry belong to the bridge device itself. A frame to that address goes
    // up once, on br0, and no port gets a copy, although the address was never learned from a
    // frame.
    ASSERT_EQ(br_fdb_add_local(br, nullptr, MAC_BR, 0), 0);
    rx(0, MAC_BR, MAC_A);
    EXPECT_TRUE(sent.empty());
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].dev, "br0");
    // Counted as received by the bridge.
    EXPECT_EQ(this_cpu_ptr(br->stats)->rx_packets, 1u);
}

TEST_F(BridgeFwdTest, AddingLocalEntryReplacesLearnedOneAndRefusesBadAddresses)
{
    rx(0, MAC_B, MAC_A);
    // An entry learned from traffic does not block the local one. The learned entry for A on p1
    // gives way to a local, static entry on p2, and the call succeeds with a warning in the log.
    ASSERT_EQ(br_fdb_add_local(br, port[1], MAC_A, 0), 0);
    EXPECT_NE(log.find("br0: adding interface p2 with same address as a received packet"), std::string::npos);
    bridge_fdb_entry* f = lookup(MAC_A);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->dst, port[1]);
    EXPECT_EQ(f->flags, BR_FDB_LOCAL | BR_FDB_STATIC);
    const u8 zero[6] = {};
    EXPECT_EQ(br_fdb_add_local(br, port[1], zero, 0), -EINVAL);
    EXPECT_EQ(br_fdb_add_local(br, port[1], MAC_MCAST, 0), -EINVAL);
}

TEST_F(BridgeFwdTest, LocalEntryMovesToAnotherOwnerWhenItsPortGoes)
{
    // p1 and p2 share an address; the bridge device has p3's.
    memcpy(pdev[1]->dev_addr, pdev[0]->dev_addr, 6);
    // The bridge must not share the address of p1 and p2, or it would be one more candidate owner
    // for their entry and the last step could not end with the entry gone.
    memcpy(brdev->dev_addr, pdev[2]->dev_addr, 6);
    ASSERT_EQ(br_fdb_add_local(br, port[0], pdev[0]->dev_addr, 0), 0);
    ASSERT_EQ(br_fdb_add_local(br, port[2], pdev[2]->dev_addr, 0), 0);
    // Each deletion looks for another owner of the same address before the entry is dropped. Here
    // p2 has p1's address, so the entry changes its port from p1 to p2 and stays in the table.
    br_fdb_delete_port_entries(br, port[0], 0, true);
    ASSERT_NE(lookup(pdev[0]->dev_addr), nullptr);
    EXPECT_EQ(lookup(pdev[0]->dev_addr)->dst, port[1]);
    br_fdb_delete_port_entries(br, port[2], 0, true);
    ASSERT_NE(lookup(pdev[2]->dev_addr), nullptr);
    EXPECT_EQ(lookup(pdev[2]->dev_addr)->dst, nullptr) << "the bridge itself keeps it";
    // With no other owner left the entry goes.
    u8 addr[6];
    // The old address is copied before p1's device address is changed, because the final lookup
    // needs it. After the change p2 is the only device left with that address, so deleting p2's
    // entries finds no new owner.
    memcpy(addr, pdev[0]->dev_addr, 6);
    pdev[0]->dev_addr[5] ^= 0x40;
    br_fdb_delete_port_entries(br, port[1], 0, true);
    EXPECT_EQ(lookup(addr), nullptr);
}

TEST_F(BridgeFwdTest, StaticEntriesAreInTheUnicastFiltersOfNonPromiscuousPorts)
{
    // BR_PROMISC is set before the address is added: a promiscuous port is skipped when a static
    // address goes into the filters, so p3's count stays at 0 while p1 and p2 each get 1.
    port[2]->flags |= BR_PROMISC;
    ASSERT_EQ(br_fdb_add_local(br, nullptr, MAC_C, 0), 0);
    EXPECT_EQ(pdev[0]->uc.count, 1);
    EXPECT_EQ(pdev[1]->uc.count, 1);
    EXPECT_EQ(pdev[2]->uc.count, 0);
    // A null port selects the entries that belong to the bridge itself. Removing the static entry
    // must also take its address out of the filters of p1 and p2.
    br_fdb_delete_port_entries(br, nullptr, 0, true);
    EXPECT_EQ(pdev[0]->uc.count, 0);
    EXPECT_EQ(pdev[1]->uc.count, 0);

    // A new port gets every static address; taking them off empties its list again.
    ASSERT_EQ(br_fdb_add_local(br, port[0], MAC_A, 0), 0);
    // p3 is still marked promiscuous, so adding A above did not touch its list. The count of 1
    // comes from br_fdb_static_sync alone, and the matching unsync brings it back to 0. Both calls
    // are made under the RTNL lock.
    rtnl_lock();
    EXPECT_EQ(br_fdb_static_sync(br, port[2]), 0);
    EXPECT_EQ(pdev[2]->uc.count, 1);
    br_fdb_static_unsync(br, port[2]);
    rtnl_unlock();
    EXPECT_EQ(pdev[2]->uc.count, 0);
}

TEST_F(BridgeFwdTest, HairpinSendsBackOutOfTheReceivingPort)
{
    rx(0, MAC_C, MAC_B);  // B behind p1
    sent.clear();
    // B is known to be behind p1, the port the frame came in on. The frame is neither sent back
    // nor flooded to the other ports, since flooding is for unknown destinations only.
    rx(0, MAC_B, MAC_A);
    EXPECT_TRUE(sent.empty()) << "without hairpin mode";
    port[0]->flags |= BR_HAIRPIN_MODE;
    rx(0, MAC_B, MAC_A);
    EXPECT_EQ(sent_by(), (names{"p1"}));
}

TEST_F(BridgeFwdTest, IsolatedPortsNeverReachEachOther)
{
    // A frame is held back only when both its ingress and its egress port are isolated. From p1 it
    // can reach p3 but not p2, and from p3 it reaches both isolated ports.
    port[0]->flags |= BR_ISOLATED;
    port[1]->flags |= BR_ISOLATED;
    rx(0, MAC_BCAST, MAC_A);
    EXPECT_EQ(sent_by(), (names{"p3"}));
    sent.clear();
    rx(2, MAC_BCAST, MAC_C);
    EXPECT_EQ(sent_by(), (names{"p1", "p2"})) << "a non-isolated port reaches both";
}

TEST_F(BridgeFwdTest, BackupPortTakesTrafficWithoutCarrier)
{
    rx(1, MAC_C, MAC_B);  // B behind p2
    sent.clear();
    // The detour is chosen for each frame and leaves the table as it is. The entry for B still
    // names p2, so traffic returns there as soon as the carrier bit is cleared, with nothing
    // learned again.
    port[1]->backup_port = port[2];
    set_bit(DEV_STATE_NOCARRIER, &pdev[1]->state);
    rx(0, MAC_B, MAC_A);
    EXPECT_EQ(sent_by(), (names{"p3"}));
    clear_bit(DEV_STATE_NOCARRIER, &pdev[1]->state);
    sent.clear();
    rx(0, MAC_B, MAC_A);
    EXPECT_EQ(sent_by(), (names{"p2"}));
}

// One frame to 01:80:c2:00:00:xx with its settings and the expected outcome. A result of
// RX_HANDLER_CONSUMED does not tell forwarding from dropping, so forwarded is kept as a field of
// its own.
struct link_local_case {
    const char* name;
    u8 last;           // last address byte
    bool stp;          // spanning tree on
    u16 port_mask;     // port group_fwd_mask
    u16 bridge_mask;   // bridge group_fwd_mask
    int result;        // RX_HANDLER_*
    bool forwarded;
};

class LinkLocal : public BridgeFwdTest, public ::testing::WithParamInterface<link_local_case> {};

TEST_P(LinkLocal, ForwardMasksDecide)
{
    const link_local_case& c = GetParam();
    br->stp_state = c.stp ? BR_KERNEL_STP : BR_NO_STP;
    port[0]->group_fwd_mask = c.port_mask;
    br->group_fwd_mask = c.bridge_mask;
    const u8 dst[6] = {0x01, 0x80, 0xc2, 0, 0, c.last};
    EXPECT_EQ(rx(0, dst, MAC_A), c.result);
    const names expected = c.forwarded ? names{"p2", "p3"} : names{};
    EXPECT_EQ(sent_by(), expected);
    // Frames passed up on the port device still teach the source, dropped ones do not.
    EXPECT_EQ(lookup(MAC_A) != nullptr, c.result == RX_HANDLER_PASS || c.forwarded);
}

// Bit n of a mask stands for the address with last byte n: 0x0e needs 1 << 14 and 0x03 needs 1 <<
// 3, while 1 << 4 leaves 0x03 unforwarded. Either the port's mask or the bridge's is enough.
// Address 0x01 is dropped even with both masks full, and 0x00 is bridged without any mask bit
// while spanning tree is off.
INSTANTIATE_TEST_SUITE_P(
    Bridge, LinkLocal,
    ::testing::Values(link_local_case{"bpdu_stp_off", 0x00, false, 0, 0, RX_HANDLER_CONSUMED, true},
                      link_local_case{"bpdu_stp_on", 0x00, true, 0, 0, RX_HANDLER_PASS, false},
                      link_local_case{"bpdu_stp_on_masked", 0x00, true, 0x1, 0, RX_HANDLER_CONSUMED, true},
                      link_local_case{"pause", 0x01, false, 0xffff, 0xffff, RX_HANDLER_CONSUMED, false},
                      link_local_case{"lldp", 0x0e, false, 0, 0, RX_HANDLER_PASS, false},
                      link_local_case{"lldp_bridge_mask", 0x0e, false, 0, 1u << 14, RX_HANDLER_CONSUMED, true},
                      link_local_case{"group3", 0x03, false, 0, 0, RX_HANDLER_PASS, false},
                      link_local_case{"group3_port_mask", 0x03, false, 1u << 3, 0, RX_HANDLER_CONSUMED, true},
                      link_local_case{"group3_other_bit", 0x03, false, 1u << 4, 0, RX_HANDLER_PASS, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BridgeFwdTest, NoLinkLocalLearnOption)
{
    br->stp_state = BR_KERNEL_STP;
    // Options are stored as a bit set indexed by the BROPT_ values. Apart from this bit the setup
    // is that of the bpdu_stp_on row above, where the same frame does teach its source.
    br->options |= 1u << BROPT_NO_LINKLOCAL_LEARN;
    const u8 bpdu[6] = {0x01, 0x80, 0xc2, 0, 0, 0};
    EXPECT_EQ(rx(0, bpdu, MAC_A), RX_HANDLER_PASS);
    EXPECT_EQ(lookup(MAC_A), nullptr);
}

TEST_F(BridgeFwdTest, DisabledPortPassesFramesUpMarkedForThisHost)
{
    port[0]->state = BR_STATE_DISABLED;
    skbuff* skb = frame(0, MAC_BR, MAC_A);
    local_bh_disable();
    // The handler is called without the rx helper because the test needs the buffer afterwards.
    // RX_HANDLER_PASS leaves the buffer with the caller, so the test may read its packet type and
    // must free it. The assertion on the result comes first, since a consumed buffer could no
    // longer be touched.
    int rc = br_rx_handler(&skb);
    local_bh_enable();
    ASSERT_EQ(rc, RX_HANDLER_PASS);
    EXPECT_EQ(skb->hdr.pkttype, PKT_HOST);
    kfree_skb(skb);
    EXPECT_EQ(lookup(MAC_A), nullptr) << "a disabled port learns nothing";
    EXPECT_TRUE(sent.empty());
}

TEST_F(BridgeFwdTest, EapolGoesOnlyToTheBridgeUnlessTheHackIsOff)
{
    rx(1, MAC_C, MAC_B);  // B behind p2
    sent.clear();
    // 0x888e is the EtherType of EAPOL. B is known behind p2, so by its destination this frame
    // would be forwarded there. It goes up to the bridge instead, until disable_eap_hack is set
    // and it is treated like any other unicast frame.
    rx(0, MAC_B, MAC_A, 0x888e);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(delivered.size(), 1u);
    br->disable_eap_hack = 1;
    delivered.clear();
    rx(0, MAC_B, MAC_A, 0x888e);
    EXPECT_EQ(sent_by(), (names{"p2"}));
    EXPECT_TRUE(delivered.empty());
}

TEST_F(BridgeFwdTest, HostTransmitGoesToTheLearnedPortOrFloods)
{
    rx(1, MAC_C, MAC_B);  // B behind p2
    sent.clear();
    // p3 loses unicast flooding only. The frame to the learned address B is not affected, the one
    // to the unknown address C skips p3, and the broadcast further down still reaches it. With no
    // ingress port to leave out, a flood from the bridge can include all ports.
    port[2]->flags &= ~BR_FLOOD;
    xmit(MAC_B, MAC_BR);
    EXPECT_EQ(sent_by(), (names{"p2"}));
    sent.clear();
    xmit(MAC_C, MAC_BR);
    EXPECT_EQ(sent_by(), (names{"p1", "p2"})) << "unknown unicast floods to ports with unicast_flood";
    EXPECT_EQ(this_cpu_ptr(br->stats)->tx_packets, 2u);
    // Broadcast from the bridge itself ignores the ports' broadcast_flood flags.
    sent.clear();
    port[0]->flags &= ~BR_BCAST_FLOOD;
    xmit(MAC_BCAST, MAC_BR);
    EXPECT_EQ(sent_by(), (names{"p1", "p2", "p3"}));
    EXPECT_TRUE(delivered.empty());
}

TEST_F(BridgeFwdTest, HostTransmitDropsFramesShorterThanTheirHeader)
{
    skbuff* skb = alloc_skb(64, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    // 10 bytes are less than the 14 of an Ethernet header. Filled with 0xff they start with a
    // broadcast destination, so a missing length check would show up as a flood. The transmit call
    // takes the buffer over even when it drops the frame, so the test does not free it.
    memset(skb_put(skb, 10), 0xff, 10);
    skb->dev = brdev;
    local_bh_disable();
    EXPECT_EQ(br_netdev_xmit(skb, brdev), DEV_XMIT_SENT);
    local_bh_enable();
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(this_cpu_ptr(br->stats)->tx_packets, 0u);
}

TEST_F(BridgeFwdTest, UserRecordsSkipExpiredAndPortlessEntries)
{
    ASSERT_EQ(br_fdb_add_local(br, nullptr, MAC_BR, 0), 0);  // no port: not listed
    // A port number above 255 has to be split over two fields of the record: 0x1ff becomes 0xff in
    // port_no and 0x01 in port_hi.
    port[2]->port_no = 0x1ff;
    rx(2, MAC_C, MAC_A);
    jiffies += 2 * HZ;
    rx(1, MAC_C, MAC_B);
    ASSERT_EQ(br_fdb_add_local(br, port[0], MAC_C, 0), 0);
    br_fdb_user_entry recs[4];
    // The fill pattern is not zero, so the check on the fourth record can tell cleared memory from
    // memory that was never written.
    memset(recs, 0xee, sizeof(recs));
    // The last two arguments are the room in the buffer and the number of entries to skip. Four
    // entries exist, but the one without a port is left out, so the order is C, B, A. The later
    // call with room for 1 and a skip of 1 therefore returns B alone.
    ASSERT_EQ(br_fdb_fill_user_buf(br, recs, 4, 0), 3);
    // Newest first.
    EXPECT_EQ(memcmp(recs[0].mac_addr, MAC_C, 6), 0);
    EXPECT_EQ(recs[0].is_local, 1);
    EXPECT_EQ(recs[0].ageing_timer_value, 0u);
    EXPECT_EQ(memcmp(recs[2].mac_addr, MAC_A, 6), 0);
    EXPECT_EQ(recs[2].port_no, 0xff);
    EXPECT_EQ(recs[2].port_hi, 0x01);
    EXPECT_EQ(recs[2].ageing_timer_value, 200u) << "hundredths of a second";
    EXPECT_EQ(recs[3].ageing_timer_value, 0u) << "unused records are zeroed";
    ASSERT_EQ(br_fdb_fill_user_buf(br, recs, 1, 1), 1);
    EXPECT_EQ(memcmp(recs[0].mac_addr, MAC_B, 6), 0);
    // A is now 302 seconds old and B exactly 300, so both count as expired although no expiry work
    // has run. The local entry for C is static and is the one record left.
    jiffies += 300 * HZ;
    EXPECT_EQ(br_fdb_fill_user_buf(br, recs, 4, 0), 1) << "expired entries are left out";
}

// ---- neighbour operations ----

class BridgeNeighTest : public BridgeFwdTest {
protected:
    // Runs one add request as the netlink layer would, with the RTNL lock held around the call.
    // The lock is released before the error is returned, so a refused request leaves nothing held.
    // The defaults ask for creation on VLAN 0 with no flags.
    int add(net_device* dev, const u8* addr, u16 state, u8 flags = 0, u16 nlflags = NLM_F_CREATE, u16 vid = 0)
    {
        nbr_msg ndm{};
        ndm.family = 7;
        ndm.state = state;
        ndm.flags = flags;
        rtnl_lock();
        int err = br_fdb_neigh_add(&ndm, nullptr, dev, addr, vid, nlflags, nullptr);
        rtnl_unlock();
        return err;
    }
    // The message is left zeroed, because the address and the VLAN are passed as arguments. VLAN
    // 0, the default, means that no VLAN was named.
    int del(net_device* dev, const u8* addr, u16 vid = 0)
    {
        nbr_msg ndm{};
        rtnl_lock();
        int err = br_fdb_neigh_del(&ndm, nullptr, dev, addr, vid);
        rtnl_unlock();
        return err;
    }
};

// One request that must be refused. A null message means that only the error code is checked and
// not the log.
struct neigh_error_case {
    const char* name;
    int dev;  // -1 the bridge, 3 a device that is no port, else a port
    const u8* addr;
    u16 state;
    u8 flags;
    u16 nlflags;
    u16 vid;
    int err;
    const char* message;
};

// It stands at namespace scope because the rows of the case table keep a pointer to it after the
// table has been built.
const u8 ZERO_MAC[6] = {};

class NeighAddErrors : public BridgeNeighTest, public ::testing::WithParamInterface<neigh_error_case> {};

TEST_P(NeighAddErrors, Refused)
{
    const neigh_error_case& c = GetParam();
    net_device* other = nullptr;
    // eth9 is registered only for the rows with dev 3. In all other rows the pointer stays null,
    // which is how the end of the test knows whether there is a device to drop.
    net_device* dev = c.dev < 0 ? brdev : c.dev < 3 ? pdev[c.dev] : (other = registered("eth9"));
    EXPECT_EQ(add(dev, c.addr, c.state, c.flags, c.nlflags, c.vid), c.err);
    if (c.message)
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
    // A refused request must not leave a half-made entry behind, so the table is checked as well
    // as the error.
    EXPECT_EQ(lookup(c.addr, c.vid), nullptr);
    if (other)
        drop(other);
}

// The rows differ in the rule they break, and the log text shows which check refused the request,
// as many of them return the same -EINVAL. no_create is the odd one: the request is valid, but
// without NLM_F_CREATE a missing entry gives -ENOENT.
INSTANTIATE_TEST_SUITE_P(
    Bridge, NeighAddErrors,
    ::testing::Values(
        neigh_error_case{"bad_state", 0, MAC_A, 0x04, 0, NLM_F_CREATE, 0, -EINVAL,
                         "bridge: RTM_NEWNEIGH with invalid state 0x4"},
        neigh_error_case{"zero_address", 0, ZERO_MAC, 0x80, 0, NLM_F_CREATE, 0, -EINVAL,
                         "bridge: RTM_NEWNEIGH with invalid ether address"},
        neigh_error_case{"not_a_port", 3, MAC_A, 0x80, 0, NLM_F_CREATE, 0, -EINVAL,
                         "bridge: RTM_NEWNEIGH eth9 not a bridge port"},
        neigh_error_case{"bridge_without_permanent", -1, MAC_A, 0x40, 0, NLM_F_CREATE, 0, -EINVAL,
                         "bridge: RTM_NEWNEIGH br0 without NUD_PERMANENT"},
        neigh_error_case{"use_on_bridge", -1, MAC_A, 0x80, 0x01, NLM_F_CREATE, 0, -EINVAL,
                         "bridge: RTM_NEWNEIGH br0 with NTF_USE is not supported"},
        neigh_error_case{"sticky_permanent", 0, MAC_A, 0x80, 0x40, NLM_F_CREATE, 0, -EINVAL, nullptr},
        neigh_error_case{"no_create", 0, MAC_A, 0x40, 0, 0, 0, -ENOENT, nullptr},
        neigh_error_case{"unconfigured_vlan", 0, MAC_A, 0x40, 0, NLM_F_CREATE, 5, -EINVAL,
                         "bridge: RTM_NEWNEIGH with unconfigured vlan 5 on p1"}),
    [](const auto& info) { return std::string(info.param.name); });

// In these requests state 0x02 gives a dynamic entry, state 0x40 a static one, and flag 0x40 adds
// the sticky bit, as the entry flags checked below show.
TEST_F(BridgeNeighTest, DynamicAddNeedsAForwardingPortAndExclusiveRefusesExisting)
{
    port[0]->state = BR_STATE_BLOCKING;
    EXPECT_EQ(add(pdev[0], MAC_A, 0x02), -EPERM);
    port[0]->state = BR_STATE_FORWARDING;
    ASSERT_EQ(add(pdev[0], MAC_A, 0x02), 0);
    EXPECT_EQ(lookup(MAC_A)->flags, BR_FDB_ADDED_BY_USER);
    // NLM_F_EXCL looks at the address and the VLAN, not at the port: A exists on p1, so adding it
    // for p2 is refused as well.
    EXPECT_EQ(add(pdev[1], MAC_A, 0x02, 0, NLM_F_CREATE | NLM_F_EXCL), -EEXIST);
    // Replacing moves it and makes it static, with the address in the filters.
    ASSERT_EQ(add(pdev[1], MAC_A, 0x40, 0x40), 0);
    bridge_fdb_entry* f = lookup(MAC_A);
    EXPECT_EQ(f->dst, port[1]);
    EXPECT_EQ(f->flags, BR_FDB_STATIC | BR_FDB_STICKY | BR_FDB_ADDED_BY_USER);
    // The filter that is checked is p1's, although the entry now belongs to p2: a static address
    // goes into the filters of other ports too, so that their devices accept frames for it.
    EXPECT_EQ(pdev[0]->uc.count, 1);
    // Back to dynamic: out of the filters.
    ASSERT_EQ(add(pdev[1], MAC_A, 0x02), 0);
    EXPECT_EQ(pdev[0]->uc.count, 0);
    EXPECT_EQ(lookup(MAC_A)->flags, BR_FDB_ADDED_BY_USER);
}

TEST_F(BridgeNeighTest, UseOnAPortLearnsAsTheUser)
{
    // Flag 0x01 is the one refused for the bridge device in the table above. On a port it makes
    // the bridge learn the address as if a frame had arrived there, with the entry marked as added
    // by the user.
    ASSERT_EQ(add(pdev[2], MAC_C, 0x02, 0x01), 0);
    ASSERT_NE(lookup(MAC_C), nullptr);
    EXPECT_EQ(lookup(MAC_C)->dst, port[2]);
    EXPECT_EQ(lookup(MAC_C)->flags, BR_FDB_ADDED_BY_USER);
}

TEST_F(BridgeNeighTest, DeleteWithoutVlanCoversEveryUsableVlanOfThePort)
{
    // A port table with VLANs 10 and 20 (the bridge's default PVID is off here).
    rtnl_lock();
    ASSERT_EQ(br_vlan_master_init(br), 0);
    // Cleared after the bridge's VLAN table is set up and before the port's, so that the port
    // starts without a default VLAN and ends up with 10 and 20 alone.
    br->default_pvid = 0;
    ASSERT_EQ(br_vlan_port_init(port[0]), 0);
    for (u16 vid : {10, 20}) {
        bool changed;
        ASSERT_EQ(br_vlan_port_add(port[0], vid, 0, &changed), 0);
    }
    rtnl_unlock();

    // One request without a VLAN creates three entries: the untagged one on VLAN 0 and one for
    // each VLAN of the port.
    ASSERT_EQ(add(pdev[0], MAC_A, 0x40), 0);
    for (u16 vid : {0, 10, 20})
        EXPECT_NE(lookup(MAC_A, vid), nullptr) << vid;
    EXPECT_EQ(del(pdev[0], MAC_A, 30), -EINVAL);
    EXPECT_NE(log.find("bridge: RTM_DELNEIGH with unconfigured vlan 30 on p1"), std::string::npos);
    // A delete must name the port that the entry points to. The address exists on VLAN 0, but for
    // p1, so it counts as not found for p2 and stays.
    EXPECT_EQ(del(pdev[1], MAC_A, 0), -ENOENT) << "the entries are not p2's";
    ASSERT_EQ(del(pdev[0], MAC_A, 10), 0);
    EXPECT_EQ(lookup(MAC_A, 10), nullptr);
    // The entry on VLAN 10 is already gone, yet the delete succeeds: one match among the VLANs is
    // enough. Only when none of them has the address, as in the repeated call below, is the result
    // -ENOENT.
    ASSERT_EQ(del(pdev[0], MAC_A), 0);
    for (u16 vid : {0, 10, 20})
        EXPECT_EQ(lookup(MAC_A, vid), nullptr) << vid;
    EXPECT_EQ(del(pdev[0], MAC_A), -ENOENT);

    // The tables are taken down in the reverse order of their setup, the port's before the
    // bridge's, under the same lock.
    rtnl_lock();
    br_vlan_port_flush(port[0]);
    br_vlan_master_flush(br);
    rtnl_unlock();
}

}  // namespace
}  // namespace varnu::bridgetest

namespace varnu::bridgetest {
namespace {

// One neighbour message as the get and dump operations write it.
struct fdb_message {
    nbr_msg ndm;
    std::vector<u8> lladdr;
    u32 master = 0;
    nbr_cacheinfo ci{};
    // -1 means that the message had no VLAN attribute, which keeps it apart from an attribute with
    // the value 0.
    int vlan = -1;
};

// Splits a buffer into its netlink messages and collects the attributes the tests look at; other
// attribute types are skipped. An empty buffer gives an empty vector. Values are copied out with
// memcpy, so the results stay valid after the buffer is freed.
std::vector<fdb_message> parse_messages(skbuff* skb)
{
    std::vector<fdb_message> out;
    const u8* at = skb->data;
    const u8* end = skb->data + skb->len;
    while (at + sizeof(nlmsg_header) <= end) {
        auto* nlh = reinterpret_cast<const nlmsg_header*>(at);
        fdb_message m;
        memcpy(&m.ndm, nlmsg_payload(nlh), sizeof(nbr_msg));
        const u8* a = static_cast<const u8*>(nlmsg_payload(nlh)) + nlmsg_round(sizeof(nbr_msg));
        // The end comes from the unrounded msg_len, so padding after the message is not read as an
        // attribute. The step to the next message uses the rounded length.
        const u8* mend = at + nlh->msg_len;
        while (a + sizeof(nla_header) <= mend) {
            auto* nla = reinterpret_cast<const nla_header*>(a);
            const u8* p = static_cast<const u8*>(nla_payload(nla));
            switch (nla_type_of(nla)) {
            case NBRA_LLADDR:
                m.lladdr.assign(p, p + nla_payload_len(nla));
                break;
            case NBRA_MASTER:
                memcpy(&m.master, p, 4);
                break;
            case NBRA_CACHEINFO:
                memcpy(&m.ci, p, sizeof(m.ci));
                break;
            case NBRA_VLAN: {
                u16 v;
                memcpy(&v, p, 2);
                m.vlan = v;
                break;
            }
            }
            // attr_len counts the header but not the padding. A 6 byte address has length 10 with
            // its 4 byte header, and the next attribute starts 12 bytes on.
            a += nla_round(nla->attr_len);
        }
        out.push_back(m);
        at += nlmsg_round(nlh->msg_len);
    }
    return out;
}

TEST_F(BridgeNeighTest, GetReportsStateFlagsAndAges)
{
    rx(0, MAC_C, MAC_A);
    ASSERT_EQ(add(pdev[1], MAC_B, 0x40, 0x40), 0);
    // 301 seconds is past the hold time, but no expiry work runs, so A is still in the table and
    // is reported with state 0x04. B is static and keeps its state at the same age. The age is
    // given in hundredths of a second, hence 30100 for both.
    jiffies += 301 * HZ;
    struct want {
        const u8* addr;
        u16 state;
        u8 flags;
        int ifindex;
    };
    for (const want& w : {want{MAC_A, 0x04, 0, pdev[0]->ifindex}, want{MAC_B, 0x40, 0x40, pdev[1]->ifindex}}) {
        skbuff* skb = alloc_skb(3856, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        ASSERT_EQ(br_fdb_neigh_get(skb, nullptr, brdev, w.addr, 0, 7, 9, nullptr), 0);
        auto msgs = parse_messages(skb);
        ASSERT_EQ(msgs.size(), 1u);
        const fdb_message& m = msgs[0];
        EXPECT_EQ(m.ndm.family, 7);
        EXPECT_EQ(m.ndm.state, w.state);
        EXPECT_EQ(m.ndm.flags, w.flags);
        EXPECT_EQ(m.ndm.ifindex, w.ifindex);
        EXPECT_EQ(m.lladdr, std::vector<u8>(w.addr, w.addr + 6));
        EXPECT_EQ(m.master, u32(brdev->ifindex));
        EXPECT_EQ(m.vlan, -1) << "no VLAN attribute for VLAN 0";
        EXPECT_EQ(m.ci.since_updated, 30100u);
        kfree_skb(skb);
    }
    skbuff* skb = alloc_skb(3856, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(br_fdb_neigh_get(skb, nullptr, brdev, MAC_C, 0, 7, 9, nullptr), -ENOENT);
    // A failed lookup must leave the reply buffer empty, with no partly written message in it.
    EXPECT_EQ(skb->len, 0u);
    kfree_skb(skb);
}

TEST_F(BridgeNeighTest, DumpFiltersByPortAndResumes)
{
    ASSERT_EQ(br_fdb_add_local(br, nullptr, MAC_BR, 0), 0);
    rx(0, MAC_C, MAC_A);
    // The table is walked newest first, so B has index 0, A index 1 and the bridge's own entry
    // index 2.
    rx(1, MAC_C, MAC_B);
    skbuff* req = alloc_skb(64, GFP_KERNEL);
    ASSERT_NE(req, nullptr);
    nl_skb_cb(req)->portid = 33;
    nlmsg_header request{};
    request.msg_seq = 5;
    nl_callback cb{};
    cb.skb = req;
    cb.nlh = &request;
    // Runs one dump with a fresh buffer, starting at the given resume index. It returns the dumped
    // addresses and the final index, which also counts the entries that were filtered out or
    // skipped. That is why it is 3 in every case below, whatever was written.
    auto dump = [&](net_device* filter, long resume) {
        cb.args[2] = resume;
        skbuff* skb = alloc_skb(3856, GFP_KERNEL);
        EXPECT_NE(skb, nullptr);
        int idx = 0;
        EXPECT_EQ(br_fdb_neigh_dump(skb, &cb, brdev, filter, &idx), 0);
        std::vector<std::vector<u8>> addrs;
        for (auto& m : parse_messages(skb))
            addrs.push_back(m.lladdr);
        kfree_skb(skb);
        return std::make_pair(addrs, idx);
    };
    auto mac = [](const u8* a) { return std::vector<u8>(a, a + 6); };
    using result = std::pair<std::vector<std::vector<u8>>, int>;
    EXPECT_EQ(dump(nullptr, 0), (result{{mac(MAC_BR)}, 3})) << "without filter: the bridge's own";
    EXPECT_EQ(dump(pdev[0], 0), (result{{mac(MAC_A)}, 3}));
    EXPECT_EQ(dump(brdev, 0), (result{{mac(MAC_BR)}, 3}));
    EXPECT_EQ(dump(pdev[1], 1), (result{{}, 3})) << "B is entry 0, before the resume index";
    // A device that is no bridge dumps nothing.
    int idx = 0;
    // No buffer is needed, since the call returns 0 before it writes or counts anything.
    EXPECT_EQ(br_fdb_neigh_dump(nullptr, &cb, pdev[0], nullptr, &idx), 0);
    EXPECT_EQ(idx, 0);
    kfree_skb(req);
}

}  // namespace
}  // namespace varnu::bridgetest

namespace varnu::bridgetest {
namespace {

TEST_F(BridgeFwdTest, AddressChangesMoveTheLocalEntries)
{
    ASSERT_EQ(br_fdb_add_local(br, port[0], pdev[0]->dev_addr, 0), 0);
    ASSERT_EQ(br_fdb_add_local(br, nullptr, MAC_BR, 0), 0);
    u8 old_port[6];
    // The old address is copied before the call, so the lookup that follows does not depend on
    // what happens to the device's own address field.
    memcpy(old_port, pdev[0]->dev_addr, 6);
    br_fdb_port_addr_change(port[0], MAC_A);
    EXPECT_EQ(lookup(old_port), nullptr);
    ASSERT_NE(lookup(MAC_A), nullptr);
    EXPECT_EQ(lookup(MAC_A)->dst, port[0]);
    EXPECT_EQ(lookup(MAC_A)->flags, BR_FDB_LOCAL | BR_FDB_STATIC);

    // The bridge's entry has no port, and it must still have none after the move to the new
    // address.
    br_fdb_bridge_addr_change(br, MAC_B);
    EXPECT_EQ(lookup(MAC_BR), nullptr);
    ASSERT_NE(lookup(MAC_B), nullptr);
    EXPECT_EQ(lookup(MAC_B)->dst, nullptr);
    EXPECT_EQ(lookup(MAC_B)->flags, BR_FDB_LOCAL | BR_FDB_STATIC);
}

// A group with members behind p1 and p3 (p3 asking for unicast copies) and p2 as router port:
// each port is visited once, in the merge of both lists.
TEST_F(BridgeFwdTest, MulticastReachesMembersAndRoutersOnceEach)
{
    br_mc_group mg{};
    br_port_group pg[2]{};
    const u8 host3[6] = {0x02, 0, 0, 0, 3, 3};
    // Both lists run by descending port record address.
    bridge_port* members[2] = {port[0], port[2]};
    // The port records were allocated separately, so their address order can differ from run to
    // run. The merge finds a port that is in both lists by comparing positions, which works only
    // if both lists are sorted the same way.
    if (members[0] < members[1])
        std::swap(members[0], members[1]);
    for (int i = 0; i < 2; i++) {
        pg[i].port = members[i];
        // p3 gets a host address because it asks for unicast copies. p1 does not, so the broadcast
        // address in its record must not show up in the frame it sends.
        memcpy(pg[i].eth_addr, members[i] == port[2] ? host3 : MAC_BCAST, 6);
        pg[i].next = i == 0 ? &pg[1] : nullptr;
    }
    mg.ports = &pg[0];
    mg.br = br;
    port[2]->flags |= BR_MULTICAST_TO_UNICAST;
    // p2 and p1 are router ports: p1 must still get one copy only.
    bridge_port* routers[2] = {port[0], port[1]};
    if (routers[0] < routers[1])
        std::swap(routers[0], routers[1]);
    // Pushing to the front reverses the order, so the lower address goes in first and the higher
    // one ends up at the head.
    hlist_push_front(&routers[1]->rlist, &br->router_list);
    hlist_push_front(&routers[0]->rlist, &br->router_list);

    skbuff* skb = frame(1, MAC_MCAST, MAC_C);
    // The flood function is called directly, so the test itself has to fill in the control block
    // field that names the bridge device.
    BR_INPUT_SKB_CB(skb)->brdev = brdev;
    local_bh_disable();
    br_mcast_flood_ports(&mg, skb, false, false);
    local_bh_enable();
    std::vector<std::string> got = sent_by();
    // The order of sending follows the record addresses, so the names are sorted before they are
    // compared.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (names{"p1", "p3"})) << "p2 is where it came from";
    for (auto& f : sent)
        if (f.dev == "p3")
            EXPECT_EQ(memcmp(f.bytes.data(), host3, 6), 0) << "the unicast copy goes to the host";
        else
            EXPECT_EQ(memcmp(f.bytes.data(), MAC_MCAST, 6), 0);
    // The router list runs through nodes inside the port records. They are unlinked so that the
    // ports go back to the teardown as they were before the test.
    for (bridge_port* r : routers)
        hlist_unlink_init(&r->rlist);
}

}  // namespace
}  // namespace varnu::bridgetest

namespace varnu::bridgetest {
namespace {

// The hook is a plain function without captures, so the test hands it the verdict and the mark,
// and reads the call count, through these variables. Each case sets all three before it registers
// the hook.
unsigned hook_verdict;
u8 hook_mark;
int hook_calls;

unsigned test_hook(void*, skbuff* skb, const nf_hook_state*)
{
    hook_calls++;
    // The mark is added to the flags in the frame's control block, where the bridge looks for it
    // after the hook has returned.
    BR_INPUT_SKB_CB(skb)->flags |= hook_mark;
    return hook_verdict;
}

struct hook_case {
    const char* name;
    unsigned verdict;
    u8 mark;
    int result;
    bool forwarded;
};

class PreRouting : public BridgeFwdTest, public ::testing::WithParamInterface<hook_case> {};

// A pre-routing hook decides: accept bridges the frame, accept with the broute mark sends it
// up through the port device instead, drop ends it.
TEST_P(PreRouting, HookVerdicts)
{
    const hook_case& c = GetParam();
    hook_verdict = c.verdict;
    hook_mark = c.mark;
    hook_calls = 0;
    nf_hook_ops ops{};
    ops.hook = test_hook;
    ops.pf = NFPROTO_BRIDGE;
    ops.hooknum = NF_BR_PRE_ROUTING;
    ASSERT_EQ(nf_register_net_hook(&init_net, &ops), 0);
    // This is an expectation and not an assertion, so a mismatch does not leave the test early.
    // The hook must be unregistered before ops, a local variable, goes out of scope.
    EXPECT_EQ(rx(0, MAC_BCAST, MAC_A), c.result);
    nf_unregister_net_hook(&init_net, &ops);
    // One call for a broadcast with several recipients: the hook sees the frame before it is
    // copied for the ports.
    EXPECT_EQ(hook_calls, 1);
    const names expected = c.forwarded ? names{"p2", "p3"} : names{};
    EXPECT_EQ(sent_by(), expected);
}

INSTANTIATE_TEST_SUITE_P(Bridge, PreRouting,
                         ::testing::Values(hook_case{"accept", NF_ACCEPT, 0, RX_HANDLER_CONSUMED, true},
                                           hook_case{"broute", NF_ACCEPT, BR_CB_NF_BROUTE, RX_HANDLER_PASS, false},
                                           hook_case{"drop", NF_DROP, 0, RX_HANDLER_CONSUMED, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnu::bridgetest

namespace varnu::bridgetest {
namespace {

// own and other_timer are the two ways in which a querier can exist. delay_offset is in ticks, so
// -1 is a delay that has just ended and 1 a delay that still runs.
struct querier_case {
    const char* name;
    u16 proto;
    bool own;           // multicast_querier
    bool has_ipv6;      // the bridge has an IPv6 address
    bool other_timer;   // another querier's timer runs
    long delay_offset;  // other-querier delay time relative to now
    bool exists;
};

class Querier : public BridgeFwdTest, public ::testing::WithParamInterface<querier_case> {};

TEST_P(Querier, Exists)
{
    const querier_case& c = GetParam();
    if (c.own)
        br->options |= 1u << BROPT_MULTICAST_QUERIER;
    if (c.has_ipv6)
        br->options |= 1u << BROPT_HAS_IPV6_ADDR;
    br_mc_other_query* q = c.proto == 0x86dd ? &br->ip6_other_query : &br->ip4_other_query;
    q->delay_time = jiffies + c.delay_offset;
    // The timer is set up in every case, because the code asks whether it is pending and del_timer
    // runs on it at the end. The callback is empty: the clock does not move during the test, so
    // the timer never comes due.
    timer_setup(&q->timer, [](wheel_timer*) {}, 0);
    if (c.other_timer)
        mod_timer(&q->timer, jiffies + 100);
    EXPECT_EQ(br_mcast_querier_exists(br, cpu_to_be16(c.proto)), c.exists);
    del_timer(&q->timer);
}

// In ip4_delay_pending both sources are present and the answer is still no, so the running delay
// overrides them. The bridge's own querier counts for IPv6 only when the bridge has an IPv6
// address. The arp row turns everything on to show that other protocols never have a querier.
INSTANTIATE_TEST_SUITE_P(
    Bridge, Querier,
    ::testing::Values(querier_case{"ip4_own", 0x0800, true, false, false, -1, true},
                      querier_case{"ip4_other", 0x0800, false, false, true, -1, true},
                      querier_case{"ip4_none", 0x0800, false, false, false, -1, false},
                      querier_case{"ip4_delay_pending", 0x0800, true, false, true, 1, false},
                      querier_case{"ip6_own_without_address", 0x86dd, true, false, false, -1, false},
                      querier_case{"ip6_own_with_address", 0x86dd, true, true, false, -1, true},
                      querier_case{"arp", 0x0806, true, true, true, -1, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnu::bridgetest
