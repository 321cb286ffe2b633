// The fixed-link PHYs with the host tests' hook (host_hooks.h): the software bus taken down
// as before start-up, its records and addresses forgotten.
#include "drivers/net/phy/fixed_phy.cpp"

#include <host_hooks.h>

namespace varnu {

void fixed_mdio_bus_reset_for_test()
{
    for (fixed_link_phy* fp : list_entries_safe(&soft_bus_device.phys, &fixed_link_phy::node)) {
        list_unlink(&fp->node);
        kfree(fp);
    }
    if (soft_bus_device.bus) {
        if (soft_bus_device.bus->state == mii_bus_state::registered)
            mdiobus_unregister(soft_bus_device.bus);
        mdiobus_free(soft_bus_device.bus);
        soft_bus_device.bus = nullptr;
    }
    if (fixed_pdev) {
        platform_device_unregister(fixed_pdev);
        fixed_pdev = nullptr;
    }
    ida_destroy(&fixed_address_ids);
}

}  // namespace varnu
