// A bus described by the device tree: the scan gives each PHY the child node with its
// address (skipping children without a usable "reg"), and binding applies the node's
// "max-speed" and EEE-broken properties.
#include "mdio_fixture.h"
#include "../of/dt_fixture.h"

#include <varnu/of.h>

using namespace varnu;
using namespace varnu::test;

namespace {

class PhyOfTest : public MdioTest {
protected:
    void TearDown() override
    {
        MdioTest::TearDown();
        dt_test::reset_live_tree();
    }
};

TEST_F(PhyOfTest, ScanLinksChildNodesAndBindingAppliesTheirLimits)
{
    dt_test::make_live_tree(dt_test::compile_dts(R"(/ {
        mdio {
            #address-cells = <1>;
            #size-cells = <0>;
            noreg { };
            far@28 { reg = <40>; };
            off@2 { reg = <2>; status = "disabled"; };
            phy2: ethernet-phy@2 { reg = <2>; max-speed = <100>; eee-broken-1000t; eee-broken-10gkr; };
        };
    };)"));
    of_node* mdio = of_find_node_by_path("/mdio");
    ASSERT_NE(mdio, nullptr);
    bus->dev.of_node = mdio;

    phy_driver drv{};
    drv.name = "Model limited";
    drv.phy_id = 0x001cc916;
    drv.id_mask = 0xffffffff;
    drv.features = phy_gbit_features;
    phy_features_build();
    ASSERT_EQ(phy_driver_register(&drv, nullptr), 0);
    model.add_c22(2, 0x001cc916);
    model.add_c22(3, 0x001cc916);
    bus->skip_mask = ~((1u << 2) | (1u << 3));
    ASSERT_EQ(mdiobus_add(bus), 0);

    phy_device* p = mdiobus_get_phy(bus, 2);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->mdio.dev.of_node, nullptr);
    EXPECT_STREQ(p->mdio.dev.of_node->name, "ethernet-phy");  // the disabled twin is skipped
    EXPECT_EQ(p->mdio.dev.fwnode, of_fwnode_handle(p->mdio.dev.of_node));
    EXPECT_EQ(mdiobus_get_phy(bus, 3)->mdio.dev.of_node, nullptr);
    EXPECT_TRUE(logged("has invalid PHY address")) << test_log;
    EXPECT_TRUE(logged("PHY address 40 is too large")) << test_log;

    ASSERT_EQ(p->drv, &drv);
    for (int b : {LM_1000T_HALF, LM_1000T_FULL})
        EXPECT_FALSE(lm_test(b, p->supported)) << b;
    EXPECT_TRUE(lm_test(LM_100TX_FULL, p->supported));
    EXPECT_FALSE(lm_test(LM_1000T_FULL, p->advertising));
    EXPECT_TRUE(p->gigabit);  // judged before the limit, as the driver's features say
    EXPECT_EQ(p->eee_broken, EEE_ADV_1000T | EEE_ADV_10GKR);
    EXPECT_TRUE(lm_test(LM_1000T_FULL, mdiobus_get_phy(bus, 3)->supported));

    EXPECT_EQ(of_mdio_find_bus(mdio), bus);
    put_device(&bus->dev);
    EXPECT_EQ(of_mdio_find_bus(nullptr), nullptr);

    mdiobus_unregister(bus);
    phy_driver_unregister(&drv);
}

}  // namespace
