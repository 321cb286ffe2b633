// Block devices as files: the pseudo file system of their inodes, their page caches and the
// file operations of block-device nodes.
//
// PLACEHOLDER until the block layer and its device files are built: there is no pseudo file
// system and no device is ever open, so no inode is a block device's own, there is no device
// cache to sync, and opening a block-device node fails as opening a missing device would.
#include <varnu/blkdev.h>

#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/inode.h>

namespace varnu {

superblock* blockdev_superblock;

block_device* I_BDEV(inode* ino)
{
    return nullptr;
}

int blockdev_sync_pages(block_device* bdev, int wait)
{
    return 0;
}

void for_each_open_bdev(void (*fn)(block_device* bdev, void* arg), void* arg) {}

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

const file_operations def_blk_fops = {
    .open = blkdev_open_unbuilt,
};

}  // namespace varnu
