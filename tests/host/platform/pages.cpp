// Host stand-in for physical memory: the kernel's own page allocator (mm/page_alloc.cpp and
// its neighbours) set up over a page-aligned arena of host memory that poses as RAM from
// frame 0. On first use the arena goes through the same boot steps as the image: boot memory
// declares it, zone_ranges_setup sizes the zones (ARENA_PAGES = 32 MiB: one Normal zone,
// Movable empty) and builds the memory map, every frame is handed over as free, then the
// per-CPU lists and the watermarks are set up. The memory map and pageblock flags come from
// the host heap (mm_boot_alloc). Page addresses are arena addresses.
//
// The allocation-failure knob of host_alloc.h drives the page allocator's fault-injection
// hook, so every page allocation can be made to fail; host::pages_live() counts pages that
// are allocated (handed over and not free), so a test that frees everything it took sees 0.
// Page blocks are not counted in host::alloc_live. host::pages_boot lets the memory-manager
// tests boot other memory sizes.
#include <stdlib.h>
#include <string.h>

#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/memblock.h>
#include <varnu/mm.h>
#include <varnu/mm_types.h>
#include <varnu/mmzone.h>
#include <varnu/sched.h>

#include <host_alloc.h>
#include <host_pages.h>

#include "../../../mm/internal.h"

namespace varnu {

namespace {

char* arena;
bool booted;
unsigned long handed_over;

// Boot allocations of the current boot, released when the next one starts.
constexpr int MAX_BOOT_ALLOCS = 8;
void* boot_allocs[MAX_BOOT_ALLOCS];
int boot_alloc_count;

void arena_setup()
{
    if (!arena)
        arena = static_cast<char*>(::aligned_alloc(PAGE_SIZE, host::ARENA_PAGES * PAGE_SIZE));
    if (!booted)
        host::pages_boot(host::ARENA_PAGES, true);
}

}  // namespace

void* mm_boot_alloc(unsigned long size, unsigned long align, int nid)
{
    if (boot_alloc_count == MAX_BOOT_ALLOCS)
        return nullptr;
    size_t rounded = (size + align - 1) / align * align;
    void* p = ::aligned_alloc(align < sizeof(void*) ? sizeof(void*) : align, rounded);
    if (p) {
        ::memset(p, 0, rounded);
        boot_allocs[boot_alloc_count++] = p;
    }
    return p;
}

// The hook boots the arena and carries the knob, so every allocation must ask it: the
// per-CPU fast path stays off unless a case that has booted and sets no knob turns it on.
bool fail_page_alloc_hooked = true;

// Every allocation asks the hook first, so the arena boots before its first allocation.
bool should_fail_alloc_page(gfp_t gfp, unsigned order)
{
    arena_setup();
    // The allocator never fails a request that may not fail.
    return !(gfp & __GFP_NOFAIL) && host::take_alloc_failure();
}

namespace host {

void pages_boot(unsigned long ram_pages, bool hand_over)
{
    if (!arena)
        arena = static_cast<char*>(::aligned_alloc(PAGE_SIZE, ARENA_PAGES * PAGE_SIZE));
    booted = true;
    for (int i = 0; i < boot_alloc_count; i++)
        ::free(boot_allocs[i]);
    boot_alloc_count = 0;
    // The page records go with the last boot: the running task's page fragment held one of them.
    current->task_frag = {};

    memset(&contig_page_data, 0, sizeof(contig_page_data));
    mem_map = nullptr;
    mem_map_first_pfn = 0;
    max_mapnr = 0;
    kernel_pages_count = all_pages_count = 0;
    atomic_set(&_totalram_pages, 0);
    for (auto& c : vm_zone_stat)
        atomic_set(&c, 0);
    for (auto& c : vm_node_stat)
        atomic_set(&c, 0);
    memset(&vm_event_states, 0, sizeof(vm_event_states));
    mobility_grouping_off = false;
    percpu_pagelist_fraction = 0;
    min_free_kbytes = 1024;
    min_free_kbytes_user = -1;
    watermark_scale_factor = 10;
    lowmem_reserve_ratios[0] = 32;
    lowmem_reserve_ratios[1] = 0;
    reserve_pages_total = 0;
    handed_over = 0;

    // Boot memory holds exactly this RAM while the zones are sized; whatever a test had in
    // the lists comes back afterwards.
    memblock_state saved = memblock;
    memblock_range saved_memory[128], saved_reserved[128];
    u32 nm = min<u32>(memblock.memory.cnt, 128), nr = min<u32>(memblock.reserved.cnt, 128);
    memcpy(saved_memory, memblock.memory.regions, nm * sizeof(memblock_range));
    memcpy(saved_reserved, memblock.reserved.regions, nr * sizeof(memblock_range));
    memblock_remove(0, PHYS_ADDR_LIMIT);
    if (ram_pages)
        BUG_ON(memblock_add(0, phys_addr_t(ram_pages * PAGE_SIZE)));
    unsigned long max_zone_pfn[ZONE_COUNT] = {ram_pages, ram_pages};
    zone_ranges_setup(max_zone_pfn);
    zone_lists_build(nullptr);
    if (hand_over) {
        // What the boot-memory hand-over does for free ranges: naturally aligned blocks.
        BUG_ON(ram_pages > ARENA_PAGES);
        for (zone& z : contig_page_data.node_zones)
            atomic_set(&z.pages_managed, 0);
        for (unsigned long pfn = 0; pfn < ram_pages;) {
            unsigned order = pfn ? unsigned(__ffs(pfn)) : BUDDY_ORDERS - 1;
            if (order > BUDDY_ORDERS - 1)
                order = BUDDY_ORDERS - 1;
            while (pfn + (1UL << order) > ram_pages)
                order--;
            free_pages_boot_core(pfn_to_page(pfn), order);
            pfn += 1UL << order;
        }
        handed_over = ram_pages;
        totalram_pages_add(long(ram_pages));
    }
    pcp_boot_setup();
    min_free_kbytes_init();
    memblock_remove(0, PHYS_ADDR_LIMIT);
    memcpy(saved.memory.regions, saved_memory, nm * sizeof(memblock_range));
    memcpy(saved.reserved.regions, saved_reserved, nr * sizeof(memblock_range));
    memblock = saved;
}

char* page_arena()
{
    arena_setup();
    return arena;
}

long pages_live()
{
    if (!booted)
        return 0;
    unsigned long on_pcp = 0;
    for (zone& z : contig_page_data.node_zones)
        if (z.pageset)
            on_pcp += unsigned(z.pageset->count);
    return long(handed_over) - long(global_free_pages()) - long(on_pcp);
}

}  // namespace host

void* page_address(const page* p)
{
    arena_setup();
    size_t pfn = size_t(p - mem_map);
    BUG_ON(pfn >= host::ARENA_PAGES);
    return arena + pfn * PAGE_SIZE;
}

// Asking does not boot the arena: before its first allocation no address is RAM.
bool kernel_linear_address(const void* addr)
{
    const char* a = static_cast<const char*>(addr);
    if (!arena || !booted || a < arena)
        return false;
    size_t pfn = size_t(a - arena) / PAGE_SIZE;
    return pfn < host::ARENA_PAGES && pfn < max_mapnr;
}

page* virt_to_page(const void* addr)
{
    arena_setup();
    size_t off = size_t(static_cast<const char*>(addr) - arena);
    BUG_ON(static_cast<const char*>(addr) < arena || off >= host::ARENA_PAGES * PAGE_SIZE);
    return mem_map + off / PAGE_SIZE;
}

}  // namespace varnu
