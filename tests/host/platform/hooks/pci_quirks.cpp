// The PCI fixup dispatcher with the host tests' hooks (host_pci.h): a case's own records in
// the place of a pass's section, and the passes as the link made them again.
#include "drivers/pci/quirks.cpp"

#include <host_pci.h>

namespace varnu::host {

namespace {

fixup_range linked_ranges[sizeof(fixup_ranges) / sizeof(fixup_ranges[0])];
bool linked_saved;

}  // namespace

void pci_fixup_test_set_pass(int pass, const pci_fixup* first, const pci_fixup* end)
{
    if (!linked_saved) {
        for (size_t i = 0; i < sizeof(fixup_ranges) / sizeof(fixup_ranges[0]); i++)
            linked_ranges[i] = fixup_ranges[i];
        linked_saved = true;
    }
    fixup_ranges[pass] = {first, end};
}

void pci_fixup_test_reset()
{
    if (linked_saved)
        for (size_t i = 0; i < sizeof(fixup_ranges) / sizeof(fixup_ranges[0]); i++)
            fixup_ranges[i] = linked_ranges[i];
    pci_final_fixups_enabled = false;
}

}  // namespace varnu::host
