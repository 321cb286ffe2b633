// The port services with the host tests' hook (host_pcie_port.h): their start-up step, which
// the image's initcall table calls and the host tests call directly.
#include "drivers/pci/pcie/portdrv.cpp"

#include <host_pcie_port.h>

namespace varnu::host {

int pcie_portdrv_start() { return pcie_portdrv_init(); }

}  // namespace varnu::host
