// The ioctl system call and the extent-map protocol.
//
// A command is offered first to the generic commands every open file understands, then (for
// regular files) to a few commands of regular files, and only then to the file's own
// unlocked_ioctl. The extent map (FIEMAP) is filled by the inode's fiemap operation through
// fiemap_fill_next_extent, which writes straight into the caller's array; block-mapped file
// systems get a ready-made fiemap in generic_block_fiemap.
#include <varnu/fiemap.h>

#include <varnu/buffer_head.h>

#include <uapi/varnu/capability.h>
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/fs.h>
#include <uapi/varnu/stat.h>
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/fdtable.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/inode.h>
#include <varnu/mount.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/stat.h>
#include <varnu/super.h>
#include <varnu/uaccess.h>


namespace varnu {

long vfs_ioctl(filp* file, unsigned cmd, unsigned long arg)
{
    if (!file->f_op->unlocked_ioctl)
        return -ENOTTY;
    long error = file->f_op->unlocked_ioctl(file, cmd, arg);
    // "No such command" is the driver's way of saying the same.
    if (error == -ENOIOCTLCMD)
        error = -ENOTTY;
    return error;
}

// ---- extent maps ----

int fiemap_check_flags(fiemap_extent_info* info, u32 fs_flags)
{
    u32 incompat = info->fi_flags & ~(FIEMAP_FLAGS_COMPAT & fs_flags);
    if (incompat) {
        info->fi_flags = incompat;
        return -EBADR;
    }
    return 0;
}

int fiemap_fill_next_extent(fiemap_extent_info* info, u64 logical, u64 phys, u64 len, u32 flags)
{
    // Only counting.
    if (info->fi_extents_max == 0) {
        info->fi_extents_mapped++;
        return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
    }
    if (info->fi_extents_mapped >= info->fi_extents_max)
        return 1;
    if (flags & FIEMAP_EXTENT_DELALLOC)
        flags |= FIEMAP_EXTENT_UNKNOWN;
    if (flags & FIEMAP_EXTENT_DATA_ENCRYPTED)
        flags |= FIEMAP_EXTENT_ENCODED;
    if (flags & (FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_DATA_INLINE))
        flags |= FIEMAP_EXTENT_NOT_ALIGNED;

    fiemap_extent extent = {};
    extent.logical = logical;
    extent.physical = phys;
    extent.length = len;
    extent.flags = flags;
    fiemap_extent __user* dest = info->fi_extents_start + info->fi_extents_mapped;
    if (user_copy_out(dest, &extent, sizeof(extent)))
        return -EFAULT;
    info->fi_extents_mapped++;
    if (info->fi_extents_mapped == info->fi_extents_max)
        return 1;
    return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
}

namespace {

// The range of an extent-map request, cut to what the file system can hold.
int fiemap_check_ranges(superblock* sb, u64 start, u64 len, u64* new_len)
{
    u64 maxbytes = u64(sb->s_maxbytes);
    *new_len = len;
    if (len == 0)
        return -EINVAL;
    if (start > maxbytes)
        return -EFBIG;
    if (len > maxbytes || (maxbytes - len) < start)
        *new_len = maxbytes - start;
    return 0;
}

long ioctl_fiemap(filp* file, unsigned long arg)
{
    fiemap_request __user* ufiemap = reinterpret_cast<fiemap_request __user*>(arg);
    inode* ino = file->f_inode;
    if (!ino->i_op->fiemap)
        return -EOPNOTSUPP;
    fiemap_request fm;
    if (user_copy_in(&fm, ufiemap, sizeof(fm)))
        return -EFAULT;
    if (fm.extent_count > FIEMAP_MAX_EXTENTS)
        return -EINVAL;
    u64 len;
    int error = fiemap_check_ranges(ino->i_sb, fm.start, fm.length, &len);
    if (error)
        return error;

    fiemap_extent_info fieinfo = {};
    fieinfo.fi_flags = fm.flags;
    fieinfo.fi_extents_max = fm.extent_count;
    fieinfo.fi_extents_start = reinterpret_cast<fiemap_extent __user*>(arg + sizeof(fm));
    if (fieinfo.fi_extents_max &&
        !user_range_ok(fieinfo.fi_extents_start,
                       static_cast<unsigned long>(fieinfo.fi_extents_max) * sizeof(fiemap_extent)))
        return -EFAULT;
    // A synchronous request would write the file's dirty pages back first; there are none
    // before the page cache exists.
    error = ino->i_op->fiemap(ino, &fieinfo, fm.start, len);
    fm.flags = fieinfo.fi_flags;
    fm.mapped_extents = fieinfo.fi_extents_mapped;
    if (user_copy_out(ufiemap, &fm, sizeof(fm)))
        error = -EFAULT;
    return error;
}

}  // namespace

int __generic_block_fiemap(inode* ino, fiemap_extent_info* fieinfo, s64 start, s64 len,
                           get_block_t get_block)
{
    int ret = fiemap_check_flags(fieinfo, FIEMAP_FLAG_SYNC);
    if (ret)
        return ret;

    unsigned blkbits = ino->i_blkbits;
    u64 blksize = u64(1) << blkbits;
    s64 isize = i_size_read(ino);
    bool whole_file = false;
    // Asking for at least the file's size maps the whole file.
    if (len >= isize) {
        whole_file = true;
        len = isize;
    }
    if (u64(len) < blksize)
        len = s64(blksize);

    u64 start_blk = u64(start) >> blkbits;
    u64 last_blk = (u64(start) + u64(len) - 1) >> blkbits;
    u64 logical = 0, phys = 0, size = 0;
    u32 flags = FIEMAP_EXTENT_MERGED;
    bool past_eof = false;

    do {
        buffer_head map = {};
        map.b_size = size_t(len);
        ret = get_block(ino, start_blk, &map, 0);
        if (ret)
            break;

        if (!buffer_mapped(&map)) {
            // A hole.
            start_blk++;
            if (!past_eof && (start_blk << blkbits) >= u64(isize))
                past_eof = true;
            if (past_eof && size) {
                flags = FIEMAP_EXTENT_MERGED | FIEMAP_EXTENT_LAST;
                ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, flags);
            } else if (size) {
                ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, flags);
                size = 0;
            }
            if (start_blk > last_blk || past_eof || ret)
                break;
        } else {
            // Past the range asked for: the pending extent is emitted unmarked, as the file
            // goes on.
            if (start_blk > last_blk && !whole_file) {
                ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, flags);
                break;
            }
            if (size) {
                ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, flags);
                if (ret)
                    break;
            }
            logical = start_blk << blkbits;
            phys = u64(map.b_blocknr) << blkbits;
            size = map.b_size;
            flags = FIEMAP_EXTENT_MERGED;
            start_blk += size >> blkbits;
            // The last extent of the file is emitted by the hole that follows it (or by the
            // mapper's error past the end).
            if (logical + size >= u64(isize))
                past_eof = true;
        }
        cond_resched();
        if (fatal_signal_pending(current)) {
            ret = -EINTR;
            break;
        }
    } while (true);

    // "Array full" and "last extent" are both a finished map.
    if (ret == 1)
        ret = 0;
    return ret;
}

int generic_block_fiemap(inode* ino, fiemap_extent_info* fieinfo, u64 start, u64 len,
                         get_block_t get_block)
{
    inode_lock(ino);
    int ret = __generic_block_fiemap(ino, fieinfo, s64(start), s64(len), get_block);
    inode_unlock(ino);
    return ret;
}

// ---- the generic commands ----

namespace {

long clone_from_fd(filp* dst_file, unsigned long srcfd, u64 off, u64 olen, u64 destoff)
{
    fd_ref src = fd_ref_from_word(__fdget(unsigned(srcfd)));
    if (!src.file)
        return -EBADF;
    long ret = -EXDEV;
    if (src.file->f_path.mnt == dst_file->f_path.mnt) {
        s64 cloned = vfs_clone_file_range(src.file, s64(off), dst_file, s64(destoff), s64(olen), 0);
        if (cloned < 0)
            ret = long(cloned);
        else if (olen && u64(cloned) != olen)
            ret = -EINVAL;
        else
            ret = 0;
    }
    fdput(src);
    return ret;
}

long ioctl_dedupe(filp* file, unsigned long arg)
{
    dedupe_range_record __user* argp = reinterpret_cast<dedupe_range_record __user*>(arg);
    u16 count;
    if (user_copy_in(&count, &argp->destination_count, sizeof(count)))
        return -EFAULT;
    size_t size = offsetof(dedupe_range_record, destinations) + size_t(count) * sizeof(dedupe_destination);
    if (size > DEDUPE_RECORD_MAX)
        return -ENOMEM;
    dedupe_range_record* same = static_cast<dedupe_range_record*>(kmalloc(size, GFP_KERNEL));
    if (!same)
        return -ENOMEM;
    long ret = -EFAULT;
    if (!user_copy_in(same, argp, size)) {
        // The count read first is the one the copy is sized for, whatever the user changed
        // in between.
        same->destination_count = count;
        ret = vfs_dedupe_file_range(file, same);
        if (!ret && user_copy_out(argp, same, size))
            ret = -EFAULT;
    }
    kfree(same);
    return ret;
}

long ioctl_fionbio(filp* file, int __user* argp)
{
    int on;
    if (user_copy_in(&on, argp, sizeof(on)))
        return -EFAULT;
    spin_lock_guard g(&file->f_lock);
    if (on)
        file->f_flags |= O_NONBLOCK;
    else
        file->f_flags &= ~u32(O_NONBLOCK);
    return 0;
}

long ioctl_fioasync(unsigned fd, filp* file, int __user* argp)
{
    int on;
    if (user_copy_in(&on, argp, sizeof(on)))
        return -EFAULT;
    u32 flag = on ? OF_ASYNC : 0;
    long error = 0;
    // The fasync operation moves the flag itself when it joins or leaves the list.
    if ((flag ^ file->f_flags) & OF_ASYNC) {
        if (file->f_op->fasync)
            error = file->f_op->fasync(int(fd), file, on);
        else
            error = -ENOTTY;
    }
    return error < 0 ? error : 0;
}

long ioctl_fsfreeze(filp* file)
{
    superblock* sb = file->f_inode->i_sb;
    if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    if (sb->s_op->freeze_super)
        return sb->s_op->freeze_super(sb);
    if (!sb->s_op->freeze_fs)
        return -EOPNOTSUPP;
    return freeze_super(sb);
}

long ioctl_fsthaw(filp* file)
{
    superblock* sb = file->f_inode->i_sb;
    if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    if (sb->s_op->thaw_super)
        return sb->s_op->thaw_super(sb);
    return thaw_super(sb);
}

long reserve_space(filp* file, space_reservation __user* argp)
{
    space_reservation sr;
    if (user_copy_in(&sr, argp, sizeof(sr)))
        return -EFAULT;
    switch (sr.whence) {
    case SEEK_SET:
        break;
    case SEEK_CUR:
        sr.start += file->f_pos;
        break;
    case SEEK_END:
        sr.start += i_size_read(file->f_inode);
        break;
    default:
        return -EINVAL;
    }
    return vfs_fallocate(file, FALLOC_FL_KEEP_SIZE, sr.start, sr.length);
}

long file_ioctl(filp* file, unsigned cmd, unsigned long arg)
{
    inode* ino = file->f_inode;
    int __user* p = reinterpret_cast<int __user*>(arg);
    switch (cmd) {
    case FIO_BMAP: {
        if (!ino->i_mapping || !ino->i_mapping->a_ops || !ino->i_mapping->a_ops->bmap)
            return -EINVAL;
        if (!capable(CAP_SYS_RAWIO))
            return -EPERM;
        int block;
        if (user_copy_in(&block, p, sizeof(block)))
            return -EFAULT;
        int res = int(bmap(ino, u32(block)));
        return put_user(res, p);
    }
    case FIO_READABLE:
        return put_user(int(i_size_read(ino) - file->f_pos), p);
    case FIO_RESERVE_SPACE:
    case FIO_RESERVE_SPACE64:
        return reserve_space(file, reinterpret_cast<space_reservation __user*>(arg));
    }
    return vfs_ioctl(file, cmd, arg);
}

}  // namespace

long do_vfs_ioctl_cmd(filp* file, unsigned fd, unsigned cmd, unsigned long arg)
{
    int __user* argp = reinterpret_cast<int __user*>(arg);
    inode* ino = file->f_inode;
    switch (cmd) {
    case FIO_SET_CLOEXEC:
        set_close_on_exec(fd, 1);
        return 0;
    case FIO_CLEAR_CLOEXEC:
        set_close_on_exec(fd, 0);
        return 0;
    case FIO_NONBLOCK:
        return ioctl_fionbio(file, argp);
    case FIO_ASYNC:
        return ioctl_fioasync(fd, file, argp);
    case FIO_SPACE_USED:
        if (S_ISDIR(ino->i_mode) || S_ISREG(ino->i_mode) || S_ISLNK(ino->i_mode)) {
            s64 res = inode_get_bytes(ino);
            return user_copy_out(reinterpret_cast<s64 __user*>(arg), &res, sizeof(res)) ? -EFAULT : 0;
        }
        return -ENOTTY;
    case FIO_FREEZE:
        return ioctl_fsfreeze(file);
    case FIO_THAW:
        return ioctl_fsthaw(file);
    case FIO_FIEMAP:
        return ioctl_fiemap(file, arg);
    case FIO_BLOCK_SIZE: {
        unsigned long blocksize = ino->i_sb->s_blocksize;
        if (!blocksize)
            return -EINVAL;
        return put_user(int(blocksize), argp);
    }
    case FIO_CLONE:
        return clone_from_fd(file, arg, 0, 0, 0);
    case FIO_CLONE_RANGE: {
        clone_range_record args;
        if (user_copy_in(&args, reinterpret_cast<clone_range_record __user*>(arg), sizeof(args)))
            return -EFAULT;
        return clone_from_fd(file, static_cast<unsigned long>(args.source_fd), args.source_offset,
                             args.source_length, args.destination_offset);
    }
    case FIO_DEDUPE_RANGE:
        return ioctl_dedupe(file, arg);
    }
    if (S_ISREG(ino->i_mode))
        return file_ioctl(file, cmd, arg);
    return vfs_ioctl(file, cmd, arg);
}

long sys_ioctl(unsigned fd, unsigned cmd, unsigned long arg)
{
    fd_ref f = fd_ref_from_word(__fdget(fd));
    if (!f.file)
        return -EBADF;
    long error = do_vfs_ioctl_cmd(f.file, fd, cmd, arg);
    fdput(f);
    return error;
}

}  // namespace varnu
