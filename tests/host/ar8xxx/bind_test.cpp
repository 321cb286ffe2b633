// How the driver binds: as the PHY driver of the switch's PHY addresses (0, 3 and 4 only,
// one switch per bus shared by them, the last remove taking it down) and as the MDIO driver
// "ar8xxx-switch" of a tree node; what the PHY driver's operations do at the CPU port's
// address (link scan, the CPU port's link, the AR8216's header hooks).
#include "ar8xxx_fixture.h"

#include <varnu/errno.h>
#include <varnu/netdevice.h>
#include <varnu/of_mdio.h>
#include <varnu/slab.h>

using namespace varnu;
using namespace varnu::test;

namespace {

// Binds through real bus registration instead of attach(), so the base fixture's priv stays null
// and its TearDown frees no state. Each case therefore has to unregister the bus itself, which is
// what makes the drivers drop the state they allocated.
class Ar8xxxBind : public Ar8xxxTest {
protected:
    void SetUp() override
    {
        Ar8xxxTest::SetUp();
        drivers_up();
    }

    // The chip and its five PHYs on the bus, without a state yet.
    void chip_on_bus(uint8_t version, uint8_t revision = 1, uint32_t phy_id = AR8XXX_PHY_ID)
    {
        chip = std::make_unique<ar8xxx_chip_model>(version, revision);
        // Assigning a new chip destroys the one from an earlier pass of a looping case, so the
        // responder has to be pointed at the new one before the bus is used again.
        model.responder = chip.get();
        for (int i = 0; i < AR8XXX_NUM_PHYS; i++)
            model.add_c22(i, phy_id).debug_regs = true;
        bus->skip_mask = ~0x1fu;  // the PHYs only; the chip's own addresses are no PHYs
    }
    // Null both for an address with no PHY and for a PHY no switch state was attached to, so one
    // check against null covers a failed scan and a refused probe.
    static ar8xxx_switch_state* state_of(phy_device* p) { return p ? static_cast<ar8xxx_switch_state*>(p->priv) : nullptr; }
};

TEST_F(Ar8xxxBind, PhyDriverTakesAddressesZeroThreeAndFourOfOneSwitch)
{
    chip_on_bus(0x03);
    ASSERT_EQ(mdiobus_add(bus), 0);
    ar8xxx_switch_state* s = state_of(mdiobus_get_phy(bus, 0));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(state_of(mdiobus_get_phy(bus, 3)), s);
    EXPECT_EQ(state_of(mdiobus_get_phy(bus, 4)), s);
    // All five PHYs carry the same identifier, so only the address can tell these two apart: they
    // are found by the scan and still left without a driver.
    for (int addr : {1, 2}) {
        phy_device* p = mdiobus_get_phy(bus, addr);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->mdio.dev.driver, nullptr) << addr << " is not the switch driver's";
        EXPECT_EQ(p->priv, nullptr);
    }
    EXPECT_EQ(s->use_count, 3);
    EXPECT_STREQ(s->dev.alias, "model MDIO bus");
    EXPECT_TRUE(logged(std::string(s->dev.device_name) + ": Atheros AR8236 rev. 1 switch registered on model MDIO bus\n"))
        << test_log;
    // Looks through the chip's log of committed 32-bit writes; the register reads that identify
    // the chip leave no trace there.
    EXPECT_FALSE(chip->written(0)) << "the AR8236 is configured through PHY 0's init, not at probe";
    // Unregistering the bus removes the three PHYs: the last takes the switch with it (the
    // leak check of the allocator sees a state left behind).
    mdiobus_unregister(bus);
}

TEST_F(Ar8xxxBind, PhyFeaturesFollowTheChipsSpeed)
{
    for (auto [version, gigabit] : {std::pair<uint8_t, bool>{0x03, false}, {0x10, true}}) {
        chip_on_bus(version);
        ASSERT_EQ(mdiobus_add(bus), 0);
        phy_device* p = mdiobus_get_phy(bus, 3);
        ASSERT_NE(state_of(p), nullptr) << int(version);
        EXPECT_TRUE(lm_test(LM_100TX_FULL, p->supported)) << int(version);
        EXPECT_TRUE(lm_test(LM_10T_HALF, p->supported)) << int(version);
        EXPECT_EQ(lm_test(LM_1000T_FULL, p->supported), gigabit) << int(version);
        mdiobus_unregister(bus);
        // Empties the PHY slots so that the next pass populates the bus afresh for its own chip
        // version.
        for (auto& phy : model.phys)
            phy.reset();
    }
}

TEST_F(Ar8xxxBind, PhyDriverRefusesBusesWithoutTheSwitch)
{
    struct refusal {
        uint8_t version;
        uint32_t phy_id;
        const char* log;
    };
    // Each case breaks one condition only. The first has a known version, 0x03, behind a foreign
    // PHY identifier; the second has the right identifier, but its control register reads 0x2201,
    // which gives version 0x22 (34) and revision 1.
    const refusal cases[] = {
        {0x03, 0x004d0001, nullptr},  // 0x004dxxxx, but not a switch PHY
        {0x22, AR8XXX_PHY_ID, "ar8216: Unknown Atheros device [ver=34, rev=1]\n"},
    };
    for (const refusal& c : cases) {
        chip_on_bus(c.version, 1, c.phy_id);
        ASSERT_EQ(mdiobus_add(bus), 0);
        for (int addr = 0; addr < AR8XXX_NUM_PHYS; addr++)
            EXPECT_EQ(state_of(mdiobus_get_phy(bus, addr)), nullptr) << addr;
        if (c.log)
            EXPECT_TRUE(logged(c.log)) << test_log;
        mdiobus_unregister(bus);
        for (auto& p : model.phys)
            p.reset();
    }
}

TEST_F(Ar8xxxBind, CpuPortInitBringsTheSwitchUpAndHooksTheAr8216Header)
{
    chip_on_bus(0x01);
    ASSERT_EQ(mdiobus_add(bus), 0);
    phy_device* cpu = mdiobus_get_phy(bus, 0);
    ASSERT_NE(state_of(cpu), nullptr);
    // Zeroed memory, so the hooks and the switch pointer start out null and the checks below see
    // only what init_config stored.
    net_device* ndev = static_cast<net_device*>(kzalloc(sizeof(net_device), GFP_KERNEL));
    cpu->attached_dev = ndev;
    ASSERT_EQ(cpu->drv->init_config(cpu), 0);
    EXPECT_TRUE(chip->written(0));
    EXPECT_EQ(ndev->rx_mangle_hook, ar8216_header_strip_rx);
    EXPECT_EQ(ndev->tx_mangle_hook, ar8216_header_add_tx);
    EXPECT_EQ(ndev->switch_state, state_of(cpu));
    EXPECT_TRUE(ndev->private_flags & DEV_PRIV_NO_IP_ALIGN);
    // Must run while attached_dev is still set, since the checks that follow expect the hooks
    // removed from that same device.
    cpu->drv->detach(cpu);
    EXPECT_EQ(ndev->rx_mangle_hook, nullptr);
    EXPECT_EQ(ndev->switch_state, nullptr);
    EXPECT_FALSE(ndev->private_flags & DEV_PRIV_NO_IP_ALIGN);
    // Cleared before the device is freed, so that unregistering the bus does not find a dangling
    // pointer in the PHY.
    cpu->attached_dev = nullptr;
    kfree(ndev);
    mdiobus_unregister(bus);
}

TEST_F(Ar8xxxBind, ReadStatusScansPortLinksAndReportsTheCpuPort)
{
    chip_on_bus(0x03);
    ASSERT_EQ(mdiobus_add(bus), 0);
    phy_device* cpu = mdiobus_get_phy(bus, 0);
    ASSERT_EQ(cpu->drv->init_config(cpu), 0);
    // The second member is a port bit mask: 0x04 is port 2 and 0x02 is port 1.
    chip->arl = {{{0, 1, 2, 3, 4, 5}, 0x04}, {{0, 1, 2, 3, 4, 6}, 0x02}};

    // Stored straight into the register map, bypassing commit(), so the change looks like the
    // chip's own and does not show up among the driver's writes.
    chip->regs[0x300] = 0x300;  // port 2: negotiated, link up
    ASSERT_EQ(cpu->drv->update_status(cpu), 0);
    EXPECT_TRUE(logged("Port 2 is up\n")) << test_log;
    EXPECT_TRUE(cpu->link);
    EXPECT_EQ(cpu->speed, 100);
    EXPECT_EQ(cpu->duplex, PHY_DUPLEX_FULL);
    EXPECT_EQ(cpu->state, PHY_ST_RUNNING);
    // A link coming up must leave the address table alone.
    EXPECT_EQ(chip->arl.size(), 2u);

    // Drops 0x100 and keeps 0x200, so the link goes away while negotiation stays on.
    chip->regs[0x300] = 0x200;
    ASSERT_EQ(cpu->drv->update_status(cpu), 0);
    EXPECT_TRUE(logged("Port 2 is down\n")) << test_log;
    // The model's flush clears bit 2 in every entry and drops those left with no port: 0x04
    // becomes 0 and goes, 0x02 stays. The assertion stops the case before an empty table is
    // indexed.
    ASSERT_EQ(chip->arl.size(), 1u) << "the port's learnt addresses go with its link";
    EXPECT_EQ(chip->arl[0].ports, 0x02);
    mdiobus_unregister(bus);
}

TEST_F(Ar8xxxBind, MdioDriverBindsTheTreesSwitchNode)
{
    chip = std::make_unique<ar8xxx_chip_model>(0x12, 4);
    model.responder = chip.get();
    for (int i = 0; i < AR8XXX_NUM_PHYS; i++)
        model.add_c22(i, 0x004dd034).debug_regs = true;
    // Called to make the tree live and have TearDown reset it; the device it returns is not used,
    // as the bus takes the node itself below.
    node_device(R"(/ {
        mdio {
            #address-cells = <1>;
            #size-cells = <0>;
            switch@10 {
                compatible = "qca,ar8327";
                reg = <0x10>;
                qca,ar8327-initvals = <0x7c 0x7e 0x94 0x7e>;
                qca,mib-poll-interval = <500>;
            };
        };
    };)", "/mdio");
    bus->dev.of_node = of_find_node_by_path("/mdio");
    ASSERT_EQ(of_mdiobus_register(bus, bus->dev.of_node), 0);

    mdio_device* md = bus->dev_map[0x10];
    ASSERT_NE(md, nullptr);
    auto* s = static_cast<ar8xxx_switch_state*>(dev_get_drvdata(&md->dev));
    // Driver data is missing if the probe failed, so the kernel log is printed to show why.
    ASSERT_NE(s, nullptr) << test_log;
    EXPECT_EQ(s->variant, &ar8xxx_ar8327_variant);
    EXPECT_EQ(s->mib_poll_interval, 500u);
    // The poll interval from the tree must have queued the counter work by the end of the probe.
    EXPECT_TRUE(delayed_work_pending(&s->mib_work));
    // Here the alias is the MDIO device's own name, whereas a switch bound through its PHYs takes
    // the bus name.
    EXPECT_STREQ(s->dev.alias, dev_name(&md->dev));
    // Comes from the first address and value pair of the node's initvals.
    EXPECT_EQ(chip->reg(0x7c), 0x7eu);
    EXPECT_EQ((model.phys[0]->mmd[{3, 0x800d}]), 0x803f) << "revision 4's fix-up";
    EXPECT_TRUE(logged("Atheros AR8327 rev. 4 switch registered on model MDIO bus\n")) << test_log;
    mdiobus_unregister(bus);
}

}  // namespace
