// Generic Clause-22 and Clause-37 PHY operations over the IEEE 802.3 standard registers, and
// the two generic drivers bound to a PHY that has no specific one.
//
// Every step goes through the locked register helpers (phy_reg_read, phy_modify_changed, ...),
// so each call holds the bus lock only for its own sequence; the callers (the state machine,
// attachment) hold the PHY lock where the PHY's fields must not change under them. A read
// error aborts the operation and is passed up unchanged; bits already updated stay.
#include <varnu/errno.h>
#include <varnu/ktl/initializer_list.h>
#include <varnu/mdio.h>
#include <varnu/phy.h>
#include <varnu/printk.h>
#include <varnu/timer.h>

namespace varnu {

namespace {

// Advertisement bits in the Clause-28 layout of register 4 (and of the partner's register 5).
constexpr struct {
    int bit;
    u16 reg;
} c28_adv_map[] = {
    {LM_10T_HALF, ADV_10HALF},     {LM_10T_FULL, ADV_10FULL}, {LM_100TX_HALF, ADV_100HALF},
    {LM_100TX_FULL, ADV_100FULL}, {LM_PAUSE, ADV_PAUSE},     {LM_ASYM_PAUSE, ADV_ASYM_PAUSE},
};

// How long the reset bit may stay set: 12 polls 50 ms apart.
constexpr int SOFT_RESET_POLLS = 12;
constexpr unsigned SOFT_RESET_POLL_MS = 50;

}  // namespace

// Both reads of the latched-low link bit, as the link update of Clauses 22 and 45 needs them.
// In polled mode with the link up a single read is made, so that a drop latched since the
// last poll is seen; otherwise a first read that shows link is taken, and a first read without
// link (the stale latch) is followed by a second that gives the current state.
int phy_read_latched_link(phy_device* phydev, int (*read)(phy_device* phydev), int link_bit)
{
    if (!(phydev->irq == PHY_IRQ_POLLED && phydev->link)) {
        int status = read(phydev);
        if (status < 0)
            return status;
        if (status & link_bit)
            return status;
    }
    return read(phydev);
}

u16 linkmode_to_c28_adv(const u32* advertising)
{
    u16 v = 0;
    for (const auto& m : c28_adv_map)
        if (lm_test(m.bit, advertising))
            v = u16(v | m.reg);
    return v;
}

void c28_lpa_to_linkmode(u32* partner, int lpa)
{
    lm_assign(LM_10T_HALF, partner, lpa & ADV_10HALF);
    lm_assign(LM_10T_FULL, partner, lpa & ADV_10FULL);
    lm_assign(LM_100TX_HALF, partner, lpa & ADV_100HALF);
    lm_assign(LM_100TX_FULL, partner, lpa & ADV_100FULL);
    lm_assign(LM_PAUSE, partner, lpa & ADV_PAUSE);
    lm_assign(LM_ASYM_PAUSE, partner, lpa & ADV_ASYM_PAUSE);
}

// ---- Clause 22 ----

int genphy_update_link(phy_device* phydev)
{
    int ctl = phy_reg_read(phydev, C22_CONTROL);
    if (ctl < 0)
        return ctl;
    // An autonegotiation is starting: whatever the status says belongs to the old one.
    if (ctl & CTL_ANEG_RESTART) {
        phydev->link = 0;
        phydev->aneg_complete = 0;
        return 0;
    }
    int status = phy_read_latched_link(
        phydev, [](phy_device* p) { return phy_reg_read(p, C22_STATUS); }, C22_ST_LINK);
    if (status < 0)
        return status;
    phydev->link = (status & C22_ST_LINK) != 0;
    phydev->aneg_complete = (status & C22_ST_ANEG_DONE) != 0;
    if (phydev->autoneg && !phydev->aneg_complete)
        phydev->link = 0;
    return 0;
}

int genphy_read_lpa(phy_device* phydev)
{
    u32* lp = phydev->partner_adv;
    if (!phydev->autoneg) {
        lm_zero(lp);
        return 0;
    }
    if (!phydev->aneg_complete) {
        for (int b : {0, 1, 2, 3, 4, 5, 6, 13, 14})
            lm_clear(b, lp);
        return 0;
    }
    if (phydev->gigabit) {
        int stat1000 = phy_reg_read(phydev, C22_STAT1000);
        if (stat1000 < 0)
            return stat1000;
        if (stat1000 & STAT1000_MS_FAULT) {
            int ctl1000 = phy_reg_read(phydev, C22_CTRL1000);
            if (ctl1000 < 0)
                return ctl1000;
            if (ctl1000 & CTL1000_MANUAL_MASTER)
                phy_err(phydev, "Master/Slave resolution failed, maybe conflicting manual settings?\n");
            else
                phy_err(phydev, "Master/Slave resolution failed\n");
            return -ENOLINK;
        }
        lm_assign(LM_1000T_HALF, lp, stat1000 & STAT1000_PARTNER_HALF);
        lm_assign(LM_1000T_FULL, lp, stat1000 & STAT1000_PARTNER_FULL);
    }
    int lpa = phy_reg_read(phydev, C22_LPA);
    if (lpa < 0)
        return lpa;
    c28_lpa_to_linkmode(lp, lpa);
    lm_assign(LM_AUTONEG, lp, lpa & LPA_ACK);
    return 0;
}

int genphy_read_status(phy_device* phydev)
{
    bool old_link = phydev->link;
    int err = genphy_update_link(phydev);
    if (err)
        return err;
    // With autonegotiation on, nothing can have changed while the link stayed up.
    if (phydev->autoneg && old_link && phydev->link)
        return 0;

    phydev->speed = PHY_SPEED_UNKNOWN;
    phydev->duplex = PHY_DUPLEX_UNKNOWN;
    phydev->pause = 0;
    phydev->asym_pause = 0;
    err = genphy_read_lpa(phydev);
    if (err < 0)
        return err;

    if (phydev->autoneg && phydev->aneg_complete) {
        phy_resolve_aneg_linkmode(phydev);
    } else if (!phydev->autoneg) {
        int ctl = phy_reg_read(phydev, C22_CONTROL);
        if (ctl < 0)
            return ctl;
        phydev->duplex = (ctl & CTL_FULL_DUPLEX) ? PHY_DUPLEX_FULL : PHY_DUPLEX_HALF;
        if (ctl & CTL_SPEED1000)
            phydev->speed = 1000;
        else if (ctl & CTL_SPEED100)
            phydev->speed = 100;
        else
            phydev->speed = 10;
    }
    return 0;
}

int genphy_aneg_done(phy_device* phydev)
{
    int status = phy_reg_read(phydev, C22_STATUS);
    return status < 0 ? status : (status & C22_ST_ANEG_DONE);
}

int genphy_config_eee_advert(phy_device* phydev)
{
    if (!phydev->eee_broken)
        return 0;
    int ret = phy_modify_mmd_changed(phydev, MMD_AN, AN_EEE_ADV, phydev->eee_broken, 0);
    // A PHY whose EEE register cannot be reached is taken as one without EEE.
    return ret < 0 ? 0 : ret;
}

int genphy_setup_forced(phy_device* phydev)
{
    phydev->pause = 0;
    phydev->asym_pause = 0;
    u16 ctl = 0;
    if (phydev->speed == 1000)
        ctl = CTL_SPEED1000;
    else if (phydev->speed == 100)
        ctl = CTL_SPEED100;
    if (phydev->duplex == PHY_DUPLEX_FULL)
        ctl = u16(ctl | CTL_FULL_DUPLEX);
    return phy_modify(phydev, C22_CONTROL, u16(~(CTL_LOOPBACK | CTL_POWER_DOWN | CTL_ISOLATE)), ctl);
}

int genphy_restart_aneg(phy_device* phydev)
{
    return phy_modify(phydev, C22_CONTROL, CTL_ISOLATE, CTL_ANEG_ENABLE | CTL_ANEG_RESTART);
}

namespace {

// Unchanged advertisement: a restart is still due when autonegotiation is off or the PHY is
// isolated (a reset or a strap may have left it so).
int aneg_needs_restart(phy_device* phydev, bool changed)
{
    if (changed)
        return 1;
    int ctl = phy_reg_read(phydev, C22_CONTROL);
    if (ctl < 0)
        return ctl;
    return (!(ctl & CTL_ANEG_ENABLE) || (ctl & CTL_ISOLATE)) ? 1 : 0;
}

}  // namespace

int __genphy_config_aneg(phy_device* phydev, bool changed)
{
    if (genphy_config_eee_advert(phydev))
        changed = true;
    if (!phydev->autoneg)
        return genphy_setup_forced(phydev);

    lm_and(phydev->advertising, phydev->advertising, phydev->supported);
    int ret = phy_modify_changed(phydev, C22_ADVERTISE, ADV_ALL_C28, linkmode_to_c28_adv(phydev->advertising));
    if (ret < 0)
        return ret;
    if (ret > 0)
        changed = true;

    int status = phy_reg_read(phydev, C22_STATUS);
    if (status < 0)
        return status;
    if (status & C22_ST_EXT_STATUS) {
        u16 adv1000 = 0;
        if (lm_test(LM_1000T_HALF, phydev->advertising))
            adv1000 = u16(adv1000 | CTL1000_ADV_HALF);
        if (lm_test(LM_1000T_FULL, phydev->advertising))
            adv1000 = u16(adv1000 | CTL1000_ADV_FULL);
        ret = phy_modify_changed(phydev, C22_CTRL1000, CTL1000_ADV_HALF | CTL1000_ADV_FULL, adv1000);
        if (ret < 0)
            return ret;
        if (ret > 0)
            changed = true;
    }

    ret = aneg_needs_restart(phydev, changed);
    if (ret <= 0)
        return ret;
    return genphy_restart_aneg(phydev);
}

int genphy_soft_reset(phy_device* phydev)
{
    u16 set = CTL_RESET;
    if (phydev->autoneg)
        set = u16(set | CTL_ANEG_RESTART);
    int ret = phy_modify(phydev, C22_CONTROL, CTL_ISOLATE, set);
    if (ret < 0)
        return ret;

    int polls = 0;
    for (;;) {
        if (polls == SOFT_RESET_POLLS)
            return -ETIMEDOUT;
        msleep(SOFT_RESET_POLL_MS);
        polls++;
        int ctl = phy_reg_read(phydev, C22_CONTROL);
        if (ctl < 0)
            return ctl;
        if (!(ctl & CTL_RESET))
            break;
    }
    // Some PHYs need a moment after the bit clears before they answer reliably.
    msleep(1);
    if (!phydev->autoneg)
        return genphy_setup_forced(phydev);
    return 0;
}

int genphy_suspend(phy_device* phydev) { return phy_modify(phydev, C22_CONTROL, 0, CTL_POWER_DOWN); }

int genphy_resume(phy_device* phydev) { return phy_modify(phydev, C22_CONTROL, CTL_POWER_DOWN, 0); }

int genphy_loopback(phy_device* phydev, bool enable)
{
    return phy_modify(phydev, C22_CONTROL, CTL_LOOPBACK, enable ? CTL_LOOPBACK : 0);
}

int genphy_read_mmd_unsupported(phy_device* phydev, int devnum, u16 regnum)
{
    (void)phydev;
    (void)devnum;
    (void)regnum;
    return -EOPNOTSUPP;
}

int genphy_write_mmd_unsupported(phy_device* phydev, int devnum, u16 regnum, u16 val)
{
    (void)phydev;
    (void)devnum;
    (void)regnum;
    (void)val;
    return -EOPNOTSUPP;
}

int gen10g_config_aneg(phy_device* phydev)
{
    (void)phydev;
    return 0;
}

// ---- Clause 37 (1000BASE-X) ----

int genphy_c37_config_aneg(phy_device* phydev)
{
    if (!phydev->autoneg)
        return genphy_setup_forced(phydev);

    int ret = phy_modify(phydev, C22_CONTROL, CTL_SPEED1000 | CTL_SPEED100, CTL_SPEED1000);
    if (ret < 0)
        return ret;

    lm_and(phydev->advertising, phydev->advertising, phydev->supported);
    u16 adv = 0;
    if (lm_test(LM_1000X_FULL, phydev->advertising))
        adv = u16(adv | ADV_1000X_FULL);
    if (lm_test(LM_PAUSE, phydev->advertising))
        adv = u16(adv | ADV_1000X_PAUSE);
    if (lm_test(LM_ASYM_PAUSE, phydev->advertising))
        adv = u16(adv | ADV_1000X_ASYM_PAUSE);
    constexpr u16 c37_mask = ADV_1000X_FULL | ADV_1000X_HALF | ADV_1000X_PAUSE | ADV_1000X_ASYM_PAUSE;
    ret = phy_modify_changed(phydev, C22_ADVERTISE, c37_mask, adv);
    if (ret < 0)
        return ret;

    ret = aneg_needs_restart(phydev, ret > 0);
    if (ret <= 0)
        return ret;
    return genphy_restart_aneg(phydev);
}

int genphy_c37_read_status(phy_device* phydev)
{
    bool old_link = phydev->link;
    int err = genphy_update_link(phydev);
    if (err)
        return err;
    if (phydev->autoneg && old_link && phydev->link)
        return 0;

    // 1000BASE-X runs at one speed: it keeps its value.
    phydev->duplex = PHY_DUPLEX_UNKNOWN;
    phydev->pause = 0;
    phydev->asym_pause = 0;

    if (phydev->autoneg && phydev->aneg_complete) {
        int lpa = phy_reg_read(phydev, C22_LPA);
        if (lpa < 0)
            return lpa;
        u32* lp = phydev->partner_adv;
        lm_assign(LM_AUTONEG, lp, lpa & LPA_ACK);
        lm_assign(LM_1000X_FULL, lp, lpa & ADV_1000X_FULL);
        lm_assign(LM_PAUSE, lp, lpa & ADV_1000X_PAUSE);
        lm_assign(LM_ASYM_PAUSE, lp, lpa & ADV_1000X_ASYM_PAUSE);
        phy_resolve_aneg_linkmode(phydev);
    } else if (!phydev->autoneg) {
        int ctl = phy_reg_read(phydev, C22_CONTROL);
        if (ctl < 0)
            return ctl;
        phydev->duplex = (ctl & CTL_FULL_DUPLEX) ? PHY_DUPLEX_FULL : PHY_DUPLEX_HALF;
    }
    return 0;
}

// ---- the generic drivers ----

namespace {

int soft_reset_nop(phy_device* phydev)
{
    (void)phydev;
    return 0;
}

}  // namespace

// Their identifier and mask match no real PHY: attachment binds them explicitly.
phy_driver genphy_c45_driver = {
    .phy_id = 0xffffffff,
    .name = "Generic Clause 45 PHY",
    .id_mask = 0xffffffff,
    .reset_chip = soft_reset_nop,
    .update_status = genphy_c45_read_status,
};

phy_driver genphy_driver = {
    .phy_id = 0xffffffff,
    .name = "Generic PHY",
    .id_mask = 0xffffffff,
    .reset_chip = soft_reset_nop,
    .get_features = genphy_read_abilities,
    .suspend = genphy_suspend,
    .resume = genphy_resume,
    .aneg_finished = genphy_aneg_done,
    .loopback_set = genphy_loopback,
};

int genphy_drivers_register()
{
    int rc = phy_driver_register(&genphy_c45_driver, nullptr);
    if (rc)
        return rc;
    rc = phy_driver_register(&genphy_driver, nullptr);
    if (rc)
        phy_driver_unregister(&genphy_c45_driver);
    return rc;
}

void genphy_drivers_unregister()
{
    phy_driver_unregister(&genphy_driver);
    phy_driver_unregister(&genphy_c45_driver);
}

bool phy_driver_is_genphy(const phy_device* phydev) { return phydev->drv == &genphy_driver; }
bool phy_driver_is_genphy_10g(const phy_device* phydev) { return phydev->drv == &genphy_c45_driver; }

}  // namespace varnu
