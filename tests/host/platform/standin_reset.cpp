// Stand-ins for the host platform's PCI architecture hooks that the reset and link code
// calls (deleted when the host's hooks land): no controller-specific secondary-bus reset,
// no machine default alignment.
#include <varnu/errno.h>
#include <varnu/pci.h>

namespace varnu {

int pcibios_secondary_bus_reset(pci_dev*) { return -ENOTTY; }

unsigned long pcibios_machine_default_alignment() { return 0; }

}  // namespace varnu
