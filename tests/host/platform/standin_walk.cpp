// Host stand-ins for what the path walk needs of peers not merged yet. Each is marked with its
// owner; the file goes when they land.
#include <varnu/errno.h>
#include <varnu/mount.h>
#include <varnu/seqlock.h>

#include "../../../fs/mount.h"

namespace varnu {

// owner: mounts. No mount is attached in these tests.
vfsmount* mount_lookup_child(const path* p)
{
    return nullptr;
}

// owner: mounts
bool mount_legitimize(vfsmount* m, unsigned seq)
{
    if (read_seqcount_retry(&mount_hash_seq, seq))
        return false;
    if (m)
        mntget(m);
    return true;
}

// owner: mounts
int mount_finish_automount(vfsmount* m, path* p)
{
    return -EINVAL;
}

}  // namespace varnu
