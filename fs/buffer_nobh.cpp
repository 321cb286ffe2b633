// Page writes that keep no buffer heads on the page, and growth of files in file systems that
// cannot have holes.
//
// The no-buffer-head write maps the blocks of a page with a temporary list of buffers handed
// from write_begin to write_end through fsdata; only an error or a short copy makes the list
// the page's own buffers. The continuing-expansion write zero-fills everything from the end
// of the data already written up to the write through the mapping's own write pair, so that
// no block of the file is ever left unwritten.
#include <varnu/buffer_head.h>

#include <varnu/address_space.h>
#include <varnu/bio.h>
#include <varnu/bug.h>
#include <varnu/dirty_limits.h>
#include <varnu/errno.h>
#include <varnu/filemap.h>
#include <varnu/inode.h>
#include <varnu/mm_inline.h>
#include <varnu/mpage.h>
#include <varnu/pagemap.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/string.h>
#include <varnu/writeback.h>

namespace varnu {

namespace {

constexpr unsigned AOP_FLAG_CONT_EXPAND = 0x1;

void zero_page_range(page* p, unsigned from, unsigned to)
{
    if (to > from)
        memset(static_cast<char*>(page_address(p)) + from, 0, to - from);
}

void free_bh_list(buffer_head* head)
{
    while (head) {
        buffer_head* next = head->b_next_in_page;
        free_buffer_head(head);
        head = next;
    }
}

// Makes the temporary list the page's buffer ring.
void nobh_attach_to_page(page* p, buffer_head* head)
{
    BUG_ON(!PageLocked(p));
    if (PageDirty(p))
        for (buffer_head* bh = head; bh; bh = bh->b_next_in_page)
            set_buffer_state(bh, BH_DIRTY_BIT);
    attach_page_buffers(p, head);
}

void nobh_end_read(buffer_head* bh, int uptodate)
{
    if (uptodate)
        set_buffer_uptodate(bh);
    else
        clear_buffer_uptodate(bh);
    unlock_buffer(bh);
}

// Zero-fills [from, from + len) of the file through the mapping's write pair.
int zero_through_write_pair(filp* file, address_space* mapping, s64 pos, unsigned len)
{
    page* p = nullptr;
    void* fsdata = nullptr;
    int err = pagecache_write_begin(file, mapping, pos, len, 0, &p, &fsdata);
    if (err)
        return err;
    unsigned from = unsigned(pos & (PAGE_SIZE - 1));
    zero_page_range(p, from, from + len);
    err = pagecache_write_end(file, mapping, pos, len, len, p, fsdata);
    if (err < 0)
        return err;
    BUG_ON(unsigned(err) != len);
    return 0;
}

}  // namespace

int cont_write_begin(filp* file, address_space* mapping, s64 pos, unsigned len, unsigned flags,
                     page** pagep, void** fsdata, get_block_t get_block, s64* bytes)
{
    inode* ino = mapping->host;
    const s64 blocksize = s64(1) << ino->i_blkbits;
    const s64 blockmask = blocksize - 1;
    u32 index = u32(pos >> PAGE_SHIFT);
    unsigned offset = unsigned(pos & (PAGE_SIZE - 1));
    unsigned zerofrom = 0;

    // Whole pages before the page of the write.
    while (index > u32(*bytes >> PAGE_SHIFT)) {
        s64 curpos = *bytes;
        zerofrom = unsigned(curpos & (PAGE_SIZE - 1));
        if (zerofrom & blockmask) {
            *bytes |= blockmask;
            (*bytes)++;
        }
        unsigned len_zero = PAGE_SIZE - zerofrom;
        int err = zero_through_write_pair(file, mapping, curpos, len_zero);
        if (err)
            return err;
        balance_dirty_pages_ratelimited(mapping);
        if (fatal_signal_pending(current))
            return -EINTR;
    }

    // The page of the write, from the old end up to the write.
    if (index == u32(*bytes >> PAGE_SHIFT)) {
        zerofrom = unsigned(*bytes & (PAGE_SIZE - 1));
        if (offset > zerofrom) {
            s64 curpos = *bytes;
            if (zerofrom & blockmask) {
                *bytes |= blockmask;
                (*bytes)++;
            }
            int err = zero_through_write_pair(file, mapping, curpos, offset - zerofrom);
            if (err)
                return err;
        }
    }
    if (pos + len > *bytes && (*bytes & (PAGE_SIZE - 1)) & blockmask) {
        *bytes |= blockmask;
        (*bytes)++;
    }
    (void)fsdata;
    return block_write_begin(mapping, pos, len, flags, pagep, get_block);
}

int generic_cont_expand_simple(inode* ino, s64 size)
{
    int err = inode_newsize_ok(ino, size);
    if (err)
        return err;
    address_space* mapping = ino->i_mapping;
    page* p = nullptr;
    void* fsdata = nullptr;
    err = pagecache_write_begin(nullptr, mapping, size, 0, AOP_FLAG_CONT_EXPAND, &p, &fsdata);
    if (err)
        return err;
    err = pagecache_write_end(nullptr, mapping, size, 0, 0, p, fsdata);
    BUG_ON(err > 0);
    return err;
}

int nobh_write_begin(address_space* mapping, s64 pos, unsigned len, unsigned flags, page** pagep,
                     void** fsdata, get_block_t get_block)
{
    inode* ino = mapping->host;
    const unsigned blkbits = ino->i_blkbits;
    const unsigned blocksize = 1u << blkbits;
    unsigned from = unsigned(pos & (PAGE_SIZE - 1));
    unsigned to = from + len;
    page* p = grab_cache_page_write_begin(mapping, u32(pos >> PAGE_SHIFT), flags);
    if (!p)
        return -ENOMEM;
    *pagep = p;
    *fsdata = nullptr;

    if (page_has_buffers(p)) {
        int ret = block_prepare_range(p, pos, len, get_block, nullptr);
        if (ret) {
            unlock_page(p);
            put_page(p);
            *pagep = nullptr;
        }
        return ret;
    }
    if (PageMappedToDisk(p))
        return 0;

    buffer_head* head = alloc_page_buffers(p, blocksize, false);
    if (!head) {
        unlock_page(p);
        put_page(p);
        *pagep = nullptr;
        return -ENOMEM;
    }

    u64 block = u64(p->index) << (PAGE_SHIFT - blkbits);
    bool is_mapped_to_disk = true;
    buffer_head* reads[PAGE_SIZE / 512];
    unsigned nr_reads = 0;
    int ret = 0;
    unsigned block_start = 0;
    for (buffer_head* bh = head; bh; bh = bh->b_next_in_page, block++, block_start += blocksize) {
        unsigned block_end = block_start + blocksize;
        bh->b_state = 0;
        int create = block_start < to;
        ret = get_block(ino, block, bh, create);
        if (ret)
            goto failed;
        if (!buffer_mapped(bh))
            is_mapped_to_disk = false;
        if (buffer_new(bh))
            clean_bdev_aliases(bh->b_device, bh->b_blocknr, 1);
        if (PageUptodate(p)) {
            set_buffer_uptodate(bh);
            continue;
        }
        if (buffer_new(bh) || !buffer_mapped(bh)) {
            if (block_start < from)
                zero_page_range(p, block_start, from < block_end ? from : block_end);
            if (to < block_end)
                zero_page_range(p, to > block_start ? to : block_start, block_end);
            continue;
        }
        if (buffer_uptodate(bh))
            continue;
        if (block_start < from || block_end > to) {
            lock_buffer(bh);
            bh->b_io_done = nobh_end_read;
            submit_bh(BIO_OP_READ, 0, bh);
            reads[nr_reads++] = bh;
        }
    }
    if (nr_reads) {
        // Only the buffers read here must have come back valid: a block the write covers
        // whole was never read and need not be.
        for (unsigned i = 0; i < nr_reads; i++) {
            wait_on_buffer(reads[i]);
            if (!buffer_uptodate(reads[i]))
                ret = -EIO;
        }
        if (ret)
            goto failed;
    }
    if (is_mapped_to_disk)
        page_flag_set(p, PG_mappedtodisk);
    *fsdata = head;
    return 0;

failed:
    // The buffers stay with the page: the new ones in the range are zeroed and dirtied, so
    // that what was allocated holds no stale disk data.
    nobh_attach_to_page(p, head);
    page_zero_new_buffers(p, from, to);
    unlock_page(p);
    put_page(p);
    *pagep = nullptr;
    return ret;
}

int nobh_write_end(filp* file, address_space* mapping, s64 pos, unsigned len, unsigned copied,
                   page* p, void* fsdata)
{
    inode* ino = mapping->host;
    auto* head = static_cast<buffer_head*>(fsdata);
    BUG_ON(head && page_has_buffers(p));
    if (copied < len && head) {
        nobh_attach_to_page(p, head);
        head = nullptr;
    }
    if (page_has_buffers(p))
        return generic_write_end(file, mapping, pos, len, copied, p, nullptr);

    SetPageUptodate(p);
    (void)set_page_dirty(p);
    if (pos + copied > i_size_read(ino)) {
        i_size_write(ino, pos + copied);
        __mark_inode_dirty(ino, int(I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_PAGES));
    }
    unlock_page(p);
    put_page(p);
    free_bh_list(head);
    return int(copied);
}

int nobh_writepage(page* p, get_block_t get_block, writeback_control* wbc)
{
    inode* ino = page_mapping(p)->host;
    s64 size = i_size_read(ino);
    u32 end_index = u32(size >> PAGE_SHIFT);
    if (p->index >= end_index) {
        unsigned offset = unsigned(size & (PAGE_SIZE - 1));
        if (p->index >= end_index + 1 || !offset) {
            unlock_page(p);
            return 0;
        }
        zero_page_range(p, offset, PAGE_SIZE);
    }
    int ret = mpage_writepage(p, get_block, wbc);
    if (ret == -EAGAIN)
        ret = __block_write_full_page(ino, p, get_block, wbc, end_buffer_async_write);
    return ret;
}

int nobh_truncate_page(address_space* mapping, s64 from, get_block_t get_block)
{
    inode* ino = mapping->host;
    const unsigned blkbits = ino->i_blkbits;
    const unsigned blocksize = 1u << blkbits;
    unsigned offset = unsigned(from & (PAGE_SIZE - 1));
    unsigned length = offset & (blocksize - 1);
    if (!length)
        return 0;
    length = blocksize - length;
    u32 index = u32(from >> PAGE_SHIFT);
    u64 iblock = u64(from >> blkbits);
    page* p = pagecache_get_page(mapping, index, FGP_LOCK | FGP_ACCESSED | FGP_CREAT,
                                 mapping_gfp_mask(mapping));
    if (!p)
        return -ENOMEM;
    int err = 0;
    if (page_has_buffers(p))
        goto has_buffers;
    {
        buffer_head map_bh = {};
        map_bh.b_size = blocksize;
        err = get_block(ino, iblock, &map_bh, 0);
        if (err || !buffer_mapped(&map_bh))
            goto unlock;  // an error, or a hole with nothing to zero
    }
    if (!PageUptodate(p)) {
        err = mapping->a_ops->readpage(nullptr, p);
        if (err) {
            put_page(p);
            return err;
        }
        lock_page(p);
        if (!PageUptodate(p)) {
            err = -EIO;
            goto unlock;
        }
        if (page_has_buffers(p))
            goto has_buffers;
    }
    zero_page_range(p, offset, offset + length);
    (void)set_page_dirty(p);
    err = 0;
unlock:
    unlock_page(p);
    put_page(p);
    return err;

has_buffers:
    unlock_page(p);
    put_page(p);
    return block_truncate_page(mapping, from, get_block);
}

}  // namespace varnu
