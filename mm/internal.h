// Internals shared by the page allocator's files: allocation flags, the allocation request,
// the boot pageset and the helpers that the free, allocation and report paths share.
#pragma once

#include <varnu/mmzone.h>

namespace varnu {

// Allocation flags (the allocator's internal word).
constexpr unsigned PA_MARK_MIN = 0;
constexpr unsigned PA_MARK_LOW = 1;
constexpr unsigned PA_MARK_HIGH = 2;
constexpr unsigned PA_MARK_MASK = 3;
constexpr unsigned PA_IGNORE_WATERMARKS = 0x4;
constexpr unsigned PA_OOM_VICTIM = 0x8;
constexpr unsigned PA_TRY_HARDER = 0x10;
constexpr unsigned PA_HIGH_PRIORITY = 0x20;
constexpr unsigned PA_CHECK_CPUSET = 0x40;
constexpr unsigned PA_USE_CMA = 0x80;
constexpr unsigned PA_WAKE_KSWAPD = 0x200;

struct page_alloc_request {
    zone_list* zonelist;
    nodemask_t* nodemask;
    zone_list_ref* preferred_zone_ref;
    int migratetype;
    int top_zone_index;
    bool spread_dirty;
};

// Fault injection for page allocations: true when this allocation is to fail.
bool should_fail_alloc_page(gfp_t gfp, unsigned order);
// True while the hook above may fail an allocation or must see every one (the host's arena
// boots in it): pcp_alloc_fast then leaves each request to __alloc_pages_nodemask.
extern bool fail_page_alloc_hooked;

// An order-0 page straight off the preferred zone's per-CPU list, for a request that nothing
// else decides: nullptr whenever the full allocation might decide otherwise (the caller then
// makes it, from the start). It calls nothing, so it needs no stack frame.
[[nodiscard]] page* pcp_alloc_fast(gfp_t gfp);

inline int gfp_zone(gfp_t gfp) { return (0x400u >> (gfp & 0xf)) & 1; }
int gfp_migratetype(gfp_t gfp);

inline zone_list_ref* first_zone_list_ref(zone_list* zl, int highest, nodemask_t* nodes)
{
    return zone_list_next_ref(zl->_zonerefs, highest, nodes);
}

// Zone sizing state the reports and settings read.
extern unsigned long kernel_pages_count;
extern unsigned long all_pages_count;
extern unsigned long dma_reserve_pages;
extern unsigned long movable_zone_start_pfn[MAX_NUMNODES];
extern unsigned long kernelcore_pages, kernelcore_percent, movablecore_pages, movablecore_percent;
extern bool kernelcore_mirror;
extern pcp_lists boot_pageset;
extern int min_free_kbytes_user;

// Boot memory for the memory map and the pageblock flags: zeroed, aligned; null on failure.
// The image takes it from memblock; the host platform from the host heap.
void* mm_boot_alloc(unsigned long size, unsigned long align, int nid);

// The image's section sizes in bytes, as the memory report prints them; an initialisation
// section that lies inside another one is counted only once. All zero on the host.
struct kernel_sections {
    unsigned long code, data, rodata, init, bss;
};
kernel_sections kernel_sections_measure();

// Sizes the per-CPU lists of a zone from its managed pages and the fraction setting.
void pcp_set_limits(zone* z, pcp_lists* pcp);
void pcp_lists_update(pcp_lists* pcp, s32 high, s32 batch);

// Free-page counters of a zone (and the global one) after buddy-list changes.
inline void zone_free_count_add(zone* z, long n) { mod_zone_page_state(z, NR_FREE_PAGES, n); }

// Per-page checks: a page that fails them is reported and kept out of circulation.
bool page_check_free_bad(page* p);
bool page_check_new_bad(page* p);
inline bool page_free_looks_bad(const page* p)
{
    return ((unsigned(atomic_read(&p->_mapcount)) + 1) | reinterpret_cast<unsigned long>(p->mapping) | unsigned(page_ref_count(p)) |
            (p->flags & PAGE_FLAGS_CHECK_AT_FREE) | reinterpret_cast<unsigned long>(p->mem_cgroup)) != 0;
}
inline bool page_new_looks_bad(const page* p)
{
    return ((unsigned(atomic_read(&p->_mapcount)) + 1) | reinterpret_cast<unsigned long>(p->mapping) | unsigned(page_ref_count(p)) |
            (p->flags & PAGE_FLAGS_CHECK_AT_PREP) | reinterpret_cast<unsigned long>(p->mem_cgroup)) != 0;
}

// Frees a block whose last reference is already gone.
void free_the_page(page* p, unsigned order);

// Buddy-list primitives (zone lock held).
void buddy_free_one(page* p, unsigned long pfn, zone* z, unsigned order, int type);
page* buddy_remove_page(zone* z, unsigned order, int type, unsigned alloc_flags);
inline unsigned buddy_order(const page* p) { return unsigned(p->private_data); }
void pcp_free_bulk(zone* z, int count, pcp_lists* pcp);

// Page zeroing by cache lines; clears whole 4096-byte pages.
void pages_zero(page* p, unsigned count);

// Free-page report pieces that the library's summary reuses.
unsigned long zone_pcp_count(const zone* z);

}  // namespace varnu
