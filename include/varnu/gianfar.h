// The eTSEC Ethernet driver ("fsl-gianfar", drivers/net/ethernet/freescale): its platform
// driver's registration, run in the network hardware's start-up order.
#pragma once

namespace varnu {

[[nodiscard]] int etsec_driver_register();

}  // namespace varnu
