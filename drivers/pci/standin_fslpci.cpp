// Stand-in for the PCI core's policy word and payload policy until the configuration-access
// layer lands with them.
#include <varnu/pci.h>

namespace varnu {

u32 pci_policy_flags;
int pcie_mps_policy = PCIE_MPS_DEFAULT;

}  // namespace varnu
