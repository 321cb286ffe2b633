// Hooks of the PCI Express port-service tests (tests/host/platform/hooks/pcie_portdrv.cpp).
#pragma once

namespace varnu::host {

// The device-level start-up step that registers the port driver "pcieport".
int pcie_portdrv_start();

}  // namespace varnu::host
