// Access advice: posix_fadvise through the fadvise64 / fadvise64_64 calls and the readahead
// call, both ending in vfs_fadvise. The generic implementation tunes the open file's
// readahead window, forces readahead of a range, or writes a range back and drops its clean
// pages.
//
// Errors come before any state changes; advice that cannot be followed in full (readahead
// that found no memory, pages that are dirty, locked, under writeback or mapped and so stay)
// still succeeds. The random-access mode bit changes under the file's f_lock; ra_pages is
// written without a lock, as the readahead code reads it.
#include <varnu/readahead.h>

#include <uapi/varnu/stat.h>
#include <varnu/address_space.h>
#include <varnu/backing-dev.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/filemap.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/inode.h>
#include <varnu/pagemap.h>
#include <varnu/spinlock.h>
#include <varnu/swap.h>
#include <varnu/writeback.h>

namespace varnu {

namespace {

constexpr unsigned FADV_PAGE_SHIFT = 12;
constexpr u64 FADV_PAGE_MASK = 4095;

bool advice_known(int advice) { return advice >= POSIX_FADV_NORMAL && advice <= POSIX_FADV_NOREUSE; }

void set_random_mode(filp* file, bool on)
{
    spin_lock(&file->f_lock);
    if (on)
        file->f_mode |= FM_RANDOM;
    else
        file->f_mode &= ~FM_RANDOM;
    spin_unlock(&file->f_lock);
}

// Writes the range back as far as the device takes it now, then drops its whole clean pages.
void fadvise_dontneed(address_space* mapping, inode* host, s64 offset, u64 endbyte)
{
    if (!inode_congested(host, int(WB_ASYNC_CONGESTED))) {
        // The file's bytes lie in [0, WB_RANGE_WHOLE_END]: clip the range to them.
        s64 wb_start = offset < 0 ? 0 : offset;
        s64 wb_end = endbyte > u64(WB_RANGE_WHOLE_END) ? WB_RANGE_WHOLE_END : s64(endbyte);
        if (wb_start <= wb_end)
            (void)__filemap_fdatawrite_range(mapping, wb_start, wb_end, WB_SYNC_NONE);
    }

    // Only whole pages go: a partial first page is skipped by rounding up, a partial last
    // page by stepping back, unless the range ends with the file.
    u64 start_index = (u64(offset) + FADV_PAGE_MASK) >> FADV_PAGE_SHIFT;
    u64 end_index = endbyte >> FADV_PAGE_SHIFT;
    if ((endbyte & FADV_PAGE_MASK) != FADV_PAGE_MASK && endbyte != u64(i_size_read(host)) - 1) {
        if (end_index == 0)
            return;
        end_index--;
    }
    if (end_index < start_index)
        return;
    // Page indices are 32-bit: the end of a range up to "end of file" is the last index.
    unsigned long first = start_index > 0xffffffffull ? 0xfffffffful : (unsigned long)start_index;
    unsigned long last = end_index > 0xffffffffull ? 0xfffffffful : (unsigned long)end_index;

    // Pages still waiting in a per-CPU add vector are not on a list yet and would be skipped.
    lru_add_drain();
    unsigned long count = invalidate_mapping_pages(mapping, first, last);
    if (count < last - first + 1) {
        lru_add_drain_all();
        (void)invalidate_mapping_pages(mapping, first, last);
    }
}

}  // namespace

int generic_fadvise(filp* file, s64 offset, s64 len, int advice)
{
    inode* ino = file->f_inode;
    if (S_ISFIFO(ino->i_mode))
        return -ESPIPE;
    address_space* mapping = file->f_mapping;
    if (!mapping || len < 0)
        return -EINVAL;

    backing_dev_info* bdi = inode_to_bdi(mapping->host);
    // Memory-backed files have nothing to read ahead or write back.
    if (bdi == &noop_backing_dev_info)
        return advice_known(advice) ? 0 : -EINVAL;

    // Inclusive end byte; a length of 0 or a sum that wraps means "to the end of the file".
    u64 endbyte = u64(offset) + u64(len);
    if (!len || endbyte < u64(len))
        endbyte = ~0ull;
    else
        endbyte--;

    switch (advice) {
    case POSIX_FADV_NORMAL:
        file->f_ra.ra_pages = bdi->ra_pages;
        set_random_mode(file, false);
        break;
    case POSIX_FADV_RANDOM:
        set_random_mode(file, true);
        break;
    case POSIX_FADV_SEQUENTIAL:
        file->f_ra.ra_pages = bdi->ra_pages * 2;
        set_random_mode(file, false);
        break;
    case POSIX_FADV_WILLNEED: {
        u64 start_index = u64(offset) >> FADV_PAGE_SHIFT;
        u64 end_index = endbyte >> FADV_PAGE_SHIFT;
        u64 nrpages = end_index - start_index + 1;
        if (!nrpages)
            nrpages = ~0ull;
        if (start_index > 0xffffffffull)
            break;
        unsigned long n = nrpages > 0xffffffffull ? 0xfffffffful : (unsigned long)nrpages;
        (void)force_page_cache_readahead(mapping, file, u32(start_index), n);
        break;
    }
    case POSIX_FADV_NOREUSE:
        break;
    case POSIX_FADV_DONTNEED:
        fadvise_dontneed(mapping, mapping->host, offset, endbyte);
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

int vfs_fadvise(filp* file, s64 offset, s64 len, int advice)
{
    if (file->f_op && file->f_op->fadvise)
        return file->f_op->fadvise(file, offset, len, advice);
    return generic_fadvise(file, offset, len, advice);
}

long ksys_fadvise64_64(int fd, s64 offset, s64 len, int advice)
{
    fd_ref f = fd_ref_from_word(__fdget(unsigned(fd)));
    if (!f.file)
        return -EBADF;
    long ret = vfs_fadvise(f.file, offset, len, advice);
    fdput(f);
    return ret;
}

long ksys_readahead(int fd, s64 offset, size_t count)
{
    fd_ref f = fd_ref_from_word(__fdget(unsigned(fd)));
    if (!f.file)
        return -EBADF;
    long ret = -EBADF;
    if (f.file->f_mode & FM_READ) {
        // Only regular files with a readable cache have something to read ahead.
        ret = -EINVAL;
        address_space* mapping = f.file->f_mapping;
        if (mapping && mapping->a_ops && S_ISREG(f.file->f_inode->i_mode))
            ret = vfs_fadvise(f.file, offset, s64(count), POSIX_FADV_WILLNEED);
    }
    fdput(f);
    return ret;
}

long sys_fadvise64(int fd, s64 offset, size_t len, int advice)
{
    return ksys_fadvise64_64(fd, offset, s64(u64(len)), advice);
}

long sys_readahead(int fd, s64 offset, size_t count) { return ksys_readahead(fd, offset, count); }

}  // namespace varnu
