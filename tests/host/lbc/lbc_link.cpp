// The local bus controller, as the image builds it.
#include "../../../arch/powerpc/sysdev/fsl_lbc.cpp"
