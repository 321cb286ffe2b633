// The ways to force dirty data to storage: the sync, syncfs, fsync, fdatasync and
// sync_file_range2 system calls, the file-level vfs_fsync_range, the superblock-level
// sync_filesystem of mount, remount, freeze and unmount, and the emergency sync of the
// system-request key and of a failed orderly shutdown.
//
// The writing is the flusher's (fs/writeback_flusher.cpp) and the single-inode writeback's
// (fs/inode_writeback.cpp); the file system's fsync and sync_fs operations do the rest. sync()
// reports nothing: its write errors stay in the mappings for a later fsync.
#include <varnu/writeback.h>

#include <uapi/varnu/fs.h>
#include <uapi/varnu/stat.h>
#include <varnu/blkdev.h>
#include <varnu/bug.h>
#include <varnu/dcache.h>
#include <varnu/dirty_limits.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/filemap.h>
#include <varnu/inode.h>
#include <varnu/printk.h>
#include <varnu/rwsem.h>
#include <varnu/slab.h>
#include <varnu/super.h>
#include <varnu/workqueue.h>

#include "super_internal.h"

namespace varnu {

namespace {

constexpr s64 SYNC_RANGE_END = 0x7fffffffffffffffll;
// The page cache indexes pages by a 32-bit number: nothing is cached from 2^44 bytes on.
constexpr s64 PAGE_CACHE_LIMIT = 0x100000000000ll;

}  // namespace

// ---- files ----

int vfs_fsync_range(filp* file, s64 start, s64 end, int datasync)
{
    if (!file->f_op->fsync)
        return -EINVAL;
    // fsync writes lazily kept times; fdatasync leaves them.
    inode* ino = file->f_mapping->host;
    if (!datasync && (ino->i_state & I_DIRTY_TIME))
        __mark_inode_dirty(ino, int(I_DIRTY_SYNC));
    return file->f_op->fsync(file, start, end, datasync);
}

int vfs_fsync(filp* file, int datasync)
{
    return vfs_fsync_range(file, 0, SYNC_RANGE_END, datasync);
}

namespace {

// `call` on the open file of the descriptor, held for the call: its result, or -EBADF.
template <typename Call>
long on_descriptor(unsigned fd, Call call)
{
    fd_ref f = fd_ref_from_word(__fdget(fd));
    if (!f.file)
        return -EBADF;
    long ret = call(f.file);
    fdput(f);
    return ret;
}

long fd_fsync(unsigned fd, int datasync)
{
    return on_descriptor(fd, [datasync](filp* file) { return long(vfs_fsync(file, datasync)); });
}

}  // namespace

long fsync_syscall(unsigned fd)
{
    return fd_fsync(fd, 0);
}

long fdatasync_syscall(unsigned fd)
{
    return fd_fsync(fd, 1);
}

int file_sync_range(filp* file, s64 offset, s64 nbytes, unsigned flags)
{
    if (flags & ~unsigned(SYNC_RANGE_ALL))
        return -EINVAL;
    s64 endbyte = s64(u64(offset) + u64(nbytes));
    if (offset < 0 || endbyte < 0 || endbyte < offset)
        return -EINVAL;
    // The kind of file before the range: a pipe is refused whatever range it is asked for,
    // including one beyond the page cache's reach, which has nothing to sync on any file.
    u16 mode = file->f_inode->i_mode;
    if (!S_ISREG(mode) && !S_ISBLK(mode) && !S_ISDIR(mode) && !S_ISLNK(mode))
        return -ESPIPE;
    if (offset >= PAGE_CACHE_LIMIT)
        return 0;
    if (endbyte >= PAGE_CACHE_LIMIT)
        nbytes = 0;
    // Inclusive from here on; 0 bytes: to the end of the file.
    endbyte = nbytes ? endbyte - 1 : SYNC_RANGE_END;

    int ret = 0;
    if (flags & SYNC_RANGE_WAIT_BEFORE) {
        ret = file_fdatawait_range(file, offset, endbyte);
        if (ret < 0)
            return ret;
    }
    if (flags & SYNC_RANGE_WRITE) {
        // All three together are a data-integrity write of the range.
        int sync_mode = flags == SYNC_RANGE_ALL ? WB_SYNC_ALL : WB_SYNC_NONE;
        ret = __filemap_fdatawrite_range(file->f_mapping, offset, endbyte, sync_mode);
        if (ret < 0)
            return ret;
    }
    if (flags & SYNC_RANGE_WAIT_AFTER)
        ret = file_fdatawait_range(file, offset, endbyte);
    return ret;
}

namespace {

long fd_sync_file_range(int fd, s64 offset, s64 nbytes, unsigned flags)
{
    return on_descriptor(unsigned(fd),
                         [=](filp* file) { return long(file_sync_range(file, offset, nbytes, flags)); });
}

}  // namespace

// The flags come second so that both 64-bit values land in aligned register pairs.
long sync_file_range2_syscall(int fd, unsigned flags, s64 offset, s64 nbytes)
{
    return fd_sync_file_range(fd, offset, nbytes, flags);
}

// ---- superblocks ----

int sync_filesystem(superblock* sb)
{
    WARN_ON(!rwsem_is_locked(&sb->s_umount));
    // The caller's s_umount keeps this stable.
    if (sb_rdonly(sb))
        return 0;

    // First start everything, then wait for everything: writes of one inode do not wait
    // for another's.
    writeback_inodes_sb(sb, CAUSE_SYNC);
    if (sb->s_op->sync_fs)
        (void)sb->s_op->sync_fs(sb, 0);
    int ret = blockdev_sync_pages(sb->s_bdev, 0);
    if (ret < 0)
        return ret;

    sync_inodes_sb(sb);
    if (sb->s_op->sync_fs)
        (void)sb->s_op->sync_fs(sb, 1);
    return blockdev_sync_pages(sb->s_bdev, 1);
}

long syncfs_syscall(int fd)
{
    return on_descriptor(unsigned(fd), [](filp* file) {
        superblock* sb = file->f_path.dentry->d_sb;
        down_read(&sb->s_umount);
        long ret = sync_filesystem(sb);
        up_read(&sb->s_umount);
        // A block-device node's data lives in its device's cache, not in the node's file
        // system: that cache is written too.
        inode* ino = file->f_inode;
        if (ino && S_ISBLK(ino->i_mode) && sb_is_blkdev_sb(file->f_mapping->host->i_sb)) {
            int err = blockdev_sync_pages(I_BDEV(file->f_mapping->host), 1);
            if (!ret)
                ret = err;
        }
        return ret;
    });
}

namespace {

void sync_inodes_one_sb(superblock* sb, void*)
{
    if (!sb_rdonly(sb))
        sync_inodes_sb(sb);
}

void sync_fs_one_sb(superblock* sb, void* wait)
{
    if (!sb_rdonly(sb) && sb->s_op->sync_fs)
        (void)sb->s_op->sync_fs(sb, *static_cast<int*>(wait));
}

void fdatawrite_one_bdev(block_device* bdev, void*)
{
    (void)filemap_fdatawrite(bdev->bd_cache_inode->i_mapping);
}

void fdatawait_one_bdev(block_device* bdev, void*)
{
    (void)filemap_fdatawait_keep_errors(bdev->bd_cache_inode->i_mapping);
}

int nowait = 0;
int wait = 1;

}  // namespace

void sync_all_filesystems()
{
    wakeup_all_flushers(CAUSE_SYNC);
    for_each_super(sync_inodes_one_sb, nullptr);
    for_each_super(sync_fs_one_sb, &nowait);
    for_each_super(sync_fs_one_sb, &wait);
    for_each_open_bdev(fdatawrite_one_bdev, nullptr);
    for_each_open_bdev(fdatawait_one_bdev, nullptr);
    // Everything dirty is written: the laptop-mode flushes have nothing left to do.
    if (laptop_mode)
        laptop_sync_completion();
}

long sync_syscall()
{
    sync_all_filesystems();
    return 0;
}

// ---- the emergency sync ----

namespace {

// Twice, without waiting for the devices: a system going down at once gets as much to
// storage as it can.
void emergency_sync_work(work_item* work)
{
    for (int pass = 0; pass < 2; pass++) {
        for_each_super(sync_inodes_one_sb, nullptr);
        for_each_super(sync_fs_one_sb, &nowait);
        for_each_open_bdev(fdatawrite_one_bdev, nullptr);
    }
    printk("Emergency Sync complete\n");
    kfree(work);
}

}  // namespace

void emergency_sync_queue()
{
    schedule_emergency_work(emergency_sync_work);
}

}  // namespace varnu
