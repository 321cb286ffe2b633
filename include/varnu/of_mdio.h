// MDIO buses and PHYs described by the device tree: registering a bus with the devices its
// node lists, finding and connecting the PHY a MAC's node names, and fixed links.
#pragma once

#include <varnu/phy.h>
#include <varnu/types.h>

namespace varnu {

struct mii_bus;
struct mdio_device;
struct net_device;
struct of_node;

// Compatible strings taken as PHYs although they lack the standard ones.
extern const char* const whitelist_phys[11];

// The identifier of the first "ethernet-phy-idXXXX.XXXX" compatible string: 0, or -EINVAL.
[[nodiscard]] int of_get_phy_id(of_node* np, u32* phy_id);
bool of_mdiobus_child_is_phy(of_node* child);
[[nodiscard]] int of_mdiobus_register_phy(mii_bus* mdio, of_node* child, u32 addr);
[[nodiscard]] int of_mdiobus_register_device(mii_bus* mdio, of_node* child, u32 addr);
// Registers the bus with the available children of `np` at their "reg" addresses (children
// without one are placed on the first free address that answers); plain registration when
// `np` is null.
[[nodiscard]] int of_mdiobus_register(mii_bus* mdio, of_node* np);

// The PHY device of a PHY node, with a reference the caller drops (put_device), or null.
phy_device* of_phy_find_device(of_node* phy_np);

// Fixed links: a "fixed-link" child (speed, "full-duplex", "pause", "asym-pause"), the old
// five-cell "fixed-link" property, or "managed" in-band status (registered link down).
// The PHY of a PHY node connected (or attached) to `dev`, the flags handed to its driver;
// null on any failure.
[[nodiscard]] phy_device* of_phy_connect(net_device* dev, of_node* phy_np, void (*hndlr)(net_device*), u32 flags,
                                         phy_iface iface);
[[nodiscard]] phy_device* of_phy_attach(net_device* dev, of_node* phy_np, u32 flags, phy_iface iface);
// The MAC node's PHY ("phy-handle", or its fixed link, registered here) connected in the
// node's "phy-mode"; null on any failure.
[[nodiscard]] phy_device* of_phy_get_and_connect(net_device* dev, of_node* np, void (*hndlr)(net_device*));

bool of_phy_is_fixed_link(of_node* np);
// Registers the node's fixed PHY on the software bus: 0, -ENODEV when the node describes
// none, -EINVAL for a child without a speed, or the registration's error.
[[nodiscard]] int of_phy_register_fixed_link(of_node* np);
void of_phy_deregister_fixed_link(of_node* np);

}  // namespace varnu
