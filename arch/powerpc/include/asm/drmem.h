// Dynamic-reconfiguration memory: RAM described by the tree as logical memory blocks of one
// size under "/ibm,dynamic-reconfiguration-memory", either as one record per block
// ("ibm,dynamic-memory") or as runs of consecutive blocks ("ibm,dynamic-memory-v2"). The
// boards of this kernel have none; the readers keep the format for trees that do.
#pragma once

#include <varnu/of_cells.h>
#include <varnu/types.h>

namespace varnu {

struct drmem_block {
    u64 base_addr;
    u32 drc_index;
    u32 aa_index;
    u32 flags;
};

// Calls fn(block) for each block of a property value of len bytes (version 1 or 2, with
// addresses of addr_cells cells), in order, until fn returns non-zero; a value that ends
// inside a record ends the walk there. Returns the number of blocks visited.
template <typename Fn>
u32 drmem_blocks_walk(const void* value, int len, bool v2, int addr_cells, u64 lmb_size, Fn fn)
{
    if (!value || len < 4 || !of_addr_cells_valid(addr_cells))
        return 0;
    const size_t cells = size_t(len) / 4;
    const u32 records = of_read_cell(value, 0);
    // Version 1: base, index, a reserved cell, associativity, flags. Version 2: a count of
    // blocks, then the first one's base, index, associativity and flags.
    const size_t record_cells = size_t(addr_cells) + 4;
    size_t at = 1;
    u32 visited = 0;
    for (u32 r = 0; r < records && at + record_cells <= cells; r++, at += record_cells) {
        if (!v2) {
            drmem_block b = {of_read_number(static_cast<const u32*>(value) + at, addr_cells),
                             of_read_cell(value, at + addr_cells),
                             of_read_cell(value, at + addr_cells + 2),
                             of_read_cell(value, at + addr_cells + 3)};
            visited++;
            if (fn(b))
                return visited;
            continue;
        }
        u32 count = of_read_cell(value, at);
        u64 base = of_read_number(static_cast<const u32*>(value) + at + 1, addr_cells);
        u32 drc = of_read_cell(value, at + 1 + addr_cells);
        u32 aa = of_read_cell(value, at + 2 + addr_cells);
        u32 flags = of_read_cell(value, at + 3 + addr_cells);
        for (u32 j = 0; j < count; j++) {
            visited++;
            if (fn(drmem_block{base + j * lmb_size, drc + j, aa, flags}))
                return visited;
        }
    }
    return visited;
}

// The blocks of the live tree, read by the late initcall drmem_setup: null and 0 without any.
extern drmem_block* drmem_blocks;
extern u32 drmem_block_count;
extern u64 drmem_lmb_size;

// The same lists for the early scan of the flattened tree: fn(block, usable-memory cursor,
// data) once per block of the node's property; the cursor points into
// "varnu,drconf-usable-memory" when that is at least 4 bytes long, else it is null. Stops
// at a non-zero result and returns it.
using drmem_early_fn = int (*)(const drmem_block* block, const u32** usable, void* data);
int drmem_walk_early(int node, drmem_early_fn fn, void* data);

}  // namespace varnu
