// PHY drivers: registration and its refusal, binding by identifier with ability discovery
// (driver features, the driver's own reading, generic Clause-22 and Clause-45 reading), the
// interrupt fallback, probe failure, unbinding, the shared feature sets and pause helpers.
#include "mdio_fixture.h"

#include <initializer_list>

using namespace varnu;
using namespace varnu::test;

namespace {

// Checks how a driver gets attached to a PHY and what the PHY then reports. Most tests build a
// driver with model_driver, register it and then add the bus, so binding happens while PHYs are
// registered; bits_of turns the resulting masks into sorted lists for comparison. The driver's
// callbacks count into the fixture's calls object through the global seen, which SetUp must set
// before anything binds. The bus is unregistered before the driver, so unbinding still finds it.
// The last two tests work on masks alone, without a bus.
std::vector<int> bits_of(const u32* mask)
{
    std::vector<int> v;
    for (int b = 0; b < ETHTOOL_LINK_MODE_BITS; b++)
        if (lm_test(b, mask))
            v.push_back(b);
    return v;
}

struct calls {
    int probe = 0;
    int remove = 0;
    int probe_result = 0;
};
// Lambdas stored as function pointers cannot capture, so the callbacks reach the current test's
// counters through this pointer.
calls* seen;

phy_driver model_driver(const char* name, u32 id, u32 mask)
{
    phy_driver d{};
    d.name = name;
    d.phy_id = id;
    d.id_mask = mask;
    d.probe = [](phy_device* p) {
        seen->probe++;
        EXPECT_TRUE(mutex_is_locked(&p->lock));
        return seen->probe_result;
    };
    d.remove = [](phy_device*) { seen->remove++; };
    return d;
}

class PhyDriverTest : public MdioTest {
protected:
    calls c;
    void SetUp() override
    {
        MdioTest::SetUp();
        // The shared feature sets are global to the process, so the first test through here builds
        // them and later ones reuse them.
        static bool features;
        if (!features) {
            phy_features_build();
            features = true;
        }
        seen = &c;
        // A gigabit Clause-22 PHY: 10/100 both duplex modes, autonegotiation, extended
        // status with 1000BASE-T both duplex modes.
        model.add_c22(1, 0x001cc916);
        model.phys[1]->regs[C22_STATUS] = 0x7800 | C22_ST_EXT_STATUS | C22_ST_ANEG_ABLE;
        model.phys[1]->regs[C22_EXT_STATUS] = C22_XST_1000T_FULL | C22_XST_1000T_HALF;
        // Gives address 1 an interrupt number, so a polled PHY can only be the driver's doing.
        bus->irq[1] = 37;
    }
    phy_device* phy() { return mdiobus_get_phy(bus, 1); }
};

TEST_F(PhyDriverTest, GenericClause22AbilitiesAtBind)
{
    // The mask ignores the low four bits, so 0x001cc916 on the bus matches 0x001cc910.
    phy_driver drv = model_driver("Model gigabit", 0x001cc910, 0xfffffff0);
    ASSERT_EQ(phy_driver_register(&drv, nullptr), 0);
    ASSERT_EQ(mdiobus_add(bus), 0);
    phy_device* p = phy();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->drv, &drv);
    EXPECT_EQ(c.probe, 1);
    EXPECT_EQ(p->state, PHY_ST_READY);
    EXPECT_TRUE(exists("bus/mdio_bus/drivers/Model gigabit/test-mii:01"));
    // The pause bits are assumed when the PHY names none; they are not advertised.
    EXPECT_EQ(bits_of(p->supported), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 9, 13, 14}));
    EXPECT_EQ(bits_of(p->advertising), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 9}));
    EXPECT_TRUE(p->gigabit);
    EXPECT_TRUE(p->autoneg);
    EXPECT_EQ(p->irq, PHY_IRQ_POLLED);  // no interrupt operations: polled

    mdiobus_unregister(bus);
    EXPECT_EQ(c.remove, 1);
    phy_driver_unregister(&drv);
}

TEST_F(PhyDriverTest, DriverFeaturesInterruptsAndInternalFlag)
{
    phy_driver drv = model_driver("Model internal", 0x001cc916, 0xffffffff);
    // The registers still announce gigabit, but the driver's list is taken instead, so bits 4 and
    // 5 are absent and gigabit stays false. With both interrupt operations set below, the PHY
    // keeps interrupt 37.
    drv.features = phy_basic_features;
    drv.flags = PHYDRV_INTERNAL;
    drv.irq_setup = [](phy_device*) { return 0; };
    drv.irq_ack = [](phy_device*) { return 0; };
    ASSERT_EQ(phy_driver_register(&drv, nullptr), 0);
    ASSERT_EQ(mdiobus_add(bus), 0);
    phy_device* p = phy();
    ASSERT_EQ(p->drv, &drv);
    EXPECT_EQ(bits_of(p->supported), (std::vector<int>{0, 1, 2, 3, 6, 7, 9, 13, 14}));
    EXPECT_FALSE(p->gigabit);
    EXPECT_EQ(p->irq, 37);
    EXPECT_EQ(device_file("test-mii:01", "phy_interface"), "internal\n");
    mdiobus_unregister(bus);
    phy_driver_unregister(&drv);
}

TEST_F(PhyDriverTest, OwnFeatureReadingAndNoAutonegotiation)
{
    phy_driver drv = model_driver("Model fibre", 0x001cc916, 0xffffffff);
    // The callback fills supported itself, so it starts by clearing it. With no autonegotiation
    // bit in the result autoneg becomes false, and bit 13 alone is enough to stop the default of
    // adding 13 and 14.
    drv.get_features = [](phy_device* p) {
        lm_zero(p->supported);
        lm_set(LM_1000X_FULL, p->supported);
        lm_set(LM_PAUSE, p->supported);
        return 0;
    };
    ASSERT_EQ(phy_driver_register(&drv, nullptr), 0);
    ASSERT_EQ(mdiobus_add(bus), 0);
    phy_device* p = phy();
    ASSERT_EQ(p->drv, &drv);
    EXPECT_EQ(bits_of(p->supported), (std::vector<int>{13, 41}));  // pause given: nothing added
    EXPECT_FALSE(p->autoneg);
    EXPECT_FALSE(p->gigabit);  // only 1000BASE-T counts
    mdiobus_unregister(bus);
    phy_driver_unregister(&drv);
}

TEST_F(PhyDriverTest, FailingProbeOrAbilityReadLeavesThePhyUnbound)
{
    struct {
        const char* what;
        int probe_result;
        int estatus_fault;
        int probes;
    } cases[] = {{"probe fails", -EIO, 0, 1}, {"ability read fails", 0, -ETIMEDOUT, 1}};
    for (auto& k : cases) {
        c = {};
        c.probe_result = k.probe_result;
        model.faults.clear();
        if (k.estatus_fault)
            model.faults[{1, C22_EXT_STATUS}] = k.estatus_fault;
        phy_driver drv = model_driver("Model failing", 0x001cc916, 0xffffffff);
        ASSERT_EQ(phy_driver_register(&drv, nullptr), 0);
        ASSERT_EQ(mdiobus_add(bus), 0) << k.what;
        phy_device* p = phy();
        ASSERT_NE(p, nullptr) << k.what;  // still registered, only unbound
        EXPECT_EQ(c.probe, k.probes) << k.what;
        EXPECT_EQ(p->mdio.dev.driver, nullptr) << k.what;
        EXPECT_EQ(p->drv, nullptr) << k.what;
        EXPECT_EQ(p->state, PHY_ST_DOWN) << k.what;
        mdiobus_unregister(bus);
        // Neither row had a bound driver to unbind, so remove is not called, even in the second,
        // where probe itself returned 0.
        EXPECT_EQ(c.remove, 0) << k.what;
        phy_driver_unregister(&drv);
    }
}

TEST_F(PhyDriverTest, GenericClause45AbilitiesAtBind)
{
    model.add_c45(3, (1u << 1) | (1u << 7), 0x03a29411);
    // MMD 7 supplies autonegotiation, bit 6. In MMD 1 the 10GSR flag gives 43, 10GT 12, 1000T 5,
    // 100TX 2 and 3, and the next-generation register adds 47; 13 and 14 are the assumed pause
    // bits.
    model.set_mmd(3, 7, MMD_STATUS1, AN_ST_ABLE);
    model.set_mmd(3, 1, PMA_STATUS2, PMA_ST2_EXT_ABILITY | PMA_ST2_10GSR);
    model.set_mmd(3, 1, PMA_EXT_ABILITY, PMA_XA_NEXT_GEN | PMA_XA_10GT | PMA_XA_1000T |
                                              PMA_XA_100TX);
    model.set_mmd(3, 1, PMA_NG_ABILITY, PMA_NG_2500T);
    phy_driver drv = model_driver("Model 10G", 0x03a29410, 0xfffffff0);
    ASSERT_EQ(phy_driver_register(&drv, nullptr), 0);
    // Skipping the scan leaves address 3 to the explicit Clause 45 identification below.
    bus->skip_mask = ~0u;
    ASSERT_EQ(mdiobus_add(bus), 0);
    phy_device* p = get_phy_device(bus, 3, true);
    ASSERT_FALSE(IS_ERR(p));
    ASSERT_EQ(phy_device_register(p), 0);
    ASSERT_EQ(p->drv, &drv);
    EXPECT_EQ(bits_of(p->supported), (std::vector<int>{2, 3, 5, 6, 12, 13, 14, 43, 47}));
    EXPECT_TRUE(p->gigabit);
    mdiobus_unregister(bus);
    phy_driver_unregister(&drv);
}

TEST_F(PhyDriverTest, RegistrationRefusesBothFeatureSourcesAndUndoesAnArray)
{
    expect_warning = true;
    phy_driver drvs[3] = {model_driver("Model A", 1, 0xffffffff), model_driver("Model B", 2, 0xffffffff),
                          model_driver("Model C", 3, 0xffffffff)};
    // Two feature sources make the second driver invalid. Registration stops there with the first
    // already in place, so that one has to be taken back; with one source removed below, the same
    // array registers in full.
    drvs[1].features = phy_gbit_features;
    drvs[1].get_features = [](phy_device*) { return 0; };
    EXPECT_EQ(phy_drivers_register(drvs, 3, nullptr), -EINVAL);
    EXPECT_TRUE(logged("libphy: Model B: features and get_features must not both be set")) << test_log;
    EXPECT_TRUE(logged("WARNING"));
    EXPECT_EQ(driver_find("Model A", &mdio_bus_type), nullptr);  // undone
    EXPECT_EQ(driver_find("Model C", &mdio_bus_type), nullptr);  // never tried
    drvs[1].get_features = nullptr;
    ASSERT_EQ(phy_drivers_register(drvs, 3, nullptr), 0);
    // Registration sets this flag, without which phy_id_match refuses a driver.
    EXPECT_TRUE(drvs[2].base.flags & MDIODRV_IS_PHY);
    EXPECT_NE(driver_find("Model C", &mdio_bus_type), nullptr);
    phy_drivers_unregister(drvs, 3);
    EXPECT_EQ(driver_find("Model B", &mdio_bus_type), nullptr);
}

TEST(PhyFeatures, SharedSetsHoldTheirArrays)
{
    phy_features_build();
    // Several sets grow step by step: gbit adds 4 and 5 to basic, fibre adds 10, all ports 8 and
    // 11, 10gbit 12. 10gbit full leaves out the half duplex bits 0, 2 and 4.
    struct {
        const char* what;
        const u32* set;
        std::vector<int> bits;
    } cases[] = {
        {"basic", phy_basic_features, {0, 1, 2, 3, 6, 7, 9}},
        {"basic T1", phy_basic_t1_features, {7, 67}},
        {"gbit", phy_gbit_features, {0, 1, 2, 3, 4, 5, 6, 7, 9}},
        {"gbit fibre", phy_gbit_fibre_features, {0, 1, 2, 3, 4, 5, 6, 7, 9, 10}},
        {"gbit all ports", phy_gbit_all_ports_features, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"10gbit", phy_10gbit_features, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"10gbit full", phy_10gbit_full_features, {1, 3, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"10gbit FEC", phy_10gbit_fec_features, {20}},
    };
    for (auto& k : cases)
        EXPECT_EQ(bits_of(k.set), k.bits) << k.what;
}

TEST(PhyPause, HelpersAndValidation)
{
    phy_device p{};
    lm_zero(p.supported);
    lm_zero(p.advertising);
    for (int b : {LM_PAUSE, LM_ASYM_PAUSE, LM_100TX_FULL})
        lm_set(b, p.supported);

    // Both pause bits are copied to advertising, but bit 3 is not. The symmetric variant then
    // drops 14 from both masks.
    phy_support_asym_pause(&p);
    EXPECT_EQ(bits_of(p.advertising), (std::vector<int>{13, 14}));
    phy_support_sym_pause(&p);
    EXPECT_EQ(bits_of(p.supported), (std::vector<int>{3, 13}));
    EXPECT_EQ(bits_of(p.advertising), (std::vector<int>{13}));

    // Symmetric pause needs both directions, so true and false together clear 13. The whole
    // supported mask is then copied, which brings bit 3 into advertising.
    phy_set_sym_pause(&p, true, false, true);
    EXPECT_EQ(bits_of(p.supported), (std::vector<int>{3}));
    EXPECT_EQ(bits_of(p.advertising), (std::vector<int>{3}));
    phy_set_sym_pause(&p, true, true, true);
    EXPECT_EQ(bits_of(p.advertising), (std::vector<int>{3, 13}));

    // Removing a mode keeps the advertised pause bits.
    lm_set(LM_ASYM_PAUSE, p.advertising);
    // Bit 14 is advertised though unsupported here, so it can only survive by being saved from the
    // old advertising mask.
    phy_remove_link_mode(&p, LM_100TX_FULL);
    EXPECT_EQ(bits_of(p.supported), (std::vector<int>{13}));
    EXPECT_EQ(bits_of(p.advertising), (std::vector<int>{13, 14}));

    // Unequal rx and tx need the asymmetric bit: 1 and 0 fail with pause alone and pass with both.
    // With neither bit, 1 and 1 is refused.
    struct {
        bool pause, asym;
        u32 rx, tx;
        bool ok;
    } cases[] = {
        {false, false, 0, 0, true}, {false, false, 1, 1, false}, {true, false, 1, 1, true},
        {true, false, 1, 0, false}, {true, true, 1, 0, true},    {false, true, 0, 1, true},
    };
    for (auto& k : cases) {
        // Assigning rather than setting also clears the bits, so no row depends on the one before.
        lm_assign(LM_PAUSE, p.supported, k.pause);
        lm_assign(LM_ASYM_PAUSE, p.supported, k.asym);
        phy_pause_params pp = {0, k.rx, k.tx};
        EXPECT_EQ(phy_validate_pause(&p, &pp), k.ok) << k.pause << k.asym << k.rx << k.tx;
    }
}

}  // namespace
