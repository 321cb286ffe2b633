// The bridge's spanning tree: root and designated-port election, port states on the virtual
// clock, topology changes, BPDU encoding and the receiver's checks, the parameter setters, and
// the legacy ioctls' argument handling.
#include "bridge_stp_fixture.h"

#include <host_cred.h>
#include <host_uaccess.h>

#include <net/llc.h>
#include <net/net_namespace.h>
#include <net/stp.h>
#include <uapi/varnu/if_bridge.h>
#include <uapi/varnu/sockios.h>
#include <varnu/byteorder.h>
#include <varnu/sched.h>

namespace varnu::brstptest {
namespace {

// ---- election ----

// Two enabled ports of a bridge with priority 0x8000 and address ..:05 each hear a better root
// (priority 0x1000); the one whose information wins by the first differing comparison becomes
// the root port and the other stays blocking.
TEST_F(StpTest, RootPortIsChosenByRootThenCostThenBridgeThenPortThenOwnPortId)
{
    // Each row leaves every comparison before the named one equal, so that one alone decides. In
    // the first row port 1 keeps hearing root ..:09 while the bridge takes ..:08 from port 2. Port
    // 1's stored root then differs from the bridge's, which makes it designated and listening, not
    // blocking.
    struct {
        const char* name;
        br_stp_config_info on1, on2;
        u8 prio2;  // priority of port 2
        u16 expected_root_port;
        u8 expected_other;  // a port holding a worse root becomes designated
    } cases[] = {
        {"smaller root id", config(0x1000, 9, 10, 0x1000, 9, 0x8001), config(0x1000, 8, 10, 0x1000, 8, 0x8001), 32, 2, BR_STATE_LISTENING},
        {"smaller cost", config(0x1000, 9, 10, 0x1000, 9, 0x8001), config(0x1000, 9, 20, 0x1000, 9, 0x8001), 32, 1, BR_STATE_BLOCKING},
        {"smaller designated bridge", config(0x1000, 9, 10, 0x2000, 7, 0x8001), config(0x1000, 9, 10, 0x2000, 6, 0x8001), 32, 2, BR_STATE_BLOCKING},
        {"smaller designated port", config(0x1000, 9, 10, 0x2000, 7, 0x8002), config(0x1000, 9, 10, 0x2000, 7, 0x8001), 32, 2, BR_STATE_BLOCKING},
        {"smaller own port id", config(0x1000, 9, 10, 0x2000, 7, 0x8001), config(0x1000, 9, 10, 0x2000, 7, 0x8001), 1, 2, BR_STATE_BLOCKING},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        br_bridge* br = make_bridge("br0");
        bridge_port* p1 = make_port(br, "sw1", 1, 5);
        bridge_port* p2 = make_port(br, "sw2", 2, 6);
        take_port_addresses(br);
        // The priority goes in before the port is enabled, because make_port leaves port_id unset
        // and enabling forms it from the priority and the number. With priority 1, port 2's id is
        // (1 << 10) | 2 = 0x0402, below port 1's (32 << 10) | 1 = 0x8001, which settles the last
        // row.
        p2->priority = c.prio2;
        enable(p1);
        enable(p2);
        ASSERT_TRUE(br_stp_is_root(br));
        {
            // The information is handed straight to the election under the bridge lock, past the
            // receiver's checks. Both ports are given theirs before anything is compared, so the
            // results show the final choice and not the step after port 1.
            spin_lock_bh_guard g(&br->lock);
            br_stp_config_received(p1, &c.on1);
            br_stp_config_received(p2, &c.on2);
        }
        EXPECT_EQ(br->root_port, c.expected_root_port);
        EXPECT_FALSE(br_stp_is_root(br));
        bridge_port* root = c.expected_root_port == 1 ? p1 : p2;
        bridge_port* other = root == p1 ? p2 : p1;
        EXPECT_EQ(root->state, BR_STATE_LISTENING);
        EXPECT_EQ(other->state, c.expected_other);
        EXPECT_EQ(br_stp_port_is_designated(other), c.expected_other == BR_STATE_LISTENING);
        EXPECT_EQ(memcmp(&br->root_id, &root->designated_root, 8), 0);
        // In the "smaller cost" row this is 10 from the BPDU plus the port's own 100, so 110.
        EXPECT_EQ(br->root_path_cost, root->designated_cost + root->path_cost);
        // Every row reuses the names br0, sw1 and sw2, so the fixture is emptied and set up again
        // between rows. The loop ends on SetUp because the framework runs one more TearDown after
        // the body.
        TearDown();
        SetUp();
    }
}

// The port hears a root that would win the election, but its flag keeps it out of the root port
// choice. The bridge therefore stays root, and the port still holds the foreign root's
// information, which makes it designated.
TEST_F(StpTest, RootBlockedPortIsNotTakenAndBecomesDesignatedWhileTheBridgeStaysRoot)
{
    // The port is left disabled at first so that the flag is in place before it takes part in the
    // tree.
    bridge_port* p = lone_port(BR_KERNEL_STP, false);
    br_bridge* br = p->br;
    p->flags |= BR_ROOT_BLOCK;
    enable(p);
    br_stp_config_info better = config(0x1000, 9, 10, 0x1000, 9, 0x8001);
    log.clear();
    {
        spin_lock_bh_guard g(&br->lock);
        br_stp_config_received(p, &better);
    }
    EXPECT_NE(log.find("br0: port 1(sw1) tried to become root port (blocked)"), std::string::npos) << log;
    EXPECT_EQ(br->root_port, 0);
    EXPECT_TRUE(br_stp_is_root(br));
    EXPECT_TRUE(br_stp_port_is_designated(p)) << "it holds other root information than the bridge";
    EXPECT_EQ(p->state, BR_STATE_LISTENING);
    // The port is listening with its forward delay running, so it is on its way to learning like
    // other designated ports.
    EXPECT_TRUE(timer_pending(&p->forward_delay_timer));
}

// ---- port states and timers ----

TEST_F(StpTest, EnabledPortGoesStraightToForwardingWithoutSpanningTreeOrForwardDelay)
{
    // The delay is in ticks, 250 to the second: 3750 is 15 s. The rows differ in the mode and the
    // delay, and the carrier is expected just where the port ends up forwarding.
    struct {
        const char* name;
        u32 stp;
        unsigned long fd;
        u8 expected;
    } cases[] = {
        {"spanning tree off", BR_NO_STP, 3750, BR_STATE_FORWARDING},
        {"zero forward delay", BR_KERNEL_STP, 0, BR_STATE_FORWARDING},
        {"kernel spanning tree", BR_KERNEL_STP, 3750, BR_STATE_LISTENING},
        {"user spanning tree: the daemon sets the states", BR_USER_STP, 3750, BR_STATE_BLOCKING},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        br_bridge* br = make_bridge("br0", c.stp);
        // This changes the value in force and leaves the configured bridge_forward_delay at 3750;
        // the zero row shows that enabling a port goes by the value in force.
        br->forward_delay = c.fd;
        bridge_port* p = make_port(br, "sw1", 1, 5);
        // The carrier is taken off first, so that finding it on below proves that the forwarding
        // port raised it and that it was not left over from the device's creation.
        netif_carrier_off(br->dev);
        log.clear();
        enable(p);
        EXPECT_EQ(p->state, c.expected);
        EXPECT_NE(log.find(std::string("br0: port 1(sw1) entered ") + br_stp_state_name(c.expected) + " state\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(netdev_has_carrier(br->dev), c.expected == BR_STATE_FORWARDING);
        TearDown();
        SetUp();
    }
}

// The clock is stepped to just before the first delay ends, then past it, then past the second, so
// a port that skipped a state or moved early would be caught.
TEST_F(StpTest, DesignatedPortListensLearnsThenForwardsOneForwardDelayApart)
{
    bridge_port* p = lone_port(BR_KERNEL_STP, false);
    br_bridge* br = p->br;
    // Shortened to 2 s before the port is enabled, since enabling starts the first forward delay
    // with the value it finds.
    br->forward_delay = br->bridge_forward_delay = 500;
    enable(p);
    ASSERT_EQ(p->state, BR_STATE_LISTENING);
    tick(499);
    EXPECT_EQ(p->state, BR_STATE_LISTENING);
    tick(30);  // the wheel may run a timer up to one bucket late, never early
    EXPECT_EQ(p->state, BR_STATE_LEARNING);
    // Learning began somewhere between tick 500 and tick 529, so the second delay of 500 is due by
    // tick 1029. This runs to tick 1049, which leaves 20 ticks for a late timer.
    tick(520);
    EXPECT_EQ(p->state, BR_STATE_FORWARDING);
    EXPECT_TRUE(netdev_has_carrier(br->dev));
    EXPECT_TRUE(br->topology_change) << "a designated port that starts forwarding is a topology change";
}

// Information from a neighbour is kept for as long as its max age allows. When nothing refreshes
// it, the port drops it, and with no other port offering a root the bridge elects itself.
TEST_F(StpTest, LostNeighbourMakesTheBridgeRootAgain)
{
    bridge_port* p = lone_port();
    br_bridge* br = p->br;
    br_stp_config_info c = config(0x1000, 9, 10, 0x1000, 9, 0x8001);
    // The age travels with the BPDU: 1000 ticks are 4 s, 0x0400 on the wire, and decode to 1000
    // again. The information thus has 4000 of its 5000 ticks left when it arrives.
    c.message_age = 1000;
    receive(p, encoded(c));
    ASSERT_EQ(br->root_port, 1);
    log.clear();
    tick(4000 + 600);  // max age less the message age, and a bucket
    // The neighbour is named by its priority in hex, a dot and its address.
    EXPECT_NE(log.find("br0: port 1(sw1) neighbor 1000.02:00:00:00:00:09 lost\n"), std::string::npos) << log;
    EXPECT_TRUE(br_stp_is_root(br));
    EXPECT_TRUE(timer_pending(&br->hello_timer)) << "a new root sends hellos";
    EXPECT_TRUE(br_stp_port_is_designated(p));
}

// ---- topology change ----

TEST_F(StpTest, TopologyChangeOnTheRootShortensAgeingUntilItsTimerRunsOut)
{
    // The bridge starts as its own root and hears no BPDU here, so it handles the change itself; a
    // bridge below another root would send a notification instead.
    br_bridge* br = make_bridge("br0");
    make_port(br, "sw1", 1, 5);
    take_port_addresses(br);
    log.clear();
    {
        spin_lock_bh_guard g(&br->lock);
        br_stp_topology_change_detected(br);
    }
    EXPECT_NE(log.find("br0: topology change detected, propagating\n"), std::string::npos) << log;
    EXPECT_TRUE(br->topology_change);
    // Twice 3750 is 7500 ticks, or 30 s in place of 300 s, so that addresses learned on the old
    // paths are forgotten soon after the tree has changed.
    EXPECT_EQ(br->ageing_time, 2 * br->forward_delay);
    // The change lasts one forward delay plus one max age, 3750 + 5000 = 8750 ticks; the other 600
    // allow for the wheel running the timer late.
    tick(3750 + 5000 + 600);
    EXPECT_FALSE(br->topology_change);
    EXPECT_FALSE(br->topology_change_detected);
    EXPECT_EQ(br->ageing_time, 75000u);
}

// A notification from below makes the root declare a topology change and owe that port an
// acknowledgement. Both travel in the same configuration BPDU, and the hold timer then limits how
// soon the next one may follow.
TEST_F(StpTest, NotificationOnADesignatedPortIsAcknowledgedInTheNextConfiguration)
{
    bridge_port* p = lone_port();
    // What the setup may have sent is dropped, so the counts below cover just the answers to the
    // notifications.
    clear_sent();
    log.clear();
    // A notification is four bytes long: two of protocol identifier, one of version and the type
    // 0x80. It carries no ids or times.
    receive(p, {0, 0, 0, 0x80});
    EXPECT_NE(log.find("br0: port 1(sw1) received tcn bpdu\n"), std::string::npos) << log;
    auto out = bpdus_on(p->dev);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), BR_CONFIG_BPDU_LEN);
    // Byte 4 holds the flags: bit 0 is the topology change and bit 7 its acknowledgement, so 0x01
    // | 0x80 = 0x81.
    EXPECT_EQ(out[0][4], 0x81) << "topology change and its acknowledgement";
    // On the wire: from the port's address to the bridge's group address, LLC SAP 0x42 UI.
    ASSERT_EQ(sent.size(), 1u);
    const u8* f = sent[0].second->data;
    // Destination, source, a length of 38 and the three LLC bytes. The length counts the 35 bytes
    // of the BPDU and the 3 of LLC, but not the 14 of the Ethernet header.
    const u8 head[17] = {0x01, 0x80, 0xc2, 0, 0, 0, 0x02, 0, 0, 0, 0, 5, 0, 38, 0x42, 0x42, 0x03};
    EXPECT_EQ(memcmp(f, head, sizeof(head)), 0);
    EXPECT_EQ(sent[0].second->hdr.priority, 7u);
    EXPECT_EQ(p->change_ack, 0) << "sent, so no longer owed";
    EXPECT_TRUE(timer_pending(&p->hold_timer));
    // Within the hold time a further notification only marks the configuration pending.
    receive(p, {0, 0, 0, 0x80});
    EXPECT_EQ(bpdus_on(p->dev).size(), 1u);
    EXPECT_TRUE(p->config_pending);
    tick(600);
    EXPECT_EQ(bpdus_on(p->dev).size(), 2u) << "the hold timer sends what was pending";
}

// A bridge that is not root cannot declare the change itself. It sends notifications out of its
// root port, repeated by a timer, until a configuration arriving there carries the
// acknowledgement.
TEST_F(StpTest, NonRootDetectingAChangeNotifiesTowardsTheRootUntilAcknowledged)
{
    br_bridge* br = make_bridge("br0");
    bridge_port* p1 = make_port(br, "sw1", 1, 5);
    bridge_port* p2 = make_port(br, "sw2", 2, 6);
    take_port_addresses(br);
    enable(p1);
    enable(p2);
    br_stp_config_info c = config(0x1000, 9, 10, 0x1000, 9, 0x8001);
    receive(p1, encoded(c));
    ASSERT_EQ(br->root_port, 1);
    // Cleared after the election, so the single frame counted on port 1 is the notification and
    // nothing sent while the root was being chosen.
    clear_sent();
    {
        spin_lock_bh_guard g(&br->lock);
        br_stp_topology_change_detected(br);
    }
    auto tcn = bpdus_on(p1->dev);
    ASSERT_EQ(tcn.size(), 1u);
    EXPECT_EQ(tcn[0], (std::vector<u8>{0, 0, 0, 0x80}));
    EXPECT_TRUE(timer_pending(&br->tcn_timer));
    // The same configuration comes again with the acknowledgement flag set; that alone must clear
    // the detected change and stop the repeat timer.
    c.topology_change_ack = true;
    receive(p1, encoded(c));
    EXPECT_FALSE(br->topology_change_detected);
    EXPECT_FALSE(timer_pending(&br->tcn_timer));
}

// ---- BPDUs ----

TEST_F(StpTest, TimesTravelIn256thsOfASecond)
{
    // The root, the bridge, the cost and the port id all differ, so a field written to or read
    // from the wrong offset would show.
    br_stp_config_info c = config(0x8000, 1, 4, 0x8000, 2, 0x8003);
    c.forward_delay = 3750;  // 15 s
    c.hello_time = 500;      // 2 s
    c.max_age = 5000;        // 20 s
    c.message_age = 1;       // the increment: 1 tick
    c.topology_change = true;
    auto b = encoded(c);
    // A time on the wire is seconds times 256: 15 * 256 = 3840 = 0x0F00. The max age, hello time
    // and message age are checked the same way at their own offsets.
    EXPECT_EQ(get_unaligned_be16(&b[33]), 0x0F00);
    EXPECT_EQ(get_unaligned_be16(&b[31]), 0x0200);
    EXPECT_EQ(get_unaligned_be16(&b[29]), 0x1400);
    // One tick is 256 / 250 = 1.024 units and is cut to 1. On the way back 1 * 250 / 256 = 0.98 is
    // rounded up to 1 tick, so the smallest age survives the trip and does not vanish.
    EXPECT_EQ(get_unaligned_be16(&b[27]), 1);
    EXPECT_EQ(b[4], 0x01);
    EXPECT_EQ(get_unaligned_be32(&b[13]), 4u);
    EXPECT_EQ(get_unaligned_be16(&b[25]), 0x8003);
    br_stp_config_info d;
    ASSERT_EQ(br_bpdu_config_decode(b.data(), unsigned(b.size()), &d), 0);
    EXPECT_EQ(d.forward_delay, 3750u);
    EXPECT_EQ(d.hello_time, 500u);
    EXPECT_EQ(d.message_age, 1u) << "received times round up";
    EXPECT_TRUE(d.topology_change);
    EXPECT_FALSE(d.topology_change_ack);
    EXPECT_EQ(memcmp(&d.root_id, &c.root_id, 8), 0);
    EXPECT_EQ(memcmp(&d.bridge_id, &c.bridge_id, 8), 0);
    EXPECT_EQ(d.port_id, 0x8003);
    EXPECT_EQ(br_bpdu_config_decode(b.data(), 34, &d), -EINVAL) << "one byte short";
    // The longest time on the wire is passed on as the longest, not wrapped to zero.
    put_unaligned_be16(0xffff, &b[29]);
    ASSERT_EQ(br_bpdu_config_decode(b.data(), unsigned(b.size()), &d), 0);
    // 65535 * 250 / 256 is just above 63999 and rounds up to 64000. Encoding that gives 64000 *
    // 256 / 250 = 65536, one more than 16 bits hold, so the encoder has to stop at 0xffff.
    EXPECT_EQ(d.max_age, 64000u);
    EXPECT_EQ(get_unaligned_be16(&encoded(d)[29]), 0xffff);
}

// Each row spoils one condition for a BPDU to be processed. Apart from the three-byte row they
// start from a configuration that would win the root election, so one that slipped through would
// change the root and the port's information.
TEST_F(StpTest, ReceiverDropsWhatFailsItsChecks)
{
    const br_stp_config_info better = config(0x1000, 9, 10, 0x1000, 9, 0x8001);
    // Differs from the bridge's group address in its last byte alone.
    const u8 other_group[6] = {0x01, 0x80, 0xc2, 0, 0, 0x0e};
    struct {
        const char* name;
        std::vector<u8> bpdu;
        const u8* dst;
        u32 stp;
        bool port_enabled;
    } cases[] = {
        {"34-byte configuration", [&] { auto b = encoded(better); b.pop_back(); return b; }(), nullptr, BR_KERNEL_STP, true},
        {"protocol identifier not zero", [&] { auto b = encoded(better); b[1] = 1; return b; }(), nullptr, BR_KERNEL_STP, true},
        {"other destination", encoded(better), other_group, BR_KERNEL_STP, true},
        {"spanning tree off", encoded(better), nullptr, BR_NO_STP, true},
        {"user spanning tree", encoded(better), nullptr, BR_USER_STP, true},
        {"port disabled", encoded(better), nullptr, BR_KERNEL_STP, false},
        {"three bytes", {0, 0, 0}, nullptr, BR_KERNEL_STP, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        br_bridge* br = make_bridge("br0", c.stp);
        bridge_port* p = make_port(br, "sw1", 1, 5);
        take_port_addresses(br);
        if (c.port_enabled)
            enable(p);
        // The port's information and state are saved after the setup because they depend on the
        // row: it forwards without spanning tree, blocks under the user daemon and, when not
        // enabled, is still disabled and holds a zero root.
        const br_bridge_id held = p->designated_root;
        const u8 state = p->state;
        receive(p, c.bpdu, c.dst);
        EXPECT_TRUE(br_stp_is_root(br));
        EXPECT_EQ(br->root_port, 0);
        EXPECT_EQ(memcmp(&p->designated_root, &held, 8), 0);
        EXPECT_EQ(p->state, state);
        TearDown();
        SetUp();
    }
}

// The BPDU's age is compared with the max age it carries itself. A configuration past that limit
// describes a root that may be gone, so it is reported and not used, although its root id is
// better.
TEST_F(StpTest, ConfigurationOlderThanItsMaxAgeIsDroppedWithTheNotice)
{
    bridge_port* p = lone_port();
    br_bridge* br = p->br;
    br_stp_config_info c = config(0x1000, 9, 10, 0x1000, 9, 0x8001);
    c.message_age = 5250;  // 0x1500 on the wire: 21 s
    log.clear();
    // The notice names the sender by the source address of the frame, 02:aa:00:00:00:01 from the
    // fixture's receive, and not by the bridge id ending in ..:09 inside the BPDU.
    receive(p, encoded(c));
    EXPECT_EQ(br->root_port, 0);
    // The numbers are ticks, each followed by a literal 'l'.
    EXPECT_NE(log.find("br0: port 1 config from 02:aa:00:00:00:01 (message_age 5250l > max_age 5000l)\n"),
              std::string::npos)
        << log;
}

// With the guard flag, the arrival of a BPDU is enough to shut the port. The configuration offers
// a better root on purpose: the bridge staying root shows that its contents were not used.
TEST_F(StpTest, BpduOnAGuardedPortDisablesItUnprocessed)
{
    bridge_port* p = lone_port(BR_KERNEL_STP, false);
    br_bridge* br = p->br;
    p->flags |= BR_BPDU_GUARD;
    enable(p);
    log.clear();
    receive(p, encoded(config(0x1000, 9, 10, 0x1000, 9, 0x8001)));
    EXPECT_NE(log.find("br0: BPDU received on blocked port 1(sw1)\n"), std::string::npos) << log;
    EXPECT_EQ(p->state, BR_STATE_DISABLED);
    EXPECT_TRUE(br_stp_is_root(br));
}

// Two bridges joined by two links: the one with the smaller id is root, the other takes the
// link through its own port 1 as root port and blocks its port 2; once the forward delays ran,
// every other port forwards.
TEST_F(StpTest, TwoBridgesInALoopElectARootAndBlockOnePort)
{
    // Both bridges keep priority 0x8000, so their addresses decide: bra takes ..:11 and brb takes
    // ..:21 from their smallest ports, which makes bra the root.
    br_bridge* a = make_bridge("bra");
    br_bridge* b = make_bridge("brb");
    bridge_port* a1 = make_port(a, "a1", 1, 0x11);
    bridge_port* a2 = make_port(a, "a2", 2, 0x12);
    bridge_port* b1 = make_port(b, "b1", 1, 0x21);
    bridge_port* b2 = make_port(b, "b2", 2, 0x22);
    take_port_addresses(a);
    take_port_addresses(b);
    // The delays are shortened before br_stp_bridge_enable, which also brings up the bridge's
    // ports; that is why this test does not enable them one by one.
    for (br_bridge* br : {a, b}) {
        br->forward_delay = br->bridge_forward_delay = 500;
        br_stp_bridge_enable(br);
    }
    wire(a1, b1);
    wire(a2, b2);
    // The BPDUs sent on enabling are exchanged before the clock moves, so the election starts from
    // both sides' first configurations.
    deliver();
    // Listening and learning take 2 * 500 ticks, and the change that forwarding causes then lasts
    // 500 + 5000. Together that is 6500, so 8000 leaves room for late timers.
    run_wired(8000);  // past the forward delays and the topology change of the start
    EXPECT_TRUE(br_stp_is_root(a));
    EXPECT_FALSE(br_stp_is_root(b));
    EXPECT_EQ(memcmp(&b->root_id, &a->bridge_id, 8), 0);
    // Both links offer the same root, cost and designated bridge. The tie breaks on the designated
    // port id, a1's 0x8001 against a2's 0x8002, before b's own port numbers are looked at.
    EXPECT_EQ(b->root_port, 1);
    // The root advertises cost 0 and b1 adds its own path cost of 100.
    EXPECT_EQ(b->root_path_cost, 100u);
    EXPECT_EQ(a1->state, BR_STATE_FORWARDING);
    EXPECT_EQ(a2->state, BR_STATE_FORWARDING);
    EXPECT_EQ(b1->state, BR_STATE_FORWARDING);
    // On the second link a2 offers the root at cost 0 and b2 could offer it at 100, so a2 is
    // designated there and b2, being no root port either, blocks.
    EXPECT_EQ(b2->state, BR_STATE_BLOCKING);
    EXPECT_FALSE(a->topology_change) << "the change of the start ran out";
    // A change seen by the other bridge travels to the root as a notification; the root's
    // configurations then carry the change and its acknowledgement.
    log.clear();
    {
        spin_lock_bh_guard g(&b->lock);
        br_stp_topology_change_detected(b);
    }
    EXPECT_NE(log.find("brb: topology change detected, sending tcn bpdu\n"), std::string::npos) << log;
    // 600 ticks span more than one hello time of 500, enough for the notification to go up and for
    // a configuration with both flags to come back.
    run_wired(600);
    EXPECT_NE(log.find("bra: port 1(a1) received tcn bpdu\n"), std::string::npos) << log;
    EXPECT_TRUE(a->topology_change);
    EXPECT_TRUE(b->topology_change) << "taken from the root's configuration";
    EXPECT_FALSE(b->topology_change_detected) << "acknowledged";
    EXPECT_FALSE(timer_pending(&b->tcn_timer));
    EXPECT_EQ(b->ageing_time, 2 * b->forward_delay);
    // The root's link on port 1 goes: b's port 2 takes over as root port.
    {
        // Each end of the link is disabled under its own bridge's lock, and the first lock is
        // released before the second is taken, so the two are not held together.
        spin_lock_bh_guard g(&a->lock);
        br_stp_port_disable(a1);
    }
    {
        spin_lock_bh_guard g(&b->lock);
        br_stp_port_disable(b1);
    }
    // b2 still holds the root's information and can take over without waiting for a max age, but
    // it must listen and learn first, 2 * 500 ticks, before it forwards.
    run_wired(3000);
    EXPECT_EQ(b->root_port, 2);
    EXPECT_EQ(b2->state, BR_STATE_FORWARDING);
    for (br_bridge* br : {a, b})
        br_stp_bridge_disable(br);
}

// ---- setters and mode ----

TEST_F(StpTest, SettersRefuseValuesOutOfRangeInHundredthsOfASecond)
{
    bridge_port* p = lone_port();
    br_bridge* br = p->br;
    // Some setters take the bridge and some the port, so captureless lambdas give them one
    // signature. The rows run in order on one bridge and port, and a value accepted in one row is
    // still in place for the later ones.
    struct {
        const char* name;
        int (*set)(br_bridge*, bridge_port*, unsigned long);
        unsigned long value;
        int expected;
    } cases[] = {
        {"hello 0.99 s", [](br_bridge* b, bridge_port*, unsigned long v) { return br_stp_hello_time_set(b, v); }, 99, -ERANGE},
        {"hello 1 s", [](br_bridge* b, bridge_port*, unsigned long v) { return br_stp_hello_time_set(b, v); }, 100, 0},
        {"hello 10.01 s", [](br_bridge* b, bridge_port*, unsigned long v) { return br_stp_hello_time_set(b, v); }, 1001, -ERANGE},
        {"max age 5.99 s", [](br_bridge* b, bridge_port*, unsigned long v) { return br_stp_max_age_set(b, v); }, 599, -ERANGE},
        {"max age 40 s", [](br_bridge* b, bridge_port*, unsigned long v) { return br_stp_max_age_set(b, v); }, 4000, 0},
        {"forward delay 1.99 s", [](br_bridge* b, bridge_port*, unsigned long v) { return br_stp_forward_delay_set(b, v); }, 199, -ERANGE},
        {"forward delay 30.01 s", [](br_bridge* b, bridge_port*, unsigned long v) { return br_stp_forward_delay_set(b, v); }, 3001, -ERANGE},
        {"port priority 64", [](br_bridge*, bridge_port* q, unsigned long v) { return br_stp_port_priority_set(q, v); }, 64, -ERANGE},
        {"port priority 63", [](br_bridge*, bridge_port* q, unsigned long v) { return br_stp_port_priority_set(q, v); }, 63, 0},
        {"path cost 0", [](br_bridge*, bridge_port* q, unsigned long v) { return br_stp_port_cost_set(q, v); }, 0, -ERANGE},
        {"path cost 65536", [](br_bridge*, bridge_port* q, unsigned long v) { return br_stp_port_cost_set(q, v); }, 65536, -ERANGE},
        {"path cost 65535", [](br_bridge*, bridge_port* q, unsigned long v) { return br_stp_port_cost_set(q, v); }, 65535, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.set(br, p, c.value), c.expected);
    }
    // 100 hundredths are 1 s, or 250 ticks. The refused 1001 came after it, so this also shows
    // that a refused value leaves the earlier one alone; the cost and forward delay refusals are
    // covered by their own rows.
    EXPECT_EQ(br->bridge_hello_time, 250u);
    EXPECT_EQ(br->hello_time, 250u) << "the root takes its own values at once";
    EXPECT_EQ(br->bridge_max_age, 10000u);
    EXPECT_EQ(p->priority, 63);
    // The priority sits above the ten bits of the port number: (63 << 10) | 1 = 0xFC01. A priority
    // of 64 would need a seventeenth bit, which is why 63 is the largest.
    EXPECT_EQ(p->port_id, (63 << 10) | 1);
    EXPECT_EQ(p->path_cost, 65535u);
    EXPECT_TRUE(p->flags & BR_ADMIN_COST);
    // The mode is written directly and not through br_stp_mode_set, so the ports and timers stay
    // as they are and just the range check is affected. The 100 below is 1 s, under the 2 s limit.
    br->stp_state = BR_NO_STP;
    EXPECT_EQ(br_stp_forward_delay_set(br, 100), 0) << "without spanning tree any delay goes";
    EXPECT_EQ(br->bridge_forward_delay, 250u);
}

// Switching spanning tree on in another namespace never runs the program and selects kernel
// spanning tree silently, clamping the forward delay into 2 s to 30 s.
TEST_F(StpTest, StartingSpanningTreeRaisesAShortForwardDelay) { start_outside_the_initial_namespace(250, 500); }
// 10000 ticks are 40 s, which is cut to 30 s = 7500.
TEST_F(StpTest, StartingSpanningTreeLowersALongForwardDelay) { start_outside_the_initial_namespace(10000, 7500); }
// 1000 ticks are 4 s, inside the limits, so the stored value must come through unchanged.
TEST_F(StpTest, StartingSpanningTreeKeepsAForwardDelayInRange) { start_outside_the_initial_namespace(1000, 1000); }

// In the initial namespace the helper program is tried first. Its failure is logged but not passed
// on: the call still returns 0 and the bridge runs the kernel's own spanning tree.
TEST_F(StpTest, ProgramThatCannotRunIsReportedAndKernelSpanningTreeTakesOver)
{
    br_bridge* br = make_bridge("br0", BR_NO_STP);
    log.clear();
    rtnl_lock();
    EXPECT_EQ(br_stp_mode_set(br, 1), 0);  // helpers are disabled in the host build's start-up state
    rtnl_unlock();
    EXPECT_EQ(br->stp_state, BR_KERNEL_STP);
    // 16 is EBUSY, the error for a helper started while helpers are disabled.
    EXPECT_NE(log.find("br0: failed to start userspace STP (-16)\n"), std::string::npos) << log;
}

// Two ports that forward without spanning tree, both onto one segment: when kernel spanning
// tree starts, neither forwards on; both start over through listening, and port 1's
// configuration coming back in on port 2 blocks port 2 before it ever forwards.
TEST_F(StpTest, StartingKernelSpanningTreeTakesForwardingPortsBackThroughListening)
{
    br_bridge* br = make_bridge("br0", BR_NO_STP);
    bridge_port* p1 = make_port(br, "sw1", 1, 5);
    bridge_port* p2 = make_port(br, "sw2", 2, 6);
    take_port_addresses(br);
    // Without spanning tree, enabling a port makes it forward at once, which gives the forwarding
    // ports that the switch has to take back.
    enable(p1);
    enable(p2);
    ASSERT_EQ(p1->state, BR_STATE_FORWARDING);
    ASSERT_EQ(p2->state, BR_STATE_FORWARDING);
    log.clear();
    rtnl_lock();
    EXPECT_EQ(br_stp_mode_set(br, 1), 0);
    rtnl_unlock();
    ASSERT_EQ(br->stp_state, BR_KERNEL_STP);
    for (bridge_port* p : {p1, p2}) {
        SCOPED_TRACE(p->dev->name);
        EXPECT_EQ(p->state, BR_STATE_LISTENING);
        EXPECT_TRUE(timer_pending(&p->forward_delay_timer));
        EXPECT_TRUE(br_stp_port_is_designated(p));
    }
    // The log is checked as well as the state, because the ports pass through blocking on the way
    // and are already listening when the call returns.
    for (const char* line : {"br0: port 1(sw1) entered blocking state\n", "br0: port 2(sw2) entered blocking state\n"})
        EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_TRUE(br_stp_is_root(br));
    EXPECT_FALSE(netdev_has_carrier(br->dev)) << "no port forwards yet";

    // The loop: port 1's configuration comes back in on port 2, which is then neither root
    // nor designated port.
    br_stp_config_info info = config(0x8000, 5, 0, 0x8000, 5, p1->port_id);
    {
        spin_lock_bh_guard g(&br->lock);
        // The configuration names this bridge itself as root at cost 0, just what port 2 would
        // advertise, except that port id 0x8001 is smaller than port 2's 0x8002. Port 1 is
        // therefore the segment's designated port.
        br_stp_config_received(p2, &info);
    }
    EXPECT_EQ(p2->state, BR_STATE_BLOCKING);
    // A forward delay left running would move the blocked port on to learning and close the loop.
    EXPECT_FALSE(timer_pending(&p2->forward_delay_timer));
    EXPECT_EQ(p1->state, BR_STATE_LISTENING) << "the designated port goes on towards forwarding";
}

// A peer's configuration BPDUs, through the port device's receive as the wire brings them (the
// bridge's handler passes them up, LLC SAP 0x42 hands them to the spanning tree), after the
// tree was switched on over forwarding ports: a root of priority 0 is taken as root at once,
// the port it came in on becomes the root port and this bridge stops its hellos; a worse root
// changes nothing.
TEST_F(StpTest, PeerBpduWithRootPriorityZeroOverTheWireMakesThePeerRoot)
{
    // LLC is started once for the whole process and not stopped here, so the flag keeps a repeated
    // run of this test from starting it again.
    static bool llc_started = false;
    if (!llc_started) {
        ASSERT_EQ(llc_start(), 0);
        llc_started = true;
    }
    static const stp_proto receiver = {.group_address = {}, .rcv = br_bpdu_receive, .data = nullptr};
    // Registering the receiver connects SAP 0x42 to br_bpdu_receive. The other tests call that
    // function directly; this one needs the whole path from the device to the spanning tree.
    ASSERT_EQ(stp_proto_register(&receiver), 0);

    br_bridge* br = make_bridge("br0", BR_NO_STP);
    bridge_port* p1 = make_port(br, "sw1", 1, 5);
    bridge_port* p2 = make_port(br, "sw2", 2, 6);
    take_port_addresses(br);
    enable(p1);
    enable(p2);
    rtnl_lock();
    EXPECT_EQ(br_stp_mode_set(br, 1), 0);
    rtnl_unlock();
    ASSERT_TRUE(br_stp_is_root(br));
    ASSERT_TRUE(timer_pending(&br->hello_timer));

    const u8 peer[6] = {0x02, 0xaa, 0, 0, 0, 1};
    // Unlike the fixture's frame(), this leaves the Ethernet and LLC headers for the receive path
    // to parse, and so tests the frame as a driver would deliver it.
    auto over_the_wire = [&](net_device* dev, const br_stp_config_info& c) {
        std::vector<u8> bpdu = encoded(c);
        skbuff* skb = alloc_skb(128, GFP_KERNEL);
        skb_reserve_room(skb, 32);
        // The headers and the BPDU fill 17 + 35 = 52 bytes and the last 8 are padding. The length
        // field of 38 tells the receiver where the data ends.
        u8* h = skb_put(skb, 60);  // padded to the minimum frame
        memset(h, 0, 60);
        memcpy(h, br->group_addr, 6);
        memcpy(h + 6, peer, 6);
        put_unaligned_be16(u16(bpdu.size() + 3), h + 12);
        h[14] = h[15] = 0x42;
        h[16] = 0x03;
        memcpy(h + 17, bpdu.data(), bpdu.size());
        skb->dev = dev;
        // eth_type_trans reads 38 in the type field as a length, being below 1536, and so marks
        // the frame as 802.2 for LLC. It also records the MAC header and moves data past it.
        skb->hdr.proto = eth_type_trans(skb, dev);
        local_bh_disable();
        (void)netif_receive_skb(skb);
        local_bh_enable();
    };
    // A root worse than this bridge (priority 0x9000): this bridge stays root.
    over_the_wire(p1->dev, config(0x9000, 1, 0, 0x9000, 1, 0x8001));
    EXPECT_TRUE(br_stp_is_root(br));
    EXPECT_EQ(br->root_port, 0);

    // No bridge can have a smaller priority than 0, so the peer wins whatever the addresses are.
    const br_stp_config_info zero = config(0x0000, 1, 0, 0x0000, 1, 0x8001);
    over_the_wire(p1->dev, zero);
    EXPECT_FALSE(br_stp_is_root(br));
    EXPECT_EQ(memcmp(&br->root_id, &zero.root_id, 8), 0) << "the peer is root";
    EXPECT_EQ(br->root_port, 1);
    // The peer, as root, advertises cost 0, and port 1 adds its own 100.
    EXPECT_EQ(br->root_path_cost, 100u);
    EXPECT_FALSE(timer_pending(&br->hello_timer)) << "no more hellos of our own";
    EXPECT_EQ(p1->state, BR_STATE_LISTENING);
    // Port 2 has heard no other bridge, so this bridge stays designated on that segment and passes
    // the new root on there.
    EXPECT_TRUE(br_stp_port_is_designated(p2));
    stp_proto_unregister(&receiver);
    rcu_barrier();  // the SAP goes after a grace period
}

// Leaving user-space spanning tree: "stop" is run (and its failure reported), and the ports
// the daemon left blocking go on as without spanning tree.
TEST_F(StpTest, StoppingUserSpanningTreeReleasesTheBlockedPorts)
{
    // The mode is set in the record, so no "start" was attempted and the log can hold nothing but
    // the failure of "stop".
    br_bridge* br = make_bridge("br0", BR_USER_STP);
    bridge_port* p = make_port(br, "sw1", 1, 5);
    enable(p);
    ASSERT_EQ(p->state, BR_STATE_BLOCKING);
    log.clear();
    rtnl_lock();
    EXPECT_EQ(br_stp_mode_set(br, 0), 0);
    rtnl_unlock();
    EXPECT_EQ(br->stp_state, BR_NO_STP);
    EXPECT_NE(log.find("br0: failed to stop userspace STP (-16)\n"), std::string::npos) << log;
    EXPECT_EQ(p->state, BR_STATE_FORWARDING);
    EXPECT_TRUE(netdev_has_carrier(br->dev));
}

// The bridge first gives way to a root of priority 0x1000 and stops its hellos. Its new priority
// of 0x0800 is below that, so it must take the root role back at once, without waiting for the old
// information to age out.
TEST_F(StpTest, LoweringTheBridgePriorityBelowTheRootsMakesItRootAndStartsHellos)
{
    bridge_port* p = lone_port();
    br_bridge* br = p->br;
    receive(p, encoded(config(0x1000, 9, 10, 0x1000, 9, 0x8001)));
    ASSERT_FALSE(br_stp_is_root(br));
    ASSERT_FALSE(timer_pending(&br->hello_timer));
    clear_sent();
    br_stp_bridge_priority_set(br, 0x0800);
    EXPECT_TRUE(br_stp_is_root(br));
    EXPECT_EQ(br->bridge_id.prio[0], 0x08);
    EXPECT_TRUE(timer_pending(&br->hello_timer));
    auto out = bpdus_on(p->dev);
    ASSERT_FALSE(out.empty());
    // Bytes 5 to 12 of a configuration are the root id, priority first, so byte 5 is the high byte
    // of 0x0800.
    EXPECT_EQ(out.back()[5], 0x08) << "the configuration names the bridge as root";
    EXPECT_EQ(get_unaligned_be16(&out.back()[27]), 0) << "message age 0 from the root";
}

// The recalculation picks the smallest address among the ports for both the bridge id and the
// device, and keeps the priority. Once the address is marked as set by the user, it no longer
// follows the ports.
TEST_F(StpTest, BridgeIdFollowsTheSmallestPortAddressUnlessTheUserSetOne)
{
    br_bridge* br = make_bridge("br0");
    make_port(br, "sw1", 1, 9);
    make_port(br, "sw2", 2, 3);
    take_port_addresses(br);
    EXPECT_EQ(br->bridge_id.addr[5], 3);
    EXPECT_EQ(br->dev->dev_addr[5], 3);
    EXPECT_EQ(br->bridge_id.prio[0], 0x80);
    {
        spin_lock_bh_guard g(&br->lock);
        EXPECT_FALSE(br_stp_bridge_id_recalc(br)) << "unchanged";
        br->dev->addr_assign_type = ADDR_ASSIGN_SET;
        // sw2's address now differs from the one the bridge took, so without the user-set mark the
        // recalculation would have a new address to adopt.
        ports[1]->dev->dev_addr[5] = 1;
        EXPECT_FALSE(br_stp_bridge_id_recalc(br)) << "a user-set address stays";
    }
    EXPECT_EQ(br->bridge_id.addr[5], 3);
    char text[20];
    // Four hex digits, a dot, twelve hex digits without colons and a newline make 18; the
    // terminator is not counted.
    EXPECT_EQ(br_bridge_id_format(text, &br->bridge_id), 18);
    EXPECT_STREQ(text, "8000.020000000003\n");
}

// ---- ioctls ----

TEST_F(StpTest, IoctlArgumentsAreCheckedBeforeAnythingChanges)
{
    bridge_port* p = lone_port();
    br_bridge* br = p->br;
    unsigned long words[3];
    // The legacy call passes its sub-command and arguments as an array of words, which the kernel
    // reads through a pointer. Commands without a device are issued without RTNL held, while the
    // calls to br_ioctl_legacy_dev below are made under it.
    auto global = [&](unsigned long sub, unsigned long a1, unsigned long a2) {
        words[0] = sub;
        words[1] = a1;
        words[2] = a2;
        return br_ioctl_global(&init_net, NETIOC_BRIDGE_LEGACY_GET, words);
    };
    int list[4] = {-1, -1, -1, -1};
    EXPECT_EQ(global(BR_IOC_GET_VERSION, 0, 0), 1);
    // A count this large is refused before the list is touched; the count of 0 after it succeeds
    // and writes nothing either, so the -1 is still there.
    EXPECT_EQ(global(BR_IOC_GET_BRIDGES, reinterpret_cast<unsigned long>(list), 2048), -ENOMEM);
    EXPECT_EQ(global(BR_IOC_GET_BRIDGES, reinterpret_cast<unsigned long>(list), 0), 0);
    EXPECT_EQ(list[0], -1);
    EXPECT_EQ(global(7, 0, 0), -EOPNOTSUPP);
    EXPECT_EQ(br_ioctl_global(&init_net, 0x89A5, words), -EOPNOTSUPP);

    // Filled with -1 so that the zeros found later can be told apart from entries that were not
    // written.
    std::vector<int> ports_read(1024, -1);
    std::vector<u8> info(72, 0xee);
    // For the port list the result is the number of entries, not an error code: a count of 0
    // stands for 256, 5000 is cut to 1024, and a negative count is refused.
    struct {
        const char* name;
        unsigned long sub, a1, a2, a3;
        int expected;
    } cases[] = {
        {"gc interval", BR_IOC_SET_GC_INTERVAL, 0, 0, 0, -EOPNOTSUPP},
        {"sub-command 3", 3, 0, 0, 0, -EOPNOTSUPP},
        {"sub-command 19", 19, 0, 0, 0, -EOPNOTSUPP},
        {"negative port count", BR_IOC_GET_PORT_LIST, reinterpret_cast<unsigned long>(ports_read.data()), (unsigned long)-1, 0, -EINVAL},
        {"port list, default count", BR_IOC_GET_PORT_LIST, reinterpret_cast<unsigned long>(ports_read.data()), 0, 0, 256},
        {"port list, capped", BR_IOC_GET_PORT_LIST, reinterpret_cast<unsigned long>(ports_read.data()), 5000, 0, 1024},
        {"missing port's information", BR_IOC_GET_PORT_INFO, reinterpret_cast<unsigned long>(info.data()), 7, 0, -EINVAL},
        {"port priority 64", BR_IOC_SET_PORT_PRIORITY, 1, 64, 0, -ERANGE},
        {"cost of a missing port", BR_IOC_SET_PATH_COST, 9, 10, 0, -EINVAL},
        {"hello time too short", BR_IOC_SET_HELLO_TIME, 50, 0, 0, -ERANGE},
        {"bridge information to a faulting address", BR_IOC_GET_BRIDGE_INFO, reinterpret_cast<unsigned long>(info.data()), 0, 0, -EFAULT},
    };
    for (const auto& c : cases) {
        const unsigned long args[4] = {c.sub, c.a1, c.a2, c.a3};
        // The fault window is armed for the -EFAULT row alone and ends with the iteration, so the
        // other rows that use this buffer meet ordinary memory.
        std::optional<host::fault_window> fault;
        if (c.expected == -EFAULT)
            fault.emplace(info.data(), info.size());
        rtnl_lock();
        EXPECT_EQ(br_ioctl_legacy_dev(br->dev, args), c.expected) << c.name;
        rtnl_unlock();
    }
    // The array is indexed by port number, so port 1's interface index is in entry 1 and entry 0
    // belongs to no port.
    EXPECT_EQ(ports_read[1], p->dev->ifindex);
    EXPECT_EQ(ports_read[0], 0) << "the array is zeroed";
    // The refused priority of 64 and the refused hello time of 0.5 s have left the defaults in
    // place.
    EXPECT_EQ(p->priority, BR_PORT_PRIO_DEFAULT);
    EXPECT_EQ(br->bridge_hello_time, 500u);

    // The device ioctl reads its four words through the request's data pointer.
    unsigned long dev_words[4] = {BR_IOC_GET_VERSION, 0, 0, 0};
    netif_request ifr{};
    ifr.u.data = dev_words;
    rtnl_lock();
    // The version query belongs to the commands without a device, so the device ioctl refuses it
    // even though its four words were read correctly.
    EXPECT_EQ(br_netdev_ioctl(br->dev, &ifr, NETIOC_BRIDGE_LEGACY_DEV), -EOPNOTSUPP);
    EXPECT_EQ(br_netdev_ioctl(br->dev, &ifr, 0x89F1), -EOPNOTSUPP);
    rtnl_unlock();
}

// Bridges made and deleted through the device-less commands, their names cut to 15 bytes,
// are listed by interface index in the namespace's device order.
TEST_F(StpTest, DevicelessCommandsMakeListAndDeleteBridges)
{
    char full[16];
    memcpy(full, "br-sixteen-bytes", 16);  // no terminator of its own
    ASSERT_EQ(br_ioctl_global(&init_net, NETIOC_BRIDGE_ADD, full), 0);
    char second[16] = "br1";
    unsigned long words[3] = {BR_IOC_ADD_BRIDGE, reinterpret_cast<unsigned long>(second), 0};
    ASSERT_EQ(br_ioctl_global(&init_net, NETIOC_BRIDGE_LEGACY_SET, words), 0);
    rtnl_lock();
    net_device* a = __dev_get_by_name(&init_net, "br-sixteen-byte");
    net_device* b = __dev_get_by_name(&init_net, "br1");
    rtnl_unlock();
    ASSERT_NE(a, nullptr) << "the sixteenth byte is taken as the terminator";
    ASSERT_NE(b, nullptr);
    int list[3] = {-1, -1, -1};
    unsigned long get[3] = {BR_IOC_GET_BRIDGES, reinterpret_cast<unsigned long>(list), 3};
    // The result is the number of bridges written, 2, and not the room for 3 that was offered.
    EXPECT_EQ(br_ioctl_global(&init_net, NETIOC_BRIDGE_LEGACY_GET, get), 2);
    EXPECT_EQ(list[0], a->ifindex);
    EXPECT_EQ(list[1], b->ifindex);
    EXPECT_EQ(list[2], -1) << "nothing past the count";
    // With room for one entry the listing stops there and reports 1, though two bridges exist.
    get[2] = 1;
    EXPECT_EQ(br_ioctl_global(&init_net, NETIOC_BRIDGE_LEGACY_GET, get), 1);

    EXPECT_EQ(br_ioctl_global(&init_net, NETIOC_BRIDGE_DEL, second), 0);
    words[0] = BR_IOC_DEL_BRIDGE;
    // Deletion cuts the unterminated name to 15 bytes just as creation did; otherwise it would
    // look for a name that no device has.
    words[1] = reinterpret_cast<unsigned long>(full);
    EXPECT_EQ(br_ioctl_global(&init_net, NETIOC_BRIDGE_LEGACY_SET, words), 0);
    // br1 is already gone, so its name finds no device.
    EXPECT_EQ(br_ioctl_global(&init_net, NETIOC_BRIDGE_DEL, second), -ENXIO);
    get[2] = 3;
    EXPECT_EQ(br_ioctl_global(&init_net, NETIOC_BRIDGE_LEGACY_GET, get), 0);
    rcu_barrier();
}

// The root port is reported in a single byte, so larger port numbers lose their upper bits. The
// times are converted from ticks to hundredths of a second.
TEST_F(StpTest, BridgeInformationReportsTheRootPortModulo256)
{
    br_bridge* br = make_bridge("br0");
    make_port(br, "sw1", 1, 5);
    take_port_addresses(br);
    // Written straight into the record, as no port 300 is needed to see the cut: 300 - 256 = 44.
    br->root_port = 300;
    br_bridge_info b;
    // The fill pattern shows which fields the call writes: an unused field left alone would read
    // 0xeeeeeeee and not 0.
    memset(&b, 0xee, sizeof(b));
    const unsigned long args[4] = {BR_IOC_GET_BRIDGE_INFO, reinterpret_cast<unsigned long>(&b), 0, 0};
    rtnl_lock();
    EXPECT_EQ(br_ioctl_legacy_dev(br->dev, args), 0);
    rtnl_unlock();
    EXPECT_EQ(b.root_port, 300 % 256);
    // 5000 ticks are 20 s, so 2000; in the same way 3750 gives 1500 and 75000 gives 30000.
    EXPECT_EQ(b.bridge_max_age, 2000u) << "hundredths of a second";
    EXPECT_EQ(b.forward_delay, 1500u);
    EXPECT_EQ(b.ageing_time, 30000u);
    EXPECT_EQ(b.stp_enabled, 1);
    EXPECT_EQ(b.unused, 0u);
    EXPECT_EQ(b.bridge_id[7], 5);
}

// Reading a port's information needs no privilege, while commands that change something must fail
// with -EPERM and leave the bridge as it was.
TEST_F(StpTest, UnprivilegedCallerReadsButChangesNothing)
{
    bridge_port* p = lone_port();
    br_bridge* br = p->br;
    // The reduced credentials last until the end of the test, so they also cover the attempt to
    // create br9 at the bottom.
    host::cred_scope who;
    who.unprivileged();
    br_port_info pi;
    const unsigned long read[4] = {BR_IOC_GET_PORT_INFO, reinterpret_cast<unsigned long>(&pi), 1, 0};
    rtnl_lock();
    EXPECT_EQ(br_ioctl_legacy_dev(br->dev, read), 0);
    for (unsigned long sub : {4ul, 5ul, 8ul, 9ul, 10ul, 11ul, 14ul, 15ul, 16ul, 17ul}) {
        const unsigned long set[4] = {sub, 1, 40, 0};
        EXPECT_EQ(br_ioctl_legacy_dev(br->dev, set), -EPERM) << sub;
    }
    netif_request ifr{};
    // The index names an existing device, so the refusal comes from the missing privilege and not
    // from a failed lookup.
    ifr.u.index = p->dev->ifindex;
    EXPECT_EQ(br_netdev_ioctl(br->dev, &ifr, NETIOC_BRIDGE_ADD_PORT), -EPERM);
    rtnl_unlock();
    EXPECT_EQ(pi.port_id, 0x8001);
    EXPECT_EQ(pi.state, BR_STATE_LISTENING);
    EXPECT_EQ(p->priority, BR_PORT_PRIO_DEFAULT);
    char name[16] = "br9";
    EXPECT_EQ(br_ioctl_global(&init_net, NETIOC_BRIDGE_ADD, name), -EPERM);
}

}  // namespace
}  // namespace varnu::brstptest
