// The eTSEC driver's ethtool operations against the model: the filer's default table and hash
// rules as the controller holds them, ring sizes, coalescing words, pause, statistics and the
// register dump.
#include "etsec_fixture.h"

#include <varnu/errno.h>

namespace varnu::test {

namespace {

using namespace etsec_reg;

// Drives the driver's ethtool entry points directly and compares three views of the outcome: the
// return code and log, the driver's private state, and the registers or filer entries held by the
// model. Ethtool probes controller 0 for every case and leaves it stopped; only the ring size case
// starts it. FlowRules builds on that fixture with helpers that insert, delete and read back
// receive rules. Cases that depend on link speed or pause support point the device at a bare PHY
// object, which must be detached again before teardown.
const std::string eTSEC = "      model = \"eTSEC\";\n";

// Holds what each case needs from a probed unit 0: its private data and its operations table.
// Nothing connects a PHY, so priv->phydev stays null until a case sets it, and several cases check
// the -ENODEV result first.
struct Ethtool : EtsecTest {
    etsec_private* priv = nullptr;
    const ethtool_device_ops* ops = nullptr;
    phy_device phy{};  // stands where a connected PHY would, for the speed-dependent words

    void SetUp() override
    {
        EtsecTest::SetUp();
        // The base SetUp() must come first, because it installs the models and the ioremap hook
        // that the probe maps its registers through. An ASSERT failing inside load() returns only
        // from load(), so the null check on priv below also catches a failed probe.
        load(etsec_node(0, eTSEC));
        priv = priv_at(0);
        ASSERT_NE(priv, nullptr) << log;
        ops = priv->ndev->ethtool_ops;
        ASSERT_NE(ops, nullptr);
    }
    void TearDown() override
    {
        // TearDown() also runs when SetUp() failed, so priv may be null. Otherwise phydev may
        // point at this fixture's own phy member, which was never attached through the PHY layer,
        // so it is cleared before the base class destroys the device.
        if (priv)
            priv->phydev = nullptr;
        EtsecTest::TearDown();
    }
};

TEST_F(Ethtool, the_default_filer_table_reaches_the_controller)
{
    etsec_model& m = *models[0];
    EXPECT_EQ(m.filer_control(255), 0x20u);
    EXPECT_EQ(m.filer_property(255), 0xffffffffu);
    const u32 classes[6] = {0x100, 0x110, 0x120, 0x200, 0x210, 0x220};
    // The table is filled downwards from the catch-all at 255. Each class takes four entries, so
    // the first covers 254 to 251 and the sixth 234 to 231.
    u32 idx = 254;
    for (u32 cls : classes) {
        SCOPED_TRACE(cls);
        EXPECT_EQ(m.filer_control(idx), 0x200u);
        EXPECT_EQ(m.filer_control(idx - 1), 0x60u);
        EXPECT_EQ(m.filer_control(idx - 2), 0x281u);
        EXPECT_EQ(m.filer_property(idx - 2), cls);
        EXPECT_EQ(m.filer_control(idx - 3), 0x80u);
        EXPECT_EQ(m.filer_property(idx - 3), cls);
        idx -= 4;
    }
    // Six clusters of four entries below 255 end at 255 - 24 = 231, the last index used.
    // Everything from 0 to 230 must then hold the filler control word.
    EXPECT_EQ(priv->cur_filer_idx, 231u);
    for (u32 i = 0; i < 231; i++)
        ASSERT_EQ(m.filer_control(i), 0x60u) << i;
    // The driver's shadow has to match the controller in all 256 entries, unused ones included, so
    // an update that reaches only one of the two copies fails here.
    for (u32 i = 0; i < 256; i++) {
        ASSERT_EQ(priv->filer_shadow[i].control, m.filer_control(i)) << "shadow " << i;
        ASSERT_EQ(priv->filer_shadow[i].property, m.filer_property(i)) << "shadow " << i;
    }
}

TEST_F(Ethtool, hash_options_put_hash_entries_in_the_class_cluster)
{
    // The record is zeroed first, so only the command, flow type and hash bits set here can
    // influence the result.
    ethtool_rxnfc_rec rec{};
    rec.cmd = ETHTOOL_SET_RX_HASH_FIELDS;
    rec.flow_type = ETHTOOL_FLOW_TCP_V6;
    rec.data = 0x10 | 0x20 | 0x40 | 0x80;  // both addresses, both port halves
    ASSERT_EQ(ops->apply_rx_classification(priv->ndev, &rec), 0) << log;
    etsec_model& m = *models[0];
    // The TCP-over-IPv6 cluster (the third from the top) has its parse entry at 244; the next
    // cluster's first entry, at 242, becomes the hash entry.
    EXPECT_EQ(m.filer_control(242), 0x20200u);
    EXPECT_EQ(priv->cur_filer_idx, 241u);
    // One hash entry is expected per requested bit, written downwards from 241 to 238 in this
    // order. The first id, 0xd, belongs to bit 0x10, as the case with that single bit shows.
    const u32 ids[4] = {0xd, 0xc, 0xf, 0xe};
    for (unsigned k = 0; k < 4; k++)
        EXPECT_EQ(m.filer_control(241 - k), 0x300e0u | ids[k]) << k;
    // Then the entries that were above, in their order: the catch-all, then the clusters.
    EXPECT_EQ(m.filer_control(237), 0x20u);
    // The relocated entries keep their spacing. The catch-all moves from 255 to 237, a shift of
    // 18, so the first cluster's entries at 254 and 252 are found at 236 and 234.
    EXPECT_EQ(m.filer_control(236), 0x200u);
    EXPECT_EQ(m.filer_control(234), 0x281u);
    EXPECT_EQ(m.filer_property(234), 0x100u);
    for (u32 i = 0; i < 256; i++)
        ASSERT_EQ(priv->filer_shadow[i].control, m.filer_control(i)) << "shadow " << i;
}

TEST_F(Ethtool, hash_options_of_the_lowest_class_start_at_index_zero)
{
    ethtool_rxnfc_rec rec{};
    rec.cmd = ETHTOOL_SET_RX_HASH_FIELDS;
    rec.flow_type = ETHTOOL_FLOW_TCP_V4;
    rec.data = 0x10;
    EXPECT_EQ(ops->apply_rx_classification(priv->ndev, &rec), 0);
    // This class has the last cluster, 234 down to 231, with no other cluster below it to take
    // over. The single hash entry goes to index 0, while the parse entry remains at 234 - 2 = 232.
    EXPECT_EQ(priv->cur_filer_idx, 0u);
    EXPECT_EQ(models[0]->filer_control(0), 0x300edu);
    EXPECT_EQ(models[0]->filer_control(232), 0x281u) << "the parse entry stays";

    rec.flow_type = 0x03;  // SCTP over IPv4
    log.clear();
    // Only the flow type differs from the request that just succeeded, so the refusal can come
    // from nothing else. The log was cleared to make sure the message belongs to this call.
    EXPECT_EQ(ops->apply_rx_classification(priv->ndev, &rec), -EINVAL);
    EXPECT_NE(log.find("Right now this class is not supported"), std::string::npos) << log;
}

TEST_F(Ethtool, ring_sizes_must_be_powers_of_two_up_to_256)
{
    // The message column tells the two refusals apart, since both return -EINVAL. 384 is too large
    // and also no power of two, yet logs nothing, which pins the order of the checks. Zero counts
    // as a failed power of two. The accepted sizes come last because the query after the loop
    // reads them back.
    struct {
        u32 rx, tx;
        int result;
        bool message;
    } cases[] = {
        {384, 256, -EINVAL, false},  // above the maximum: refused before the power check
        {512, 256, -EINVAL, false},
        {0, 256, -EINVAL, true},
        {96, 256, -EINVAL, true},
        {128, 64, 0, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.rx);
        log.clear();
        ethtool_rings_rec r{};
        r.rx = c.rx;
        r.tx = c.tx;
        EXPECT_EQ(ops->apply_ring_sizes(priv->ndev, &r), c.result);
        EXPECT_EQ(log.find("Ring sizes must be a power of 2") != std::string::npos, c.message) << log;
    }
    ethtool_rings_rec r{};
    ops->query_ring_sizes(priv->ndev, &r);
    EXPECT_EQ(r.rx, 128u);
    EXPECT_EQ(r.tx, 64u);
    EXPECT_EQ(r.rx_max, 256u);
    // The next start programs the new size.
    ASSERT_EQ(etsec_startup(priv->ndev), 0);
    // The low part of the register carries the receive ring length, 128, and all 64 transmit
    // descriptors are free because nothing has been sent.
    EXPECT_EQ(models[0]->reg(rqprm(0)), 128u | 0x10000000u);
    EXPECT_EQ(priv->tx_queue[0]->num_txbdfree, 64u);
    // The controller was started by a direct call rather than through the device core, so it is
    // stopped the same way before teardown destroys it.
    etsec_stop(priv->ndev);
}

TEST_F(Ethtool, coalescing_words_follow_the_link_speed)
{
    ethtool_coalesce_rec c{};
    EXPECT_EQ(ops->query_coalescing(priv->ndev, &c), -ENODEV) << "no PHY";
    priv->phydev = &phy;
    phy.speed = 1000;
    c.params[0] = 100;  // receive: 100 us, 8 frames
    c.params[1] = 8;
    c.params[4] = 0;  // transmit: no time, 16 frames: coalescing off, word stored
    c.params[5] = 16;
    ASSERT_EQ(ops->apply_coalescing(priv->ndev, &c), 0);
    EXPECT_TRUE(priv->rx_queue[0]->rxcoalescing);
    // 100 us is 100000 ns, and 100000 / 512 = 195.3, which rounds up to 196 ticks. The query below
    // turns 196 ticks (100.35 us) back into 100, so the rounding does not show to the caller.
    EXPECT_EQ(priv->rx_queue[0]->rxic, 0x80000000u | 8u << 21 | 196u) << "100 us in 512 ns ticks, rounded up";
    EXPECT_FALSE(priv->tx_queue[0]->txcoalescing);
    EXPECT_EQ(priv->tx_queue[0]->txic, 0x80000000u | 16u << 21);
    EXPECT_EQ(models[0]->reg(RXIC), priv->rx_queue[0]->rxic) << "a stopped device gets the MAC reset";
    // The transmit word is kept in the queue, but with coalescing off the register gets zero
    // instead. The query still reports the 16 frames, so it cannot be reading the register.
    EXPECT_EQ(models[0]->reg(TXIC), 0u);
    ethtool_coalesce_rec back{};
    ASSERT_EQ(ops->query_coalescing(priv->ndev, &back), 0);
    EXPECT_EQ(back.params[0], 100u);
    EXPECT_EQ(back.params[1], 8u);
    EXPECT_EQ(back.params[5], 16u);

    // Each value is one past its limit and all other parameters are zero, so a refusal can only
    // come from the field under test. The PHY is still set, which keeps -ENODEV from hiding the
    // range checks.
    struct {
        unsigned param;
        u32 value;
        const char* message;
    } refusals[] = {
        {0, 65536, "Coalescing is limited to 65535 microseconds"},
        {4, 65536, "Coalescing is limited to 65535 microseconds"},
        {1, 256, "Coalescing is limited to 255 frames"},
        {5, 256, "Coalescing is limited to 255 frames"},
    };
    for (auto& r : refusals) {
        ethtool_coalesce_rec bad{};
        bad.params[r.param] = r.value;
        log.clear();
        EXPECT_EQ(ops->apply_coalescing(priv->ndev, &bad), -EINVAL);
        EXPECT_NE(log.find(r.message), std::string::npos) << log;
    }
}

TEST_F(Ethtool, pause_without_autonegotiation_goes_to_the_mac_at_once)
{
    ethtool_pause_rec p{};
    p.transmit_pause = 1;
    EXPECT_EQ(ops->apply_pause(priv->ndev, &p), -ENODEV);
    priv->phydev = &phy;
    lm_set(LM_PAUSE, phy.supported);
    lm_set(LM_ASYM_PAUSE, phy.supported);
    ASSERT_EQ(ops->apply_pause(priv->ndev, &p), 0);
    // Masking with both flow bits and comparing with the transmit bit alone also checks that
    // receive flow control stays off.
    EXPECT_EQ(models[0]->reg(MACCFG1) & (MACCFG1_TX_FLOW | MACCFG1_RX_FLOW), MACCFG1_TX_FLOW);
    EXPECT_TRUE(priv->tx_actual_en);
    ethtool_pause_rec back{};
    ops->query_pause(priv->ndev, &back);
    EXPECT_EQ(back.transmit_pause, 1u);
    EXPECT_EQ(back.receive_pause, 0u);
    EXPECT_EQ(back.autoneg, 0u);
}

TEST_F(Ethtool, statistics_are_the_driver_counters_then_the_controller_registers)
{
    // The 57 values are 13 driver counters, indices 0 to 12, followed by 44 register counters,
    // indices 13 to 56. Each name takes a 32-byte slot, hence the 57 * 32 buffer and the checks on
    // both sides of the boundary.
    EXPECT_EQ(ops->count_string_set(priv->ndev, 1), 57);
    EXPECT_EQ(ops->count_string_set(priv->ndev, 0), -EOPNOTSUPP);
    std::vector<u8> names(57 * 32);
    ops->fill_string_set(priv->ndev, 1, names.data());
    EXPECT_STREQ(reinterpret_cast<char*>(&names[0]), "rx-allocation-errors");
    EXPECT_STREQ(reinterpret_cast<char*>(&names[12 * 32]), "tx-timeout-errors");
    EXPECT_STREQ(reinterpret_cast<char*>(&names[13 * 32]), "tx-rx-64-frames");
    EXPECT_STREQ(reinterpret_cast<char*>(&names[56 * 32]), "tx-fragmented-frames");
    atomic64_add(3, &priv->extra_stats[ES_RX_CRCERR]);
    models[0]->set_reg(RMON, 7);
    // Register 43 is the last of the block and lands in value 13 + 43 = 56. Setting the first and
    // last registers checks both ends of the mapping.
    models[0]->set_reg(RMON + 4 * 43, 9);
    std::vector<u64> values(57);
    ethtool_stats_rec s{};
    ops->fill_statistics(priv->ndev, &s, values.data());
    EXPECT_EQ(values[ES_RX_CRCERR], 3u);
    EXPECT_EQ(values[13], 7u);
    EXPECT_EQ(values[56], 9u);

    ethtool_driver_info_rec info{};
    ops->query_driver_info(priv->ndev, &info);
    EXPECT_STREQ(info.driver, "gfar-enet");
    EXPECT_STREQ(info.version, "2.0");
    EXPECT_EQ(ops->query_register_dump_size(priv->ndev), 4096);
    // The dump is 4096 bytes, or 1024 words, so a register's byte offset divided by 4 is its
    // index.
    std::vector<u32> dump(1024);
    ethtool_regs_rec regs{};
    ops->read_register_dump(priv->ndev, &regs, dump.data());
    EXPECT_EQ(dump[MACCFG2 / 4], models[0]->reg(MACCFG2));
    EXPECT_EQ(dump[MAXFRM / 4], 9600u);
}

}  // namespace

}  // namespace varnu::test

namespace varnu::test {

namespace {

// Adds rule helpers on top of the probed device. Each one starts from a zeroed record, so nothing
// carries over between calls, and returns the driver's result unchanged.
struct FlowRules : Ethtool {
    int insert(const ethtool_flow_fields& fs)
    {
        ethtool_rxnfc_rec rec{};
        rec.cmd = ETHTOOL_INS_RX_RULE;
        rec.flow = fs;
        return ops->apply_rx_classification(priv->ndev, &rec);
    }
    int remove(u32 location)
    {
        ethtool_rxnfc_rec rec{};
        rec.cmd = ETHTOOL_DEL_RX_RULE;
        rec.flow.location = location;
        return ops->apply_rx_classification(priv->ndev, &rec);
    }
    // The controller's entries from 0 up to the first (0x60, all ones).
    std::vector<std::pair<u32, u32>> rules_in_hw() const
    {
        std::vector<std::pair<u32, u32>> out;
        // Index 255 is left out because it holds the catch-all, which the case checks separately.
        for (u32 i = 0; i < 255 && models[0]->filer_control(i) != 0x60; i++)
            out.emplace_back(models[0]->filer_control(i), models[0]->filer_property(i));
        return out;
    }
    // The masks stay zero, so no header field is compared and only location and destination
    // matter.
    static ethtool_flow_fields any_ether(u32 location, u64 destination)
    {
        ethtool_flow_fields fs{};
        fs.flow_type = ETHTOOL_FLOW_ETHER;
        fs.location = location;
        fs.destination = destination;
        return fs;
    }
};

using entries = std::vector<std::pair<u32, u32>>;

TEST_F(FlowRules, rules_are_written_in_location_order_and_rebuilt_on_delete)
{
    EXPECT_EQ(insert(any_ether(255, 0)), -EINVAL) << "past the last location";
    EXPECT_EQ(insert(any_ether(3, 1)), -EINVAL) << "a queue the device does not have";

    // Every field ignored: the rule matches always and rejects.
    ASSERT_EQ(insert(any_ether(5, ETHTOOL_RING_DISCARD)), 0) << log;
    EXPECT_NE(log.find("Receive Queue Filtering enabled"), std::string::npos) << log;
    EXPECT_EQ(models[0]->reg(0x330), 0xc0c1c2c3u);
    EXPECT_EQ(rules_in_hw(), (entries{{0x80, 0xffffffff}, {0x120, 0}}));
    // The catch-all is still at 255, but its property is now 0 instead of the default table's all
    // ones, so the first insert replaces that entry too.
    EXPECT_EQ(models[0]->filer_control(255), 0x20u);
    EXPECT_EQ(models[0]->filer_property(255), 0u);

    log.clear();
    EXPECT_EQ(insert(any_ether(5, 0)), -EBUSY);
    EXPECT_NE(log.find("Rule not added: ID 5 not free!"), std::string::npos) << log;

    // TCP to 192.0.2.2 port 80, before it by location.
    ethtool_flow_fields tcp{};
    tcp.flow_type = ETHTOOL_FLOW_TCP_V4;
    tcp.location = 1;
    const u8 dst[4] = {192, 0, 2, 2};
    memcpy(&tcp.values[4], dst, 4);
    memset(&tcp.masks[4], 0xff, 4);
    tcp.values[10] = 0, tcp.values[11] = 80;
    tcp.masks[10] = tcp.masks[11] = 0xff;
    ASSERT_EQ(insert(tcp), 0) << log;
    // Location 1 sorts ahead of location 5 although it was inserted later. Its six entries come
    // first and push the two of the older rule from 0 and 1 to 6 and 7.
    EXPECT_EQ(rules_in_hw(), (entries{{0x80, 0x220},
                                      {0x281, 0x220},
                                      {0x80, 0xffffffff},
                                      {0x8c, 0xc0000202},
                                      {0x80, 0xffffffff},
                                      {0x20e, 80},
                                      {0x80, 0xffffffff},
                                      {0x120, 0}}));

    ethtool_rxnfc_rec rec{};
    rec.cmd = ETHTOOL_GET_RX_RULE_COUNT;
    ASSERT_EQ(ops->query_rx_classification(priv->ndev, &rec, nullptr), 0);
    EXPECT_EQ(rec.rule_count, 2u);
    u32 locs[2] = {};
    rec.cmd = ETHTOOL_GET_RX_RULES;
    rec.rule_count = 1;
    // Two rules exist, so room for one must give an error rather than a shortened list.
    EXPECT_EQ(ops->query_rx_classification(priv->ndev, &rec, locs), -EMSGSIZE);
    rec.rule_count = 2;
    ASSERT_EQ(ops->query_rx_classification(priv->ndev, &rec, locs), 0);
    EXPECT_EQ(locs[0], 1u);
    EXPECT_EQ(locs[1], 5u);
    rec.cmd = ETHTOOL_GET_RX_RULE;
    rec.flow.location = 1;
    ASSERT_EQ(ops->query_rx_classification(priv->ndev, &rec, nullptr), 0);
    EXPECT_EQ(memcmp(&rec.flow, &tcp, sizeof(tcp)), 0) << "the masks come back as given";

    EXPECT_EQ(remove(7), -EINVAL);
    ASSERT_EQ(remove(1), 0);
    // With location 1 gone, the table must equal the one after the first insert: the remaining
    // rule is back at index 0 and no entry of the deleted rule is left behind it.
    EXPECT_EQ(rules_in_hw(), (entries{{0x80, 0xffffffff}, {0x120, 0}}));
}

}  // namespace

}  // namespace varnu::test
