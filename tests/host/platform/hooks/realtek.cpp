// The realtek PHY drivers with the host tests' hooks (host_hooks.h): the records unregistered
// again, as before start-up, and the array itself for a look at its order.
#include "drivers/net/phy/realtek.cpp"

#include <host_hooks.h>

namespace varnu {

void realtek_phy_drivers_unregister_for_test() { phy_drivers_unregister(realtek_drivers, sizeof(realtek_drivers) / sizeof(realtek_drivers[0])); }

const phy_driver* realtek_phy_drivers_for_test(int* n)
{
    *n = int(sizeof(realtek_drivers) / sizeof(realtek_drivers[0]));
    return realtek_drivers;
}

}  // namespace varnu
