// Host stand-ins that the mount-context code links against until their owners land. Each is
// marked with its owner and does no more than linking and simple set-up need.
#include <varnu/capability.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/mnt_namespace.h>
#include <varnu/namei.h>
#include <varnu/slab.h>
#include <varnu/user_namespace.h>

#include <uapi/varnu/capability.h>

#include "../../../fs/mount.h"

namespace varnu {

// walk: the path walk proper.
int lookup_filename_at(int dfd, filename* name, unsigned flags, path* p, const path* root)
{
    if (!IS_ERR(name))
        put_filename(name);
    return -ENOSYS;
}

// mntns: the mount calls' shared checks and anonymous namespaces.
bool mount_allowed()
{
    return capable(CAP_SYS_ADMIN);
}
bool mount_too_revealing_check(const superblock* sb, u32* mnt_flags)
{
    return false;
}
mount_namespace* alloc_mount_namespace(user_namespace* user_ns, mount_ns_anon anon)
{
    auto* ns = static_cast<mount_namespace*>(kzalloc(sizeof(mount_namespace), GFP_KERNEL));
    if (!ns)
        return ERR_PTR<mount_namespace>(-ENOMEM);
    atomic_set(&ns->count, 1);
    list_init(&ns->list);
    ns->user_ns = get_user_ns(user_ns);
    return ns;
}
void free_mount_namespace(mount_namespace* ns)
{
    put_user_ns(ns->user_ns);
    kfree(ns);
}

// mounts: the tree locks and operations.
void mount_tree_lock() {}
void mount_tree_unlock() {}
void mount_hash_lock() {}
void mount_hash_unlock() {}
mount* mount_loopback_copy(const path* source, bool recursive)
{
    return ERR_PTR<mount>(-ENOSYS);
}
mount* mount_next_in_tree(mount* p, mount* root)
{
    return nullptr;
}
int mount_move(const path* source, path* target)
{
    return -ENOSYS;
}

}  // namespace varnu
