// Stand-in for the SoC information helpers until their own file lands (deleted then): the
// soc node's "bus-frequency" and the start of its "ranges" parent address.
#include <varnu/fsl_soc.h>
#include <varnu/of.h>

namespace varnu {

namespace {

of_node* soc_node() { return of_find_node_by_type(nullptr, "soc"); }

}  // namespace

// The parent address of the soc node's first range (its low cell: physical addresses are 32-bit).
phys_addr_t get_immrbase()
{
    of_node* soc = soc_node();
    if (!soc)
        return FSL_SOC_UNKNOWN;
    u32 child_cells = 1, parent_cells = 1;
    (void)of_property_read_u32(soc, "#address-cells", &child_cells);
    if (soc->parent)
        (void)of_property_read_u32(soc->parent, "#address-cells", &parent_cells);
    int len = 0;
    const auto* ranges = static_cast<const u32*>(of_get_property(soc, "ranges", &len));
    phys_addr_t base = FSL_SOC_UNKNOWN;
    if (ranges && parent_cells && len >= int(4 * (child_cells + parent_cells)))
        base = be32_to_cpu(ranges[child_cells + parent_cells - 1]);
    of_node_put(soc);
    return base;
}

u32 fsl_get_sys_freq()
{
    of_node* soc = soc_node();
    u32 freq = FSL_SOC_UNKNOWN;
    if (soc && of_property_read_u32(soc, "bus-frequency", &freq))
        freq = FSL_SOC_UNKNOWN;
    of_node_put(soc);
    return freq;
}

}  // namespace varnu
