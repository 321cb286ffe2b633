// Busy waits on the time base.
//
// PLACEHOLDER until the time subsystem exists: it owns the time-base frequency and the real
// udelay. Until then the rate comes straight from the boot CPU node's "timebase-frequency",
// read on first use (100 ticks per microsecond when the tree gives none).
#include <libfdt.h>

#include <varnu/of_fdt.h>
#include <varnu/types.h>

namespace varnu {

namespace {

u32 placeholder_tb_ticks_per_usec;

u32 read_tb_lower()
{
    u32 v;
    __asm__ __volatile__("mftb %0" : "=r"(v));
    return v;
}

u32 tb_ticks_from_tree()
{
    const void* blob = initial_boot_params;
    if (!blob)
        return 0;
    int node = fdt_node_offset_by_prop_value(blob, -1, "device_type", "cpu", sizeof("cpu"));
    if (node < 0)
        return 0;
    int len;
    const void* p = fdt_getprop(blob, node, "timebase-frequency", &len);
    if (!p || len < 4)
        return 0;
    return fdt32_to_cpu(*static_cast<const fdt32_t*>(p)) / 1000000;
}

}  // namespace

void udelay(unsigned long usecs)
{
    if (!placeholder_tb_ticks_per_usec) {
        u32 t = tb_ticks_from_tree();
        placeholder_tb_ticks_per_usec = t ? t : 100;
    }
    // The unsigned difference stays right across one wrap of the lower word.
    u32 loops = u32(usecs) * placeholder_tb_ticks_per_usec;
    u32 start = read_tb_lower();
    while (read_tb_lower() - start < loops)
        ;
}

}  // namespace varnu
