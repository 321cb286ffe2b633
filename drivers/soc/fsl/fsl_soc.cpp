// Facts about the SoC that drivers need and that only the device tree knows: the physical base
// of the internal register block, the system bus frequency, the console baud rate and the
// baud-rate generators' input clock. Each is read on first use and kept; all ones means "not
// read yet" and is also what a caller gets when the tree does not say. The caches are filled
// without a lock: two racing readers store the same value.
#include <varnu/fsl_soc.h>
#include <varnu/byteorder.h>
#include <varnu/of.h>
#include <varnu/of_address.h>

namespace varnu {

namespace {

phys_addr_t immrbase = FSL_SOC_UNKNOWN;
u32 sysfreq = FSL_SOC_UNKNOWN;
u32 baudrate = FSL_SOC_UNKNOWN;
u32 brgfreq = FSL_SOC_UNKNOWN;

bool unset(u32 v) { return v == 0 || v == FSL_SOC_UNKNOWN; }

}  // namespace

phys_addr_t get_immrbase()
{
    if (immrbase != FSL_SOC_UNKNOWN)
        return immrbase;
    of_node* soc = of_find_node_by_type(nullptr, "soc");
    if (!soc)
        return immrbase;
    int size;
    const u32* prop = static_cast<const u32*>(of_get_property(soc, "#address-cells", &size));
    u32 naddr = prop && size == 4 ? be32_to_cpu(*prop) : 2;
    const u32* ranges = static_cast<const u32*>(of_get_property(soc, "ranges", &size));
    // The first range's parent address follows its child address; a "ranges" too short to
    // hold it says nothing.
    if (ranges && u32(size) / 4 > naddr) {
        u64 addr = of_translate_address(soc, ranges + naddr);
        // Beyond 32 bits is no base this processor's physical addresses reach.
        if (addr <= 0xffffffffull)
            immrbase = phys_addr_t(addr);
    }
    of_node_put(soc);
    return immrbase;
}

u32 fsl_get_sys_freq()
{
    if (sysfreq != FSL_SOC_UNKNOWN)
        return sysfreq;
    of_node* soc = of_find_node_by_type(nullptr, "soc");
    if (!soc)
        return sysfreq;
    (void)of_property_read_u32(soc, "clock-frequency", &sysfreq);
    if (unset(sysfreq))
        (void)of_property_read_u32(soc, "bus-frequency", &sysfreq);
    of_node_put(soc);
    return sysfreq;
}

u32 get_baudrate()
{
    if (baudrate != FSL_SOC_UNKNOWN)
        return baudrate;
    of_node* serial = of_find_node_by_type(nullptr, "serial");
    if (serial) {
        (void)of_property_read_u32(serial, "current-speed", &baudrate);
        of_node_put(serial);
    }
    return baudrate;
}

u32 get_brgfreq()
{
    if (brgfreq != FSL_SOC_UNKNOWN)
        return brgfreq;
    of_node* node = of_find_compatible_node(nullptr, nullptr, "fsl,cpm-brg");
    if (node) {
        (void)of_property_read_u32(node, "clock-frequency", &brgfreq);
        of_node_put(node);
        return brgfreq;
    }
    node = of_find_node_by_type(nullptr, "cpm");
    if (!node)
        node = of_find_compatible_node(nullptr, nullptr, "fsl,qe");
    if (!node)
        node = of_find_node_by_type(nullptr, "qe");
    if (node) {
        (void)of_property_read_u32(node, "brg-frequency", &brgfreq);
        if (unset(brgfreq) && of_property_read_u32(node, "bus-frequency", &brgfreq) == 0)
            brgfreq /= 2;
        of_node_put(node);
    }
    return brgfreq;
}

}  // namespace varnu
