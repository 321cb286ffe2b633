// PLACEHOLDER of syncing a file system (see fs/super_internal.h) until the buffered and
// mapped block I/O layer with its writeback of dirty inodes is built, which replaces this
// file. There is no page cache yet, so a file system's dirty data is only what its own sync_fs
// writes: that is called, first without waiting and then waiting, as the real sync does.
#include <varnu/super.h>

#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/writeback.h>

#include "super_internal.h"

namespace varnu {

int sync_filesystem(superblock* sb)
{
    if (sb_rdonly(sb))
        return 0;
    if (!sb->s_op->sync_fs)
        return 0;
    int ret = sb->s_op->sync_fs(sb, 0);
    if (ret < 0)
        return ret;
    return sb->s_op->sync_fs(sb, 1);
}

// The file system's fsync does all of it; marking the inode's timestamps for writeback
// first comes with per-inode writeback.
int vfs_fsync_range(filp* file, s64 start, s64 end, int datasync)
{
    if (!file->f_op->fsync)
        return -EINVAL;
    return file->f_op->fsync(file, start, end, datasync);
}

int vfs_fsync(filp* file, int datasync)
{
    return vfs_fsync_range(file, 0, 0x7fffffffffffffffLL, datasync);
}

}  // namespace varnu
