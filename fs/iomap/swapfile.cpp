// Swap-file activation over extents: the file's extents are checked (allocated, committed,
// unshared, on the swap device) and their whole pages handed to the swap area as extents.
#include "iomap_internal.h"

#include <varnu/blkdev.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/printk.h>
#include <varnu/string.h>
#include <varnu/swap.h>
#include <varnu/writeback.h>

namespace varnu {

namespace {

// Activation syncs the file, then walks its size, cut to whole pages, from offset 0, with the
// actor called on one extent after another. The actor refuses what swap can't use and joins
// physically adjacent extents in the gather structure; at a gap the finished run goes to
// iomap_swap_add_range, which trims it to whole device pages and registers it. The last run is
// added after the walk, and only then are the swap area's page counts set from the totals.
constexpr u64 SWAP_PAGE = 4096;

struct iomap_swap_gather {
    iomap acc;  // length 0: nothing accumulated
    swap_info* sis;
    u64 lowest_ppage;
    u64 highest_ppage;
    unsigned long nr_pages;
    int nr_extents;
};

int iomap_swap_add_range(iomap_swap_gather* g)
{
    swap_info* sis = g->sis;
    if (g->nr_pages >= sis->max)
        return 0;
    // The start rounds up and the end rounds down: address 6144 with length 10240 gives first 2
    // and next 4, so pages 2 and 3 are used and the half page in front is dropped.
    const u64 first = (g->acc.address + SWAP_PAGE - 1) / SWAP_PAGE;
    const u64 next = (g->acc.address + g->acc.length) / SWAP_PAGE;
    if (next <= first)
        return 0;
    const u64 pages = min<u64>(next - first, sis->max - g->nr_pages);
    // The first page of the file holds the swap header: it is not a slot.
    const u64 reported = first + (g->acc.offset == 0 ? 1 : 0);
    if (reported < g->lowest_ppage)
        g->lowest_ppage = reported;
    if (next - 1 > g->highest_ppage)
        g->highest_ppage = next - 1;
    // The header page is still registered and counted here; only the reported range leaves it out.
    int ret = add_swap_extent(sis, g->nr_pages, (unsigned long)pages, first);
    if (ret < 0)
        return ret;
    g->nr_extents += ret;
    g->nr_pages += (unsigned long)pages;
    return 0;
}

s64 iomap_swap_extent_actor(inode*, s64, s64 count, void* data, iomap* map)
{
    auto* g = static_cast<iomap_swap_gather*>(data);
    switch (map->kind) {
    case IOMAP_KIND_MAPPED:
    case IOMAP_KIND_UNWRITTEN:
        break;
    case IOMAP_KIND_INLINE:
        printk(KERN_ERR "swapon: file is inline\n");
        return -EINVAL;
    default:
        printk(KERN_ERR "swapon: file has unallocated extents\n");
        return -EINVAL;
    }
    if (map->flags & IOMAP_EXT_DIRTY) {
        printk(KERN_ERR "swapon: file is not committed\n");
        return -EINVAL;
    }
    if (map->flags & IOMAP_EXT_SHARED) {
        printk(KERN_ERR "swapon: file has shared extents\n");
        return -EINVAL;
    }
    if (map->bdev != g->sis->bdev) {
        printk(KERN_ERR "swapon: file is on multiple devices\n");
        return -EINVAL;
    }
    if (!g->acc.length) {
        g->acc = *map;
    } else if (g->acc.address + g->acc.length == map->address) {
        // Runs are joined before rounding, so a page split over two extents is kept: two adjacent
        // 2048-byte pieces from a page boundary on make one page, though neither holds one alone.
        g->acc.length += map->length;
    } else {
        int err = iomap_swap_add_range(g);
        if (err)
            return err;
        g->acc = *map;
    }
    return count;
}

}  // namespace

int iomap_swapfile_activate(swap_info* sis, filp* swap_file, s64* pagespan, const iomap_extent_ops* ops)
{
    inode* ino = swap_file->f_mapping->host;
    iomap_swap_gather g;
    memset(&g, 0, sizeof(g));
    g.sis = sis;
    g.lowest_ppage = ~u64(0);
    // This comes before the walk because the actor refuses extents still flagged dirty.
    int ret = vfs_fsync(swap_file, 1);
    if (ret)
        return ret;
    s64 pos = 0;
    s64 length = i_size_read(ino) & ~s64(SWAP_PAGE - 1);
    while (length > 0) {
        s64 r = iomap_walk_extent(ino, pos, length, IOMAP_REQ_REPORT, ops, &g, iomap_swap_extent_actor);
        if (r <= 0)
            return int(r);
        pos += r;
        length -= r;
    }
    if (g.acc.length) {
        ret = iomap_swap_add_range(&g);
        if (ret)
            return ret;
    }
    if (!g.nr_pages) {
        printk(KERN_WARNING "swapon: Cannot find a single usable page in file.\n");
        return -EINVAL;
    }
    *pagespan = s64(1 + g.highest_ppage - g.lowest_ppage);
    sis->max = u32(g.nr_pages);
    // One less than max, as the header page holds no swapped data.
    sis->pages = u32(g.nr_pages - 1);
    sis->highest_bit = u32(g.nr_pages - 1);
    return g.nr_extents;
}
EXPORT_SYMBOL(iomap_swapfile_activate);

}  // namespace varnu
