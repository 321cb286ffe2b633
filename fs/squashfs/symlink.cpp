// Squashfs symbolic links: the target follows the inode record in the metadata stream and is
// read page by page into the link's page cache.
#include "squashfs.h"

#include <asm/cacheflush.h>
#include <varnu/libfs.h>
#include <varnu/mm_types.h>
#include <varnu/pagemap.h>
#include <varnu/printk.h>
#include <varnu/string.h>

namespace varnu {

// Fills one page of a link's target from the metadata stream. It starts at the position kept in
// the inode, skips the bytes belonging to earlier pages, then copies from one cached metadata
// block after another until the page's share is complete, and clears the rest. Both exits unlock
// the page and return 0; a failure shows only in the page's error flag.
int squashfs_link_readpage(filp*, page* pg)
{
    inode* i = static_cast<address_space*>(pg->mapping)->host;
    superblock* sb = i->i_sb;
    squashfs_sb_info* msblk = squashfs_sb(sb);
    squashfs_inode_private* sq = squashfs_priv(i);
    s64 start = s64(pg->index) << SQUASHFS_PAGE_SHIFT;
    s64 left = i->i_size - start;
    // With 4096-byte pages a 5000-byte target gives 4096 for page 0, 904 for page 1 and, after the
    // clamp below, 0 for page 2.
    int length = left < s64(SQUASHFS_PAGE_SIZE) ? int(left) : int(SQUASHFS_PAGE_SIZE);
    u64 block = sq->first_block;
    int offset = sq->meta_offset;
    int bytes, copied;

    if (length < 0)
        length = 0;
    // Skip what the earlier pages hold.
    if (start) {
        // A null destination only moves block and offset forward.
        bytes = squashfs_read_meta_bytes(sb, nullptr, &block, &offset, int(start));
        if (bytes < 0)
            goto error_out;
    }

    // The offset applies to the first block; later ones are read from their start.
    for (bytes = 0; bytes < length; offset = 0, bytes += copied) {
        squashfs_bcache_entry* entry = squashfs_cache_lookup(sb, msblk->meta_cache, block, 0);
        if (entry->error) {
            squashfs_cache_release(entry);
            goto error_out;
        }
        // A block that holds nothing past the offset would never end the loop.
        if (offset >= entry->length) {
            squashfs_cache_release(entry);
            goto error_out;
        }
        // Mapped after the lookup, which may wait for the device: sleeping is not allowed under an
        // atomic mapping.
        auto* pageaddr = static_cast<u8*>(kmap_atomic(pg));
        copied = squashfs_cache_copy_out(pageaddr + bytes, entry, offset, length - bytes);
        if (copied == length - bytes)
            memset(pageaddr + length, 0, SQUASHFS_PAGE_SIZE - size_t(length));
        else
            block = entry->next_index;
        kunmap_atomic(pageaddr);
        squashfs_cache_release(entry);
    }
    // With no bytes to copy the loop never ran, so its tail clearing did not happen either.
    if (!length) {
        void* pageaddr = kmap_atomic(pg);
        memset(pageaddr, 0, SQUASHFS_PAGE_SIZE);
        kunmap_atomic(pageaddr);
    }
    flush_dcache_page(pg);
    SetPageUptodate(pg);
    unlock_page(pg);
    return 0;

error_out:
    pr_err("SQUASHFS error: Unable to read symlink [%llx:%x]\n",
           static_cast<unsigned long long>(sq->first_block), unsigned(sq->meta_offset));
    SetPageError(pg);
    unlock_page(pg);
    return 0;
}

const inode_operations squashfs_link_inode_ops = {
    .get_link = page_get_link,
};

const address_space_operations squashfs_link_aops = {
    .readpage = squashfs_link_readpage,
};

}  // namespace varnu
