// Boot memory: the RAM the device tree declares and the ranges already in use, before the
// page allocator exists.
//
// PLACEHOLDER until the boot-memory allocator proper is built: fixed-size sorted lists (no
// growth, no node or flag handling, no hand-over to the page allocator) and a plain top-down
// allocator, which is all that the early device-tree scan, the boot stacks and the MMU set-up
// need. The names are those of the real allocator so that callers do not change.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct memblock_range {
    u32 base;
    u32 size;
    u32 flags;
    s32 nid;
};

struct memblock_list {
    u32 cnt;  // entries in use (0 when empty in this placeholder)
    u32 max;
    u32 total_size;
    memblock_range* regions;
    const char* name;
};

struct memblock_state {
    bool bottom_up;
    u32 current_limit;  // allocations stay below this address
    memblock_list memory;
    memblock_list reserved;
};

extern memblock_state memblock;
extern bool memblock_debug_on;

constexpr int NUMA_NO_NODE = -1;
constexpr u32 PHYS_ADDR_LIMIT = 0xffffffff;
constexpr u32 MEMBLOCK_ALLOC_ANYWHERE = 0xffffffff;

[[nodiscard]] int memblock_add(phys_addr_t base, phys_addr_t size);
[[nodiscard]] int memblock_reserve(phys_addr_t base, phys_addr_t size);
int memblock_remove(phys_addr_t base, phys_addr_t size);

u32 memblock_total_memory();       // sum of the memory ranges
phys_addr_t memblock_ram_end();    // end of the last memory range
bool memblock_covers_memory(phys_addr_t addr);
void memblock_set_alloc_limit(phys_addr_t limit);

// Allocation: highest free range first, below the current limit and max_addr.
// Returns the physical address, or 0 when nothing fits.
phys_addr_t memblock_phys_alloc_in_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                         phys_addr_t end);
// Zeroed block by its kernel virtual address, or null.
void* memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                             phys_addr_t max_addr, int nid);

// Drops memory beyond the first `limit` bytes of RAM.
void memblock_apply_mem_limit(phys_addr_t limit);
void memblock_resize_enable();
void memblock_dump_lists();

// The names the architecture code uses for the same services.
inline u32 memblock_phys_mem_size() { return memblock_total_memory(); }
inline phys_addr_t memblock_end_of_DRAM() { return memblock_ram_end(); }
inline bool memblock_is_memory(phys_addr_t addr) { return memblock_covers_memory(addr); }
inline void memblock_set_current_limit(phys_addr_t limit) { memblock_set_alloc_limit(limit); }
inline void memblock_enforce_memory_limit(phys_addr_t limit) { memblock_apply_mem_limit(limit); }

// Test and boot support: empties both lists.
void memblock_placeholder_reset();

}  // namespace varnu
