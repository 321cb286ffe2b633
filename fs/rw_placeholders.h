// PLACEHOLDERS for the services that reading, writing, seeking and ioctl call whose owners
// are not built yet. Each does the least that keeps the callers honest and goes when its
// owner provides the real one; each group names the owner.
#pragma once

#include <uapi/varnu/stat.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/super.h>

namespace varnu {

// ---- PLACEHOLDER: file-system notification ----
// Nothing can watch a file yet: an access or modify event (0x1, 0x2; 0x40000000 added for a
// directory) would go to a watching parent and then to the inode's own watchers, of which
// there are none. Files opened with FM_NONOTIFY never send one.
inline void fsnotify_access(filp* file) {}
inline void fsnotify_modify(filp* file) {}

// ---- PLACEHOLDER: space allocation (the attribute system calls own vfs_fallocate) ----
// Mode bits of a space request.
constexpr int FALLOC_FL_KEEP_SIZE = 0x1;
constexpr int FALLOC_FL_PUNCH_HOLE = 0x2;
constexpr int FALLOC_FL_COLLAPSE_RANGE = 0x8;
constexpr int FALLOC_FL_ZERO_RANGE = 0x10;
constexpr int FALLOC_FL_INSERT_RANGE = 0x20;
constexpr int FALLOC_FL_UNSHARE_RANGE = 0x40;
constexpr int FALLOC_FL_SUPPORTED = 0x7b;

// The checks of a space request, then the file's fallocate inside the write level.
inline long vfs_fallocate(filp* file, int mode, s64 offset, s64 len)
{
    inode* ino = file->f_inode;
    if (offset < 0 || len <= 0)
        return -EINVAL;
    if (mode & ~FALLOC_FL_SUPPORTED)
        return -EOPNOTSUPP;
    if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) ==
        (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE))
        return -EOPNOTSUPP;
    if ((mode & FALLOC_FL_PUNCH_HOLE) && !(mode & FALLOC_FL_KEEP_SIZE))
        return -EOPNOTSUPP;
    if ((mode & FALLOC_FL_COLLAPSE_RANGE) && (mode & ~FALLOC_FL_COLLAPSE_RANGE))
        return -EINVAL;
    if ((mode & FALLOC_FL_INSERT_RANGE) && (mode & ~FALLOC_FL_INSERT_RANGE))
        return -EINVAL;
    if ((mode & FALLOC_FL_UNSHARE_RANGE) &&
        (mode & ~(FALLOC_FL_UNSHARE_RANGE | FALLOC_FL_KEEP_SIZE)))
        return -EINVAL;
    if (!(file->f_mode & FM_WRITE))
        return -EBADF;
    if ((mode & ~FALLOC_FL_KEEP_SIZE) && (ino->i_flags & S_APPEND))
        return -EPERM;
    if (ino->i_flags & S_IMMUTABLE)
        return -EPERM;
    if (ino->i_flags & S_SWAPFILE)
        return -ETXTBSY;
    if (S_ISFIFO(ino->i_mode))
        return -ESPIPE;
    if (S_ISDIR(ino->i_mode))
        return -EISDIR;
    if (!S_ISREG(ino->i_mode) && !S_ISBLK(ino->i_mode))
        return -ENODEV;
    s64 end = s64(u64(offset) + u64(len));
    if (end > ino->i_sb->s_maxbytes || end < 0)
        return -EFBIG;
    if (!file->f_op->fallocate)
        return -EOPNOTSUPP;
    bool regular = S_ISREG(ino->i_mode);
    if (regular)
        sb_start_write(ino->i_sb);
    long ret = file->f_op->fallocate(file, mode, offset, len);
    // Even a request that changed no size changed the file.
    if (ret == 0)
        fsnotify_modify(file);
    if (regular)
        sb_end_write(ino->i_sb);
    return ret;
}

}  // namespace varnu
