// STAND-IN for the architecture hooks the PCI scan calls, until the host-bridge glue lands:
// one domain, no controller-specific preparation, and the bus fixup reads the windows of the
// bridge in front of a non-root bus. Deleted when that glue lands.
#include <varnu/pci.h>

namespace varnu {

int pci_domain_nr(const pci_bus*) { return 0; }
int pcibios_root_bridge_prepare_hook(pci_host_bridge*) { return 0; }
int pcibios_add_device_setup(pci_dev*) { return 0; }
void pcibios_machine_bus_add_device(pci_dev*) {}

void pcibios_fixup_bus(pci_bus* bus)
{
    if (bus->parent)
        pci_bridge_read_windows(bus);
}

}  // namespace varnu
