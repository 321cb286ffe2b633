// The AR8xxx switch driver's start-up: its PHY driver (the switch's PHY addresses) and its
// MDIO driver "ar8xxx-switch" (switch nodes of the tree).
#pragma once

namespace varnu {

[[nodiscard]] int ar8xxx_drivers_register();
void ar8xxx_drivers_unregister();

}  // namespace varnu
