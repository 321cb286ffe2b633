// The PowerQUICC MDIO driver with the host tests' hook (host_hooks.h): the QE's MII master
// forgotten, as before the first probe.
#include "drivers/net/ethernet/freescale/fsl_pq_mdio.cpp"

#include <host_hooks.h>

namespace varnu {

void fsl_pq_mdio_reset_for_test() { ucc_mdio_master_found = false; }

}  // namespace varnu
