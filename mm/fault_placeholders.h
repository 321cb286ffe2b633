// PLACEHOLDERS for the services the fault code calls whose owners are not built. Each keeps
// its owner's name and does the least that keeps the fault code honest; each goes when its
// owner provides the real one.
#pragma once

#include <varnu/mm.h>
#include <varnu/mm_inline.h>
#include <varnu/mm_types.h>
#include <varnu/page-flags.h>
#include <varnu/rwsem.h>

namespace varnu {

// ---- provided by the reverse map (mm/rmap.cpp) ----
// The definitions in mm/fault_placeholders.cpp are weak: the reverse map's own replace them.
// 0 once the region has an anon_vma, -ENOMEM when none could be made.
[[nodiscard]] int __anon_vma_prepare(vm_area_struct* vma);
// A new anonymous page mapped once at `address` of `vma`.
void page_add_new_anon_rmap(page* pg, vm_area_struct* vma, unsigned long address, bool compound);
// One more page-table mapping of a file page.
void page_add_file_rmap(page* pg, bool compound);

// ---- provided by the stack-growth code (mm/unmap.cpp) and the semaphores (kernel/locking) ----
[[nodiscard]] int expand_stack(vm_area_struct* vma, unsigned long address);
[[nodiscard]] int down_read_trylock(rw_semaphore* sem);

// ---- PLACEHOLDER: dirty-page accounting and throttling (the page-writeback code owns them) ----
// There is no writeback: dirtying only sets the flag (true when it was clean), and nobody is
// ever throttled.
inline bool set_page_dirty(page* pg) { return !page_flag_test_set(pg, PG_dirty); }
inline void balance_dirty_pages_ratelimited(void* mapping) {}

// ---- PLACEHOLDER: file times and swap files (the file-system core owns them) ----
// Files have no inode yet: no time to update, and no file is a swap file.
inline void file_update_time(file* f) {}
inline bool file_is_swapfile(file* f) { return false; }

}  // namespace varnu
