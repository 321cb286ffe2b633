// Connecting the PHY a MAC's node names: through "phy-handle" in the node's "phy-mode", or
// a fixed link registered for the node itself; the lookup's reference dropped, every failure
// a null PHY.
#include "phy_attach_fixture.h"
#include "../of/dt_fixture.h"

#include <string>

#include <host_hooks.h>
#include <varnu/of.h>
#include <varnu/of_mdio.h>
#include <varnu/phy_fixed.h>

using namespace varnu;
using namespace varnu::test;

namespace {

class OfPhyConnectTest : public PhyAttachTest {
protected:
    void SetUp() override
    {
        PhyAttachTest::SetUp();
        ASSERT_EQ(fixed_mdio_bus_init(), 0);
    }
    void TearDown() override
    {
        fixed_mdio_bus_reset_for_test();
        PhyAttachTest::TearDown();
        dt_test::reset_live_tree();
    }
    // A tree whose /mdio/phy@1 is the model's PHY.
    void load(const std::string& eth)
    {
        dt_test::make_live_tree(dt_test::compile_dts(R"(/ {
            mdio { #address-cells = <1>; #size-cells = <0>; phy1: phy@1 { reg = <1>; }; };
            switch { };
            eth { )" + eth + R"( };
        };)"));
        p->mdio.dev.of_node = of_find_node_by_path("/mdio/phy@1");
    }
    static of_node* at(const char* path) { return of_find_node_by_path(path); }
};

void adjust(net_device*) {}

TEST_F(OfPhyConnectTest, ConnectAndAttachByNode)
{
    load("");
    net_device* nd = make_netdev("eth-a");
    int kref = kref_of(p);
    EXPECT_EQ(of_phy_connect(nd, at("/switch"), adjust, 0, PHY_IF_GMII), nullptr);  // no PHY there
    EXPECT_EQ(of_phy_connect(nd, nullptr, adjust, 0, PHY_IF_GMII), nullptr);

    ASSERT_EQ(of_phy_connect(nd, at("/mdio/phy@1"), adjust, 0x5a, PHY_IF_RGMII_ID), p);
    EXPECT_EQ(p->attached_dev, nd);
    EXPECT_EQ(p->mac_flags, 0x5au);
    EXPECT_EQ(p->interface, PHY_IF_RGMII_ID);
    EXPECT_EQ(p->adjust_link_fn, adjust);
    EXPECT_EQ(kref_of(p), kref + 1) << "the lookup's reference is dropped";
    // Taken already: the second MAC gets nothing, and no reference stays behind.
    net_device* other = make_netdev("eth-b");
    EXPECT_EQ(of_phy_connect(other, at("/mdio/phy@1"), adjust, 0, PHY_IF_GMII), nullptr);
    EXPECT_EQ(of_phy_attach(other, at("/mdio/phy@1"), 0, PHY_IF_GMII), nullptr);
    EXPECT_EQ(kref_of(p), kref + 1);
    phy_disconnect(p);
    EXPECT_EQ(kref_of(p), kref);

    ASSERT_EQ(of_phy_attach(nd, at("/mdio/phy@1"), 0x7, PHY_IF_MII), p);
    EXPECT_EQ(p->mac_flags, 0x7u);
    EXPECT_EQ(p->interface, PHY_IF_MII);
    EXPECT_EQ(p->adjust_link_fn, nullptr);
    EXPECT_EQ(kref_of(p), kref + 1);
    phy_detach(p);
}

TEST_F(OfPhyConnectTest, GetAndConnect)
{
    struct {
        const char* eth;
        bool phy;    // the model's PHY
        bool fixed;  // a fixed PHY of the node
        phy_iface mode;
    } cases[] = {
        {R"(phy-handle = <&phy1>; phy-mode = "RGMII-ID";)", true, false, PHY_IF_RGMII_ID},
        {R"(phy-handle = <&phy1>; phy-connection-type = "sgmii";)", true, false, PHY_IF_SGMII},
        {R"(phy-mode = "rgmii"; fixed-link { speed = <1000>; full-duplex; };)", false, true, PHY_IF_RGMII},
        {R"(fixed-link = <0 1 100 0 0>; phy-mode = "mii";)", false, true, PHY_IF_MII},
        {R"(phy-handle = <&phy1>;)", false, false, PHY_IF_NA},                     // no mode
        {R"(phy-handle = <&phy1>; phy-mode = "bogus";)", false, false, PHY_IF_NA},  // unknown mode
        {R"(phy-mode = "gmii";)", false, false, PHY_IF_NA},                         // no PHY named
        {R"(phy-mode = "gmii"; fixed-link { full-duplex; };)", false, false, PHY_IF_NA},
    };
    for (const auto& c : cases) {
        load(c.eth);
        net_device* nd = make_netdev("eth-c");
        test_log.clear();
        phy_device* got = of_phy_get_and_connect(nd, at("/eth"), adjust);
        EXPECT_EQ(got == p, c.phy) << c.eth;
        EXPECT_EQ(got && got != p, c.fixed) << c.eth;
        if (got) {
            EXPECT_EQ(got->attached_dev, nd) << c.eth;
            EXPECT_EQ(got->interface, c.mode) << c.eth;
            EXPECT_EQ(got->mac_flags, 0u) << c.eth;
            phy_disconnect(got);
        }
        if (c.fixed) {
            EXPECT_EQ(got->mdio.dev.of_node, at("/eth")) << c.eth;
            of_phy_deregister_fixed_link(at("/eth"));
        }
        if (!c.phy && !c.fixed && std::string(c.eth).find("fixed-link") != std::string::npos)
            EXPECT_TRUE(logged("broken fixed-link specification")) << c.eth << test_log;
        p->mdio.dev.of_node = nullptr;
        // The devices of this case go with it.
        for (net_device* d : netdevs) {
            device_del(&d->device);
            put_device(&d->device);
            free_netdev(d);
        }
        netdevs.clear();
        dt_test::reset_live_tree();
    }
}

TEST_F(OfPhyConnectTest, FixedLinkThatCannotBeConnectedIsRemovedAgain)
{
    load(R"(phy-mode = "rgmii"; fixed-link { speed = <1000>; full-duplex; };)");
    // PHYs on the software bus at its first two addresses.
    auto fixed_phys = [] {
        int n = 0;
        for (int id = 0; id < 2; id++) {
            device* d = bus_find_device_by_name(&mdio_bus_type, nullptr, ("fixed-0:0" + std::to_string(id)).c_str());
            if (d) {
                n++;
                put_device(d);
            }
        }
        return n;
    };
    net_device* first = make_netdev("eth-d");
    phy_device* phy = of_phy_get_and_connect(first, at("/eth"), adjust);
    ASSERT_NE(phy, nullptr);
    EXPECT_EQ(fixed_phys(), 1);
    // The node's PHY is taken: the second MAC gets none, and no second fixed PHY stays.
    net_device* second = make_netdev("eth-e");
    EXPECT_EQ(of_phy_get_and_connect(second, at("/eth"), adjust), nullptr);
    EXPECT_EQ(fixed_phys(), 1);
    EXPECT_EQ(phy->attached_dev, first);
    phy_disconnect(phy);
    of_phy_deregister_fixed_link(at("/eth"));
    EXPECT_EQ(fixed_phys(), 0);
}

}  // namespace
