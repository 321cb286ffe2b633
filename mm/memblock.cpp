// Boot memory lists and the boot-time allocator.
//
// Two sorted lists of physical ranges: "memory" and "reserved". The lists start on static
// arrays of 128 entries and double when they fill (once the architecture allows it), taking
// the new array from boot memory itself until the slab allocator is up. Allocation searches the
// free part, memory minus reserved, top-down by default. Everything runs on the boot CPU before
// other threads exist; after start-up only the debugfs view reads the lists.
#include <varnu/bug.h>
#include <varnu/debugfs.h>
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/kernel.h>
#include <varnu/memblock.h>
#include <varnu/printk.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include "memblock_internal.h"

namespace varnu {

namespace {

// Unit in which the frame queries count, arrays taken from boot memory are sized and aligned, and
// the hand-over gives memory away.
constexpr u32 MEMBLOCK_PAGE = 4096;
// Set by the range iterators when nothing is left; their outputs are then untouched, so a caller
// must test the cursor before it uses them.
constexpr u64 CURSOR_END = ~u64(0);

// Zero in the image (4 KB of .bss, not of data): the boot writes their placeholder entries
// (memblock_boot_state_restore) before it adds the first range.
memblock_range memblock_memory_init_regions[INIT_MEMBLOCK_REGIONS];
memblock_range memblock_reserved_init_regions[INIT_MEMBLOCK_REGIONS];

// The sum is formed in 64 bits, so a range that reaches the top of a narrower phys_addr_t does not
// wrap to a small end and break the comparisons built on it.
u64 range_end(const memblock_range& r) { return u64(r.base) + r.size; }

// Sizes are clipped so that no range runs past the top of the physical space.
phys_addr_t clip_size(phys_addr_t base, phys_addr_t size) { return min(size, PHYS_ADDR_LIMIT - base); }

// Division instead of a mask, so align need not be a power of two, but it must not be zero. With
// align 0x1000, 0x1800 goes up to 0x2000 and down to 0x1000.
u64 align_up(u64 x, u64 align) { return (x + align - 1) / align * align; }
u64 align_down(u64 x, u64 align) { return x / align * align; }

void trace_range(const char* what, phys_addr_t base, phys_addr_t size, void* caller)
{
    // The %pa format takes its address by reference, so the inclusive end needs a variable of its
    // own.
    phys_addr_t end = base + size - 1;
    printk(KERN_INFO "%s: [%pa-%pa] %pS\n", what, &base, &end, caller);
}

// Does not look for the sorted position or check for overlap: the caller picks idx so that the
// list stays in order, and makes room beforehand, since a full array stops the boot here.
void list_insert_at(memblock_list* list, u32 idx, phys_addr_t base, phys_addr_t size, int nid, u32 flags)
{
    BUG_ON(list->cnt >= list->max);
    memblock_range* r = &list->regions[idx];
    memmove(r + 1, r, (list->cnt - idx) * sizeof(*r));
    *r = memblock_range{base, size, flags, nid};
    list->cnt++;
    list->total_size += size;
}

// An emptied list keeps cnt at 1 with a zero-size placeholder, because memblock_ram_end reads
// entry cnt - 1 and memblock_insert_range recognises an empty list by the size of entry 0.
void list_remove_at(memblock_list* list, u32 idx)
{
    list->total_size -= list->regions[idx].size;
    memmove(&list->regions[idx], &list->regions[idx + 1], (list->cnt - idx - 1) * sizeof(memblock_range));
    list->cnt--;
    if (list->cnt == 0) {
        WARN_ON(list->total_size != 0);
        list->cnt = 1;
        list->regions[0] = memblock_range{0, 0, 0, MAX_NUMNODES};
    }
}

// Joins neighbours that touch and agree in node and flags. After a join i stays put, because the
// grown entry may now touch the one after it: [0,0x1000), [0x1000,0x2000), [0x2000,0x3000) become
// one entry at index 0.
void list_merge(memblock_list* list)
{
    u32 i = 0;
    while (i + 1 < list->cnt) {
        memblock_range* this_r = &list->regions[i];
        memblock_range* next = &list->regions[i + 1];
        if (range_end(*this_r) != next->base || this_r->nid != next->nid || this_r->flags != next->flags) {
            // Entries must be sorted and disjoint; an overlap here means the list is already
            // corrupt.
            BUG_ON(range_end(*this_r) > next->base);
            i++;
            continue;
        }
        this_r->size += next->size;
        // The merged size is counted once: take it off before the removal subtracts it.
        list->total_size += next->size;
        list_remove_at(list, i + 1);
    }
}

// Walks [base, base + size) over the list: the pieces not yet covered are counted and, with
// insert set, inserted. Returns the number of new pieces.
u32 insert_walk(memblock_list* list, phys_addr_t base, phys_addr_t size, int nid, u32 flags, bool insert)
{
    // Everything below b is already dealt with. For entries [0x1000,0x2000) and [0x3000,0x4000),
    // adding [0,0x5000) finds the pieces [0,0x1000), [0x2000,0x3000) and [0x4000,0x5000) and
    // returns 3.
    u64 b = base;
    const u64 e = u64(base) + size;
    u32 nr_new = 0;
    u32 idx;
    for (idx = 0; idx < list->cnt; idx++) {
        // A copy, not a reference: an insertion at idx shifts the entries up, and a reference
        // would then show the new piece.
        const memblock_range r = list->regions[idx];
        u64 rbase = r.base, rend = range_end(r);
        if (rbase >= e)
            break;
        if (rend <= b)
            continue;
        // Only the hole before r is new. The part that r covers keeps its old node and flags, so a
        // mismatch with the request is merely warned about. After an insertion idx++ points back
        // at r, and the loop then moves past it.
        if (rbase > b) {
            WARN_ON(nid != r.nid);
            WARN_ON(flags != r.flags);
            nr_new++;
            if (insert)
                list_insert_at(list, idx++, phys_addr_t(b), phys_addr_t(rbase - b), nid, flags);
        }
        b = min(rend, e);
    }
    // What remains lies above every overlapping entry, and idx is already the sorted place for it.
    if (b < e) {
        nr_new++;
        if (insert)
            list_insert_at(list, idx, phys_addr_t(b), phys_addr_t(e - b), nid, flags);
    }
    return nr_new;
}

int remove_range(memblock_list* list, phys_addr_t base, phys_addr_t size)
{
    int start_rgn, end_rgn;
    int ret = memblock_split_range(list, base, size, &start_rgn, &end_rgn);
    if (ret)
        return ret;
    // From the highest index down, since each removal shifts the entries above it and the lower
    // indexes must stay valid.
    for (int i = end_rgn - 1; i >= start_rgn; i--)
        list_remove_at(list, u32(i));
    return 0;
}

bool filtered_out(const memblock_range& m, int nid, u32 flags)
{
    // NUMA_NO_NODE accepts every node. The two flag tests work in opposite directions: asking for
    // mirror narrows the choice to mirrored entries, while no-map entries are left out unless they
    // are asked for.
    if (nid != NUMA_NO_NODE && nid != m.nid)
        return true;
    if ((flags & MEMBLOCK_FLAG_MIRROR) && !(m.flags & MEMBLOCK_FLAG_MIRROR))
        return true;
    if ((m.flags & MEMBLOCK_FLAG_NOMAP) && !(flags & MEMBLOCK_FLAG_NOMAP))
        return true;
    return false;
}

// The gap of the reserved list before entry k: [end of k - 1 (or 0), base of k (or the top)).
void reserved_gap(u32 k, u64* start, u64* end)
{
    // A list of cnt entries has cnt + 1 gaps, so k runs from 0 to cnt inclusive. With only the
    // placeholder, gap 0 is empty and gap 1 is the whole space.
    const memblock_list& res = memblock.reserved;
    *start = k ? range_end(res.regions[k - 1]) : 0;
    *end = k < res.cnt ? u64(res.regions[k].base) : u64(PHYS_ADDR_LIMIT);
}

// Where the first `limit` bytes of RAM end, or PHYS_ADDR_LIMIT when memory holds no more.
phys_addr_t limit_address(phys_addr_t limit)
{
    // Counts bytes of RAM, not addresses, so holes do not use up the limit. With RAM at
    // [0,0x1000000) and [0x2000000,0x4000000), a limit of 0x1800000 leaves 0x800000 for the second
    // entry and gives 0x2800000.
    u64 left = limit;
    for (u32 i = 0; i < memblock.memory.cnt; i++) {
        const memblock_range& r = memblock.memory.regions[i];
        if (left <= r.size)
            return phys_addr_t(min<u64>(r.base + left, PHYS_ADDR_LIMIT));
        left -= r.size;
    }
    return PHYS_ADDR_LIMIT;
}

}  // namespace

// Each cnt starts at 1 because even an empty list holds its placeholder entry.
memblock_state memblock = {
    .bottom_up = false,
    .current_limit = MEMBLOCK_ALLOC_ANYWHERE,
    .memory = {1, INIT_MEMBLOCK_REGIONS, 0, memblock_memory_init_regions, "memory"},
    .reserved = {1, INIT_MEMBLOCK_REGIONS, 0, memblock_reserved_init_regions, "reserved"},
};
// These two flags record where each list's current array came from; memblock_grow_array needs that
// to choose between kfree and memblock_free for the old one.
bool memblock_memory_in_slab;
bool memblock_reserved_in_slab;
bool memblock_resize_allowed;
bool memblock_debug_on;

void memblock_boot_state_restore()
{
    // The three arrays run in parallel: index 0 is the memory list, index 1 the reserved list.
    memblock_list* lists[] = {&memblock.memory, &memblock.reserved};
    bool* in_slab[] = {&memblock_memory_in_slab, &memblock_reserved_in_slab};
    memblock_range* init[] = {memblock_memory_init_regions, memblock_reserved_init_regions};
    for (int i = 0; i < 2; i++) {
        // A slab array is freed; one from boot memory lies in the memory being forgotten.
        if (*in_slab[i])
            kfree(lists[i]->regions);
        *in_slab[i] = false;
        memset(init[i], 0, sizeof(memblock_memory_init_regions));
        init[i][0].nid = MAX_NUMNODES;
        lists[i]->regions = init[i];
        lists[i]->cnt = 1;
        lists[i]->max = INIT_MEMBLOCK_REGIONS;
        lists[i]->total_size = 0;
    }
    memblock.bottom_up = false;
    memblock.current_limit = MEMBLOCK_ALLOC_ANYWHERE;
    memblock_resize_allowed = false;
    memblock_debug_on = false;
}

// ---- growing the arrays ----

int memblock_grow_array(memblock_list* list, phys_addr_t new_area_start, phys_addr_t new_area_size)
{
    // Until memblock_resize_enable has run, a full list makes the caller fail instead of grow.
    if (!memblock_resize_allowed)
        return -1;

    const u32 old_size = list->max * u32(sizeof(memblock_range));
    const u32 new_size = old_size * 2;
    const u32 new_alloc_size = round_up(new_size, MEMBLOCK_PAGE);
    // in_slab describes the old array and decides how it is released, while use_slab describes the
    // new one. They differ when a list first grows after the slab allocator comes up.
    bool& in_slab = list == &memblock.memory ? memblock_memory_in_slab : memblock_reserved_in_slab;
    const bool use_slab = slab_ready();

    memblock_range* new_array = nullptr;
    phys_addr_t addr = 0;
    if (use_slab) {
        new_array = static_cast<memblock_range*>(kmalloc(new_size, GFP_KERNEL));
        if (new_array)
            addr = memblock_virt_to_phys(new_array);
    } else {
        // Only the reserved list is growing for a range that is about to be reserved.
        if (list != &memblock.reserved)
            new_area_start = new_area_size = 0;
        // The range about to be reserved is not on the list yet and would look free, so the search
        // starts above it; otherwise the new array could land inside it.
        addr = memblock_search_range(new_area_start + new_area_size, memblock.current_limit,
                                     new_alloc_size, MEMBLOCK_PAGE);
        if (!addr && new_area_size)
            addr = memblock_search_range(0, min(new_area_start, memblock.current_limit),
                                         new_alloc_size, MEMBLOCK_PAGE);
        if (addr)
            new_array = static_cast<memblock_range*>(memblock_phys_to_virt(addr));
    }
    if (!new_array) {
        printk(KERN_ERR "memblock: Failed to double %s array from %ld to %ld entries !\n", list->name,
               long(list->max), long(list->max) * 2);
        return -1;
    }
    if (memblock_debug_on) {
        phys_addr_t last = addr + new_size - 1;
        printk(KERN_INFO "memblock: %s is doubled to %ld at [%pa-%pa]", list->name, long(list->max) * 2,
               &addr, &last);
    }

    // The old entries fill the lower half and the upper half is zeroed. Both halves are old_size
    // bytes, since the capacity exactly doubles.
    memcpy(new_array, list->regions, old_size);
    memset(new_array + list->max, 0, old_size);
    memblock_range* old_array = list->regions;
    list->regions = new_array;
    list->max *= 2;

    // Only after the switch to the new array: memblock_free edits the reserved list, and when that
    // is the list being grown the edit must go to the new array. The static arrays are never
    // released.
    if (in_slab)
        kfree(old_array);
    else if (old_array != memblock_memory_init_regions && old_array != memblock_reserved_init_regions)
        memblock_free(memblock_virt_to_phys(old_array), round_up(old_size, MEMBLOCK_PAGE));

    // The new array must never be handed out: failing to reserve it would corrupt the lists.
    if (!use_slab)
        BUG_ON(memblock_reserve(addr, new_alloc_size));
    // Set last, because the release above still needs to know the old array's origin.
    in_slab = use_slab;
    return 0;
}

// ---- adding, isolating and removing ranges ----

int memblock_insert_range(memblock_list* list, phys_addr_t base, phys_addr_t size, int nid, u32 flags)
{
    size = clip_size(base, size);
    if (!size)
        return 0;

    // The placeholder is overwritten in place and cnt stays 1, so no room is needed and nothing
    // can be merged.
    if (list->regions[0].size == 0) {
        WARN_ON(list->cnt != 1 || list->total_size);
        list->regions[0] = memblock_range{base, size, flags, nid};
        list->total_size = size;
        return 0;
    }

    // Count first: a list that cannot grow is left exactly as it was. Growing may itself
    // change the lists (the old array is freed, the new one reserved), so count again after.
    for (;;) {
        // Zero means that existing entries already cover the whole range, which counts as success,
        // so adding the same range twice is harmless.
        u32 nr_new = insert_walk(list, base, size, nid, flags, false);
        if (!nr_new)
            return 0;
        if (list->cnt + nr_new <= list->max)
            break;
        if (memblock_grow_array(list, base, size) < 0)
            return -12;
    }
    // The pieces go in one by one and are joined afterwards, so cnt can briefly be higher than its
    // final value. That is why the room check uses the unmerged count.
    insert_walk(list, base, size, nid, flags, true);
    list_merge(list);
    return 0;
}

int memblock_split_range(memblock_list* list, phys_addr_t base, phys_addr_t size, int* start_rgn, int* end_rgn)
{
    *start_rgn = *end_rgn = 0;
    size = clip_size(base, size);
    if (!size)
        return 0;

    // A range inside a single entry cuts it into three, so up to two entries may be added. The
    // test is repeated after growing because reserving the new array can itself add to the list.
    while (list->cnt + 2 > list->max) {
        if (memblock_grow_array(list, base, size) < 0)
            return -12;
    }

    const u64 end = u64(base) + size;
    // Cuts entries at both borders so that [start_rgn, end_rgn) covers exactly the requested part.
    // Splitting [0x1000,0x9000) at [0x3000,0x5000) first cuts off [0x1000,0x3000) at index 0, then
    // [0x3000,0x5000) at index 1; idx-- brings that piece round again, it fits whole, and the
    // result is start 1, end 2.
    for (int idx = 0; idx < int(list->cnt); idx++) {
        memblock_range* r = &list->regions[idx];
        const u64 rbase = r->base, rend = range_end(*r);
        const int nid = r->nid;
        const u32 flags = r->flags;
        if (rbase >= end)
            break;
        if (rend <= base)
            continue;
        if (rbase < base) {
            // Keep the part from base on here; the part below goes in front of it.
            r->base = base;
            r->size = phys_addr_t(rend - base);
            // list_insert_at adds the size of the lower part to the total, so it is taken off
            // first and the split leaves total_size unchanged.
            list->total_size -= phys_addr_t(base - rbase);
            list_insert_at(list, u32(idx), phys_addr_t(rbase), phys_addr_t(base - rbase), nid, flags);
        } else if (rend > end) {
            // Keep the part above end here; the part below goes in front and is looked at next.
            r->base = phys_addr_t(end);
            r->size = phys_addr_t(rend - end);
            list->total_size -= phys_addr_t(end - rbase);
            list_insert_at(list, u32(idx--), phys_addr_t(rbase), phys_addr_t(end - rbase), nid, flags);
        } else {
            // end_rgn is still 0 until the first entry that fits whole, so start_rgn is set once.
            // If nothing overlaps, both stay 0 and the callers' loops do nothing.
            if (!*end_rgn)
                *start_rgn = idx;
            *end_rgn = idx + 1;
        }
    }
    return 0;
}

int memblock_add(phys_addr_t base, phys_addr_t size)
{
    if (memblock_debug_on)
        trace_range("memblock_add", base, size, __builtin_return_address(0));
    // Memory starts without a node, marked MAX_NUMNODES, until memblock_assign_node sets one.
    return memblock_insert_range(&memblock.memory, base, size, MAX_NUMNODES, 0);
}

// Reserving does not need the range to be on the memory list, and overlaps with earlier
// reservations are absorbed by the insertion.
int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
    if (memblock_debug_on)
        trace_range("memblock_reserve", base, size, __builtin_return_address(0));
    return memblock_insert_range(&memblock.reserved, base, size, MAX_NUMNODES, 0);
}

int memblock_remove(phys_addr_t base, phys_addr_t size)
{
    if (memblock_debug_on)
        trace_range("memblock_remove", base, size, __builtin_return_address(0));
    // Can fail although it only removes: cutting a hole in the middle of an entry needs room for
    // one more entry.
    return remove_range(&memblock.memory, base, size);
}

int memblock_free(phys_addr_t base, phys_addr_t size)
{
    if (memblock_debug_on)
        trace_range("   memblock_free", base, size, __builtin_return_address(0));
    return remove_range(&memblock.reserved, base, size);
}

// Only the part inside the range changes, since the borders are split first. The merge then
// rejoins pieces whose flags match again; without it, repeated changes would leave the list ever
// more fragmented.
int memblock_change_flag(phys_addr_t base, phys_addr_t size, bool set, u32 flag)
{
    memblock_list* list = &memblock.memory;
    int start_rgn, end_rgn;
    int ret = memblock_split_range(list, base, size, &start_rgn, &end_rgn);
    if (ret)
        return ret;
    for (int i = start_rgn; i < end_rgn; i++) {
        if (set)
            list->regions[i].flags |= flag;
        else
            list->regions[i].flags &= ~flag;
    }
    list_merge(list);
    return 0;
}

int memblock_set_hotplug(phys_addr_t base, phys_addr_t size)
{
    return memblock_change_flag(base, size, true, MEMBLOCK_FLAG_HOTPLUG);
}

// Takes the list as an argument, so reserved ranges can be given a node as well as memory.
// Neighbours on different nodes stay separate entries in the merge.
int memblock_assign_node(phys_addr_t base, phys_addr_t size, memblock_list* list, int nid)
{
    int start_rgn, end_rgn;
    int ret = memblock_split_range(list, base, size, &start_rgn, &end_rgn);
    if (ret)
        return ret;
    for (int i = start_rgn; i < end_rgn; i++)
        list->regions[i].nid = nid;
    list_merge(list);
    return 0;
}

// ---- queries ----

u32 memblock_total_memory() { return memblock.memory.total_size; }

// Relies on the sort order: the last entry ends highest. Holes below it are not subtracted, and an
// empty list gives 0.
phys_addr_t memblock_ram_end()
{
    const memblock_list& m = memblock.memory;
    return phys_addr_t(range_end(m.regions[m.cnt - 1]));
}

namespace {

// Index of the memory entry holding addr, or -1.
int memory_search(phys_addr_t addr)
{
    const memblock_list& m = memblock.memory;
    // Binary search over [lo, hi), which needs entries that are sorted and disjoint. The zero-size
    // placeholder can hold no address, so an empty list gives -1.
    u32 lo = 0, hi = m.cnt;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        const memblock_range& r = m.regions[mid];
        if (addr < r.base)
            hi = mid;
        else if (addr >= range_end(r))
            lo = mid + 1;
        else
            return int(mid);
    }
    return -1;
}

}  // namespace

bool memblock_covers_memory(phys_addr_t addr) { return memory_search(addr) >= 0; }

int memblock_pfn_range_lookup(unsigned long pfn, unsigned long* start_pfn, unsigned long* end_pfn)
{
    // Checked before the multiplication, because a larger frame number would be cut down to some
    // other, valid-looking address.
    if (pfn > PHYS_ADDR_LIMIT / MEMBLOCK_PAGE)
        return -1;
    int mid = memory_search(phys_addr_t(pfn * MEMBLOCK_PAGE));
    if (mid < 0)
        return -1;
    const memblock_range& r = memblock.memory.regions[mid];
    *start_pfn = r.base / MEMBLOCK_PAGE;
    *end_pfn = static_cast<unsigned long>(range_end(r) / MEMBLOCK_PAGE);
    // This is MAX_NUMNODES when the entry has no node yet, so callers must tell that apart from
    // the -1 for a frame outside memory.
    return r.nid;
}

// Counts whole frames only, rounding starts up and ends down. An entry [0x1800,0x3800) holds just
// frame 2, so it adds 4096 bytes for a limit of 3 or more and nothing for a limit of 2.
u64 memblock_size_below(unsigned long limit_pfn)
{
    u64 pages = 0;
    for (u32 i = 0; i < memblock.memory.cnt; i++) {
        const memblock_range& r = memblock.memory.regions[i];
        u64 start = align_up(r.base, MEMBLOCK_PAGE) / MEMBLOCK_PAGE;
        u64 end = range_end(r) / MEMBLOCK_PAGE;
        // An entry smaller than a page may hold no whole frame at all.
        if (start >= end)
            continue;
        pages += min<u64>(limit_pfn, end) - min<u64>(limit_pfn, start);
    }
    return pages * MEMBLOCK_PAGE;
}

// ---- iterators ----

void memblock_free_range_next(u64* cursor, int nid, u32 flags, phys_addr_t* out_start, phys_addr_t* out_end,
                              int* out_nid)
{
    const memblock_list& mem = memblock.memory;
    const memblock_list& res = memblock.reserved;
    // The low half of the cursor is the memory index, the high half the index of a reserved gap.
    // These are positions, so the lists must not change between two calls of one walk.
    u32 idx_a = u32(*cursor), idx_b = u32(*cursor >> 32);

    // Intersects each memory entry with the gaps between reservations. With memory [0,0x10000) and
    // [0x4000,0x6000) reserved, the first call gives [0,0x4000) and steps to gap 1, the second
    // gives [0x6000,0x10000) and steps past the entry, and the third ends the walk.
    for (; idx_a < mem.cnt; idx_a++) {
        const memblock_range& m = mem.regions[idx_a];
        const u64 m_start = m.base, m_end = range_end(m);
        if (filtered_out(m, nid, flags))
            continue;
        for (; idx_b < res.cnt + 1; idx_b++) {
            u64 r_start, r_end;
            reserved_gap(idx_b, &r_start, &r_end);
            // The gap lies wholly above this memory entry. idx_b is kept, because the same gap may
            // overlap the next entry.
            if (r_start >= m_end)
                break;
            if (m_start < r_end) {
                *out_start = phys_addr_t(max(m_start, r_start));
                *out_end = phys_addr_t(min(m_end, r_end));
                if (out_nid)
                    *out_nid = m.nid;
                // The next range starts in the same memory entry or the same gap, whichever
                // reaches further.
                if (m_end <= r_end)
                    idx_a++;
                else
                    idx_b++;
                *cursor = u64(idx_a) | u64(idx_b) << 32;
                return;
            }
        }
    }
    *cursor = CURSOR_END;
}

// The descending cursor counts entries from the top, so that it too starts at 0.
void memblock_free_range_prev(u64* cursor, int nid, u32 flags, phys_addr_t* out_start, phys_addr_t* out_end,
                              int* out_nid)
{
    const memblock_list& mem = memblock.memory;
    const memblock_list& res = memblock.reserved;
    // A cursor of 0 selects the last memory entry and gap cnt, the one above the highest
    // reservation. Signed indexes let both count down past 0 to end the loops.
    s64 idx_a = s64(mem.cnt) - 1 - s64(u32(*cursor));
    s64 idx_b = s64(res.cnt) - s64(u32(*cursor >> 32));

    for (; idx_a >= 0; idx_a--) {
        const memblock_range& m = mem.regions[idx_a];
        const u64 m_start = m.base, m_end = range_end(m);
        if (filtered_out(m, nid, flags))
            continue;
        for (; idx_b >= 0; idx_b--) {
            u64 r_start, r_end;
            reserved_gap(u32(idx_b), &r_start, &r_end);
            if (r_end <= m_start)
                break;
            if (m_end > r_start) {
                *out_start = phys_addr_t(max(m_start, r_start));
                *out_end = phys_addr_t(min(m_end, r_end));
                if (out_nid)
                    *out_nid = m.nid;
                // The mirror image of the ascending step: whichever of the two starts higher is
                // used up, and the other may still overlap something further down.
                if (m_start >= r_start)
                    idx_a--;
                else
                    idx_b--;
                *cursor = u64(u32(s64(mem.cnt) - 1 - idx_a)) | u64(u32(s64(res.cnt) - idx_b)) << 32;
                return;
            }
        }
    }
    *cursor = CURSOR_END;
}

void memblock_reserved_next(u64* cursor, phys_addr_t* out_base, phys_addr_t* out_end)
{
    const memblock_list& res = memblock.reserved;
    // The placeholder of an empty list covers nothing: its "inclusive end" would be the top of
    // the address space.
    for (u64 i = *cursor; i < res.cnt; i++) {
        const memblock_range& r = res.regions[i];
        if (!r.size)
            continue;
        *out_base = r.base;
        *out_end = r.base + r.size - 1;
        *cursor = i + 1;
        return;
    }
    *cursor = CURSOR_END;
}

// The cursor is a plain entry index that must start at -1, since it is advanced before use, and it
// is set back to -1 at the end. Here the node that matches everything is MAX_NUMNODES, not
// NUMA_NO_NODE.
void memblock_next_pfn_range(int* cursor, int nid, unsigned long* out_start_pfn, unsigned long* out_end_pfn,
                             int* out_nid)
{
    const memblock_list& mem = memblock.memory;
    while (++*cursor < int(mem.cnt)) {
        const memblock_range& r = mem.regions[*cursor];
        // Skips entries without a whole frame, so a returned start is always below its end.
        if (align_up(r.base, MEMBLOCK_PAGE) / MEMBLOCK_PAGE >= range_end(r) / MEMBLOCK_PAGE)
            continue;
        if (nid == MAX_NUMNODES || nid == r.nid)
            break;
    }
    if (*cursor >= int(mem.cnt)) {
        *cursor = -1;
        return;
    }
    const memblock_range& r = mem.regions[*cursor];
    if (out_start_pfn)
        *out_start_pfn = static_cast<unsigned long>(align_up(r.base, MEMBLOCK_PAGE) / MEMBLOCK_PAGE);
    if (out_end_pfn)
        *out_end_pfn = static_cast<unsigned long>(range_end(r) / MEMBLOCK_PAGE);
    if (out_nid)
        *out_nid = r.nid;
}

// ---- searching ----

void memblock_set_alloc_limit(phys_addr_t limit) { memblock.current_limit = limit; }

// Only finds a place and reserves nothing: the same call returns the same address until the caller
// reserves it.
phys_addr_t memblock_search_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
                                       int nid, u32 flags)
{
    // Any other end is used as given, even above the current limit, so a caller that must respect
    // the limit has to clip it first.
    if (end == MEMBLOCK_ALLOC_ACCESSIBLE || end == 1)
        end = memblock.current_limit;
    // The first page is never handed out: an address of 0 means failure.
    start = max(start, MEMBLOCK_PAGE);
    // An end below start becomes an empty window, which also keeps the bounds valid for the clamps
    // below.
    end = max(start, end);
    if (!align)
        align = 1;

    phys_addr_t r_start, r_end;
    u64 cursor = 0;
    if (memblock.bottom_up) {
        // Ascending walk, taking the lowest aligned address in the first range that fits.
        // Alignment can push cand past the end of the range, so that is tested before the unsigned
        // subtraction.
        for (;;) {
            memblock_free_range_next(&cursor, nid, flags, &r_start, &r_end, nullptr);
            if (cursor == CURSOR_END)
                break;
            u64 this_start = clamp(r_start, start, end);
            u64 this_end = clamp(r_end, start, end);
            u64 cand = align_up(this_start, align);
            if (cand < this_end && this_end - cand >= size)
                return phys_addr_t(cand);
        }
        return 0;
    }
    for (;;) {
        memblock_free_range_prev(&cursor, nid, flags, &r_start, &r_end, nullptr);
        if (cursor == CURSOR_END)
            break;
        u64 this_start = clamp(r_start, start, end);
        u64 this_end = clamp(r_end, start, end);
        // Keeps the subtraction below from wrapping when the range ends at an address smaller than
        // size.
        if (this_end < size)
            continue;
        // Places the block against the top of the range and then aligns down. For free
        // [0x1000,0x9800) with size and align 0x1000, 0x8800 becomes 0x8000; rounding down only
        // moves it away from the end, so the start is all that is left to check.
        u64 cand = align_down(this_end - size, align);
        if (cand >= this_start)
            return phys_addr_t(cand);
    }
    return 0;
}

phys_addr_t memblock_search_range(phys_addr_t start, phys_addr_t end, phys_addr_t size, phys_addr_t align)
{
    return memblock_search_range_node(size, align, start, end, NUMA_NO_NODE, 0);
}

// ---- boot allocation ----

__init_text phys_addr_t memblock_alloc_in_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                                phys_addr_t end, int nid)
{
    if (WARN_ONCE(nid == MAX_NUMNODES, "Usage of MAX_NUMNODES is deprecated. Use NUMA_NO_NODE instead\n"))
        nid = NUMA_NO_NODE;
    if (!align) {
        dump_stack();
        align = MEMBLOCK_DEFAULT_ALIGN;
    }

    // Finding and reserving form one step for the caller, so an address counts as allocated only
    // when both succeed. The contents are not cleared here.
    phys_addr_t found = memblock_search_range_node(size, align, start, end, nid, 0);
    if (found && !memblock_reserve(found, size))
        return found;
    // The node is a preference: when it has no room, the same window is tried on all nodes.
    if (nid != NUMA_NO_NODE) {
        found = memblock_search_range_node(size, align, start, end, NUMA_NO_NODE, 0);
        if (found && !memblock_reserve(found, size))
            return found;
    }
    return 0;
}

__init_text phys_addr_t memblock_phys_alloc_in_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                                     phys_addr_t end)
{
    return memblock_alloc_in_range(size, align, start, end, NUMA_NO_NODE);
}

__init_text phys_addr_t memblock_phys_alloc_node(phys_addr_t size, phys_addr_t align, int nid)
{
    return memblock_alloc_in_range(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE, nid);
}

namespace {

__init_text void* memblock_alloc_core(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                      phys_addr_t max_addr, int nid)
{
    // Once the slab allocator is up, boot memory is no longer handed out. Such a late call is
    // warned about once and served from the slab, where the address bounds, alignment and node
    // have no effect.
    if (WARN_ON_ONCE(slab_ready()))
        return kzalloc(size, GFP_NOWAIT);

    // The search does not clip an explicit end, so it is done here; a pointer is returned, and
    // memory above the current limit must not be handed out that way.
    max_addr = min(max_addr, memblock.current_limit);
    phys_addr_t alloc = memblock_alloc_in_range(size, align, min_addr, max_addr, nid);
    // min_addr is a wish, not a rule: if nothing fits above it, the search is repeated from the
    // bottom, while max_addr still holds.
    if (!alloc && min_addr)
        alloc = memblock_alloc_in_range(size, align, 0, max_addr, nid);
    return alloc ? memblock_phys_to_virt(alloc) : nullptr;
}

__init_text void trace_alloc(const char* name, phys_addr_t size, phys_addr_t align, int nid, phys_addr_t min_addr,
                             phys_addr_t max_addr, void* caller)
{
    printk(KERN_INFO "%s: %llu bytes align=0x%llx nid=%d from=%pa max_addr=%pa %pS\n", name,
           static_cast<unsigned long long>(size), static_cast<unsigned long long>(align), nid, &min_addr,
           &max_addr, caller);
}

}  // namespace

__init_text void* memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                             phys_addr_t max_addr, int nid)
{
    if (memblock_debug_on)
        trace_alloc("memblock_alloc_try_nid_raw", size, align, nid, min_addr, max_addr,
                    __builtin_return_address(0));
    // Boot memory comes back with whatever it held before, so the caller must fill it before
    // reading.
    return memblock_alloc_core(size, align, min_addr, max_addr, nid);
}

__init_text void* memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                         phys_addr_t max_addr, int nid)
{
    if (memblock_debug_on)
        trace_alloc("memblock_alloc_try_nid", size, align, nid, min_addr, max_addr, __builtin_return_address(0));
    void* p = memblock_alloc_core(size, align, min_addr, max_addr, nid);
    if (p)
        memset(p, 0, size);
    return p;
}

// ---- memory limits ----

__init_text void memblock_apply_mem_limit(phys_addr_t limit)
{
    if (!limit)
        return;
    // PHYS_ADDR_LIMIT means that RAM does not exceed the limit, so nothing has to be cut.
    phys_addr_t max_addr = limit_address(limit);
    if (max_addr == PHYS_ADDR_LIMIT)
        return;
    // The size passed is larger than what remains and is clipped, so this removes everything from
    // max_addr up, no-map entries included, unlike memblock_trim_to_limit.
    remove_range(&memblock.memory, max_addr, PHYS_ADDR_LIMIT);
    remove_range(&memblock.reserved, max_addr, PHYS_ADDR_LIMIT);
}

__init_text void memblock_clamp_to_range(phys_addr_t base, phys_addr_t size)
{
    if (!size)
        return;
    memblock_list* mem = &memblock.memory;
    int start_rgn, end_rgn;
    // If the split fails, neither list has lost anything. If the range overlaps no memory, both
    // indexes are 0 and the first loop drops every entry that is not no-map.
    if (memblock_split_range(mem, base, size, &start_rgn, &end_rgn))
        return;
    // From the top down, so that the indexes below stay valid; no-map entries are kept.
    for (int i = int(mem->cnt) - 1; i >= end_rgn; i--) {
        if (!(mem->regions[i].flags & MEMBLOCK_FLAG_NOMAP))
            list_remove_at(mem, u32(i));
    }
    // The loop above removed only entries from end_rgn up, so start_rgn still marks the same
    // place.
    for (int i = start_rgn - 1; i >= 0; i--) {
        if (!(mem->regions[i].flags & MEMBLOCK_FLAG_NOMAP))
            list_remove_at(mem, u32(i));
    }
    // Clipped again because the split clipped only its own copy; otherwise base + size could wrap
    // and the wrong reservations would be dropped.
    size = clip_size(base, size);
    remove_range(&memblock.reserved, 0, base);
    remove_range(&memblock.reserved, base + size, PHYS_ADDR_LIMIT);
}

__init_text void memblock_trim_to_limit(phys_addr_t limit)
{
    if (!limit)
        return;
    phys_addr_t max_addr = limit_address(limit);
    if (max_addr == PHYS_ADDR_LIMIT)
        return;
    // The limit counts bytes of RAM, whereas the clamp takes an address range, hence the
    // conversion through limit_address. No-map entries above the cut survive.
    memblock_clamp_to_range(0, max_addr);
}

__init_text void memblock_resize_enable() { memblock_resize_allowed = true; }

__init_text int memblock_debug_option(char* text)
{
    // A substring match, so the word may stand anywhere in the option text, and a missing text is
    // accepted.
    if (text && strstr(text, "debug"))
        memblock_debug_on = true;
    return 0;
}

// ---- the views ----

namespace {

void dump_list(const memblock_list* list)
{
    printk(KERN_INFO " %s.cnt  = 0x%lx\n", list->name, static_cast<unsigned long>(list->cnt));
    for (u32 i = 0; i < list->cnt; i++) {
        const memblock_range& r = list->regions[i];
        // Copies are needed because %pa reads through a pointer of type phys_addr_t.
        phys_addr_t base = r.base, size = r.size, end = r.base + r.size - 1;
        char nid_text[32] = "";
        // MAX_NUMNODES marks an entry without a node, and the text then stays empty.
        if (r.nid != MAX_NUMNODES)
            snprintf(nid_text, sizeof(nid_text), " on node %d", r.nid);
        printk(KERN_INFO " %s[%#x]\t[%pa-%pa], %pa bytes%s flags: %#x\n", list->name, i, &base, &end, &size,
               nid_text, r.flags);
    }
}

}  // namespace

void memblock_dump_lists()
{
    printk(KERN_INFO "MEMBLOCK configuration:\n");
    printk(KERN_INFO " memory size = %pa reserved size = %pa\n", &memblock.memory.total_size,
           &memblock.reserved.total_size);
    dump_list(&memblock.memory);
    dump_list(&memblock.reserved);
}

int memblock_debug_show(seq_file* m, const memblock_list* list)
{
    for (u32 i = 0; i < list->cnt; i++) {
        const memblock_range& r = list->regions[i];
        phys_addr_t base = r.base, end = r.base + r.size - 1;
        seq_printf(m, "%4d: ", int(i));
        seq_printf(m, "%pa..%pa\n", &base, &end);
    }
    return 0;
}

namespace {

int memblock_debug_file_show(seq_file* m, void*)
{
    return memblock_debug_show(m, static_cast<const memblock_list*>(m->private_));
}

// The file's i_private holds the list pointer; single_open carries it into the seq_file, where
// memblock_debug_file_show picks it up as private_.
int memblock_debug_open(inode* in, filp* file) { return single_open(file, memblock_debug_file_show, in->i_private); }

const file_operations memblock_debug_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = memblock_debug_open,
    .release = single_release,
};

int memblock_debugfs_init()
{
    // The files point at the list structures, not at their arrays, so they show the current
    // entries even after an array has been replaced.
    dentry* root = debugfs_create_dir("memblock", nullptr);
    (void)debugfs_create_file("memory", 0444, root, &memblock.memory, &memblock_debug_fops);
    (void)debugfs_create_file("reserved", 0444, root, &memblock.reserved, &memblock_debug_fops);
    return 0;
}

}  // namespace

device_initcall(memblock_debugfs_init);

// ---- the hand-over's walk (the page side is in memblock_release.cpp) ----

unsigned long memblock_release_frames(unsigned long start_pfn, unsigned long end_pfn,
                                      void (*give_block)(unsigned long pfn, unsigned order))
{
    unsigned long pages = 0;
    while (start_pfn < end_pfn) {
        // The trailing zero bits of a frame number give the largest block that may start there.
        // Frame 0 is aligned to every order, but __builtin_ctzl is undefined for 0, so it is
        // handled apart.
        unsigned order = start_pfn ? min<unsigned>(MEMBLOCK_RELEASE_MAX_ORDER, unsigned(__builtin_ctzl(start_pfn)))
                                   : MEMBLOCK_RELEASE_MAX_ORDER;
        // Shrinks the block until it fits; order 0 always does, as start_pfn is below end_pfn.
        // Frames [3,12) go out as order 0 at 3, order 2 at 4 and order 2 at 8, 9 pages in all.
        while (start_pfn + (1ul << order) > end_pfn)
            order--;
        give_block(start_pfn, order);
        start_pfn += 1ul << order;
        pages += 1ul << order;
    }
    return pages;
}

unsigned long memblock_release_walk(const memblock_release_ops* ops, unsigned long max_pfn)
{
    // With the flag gone, neighbours that differed only in it merge, so the free ranges below are
    // no longer cut at those borders and can yield larger blocks.
    memblock_change_flag(0, PHYS_ADDR_LIMIT, false, MEMBLOCK_FLAG_HOTPLUG);

    u64 cursor = 0;
    phys_addr_t start, end;
    for (;;) {
        // Reserved ranges are all reported before the first block is given. Neither callback may
        // change the lists, because the cursors are positions in them.
        memblock_reserved_next(&cursor, &start, &end);
        if (cursor == CURSOR_END)
            break;
        ops->reserve_region(start, end);
    }

    unsigned long pages = 0;
    cursor = 0;
    for (;;) {
        // Flags of 0 leave no-map entries out, so their frames are never given to the page
        // allocator.
        memblock_free_range_next(&cursor, NUMA_NO_NODE, 0, &start, &end, nullptr);
        if (cursor == CURSOR_END)
            break;
        // Starts round up and ends round down, so a page that is partly reserved is not given
        // away. If no whole frame is left, or the range lies above max_pfn, first is not below
        // last and memblock_release_frames returns 0.
        unsigned long first = static_cast<unsigned long>(align_up(start, MEMBLOCK_PAGE) / MEMBLOCK_PAGE);
        unsigned long last = min<unsigned long>(end / MEMBLOCK_PAGE, max_pfn);
        pages += memblock_release_frames(first, last, ops->give_block);
    }
    return pages;
}

}  // namespace varnu
