// Clause-45 generic operations: the PMA ability reading.
#include <varnu/mdio.h>
#include <varnu/phy.h>

namespace varnu {

int genphy_c45_pma_read_abilities(phy_device* phydev)
{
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

}  // namespace varnu
