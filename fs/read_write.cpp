// The read and write family of system calls, the kernel-internal reads and writes, the import
// of user I/O vectors, seeking and the llseek library, sendfile and copy_file_range.
//
// Every path checks in the same order: the descriptor, the open file's mode bits, the user
// range, the area (position and count), then clamps the count to IO_MAX_BYTES. A check that
// fails changes nothing: positions are updated only from a result that is not negative (for
// writes, positive), and only after the operation ran.
//
// Position handling: the plain and vectored calls work on a copy of f_pos and store it back;
// fdget_with_pos_lock holds f_pos_lock around the whole call for a shared file with
// FM_ATOMIC_POS, so two readers of one open file never read at the same position. Streams
// have no position at all. Positional calls take no position lock and leave f_pos alone.
#include <varnu/read_write.h>

#include <uapi/varnu/fs.h>
#include <uapi/varnu/stat.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/filemap.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/fsnotify.h>
#include <varnu/inode.h>
#include <varnu/iocontext.h>
#include <varnu/iov_iter.h>
#include <varnu/mm_types.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/splice.h>
#include <varnu/super.h>
#include <varnu/uaccess.h>

#include "fd_lookup.h"
#include "notify/file_event.h"

namespace varnu {

// ---- vector import ----

ssize_t copy_check_user_iovec(int type, const iovec __user* uvector, unsigned long nr_segs,
                              unsigned long fast_segs, iovec* fast, iovec** result)
{
    // The caller frees *result when it is not its own array, so it must be set on every path.
    *result = fast;
    if (nr_segs == 0)
        return 0;
    if (nr_segs > IOV_MAX_SEGS)
        return -EINVAL;
    iovec* iov = fast;
    if (nr_segs > fast_segs) {
        iov = static_cast<iovec*>(kmalloc_array(nr_segs, sizeof(iovec), GFP_KERNEL));
        if (!iov)
            return -ENOMEM;
        *result = iov;
    }
    if (_copy_from_user(iov, uvector, nr_segs * sizeof(iovec)))
        return -EFAULT;

    ssize_t total = 0;
    for (unsigned long s = 0; s < nr_segs; s++) {
        size_t len = iov[s].iov_len;
        // Lengths are signed sizes in the user's records.
        if (ssize_t(len) < 0)
            return -EINVAL;
        // The range is checked whole, before any cut, so a bad address is never hidden.
        if (type >= 0 && unlikely(!user_range_ok(iov[s].iov_base, len)))
            return -EFAULT;
        // Cut rather than refuse: the I/O then moves the most one call can report.
        if (len > IO_MAX_BYTES - size_t(total)) {
            len = IO_MAX_BYTES - size_t(total);
            iov[s].iov_len = len;
        }
        total += ssize_t(len);
    }
    return total;
}

// ---- the common checks ----

int verify_rw_area(rw_dir dir, filp* file, const s64* ppos, size_t count)
{
    // A count that is negative as a signed int can only be a caller's mistake.
    if (count > size_t(0x7fffffff))
        return -EINVAL;
    if (!ppos)
        return 0;
    s64 pos = *ppos;
    bool unsigned_offsets = file->f_mode & FM_UNSIGNED_OFFSET;
    if (pos < 0) {
        if (!unsigned_offsets)
            return -EINVAL;
        // The transfer may run up to the top of the unsigned range, not across it.
        if (s64(count) >= s64(0 - u64(pos)))
            return -EOVERFLOW;
        return 0;
    }
    if (s64(u64(pos) + count) < 0 && !unsigned_offsets)
        return -EINVAL;
    return 0;
}

void init_sync_kiocb(kiocb* iocb, filp* file)
{
    u32 flags = 0;
    u32 open = file->f_flags;
    inode* ino = file->f_inode;
    if (open & O_APPEND)
        flags |= KI_APPEND;
    if (open & OF_DIRECT)
        flags |= KI_DIRECT;
    if ((open & O_DSYNC) || (ino->i_sb->s_flags & SB_SYNCHRONOUS) || (ino->i_flags & S_SYNC))
        flags |= KI_DSYNC;
    if (open & OF_SYNC)
        flags |= KI_SYNC;
    s32 hint = file->f_write_hint ? file->f_write_hint : s32(ino->i_write_hint);
    // Every field named (the rest zero), so that the compiler stores each one instead of
    // calling memset for the whole record on each read and write.
    *iocb = kiocb{.ki_filp = file,
                  .ki_pos = 0,
                  .ki_complete = nullptr,
                  .private_ = nullptr,
                  .ki_flags = flags,
                  .ki_hint = u16(u32(hint) <= 0xffff ? hint : 0),
                  .ki_ioprio = io_context_prio(current->io_context),
                  .ki_cookie = 0};
}

int kiocb_set_call_flags(kiocb* iocb, int flags)
{
    if (unlikely(u32(flags) & ~u32(RW_CALL_ALL)))
        return -EOPNOTSUPP;
    u32 ki = 0;
    if (flags & RW_CALL_NOWAIT) {
        if (!(iocb->ki_filp->f_mode & FM_NOWAIT))
            return -EOPNOTSUPP;
        ki |= KI_NOWAIT;
    }
    if (flags & RW_CALL_HIPRI)
        ki |= KI_HIPRI;
    if (flags & RW_CALL_DSYNC)
        ki |= KI_DSYNC;
    if (flags & RW_CALL_SYNC)
        ki |= KI_DSYNC | KI_SYNC;
    if (flags & RW_CALL_APPEND)
        ki |= KI_APPEND;
    iocb->ki_flags |= ki;
    return 0;
}

namespace {

constexpr rw_dir READ = rw_dir::read;
constexpr rw_dir WRITE = rw_dir::write;

bool is_regular(filp* file)
{
    return S_ISREG(file->f_inode->i_mode);
}

// Only writes to regular files wait for a frozen file system: devices, pipes and sockets
// keep working while their superblock is frozen.
void file_start_write(filp* file)
{
    if (is_regular(file))
        sb_start_write(file->f_inode->i_sb);
}

void file_end_write(filp* file)
{
    if (is_regular(file))
        sb_end_write(file->f_inode->i_sb);
}

ssize_t sync_read_iter(filp* file, char __user* buf, size_t len, s64* ppos)
{
    iovec iov = {buf, len};
    kiocb iocb;
    iov_iter iter;
    init_sync_kiocb(&iocb, file);
    iocb.ki_pos = ppos ? *ppos : 0;
    iov_iter_init(&iter, ITER_DIR_IN, &iov, 1, len);
    ssize_t ret = file->f_op->read_iter(&iocb, &iter);
    BUG_ON(ret == -EIOCBQUEUED);
    if (ppos)
        *ppos = iocb.ki_pos;
    return ret;
}

ssize_t sync_write_iter(filp* file, const char __user* buf, size_t len, s64* ppos)
{
    iovec iov = {const_cast<char __user*>(buf), len};
    kiocb iocb;
    iov_iter iter;
    init_sync_kiocb(&iocb, file);
    iocb.ki_pos = ppos ? *ppos : 0;
    iov_iter_init(&iter, ITER_DIR_OUT, &iov, 1, len);
    ssize_t ret = file->f_op->write_iter(&iocb, &iter);
    BUG_ON(ret == -EIOCBQUEUED);
    if (ret > 0 && ppos)
        *ppos = iocb.ki_pos;
    return ret;
}

}  // namespace

namespace {

// The dispatch and the checks of a read or a write, inlined into the plain system calls (the
// one path every read and write of a pipe, a socket or a terminal takes) and called by the
// exported forms below: one body, no extra call levels on the hot path.
__always_inline ssize_t dispatch_read(filp* file, char __user* buf, size_t count, s64* ppos)
{
    if (file->f_op->read)
        return file->f_op->read(file, buf, count, ppos);
    if (file->f_op->read_iter)
        return sync_read_iter(file, buf, count, ppos);
    return -EINVAL;
}

__always_inline ssize_t dispatch_write(filp* file, const char __user* buf, size_t count,
                                       s64* ppos)
{
    if (file->f_op->write)
        return file->f_op->write(file, buf, count, ppos);
    if (file->f_op->write_iter)
        return sync_write_iter(file, buf, count, ppos);
    return -EINVAL;
}

// The write of a regular file inside its superblock's write section (a file's type never
// changes: one look serves both ends).
__noinline ssize_t write_in_section(filp* file, const char __user* buf, size_t count, s64* ppos)
{
    sb_start_write(file->f_inode->i_sb);
    ssize_t ret = write_file_dispatch(file, buf, count, ppos);
    sb_end_write(file->f_inode->i_sb);
    return ret;
}

__always_inline ssize_t checked_read(filp* file, char __user* buf, size_t count, s64* ppos)
{
    if (!(file->f_mode & FM_READ))
        return -EBADF;
    if (!(file->f_mode & FM_CAN_READ))
        return -EINVAL;
    if (unlikely(!user_range_ok(buf, count)))
        return -EFAULT;
    int err = verify_rw_area(READ, file, ppos, count);
    if (err)
        return err;
    if (count > IO_MAX_BYTES)
        count = IO_MAX_BYTES;
    ssize_t ret = dispatch_read(file, buf, count, ppos);
    if (ret > 0 && file_events_possible() && file_event_wanted(file))
        fsnotify_access(file);
    return ret;
}

__always_inline ssize_t checked_write(filp* file, const char __user* buf, size_t count,
                                      s64* ppos)
{
    if (!(file->f_mode & FM_WRITE))
        return -EBADF;
    if (!(file->f_mode & FM_CAN_WRITE))
        return -EINVAL;
    if (unlikely(!user_range_ok(buf, count)))
        return -EFAULT;
    int err = verify_rw_area(WRITE, file, ppos, count);
    if (err)
        return err;
    if (count > IO_MAX_BYTES)
        count = IO_MAX_BYTES;
    // A regular file's write goes through its own call, so that the write of a pipe, a socket
    // or a device keeps no flag of the look across its call.
    ssize_t ret = is_regular(file) ? write_in_section(file, buf, count, ppos)
                                   : dispatch_write(file, buf, count, ppos);
    if (ret > 0 && file_events_possible() && file_event_wanted(file))
        fsnotify_modify(file);
    return ret;
}

}  // namespace

ssize_t read_file_dispatch(filp* file, char __user* buf, size_t count, s64* ppos)
{
    return dispatch_read(file, buf, count, ppos);
}

ssize_t write_file_dispatch(filp* file, const char __user* buf, size_t count, s64* ppos)
{
    return dispatch_write(file, buf, count, ppos);
}

ssize_t read_file_checked(filp* file, char __user* buf, size_t count, s64* ppos)
{
    return checked_read(file, buf, count, ppos);
}

ssize_t write_file_checked(filp* file, const char __user* buf, size_t count, s64* ppos)
{
    return checked_write(file, buf, count, ppos);
}

namespace {

// Kernel buffers pass the user range checks for the duration of one call.
struct kernel_addr_limit {
    unsigned long saved = get_addr_limit();
    kernel_addr_limit() { set_addr_limit(KERNEL_ADDR_LIMIT); }
    ~kernel_addr_limit() { set_addr_limit(saved); }
    NONCOPYABLE(kernel_addr_limit);
};

}  // namespace

ssize_t kernel_read(filp* file, void* buf, size_t count, s64* ppos)
{
    kernel_addr_limit limit;
    return read_file_checked(file, static_cast<char __user*>(buf), count, ppos);
}

ssize_t kernel_write(filp* file, const void* buf, size_t count, s64* ppos)
{
    kernel_addr_limit limit;
    return write_file_checked(file, static_cast<const char __user*>(buf), count, ppos);
}

ssize_t __kernel_write(filp* file, const void* buf, size_t count, s64* ppos)
{
    if (!(file->f_mode & FM_CAN_WRITE))
        return -EINVAL;
    ssize_t ret;
    {
        kernel_addr_limit limit;
        if (count > IO_MAX_BYTES)
            count = IO_MAX_BYTES;
        ret = write_file_dispatch(file, static_cast<const char __user*>(buf), count, ppos);
    }
    if (ret > 0)
        fsnotify_modify(file);
    return ret;
}

// ---- vectored I/O ----

namespace {

ssize_t iter_readv_writev(filp* file, iov_iter* iter, s64* ppos, rw_dir rw, int flags)
{
    kiocb iocb;
    init_sync_kiocb(&iocb, file);
    int err = kiocb_set_call_flags(&iocb, flags);
    if (err)
        return err;
    iocb.ki_pos = ppos ? *ppos : 0;
    ssize_t ret = rw == READ ? file->f_op->read_iter(&iocb, iter)
                             : file->f_op->write_iter(&iocb, iter);
    BUG_ON(ret == -EIOCBQUEUED);
    if (ppos)
        *ppos = iocb.ki_pos;
    return ret;
}

}  // namespace

// Walks the segments by count, not by position: a pass that moves no byte (an empty segment,
// or a read of nothing) still uses up its segment, so the loop ends after at most seg_count
// calls whatever the file answers.
ssize_t loop_rw_iter(filp* file, iov_iter* iter, s64* ppos, rw_dir rw)
{
    if (WARN_ON(iov_iter_is_pipe(iter) || iov_iter_is_discard(iter)))
        return -EINVAL;
    ssize_t ret = 0;
    size_t left = iov_iter_count(iter);
    // Page segments (registered buffers) and kernel vectors hand kernel addresses to an
    // operation that takes user pointers.
    unsigned long saved_limit = get_addr_limit();
    if (!iter_is_iovec(iter))
        set_addr_limit(KERNEL_ADDR_LIMIT);
    size_t skip = iter->seg_offset;
    for (unsigned long s = 0; s < iter->seg_count && left; s++, skip = 0) {
        char __user* base;
        size_t len;
        if (iov_iter_is_bvec(iter)) {
            const bvec& b = iter->bvec[s];
            base = static_cast<char __user*>(page_address(b.page)) + b.offset + skip;
            len = b.len - skip;
        } else {
            const iovec& v = iter->vec[s];
            base = static_cast<char __user*>(v.iov_base) + skip;
            len = v.iov_len - skip;
        }
        if (len > left)
            len = left;
        if (!len)
            continue;
        ssize_t n = rw == READ ? file->f_op->read(file, base, len, ppos)
                               : file->f_op->write(file, base, len, ppos);
        if (n < 0) {
            if (!ret)
                ret = n;
            break;
        }
        ret += n;
        left -= size_t(n);
        if (size_t(n) != len)
            break;
    }
    set_addr_limit(saved_limit);
    return ret;
}

namespace {

// The plain loop takes no per-call flag but high priority.
ssize_t loop_readv_writev(filp* file, iov_iter* iter, s64* ppos, rw_dir rw, int flags)
{
    if (flags & ~RW_CALL_HIPRI)
        return -EOPNOTSUPP;
    return loop_rw_iter(file, iter, ppos, rw);
}

}  // namespace

ssize_t iter_read_file(filp* file, iov_iter* iter, s64* ppos, int flags)
{
    if (!(file->f_mode & FM_READ))
        return -EBADF;
    if (!(file->f_mode & FM_CAN_READ))
        return -EINVAL;
    size_t tot_len = iov_iter_count(iter);
    ssize_t ret = 0;
    if (tot_len) {
        ret = verify_rw_area(READ, file, ppos, tot_len);
        if (ret < 0)
            return ret;
        if (file->f_op->read_iter)
            ret = iter_readv_writev(file, iter, ppos, READ, flags);
        else
            ret = loop_readv_writev(file, iter, ppos, READ, flags);
    }
    // An empty read is still an access.
    if (ret >= 0)
        fsnotify_access(file);
    return ret;
}

ssize_t iter_write_file(filp* file, iov_iter* iter, s64* ppos, int flags)
{
    if (!(file->f_mode & FM_WRITE))
        return -EBADF;
    if (!(file->f_mode & FM_CAN_WRITE))
        return -EINVAL;
    size_t tot_len = iov_iter_count(iter);
    if (!tot_len)
        return 0;
    ssize_t ret = verify_rw_area(WRITE, file, ppos, tot_len);
    if (ret < 0)
        return ret;
    if (file->f_op->write_iter)
        ret = iter_readv_writev(file, iter, ppos, WRITE, flags);
    else
        ret = loop_readv_writev(file, iter, ppos, WRITE, flags);
    if (ret > 0)
        fsnotify_modify(file);
    return ret;
}

ssize_t vfs_iter_read(filp* file, iov_iter* iter, s64* ppos, int flags)
{
    if (!file->f_op->read_iter)
        return -EINVAL;
    return iter_read_file(file, iter, ppos, flags);
}

ssize_t vfs_iter_write(filp* file, iov_iter* iter, s64* ppos, int flags)
{
    if (!file->f_op->write_iter)
        return -EINVAL;
    return iter_write_file(file, iter, ppos, flags);
}

namespace {

constexpr unsigned long FAST_IOV = 8;

}  // namespace

ssize_t readv_file(filp* file, const iovec __user* vec, unsigned long vlen, s64* ppos, int flags)
{
    iovec fast[FAST_IOV];
    iovec* iov = fast;
    iov_iter iter;
    ssize_t ret = import_iovec(ITER_DIR_IN, vec, vlen, FAST_IOV, &iov, &iter);
    if (ret >= 0)
        ret = iter_read_file(file, &iter, ppos, flags);
    kfree(iov);
    return ret;
}

ssize_t writev_file(filp* file, const iovec __user* vec, unsigned long vlen, s64* ppos, int flags)
{
    iovec fast[FAST_IOV];
    iovec* iov = fast;
    iov_iter iter;
    ssize_t ret = import_iovec(ITER_DIR_OUT, vec, vlen, FAST_IOV, &iov, &iter);
    if (ret >= 0) {
        file_start_write(file);
        ret = iter_write_file(file, &iter, ppos, flags);
        file_end_write(file);
    }
    kfree(iov);
    return ret;
}

// ---- the descriptor-level cores ----

namespace {

// Runs `io` at a copy of the file position and stores the copy back when the result is not
// negative, under the position lock a shared file needs. A stream's call is a body of its
// own, with no position to copy, check or store: every read and write of a pipe or a socket
// takes it.
template <typename Io>
ssize_t at_file_position(unsigned fd, Io io)
{
    fd_ref f = fd_ref_from_word(light_lookup_pos(fd));
    if (!f.file)
        return -EBADF;
    ssize_t ret;
    if (f.file->f_mode & FM_STREAM) {
        ret = io(f.file, nullptr);
    } else {
        s64 pos = f.file->f_pos;
        ret = io(f.file, &pos);
        if (ret >= 0)
            f.file->f_pos = pos;
    }
    fdput_pos(f);
    return ret;
}

// Positional calls: no position lock, f_pos untouched.
template <typename Io>
ssize_t at_given_position(unsigned fd, s64 pos, u32 need, Io io)
{
    if (pos < 0)
        return -EINVAL;
    fd_ref f = fd_ref_from_word(__fdget(fd));
    if (!f.file)
        return -EBADF;
    ssize_t ret = -ESPIPE;
    if (f.file->f_mode & need)
        ret = io(f.file, &pos);
    fdput(f);
    return ret;
}

s64 halves_to_pos(unsigned long pos_l, unsigned long pos_h)
{
    return s64((u64(u32(pos_h)) << 32) | u32(pos_l));
}

}  // namespace

// The checked call is expanded into both the stream's body and the positioned one.
ssize_t read_fd(unsigned fd, char __user* buf, size_t count)
{
    return at_file_position(fd, [&](filp* file, s64* ppos) __attribute__((always_inline)) {
        return checked_read(file, buf, count, ppos);
    });
}

ssize_t write_fd(unsigned fd, const char __user* buf, size_t count)
{
    return at_file_position(fd, [&](filp* file, s64* ppos) __attribute__((always_inline)) {
        return checked_write(file, buf, count, ppos);
    });
}

ssize_t readv_fd(unsigned long fd, const iovec __user* vec, unsigned long vlen, int flags)
{
    return at_file_position(unsigned(fd), [&](filp* file, s64* ppos) {
        return readv_file(file, vec, vlen, ppos, flags);
    });
}

ssize_t writev_fd(unsigned long fd, const iovec __user* vec, unsigned long vlen, int flags)
{
    return at_file_position(unsigned(fd), [&](filp* file, s64* ppos) {
        return writev_file(file, vec, vlen, ppos, flags);
    });
}

ssize_t preadv_fd(unsigned long fd, const iovec __user* vec, unsigned long vlen, s64 pos,
                  int flags)
{
    return at_given_position(unsigned(fd), pos, FM_PREAD, [&](filp* file, s64* ppos) {
        return readv_file(file, vec, vlen, ppos, flags);
    });
}

ssize_t pwritev_fd(unsigned long fd, const iovec __user* vec, unsigned long vlen, s64 pos,
                   int flags)
{
    return at_given_position(unsigned(fd), pos, FM_PWRITE, [&](filp* file, s64* ppos) {
        return writev_file(file, vec, vlen, ppos, flags);
    });
}

// ---- system calls ----

long sys_read(unsigned fd, char __user* buf, size_t count)
{
    return read_fd(fd, buf, count);
}

long sys_write(unsigned fd, const char __user* buf, size_t count)
{
    return write_fd(fd, buf, count);
}

long sys_pread64(unsigned fd, char __user* buf, size_t count, s64 pos)
{
    return at_given_position(fd, pos, FM_PREAD, [&](filp* file, s64* ppos) {
        return read_file_checked(file, buf, count, ppos);
    });
}

long sys_pwrite64(unsigned fd, const char __user* buf, size_t count, s64 pos)
{
    return at_given_position(fd, pos, FM_PWRITE, [&](filp* file, s64* ppos) {
        return write_file_checked(file, buf, count, ppos);
    });
}

long sys_readv(unsigned long fd, const iovec __user* vec, unsigned long vlen)
{
    return readv_fd(fd, vec, vlen, 0);
}

long sys_writev(unsigned long fd, const iovec __user* vec, unsigned long vlen)
{
    return writev_fd(fd, vec, vlen, 0);
}

long sys_preadv(unsigned long fd, const iovec __user* vec, unsigned long vlen,
                unsigned long pos_l, unsigned long pos_h)
{
    return preadv_fd(fd, vec, vlen, halves_to_pos(pos_l, pos_h), 0);
}

long sys_pwritev(unsigned long fd, const iovec __user* vec, unsigned long vlen,
                 unsigned long pos_l, unsigned long pos_h)
{
    return pwritev_fd(fd, vec, vlen, halves_to_pos(pos_l, pos_h), 0);
}

long sys_preadv2(unsigned long fd, const iovec __user* vec, unsigned long vlen,
                 unsigned long pos_l, unsigned long pos_h, int flags)
{
    s64 pos = halves_to_pos(pos_l, pos_h);
    if (pos == -1)
        return readv_fd(fd, vec, vlen, flags);
    return preadv_fd(fd, vec, vlen, pos, flags);
}

long sys_pwritev2(unsigned long fd, const iovec __user* vec, unsigned long vlen,
                  unsigned long pos_l, unsigned long pos_h, int flags)
{
    s64 pos = halves_to_pos(pos_l, pos_h);
    if (pos == -1)
        return writev_fd(fd, vec, vlen, flags);
    return pwritev_fd(fd, vec, vlen, pos, flags);
}

// ---- seeking ----

s64 no_llseek(filp* file, s64 offset, int whence)
{
    return -ESPIPE;
}

s64 noop_llseek(filp* file, s64 offset, int whence)
{
    return file->f_pos;
}

s64 vfs_setpos(filp* file, s64 offset, s64 maxsize)
{
    if (offset < 0 && !(file->f_mode & FM_UNSIGNED_OFFSET))
        return -EINVAL;
    if (offset > maxsize)
        return -EINVAL;
    if (offset != file->f_pos) {
        file->f_pos = offset;
        file->f_version = 0;
    }
    return offset;
}

s64 generic_file_llseek_size(filp* file, s64 offset, int whence, s64 maxsize, s64 eof)
{
    switch (whence) {
    case SEEK_END:
        offset = s64(u64(offset) + u64(eof));
        break;
    case SEEK_CUR: {
        // A position query never writes the position back, so it cannot race a reader.
        if (offset == 0)
            return file->f_pos;
        spin_lock_guard g(&file->f_lock);
        return vfs_setpos(file, s64(u64(file->f_pos) + u64(offset)), maxsize);
    }
    case SEEK_DATA:
        // The whole file is data.
        if (u64(offset) >= u64(eof))
            return -ENXIO;
        break;
    case SEEK_HOLE:
        // One virtual hole at the end of the file.
        if (u64(offset) >= u64(eof))
            return -ENXIO;
        offset = eof;
        break;
    }
    return vfs_setpos(file, offset, maxsize);
}

s64 generic_file_llseek(filp* file, s64 offset, int whence)
{
    inode* ino = file->f_mapping ? file->f_mapping->host : file->f_inode;
    return generic_file_llseek_size(file, offset, whence, ino->i_sb->s_maxbytes, i_size_read(ino));
}

s64 fixed_size_llseek(filp* file, s64 offset, int whence, s64 size)
{
    if (whence > SEEK_END)
        return -EINVAL;
    return generic_file_llseek_size(file, offset, whence, size, size);
}

s64 no_seek_end_llseek(filp* file, s64 offset, int whence)
{
    if (whence != SEEK_SET && whence != SEEK_CUR)
        return -EINVAL;
    return generic_file_llseek_size(file, offset, whence, s64(0x7fffffffffffffffLL), 0);
}

s64 no_seek_end_llseek_size(filp* file, s64 offset, int whence, s64 size)
{
    if (whence != SEEK_SET && whence != SEEK_CUR)
        return -EINVAL;
    return generic_file_llseek_size(file, offset, whence, size, 0);
}

s64 default_llseek(filp* file, s64 offset, int whence)
{
    inode* ino = file->f_inode;
    inode_lock(ino);
    s64 ret;
    switch (whence) {
    case SEEK_END:
        offset = s64(u64(offset) + u64(i_size_read(ino)));
        break;
    case SEEK_CUR:
        if (offset == 0) {
            ret = file->f_pos;
            goto out;
        }
        offset = s64(u64(offset) + u64(file->f_pos));
        break;
    case SEEK_DATA:
        if (offset >= ino->i_size) {
            ret = -ENXIO;
            goto out;
        }
        break;
    case SEEK_HOLE:
        if (offset >= ino->i_size) {
            ret = -ENXIO;
            goto out;
        }
        offset = ino->i_size;
        break;
    }
    ret = -EINVAL;
    if (offset >= 0 || (file->f_mode & FM_UNSIGNED_OFFSET)) {
        if (offset != file->f_pos) {
            file->f_pos = offset;
            file->f_version = 0;
        }
        ret = offset;
    }
out:
    inode_unlock(ino);
    return ret;
}

s64 vfs_llseek(filp* file, s64 offset, int whence)
{
    if ((file->f_mode & FM_LSEEK) && file->f_op->llseek)
        return file->f_op->llseek(file, offset, whence);
    return no_llseek(file, offset, whence);
}

s64 lseek_fd(unsigned fd, s64 offset, unsigned whence)
{
    fd_ref f = fd_ref_from_word(fdget_with_pos_lock(fd));
    if (!f.file)
        return -EBADF;
    s64 ret = -EINVAL;
    if (whence <= SEEK_MAX) {
        ret = vfs_llseek(f.file, offset, int(whence));
        // The 32-bit call cannot report a position beyond the signed 32-bit range.
        if (ret != s64(s32(ret)))
            ret = -EOVERFLOW;
    }
    fdput_pos(f);
    return ret;
}

long sys_lseek(unsigned fd, s32 offset, unsigned whence)
{
    return long(lseek_fd(fd, offset, whence));
}

long sys_llseek(unsigned fd, unsigned long offset_high, unsigned long offset_low,
                s64 __user* result, unsigned whence)
{
    fd_ref f = fd_ref_from_word(fdget_with_pos_lock(fd));
    if (!f.file)
        return -EBADF;
    long ret = -EINVAL;
    if (whence <= SEEK_MAX) {
        s64 pos = vfs_llseek(f.file, halves_to_pos(offset_low, offset_high), int(whence));
        ret = long(pos);
        if (pos >= 0) {
            ret = -EFAULT;
            if (!user_copy_out(result, &pos, sizeof(pos)))
                ret = 0;
        }
    }
    fdput_pos(f);
    return ret;
}

// ---- sendfile and copy_file_range ----

ssize_t sendfile_core(int out_fd, int in_fd, s64* ppos, size_t count, s64 max)
{
    fd_ref in = fd_ref_from_word(__fdget(unsigned(in_fd)));
    if (!in.file)
        return -EBADF;
    ssize_t ret = -EBADF;
    fd_ref out = {nullptr, 0};
    s64 pos, out_pos;
    inode* in_inode;
    inode* out_inode;
    if (!(in.file->f_mode & FM_READ))
        goto fput_in;
    if (!ppos) {
        pos = in.file->f_pos;
    } else {
        pos = *ppos;
        ret = -ESPIPE;
        if (!(in.file->f_mode & FM_PREAD))
            goto fput_in;
    }
    ret = verify_rw_area(READ, in.file, &pos, count);
    if (ret < 0)
        goto fput_in;
    if (count > IO_MAX_BYTES)
        count = IO_MAX_BYTES;

    out = fd_ref_from_word(__fdget(unsigned(out_fd)));
    ret = -EBADF;
    if (!out.file)
        goto fput_in;
    if (!(out.file->f_mode & FM_WRITE))
        goto fput_out;
    in_inode = in.file->f_inode;
    out_inode = out.file->f_inode;
    out_pos = out.file->f_pos;
    ret = verify_rw_area(WRITE, out.file, &out_pos, count);
    if (ret < 0)
        goto fput_out;

    if (!max)
        max = in_inode->i_sb->s_maxbytes < out_inode->i_sb->s_maxbytes
                  ? in_inode->i_sb->s_maxbytes
                  : out_inode->i_sb->s_maxbytes;
    if (pos + s64(count) > max) {
        ret = -EOVERFLOW;
        if (pos >= max)
            goto fput_out;
        count = size_t(max - pos);
    }

    file_start_write(out.file);
    ret = do_splice_direct(in.file, &pos, out.file, &out_pos, count, 0);
    file_end_write(out.file);

    if (ret > 0) {
        fsnotify_access(in.file);
        fsnotify_modify(out.file);
        out.file->f_pos = out_pos;
        if (ppos)
            *ppos = pos;
        else
            in.file->f_pos = pos;
    }
    if (pos > max)
        ret = -EOVERFLOW;
fput_out:
    fdput(out);
fput_in:
    fdput(in);
    return ret;
}

long sys_sendfile(int out_fd, int in_fd, s32 __user* offset, size_t count)
{
    if (!offset)
        return sendfile_core(out_fd, in_fd, nullptr, count, 0);
    s32 off;
    if (user_copy_in(&off, offset, sizeof(off)))
        return -EFAULT;
    s64 pos = off;
    ssize_t ret = sendfile_core(out_fd, in_fd, &pos, count, 0x7fffffff);
    if (put_user(s32(u32(u64(pos))), offset))
        return -EFAULT;
    return ret;
}

long sys_sendfile64(int out_fd, int in_fd, s64 __user* offset, size_t count)
{
    if (!offset)
        return sendfile_core(out_fd, in_fd, nullptr, count, 0);
    s64 pos;
    if (user_copy_in(&pos, offset, sizeof(pos)))
        return -EFAULT;
    ssize_t ret = sendfile_core(out_fd, in_fd, &pos, count, 0);
    if (user_copy_out(offset, &pos, sizeof(pos)))
        return -EFAULT;
    return ret;
}

ssize_t generic_copy_file_range(filp* file_in, s64* pos_in, filp* file_out, s64* pos_out,
                                size_t len, unsigned flags)
{
    return do_splice_direct(file_in, pos_in, file_out, pos_out,
                            len > IO_MAX_BYTES ? IO_MAX_BYTES : len, 0);
}

ssize_t vfs_copy_file_range(filp* file_in, s64 pos_in, filp* file_out, s64 pos_out, size_t len,
                            unsigned flags)
{
    if (flags != 0)
        return -EINVAL;
    ssize_t ret = generic_copy_file_checks(file_in, pos_in, file_out, pos_out, &len, flags);
    if (unlikely(ret))
        return ret;
    ret = verify_rw_area(READ, file_in, &pos_in, len);
    if (unlikely(ret))
        return ret;
    ret = verify_rw_area(WRITE, file_out, &pos_out, len);
    if (unlikely(ret))
        return ret;
    if (len == 0)
        return 0;

    sb_start_write(file_out->f_inode->i_sb);
    // A clone is the cheapest copy where the file system can share the extents.
    if (file_in->f_op->remap_file_range &&
        file_in->f_inode->i_sb == file_out->f_inode->i_sb) {
        s64 cloned = file_in->f_op->remap_file_range(
            file_in, pos_in, file_out, pos_out, s64(len > IO_MAX_BYTES ? IO_MAX_BYTES : len),
            REMAP_FILE_CAN_SHORTEN);
        if (cloned > 0) {
            ret = ssize_t(cloned);
            goto done;
        }
    }
    if (file_out->f_op->copy_file_range &&
        file_out->f_op->copy_file_range == file_in->f_op->copy_file_range)
        ret = file_out->f_op->copy_file_range(file_in, pos_in, file_out, pos_out, len, 0);
    else
        ret = generic_copy_file_range(file_in, &pos_in, file_out, &pos_out, len, 0);
    WARN_ON_ONCE(ret == -EOPNOTSUPP);
done:
    if (ret > 0) {
        fsnotify_access(file_in);
        fsnotify_modify(file_out);
    }
    sb_end_write(file_out->f_inode->i_sb);
    return ret;
}

long sys_copy_file_range(int fd_in, s64 __user* off_in, int fd_out, s64 __user* off_out,
                         size_t len, unsigned flags)
{
    fd_ref in = fd_ref_from_word(__fdget(unsigned(fd_in)));
    if (!in.file)
        return -EBADF;
    fd_ref out = fd_ref_from_word(__fdget(unsigned(fd_out)));
    ssize_t ret = -EBADF;
    s64 pos_in, pos_out;
    if (!out.file)
        goto out_in;
    ret = -EFAULT;
    if (off_in) {
        if (user_copy_in(&pos_in, off_in, sizeof(pos_in)))
            goto out_out;
    } else {
        pos_in = in.file->f_pos;
    }
    if (off_out) {
        if (user_copy_in(&pos_out, off_out, sizeof(pos_out)))
            goto out_out;
    } else {
        pos_out = out.file->f_pos;
    }

    ret = vfs_copy_file_range(in.file, pos_in, out.file, pos_out, len, flags);
    if (ret > 0) {
        pos_in += ret;
        pos_out += ret;
        if (off_in) {
            if (user_copy_out(off_in, &pos_in, sizeof(pos_in)))
                ret = -EFAULT;
        } else {
            in.file->f_pos = pos_in;
        }
        if (off_out) {
            if (user_copy_out(off_out, &pos_out, sizeof(pos_out)))
                ret = -EFAULT;
        } else {
            out.file->f_pos = pos_out;
        }
    }
out_out:
    fdput(out);
out_in:
    fdput(in);
    return ret;
}

const file_operations generic_ro_fops = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .mmap = generic_file_readonly_mmap,
    .splice_read = generic_file_splice_read,
};

}  // namespace varnu
