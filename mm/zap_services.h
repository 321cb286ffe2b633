// The services the page-table zap and copy, munmap, brk and stack growth call from other
// subsystems.
//
// The first block is population (mm/gup.cpp). The PLACEHOLDER blocks after it stand for
// subsystems not built at all and do the least that keeps the callers honest.
#pragma once

#include <uapi/varnu/mman.h>
#include <uapi/varnu/personality.h>
#include <varnu/capability.h>
#include <asm/pgtable.h>
#include <varnu/errno.h>
#include <varnu/mm.h>
#include <varnu/mm_types.h>
#include <varnu/mmap_create.h>
#include <varnu/rmap.h>
#include <varnu/rwsem.h>

#include "service_placeholders.h"

namespace varnu {

// ---- provided by get_user_pages and population ----
long populate_vma_page_range(vm_area_struct* vma, unsigned long start, unsigned long end, int* nonblocking);
int __mm_populate(unsigned long start, unsigned long len, int ignore_errors);
inline void mm_populate(unsigned long addr, unsigned long len) { (void)__mm_populate(addr, len, 1); }

// ---- PLACEHOLDER: swap areas and the swap cache (the swap subsystem owns them) ----
// No swap area exists, so no swap entry is valid: a use cannot be taken (and needs no
// continuation page) and a release finds nothing. Migration entries are not swap entries:
// releasing one has nothing to do.
inline int add_swap_count_continuation(pte_t entry, gfp_t gfp) { return 0; }
inline int free_swap_and_cache(pte_t entry) { return is_migration_pte(entry) ? 1 : 0; }

}  // namespace varnu
