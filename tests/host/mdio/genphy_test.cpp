// The generic Clause-22, Clause-37 and Clause-45 operations against the register model: link
// and status reading with the latched-low link bit, partner abilities and their resolution,
// advertisement writes with change detection and the restart they cause, forced modes, soft
// reset polling in virtual time, and the generic drivers' registration.
#include "mdio_fixture.h"

#include <varnu/jiffies.h>

using namespace varnu;
using namespace varnu::test;

namespace {

std::vector<int> bits_of(const u32* mask)
{
    std::vector<int> v;
    for (int b = 0; b < ETHTOOL_LINK_MODE_BITS; b++)
        if (lm_test(b, mask))
            v.push_back(b);
    return v;
}

// A gigabit Clause-22 PHY at address 1, its abilities read and all of them advertised.
class GenphyTest : public MdioTest {
protected:
    phy_device* p = nullptr;
    mdio_model_phy* m = nullptr;

    void SetUp() override
    {
        MdioTest::SetUp();
        static bool features;
        if (!features) {
            phy_features_build();
            features = true;
        }
        m = &model.add_c22(1, 0x00112233);
        m->restart_self_clears = true;
        m->regs[C22_CONTROL] = CTL_ANEG_ENABLE;
        m->regs[C22_STATUS] = 0x7800 | C22_ST_EXT_STATUS | C22_ST_ANEG_ABLE;
        m->regs[C22_EXT_STATUS] = C22_XST_1000T_FULL | C22_XST_1000T_HALF;
        ASSERT_EQ(mdiobus_add(bus), 0);
        p = mdiobus_get_phy(bus, 1);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(genphy_read_abilities(p), 0);
        lm_copy(p->advertising, p->supported);
        p->gigabit = 1;
    }
    size_t reads_of(uint32_t reg) const
    {
        size_t n = 0;
        for (const auto& a : model.log)
            n += !a.write && a.addr == 1 && a.regnum == reg;
        return n;
    }
    size_t writes() const
    {
        size_t n = 0;
        for (const auto& a : model.log)
            n += a.write;
        return n;
    }
};

// What the partner offers (registers 5 and 10) and what the status read makes of it.
TEST_F(GenphyTest, ReadStatusResolvesThePartnersAbilities)
{
    struct row {
        const char* what;
        u16 ctl, lpa, stat1000;
        bool aneg_done;
        int speed, duplex, pause, asym;
        std::vector<int> partner;
    } rows[] = {
        {"100 full with pause", CTL_ANEG_ENABLE, ADV_100FULL | ADV_100HALF | ADV_PAUSE | LPA_ACK, 0, true, 100,
         PHY_DUPLEX_FULL, 1, 0, {2, 3, 6, 13}},
        {"1000 full from register 10", CTL_ANEG_ENABLE, ADV_10FULL | ADV_ASYM_PAUSE, STAT1000_PARTNER_FULL, true,
         1000, PHY_DUPLEX_FULL, 0, 1, {1, 5, 14}},
        {"only 10 half: no pause resolved", CTL_ANEG_ENABLE, ADV_10HALF | ADV_PAUSE, 0, true, 10, PHY_DUPLEX_HALF, 0,
         0, {0, 13}},
        {"not complete: nothing known", CTL_ANEG_ENABLE, ADV_100FULL, STAT1000_PARTNER_FULL, false,
         PHY_SPEED_UNKNOWN, PHY_DUPLEX_UNKNOWN, 0, 0, {}},
        {"forced 100 full", CTL_SPEED100 | CTL_FULL_DUPLEX, ADV_10HALF, 0, false, 100, PHY_DUPLEX_FULL, 0, 0, {}},
        {"forced 1000 half", CTL_SPEED1000, 0, 0, false, 1000, PHY_DUPLEX_HALF, 0, 0, {}},
        {"forced 10 half", 0, 0, 0, false, 10, PHY_DUPLEX_HALF, 0, 0, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        m->regs[C22_CONTROL] = r.ctl;
        m->regs[C22_LPA] = r.lpa;
        m->regs[C22_STAT1000] = r.stat1000;
        model.set_link(1, true);
        model.set_aneg_done(1, r.aneg_done);
        p->autoneg = (r.ctl & CTL_ANEG_ENABLE) != 0;
        p->link = 0;
        p->speed = 12345;
        p->duplex = 77;
        // Bits left from an earlier resolution must not survive an incomplete one.
        lm_zero(p->partner_adv);
        for (int b : {0, 1, 2, 3, 4, 5, 6, 13, 14})
            lm_set(b, p->partner_adv);
        ASSERT_EQ(genphy_read_status(p), 0);
        EXPECT_EQ(p->link, r.aneg_done || !p->autoneg);
        EXPECT_EQ(p->speed, r.speed);
        EXPECT_EQ(p->duplex, r.duplex);
        EXPECT_EQ(p->pause, r.pause);
        EXPECT_EQ(p->asym_pause, r.asym);
        EXPECT_EQ(bits_of(p->partner_adv), r.partner);
    }
}

TEST_F(GenphyTest, LinkIsDownWhileAutonegotiationRestartsOrIsIncomplete)
{
    model.set_link(1, true);
    model.set_aneg_done(1, true);
    m->regs[C22_CONTROL] = CTL_ANEG_ENABLE | CTL_ANEG_RESTART;  // as the PHY reads mid-restart
    p->link = 1;
    p->aneg_complete = 1;
    model.log.clear();
    ASSERT_EQ(genphy_update_link(p), 0);
    EXPECT_FALSE(p->link);
    EXPECT_FALSE(p->aneg_complete);
    EXPECT_EQ(reads_of(C22_STATUS), 0u);

    m->regs[C22_CONTROL] = CTL_ANEG_ENABLE;
    model.set_aneg_done(1, false);
    ASSERT_EQ(genphy_update_link(p), 0);
    EXPECT_FALSE(p->link) << "link bit set but autonegotiation not complete";
}

// The link bit is latched low: the reads it takes and what each case reports.
TEST_F(GenphyTest, LatchedLinkDropIsSeenWhenPolledAndSkippedOtherwise)
{
    struct row {
        const char* what;
        int irq;
        bool was_up;
        bool dropped_since;  // a drop latched since the last read, link back up now
        bool link;
        size_t reads;
    } rows[] = {
        {"polled, up: one read shows the drop", PHY_IRQ_POLLED, true, true, false, 1},
        {"polled, up, no drop: one read", PHY_IRQ_POLLED, true, false, true, 1},
        {"polled, down: the stale latch is read past", PHY_IRQ_POLLED, false, true, true, 2},
        {"interrupt, up: the stale latch is read past", 37, true, true, true, 2},
        {"interrupt, first read shows link: one read", 37, true, false, true, 1},
    };
    model.set_aneg_done(1, true);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        model.set_link(1, true);
        m->c22_link_dropped = r.dropped_since;
        p->irq = r.irq;
        p->link = r.was_up;
        model.log.clear();
        ASSERT_EQ(genphy_update_link(p), 0);
        EXPECT_EQ(p->link, r.link);
        EXPECT_EQ(reads_of(C22_STATUS), r.reads);
    }
}

TEST_F(GenphyTest, MasterSlaveFaultFailsWithNoLink)
{
    struct row {
        u16 ctl1000;
        const char* message;
    } rows[] = {
        {CTL1000_MANUAL_MASTER, "Master/Slave resolution failed, maybe conflicting manual settings?"},
        {0, "Master/Slave resolution failed\n"},
    };
    for (const row& r : rows) {
        test_log.clear();
        m->regs[C22_STAT1000] = STAT1000_MS_FAULT | STAT1000_PARTNER_FULL;
        m->regs[C22_CTRL1000] = r.ctl1000;
        p->aneg_complete = 1;
        EXPECT_EQ(genphy_read_lpa(p), -ENOLINK);
        EXPECT_TRUE(logged(r.message)) << test_log;
        EXPECT_FALSE(lm_test(LM_1000T_FULL, p->partner_adv));
    }
}

TEST_F(GenphyTest, ReadErrorsPassThrough)
{
    model.set_aneg_done(1, true);
    model.set_link(1, true);
    for (uint32_t reg : {C22_CONTROL, C22_STATUS, C22_STAT1000, C22_LPA}) {
        SCOPED_TRACE(reg);
        model.faults = {{{1, reg}, -ETIMEDOUT}};
        p->link = 0;
        EXPECT_EQ(genphy_read_status(p), -ETIMEDOUT);
    }
}

// The advertisement written from the bitmap, and when autonegotiation restarts.
TEST_F(GenphyTest, ConfigAnegWritesAdvertisementAndRestartsOnlyOnChange)
{
    // advertising: 10 full, 100 full, 1000 full, pause; 100BASE-T4 set in the register is
    // cleared (nothing advertises it).
    lm_zero(p->advertising);
    for (int b : {LM_10T_FULL, LM_100TX_FULL, LM_1000T_FULL, LM_PAUSE})
        lm_set(b, p->advertising);
    lm_clear(LM_PAUSE, p->supported);  // not supported: masked out of advertising
    m->regs[C22_ADVERTISE] = ADV_100T4 | 0x0001;  // the selector field is kept
    ASSERT_EQ(__genphy_config_aneg(p, false), 0);
    EXPECT_EQ(model.reg(1, C22_ADVERTISE), ADV_10FULL | ADV_100FULL | 0x0001);
    EXPECT_EQ(model.reg(1, C22_CTRL1000), CTL1000_ADV_FULL);
    EXPECT_FALSE(lm_test(LM_PAUSE, p->advertising));
    EXPECT_EQ(m->restarts, 1);
    EXPECT_EQ(model.reg(1, C22_CONTROL) & (CTL_ANEG_ENABLE | CTL_ISOLATE), CTL_ANEG_ENABLE);

    struct row {
        const char* what;
        u16 ctl;
        bool changed;
        int restarts;
    } rows[] = {
        {"same values, enabled, not isolated", CTL_ANEG_ENABLE, false, 0},
        {"same values, isolated", CTL_ANEG_ENABLE | CTL_ISOLATE, false, 1},
        {"same values, autonegotiation off", 0, false, 1},
        {"caller says changed", CTL_ANEG_ENABLE, true, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        m->regs[C22_CONTROL] = r.ctl;
        m->restarts = 0;
        ASSERT_EQ(__genphy_config_aneg(p, r.changed), 0);
        EXPECT_EQ(m->restarts, r.restarts);
        if (r.restarts)
            EXPECT_EQ(model.reg(1, C22_CONTROL) & CTL_ISOLATE, 0);
    }
}

TEST_F(GenphyTest, ConfigAnegSkipsGigabitWithoutExtendedStatusAndCountsEeeChanges)
{
    m->regs[C22_STATUS] = 0x7800 | C22_ST_ANEG_ABLE;
    m->regs[C22_CTRL1000] = 0x00ff;
    m->regs[C22_ADVERTISE] = linkmode_to_c28_adv(p->advertising);
    m->regs[C22_CONTROL] = CTL_ANEG_ENABLE;
    ASSERT_EQ(__genphy_config_aneg(p, false), 0);
    EXPECT_EQ(model.reg(1, C22_CTRL1000), 0x00ff);
    EXPECT_EQ(m->restarts, 0);

    // A broken EEE mode still advertised in 7.60 (reached through registers 13/14) is
    // cleared, and that change alone restarts autonegotiation.
    model.set_mmd(1, MMD_AN, AN_EEE_ADV, EEE_ADV_1000T | EEE_ADV_100TX);
    p->eee_broken = EEE_ADV_1000T;
    ASSERT_EQ(__genphy_config_aneg(p, false), 0);
    EXPECT_EQ(model.mmd_reg(1, MMD_AN, AN_EEE_ADV), EEE_ADV_100TX);
    EXPECT_EQ(m->restarts, 1);
    EXPECT_EQ(genphy_config_eee_advert(p), 0) << "already clear";
}

TEST_F(GenphyTest, SetupForcedReplacesAllButLoopbackPowerDownAndIsolate)
{
    struct row {
        int speed, duplex;
        u16 before, after;
    } rows[] = {
        {1000, PHY_DUPLEX_FULL, CTL_LOOPBACK | CTL_ANEG_ENABLE | CTL_SPEED100, CTL_LOOPBACK | CTL_SPEED1000 | CTL_FULL_DUPLEX},
        {100, PHY_DUPLEX_HALF, CTL_POWER_DOWN | CTL_ISOLATE | CTL_FULL_DUPLEX, CTL_POWER_DOWN | CTL_ISOLATE | CTL_SPEED100},
        {10, PHY_DUPLEX_FULL, CTL_ANEG_ENABLE | CTL_SPEED1000 | 0x0001, CTL_FULL_DUPLEX},
    };
    for (const row& r : rows) {
        m->regs[C22_CONTROL] = r.before;
        p->speed = r.speed;
        p->duplex = r.duplex;
        p->pause = p->asym_pause = 1;
        ASSERT_EQ(genphy_setup_forced(p), 0);
        EXPECT_EQ(model.reg(1, C22_CONTROL), r.after) << r.speed;
        EXPECT_EQ(p->pause + p->asym_pause, 0);
    }
    // With autonegotiation off the configuration is the forced setup.
    p->autoneg = 0;
    p->speed = 100;
    p->duplex = PHY_DUPLEX_FULL;
    m->regs[C22_CONTROL] = CTL_ANEG_ENABLE;
    ASSERT_EQ(genphy_config_aneg(p), 0);
    EXPECT_EQ(model.reg(1, C22_CONTROL), CTL_SPEED100 | CTL_FULL_DUPLEX);
}

TEST_F(GenphyTest, ControlBitOperations)
{
    struct row {
        const char* what;
        int (*op)(phy_device*);
        u16 before, after;
    } rows[] = {
        {"suspend", genphy_suspend, CTL_ANEG_ENABLE, CTL_ANEG_ENABLE | CTL_POWER_DOWN},
        {"resume", genphy_resume, CTL_ANEG_ENABLE | CTL_POWER_DOWN, CTL_ANEG_ENABLE},
        {"restart", genphy_restart_aneg, CTL_ISOLATE | CTL_FULL_DUPLEX, CTL_ANEG_ENABLE | CTL_FULL_DUPLEX},
        {"loopback on", [](phy_device* d) { return genphy_loopback(d, true); }, CTL_FULL_DUPLEX,
         CTL_LOOPBACK | CTL_FULL_DUPLEX},
        {"loopback off", [](phy_device* d) { return genphy_loopback(d, false); }, CTL_LOOPBACK | CTL_SPEED100,
         CTL_SPEED100},
    };
    for (const row& r : rows) {
        m->regs[C22_CONTROL] = r.before;
        m->restarts = 0;
        ASSERT_EQ(r.op(p), 0) << r.what;
        EXPECT_EQ(model.reg(1, C22_CONTROL), r.after) << r.what;
        EXPECT_EQ(m->restarts, r.op == genphy_restart_aneg ? 1 : 0) << r.what;
    }
    model.faults = {{{1, C22_CONTROL}, -EIO}};
    EXPECT_EQ(genphy_suspend(p), -EIO);
}

TEST_F(GenphyTest, AnegDoneReportsTheCompleteBit)
{
    model.set_aneg_done(1, true);
    EXPECT_EQ(genphy_aneg_done(p), C22_ST_ANEG_DONE);
    model.set_aneg_done(1, false);
    EXPECT_EQ(genphy_aneg_done(p), 0);
    model.faults = {{{1, C22_STATUS}, -EIO}};
    EXPECT_EQ(genphy_aneg_done(p), -EIO);
}

// The reset bit polled every 50 ms, twelve times at most, in virtual time.
TEST_F(GenphyTest, SoftResetPollsUntilTheBitClears)
{
    struct row {
        const char* what;
        unsigned hold_ms;
        bool autoneg;
        int result;
        u16 ctl_after;
    } rows[] = {
        {"clears at once, autonegotiation restarted", 0, true, 0, CTL_ANEG_ENABLE},
        {"clears after 300 ms", 300, true, 0, CTL_ANEG_ENABLE},
        {"held 700 ms: time-out", 700, true, -ETIMEDOUT, CTL_RESET | CTL_ANEG_ENABLE},
        {"forced mode set up after the reset", 0, false, 0, CTL_SPEED100 | CTL_FULL_DUPLEX},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        m->regs[C22_CONTROL] = CTL_ANEG_ENABLE | CTL_ISOLATE;
        m->reset_hold = __msecs_to_jiffies(r.hold_ms);
        m->restarts = 0;
        p->autoneg = r.autoneg;
        p->speed = 100;
        p->duplex = PHY_DUPLEX_FULL;
        model.log.clear();
        unsigned long start = jiffies;
        EXPECT_EQ(genphy_soft_reset(p), r.result);
        EXPECT_EQ(model.reg(1, C22_CONTROL), r.ctl_after);
        EXPECT_EQ(m->restarts, r.autoneg ? 1 : 0);
        unsigned long ms = jiffies_to_msecs(jiffies - start);
        if (r.result == -ETIMEDOUT) {
            // Twelve reads after the first (the read-modify-write), about 600 ms.
            EXPECT_EQ(reads_of(C22_CONTROL), 13u);
            EXPECT_GE(ms, 600u);
            EXPECT_LT(ms, 700u);
        } else {
            EXPECT_GE(ms, r.hold_ms);
        }
    }
}

// ---- Clause 37 ----

TEST_F(GenphyTest, Clause37ConfigAndStatus)
{
    lm_zero(p->supported);
    for (int b : {LM_1000X_FULL, LM_PAUSE, LM_AUTONEG})
        lm_set(b, p->supported);
    lm_copy(p->advertising, p->supported);
    lm_set(LM_ASYM_PAUSE, p->advertising);  // not supported: masked out
    m->regs[C22_CONTROL] = CTL_ANEG_ENABLE | CTL_SPEED100;
    m->regs[C22_ADVERTISE] = ADV_1000X_HALF;
    ASSERT_EQ(genphy_c37_config_aneg(p), 0);
    EXPECT_EQ(model.reg(1, C22_ADVERTISE), ADV_1000X_FULL | ADV_1000X_PAUSE);
    EXPECT_EQ(model.reg(1, C22_CONTROL), CTL_ANEG_ENABLE | CTL_SPEED1000);
    EXPECT_EQ(m->restarts, 1);
    m->restarts = 0;
    ASSERT_EQ(genphy_c37_config_aneg(p), 0);
    EXPECT_EQ(m->restarts, 0) << "nothing changed";

    m->regs[C22_LPA] = ADV_1000X_FULL | ADV_1000X_PAUSE | ADV_1000X_ASYM_PAUSE | LPA_ACK;
    model.set_link(1, true);
    model.set_aneg_done(1, true);
    p->speed = PHY_SPEED_UNKNOWN;
    ASSERT_EQ(genphy_c37_read_status(p), 0);
    EXPECT_TRUE(p->link);
    EXPECT_EQ(p->speed, 1000);
    EXPECT_EQ(p->duplex, PHY_DUPLEX_FULL);
    EXPECT_EQ(p->pause, 1);
    EXPECT_EQ(p->asym_pause, 1);
    EXPECT_EQ(bits_of(p->partner_adv), (std::vector<int>{6, 13, 14, 41}));

    // Forced: duplex from the control register, the speed is kept.
    p->autoneg = 0;
    p->link = 0;
    m->regs[C22_CONTROL] = CTL_SPEED1000;
    ASSERT_EQ(genphy_c37_read_status(p), 0);
    EXPECT_EQ(p->speed, 1000);
    EXPECT_EQ(p->duplex, PHY_DUPLEX_HALF);
}

// ---- Clause 45 ----

constexpr u32 c45_devs = (1u << 1) | (1u << 3) | (1u << MMD_AN);

class GenphyC45Test : public MdioTest {
protected:
    phy_device* p = nullptr;

    void SetUp() override
    {
        MdioTest::SetUp();
        model.add_c45(2, c45_devs, 0x0033aa00).restart_self_clears = true;
        phy_c45_ident ids = {};
        ids.pkg_devices = c45_devs;
        for (u32& id : ids.ids)
            id = 0xffffffff;
        p = phy_device_create(bus, 2, 0, true, &ids);
        ASSERT_FALSE(IS_ERR(p));
        lm_zero(p->supported);
        for (int b : {LM_AUTONEG, LM_100TX_FULL, LM_1000T_FULL, LM_10GT_FULL, LM_2500T_FULL, LM_5000T_FULL, LM_PAUSE})
            lm_set(b, p->supported);
        lm_copy(p->advertising, p->supported);
    }
    void TearDown() override
    {
        phy_device_free(p);
        MdioTest::TearDown();
    }
    u16 mmd(int dev, u32 reg) { return model.mmd_reg(2, dev, reg); }
    void set(int dev, u32 reg, u16 v) { model.set_mmd(2, dev, reg, v); }
};

TEST_F(GenphyC45Test, ReadStatusWithAutonegotiationResolvesFromTheAnDevice)
{
    model.set_c45_link(2, true);
    set(MMD_AN, MMD_STATUS1, AN_ST_COMPLETE | AN_ST_PARTNER_ABLE);
    set(MMD_AN, AN_LPA, ADV_100FULL | ADV_PAUSE);
    set(MMD_AN, AN_10GBT_STAT, AN_10GBT_STAT_2500 | AN_10GBT_STAT_5000);
    ASSERT_EQ(genphy_c45_read_status(p), 0);
    EXPECT_TRUE(p->link);
    EXPECT_EQ(p->speed, 5000);
    EXPECT_EQ(p->duplex, PHY_DUPLEX_FULL);
    EXPECT_EQ(p->pause, 1);
    EXPECT_EQ(bits_of(p->partner_adv), (std::vector<int>{3, 6, 13, 47, 48}));
    EXPECT_EQ(genphy_c45_aneg_done(p), 1);

    // Not complete: the partner's modes are forgotten, nothing resolved.
    set(MMD_AN, MMD_STATUS1, 0);
    ASSERT_EQ(genphy_c45_read_status(p), 0);
    EXPECT_EQ(p->speed, PHY_SPEED_UNKNOWN);
    EXPECT_EQ(bits_of(p->partner_adv), (std::vector<int>{}));
    EXPECT_EQ(genphy_c45_aneg_done(p), 0);

    // A restart in progress reports the link down without reading the PMA.
    set(MMD_AN, MMD_CTRL1, AN_CTRL1_ENABLE | AN_CTRL1_RESTART);
    model.log.clear();
    ASSERT_EQ(genphy_c45_read_link(p), 0);
    EXPECT_FALSE(p->link);
    for (const auto& a : model.log)
        EXPECT_NE(a.regnum, c45_regnum(MMD_PMA, MMD_STATUS1));
}

TEST_F(GenphyC45Test, ReadStatusWithoutAutonegotiationTakesThePmaSpeed)
{
    struct row {
        u16 ctrl1;
        int speed;
    } rows[] = {{0x2040, 10000}, {0x2058, 2500}, {0x205c, 5000}, {0x0040, 1000}, {0x2000, 100}, {0x0000, 10},
                {0x207c, PHY_SPEED_UNKNOWN}, {0x2040 | 0x8000 | 0x0001, 10000}};
    p->autoneg = 0;
    model.set_c45_link(2, true);
    for (const row& r : rows) {
        set(MMD_PMA, MMD_CTRL1, r.ctrl1);
        lm_set(LM_10GT_FULL, p->partner_adv);
        ASSERT_EQ(genphy_c45_read_status(p), 0);
        EXPECT_EQ(p->speed, r.speed) << std::hex << r.ctrl1;
        EXPECT_EQ(p->duplex, PHY_DUPLEX_FULL);
        EXPECT_EQ(bits_of(p->partner_adv), (std::vector<int>{}));
    }
}

TEST_F(GenphyC45Test, PmaLinkIsLatchedLow)
{
    model.set_c45_link(2, true);
    model.set_c45_link(2, false);
    model.set_c45_link(2, true);  // down and up again since the last read
    p->irq = PHY_IRQ_POLLED;
    p->link = 1;
    ASSERT_EQ(genphy_c45_read_link(p), 0);
    EXPECT_FALSE(p->link) << "the drop is reported";
    ASSERT_EQ(genphy_c45_read_link(p), 0);
    EXPECT_TRUE(p->link);
}

TEST_F(GenphyC45Test, PmaSetupForcedProgramsBothControlRegisters)
{
    struct row {
        int speed;
        u16 ctrl1, ctrl2;
    } rows[] = {{10, 0x0000, 0x0f}, {100, 0x2000, 0x0e}, {1000, 0x0040, 0x0c},
                {2500, 0x2058, 0x30}, {5000, 0x205c, 0x31}, {10000, 0x2040, 0x09}};
    for (const row& r : rows) {
        set(MMD_PMA, MMD_CTRL1, 0x8000 | 0x207c | 0x0001);  // other bits are kept
        set(MMD_PMA, PMA_CTRL2, 0x0100 | 0x3f);
        set(MMD_AN, MMD_CTRL1, AN_CTRL1_ENABLE | 0x0001);
        p->speed = r.speed;
        p->duplex = PHY_DUPLEX_FULL;
        ASSERT_EQ(genphy_c45_pma_setup_forced(p), 0) << r.speed;
        EXPECT_EQ(mmd(MMD_PMA, MMD_CTRL1), 0x8001 | r.ctrl1) << r.speed;
        EXPECT_EQ(mmd(MMD_PMA, PMA_CTRL2), 0x0100 | r.ctrl2) << r.speed;
        EXPECT_EQ(mmd(MMD_AN, MMD_CTRL1), 0x0001) << "autonegotiation disabled";
    }
    // Half duplex or an unknown speed: refused, the PHY untouched.
    for (auto [speed, duplex] : {std::pair{100, int(PHY_DUPLEX_HALF)}, std::pair{40000, int(PHY_DUPLEX_FULL)}}) {
        p->speed = speed;
        p->duplex = duplex;
        model.log.clear();
        EXPECT_EQ(genphy_c45_pma_setup_forced(p), -EINVAL);
        for (const auto& a : model.log)
            EXPECT_FALSE(a.write);
    }
}

TEST_F(GenphyC45Test, ConfigAnegWritesAdvertisementAndRestartsWhenChangedOrDisabled)
{
    set(MMD_AN, AN_ADVERTISE, 0x0001);
    set(MMD_AN, AN_10GBT_CTRL, 0x0002);
    set(MMD_AN, MMD_CTRL1, AN_CTRL1_ENABLE);
    EXPECT_EQ(genphy_c45_an_config_aneg(p), 1);
    EXPECT_EQ(mmd(MMD_AN, AN_ADVERTISE), 0x0001 | ADV_100FULL | ADV_PAUSE);
    EXPECT_EQ(mmd(MMD_AN, AN_10GBT_CTRL), 0x0002 | AN_10GBT_ADV_2500 | AN_10GBT_ADV_5000 | AN_10GBT_ADV_10G);
    EXPECT_EQ(genphy_c45_an_config_aneg(p), 0) << "unchanged";

    struct row {
        const char* what;
        u16 an_ctrl;
        bool change_adv;
        int restarts;
    } rows[] = {
        {"unchanged, enabled", AN_CTRL1_ENABLE, false, 0},
        {"unchanged, disabled", 0, false, 1},
        {"changed", AN_CTRL1_ENABLE, true, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        set(MMD_AN, MMD_CTRL1, r.an_ctrl);
        if (r.change_adv)
            lm_clear(LM_2500T_FULL, p->advertising);
        model.phys[2]->restarts = 0;
        ASSERT_EQ(genphy_c45_config_aneg(p), 0);
        EXPECT_EQ(model.phys[2]->restarts, r.restarts);
        if (r.restarts)
            EXPECT_EQ(mmd(MMD_AN, MMD_CTRL1), AN_CTRL1_ENABLE);
    }
    EXPECT_EQ(genphy_c45_an_disable_aneg(p), 0);
    EXPECT_EQ(mmd(MMD_AN, MMD_CTRL1), 0);
}

TEST_F(GenphyC45Test, MdixStatusOnlyAtTenGigabit)
{
    struct row {
        int speed;
        u16 swap;
        u8 status;
    } rows[] = {{10000, 3, ETH_TP_MDI}, {10000, 0, ETH_TP_MDI_X}, {10000, 1, ETH_TP_MDI_INVALID}, {1000, 3, 99}};
    for (const row& r : rows) {
        set(MMD_PMA, PMA_10GBT_SWAPPOL, r.swap);
        p->speed = r.speed;
        p->mdix_status = 99;
        ASSERT_EQ(genphy_c45_read_mdix(p), 0);
        EXPECT_EQ(p->mdix_status, r.status) << r.speed << " " << r.swap;
    }
}

// ---- the generic drivers ----

TEST_F(MdioTest, GenericDriversRegisterClause45FirstAndMatchNoPhy)
{
    model.add_c22(1, 0xfffffff0);  // close to the generic drivers' all-ones identifier
    ASSERT_EQ(genphy_drivers_register(), 0);
    EXPECT_TRUE(exists("bus/mdio_bus/drivers/Generic Clause 45 PHY"));
    EXPECT_TRUE(exists("bus/mdio_bus/drivers/Generic PHY"));
    ASSERT_EQ(mdiobus_add(bus), 0);
    phy_device* p = mdiobus_get_phy(bus, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->drv, nullptr);
    EXPECT_FALSE(phy_driver_is_genphy(p));
    mdiobus_unregister(bus);
    genphy_drivers_unregister();
    EXPECT_FALSE(exists("bus/mdio_bus/drivers/Generic PHY"));
}

}  // namespace
