// Fixed-link PHYs: a MAC wired to a switch or another MAC without a real PHY gets a PHY
// device on the software bus "Fixed MDIO bus", whose registers are synthesised from a
// speed, duplex and pause description (the software register emulation, swphy).
//
// Locking: register reads of a fixed PHY run under the software bus's lock, so the status
// updates of two reads never interleave; fixed_phy_change_carrier only stores a byte that
// the next read picks up. Registration runs under its callers' serialisation.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct gpio_desc;
struct net_device;
struct of_node;
struct phy_device;

struct fixed_phy_status {
    int link;
    int speed;
    int duplex;
    int pause;
    int asym_pause;
};

// The software register emulation: 0 or -EINVAL for a link-up status at an unknown speed;
// a Clause-22 register's contents, or -1 for a register it does not provide.
[[nodiscard]] int swphy_validate_state(const fixed_phy_status* state);
int swphy_read_reg(int reg, const fixed_phy_status* state);

// A fixed PHY at the lowest free address of the software bus, or an error pointer
// (-EPROBE_DEFER before the bus exists). `irq` -1 polls.
[[nodiscard]] phy_device* fixed_phy_register(int irq, const fixed_phy_status* status, of_node* np);
[[nodiscard]] phy_device* fixed_phy_register_with_gpiod(int irq, const fixed_phy_status* status,
                                                        gpio_desc* gpiod);
// Removes the PHY device and its record; the caller then frees the PHY (phy_device_free).
void fixed_phy_unregister(phy_device* phy);
// A record at a chosen address without a PHY device: a later scan or attach finds it. The
// address is taken from the allocator, so registration never hands it out again (-EBUSY
// when it is in use already).
[[nodiscard]] int fixed_phy_add(int irq, int phy_addr, const fixed_phy_status* status);
// Called on every register read with the attached network device and the status it may
// change.
[[nodiscard]] int fixed_phy_set_link_update(phy_device* phydev,
                                            int (*link_update)(net_device* dev, fixed_phy_status* status));
[[nodiscard]] int fixed_phy_change_carrier(net_device* dev, bool new_carrier);

// Start-up: the platform device "Fixed MDIO bus" and its bus "fixed-0".
[[nodiscard]] int fixed_mdio_bus_init();

}  // namespace varnu
