// The eTSEC driver's probe from tree fragments: the device it registers and its messages, the
// controller state after the hardware set-up, the nodes probe refuses, the errata from the
// version registers, the MTU range, the halt's bounded wait, and the address filters against
// the model's own filter.
#include "etsec_fixture.h"

#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/socket.h>

#include <array>

namespace varnu::test {

namespace {

using namespace etsec_reg;

// One property line, indented to fit the body of the node that etsec_node builds. Tests that need
// another controller model, or none, pass their own text in its place.
const std::string etsec_props = "      model = \"eTSEC\";\n";

// The device is probed and never opened here, so the values are those probe itself leaves: the
// driver's state is down, the MAC's receive and transmit are off and interrupts are masked.
TEST_F(EtsecTest, probe_registers_the_device_and_sets_the_controller_up)
{
    load(etsec_node(0, etsec_props));
    etsec_private* priv = priv_at(0);
    ASSERT_NE(priv, nullptr) << log;
    net_device* dev = priv->ndev;
    EXPECT_EQ(dev->reg_state, DEV_REG_REGISTERED);
    EXPECT_NE(log.find("mac: 02:00:00:00:00:01"), std::string::npos) << log;
    EXPECT_NE(log.find("Running with NAPI enabled"), std::string::npos) << log;
    EXPECT_NE(log.find("RX BD ring size for Q[0]: 256"), std::string::npos) << log;
    EXPECT_NE(log.find("TX BD ring size for Q[0]: 256"), std::string::npos) << log;
    // A P1010's e500v2 has none of the listed errata but A002.
    EXPECT_NE(log.find("enabled errata workarounds, flags: 0x4"), std::string::npos) << log;
    EXPECT_EQ(priv->device_flags, DEVF_ETSEC);
    EXPECT_EQ(priv->interface, PHY_IF_GMII) << "a gigabit controller, no mode in the tree, plain Ethernet control";
    EXPECT_EQ(priv->padding, 10u) << "the time-stamping timer's padding";
    EXPECT_TRUE(test_bit(ETSEC_STATE_DOWN, &priv->state));
    // The limits are frame sizes less the 14-byte Ethernet header: 9600 - 14 = 9586 and 64 - 14 =
    // 50. The 9600 and 64 are the MAXFRM and MINFLR values in the table below, so the limits and
    // those registers must change together.
    EXPECT_EQ(dev->max_mtu, 9586u);
    EXPECT_EQ(dev->min_mtu, 50u);
    EXPECT_EQ(dev->watchdog_timeo, 1250);
    EXPECT_TRUE(dev->features & DEV_FEAT_RXCSUM);
    // The feature flags have to agree with the registers checked below: receive tagging is on and
    // RCTRL carries RCTRL_VLEX, while transmit tagging is off and TCTRL holds the checksum and
    // scheduling bits only.
    EXPECT_TRUE(dev->features & DEV_FEAT_HW_VLAN_CTAG_RX);
    EXPECT_FALSE(dev->features & DEV_FEAT_HW_VLAN_CTAG_TX);

    etsec_model& m = *models[0];
    // Whole register values, so a stray extra bit fails too. Station address bytes are stored in
    // reverse: 02:00:00:00:00:01 puts its last four bytes in the first word as 01 00 00 00 and its
    // first two in the upper half of the second as 00 02. The 10u << 16 in receive control is the
    // same 10 as priv->padding.
    struct {
        u32 off, value;
        const char* what;
    } regs[] = {
        {MACCFG2, 0x7205, "MAC configuration 2"},
        {MACCFG1, 0, "receive and transmit disabled"},
        {ECNTRL, 0x1000, "statistics enabled"},
        {MAXFRM, 9600, "maximum frame"},
        {MRBLR, 1600, "receive buffer length"},
        {MINFLR, 64, "minimum frame"},
        {FIFO_TX_THR, 256, "FIFO threshold"},
        {FIFO_TX_STARVE, 64, "FIFO starve"},
        {FIFO_TX_STARVE_SHUTOFF, 128, "FIFO starve shut-off"},
        {CAM1, 0xffffffff, "carry mask 1"},
        {CAM2, 0xffffffff, "carry mask 2"},
        {ATTR, 0xc0, "snooping"},
        {IMASK, 0, "every interrupt masked"},
        {TXIC, TX_IC_DEFAULT, "transmit coalescing"},
        {RXIC, 0, "no receive coalescing"},
        {TCTRL, TCTRL_CSUM | TCTRL_PRIO, "checksum insertion and priority scheduling"},
        {RCTRL, RCTRL_CSUM | RCTRL_VLEX | RCTRL_EXTHASH | RCTRL_LFC | RCTRL_FILER | 10u << 16, "receive control"},
        {rqprm(0), 256 | 0x10000000, "receive queue parameters"},
        {macstn_hi(0), 0x01000000, "station address, first word"},
        {macstn_lo(0), 0x00020000, "station address, second word"},
    };
    for (auto& r : regs)
        EXPECT_EQ(m.reg(r.off), r.value) << r.what << std::hex << " at 0x" << r.off;
    // The count other tests build on: the MTU test expects it still to be 1 after the MTU was
    // changed on a stopped device.
    EXPECT_EQ(m.soft_resets, 1u);
}

// The node text is a std::string because some cases put it together at run time; the message is a
// fragment looked for anywhere in the log, not a whole line.
struct refusal_case {
    const char* name;
    std::string nodes;
    const char* message;
};

TEST_F(EtsecTest, probe_refuses_bad_nodes_and_leaves_nothing)
{
    // Each group lists three interrupts of two cells. The case that uses it adds #address-cells
    // and #size-cells, since the groups' reg values are read by their parent's cell counts.
    const std::string group = "      queue-group@0 { reg = <0 0x1000>; interrupts = <29 2 30 2 34 2>; };\n";
    const refusal_case cases[] = {
        {"etsec2_without_groups", etsec_node(0, etsec_props, "\"fsl,etsec2\""), "Invalid # of int groups(0)"},
        {"etsec2_with_three_groups",
         etsec_node(0, etsec_props + "      #address-cells = <1>; #size-cells = <1>;\n" + group +
                           "      queue-group@1 { reg = <0x1000 0x1000>; interrupts = <1 2 2 2 3 2>; };\n"
                           "      queue-group@2 { reg = <0x2000 0x1000>; interrupts = <4 2 5 2 6 2>; };\n",
                    "\"fsl,etsec2\""),
         "Invalid # of int groups(3)"},
        {"no_model", etsec_node(0, ""), "gianfar_driver: Device model property missing, aborting"},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this a case could pass on a message left by the one before it.
        log.clear();
        load(c.nodes);
        etsec_private* priv = priv_at(0);
        // The checks in this loop are EXPECT rather than ASSERT, so a failing case still reaches
        // unload and the next one starts without this case's tree.
        EXPECT_EQ(priv, nullptr);
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        // A null private structure alone would not show that a half-made device stayed registered;
        // the name lookup does.
        EXPECT_EQ(__dev_get_by_name(&init_net, "eth0"), nullptr);
        unload();
    }
}

TEST_F(EtsecTest, fec_model_takes_one_interrupt_and_tsec_no_extended_hash)
{
    // Both controllers are in one tree, so they are probed together and get separate names: unit 0
    // is eth0 and unit 1 is eth1, which the interrupt names below rely on.
    load(etsec_node(0, "      model = \"FEC\";\n") + etsec_node(1, "      model = \"TSEC\";\n"));
    etsec_private* fec = priv_at(0);
    etsec_private* tsec = priv_at(1);
    ASSERT_NE(fec, nullptr) << log;
    ASSERT_NE(tsec, nullptr) << log;
    // A controller with one interrupt keeps it in the transmit slot. The other two slots exist but
    // hold 0, so code that walks the slots must not take a 0 for a requestable interrupt.
    EXPECT_NE(fec->gfargrp[0].irqinfo[ETSEC_IRQ_TX]->irq, 0u);
    EXPECT_EQ(fec->gfargrp[0].irqinfo[ETSEC_IRQ_RX]->irq, 0u);
    EXPECT_EQ(fec->gfargrp[0].irqinfo[ETSEC_IRQ_ER]->irq, 0u);
    EXPECT_EQ(tsec->device_flags, DEVF_TSEC);
    // Eight bits of hash select one of 256 filter bits, which is eight 32-bit registers. The
    // extended hash uses nine, for 512 bits in sixteen registers.
    EXPECT_EQ(tsec->hash_width, 8u);
    EXPECT_FALSE(tsec->ndev->features & DEV_FEAT_RXCSUM);
    // Three interrupts per group: the names carry the group and the direction.
    EXPECT_STREQ(tsec->gfargrp[0].irqinfo[ETSEC_IRQ_RX]->name, "eth1_g0_rx");
    EXPECT_STREQ(fec->gfargrp[0].irqinfo[ETSEC_IRQ_TX]->name, "eth0");
}

// Two queue groups: one receive and one transmit queue each, taken alternately from the
// single-queue polling map, and the steering registers saying which group a queue's events
// go to.
TEST_F(EtsecTest, etsec2_groups_take_alternate_queues_and_steer_their_interrupts)
{
    // Written out in full because the registers belong to the queue groups, not to the ethernet
    // node. The first group's maps claim all eight queues and the second group has none, yet the
    // expected steering below shares the queues out between them.
    load("    ethernet@24000 { device_type = \"network\"; compatible = \"fsl,etsec2\"; model = \"eTSEC\";\n"
         "      #address-cells = <1>; #size-cells = <1>; ranges; interrupt-parent = <&pic>;\n"
         "      local-mac-address = [02 00 00 00 00 07];\n"
         "      queue-group@24000 { reg = <0x24000 0x1000>; interrupts = <29 2 30 2 34 2>;\n"
         "        fsl,rx-bit-map = <0xff>; fsl,tx-bit-map = <0xff>; };\n"
         "      queue-group@25000 { reg = <0x25000 0x1000>; interrupts = <35 2 36 2 40 2>; };\n"
         "    };\n");
    etsec_private* priv = priv_at(0);
    ASSERT_NE(priv, nullptr) << log;
    EXPECT_EQ(priv->mode, etsec_mode::multi_group);
    EXPECT_EQ(priv->num_grps, 2u);
    EXPECT_EQ(priv->num_rx_queues, 2u);
    EXPECT_EQ(priv->num_tx_queues, 2u);
    EXPECT_EQ(priv->gfargrp[0].rx_queue, priv->rx_queue[0]);
    EXPECT_EQ(priv->gfargrp[1].rx_queue, priv->rx_queue[1]);
    EXPECT_EQ(priv->gfargrp[1].tx_queue, priv->tx_queue[1]);
    // Queue 0 has the highest bit of its field and each later queue the next one down: 0x00800000
    // >> 1 is 0x00400000 for queue 1, and transmit goes from 0x80000000 to 0x40000000 likewise.
    EXPECT_EQ(priv->gfargrp[0].rstat, 0x00800000u);
    EXPECT_EQ(priv->gfargrp[1].rstat, 0x00400000u);
    EXPECT_EQ(priv->gfargrp[1].tstat, 0x40000000u);
    // The enable bits of both queues joined: 0x00800080 for queue 0 and 0x00400040 for queue 1
    // give 0x00c000c0; for transmit 0x8000 and 0x4000 give 0xc000.
    EXPECT_EQ(priv->rqueue, 0x00c000c0u);
    EXPECT_EQ(priv->tqueue, 0xc000u);
    EXPECT_EQ(priv->gfargrp[1].regs, models[1]->regs);
    EXPECT_FALSE(priv->flags & ETSEC_F_PRIO_SCHED) << "two transmit queues: weighted round robin";
    etsec_model& m = *models[0];
    // The whole map of each group steers: queues 0, 2, 4, 6 to group 0, the odd ones to 1.
    EXPECT_EQ(m.reg(isrg(0)), 0xaaaa0000u);
    // The two values share no bit and together make 0xffff0000, so each queue's events go to
    // exactly one group.
    EXPECT_EQ(m.reg(isrg(1)), 0x55550000u);
    EXPECT_EQ(m.reg(txic_mq(0)), TX_IC_DEFAULT);
    EXPECT_EQ(m.reg(txic_mq(1)), TX_IC_DEFAULT);
    EXPECT_EQ(m.reg(rxic_mq(1)), 0u);
    EXPECT_EQ(m.reg(TCTRL) & (TCTRL_WRRS | TCTRL_PRIO), TCTRL_WRRS);
    EXPECT_EQ(m.reg(TR03WT), 0x18181818u);
    EXPECT_STREQ(priv->gfargrp[1].irqinfo[ETSEC_IRQ_RX]->name, "eth0_g1_rx");
    EXPECT_NE(log.find("RX BD ring size for Q[1]: 256"), std::string::npos) << log;
}

TEST_F(EtsecTest, errata_follow_the_core_and_soc_versions)
{
    // Both registers matter. The mpc8548 rows 2.0 and 2.1 have the same pvr, and only the last
    // digit of svr removes ETSEC_ERRATA_12; the two e300_mpc8313 rows also differ in svr alone,
    // which exchanges 74 for 12.
    struct {
        const char* name;
        u32 pvr, svr, errata;
    } cases[] = {
        {"p1010", 0x80211010, 0x80f10010, ETSEC_ERRATA_A002},
        {"mpc8548_rev2.0", 0x80210020, 0x80310020, ETSEC_ERRATA_A002 | ETSEC_ERRATA_12 | ETSEC_ERRATA_76},
        {"mpc8548_rev2.1", 0x80210020, 0x80310021, ETSEC_ERRATA_A002 | ETSEC_ERRATA_76},
        {"mpc8548_rev3.1", 0x80210030, 0x80310031, ETSEC_ERRATA_A002},
        {"mpc8313_rev1", 0x80200010, 0x80e20010, ETSEC_ERRATA_A002 | ETSEC_ERRATA_76},
        {"e300_mpc8313_rev2", 0x80850010, 0x80b00020, ETSEC_ERRATA_A002 | ETSEC_ERRATA_76 | ETSEC_ERRATA_74},
        {"e300_mpc8313_rev1", 0x80850010, 0x80b00010, ETSEC_ERRATA_A002 | ETSEC_ERRATA_76 | ETSEC_ERRATA_12},
        {"e300_mpc8377", 0x80861010, 0x80c70010, ETSEC_ERRATA_A002 | ETSEC_ERRATA_76 | ETSEC_ERRATA_74},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The version registers must be set before load, because probe works out the errata.
        host_pvr = c.pvr;
        host_svr = c.svr;
        load(etsec_node(0, etsec_props));
        etsec_private* priv = priv_at(0);
        ASSERT_NE(priv, nullptr) << log;
        EXPECT_EQ(priv->errata, c.errata);
        // Erratum 74 shows in the hardware set-up as well as in the flags: 0x7235 is 0x7205 with
        // the bits 0x30 added.
        EXPECT_EQ(models[0]->reg(MACCFG2), (c.errata & ETSEC_ERRATA_74) ? 0x7235u : 0x7205u);
        unload();
    }
}

TEST_F(EtsecTest, mtu_up_to_9586_is_taken_and_one_more_refused)
{
    load(etsec_node(0, etsec_props));
    etsec_private* priv = priv_at(0);
    ASSERT_NE(priv, nullptr) << log;
    // The device core expects RTNL to be held around an MTU change.
    rtnl_lock();
    EXPECT_EQ(dev_set_mtu(priv->ndev, 9586), 0);
    EXPECT_EQ(priv->ndev->mtu, 9586u);
    EXPECT_EQ(dev_set_mtu(priv->ndev, 9587), -EINVAL);
    EXPECT_EQ(dev_set_mtu(priv->ndev, 49), -EINVAL);
    // The refused values, one above and one below the range, must leave the last accepted MTU in
    // place.
    EXPECT_EQ(priv->ndev->mtu, 9586u);
    rtnl_unlock();
    EXPECT_EQ(models[0]->soft_resets, 1u) << "a stopped device only stores its MTU";
}

// A graceful stop that never completes must not hold the halt for ever: the wait ends, the
// driver says so and the MAC is disabled all the same.
TEST_F(EtsecTest, halt_without_graceful_stop_completion_ends_with_the_mac_disabled)
{
    load(etsec_node(0, etsec_props));
    etsec_private* priv = priv_at(0);
    ASSERT_NE(priv, nullptr) << log;
    etsec_model& m = *models[0];
    m.graceful_stop_never_completes = true;
    // An idle receiver would also end the wait, so it has to be ruled out for the time limit to be
    // what ends it.
    m.rx_idle = false;
    // Probe leaves the MAC disabled, so it is enabled first; otherwise the check after the halt
    // would hold without the halt doing anything.
    m.set_reg(MACCFG1, MACCFG1_RX_EN | MACCFG1_TX_EN);
    m.set_reg(IEVENT, 0);
    log.clear();
    etsec_halt(priv);
    EXPECT_EQ(m.reg(MACCFG1) & (MACCFG1_RX_EN | MACCFG1_TX_EN), 0u);
    EXPECT_EQ(m.reg(DMACTRL) & (DMACTRL_GRS | DMACTRL_GTS), DMACTRL_GRS | DMACTRL_GTS);
    EXPECT_NE(log.find("graceful stop did not complete"), std::string::npos) << log;

    // The erratum's idle receiver ends the wait without a message.
    m.rx_idle = true;
    m.set_reg(MACCFG1, MACCFG1_RX_EN | MACCFG1_TX_EN);
    // The first halt's message has to go, since this pass checks that none is written.
    log.clear();
    etsec_halt(priv);
    EXPECT_EQ(m.reg(MACCFG1) & (MACCFG1_RX_EN | MACCFG1_TX_EN), 0u);
    EXPECT_EQ(log.find("graceful stop did not complete"), std::string::npos) << log;
}

struct filter_fixture : EtsecTest {
    // The addresses in the order they were joined, which is the order the exact-match entries are
    // compared in.
    std::vector<std::array<u8, 6>> groups;
    void add_groups(net_device* dev, unsigned n)
    {
        for (unsigned i = 0; i < n; i++) {
            // The last byte counts from 1, so the first address is 01:00:5e:00:00:01 and the
            // seventeenth ends in 11 hex. The casts are needed because braces do not allow
            // narrowing.
            std::array<u8, 6> a = {0x01, 0x00, 0x5e, 0x00, u8(i >> 8), u8(i + 1)};
            groups.push_back(a);
            ASSERT_EQ(dev_mc_add(dev, a.data()), 0);
        }
    }
};

TEST_F(filter_fixture, extended_hash_takes_fifteen_exact_entries_then_the_hash)
{
    load(etsec_node(0, etsec_props));
    etsec_private* priv = priv_at(0);
    ASSERT_NE(priv, nullptr) << log;
    add_groups(priv->ndev, 17);
    // The device is not open, so the test calls the driver's routine itself after changing the
    // list or the flags.
    etsec_set_rx_mode(priv->ndev);
    etsec_model& m = *models[0];
    // The first fifteen in list order in entries 1 to 15.
    for (unsigned n = 1; n < 16; n++) {
        // Entry 0 holds the station address, so entry n belongs to groups[n - 1]. For the first
        // group the words are 0x0100005e and 0x00010000.
        const u8* a = groups[n - 1].data();
        EXPECT_EQ(m.reg(macstn_hi(n)), u32(a[5]) << 24 | u32(a[4]) << 16 | u32(a[3]) << 8 | a[2]) << n;
        EXPECT_EQ(m.reg(macstn_lo(n)), u32(a[1]) << 24 | u32(a[0]) << 16) << n;
    }
    unsigned hash_bits = 0;
    for (unsigned i = 0; i < 8; i++)
        hash_bits += __builtin_popcount(m.reg(IADDR0 + 4 * i)) + __builtin_popcount(m.reg(GADDR0 + 4 * i));
    // Two addresses may fall on the same hash bit, so one set bit is as correct as two.
    EXPECT_GE(hash_bits, 1u);
    EXPECT_LE(hash_bits, 2u) << "the sixteenth and seventeenth only";
    for (auto& a : groups)
        EXPECT_TRUE(m.accepts(a.data()));
    // This address is in no exact entry, so only a hash bit shared with a joined group could let
    // it in.
    const u8 other[6] = {0x01, 0x00, 0x5e, 0x7f, 0x12, 0x34};
    unsigned reg_a, reg_b;
    u32 bit_a = etsec_hash_bit_of(other, 9, &reg_a);
    u32 bit_b = etsec_hash_bit_of(groups[15].data(), 9, &reg_b);
    if (reg_a != reg_b || bit_a != bit_b)
        EXPECT_FALSE(m.accepts(other)) << "a group nobody joined";
}

TEST_F(filter_fixture, plain_hash_and_all_multicast)
{
    load(etsec_node(0, "      model = \"TSEC\";\n"));
    etsec_private* priv = priv_at(0);
    ASSERT_NE(priv, nullptr) << log;
    add_groups(priv->ndev, 3);
    etsec_set_rx_mode(priv->ndev);
    etsec_model& m = *models[0];
    for (auto& a : groups)
        EXPECT_TRUE(m.accepts(a.data()));
    for (unsigned i = 0; i < 8; i++)
        EXPECT_EQ(m.reg(IADDR0 + 4 * i), 0u) << "no individual hash without the extended hash";

    // All-multicast fills the whole hash and leaves the exact-match entries alone.
    unload();
    load(etsec_node(1, etsec_props));
    etsec_private* ext = priv_at(1);
    ASSERT_NE(ext, nullptr) << log;
    // Drops the first controller's addresses, so the list again matches what the device under test
    // has joined.
    groups.clear();
    add_groups(ext->ndev, 1);
    etsec_set_rx_mode(ext->ndev);
    etsec_model& e = *models[1];
    u32 entry_hi = e.reg(macstn_hi(1));
    // A zero entry would make the later comparison pass without showing that anything was kept.
    ASSERT_NE(entry_hi, 0u);
    ext->ndev->flags |= IFACE_ALLMULTI;
    etsec_set_rx_mode(ext->ndev);
    for (unsigned i = 0; i < 8; i++) {
        EXPECT_EQ(e.reg(IADDR0 + 4 * i), 0xffffffffu);
        EXPECT_EQ(e.reg(GADDR0 + 4 * i), 0xffffffffu);
    }
    EXPECT_EQ(e.reg(macstn_hi(1)), entry_hi);
    ext->ndev->flags &= ~IFACE_ALLMULTI;

    // Promiscuous mode is the receive control's bit.
    ext->ndev->flags |= IFACE_PROMISC;
    etsec_set_rx_mode(ext->ndev);
    EXPECT_TRUE(e.reg(RCTRL) & RCTRL_PROM);
    ext->ndev->flags &= ~IFACE_PROMISC;
    // Clearing the flag changes nothing in the controller until the routine runs again.
    etsec_set_rx_mode(ext->ndev);
    EXPECT_FALSE(e.reg(RCTRL) & RCTRL_PROM);
}

TEST_F(EtsecTest, a_new_station_address_reaches_entry_zero)
{
    load(etsec_node(0, etsec_props));
    etsec_private* priv = priv_at(0);
    ASSERT_NE(priv, nullptr) << log;
    sockaddr sa{};
    const u8 mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    memcpy(sa.sa_data, mac, 6);
    EXPECT_EQ(etsec_set_mac_address(priv->ndev, &sa), 0);
    // Again in reverse byte order: 55 44 33 22 in the first word, then 11 02 in the upper half of
    // the second. The device is still closed, so the address must reach the registers at once and
    // not wait for an open.
    EXPECT_EQ(models[0]->reg(macstn_hi(0)), 0x55443322u);
    EXPECT_EQ(models[0]->reg(macstn_lo(0)), 0x11020000u);
    EXPECT_TRUE(models[0]->accepts(mac));
}

}  // namespace

}  // namespace varnu::test
