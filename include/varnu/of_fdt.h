// The flattened device tree as the boot loader handed it over, read in place before any
// allocator exists. Nodes are named by their offset in the blob.
#pragma once

#include <varnu/compiler.h>
#include <varnu/of_cells.h>
#include <varnu/types.h>

namespace varnu {

// The boot blob, null until flat_dt_verify_blob accepts it.
extern void* initial_boot_params;
// The blob's CRC-32 when it was verified (taken again after the boot seed is erased).
extern u32 of_fdt_crc32;
// The root node's "#address-cells" and "#size-cells" (1 when absent, 0 when the tree's value
// is out of bounds, which every scan that sizes entries with them refuses).
extern int dt_root_addr_cells;
extern int dt_root_size_cells;

// The initial RAM disk named by /chosen, as physical bounds.
extern phys_addr_t phys_initrd_start;
extern phys_addr_t phys_initrd_size;
// The same range as kernel virtual addresses, for the start routine.
extern unsigned long initrd_start;
extern unsigned long initrd_end;
extern int initrd_below_start_ok;

// Visits a node: its offset, its name, its depth (0 for the root). Non-zero stops the scan.
using flat_dt_scan_fn = int (*)(int node, const char* uname, int depth, void* data);

[[nodiscard]] bool flat_dt_verify_blob(void* blob);
// The late initcall that publishes the blob as /sys/firmware/fdt (nothing, with a warning,
// when the blob changed since it was verified), and that file's read.
struct filp;
struct kobject;
struct sysfs_bin_attr;
int of_fdt_raw_init();
// The built-in match tables in their table form (of.h's OF_MATCH_TABLE), from their start-up
// records: once, at the start of the boot, before the tree is read.
void of_match_tables_build();
ssize_t of_fdt_raw_read(filp* file, kobject* kobj, sysfs_bin_attr* attr, char* buf, s64 pos, size_t count);
int flat_dt_scan_nodes(flat_dt_scan_fn fn, void* data);
int flat_dt_root_node();
const void* flat_dt_get_property(int node, const char* name, int* size);
int flat_dt_node_is_compatible(int node, const char* compat);
int flat_dt_is_compatible(const void* blob, int node, const char* compat);
u64 flat_dt_next_cells(int cells, const u32** cellp);

int flat_dt_scan_root(int node, const char* uname, int depth, void* data);
// `data` is the command-line buffer (COMMAND_LINE_SIZE bytes).
int flat_dt_scan_chosen(int node, const char* uname, int depth, void* data);
int flat_dt_scan_memory(int node, const char* uname, int depth, void* data);

u64 flat_dt_translate_address(const void* blob, int node);

void flat_dt_reserve_own_blob();
void flat_dt_reserve_memory_regions();

// The architecture's memory registration, called for each memory range found.
void dt_add_memory_range(u64 base, u64 size);

// The built-in command line used when /chosen gives none.
constexpr const char* CMDLINE_BUILTIN = "console=ttyS0,115200";

}  // namespace varnu
