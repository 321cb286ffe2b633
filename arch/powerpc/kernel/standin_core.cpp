// Stand-in for the architecture's PCI domain numbers until the host bridges provide them: weak,
// so that the real definition takes its place wherever it is linked.
#include <varnu/pci.h>

namespace varnu {

__attribute__((weak)) int pci_domain_nr(const pci_bus* bus)
{
    return 0;
}

}  // namespace varnu
