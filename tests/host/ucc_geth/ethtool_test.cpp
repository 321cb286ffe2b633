// UCC Ethernet ethtool operations: the statistics set by statistics mode and what a closed or
// running controller reports, ring sizes for the next start-up, pause settings with and
// without autonegotiation, and the register dump.
#include "ucc_geth_fixture.h"

#include <varnu/errno.h>
#include <varnu/ethtool.h>
#include <uapi/varnu/ethtool.h>

#include <string>
#include <vector>

namespace varnu::test {
namespace {

using UccEthtool = UccGethTest;

const ethtool_device_ops& ops() { return ucc_eth_ethtool_ops; }

TEST_F(UccEthtool, StatisticsSetFollowsTheStatisticsMode)
{
    // The mode is a set of bits, one for each table: 0x1 has 18 counters, 0x4 has 12 and 0x8 has
    // 24. Mode 0xd selects all three, 54 in total, so its first name comes from the first table
    // and its last from the third.
    const struct {
        int mode;
        int count;
        const char* first;
        const char* last;
    } cases[] = {
        {0xd, 54, "tx-64-frames", "rx-ip-checksum-errors"},
        {0x1, 18, "tx-64-frames", "rx-dropped-frames"},
        {0x4, 12, "tx-single-collision", "tx-jumbo-frames"},
        {0x8, 24, "rx-crc-errors", "rx-ip-checksum-errors"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        config.stats_mode = c.mode;
        ASSERT_EQ(ops().count_string_set(ndev, ETHTOOL_SS_STATS), c.count);
        // The buffer starts dirty: each slot is the name and zeros to its end, whatever was there.
        std::vector<u8> names(size_t(c.count) * 32, 0xa5);
        ops().fill_string_set(ndev, ETHTOOL_SS_STATS, names.data());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(names.data())), c.first);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(&names[size_t(c.count - 1) * 32])), c.last);
        // A name must leave room for its terminator in the 32-byte slot, and the rest of the slot
        // must be zero, or the 0xa5 filling would reach the caller.
        for (size_t slot = 0; slot < size_t(c.count); slot++) {
            const u8* name = &names[slot * 32];
            size_t len = strnlen(reinterpret_cast<const char*>(name), 32);
            ASSERT_GT(len, 0u) << slot;
            ASSERT_LT(len, 32u) << slot;
            for (size_t i = len; i < 32; i++)
                ASSERT_EQ(name[i], 0) << slot;
        }
        if (c.mode == 0xd) {  // the three tables' names follow each other, slot by slot
            EXPECT_STREQ(reinterpret_cast<char*>(&names[18 * 32]), "tx-single-collision");
            EXPECT_STREQ(reinterpret_cast<char*>(&names[30 * 32]), "rx-crc-errors");
        }
    }
    EXPECT_EQ(ops().count_string_set(ndev, 0), -EOPNOTSUPP);
}

TEST_F(UccEthtool, CountersReadZeroWhileClosedAndTheBlocksWhileRunning)
{
    // The filling is not zero, so zeros afterwards prove that the closed controller's path writes
    // the values and does not just return.
    std::vector<u64> values(54, 0xdead);
    ops().fill_statistics(ndev, nullptr, values.data());
    for (u64 v : values)
        EXPECT_EQ(v, 0u);

    ASSERT_EQ(ucc_eth_init_mac(eth_priv), 0);
    // Sets one counter in each block, 4 bytes apart. The values come out in table order: hardware
    // counter 17 stays at 17, transmit counter 11 lands at 18 + 11, and receive counter 0 at 18 +
    // 12 = 30.
    qe_model_set(model.get(), ucc.regs + MAC_HW_COUNTERS + 4 * 17, 77);  // rx-dropped-frames
    iowrite32be(5, eth_priv->p_tx_fw_statistics_pram + 4 * 11);             // tx-jumbo-frames
    iowrite32be(9, eth_priv->p_rx_fw_statistics_pram);                      // rx-crc-errors
    ops().fill_statistics(ndev, nullptr, values.data());
    EXPECT_EQ(values[17], 77u);
    EXPECT_EQ(values[18 + 11], 5u);
    EXPECT_EQ(values[30], 9u);

    // The dump is 128 words, 512 bytes, and a register's byte offset divided by 4 is its index.
    std::vector<u32> dump(128, 0xdead);
    ops().read_register_dump(ndev, nullptr, dump.data());
    EXPECT_EQ(dump[MAC_CFG1 / 4], mac(MAC_CFG1));
    EXPECT_EQ(dump[MAC_STATION_ADDR1 / 4], 0x55443322u);
    ucc_eth_stop(eth_priv);
    // The buffer still holds the values of the running controller, so the zeros below show that a
    // stopped one overwrites the whole dump.
    ops().read_register_dump(ndev, nullptr, dump.data());
    for (u32 v : dump)
        EXPECT_EQ(v, 0u);
}

TEST_F(UccEthtool, RingSizesTakeEffectAtTheNextStartUp)
{
    ethtool_rings_rec r{};
    // Ten is above the minimum but no multiple of 4. The next value, 4, is a multiple but below 8,
    // so each try breaks one rule while tx is valid.
    r.rx = 10;
    r.tx = 2;
    EXPECT_EQ(ops().apply_ring_sizes(ndev, &r), -EINVAL);
    EXPECT_TRUE(logged("RxBD ring size must be multiple of 4")) << log;
    r.rx = 4;
    EXPECT_EQ(ops().apply_ring_sizes(ndev, &r), -EINVAL);
    EXPECT_TRUE(logged("RxBD ring size must be no smaller than 8")) << log;
    r.rx = 12;
    r.tx = 1;
    EXPECT_EQ(ops().apply_ring_sizes(ndev, &r), -EINVAL);
    EXPECT_TRUE(logged("TxBD ring size must be no smaller than 2")) << log;

    r.tx = 2;
    ASSERT_EQ(ops().apply_ring_sizes(ndev, &r), 0);
    ethtool_rings_rec got{};
    ops().query_ring_sizes(ndev, &got);
    EXPECT_EQ(got.rx, 12u);
    EXPECT_EQ(got.rx_jumbo, 12u);
    EXPECT_EQ(got.tx, 2u);
    EXPECT_EQ(got.tx_max, 0xffffu);
    ASSERT_EQ(ucc_eth_init_mac(eth_priv), 0);
    // Descriptors take 8 bytes each, so the last of 12 is at 8 * 11 and the last of 2 at 8. The
    // wrap bit there sends the controller back to the start, which shows that the new sizes were
    // used.
    EXPECT_EQ(ioread32be(eth_priv->rx_bd_ring_base[0] + 8 * 11) & RXBD_WRAP, RXBD_WRAP);
    EXPECT_EQ(ioread32be(eth_priv->tx_bd_ring_base[0] + 8) & TXBD_WRAP, TXBD_WRAP);

    // Marks the interface as running. 16 is a valid size, so -EBUSY can only come from that state.
    set_bit(DEV_STATE_START, &ndev->state);
    r.rx = 16;
    EXPECT_EQ(ops().apply_ring_sizes(ndev, &r), -EBUSY);
    clear_bit(DEV_STATE_START, &ndev->state);
}

TEST_F(UccEthtool, PauseWithAnAutonegotiatingPhyOnlyStoresTheFlags)
{
    // The PHY lives on the stack, so eth_priv->phydev has to be cleared before the test returns.
    phy_device phy;
    phy.autoneg = true;
    eth_priv->phydev = &phy;
    ASSERT_EQ(ucc_eth_init_mac(eth_priv), 0);
    // A known starting value, so that an unwanted write of the flow-control bits would show.
    iowrite32be(CFG1_RX_ENABLE | CFG1_TX_ENABLE, eth_priv->mac_regs + MAC_CFG1);
    set_bit(DEV_STATE_START, &ndev->state);
    ethtool_pause_rec p{};
    p.receive_pause = 1;
    EXPECT_EQ(ops().apply_pause(ndev, &p), 0);
    EXPECT_TRUE(logged("Please re-open the interface")) << log;
    EXPECT_EQ(config.rx_flow_control, 1);
    EXPECT_EQ(config.tx_flow_control, 0);
    EXPECT_EQ(mac(MAC_CFG1), CFG1_RX_ENABLE | CFG1_TX_ENABLE) << "nothing written";

    // Without autonegotiation a running controller takes the bits at once.
    phy.autoneg = false;
    // receive_pause is still 1 from the first call, so both flow-control bits are expected, added
    // to the enable bits that must stay set.
    p.transmit_pause = 1;
    EXPECT_EQ(ops().apply_pause(ndev, &p), 0);
    EXPECT_EQ(mac(MAC_CFG1), CFG1_RX_ENABLE | CFG1_TX_ENABLE | CFG1_RX_FLOW | CFG1_TX_FLOW);
    ethtool_pause_rec got{};
    ops().query_pause(ndev, &got);
    EXPECT_EQ(got.autoneg, 0u);
    EXPECT_EQ(got.receive_pause, 1u);
    EXPECT_EQ(got.transmit_pause, 1u);
    clear_bit(DEV_STATE_START, &ndev->state);
    eth_priv->phydev = nullptr;
}

TEST_F(UccEthtool, LinkSettingsNeedAPhy)
{
    ethtool_link_settings_record ls{};
    // The test sets no PHY, and both the query and the change of link settings depend on one.
    // Driver information and the dump size below do not.
    EXPECT_EQ(ops().query_link_settings(ndev, &ls), -ENODEV);
    EXPECT_EQ(ops().apply_link_settings(ndev, &ls), -ENODEV);
    ethtool_driver_info_rec info{};
    ops().query_driver_info(ndev, &info);
    EXPECT_STREQ(info.driver, "ucc_geth");
    EXPECT_STREQ(info.version, "1.1");
    EXPECT_STREQ(info.firmware_version, "N/A");
    EXPECT_STREQ(info.bus_name, "QUICC ENGINE");
    EXPECT_EQ(ops().query_register_dump_size(ndev), 512);
}

}  // namespace
}  // namespace varnu::test
