// Stand-ins for the PowerPC PCI architecture hooks that the reset and link code
// calls (deleted when the hose code lands): no controller-specific secondary-bus reset,
// no machine default alignment.
#include <varnu/errno.h>
#include <varnu/pci.h>

namespace varnu {

int pcibios_secondary_bus_reset(pci_dev*) { return -ENOTTY; }

unsigned long pcibios_machine_default_alignment() { return 0; }

}  // namespace varnu
