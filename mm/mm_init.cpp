// Zones, the node and the memory map at boot: sizing the two zones from boot memory, the
// descriptor array, the pageblock flags, the zone list, boot-time hash tables and the
// start-up memory summary.
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/cmdline.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/kernel.h>
#include <varnu/kstrtox.h>
#include <varnu/math64.h>
#include <varnu/memblock.h>
#include <varnu/mmzone.h>
#include <varnu/mutex.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/start.h>
#include <varnu/string.h>
#include <varnu/vmalloc.h>

#include "internal.h"

namespace varnu {

// Turns the boot memory ranges into one node with two zones. zone_sizes_boot_init starts the
// chain: zone_ranges_setup records the limits and places the Movable start, then node_zones_init
// sizes the zones, allocates the descriptor array and fills it through zone_memmap_init. Later
// steps lean on that result: zone_lists_build needs the managed page counts, pcp_boot_setup swaps
// the shared boot list set for per-zone ones, and zone_contiguity_check reads the finished
// descriptors. The stages talk through the globals below, so their order matters.
pgdat contig_page_data;
page* mem_map;
unsigned long mem_map_first_pfn;
unsigned long max_mapnr;
unsigned long max_page_frame;
unsigned long max_low_page_frame;
unsigned long min_low_page_frame;
// Index of the zone that Movable takes its frames from, or -1 when Normal has no range and there
// is nothing to take.
int movable_zone = -1;
atomic_long_t _totalram_pages;
unsigned long kernel_pages_count;
unsigned long all_pages_count;
unsigned long dma_reserve_pages;
// First frame of the Movable zone; 0 means there is none. movable_zone_place sets it and the span
// and absent-page code reads it.
unsigned long movable_zone_start_pfn[MAX_NUMNODES];
// The parsers write one form of each amount and zero the other, so the later option wins.
// movable_zone_place then turns percentages into page counts in place.
unsigned long kernelcore_pages, kernelcore_percent, movablecore_pages, movablecore_percent;
bool kernelcore_mirror;
bool mobility_grouping_off;
unsigned long pages_total_vm;
// One list set shared by both zones from node_zones_init until pcp_boot_setup; a zone without
// present pages keeps pointing here afterwards.
pcp_lists boot_pageset;
// Highest frame with a descriptor: the page-table walkers check entries against it.
unsigned long highest_memmap_pfn;

namespace {

// Frame limits before the Movable zone is carved out, end exclusive. The Movable entries stay 0,
// so that zone prints as "empty" in the range listing even when it later gets frames.
unsigned long zone_lowest_possible_pfn[ZONE_COUNT];
unsigned long zone_highest_possible_pfn[ZONE_COUNT];
// Stands in for node_stats until pcp_boot_setup switches the node over; counts gathered here are
// not carried across.
node_stats_record boot_node_stats;

// One CPU: the per-CPU list sets and the node's per-CPU statistics exist once each.
pcp_lists zone_pagesets[ZONE_COUNT];
node_stats_record node_stats;

constexpr u32 MEMBLOCK_MIRROR = 2;
constexpr unsigned long PFN_4G = 0x100000;

// The whole-page frame range of a boot memory range; empty for the empty list's entry.
struct frame_range {
    unsigned long start, end;
    u32 flags;
};

// The start rounds up and the end rounds down, so a partly covered page is left out. With 4 KiB
// pages, base 0x1800 and size 0x2000 give start 2 and end 3, one frame. Base 0x1200 and size 0x400
// give start 2 and end 1, which the check turns into an empty range. The u64 sums keep a range
// that reaches the top of a 32-bit address space from wrapping.
frame_range memory_frames(u32 i)
{
    const memblock_range& r = memblock.memory.regions[i];
    unsigned long start = (u64(r.base) + PAGE_SIZE - 1) >> PAGE_SHIFT;
    unsigned long end = (u64(r.base) + r.size) >> PAGE_SHIFT;
    if (!r.size || end < start)
        end = start;
    return {start, end, r.flags};
}

// Skips empty ranges, so callbacks may rely on start < end. A return inside a callback moves on to
// the next range; it does not stop the walk.
template <typename F>
void for_each_memory_range(F&& fn)
{
    for (u32 i = 0; i < memblock.memory.cnt; i++) {
        frame_range fr = memory_frames(i);
        if (fr.start < fr.end)
            fn(fr);
    }
}

void node_pfn_range(unsigned long* start, unsigned long* end)
{
    // The all-ones start marks "no range seen". Without memory the result is 0 and 0, which
    // zone_span_in_node tests for.
    unsigned long lo = ~0ul, hi = 0;
    for_each_memory_range([&](const frame_range& fr) {
        lo = min(lo, fr.start);
        hi = max(hi, fr.end);
    });
    if (lo == ~0ul)
        lo = 0;
    *start = lo;
    *end = hi;
}

// "kernelcore" and "movablecore" amounts: a percentage or a size. A value that is not a number
// (or carries anything after its suffix) is refused and leaves the setting as it was.
int core_amount_parse(char* text, unsigned long* pages, unsigned long* percent)
{
    // Demanding a digit up front refuses signs, blanks and an empty value before either number
    // parser runs.
    if (!text || *text < '0' || *text > '9')
        return -EINVAL;
    char* end;
    unsigned long long value = simple_strtoull(text, &end, 10);
    if (*end == '%') {
        if (end[1])
            return -EINVAL;
        if (value > 100)
            pr_warn("Percentage value %s is greater than 100\n", text);
        // Anything above 100% means all of memory; keep the product with the page count small.
        *percent = static_cast<unsigned long>(min<unsigned long long>(value, 10000));
        *pages = 0;
        return 0;
    }
    // Parsed again from the start because memparse understands size suffixes: with 4 KiB pages
    // "512M" becomes 0x20000 pages. The outputs are written after the last check, which is what
    // leaves a refused setting untouched.
    u64 bytes = memparse(text, &end);
    if (*end)
        return -EINVAL;
    u64 n = bytes >> PAGE_SHIFT;
    if (n > 0xffffffffull) {
        pr_warn("Size value %s does not fit a page count\n", text);
        n = 0xffffffffull;  // more than all of memory, not a count that wrapped to a small one
    }
    *pages = static_cast<unsigned long>(n);
    *percent = 0;
    return 0;
}

unsigned long long range_first_byte(unsigned long pfn) { return u64(pfn) << PAGE_SHIFT; }
// An end of 0 gives 0; subtracting 1 would wrap to the highest address.
unsigned long long range_last_byte(unsigned long end_pfn) { return end_pfn ? (u64(end_pfn) << PAGE_SHIFT) - 1 : 0; }

// Where the kernel part of memory ends and the Movable zone begins.
void movable_zone_place()
{
    movable_zone = zone_highest_possible_pfn[ZONE_NORMAL] > zone_lowest_possible_pfn[ZONE_NORMAL] ? 0 : -1;
    unsigned long totalpages = 0;
    for_each_memory_range([&](const frame_range& fr) { totalpages += fr.end - fr.start; });

    if (kernelcore_mirror) {
        bool below_4g_unmirrored = false;
        for_each_memory_range([&](const frame_range& fr) {
            if (fr.flags & MEMBLOCK_MIRROR)
                return;
            if (fr.start < PFN_4G) {
                below_4g_unmirrored = true;
                return;
            }
            // Keeps the lowest unmirrored range that begins at or above 4G; 0 stands for "none
            // yet". Ranges below 4G stay with the kernel and lead to the warning.
            if (!movable_zone_start_pfn[0] || fr.start < movable_zone_start_pfn[0])
                movable_zone_start_pfn[0] = fr.start;
        });
        if (below_4g_unmirrored)
            pr_warn("This configuration results in unmirrored kernel memory.\n");
        movable_zone_start_pfn[0] = round_up<unsigned long>(movable_zone_start_pfn[0], PAGEBLOCK_PAGES);
        return;
    }

    // Multiplying in u64 before dividing keeps precision: 25% of 0x40000 pages is 0x10000. The
    // parser's cap on the percentage bounds this product.
    if (kernelcore_percent)
        kernelcore_pages = static_cast<unsigned long>(u64(totalpages) * 100 * kernelcore_percent / 10000);
    if (movablecore_percent)
        movablecore_pages = static_cast<unsigned long>(u64(totalpages) * 100 * movablecore_percent / 10000);
    // A movable amount is recast as a kernel amount, and the larger kernel share wins if both were
    // given. With 0x40000 pages in total, movablecore of 0x10000 asks for 0x30000 kernel pages, so
    // a kernelcore of 0x8000 is raised to 0x30000.
    if (movablecore_pages) {
        movablecore_pages = round_up<unsigned long>(movablecore_pages, PAGEBLOCK_PAGES);
        movablecore_pages = min(movablecore_pages, totalpages);
        kernelcore_pages = max(kernelcore_pages, totalpages - movablecore_pages);
    }
    // With no request, or a kernel share that takes all of memory, the start stays 0 and there is
    // no Movable zone.
    if (!kernelcore_pages || kernelcore_pages >= totalpages)
        return;

    if (movable_zone < 0)
        return;
    unsigned long usable_start = zone_lowest_possible_pfn[movable_zone];
    unsigned long required = kernelcore_pages;
    int usable_nodes = 1;
    for (;;) {
        unsigned long node_amount = kernelcore_pages / usable_nodes;
        unsigned long remaining = node_amount;
        // Walks the ranges in order, handing frames to the kernel until its share is used up and
        // moving the Movable start behind each piece. For ranges [0x100, 0x500) and [0x800,
        // 0x1000) and a share of 0x600, the first gives 0x400 frames and the second 0x200, so the
        // start ends at 0xa00. Holes do not count towards the share.
        for (u32 i = 0; i < memblock.memory.cnt && remaining; i++) {
            frame_range fr = memory_frames(i);
            unsigned long start = max(fr.start, movable_zone_start_pfn[0]);
            if (start >= fr.end)
                continue;
            if (start < usable_start) {
                unsigned long kernel = min(fr.end, usable_start) - start;
                remaining -= min(kernel, remaining);
                required -= min(kernel, required);
                if (fr.end <= usable_start) {
                    movable_zone_start_pfn[0] = fr.end;
                    continue;
                }
                start = usable_start;
            }
            unsigned long size = min(fr.end - start, remaining);
            movable_zone_start_pfn[0] = start + size;
            required -= min(required, size);
            remaining -= size;
        }
        if (--usable_nodes <= 0 || required <= unsigned(usable_nodes))
            break;
    }
    // Starting on a pageblock boundary keeps a block from being split between the zones, since
    // migrate types are kept per block. The kernel may get up to one block more than it asked for.
    movable_zone_start_pfn[0] = round_up<unsigned long>(movable_zone_start_pfn[0], PAGEBLOCK_PAGES);
}

// The span of one zone inside the node's span; false when it has none.
bool zone_span_in_node(int zi, unsigned long node_start, unsigned long node_end, unsigned long* start,
                       unsigned long* end)
{
    *start = *end = 0;
    if (!node_start && !node_end)
        return false;
    unsigned long s = zone_lowest_possible_pfn[zi];
    unsigned long e = zone_highest_possible_pfn[zi];
    unsigned long mstart = movable_zone_start_pfn[0];
    if (mstart && movable_zone >= 0) {
        if (zi == ZONE_MOVABLE) {
            // Movable runs from its start to the end of the zone it borrows from. If rounding
            // pushed the start past that end, the final check reports no span.
            s = mstart;
            e = min(node_end, zone_highest_possible_pfn[movable_zone]);
        } else if (!kernelcore_mirror && s < mstart && e > mstart) {
            e = mstart;
        } else if (s >= mstart) {
            s = e;
        }
    }
    e = min(e, node_end);
    s = max(s, node_start);
    if (e <= s)
        return false;
    *start = s;
    *end = e;
    return true;
}

// Frames in the span that the zone does not count as present. Besides the holes, the mirror
// setting charges mirrored frames to Movable and unmirrored ones to Normal as absent, because the
// two spans overlap there.
unsigned long zone_absent_pages(int zi, unsigned long start, unsigned long end)
{
    unsigned long absent = range_absent_pages(start, end);
    if (kernelcore_mirror && movable_zone_start_pfn[0]) {
        for_each_memory_range([&](const frame_range& fr) {
            unsigned long s = max(fr.start, start), e = min(fr.end, end);
            if (s >= e)
                return;
            bool mirrored = fr.flags & MEMBLOCK_MIRROR;
            if ((zi == ZONE_MOVABLE && mirrored) || (zi == ZONE_NORMAL && !mirrored))
                absent += e - s;
        });
    }
    return absent;
}

// Needs zone_first_pfn set, and must run before zone_memmap_init, which stores migrate types in
// this array.
void zone_pageblock_flags_alloc(pgdat* node, zone* z, unsigned long spanned)
{
    // Counts blocks from the boundary below the zone's first frame, so a partial block at either
    // end gets its own entry. With 1024-page blocks of 4 bits, first frame 0x100 and 2048 frames
    // touch 3 blocks: 12 bits, rounded up to one 32-bit word, 4 bytes.
    unsigned long bits = ((z->zone_first_pfn & (PAGEBLOCK_PAGES - 1)) + spanned + PAGEBLOCK_PAGES - 1) /
                         PAGEBLOCK_PAGES * PAGEBLOCK_BITS;
    bits = round_up<unsigned long>(bits, 32);
    unsigned long bytes = bits / 8;
    z->pageblock_bits = nullptr;
    if (!bytes)
        return;
    z->pageblock_bits = static_cast<u32*>(mm_boot_alloc(bytes, 32, node->node_id));
    if (!z->pageblock_bits)
        panic("Failed to allocate %ld bytes for zone %s pageblock flags on node %d\n", long(bytes), z->name,
              node->node_id);
}

void zone_init_empty(zone* z, unsigned long first_pfn)
{
    pgdat* node = z->zone_node;
    int idx = zone_idx(z);
    // nr_zones is one more than the highest initialised zone index, not a count of zones with
    // memory.
    if (node->nr_zones < idx + 1)
        node->nr_zones = idx + 1;
    z->zone_first_pfn = u32(first_pfn);
    for (unsigned o = 0; o < BUDDY_ORDERS; o++) {
        for (int t = 0; t < MIGRATETYPE_COUNT; t++)
            list_init(&z->buddy_free_area[o].free_list[t]);
        z->buddy_free_area[o].free_count = 0;
    }
    z->initialized = 1;
}

const char* const zone_names[ZONE_COUNT] = {"Normal", "Movable"};

}  // namespace

const char* const migratetype_names[MIGRATETYPE_COUNT] = {"Unmovable", "Movable", "Reclaimable", "HighAtomic"};

__init_text int kernelcore_option(char* text)
{
    // The mirror flag is set without touching the amounts, and a later amount does not clear it.
    if (text && option_list_contains(text, "mirror")) {
        kernelcore_mirror = true;
        return 0;
    }
    return core_amount_parse(text, &kernelcore_pages, &kernelcore_percent);
}

__init_text int movablecore_option(char* text)
{
    return core_amount_parse(text, &movablecore_pages, &movablecore_percent);
}

// Falls back to frame 0 with a warning when boot memory holds no whole page.
unsigned long memblock_lowest_pfn()
{
    unsigned long lo = ~0ul;
    for_each_memory_range([&](const frame_range& fr) { lo = min(lo, fr.start); });
    if (lo == ~0ul) {
        pr_warn("Could not find start_pfn for node %d\n", 0);
        return 0;
    }
    return lo;
}

unsigned long range_absent_pages(unsigned long start_pfn, unsigned long end_pfn)
{
    if (end_pfn <= start_pfn)
        return 0;
    // Adds up the overlap with each range, so the ranges must not overlap one another. For frames
    // [0x100, 0x300) and ranges [0x100, 0x180) and [0x200, 0x400), 0x180 frames are covered and
    // 0x80 are absent.
    unsigned long covered = 0;
    for_each_memory_range([&](const frame_range& fr) {
        unsigned long s = max(fr.start, start_pfn), e = min(fr.end, end_pfn);
        if (s < e)
            covered += e - s;
    });
    return end_pfn - start_pfn - covered;
}

// One node: nothing to separate.
unsigned long node_map_pfn_alignment()
{
    return 0;
}

// Every boot memory range is the one node's, so nid names no subset.
void memblock_release_active_regions(int nid, unsigned long low_pfn_limit)
{
    for_each_memory_range([&](const frame_range& fr) {
        unsigned long end = min(fr.end, low_pfn_limit);
        if (fr.start < end)
            (void)memblock_free(phys_addr_t(fr.start) << PAGE_SHIFT, phys_addr_t(end - fr.start) << PAGE_SHIFT);
    });
}

void dma_reserve_set(unsigned long pages)
{
    dma_reserve_pages = pages;
}

int pfn_node_early(unsigned long pfn)
{
    return 0;  // every frame of boot memory belongs to the one node
}

pgdat* pgdat_first_online()
{
    return &contig_page_data;
}

pgdat* pgdat_next_online(pgdat* node)
{
    return nullptr;
}

// Steps through the node's zone array, empty zones included, and returns null after the last. The
// fallback to contig_page_data serves zones whose zone_node is still null because node_zones_init
// has not reached them.
zone* zone_iter_next(zone* z)
{
    pgdat* node = z->zone_node ? z->zone_node : &contig_page_data;
    if (z < node->node_zones + ZONE_COUNT - 1)
        return z + 1;
    return nullptr;
}

// Clears the whole structure, so fields such as the node pointer have to be set after this call.
void lruvec_lists_init(lruvec* lv)
{
    memset(lv, 0, sizeof(*lv));
    for (auto& l : lv->lists)
        list_init(&l);
}

__init_text void zone_ranges_setup(unsigned long max_zone_pfn[ZONE_COUNT])
{
    memset(zone_lowest_possible_pfn, 0, sizeof(zone_lowest_possible_pfn));
    memset(zone_highest_possible_pfn, 0, sizeof(zone_highest_possible_pfn));
    memset(movable_zone_start_pfn, 0, sizeof(movable_zone_start_pfn));

    unsigned long start = memblock_lowest_pfn();
    zone_lowest_possible_pfn[ZONE_NORMAL] = start;
    // Taking the larger value keeps the end from falling below the start when the caller's limit
    // lies under the first boot frame.
    zone_highest_possible_pfn[ZONE_NORMAL] = max(max_zone_pfn[ZONE_NORMAL], start);

    // Has to follow the limits above, which it reads, and precede node_zones_init, whose spans
    // depend on the Movable start.
    movable_zone_place();

    pr_info("Zone ranges:\n");
    for (int i = 0; i < ZONE_COUNT; i++) {
        pr_info("  %-8s ", zone_names[i]);
        if (zone_lowest_possible_pfn[i] == zone_highest_possible_pfn[i])
            pr_cont("empty\n");
        else
            pr_cont("[mem %#018Lx-%#018Lx]\n", range_first_byte(zone_lowest_possible_pfn[i]),
                    range_last_byte(zone_highest_possible_pfn[i]));
    }
    pr_info("Movable zone start for each node\n");
    if (movable_zone_start_pfn[0])
        pr_info("  Node %d: %#018Lx\n", 0, range_first_byte(movable_zone_start_pfn[0]));
    pr_info("Early memory node ranges\n");
    for_each_memory_range([&](const frame_range& fr) {
        pr_info("  node %3d: [mem %#018Lx-%#018Lx]\n", 0, range_first_byte(fr.start), range_last_byte(fr.end));
    });

    node_zones_init(0, start);
}

__init_text void zone_sizes_boot_init(unsigned long* zone_sizes)
{
    // Sizes become exclusive end frames by running sum.
    unsigned long max_zone_pfn[ZONE_COUNT] = {zone_sizes[0], zone_sizes[0] + zone_sizes[1]};
    zone_ranges_setup(max_zone_pfn);
}

__init_text void node_zones_init(int nid, unsigned long node_first_pfn)
{
    pgdat* node = NODE_DATA(nid);
    // A node that already has zones was set up before; a second run would add its pages to the
    // global counts again.
    WARN_ON(node->nr_zones || node->kswapd_classzone_idx);
    node->node_id = nid;
    node->node_first_pfn = node_first_pfn;
    node->node_stats_percpu = &boot_node_stats;

    unsigned long start, end;
    node_pfn_range(&start, &end);
    pr_info("Initmem setup node %d [mem %#018Lx-%#018Lx]\n", nid, range_first_byte(start), range_last_byte(end));

    unsigned long zstart[ZONE_COUNT], zend[ZONE_COUNT], present[ZONE_COUNT];
    node->node_span_pages = node->node_pages_present = 0;
    // This pass fixes every zone's span and present count, because the descriptor array allocated
    // next is needed before the second pass can initialise any page.
    for (int i = 0; i < ZONE_COUNT; i++) {
        zone* z = &node->node_zones[i];
        unsigned long spanned = 0, absent = 0;
        if (zone_span_in_node(i, start, end, &zstart[i], &zend[i])) {
            spanned = zend[i] - zstart[i];
            absent = zone_absent_pages(i, zstart[i], zend[i]);
        }
        present[i] = spanned - absent;
        z->zone_first_pfn = u32(spanned ? zstart[i] : 0);
        z->span_pages = u32(spanned);
        z->pages_present = u32(present[i]);
        node->node_span_pages += spanned;
        node->node_pages_present += present[i];
    }
    pr_debug("On node %d totalpages: %lu\n", nid, node->node_pages_present);

    // The array is widened to whole pageblocks, so every frame of an edge block has a descriptor.
    // With 1024-page blocks, a node starting at 0x900 gets an array from frame 0x800:
    // node_page_map points 0x100 entries in, and mem_map is moved back by 0x800 so that
    // mem_map[pfn] is the descriptor of frame pfn.
    if (node->node_span_pages && !node->node_page_map) {
        unsigned long map_start = round_down<unsigned long>(node->node_first_pfn, PAGEBLOCK_PAGES);
        unsigned long map_end = round_up<unsigned long>(end, PAGEBLOCK_PAGES);
        unsigned long size = (map_end - map_start) * sizeof(page);
        page* map = static_cast<page*>(mm_boot_alloc(size, 32, nid));
        if (!map)
            panic("Failed to allocate %ld bytes for node %d memory map\n", long(size), nid);
        node->node_page_map = map + (node->node_first_pfn - map_start);
        mem_map = map - map_start;
        mem_map_first_pfn = map_start;
        max_mapnr = end;
    }

    init_waitqueue_head(&node->kcompactd_wait);
    init_waitqueue_head(&node->kswapd_wait);
    init_waitqueue_head(&node->pfmemalloc_wait);
    spin_lock_init(&node->lru_list_lock);
    lruvec_lists_init(&node->node_lruvec);
    // Set after lruvec_lists_init, which clears the whole structure.
    node->node_lruvec.node = node;

    for (int i = 0; i < ZONE_COUNT; i++) {
        zone* z = &node->node_zones[i];
        unsigned long spanned = z->span_pages;
        // The descriptor cost follows the span, holes included: at 36 bytes each, 0x8000 frames
        // take 288 pages of 4 KiB. If that exceeds the present pages, nothing is subtracted and a
        // warning is printed.
        unsigned long memmap_pages = (spanned * PAGE_DESC_BYTES + PAGE_SIZE - 1) >> PAGE_SHIFT;
        unsigned long freesize = present[i];
        z->name = zone_names[i];
        if (freesize >= memmap_pages) {
            freesize -= memmap_pages;
            if (memmap_pages)
                pr_debug("  %s zone: %lu pages used for memmap\n", z->name, memmap_pages);
        } else {
            pr_warn("  %s zone: %lu pages exceeds freesize %lu\n", z->name, memmap_pages, freesize);
        }
        if (i == ZONE_NORMAL && freesize > dma_reserve_pages) {
            freesize -= dma_reserve_pages;
            pr_debug("  %s zone: %lu pages reserved\n", z->name, dma_reserve_pages);
        }
        // These counts are boot estimates. kernel_pages_count later sizes hash tables by default
        // and all_pages_count caps them.
        kernel_pages_count += freesize;
        all_pages_count += freesize;
        atomic_set(&z->pages_managed, int(freesize));
        z->zone_node = node;
        z->pageset = &boot_pageset;
        spin_lock_init(&z->lock);
        if (present[i])
            pr_debug("  %s zone: %lu pages, LIFO batch:%u\n", z->name, present[i], unsigned(zone_pcp_batch_size(z)));
        // An empty zone has its name, lock and list set by now, but gets no flag array, free lists
        // or descriptors.
        if (!spanned)
            continue;
        // The order counts: zone_memmap_init stores migrate types, which would be dropped silently
        // while pageblock_bits is null.
        zone_pageblock_flags_alloc(node, z, spanned);
        zone_init_empty(z, zstart[i]);
        zone_memmap_init(spanned, nid, i, zstart[i], 0);
    }
}

// Writes every descriptor of the span afresh, holes included, so it must not run over pages in
// use. Context 0 applies the mirror skip and context 1 marks the pages reserved. When the zones
// overlap under the mirror setting, the Movable pass runs after Normal and takes over the
// unmirrored frames.
void zone_memmap_init(unsigned long size, int nid, unsigned long zi, unsigned long start_pfn, int context)
{
    unsigned long end_pfn = start_pfn + size;
    // Testing size first keeps end_pfn - 1 from wrapping for an empty span at frame 0.
    if (size && highest_memmap_pfn < end_pfn - 1)
        highest_memmap_pfn = end_pfn - 1;
    u32 cursor = 0;
    for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++) {
        if (context == 0 && kernelcore_mirror && zi == ZONE_MOVABLE) {
            // Mirrored memory belongs to the kernel part: skip it in the Movable zone.
            bool skipped = false;
            // The cursor only moves forward, as pfn does, so the ranges are scanned once for the
            // whole span; that relies on them being sorted by address.
            for (; cursor < memblock.memory.cnt; cursor++) {
                frame_range fr = memory_frames(cursor);
                if (pfn < fr.end) {
                    if (pfn >= fr.start && (fr.flags & MEMBLOCK_MIRROR)) {
                        // Stops one short of the range's end because the loop's increment supplies
                        // the last step.
                        pfn = fr.end - 1;
                        skipped = true;
                    }
                    break;
                }
            }
            if (skipped)
                continue;
        }
        page* p = pfn_to_page(pfn);
        // In line: a call of memset for each of the boot's 36-byte page records cost more than
        // the rest of this loop.
        __builtin_memset(p, 0, sizeof(*p));
        // The zone number must be in place before pageblock_set_migratetype below, which finds the
        // zone through the page. The plain assignment leaves no other flag set.
        p->flags = zi << ZONES_PGSHIFT;
        init_page_count(p);
        atomic_set(&p->_mapcount, -1);
        list_init(&p->lru);
        if (context == 1)
            SetPageReserved(p);
        // Runs once per block, at its first frame. A block whose first frame lies outside the span
        // keeps its earlier type.
        if (!(pfn & (PAGEBLOCK_PAGES - 1))) {
            pageblock_set_migratetype(p, MIGRATE_MOVABLE);
            cond_resched();
        }
    }
}

// Rounds outwards, the opposite of memory_frames: a page that is reserved in part must be withheld
// whole. With 4 KiB pages, 0x1800 to 0x2001 reserves frames 1 and 2. Frames without a descriptor
// are skipped.
void reserve_bootmem_region(phys_addr_t start, phys_addr_t end)
{
    unsigned long first = start >> PAGE_SHIFT;
    unsigned long last = (u64(end) + PAGE_SIZE - 1) >> PAGE_SHIFT;
    for (unsigned long pfn = first; pfn < last; pfn++) {
        if (!pfn_valid(pfn))
            continue;
        page* p = pfn_to_page(pfn);
        list_init(&p->lru);
        SetPageReserved(p);
    }
}

// ---- pageblock flags ----
//
// Pageblock k of a zone owns the four bits that begin at bit 4k counted from the most
// significant end of the array: the upper three hold its migrate type, the lowest the
// compaction skip bit. The value the accessors take and return is those four bits as a
// number (migrate type << 1 | skip).

namespace {

constexpr unsigned long PB_MIGRATE_MASK = 0xe;
constexpr unsigned PB_MIGRATE_SHIFT = 1;

// Counts from the same rounded-down start that sized the array, so pfn must not lie below that
// boundary. Block 9 begins at bit 36: word 1, bit 4 from the top, hence a shift of 24.
u32* pageblock_word(const zone* z, unsigned long pfn, unsigned* shift)
{
    unsigned long idx = (pfn - round_down<unsigned long>(z->zone_first_pfn, PAGEBLOCK_PAGES)) >> PAGEBLOCK_ORDER;
    unsigned long bit = idx * PAGEBLOCK_BITS;
    *shift = unsigned(32 - PAGEBLOCK_BITS - (bit & 31));
    return z->pageblock_bits + bit / 32;
}

}  // namespace

unsigned long pageblock_flags_get(const page* p, unsigned long pfn, unsigned long mask)
{
    const zone* z = page_zone(p);
    // A zone without a flag array reads as 0, which pageblock_migratetype_of reports as type 0.
    if (!z->pageblock_bits)
        return 0;
    unsigned shift;
    u32 word = READ_ONCE(*pageblock_word(z, pfn, &shift));
    return (word >> shift) & mask;
}

// The mask is in the same four-bit terms as flags, and bits outside it keep their value: storing a
// migrate type with mask 0xe leaves the skip bit alone. A failed exchange reloads old, so each
// retry merges into the current word.
void pageblock_flags_set(page* p, unsigned long flags, unsigned long pfn, unsigned long mask)
{
    zone* z = page_zone(p);
    if (!z->pageblock_bits)
        return;
    unsigned shift;
    u32* word = pageblock_word(z, pfn, &shift);
    u32 m = u32(mask) << shift;
    u32 v = u32(flags & mask) << shift;
    u32 old = READ_ONCE(*word);
    // Neighbouring pageblocks share the word: never lose their concurrent updates.
    while (!try_cmpxchg(word, &old, (old & ~m) | v)) {
    }
}

int pageblock_migratetype_of(const page* p)
{
    return int(pageblock_flags_get(p, page_to_pfn(p), PB_MIGRATE_MASK) >> PB_MIGRATE_SHIFT);
}

void pageblock_set_migratetype(page* p, int type)
{
    // With grouping off, the types below HighAtomic collapse into Unmovable. The flag is still
    // false while zone_memmap_init runs, so blocks set up then keep Movable.
    if (mobility_grouping_off && type < MIGRATE_HIGHATOMIC)
        type = MIGRATE_UNMOVABLE;
    pageblock_flags_set(p, static_cast<unsigned long>(type) << PB_MIGRATE_SHIFT, page_to_pfn(p), PB_MIGRATE_MASK);
}

// ---- the zone list and the per-CPU lists ----

namespace {

// Lists the highest zone first, so Movable is tried before Normal. Zones with no managed pages are
// left out, which is why the counts from node_zones_init must exist. Up to ZONE_COUNT + 1 entries
// are written, the last being the null terminator.
void zone_list_fill(pgdat* node)
{
    zone_list_ref* ref = node->node_zone_lists[0]._zonerefs;
    for (int i = ZONE_COUNT - 1; i >= 0; i--) {
        zone* z = &node->node_zones[i];
        if (managed_zone(z))
            *ref++ = {z, i};
    }
    *ref = {nullptr, 0};
}

}  // namespace

void zone_lists_build(pgdat* node)
{
    // During boot the node argument is ignored and the shared boot list set is made usable too;
    // its limits of 0 and 1 keep it from holding a stock of pages.
    if (system_state == SYSTEM_BOOTING) {
        zone_list_fill(&contig_page_data);
        boot_pageset.count = 0;
        for (auto& l : boot_pageset.lists)
            list_init(&l);
        pcp_lists_update(&boot_pageset, 0, 1);
    } else {
        zone_list_fill(node ? node : &contig_page_data);
    }
    pages_total_vm = pagecache_free_pages();
    // Grouping needs at least one pageblock per migrate type to be of use. With 1024-page blocks
    // and four types, fewer than 4096 pages turn it off.
    mobility_grouping_off = pages_total_vm < PAGEBLOCK_PAGES * MIGRATETYPE_COUNT;
    pr_info("Built %u zonelists, mobility grouping %s.  Total pages: %ld\n", 1u,
            mobility_grouping_off ? "off" : "on", long(pages_total_vm));
}

__init_text void pcp_boot_setup()
{
    pgdat* node = &contig_page_data;
    for (int i = 0; i < ZONE_COUNT; i++) {
        zone* z = &node->node_zones[i];
        if (populated_zone(z)) {
            z->pageset = &zone_pagesets[i];
            zone_pcp_setup(z);
        }
    }
    memset(&node_stats, 0, sizeof(node_stats));
    node->node_stats_percpu = &node_stats;
}

// The one processor never goes away, so no hotplug callback is needed to drain it; the
// drain it would run is pcp_drain_local.
__init_text void page_alloc_boot_init()
{
}

// Forgets whatever the lists held, so the set must be empty when this runs. The limits come last
// because the memset would wipe them.
void zone_pcp_setup(zone* z)
{
    pcp_lists* pcp = z->pageset;
    memset(pcp, 0, sizeof(*pcp));
    for (auto& l : pcp->lists)
        list_init(&l);
    pcp_set_limits(z, pcp);
}

void page_alloc_late_init()
{
    for (zone& z : contig_page_data.node_zones)
        if (populated_zone(&z))
            zone_contiguity_check(&z);
}

// True when the span has no holes and both end frames of every pageblock belong to this zone. The
// flag is cleared first, so an early return leaves it false.
void zone_contiguity_check(zone* z)
{
    unsigned long start = z->zone_first_pfn, end = zone_end_pfn(z);
    z->contiguous = false;
    // Rounding down before the step puts each later pass on a block boundary even if the zone
    // starts inside a block: from 0x300 with 1024-page blocks, the next start is 0x400. last is
    // inclusive and clipped to the zone's end.
    for (unsigned long block = start; block < end; block = round_down<unsigned long>(block, PAGEBLOCK_PAGES) + PAGEBLOCK_PAGES) {
        unsigned long last = min(round_down<unsigned long>(block, PAGEBLOCK_PAGES) + PAGEBLOCK_PAGES, end) - 1;
        if (!pfn_valid(block) || !pfn_valid(last) || range_absent_pages(block, last + 1))
            return;
        if (page_zone(pfn_to_page(block)) != z || page_zone(pfn_to_page(last)) != z)
            return;
    }
    z->contiguous = true;
}

// ---- boot-time hash tables ----

__init_text void* boot_hash_table_alloc(const char* tablename, unsigned long bucketsize, unsigned long numentries,
                            int scale, int flags, unsigned* hash_shift, unsigned* hash_mask,
                            unsigned long low_limit, unsigned long high_limit)
{
    // No count given: one bucket per 2^scale bytes of kernel memory, first rounded up to a
    // multiple of 256 pages. With 4 KiB pages, 32768 pages and scale 14 give 8192 entries.
    if (!numentries) {
        numentries = round_up<unsigned long>(kernel_pages_count, 256);
        if (scale > int(PAGE_SHIFT))
            numentries >>= (scale - PAGE_SHIFT);
        else
            numentries <<= (PAGE_SHIFT - scale);
        // For small tables *hash_shift is also an input, the least log2 size, so the pointer must
        // not be null and its value must not be 0. Other tables are raised to fill at least a
        // page.
        if (flags & HASH_SMALL) {
            WARN_ON(!(flags & HASH_EARLY));
            if (!(numentries >> *hash_shift)) {
                BUG_ON(!*hash_shift);
                numentries = 1UL << *hash_shift;
            }
        } else if (numentries * bucketsize < PAGE_SIZE) {
            numentries = PAGE_SIZE / bucketsize;
        }
    }
    // No table has more than 2^31 entries (the cap below): rounding a larger count up to a
    // power of two would not fit the count.
    if (numentries > 0x80000000ul)
        numentries = 0x80000000ul;
    // Rounds up to a power of two so that a mask can pick the bucket: 5000 entries become 8192,
    // and 0 becomes 1.
    numentries = numentries > 1 ? 1UL << fls(unsigned(numentries - 1)) : 1;

    // Without a limit from the caller, the table may take at most a sixteenth of the counted
    // memory. The cap is applied after low_limit and so wins over it.
    u64 max_entries = high_limit;
    if (!max_entries)
        max_entries = div64_u64(u64(all_pages_count) << PAGE_SHIFT, 16 * u64(bucketsize));
    max_entries = min<u64>(max_entries, 0x80000000ull);
    if (numentries < low_limit)
        numentries = low_limit;
    if (numentries > max_entries)
        numentries = static_cast<unsigned long>(max_entries);
    // The limits need not be powers of two, so this rounds down: a cap of 6000 entries gives
    // log2qty 12, or 4096 entries.
    int log2qty = numentries ? fls(unsigned(numentries)) - 1 : 0;
    // The table's size in bytes must fit as well.
    while (log2qty && (bucketsize << log2qty) >> log2qty != bucketsize)
        log2qty--;

    void* table = nullptr;
    unsigned long size;
    bool virt = false;
    // Each failed attempt halves the table, until it is down to a page or a single bucket; log2qty
    // then describes what was really allocated.
    do {
        size = bucketsize << log2qty;
        virt = false;
        if (flags & HASH_EARLY) {
            table = mm_boot_alloc(size, 32, 0);
            // Boot memory comes zeroed; the raw form costs nothing more here.
        } else if (fls(unsigned((size - 1) >> PAGE_SHIFT)) >= int(BUDDY_ORDERS)) {
            // Too large for the buddy allocator: the virtual allocator maps it page by page.
            virt = true;
            table = __vmalloc(size, GFP_ATOMIC | ((flags & HASH_ZERO) ? __GFP_ZERO : 0), PAGE_KERNEL);
        } else {
            table = alloc_pages_exact(size, GFP_ATOMIC | ((flags & HASH_ZERO) ? __GFP_ZERO : 0));
        }
    } while (!table && size > PAGE_SIZE && --log2qty);

    if (!table)
        panic("Failed to allocate %s hash table\n", tablename);
    // Tables smaller than a page give a negative order here, printed as 0.
    int order = fls(unsigned(size - 1)) - int(PAGE_SHIFT);
    pr_info("%s hash table entries: %ld (order: %d, %lu bytes, %s)\n", tablename, 1L << log2qty,
            order < 0 ? 0 : order, size, virt ? "vmalloc" : "linear");
    // Both outputs are optional. For 4096 entries the shift is 12 and the mask 4095.
    if (hash_shift)
        *hash_shift = unsigned(log2qty);
    if (hash_mask)
        *hash_mask = (1u << log2qty) - 1;
    return table;
}

// ---- the start-up memory summary ----

void mem_init_print_info(const char* str)
{
    kernel_sections k = kernel_sections_measure();
    unsigned long present = 0;
    for (zone& z : contig_page_data.node_zones)
        present += z.pages_present;
    unsigned long cma = 0;
    pr_info("Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, %luK bss, "
            "%luK reserved, %luK cma-reserved%s%s)\n",
            global_free_pages() << (PAGE_SHIFT - 10), present << (PAGE_SHIFT - 10), k.code >> 10, k.data >> 10,
            k.rodata >> 10, k.init >> 10, k.bss >> 10, (present - totalram_pages() - cma) << (PAGE_SHIFT - 10),
            cma << (PAGE_SHIFT - 10), str ? ", " : "", str ? str : "");
}


}  // namespace varnu
