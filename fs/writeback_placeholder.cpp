// PLACEHOLDER for per-inode writeback, buffer heads and block-device nodes (see
// writeback_placeholder.h): the buffered block I/O subsystem replaces this file.
#include "writeback_placeholder.h"

#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/list.h>
#include <varnu/super.h>

namespace varnu {

void __mark_inode_dirty(inode* ino, int flags)
{
    superblock* sb = ino->i_sb;
    // Inode dirt makes lazily kept times ordinary dirt: they are written with it.
    if (flags & I_DIRTY_INODE)
        flags &= ~int(I_DIRTY_TIME);
    if ((flags & (I_DIRTY_INODE | I_DIRTY_TIME)) && sb->s_op->dirty_inode)
        sb->s_op->dirty_inode(ino, flags & int(I_DIRTY_INODE | I_DIRTY_TIME));
    if (flags & I_DIRTY_INODE)
        ino->i_state &= ~I_DIRTY_TIME;
    ino->i_state |= static_cast<unsigned long>(flags);
}

int write_inode_now(inode* ino, int sync)
{
    unsigned long dirty = ino->i_state & I_DIRTY_ALL;
    ino->i_state &= ~I_DIRTY_ALL;
    // No pages are ever cached yet, so only the inode itself has anything to write.
    if (!(dirty & (I_DIRTY_INODE | I_DIRTY_TIME)) || !ino->i_sb->s_op->write_inode)
        return 0;
    return ino->i_sb->s_op->write_inode(ino, nullptr);
}

void inode_io_list_remove(inode* ino)
{
    list_unlink_init(&ino->i_io_list);
}

void inode_wait_writeback_done(inode* ino)
{
    // Nothing starts writeback, so nothing can be waited for.
    WARN_ON_ONCE(ino->i_state & I_SYNC);
}

void inode_detach_wb(inode* ino)
{
    ino->i_wb = nullptr;
}

bool inode_has_metadata_buffers(const inode* ino)
{
    return !list_empty(&ino->i_data.private_list);
}

bool inode_drop_clean_buffers(inode* ino)
{
    return !inode_has_metadata_buffers(ino);
}

void bdev_forget_inode(inode* ino)
{
    ino->i_bdev = nullptr;
}

namespace {

int blkdev_open_unbuilt(inode* ino, filp* file)
{
    return -ENXIO;
}

}  // namespace

// Opening a block-device node fails as opening a device that does not exist would.
const file_operations def_blk_fops = {
    .open = blkdev_open_unbuilt,
};

}  // namespace varnu
