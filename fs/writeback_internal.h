// Per-inode writeback: what its files share among themselves (fs/inode_dirty.cpp, fs/writeback_flusher.cpp,
// fs/inode_writeback.cpp, fs/cgroup_writeback.cpp, fs/sync.cpp) beyond include/varnu/writeback.h.
//
// Lock order: a context's work lock (bottom halves off) stands alone; a context's list lock is
// taken before an inode's spin lock, and an inode's context pointer changes only under both
// (so inode_lock_wb_list retries); the superblock's s_inodes_wb_lock disables interrupts,
// because writeback ends in interrupt context. On this one processor the spin locks only keep
// preemption off, but every sleep still happens with none of them held.
//
// An inode of a device that writes back is on at most one list of the context its i_wb names:
// b_dirty (newest at the head, ordered by dirtied_when), b_io (the current pass; the next
// inode to write at the tail), b_more_io (another turn in the same pass) or b_dirty_time (only
// its times are dirty). WBS_DIRTY_IO is set exactly while one of the first three is not empty,
// and then the context's bandwidth is part of its device's tot_write_bandwidth.
#pragma once

#include <varnu/backing-dev.h>
#include <varnu/inode.h>
#include <varnu/list.h>
#include <varnu/writeback.h>

namespace varnu {

// The page count of work without a limit.
constexpr long WB_PAGES_ALL = 0x7fffffff;
// The smallest chunk of one inode in a non-integrity pass (4 MiB), and its rounding.
constexpr long WB_MIN_CHUNK_PAGES = 1024;

// ---- inode lists (fs/inode_dirty.cpp) ----

// Moves the inode to the head of one of wb's lists: true when that made the context newly
// dirty. wb's list lock and the inode's spin lock are held.
bool wb_io_list_move(inode* inode, bdi_writeback* wb, list_head* list);
void wb_mark_has_dirty_io(bdi_writeback* wb);
void wb_clear_has_dirty_io(bdi_writeback* wb);
// The requeue steps of a pass (same locks): back to the head of b_dirty (keeping the list's
// order: an old inode is made newest), to b_more_io, or off the lists.
void inode_requeue_dirty(inode* inode, bdi_writeback* wb);
void inode_requeue_more_io(inode* inode, bdi_writeback* wb);
void inode_io_list_unlink(inode* inode, bdi_writeback* wb);
// Moves the inodes of `from` dirtied at or before `before` (oldest first) to the head of `to`,
// grouped by superblock: how many.
int io_list_move_expired(list_head* from, list_head* to, unsigned long before);
struct wb_work_item;
// Fills b_io for a pass of `work` (which is empty): b_more_io first, then expired dirty
// inodes, then expired time-dirty ones. wb's list lock is held.
void wb_refill_io_list(bdi_writeback* wb, const wb_work_item* work, unsigned long before);
// Called with the inode's spin lock held: its current context with the list lock held and
// the inode's lock dropped.
bdi_writeback* inode_lock_wb_list(inode* inode);
// With the inode's spin lock held: sleeps until I_SYNC is clear, dropping the lock around
// each sleep.
void inode_wait_sync_clear(inode* inode);
// With the inode's spin lock held: drops it and sleeps once if I_SYNC was set; the caller
// looks at its lists again afterwards.
void inode_sleep_while_syncing(inode* inode);
// Start-up: the kick of time-dirty inodes and its setting (a device initcall).
int start_dirtytime_writeback();

// ---- work and the flusher (fs/writeback_flusher.cpp) ----

// One writeback request, queued on a context's work list.
struct wb_work_item {
    long pages;           // still to write, lowered as pages are written; WB_PAGES_ALL: no limit
    superblock* sb;       // only this superblock's inodes; null: all
    int sync_mode;        // WB_SYNC_NONE or WB_SYNC_ALL
    bool tagged_pages : 1;
    bool for_kupdate : 1;
    bool range_cyclic : 1;
    bool for_background : 1;
    bool for_sync : 1;
    bool auto_free : 1;   // allocated: freed when it finishes; else on its submitter's stack
    writeback_cause cause;
    list_head link;       // in the context's work_list
    wb_done_count* done;  // counted down when it finishes; null when nobody waits
};

void wb_queue_work_item(bdi_writeback* wb, wb_work_item* work);
void wb_finish_work(bdi_writeback* wb, wb_work_item* work);
// The share of `pages` for a context of `bandwidth` pages a second.
long wb_split_pages(backing_dev_info* bdi, unsigned long bandwidth, long pages);
// Queues a copy of `base`, with its share of the pages, on every context of the device that
// has something to write; the copies carry base's completion.
void wb_split_work(backing_dev_info* bdi, const wb_work_item* base, bool skip_if_busy);
void sb_write_some_inodes(superblock* sb, unsigned long pages, writeback_cause cause, bool skip_if_busy);
// One pass of `work` over wb's lists: the pages written.
long wb_run_pass(bdi_writeback* wb, wb_work_item* work);
// The dirty pages that whole-system work is sized by.
long wb_dirty_page_count();

// ---- writing inodes (fs/inode_writeback.cpp) ----

// Write the inodes of sb (or of every superblock met) from wb's b_io; pages written plus
// inodes left clean. wb's list lock is held (and sb's s_umount for the first).
long wb_write_sb_inodes(superblock* sb, bdi_writeback* wb, wb_work_item* work);
long wb_write_io_list(bdi_writeback* wb, wb_work_item* work);
// Writes the pages and then the metadata of an inode the caller marked I_SYNC: 0 or the
// first error.
int inode_write_pages_and_meta(inode* inode, writeback_control* wbc);
// The pages one inode may write in one turn of a pass.
long wb_chunk_pages(const bdi_writeback* wb, const wb_work_item* work);
// After a turn of the inode in a pass: where it goes now (list lock and inode lock held).
void inode_requeue_after_write(inode* inode, bdi_writeback* wb, const writeback_control* wbc);
// Clears I_SYNC and wakes its waiters (inode lock held).
void inode_sync_done(inode* inode);

// ---- control-group writeback (fs/cgroup_writeback.cpp) ----

// Start-up: the "inode_switch_wbs" workqueue (an fs initcall): 0 or -ENOMEM.
int cgroup_writeback_init();

}  // namespace varnu
