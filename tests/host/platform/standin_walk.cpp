// Host stand-ins the path walk links against until their owners land. Deleted at the merge.
#include <varnu/errno.h>
#include <varnu/mount.h>
#include <varnu/seqlock.h>

#include "../../../fs/mount.h"

namespace varnu {

// mounts: the hash of child mounts (no child mounts exist without it).
seqcount_t mount_hash_seq;

mount* mount_hash_find(vfsmount* parent, const dentry* d)
{
    return nullptr;
}

vfsmount* mount_lookup_child(const path* p)
{
    return nullptr;
}

bool mount_legitimize(vfsmount* m, unsigned seq)
{
    if (read_seqcount_retry(&mount_hash_seq, seq))
        return false;
    if (m)
        mntget(m);
    return true;
}

int mount_finish_automount(vfsmount* m, path* p)
{
    return -EINVAL;
}

}  // namespace varnu
