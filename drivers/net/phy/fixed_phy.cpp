// Fixed-link PHYs on the software MDIO bus "Fixed MDIO bus": each record answers the bus's
// reads at its address with registers synthesised from its status (swphy), after the
// carrier flag, the owner's link-update callback and the link GPIO have had their say.
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/gpio/consumer.h>
#include <varnu/idr.h>
#include <varnu/list.h>
#include <varnu/mdio.h>
#include <varnu/netdevice.h>
#include <varnu/of.h>
#include <varnu/phy.h>
#include <varnu/phy_fixed.h>
#include <varnu/platform_device.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>

namespace varnu {

namespace {

struct fixed_link_bus {
    varnu::mii_bus* bus;  // the mii_bus of the software bus
    list_head phys;  // of fixed_link_phy, guarded by the bus lock for reads, registration otherwise
};

struct fixed_link_phy {
    int addr;
    phy_device* phydev;
    fixed_phy_status status;
    u8 no_carrier;  // set without a lock; the next read picks it up
    int (*link_update)(net_device* dev, fixed_phy_status* status);
    list_head node;
    gpio_desc* link_gpiod;
};

platform_device* fixed_pdev;
fixed_link_bus soft_bus_device = {nullptr, list_head_init(soft_bus_device.phys)};
ida fixed_address_ids = IDA_INIT;

fixed_link_phy* fixed_phy_at(fixed_link_bus* soft_bus, int addr)
{
    for (fixed_link_phy* fp : list_entries(&soft_bus->phys, &fixed_link_phy::node))
        if (fp->addr == addr)
            return fp;
    return nullptr;
}

int fixed_bus_read(mii_bus* bus, int phy_addr, int reg_num)
{
    auto* soft_bus = static_cast<fixed_link_bus*>(bus->priv);
    fixed_link_phy* fp = fixed_phy_at(soft_bus, phy_addr);
    if (!fp)
        return 0xffff;
    bool carrier = !READ_ONCE(fp->no_carrier);
    fp->status.link = carrier;
    if (fp->link_update)
        (void)fp->link_update(fp->phydev ? fp->phydev->attached_dev : nullptr, &fp->status);
    // A line that cannot be read is no link.
    if (carrier && fp->link_gpiod)
        fp->status.link = gpiod_get_value_cansleep(fp->link_gpiod) > 0;
    fixed_phy_status state = fp->status;
    return swphy_read_reg(reg_num, &state);
}

int fixed_bus_write(mii_bus*, int, int, u16) { return 0; }

// Unlinks and frees the record at `addr` with its line, and gives the address back.
void fixed_phy_delete_record(int phy_addr)
{
    fixed_link_phy* fp = fixed_phy_at(&soft_bus_device, phy_addr);
    if (!fp)
        return;
    list_unlink(&fp->node);
    if (fp->link_gpiod)
        gpiod_put(fp->link_gpiod);
    kfree(fp);
    // The next holder of the address brings its own interrupt, or polls.
    soft_bus_device.bus->irq[phy_addr] = PHY_IRQ_POLLED;
    ida_free(&fixed_address_ids, unsigned(phy_addr));
}

// The caller holds `phy_addr` in the allocator.
int fixed_phy_add_record(int irq, int phy_addr, const fixed_phy_status* status, gpio_desc* gpiod)
{
    int ret = swphy_validate_state(status);
    if (ret < 0)
        return ret;
    auto* fp = static_cast<fixed_link_phy*>(kzalloc(sizeof(fixed_link_phy), GFP_KERNEL));
    if (!fp)
        return -ENOMEM;
    if (irq != PHY_IRQ_POLLED)
        soft_bus_device.bus->irq[phy_addr] = irq;
    fp->addr = phy_addr;
    fp->status = *status;
    fp->link_gpiod = gpiod;
    // Every read sets the link from the carrier, so a link registered down starts without
    // one; with a link line, the line decides.
    fp->no_carrier = !gpiod && !status->link;
    if (gpiod)
        fp->status.link = gpiod_get_value_cansleep(gpiod) > 0;
    list_push_back(&fp->node, &soft_bus_device.phys);
    return 0;
}

// The line of a "fixed-link" child, none, or -EPROBE_DEFER.
gpio_desc* fixed_link_gpio_request(of_node* np)
{
    of_node* fixed_link_node = of_get_child_by_name(np, "fixed-link");
    if (!fixed_link_node)
        return nullptr;
    gpio_desc* gpiod = gpiod_get_from_of_node(fixed_link_node, "link-gpios", 0, gpio_init::in, "mdio");
    if (IS_ERR(gpiod) && PTR_ERR(gpiod) != -EPROBE_DEFER) {
        if (PTR_ERR(gpiod) != -ENOENT)
            pr_err("error getting GPIO for fixed link %pOF, proceed without\n", fixed_link_node);
        gpiod = nullptr;
    }
    of_node_put(fixed_link_node);
    return gpiod;
}

phy_device* fixed_phy_register_common(int irq, const fixed_phy_status* status, gpio_desc* gpiod, of_node* np)
{
    fixed_link_bus* soft_bus = &soft_bus_device;
    // Until start-up has registered the bus, callers are asked to come back.
    if (!soft_bus->bus || soft_bus->bus->state != mii_bus_state::registered)
        return static_cast<phy_device*>(ERR_PTR(-EPROBE_DEFER));

    gpio_desc* own_gpiod = nullptr;  // a line taken here is given back on failure
    if (!gpiod && np) {
        gpiod = fixed_link_gpio_request(np);
        if (IS_ERR(gpiod))
            return static_cast<phy_device*>(static_cast<void*>(gpiod));
        own_gpiod = gpiod;
    }

    int phy_addr = ida_alloc_max(&fixed_address_ids, MDIO_ADDR_COUNT - 1, GFP_KERNEL);
    if (phy_addr < 0) {
        if (own_gpiod)
            gpiod_put(own_gpiod);
        return static_cast<phy_device*>(ERR_PTR(phy_addr));
    }
    int ret = fixed_phy_add_record(irq, phy_addr, status, gpiod);
    if (ret < 0) {
        ida_free(&fixed_address_ids, unsigned(phy_addr));
        if (own_gpiod)
            gpiod_put(own_gpiod);
        return static_cast<phy_device*>(ERR_PTR(ret));
    }

    phy_device* phy = get_phy_device(soft_bus->bus, phy_addr, false);
    if (IS_ERR(phy)) {
        fixed_phy_delete_record(phy_addr);
        return static_cast<phy_device*>(ERR_PTR(-EINVAL));
    }

    // The link as the record holds it: a link line has been read into it already.
    const fixed_phy_status& st = fixed_phy_at(soft_bus, phy_addr)->status;
    phy->link = st.link;
    if (st.link) {
        phy->speed = st.speed;
        phy->duplex = st.duplex;
        phy->pause = st.pause;
        phy->asym_pause = st.asym_pause;
    }
    phy->mdio.dev.of_node = of_node_get(np);
    phy->mdio.dev.fwnode = of_fwnode_handle(np);
    phy->pseudo_fixed = true;

    switch (status->speed) {
    case 1000:
        lm_set(LM_1000T_HALF, phy->supported);
        lm_set(LM_1000T_FULL, phy->supported);
        [[fallthrough]];
    case 100:
        lm_set(LM_100TX_HALF, phy->supported);
        lm_set(LM_100TX_FULL, phy->supported);
        [[fallthrough]];
    case 10:
    default:
        lm_set(LM_10T_HALF, phy->supported);
        lm_set(LM_10T_FULL, phy->supported);
    }
    phy_advertise_supported(phy);

    ret = phy_device_register(phy);
    if (ret) {
        of_node_put(np);
        phy_device_free(phy);
        fixed_phy_delete_record(phy_addr);
        return static_cast<phy_device*>(ERR_PTR(ret));
    }
    return phy;
}

}  // namespace

int fixed_phy_add(int irq, int phy_addr, const fixed_phy_status* status)
{
    if (phy_addr < 0 || phy_addr >= MDIO_ADDR_COUNT)
        return -EINVAL;
    if (!soft_bus_device.bus)
        return -EPROBE_DEFER;
    int ret = ida_alloc_range(&fixed_address_ids, unsigned(phy_addr), unsigned(phy_addr), GFP_KERNEL);
    if (ret < 0)
        return ret == -ENOSPC ? -EBUSY : ret;
    ret = fixed_phy_add_record(irq, phy_addr, status, nullptr);
    if (ret < 0)
        ida_free(&fixed_address_ids, unsigned(phy_addr));
    return ret;
}

phy_device* fixed_phy_register(int irq, const fixed_phy_status* status, of_node* np)
{
    return fixed_phy_register_common(irq, status, nullptr, np);
}

phy_device* fixed_phy_register_with_gpiod(int irq, const fixed_phy_status* status, gpio_desc* gpiod)
{
    return fixed_phy_register_common(irq, status, gpiod, nullptr);
}

void fixed_phy_unregister(phy_device* phy)
{
    phy_device_remove(phy);
    of_node_put(phy->mdio.dev.of_node);
    fixed_phy_delete_record(phy->mdio.addr);
}

int fixed_phy_set_link_update(phy_device* phydev, int (*link_update)(net_device* dev, fixed_phy_status* status))
{
    if (!phydev || !phydev->mdio.bus)
        return -EINVAL;
    // The address alone would also name a PHY of another bus.
    if (phydev->mdio.bus != soft_bus_device.bus)
        return -ENOENT;
    fixed_link_phy* fp = fixed_phy_at(&soft_bus_device, phydev->mdio.addr);
    if (!fp)
        return -ENOENT;
    fp->link_update = link_update;
    fp->phydev = phydev;
    return 0;
}

int fixed_phy_change_carrier(net_device* dev, bool new_carrier)
{
    phy_device* phydev = dev->phydev;
    if (!phydev || phydev->mdio.bus != soft_bus_device.bus)
        return -EINVAL;
    fixed_link_phy* fp = fixed_phy_at(&soft_bus_device, phydev->mdio.addr);
    if (!fp)
        return -EINVAL;
    WRITE_ONCE(fp->no_carrier, u8(!new_carrier));
    return 0;
}

int fixed_mdio_bus_init()
{
    fixed_link_bus* soft_bus = &soft_bus_device;
    platform_device_info info = {};
    info.name = "Fixed MDIO bus";
    info.id = PLATFORM_DEVID_NONE;
    platform_device* pdev = platform_device_register_full(&info);
    if (IS_ERR(pdev))
        return int(PTR_ERR(pdev));

    mii_bus* bus = mdiobus_alloc_size(0);
    if (!bus) {
        platform_device_unregister(pdev);
        return -ENOMEM;
    }
    (void)snprintf(bus->id, MDIO_BUS_ID_LEN, "fixed-0");
    bus->name = "Fixed MDIO Bus";
    bus->priv = soft_bus;
    bus->parent = &pdev->dev;
    bus->read = fixed_bus_read;
    bus->write = fixed_bus_write;
    soft_bus->bus = bus;
    int ret = mdiobus_add(bus);
    if (ret) {
        soft_bus->bus = nullptr;
        mdiobus_free(bus);
        platform_device_unregister(pdev);
        return ret;
    }
    fixed_pdev = pdev;
    return 0;
}

}  // namespace varnu
