// Clause-45 generic operations: the PMA abilities, link, speed and MDI-X status, and the
// autonegotiation MMD's advertisement, restart and partner abilities. Each register access
// takes the bus lock for itself (phy_read_mmd and friends); read errors are passed up.
#include <varnu/errno.h>
#include <varnu/ktl/initializer_list.h>
#include <varnu/mdio.h>
#include <varnu/phy.h>

namespace varnu {

// Goes from register to register, reading a further one only when the previous one announces it.
// On a read error the modes stored so far stay in supported.
int genphy_c45_pma_read_abilities(phy_device* phydev)
{
    // Cleared first, so a PHY without the autonegotiation MMD ends up without the ability.
    lm_clear(LM_AUTONEG, phydev->supported);
    if (phydev->c45.pkg_devices & (1u << MMD_AN)) {
        int val = phy_read_mmd(phydev, MMD_AN, MMD_STATUS1);
        if (val < 0)
            return val;
        if (val & AN_ST_ABLE)
            lm_set(LM_AUTONEG, phydev->supported);
    }

    int val = phy_read_mmd(phydev, MMD_PMA, PMA_STATUS2);
    if (val < 0)
        return val;
    lm_assign(LM_10GSR_FULL, phydev->supported, val & PMA_ST2_10GSR);
    lm_assign(LM_10GLR_FULL, phydev->supported, val & PMA_ST2_10GLR);
    lm_assign(LM_10GER_FULL, phydev->supported, val & PMA_ST2_10GER);

    // Without this flag the modes below are not touched and keep whatever supported held before.
    if (val & PMA_ST2_EXT_ABILITY) {
        val = phy_read_mmd(phydev, MMD_PMA, PMA_EXT_ABILITY);
        if (val < 0)
            return val;
        u32* s = phydev->supported;
        lm_assign(LM_10GLRM_FULL, s, val & PMA_XA_10GLRM);
        lm_assign(LM_10GT_FULL, s, val & PMA_XA_10GT);
        lm_assign(LM_10GKX4_FULL, s, val & PMA_XA_10GKX4);
        lm_assign(LM_10GKR_FULL, s, val & PMA_XA_10GKR);
        lm_assign(LM_1000T_FULL, s, val & PMA_XA_1000T);
        lm_assign(LM_1000KX_FULL, s, val & PMA_XA_1000KX);
        // One ability bit covers both duplex modes at 100 and at 10 Mbit/s, so it is assigned
        // twice.
        lm_assign(LM_100TX_FULL, s, val & PMA_XA_100TX);
        lm_assign(LM_100TX_HALF, s, val & PMA_XA_100TX);
        lm_assign(LM_10T_FULL, s, val & PMA_XA_10T);
        lm_assign(LM_10T_HALF, s, val & PMA_XA_10T);
        if (val & PMA_XA_NEXT_GEN) {
            val = phy_read_mmd(phydev, MMD_PMA, PMA_NG_ABILITY);
            if (val < 0)
                return val;
            lm_assign(LM_2500T_FULL, s, val & PMA_NG_2500T);
            lm_assign(LM_5000T_FULL, s, val & PMA_NG_5000T);
        }
    }
    return 0;
}

namespace {

bool has_an_mmd(const phy_device* phydev) { return phydev->c45.pkg_devices & (1u << MMD_AN); }

// PMA control 1 speed selection and PMA control 2 type selection of each forced speed.
constexpr struct {
    // Used in both directions: genphy_c45_read_pma finds the speed from ctrl1, and
    // genphy_c45_pma_setup_forced finds both register values from the speed. The 10 row has ctrl1
    // 0, so clear speed bits read as 10.
    int speed;
    u16 ctrl1;
    u16 ctrl2;
} c45_speeds[] = {
    {10, 0, PMA_TYPE_10BT},
    {100, PMA_CTRL1_SPEED100, PMA_TYPE_100BTX},
    {1000, PMA_CTRL1_SPEED1000, PMA_TYPE_1000BT},
    {2500, PMA_CTRL1_SPEED2500, PMA_TYPE_2500BT},
    {5000, PMA_CTRL1_SPEED5000, PMA_TYPE_5000BT},
    {10000, PMA_CTRL1_SPEED10000, PMA_TYPE_10GBT},
};

}  // namespace

int genphy_c45_read_link(phy_device* phydev)
{
    if (has_an_mmd(phydev)) {
        int ctl = phy_read_mmd(phydev, MMD_AN, MMD_CTRL1);
        // A failed read leaves the old link value in place.
        if (ctl < 0)
            return ctl;
        // A restart in progress: the link of the old negotiation no longer counts.
        if (ctl & AN_CTRL1_RESTART) {
            phydev->link = 0;
            return 0;
        }
    }
    // The link bit latches low, so a drop that is already over can still show in the next read;
    // that is why it is read through the latch helper.
    int status = phy_read_latched_link(
        phydev, [](phy_device* p) { return phy_read_mmd(p, MMD_PMA, MMD_STATUS1); }, MMD_ST1_LINK);
    if (status < 0)
        return status;
    phydev->link = (status & MMD_ST1_LINK) != 0;
    return 0;
}

int genphy_c45_read_lpa(phy_device* phydev)
{
    u32* lp = phydev->partner_adv;
    int val = phy_read_mmd(phydev, MMD_AN, MMD_STATUS1);
    if (val < 0)
        return val;
    // Until negotiation completes, the partner registers hold nothing to rely on, so old results
    // are wiped. Bits 0 to 3 are the 10 and 100 Mbit/s modes; modes not listed, such as
    // 1000BASE-T, keep their value.
    if (!(val & AN_ST_COMPLETE)) {
        constexpr int unresolved[] = {LM_AUTONEG, 0, 1, 2, 3, LM_10GT_FULL, LM_PAUSE, LM_ASYM_PAUSE, LM_2500T_FULL, LM_5000T_FULL};
        for (int b : unresolved)
            lm_clear(b, lp);
        phydev->pause = 0;
        phydev->asym_pause = 0;
        return 0;
    }
    lm_assign(LM_AUTONEG, lp, val & AN_ST_PARTNER_ABLE);

    val = phy_read_mmd(phydev, MMD_AN, AN_LPA);
    if (val < 0)
        return val;
    // This register supplies the Clause-28 modes and pause; the 2.5, 5 and 10 Gbit/s abilities
    // come from the separate 10GBT status register below.
    c28_lpa_to_linkmode(lp, val);
    phydev->pause = (val & ADV_PAUSE) ? 1 : 0;
    phydev->asym_pause = (val & ADV_ASYM_PAUSE) ? 1 : 0;

    val = phy_read_mmd(phydev, MMD_AN, AN_10GBT_STAT);
    if (val < 0)
        return val;
    lm_assign(LM_2500T_FULL, lp, val & AN_10GBT_STAT_2500);
    lm_assign(LM_5000T_FULL, lp, val & AN_10GBT_STAT_5000);
    lm_assign(LM_10GT_FULL, lp, val & AN_10GBT_STAT_10G);
    return 0;
}

int genphy_c45_read_pma(phy_device* phydev)
{
    // With a forced speed nothing is negotiated, so an earlier partner's abilities must not
    // linger.
    lm_zero(phydev->partner_adv);
    int val = phy_read_mmd(phydev, MMD_PMA, MMD_CTRL1);
    if (val < 0)
        return val;
    // Stays unknown when the masked selection equals no row of c45_speeds.
    phydev->speed = PHY_SPEED_UNKNOWN;
    for (const auto& s : c45_speeds) {
        if ((val & PMA_CTRL1_SPEED_MASK) == s.ctrl1) {
            phydev->speed = s.speed;
            break;
        }
    }
    // Not read from the PHY: genphy_c45_pma_setup_forced accepts full duplex only.
    phydev->duplex = PHY_DUPLEX_FULL;
    return 0;
}

int genphy_c45_read_mdix(phy_device* phydev)
{
    // Depends on a speed that is already resolved, so call it after the status read. At other
    // speeds mdix_status keeps its old value.
    if (phydev->speed != 10000)
        return 0;
    int val = phy_read_mmd(phydev, MMD_PMA, PMA_10GBT_SWAPPOL);
    if (val < 0)
        return val;
    // The whole register value is compared, so a value other than these two counts as invalid.
    if (val == PMA_SWAPPOL_MDI)
        phydev->mdix_status = ETH_TP_MDI;
    else if (val == PMA_SWAPPOL_MDIX)
        phydev->mdix_status = ETH_TP_MDI_X;
    else
        phydev->mdix_status = ETH_TP_MDI_INVALID;
    return 0;
}

int genphy_c45_read_status(phy_device* phydev)
{
    int ret = genphy_c45_read_link(phydev);
    if (ret)
        return ret;
    // Reset first because phy_resolve_aneg_linkmode leaves speed and duplex alone when there is no
    // common mode; without this the values of the previous link would survive.
    phydev->speed = PHY_SPEED_UNKNOWN;
    phydev->duplex = PHY_DUPLEX_UNKNOWN;
    phydev->pause = 0;
    phydev->asym_pause = 0;
    if (phydev->autoneg) {
        ret = genphy_c45_read_lpa(phydev);
        if (ret)
            return ret;
        phy_resolve_aneg_linkmode(phydev);
        return 0;
    }
    return genphy_c45_read_pma(phydev);
}

// Returns 1 when negotiation is complete, 0 when not, or a negative error, so callers must not
// treat it as a plain boolean.
int genphy_c45_aneg_done(phy_device* phydev)
{
    int val = phy_read_mmd(phydev, MMD_AN, MMD_STATUS1);
    return val < 0 ? val : ((val & AN_ST_COMPLETE) ? 1 : 0);
}

int genphy_c45_an_config_aneg(phy_device* phydev)
{
    // Trims the advertisement in place, so modes the PHY does not support are gone from
    // phydev->advertising for later callers too.
    lm_and(phydev->advertising, phydev->advertising, phydev->supported);
    int changed = genphy_config_eee_advert(phydev);

    // Only bits under the mask are replaced. A result of 1 means the register really changed,
    // which is what later decides on a restart.
    int ret = phy_modify_mmd_changed(phydev, MMD_AN, AN_ADVERTISE, ADV_ALL_C28, linkmode_to_c28_adv(phydev->advertising));
    if (ret < 0)
        return ret;
    if (ret > 0)
        changed = 1;

    u16 adv = 0;
    if (lm_test(LM_2500T_FULL, phydev->advertising))
        adv = u16(adv | AN_10GBT_ADV_2500);
    if (lm_test(LM_5000T_FULL, phydev->advertising))
        adv = u16(adv | AN_10GBT_ADV_5000);
    if (lm_test(LM_10GT_FULL, phydev->advertising))
        adv = u16(adv | AN_10GBT_ADV_10G);
    ret = phy_modify_mmd_changed(phydev, MMD_AN, AN_10GBT_CTRL, AN_10GBT_ADV_2500 | AN_10GBT_ADV_5000 | AN_10GBT_ADV_10G,
                                 adv);
    if (ret < 0)
        return ret;
    if (ret > 0)
        changed = 1;
    return changed;
}

int genphy_c45_an_disable_aneg(phy_device* phydev)
{
    // Both bits are in the mask and the set value is 0, so they are cleared and the rest of the
    // register is kept.
    return phy_modify_mmd(phydev, MMD_AN, MMD_CTRL1, AN_CTRL1_ENABLE | AN_CTRL1_RESTART, 0);
}

int genphy_c45_restart_aneg(phy_device* phydev)
{
    // An empty mask works because the set bits are ORed in regardless of it: both bits go on and
    // nothing is cleared.
    return phy_modify_mmd(phydev, MMD_AN, MMD_CTRL1, 0, AN_CTRL1_ENABLE | AN_CTRL1_RESTART);
}

int genphy_c45_check_and_restart_aneg(phy_device* phydev, bool restart)
{
    if (!restart) {
        int ctl = phy_read_mmd(phydev, MMD_AN, MMD_CTRL1);
        if (ctl < 0)
            return ctl;
        // Negotiation that is switched off, for instance by an earlier forced setup, has to be
        // started even if the advertisement did not change.
        restart = !(ctl & AN_CTRL1_ENABLE);
    }
    return restart ? genphy_c45_restart_aneg(phydev) : 0;
}

int genphy_c45_pma_setup_forced(phy_device* phydev)
{
    if (phydev->duplex != PHY_DUPLEX_FULL)
        return -EINVAL;
    const auto* sel = static_cast<decltype(&c45_speeds[0])>(nullptr);
    for (const auto& s : c45_speeds)
        if (s.speed == phydev->speed)
            sel = &s;
    int ctrl1 = phy_read_mmd(phydev, MMD_PMA, MMD_CTRL1);
    if (ctrl1 < 0)
        return ctrl1;
    int ctrl2 = phy_read_mmd(phydev, MMD_PMA, PMA_CTRL2);
    if (ctrl2 < 0)
        return ctrl2;
    // Checked after both reads but before the first write, so an unknown speed changes nothing in
    // the PHY, while a read error takes precedence over -EINVAL.
    if (!sel)
        return -EINVAL;
    ctrl1 = (ctrl1 & ~PMA_CTRL1_SPEED_MASK) | sel->ctrl1;
    ctrl2 = (ctrl2 & ~PMA_CTRL2_TYPE_MASK) | sel->ctrl2;
    int ret = phy_write_mmd(phydev, MMD_PMA, MMD_CTRL1, u16(ctrl1));
    if (ret < 0)
        return ret;
    ret = phy_write_mmd(phydev, MMD_PMA, PMA_CTRL2, u16(ctrl2));
    if (ret < 0)
        return ret;
    // Negotiation is switched off last, once the speed and type are in place.
    return genphy_c45_an_disable_aneg(phydev);
}

int genphy_c45_config_aneg(phy_device* phydev)
{
    if (!phydev->autoneg)
        return genphy_c45_pma_setup_forced(phydev);
    int changed = genphy_c45_an_config_aneg(phydev);
    if (changed < 0)
        return changed;
    // An unchanged advertisement with negotiation already on causes no restart, so a running link
    // is not interrupted.
    return genphy_c45_check_and_restart_aneg(phydev, changed > 0);
}

}  // namespace varnu
