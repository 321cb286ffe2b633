// Page migration (mm/migrate.cpp): moving isolated pages, with every mapping and cache slot
// that uses them, to newly allocated pages.
#pragma once

#include <asm/pgtable.h>
#include <varnu/list.h>
#include <varnu/types.h>
#include <varnu/vmscan.h>

namespace varnu {

struct address_space;
struct mm_struct;
struct page;

enum migrate_mode : unsigned {
    MIGRATE_ASYNC,         // never blocks
    MIGRATE_SYNC_LIGHT,    // may block, but not on writeback
    MIGRATE_SYNC,          // may block and wait for writeback
    MIGRATE_SYNC_NO_COPY,  // as MIGRATE_SYNC; the caller copies the data
};

// Why pages are moved (counted in the trace of a run).
enum migrate_reason { MR_COMPACTION, MR_MEMORY_FAILURE, MR_MEMORY_HOTPLUG, MR_SYSCALL, MR_CONTIG_RANGE };

constexpr int MIGRATEPAGE_SUCCESS = 0;

// The target allocator of a run and its give-back for an unused target (null: drop it).
using new_page_t = page* (*)(page* p, unsigned long priv);
using free_page_t = void (*)(page* newpage, unsigned long priv);

// Moves every page of `from` (isolated, linked through their LRU links): 0, the number of
// pages not moved, or -ENOMEM. Pages not moved are left on `from`.
int migrate_pages(list_head* from, new_page_t get_new_page, free_page_t put_new_page, unsigned long priv,
                  migrate_mode mode, int reason);
// Drains the local LRU vectors before pages are isolated.
int migrate_prep();

// ---- movable pages that are not on the LRU lists ----
int isolate_movable_page(page* p, isolate_mode_t mode);
void putback_movable_pages(list_head* pages);
void putback_movable_page(page* p);
void __SetPageMovable(page* p, address_space* mapping);
void __ClearPageMovable(page* p);
bool PageMovable(page* p);

// ---- helpers for the migratepage operations of file systems ----
int migrate_page_move_mapping(address_space* mapping, page* newpage, page* p, int extra_count);
void migrate_page_states(page* newpage, page* p);
void migrate_page_copy(page* newpage, page* p);
int migrate_page(address_space* mapping, page* newpage, page* p, int mode);
int buffer_migrate_page(address_space* mapping, page* newpage, page* p, int mode);
int buffer_migrate_page_norefs(address_space* mapping, page* newpage, page* p, int mode);

// ---- faults ----
// A fault (or a page lookup) met a migration entry at `address`: waits until the page it
// names is unlocked, that is, until its migration is over; the caller then retries.
void migration_entry_wait(mm_struct* mm, pmd_t* pmd, unsigned long address);

}  // namespace varnu
