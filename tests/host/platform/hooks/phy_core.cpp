// The generic PHY framework with the host tests' hook (host_hooks.h): the class made once per
// process.
#include "drivers/phy/phy_core.cpp"

#include <host_hooks.h>

namespace varnu {

int phy_host_setup()
{
    static int result = 1;
    if (result == 1)
        result = phy_core_init();
    return result;
}

}  // namespace varnu
