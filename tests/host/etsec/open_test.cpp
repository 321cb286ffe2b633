// Opening and closing an eTSEC device through the device core: the PHY of the node's fixed
// link connected, the interrupts requested, the controller started; and every open that fails
// part way leaving nothing behind, so that the next open succeeds.
#include "etsec_fixture.h"

#include <host_alloc.h>
#include <host_hooks.h>
#include <varnu/errno.h>
#include <varnu/kmod.h>
#include <varnu/mdio.h>
#include <varnu/of_mdio.h>
#include <varnu/phy.h>
#include <varnu/phy_fixed.h>

#include <uapi/varnu/sockios.h>

namespace varnu::test {

namespace {

using namespace etsec_reg;

const std::string fixed_link = "      model = \"eTSEC\";\n      fixed-link { speed = <1000>; full-duplex; };\n";

struct Open : EtsecTest {
    char saved_modprobe[sizeof(modprobe_path)];
    etsec_private* priv = nullptr;
    of_node* np = nullptr;

    void SetUp() override
    {
        EtsecTest::SetUp();
        static bool started;
        if (!started) {
            ASSERT_EQ(mdio_bus_init(), 0);
            phy_features_build();
            started = true;
        }
        // No module loader: a PHY's driver request finds nothing, which creation takes as success.
        memcpy(saved_modprobe, modprobe_path, sizeof(modprobe_path));
        modprobe_path[0] = 0;
        ASSERT_EQ(genphy_drivers_register(), 0);
        ASSERT_EQ(fixed_mdio_bus_init(), 0);
        // The run's first open sets up the core's one-time state (queue disciplines, the
        // PHY layer's): not a leak of any case.
        static bool warmed;
        if (!warmed) {
            warmed = true;
            probe(fixed_link);
            wire_irqs(priv);
            ASSERT_EQ(open(), 0) << log;
            close();
            workqueue_host_run_pending();
            unload();
            fixed_mdio_bus_reset_for_test();
            genphy_drivers_unregister();
            rcu_barrier();
            workqueue_host_run_pending();
            priv = nullptr;
            models[0] = std::make_unique<etsec_model>();
            live_before = host::alloc_live;
            log.clear();
            ASSERT_EQ(genphy_drivers_register(), 0);
            ASSERT_EQ(fixed_mdio_bus_init(), 0);
        }
    }
    void TearDown() override
    {
        host::alloc_fail_after = -1;
        if (priv && (priv->ndev->flags & IFACE_UP))
            close();
        workqueue_host_run_pending();
        unload();
        fixed_mdio_bus_reset_for_test();
        genphy_drivers_unregister();
        memcpy(modprobe_path, saved_modprobe, sizeof(modprobe_path));
        EtsecTest::TearDown();
    }
    void probe(const std::string& props)
    {
        load(etsec_node(0, props));
        priv = priv_at(0);
        ASSERT_NE(priv, nullptr) << log;
        np = of_find_node_by_path("/soc/ethernet@24000");
    }
    // The host's work queue runs every pending item when one is cancelled: the link watch's
    // (which takes RTNL) must have run before the close takes RTNL.
    void close()
    {
        workqueue_host_run_pending();
        rtnl_lock();
        dev_close(priv->ndev);
        rtnl_unlock();
    }
    int open()
    {
        rtnl_lock();
        int err = dev_open(priv->ndev, nullptr);
        rtnl_unlock();
        return err;
    }
    // The fixed PHY of the node, attached to nobody, and no interrupt of the device requested.
    void expect_released(const char* when)
    {
        SCOPED_TRACE(when);
        EXPECT_EQ(priv->phydev, nullptr);
        phy_device* phy = of_phy_find_device(np);
        ASSERT_NE(phy, nullptr);
        EXPECT_EQ(phy->attached_dev, nullptr) << "the PHY is free for the next open";
        put_device(&phy->mdio.dev);
        for (etsec_irq_info* info : priv->gfargrp[0].irqinfo)
            EXPECT_EQ(irq_to_desc(info->irq)->action, nullptr) << info->name;
        EXPECT_FALSE(priv->ndev->flags & IFACE_UP);
    }
};

TEST_F(Open, open_connects_the_fixed_link_and_starts_the_controller)
{
    probe(fixed_link);
    wire_irqs(priv);
    ASSERT_EQ(open(), 0) << log;
    ASSERT_NE(priv->phydev, nullptr);
    EXPECT_EQ(priv->phydev->attached_dev, priv->ndev);
    EXPECT_FALSE(test_bit(ETSEC_STATE_DOWN, &priv->state));
    EXPECT_EQ(models[0]->reg(IMASK), etsec_ev::MASK_INIT);
    EXPECT_EQ(models[0]->reg(MACCFG1) & (MACCFG1_RX_EN | MACCFG1_TX_EN), MACCFG1_RX_EN | MACCFG1_TX_EN);
    for (etsec_irq_info* info : priv->gfargrp[0].irqinfo)
        EXPECT_NE(irq_to_desc(info->irq)->action, nullptr) << info->name;
    close();
    expect_released("after close");
    EXPECT_TRUE(test_bit(ETSEC_STATE_DOWN, &priv->state));
}

TEST_F(Open, requests_reach_the_phy_only_while_running)
{
    probe(fixed_link);
    wire_irqs(priv);
    netif_request rq{};
    auto* mii = reinterpret_cast<netif_mii_data*>(rq.u.raw);
    EXPECT_EQ(etsec_ioctl(priv->ndev, &rq, NETIOC_GET_MII_PHY), -EINVAL) << "not running";
    ASSERT_EQ(open(), 0) << log;
    mii->reg_num = 1;
    ASSERT_EQ(etsec_ioctl(priv->ndev, &rq, NETIOC_GET_MII_PHY), 0);
    EXPECT_EQ(mii->phy_id, u16(priv->phydev->mdio.addr));
    EXPECT_TRUE(mii->val_out & 0x0004) << "the fixed link is up: " << std::hex << mii->val_out;
    // Hardware time stamps need the timer; without one the settings read back as off.
    struct {
        int flags, tx_type, rx_filter;
    } config{};
    rq.u.data = &config;
    EXPECT_EQ(etsec_ioctl(priv->ndev, &rq, 0x89b1), 0);
    EXPECT_EQ(config.tx_type, 0);
    EXPECT_EQ(config.rx_filter, 0);
}

TEST_F(Open, open_without_a_phy_fails_with_enodev)
{
    probe("      model = \"eTSEC\";\n");
    wire_irqs(priv);
    EXPECT_EQ(open(), -ENODEV);
    EXPECT_NE(log.find("could not attach to PHY"), std::string::npos) << log;
}

// An interrupt that cannot be requested fails the open after the PHY was connected: the
// PHY goes back and the interrupts already requested are freed, so the open after the line
// is fixed succeeds.
TEST_F(Open, a_refused_interrupt_gives_the_phy_back)
{
    probe(fixed_link);
    wire_irqs(priv);
    irq_set_status_flags(priv->gfargrp[0].irqinfo[ETSEC_IRQ_RX]->irq, IRQ_NOREQUEST);
    EXPECT_EQ(open(), -EINVAL);
    expect_released("after the refused interrupt");
    irq_clear_status_flags(priv->gfargrp[0].irqinfo[ETSEC_IRQ_RX]->irq, IRQ_NOREQUEST);
    EXPECT_EQ(open(), 0) << log;
}

// Every allocation of the open failing in turn: each failed open leaves nothing behind, and
// the open after it gets further, until one succeeds.
TEST_F(Open, every_failed_open_leaves_nothing_behind)
{
    probe(fixed_link);
    wire_irqs(priv);
    int failures = 0;
    for (long n = 0; n < 500; n++) {
        host::alloc_fail_after = n;
        int err = open();
        host::alloc_fail_after = -1;
        if (!err)
            break;
        failures++;
        char when[32];
        snprintf(when, sizeof(when), "allocation %ld failed", n);
        expect_released(when);
        EXPECT_TRUE(test_bit(ETSEC_STATE_DOWN, &priv->state)) << when;
        if (HasFailure())
            return;
    }
    EXPECT_GT(failures, 2) << "the PHY connection, the interrupts and the rings each allocate";
    EXPECT_TRUE(priv->ndev->flags & IFACE_UP);
    ASSERT_NE(priv->phydev, nullptr);
}

}  // namespace

}  // namespace varnu::test
