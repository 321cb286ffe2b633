// Boot memory: the RAM the device tree and the architecture declare ("memory") and the ranges
// in use ("reserved"), as two sorted lists of physical ranges, and the allocator that hands out
// the difference before the page allocator exists. At the hand-over every free range goes to
// the buddy lists; the lists themselves stay for late frees and the debugfs view.
#pragma once

#include <varnu/compiler.h>
#include <varnu/nodemask.h>
#include <varnu/types.h>

namespace varnu {

struct seq_file;

constexpr u32 MEMBLOCK_FLAG_HOTPLUG = 1;  // hot-pluggable
constexpr u32 MEMBLOCK_FLAG_MIRROR = 2;   // mirrored memory
constexpr u32 MEMBLOCK_FLAG_NOMAP = 4;    // not to be mapped or allocated

// One range. nid is MAX_NUMNODES while the range belongs to no node.
struct memblock_range {
    u32 base;
    u32 size;  // 0 only in the placeholder entry of an empty list
    u32 flags;
    s32 nid;
};
IMAGE_LAYOUT_ASSERT(sizeof(memblock_range) == 16);

// One list: sorted by base, entries never overlap, touching entries of equal nid and flags are
// merged. An empty list holds one placeholder entry of size 0, so cnt is never 0.
struct memblock_list {
    u32 cnt;
    u32 max;
    u32 total_size;
    memblock_range* regions;
    const char* name;
};

struct memblock_state {
    bool bottom_up;     // allocation direction; top-down at start
    u32 current_limit;  // allocations stay below this address
    memblock_list memory;
    memblock_list reserved;
};

extern memblock_state memblock;
// Whether each list's array is currently a slab allocation (how to release it when replaced).
extern bool memblock_memory_in_slab;
extern bool memblock_reserved_in_slab;
// The arrays may grow only once the architecture has applied the memory limit.
extern bool memblock_resize_allowed;
// The informational trace lines (boot option "memblock=debug").
extern bool memblock_debug_on;

constexpr int NUMA_NO_NODE = -1;  // any node, in searches and allocations
constexpr u32 PHYS_ADDR_LIMIT = 0xffffffff;
constexpr u32 INIT_MEMBLOCK_REGIONS = 128;
// Allocation bounds: anywhere (below the current limit), and "up to the current limit".
constexpr u32 MEMBLOCK_ALLOC_ANYWHERE = 0xffffffff;
constexpr u32 MEMBLOCK_ALLOC_ACCESSIBLE = 0;
// Boot allocations with no alignment of their own get the cache line.
constexpr u32 MEMBLOCK_DEFAULT_ALIGN = 32;

// ---- range operations: 0, or -12 when a list cannot grow ----
[[nodiscard]] int memblock_add(phys_addr_t base, phys_addr_t size);
[[nodiscard]] int memblock_reserve(phys_addr_t base, phys_addr_t size);
int memblock_remove(phys_addr_t base, phys_addr_t size);
int memblock_free(phys_addr_t base, phys_addr_t size);
// The general forms behind them.
[[nodiscard]] int memblock_insert_range(memblock_list* list, phys_addr_t base, phys_addr_t size,
                                        int nid, u32 flags);
// Splits entries so that [base, base + size) is covered by whole entries, [*start_rgn, *end_rgn).
[[nodiscard]] int memblock_split_range(memblock_list* list, phys_addr_t base, phys_addr_t size,
                                       int* start_rgn, int* end_rgn);
// Doubles a list's array; the range [new_area_start, + new_area_size) is about to be reserved
// and is never chosen for the new array. 0 or -1.
int memblock_grow_array(memblock_list* list, phys_addr_t new_area_start, phys_addr_t new_area_size);

int memblock_change_flag(phys_addr_t base, phys_addr_t size, bool set, u32 flag);
int memblock_set_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_assign_node(phys_addr_t base, phys_addr_t size, memblock_list* list, int nid);

// ---- queries ----
u32 memblock_total_memory();     // memory.total_size
phys_addr_t memblock_ram_end();  // end of the last memory entry
bool memblock_covers_memory(phys_addr_t addr);
// The node of the memory entry holding frame pfn and that entry's frame range, or -1.
int memblock_pfn_range_lookup(unsigned long pfn, unsigned long* start_pfn, unsigned long* end_pfn);
// Bytes of memory below frame limit_pfn, counting whole pages only.
u64 memblock_size_below(unsigned long limit_pfn);

// ---- allocation ----
void memblock_set_alloc_limit(phys_addr_t limit);
// The base of a free range of size bytes at alignment align inside [start, end), or 0.
// An end of 0 or 1 means the current limit; nothing below 4096 is ever returned.
phys_addr_t memblock_search_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                       phys_addr_t end, int nid, u32 flags);
phys_addr_t memblock_search_range(phys_addr_t start, phys_addr_t end, phys_addr_t size,
                                  phys_addr_t align);
// Finds and reserves; the physical address or 0.
phys_addr_t memblock_alloc_in_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                    phys_addr_t end, int nid);
phys_addr_t memblock_phys_alloc_in_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                         phys_addr_t end);
phys_addr_t memblock_phys_alloc_node(phys_addr_t size, phys_addr_t align, int nid);
// A block by its kernel virtual address, or null: zero-filled, and left as it is (_raw).
void* memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                             phys_addr_t max_addr, int nid);
void* memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                 phys_addr_t max_addr, int nid);

// ---- memory limits ----
// Drops memory and reservations beyond the first `limit` bytes of RAM.
void memblock_apply_mem_limit(phys_addr_t limit);
// Keeps only [base, base + size) of memory (and of the reservations); no-map entries stay.
void memblock_clamp_to_range(phys_addr_t base, phys_addr_t size);
// Keeps memory below the address where the first `limit` bytes of RAM end.
void memblock_trim_to_limit(phys_addr_t limit);

void memblock_resize_enable();
void memblock_dump_lists();
// Boot option "memblock": "debug" anywhere in the value turns on the trace lines.
int memblock_debug_option(char* text);
// The debugfs view of one list: "%4d: " and "%pa..%pa\n" per entry.
int memblock_debug_show(seq_file* m, const memblock_list* list);

// ---- iterators: start the cursor at 0; all ones when finished ----
// Free ranges (memory minus reserved) in ascending or descending order, filtered by node
// (NUMA_NO_NODE for any) and flags. Each gives [*out_start, *out_end) and the node.
void memblock_free_range_next(u64* cursor, int nid, u32 flags, phys_addr_t* out_start,
                              phys_addr_t* out_end, int* out_nid);
void memblock_free_range_prev(u64* cursor, int nid, u32 flags, phys_addr_t* out_start,
                              phys_addr_t* out_end, int* out_nid);
// Reserved entries: base and inclusive end.
void memblock_reserved_next(u64* cursor, phys_addr_t* out_base, phys_addr_t* out_end);
// Memory entries holding at least one whole page, for node nid (MAX_NUMNODES: every entry),
// as first whole frame and end frame. This one starts at -1 and ends at -1.
void memblock_next_pfn_range(int* cursor, int nid, unsigned long* out_start_pfn,
                             unsigned long* out_end_pfn, int* out_nid);

// ---- hand-over to the page allocator ----
// Marks the reserved pages and gives every free range to the buddy lists; the pages freed.
unsigned long memblock_release_all();
// After start-up: the whole pages inside the range go to the page allocator.
void __memblock_free_late(phys_addr_t base, phys_addr_t size);

}  // namespace varnu

// Boot memory's linear map: memblock_phys_to_virt, memblock_virt_to_phys.
#include <asm/memblock_map.h>

namespace varnu {

// Back to the state of the first instruction of start-up: both lists empty on their static
// arrays, no growth, top-down, no limit. The boot calls it before the first memblock call
// (the arrays' placeholder entries are not in the image), the test suites between cases.
void memblock_boot_state_restore();

// The names other subsystems use for some of these services.
inline u32 memblock_phys_mem_size() { return memblock_total_memory(); }
inline phys_addr_t memblock_end_of_DRAM() { return memblock_ram_end(); }
inline bool memblock_is_memory(phys_addr_t addr) { return memblock_covers_memory(addr); }
inline void memblock_set_current_limit(phys_addr_t limit) { memblock_set_alloc_limit(limit); }
// Start-up only, as what it calls: a copy kept out of line stays with the start-up text.
__init_text inline void memblock_enforce_memory_limit(phys_addr_t limit) { memblock_apply_mem_limit(limit); }
inline int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size) { return memblock_set_hotplug(base, size); }
inline phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size, phys_addr_t align)
{
    return memblock_search_range(start, end, size, align);
}
inline int memblock_set_node(phys_addr_t base, phys_addr_t size, memblock_list* list, int nid)
{
    return memblock_assign_node(base, size, list, nid);
}
inline void boot_memory_allow_resize() { memblock_resize_enable(); }
inline void __memblock_dump_all()
{
    if (memblock_debug_on)
        memblock_dump_lists();
}
inline unsigned long memblock_free_all() { return memblock_release_all(); }

}  // namespace varnu
