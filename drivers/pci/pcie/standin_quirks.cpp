// Stands in for the ASPM layer's link-state switch that the quirk hooks call, until that layer
// is built here; deleted with it.
#include <varnu/pci.h>

namespace varnu {

int pci_disable_link_state(pci_dev* dev, int state) { return 0; }

}  // namespace varnu
