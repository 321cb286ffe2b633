// Memory start-up shared by the fixtures that work on address spaces with real page tables
// (user-page lookup, page-table copy and zap, reverse map): the page allocator booted afresh
// over the host arena with the caches the region and page-table code allocate from, and
// address-space records with their own page directory.
#pragma once

#include <asm/pgalloc.h>
#include <host_alloc.h>
#include <host_pages.h>
#include <asm/pgtable.h>
#include <varnu/list.h>
#include <varnu/mm.h>
#include <varnu/mm_unmap.h>
#include <varnu/rbtree.h>
#include <varnu/rcupdate.h>
#include <varnu/rmap.h>
#include <varnu/rwsem.h>
#include <varnu/spinlock.h>

namespace varnu::host {

// Memory as a fresh boot leaves it: every arena page free, no allocation set to fail, and
// the page-table, region and anon_vma caches ready.
inline void mm_boot()
{
    alloc_fail_after = -1;
    pages_boot(ARENA_PAGES, true);
    page_table_caches_init();
    vma_records_cache_init();
    anon_vma_init();
}

// An empty address space with a page directory of its own; false when there is no memory
// for the directory.
[[nodiscard]] inline bool mm_record_init(mm_struct& m)
{
    m = mm_struct{};
    m.mm_rb = RB_ROOT;
    list_init(&m.mmlist);
    init_rwsem(&m.mmap_sem);
    spin_lock_init(&m.page_table_lock);
    m.task_size = TASK_SIZE_USER;
    m.pgd = pgd_alloc(&m);
    return m.pgd != nullptr;
}

// What an address space still holds goes (regions, their pages and page tables), then its
// directory, once the grace periods that free page tables are over.
inline void mm_record_exit(mm_struct& m)
{
    exit_mmap(&m);
    rcu_barrier();
    pgd_free(&m, m.pgd);
    m.pgd = nullptr;
}

}  // namespace varnu::host
