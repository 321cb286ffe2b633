// PLACEHOLDERS for the services the fault code calls whose owners are not built. Each keeps
// its owner's name and does the least that keeps the fault code honest; each goes when its
// owner provides the real one.
#pragma once

#include <varnu/mm.h>
#include <varnu/mm_inline.h>
#include <varnu/mm_types.h>
#include <varnu/page-flags.h>
#include <varnu/mm_unmap.h>
#include <varnu/rmap.h>
#include <varnu/rwsem.h>

#include "service_placeholders.h"

namespace varnu {



// ---- PLACEHOLDER: dirty-page throttling (the page-writeback code owns it): nobody is ever
// throttled. ----
inline void balance_dirty_pages_ratelimited(void* mapping) {}

// ---- PLACEHOLDER: file times and swap files (the file-system core owns them) ----
// Files have no inode yet: no time to update, and no file is a swap file.
inline void file_update_time(file* f) {}
inline bool file_is_swapfile(file* f) { return false; }

}  // namespace varnu
