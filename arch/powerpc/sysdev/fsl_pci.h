// The SoC's PCI and PCI Express host bridges, as the boards see them: the controllers' match
// list and the choice of the primary bridge (the one behind which legacy ISA I/O lies).
#pragma once

#include <varnu/of.h>

namespace varnu {

extern const of_device_id fsl_pci_controller_matches[];
// The primary bridge's node, or null when the tree has no available controller.
extern of_node* fsl_primary_bridge_node;

// Chooses the primary bridge once, from the boards' set-up: the controller above the first
// "isa" node, else the first available controller in the tree.
void fsl_pci_choose_primary();

}  // namespace varnu
