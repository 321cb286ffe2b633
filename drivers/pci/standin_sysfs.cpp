// Stand-ins for the vital-product-data layer's file hooks until drivers/pci/vpd.cpp is merged:
// no function has a "vpd" file. Deleted with that merge.
#include <varnu/pci.h>

namespace varnu {

void pci_vpd_sysfs_create(pci_dev*) {}
void pci_vpd_sysfs_remove(pci_dev*) {}

}  // namespace varnu
