// The page cache: file pages indexed by page index in their mapping's tree, the lookups,
// insertion and removal of those pages, the page lock with its hashed wait queues, and
// truncation and invalidation of ranges (mm/filemap*.cpp, mm/truncate.cpp).
//
// Locking: the tree of a mapping (i_pages) is written with its lock held and interrupts
// disabled, because page I/O completes in interrupt context; lookups take no lock. Pages
// enter and leave a mapping only while locked; a task that slept for a page's lock checks
// the page's mapping again, because truncation may have taken the page away meanwhile.
#pragma once

#include <varnu/address_space.h>
#include <varnu/gfp.h>
#include <varnu/lock_guard.h>
#include <varnu/mm_inline.h>
#include <varnu/mm_types.h>
#include <varnu/page-flags.h>
#include <varnu/wait.h>
#include <varnu/xarray.h>

namespace varnu {

struct filp;
struct inode;
struct mm_struct;
struct pagevec;

// ---- page state bits the page cache keeps ----

// Bit numbers of the flags the waiters sleep on (a mask is 1 << bit).
constexpr int PG_locked_bit = 0;
constexpr int PG_writeback_bit = 15;

inline bool PageLocked(const page* p) { return compound_head(p)->flags & PG_locked; }
inline void __SetPageLocked(page* p) { compound_head(p)->flags |= PG_locked; }
inline void __ClearPageLocked(page* p) { compound_head(p)->flags &= ~PG_locked; }
inline bool PageUptodate(const page* p) { return compound_head(p)->flags & PG_uptodate; }
inline void SetPageUptodate(page* p) { page_flag_set(compound_head(p), PG_uptodate); }
inline void ClearPageUptodate(page* p) { page_flag_clear(compound_head(p), PG_uptodate); }
inline bool PageWriteback(const page* p) { return compound_head(p)->flags & PG_writeback; }
inline bool PagePrivate(const page* p) { return p->flags & PG_private; }
inline bool PageError(const page* p) { return p->flags & PG_error; }
inline void SetPageError(page* p) { page_flag_set(p, PG_error); }
inline void ClearPageError(page* p) { page_flag_clear(p, PG_error); }
inline bool PageMappedToDisk(const page* p) { return p->flags & PG_mappedtodisk; }
inline void ClearPageMappedToDisk(page* p) { page_flag_clear(p, PG_mappedtodisk); }
inline void __SetPageReferenced(page* p) { p->flags |= PG_referenced; }
// Private data of a file system: the private or the second private flag.
constexpr unsigned long PAGE_PRIVATE_MASK = PG_private | PG_private_2;
inline bool page_has_private(const page* p) { return p->flags & PAGE_PRIVATE_MASK; }

// The page cache the page belongs to; null for anonymous pages and pages in no cache.
inline address_space* page_mapping(const page* p)
{
    void* m = compound_head(p)->mapping;
    if (reinterpret_cast<unsigned long>(m) & PAGE_MAPPING_FLAGS)
        return nullptr;
    return static_cast<address_space*>(m);
}

// Byte offset in its file of a page-cache page.
inline s64 page_offset(const page* p) { return s64(p->index) << PAGE_SHIFT; }

// ---- the mapping ----

// Tags (tree marks) on page entries.
constexpr xa_mark_t PAGECACHE_TAG_DIRTY = XA_MARK_0;
constexpr xa_mark_t PAGECACHE_TAG_WRITEBACK = XA_MARK_1;
constexpr xa_mark_t PAGECACHE_TAG_TOWRITE = XA_MARK_2;

inline gfp_t mapping_gfp_mask(const address_space* mapping) { return mapping->gfp_mask; }
inline void mapping_set_gfp_mask(address_space* mapping, gfp_t mask) { mapping->gfp_mask = mask; }
// True when the mapping holds neither pages nor value entries.
inline bool mapping_empty(const address_space* mapping) { return !mapping->nr_pages && !mapping->nr_value_entries; }
inline bool mapping_exiting(const address_space* mapping) { return mapping->flags & (1ul << AS_EXITING); }
// True while some process maps the file.
inline bool mapping_mapped(const address_space* mapping) { return mapping->i_mmap.rb_root.node; }

// The page tree's lock: interrupts off, because page I/O completes in interrupt context (on
// this single processor that is the whole lock).
inline unsigned long i_pages_lock_irqsave(address_space* mapping) { return local_irq_save(); }
inline void i_pages_unlock_irqrestore(address_space* mapping, unsigned long flags) { local_irq_restore(flags); }
using i_pages_guard = lock_guard<i_pages_lock_irqsave, i_pages_unlock_irqrestore>;

// ---- lookup ----

// Flags of pagecache_get_page.
constexpr unsigned FGP_ACCESSED = 0x01;  // mark the page accessed
constexpr unsigned FGP_LOCK = 0x02;      // return it locked
constexpr unsigned FGP_CREAT = 0x04;     // create it when absent
constexpr unsigned FGP_WRITE = 0x08;     // the page will be written
constexpr unsigned FGP_NOFS = 0x10;      // allocate without file-system reclaim
constexpr unsigned FGP_NOWAIT = 0x20;    // never sleep for the lock
constexpr unsigned FGP_FOR_MMAP = 0x40;  // a page created here is returned unlocked

// The entry at `index`: a page with a reference taken, a value entry (no reference) or null.
void* find_get_entry(address_space* mapping, u32 index);
// As find_get_entry, but a page comes locked and still in `mapping`.
void* find_lock_entry(address_space* mapping, u32 index);
// The page at `index` as the FGP_* flags ask (referenced); null when there is none, or when
// it could not be made or locked as asked.
[[nodiscard]] page* pagecache_get_page(address_space* mapping, u32 index, unsigned fgp_flags, gfp_t gfp);

inline page* find_get_page(address_space* mapping, u32 index) { return pagecache_get_page(mapping, index, 0, 0); }
inline page* find_get_page_flags(address_space* mapping, u32 index, unsigned fgp_flags)
{
    return pagecache_get_page(mapping, index, fgp_flags, 0);
}
inline page* find_lock_page(address_space* mapping, u32 index)
{
    return pagecache_get_page(mapping, index, FGP_LOCK, 0);
}
inline page* find_or_create_page(address_space* mapping, u32 index, gfp_t gfp)
{
    return pagecache_get_page(mapping, index, FGP_LOCK | FGP_ACCESSED | FGP_CREAT, gfp);
}
inline page* grab_cache_page(address_space* mapping, u32 index)
{
    return find_or_create_page(mapping, index, mapping_gfp_mask(mapping));
}
// A new page for the mapping (one reference, in no cache yet); null when memory runs out.
[[nodiscard]] page* __page_cache_alloc(gfp_t gfp);
inline page* page_cache_alloc(address_space* mapping) { return __page_cache_alloc(mapping_gfp_mask(mapping)); }

// Up to nr entries from start upwards, value entries included (without a reference); the
// index of each goes to indices. Returns the count.
unsigned find_get_entries(address_space* mapping, u32 start, unsigned nr, void** entries, u32* indices);
// Page-cache lookups into a page array, each page found referenced: those with indices in
// [*start, end] (or only those carrying `tag`), at most nr_pages of them. *start ends past the
// last page found; when fewer than nr_pages were found it becomes end + 1 (all ones stays
// all ones). Return the number found.
unsigned find_get_pages_range(address_space* mapping, unsigned long* start, unsigned long end, unsigned nr_pages,
                              page** pages);
unsigned find_get_pages_range_tag(address_space* mapping, unsigned long* index, unsigned long end, unsigned tag,
                                  unsigned nr_pages, page** pages);
inline unsigned find_get_pages(address_space* mapping, unsigned long* start, unsigned nr_pages, page** pages)
{
    return find_get_pages_range(mapping, start, ~0ul, nr_pages, pages);
}
// Pages at index, index + 1, ... up to the first gap or value entry, at most nr_pages.
unsigned find_get_pages_contig(address_space* mapping, u32 index, unsigned nr_pages, page** pages);
// The first index from `index` up (down) that holds no page, examining at most max_scan
// indices; see the algorithm for what a range without a miss returns.
u32 page_cache_next_miss(address_space* mapping, u32 index, unsigned long max_scan);
u32 page_cache_prev_miss(address_space* mapping, u32 index, unsigned long max_scan);
// Whether a page (not a value entry) lies in the byte range [start, end].
bool filemap_range_has_page(address_space* mapping, s64 start, s64 end);

// ---- insertion and removal ----

// Adds a locked page at `index`: 0, -EEXIST (occupied), -ENOMEM (no tree node) or the
// memory controller's charge error. The cache then holds a reference of its own.
[[nodiscard]] int add_to_page_cache_locked(page* p, address_space* mapping, u32 index, gfp_t gfp);
// Locks a new page, adds it and puts it on the LRU lists: as add_to_page_cache_locked, and
// on failure the page is unlocked again.
[[nodiscard]] int add_to_page_cache_lru(page* p, address_space* mapping, u32 index, gfp_t gfp);
inline int add_to_page_cache(page* p, address_space* mapping, u32 index, gfp_t gfp)
{
    __SetPageLocked(p);
    int error = add_to_page_cache_locked(p, mapping, index, gfp);
    if (error)
        __ClearPageLocked(p);
    return error;
}
// Takes a locked page out of its mapping, leaving `shadow` (or nothing) in its slot. The
// caller holds the tree lock and drops the cache's reference afterwards.
void __delete_from_page_cache(page* p, void* shadow);
// Takes a locked page out of its mapping and drops the cache's reference.
void delete_from_page_cache(page* p);
// The same for a vector of locked pages of one mapping in ascending index order.
void delete_from_page_cache_batch(address_space* mapping, pagevec* pvec);
// Puts a locked new page in the slot of a locked cached one; always 0.
int replace_page_cache_page(page* old_page, page* new_page, gfp_t gfp);
// Releases the file system's private data of a locked page: true when none is left.
[[nodiscard]] bool try_to_release_page(page* p, gfp_t gfp);
// Takes a locked, clean page out of its page cache when nobody but the caller holds it,
// dropping the cache's reference: 1 when done, 0 otherwise.
[[nodiscard]] int remove_mapping(address_space* mapping, page* p);

// ---- page lock and bit waits ----

// One sleeper on a page bit, queued on the page's hashed queue.
struct wait_page_key {
    page* page_;
    int bit_nr;
    int page_match;  // set when the wake-up met a sleeper of this page
};

struct wait_page_queue {
    page* page_;
    int bit_nr;
    wait_queue_entry wait;  // private_: the sleeping task; func: page_wake_function
};

// The wake callback of every page sleeper; key is a wait_page_key.
int page_wake_function(wait_queue_entry* wait, unsigned mode, int sync, void* key);
// The hashed queue the page's sleepers share.
wait_queue_head* page_waitqueue(page* p);

// True when the lock was free and is now the caller's.
[[nodiscard]] inline bool trylock_page(page* p)
{
    return !page_flag_test_set(compound_head(p), PG_locked);
}
// Sleeps until the lock is the caller's.
void __lock_page(page* p);
// The same, but a fatal signal ends the wait: 0 locked, -EINTR not locked.
[[nodiscard]] int __lock_page_killable(page* p);
inline void lock_page(page* p)
{
    if (!trylock_page(p))
        __lock_page(p);
}
[[nodiscard]] inline int lock_page_killable(page* p)
{
    if (!trylock_page(p))
        return __lock_page_killable(p);
    return 0;
}
void unlock_page(page* p);
// For a fault: 1 with the page locked; 0 without, when the mmap lock may have been dropped
// (FAULT_FLAG_ALLOW_RETRY: it was, unless FAULT_FLAG_RETRY_NOWAIT asked for no wait) or a
// fatal signal ended a killable wait (the mmap lock was dropped).
[[nodiscard]] int __lock_page_or_retry(page* p, mm_struct* mm, unsigned fault_flags);

// Sleep until the bit (a PG_*_bit number) of the page is clear.
void wait_on_page_bit(page* p, int bit_nr);
// The same, but a fatal signal ends the wait: 0 or -EINTR.
[[nodiscard]] int wait_on_page_bit_killable(page* p, int bit_nr);
// Drops the caller's reference and waits once for the page's unlock; the page must not be
// touched afterwards.
void put_and_wait_on_page_locked(page* p);
// Queues a caller-built entry on the page's queue and marks the page as having waiters.
void add_page_wait_queue(page* p, wait_queue_entry* wait);
// Wakes the sleepers of the page's bit (end of writeback, unlock).
void wake_up_page_bit(page* p, int bit_nr);
inline void wake_up_page(page* p, int bit_nr)
{
    if (PageWaiters(p))
        wake_up_page_bit(p, bit_nr);
}

inline void wait_on_page_locked(page* p)
{
    if (PageLocked(p))
        wait_on_page_bit(compound_head(p), PG_locked_bit);
}
[[nodiscard]] inline int wait_on_page_locked_killable(page* p)
{
    if (!PageLocked(p))
        return 0;
    return wait_on_page_bit_killable(compound_head(p), PG_locked_bit);
}
// Waits until no writeback of the page is in flight.
void wait_on_page_writeback(page* p);

// Start-up: the page wait queues and the writeback domain.
void pagecache_init();

// ---- truncation and invalidation (mm/truncate.cpp) ----

// Fills the vector with up to `count` entries from `start` (value entries included), their
// indices in `indices`; returns the number.
unsigned pagevec_lookup_entries(pagevec* pvec, address_space* mapping, u32 start, unsigned count, u32* indices);
// Removes the value entries from the vector, keeping the order of the pages.
void pagevec_remove_exceptionals(pagevec* pvec);

// Removes the pages of the byte range [lstart, lend] (lend -1: to the end of the file),
// zeroing the parts of the boundary pages inside it.
void truncate_inode_pages_range(address_space* mapping, s64 lstart, s64 lend);
void truncate_inode_pages(address_space* mapping, s64 lstart);
// Drops every page of a mapping whose inode is being evicted; the mapping is marked exiting.
void truncate_inode_pages_final(address_space* mapping);
// Sets the inode's size and drops the page-cache pages (and user mappings) past it.
void truncate_setsize(inode* inode, s64 newsize);
void truncate_pagecache(inode* inode, s64 newsize);
void truncate_pagecache_range(inode* inode, s64 lstart, s64 lend);
// After the size grew from `from` to `to`: a page straddling `from` that a process maps
// writably is write-protected so that the next write to it is seen.
void pagecache_isize_extended(inode* inode, s64 from, s64 to);
// Drops the clean pages of the mapping in [start, end] (page indexes, inclusive) that are not
// dirty, under writeback, mapped or locked; the number dropped.
unsigned long invalidate_mapping_pages(address_space* mapping, unsigned long start, unsigned long end);
// Unmaps, launders and removes the pages in [start, end]: 0, -EBUSY when a page stayed, or
// a launder_page error.
[[nodiscard]] int invalidate_inode_pages2_range(address_space* mapping, unsigned long start, unsigned long end);
[[nodiscard]] int invalidate_inode_pages2(address_space* mapping);
// Removes a locked page of `mapping`: 0, or -EIO when it left the mapping.
int truncate_inode_page(address_space* mapping, page* p);
// Drops a locked clean unmapped page: 1 if dropped, else 0.
int invalidate_inode_page(page* p);
// The generic error_remove_page operation: 0, -EINVAL or -EIO.
int generic_error_remove_page(address_space* mapping, page* p);

// ---- the page cache's services to file systems built with the read and write paths ----

// The page at `index` of the mapping, locked and referenced, made and added when missing;
// null when memory runs out.
[[nodiscard]] page* grab_cache_page_write_begin(address_space* mapping, u32 index, unsigned flags);
// Marks a page dirty for writeback: 1 when it was clean before (mm/page_writeback.cpp).
int set_page_dirty(page* p);
// Writes the file's dirty pages in [start, end] and waits for them: 0 or the first error.
[[nodiscard]] int file_write_and_wait_range(filp* file, s64 start, s64 end);
// Reports a writeback error of the mapping not yet seen through this file, and marks it seen.
[[nodiscard]] int file_check_and_advance_wb_err(filp* file);

}  // namespace varnu
