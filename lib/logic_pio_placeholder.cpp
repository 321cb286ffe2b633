// PLACEHOLDER indirect-I/O registry and PCI port numbers (see include/varnu/logic_pio.h),
// owned by the PCI core once it is built.
#include <varnu/logic_pio.h>

namespace varnu {

logic_pio_hwaddr* logic_pio_find_range(fwnode_handle*) { return nullptr; }

unsigned long logic_pio_translate_hwaddr(fwnode_handle*, u64, u64) { return ~0ul; }

unsigned long pci_address_to_pio(u64) { return ~0ul; }

int pci_register_io_range(fwnode_handle*, u64, u64) { return 0; }

}  // namespace varnu
