// Hooks of the USB hand-off's host tests (tests/host/platform/hooks/usb_pci_quirks.cpp).
#pragma once

#include <varnu/usb/pci_quirks.h>

namespace varnu::host {

// Drops the AMD record's references and clears it, as before the first probe.
void usb_amd_test_reset();
const usb_amd_chipset& usb_amd_test_record();

}  // namespace varnu::host
