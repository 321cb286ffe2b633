// What sets the variants apart: the AR724X's internal PHYs behind its own MDIO bus (bound
// through the MDIO driver, port 4 as a PHY), the AR8327's board data (pads, MAC port links,
// power-on strap, SGMII), its port status and EEE, and the AR8337's RGMII delays.
#include "ar8xxx_fixture.h"

#include "../../../drivers/net/phy/ar8327.h"

#include <varnu/errno.h>
#include <varnu/of_mdio.h>

using namespace varnu;
using namespace varnu::test;

namespace {

TEST_F(Ar8xxxTest, Ar724xMdioDriverGivesItsPhysABusOfTheirOwn)
{
    drivers_up();
    // The version and revision must be in the model before the bus is registered, since
    // registration binds the driver, which then reads them.
    chip = std::make_unique<ar8xxx_chip_model>(0x01, 3);  // the built-in switch reads as version 1
    model.responder = chip.get();
    chip->internal_phys[{2, 2}] = 0x001c;
    chip->internal_phys[{2, 3}] = 0xc916;
    // The reg value 0x10 is the switch's address on the outer bus, which is why its device is
    // looked up in dev_map[0x10] below. The phy4 property is what sets port4_phy.
    node_device(R"(/ {
        mdio {
            #address-cells = <1>;
            #size-cells = <0>;
            switch@10 {
                compatible = "qca,ar7240sw";
                reg = <0x10>;
                qca,phy4-mii-enable;
                mdio-bus { };
            };
        };
    };)", "/mdio");
    // The bus needs its node before registration, because the switch is found as a child of that
    // node.
    bus->dev.of_node = of_find_node_by_path("/mdio");
    ASSERT_EQ(of_mdiobus_register(bus, bus->dev.of_node), 0);
    auto* s = static_cast<ar8xxx_switch_state*>(dev_get_drvdata(&bus->dev_map[0x10]->dev));
    ASSERT_NE(s, nullptr) << test_log;
    EXPECT_EQ(s->variant, &ar8xxx_ar7240sw_variant);
    EXPECT_EQ(s->dev.port_count, 4u) << "port 4 is a PHY";
    EXPECT_TRUE(s->port4_phy);
    ASSERT_NE(s->own_bus, nullptr);
    EXPECT_STREQ(s->own_bus->name, "ar8xxx-mdio");
    EXPECT_EQ(s->own_bus->state, mii_bus_state::registered);
    EXPECT_EQ(chip->reg(0x600), 0u);

    // The own bus reaches the internal PHYs through the MDIO control register.
    EXPECT_EQ(mdiobus_read(s->own_bus, 2, 3), 0xc916);
    // The write is checked twice: by its effect on the PHY's register and by the command left in
    // the control register.
    EXPECT_EQ(mdiobus_write(s->own_bus, 1, 4, 0x01e1), 0);
    EXPECT_EQ((chip->internal_phys[{1, 4}]), 0x01e1);
    // The PHY address starts at bit 21, the register number at bit 16, and the data fills the low
    // 16 bits, so PHY 1, register 4, data 0x01e1 reads 0x402401e1.
    EXPECT_EQ(chip->reg(0x98), 0x40000000u | 1u << 21 | 4u << 16 | 0x01e1) << "a write command, done";
    // PHY 6 is not one of the internal ones. A read gives 0xffff, as an MDIO bus does when nobody
    // answers, while a write reports the error.
    EXPECT_EQ(mdiobus_read(s->own_bus, 6, 2), 0xffff);
    EXPECT_EQ(mdiobus_write(s->own_bus, 6, 2, 0), -EINVAL);
    // Bring-up reset the PHYs through it: advertisement and reset written to each.
    EXPECT_EQ((chip->internal_phys[{0, 4}]), 0x0de0);
    // In the standard control register 0x9000 is reset (0x8000) together with autonegotiation
    // enable (0x1000).
    EXPECT_EQ((chip->internal_phys[{4, 0}]), 0x9000);
    mdiobus_unregister(bus);
}

// One board pad configuration and the whole register value it must give; the name becomes part of
// the test's name.
struct pad_case {
    const char* name;
    ar8327_pad_cfg pad;
    uint32_t reg;
};

// The first row sets every option and still expects 0, so options count only in a mode that uses
// them. The last two numbers are the delays, shifted to bits 22 and 20: mac_rgmii with 1 and 2
// gives 0x07000000 + 0x400000 + 0x200000 = 0x07600000.
const pad_case pad_cases[] = {
    {"not_connected", {ar8327_pad_mode::not_connected, true, true, true, true, true, true, 3, 3}, 0},
    {"mac2mac_mii", {ar8327_pad_mode::mac2mac_mii, true, false, false, false, false, false, 0, 0}, 0x5},
    {"mac2mac_gmii", {ar8327_pad_mode::mac2mac_gmii, false, true, false, false, false, false, 0, 0}, 0x60},
    {"mac_sgmii", {ar8327_pad_mode::mac_sgmii, false, false, false, true, false, true, 2, 1}, 0x80 | 2u << 22 | 1u << 20 | 0x02000000 | 0x00080000},
    {"mac2phy_mii", {ar8327_pad_mode::mac2phy_mii, true, true, false, false, false, false, 0, 0}, 0x700},
    {"mac2phy_gmii", {ar8327_pad_mode::mac2phy_gmii, true, true, true, false, false, false, 0, 0}, 0x7800},
    {"mac_rgmii", {ar8327_pad_mode::mac_rgmii, false, false, false, true, true, false, 1, 2}, 0x07000000 | 1u << 22 | 2u << 20},
    {"phy_gmii", {ar8327_pad_mode::phy_gmii, false, false, false, false, false, false, 0, 0}, 0x10000},
    {"phy_rgmii", {ar8327_pad_mode::phy_rgmii, false, false, false, false, false, false, 0, 0}, 0x20000},
    {"phy_mii", {ar8327_pad_mode::phy_mii, false, false, false, false, false, false, 0, 0}, 0x40000},
};

// The fixture serves both TEST_P and TEST_F. GetParam() is valid only in the TEST_P cases; the
// plain tests have no parameter and fill in the board themselves.
class Ar8327Board : public Ar8xxxTest, public ::testing::WithParamInterface<pad_case> {
protected:
    phy_device cpu_phy;
    // Zeroed, so every configuration pointer a test does not set is null. The driver gets the
    // address of this member, so changes count until bring-up reads them.
    ar8327_platform_data board = {};

    // attach has to run first because it provides priv. The board is then hung on the PHY device,
    // where bring-up looks for it. Returns the result of bring-up, so that callers can assert on
    // it.
    int board_up(uint8_t version, uint8_t revision = 2)
    {
        attach(version, revision);
        cpu_phy.mdio.dev.platform_data = &board;
        priv->phy = &cpu_phy;
        return ar8xxx_bring_up(priv);
    }
};

TEST_P(Ar8327Board, PadModesFromTheBoard)
{
    // The pad 5 configuration lands in register 0x08; register 0x04, which pad 0 uses, must stay
    // untouched.
    board.pad5_cfg = &GetParam().pad;
    ASSERT_EQ(board_up(0x12), 0);
    EXPECT_EQ(chip->reg(0x08), GetParam().reg);
    EXPECT_EQ(chip->reg(0x04), 0u);
}

// gtest takes only letters, digits and underscores in these names, and each name may occur once in
// the table.
INSTANTIATE_TEST_SUITE_P(Modes, Ar8327Board, ::testing::ValuesIn(pad_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ar8327Board, MacPortLinksStrapAndSgmiiFromTheBoard)
{
    const ar8327_led_cfg leds = {0x11, 0x22, 0x33, 0x44, true};
    const ar8327_sgmii_cfg sgmii = {0x1000, false};
    board.port0_cfg = {true, 1000, true, true, true};
    board.port6_cfg = {true, 100, false, false, false};
    board.led_cfg = &leds;
    board.sgmii_cfg = &sgmii;
    ASSERT_EQ(board_up(0x12, 1), 0);
    // The low two bits hold the speed, 2 for 1000 and 1 for 100. So 0x7e is 0x0c for the MACs,
    // 0x30 for the pauses, 0x40 for full duplex and 2; 0x0d is 0x0c and 1.
    EXPECT_EQ(chip->reg(0x7c), 0x7eu);  // forced: MACs, 1000, full duplex, both pauses
    EXPECT_EQ(chip->reg(0x94), 0x0du);  // forced: MACs, 100, half duplex
    EXPECT_EQ(chip->reg(0x50), 0x11u);
    EXPECT_EQ(chip->reg(0x5c), 0x44u);
    // The board's 0x1000 is kept and 0x0e is added to it.
    EXPECT_EQ(chip->reg(0xe0), 0x100eu) << "revision 1 enables the SGMII PLL and both directions";
    EXPECT_EQ(chip->reg(0x10), 0x01000000u | 0x80000000 | 0x80) << "open drain, changed strap, no SerDes autonegotiation";
}

TEST_F(Ar8327Board, LedOpenDrainFollowsTheBoardAndAChangeSelectsTheStrap)
{
    // Bit 24 is the open drain setting and bit 31 the power-on select, which is set only if bit 24
    // changes. From 0x01000080 without open drain, bit 24 goes, bit 31 comes and 0x80 stays:
    // 0x80000080.
    struct strap_case {
        uint32_t before;
        bool open_drain;
        uint32_t after;
    };
    const strap_case cases[] = {
        {0, true, 0x81000000},
        {0x01000080, false, 0x80000080},
        {0x01000000, true, 0x01000000},  // unchanged: no power-on select
        {0x00000080, false, 0x00000080},
    };
    for (const strap_case& c : cases) {
        attach(0x12);
        // The old strap must be in place before bring-up, which compares against it; board_up
        // would leave no room for this step.
        chip->regs[0x10] = c.before;
        const ar8327_led_cfg leds = {0, 0, 0, 0, c.open_drain};
        board.led_cfg = &leds;
        cpu_phy.mdio.dev.platform_data = &board;
        priv->phy = &cpu_phy;
        ASSERT_EQ(ar8xxx_bring_up(priv), 0);
        EXPECT_EQ(chip->reg(0x10), c.after) << std::hex << c.before << " open drain " << c.open_drain;
        // The polling work uses the state, so it is cancelled before the state is freed. Each
        // round starts again with a fresh chip.
        cancel_delayed_work_sync(&priv->mib_work);
        ar8xxx_free_state(priv);
        priv = nullptr;
    }
}

TEST_F(Ar8327Board, Ar8337SwapsMac0AndMac6UnlessTheBoardSaysNot)
{
    const ar8327_pad_cfg rgmii = {ar8327_pad_mode::phy_rgmii, false, false, false, false, false, false, 0, 0};
    board.pad0_cfg = &rgmii;
    ASSERT_EQ(board_up(0x13), 0);
    // 0x20000 is the phy_rgmii mode, as in the pad table; bit 31 is the swap, on by default
    // because the board does not object.
    EXPECT_EQ(chip->reg(0x04), 0x80020000u);
    EXPECT_EQ(chip->reg(0x7c), 0x200u) << "not forced: negotiated";
}

TEST_F(Ar8327Board, WithoutBoardDataTheChipIsRefused)
{
    attach(0x12);
    EXPECT_EQ(ar8xxx_bring_up(priv), -EINVAL);
}

TEST_F(Ar8xxxTest, Ar8327PortLinkTakesNegotiatedFlowAndEee)
{
    ar8327_up();
    // Port 2: negotiated link at 1000 full, transmit pause negotiated (bit 10), the stale
    // receive flow bit set.
    chip->regs[0x7c + 8] = 0x300 | 0x40 | 0x20 | 0x2 | 1u << 10;
    model.phys[1]->c45 = false;
    // Port 2 belongs to PHY 1, one number lower. Bits 1 and 2 of the value stand for EEE at 100
    // and 1000, which the link reports as 0x8 and 0x20.
    model.set_mmd(1, 7, 0x8000, 0x6);
    switch_link link;
    ASSERT_EQ(priv->dev.ops->port_link_get(&priv->dev, 2, &link), 0);
    EXPECT_TRUE(link.link);
    EXPECT_TRUE(link.aneg);
    EXPECT_TRUE(link.duplex);
    EXPECT_TRUE(link.tx_flow);
    EXPECT_FALSE(link.rx_flow);
    EXPECT_EQ(link.speed, 1000);
    EXPECT_EQ(link.eee, 0x8u | 0x20);

    // Bit 0x200 alone is negotiation without a link; the link bit is 0x100.
    chip->regs[0x7c + 8] = 0x200;
    ASSERT_EQ(priv->dev.ops->port_link_get(&priv->dev, 2, &link), 0);
    EXPECT_FALSE(link.link);
    // A forced port is up whatever its link bit says; speed 3 is unknown.
    chip->regs[0x7c + 12] = 0x43;
    // The value 0x43 has neither the negotiation bit nor the link bit: full duplex plus speed code
    // 3.
    ASSERT_EQ(priv->dev.ops->port_link_get(&priv->dev, 3, &link), 0);
    EXPECT_TRUE(link.link);
    EXPECT_EQ(link.speed, -1);
    EXPECT_EQ(link.eee, 0u) << "no EEE without negotiation";
}

struct rgmii_case {
    const char* name;
    const char* props;
    // Expected contents of the PHY's debug registers 0x12, 0x05 and 0x00 after the setup.
    uint16_t dbg12, dbg05, dbg00;
    const char* message;
};

// Each step depends on the one before: RGMII, then the transmit delay, then the receive delay. The
// first missing property is reported and ends the setup, so no_tx_delay leaves register 0x00 at 0
// although its property is present.
const rgmii_case rgmii_cases[] = {
    {"all_three", "qca,phy-rgmii-en; qca,txclk-delay-en; qca,rxclk-delay-en;", 0x8, 0x100, 0x8000, nullptr},
    {"no_rx_delay", "qca,phy-rgmii-en; qca,txclk-delay-en;", 0x8, 0x100, 0, "ar8327: qca,rxclk-delay-en is not specified\n"},
    {"no_tx_delay", "qca,phy-rgmii-en; qca,rxclk-delay-en;", 0x8, 0, 0, "ar8327: qca,txclk-delay-en is not specified\n"},
    {"no_rgmii", "qca,txclk-delay-en;", 0, 0, 0, "ar8327: qca,phy-rgmii-en is not specified\n"},
};

class Ar8337Rgmii : public Ar8xxxTest, public ::testing::WithParamInterface<rgmii_case> {};

TEST_P(Ar8337Rgmii, DelaysInTheirOrder)
{
    const rgmii_case& c = GetParam();
    attach(0x13);
    phy_device phy4;
    phy4.mdio.addr = 4;
    phy4.mdio.dev.of_node = node_device(std::string("/ { phy { ") + c.props + " }; };", "/phy")->of_node;
    // The hook is called directly, without bring-up, so the debug registers show its writes alone.
    priv->variant->phy_rgmii_setup(priv, &phy4);
    EXPECT_EQ(model.phys[4]->debug[0x12], c.dbg12);
    EXPECT_EQ(model.phys[4]->debug[0x05], c.dbg05);
    EXPECT_EQ(model.phys[4]->debug[0x00], c.dbg00);
    if (c.message)
        EXPECT_TRUE(logged(c.message)) << test_log;
    else
        EXPECT_FALSE(logged("not specified")) << test_log;
}

INSTANTIATE_TEST_SUITE_P(Props, Ar8337Rgmii, ::testing::ValuesIn(rgmii_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

struct mode_case {
    const char* name;
    const char* mode;
    bool port4_phy;
    int result;
    uint32_t reg04;
};

// A refused mode leaves register 0x04 at 0, so the mode is checked before anything is written
// there.
const mode_case ar8229_modes[] = {
    {"gmii", "gmii", false, 0, 0x40},
    {"mii_port4_phy", "mii", true, 0, 0x400},
    {"rgmii_refused", "rgmii", false, -EINVAL, 0},
};

class Ar8229Mode : public Ar8xxxTest, public ::testing::WithParamInterface<mode_case> {};

TEST_P(Ar8229Mode, InterfaceModeOfTheSwitchNode)
{
    const mode_case& c = GetParam();
    // The variant is named here because the version does not identify it: the AR724X's built-in
    // switch reads as version 1 too.
    attach(0x01, 1, &ar8xxx_ar8229_variant);
    priv->pdev = node_device(std::string("/ { switch { phy-mode = \"") + c.mode + "\"; }; };", "/switch");
    priv->port4_phy = c.port4_phy;
    EXPECT_EQ(ar8xxx_bring_up(priv), c.result);
    EXPECT_EQ(chip->reg(0x04), c.reg04);
    // written() tells a register that was never touched from one that was written with 0.
    EXPECT_EQ(chip->written(0x08), c.port4_phy);
    if (c.port4_phy)
        EXPECT_EQ(chip->reg(0x08), 0x10000000u);
    if (c.result)
        EXPECT_TRUE(logged("ar8229: unsupported mii mode\n")) << test_log;
    else
        EXPECT_EQ(chip->reg(0x30) & 0x3fff, 0x3fffu);
}

INSTANTIATE_TEST_SUITE_P(Modes, Ar8229Mode, ::testing::ValuesIn(ar8229_modes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
