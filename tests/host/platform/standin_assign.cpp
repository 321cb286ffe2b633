// Stand-ins, for the assignment passes, of the architecture hooks of the host platform's PCI:
// one domain, no alignment wishes, no bridge set-up of its own.
#include <varnu/pci.h>

namespace varnu {

int pci_domain_nr(const pci_bus* bus) { return 0; }

resource_size_t pcibios_bridge_window_alignment(pci_bus* bus, unsigned long type) { return 1; }

void pcibios_bridge_setup_hook(pci_bus* bus, unsigned long type) {}

}  // namespace varnu
