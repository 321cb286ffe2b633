// What the inode cache needs of per-inode writeback, buffer heads and block-device nodes.
//
// PLACEHOLDER until the buffered block I/O subsystem is built (it owns these calls and
// replaces fs/writeback_placeholder.cpp): there are no writeback contexts, no flusher, no
// buffer heads and no block devices, so an inode is never on an I/O list, never under
// writeback, never has buffers and never belongs to a block device.
#pragma once

namespace varnu {

struct backing_dev_info;
struct bdi_writeback;
struct inode;
struct page;
struct work_item;

// Adds the I_DIRTY_* bits to the inode's state; the superblock's dirty_inode operation hears
// of inode (not page) dirt first. Without a flusher the inode is queued nowhere.
void __mark_inode_dirty(inode* inode, int flags);
// Writes the inode now (its superblock's write_inode, `sync` asking it to wait) and clears
// its dirt: 0 or write_inode's error.
int write_inode_now(inode* inode, int sync);
// Takes the inode off its writeback context's lists.
void inode_io_list_remove(inode* inode);
// Waits while writeback of the inode runs.
void inode_wait_writeback_done(inode* inode);
// Detaches the inode from its writeback context.
void inode_detach_wb(inode* inode);
// Buffers associated with the inode's mapping; dropping the clean ones (true: none left).
[[nodiscard]] bool inode_has_metadata_buffers(const inode* inode);
[[nodiscard]] bool inode_drop_clean_buffers(inode* inode);
// Detaches a block-device node from its block device.
void bdev_forget_inode(inode* inode);

// ---- the flusher (stand-in kept by the backing-device code) ----
// Until the flusher is built, a context's flusher is one pass that writes the dirty pages
// (and dirty metadata) of every inode on the context's dirty list, without waiting, and
// runs again later while inodes stay dirty. That is enough for background writeback to
// really clean what the dirty-throttling code waits for.
//
// __mark_inode_dirty above queues an inode on its context's b_dirty list (b_dirty_time for
// only lazily kept times) when its backing device writes back; inode_io_list_remove takes
// it off.

// Attaches the writeback context of the inode's device (its root context) to an inode that
// has none; `page` is the page being dirtied (or null).
void __inode_attach_wb(inode* inode, page* page);
void inode_attach_wb(inode* inode, page* page);
// The flusher function of a context's delayed work (bdi_writeback::dwork).
void wb_flush_worker(work_item* work);
// Runs the context's flusher now, if the context is registered.
void wb_wake_worker(bdi_writeback* wb);
// Starts background writeback of the context.
void wb_kick_background_writeback(bdi_writeback* wb);
// Starts writeback on every registered device.
void wakeup_all_flushers(int reason);
// Starts writeback on one device.
void bdi_wakeup_flushers(backing_dev_info* bdi, int reason);

}  // namespace varnu
