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

// mounts: the tree locks and operations.
void mount_tree_lock() {}
void mount_tree_unlock() {}
void mount_hash_lock() {}
void mount_hash_unlock() {}
mount* mount_loopback_copy(const path* source, bool recursive)
{
    return ERR_PTR<mount>(-ENOSYS);
}
int mount_move(const path* source, path* target)
{
    return -ENOSYS;
}

}  // namespace varnu
