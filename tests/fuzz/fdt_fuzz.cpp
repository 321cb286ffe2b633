// The flattened device tree as a boot loader could hand it over: the header check, the early
// scans over the blob, unflattening, then every reader of the live tree and the node printer,
// twice: once with the property values inside the blob (as at boot) and once with each value
// copied into a heap block of exactly its length, so that a read past a value is reported
// instead of landing in the next bytes of the blob.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <libfdt.h>

#include <varnu/ioport.h>
#include <varnu/memblock.h>
#include <varnu/of.h>
#include <varnu/of_address.h>
#include <varnu/of_fdt.h>
#include <varnu/of_irq.h>
#include <varnu/sprintf.h>

#include "fdt_fuzz_tree.h"

using namespace varnu;

namespace {

// The scans over the flattened blob that run before any allocator exists.
void early_scans(void* blob)
{
    static char cmdline[2048];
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
    int depth = -1;
    for (int off = fdt_next_node(blob, -1, &depth); off >= 0 && depth >= 0;
         off = fdt_next_node(blob, off, &depth)) {
        (void)flat_dt_translate_address(blob, off);
        (void)flat_dt_node_is_compatible(off, "fsl,P1010RDB");
        int size;
        (void)flat_dt_get_property(off, "reg", &size);
    }
}

// Bounds every walk the harness itself makes, so that a long list is not mistaken for a hang.
constexpr int WALK_LIMIT = 64;

const of_device_id matches[] = {
    {.name = "", .type = "serial", .compatible = "ns16550", .data = nullptr},
    {.name = "", .type = "", .compatible = "fsl,mpic", .data = nullptr},
    {.name = "cpu", .type = "cpu", .compatible = "", .data = nullptr},
    {},
};

void read_property(const of_node* np, const of_property* pp)
{
    int len;
    (void)of_find_property(np, pp->name, &len);
    (void)of_property_count_elems_of_size(np, pp->name, 4);
    (void)of_property_count_elems_of_size(np, pp->name, 8);
    u8 b[8];
    u16 h[8];
    u32 w[8];
    u64 d[8];
    (void)of_property_read_variable_u8_array(np, pp->name, b, 1, 8);
    (void)of_property_read_variable_u16_array(np, pp->name, h, 1, 8);
    (void)of_property_read_variable_u32_array(np, pp->name, w, 1, 8);
    (void)of_property_read_variable_u64_array(np, pp->name, d, 1, 8);
    (void)of_property_read_u32_array(np, pp->name, w, 2);
    (void)of_property_read_u32_index(np, pp->name, 1, w);
    (void)of_property_read_u64_index(np, pp->name, 1, d);
    (void)of_property_read_u64(np, pp->name, d);
    const char* s;
    (void)of_property_read_string(np, pp->name, &s);
    (void)of_property_match_string(np, pp->name, "okay");
    const char* strs[4];
    (void)of_property_read_string_array(np, pp->name, strs, 4);
    (void)of_property_count_strings(np, pp->name);
    (void)of_property_read_string_index(np, pp->name, 2, &s);

    u32 v;
    int n = 0;
    for (const u32* cur = of_prop_next_u32(pp, nullptr, &v); cur && n < WALK_LIMIT;
         cur = of_prop_next_u32(pp, cur, &v), n++) {
    }
    n = 0;
    for (const char* cur = of_prop_next_string(pp, nullptr); cur && n < WALK_LIMIT;
         cur = of_prop_next_string(pp, cur), n++) {
    }
}

void read_addresses(of_node* np)
{
    for (int i = 0; i < 3; i++) {
        u64 size;
        unsigned flags;
        const u32* addr = of_get_address(np, i, &size, &flags);
        if (addr) {
            (void)of_translate_address(np, addr);
            (void)of_translate_dma_address(np, addr);
        }
        resource r;
        (void)of_address_to_resource(np, i, &r);
        (void)of_get_pci_address(np, i, &size, &flags);
        (void)of_pci_address_to_resource(np, i, &r);
    }
    // The check the platform-device naming makes before it translates the first "reg": as
    // many cells as the parent bus reads.
    int len = 0;
    const u32* reg = static_cast<const u32*>(of_get_property(np, "reg", &len));
    int na = of_bus_addr_cells(np);
    if (reg && of_addr_cells_valid(na) && len >= na * 4)
        (void)of_translate_address(np, reg);

    of_pci_range_parser parser;
    if (of_pci_range_parser_init(&parser, np) == 0) {
        of_pci_range range;
        resource r;
        for (int n = 0; n < WALK_LIMIT && of_pci_range_parser_one(&parser, &range); n++)
            (void)of_pci_range_to_resource(&range, np, &r);
    }
    if (of_pci_dma_range_parser_init(&parser, np) == 0) {
        of_pci_range range;
        for (int n = 0; n < WALK_LIMIT && of_pci_range_parser_one(&parser, &range); n++) {
        }
    }
    u64 dma, paddr, size;
    (void)of_dma_get_range(np, &dma, &paddr, &size);
    (void)of_dma_is_coherent(np);
    (void)__of_get_dma_parent(np);
}

void read_links(of_node* np)
{
    (void)of_parse_phandle(np, "interrupt-parent", 0);
    (void)of_count_phandle_with_args(np, "clocks", "#clock-cells");
    of_phandle_args args;
    for (int i = 0; i < 3; i++) {
        (void)of_parse_phandle_with_args(np, "clocks", "#clock-cells", i, &args);
        (void)of_parse_phandle_with_fixed_args(np, "phys", 2, i, &args);
        (void)of_parse_phandle_with_args_map(np, "gpios", "gpio", i, &args);
        (void)of_irq_parse_one(np, i, &args);
    }
    (void)of_irq_find_parent(np);
    of_node* target = nullptr;
    u32 id;
    (void)of_map_rid(np, 0x100, "msi-map", "msi-map-mask", &target, &id);

    int n = 0;
    for (of_node* ep = of_graph_get_next_endpoint(np, nullptr); ep && n < WALK_LIMIT;
         ep = of_graph_get_next_endpoint(np, ep), n++) {
        of_endpoint e;
        (void)of_graph_parse_endpoint(ep, &e);
        (void)of_graph_get_remote_endpoint(ep);
        (void)of_graph_get_remote_port(ep);
        (void)of_graph_get_remote_port_parent(ep);
        (void)of_graph_get_port_parent(ep);
    }
    (void)of_graph_get_endpoint_count(np);
    (void)of_graph_get_port_by_id(np, 0);
    (void)of_graph_get_endpoint_by_regs(np, -1, -1);
    (void)of_graph_get_remote_node(np, 0, 0);
}

void print_node(of_node* np)
{
    static const char* const formats[] = {"%pOF", "%pOFf", "%pOFn", "%pOFp", "%pOFP",
                                          "%pOFF", "%pOFc", "%pOFC", "%pOFfnpPFcC"};
    char buf[256];
    for (const char* f : formats)
        (void)snprintf(buf, sizeof(buf), f, np);
    // The full path found again by its own text.
    if (snprintf(buf, sizeof(buf), "%pOF", np) < int(sizeof(buf)))
        (void)of_find_node_by_path(buf);
}

void read_node(of_node* np)
{
    (void)of_get_parent(np);
    int n = 0;
    for (of_node* c = of_get_next_child(np, nullptr); c && n < WALK_LIMIT; c = of_get_next_child(np, c), n++) {
    }
    n = 0;
    for (of_node* c = of_get_next_available_child(np, nullptr); c && n < WALK_LIMIT;
         c = of_get_next_available_child(np, c), n++) {
    }
    (void)of_get_child_by_name(np, "cpu");
    (void)of_get_compatible_child(np, "ns16550");
    (void)of_node_name_eq(np, "serial");
    (void)of_node_name_prefix(np, "ser");
    (void)of_n_addr_cells(np);
    (void)of_n_size_cells(np);
    (void)of_device_is_big_endian(np);
    (void)of_device_is_compatible(np, "ns16550");
    (void)of_device_is_available(np);
    (void)of_match_node(matches, np);
    (void)of_alias_get_id(np, "serial");
    (void)of_find_node_by_phandle(np->phandle);
    (void)of_next_cache_level_node(np);
    (void)of_property_read_bool(np, "dma-coherent");
    char modalias[64];
    (void)of_modalias_node(np, modalias, sizeof(modalias));
    // What a serial driver asks of each port it registers. A boot has one tree and so one
    // options text, of which the kernel keeps one copy for the preferred-console table; a new
    // text with every input would leave each earlier copy behind, which no boot does. So the
    // check runs with one fixed text.
    char console_name[] = "ttyS";
    const char* options = of_stdout_options;
    of_stdout_options = "115200";
    (void)of_console_check(np, console_name, 0);
    of_stdout_options = options;

    for (const of_property* pp = np->properties; pp; pp = pp->next)
        read_property(np, pp);
    read_addresses(np);
    read_links(np);
    print_node(np);
}

void read_tree()
{
    int n = 0;
    for (of_node* np = of_find_all_nodes(nullptr); np; np = of_find_all_nodes(np))
        if (n++ < 4096)
            read_node(np);
    for (of_node* np = of_find_node_by_name(nullptr, "serial"); np; np = of_find_node_by_name(np, "serial")) {
    }
    for (of_node* np = of_find_node_by_type(nullptr, "cpu"); np; np = of_find_node_by_type(np, "cpu")) {
    }
    for (of_node* np = of_find_compatible_node(nullptr, nullptr, "ns16550"); np;
         np = of_find_compatible_node(np, nullptr, "ns16550")) {
    }
    for (of_node* np = of_find_node_with_property(nullptr, "reg"); np;
         np = of_find_node_with_property(np, "reg")) {
    }
    for (const char* path : {"/", "/chosen", "serial0", "/soc/serial@4500:115200", "/a/b/c", "x:y/z"}) {
        const char* opts;
        (void)of_find_node_opts_by_path(path, &opts);
    }
    (void)of_alias_get_highest_id("serial");
    (void)of_machine_is_compatible("fsl,P1010RDB");
    n = 0;
    for (of_node* cpu = of_get_next_cpu_node(nullptr); cpu && n < WALK_LIMIT; cpu = of_get_next_cpu_node(cpu), n++)
        (void)of_cpu_node_to_id(cpu);
    for (int cpu = 0; cpu < 4; cpu++) {
        unsigned thread;
        (void)of_get_cpu_node(cpu, &thread);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The log runs on from input to input and wraps as in a long boot. Nothing here reads the
    // preferred consoles that of_console_check names, so they need no reset either.
    // The blob's own size field is trusted at boot (the loader placed that many bytes): only
    // blobs that fit in the input are taken.
    if (size < sizeof(fdt_header) || fdt_totalsize(data) > size)
        return 0;
    // The header itself is always there, even when its size field claims less.
    size = std::max<size_t>(fdt_totalsize(data), sizeof(fdt_header));
    void* blob = fuzz_tree::keep_blob(data, size);

    if (flat_dt_verify_blob(blob)) {
        early_scans(blob);
        if (__unflatten_device_tree(blob, nullptr, &of_root, fuzz_tree::alloc, false) && of_root) {
            of_alias_scan(fuzz_tree::alloc);
            (void)of_populate_phandle_cache();
            read_tree();
            fuzz_tree::copy_values_exactly(of_root);
            read_tree();
        }
    }
    fuzz_tree::forget();
    return 0;
}
