// The PHY core routines: the settings table's lookups, maximum speed, resolution of the
// negotiated link, read-modify-write, paged access and MMD access native and indirect, each
// checked against what the model bus saw and whether the bus lock was held.
#include "mdio_fixture.h"

#include <initializer_list>

using namespace varnu;
using namespace varnu::test;

namespace {

// Exercises the PHY core in two ways: table lookups on hand-built link mode masks, and register
// access through a fixture bus with one PHY per clause. set_bits clears a mask before filling it,
// so masks can be reused without leftovers. In the bus tests the model keeps register values,
// returns injected faults and logs accesses, and the log is emptied after preparation so that a
// comparison sees just the calls under test. It is compared as an exact sequence, so the order and
// number of bus operations matter.
void set_bits(u32* mask, std::initializer_list<int> bits)
{
    lm_zero(mask);
    for (int b : bits)
        lm_set(b, mask);
}

TEST(PhySettings, LookupExactAndNearest)
{
    link_mode_mask ten_hundred, gigabit, with_fast;
    // Bits 0 to 5 pair half and full duplex at 10, 100 and 1000 Mbps, the even bit being half.
    // Bits 47 and 12 are 2500 and 10000 full, so a request for 5000 falls between them and must
    // give 47.
    set_bits(ten_hundred, {0, 1, 2, 3});
    set_bits(gigabit, {0, 1, 2, 3, 4, 5});
    set_bits(with_fast, {3, 12, 47});
    struct {
        const char* what;
        const u32* mask;
        int speed;
        int duplex;
        bool exact;
        int bit;  // -1: none
    } cases[] = {
        {"exact hit", gigabit, 1000, PHY_DUPLEX_HALF, true, 4},
        {"exact miss", ten_hundred, 1000, PHY_DUPLEX_FULL, true, -1},
        {"10 half without bit 0", with_fast, 10, PHY_DUPLEX_HALF, true, -1},
        {"nearest below", ten_hundred, 1000, PHY_DUPLEX_FULL, false, 3},
        {"nearest at the speed, other duplex", gigabit, 1000, PHY_DUPLEX_UNKNOWN, false, 5},
        {"between two speeds", with_fast, 5000, PHY_DUPLEX_FULL, false, 47},
        {"slower than all: the slowest", with_fast, 10, PHY_DUPLEX_FULL, false, 3},
        {"empty mask", nullptr, 100, PHY_DUPLEX_FULL, false, -1},
    };
    link_mode_mask empty = {};
    for (auto& c : cases) {
        const phy_speed_entry* s = phy_lookup_setting(c.speed, c.duplex, c.mask ? c.mask : empty, c.exact);
        if (c.bit < 0) {
            EXPECT_EQ(s, nullptr) << c.what;
            continue;
        }
        ASSERT_NE(s, nullptr) << c.what;
        EXPECT_EQ(s->bit, c.bit) << c.what;
    }
    // Bits past the 69 link modes never match.
    link_mode_mask high = {0, 0, ~0u << 4};  // bit 68 and everything above
    EXPECT_EQ(phy_lookup_setting(1000, PHY_DUPLEX_FULL, high, false)->bit, 68);
    // Word 2 starts at bit 64, so a shift by 5 leaves bits 69 to 95. None has a table entry, and
    // even the nearest lookup must return null.
    high[2] = ~0u << 5;
    EXPECT_EQ(phy_lookup_setting(1000, PHY_DUPLEX_FULL, high, false), nullptr);
}

TEST(PhySettings, Texts)
{
    struct {
        int speed;
        const char* text;
    } speeds[] = {{10, "10Mbps"},       {2500, "2.5Gbps"}, {14000, "14Gbps"},
                  {200000, "200Gbps"},  {-1, "Unknown"},   {12345, "Unsupported (update phy-core)"}};
    for (auto& c : speeds)
        EXPECT_STREQ(phy_speed_to_str(c.speed), c.text) << c.speed;
    EXPECT_STREQ(phy_duplex_to_str(0), "Half");
    EXPECT_STREQ(phy_duplex_to_str(1), "Full");
    EXPECT_STREQ(phy_duplex_to_str(0xff), "Unknown");
    EXPECT_STREQ(phy_duplex_to_str(2), "Unsupported (update phy-core)");
}

class PhyCoreTest : public MdioTest {
protected:
    phy_device* phy = nullptr;   // Clause 22 at address 1
    phy_device* c45 = nullptr;   // Clause 45 at address 2

    void SetUp() override
    {
        MdioTest::SetUp();
        model.add_c22(1, 0x001cc912);
        model.add_c45(2, (1u << 1) | (1u << 7), 0x03a29410);
        // With every address skipped, mdiobus_add creates no PHY, so the calls below decide what
        // exists. mdiobus_scan also registers the device it finds, while get_phy_device leaves
        // that to the caller.
        bus->skip_mask = ~0u;
        ASSERT_EQ(mdiobus_add(bus), 0);
        phy = mdiobus_scan(bus, 1);
        ASSERT_FALSE(IS_ERR(phy));
        c45 = get_phy_device(bus, 2, true);
        ASSERT_FALSE(IS_ERR(c45));
        ASSERT_EQ(phy_device_register(c45), 0);
        model.log.clear();
    }
    using access = mdio_model::access;
    // Expected log entry for a read. Its value is 0 whatever the register returned, so the data is
    // checked through the call's result; the last field demands that the bus lock was held.
    static access rd(int addr, u32 reg) { return {false, addr, reg, 0, true}; }
    static access wr(int addr, u32 reg, u16 v) { return {true, addr, reg, v, true}; }
};

TEST_F(PhyCoreTest, MaxSpeedTrimsSupportedAndKeepsAdvertisedPause)
{
    set_bits(phy->supported, {0, 1, 2, 3, 4, 5, 6, 12, 17, 41, 47, 67, 68});
    // Bit 13 is missing from supported, so finding it in advertising afterwards proves it was
    // carried over. The rest of advertising is rebuilt from the trimmed supported mask, where bit
    // 6 stays because it names no speed.
    set_bits(phy->advertising, {13});
    EXPECT_EQ(phy_set_max_speed(phy, 100), 0);
    link_mode_mask want;
    set_bits(want, {0, 1, 2, 3, 6, 67});
    EXPECT_TRUE(lm_equal(phy->supported, want));
    set_bits(want, {0, 1, 2, 3, 6, 13, 67});
    EXPECT_TRUE(lm_equal(phy->advertising, want));

    // At or above the fastest entry nothing goes.
    set_bits(phy->supported, {12, 66});
    EXPECT_EQ(phy_set_max_speed(phy, 200000), 0);
    EXPECT_TRUE(lm_test(66, phy->supported));
}

TEST_F(PhyCoreTest, ResolutionTakesTheFastestCommonModeAndPauseOnlyInFullDuplex)
{
    set_bits(phy->advertising, {0, 1, 2, 3, 4, 5});
    // Common bits are 1, 2 and 4. The fastest is 4, 1000 half, so the partner's pause bits 13 and
    // 14 have no effect. Only bit 1 is full duplex, which makes it the lowest common full mode.
    set_bits(phy->partner_adv, {1, 2, 4, 13, 14});
    phy_resolve_aneg_linkmode(phy);
    EXPECT_EQ(phy->speed, 1000);
    EXPECT_EQ(phy->duplex, PHY_DUPLEX_HALF);
    EXPECT_EQ(phy->pause, 0);  // half duplex keeps them
    EXPECT_EQ(phy->asym_pause, 0);
    EXPECT_EQ(phy_lowest_common_full(phy)->bit, 1);

    // The only common bit is 3, 100 full. The local side advertises no pause bits, so the two
    // flags report just what the partner offers: 13 present, 14 absent.
    set_bits(phy->partner_adv, {3, 13});
    phy_resolve_aneg_linkmode(phy);
    EXPECT_EQ(phy->speed, 100);
    EXPECT_EQ(phy->duplex, PHY_DUPLEX_FULL);
    EXPECT_EQ(phy->pause, 1);
    EXPECT_EQ(phy->asym_pause, 0);

    // Nothing in common: speed and duplex stay.
    set_bits(phy->partner_adv, {12});
    phy_resolve_aneg_linkmode(phy);
    EXPECT_EQ(phy->speed, 100);
    EXPECT_EQ(phy_lowest_common_full(phy), nullptr);
}

TEST_F(PhyCoreTest, ModifyWritesOnlyAChange)
{
    mdiobus_write(bus, 1, 0, 0x1140);
    model.log.clear();
    // The mask is cleared first and the set bits are added after: 0x1140 without 0x0040, plus
    // 0x0040, is 0x1140 again, so there is a read and no write.
    EXPECT_EQ(phy_modify_changed(phy, 0, 0x0040, 0x0040), 0);
    EXPECT_EQ(model.log, (std::vector<access>{rd(1, 0)}));
    model.log.clear();
    // 0x1140 without 0x1000 is 0x0140, and adding 0x0200 gives 0x0340. The changed variant returns
    // 1 for a write; plain phy_modify below returns 0 even though it writes 0x8340.
    EXPECT_EQ(phy_modify_changed(phy, 0, 0x1000, 0x0200), 1);
    EXPECT_EQ(model.log, (std::vector<access>{rd(1, 0), wr(1, 0, 0x0340)}));
    EXPECT_EQ(phy_modify(phy, 0, 0, 0x8000), 0);
    EXPECT_EQ(model.reg(1, 0), 0x8340);

    model.faults[{1, 4}] = -EIO;
    EXPECT_EQ(phy_modify(phy, 4, 0, 1), -EIO);
    model.faults.clear();
    model.faults[{1, 0}] = -ETIMEDOUT;
    // The read fails before a new value exists, so its error is returned as it is, and the lock
    // must be free again on this path.
    EXPECT_EQ(phy_modify_changed(phy, 0, 0, 1), -ETIMEDOUT);
    EXPECT_FALSE(mutex_is_locked(&bus->mdio_lock));
}

TEST_F(PhyCoreTest, IndirectMmdAccessOnClause22UnderOneLockHold)
{
    model.phys[1]->c45 = false;
    model.set_mmd(1, 7, 0x3c, 0x0006);
    EXPECT_EQ(phy_read_mmd(phy, 7, 0x3c), 0x0006);
    // Register 13 takes the MMD number and register 14 the address inside it; 0x4007 then switches
    // register 14 to data for MMD 7. The steps share state in the PHY, so another access in
    // between could hit the wrong register, hence one lock hold.
    EXPECT_EQ(model.log, (std::vector<access>{wr(1, 13, 7), wr(1, 14, 0x3c), wr(1, 13, 0x4007), rd(1, 14)}));

    model.log.clear();
    EXPECT_EQ(phy_modify_mmd_changed(phy, 7, 0x3c, 0x0002, 0x0001), 1);
    EXPECT_EQ((model.phys[1]->mmd[{7, 0x3c}]), 0x0005);
    EXPECT_EQ(model.log.size(), 8u);  // the read sequence, then the write sequence
    EXPECT_EQ(model.log.back(), wr(1, 14, 0x0005));
    model.log.clear();
    EXPECT_EQ(phy_modify_mmd(phy, 7, 0x3c, 0, 0x0004), 0);
    EXPECT_EQ(model.log.size(), 4u);  // unchanged: no write sequence

    // A failing indirect write is not reported, as the protocol has no way to tell.
    model.faults[{1, 14}] = -EIO;
    EXPECT_EQ(phy_write_mmd(phy, 3, 1, 7), 0);
    EXPECT_FALSE(mutex_is_locked(&bus->mdio_lock));
}

TEST_F(PhyCoreTest, NativeMmdAccessOnClause45AndArgumentChecks)
{
    model.set_mmd(2, 1, 0x0007, 0x0009);
    EXPECT_EQ(phy_read_mmd(c45, 1, 7), 0x0009);
    // MMD and register travel in one combined number, so native access needs a single bus
    // operation against four for the indirect way.
    EXPECT_EQ(model.log, (std::vector<access>{rd(2, c45_regnum(1, 7))}));
    EXPECT_EQ(phy_write_mmd(c45, 7, 0x10, 0x1e1), 0);
    EXPECT_EQ((model.phys[2]->mmd[{7, 0x10}]), 0x1e1);
    model.faults[{2, c45_regnum(7, 0x10)}] = -EIO;
    EXPECT_EQ(phy_write_mmd(c45, 7, 0x10, 1), -EIO);

    model.log.clear();
    // Out of range arguments are refused before the bus is touched: MMD 33, or a register number
    // above 16 bits such as 0x10000.
    EXPECT_EQ(phy_read_mmd(c45, 33, 0), -EINVAL);
    EXPECT_EQ(phy_read_mmd(c45, 1, 0x10000), -EINVAL);
    EXPECT_EQ(phy_write_mmd(phy, 33, 0, 0), -EINVAL);
    EXPECT_TRUE(model.log.empty());
}

// A driver with vendor pages in register 0x1f and its own MMD access.
int page_writes;
// The page operations run while the caller holds the bus lock, so they use the __ accessors.
// page_writes is a global because lambdas turned into function pointers cannot capture.
phy_driver paged_driver()
{
    phy_driver d{};
    d.page_read = [](phy_device* p) { return __phy_reg_read(p, 0x1f); };
    d.page_write = [](phy_device* p, int page) {
        page_writes++;
        return __phy_reg_write(p, 0x1f, u16(page));
    };
    d.mmd_read = [](phy_device*, int devad, u16 reg) { return devad * 0x100 + reg; };
    return d;
}

TEST_F(PhyCoreTest, PagedAccessSelectsAccessesAndRestores)
{
    phy_driver drv = paged_driver();
    phy->drv = &drv;
    model.phys[1]->regs[0x1f] = 0;
    model.phys[1]->regs[0x10] = 0x00aa;

    // Another page: selected, accessed, restored.
    page_writes = 0;
    EXPECT_EQ(phy_read_paged(phy, 0xa43, 0x10), 0x00aa);
    EXPECT_EQ(model.log, (std::vector<access>{rd(1, 0x1f), wr(1, 0x1f, 0xa43), rd(1, 0x10), wr(1, 0x1f, 0)}));
    EXPECT_EQ(page_writes, 2);

    // Already on the page: no select write, but the restore write still happens.
    model.phys[1]->regs[0x1f] = 0xa43;
    model.log.clear();
    EXPECT_EQ(phy_write_paged(phy, 0xa43, 0x11, 0x5), 0);
    EXPECT_EQ(model.log, (std::vector<access>{rd(1, 0x1f), wr(1, 0x11, 5), wr(1, 0x1f, 0xa43)}));

    // Register 0x11 holds 5 from the write above. Clearing 4 leaves 1, a change; repeating it
    // changes nothing; adding 8 gives 9.
    EXPECT_EQ(phy_modify_paged_changed(phy, 0xa43, 0x11, 0x4, 0), 1);
    EXPECT_EQ(phy_modify_paged_changed(phy, 0xa43, 0x11, 0x4, 0), 0);
    EXPECT_EQ(phy_modify_paged(phy, 0xa43, 0x11, 0, 0x8), 0);
    EXPECT_EQ(model.reg(1, 0x11), 0x9);

    // A failed page read: no access, the error comes back and the lock is released.
    model.faults[{1, 0x1f}] = -ETIMEDOUT;
    model.log.clear();
    EXPECT_EQ(phy_read_paged(phy, 1, 0x10), -ETIMEDOUT);
    EXPECT_EQ(model.log.size(), 1u);
    EXPECT_FALSE(mutex_is_locked(&bus->mdio_lock));

    // The driver's MMD operation replaces the bus access altogether.
    model.log.clear();
    EXPECT_EQ(phy_read_mmd(phy, 3, 0x14), 0x314);
    EXPECT_TRUE(model.log.empty());
    // drv is a local variable, so the PHY must drop the pointer before it dangles in tear-down.
    phy->drv = nullptr;
}

TEST_F(PhyCoreTest, RestorePageKeepsTheFirstError)
{
    phy_driver drv = paged_driver();
    phy->drv = &drv;
    // An error from an earlier step outlives a later one: -ETIMEDOUT stays when restoring also
    // fails, and a negative oldpage, here -EBUSY, comes back although the result is 0.
    struct {
        const char* what;
        int oldpage;
        int result;
        bool restore_fails;
        int expect;
    } cases[] = {
        {"result kept", 3, 0x1234, false, 0x1234},
        {"restore error replaces success", 3, 0x1234, true, -EIO},
        {"earlier error wins", 3, -ETIMEDOUT, true, -ETIMEDOUT},
        {"selection error", -EBUSY, 0, false, -EBUSY},
    };
    for (auto& c : cases) {
        model.faults.clear();
        if (c.restore_fails)
            model.faults[{1, 0x1f}] = -EIO;
        // phy_restore_page ends the locked section, so it must be entered with the lock held; the
        // check after it confirms the release in the error rows too.
        phy_bus_lock(phy);
        EXPECT_EQ(phy_restore_page(phy, c.oldpage, c.result), c.expect) << c.what;
        EXPECT_FALSE(mutex_is_locked(&bus->mdio_lock)) << c.what;
    }
    phy->drv = nullptr;
}

}  // namespace
