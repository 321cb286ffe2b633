// Stand-ins for the architecture's PCI hooks until the host bridges provide them: weak, so
// that the real definitions take their place wherever they are linked.
#include <varnu/pci.h>

namespace varnu {

__attribute__((weak)) int pci_domain_nr(const pci_bus* bus)
{
    return 0;
}

// No platform alignment: the start as proposed.
__attribute__((weak)) resource_size_t pcibios_align_resource(void* dev, const resource* res, resource_size_t size,
                                                             resource_size_t align)
{
    return res->start;
}

}  // namespace varnu
