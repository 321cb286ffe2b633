// The buffer record of buffered block I/O, as far as a block mapper fills it.
//
// PLACEHOLDER until buffered block I/O is built (it owns the record and its page lists): only
// the fields a block mapper sets when it maps a file block.
#pragma once

#include <stddef.h>

#include <varnu/types.h>

namespace varnu {

// b_state bits.
constexpr unsigned long BH_MAPPED = 0x20;  // b_blocknr holds the device block

struct buffer_head {
    unsigned long b_state;  // BH_*
    u64 b_blocknr;          // first device block of the mapping
    size_t b_size;          // bytes mapped; asked for on entry, what was mapped on return
};

struct address_space;
struct inode;
struct page;
// The page cache's calls on a page's buffers. No page carries buffers yet: freeing them
// succeeds only for a page without private data (whatever else set it owns the data), and
// invalidating a range of them has nothing to do (fs/buffer_placeholder.cpp).
[[nodiscard]] bool try_to_free_buffers(page* p);
void block_invalidatepage(page* p, unsigned offset, unsigned length);
// The buffers associated with an inode's mapping (none yet): whether it has any, dropping
// the clean ones (true: none left), and writing and waiting for them (0).
[[nodiscard]] bool inode_has_metadata_buffers(const inode* inode);
[[nodiscard]] bool inode_drop_clean_buffers(inode* inode);
[[nodiscard]] int sync_mapping_buffers(address_space* mapping);

inline bool buffer_mapped(const buffer_head* bh) { return bh->b_state & BH_MAPPED; }

}  // namespace varnu
