// Attaching PHYs to network devices: binding a generic driver to a PHY without one, the
// module and device references that keep the bus and the driver present while attached, the
// sysfs links between the two devices, initialising the chip, and suspend, resume, loopback
// and the reset after a clock change.
//
// Attach and detach run under the callers' serialisation (the device model, the network
// configuration lock); phydev->lock is taken here only by resume and loopback. Every
// reference attach takes (bus owner when it is not the network driver's module, the PHY
// device, the bound driver's module) detach gives back.
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/mdio.h>
#include <varnu/module.h>
#include <varnu/netdevice.h>
#include <varnu/phy.h>
#include <varnu/printk.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>

#include <net/sch_generic.h>

namespace varnu {

namespace {

// The module of the network device's parent driver, which already keeps the bus alive when
// it is the bus's owner too.
module* netdev_owner(const net_device* dev)
{
    if (!dev || !dev->device.parent || !dev->device.parent->driver)
        return nullptr;
    return dev->device.parent->driver->owner;
}

module* bound_driver_owner(phy_device* phydev)
{
    varnu::driver* d = phydev->mdio.dev.driver;
    return d ? d->owner : nullptr;
}

// The standard link-change callback: the carrier follows the link, then the MAC driver hears.
void phy_report_link_change(phy_device* phydev, bool up, bool do_carrier)
{
    net_device* netdev = phydev->attached_dev;
    if (do_carrier && netdev) {
        if (up)
            netif_carrier_on(netdev);
        else
            netif_carrier_off(netdev);
    }
    if (phydev->adjust_link_fn)
        phydev->adjust_link_fn(netdev);
}

// Binds the generic driver of the PHY's kind through the probe wrapper.
int bind_generic_driver(phy_device* phydev)
{
    device* d = &phydev->mdio.dev;
    phy_driver* drv = phydev->clause45 ? &genphy_c45_driver : &genphy_driver;
    if (!try_module_get(drv->base.driver.owner)) {
        phy_err(phydev, "failed to get the device driver module\n");
        return -EIO;
    }
    d->driver = &drv->base.driver;
    int err = d->driver->probe(d);
    if (err >= 0)
        err = device_bind_driver(d);
    if (err) {
        d->driver = nullptr;
        module_put(drv->base.driver.owner);
    }
    return err;
}

// A PHY found by its device name on the MDIO bus type, with a device reference, or null.
phy_device* find_phy_by_name(const char* bus_id)
{
    device* d = bus_find_device_by_name(&mdio_bus_type, nullptr, bus_id);
    if (!d)
        return nullptr;
    if (!(mdiodev_of(d)->flags & MDIODEV_IS_PHY)) {
        put_device(d);
        return nullptr;
    }
    return phydev_of(d);
}

}  // namespace

int phy_attach_direct(net_device* dev, phy_device* phydev, u32 flags, phy_iface interface)
{
    mii_bus* bus = phydev->mdio.bus;
    device* d = &phydev->mdio.dev;
    bool bus_ref = netdev_owner(dev) != bus->owner;
    int err;

    if (bus_ref && !try_module_get(bus->owner)) {
        phy_err(phydev, "failed to get the bus module\n");
        return -EIO;
    }
    get_device(d);

    if (!d->driver) {
        err = bind_generic_driver(phydev);
        if (err)
            goto error_put_device;
    } else if (!try_module_get(bound_driver_owner(phydev))) {
        phy_err(phydev, "failed to get the device driver module\n");
        err = -EIO;
        goto error_put_device;
    }

    if (phydev->attached_dev) {
        if (dev)
            netdev_err(dev, "PHY already attached\n");
        else
            phy_err(phydev, "PHY already attached\n");
        err = -EBUSY;
        goto error_module_put;
    }

    phydev->link_change_fn = phy_report_link_change;
    if (dev) {
        phydev->attached_dev = dev;
        dev->phydev = phydev;
        if (phydev->sfp)
            dev->sfp_bus = phydev->sfp;
    }

    phydev->links_made = false;
    if (dev) {
        err = sysfs_create_link(&d->kobj, &dev->device.kobj, "attached_dev");
        if (!err) {
            err = sysfs_create_link_nowarn(&dev->device.kobj, &d->kobj, "phydev");
            if (err)
                netdev_err(dev, "could not add device link to %s err %d\n", dev_name(d), err);
            phydev->links_made = true;
        }
    } else if (device_create_file(d, &dev_attr_phy_standalone)) {
        dev_err(d, "error creating 'phy_standalone' sysfs entry\n");
    }

    phydev->mac_flags = flags;
    phydev->interface = interface;
    phydev->state = PHY_ST_READY;
    if (dev)
        netif_carrier_off(dev);

    err = phy_init_hw(phydev);
    if (err) {
        phy_detach(phydev);
        return err;
    }
    (void)phy_resume(phydev);
    return 0;

error_module_put:
    module_put(bound_driver_owner(phydev));
error_put_device:
    put_device(d);
    if (bus_ref)
        module_put(bus->owner);
    return err;
}

int phy_connect_direct(net_device* dev, phy_device* phydev, void (*handler)(net_device*), phy_iface interface)
{
    if (!dev)
        return -EINVAL;
    int rc = phy_attach_direct(dev, phydev, phydev->mac_flags, interface);
    if (rc)
        return rc;
    phydev->adjust_link_fn = handler;
    if (phy_interrupt_is_valid(phydev))
        phy_request_interrupt(phydev);
    return 0;
}

phy_device* phy_connect(net_device* dev, const char* bus_id, void (*handler)(net_device*), phy_iface interface)
{
    phy_device* phydev = find_phy_by_name(bus_id);
    if (!phydev) {
        pr_err("libphy: PHY %s not found\n", bus_id);
        return static_cast<phy_device*>(ERR_PTR(-ENODEV));
    }
    int rc = phy_connect_direct(dev, phydev, handler, interface);
    put_device(&phydev->mdio.dev);
    return rc ? static_cast<phy_device*>(ERR_PTR(rc)) : phydev;
}

phy_device* phy_attach(net_device* dev, const char* bus_id, phy_iface interface)
{
    if (!dev)
        return static_cast<phy_device*>(ERR_PTR(-EINVAL));
    phy_device* phydev = find_phy_by_name(bus_id);
    if (!phydev) {
        pr_err("libphy: PHY %s not found\n", bus_id);
        return static_cast<phy_device*>(ERR_PTR(-ENODEV));
    }
    int rc = phy_attach_direct(dev, phydev, phydev->mac_flags, interface);
    put_device(&phydev->mdio.dev);
    return rc ? static_cast<phy_device*>(ERR_PTR(rc)) : phydev;
}

void phy_detach(phy_device* phydev)
{
    net_device* dev = phydev->attached_dev;
    device* d = &phydev->mdio.dev;
    mii_bus* bus = phydev->mdio.bus;

    if (phydev->drv && phydev->drv->detach)
        phydev->drv->detach(phydev);

    if (phydev->links_made) {
        if (dev)
            sysfs_remove_link(&dev->device.kobj, "phydev");
        sysfs_remove_link(&d->kobj, "attached_dev");
        phydev->links_made = false;
    }
    if (!dev)
        device_remove_file(d, &dev_attr_phy_standalone);

    (void)phy_suspend(phydev);
    if (dev) {
        dev->phydev = nullptr;
        phydev->attached_dev = nullptr;
    }
    phydev->link_manager = nullptr;

    module_put(bound_driver_owner(phydev));
    // A generic driver lets go, so that a specific driver can bind later.
    if (phy_driver_is_genphy(phydev) || phy_driver_is_genphy_10g(phydev))
        device_release_driver(d);

    mdio_device_reset(&phydev->mdio, 1);
    put_device(d);
    if (netdev_owner(dev) != bus->owner)
        module_put(bus->owner);
}

void phy_disconnect(phy_device* phydev)
{
    if (phy_is_started(phydev))
        phy_stop(phydev);
    if (phy_interrupt_is_valid(phydev))
        phy_free_interrupt(phydev);
    phydev->adjust_link_fn = nullptr;
    phy_detach(phydev);
}

int phy_init_hw(phy_device* phydev)
{
    mdio_device_reset(&phydev->mdio, 0);
    const phy_driver* drv = phydev->drv;
    if (!drv)
        return 0;
    if (drv->reset_chip) {
        int ret = drv->reset_chip(phydev);
        if (ret < 0)
            return ret;
    }
    int ret = phy_run_fixups(phydev);
    if (ret < 0)
        return ret;
    return drv->init_config ? drv->init_config(phydev) : 0;
}

int phy_suspend(phy_device* phydev)
{
    ethtool_wol_rec wol = {};
    wol.cmd = ETHTOOL_GET_WAKE_ON_LAN;
    phy_ethtool_get_wol(phydev, &wol);
    net_device* netdev = phydev->attached_dev;
    // Waking on LAN needs the PHY powered.
    if (wol.enabled || (netdev && netdev->wol_enabled))
        return -EBUSY;
    int ret = 0;
    if (phydev->drv && phydev->drv->suspend)
        ret = phydev->drv->suspend(phydev);
    if (ret)
        return ret;
    phydev->suspended = true;
    return 0;
}

int __phy_resume(phy_device* phydev)
{
    WARN_ON(!mutex_is_locked(&phydev->lock));
    int ret = 0;
    if (phydev->drv && phydev->drv->resume)
        ret = phydev->drv->resume(phydev);
    if (ret)
        return ret;
    phydev->suspended = false;
    return 0;
}

int phy_resume(phy_device* phydev)
{
    mutex_guard g(&phydev->lock);
    return __phy_resume(phydev);
}

int phy_loopback(phy_device* phydev, bool enable)
{
    mutex_guard g(&phydev->lock);
    if (enable && phydev->in_loopback)
        return -EBUSY;
    if (!enable && !phydev->in_loopback)
        return -EINVAL;
    if (!phydev->drv || !phydev->drv->loopback_set)
        return -EOPNOTSUPP;
    int ret = phydev->drv->loopback_set(phydev, enable);
    if (!ret)
        phydev->in_loopback = enable;
    return ret;
}

int phy_reset_after_clk_enable(phy_device* phydev)
{
    if (!phydev || !phydev->drv)
        return -ENODEV;
    if (!(phydev->drv->flags & PHYDRV_RESET_AFTER_CLOCK))
        return 0;
    mdio_device_reset(&phydev->mdio, 1);
    mdio_device_reset(&phydev->mdio, 0);
    return 1;
}

void phy_attached_print(phy_device* phydev, const char* fmt, ...)
{
    const char* drv_name = phydev->drv ? phydev->drv->name : "unbound";
    char irq_str[8];
    if (phydev->irq == PHY_IRQ_POLLED)
        (void)strscpy(irq_str, "POLL", sizeof(irq_str));
    else if (phydev->irq == PHY_IRQ_BY_MAC)
        (void)strscpy(irq_str, "IGNORE", sizeof(irq_str));
    else
        (void)snprintf(irq_str, sizeof(irq_str), "%d", phydev->irq);

    device* d = &phydev->mdio.dev;
    if (!fmt) {
        dev_info(d, "attached PHY driver [%s] (mii_bus:phy_addr=%s, irq=%s)\n", drv_name, dev_name(d), irq_str);
        return;
    }
    // The caller's text continues the line: one record, so that nothing lands in between.
    char extra[256];
    va_list args;
    va_start(args, fmt);
    (void)vsnprintf(extra, sizeof(extra), fmt, args);
    va_end(args);
    dev_info(d, "attached PHY driver [%s] (mii_bus:phy_addr=%s, irq=%s)%s", drv_name, dev_name(d), irq_str, extra);
}

void phy_attached_info(phy_device* phydev) { phy_attached_print(phydev, nullptr); }

}  // namespace varnu
