// The board's own choices on the running board: the primary PCI host bridge is the tree's one
// controller (the tree has no "isa" node to choose by).
#include <varnu/of.h>

#include "../../../arch/powerpc/sysdev/fsl_pci.h"
#include "../ktest.h"

namespace varnu::ktest {

namespace {

void primary_bridge_is_the_trees_controller()
{
    of_node* pci = of_find_compatible_node(nullptr, nullptr, "fsl,mpc8540-pci");
    KTEST_EXPECT(pci != nullptr);
    KTEST_EXPECT(fsl_primary_bridge_node == pci);
    // A second choice keeps the first.
    fsl_pci_choose_primary();
    KTEST_EXPECT(fsl_primary_bridge_node == pci);
}

}  // namespace

extern const test_case board_cases[] = {
    {"primary_bridge_is_the_trees_controller", primary_bridge_is_the_trees_controller},
};
extern const unsigned board_case_count = sizeof(board_cases) / sizeof(board_cases[0]);

}  // namespace varnu::ktest
