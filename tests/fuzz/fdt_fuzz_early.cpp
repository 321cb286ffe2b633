// The early half of the device-tree harness: the scans over the flattened blob that run
// before any allocator exists.
#include <cstring>

#include <libfdt.h>

#include <varnu/memblock.h>
#include <varnu/of_fdt.h>

using namespace varnu;

// Splits the early device-tree work into calls that verify a blob, scan it, and clear the global
// blob pointer afterwards.
bool fdt_fuzz_verify(void* blob) { return flat_dt_verify_blob(blob); }

void fdt_fuzz_forget_blob() { initial_boot_params = nullptr; }

void fdt_fuzz_early_scans(void* blob)
{
    static char cmdline[2048];
    // These globals outlive a call, so they are reset before scanning; otherwise one blob's cell
    // sizes or initrd range would show up in the next.
    dt_root_addr_cells = dt_root_size_cells = 1;
    phys_initrd_start = phys_initrd_size = 0;
    initrd_start = initrd_end = 0;
    initrd_below_start_ok = 0;
    memblock_boot_state_restore();
    memset(cmdline, 0, sizeof(cmdline));

    flat_dt_scan_nodes(flat_dt_scan_root, nullptr);
    flat_dt_scan_nodes(flat_dt_scan_chosen, cmdline);
    flat_dt_scan_nodes(flat_dt_scan_memory, nullptr);
    flat_dt_reserve_memory_regions();
    // Starting at -1 puts the root at depth 0; leaving the root brings the depth below zero again,
    // which ends the walk.
    int depth = -1;
    for (int off = fdt_next_node(blob, -1, &depth); off >= 0 && depth >= 0;
         off = fdt_next_node(blob, off, &depth)) {
        (void)flat_dt_translate_address(blob, off);
        (void)flat_dt_node_is_compatible(off, "fsl,P1010RDB");
        int size;
        (void)flat_dt_get_property(off, "reg", &size);
    }
}

