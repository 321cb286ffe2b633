// The sysfs hierarchy, created once at start-up, and the "sysfs" file-system type: one
// superblock per network namespace (the mount's tag), so that namespace-enabled directories
// show each mount only the entries of its own namespace.
#include "sysfs.h"

#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs_context.h>
#include <varnu/kobject.h>
#include <varnu/slab.h>
#include <varnu/super.h>

namespace varnu {

kernfs_root* sysfs_hierarchy;
kernfs_node* sysfs_top_node;

namespace {

// The superblock is fully visible: mounts of sysfs inside user namespaces may be allowed.
constexpr u32 SB_I_USERNS_VISIBLE = 0x10;

kernfs_mount_ctx* sysfs_ctx(fs_context* fc) { return static_cast<kernfs_mount_ctx*>(fc->fs_private); }

int sysfs_get_tree_op(fs_context* fc)
{
    int err = kernfs_mount_get_tree(fc);
    if (err)
        return err;
    if (sysfs_ctx(fc)->new_sb_created)
        fc->root->d_sb->s_iflags |= SB_I_USERNS_VISIBLE;
    return 0;
}

void sysfs_free_mount_ctx(fs_context* fc)
{
    kernfs_mount_ctx* kfc = sysfs_ctx(fc);
    if (kfc->ns_tag)
        kobj_ns_drop(KOBJ_NS_TYPE_NET, const_cast<void*>(kfc->ns_tag));
    kernfs_free_mount_ctx(fc);
    kfree(kfc);
    fc->fs_private = nullptr;
}

const fs_context_ops sysfs_mount_ctx_ops = {
    .release = sysfs_free_mount_ctx,
    .build_tree = sysfs_get_tree_op,
};

int sysfs_init_mount_ctx(fs_context* fc)
{
    if (!(fc->sb_flags & SB_KERNMOUNT) && !kobject_ns_may_mount(KOBJ_NS_TYPE_NET))
        return -EPERM;
    auto* kfc = static_cast<kernfs_mount_ctx*>(kzalloc(sizeof(kernfs_mount_ctx), GFP_KERNEL));
    if (!kfc)
        return -ENOMEM;
    kfc->ns_tag = kobj_ns_grab_current(KOBJ_NS_TYPE_NET);
    kfc->root = sysfs_hierarchy;
    kfc->magic = SYSFS_MAGIC;
    fc->fs_private = kfc;
    fc->ops = &sysfs_mount_ctx_ops;
    // With networking, the network namespace's owning user namespace takes the context's
    // place here; until then every tag belongs to the initial user namespace.
    fc->global = true;
    return 0;
}

void sysfs_kill_super(superblock* sb)
{
    const void* ns = kernfs_sb_ns(sb);
    kernfs_kill_super(sb);
    kobj_ns_drop(KOBJ_NS_TYPE_NET, const_cast<void*>(ns));
}

}  // namespace

fs_type sysfs_fs_type = {
    .name = "sysfs",
    .fs_flags = FS_USERNS_MOUNT,
    .init_fs_context = sysfs_init_mount_ctx,
    .kill_sb = sysfs_kill_super,
};

int sysfs_setup()
{
    sysfs_hierarchy = create_kernfs_root(nullptr, KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK, nullptr);
    if (IS_ERR(sysfs_hierarchy)) {
        int err = int(PTR_ERR(sysfs_hierarchy));
        sysfs_hierarchy = nullptr;
        return err;
    }
    sysfs_top_node = sysfs_hierarchy->kn;
    int err = register_filesystem(&sysfs_fs_type);
    if (err) {
        kernfs_destroy_hierarchy(sysfs_hierarchy);
        sysfs_hierarchy = nullptr;
        sysfs_top_node = nullptr;
        return err;
    }
    return 0;
}

}  // namespace varnu
