// Cells, the unit of every device-tree value: the one reader of big-endian cells and numbers,
// the bounds on cell counts and the walks' hop limit. Shared by the flat-tree code, which
// runs before anything else exists, and the live tree.
#pragma once

#include <varnu/byteorder.h>
#include <varnu/types.h>

namespace varnu {

// Property values are sequences of big-endian 32-bit cells. Every reader of the tree, flat or
// live, reads them through these two, which make no assumption about alignment (a value
// copied out of the blob, or a table built by hand, need not be aligned).

// Cell `index` of a value.
inline u32 of_read_cell(const void* cells, size_t index)
{
    return get_unaligned_be32(static_cast<const u8*>(cells) + index * 4);
}

// A number of `count` cells; only the last two count, so the result is their 64-bit value.
inline u64 of_read_number(const void* cells, int count)
{
    u64 r = 0;
    for (int i = 0; i < count; i++)
        r = (r << 32) | of_read_cell(cells, size_t(i));
    return r;
}

// The bad address: what a translation that fails gives.
constexpr u64 OF_BAD_ADDR = ~u64(0);

// Cell counts come from the tree and are multiplied and added before anything is read, so a
// count is bounded where it is read: an address of 1 to 4 cells, a size of at most 4 (0 is a
// size-less bus such as /cpus). Four cells already hold more than the 64 bits that count.
constexpr int OF_MAX_ADDR_CELLS = 4;
constexpr int OF_MAX_SIZE_CELLS = 4;
constexpr bool of_addr_cells_valid(int na) { return na >= 1 && na <= OF_MAX_ADDR_CELLS; }
constexpr bool of_size_cells_valid(int ns) { return ns >= 0 && ns <= OF_MAX_SIZE_CELLS; }

// Walks that follow references from node to node (interrupt parents, interrupt maps, nexus
// maps) give up after this many hops: a tree is shallow, so a longer walk is going round a
// loop the tree describes.
constexpr int OF_MAX_HOPS = 64;

}  // namespace varnu
