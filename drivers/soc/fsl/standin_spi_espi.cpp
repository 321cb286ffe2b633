// Stand-in for the SoC information helper the eSPI driver asks for its bus clock, until the
// SoC platform's own lands (deleted then).
#include <varnu/fsl_soc.h>
#include <varnu/of.h>

namespace varnu {

u32 fsl_get_sys_freq()
{
    of_node* soc = of_find_node_by_path("/soc");
    u32 freq = 0;
    if (!soc)
        return FSL_SOC_UNKNOWN;
    if (of_property_read_u32(soc, "clock-frequency", &freq) || !freq || freq == FSL_SOC_UNKNOWN)
        if (of_property_read_u32(soc, "bus-frequency", &freq))
            return FSL_SOC_UNKNOWN;
    return freq;
}

}  // namespace varnu
