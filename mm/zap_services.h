// The service the page-table zap and copy, munmap, brk and stack growth call from another
// subsystem: population (mm/gup.cpp).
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

#include <varnu/mm_inline.h>
#include <varnu/mlock.h>
#include <varnu/signal.h>
#include <varnu/writeback.h>

namespace varnu {

// ---- provided by get_user_pages and population ----
long populate_vma_page_range(vm_area_struct* vma, unsigned long start, unsigned long end, int* nonblocking);
int __mm_populate(unsigned long start, unsigned long len, int ignore_errors);
inline void mm_populate(unsigned long addr, unsigned long len) { (void)__mm_populate(addr, len, 1); }


}  // namespace varnu
