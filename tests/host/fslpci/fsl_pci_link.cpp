// The controller driver and its configuration access, as the image builds them.
#include "../../../arch/powerpc/sysdev/indirect_pci.cpp"
#include "../../../arch/powerpc/sysdev/fsl_pci.cpp"
