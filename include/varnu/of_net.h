// What an Ethernet driver reads from its device-tree node: the MAC address (a flash
// partition named by "mtd-mac-address" first, then the address properties, then the
// "mac-address" NVMEM cell) and the PHY interface mode.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct of_node;

// The interface mode names, indexed by mode number (enum phy_iface); 0 is "not applicable".
constexpr int PHY_MODES_COUNT = 23;
extern const char* const phy_modes[PHY_MODES_COUNT];

// The mode of "phy-mode" (else "phy-connection-type"), matched ignoring case; the reading
// error when neither exists, -ENODEV for a name that is no mode.
[[nodiscard]] int of_get_phy_mode(of_node* np);

// Six bytes of a usable address, or an error pointer. The flash address, when it is used,
// becomes the node's "mac-address".
[[nodiscard]] const void* of_get_mac_address(of_node* np);

}  // namespace varnu
