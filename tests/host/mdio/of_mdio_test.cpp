// A bus registered from its tree node: each available child becomes the device at its "reg"
// address (PHYs by their compatible strings, created from a given identifier without
// probing), children without an address take the first free one that answers, and bad or
// duplicate addresses are refused with a message while the rest of the bus comes up.
#include "mdio_fixture.h"
#include "../of/dt_fixture.h"

#include <string>

#include <host_hooks.h>
#include <varnu/of.h>
#include <varnu/phy_fixed.h>
#include <varnu/of_mdio.h>

using namespace varnu;
using namespace varnu::test;

namespace {

// Compiles small device trees, makes them the live tree and registers the base fixture's bus from
// them, or asks the lookup functions about single nodes. The bus, the register model behind it and
// the captured log come from MdioTest; the cases compare what ends up on the bus with what each
// node said. The fixed-link cases further down work the same way on a MAC node, with a software
// PHY in place of the model.
class OfMdioTest : public MdioTest {
protected:
    void TearDown() override
    {
        // The bus goes down first: its devices keep of_node pointers into the live tree, so the
        // tree has to outlast them.
        MdioTest::TearDown();
        dt_test::reset_live_tree();
    }
    // Builds /mdio with `bus_props` ahead of `children`, because DTS source wants a node's
    // properties before its subnodes. One address cell and no size cell make a child's "reg" a
    // single 32-bit number.
    of_node* load(const std::string& children, const std::string& bus_props = "")
    {
        dt_test::make_live_tree(dt_test::compile_dts(R"(/ {
            mdio {
                #address-cells = <1>;
                #size-cells = <0>;
                )" + bus_props + children + R"(
            };
        };)"));
        return of_find_node_by_path("/mdio");
    }
    // Gives the bus address of the PHY tied to the node at `path`, or -1 when there is none. The
    // address is copied out before put_device drops the reference the lookup took.
    int phy_addr_of(const char* path)
    {
        phy_device* p = of_phy_find_device(of_find_node_by_path(path));
        if (!p)
            return -1;
        int addr = p->mdio.addr;
        put_device(&p->mdio.dev);
        return addr;
    }
};

TEST_F(OfMdioTest, PhyIdFromTheFirstMatchingCompatible)
{
    // The two hexadecimal groups become the upper and lower 16 bits: "1.2" gives 0x0001 << 16 |
    // 0x0002 = 0x00010002. The second row passes over a string that holds no identifier, accepts a
    // capital digit and stops at the first match, so 0000.0001 is not used. A missing or
    // non-hexadecimal group is -EINVAL.
    struct {
        const char* compatible;
        int rc;
        u32 id;
    } cases[] = {
        {R"("ethernet-phy-id001c.c916")", 0, 0x001cc916},
        {R"("acme,phy", "ethernet-phy-id0141.0E11", "ethernet-phy-id0000.0001")", 0, 0x01410e11},
        {R"("ethernet-phy-id1.2")", 0, 0x00010002},
        {R"("ethernet-phy-ieee802.3-c22")", -EINVAL, 0},
        {R"("ethernet-phy-id001c")", -EINVAL, 0},
        {R"("ethernet-phy-id.c916")", -EINVAL, 0},
        {R"("ethernet-phy-idzz.c916")", -EINVAL, 0},
    };
    for (const auto& c : cases) {
        of_node* mdio = load(std::string("p@1 { reg = <1>; compatible = ") + c.compatible + "; };");
        // A marker equal to no row's identifier, so a call that returned 0 without storing
        // anything would fail the comparison below.
        u32 id = 0xdeadbeef;
        EXPECT_EQ(of_get_phy_id(of_get_child_by_name(mdio, "p"), &id), c.rc) << c.compatible;
        if (!c.rc)
            EXPECT_EQ(id, c.id) << c.compatible;
        dt_test::reset_live_tree();
    }
    of_node* mdio = load("p@1 { reg = <1>; };");
    u32 id;
    EXPECT_EQ(of_get_phy_id(of_get_child_by_name(mdio, "p"), &id), -EINVAL);
}

TEST_F(OfMdioTest, ChildIsPhy)
{
    // A child counts as a PHY when it has no compatible at all, when any of its strings is an
    // Ethernet PHY one (the fourth row has it second), or when the string is on the list of
    // tolerated names, which costs a warning. A compatible with none of these means some other
    // MDIO device.
    struct {
        const char* props;
        bool phy;
        bool warns;
    } cases[] = {
        {"", true, false},
        {R"(compatible = "ethernet-phy-id0141.0e11";)", true, false},
        {R"(compatible = "ethernet-phy-ieee802.3-c45";)", true, false},
        {R"(compatible = "acme,thing", "ethernet-phy-ieee802.3-c22";)", true, false},
        {R"(compatible = "marvell,88E1111";)", true, true},
        {R"(compatible = "acme,switch";)", false, false},
    };
    for (const auto& c : cases) {
        of_node* mdio = load(std::string("p@1 { reg = <1>; ") + c.props + " };");
        test_log.clear();
        EXPECT_EQ(of_mdiobus_child_is_phy(of_get_child_by_name(mdio, "p")), c.phy) << c.props;
        // Compared with `warns` in both directions, so a warning for an ordinary PHY string fails
        // too; that is why the log is emptied for each row.
        EXPECT_EQ(logged("[Firmware Warn]: /mdio/p@1: Whitelisted compatible string. Please remove"), c.warns)
            << c.props << test_log;
        dt_test::reset_live_tree();
    }
}

TEST_F(OfMdioTest, ChildrenAtTheirAddresses)
{
    phy_features_build();
    model.add_c22(1, 0x001cc916);
    model.add_c22(4, 0x01410e11);
    model.add_c22(9, 0x00221610);  // answers, but only a node without an address may find it
    // One child for each outcome. Nodes a, b and sw get devices; off is disabled; gone has a valid
    // address where the model holds nothing; far asks for 32, one past the last address, 31; twin
    // repeats b's address and loses because b comes first; short has a one-byte "reg" where a
    // four-byte cell is needed.
    of_node* mdio = load(R"(
        a: phy@1 { reg = <1>; interrupts = <5 1 0 0>; broken-turn-around; reset-assert-us = <100>;
                   reset-deassert-us = <200>; };
        b: phy@4 { reg = <4>; compatible = "ethernet-phy-id0000.0042"; };
        sw: switch@10 { reg = <16>; compatible = "acme,switch"; };
        off: phy@2 { reg = <2>; status = "disabled"; };
        gone: phy@7 { reg = <7>; };
        far: phy@20 { reg = <32>; };
        twin: phy@4a { reg = <4>; compatible = "ethernet-phy-id0000.0043"; };
        short: phy@3 { reg = [03]; };
    )", "reset-delay-us = <25>;");
    ASSERT_NE(mdio, nullptr);
    // The refused children do not turn into an error of the whole registration.
    ASSERT_EQ(of_mdiobus_register(bus, mdio), 0) << test_log;

    EXPECT_EQ(bus->dev.of_node, mdio);
    EXPECT_EQ(bus->skip_mask, ~0u);  // no automatic probing
    EXPECT_EQ(bus->reset_pulse_us, 25u);

    phy_device* a = mdiobus_get_phy(bus, 1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->mdio.dev.of_node, of_find_node_by_path("/mdio/phy@1"));
    EXPECT_EQ(a->phy_id, 0x001cc916u);
    // From "broken-turn-around": one bit per address, so the PHY at 1 sets 1 << 1 = 2 and the
    // other children leave the mask alone.
    EXPECT_EQ(bus->ta_ignore_mask, 1u << 1);
    EXPECT_EQ(a->mdio.assert_delay_us, 100u);
    EXPECT_EQ(a->mdio.deassert_delay_us, 200u);
    EXPECT_EQ(a->irq, PHY_IRQ_POLLED);  // an interrupt without a controller: the bus's slot

    // A given identifier is used as it is: the model's own is never read.
    phy_device* b = mdiobus_get_phy(bus, 4);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->phy_id, 0x42u);
    EXPECT_EQ(b->mdio.dev.of_node, of_find_node_by_path("/mdio/phy@4"));

    // Taken from the device map directly, as this entry is no PHY; the node lookup for PHYs
    // returns null for it below although the device exists.
    mdio_device* sw = bus->dev_map[16];
    ASSERT_NE(sw, nullptr);
    EXPECT_FALSE(sw->flags & MDIODEV_IS_PHY);
    EXPECT_EQ(sw->dev.of_node, of_find_node_by_path("/mdio/switch@10"));
    EXPECT_EQ(of_phy_find_device(of_find_node_by_path("/mdio/switch@10")), nullptr);

    // Disabled, unreadable "reg", no answer, and a PHY in the model that no node names.
    for (int addr : {2, 3, 7, 9})
        EXPECT_FALSE(mdiobus_is_registered_device(bus, addr)) << addr;
    EXPECT_TRUE(logged("MDIO device at address 7 is missing.")) << test_log;
    EXPECT_TRUE(logged("phy@20 PHY address 32 is too large")) << test_log;
    EXPECT_TRUE(logged("phy@3 has invalid PHY address")) << test_log;
    EXPECT_TRUE(logged("phy@4a PHY address 4 is already in use")) << test_log;
    EXPECT_FALSE(logged("scan phy")) << test_log;  // every child had "reg"

    EXPECT_EQ(phy_addr_of("/mdio/phy@1"), 1);
    // Address 4 is occupied, but by the device of phy@4; the refused node itself has no PHY.
    EXPECT_EQ(phy_addr_of("/mdio/phy@4a"), -1);
    EXPECT_EQ(of_phy_find_device(nullptr), nullptr);
}

TEST_F(OfMdioTest, ChildrenWithoutAddressTakeTheFirstFreeOneThatAnswers)
{
    phy_features_build();
    model.add_c22(0, 0x001cc916);
    model.add_c22(3, 0x01410e11);
    model.add_c22(6, 0x00221610);
    // The model answers at 0, 3 and 6. The fixed child owns 0, so `first` tries 1 and 2 in vain
    // and gets 3; `second` finds 3 taken and ends at 6. `notphy` has neither an address nor a
    // PHY's compatible and is left out.
    of_node* mdio = load(R"(
        fixed@0 { reg = <0>; };
        first { };
        second { compatible = "ethernet-phy-ieee802.3-c22"; };
        notphy { compatible = "acme,switch"; };
    )");
    ASSERT_EQ(of_mdiobus_register(bus, mdio), 0) << test_log;
    EXPECT_EQ(phy_addr_of("/mdio/fixed@0"), 0);
    EXPECT_EQ(phy_addr_of("/mdio/first"), 3);
    EXPECT_EQ(phy_addr_of("/mdio/second"), 6);
    EXPECT_TRUE(logged("scan phy first at address 1")) << test_log;
    EXPECT_TRUE(logged("scan phy second at address 6")) << test_log;
    EXPECT_FALSE(logged("scan phy first at address 4")) << test_log;  // found at 3
    for (int addr = 0; addr < MDIO_ADDR_COUNT; addr++)
        EXPECT_EQ(mdiobus_is_registered_device(bus, addr), addr == 0 || addr == 3 || addr == 6) << addr;
}

TEST_F(OfMdioTest, ErrorsOfTheBusAndItsChildren)
{
    // Not available.
    of_node* mdio = load("", R"(status = "disabled";)");
    EXPECT_EQ(of_mdiobus_register(bus, mdio), -ENODEV);
    EXPECT_NE(bus->state, mii_bus_state::registered);
    dt_test::reset_live_tree();

    // A bus error on a child's identification unregisters the bus.
    model.add_c22(2, 0x001cc916);
    // Register 2 holds the upper half of a Clause-22 identifier, so the very first step of
    // identifying the PHY at address 2 fails.
    model.faults[{2, 2}] = -ETIMEDOUT;  // neither "nothing here" nor success
    mdio = load("phy@2 { reg = <2>; };");
    int rc = of_mdiobus_register(bus, mdio);
    // The timeout set in the model reaches the caller as -EIO, unlike a silent address, which is
    // only logged as missing.
    EXPECT_EQ(rc, -EIO);
    EXPECT_NE(bus->state, mii_bus_state::registered);
    EXPECT_FALSE(mdiobus_is_registered_device(bus, 2));
}

TEST_F(OfMdioTest, WithoutNodePlainRegistrationScans)
{
    phy_features_build();
    model.add_c22(5, 0x001cc916);
    // Leaves address 5 as the only one the scan may probe: a set bit means skip. With a node the
    // mask ends up all ones instead.
    bus->skip_mask = ~(1u << 5);
    ASSERT_EQ(of_mdiobus_register(bus, nullptr), 0);
    EXPECT_NE(mdiobus_get_phy(bus, 5), nullptr);
}

TEST_F(OfMdioTest, FixedLinkForms)
{
    // Three descriptions count: a fixed-link subnode, a "managed" value other than "auto", and the
    // older property with exactly five cells. Presence is enough here; whether the speed makes
    // sense is checked at registration.
    struct {
        const char* props;
        bool fixed;
    } cases[] = {
        {"fixed-link { speed = <100>; };", true},
        {R"(managed = "in-band-status";)", true},
        {R"(managed = "auto";)", false},
        {"fixed-link = <0 1 1000 0 0>;", true},
        {"fixed-link = <0 1 1000 0>;", false},  // four cells: no fixed link
        {"fixed-link = <0 1 1000 0 0 0>;", false},
        {"", false},
    };
    for (const auto& c : cases) {
        dt_test::make_live_tree(dt_test::compile_dts(std::string("/ { eth { ") + c.props + " }; };"));
        EXPECT_EQ(of_phy_is_fixed_link(of_find_node_by_path("/eth")), c.fixed) << c.props;
        dt_test::reset_live_tree();
    }
}

class OfFixedLinkTest : public MdioTest {
protected:
    void SetUp() override
    {
        MdioTest::SetUp();
        // The software bus comes up after the base fixture and is reset before the base fixture's
        // teardown, with the tree removed last because the fixed PHYs point to its nodes.
        ASSERT_EQ(fixed_mdio_bus_init(), 0);
    }
    void TearDown() override
    {
        fixed_mdio_bus_reset_for_test();
        MdioTest::TearDown();
        dt_test::reset_live_tree();
    }
};

TEST_F(OfFixedLinkTest, BothBindingsRegisterWhatTheyDescribe)
{
    // The older cells are number, full duplex, speed, pause and asymmetric pause. Register 5 shows
    // the partner's abilities: 100 full with both pauses is 0x0100 + 0x0400 + 0x0800 = 0x0d00, and
    // 10 half with asymmetric pause is 0x0020 + 0x0800 = 0x0820. A description that is present but
    // bad gives -EINVAL; none at all, which includes four cells, gives -ENODEV.
    struct {
        const char* props;
        int rc;
        u32 reg;     // a register of the fixed PHY
        int value;   // what it reads
    } cases[] = {
        {"fixed-link { speed = <100>; full-duplex; pause; asym-pause; };", 0, 5, 0x0d00},
        {"fixed-link { speed = <100>; };", 0, 1, 0x202c},
        {"fixed-link = <0 0 10 0 1>;", 0, 5, 0x0820},
        {"fixed-link = <7 1 1000 0 0>;", 0, 10, 0x0800},
        {R"(managed = "in-band-status"; fixed-link = <0 1 1000 0 0>;)", 0, 5, 0},  // down
        {"fixed-link { full-duplex; };", -EINVAL, 0, 0},
        {"fixed-link { speed = [64]; };", -EINVAL, 0, 0},
        {"fixed-link { speed = <2500>; };", -EINVAL, 0, 0},
        {"fixed-link = <0 1 0xffffffff 0 0>;", -EINVAL, 0, 0},
        {"fixed-link = <0 1 1000 0>;", -ENODEV, 0, 0},
        {R"(managed = "auto";)", -ENODEV, 0, 0},
        {"", -ENODEV, 0, 0},
    };
    for (const auto& c : cases) {
        dt_test::make_live_tree(dt_test::compile_dts(std::string("/ { eth { ") + c.props + " }; };"));
        of_node* eth = of_find_node_by_path("/eth");
        test_log.clear();
        EXPECT_EQ(of_phy_register_fixed_link(eth), c.rc) << c.props << test_log;
        phy_device* phy = of_phy_find_device(eth);
        // A failed registration must not leave a PHY behind for the node.
        EXPECT_EQ(phy != nullptr, c.rc == 0) << c.props;
        if (phy) {
            EXPECT_EQ(mdiobus_read(phy->mdio.bus, phy->mdio.addr, c.reg), c.value) << c.props;
            put_device(&phy->mdio.dev);
            // After the put only the registration keeps the device, so bus and address are copied
            // before the deregistration takes it away; the last check needs both.
            mii_bus* fixed = phy->mdio.bus;
            int addr = phy->mdio.addr;
            of_phy_deregister_fixed_link(eth);
            EXPECT_EQ(of_phy_find_device(eth), nullptr) << c.props;
            EXPECT_FALSE(mdiobus_is_registered_device(fixed, addr)) << c.props;
        }
        of_phy_deregister_fixed_link(eth);  // nothing left: nothing happens
        dt_test::reset_live_tree();
    }
}

}  // namespace
