// The host-bridge layer under the "fsl-pci" driver's tests: hoses allocated on the host heap,
// and early configuration access that goes through the hose's own operations on a bus record
// made for the call, as the real layer does. "ranges" parsing is left to the cases: a case
// that needs windows sets them in the hose itself, or gives `ranges_parsed` its own windows.
#pragma once

#include <functional>

#include <asm/pci-bridge.h>

namespace varnu::test {

// Called by pci_hose_parse_ranges (null: the hose keeps no windows).
extern std::function<void(pci_hose* hose)> ranges_parsed;
// Every hose still allocated is freed, the list emptied.
void hoses_free_all();

}  // namespace varnu::test
