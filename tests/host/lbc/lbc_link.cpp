// The local bus controller and the SoC information helpers (with their cache resets), as the
// image builds them.
#include "../../../arch/powerpc/sysdev/fsl_lbc.cpp"
#include "../platform/hooks/fsl_soc.cpp"
