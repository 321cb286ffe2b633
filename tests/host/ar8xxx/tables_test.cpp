// The address table dump (entry decoding on both families, repeated addresses, the
// 100-entry limit) and the MIB counters (capture and collection into 64-bit sums, the
// "mib" text and its byte sizes, port statistics, polling off).
#include "ar8xxx_fixture.h"

#include <varnu/errno.h>

using namespace varnu;
using namespace varnu::test;

namespace {

using entry = ar8xxx_chip_model::arl_entry;
// The two addresses differ in every byte and neither repeats a byte, so a wrong byte order in the
// decoding changes the printed text.
constexpr std::array<uint8_t, 6> A = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr std::array<uint8_t, 6> B = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};

// The dump goes by port, not by table order. The second field of an entry is a port bitmap: 0x0c
// puts B under ports 2 and 3, between the lines A gets from 0x02 (port 1) and 0x12 (ports 1 and
// 4).
TEST_F(Ar8xxxTest, ArlDumpListsPortsInOrderAndShowsARepeatedAddressOnce)
{
    ar8236_up();
    chip->arl = {
        entry{A, 0x02},
        entry{B, 0x0c},
        entry{A, 0x02},  // the same address again (another VLAN): nothing new to show
        entry{A, 0x12},  // and with one more port: only port 4 is new
    };
    EXPECT_EQ(text(switch_level::global, "arl_table"),
              "address resolution table\n"
              "Port 1: MAC 00:11:22:33:44:55\n"
              "Port 2: MAC 02:aa:bb:cc:dd:ee\n"
              "Port 3: MAC 02:aa:bb:cc:dd:ee\n"
              "Port 4: MAC 00:11:22:33:44:55\n");
    EXPECT_FALSE(logged("timeout")) << test_log;
}

TEST_F(Ar8xxxTest, Ar8327ArlDumpDecodesItsOwnLayout)
{
    ar8327_up();
    // Mask 0x41 is ports 0 and 6 and mask 0x20 is port 5, so the second entry has to print between
    // the two lines of the first.
    chip->arl = {entry{B, 0x41}, entry{A, 0x20}};
    EXPECT_EQ(text(switch_level::global, "arl_table"),
              "address resolution table\n"
              "Port 0: MAC 02:aa:bb:cc:dd:ee\n"
              "Port 5: MAC 00:11:22:33:44:55\n"
              "Port 6: MAC 02:aa:bb:cc:dd:ee\n");
}

TEST_F(Ar8xxxTest, ArlDumpStopsAtAHundredEntries)
{
    ar8236_up();
    // The addresses are all distinct, so none is merged as a repeat. The last byte is i + 1: i =
    // 99 gives 0x64, the hundredth entry, and i = 100 gives 0x65, the first one that must be
    // missing.
    for (int i = 0; i < 130; i++)
        chip->arl.push_back(entry{{0x00, 0x01, 0x02, 0x03, uint8_t(i >> 8), uint8_t(i + 1)}, 0x02});
    std::string t = text(switch_level::global, "arl_table");
    // rfind from position 0 matches only at the very start, so the notice has to come before the
    // first entry.
    EXPECT_EQ(t.rfind("address resolution table\nToo many entries found, displaying the first 100 only!\n", 0), 0u)
        << t;
    size_t lines = 0;
    for (size_t at = t.find("Port 1: MAC"); at != std::string::npos; at = t.find("Port 1: MAC", at + 1))
        lines++;
    EXPECT_EQ(lines, 100u);
    EXPECT_NE(t.find("00:01:02:03:00:64\n"), std::string::npos) << "the hundredth";
    EXPECT_EQ(t.find("00:01:02:03:00:65"), std::string::npos);
}

TEST_F(Ar8xxxTest, ArlDumpOfAChipThatNeverEndsItsTableStillEnds)
{
    ar8236_up();
    chip->arl = {entry{A, 0x02}};
    // The 100-entry limit cannot end this dump, because the list of shown addresses stays at one;
    // the fetching needs a bound of its own.
    chip->arl_endless = true;
    // The repeated address shows nothing new, so every fetch lands in the same slot.
    EXPECT_EQ(text(switch_level::global, "arl_table"), "address resolution table\nPort 1: MAC 00:11:22:33:44:55\n");
}

TEST_F(Ar8xxxTest, ArlFlushesEmptyThePortOrTheTable)
{
    ar8236_up();
    // Mask 0x06 is ports 1 and 2. Flushing port 1 removes A, which has no other port, and leaves B
    // with 0x04, port 2 alone.
    chip->arl = {entry{A, 0x02}, entry{B, 0x06}};
    EXPECT_EQ(set(switch_level::port, "flush_arl_table", 0, 1), 0);
    ASSERT_EQ(chip->arl.size(), 1u);
    EXPECT_EQ(chip->arl[0].ports, 0x04);
    EXPECT_EQ(set(switch_level::port, "flush_arl_table", 0, 6), -EINVAL);
    EXPECT_EQ(set(switch_level::global, "flush_arl_table", 0), 0);
    EXPECT_TRUE(chip->arl.empty());
}

// Counter table B's offsets on the AR8327.
constexpr uint32_t RX_BROAD = 0x00;
// The byte counters are 64 bits wide: the low word is at the offset given here, the high word 4
// bytes further on.
constexpr uint32_t RX_GOOD_BYTE = 0x3c;
constexpr uint32_t TX_BYTE = 0x84;

TEST_F(Ar8xxxTest, PortMibCapturesAndAddsUpEachCounter)
{
    ar8327_up();
    EXPECT_EQ(text(switch_level::port, "mib", 1), "error -95") << "no polling yet";
    ASSERT_EQ(set(switch_level::global, "ar8xxx_mib_poll_interval", 2000), 0);
    EXPECT_TRUE(delayed_work_pending(&priv->mib_work));

    chip->live_counters[{1, RX_GOOD_BYTE}] = 2048;
    chip->live_counters[{1, TX_BYTE}] = 5;
    chip->live_counters[{1, RX_BROAD}] = 7;
    EXPECT_EQ(text(switch_level::port, "mib", 1),
              "MIB counters\n"
              "RxGoodByte  : 2048 (2.0 KiB)\n"
              "TxByte      : 5\n");
    // Setting the interval only queued the work; the single capture was made by reading "mib".
    EXPECT_EQ(chip->captures, 1);

    // The chip clears on capture; the driver's sums keep growing, in 64 bits.
    chip->live_counters[{1, RX_GOOD_BYTE}] = 1536;
    // A high word of 1 is 4294967296. With the low word 1536 and the 2048 summed before, the total
    // is 4294970880.
    chip->live_counters[{1, RX_GOOD_BYTE + 4}] = 1;
    chip->live_counters[{1, RX_BROAD}] = 7;
    ASSERT_EQ(set(switch_level::global, "ar8xxx_mib_type", 1), 0);
    std::string t = text(switch_level::port, "mib", 1);
    EXPECT_NE(t.find("RxGoodByte  : 4294970880 (4.0 GiB)\n"), std::string::npos) << t;
    // The sum is 7, not 14: the first 7 was cleared by a capture made while the type still left
    // this counter out, so it never reached the sum.
    EXPECT_NE(t.find("RxBroad     : 7\n"), std::string::npos) << "extended counters shown";

    switch_port_stats st = {};
    EXPECT_EQ(priv->dev.ops->port_stats_get(&priv->dev, 1, &st), 0);
    EXPECT_EQ(st.rx_bytes, 4294970880ull);
    EXPECT_EQ(st.tx_bytes, 5u);
    EXPECT_EQ(priv->dev.ops->port_stats_get(&priv->dev, 7, &st), -EINVAL);

    EXPECT_EQ(text(switch_level::port, "mib", 2), "No MIB data");

    ASSERT_EQ(set(switch_level::port, "reset_mib", 0, 1), 0);
    EXPECT_EQ(priv->dev.ops->port_stats_get(&priv->dev, 1, &st), 0);
    EXPECT_EQ(st.rx_bytes, 0u);

    // Interval 0 takes the queued work away and makes reading fail again, as before the first
    // interval was set.
    ASSERT_EQ(set(switch_level::global, "ar8xxx_mib_poll_interval", 0), 0);
    EXPECT_FALSE(delayed_work_pending(&priv->mib_work));
    EXPECT_EQ(text(switch_level::port, "mib", 1), "error -95");
}

struct size_case {
    uint64_t bytes;
    const char* shown;
};

// The size is cut off, not rounded: one byte below 1 MiB shows 1023.9 KiB and not 1024.0. Below
// 1024 there is no size in brackets.
const size_case size_cases[] = {
    {1023, "1023\n"},
    {1024, "1024 (1.0 KiB)\n"},
    {(1u << 20) - 1, "1048575 (1023.9 KiB)\n"},
    {(1u << 20) + (1u << 19), "1572864 (1.5 MiB)\n"},
    {uint64_t(3) << 30, "3221225472 (3.0 GiB)\n"},
};

class MibSizes : public Ar8xxxTest, public ::testing::WithParamInterface<size_case> {};

TEST_P(MibSizes, ByteCountersShowTheirSize)
{
    ar8327_up();
    ASSERT_EQ(set(switch_level::global, "ar8xxx_mib_poll_interval", 1000), 0);
    chip->live_counters[{3, TX_BYTE}] = uint32_t(GetParam().bytes);
    chip->live_counters[{3, TX_BYTE + 4}] = uint32_t(GetParam().bytes >> 32);
    std::string t = text(switch_level::port, "mib", 3);
    // The shown text ends in a newline, so "1023" followed by an unwanted size would not match.
    EXPECT_NE(t.find(std::string("TxByte      : ") + GetParam().shown), std::string::npos) << t;
}

INSTANTIATE_TEST_SUITE_P(Bytes, MibSizes, ::testing::ValuesIn(size_cases));

TEST_F(Ar8xxxTest, PollingCollectsEveryPortAndComesBack)
{
    ar8236_up();
    ASSERT_EQ(set(switch_level::global, "ar8xxx_mib_poll_interval", 100), 0);
    chip->live_counters[{0, 0x3c}] = 11;
    chip->live_counters[{5, 0x84}] = 22;
    // One capture per round serves all ports. The first round collects 11 and 22; the capture
    // clears the chip, so the second round adds nothing and the sums stay the same.
    for (int round = 1; round <= 2; round++) {
        (void)flush_delayed_work(&priv->mib_work);  // as if the interval had passed
        EXPECT_EQ(chip->captures, round);
        EXPECT_TRUE(delayed_work_pending(&priv->mib_work)) << "queued again";
    }
    switch_port_stats st = {};
    ASSERT_EQ(priv->dev.ops->port_stats_get(&priv->dev, 0, &st), 0);
    EXPECT_EQ(st.rx_bytes, 11u);
    ASSERT_EQ(priv->dev.ops->port_stats_get(&priv->dev, 5, &st), 0);
    EXPECT_EQ(st.tx_bytes, 22u);
}

TEST_F(Ar8xxxTest, ResetMibsZeroesTheSumsAndFlushesTheChip)
{
    ar8236_up();
    ASSERT_EQ(set(switch_level::global, "ar8xxx_mib_poll_interval", 1000), 0);
    chip->live_counters[{2, 0x84}] = 100;
    // This read moves the 100 into the driver's sum; without it the zero checked below would prove
    // nothing.
    ASSERT_NE(text(switch_level::port, "mib", 2), "No MIB data");
    EXPECT_EQ(set(switch_level::global, "reset_mibs", 0), 0);
    EXPECT_EQ(chip->flushes, 1);
    // Starting from nonzero fields shows that the zero was written by the call.
    switch_port_stats st = {1, 1};
    EXPECT_EQ(priv->dev.ops->port_stats_get(&priv->dev, 2, &st), 0);
    EXPECT_EQ(st.tx_bytes, 0u);
}

}  // namespace
