// The USB hand-off and chipset routines with the host tests' hooks (host_usb.h): the AMD
// chipset record as before any probe, and a look at it.
#include "drivers/usb/host/pci-quirks.cpp"

#include <host_usb.h>

namespace varnu::host {

void usb_amd_test_reset()
{
    pci_dev_put(amd_chipset.nb_dev);
    pci_dev_put(amd_chipset.smbus_dev);
    amd_chipset = {};
}

const usb_amd_chipset& usb_amd_test_record() { return amd_chipset; }

}  // namespace varnu::host
