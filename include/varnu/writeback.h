// Page writeback: the request record every writer of pages receives, the dirty and writeback
// states of page-cache pages with their accounting, and the generic loop that writes a
// mapping's dirty pages (mm/page_writeback.cpp, mm/write_cache_pages.cpp).
//
// The per-inode part at the end (dirtying inodes, writing their metadata and buffers, fsync)
// belongs to per-inode writeback and buffer heads, which are not built yet: those
// declarations stay here for their callers and are defined by fs/writeback_placeholder.cpp
// and fs/sync_placeholder.cpp until that subsystem replaces them.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct address_space;
struct bdi_writeback;
struct filp;
struct inode;
struct page;

// Sync modes of a writeback request: start the I/O only and skip busy pages, or write every
// dirty page and wait for pages already under writeback (data integrity).
constexpr int WB_SYNC_NONE = 0;
constexpr int WB_SYNC_ALL = 1;

// The writer did not write the page and left it locked; the loop unlocks it and goes on.
constexpr int AOP_WRITEPAGE_ACTIVATE = 0x80000;

// One writeback request, built zeroed on its issuer's stack apart from the fields the issuer
// sets. Ranges are bytes, inclusive at both ends; range_end 0x7fffffffffffffff is the end
// of the file.
struct writeback_control {
    long nr_to_write;    // pages still to write; each page handed to a writer lowers it
    long pages_skipped;  // pages a writer looked at and redirtied instead of writing
    s64 range_start;
    s64 range_end;
    int sync_mode;       // WB_SYNC_*
    bool for_kupdate : 1;        // periodic writeback of old data
    bool for_background : 1;
    bool tagged_writepages : 1;  // write only what was dirty at the start, as integrity does
    bool for_reclaim : 1;        // issued by page reclaim
    bool range_cyclic : 1;       // ignore the range: start at the writeback index and wrap
    bool for_sync : 1;
    bool no_cgroup_owner : 1;
    bool punt_to_cgroup : 1;
    // Cgroup writeback attribution, kept by per-inode writeback; nothing here reads it.
    struct bdi_writeback* wb;
    struct inode* inode;
    int wb_id;
    int wb_lcand_id;
    int wb_tcand_id;
    u32 wb_bytes;
    u32 wb_lcand_bytes;
    u32 wb_tcand_bytes;
};

// A writer of one page for write_cache_pages: unlocks the page; 0 or a negative error (or
// AOP_WRITEPAGE_ACTIVATE with the page still locked).
using writepage_t = int (*)(page* page, writeback_control* wbc, void* data);

// ---- dirtying pages ----

// Dirties a page through its mapping's set_page_dirty (without a mapping only the flag):
// 1 when this call dirtied it.
int set_page_dirty(page* page);
// set_page_dirty with the page locked meanwhile (for callers holding no page lock).
int set_page_dirty_lock(page* page);
// Dirties, tags and accounts a page of a mapping without buffer heads: 1 when newly dirty.
int __set_page_dirty_nobuffers(page* page);
// Only sets the dirty flag (mappings that never write back): 1 when newly dirty.
int __set_page_dirty_no_writeback(page* page);
// Counts a newly dirtied page of `mapping` (when the mapping accounts dirty pages).
void account_page_dirtied(page* page, address_space* mapping);
// Takes back the dirtied counts of a page a writer redirtied instead of writing.
void account_page_redirty(page* page);
// A writer skips a page: counts it in pages_skipped and redirties it; 1 when newly dirty.
int redirty_page_for_writepage(writeback_control* wbc, page* page);
// Drops the dirty state of a page being removed from its mapping, with its accounting.
void __cancel_dirty_page(page* page);
// Reverses the dirty counts of a page of `mapping` (context `wb`, null for the mapping's own).
void account_page_cleaned(page* page, address_space* mapping, bdi_writeback* wb);
// Makes a locked page clean just before it is written: 1 if it was dirty. The dirty tag stays
// until writeback starts.
int clear_page_dirty_for_io(page* page);

// ---- writeback state ----

// Puts a page under writeback with its tag and counts (keeping its to-write tag when
// `keep_write`): whether it already was under writeback.
bool __test_set_page_writeback(page* page, bool keep_write);
inline bool test_set_page_writeback(page* page) { return __test_set_page_writeback(page, false); }
inline void set_page_writeback(page* page) { (void)__test_set_page_writeback(page, false); }
inline void set_page_writeback_keepwrite(page* page) { (void)__test_set_page_writeback(page, true); }
// Takes a page out of writeback with its tag and counts: whether it was under writeback.
// (end_page_writeback, mm/filemap_wb.cpp, also wakes its waiters.)
bool test_clear_page_writeback(page* page);
// Waits while the page is under writeback when its backing device needs stable pages.
void wait_for_stable_page(page* page);

// ---- writing a mapping's pages ----

// Sets the to-write tag on every dirty page of [start, end] (page indexes, inclusive).
void tag_pages_for_writeback(address_space* mapping, unsigned long start, unsigned long end);
// The generic writeback loop over the request's range (or cyclically): 0 or the first error.
[[nodiscard]] int write_cache_pages(address_space* mapping, writeback_control* wbc, writepage_t writepage,
                                    void* data);
// write_cache_pages through the mapping's writepage (0 without one).
[[nodiscard]] int generic_writepages(address_space* mapping, writeback_control* wbc);
// Every writeback of a mapping: its writepages, else generic_writepages; integrity writeback
// retries while memory is short. 0 or the first error.
[[nodiscard]] int do_writepages(address_space* mapping, writeback_control* wbc);
// Writes one locked dirty page and waits for it (unlocking it): 0 or an error.
[[nodiscard]] int write_one_page(page* page);

// ---- per-inode writeback (not built yet: see the top of this file) ----

// Writes the file's dirty data in [start, end] and its metadata (only what reading the data
// back needs when `datasync`), through the file's fsync: 0 or an error (-EINVAL without one).
// (fs/sync_placeholder.cpp)
[[nodiscard]] int vfs_fsync_range(struct filp* file, s64 start, s64 end, int datasync);
// The whole file.
[[nodiscard]] int vfs_fsync(struct filp* file, int datasync);
// Adds I_DIRTY_* bits to the inode's state and queues it for writeback.
void __mark_inode_dirty(inode* inode, int flags);
// Writes the inode's metadata (waiting for it when `wait`): 0 or a negative error.
[[nodiscard]] int sync_inode_metadata(inode* inode, int wait);
// Writes and waits for the buffers associated with the mapping: 0 or a negative error.
[[nodiscard]] int sync_mapping_buffers(address_space* mapping);

}  // namespace varnu
