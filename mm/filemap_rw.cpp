// The generic read and write paths of files whose data lives in the page cache: the read loop
// with its readahead triggers, uncached reads and writes with their fall-back to the cache, the
// buffered write loop through the file system's write_begin / write_end, and reading one page
// into the cache for kernel users.
#include <varnu/filemap.h>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/stat.h>
#include <varnu/address_space.h>
#include <varnu/backing-dev.h>
#include <varnu/dirty_limits.h>
#include <asm/cacheflush.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_inline.h>
#include <varnu/pagemap.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/super.h>
#include <varnu/swap.h>
#include <varnu/iov_iter.h>
#include <varnu/writeback.h>

#include <varnu/mm.h>
#include <varnu/mm_types.h>
#include <varnu/page-flags.h>
#include <varnu/mm_unmap.h>
#include <varnu/rmap.h>
#include <varnu/printk.h>
#include <varnu/rwsem.h>
#include <varnu/vmstat.h>
#include <asm/pgtable.h>
#include <varnu/mlock.h>

namespace varnu {

namespace {

constexpr unsigned RW_PAGE_SHIFT = 12;
constexpr size_t RW_PAGE_SIZE = 4096;
constexpr size_t RW_PAGE_MASK = RW_PAGE_SIZE - 1;
// Page indexes are 32-bit and the last one (all ones) means "to the end" to the range
// walkers: no byte of the cache lies at or beyond page 0xffffffff, whatever size a file
// system claims its files may reach.
constexpr s64 PAGECACHE_BYTES_LIMIT = s64(0xffffffffll) << 12;

s64 max_cached_bytes(const inode* ino)
{
    s64 m = ino->i_sb->s_maxbytes;
    return m < PAGECACHE_BYTES_LIMIT ? m : PAGECACHE_BYTES_LIMIT;
}

inode* mapping_inode(const filp* file) { return file->f_mapping->host; }

bool mapping_writably_mapped(address_space* mapping)
{
    return atomic_read(&mapping->i_mmap_writable) > 0;
}

void file_accessed(filp* file)
{
    if (!(file->f_flags & OF_NOATIME))
        touch_atime(&file->f_path);
}

void clear_page_error(page* p) { page_flag_clear(p, PG_error); }

bool past_end_of_file(const inode* ino, u32 index)
{
    s64 isize = i_size_read(ino);
    return isize <= 0 || index > (u64(isize - 1) >> RW_PAGE_SHIFT);
}

// How the buffered read loop goes on after one page.
enum class step { next_page, same_index, end };

struct read_state {
    filp* file;
    address_space* mapping;
    inode* ino;
    file_ra_state* ra;
    kiocb* iocb;
    iov_iter* iter;
    u32 index;
    unsigned offset;
    u32 last_index;
    u32 prev_index;
    unsigned prev_offset;
    ssize_t written;
    int error;
};

// Copies from an uptodate page with a reference (dropped here) at rs->index.
step copy_page_out(read_state* rs, page* p)
{
    s64 isize = i_size_read(rs->ino);
    if (isize <= 0) {
        put_page(p);
        return step::end;
    }
    u64 end_index = u64(isize - 1) >> RW_PAGE_SHIFT;
    if (rs->index > end_index) {
        put_page(p);
        return step::end;
    }
    size_t nr = RW_PAGE_SIZE;
    if (rs->index == end_index) {
        nr = size_t((isize - 1) & s64(RW_PAGE_MASK)) + 1;
        if (nr <= rs->offset) {
            put_page(p);
            return step::end;
        }
    }
    nr -= rs->offset;

    if (mapping_writably_mapped(rs->mapping))
        flush_dcache_page(p);
    // A reader that takes one page in several consecutive pieces marks it once.
    if (rs->prev_index != rs->index || rs->prev_offset != rs->offset)
        mark_page_accessed(p);
    rs->prev_index = rs->index;

    size_t copied = copy_page_to_iter(p, rs->offset, nr, rs->iter);
    rs->offset += unsigned(copied);
    rs->index += rs->offset >> RW_PAGE_SHIFT;
    rs->offset &= RW_PAGE_MASK;
    rs->prev_offset = rs->offset;
    put_page(p);
    rs->written += ssize_t(copied);
    if (!iov_iter_count(rs->iter))
        return step::end;
    if (copied < nr) {
        rs->error = -EFAULT;
        return step::end;
    }
    return step::next_page;
}

// readpage on a locked page with a reference (the page is always dropped or handed on).
step read_locked_page(read_state* rs, page* p)
{
    if (!p->mapping) {
        // Truncated or invalidated while we waited for its lock: look it up again.
        unlock_page(p);
        put_page(p);
        return step::same_index;
    }
    // Someone else read it while we waited for the lock.
    if (PageUptodate(p)) {
        unlock_page(p);
        return copy_page_out(rs, p);
    }
    clear_page_error(p);
    int err = rs->mapping->a_ops->readpage(rs->file, p);
    if (err) {
        put_page(p);
        if (err == AOP_TRUNCATED_PAGE)
            return step::same_index;
        rs->error = err;
        return step::end;
    }
    if (!PageUptodate(p)) {
        err = lock_page_killable(p);
        if (err) {
            put_page(p);
            rs->error = err;
            return step::end;
        }
        if (!PageUptodate(p)) {
            if (!p->mapping) {
                unlock_page(p);
                put_page(p);
                return step::same_index;
            }
            unlock_page(p);
            // The read failed after its one synchronous retry: read less ahead from now on.
            rs->ra->ra_pages /= 4;
            put_page(p);
            rs->error = -EIO;
            return step::end;
        }
        unlock_page(p);
    }
    return copy_page_out(rs, p);
}

// A page that is not uptodate: wait for whoever holds its lock, else read it ourselves.
step page_not_uptodate(read_state* rs, page* p)
{
    if (rs->iocb->ki_flags & KI_NOWAIT) {
        put_page(p);
        rs->error = -EAGAIN;
        return step::end;
    }
    int err = wait_on_page_locked_killable(p);
    if (err) {
        put_page(p);
        rs->error = err;
        return step::end;
    }
    if (PageUptodate(p))
        return copy_page_out(rs, p);

    // Blocks smaller than a page may leave the bytes wanted valid in a page that is not.
    const address_space_operations* aops = rs->mapping->a_ops;
    if (rs->ino->i_blkbits != RW_PAGE_SHIFT && aops->is_partially_uptodate && !iov_iter_is_pipe(rs->iter) &&
        trylock_page(p)) {
        if (!p->mapping)
            return read_locked_page(rs, p);
        if (!aops->is_partially_uptodate(p, rs->offset, iov_iter_count(rs->iter)))
            return read_locked_page(rs, p);
        unlock_page(p);
        return copy_page_out(rs, p);
    }

    err = lock_page_killable(p);
    if (err) {
        put_page(p);
        rs->error = err;
        return step::end;
    }
    return read_locked_page(rs, p);
}

step read_one_page(read_state* rs)
{
    if (fatal_signal_pending(current)) {
        rs->error = -EINTR;
        return step::end;
    }
    page* p = find_get_page(rs->mapping, rs->index);
    if (!p) {
        // A page past the end would only be read to be found useless, and memory file
        // systems could never drop it again.
        if (past_end_of_file(rs->ino, rs->index))
            return step::end;
        if (rs->iocb->ki_flags & KI_NOWAIT) {
            rs->error = -EAGAIN;
            return step::end;
        }
        page_cache_sync_readahead(rs->mapping, rs->ra, rs->file, rs->index, rs->last_index - rs->index);
        p = find_get_page(rs->mapping, rs->index);
    }
    if (!p) {
        p = page_cache_alloc(rs->mapping);
        if (!p) {
            rs->error = -ENOMEM;
            return step::end;
        }
        int err = add_to_page_cache_lru(p, rs->mapping, rs->index, rs->mapping->gfp_mask & GFP_KERNEL);
        if (err) {
            put_page(p);
            if (err == -EEXIST)
                return step::same_index;
            rs->error = err;
            return step::end;
        }
        return read_locked_page(rs, p);
    }
    if (PageReclaim(p))
        page_cache_async_readahead(rs->mapping, rs->ra, rs->file, p, rs->index, rs->last_index - rs->index);
    if (!PageUptodate(p))
        return page_not_uptodate(rs, p);
    return copy_page_out(rs, p);
}

ssize_t read_through_page_cache(kiocb* iocb, iov_iter* iter, ssize_t written)
{
    filp* file = iocb->ki_filp;
    read_state rs{};
    rs.file = file;
    rs.mapping = file->f_mapping;
    rs.ino = rs.mapping->host;
    rs.ra = &file->f_ra;
    rs.iocb = iocb;
    rs.iter = iter;
    rs.written = written;

    s64 pos = iocb->ki_pos;
    s64 maxbytes = max_cached_bytes(rs.ino);
    if (pos >= maxbytes)
        return written;
    iov_iter_truncate(iter, size_t(u64(maxbytes - pos) < iov_iter_count(iter) ? u64(maxbytes - pos)
                                                                               : iov_iter_count(iter)));

    rs.index = u32(pos >> RW_PAGE_SHIFT);
    rs.offset = unsigned(pos & s64(RW_PAGE_MASK));
    s64 prev_pos = rs.ra->prev_pos;
    rs.prev_index = u32(u64(prev_pos) >> RW_PAGE_SHIFT);
    rs.prev_offset = unsigned(prev_pos & s64(RW_PAGE_MASK));
    rs.last_index = u32((u64(pos) + iov_iter_count(iter) + RW_PAGE_MASK) >> RW_PAGE_SHIFT);

    for (;;) {
        cond_resched();
        step s = read_one_page(&rs);
        if (s == step::end)
            break;
    }

    rs.ra->prev_pos = s64((u64(rs.prev_index) << RW_PAGE_SHIFT) | rs.prev_offset);
    iocb->ki_pos = (s64(rs.index) << RW_PAGE_SHIFT) + rs.offset;
    file_accessed(file);
    return rs.written ? rs.written : rs.error;
}

}  // namespace

ssize_t generic_file_read_iter(kiocb* iocb, iov_iter* iter)
{
    size_t count = iov_iter_count(iter);
    ssize_t retval = 0;
    if (!count)
        return 0;

    if (iocb->ki_flags & KI_DIRECT) {
        filp* file = iocb->ki_filp;
        address_space* mapping = file->f_mapping;
        inode* ino = mapping->host;
        s64 size = i_size_read(ino);
        s64 pos = iocb->ki_pos;
        if (iocb->ki_flags & KI_NOWAIT) {
            if (filemap_range_has_page(mapping, pos, pos + s64(count) - 1))
                return -EAGAIN;
        } else {
            retval = filemap_write_and_wait_range(mapping, pos, pos + s64(count) - 1);
            if (retval < 0)
                return retval;
        }
        file_accessed(file);
        if (!mapping->a_ops->direct_IO)
            return -EINVAL;
        retval = mapping->a_ops->direct_IO(iocb, iter);
        if (retval >= 0) {
            iocb->ki_pos += retval;
            count -= size_t(retval);
        }
        // The iterator has consumed exactly what was transferred.
        iov_iter_revert(iter, count - iov_iter_count(iter));
        if (retval < 0 || !count || iocb->ki_pos >= size)
            return retval;
    }
    return read_through_page_cache(iocb, iter, retval);
}

ssize_t generic_write_checks(kiocb* iocb, iov_iter* from)
{
    filp* file = iocb->ki_filp;
    inode* ino = file->f_mapping->host;
    if (ino->i_flags & S_SWAPFILE)
        return -ETXTBSY;
    if (!iov_iter_count(from))
        return 0;
    if (iocb->ki_flags & KI_APPEND)
        iocb->ki_pos = i_size_read(ino);
    if ((iocb->ki_flags & KI_NOWAIT) && !(iocb->ki_flags & KI_DIRECT))
        return -EINVAL;
    u64 count = iov_iter_count(from);
    int ret = check_write_limits(file, iocb->ki_pos, &count);
    if (ret)
        return ret;
    s64 limit = max_cached_bytes(ino);
    if (iocb->ki_pos >= limit)
        return -EFBIG;
    if (count > u64(limit - iocb->ki_pos))
        count = u64(limit - iocb->ki_pos);
    iov_iter_truncate(from, size_t(count));
    return ssize_t(iov_iter_count(from));
}

int pagecache_write_begin(filp* file, address_space* mapping, s64 pos, unsigned len, unsigned flags,
                          page** pagep, void** fsdata)
{
    return mapping->a_ops->write_begin(file, mapping, pos, len, flags, pagep, fsdata);
}

int pagecache_write_end(filp* file, address_space* mapping, s64 pos, unsigned len, unsigned copied,
                        page* pg, void* fsdata)
{
    return mapping->a_ops->write_end(file, mapping, pos, len, copied, pg, fsdata);
}

page* grab_cache_page_write_begin(address_space* mapping, u32 index, unsigned flags)
{
    int fgp = FGP_LOCK | FGP_WRITE | FGP_CREAT;
    if (flags & AOP_FLAG_NOFS)
        fgp |= FGP_NOFS;
    page* p = pagecache_get_page(mapping, index, fgp, mapping->gfp_mask);
    if (p)
        wait_for_stable_page(p);
    return p;
}

ssize_t generic_perform_write(filp* file, iov_iter* i, s64 pos)
{
    address_space* mapping = file->f_mapping;
    const address_space_operations* a_ops = mapping->a_ops;
    ssize_t written = 0;
    long status = 0;

    do {
        size_t offset = size_t(pos & s64(RW_PAGE_MASK));
        size_t bytes = RW_PAGE_SIZE - offset;
        if (bytes > iov_iter_count(i))
            bytes = iov_iter_count(i);
    again:
        // The user pages are brought in before any page lock is held: a fault taken while
        // copying into the locked page could need that very page.
        if (iov_iter_fault_in_readable(i, bytes)) {
            status = -EFAULT;
            break;
        }
        if (fatal_signal_pending(current)) {
            status = -EINTR;
            break;
        }
        page* pg = nullptr;
        void* fsdata = nullptr;
        status = a_ops->write_begin(file, mapping, pos, unsigned(bytes), 0, &pg, &fsdata);
        if (status < 0)
            break;
        if (mapping_writably_mapped(mapping))
            flush_dcache_page(pg);
        pagefault_disable();
        size_t copied = iov_iter_copy_from_user_atomic(pg, i, offset, bytes);
        pagefault_enable();
        flush_dcache_page(pg);

        status = a_ops->write_end(file, mapping, pos, unsigned(bytes), unsigned(copied), pg, fsdata);
        if (status < 0)
            break;
        copied = size_t(status);
        cond_resched();
        iov_iter_advance(i, copied);
        if (!copied) {
            // The copy could not fault and stopped short: retry with no more than the current
            // segment, whose pages fault_in_readable then brings in exactly.
            bytes = RW_PAGE_SIZE - offset;
            size_t seg = iov_iter_single_seg_count(i);
            if (bytes > seg)
                bytes = seg;
            goto again;
        }
        pos += s64(copied);
        written += ssize_t(copied);
        balance_dirty_pages_ratelimited(mapping);
    } while (iov_iter_count(i));

    return written ? written : status;
}

ssize_t generic_file_direct_write(kiocb* iocb, iov_iter* from)
{
    filp* file = iocb->ki_filp;
    address_space* mapping = file->f_mapping;
    inode* ino = mapping->host;
    s64 pos = iocb->ki_pos;
    size_t write_len = iov_iter_count(from);
    u32 end = u32(u64(pos + s64(write_len) - 1) >> RW_PAGE_SHIFT);
    ssize_t written;

    if (iocb->ki_flags & KI_NOWAIT) {
        if (filemap_range_has_page(mapping, pos, pos + s64(write_len) - 1))
            return -EAGAIN;
    } else {
        written = filemap_write_and_wait_range(mapping, pos, pos + s64(write_len) - 1);
        if (written)
            return written;
    }

    // Cached pages over the range would go stale; one that cannot go makes this a buffered
    // write instead.
    written = invalidate_inode_pages2_range(mapping, u32(pos >> RW_PAGE_SHIFT), end);
    if (written) {
        if (written == -EBUSY)
            return 0;
        return written;
    }
    if (!mapping->a_ops->direct_IO)
        return -EINVAL;
    written = mapping->a_ops->direct_IO(iocb, from);
    // Pages read in through a mapping while the I/O ran would show the old data.
    if (mapping->nr_pages)
        (void)invalidate_inode_pages2_range(mapping, u32(pos >> RW_PAGE_SHIFT), end);
    if (written > 0) {
        pos += written;
        write_len -= size_t(written);
        if (pos > i_size_read(ino) && !S_ISBLK(ino->i_mode)) {
            i_size_write(ino, pos);
            __mark_inode_dirty(ino, I_DIRTY);
        }
        iocb->ki_pos = pos;
    }
    iov_iter_revert(from, write_len - iov_iter_count(from));
    return written;
}

namespace {

ssize_t buffered_or_direct_write(kiocb* iocb, iov_iter* from);

}  // namespace

// The task writes to the inode's device for the whole call.
ssize_t __generic_file_write_iter(kiocb* iocb, iov_iter* from)
{
    current->own_bdi = inode_to_bdi(mapping_inode(iocb->ki_filp));
    ssize_t ret = buffered_or_direct_write(iocb, from);
    current->own_bdi = nullptr;
    return ret;
}

namespace {

ssize_t buffered_or_direct_write(kiocb* iocb, iov_iter* from)
{
    filp* file = iocb->ki_filp;
    address_space* mapping = file->f_mapping;
    ssize_t written = 0;
    ssize_t err;
    ssize_t status;

    err = file_remove_privs(file);
    if (err)
        return err;
    err = file_update_time(file);
    if (err)
        return err;

    if (iocb->ki_flags & KI_DIRECT) {
        written = generic_file_direct_write(iocb, from);
        if (written < 0 || !iov_iter_count(from))
            return written;
        s64 pos = iocb->ki_pos;
        status = generic_perform_write(file, from, pos);
        if (unlikely(status < 0))
            return written ? written : status;
        s64 endbyte = pos + status - 1;
        err = filemap_write_and_wait_range(mapping, pos, endbyte);
        if (err == 0) {
            iocb->ki_pos = endbyte + 1;
            written += status;
            (void)invalidate_mapping_pages(mapping, u32(pos >> RW_PAGE_SHIFT), u32(endbyte >> RW_PAGE_SHIFT));
        }
        // Otherwise only the direct bytes are reported: the buffered ones may not be on disk.
        return written ? written : err;
    }

    written = generic_perform_write(file, from, iocb->ki_pos);
    if (likely(written > 0))
        iocb->ki_pos += written;
    return written;
}

}  // namespace

ssize_t generic_file_write_iter(kiocb* iocb, iov_iter* from)
{
    filp* file = iocb->ki_filp;
    inode* ino = mapping_inode(file);
    ssize_t ret;

    inode_lock(ino);
    ret = generic_write_checks(iocb, from);
    if (ret > 0)
        ret = __generic_file_write_iter(iocb, from);
    inode_unlock(ino);

    if (ret > 0 && (iocb->ki_flags & KI_DSYNC)) {
        int err = vfs_fsync_range(file, iocb->ki_pos - ret, iocb->ki_pos - 1,
                                  (iocb->ki_flags & KI_SYNC) ? 0 : 1);
        if (err)
            ret = err;
    }
    return ret;
}

namespace {

page* read_cache_page_common(address_space* mapping, u32 index, filler_t filler, void* data, gfp_t gfp)
{
    for (;;) {
        page* p = find_get_page(mapping, index);
        if (!p) {
            p = __page_cache_alloc(gfp);
            if (!p)
                return static_cast<page*>(ERR_PTR(-ENOMEM));
            int err = add_to_page_cache_lru(p, mapping, index, gfp);
            if (err) {
                put_page(p);
                if (err == -EEXIST)
                    continue;
                return static_cast<page*>(ERR_PTR(err));
            }
        } else {
            if (PageUptodate(p)) {
                mark_page_accessed(p);
                return p;
            }
            wait_on_page_locked(p);
            if (PageUptodate(p)) {
                mark_page_accessed(p);
                return p;
            }
            lock_page(p);
            if (!p->mapping) {
                unlock_page(p);
                put_page(p);
                continue;
            }
            if (PageUptodate(p)) {
                unlock_page(p);
                mark_page_accessed(p);
                return p;
            }
            clear_page_error(p);
        }
        // Fill the locked page; the filler unlocks it.
        int err = filler ? filler(data, p) : mapping->a_ops->readpage(static_cast<filp*>(data), p);
        if (err < 0) {
            put_page(p);
            return static_cast<page*>(ERR_PTR(err));
        }
        wait_on_page_locked(p);
        if (!PageUptodate(p)) {
            put_page(p);
            return static_cast<page*>(ERR_PTR(-EIO));
        }
        mark_page_accessed(p);
        return p;
    }
}

}  // namespace

page* read_cache_page(address_space* mapping, u32 index, filler_t filler, void* data)
{
    return read_cache_page_common(mapping, index, filler, data, mapping->gfp_mask);
}

page* read_cache_page_gfp(address_space* mapping, u32 index, gfp_t gfp)
{
    return read_cache_page_common(mapping, index, nullptr, nullptr, gfp);
}

}  // namespace varnu
