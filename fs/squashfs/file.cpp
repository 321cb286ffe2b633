// Squashfs file data: a data block's position and size word found through the file's block
// list (sped up for large files by the mount's block-list index slots), whole blocks
// decompressed into every page-cache page they cover, sparse blocks as zeros, and a file's
// tail taken from its fragment block.
//
// meta_index_mutex guards the slot table, the round-robin cursor and each slot's locked flag;
// a slot is grown with the mutex dropped but the slot locked.
#include "squashfs.h"

#include <asm/cacheflush.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/mm_types.h>
#include <varnu/pagemap.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

constexpr int SQUASHFS_META_ENTRIES = 127;
constexpr int SQUASHFS_META_SLOTS = 8;
constexpr int SQUASHFS_META_INDEXES = int(SQUASHFS_METADATA_SIZE / 4);  // 2048 words per entry

struct meta_index_entry {
    u64 data_block;
    u32 index_block;
    u16 offset;
    u16 pad;
};

struct meta_index {
    u32 inode_number;
    int offset;
    u16 entries;
    u16 skip;
    u16 locked;
    u16 pad;
    meta_index_entry entry[SQUASHFS_META_ENTRIES];
};

namespace {

// A slot of this inode, not locked, whose first index is in [offset, index]: the one with the
// greatest first index (the later slot among equal ones), locked for the caller.
meta_index* locate_meta_index(inode* i, int offset, int index)
{
    squashfs_sb_info* msblk = squashfs_sb(i->i_sb);
    meta_index* meta = nullptr;
    mutex_guard g(&msblk->meta_index_mutex);
    if (!msblk->meta_index)
        return nullptr;
    for (int n = 0; n < SQUASHFS_META_SLOTS; n++) {
        meta_index* slot = &msblk->meta_index[n];
        if (slot->inode_number == i->i_ino && slot->offset >= offset && slot->offset <= index &&
            slot->locked == 0) {
            offset = slot->offset;
            meta = slot;
        }
    }
    if (meta)
        meta->locked = 1;
    return meta;
}

meta_index* empty_meta_index(inode* i, int offset, int skip)
{
    squashfs_sb_info* msblk = squashfs_sb(i->i_sb);
    mutex_guard g(&msblk->meta_index_mutex);
    if (!msblk->meta_index) {
        // Slots are allocated on the first read of a file large enough to need them.
        msblk->meta_index = static_cast<meta_index*>(
            kcalloc(SQUASHFS_META_SLOTS, sizeof(meta_index), GFP_KERNEL));
        if (!msblk->meta_index) {
            pr_err("SQUASHFS error: Failed to allocate meta_index\n");
            return nullptr;
        }
        msblk->meta_index_next = 0;
    }
    int n;
    for (n = SQUASHFS_META_SLOTS; n && msblk->meta_index[msblk->meta_index_next].locked; n--)
        msblk->meta_index_next = (msblk->meta_index_next + 1) % SQUASHFS_META_SLOTS;
    if (n == 0)
        return nullptr;
    meta_index* meta = &msblk->meta_index[msblk->meta_index_next];
    msblk->meta_index_next = (msblk->meta_index_next + 1) % SQUASHFS_META_SLOTS;
    meta->inode_number = i->i_ino;
    meta->offset = offset;
    meta->skip = u16(skip);
    meta->entries = 0;
    meta->locked = 1;
    return meta;
}

void release_meta_index(inode* i, meta_index* meta)
{
    squashfs_sb_info* msblk = squashfs_sb(i->i_sb);
    mutex_guard g(&msblk->meta_index_mutex);
    meta->locked = 0;
}

}  // namespace

// The sum of the stored lengths of the next n block-list words.
s64 read_indexes(superblock* sb, int n, u64* start_block, int* offset)
{
    s64 block = 0;
    auto* blist = static_cast<u32*>(kmalloc(SQUASHFS_PAGE_SIZE, GFP_KERNEL));
    if (!blist) {
        pr_err("SQUASHFS error: read_indexes: Failed to allocate block_list\n");
        return -ENOMEM;
    }
    while (n) {
        int blocks = n < int(SQUASHFS_PAGE_SIZE / 4) ? n : int(SQUASHFS_PAGE_SIZE / 4);
        int err = squashfs_read_meta_bytes(sb, blist, start_block, offset, blocks * 4);
        if (err < 0) {
            pr_err("SQUASHFS error: read_indexes: reading block [%llx:%x]\n",
                   static_cast<unsigned long long>(*start_block), unsigned(*offset));
            kfree(blist);
            return err;
        }
        for (int k = 0; k < blocks; k++) {
            u32 size = get_unaligned_le32(&blist[k]);
            if (size & SQUASHFS_SIZE_WORD_BAD) {
                kfree(blist);
                return -EIO;
            }
            block += size & ~u32(SQUASHFS_COMPRESSED_BIT_BLOCK);
        }
        n -= blocks;
    }
    kfree(blist);
    return block;
}

namespace {

// The skip factor: block-list words per slot entry in units of 2048, so that 127 entries
// reach the end of any file of at most 2^32 bytes.
int calculate_skip(u64 blocks)
{
    u64 skip = blocks / (u64(SQUASHFS_META_ENTRIES + 1) * SQUASHFS_META_INDEXES) + 1;
    return skip < 7 ? int(skip) : 7;
}

// Goes as far towards block index `index` as the slots reach, growing one for this file: the
// block index reached (a multiple of 2048 × skip), with the block-list position and the data
// position there.
int fill_meta_index(inode* i, int index, u64* index_block, int* index_offset, u64* data_block)
{
    squashfs_sb_info* msblk = squashfs_sb(i->i_sb);
    squashfs_inode_private* sq = squashfs_priv(i);
    int skip = calculate_skip(u64(i->i_size) >> msblk->data_block_shift);
    int offset = 0;
    meta_index* meta;
    meta_index_entry* me;
    u64 cur_index_block = sq->blocklist_pos;
    int cur_offset = sq->meta_offset;
    u64 cur_data_block = sq->first_block;
    int err = 0;

    index /= SQUASHFS_META_INDEXES * skip;
    while (offset < index) {
        meta = locate_meta_index(i, offset + 1, index);
        if (!meta) {
            meta = empty_meta_index(i, offset + 1, skip);
            if (!meta)
                goto all_done;
        } else {
            offset = index < meta->offset + meta->entries ? index : meta->offset + meta->entries - 1;
            me = &meta->entry[offset - meta->offset];
            cur_index_block = me->index_block + msblk->inode_area_pos;
            cur_offset = me->offset;
            cur_data_block = me->data_block;
        }

        for (int k = meta->offset + meta->entries;
             k <= index && k < meta->offset + SQUASHFS_META_ENTRIES; k++) {
            int blocks = skip * SQUASHFS_META_INDEXES;
            s64 res = read_indexes(i->i_sb, blocks, &cur_index_block, &cur_offset);
            if (res < 0) {
                if (meta->entries == 0)
                    // Nothing valid in the slot: it must not be found again.
                    meta->inode_number = 0;
                err = int(res);
                release_meta_index(i, meta);
                return err;
            }
            cur_data_block += u64(res);
            me = &meta->entry[k - meta->offset];
            me->data_block = cur_data_block;
            me->index_block = u32(cur_index_block - msblk->inode_area_pos);
            me->offset = u16(cur_offset);
            meta->entries++;
            offset++;
        }
        release_meta_index(i, meta);
    }

all_done:
    *index_block = cur_index_block;
    *index_offset = cur_offset;
    *data_block = cur_data_block;
    return offset * SQUASHFS_META_INDEXES * skip;
}

// The position and size word of block `index` of the file.
int read_blocklist(inode* i, int index, u64* block)
{
    u64 start;
    int offset;
    u32 size;
    u8 word[4];
    int res = fill_meta_index(i, index, &start, &offset, block);
    if (res < 0)
        return res;
    // The last stretch, word by word from where the index left off.
    if (res < index) {
        s64 blks = read_indexes(i->i_sb, index - res, &start, &offset);
        if (blks < 0)
            return int(blks);
        *block += u64(blks);
    }
    res = squashfs_read_meta_bytes(i->i_sb, word, &start, &offset, 4);
    if (res < 0)
        return res;
    size = get_unaligned_le32(word);
    if (size & SQUASHFS_SIZE_WORD_BAD)
        return -EIO;
    return int(size);
}

page* grab_nowait(address_space* mapping, u32 index)
{
    return pagecache_get_page(mapping, index, FGP_LOCK | FGP_CREAT | FGP_NOWAIT | FGP_NOFS,
                              mapping_gfp_mask(mapping));
}

}  // namespace

void squashfs_page_from_cache(page* pg, squashfs_bcache_entry* entry, int offset, int avail)
{
    auto* pageaddr = static_cast<u8*>(kmap_atomic(pg));
    int copied = entry ? squashfs_cache_copy_out(pageaddr, entry, offset, avail) : 0;
    memset(pageaddr + copied, 0, SQUASHFS_PAGE_SIZE - size_t(copied));
    kunmap_atomic(pageaddr);
    flush_dcache_page(pg);
    if (copied == avail)
        SetPageUptodate(pg);
    else
        SetPageError(pg);
}

void squashfs_pages_from_cache(page* pg, squashfs_bcache_entry* entry, int bytes, int offset)
{
    inode* i = static_cast<address_space*>(pg->mapping)->host;
    squashfs_sb_info* msblk = squashfs_sb(i->i_sb);
    int mask = (1 << (msblk->data_block_shift - SQUASHFS_PAGE_SHIFT)) - 1;
    u32 start_index = u32(pg->index) & ~u32(mask);
    u32 end_index = start_index | u32(mask);

    for (u32 n = start_index; n <= end_index && bytes > 0;
         n++, bytes -= int(SQUASHFS_PAGE_SIZE), offset += int(SQUASHFS_PAGE_SIZE)) {
        int avail = entry ? (bytes < int(SQUASHFS_PAGE_SIZE) ? bytes : int(SQUASHFS_PAGE_SIZE)) : 0;
        page* push = n == pg->index ? pg : grab_nowait(i->i_mapping, n);
        if (!push)
            continue;
        if (!PageUptodate(push))
            squashfs_page_from_cache(push, entry, offset, avail);
        unlock_page(push);
        if (push != pg)
            put_page(push);
    }
}

int squashfs_read_block_to_pages(page* target, u64 block, int bsize, int expected)
{
    inode* i = static_cast<address_space*>(target->mapping)->host;
    squashfs_sb_info* msblk = squashfs_sb(i->i_sb);
    int pages_per_block = 1 << (msblk->data_block_shift - SQUASHFS_PAGE_SHIFT);
    int mask = pages_per_block - 1;
    u32 first = u32(target->index) & ~u32(mask);
    u32 last = first + u32(mask);
    u32 file_end = u32((i->i_size - 1) >> SQUASHFS_PAGE_SHIFT);
    if (last > file_end)
        last = file_end;
    int count = int(last - first) + 1;
    int missing = 0, res;
    squashfs_output* out;

    auto** pages = static_cast<page**>(kcalloc(size_t(count), sizeof(page*), GFP_KERNEL));
    if (!pages)
        return -ENOMEM;
    for (int n = 0; n < count; n++) {
        u32 index = first + u32(n);
        if (index == target->index) {
            pages[n] = target;
            continue;
        }
        pages[n] = grab_nowait(i->i_mapping, index);
        if (!pages[n]) {
            missing++;
            continue;
        }
        if (PageUptodate(pages[n])) {
            unlock_page(pages[n]);
            put_page(pages[n]);
            pages[n] = nullptr;
            missing++;
        }
    }

    if (missing) {
        // Some pages are held elsewhere: the block goes through the "data" cache.
        squashfs_bcache_entry* entry = squashfs_fetch_data_block(i->i_sb, block, bsize);
        if (entry->error) {
            pr_err("SQUASHFS error: Unable to read page, block %llx, size %x\n",
                   static_cast<unsigned long long>(block), unsigned(bsize));
            res = entry->error;
            squashfs_cache_release(entry);
            goto mark_errored;
        }
        for (int n = 0; n < count && expected > 0; n++, expected -= int(SQUASHFS_PAGE_SIZE)) {
            if (!pages[n])
                continue;
            int avail = expected < int(SQUASHFS_PAGE_SIZE) ? expected : int(SQUASHFS_PAGE_SIZE);
            squashfs_page_from_cache(pages[n], entry, n * int(SQUASHFS_PAGE_SIZE), avail);
            unlock_page(pages[n]);
            if (pages[n] != target)
                put_page(pages[n]);
            pages[n] = nullptr;
        }
        // Pages past the expected bytes (none in a well-formed image) are let go unfilled.
        for (int n = 0; n < count; n++) {
            if (pages[n] && pages[n] != target) {
                unlock_page(pages[n]);
                put_page(pages[n]);
            } else if (pages[n] == target) {
                squashfs_page_from_cache(target, entry, n * int(SQUASHFS_PAGE_SIZE), 0);
                unlock_page(target);
            }
        }
        squashfs_cache_release(entry);
        kfree(pages);
        return 0;
    }

    out = squashfs_output_over_pages(pages, count, 0);
    if (!out) {
        res = -ENOMEM;
        goto mark_errored;
    }
    res = squashfs_read_data(i->i_sb, block, bsize, nullptr, out);
    squashfs_output_free(out);
    if (res >= 0 && res != expected)
        res = -EIO;
    if (res < 0)
        goto mark_errored;

    if (res % int(SQUASHFS_PAGE_SIZE)) {
        page* lastp = pages[count - 1];
        auto* addr = static_cast<u8*>(kmap_atomic(lastp));
        int from = res % int(SQUASHFS_PAGE_SIZE);
        memset(addr + from, 0, SQUASHFS_PAGE_SIZE - size_t(from));
        kunmap_atomic(addr);
    }
    for (int n = 0; n < count; n++) {
        flush_dcache_page(pages[n]);
        SetPageUptodate(pages[n]);
        unlock_page(pages[n]);
        if (pages[n] != target)
            put_page(pages[n]);
    }
    kfree(pages);
    return 0;

mark_errored:
    // The other pages are given up errored; the target is left to the caller.
    for (int n = 0; n < count; n++) {
        if (!pages[n] || pages[n] == target)
            continue;
        flush_dcache_page(pages[n]);
        SetPageError(pages[n]);
        unlock_page(pages[n]);
        put_page(pages[n]);
    }
    kfree(pages);
    return res;
}

int squashfs_file_readpage(filp*, page* pg)
{
    inode* i = static_cast<address_space*>(pg->mapping)->host;
    squashfs_sb_info* msblk = squashfs_sb(i->i_sb);
    squashfs_inode_private* sq = squashfs_priv(i);
    int index = int(pg->index >> (msblk->data_block_shift - SQUASHFS_PAGE_SHIFT));
    int file_end = int(i->i_size >> msblk->data_block_shift);
    int expected = index == file_end ? int(i->i_size & (msblk->data_block_bytes - 1))
                                     : int(msblk->data_block_bytes);
    int res = 0;

    if (pg->index >= ((u64(i->i_size) + SQUASHFS_PAGE_SIZE - 1) >> SQUASHFS_PAGE_SHIFT))
        goto out;

    if (index < file_end || sq->frag_block_pos == SQUASHFS_INVALID_BLK) {
        u64 block = 0;
        res = read_blocklist(i, index, &block);
        if (res < 0)
            goto error_out;
        if (res == 0)
            squashfs_pages_from_cache(pg, nullptr, expected, 0);
        else
            res = squashfs_read_block_to_pages(pg, block, res, expected);
    } else {
        squashfs_bcache_entry* entry =
            squashfs_fetch_fragment_block(i->i_sb, sq->frag_block_pos, sq->frag_size_word);
        res = entry->error;
        // The tail offset comes from the inode record: only now, with the block's length
        // known, can it be held against the block.
        if (!res && (sq->frag_offset < 0 || s64(sq->frag_offset) + expected > entry->length))
            res = -EIO;
        if (res)
            pr_err("SQUASHFS error: Unable to read page, block %llx, size %x\n",
                   static_cast<unsigned long long>(sq->frag_block_pos), unsigned(sq->frag_size_word));
        else
            squashfs_pages_from_cache(pg, entry, expected, sq->frag_offset);
        squashfs_cache_release(entry);
    }
    if (!res)
        return 0;

error_out:
    SetPageError(pg);
out:
    {
        void* pageaddr = kmap_atomic(pg);
        memset(pageaddr, 0, SQUASHFS_PAGE_SIZE);
        kunmap_atomic(pageaddr);
    }
    flush_dcache_page(pg);
    if (!PageError(pg))
        SetPageUptodate(pg);
    unlock_page(pg);
    return 0;
}

const address_space_operations squashfs_file_aops = {
    .readpage = squashfs_file_readpage,
};

}  // namespace varnu
