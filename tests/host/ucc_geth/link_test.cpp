// UCC Ethernet link changes from the PHY state machine: duplex and speed written into the MAC
// with the controller quiesced, the reduced 10 Mbit/s bit, an unknown speed, and a link
// lost or never had.
#include "ucc_geth_fixture.h"

#include <varnu/napi.h>

namespace varnu::test {
namespace {

class UccLink : public UccGethTest {
protected:
    phy_device phy;

    void SetUp() override
    {
        UccGethTest::SetUp();
        netif_napi_add(ndev, &eth_priv->napi, ucc_eth_poll, UCC_ETH_NAPI_WEIGHT);
        ASSERT_EQ(ucc_eth_init_mac(eth_priv), 0);
        napi_enable(&eth_priv->napi);
        phy.attached_dev = ndev;
        eth_priv->phydev = &phy;
        eth_priv->last_link = 0;
        eth_priv->last_speed = 0;
        eth_priv->last_duplex = -1;
        model->commands.clear();
        log.clear();
    }
    void TearDown() override
    {
        napi_disable(&eth_priv->napi);
        netif_napi_del(&eth_priv->napi);
        // The PHY here was never attached: stop must not reach a state machine.
        eth_priv->phydev = nullptr;
        UccGethTest::TearDown();
    }
    void report(bool link, int speed, int duplex)
    {
        phy.link = link;
        phy.speed = speed;
        phy.duplex = duplex;
        ucc_eth_adjust_link(ndev);
    }
};

TEST_F(UccLink, FirstLinkUpWritesDuplexAndSpeedAroundAGracefulStop)
{
    eth_priv->interface_mode = PHY_IF_RMII;
    report(true, 10, PHY_DUPLEX_FULL);
    EXPECT_EQ(mac(MAC_CFG2) & (CFG2_FULL_DUPLEX | CFG2_IF_MASK), CFG2_FULL_DUPLEX | CFG2_IF_NIBBLE);
    EXPECT_EQ(mode() & MODE_REDUCED_10M, MODE_REDUCED_10M);
    EXPECT_EQ(commands_of(CMD_STOP_TX), 1u);
    EXPECT_EQ(commands_of(CMD_RESTART_TX), 1u);
    EXPECT_EQ(commands_of(CMD_RESTART_RX), 1u);
    EXPECT_TRUE(eth_priv->uccf->enabled_tx && eth_priv->uccf->enabled_rx);
    EXPECT_EQ(eth_priv->last_link, 1);
    EXPECT_TRUE(logged("Link is Up")) << log;

    // The same report again changes nothing.
    model->commands.clear();
    report(true, 10, PHY_DUPLEX_FULL);
    EXPECT_TRUE(model->commands.empty());

    // 100 Mbit/s half duplex: the reduced 10 Mbit/s bit goes, full duplex too.
    report(true, 100, PHY_DUPLEX_HALF);
    EXPECT_EQ(mac(MAC_CFG2) & (CFG2_FULL_DUPLEX | CFG2_IF_MASK), CFG2_IF_NIBBLE);
    EXPECT_EQ(mode() & MODE_REDUCED_10M, 0u);
    report(true, 1000, PHY_DUPLEX_FULL);
    EXPECT_EQ(mac(MAC_CFG2) & CFG2_IF_MASK, CFG2_IF_BYTE);
}

TEST_F(UccLink, AnUnknownSpeedIsReportedAndLeavesTheSpeedBits)
{
    report(true, 100, PHY_DUPLEX_FULL);
    u32 cfg2 = mac(MAC_CFG2);
    model->commands.clear();
    report(true, 2500, PHY_DUPLEX_FULL);
    EXPECT_TRUE(logged("ucc_geth_driver: " + std::string(ndev->name) + ": Ack!  Speed (2500) is not 10/100/1000!"))
        << log;
    EXPECT_EQ(mac(MAC_CFG2), cfg2);
    EXPECT_EQ(commands_of(CMD_STOP_TX), 1u) << "the registers are rewritten all the same";
    EXPECT_EQ(eth_priv->last_speed, 2500);
}

TEST_F(UccLink, LinkDownForgetsTheLinkAndANeverUpLinkIsIgnored)
{
    report(false, 0, PHY_DUPLEX_UNKNOWN);
    EXPECT_TRUE(log.empty()) << log;
    EXPECT_TRUE(model->commands.empty());

    report(true, 100, PHY_DUPLEX_FULL);
    log.clear();
    model->commands.clear();
    report(false, 0, PHY_DUPLEX_UNKNOWN);
    EXPECT_EQ(eth_priv->last_link, 0);
    EXPECT_EQ(eth_priv->last_speed, 0);
    EXPECT_EQ(eth_priv->last_duplex, -1);
    EXPECT_TRUE(logged("Link is Down")) << log;
    EXPECT_TRUE(model->commands.empty()) << "losing the link does not touch the MAC";
}

}  // namespace
}  // namespace varnu::test
