// PLACEHOLDERS for the services the fault code calls whose owners are not built. Each keeps
// its owner's name and does the least that keeps the fault code honest; each goes when its
// owner provides the real one.
#pragma once

#include <varnu/mm.h>
#include <varnu/mm_inline.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_types.h>
#include <varnu/page-flags.h>
#include <varnu/mm_unmap.h>
#include <varnu/rmap.h>
#include <varnu/printk.h>
#include <varnu/rwsem.h>
#include <varnu/vmstat.h>

#include "service_placeholders.h"

namespace varnu {


// ---- PLACEHOLDER: swap areas, the swap cache and swap I/O (the swap subsystem owns them) ----
// No swap area exists and no page is ever added to the swap cache: a swap entry of a page
// table names no area, so nothing can be read back, and every page's only swap count is 0.
// The swap entry a non-present page-table entry holds: type in bits 30-26, offset below.
inline unsigned long pte_to_swp_entry(pte_t pte)
{
    return (static_cast<unsigned long>(pte_swp_type(pte)) << 26) | pte_swp_offset(pte);
}
inline int __swap_count(unsigned long entry) { return 0; }
inline page* lookup_swap_cache(unsigned long entry, vm_area_struct* vma, unsigned long addr) { return nullptr; }
// Readahead looks the area up first; an entry whose type names no area is reported and
// nothing is read.
inline page* swapin_readahead(unsigned long entry, gfp_t gfp, vm_fault* vmf)
{
    pr_err("%s: %s%08lx\n", "get_swap_device", "Bad swap file entry ", entry);
    return nullptr;
}
inline int swap_readpage(page* p, bool synchronous) { return -EINVAL; }
inline void swap_free(unsigned long entry) {}
// Whether this mapping is the page's only user (map count plus swap count at most one); the
// total goes to *total_map_swapcount. A swap-cache page's swap count cannot be known here,
// so such a page is never reused.
inline bool reuse_swap_page(page* p, int* total_map_swapcount)
{
    int count = page_mapcount(p);
    if (total_map_swapcount)
        *total_map_swapcount = count;
    return !PageSwapCache(p) && count <= 1;
}

// ---- PLACEHOLDER: the memory controller's swap limit and events (the control-group
// subsystem owns them) ----
// The controller is off: its swap is never full and it counts nothing.
inline bool mem_cgroup_swap_full(page* p) { return false; }
inline void count_memcg_event_mm(mm_struct* mm, vm_event_item item) {}

// ---- PLACEHOLDER: swap files (the swap code owns them) ----
// No file is a swap file yet.
inline bool file_is_swapfile(filp* f) { return false; }

}  // namespace varnu
