// The machine-check entry into the completion of failed PCI loads (fsl_pci.cpp): the failing
// address is in the machine-check address register.
#include "fsl_pci.h"

#include <asm/reg.h>

namespace varnu {

namespace {
constexpr int SPRN_MCAR = 573;
}

int fsl_pci_mcheck_emulate_load(exception_regs* regs)
{
    return fsl_pci_mcheck_load_complete(regs, mfspr(SPRN_MCAR));
}

}  // namespace varnu
