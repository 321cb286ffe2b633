// "rootfs": the file-system type of the initial root that the mount start-up mounts before
// any real root exists. It is a ramfs instance; a shared-memory root comes with that file
// system.
#include <varnu/dcache.h>
#include <varnu/init.h>
#include <varnu/ramfs.h>
#include <varnu/super.h>

namespace varnu {

int rootfs_fs_context_init(fs_context* fc)
{
    return ramfs_init_context(fc);
}

fs_type rootfs_fs_type = {
    .name = "rootfs",
    .init_fs_context = rootfs_fs_context_init,
    // Frees the instance and drops every name pinned in the cache.
    .kill_sb = ramfs_kill_instance,
};

int init_rootfs()
{
    return register_filesystem(&rootfs_fs_type);
}

}  // namespace varnu
