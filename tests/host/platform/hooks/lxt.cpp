// The lxt PHY drivers with the host tests' hooks (host_hooks.h): the records unregistered
// again, as before start-up, and the array itself for a look at its order.
#include "drivers/net/phy/lxt.cpp"

#include <host_hooks.h>

namespace varnu {

void lxt_phy_drivers_unregister_for_test() { phy_drivers_unregister(lxt_drivers, sizeof(lxt_drivers) / sizeof(lxt_drivers[0])); }

const phy_driver* lxt_phy_drivers_for_test(int* n)
{
    *n = int(sizeof(lxt_drivers) / sizeof(lxt_drivers[0]));
    return lxt_drivers;
}

}  // namespace varnu
