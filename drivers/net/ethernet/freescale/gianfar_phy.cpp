// The eTSEC driver's side of the PHY layer: connecting the PHY named by the tree (or the
// fixed link standing for one), the ten-bit interface of SGMII links, and starting, stopping
// and reporting the attached PHY. Everything the driver asks of the PHY layer goes through
// here.
#include "gianfar.h"

#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/ktl/initializer_list.h>
#include <varnu/mdio.h>
#include <varnu/of_mdio.h>
#include <varnu/printk.h>

namespace varnu {

namespace {

constexpr u32 TBI_BMCR = 0x00, TBI_BMSR = 0x01, TBI_ADVERTISE = 0x04, TBI_CR = 0x11;
constexpr u16 TBI_BMSR_LINK = 0x0004;
constexpr u16 TBI_CR_SGMII = 0x0020, TBI_ADV_1000X = 0x01a0, TBI_BMCR_ANEG_FULL_1000 = 0x1340;

// The SGMII link to the PHY runs through the controller's ten-bit interface, which must
// autonegotiate in SGMII mode before the PHY's link can come up.
void configure_tbi(etsec_private* priv)
{
    if (!priv->tbi_node) {
        dev_warn(&priv->ndev->device, "error: SGMII mode requires that the device tree specify a tbi-handle\n");
        return;
    }
    phy_device* tbi = of_phy_find_device(priv->tbi_node);
    if (!tbi) {
        dev_err(&priv->ndev->device, "error: Could not get TBI device\n");
        return;
    }
    mii_bus* bus = tbi->mdio.bus;
    int addr = tbi->mdio.addr;
    if (!(mdiobus_read(bus, addr, TBI_BMSR) & TBI_BMSR_LINK)) {
        (void)mdiobus_write(bus, addr, TBI_CR, TBI_CR_SGMII);
        (void)mdiobus_write(bus, addr, TBI_ADVERTISE, TBI_ADV_1000X);
        (void)mdiobus_write(bus, addr, TBI_BMCR, TBI_BMCR_ANEG_FULL_1000);
    }
    put_device(&tbi->mdio.dev);
}

}  // namespace

int etsec_phy_connect(net_device* dev)
{
    etsec_private* priv = etsec_priv(dev);
    priv->oldlink = 0;
    priv->oldspeed = 0;
    priv->oldduplex = -1;
    phy_device* phydev = of_phy_connect(dev, priv->phy_node, etsec_adjust_link, 0, priv->interface);
    if (!phydev) {
        dev_err(&dev->device, "could not attach to PHY\n");
        return -ENODEV;
    }
    priv->phydev = phydev;
    if (priv->interface == PHY_IF_SGMII)
        configure_tbi(priv);
    link_mode_mask mask = {};
    for (int m : {LM_10T_HALF, LM_10T_FULL, LM_100TX_HALF, LM_100TX_FULL, LM_AUTONEG, LM_PORT_MII})
        lm_set(m, mask);
    if (priv->device_flags & DEVF_GIGABIT)
        lm_set(LM_1000T_FULL, mask);
    lm_and(phydev->supported, phydev->supported, mask);
    lm_copy(phydev->advertising, phydev->supported);
    phy_support_asym_pause(phydev);
    // Energy-efficient Ethernet stays off: an all-zero setting.
    ethtool_eee_rec eee{};
    (void)phy_ethtool_set_eee(phydev, &eee);
    return 0;
}

void etsec_phy_disconnect(etsec_private* priv)
{
    if (priv->phydev)
        phy_disconnect(priv->phydev);
    priv->phydev = nullptr;
}

void etsec_phy_start(etsec_private* priv)
{
    if (priv->phydev)
        phy_start(priv->phydev);
}

void etsec_phy_stop(etsec_private* priv)
{
    if (priv->phydev)
        phy_stop(priv->phydev);
}

void etsec_phy_print_status(etsec_private* priv)
{
    if (priv->phydev)
        phy_print_status(priv->phydev);
}

int etsec_phy_ioctl(etsec_private* priv, void* rq, int cmd)
{
    if (!priv->phydev)
        return -ENODEV;
    return phy_mii_ioctl(priv->phydev, static_cast<::netif_request*>(rq), cmd);
}

int etsec_fixed_link_register(of_node* np) { return of_phy_register_fixed_link(np); }
void etsec_fixed_link_deregister(of_node* np) { of_phy_deregister_fixed_link(np); }

}  // namespace varnu
