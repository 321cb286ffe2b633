// What the inode cache needs of per-inode writeback, buffer heads and block-device nodes.
//
// PLACEHOLDER until the buffered block I/O subsystem is built (it owns these calls and
// replaces fs/writeback_placeholder.cpp): there are no writeback contexts, no flusher, no
// buffer heads and no block devices, so an inode is never on an I/O list, never under
// writeback, never has buffers and never belongs to a block device.
#pragma once

namespace varnu {

struct file_operations;
struct inode;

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
// The file operations of block-device nodes.
extern const file_operations def_blk_fops;

}  // namespace varnu
