// Writing inodes back: dirtying an inode and writing its metadata and the buffers of its
// mapping.
//
// PLACEHOLDER until per-inode writeback and buffer heads are built: only the calls the simple
// file-system helpers make; those subsystems define them.
#pragma once

namespace varnu {

struct address_space;
struct inode;

// Adds I_DIRTY_* bits to the inode's state and queues it for writeback.
void __mark_inode_dirty(inode* inode, int flags);
// Writes the inode's metadata (waiting for it when `wait`): 0 or a negative error.
[[nodiscard]] int sync_inode_metadata(inode* inode, int wait);
// Writes and waits for the buffers associated with the mapping: 0 or a negative error.
[[nodiscard]] int sync_mapping_buffers(address_space* mapping);

}  // namespace varnu
