// Host stand-ins that the mount-configuration calls link against until their owners land.
// Each is marked with its owner and does no more than linking and simple set-up need.
#include <varnu/capability.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/mnt_namespace.h>
#include <varnu/slab.h>

#include <uapi/varnu/capability.h>

namespace varnu {

// mntns: the mount calls' shared checks.
bool mount_allowed()
{
    return capable(CAP_SYS_ADMIN);
}
bool mount_too_revealing_check(const superblock* sb, u32* mnt_flags)
{
    return false;
}

// mntns: an anonymous namespace as the mount tree's stand-in frees it (a zeroed record).
mount_namespace* alloc_mount_namespace(user_namespace* user_ns, mount_ns_anon anon)
{
    auto* ns = static_cast<mount_namespace*>(kzalloc(sizeof(mount_namespace), GFP_KERNEL));
    if (!ns)
        return ERR_PTR<mount_namespace>(-ENOMEM);
    atomic_set(&ns->count, 1);
    list_init(&ns->list);
    ns->user_ns = user_ns;
    return ns;
}

}  // namespace varnu
