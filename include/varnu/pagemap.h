// Page-cache pages: the page lock, the state bits the page cache keeps, and taking a page out
// of its mapping.
//
// PLACEHOLDER until the page cache exists (the page-cache subsystem owns these calls and
// replaces them): there is one thread of control and no I/O, so the page lock is a bit that
// is either free or, when already held, a deadlock that is reported; no writeback is ever in
// flight; a page cache is any record a page's mapping word points to, holding one reference
// on each of its pages.
#pragma once

#include <varnu/gfp.h>
#include <varnu/mm_types.h>
#include <varnu/page-flags.h>

namespace varnu {

struct address_space;

inline bool PageLocked(const page* p) { return compound_head(p)->flags & PG_locked; }
inline void __SetPageLocked(page* p) { compound_head(p)->flags |= PG_locked; }
inline void __ClearPageLocked(page* p) { compound_head(p)->flags &= ~PG_locked; }
inline bool PageUptodate(const page* p) { return compound_head(p)->flags & PG_uptodate; }
inline bool PageWriteback(const page* p) { return compound_head(p)->flags & PG_writeback; }
inline bool PagePrivate(const page* p) { return p->flags & PG_private; }

// The page cache the page belongs to; null for anonymous pages and pages in no cache.
inline address_space* page_mapping(const page* p)
{
    void* m = compound_head(p)->mapping;
    if (reinterpret_cast<unsigned long>(m) & PAGE_MAPPING_FLAGS)
        return nullptr;
    return static_cast<address_space*>(m);
}

// Drops the clean pages of the mapping in [start, end] (page indexes, inclusive) that are not
// dirty, under writeback, mapped or locked; the number dropped. No file has pages in the
// placeholder page cache: nothing to drop.
unsigned long invalidate_mapping_pages(address_space* mapping, unsigned long start, unsigned long end);

// Drops every page of a mapping whose inode is being evicted; the mapping is marked exiting.
void truncate_inode_pages_final(address_space* mapping);

// True when the lock was free and is now the caller's.
[[nodiscard]] bool trylock_page(page* p);
// Sleeps until the page lock is the caller's.
void lock_page(page* p);
void unlock_page(page* p);
// Waits until no writeback of the page is in flight.
void wait_on_page_writeback(page* p);
// Releases the file system's private data of the page: true when there is none left.
[[nodiscard]] bool try_to_release_page(page* p, gfp_t gfp);
// Page-cache lookups into a page array, each page found referenced: those with indices in
// [*start, end] (or only those carrying `tag`), at most nr_pages of them. *start ends past the
// last page found; when fewer than nr_pages were found it becomes end + 1 (all ones stays
// all ones). Return the number found.
unsigned find_get_pages_range(address_space* mapping, unsigned long* start, unsigned long end, unsigned nr_pages,
                              page** pages);
unsigned find_get_pages_range_tag(address_space* mapping, unsigned long* index, unsigned long end, unsigned tag,
                                  unsigned nr_pages, page** pages);
// Takes a locked page out of its page cache, dropping the cache's reference: 1 when done,
// 0 when someone else still holds the page.
[[nodiscard]] int remove_mapping(address_space* mapping, page* p);

// ---- The page cache's services to file systems, not built yet ----
struct filp;
struct inode;

// The page at `index` of the mapping, locked and referenced, made and added when missing;
// null when memory runs out.
[[nodiscard]] page* grab_cache_page_write_begin(address_space* mapping, u32 index, unsigned flags);
// Marks a page dirty for writeback: 1 when it was clean before (mm/service_placeholders.cpp).
int set_page_dirty(page* p);
// Sets the inode's size and drops the page-cache pages past it.
void truncate_setsize(inode* inode, s64 newsize);
// Writes the file's dirty pages in [start, end] and waits for them: 0 or the first error.
[[nodiscard]] int file_write_and_wait_range(filp* file, s64 start, s64 end);
// Reports a writeback error of the mapping not yet seen through this file, and marks it seen.
[[nodiscard]] int file_check_and_advance_wb_err(filp* file);

}  // namespace varnu
