// Hooks of the PCI core's host tests (tests/host/platform/hooks/pci_*.cpp).
#pragma once

#include <varnu/pci.h>

namespace varnu::host {

// The RW1C warning's rate limit as at boot.
void pci_access_test_reset();
// Pass `pass` of the fixup table runs the records [first, end) until pci_fixup_test_reset,
// which also turns the final pass off again.
void pci_fixup_test_set_pass(int pass, const pci_fixup* first, const pci_fixup* end);
void pci_fixup_test_reset();

}  // namespace varnu::host
