// The fixed-link PHYs with the host tests' hook (host_hooks.h): the software bus taken down
// as before start-up, its records and addresses forgotten.
#include "drivers/net/phy/fixed_phy.cpp"

#include <host_hooks.h>

namespace varnu {

void fixed_mdio_bus_reset_for_test()
{
    for (fixed_phy* fp : list_entries_safe(&platform_fmb.phys, &fixed_phy::node)) {
        list_unlink(&fp->node);
        kfree(fp);
    }
    if (platform_fmb.bus) {
        if (platform_fmb.bus->state == mii_bus_state::registered)
            mdiobus_unregister(platform_fmb.bus);
        mdiobus_free(platform_fmb.bus);
        platform_fmb.bus = nullptr;
    }
    if (fixed_pdev) {
        platform_device_unregister(fixed_pdev);
        fixed_pdev = nullptr;
    }
    ida_destroy(&phy_fixed_ida);
}

}  // namespace varnu
