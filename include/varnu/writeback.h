// Page writeback: the request record every writer of pages receives, the dirty and writeback
// states of page-cache pages with their accounting, and the generic loop that writes a
// mapping's dirty pages (mm/page_writeback.cpp, mm/write_cache_pages.cpp).
//
// Then per-inode writeback, which sits above all of that: dirty inodes on their writeback
// context's lists (fs/inode_dirty.cpp), writeback work and the flusher of each context
// (fs/writeback_flusher.cpp), writing single inodes (fs/inode_writeback.cpp), moving inodes
// between the contexts of memory groups (fs/cgroup_writeback.cpp), and the sync calls
// (fs/sync.cpp).
#pragma once

#include <varnu/atomic.h>
#include <varnu/backing-dev-types.h>
#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct address_space;
struct backing_dev_info;
struct bdi_writeback;
struct filp;
struct inode;
struct page;
struct superblock;
struct wait_queue_head;
struct work_item;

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

// ---- dirty inodes (fs/inode_dirty.cpp) ----

// Adds I_DIRTY_SYNC, I_DIRTY_DATASYNC, I_DIRTY_PAGES and I_DIRTY_TIME bits to the inode's
// state, tells the file system of inode (not page) dirt first, and queues a newly dirty inode
// of a device that writes back on its context's dirty list (the dirty-time list when only its
// times are dirty), arming the flusher when the context was clean. Sleeps only inside the
// file system's dirty_inode.
void __mark_inode_dirty(inode* inode, int flags);
// Takes the inode off its writeback context's lists (eviction).
void inode_io_list_remove(inode* inode);
// Sleeps while writeback of the inode runs (I_SYNC).
void inode_wait_writeback_done(inode* inode);
// The superblock's list of inodes with pages under writeback: a page of the inode starts or
// ends writeback (the page cache, with the page tree locked).
void sb_track_inode_writeback(inode* inode);
void sb_untrack_inode_writeback(inode* inode);
// "dirtytime_expire_seconds" (default 43200): how long only-time dirt may wait; its handler
// also runs the kick of time-dirty inodes at once, which then repeats at the new interval.
extern int dirtytime_expire_interval;
struct sysctl_table;
[[nodiscard]] int dirtytime_seconds_handler(const sysctl_table* table, int write, void __user* buffer,
                                            size_t* lenp, s64* ppos);

// ---- writeback work and the flusher (fs/writeback_flusher.cpp) ----

// The count a submitter of writeback work waits on: its own share of 1 plus one per queued
// item that names it; each finished item drops one and the last wakes `waitq`.
struct wb_done_count {
    atomic_t count;
    wait_queue_head* waitq;
};
// Drops the caller's share and sleeps until every item has finished.
void wb_completion_wait(wb_done_count* done);

// Non-integrity writeback of up to `pages` pages (all dirty ones) of the superblock's inodes,
// waiting until the work has run. The caller holds sb's s_umount.
void writeback_inodes_sb_nr(superblock* sb, unsigned long pages, writeback_cause cause);
void writeback_inodes_sb(superblock* sb, writeback_cause cause);
// The same, only when s_umount can be had without waiting, and skipping busy flushers.
void try_to_writeback_inodes_sb(superblock* sb, writeback_cause cause);
// Integrity writeback of every inode of the superblock, then the wait for every page under
// writeback. The caller holds sb's s_umount.
void sync_inodes_sb(superblock* sb);
// One start-all request on every context with dirty I/O: of every device, of one device.
void wakeup_all_flushers(writeback_cause cause);
void bdi_wakeup_flushers(backing_dev_info* bdi, writeback_cause cause);
// A start-all request on one context, unless one is pending or it has no dirty I/O.
void wb_start_all_writeback(bdi_writeback* wb, writeback_cause cause);
// Runs the context's flusher now (a dirtier found it over its background threshold).
void wb_kick_background_writeback(bdi_writeback* wb);
// Runs the context's flusher now, if the context is registered.
void wb_wake_worker(bdi_writeback* wb);
// The function of a context's delayed work item (bdi_writeback::dwork).
void wb_flush_worker(work_item* work);

// ---- writing single inodes (fs/inode_writeback.cpp) ----

// Writes the inode and all its pages, waiting for them when `sync`: 0 or an error.
[[nodiscard]] int write_inode_now(inode* inode, int sync);
// Writes the inode (its pages as far as the request says, then its metadata) once: 0 or the
// first error.
[[nodiscard]] int sync_inode(inode* inode, writeback_control* wbc);
// Writes only the inode's metadata (waiting for it when `wait`): 0 or a negative error.
[[nodiscard]] int sync_inode_metadata(inode* inode, int wait);

// ---- writeback contexts of memory groups (fs/cgroup_writeback.cpp) ----

// Gives an inode without a context the one it is written under: that of the memory group
// of `page` (or, without a page, of the current task) when control-group writeback applies
// to it, else its device's root context.
void __inode_attach_wb(inode* inode, page* page);
// The same, for an inode that may have its context already.
void inode_attach_wb(inode* inode, page* page);
// Whether the inode's writeback follows the memory groups that dirty it (fs/cgroup_writeback.cpp).
bool inode_cgroup_wb_enabled(const inode* inode);
// Drops the inode's context (at its destruction).
void inode_detach_wb(inode* inode);
// Brackets the writing of an inode that the caller marked I_SYNC under its spin lock:
// attach drops that lock; the byte counts in between decide who owns the inode.
void wbc_attach_and_unlock_inode(writeback_control* wbc, inode* inode);
void wbc_detach_inode(writeback_control* wbc);
// A writer of block I/O adds a page of `bytes` to a write under this request.
void wbc_account_cgroup_owner(writeback_control* wbc, page* page, size_t bytes);
// Queues writeback of up to `pages` pages (0: a quarter more than the group has dirty) of
// the memory group's context on the device: 0, -ENOENT (no such device, group or context)
// or -ENOMEM.
[[nodiscard]] int cgroup_writeback_by_ids(u64 bdi_id, int memcg_id, unsigned long pages, writeback_cause cause,
                                          wb_done_count* done);
// Waits for the context switches of inodes still in flight (superblock shutdown).
void cgroup_writeback_flush_switches();

// ---- the sync calls (fs/sync.cpp) ----

// The file's fsync for [start, end] (only what reading the data back needs when `datasync`):
// 0 or an error, -EINVAL when the file has no fsync.
[[nodiscard]] int vfs_fsync_range(filp* file, s64 start, s64 end, int datasync);
[[nodiscard]] int vfs_fsync(filp* file, int datasync);
// Writes back and waits for the superblock's dirty data and calls its sync_fs, twice (without
// and then with waiting): 0 or the first error. The caller holds sb's s_umount.
[[nodiscard]] int sync_filesystem(superblock* sb);
// The body of sync_file_range for an open file (SYNC_RANGE_* flags, uapi/varnu/fs.h): 0 or
// a negative error.
[[nodiscard]] int file_sync_range(filp* file, s64 offset, s64 nbytes, unsigned flags);

// Writes back every writable file system and open block device and waits for them: the
// body of sync().
void sync_all_filesystems();

// The system calls.
long sync_syscall();
long fsync_syscall(unsigned fd);
long fdatasync_syscall(unsigned fd);
long syncfs_syscall(int fd);
long sync_file_range2_syscall(int fd, unsigned flags, s64 offset, s64 nbytes);

}  // namespace varnu
