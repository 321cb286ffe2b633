// The AR8xxx switch driver's binding. A switch is found either as an MDIO device of its tree
// node (the MDIO driver "ar8xxx-switch") or through the PHYs at its addresses (the PHY
// driver). Each way takes a use of the one state per parent bus, kept in a global list under
// its own lock (before reg_mutex, see ar8216.h); the last user's remove tears it down.
#include "ar8216.h"

#include <net/sch_generic.h>
#include <varnu/errno.h>
#include <varnu/lock_guard.h>
#include <varnu/netdevice.h>
#include <varnu/of.h>
#include <varnu/of_device.h>
#include <varnu/of_mdio.h>
#include <varnu/printk.h>
#include <varnu/sprintf.h>

namespace varnu {

namespace {

constinit list_head ar8xxx_switches = list_head_init(ar8xxx_switches);
DEFINE_MUTEX(ar8xxx_list_lock);

// Identifiers the switches' built-in PHYs report.
constexpr u32 ar8xxx_phy_ids[] = {0x004dd033, 0x004dd034, 0x004dd036, 0x004dd041, 0x004dd042, 0x004dd043};

int own_bus_read(mii_bus* bus, int addr, int regnum)
{
    auto* priv = static_cast<ar8xxx_switch_state*>(bus->priv);
    return priv->variant->phy_read(priv, addr, regnum);
}

int own_bus_write(mii_bus* bus, int addr, int regnum, u16 val)
{
    auto* priv = static_cast<ar8xxx_switch_state*>(bus->priv);
    return priv->variant->phy_write(priv, addr, regnum, val);
}

void free_own_bus(ar8xxx_switch_state* priv)
{
    if (!priv->own_bus)
        return;
    if (priv->own_bus->state == mii_bus_state::registered)
        mdiobus_unregister(priv->own_bus);
    mdiobus_free(priv->own_bus);
    priv->own_bus = nullptr;
}

// Drops one use; the last takes the switch down. Called with the list lock held.
void put_state_locked(ar8xxx_switch_state* priv)
{
    if (--priv->use_count > 0)
        return;
    list_unlink(&priv->list);
    unregister_switch(&priv->dev);
    if (priv->mib_data && priv->mib_poll_interval)
        cancel_delayed_work_sync(&priv->mib_work);
    free_own_bus(priv);
    ar8xxx_free_state(priv);
}

void announce(ar8xxx_switch_state* priv, mii_bus* bus)
{
    pr_info("%s: %s rev. %u switch registered on %s\n", priv->dev.device_name, priv->variant->name,
            unsigned(priv->chip_rev), bus->name ? bus->name : "");
}

OF_MATCH_TABLE(ar8xxx_mdio_of_match, {
    {"", "", "qca,ar7240sw", &ar8xxx_ar7240sw_variant},
    {"", "", "qca,ar8229", &ar8xxx_ar8229_variant},
    {"", "", "qca,ar8236", &ar8xxx_ar8236_variant},
    {"", "", "qca,ar8327", &ar8xxx_ar8327_variant},
    {},
});

int ar8xxx_mdio_probe(mdio_device* mdiodev)
{
    const of_device_id* match = of_match_device(ar8xxx_mdio_of_match, &mdiodev->dev);
    if (!match)
        return -EINVAL;
    ar8xxx_switch_state* priv = ar8xxx_alloc_state();
    if (!priv)
        return -ENOMEM;
    of_node* np = mdiodev->dev.of_node;
    priv->parent_bus = mdiodev->bus;
    priv->pdev = &mdiodev->dev;
    priv->variant = static_cast<const ar8xxx_variant*>(match->data);
    if (np)
        (void)of_property_read_u32(np, "qca,mib-poll-interval", &priv->mib_poll_interval);
    int err = ar8xxx_identify(priv);
    if (!err)
        err = ar8xxx_fill_switch(priv);
    if (!err && priv->variant->phy_read && priv->variant->phy_write) {
        mii_bus* own = mdiobus_alloc_size(0);
        if (!own) {
            err = -ENOMEM;
        } else {
            priv->own_bus = own;
            own->name = "ar8xxx-mdio";
            own->priv = priv;
            own->read = own_bus_read;
            own->write = own_bus_write;
            own->parent = &mdiodev->dev;
            snprintf(own->id, sizeof(own->id), "%s", dev_name(&mdiodev->dev));
            err = of_mdiobus_register(own, np ? of_get_child_by_name(np, "mdio-bus") : nullptr);
        }
    }
    if (err) {
        free_own_bus(priv);
        ar8xxx_free_state(priv);
        return err;
    }
    priv->dev.alias = dev_name(&mdiodev->dev);
    if (np && of_property_read_bool(np, "qca,phy4-mii-enable")) {
        priv->port4_phy = true;
        priv->dev.port_count--;
    }
    err = register_switch(&priv->dev, nullptr);
    if (err) {
        free_own_bus(priv);
        ar8xxx_free_state(priv);
        return err;
    }
    announce(priv, priv->parent_bus);
    mutex_guard g(&ar8xxx_list_lock);
    list_push_back(&priv->list, &ar8xxx_switches);
    priv->use_count++;
    dev_set_drvdata(&mdiodev->dev, priv);
    err = ar8xxx_bring_up(priv);
    if (err) {
        dev_set_drvdata(&mdiodev->dev, nullptr);
        put_state_locked(priv);
    }
    return err;
}

void ar8xxx_mdio_remove(mdio_device* mdiodev)
{
    auto* priv = static_cast<ar8xxx_switch_state*>(dev_get_drvdata(&mdiodev->dev));
    if (!priv)
        return;
    dev_set_drvdata(&mdiodev->dev, nullptr);
    mutex_guard g(&ar8xxx_list_lock);
    put_state_locked(priv);
}

bool bus_holds_switch(mii_bus* bus)
{
    for (int i = 0; i < AR8XXX_NUM_PHYS; i++) {
        int hi = mdiobus_read(bus, i, C22_ID_HI);
        int lo = mdiobus_read(bus, i, C22_ID_LO);
        if (hi < 0 || lo < 0)
            continue;
        u32 id = u32(hi) << 16 | u32(lo);
        for (u32 known : ar8xxx_phy_ids)
            if (id == known)
                return true;
    }
    return false;
}

int ar8xxx_phydrv_probe(phy_device* phydev)
{
    int addr = phydev->mdio.addr;
    // The CPU port's PHY address and the two that may stand for port 4.
    if (addr != 0 && addr != 3 && addr != 4)
        return -ENODEV;
    mii_bus* bus = phydev->mdio.bus;
    if (!bus_holds_switch(bus))
        return -ENODEV;

    mutex_guard g(&ar8xxx_list_lock);
    ar8xxx_switch_state* priv = nullptr;
    for (ar8xxx_switch_state* s : list_entries(&ar8xxx_switches, &ar8xxx_switch_state::list)) {
        if (s->parent_bus == bus) {
            priv = s;
            break;
        }
    }
    if (!priv) {
        priv = ar8xxx_alloc_state();
        if (!priv)
            return -ENOMEM;
        priv->parent_bus = bus;
        priv->pdev = &phydev->mdio.dev;
        if (of_node* np = phydev->mdio.dev.of_node)
            (void)of_property_read_u32(np, "qca,mib-poll-interval", &priv->mib_poll_interval);
        int err = ar8xxx_probe_variant(priv);
        if (!err)
            err = ar8xxx_fill_switch(priv);
        if (!err) {
            priv->dev.alias = bus->name;
            err = register_switch(&priv->dev, nullptr);
        }
        if (err) {
            ar8xxx_free_state(priv);
            return err;
        }
        announce(priv, bus);
        list_push_back(&priv->list, &ar8xxx_switches);
    }
    priv->use_count++;
    if (addr == 0 && priv->variant->config_at_probe) {
        priv->phy = phydev;
        int err = ar8xxx_bring_up(priv);
        if (err) {
            put_state_locked(priv);
            return err;
        }
    } else if (priv->variant->phy_rgmii_setup) {
        priv->variant->phy_rgmii_setup(priv, phydev);
    }
    phydev->priv = priv;
    return 0;
}

int ar8xxx_phydrv_soft_reset(phy_device*)
{
    // The switch resets its PHYs itself at bring-up.
    return 0;
}

int ar8xxx_phydrv_config_init(phy_device* phydev)
{
    auto* priv = static_cast<ar8xxx_switch_state*>(phydev->priv);
    if (!priv)
        return -ENODEV;
    if (priv->variant->config_at_probe) {
        if (phydev->autoneg) {
            int ctl = phy_reg_read(phydev, 0);
            if (ctl >= 0 && !(ctl & 0x1000)) {
                dev_info(&phydev->mdio.dev, "ANEG disabled, re-enabling ...\n");
                (void)phy_reg_write(phydev, 0, u16(ctl | 0x1200));
            }
        }
        return 0;
    }
    priv->phy = phydev;
    if (phydev->mdio.addr != 0) {
        // An AR8316 seen through PHY 4's address runs port 4 as the CPU's PHY.
        if (priv->variant == &ar8xxx_ar8316_variant) {
            priv->dev.port_count = 5;
            priv->initialised = false;
            priv->port4_phy = true;
            return priv->variant->hw_init(priv);
        }
        return 0;
    }
    int err = ar8xxx_bring_up(priv);
    if (err)
        return err;
    net_device* ndev = phydev->attached_dev;
    if (priv->variant == &ar8xxx_ar8216_variant && ndev) {
        ndev->rx_mangle_hook = ar8216_header_strip_rx;
        ndev->tx_mangle_hook = ar8216_header_add_tx;
        ndev->switch_state = priv;
        ndev->private_flags |= DEV_PRIV_NO_IP_ALIGN;
    }
    return 0;
}

int ar8xxx_phydrv_get_features(phy_device* phydev)
{
    auto* priv = static_cast<ar8xxx_switch_state*>(phydev->priv);
    lm_copy(phydev->supported, phy_basic_features);
    if (priv && (priv->variant->caps & AR8XXX_CAP_GIGE))
        lm_set(LM_1000T_FULL, phydev->supported);
    return 0;
}

int ar8xxx_phydrv_config_aneg(phy_device* phydev)
{
    // Address 0 is the CPU port's MAC-to-MAC link: nothing to negotiate.
    return phydev->mdio.addr ? genphy_config_aneg(phydev) : 0;
}

int ar8xxx_phydrv_read_status(phy_device* phydev)
{
    auto* priv = static_cast<ar8xxx_switch_state*>(phydev->priv);
    if (!priv)
        return -ENODEV;
    ar8xxx_link_scan(priv, phydev);
    if (phydev->mdio.addr)
        return genphy_read_status(phydev);

    switch_link link;
    ar8xxx_port_link_read(priv, 0, &link);
    if (!link.link) {
        phydev->link = 0;
        return 0;
    }
    phydev->link = 1;
    phydev->speed = link.speed == 10 || link.speed == 100 || link.speed == 1000 ? link.speed : 0;
    phydev->duplex = link.duplex ? PHY_DUPLEX_FULL : PHY_DUPLEX_HALF;
    phydev->state = PHY_ST_RUNNING;
    if (net_device* ndev = phydev->attached_dev) {
        netif_carrier_on(ndev);
        if (phydev->adjust_link_fn)
            phydev->adjust_link_fn(ndev);
    }
    return 0;
}

void ar8xxx_phydrv_detach(phy_device* phydev)
{
    net_device* ndev = phydev->attached_dev;
    if (!ndev)
        return;
    ndev->switch_state = nullptr;
    ndev->rx_mangle_hook = nullptr;
    ndev->tx_mangle_hook = nullptr;
    ndev->private_flags &= ~DEV_PRIV_NO_IP_ALIGN;
}

void ar8xxx_phydrv_remove(phy_device* phydev)
{
    auto* priv = static_cast<ar8xxx_switch_state*>(phydev->priv);
    if (!priv)
        return;
    phydev->priv = nullptr;
    mutex_guard g(&ar8xxx_list_lock);
    put_state_locked(priv);
}

phy_driver ar8xxx_phy_driver = {
    .phy_id = 0x004d0000,
    .name = "Atheros AR8216/AR8236/AR8316",
    .id_mask = 0xffff0000,
    .reset_chip = ar8xxx_phydrv_soft_reset,
    .init_config = ar8xxx_phydrv_config_init,
    .probe = ar8xxx_phydrv_probe,
    .get_features = ar8xxx_phydrv_get_features,
    .setup_aneg = ar8xxx_phydrv_config_aneg,
    .update_status = ar8xxx_phydrv_read_status,
    .detach = ar8xxx_phydrv_detach,
    .remove = ar8xxx_phydrv_remove,
};

mdio_driver ar8xxx_mdio_driver = {
    .base = {.driver = {.name = "ar8xxx-switch", .of_match_table = ar8xxx_mdio_of_match}},
    .probe = ar8xxx_mdio_probe,
    .remove = ar8xxx_mdio_remove,
};

}  // namespace

int ar8xxx_drivers_register()
{
    int err = phy_driver_register(&ar8xxx_phy_driver, nullptr);
    if (err)
        return err;
    err = mdio_driver_register(&ar8xxx_mdio_driver);
    if (err)
        phy_driver_unregister(&ar8xxx_phy_driver);
    return err;
}

void ar8xxx_drivers_unregister()
{
    mdio_driver_unregister(&ar8xxx_mdio_driver);
    phy_driver_unregister(&ar8xxx_phy_driver);
}

}  // namespace varnu
