// Superblocks of block-device file systems: the device named by the mount's source opened
// for the superblock's life, and one superblock per device.
#include <uapi/varnu/stat.h>
#include <varnu/blkdev.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs_context.h>
#include <varnu/genhd.h>
#include <varnu/inode.h>
#include <varnu/super.h>

namespace varnu {

namespace {

// Compares block_device pointers, so two paths naming the same device find the same superblock.
int test_bdev_super_fc(superblock* sb, fs_context* fc)
{
    return sb->s_bdev == fc->search_key;
}

int set_bdev_super_fc(superblock* sb, fs_context* fc)
{
    auto* bdev = static_cast<block_device*>(fc->search_key);
    sb->s_bdev = bdev;
    sb->s_dev = bdev->bd_devnum;
    return 0;
}

// A read-only mount opens without BLK_OPEN_WRITE; a writable one asks for read, write and
// exclusive use.
u32 open_mode(u32 sb_flags)
{
    return BLK_OPEN_READ | BLK_OPEN_EXCL | ((sb_flags & SB_RDONLY) ? 0 : BLK_OPEN_WRITE);
}

}  // namespace

int get_tree_bdev(fs_context* fc, fill_super_fc fill_super)
{
    if (!fc->source)
        return -EINVAL;
    u32 mode = open_mode(fc->sb_flags);
    // The file-system type is the holder of the exclusive open, so a second mount of the same type
    // can open the device again and reach the superblock lookup.
    block_device* bdev = blkdev_get_by_path(fc->source, mode, fc->fs_type);
    if (IS_ERR(bdev))
        return int(PTR_ERR(bdev));

    fc->search_key = bdev;
    superblock* sb = sget_fc(fc, test_bdev_super_fc, set_bdev_super_fc);
    if (IS_ERR(sb)) {
        blkdev_put(bdev, mode);
        return PTR_ERR(sb);
    }
    if (sb->s_root) {
        // Mounted already: that superblock keeps its own opening of the device.
        blkdev_put(bdev, mode);
        // The XOR leaves SB_RDONLY set only when the two differ: a read-only request on a writable
        // superblock, or the reverse, gets -EBUSY.
        if ((fc->sb_flags ^ sb->s_flags) & SB_RDONLY) {
            deactivate_locked_super(sb);
            return -EBUSY;
        }
    } else {
        // Set before fill_super, since a failed fill is torn down through deactivate_locked_super,
        // and kill_block_super closes the device with s_mode.
        sb->s_mode = mode;
        bdev->bd_mounted_sb = sb;
        int err = fill_super(sb, fc);
        if (err) {
            deactivate_locked_super(sb);
            return err;
        }
        sb->s_flags |= SB_ACTIVE;
    }
    fc->root = dget(sb->s_root);
    return 0;
}

void kill_block_super(superblock* sb)
{
    block_device* bdev = sb->s_bdev;
    u32 mode = sb->s_mode;
    // Shutdown may still dirty the device's cache, so the sync and the close come after it.
    generic_shutdown_super(sb);
    if (bdev) {
        if (bdev->bd_mounted_sb == sb)
            bdev->bd_mounted_sb = nullptr;
        (void)sync_blockdev(bdev);
        blkdev_put(bdev, mode);
    }
}

}  // namespace varnu
