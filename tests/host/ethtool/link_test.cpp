// Link settings on simeth and on a recording driver: the legacy record both ways (speed split
// across two halves, high modes dropped, obsolete fields refused), the current record's word
// count handshake, and the cleaning of mask bits past the last link mode.
#include "ethtool_fixture.h"

namespace varnu::ethtooltest {

namespace {

// Remembers what it was given and answers with what the case put in `have`.
struct link_driver {
    // The callbacks carry no context pointer, so the answer, the recorded request and the call
    // count are static and shared by the cases of LinkTest.
    static inline ethtool_link_settings_record have{};
    static inline ethtool_link_settings_record got{};
    // Counting calls lets a case show that a request was refused before the driver saw it.
    static inline int applies = 0;
    // Hands over the whole record, mask bits past mode 68 included, so the cleaning that the cases
    // check must happen in the caller.
    static int query(net_device*, ethtool_link_settings_record* ls)
    {
        *ls = have;
        return 0;
    }
    static int apply(net_device*, const ethtool_link_settings_record* ls)
    {
        applies++;
        got = *ls;
        return 0;
    }
};

class LinkTest : public EthtoolTest {
protected:
    net_device* dev = nullptr;
    void SetUp() override
    {
        EthtoolTest::SetUp();
        // Statics outlive a test, so without this reset a case would see the previous one's record
        // and call count.
        link_driver::have = {};
        link_driver::got = {};
        link_driver::applies = 0;
        eops.query_link_settings = link_driver::query;
        eops.apply_link_settings = link_driver::apply;
        dev = tdev();
    }
    void TearDown() override
    {
        // The device is dropped first, while the base fixture it was made from still stands.
        drop(dev);
        EthtoolTest::TearDown();
    }
};

TEST_F(LinkTest, LegacySpeedTravelsInTwoHalves)
{
    // The low half is the speed modulo 65536: 100000 = 1 * 65536 + 34464. The last row fills both
    // halves, so it shows that neither is sign-extended or clipped.
    struct {
        u32 speed;
        u16 low, high;
    } cases[] = {{10000, 10000, 0}, {100000, 34464, 1}, {0xffffffff, 0xffff, 0xffff}};
    for (auto& c : cases) {
        link_driver::have.base.speed = c.speed;
        ethtool_legacy_settings_rec legacy{};
        legacy.cmd = ETHTOOL_GET_LEGACY_SETTINGS;
        ASSERT_EQ(ethtool(dev, &legacy), 0);
        EXPECT_EQ(legacy.speed, c.low) << c.speed;
        EXPECT_EQ(legacy.speed_high, c.high) << c.speed;

        // The record just read goes back as it is, so the two halves must join to the starting
        // speed, e.g. (1 << 16) | 34464 = 100000.
        legacy.cmd = ETHTOOL_SET_LEGACY_SETTINGS;
        ASSERT_EQ(ethtool(dev, &legacy), 0);
        EXPECT_EQ(link_driver::got.base.speed, c.speed);
        // The legacy record has no word count, so this value must be filled in during the
        // conversion.
        EXPECT_EQ(link_driver::got.base.mask_words, ETHTOOL_LINK_MODE_WORDS);
    }
}

TEST_F(LinkTest, LegacyRecordsCarryOnlyTheFirstMaskWord)
{
    ethtool_link_settings_record& h = link_driver::have;
    // 0x68 is bits 3, 5 and 6. A mode's bit is word * 32 + bit, so bit 8 of word 1 is mode 40 and
    // bit 4 of word 2 is mode 68.
    h.supported[0] = 0x68;
    h.supported[1] = 0x100;  // mode 40
    h.advertising[0] = 0x28;
    h.partner_advertising[2] = 0x10;  // mode 68
    h.base.duplex = 1;
    h.base.port = 3;
    h.base.phy_addr = 7;
    h.base.autoneg = 1;
    h.base.transceiver = 1;
    h.base.mdix_state = 2;
    ethtool_legacy_settings_rec legacy{};
    legacy.cmd = ETHTOOL_GET_LEGACY_SETTINGS;
    ASSERT_EQ(ethtool(dev, &legacy), 0) << "modes past bit 31 are left out, not refused";
    EXPECT_EQ(legacy.supported, 0x68u);
    EXPECT_EQ(legacy.advertising, 0x28u);
    // The partner's single mode is 68, outside the first word, so nothing of it is left here.
    EXPECT_EQ(legacy.partner_advertising, 0u);
    EXPECT_EQ(legacy.duplex, 1);
    EXPECT_EQ(legacy.port, 3);
    EXPECT_EQ(legacy.phy_addr, 7);
    EXPECT_EQ(legacy.transceiver, 1);
    EXPECT_EQ(legacy.mdix_state, 2);
    EXPECT_EQ(legacy.obsolete_tx_packets, 0u);

    legacy.cmd = ETHTOOL_SET_LEGACY_SETTINGS;
    ASSERT_EQ(ethtool(dev, &legacy), 0);
    EXPECT_EQ(link_driver::got.supported[0], 0x68u);
    EXPECT_EQ(link_driver::got.supported[1], 0u);
    EXPECT_EQ(link_driver::got.base.transceiver, 0) << "the transceiver is not carried over";
    EXPECT_EQ(link_driver::got.base.port, 3);

    // Each pass spoils one obsolete field of a fresh copy of the good record. The call count stays
    // at 1, from the accepted set above.
    for (int field = 0; field < 2; field++) {
        ethtool_legacy_settings_rec old = legacy;
        (field ? old.obsolete_rx_packets : old.obsolete_tx_packets) = 1;
        EXPECT_EQ(ethtool(dev, &old), -EINVAL);
    }
    EXPECT_EQ(link_driver::applies, 1);

    // Left uninitialised, so the zeros expected in words 1 and 2 must have been written by the
    // conversion.
    u32 mask[3];
    ethtool_convert_legacy_u32_to_link_mode(mask, 0x80000001);
    EXPECT_EQ(mask[0], 0x80000001u);
    EXPECT_EQ(mask[1] | mask[2], 0u);
    // The result tells whether the mask fits in 32 bits. 0xffffffe0 in word 2 is modes 69 to 95,
    // which are ignored, while 0x10 is mode 68, a real mode that is lost. The low word is 5 in
    // both masks.
    u32 word = 0;
    const u32 low[3] = {5, 0, 0xffffffe0};  // bits past 68 do not count
    EXPECT_TRUE(ethtool_convert_link_mode_to_legacy_u32(&word, low));
    const u32 high[3] = {5, 0, 0x10};
    EXPECT_FALSE(ethtool_convert_link_mode_to_legacy_u32(&word, high));
    EXPECT_EQ(word, 5u);
}

// The three masks follow the head without a gap, three words each: supported at masks[0],
// advertising at masks[3], partner advertising at masks[6].
struct link_user {
    ethtool_link_settings_head head;
    u32 masks[9];
};
static_assert(sizeof(link_user) == 84);

TEST_F(LinkTest, TheWordCountHandshakeAnswersWithMinusThree)
{
    // The word count starts at 0, which does not match the kernel's, so the reply is the negated
    // count it wants and no link data.
    link_user u{};
    memset(u.masks, 0x5a, sizeof(u.masks));
    u.head.cmd = ETHTOOL_GET_LINK_SETTINGS;
    u.head.speed = 77;
    ASSERT_EQ(ethtool(dev, &u), 0);
    EXPECT_EQ(u.head.mask_words, -3);
    EXPECT_EQ(u.head.speed, 0u) << "the head is zeroed";
    EXPECT_EQ(u.masks[0], 0x5a5a5a5au) << "the masks area is untouched";

    link_driver::have.base.speed = 2500;
    link_driver::have.supported[2] = 0xffffffff;
    link_driver::have.advertising[1] = 0x8;
    // The second half of the handshake: the count is sent back as a positive 3, and now the
    // driver's answer is copied out.
    u.head.mask_words = 3;
    ASSERT_EQ(ethtool(dev, &u), 0);
    EXPECT_EQ(u.head.cmd, u32(ETHTOOL_GET_LINK_SETTINGS));
    EXPECT_EQ(u.head.speed, 2500u);
    // The driver set 32 bits in this word; 0x1f keeps bits 0 to 4, modes 64 to 68.
    EXPECT_EQ(u.masks[2], 0x1fu) << "only modes up to 68";
    // Word 1 of advertising, at 3 + 1.
    EXPECT_EQ(u.masks[4], 0x8u);
}

TEST_F(LinkTest, SetLinkSettingsNeedsThreeWordsAndCleansTheMasks)
{
    link_user u{};
    u.head.cmd = ETHTOOL_SET_LINK_SETTINGS;
    u.head.mask_words = 2;
    EXPECT_EQ(ethtool(dev, &u), -EINVAL);
    EXPECT_EQ(link_driver::applies, 0) << "refused before the driver";
    u.head.mask_words = 3;
    u.head.speed = 1000;
    for (u32& w : u.masks)
        w = 0xffffffff;
    ASSERT_EQ(ethtool(dev, &u), 0);
    EXPECT_EQ(link_driver::got.base.speed, 1000u);
    EXPECT_EQ(link_driver::got.supported[1], 0xffffffffu);
    for (const u32* m : {link_driver::got.supported, link_driver::got.advertising, link_driver::got.partner_advertising})
        EXPECT_EQ(m[2], 0x1fu) << "bits 69 to 95 cleared";
    {
        // The fault covers the last mask word alone, so the copy of the masks must be checked to
        // its end.
        host::fault_window f(&u.masks[8], 4);
        EXPECT_EQ(ethtool(dev, &u), -EFAULT);
    }
}

TEST_F(EthtoolTest, SimethSettingsGoBothWaysAndRefuseModesItLacks)
{
    // The helper is called directly here, so the test takes the rtnl lock around it itself.
    rtnl_lock();
    ethtool_link_settings_record ls;
    ASSERT_EQ(__ethtool_get_link_ksettings(sim_a, &ls), 0);
    rtnl_unlock();
    EXPECT_EQ(ls.base.speed, 1000u);
    EXPECT_EQ(ls.supported[1], 1u << 8) << "the 40 Gb/s mode";

    ethtool_legacy_settings_rec legacy{};
    legacy.cmd = ETHTOOL_GET_LEGACY_SETTINGS;
    ASSERT_EQ(ethtool(sim_a, &legacy), 0);
    EXPECT_EQ(legacy.supported, (1u << 3) | (1u << 5) | (1u << 6));
    legacy.cmd = ETHTOOL_SET_LEGACY_SETTINGS;
    // speed_high is still 0 from the read at 1000, so the low half alone gives 100.
    legacy.speed = 100;
    legacy.advertising = 1u << 3;
    ASSERT_EQ(ethtool(sim_a, &legacy), 0);
    link_user u{};
    u.head.cmd = ETHTOOL_GET_LINK_SETTINGS;
    u.head.mask_words = 3;
    ASSERT_EQ(ethtool(sim_a, &u), 0);
    EXPECT_EQ(u.head.speed, 100u);
    EXPECT_EQ(u.masks[3], 1u << 3) << "advertising from the legacy record";
    EXPECT_EQ(u.masks[4], 0u) << "the legacy record has no high modes to advertise";

    // Bit 1 is not among the supported bits 3, 5 and 6, so the driver refuses the set.
    legacy.advertising = 1u << 1;  // not supported
    EXPECT_EQ(ethtool(sim_a, &legacy), -EINVAL);
    net_device* lo = init_net.loopback_dev;
    EXPECT_EQ(ethtool(lo, &legacy), -EOPNOTSUPP) << "lo has no link settings";
}

}  // namespace

}  // namespace varnu::ethtooltest
