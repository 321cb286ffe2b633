// "rootfs": the file-system type of the initial root that the mount start-up mounts before
// any real root exists. It is a tmpfs instance when the boot options leave the root to the
// initial file system (rootfs_kind_choose), else a ramfs instance.
#include <varnu/dcache.h>
#include <varnu/init.h>
#include <varnu/initramfs.h>
#include <varnu/ramfs.h>
#include <varnu/shmem_fs.h>
#include <varnu/super.h>

namespace varnu {

namespace {

// Both kinds drop every name pinned in the cache; ramfs frees its instance record first,
// tmpfs frees its own in put_super.
void rootfs_kill_instance(superblock* sb)
{
    if (rootfs_is_tmpfs)
        kill_litter_super(sb);
    else
        ramfs_kill_instance(sb);
}

}  // namespace

int rootfs_fs_context_init(fs_context* fc)
{
    if (rootfs_is_tmpfs)
        return rootfs_tmpfs_context_init(fc);
    return ramfs_init_context(fc);
}

fs_type rootfs_fs_type = {
    .name = "rootfs",
    .init_fs_context = rootfs_fs_context_init,
    .kill_sb = rootfs_kill_instance,
};

int init_rootfs()
{
    rootfs_kind_choose();
    return register_filesystem(&rootfs_fs_type);
}

}  // namespace varnu
