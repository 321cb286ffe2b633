// PLACEHOLDERS for the services the reverse map calls whose owners are not built yet. Each
// name is the one its owner keeps; each does the least that keeps the reverse map honest, and
// goes when its owner provides the real one.
#pragma once

#include <varnu/errno.h>
#include <varnu/memcontrol.h>
#include <varnu/mm_inline.h>
#include <varnu/mm_region.h>
#include <varnu/mm_types.h>

namespace varnu {

// ---- PLACEHOLDER: mlock (the mlock code owns it) ----
// Only the page's mlocked state: moving the page to and from the unevictable list and its
// statistics are mlock's.
inline void mlock_vma_page(page* p) { (void)TestSetPageMlocked(p); }
inline void clear_page_mlock(page* p) { page_flag_clear(p, PG_mlocked); }

// ---- PLACEHOLDER: page writeback (the writeback code owns it) ----
// Only the page's dirty state: no mapping accounts dirty pages or tags them for writeback yet.
inline void set_page_dirty(page* p) { page_flag_set(p, PG_dirty); }

// ---- PLACEHOLDER: swap areas (the swap code owns them) ----
// No swap area exists, so no swap entry can take another use: reclaim cannot unmap a
// swap-backed anonymous page yet, and the page stays mapped.
inline int swap_duplicate(unsigned long entry) { return -ENOENT; }

// ---- PLACEHOLDER: the memory controller (the control-group subsystem owns it) ----
// The controller is off: there is no group to move a page between, and every address space
// belongs to the one (root) group.
inline void lock_page_memcg(page* p) {}
inline void unlock_page_memcg(page* p) {}
inline bool mm_match_cgroup(mm_struct* mm, mem_cgroup* memcg) { return true; }

}  // namespace varnu
