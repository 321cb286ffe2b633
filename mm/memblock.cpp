// Boot memory lists and the boot-time allocator.
//
// PLACEHOLDER until the boot-memory allocator proper is built. Each list is a fixed sorted
// array of non-overlapping ranges; overlapping or touching additions are merged into one range.
// There is no growth, no node or flag bookkeeping and no hand-over to the page allocator.
#include <varnu/kernel.h>
#include <varnu/memblock.h>
#include <varnu/printk.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr u32 MEMBLOCK_PLACEHOLDER_RANGES = 64;

memblock_range memory_ranges[MEMBLOCK_PLACEHOLDER_RANGES];
memblock_range reserved_ranges[MEMBLOCK_PLACEHOLDER_RANGES];

u64 range_end(const memblock_range& r) { return u64(r.base) + r.size; }

// An allocation bound of all ones means the whole 32-bit space, up to and including its top.
u64 limit_end(u32 bound) { return bound == MEMBLOCK_ALLOC_ANYWHERE ? u64(1) << 32 : bound; }

void list_recount(memblock_list* list)
{
    u32 total = 0;
    for (u32 i = 0; i < list->cnt; i++)
        total += list->regions[i].size;
    list->total_size = total;
}

void list_remove_at(memblock_list* list, u32 i)
{
    memmove(&list->regions[i], &list->regions[i + 1], (list->cnt - i - 1) * sizeof(memblock_range));
    list->cnt--;
}

// Inserts [base, base + size) and merges it with every range it overlaps or touches.
int list_add(memblock_list* list, phys_addr_t base, phys_addr_t size)
{
    if (size > PHYS_ADDR_LIMIT - base)
        size = PHYS_ADDR_LIMIT - base;
    if (!size)
        return 0;
    u64 start = base;
    u64 end = u64(base) + size;

    // Absorb every range that overlaps or touches the new one.
    u32 i = 0;
    while (i < list->cnt) {
        memblock_range& r = list->regions[i];
        if (range_end(r) < start || r.base > end) {
            i++;
            continue;
        }
        start = min<u64>(start, r.base);
        end = max<u64>(end, range_end(r));
        list_remove_at(list, i);
    }
    if (list->cnt >= list->max) {
        printk(KERN_ERR "memblock: %s list full (%u ranges)\n", list->name, list->max);
        list_recount(list);
        return -12;
    }
    u32 at = 0;
    while (at < list->cnt && list->regions[at].base < start)
        at++;
    memmove(&list->regions[at + 1], &list->regions[at], (list->cnt - at) * sizeof(memblock_range));
    list->regions[at] = memblock_range{u32(start), u32(end - start), 0, 1};
    list->cnt++;
    list_recount(list);
    return 0;
}

// Cuts [base, base + size) out of the list, splitting a range that straddles it.
int list_cut(memblock_list* list, phys_addr_t base, phys_addr_t size)
{
    if (size > PHYS_ADDR_LIMIT - base)
        size = PHYS_ADDR_LIMIT - base;
    u64 start = base;
    u64 end = u64(base) + size;
    for (u32 i = 0; i < list->cnt;) {
        memblock_range r = list->regions[i];
        u64 r_end = range_end(r);
        if (r_end <= start || r.base >= end) {
            i++;
            continue;
        }
        list_remove_at(list, i);
        // The pieces left over below and above the cut go back in; neither touches the cut.
        if (r.base < start && list_add(list, r.base, u32(start - r.base)))
            return -12;
        if (r_end > end && list_add(list, u32(end), u32(r_end - end)))
            return -12;
        i = 0;
    }
    list_recount(list);
    return 0;
}

}  // namespace

memblock_state memblock = {
    .bottom_up = false,
    .current_limit = MEMBLOCK_ALLOC_ANYWHERE,
    .memory = {0, MEMBLOCK_PLACEHOLDER_RANGES, 0, memory_ranges, "memory"},
    .reserved = {0, MEMBLOCK_PLACEHOLDER_RANGES, 0, reserved_ranges, "reserved"},
};
bool memblock_debug_on;

void memblock_placeholder_reset()
{
    memblock.memory.cnt = memblock.reserved.cnt = 0;
    memblock.memory.total_size = memblock.reserved.total_size = 0;
    memblock.current_limit = MEMBLOCK_ALLOC_ANYWHERE;
}

int memblock_add(phys_addr_t base, phys_addr_t size)
{
    if (memblock_debug_on)
        printk(KERN_INFO "memblock_add: [0x%08x-0x%08x]\n", base, base + size - 1);
    return list_add(&memblock.memory, base, size);
}

int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
    if (memblock_debug_on)
        printk(KERN_INFO "memblock_reserve: [0x%08x-0x%08x]\n", base, base + size - 1);
    return list_add(&memblock.reserved, base, size);
}

int memblock_remove(phys_addr_t base, phys_addr_t size)
{
    return list_cut(&memblock.memory, base, size);
}

u32 memblock_total_memory() { return memblock.memory.total_size; }

phys_addr_t memblock_ram_end()
{
    if (!memblock.memory.cnt)
        return 0;
    return u32(range_end(memblock.memory.regions[memblock.memory.cnt - 1]));
}

bool memblock_covers_memory(phys_addr_t addr)
{
    for (u32 i = 0; i < memblock.memory.cnt; i++) {
        const memblock_range& r = memblock.memory.regions[i];
        if (addr >= r.base && addr < range_end(r))
            return true;
    }
    return false;
}

void memblock_set_alloc_limit(phys_addr_t limit) { memblock.current_limit = limit; }

phys_addr_t memblock_phys_alloc_in_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                         phys_addr_t end)
{
    if (!size)
        return 0;
    if (!align)
        align = 1;
    u64 limit = min(limit_end(end), limit_end(memblock.current_limit));
    // Top down: walk the memory ranges from the highest, and inside each the gaps between
    // reservations from the highest, taking the first aligned fit.
    for (u32 m = memblock.memory.cnt; m-- > 0;) {
        const memblock_range& mem = memblock.memory.regions[m];
        u64 hi = min<u64>(range_end(mem), limit);
        u64 lo = max<u64>(mem.base, start);
        while (hi > lo && hi - lo >= size) {
            u64 cand = (hi - size) & ~u64(align - 1);
            if (cand < lo)
                break;
            // Highest reservation that overlaps [cand, cand + size), if any.
            const memblock_range* clash = nullptr;
            for (u32 r = 0; r < memblock.reserved.cnt; r++) {
                const memblock_range& res = memblock.reserved.regions[r];
                if (res.base < cand + size && range_end(res) > cand)
                    clash = &res;
            }
            if (!clash) {
                if (memblock_reserve(u32(cand), size))
                    return 0;
                return u32(cand);
            }
            hi = clash->base;
        }
    }
    return 0;
}

#ifndef VARNU_HOST
void* memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                             phys_addr_t max_addr, int nid)
{
    phys_addr_t p = memblock_phys_alloc_in_range(size, align, min_addr, max_addr);
    if (!p)
        return nullptr;
    // Boot memory lies in the linear map: physical p is at virtual p + 0xc0000000.
    void* v = reinterpret_cast<void*>(uintptr_t(p) + 0xc0000000u);
    memset(v, 0, size);
    return v;
}
#endif

void memblock_apply_mem_limit(phys_addr_t limit)
{
    // Find the address at which the first `limit` bytes of RAM end, then drop the rest.
    u64 left = limit;
    for (u32 i = 0; i < memblock.memory.cnt; i++) {
        const memblock_range& r = memblock.memory.regions[i];
        if (left < r.size) {
            u64 cut = r.base + left;
            list_cut(&memblock.memory, u32(cut), u32(u64(PHYS_ADDR_LIMIT) - cut));
            return;
        }
        left -= r.size;
    }
}

void memblock_resize_enable()
{
    // The placeholder's arrays are fixed; there is nothing to enable.
}

void memblock_dump_lists()
{
    const memblock_list* lists[] = {&memblock.memory, &memblock.reserved};
    for (const memblock_list* l : lists) {
        printk(KERN_INFO " %s.cnt  = 0x%x\n", l->name, l->cnt);
        for (u32 i = 0; i < l->cnt; i++)
            printk(KERN_INFO " %s[0x%x]\t[0x%08x-0x%08x], 0x%08x bytes\n", l->name, i, l->regions[i].base,
                   u32(range_end(l->regions[i]) - 1), l->regions[i].size);
    }
}

}  // namespace varnu
