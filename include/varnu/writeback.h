// Writing inodes back: dirtying an inode and writing its metadata and the buffers of its
// mapping.
//
// PLACEHOLDER until per-inode writeback and buffer heads are built: only the calls the simple
// file-system helpers make; those subsystems define them.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct address_space;
struct inode;
struct page;

// Sync modes of a writeback request: start the I/O only, or also wait for every page.
constexpr int WB_SYNC_NONE = 0;
constexpr int WB_SYNC_ALL = 1;

// One writeback request, on its issuer's stack. Ranges are bytes, inclusive at both ends.
struct writeback_control {
    long nr_to_write;   // pages still to write; lowered by each page written
    long pages_skipped;
    s64 range_start;
    s64 range_end;
    int sync_mode;      // WB_SYNC_*
    bool for_kupdate;
    bool for_background;
    bool for_reclaim;
    bool range_cyclic;
};

// Writes the file's dirty data in [start, end] and its metadata (only what reading the data
// back needs when `datasync`), through the file's fsync: 0 or an error (-EINVAL without one).
// (fs/sync_placeholder.cpp)
[[nodiscard]] int vfs_fsync_range(struct filp* file, s64 start, s64 end, int datasync);

// Writes the mapping's dirty pages as the request says (the mapping's writepages, else each
// dirty page through writepage): 0 or the first error.
[[nodiscard]] int do_writepages(address_space* mapping, writeback_control* wbc);
// Waits while the page is under writeback when its backing device needs stable pages.
void wait_for_stable_page(page* page);
// Marks a page as under writeback (tagging it in its mapping); whether it already was.
bool test_set_page_writeback(page* page);
// Ends a page's writeback (untagging it): whether it was under writeback.
bool test_clear_page_writeback(page* page);

// Adds I_DIRTY_* bits to the inode's state and queues it for writeback.
void __mark_inode_dirty(inode* inode, int flags);
// Writes the inode's metadata (waiting for it when `wait`): 0 or a negative error.
[[nodiscard]] int sync_inode_metadata(inode* inode, int wait);
// Writes and waits for the buffers associated with the mapping: 0 or a negative error.
[[nodiscard]] int sync_mapping_buffers(address_space* mapping);

}  // namespace varnu
