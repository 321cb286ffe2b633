// MDIO buses described by the device tree: the bus node's available children are its
// devices, each at the address its "reg" gives; PHY nodes are recognised by their compatible
// strings (or by having none). Also the lookup of the PHY device a node describes and the
// test for a fixed link.
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/mdio.h>
#include <varnu/netdevice.h>
#include <varnu/of.h>
#include <varnu/of_irq.h>
#include <varnu/of_mdio.h>
#include <varnu/of_net.h>
#include <varnu/phy.h>
#include <varnu/phy_fixed.h>
#include <varnu/printk.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {

const char* const whitelist_phys[11] = {
    "brcm,40nm-ephy",  "broadcom,bcm5241", "marvell,88E1111", "marvell,88e1116",
    "marvell,88e1118", "marvell,88e1145",  "marvell,88e1149r", "marvell,88e1310",
    "marvell,88E1510", "marvell,88E1514",  "moxa,moxart-rtl8201cp",
};

namespace {

constexpr unsigned MDIO_RESET_DELAY_US = 10;
constexpr const char C45_COMPATIBLE[] = "ethernet-phy-ieee802.3-c45";
constexpr const char C22_COMPATIBLE[] = "ethernet-phy-ieee802.3-c22";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "ethernet-phy-id" followed by two groups of one to four hexadecimal digits joined by a
// dot; anything after the second group is ignored.
bool parse_phy_id(const char* s, u32* id)
{
    static constexpr char prefix[] = "ethernet-phy-id";
    if (strncmp(s, prefix, sizeof(prefix) - 1))
        return false;
    s += sizeof(prefix) - 1;
    u32 part[2];
    for (int i = 0; i < 2; i++) {
        if (i == 1 && *s++ != '.')
            return false;
        int digits = 0;
        part[i] = 0;
        for (; digits < 4 && is_hex(*s); digits++, s++)
            part[i] = part[i] * 16 + u32(*s <= '9' ? *s - '0' : (*s | 0x20) - 'a' + 10);
        if (!digits)
            return false;
    }
    *id = part[0] << 16 | part[1];
    return true;
}

// The child's MDIO address, or an error (logged) when it has none that fits the bus.
int child_address(mii_bus* mdio, of_node* child)
{
    u32 addr;
    if (of_property_read_u32(child, "reg", &addr) < 0) {
        dev_err(&mdio->dev, "%s has invalid PHY address\n", child->full_name);
        return -EINVAL;
    }
    if (addr >= MDIO_ADDR_COUNT) {
        dev_err(&mdio->dev, "%s PHY address %i is too large\n", child->full_name, int(addr));
        return -EINVAL;
    }
    return int(addr);
}

void link_node(device* dev, of_node* np)
{
    dev->of_node = of_node_get(np);
    dev->fwnode = of_fwnode_handle(np);
}

int match_phy_node(device* dev, const void* np)
{
    return dev->of_node == np;
}

}  // namespace

int of_get_phy_id(of_node* np, u32* phy_id)
{
    int n = of_property_count_strings(np, "compatible");
    for (int i = 0; i < n; i++) {
        const char* cp;
        if (of_property_read_string_index(np, "compatible", i, &cp) < 0)
            break;
        if (parse_phy_id(cp, phy_id))
            return 0;
    }
    return -EINVAL;
}

bool of_mdiobus_child_is_phy(of_node* child)
{
    u32 phy_id;
    if (!of_get_phy_id(child, &phy_id))
        return true;
    if (of_device_is_compatible(child, C45_COMPATIBLE) > 0 || of_device_is_compatible(child, C22_COMPATIBLE) > 0)
        return true;
    for (const char* compat : whitelist_phys) {
        if (of_device_is_compatible(child, compat) > 0) {
            pr_warn("[Firmware Warn]: %pOF: Whitelisted compatible string. Please remove\n", child);
            return true;
        }
    }
    return !of_find_property(child, "compatible", nullptr);
}

int of_mdiobus_register_phy(mii_bus* mdio, of_node* child, u32 addr)
{
    bool is_c45 = of_device_is_compatible(child, C45_COMPATIBLE) > 0;
    u32 phy_id;
    phy_device* phy;
    if (!is_c45 && !of_get_phy_id(child, &phy_id))
        phy = phy_device_create(mdio, int(addr), phy_id, false, nullptr);
    else
        phy = get_phy_device(mdio, int(addr), is_c45);
    if (IS_ERR(phy))
        return int(PTR_ERR(phy));

    int rc = of_irq_get(child, 0);
    if (rc == -EPROBE_DEFER) {
        phy_device_free(phy);
        return rc;
    }
    if (rc > 0) {
        phy->irq = rc;
        mdio->irq[addr] = rc;
    } else {
        phy->irq = mdio->irq[addr];
    }

    if (of_property_read_bool(child, "broken-turn-around"))
        mdio->ta_ignore_mask |= 1u << addr;
    (void)of_property_read_u32(child, "reset-assert-us", &phy->mdio.assert_delay_us);
    (void)of_property_read_u32(child, "reset-deassert-us", &phy->mdio.deassert_delay_us);

    link_node(&phy->mdio.dev, child);
    rc = phy_device_register(phy);
    if (rc) {
        phy_device_free(phy);
        return rc;
    }
    dev_dbg(&mdio->dev, "registered phy %pOFn at address %i\n", child, int(addr));
    return 0;
}

int of_mdiobus_register_device(mii_bus* mdio, of_node* child, u32 addr)
{
    mdio_device* mdiodev = mdio_device_create(mdio, int(addr));
    if (IS_ERR(mdiodev))
        return int(PTR_ERR(mdiodev));
    link_node(&mdiodev->dev, child);
    int rc = mdio_device_register(mdiodev);
    if (rc) {
        mdio_device_free(mdiodev);
        return rc;
    }
    dev_dbg(&mdio->dev, "registered mdio device %pOFn at address %i\n", child, int(addr));
    return 0;
}

int of_mdiobus_register(mii_bus* mdio, of_node* np)
{
    if (!np)
        return __mdiobus_register(mdio, nullptr);
    if (!of_device_is_available(np))
        return -ENODEV;

    // The children say where the devices are: no automatic probing.
    mdio->skip_mask = ~0u;
    link_node(&mdio->dev, np);
    mdio->reset_pulse_us = MDIO_RESET_DELAY_US;
    (void)of_property_read_u32(np, "reset-delay-us", &mdio->reset_pulse_us);
    int rc = __mdiobus_register(mdio, nullptr);
    if (rc)
        return rc;

    bool scan_for_phys = false;
    for (of_node* child = of_get_next_available_child(np, nullptr); child;
         child = of_get_next_available_child(np, child)) {
        int addr = child_address(mdio, child);
        if (addr < 0) {
            scan_for_phys = scan_for_phys || !of_find_property(child, "reg", nullptr);
            continue;
        }
        // Two nodes for one address: the first keeps it, and the bus its other devices.
        if (mdiobus_is_registered_device(mdio, addr)) {
            dev_err(&mdio->dev, "%s PHY address %i is already in use\n", child->full_name, addr);
            continue;
        }
        if (of_mdiobus_child_is_phy(child))
            rc = of_mdiobus_register_phy(mdio, child, u32(addr));
        else
            rc = of_mdiobus_register_device(mdio, child, u32(addr));
        if (rc == -ENODEV) {
            dev_err(&mdio->dev, "MDIO device at address %d is missing.\n", addr);
        } else if (rc) {
            mdiobus_unregister(mdio);
            return rc;
        }
    }
    if (!scan_for_phys)
        return 0;

    // The children without an address take the first free one that answers.
    for (of_node* child = of_get_next_available_child(np, nullptr); child;
         child = of_get_next_available_child(np, child)) {
        if (of_find_property(child, "reg", nullptr))
            continue;
        for (int addr = 0; addr < MDIO_ADDR_COUNT; addr++) {
            if (mdiobus_is_registered_device(mdio, addr))
                continue;
            dev_info(&mdio->dev, "scan phy %pOFn at address %i\n", child, addr);
            if (!of_mdiobus_child_is_phy(child))
                continue;
            rc = of_mdiobus_register_phy(mdio, child, u32(addr));
            if (!rc)
                break;
            if (rc != -ENODEV) {
                mdiobus_unregister(mdio);
                return rc;
            }
        }
    }
    return 0;
}

phy_device* of_phy_find_device(of_node* phy_np)
{
    if (!phy_np)
        return nullptr;
    device* d = bus_find_device(&mdio_bus_type, nullptr, phy_np, match_phy_node);
    if (!d)
        return nullptr;
    mdio_device* mdiodev = mdiodev_of(d);
    if (mdiodev->flags & MDIODEV_IS_PHY)
        return container_of(mdiodev, &phy_device::mdio);
    put_device(d);
    return nullptr;
}

phy_device* of_phy_connect(net_device* dev, of_node* phy_np, void (*hndlr)(net_device*), u32 flags,
                           phy_iface iface)
{
    phy_device* phy = of_phy_find_device(phy_np);
    if (!phy)
        return nullptr;
    phy->mac_flags = flags;
    int ret = phy_connect_direct(dev, phy, hndlr, iface);
    // The attachment holds its own reference.
    put_device(&phy->mdio.dev);
    return ret ? nullptr : phy;
}

phy_device* of_phy_attach(net_device* dev, of_node* phy_np, u32 flags, phy_iface iface)
{
    phy_device* phy = of_phy_find_device(phy_np);
    if (!phy)
        return nullptr;
    int ret = phy_attach_direct(dev, phy, flags, iface);
    put_device(&phy->mdio.dev);
    return ret ? nullptr : phy;
}

bool of_phy_is_fixed_link(of_node* np)
{
    if (of_get_child_by_name(np, "fixed-link"))
        return true;
    const char* managed;
    if (!of_property_read_string(np, "managed", &managed) && strcmp(managed, "auto"))
        return true;
    int len = 0;
    return of_get_property(np, "fixed-link", &len) && len == 5 * int(sizeof(u32));
}

namespace {

// The fixed PHY the node describes, registered; or an error pointer.
phy_device* register_fixed_link(of_node* np)
{
    fixed_phy_status status = {};
    const char* managed;
    int len = 0;
    const void* cells;
    if (!of_property_read_string(np, "managed", &managed) && !strcmp(managed, "in-band-status")) {
        // The MAC learns the link in band: the PHY starts down.
    } else if (of_node* fixed_link_node = of_get_child_by_name(np, "fixed-link")) {
        status.link = 1;
        status.duplex = of_property_read_bool(fixed_link_node, "full-duplex");
        status.pause = of_property_read_bool(fixed_link_node, "pause");
        status.asym_pause = of_property_read_bool(fixed_link_node, "asym-pause");
        // An unknown speed is refused by the registration.
        u32 speed;
        int err = of_property_read_u32(fixed_link_node, "speed", &speed);
        of_node_put(fixed_link_node);
        if (err)
            return ERR_PTR<phy_device>(-EINVAL);
        status.speed = int(speed);
    } else if ((cells = of_get_property(np, "fixed-link", &len)) && len == 5 * int(sizeof(u32))) {
        // The old binding: <id duplex speed pause asym-pause>; the first cell is unused.
        status.link = 1;
        status.duplex = int(of_read_cell(cells, 1));
        status.speed = int(of_read_cell(cells, 2));
        status.pause = int(of_read_cell(cells, 3));
        status.asym_pause = int(of_read_cell(cells, 4));
    } else {
        return ERR_PTR<phy_device>(-ENODEV);
    }
    return fixed_phy_register(PHY_IRQ_POLLED, &status, np);
}

void remove_fixed_phy(phy_device* phydev)
{
    fixed_phy_unregister(phydev);
    phy_device_free(phydev);
}

}  // namespace

int of_phy_register_fixed_link(of_node* np)
{
    phy_device* phy = register_fixed_link(np);
    return IS_ERR(phy) ? int(PTR_ERR(phy)) : 0;
}

void of_phy_deregister_fixed_link(of_node* np)
{
    phy_device* phydev = of_phy_find_device(np);
    if (!phydev)
        return;
    fixed_phy_unregister(phydev);
    put_device(&phydev->mdio.dev);  // the lookup's reference
    phy_device_free(phydev);
}

phy_device* of_phy_get_and_connect(net_device* dev, of_node* np, void (*hndlr)(net_device*))
{
    int mode = of_get_phy_mode(np);
    if (mode < 0)
        return nullptr;
    of_node* phy_np;
    phy_device* fixed = nullptr;
    if (of_phy_is_fixed_link(np)) {
        fixed = register_fixed_link(np);
        if (IS_ERR(fixed)) {
            netdev_err(dev, "broken fixed-link specification\n");
            return nullptr;
        }
        phy_np = of_node_get(np);
    } else {
        phy_np = of_parse_phandle(np, "phy-handle", 0);
        if (!phy_np)
            return nullptr;
    }
    phy_device* phy = of_phy_connect(dev, phy_np, hndlr, 0, phy_iface(mode));
    of_node_put(phy_np);
    // A fixed PHY registered for nothing would hold its address of the software bus for ever.
    if (fixed && phy != fixed)
        remove_fixed_phy(fixed);
    return phy;
}

}  // namespace varnu
