// The QUICC Engine UCC Ethernet driver's start-up step (drivers/net/ethernet/freescale).
#pragma once

namespace varnu {

// Fills the eight controllers' configuration records from the template and registers the
// platform driver "ucc_geth".
[[nodiscard]] int ucc_geth_driver_start();

}  // namespace varnu
