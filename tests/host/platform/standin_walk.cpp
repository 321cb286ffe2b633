// Host stand-ins the path walk links against until their owners land. Deleted at the merge.
#include <varnu/errno.h>
#include <varnu/mount.h>
#include <varnu/seqlock.h>

#include "../../../fs/mount.h"

namespace varnu {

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
