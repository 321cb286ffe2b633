// The SoC information helpers with the host tests' hooks (host_hooks.h): their caches back to
// "not read", so that each case reads its own tree.
#include "drivers/soc/fsl/fsl_soc.cpp"

#include <host_hooks.h>

namespace varnu {

void fsl_soc_host_reset()
{
    immrbase = FSL_SOC_UNKNOWN;
    sysfreq = FSL_SOC_UNKNOWN;
    baudrate = FSL_SOC_UNKNOWN;
    brgfreq = FSL_SOC_UNKNOWN;
}

}  // namespace varnu
