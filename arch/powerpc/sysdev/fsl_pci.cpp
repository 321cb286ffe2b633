// The SoC's PCI and PCI Express host bridges: their match list and the primary bridge. The
// bridges themselves (windows, configuration access, the scan) come with the PCI core.
#include <varnu/init.h>
#include <varnu/of.h>

#include "fsl_pci.h"

namespace varnu {

const of_device_id fsl_pci_controller_matches[] = {
    {"", "", "fsl,mpc8540-pci", nullptr},      {"", "", "fsl,mpc8548-pcie", nullptr},
    {"", "", "fsl,mpc8610-pci", nullptr},      {"", "", "fsl,mpc8641-pcie", nullptr},
    {"", "", "fsl,qoriq-pcie", nullptr},       {"", "", "fsl,qoriq-pcie-v2.1", nullptr},
    {"", "", "fsl,qoriq-pcie-v2.2", nullptr},  {"", "", "fsl,qoriq-pcie-v2.3", nullptr},
    {"", "", "fsl,qoriq-pcie-v2.4", nullptr},  {"", "", "fsl,qoriq-pcie-v3.0", nullptr},
    {"", "", "fsl,p1022-pcie", nullptr},       {"", "", "fsl,p4080-pcie", nullptr},
    {},
};

of_node* fsl_primary_bridge_node;

namespace {

bool is_available_controller(const of_node* np)
{
    return of_match_node(fsl_pci_controller_matches, np) && of_device_is_available(np);
}

}  // namespace

__init_text void fsl_pci_choose_primary()
{
    if (fsl_primary_bridge_node)
        return;
    // The bridge that legacy ISA I/O sits behind.
    if (of_node* isa = of_find_node_by_type(nullptr, "isa")) {
        for (of_node* np = of_get_parent(isa); np; np = of_get_parent(np)) {
            if (is_available_controller(np)) {
                fsl_primary_bridge_node = np;
                return;
            }
        }
    }
    for (of_node* np = of_find_all_nodes(nullptr); np; np = of_find_all_nodes(np)) {
        if (is_available_controller(np)) {
            fsl_primary_bridge_node = np;
            return;
        }
    }
}

}  // namespace varnu
