// Register access through the paged MDIO scheme (page, halves, their order per chip, under
// the bus lock), chip identification and the variant table, and the engines' wait loops
// with their timeouts.
#include "ar8xxx_fixture.h"

#include <varnu/errno.h>

using namespace varnu;
using namespace varnu::test;

namespace {

using access = mdio_model::access;

struct paged_case {
    const char* name;
    uint8_t version;
    uint32_t reg;
    uint16_t page;
    int addr;
    uint32_t low_reg;
    bool low_first;
};

const paged_case paged_cases[] = {
    // 0x974: page 4, address 0x15, register 0x1a; the AR8327 latches on the high half.
    {"ar8327_low_half_first", 0x12, 0x974, 4, 0x15, 0x1a, true},
    // 0x3f0fc: page 0x1f8, address 0x13, register 0x1e; the AR8316 latches on the low half.
    {"ar8316_high_half_first", 0x10, 0x3f0fc, 0x1f8, 0x13, 0x1e, false},
};

class PagedAccess : public Ar8xxxTest, public ::testing::WithParamInterface<paged_case> {};

TEST_P(PagedAccess, PageThenBothHalvesInTheChipsOrderUnderTheBusLock)
{
    const paged_case& c = GetParam();
    attach(c.version);
    model.log.clear();

    ar8xxx_reg_put(priv, c.reg, 0xa1b2c3d4);
    std::vector<access> put = {
        {true, 0x18, 0, c.page, true},
        c.low_first ? access{true, c.addr, c.low_reg, 0xc3d4, true} : access{true, c.addr, c.low_reg + 1, 0xa1b2, true},
        c.low_first ? access{true, c.addr, c.low_reg + 1, 0xa1b2, true} : access{true, c.addr, c.low_reg, 0xc3d4, true},
    };
    EXPECT_EQ(model.log, put);
    // The chip model only takes the value when the latching half comes last.
    EXPECT_EQ(chip->reg(c.reg), 0xa1b2c3d4u);

    model.log.clear();
    EXPECT_EQ(ar8xxx_reg_get(priv, c.reg), 0xa1b2c3d4u);
    std::vector<access> got = {
        {true, 0x18, 0, c.page, true},
        {false, c.addr, c.low_reg, 0, true},
        {false, c.addr, c.low_reg + 1, 0, true},
    };
    EXPECT_EQ(model.log, got);

    EXPECT_EQ(ar8xxx_reg_update(priv, c.reg, 0x0000ff00, 0x00005500), 0xa1b255d4u);
    EXPECT_EQ(chip->reg(c.reg), 0xa1b255d4u);
}

INSTANTIATE_TEST_SUITE_P(Chips, PagedAccess, ::testing::ValuesIn(paged_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct identify_case {
    const char* name;
    std::vector<uint32_t> reads;  // of the control register, in order
    int result;
};

const identify_case identify_cases[] = {
    {"steady", {0x1002, 0x1002, 0x1002}, 0},
    // Bits above the identity may change (the reset bit, say).
    {"upper_bits_move", {0x1002, 0x80001002, 0x1002}, 0},
    {"no_chip", {0xffffffff}, -ENODEV},
    {"version_changes", {0x1002, 0x1002, 0x1002, 0x1002, 0x1202}, -ENODEV},
    {"revision_changes", {0x1002, 0x1003}, -ENODEV},
    {"floats_later", {0x1002, 0x1002, 0xffffffff}, -ENODEV},
};

class Identify : public Ar8xxxTest, public ::testing::WithParamInterface<identify_case> {};

TEST_P(Identify, ElevenReadsMustAgreeOnVersionAndRevision)
{
    const identify_case& c = GetParam();
    attach(0x10, 2);
    priv->chip_ver = priv->chip_rev = 0;
    chip->ctrl_reads.assign(c.reads.begin(), c.reads.end());
    chip->regs[0] = c.reads.back();
    size_t reads_before = model.reads();
    EXPECT_EQ(ar8xxx_identify(priv), c.result);
    if (c.result == 0) {
        EXPECT_EQ(priv->chip_ver, 0x10);
        EXPECT_EQ(priv->chip_rev, 2);
        EXPECT_EQ(model.reads() - reads_before, 11u * 2);  // two halves each
    }
}

INSTANTIATE_TEST_SUITE_P(Reads, Identify, ::testing::ValuesIn(identify_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ar8xxxTest, VersionsNameTheirVariantsAndAnUnknownOneIsRefused)
{
    const std::pair<uint8_t, const char*> known[] = {
        {0x01, "Atheros AR8216"}, {0x03, "Atheros AR8236"}, {0x10, "Atheros AR8316"},
        {0x12, "Atheros AR8327"}, {0x13, "Atheros AR8337"},
    };
    for (auto [ver, name] : known) {
        const ar8xxx_variant* v = ar8xxx_variant_by_version(ver);
        ASSERT_NE(v, nullptr) << int(ver);
        EXPECT_STREQ(v->name, name);
    }

    attach(0x10);
    chip->regs[0] = 0x2207;
    EXPECT_EQ(ar8xxx_probe_variant(priv), -ENODEV);
    EXPECT_TRUE(logged("ar8216: Unknown Atheros device [ver=34, rev=7]\n")) << test_log;
}

TEST_F(Ar8xxxTest, FillingTheSwitchTakesTheVariantsShapeAndCounters)
{
    attach(0x01);
    EXPECT_STREQ(priv->dev.name, "Atheros AR8216");
    EXPECT_EQ(priv->dev.port_count, 6u);
    EXPECT_EQ(priv->dev.vlan_count, 16u);
    EXPECT_EQ(priv->dev.cpu_port, 0u);
    EXPECT_EQ(priv->variant->counter_count, 37u);
    EXPECT_STREQ(priv->variant->counters[priv->variant->rx_bytes_index].name, "RxGoodByte");
    EXPECT_STREQ(priv->variant->counters[priv->variant->tx_bytes_index].name, "TxByte");
    EXPECT_EQ(priv->variant->counters[priv->variant->tx_bytes_index].offset, 0x7c);
    EXPECT_NE(priv->mib_data, nullptr);

    const ar8xxx_variant* b = &ar8xxx_ar8327_variant;
    EXPECT_STREQ(b->counters[b->rx_bytes_index].name, "RxGoodByte");
    EXPECT_EQ(b->counters[b->rx_bytes_index].offset, 0x3c);
    EXPECT_STREQ(b->counters[b->tx_bytes_index].name, "TxByte");
    EXPECT_EQ(b->counters[b->tx_bytes_index].offset, 0x84);
    EXPECT_EQ(b->counters[38].offset, 0xa4);
}

TEST_F(Ar8xxxTest, AStuckEngineTimesOutWithTheRegisterItWaitedOn)
{
    ar8236_up();
    // A flush that never finishes: the next table command waits 21 reads, then gives up.
    chip->atu_stuck = true;
    chip->regs[0x50] = 0x9;
    size_t reads_before = model.reads();
    size_t writes_before = chip->writes.size();
    EXPECT_EQ(set(switch_level::global, "flush_arl_table", 0), -ETIMEDOUT);
    EXPECT_EQ(model.reads() - reads_before, 21u * 2);
    EXPECT_EQ(chip->writes.size(), writes_before) << "a command was written to the busy engine";
    EXPECT_TRUE(logged("ar8216: timeout on reg 00000050: 00000009 & 00000008 != 00000000\n")) << test_log;

    // The MIB engine's busy bit is polled with sleeps in between, ten reads at most.
    chip->mib_stuck = true;
    slept = 0;
    EXPECT_EQ(set(switch_level::global, "reset_mibs", 0), -ETIMEDOUT);
    EXPECT_GE(slept, 10);
}

TEST_F(Ar8xxxTest, PhyDebugAndMmdRegistersGoThroughTheirWindows)
{
    attach(0x12);
    ar8xxx_phy_debug_write(priv, 3, 0x3d, 0x6860);
    EXPECT_EQ(model.phys[3]->debug[0x3d], 0x6860);
    EXPECT_EQ(ar8xxx_phy_debug_read(priv, 3, 0x3d), 0x6860);
    model.set_mmd(2, 7, 0x8000, 0);
    model.phys[2]->c45 = false;  // reached only through registers 13 and 14
    ar8xxx_phy_mmd_write(priv, 2, 7, 0x8000, 0x1234);
    EXPECT_EQ((model.phys[2]->mmd[{7, 0x8000}]), 0x1234);
    EXPECT_EQ(ar8xxx_phy_mmd_read(priv, 2, 7, 0x8000), 0x1234);
    for (const access& a : model.log)
        EXPECT_TRUE(a.locked);
}

}  // namespace
