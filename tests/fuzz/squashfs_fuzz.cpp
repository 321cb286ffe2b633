// Squashfs mounts of untrusted images: the input is the contents of a test RAM disk. Whatever
// the bytes, the mount ends with a tree or an error, and a mounted tree is walked whole (every
// name at every level, every page of every file, link targets and extended attributes, within
// what the image's size can hold) to an end, with every buffer of the device given back at
// the unmount.
#include <cstdint>
#include <cstdlib>
#include <cstring>

// First: it brings the C++ library headers, which must come before the kernel's.
#include "../host/squashfs/squashfs_disk.h"
#include "fs_walk.h"

#include <uapi/varnu/stat.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/file.h>
#include <varnu/filemap.h>
#include <varnu/fs_context.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>
#include <varnu/namei.h>
#include <varnu/pagemap.h>
#include <varnu/super.h>

using namespace varnu;

namespace {

block_device* fuzz_bdev;

int set_fuzz_bdev(superblock* sb, fs_context*)
{
    sb->s_bdev = fuzz_bdev;
    sb->s_dev = fuzz_bdev->bd_devnum;
    return 0;
}

// The harness opened the device itself and closes it after the superblock is gone.
void fuzz_kill(superblock* sb)
{
    generic_shutdown_super(sb);
}

fs_type fuzz_type = {
    .name = "squashfs-fuzz",
    .fs_flags = FS_REQUIRES_DEV,
    .init_fs_context = squashfs_setup_context,
    .kill_sb = fuzz_kill,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = squashfs_test::block_and_squashfs_setup();
    if (!ready || size > (1u << 20))
        return 0;
    squashfs_test::squash_disk dev;
    if (!dev.announce(data, size))
        __builtin_trap();
    block_device* bdev = blkdev_get_by_dev(dev.devt(), BLK_OPEN_READ, nullptr);
    if (IS_ERR(bdev))
        __builtin_trap();
    fuzz_bdev = bdev;

    fs_context* fc = fs_context_for_mount(&fuzz_type, SB_RDONLY | SB_SILENT);
    if (IS_ERR(fc))
        __builtin_trap();
    superblock* sb = sget_fc(fc, nullptr, set_fuzz_bdev);
    if (IS_ERR(sb))
        __builtin_trap();
    if (squashfs_mount_fill(sb, fc) == 0) {
        sb->s_flags |= SB_ACTIVE;
        // The root record may be of any type.
        fuzz::walk_budget budget = fuzz::walk_budget_for(size);
        fuzz::walk_tree(sb->s_root, &budget);
    } else if (sb->s_fs_info) {
        __builtin_trap();  // a failed mount leaves no per-mount record
    }
    deactivate_locked_super(sb);
    put_fs_context(fc);
    squashfs_test::settle_all();
    // Every buffer was given back: the device's cache lets go of all its pages.
    invalidate_bh_lrus();
    lru_add_drain_all();
    invalidate_bdev(bdev);
    if (bdev->bd_cache_inode->i_data.nr_pages)
        __builtin_trap();
    blkdev_put(bdev, BLK_OPEN_READ);
    dev.remove();
    return 0;
}
