// Stand-in for the error-reporting layer's statistics group until drivers/pci/pcie/aer.cpp is
// merged: an empty list of files. Deleted with that merge.
#include <varnu/pci.h>

namespace varnu {

namespace {
attribute* no_aer_files[] = {nullptr};
}

const attribute_group pci_aer_stats_group = {.attrs = no_aer_files};

}  // namespace varnu
