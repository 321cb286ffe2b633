// UCC Ethernet probe from the device tree: the controller number and clocks and their
// errors, the interface mode and speed with the gigabit FIFOs, the registered device, and
// removal; the station-address and multicast filters of a running controller.
#include "ucc_geth_fixture.h"

#include <host_hooks.h>
#include <host_sysfs.h>

#include <net/net_namespace.h>
#include <varnu/irq.h>
#include <varnu/irqdesc.h>
#include <varnu/kmod.h>
#include <varnu/mdio.h>
#include <varnu/phy_fixed.h>
#include <varnu/radix-tree.h>
#include <varnu/errno.h>
#include <varnu/platform_device.h>
#include <varnu/socket.h>
#include <uapi/varnu/sockios.h>

namespace varnu::test {
namespace {

// One controller node per case, all in one tree under the QE node.
const char* const ucc_nodes = R"(
        ucc@2000 { device_type = "network"; compatible = "ucc_geth"; cell-index = <1>; reg = <0x2000 0x200>;
                   rx-clock-name = "none"; tx-clock-name = "CLK12"; phy-connection-type = "RGMII-ID";
                   local-mac-address = [02 0a 0b 0c 0d 0e]; };
        ucc@3000 { device_type = "network"; compatible = "ucc_geth"; device-id = <2>; reg = <0x3000 0x200>;
                   rx-clock = <0>; tx-clock = <19>; phy-handle = <&sgmii_phy>; };
        ucc@2200 { device_type = "network"; compatible = "ucc_geth"; cell-index = <3>; reg = <0x2200 0x200>;
                   rx-clock-name = "none"; tx-clock-name = "none"; phy-handle = <&old_phy>; };
        ucc@2400 { device_type = "network"; compatible = "ucc_geth"; cell-index = <5>; reg = <0x2400 0x200>;
                   rx-clock-name = "none"; tx-clock-name = "none"; phy-connection-type = "rmii"; };
        bad-clock-name { device_type = "network"; compatible = "ucc_geth"; cell-index = <4>; reg = <0x3200 0x200>;
                   rx-clock-name = "CLK99"; tx-clock-name = "none"; };
        no-clock { device_type = "network"; compatible = "ucc_geth"; cell-index = <4>; reg = <0x3200 0x200>;
                   tx-clock-name = "none"; };
        bad-clock { device_type = "network"; compatible = "ucc_geth"; cell-index = <4>; reg = <0x3200 0x200>;
                   rx-clock = <41>; tx-clock-name = "none"; };
        bad-tx-clock { device_type = "network"; compatible = "ucc_geth"; cell-index = <4>; reg = <0x3200 0x200>;
                   rx-clock-name = "none"; tx-clock = <99>; };
        no-index { device_type = "network"; compatible = "ucc_geth"; reg = <0x3200 0x200>; };
        index-9 { device_type = "network"; compatible = "ucc_geth"; cell-index = <9>; reg = <0x3200 0x200>; };
        index-0 { device_type = "network"; compatible = "ucc_geth"; cell-index = <0>; reg = <0x3200 0x200>; };
        eth-fixed { device_type = "network"; compatible = "ucc_geth"; cell-index = <1>; reg = <0x2000 0x200>;
                   rx-clock-name = "none"; tx-clock-name = "none"; phy-connection-type = "gmii";
                   local-mac-address = [02 0a 0b 0c 0d 0f];
                   fixed-link { speed = <1000>; full-duplex; }; };
        eth-no-phy { device_type = "network"; compatible = "ucc_geth"; cell-index = <1>; reg = <0x2000 0x200>;
                   rx-clock-name = "none"; tx-clock-name = "none"; local-mac-address = [02 0a 0b 0c 0d 10]; };
        sgmii_phy: phy-a { interface = <10>; };
        old_phy: phy-b { interface = <11>; };
)";

// Probes controller nodes by calling ucc_eth_probe() directly on a platform device made for the
// test, so no driver is registered with the bus. pdev is the current device; a non-null
// driver-data pointer on it means the probe succeeded and ucc_eth_remove() is still owed.
class UccProbe : public UccGethTest {
protected:
    platform_device* pdev = nullptr;
    long probe_heap = 0;  // before the last probe

    // Runs once for each suite, and UccOpen calls it too, so the flag keeps the global start-up
    // from running a second time in the same process. The order matters: sysfs before the device
    // model, and the network namespace before the network core.
    static void SetUpTestSuite()
    {
        UccGethTest::SetUpTestSuite();
        static bool started;
        if (!started) {
            // Registration needs the device model, sysfs and the network core.
            workqueue_host_setup();
            host_sysfs_setup();
            device_model_init();
            ASSERT_EQ(net_ns_init(), 0);
            ASSERT_EQ(net_defaults_start(), 0);
            ASSERT_EQ(netdev_core_init(), 0);
            started = true;
        }
    }

    void SetUp() override
    {
        // Set ahead of the base set-up, so that the controller nodes are in the tree by the time
        // probe() looks for them under the QE node.
        nodes = ucc_nodes;
        UccGethTest::SetUp();
        // ucc_eth_configs is global. A probed device keeps a pointer into it and the tests change
        // entries through that pointer, so it is loaded for each test.
        ucc_eth_load_configs();
    }
    void TearDown() override
    {
        if (pdev) {
            // A test that removed the device itself, or whose probe failed, arrives here without
            // driver data; the platform device still has to be unregistered.
            if (platform_get_drvdata(pdev))
                EXPECT_EQ(ucc_eth_remove(pdev), 0);
            platform_device_unregister(pdev);
        }
        // Lets callbacks queued by the removal finish before the base fixture takes down what they
        // may use.
        rcu_barrier();
        UccGethTest::TearDown();
    }

    // Returns what ucc_eth_probe() returns. A device left from an earlier call is only
    // unregistered here, so a caller that probes again after a success must call ucc_eth_remove()
    // first.
    int probe(const char* name)
    {
        of_node* np = nullptr;
        // The walk does not stop at a match: of_get_next_child() drops the reference on the node
        // passed to it, and breaking out early would leave one held.
        for (of_node* c = of_get_next_child(qe_find_node(), nullptr); c; c = of_get_next_child(qe_find_node(), c))
            if (!strcmp(c->full_name, name))
                np = c;
        EXPECT_NE(np, nullptr) << name;
        if (pdev)
            platform_device_unregister(pdev);
        // An id of -1 gives the device its bare name, so two of them cannot be registered
        // together; this is why the previous one goes first.
        pdev = platform_device_alloc("ucc-test", -1);
        pdev->dev.of_node = np;
        EXPECT_EQ(platform_device_add(pdev), 0);
        // Sampled after the platform device is added, so a comparison with this count covers only
        // what the probe itself allocated.
        probe_heap = host::alloc_live;
        return ucc_eth_probe(pdev);
    }
    // Null when the probe failed or the device has been removed.
    net_device* probed() const { return static_cast<net_device*>(platform_get_drvdata(pdev)); }
};

TEST_F(UccProbe, InterfaceModeAndSpeedFromTheTree)
{
    // Each node takes a different route to its values. cell-index and device-id count from 1 and
    // ucc_num from 0, so device-id 2 becomes controller 1. The mode comes from phy-connection-type
    // where the node has one, in either letter case, or else from the interface number in the
    // PHY's node: 10 gives SGMII and 11 gives MII. The gigabit modes get 4096-byte receive FIFOs,
    // the 100 Mbit/s ones keep 512.
    const struct {
        const char* node;
        unsigned ucc;
        phy_iface mode;
        int speed;
        u16 urfs;
        int tx_threads, rx_threads;
    } cases[] = {
        {"ucc@2000", 0, PHY_IF_RGMII_ID, 1000, 4096, 0, 0},
        {"ucc@3000", 1, PHY_IF_SGMII, 1000, 4096, 0, 0},
        {"ucc@2200", 2, PHY_IF_MII, 100, 512, 1, 1},
        {"ucc@2400", 4, PHY_IF_RMII, 100, 512, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        ASSERT_EQ(probe(c.node), 0);
        ucc_eth_private* p = eth_priv_of(probed());
        EXPECT_EQ(p->interface_mode, c.mode);
        EXPECT_EQ(p->max_speed, c.speed);
        EXPECT_EQ(p->eth_config, &ucc_eth_configs[c.ucc]);
        EXPECT_EQ(p->eth_config->uf_info.ucc_num, c.ucc);
        EXPECT_EQ(p->eth_config->uf_info.urfs, c.urfs);
        EXPECT_EQ(p->eth_config->tx_threads, c.tx_threads);
        EXPECT_EQ(p->eth_config->rx_threads, c.rx_threads);
        // Needed before the next round, since probe() unregisters the old device without removing
        // it.
        EXPECT_EQ(ucc_eth_remove(pdev), 0);
    }
    // The settings outlive the removed devices because they sit in the global table. Entry 0 got
    // its transmit clock by name, "CLK12", and entry 1 by number, 19, so both forms of the clock
    // property are covered.
    EXPECT_EQ(ucc_eth_configs[0].uf_info.utftt, 4096);
    EXPECT_EQ(ucc_eth_configs[0].uf_info.tx_clock, qe_clk(12));
    // The register address is the engine's base plus the offset in the node's reg property.
    EXPECT_EQ(ucc_eth_configs[0].uf_info.regs, qe_model::QE_BASE + 0x2000);
    EXPECT_EQ(ucc_eth_configs[1].uf_info.tx_clock, qe_clock(19));
}

TEST_F(UccProbe, RegisteredWithCarrierOffAndTheTreesAddress)
{
    ASSERT_EQ(probe("ucc@2000"), 0);
    net_device* n = probed();
    EXPECT_EQ(n->reg_state, DEV_REG_REGISTERED);
    EXPECT_TRUE(test_bit(DEV_STATE_NOCARRIER, &n->state));
    // The local-mac-address bytes of ucc@2000.
    static const u8 want[6] = {0x02, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e};
    EXPECT_EQ(memcmp(n->dev_addr, want, 6), 0);
    EXPECT_EQ(n->mtu, 1500u);
    EXPECT_EQ(n->max_mtu, 1518u);
    EXPECT_EQ(n->watchdog_timeo, 250);
    // The same level that ucc_eth_msg_level() gives for a negative debug value.
    EXPECT_EQ(eth_priv_of(n)->msg_level, 0x3fu);
    EXPECT_EQ(eth_priv_of(n)->napi.weight, 64);
    // The message numbers controllers from 1, as the tree does, although ucc_num here is 0.
    EXPECT_TRUE(logged("ucc_geth_driver: UCC1 at 0x")) << log;
}

TEST_F(UccProbe, BadControllerNumbersAndClocksFailProbe)
{
    // Clock errors give -EINVAL and a message naming the property at fault. A missing or
    // out-of-range controller number gives -ENODEV, with no message expected; 0 is out of range
    // because the tree counts from 1.
    const struct {
        const char* node;
        int result;
        const char* message;
    } cases[] = {
        {"bad-clock-name", -EINVAL, "ucc_geth_driver: invalid rx-clock-name property\n"},
        {"no-clock", -EINVAL, "ucc_geth_driver: missing rx-clock-name property\n"},
        {"bad-clock", -EINVAL, "ucc_geth_driver: invalid rx-clock property\n"},
        {"bad-tx-clock", -EINVAL, "ucc_geth_driver: invalid tx-clock property\n"},
        {"no-index", -ENODEV, nullptr},
        {"index-9", -ENODEV, nullptr},
        {"index-0", -ENODEV, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        // Otherwise a message from an earlier case could satisfy this one's check.
        log.clear();
        EXPECT_EQ(probe(c.node), c.result);
        // Compared while the platform device is still registered, as it was when probe_heap was
        // taken.
        EXPECT_EQ(host::alloc_live, probe_heap) << "a failed probe keeps nothing";
        EXPECT_EQ(probed(), nullptr);
        if (c.message)
            EXPECT_TRUE(logged(c.message)) << log;
        platform_device_unregister(pdev);
        // Keeps the next probe() and the tear-down from unregistering it again.
        pdev = nullptr;
    }
}

// ---- open and close ----

class UccOpen : public UccProbe {
protected:
    // The interrupt descriptor points at this chip, so it must live until irq_free_desc() in
    // TearDown().
    irq_chip chip{};
    unsigned irq = 0;
    char saved_modprobe[sizeof(modprobe_path)];

    // Hides the base version, so it has to call it: the MDIO bus is registered with the device
    // model started there.
    static void SetUpTestSuite()
    {
        UccProbe::SetUpTestSuite();
        static bool started;
        if (!started) {
            ASSERT_EQ(mdio_bus_init(), 0);
            radix_tree_cache_init();
            ASSERT_EQ(irq_desc_boot_init(), 0);
            phy_features_build();
            started = true;
        }
    }
    void SetUp() override
    {
        UccProbe::SetUp();
        // No module loader: a PHY's driver-module request finds nothing, which is no error.
        memcpy(saved_modprobe, modprobe_path, sizeof(modprobe_path));
        // An empty path turns the module request off. The path is global, so TearDown() puts the
        // saved one back.
        modprobe_path[0] = 0;
        ASSERT_EQ(genphy_drivers_register(), 0);
        ASSERT_EQ(fixed_mdio_bus_init(), 0);
        chip.name = "ucc-test";
        // There is no interrupt hardware behind the line, but the interrupt core calls these, so
        // they must exist.
        chip.irq_mask = [](irq_data*) {};
        chip.irq_unmask = [](irq_data*) {};
        // Asks for one descriptor at any free number from 100 up; a negative result is an error
        // code, which the next check also catches.
        int n = irq_alloc_descs(-1, 100, 1, 0);
        ASSERT_GE(n, 100);
        irq = unsigned(n);
        irq_set_chip_and_handler_name(irq, &chip, handle_simple_irq, "test");
        // A line still marked IRQ_NOREQUEST would be refused when ucc_eth_open() requests it.
        irq_clear_status_flags(irq, IRQ_NOREQUEST);
    }
    // Takes things down in the reverse order of use: close, remove, unregister, then the PHY bus
    // and drivers, and the interrupt line last. The base TearDown() then finds pdev null and skips
    // its own removal.
    void TearDown() override
    {
        if (pdev) {
            if (net_device* n = probed()) {
                // An attached PHY marks a device that is still open: close clears phydev, and so
                // does an open that fails.
                if (eth_priv_of(n)->phydev)
                    EXPECT_EQ(ucc_eth_close(n), 0);
                EXPECT_EQ(ucc_eth_remove(pdev), 0);
            }
            platform_device_unregister(pdev);
            pdev = nullptr;
        }
        // Work left queued must run while the PHY bus and drivers it may use are still registered.
        workqueue_host_run_pending();
        fixed_mdio_bus_reset_for_test();
        genphy_drivers_unregister();
        irq_free_desc(irq);
        memcpy(modprobe_path, saved_modprobe, sizeof(modprobe_path));
        UccProbe::TearDown();
    }
    // Probes `node`, on the test's interrupt line and the model's controller.
    net_device* probe_on_model(const char* node)
    {
        EXPECT_EQ(probe(node), 0) << log;
        net_device* n = probed();
        if (n) {
            // The nodes name no interrupt, so the test's line is written into the configuration
            // before ucc_eth_open() requests it.
            eth_priv_of(n)->eth_config->uf_info.irq = int(irq);
            // The driver maps its buffers through the platform device, so the model has to be
            // attached to that device to see the mappings. It is attached as controller 0, so only
            // nodes with cell-index 1 fit.
            ucc_eth_model_attach(&ucc, model.get(), 0, &pdev->dev);
        }
        return n;
    }
};

// Calls the driver's open and close directly, checks what each takes and gives back, and opens a
// second time to show that nothing left over gets in the way.
TEST_F(UccOpen, OpenStartsTheControllerAndTheQueueAndCloseReleasesAll)
{
    net_device* n = probe_on_model("eth-fixed");
    ASSERT_NE(n, nullptr);
    ucc_eth_private* p = eth_priv_of(n);
    ASSERT_EQ(ucc_eth_open(n), 0) << log;
    ASSERT_NE(p->phydev, nullptr);
    EXPECT_EQ(p->phydev->attached_dev, n);
    EXPECT_EQ(p->phydev->adjust_link_fn, ucc_eth_adjust_link);
    EXPECT_TRUE(phy_is_started(p->phydev));
    EXPECT_EQ(ucc.init_commands, 1u);
    EXPECT_FALSE(test_bit(TXQ_STATE_DRV_XOFF, &netdev_get_tx_queue(n, 0)->state));
    EXPECT_FALSE(test_bit(NAPI_STATE_DISABLE, &p->napi.state));
    EXPECT_NE(irq_to_desc(irq)->action, nullptr);
    // Neither half nor full duplex, so the first link report counts as a change whatever duplex it
    // carries.
    EXPECT_EQ(p->last_duplex, -1);
    // The register holds the last four address bytes in reverse: 02:0a:0b:0c:0d:0f gives 0f 0d 0c
    // 0b.
    EXPECT_EQ(mac(MAC_STATION_ADDR1), 0x0f0d0c0bu);

    EXPECT_EQ(ucc_eth_close(n), 0);
    EXPECT_FALSE(logged("WARNING")) << log;
    EXPECT_EQ(p->phydev, nullptr);
    EXPECT_EQ(irq_to_desc(irq)->action, nullptr);
    EXPECT_TRUE(test_bit(TXQ_STATE_DRV_XOFF, &netdev_get_tx_queue(n, 0)->state));
    // Start-up memory, the engine's thread numbers and the buffer mappings must all be back, or
    // repeated opens would run out of them.
    EXPECT_EQ(muram_blocks(), 0u);
    EXPECT_EQ(qe_host_snums_taken(), 0u);
    EXPECT_TRUE(ucc.mappings.empty());
    // The next open builds everything again.
    ASSERT_EQ(ucc_eth_open(n), 0);
    // The count runs on from the first open. The device stays open here, and TearDown() closes it
    // because phydev is set.
    EXPECT_EQ(ucc.init_commands, 2u);
}

TEST_F(UccOpen, MiiRequestsAndTheFixedLinksCarrier)
{
    net_device* n = probe_on_model("eth-fixed");
    ASSERT_NE(n, nullptr);
    netif_request req{};
    EXPECT_EQ(ucc_eth_ioctl(n, &req, NETIOC_GET_MII_PHY), -EINVAL) << "not running";
    // ucc_eth_open() is called directly in these tests, so the running bit that the request
    // handler checks is set by hand.
    set_bit(DEV_STATE_START, &n->state);
    EXPECT_EQ(ucc_eth_ioctl(n, &req, NETIOC_GET_MII_PHY), -ENODEV) << "no PHY attached";
    ASSERT_EQ(ucc_eth_open(n), 0);
    auto* mii = reinterpret_cast<netif_mii_data*>(req.u.raw);
    mii->reg_num = 1;  // status
    ASSERT_EQ(ucc_eth_ioctl(n, &req, NETIOC_GET_MII_PHY), 0);
    // The request fills in the PHY's address and also reads the register in reg_num, so one call
    // answers both checks. The address it stored is then used by the register read further down.
    EXPECT_EQ(mii->phy_id, u16(eth_priv_of(n)->phydev->mdio.addr));
    // Bit 0x4 of the MII status register is the link status.
    EXPECT_EQ(mii->val_out & 0x4, 0x4) << "the fixed link's status register shows the link";
    // The carrier of a fixed link is the driver's to set: it drops the emulated link.
    ASSERT_EQ(ucc_eth_ops.change_carrier(n, false), 0);
    ASSERT_EQ(ucc_eth_ioctl(n, &req, NETIOC_GET_MII_REG), 0);
    EXPECT_EQ(mii->val_out & 0x4, 0);
    clear_bit(DEV_STATE_START, &n->state);
}

TEST_F(UccOpen, FailedOpensLeaveNothingAllocatedAndThePhyFree)
{
    net_device* n = probe_on_model("eth-fixed");
    ASSERT_NE(n, nullptr);
    ucc_eth_private* p = eth_priv_of(n);

    // A preamble length of 8 is refused during MAC set-up, which comes after the PHY was attached,
    // so this failure has to undo the attachment as well.
    p->eth_config->preamble_len = 8;
    EXPECT_EQ(ucc_eth_open(n), -EINVAL);
    EXPECT_TRUE(logged("Cannot initialize MAC, aborting")) << log;
    EXPECT_EQ(p->phydev, nullptr) << "the PHY was given back";
    EXPECT_EQ(muram_blocks(), 0u);
    EXPECT_EQ(qe_host_snums_taken(), 0u);
    EXPECT_TRUE(ucc.mappings.empty());
    EXPECT_FALSE(logged("WARNING")) << log;
    p->eth_config->preamble_len = 7;
    // With the PHY free again, the next open can take it.
    ASSERT_EQ(ucc_eth_open(n), 0) << log;
    EXPECT_EQ(ucc_eth_close(n), 0);

    static const u8 multicast[6] = {0x01, 0, 0, 0, 0, 1};
    // The low bit of the first byte marks a multicast address. It is copied straight into dev_addr
    // because ucc_eth_set_mac_addr() would refuse it, which leaves the check in open to catch it.
    memcpy(n->dev_addr, multicast, 6);
    EXPECT_EQ(ucc_eth_open(n), -EINVAL);
    EXPECT_TRUE(logged("Multicast address used for station address - is this what you wanted?")) << log;
    EXPECT_EQ(p->phydev, nullptr);
}

TEST_F(UccOpen, OpenWithoutAPhyFailsBeforeAnythingIsTaken)
{
    // This node has neither a PHY handle nor a fixed link. Probe accepts that, and the lack only
    // shows when open tries to attach.
    net_device* n = probe_on_model("eth-no-phy");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(ucc_eth_open(n), -ENODEV);
    EXPECT_TRUE(logged("Could not attach to PHY")) << log;
    EXPECT_TRUE(logged("Cannot initialize PHY, aborting")) << log;
    EXPECT_EQ(ucc.init_commands, 0u);
    EXPECT_EQ(muram_blocks(), 0u);
}

// ---- filters on a running controller ----

using UccFilters = UccGethTest;

TEST_F(UccFilters, AllMulticastFillsTheGroupHashWithoutCommands)
{
    ASSERT_EQ(ucc_eth_init_mac(eth_priv), 0);
    ndev->flags |= IFACE_ALLMULTI;
    // The all-ones hash is written straight to the registers, so the number of group-address
    // commands must not move.
    unsigned before = commands_of(CMD_SET_GROUP_ADDR);
    ucc_eth_set_multi(ndev);
    EXPECT_EQ(rxg(RXG_GROUP_HASH_H), 0xffffffffu);
    EXPECT_EQ(rxg(RXG_GROUP_HASH_L), 0xffffffffu);
    EXPECT_EQ(commands_of(CMD_SET_GROUP_ADDR), before);

    ndev->flags |= IFACE_PROMISC;
    ucc_eth_set_multi(ndev);
    EXPECT_EQ(mode() & MODE_PROMISC, MODE_PROMISC);
    // With both flags gone and no multicast address on the device, the hash has to be cleared
    // again, not just left alone.
    ndev->flags &= ~(IFACE_PROMISC | IFACE_ALLMULTI);
    ucc_eth_set_multi(ndev);
    EXPECT_EQ(mode() & MODE_PROMISC, 0u);
    EXPECT_EQ(rxg(RXG_GROUP_HASH_H) | rxg(RXG_GROUP_HASH_L), 0u);
}

// The model records an address when the set-group command arrives, so the two entries show that
// each address was in place before its own command, and in list order.
TEST_F(UccFilters, EachMulticastAddressGoesThroughTheTemporaryAddress)
{
    ASSERT_EQ(ucc_eth_init_mac(eth_priv), 0);
    static const u8 a[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    static const u8 b[6] = {0x33, 0x33, 0x00, 0x00, 0x00, 0xfb};
    ASSERT_EQ(dev_mc_add(ndev, a), 0);
    ASSERT_EQ(dev_mc_add(ndev, b), 0);
    ucc_eth_set_multi(ndev);
    ASSERT_EQ(ucc.group_addresses.size(), 2u);
    EXPECT_EQ(memcmp(ucc.group_addresses[0].data(), a, 6), 0);
    EXPECT_EQ(memcmp(ucc.group_addresses[1].data(), b, 6), 0);
    // Frees the list entries that dev_mc_add() allocated; setting the filter does not empty the
    // list.
    dev_mc_flush(ndev);
}

TEST_F(UccFilters, StationAddressChecksAndRegisters)
{
    sockaddr sa{};
    const u8 zero[6] = {};
    memcpy(sa.sa_data, zero, 6);
    // The zero and multicast addresses are refused before the controller has been started, so
    // these checks need no registers.
    EXPECT_EQ(ucc_eth_set_mac_addr(ndev, &sa), -EADDRNOTAVAIL);
    const u8 multicast[6] = {0x01, 1, 2, 3, 4, 5};
    memcpy(sa.sa_data, multicast, 6);
    EXPECT_EQ(ucc_eth_set_mac_addr(ndev, &sa), -EADDRNOTAVAIL);

    ASSERT_EQ(ucc_eth_init_mac(eth_priv), 0);
    // Marks the device running, so that the new address goes to the registers as well as into
    // dev_addr.
    set_bit(DEV_STATE_START, &ndev->state);
    const u8 good[6] = {0x00, 0x04, 0x9f, 0x01, 0x02, 0x03};
    memcpy(sa.sa_data, good, 6);
    EXPECT_EQ(ucc_eth_set_mac_addr(ndev, &sa), 0);
    EXPECT_EQ(memcmp(ndev->dev_addr, good, 6), 0);
    // The bytes go in backwards from the last: 00:04:9f:01:02:03 puts 03 02 01 9f in the first
    // register and 04 00 in the upper half of the second.
    EXPECT_EQ(mac(MAC_STATION_ADDR1), 0x0302019fu);
    EXPECT_EQ(mac(MAC_STATION_ADDR2), 0x04000000u);
    clear_bit(DEV_STATE_START, &ndev->state);
}

TEST_F(UccFilters, FlowControlOnlySetsBits)
{
    ASSERT_EQ(ucc_eth_init_mac(eth_priv), 0);
    u8 __iomem* regs = eth_priv->mac_regs;
    u8 __iomem* upsmr = eth_priv->uccf->uf_regs + UCCF_UPSMR;
    // Receive flow control is on beforehand, while the call below passes 0 for it and 1 for
    // transmit. The 0 must leave the bit as it is, and the unrelated receive-enable bit must
    // survive too.
    iowrite32be(CFG1_RX_FLOW | CFG1_RX_ENABLE, regs + MAC_CFG1);
    ASSERT_EQ(ucc_eth_flow_control_init(0x40, 0, 1, 0x1234, 0x0056, upsmr, regs + MAC_EXT_PAUSE, regs + MAC_CFG1), 0);
    EXPECT_EQ(mac(MAC_CFG1), CFG1_RX_FLOW | CFG1_TX_FLOW | CFG1_RX_ENABLE) << "receive flow control stays on";
    // The fourth argument fills the upper half of the register and the fifth the lower: 0x1234 and
    // 0x0056.
    EXPECT_EQ(mac(MAC_EXT_PAUSE), 0x12340056u);
    EXPECT_EQ(mode() & 0x40, 0x40u);
}

TEST(UccMessageLevel, DebugValueToMessageLevel)
{
    // A value n from 0 to 31 sets the lowest n bits, so 6 gives 0x3f and 31 gives 0x7fffffff.
    // Values outside that range, such as -1 or 32, fall back to 0x3f; a shift by 32 would be
    // undefined for a 32-bit level.
    const struct {
        int value;
        u32 level;
    } cases[] = {{-1, 0x3f}, {-100, 0x3f}, {32, 0x3f}, {0, 0}, {1, 0x1}, {6, 0x3f}, {7, 0x7f}, {31, 0x7fffffff}};
    for (const auto& c : cases)
        EXPECT_EQ(ucc_eth_msg_level(c.value), c.level) << c.value;
}

}  // namespace
}  // namespace varnu::test
