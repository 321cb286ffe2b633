// Stand-ins for the architecture's PCI hooks, deleted when the host bridges' code lands.
#include <varnu/pci.h>

namespace varnu {

int pci_domain_nr(const pci_bus* bus)
{
    return 0;
}

// No platform alignment: the start as proposed.
resource_size_t pcibios_align_resource(void* dev, const resource* res, resource_size_t size,
                                                             resource_size_t align)
{
    return res->start;
}

}  // namespace varnu
