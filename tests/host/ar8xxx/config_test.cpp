// Bring-up, reset and apply on both chip families: what the chip holds after bring-up (ports
// isolated to the CPU port), VLAN entries set through the switch operations and applied
// (the VTU's entries and every port's membership, tagging and default VLAN read back from the
// chip model), mirroring, and the AR8327's hardware configuration from its tree node.
#include "ar8xxx_fixture.h"

#include <varnu/errno.h>

using namespace varnu;
using namespace varnu::test;

namespace {

// AR8216-family port registers.
constexpr uint32_t status_reg(int p) { return 0x100 * uint32_t(p + 1); }
// Each port owns a block of 0x100 bytes that starts at 0x100, not at 0, so port 2's control
// register is 0x304.
constexpr uint32_t ctrl_reg(int p) { return status_reg(p) + 4; }
constexpr uint32_t vlan_reg(int p) { return status_reg(p) + 8; }
constexpr uint32_t vlan2_reg(int p) { return status_reg(p) + 0xc; }
// AR8327 port registers.
constexpr uint32_t s7_status(int p) { return 0x7c + 4 * uint32_t(p); }
// Two words per port give a stride of 8: port 3's pair is 0x438 and 0x43c.
constexpr uint32_t s7_vlan0(int p) { return 0x420 + 8 * uint32_t(p); }
constexpr uint32_t s7_vlan1(int p) { return 0x424 + 8 * uint32_t(p); }
// The stride here is 12, so port 3's lookup word is 0x684.
constexpr uint32_t s7_lookup(int p) { return 0x660 + 12 * uint32_t(p); }

TEST_F(Ar8xxxTest, Ar8236BringUpResetsChipAndPhysAndIsolatesThePorts)
{
    ar8236_up();
    // Looks at the first recorded write, not at what the register ends up holding, so anything
    // written ahead of the reset fails the test.
    EXPECT_EQ(chip->writes.front(), (std::pair<uint32_t, uint32_t>{0, 0x80000000})) << "the chip is reset first";
    for (int i = 0; i < AR8XXX_NUM_PHYS; i++) {
        // MII register 4 advertises 10 and 100 Mbit/s in half and full duplex, with both pause
        // bits.
        EXPECT_EQ(model.reg(i, 4), 0x0de0) << i;
        EXPECT_EQ(model.reg(i, 0), 0x1000) << i;  // reset done, autonegotiation on
        EXPECT_EQ(model.phys[i]->regs.count(9), 0u) << "a 100 Mbit/s chip has no 1000BASE-T control";
    }
    EXPECT_EQ(chip->reg(status_reg(0)), 0x14du);  // link, full duplex, both MACs, 100 Mbit/s
    for (int p = 1; p < 6; p++)
        EXPECT_EQ(chip->reg(status_reg(p)), 0x200u) << p;
    EXPECT_EQ(chip->reg(0x30) & 0x3fff, 9028u);
    EXPECT_EQ(chip->reg(0x80) & 0x47000000, 0x40000000u);
    // The ageing time is kept in units of 7, rounded to the nearest by adding 3 first: 300 becomes
    // 303 / 7 = 43.
    EXPECT_EQ(chip->reg(0x5c), 0x00100000u | (300 + 3) / 7);
    // Until the first configuration every port reaches the CPU port only.
    EXPECT_EQ(chip->reg(vlan2_reg(0)), 0x3eu << 16);
    // Members sit in the upper half of the word, one bit per port: 0x3e for the CPU port is ports
    // 1 to 5, and the 1 expected here is port 0 alone.
    for (int p = 1; p < 6; p++) {
        EXPECT_EQ(chip->reg(vlan2_reg(p)), 1u << 16) << p;
        EXPECT_EQ(chip->reg(vlan_reg(p)), uint32_t(p) << 16) << "default VLAN = port without VLAN mode";
        // The mask takes in the egress mode (bits 8 and 9) and the header bit 0x800, so both have
        // to be clear before VLAN mode is applied.
        EXPECT_EQ(chip->reg(ctrl_reg(p)) & 0x6b87, 0x4004u) << p;
    }
    EXPECT_TRUE(chip->vtu.empty());
    EXPECT_FALSE(priv->starting);
}

TEST_F(Ar8xxxTest, Ar8236VlansApplyToTheTableAndEveryPort)
{
    ar8236_up();
    ASSERT_EQ(set(switch_level::global, "enable_vlan", 1), 0);
    // The value comes before the index: table entry 1 gets VLAN id 10. Ports are then attached to
    // the entry number, while the chip sees the id.
    ASSERT_EQ(set(switch_level::vlan, "vid", 10, 1), 0);
    ASSERT_EQ(set(switch_level::vlan, "vid", 20, 2), 0);
    // Each pair is a port and whether it sends tagged. Adding a port untagged also makes the entry
    // that port's default VLAN, which is where the ids 10 and 20 expected in the port registers
    // come from.
    ASSERT_EQ(vlan_ports(1, {{0, true}, {1, false}, {2, false}}), 0);
    ASSERT_EQ(vlan_ports(2, {{0, true}, {3, false}}), 0);
    ASSERT_EQ(priv->dev.ops->apply(&priv->dev), 0);

    // The chip's table is keyed by VLAN id, not by entry number. The low bits are the members: 0x7
    // is ports 0, 1 and 2, and 0x9 is ports 0 and 3.
    EXPECT_EQ(chip->vtu, (std::map<uint32_t, uint32_t>{{10, 0x800 | 0x7}, {20, 0x800 | 0x9}}));
    struct port_expect {
        int port;
        uint32_t members;
        uint32_t egress;
        uint32_t vid;
    };
    // A port's members are the other ports it shares a VLAN with, itself left out: port 1 shares
    // VLAN 10 with ports 0 and 2, giving 0x5. Egress 2 sends tagged and 1 untagged.
    const port_expect ports[] = {
        {0, 0xe, 2, 0},    // in both VLANs, tagged; its own VLAN is entry 0
        {1, 0x5, 1, 10},   // untagged in VLAN 10
        {2, 0x3, 1, 10},
        {3, 0x1, 1, 20},
        {4, 0x0, 1, 0},    // in no VLAN
    };
    for (const port_expect& e : ports) {
        EXPECT_EQ(chip->reg(vlan2_reg(e.port)), 0xc0000000u | e.members << 16) << e.port;
        EXPECT_EQ(chip->reg(vlan_reg(e.port)) & 0x0fff0000, e.vid << 16) << e.port;
        EXPECT_EQ(chip->reg(ctrl_reg(e.port)) & 0x6b87, 0x4004u | e.egress << 8) << e.port;
    }
    EXPECT_EQ(vlan_ports_text(1), "0t 1 2");
    // Entries run from 0 to 15, so 16 is the first index refused; -22 is -EINVAL.
    EXPECT_EQ(vlan_ports_text(16), "error -22");

    // An untagged port belongs to one VLAN: adding port 2 untagged to entry 3 takes it out
    // of entry 1.
    ASSERT_EQ(vlan_ports(3, {{2, false}}), 0);
    // There is no apply between the change and these reads, so the move has to happen in the
    // stored configuration while the ports are being set.
    EXPECT_EQ(vlan_ports_text(1), "0t 1");
    EXPECT_EQ(vlan_ports_text(3), "2");
    // Starts at a value that is no valid entry, so a getter that returns 0 without filling it in
    // is caught.
    int pvid = -1;
    EXPECT_EQ(priv->dev.ops->port_pvid_get(&priv->dev, 2, &pvid), 0);
    // The answer is the entry number, not a VLAN id; entry 3 was given no id in this test.
    EXPECT_EQ(pvid, 3);
}

TEST_F(Ar8xxxTest, PvidLimits)
{
    ar8236_up();
    EXPECT_EQ(priv->dev.ops->port_pvid_set(&priv->dev, 1, 15), 0);
    EXPECT_EQ(priv->dev.ops->port_pvid_set(&priv->dev, 1, 16), -EINVAL);
    EXPECT_EQ(priv->dev.ops->port_pvid_set(&priv->dev, 1, -1), -EINVAL);
    EXPECT_EQ(priv->dev.ops->port_pvid_set(&priv->dev, 8, 1), -EINVAL);
    // Here the value 5 is acceptable and the entry index 16 is what gets refused.
    EXPECT_EQ(set(switch_level::vlan, "vid", 5, 16), -EINVAL);
}

TEST_F(Ar8xxxTest, MirroringNeedsDistinctSourceAndMonitor)
{
    ar8236_up();
    // Any non-zero value should switch mirroring on; the 7 is expected to read back as 1 at the
    // end.
    ASSERT_EQ(set(switch_level::global, "enable_mirror_rx", 7), 0);
    ASSERT_EQ(set(switch_level::global, "mirror_source_port", 2), 0);
    ASSERT_EQ(set(switch_level::global, "mirror_monitor_port", 2), 0);
    ASSERT_EQ(priv->dev.ops->apply(&priv->dev), 0);
    // Bits 4 to 7 hold the monitor port, and 0xf stands for none. With source and monitor both on
    // port 2, mirroring must stay off even after an apply.
    EXPECT_EQ(chip->reg(0x78) & 0xf0, 0xf0u) << "no monitor port";
    EXPECT_EQ(chip->reg(ctrl_reg(2)) & 0x30000, 0u);

    // No apply follows: setting the attribute has to program the mirror registers by itself.
    ASSERT_EQ(set(switch_level::global, "mirror_monitor_port", 3), 0);
    EXPECT_EQ(chip->reg(0x78) & 0xf0, 0x30u);
    EXPECT_EQ(chip->reg(ctrl_reg(2)) & 0x30000, 0x20000u) << "receive mirror only";
    u32 v = 0;
    EXPECT_EQ(get(switch_level::global, "enable_mirror_rx", &v), 0);
    EXPECT_EQ(v, 1u);
}

TEST_F(Ar8xxxTest, Ar8216PutsItsHeaderOnTheCpuPortInVlanModeOnly)
{
    attach(0x01);
    ASSERT_EQ(ar8xxx_bring_up(priv), 0);
    // The frame size field is read as 11 bits here, against 14 bits in the AR8236 test.
    EXPECT_EQ(chip->reg(0x30) & 0x7ff, 1528u);
    EXPECT_EQ(chip->reg(ctrl_reg(0)) & 0x800, 0u);
    ASSERT_EQ(set(switch_level::global, "enable_vlan", 1), 0);
    ASSERT_EQ(priv->dev.ops->apply(&priv->dev), 0);
    // Bit 0x800 turns the frame header on. Port 1 is checked next because a header on an ordinary
    // port would reach the attached device.
    EXPECT_EQ(chip->reg(ctrl_reg(0)) & 0x800, 0x800u);
    EXPECT_EQ(chip->reg(ctrl_reg(1)) & 0x800, 0u);
    // AR8216-style VLAN register: ingress, members and default VLAN in one word.
    EXPECT_EQ(chip->reg(vlan_reg(1)) & 0xc1ff0fff, 0xc0000000u);
}

TEST_F(Ar8xxxTest, Ar8316WhosePadsAreSetAlreadyKeepsItsPhys)
{
    attach(0x10);
    phy_device cpu_phy;
    cpu_phy.interface = PHY_IF_RGMII;
    priv->phy = &cpu_phy;
    // Preloads the pad register with the RGMII setting, so bring-up finds nothing to change and
    // must leave both the pads and the PHYs alone.
    chip->regs[0x08] = 0x01261be2;
    ASSERT_EQ(ar8xxx_bring_up(priv), 0);
    EXPECT_FALSE(chip->written(0x08));
    EXPECT_EQ(model.phys[0]->regs.count(4), 0u) << "no PHY reset";
    EXPECT_TRUE(logged("ar8316: Using port 4 as switch port\n")) << test_log;

    // Another mode: the pads are written and the PHYs reset (with 1000BASE-T advertised).
    priv->initialised = false;
    cpu_phy.interface = PHY_IF_GMII;
    ASSERT_EQ(ar8xxx_bring_up(priv), 0);
    EXPECT_EQ(chip->reg(0x08), 0x010e5b71u);
    // Bit 9 of MII register 9 advertises 1000BASE-T full duplex.
    EXPECT_EQ(model.reg(0, 9), 0x0200);

    // The flag is cleared again so that bring-up starts over on the same chip with the new
    // interface mode.
    priv->initialised = false;
    cpu_phy.interface = PHY_IF_SGMII;
    EXPECT_EQ(ar8xxx_bring_up(priv), -EINVAL);
    EXPECT_TRUE(logged("ar8316: unsupported mii mode: 4.\n")) << test_log;
}

TEST_F(Ar8xxxTest, Ar8327BringUpFromItsTreeNode)
{
    // The list is pairs of register and value. 0x7c and 0x94 are the status words of ports 0 and
    // 6, the two MAC ports.
    ar8327_up("<0x7c 0x7e 0x94 0x7e 0x10 0x40000000>", 2);
    // The tree's list is written in order, except the MAC ports' status words, which port
    // init forces from then on.
    EXPECT_EQ(chip->reg(0x10), 0x40000000u);
    // 0x10 is last in the list yet first on the chip, which shows that the two status words were
    // held back and not written in passing.
    EXPECT_EQ(chip->writes.front().first, 0x10u);
    EXPECT_EQ(chip->reg(s7_status(0)), 0x7eu);
    EXPECT_EQ(chip->reg(s7_status(6)), 0x7eu);
    for (int p = 1; p < 6; p++)
        EXPECT_EQ(chip->reg(s7_status(p)), 0x1200u) << p;
    // Five PHY ports at 25 ticks each. The check is a lower bound, so other sleeps during bring-up
    // do not break it.
    EXPECT_GE(slept, 5 * 25) << "each PHY port's MAC stays off 100 ms";
    EXPECT_EQ(chip->reg(0x620), 0x4f0u);
    EXPECT_EQ(chip->reg(0x624), 0x007f7f7fu);
    EXPECT_EQ(chip->reg(0x78) & 0x3fff, 9028u);
    EXPECT_EQ(chip->reg(0x30) & 1, 1u);
    // One disable bit per PHY, at bit 4 + 2 * PHY: bits 4, 6, 8, 10 and 12 together make 0x1550.
    EXPECT_EQ(chip->reg(0x100), 0x1550u) << "EEE off on all five PHYs";
    EXPECT_EQ(chip->reg(0x618) & 0xffff, (300u + 3) / 7);
    // The low seven bits are the ports this one may reach: 0x7e is ports 1 to 6. Each of those in
    // turn reaches port 0 alone.
    EXPECT_EQ(chip->reg(s7_lookup(0)), 0x7eu | 0x140000);
    for (int p = 1; p < 7; p++)
        EXPECT_EQ(chip->reg(s7_lookup(p)), 0x1u | 0x140000) << p;
    // Revision 2's PHY fix-ups, then the reset with gigabit advertised.
    for (int i = 0; i < AR8XXX_NUM_PHYS; i++) {
        EXPECT_EQ(model.phys[i]->debug[0x3d], 0x6860) << i;
        EXPECT_EQ(model.phys[i]->debug[0x3c], 0x6000) << i;
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ((model.phys[i]->mmd[{3, 0x800d}]), 0x803f) << i;
        EXPECT_EQ(model.reg(i, 9), 0x0200) << i;
    }
}

TEST_F(Ar8xxxTest, Ar8327TreeListOfOneWordIsRefused)
{
    attach(0x12);
    // A lone register number has no value to go with it, so the list is refused before 0x10 is
    // written.
    priv->pdev = node_device("/ { switch { qca,ar8327-initvals = <0x10>; }; };", "/switch");
    EXPECT_EQ(ar8xxx_bring_up(priv), -EINVAL);
    EXPECT_FALSE(chip->written(0x10));
}

TEST_F(Ar8xxxTest, Ar8327VlansMarkEachPortsEgressInTheTable)
{
    ar8327_up();
    ASSERT_EQ(set(switch_level::global, "enable_vlan", 1), 0);
    ASSERT_EQ(set(switch_level::vlan, "vid", 10, 1), 0);
    ASSERT_EQ(set(switch_level::vlan, "vid", 20, 2), 0);
    // Entry 2 is filled first so that port 3 already has its own VLAN when it is added tagged to
    // entry 1.
    ASSERT_EQ(vlan_ports(2, {{0, true}, {3, false}}), 0);
    // Port 3 tagged in a VLAN that is not its own: not recorded as a tagged port, yet the
    // table sends it tagged there.
    ASSERT_EQ(vlan_ports(1, {{0, true}, {1, false}, {2, false}, {3, true}}), 0);
    EXPECT_EQ(priv->cfg.vlan_tagged, 0);
    ASSERT_EQ(set(switch_level::port, "vlan_prio", 5, 1), 0);
    ASSERT_EQ(priv->dev.ops->apply(&priv->dev), 0);

    // Egress modes are two bits per port from bit 4 up: 1 untagged, 2 tagged, 3 not a member. Port
    // 3 tagged in VLAN 10 is 2 << 10 = 0x800, and the whole word for VLAN 10 comes to 0x1bf960.
    auto eg = [](int port, uint32_t mode) { return mode << (4 + 2 * port); };
    uint32_t vid10 = 0x180000 | eg(0, 2) | eg(1, 1) | eg(2, 1) | eg(3, 2) | eg(4, 3) | eg(5, 3) | eg(6, 3);
    uint32_t vid20 = 0x180000 | eg(0, 2) | eg(1, 3) | eg(2, 3) | eg(3, 1) | eg(4, 3) | eg(5, 3) | eg(6, 3);
    EXPECT_EQ(chip->vtu, (std::map<uint32_t, uint32_t>{{10, vid10}, {20, vid20}}));
    EXPECT_EQ(chip->reg(s7_lookup(1)), 0xdu | 0x140000 | 0x300);  // 0, 2 and 3
    EXPECT_EQ(chip->reg(s7_lookup(3)), 0x7u | 0x140000 | 0x300);  // 0, 1 and 2 (VLAN 10), 0 (VLAN 20)
    // The VLAN id and the priority each appear twice, once per half word: 10 | 5 << 13 is 0xa00a,
    // so the register holds 0xa00aa00a. Port 3 was given no priority, so its word carries the id
    // alone.
    EXPECT_EQ(chip->reg(s7_vlan0(1)), 10u | 10u << 16 | 5u << 13 | 5u << 29);
    EXPECT_EQ(chip->reg(s7_vlan1(1)), 0x50u);
    EXPECT_EQ(chip->reg(s7_vlan0(3)), 20u | 20u << 16);
    EXPECT_EQ(chip->reg(s7_vlan1(3)), 0x40u);
    EXPECT_EQ(vlan_ports_text(1), "0t 1 2 3t");
    EXPECT_EQ(vlan_ports_text(2), "0t 3");
}

// One attribute write and the result it must give. port_vlan is the port for port attributes and
// is left at 0 for global ones.
struct attr_case {
    const char* name;
    switch_level level;
    const char* attr;
    u32 port_vlan;
    u32 value;
    int result;
};

// The age limits follow from the rounding: (3 + 3) / 7 is 0 and refused, (4 + 3) / 7 is 1, and
// 0xffff * 7 + 4 rounds to 0x10000, one more than 16 bits hold. EEE is refused on ports 0 and 6,
// which have no PHY behind them.
const attr_case ar8327_attr_cases[] = {
    {"age_3_is_0_units", switch_level::global, "arl_age_time", 0, 3, -EINVAL},
    {"age_4_is_1_unit", switch_level::global, "arl_age_time", 0, 4, 0},
    {"age_negative", switch_level::global, "arl_age_time", 0, u32(-7), -EINVAL},
    {"age_too_long", switch_level::global, "arl_age_time", 0, 0xffff * 7 + 4, -EINVAL},
    {"eee_cpu_port", switch_level::port, "enable_eee", 0, 1, -EOPNOTSUPP},
    {"eee_mac6", switch_level::port, "enable_eee", 6, 1, -EOPNOTSUPP},
    {"eee_phy_port", switch_level::port, "enable_eee", 2, 1, 0},
    {"prio_8", switch_level::port, "vlan_prio", 1, 8, -EINVAL},
    {"prio_7", switch_level::port, "vlan_prio", 1, 7, 0},
    {"igmp_port_beyond", switch_level::port, "igmp_snooping", 7, 1, -EINVAL},
};

class Ar8327Attrs : public Ar8xxxTest, public ::testing::WithParamInterface<attr_case> {};

TEST_P(Ar8327Attrs, SetChecksItsValue)
{
    const attr_case& c = GetParam();
    ar8327_up();
    EXPECT_EQ(set(c.level, c.attr, c.value, c.port_vlan), c.result);
}

// The names become part of the test names, so they must be unique and use letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Values, Ar8327Attrs, ::testing::ValuesIn(ar8327_attr_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ar8xxxTest, Ar8327EeeAgeAndIgmpReachTheChip)
{
    ar8327_up();
    ASSERT_EQ(set(switch_level::port, "enable_eee", 1, 2), 0);
    ASSERT_EQ(set(switch_level::global, "arl_age_time", 70), 0);
    EXPECT_EQ(chip->reg(0x100), 0x1550u) << "stored until apply";
    ASSERT_EQ(priv->dev.ops->apply(&priv->dev), 0);
    // Port p is PHY p - 1, so port 2 owns bit 4 + 2 * 1 = 6; clearing it allows EEE there.
    EXPECT_EQ(chip->reg(0x100), 0x1550u & ~(1u << 6)) << "PHY 1 (port 2) may sleep";
    EXPECT_EQ(chip->reg(0x618) & 0xffff, 10u);

    ASSERT_EQ(set(switch_level::port, "igmp_snooping", 1, 5), 0);
    // Unlike EEE and ageing, snooping reaches the chip without an apply. Port 5 leaves the field
    // that starts at bit 8 (bit 13) and joins the one at bit 24 (bit 29).
    EXPECT_EQ(chip->reg(0x624), (0x007f7f7fu & ~(1u << 13)) | 1u << 29);
    EXPECT_EQ(chip->reg(0x214) & (0x7u << 8), 0x7u << 8);
    // 9 is neither on nor off, so a getter that leaves the value alone is noticed.
    u32 v = 9;
    EXPECT_EQ(get(switch_level::port, "igmp_snooping", &v, 5), 0);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(get(switch_level::global, "igmp_snooping", &v), 0);
    EXPECT_EQ(v, 0u) << "not every port snoops";
    // Clearing the global attribute must also undo port 5's own setting, which brings the register
    // back to its bring-up value.
    ASSERT_EQ(set(switch_level::global, "igmp_snooping", 0), 0);
    EXPECT_EQ(chip->reg(0x624), 0x007f7f7fu);
    ASSERT_EQ(set(switch_level::global, "igmp_v3", 1), 0);
    EXPECT_EQ(chip->reg(0x214) & (1u << 24), 1u << 24);
}

}  // namespace
