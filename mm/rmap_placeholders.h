// PLACEHOLDERS for the services the reverse map calls whose owners are not built yet. Each
// name is the one its owner keeps; each does the least that keeps the reverse map honest, and
// goes when its owner provides the real one.
#pragma once

#include <varnu/errno.h>
#include <varnu/memcontrol.h>
#include <varnu/mm_inline.h>
#include <varnu/mm_region.h>
#include <varnu/mm_types.h>

#include "service_placeholders.h"

namespace varnu {

// ---- PLACEHOLDER: the memory controller (the control-group subsystem owns it) ----
// The controller is off: there is no group to move a page between, and every address space
// belongs to the one (root) group.
inline void lock_page_memcg(page* p) {}
inline void unlock_page_memcg(page* p) {}
inline bool mm_match_cgroup(mm_struct* mm, mem_cgroup* memcg) { return true; }

}  // namespace varnu
