// PLACEHOLDER until the mount tree is built: what the dentry cache needs of it. No mount is
// ever attached before then, so there is nothing on a dentry to find or to detach. (Image
// only; the mount tree's own change deletes this file.)
#ifndef VARNU_HOST
#include <varnu/dcache.h>
#include <varnu/errno.h>
#include <varnu/mount.h>

#include "mount.h"

namespace varnu {

seqcount_t mount_hash_seq;

mount* mount_hash_find(vfsmount*, const dentry*)
{
    return nullptr;
}

void mount_detach_all_on(dentry*) {}

// What the path walk needs: no child mount to find or to attach an automount to, and a
// reference valid while the mount tree has not changed.
vfsmount* mount_lookup_child(const path*)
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

int mount_finish_automount(vfsmount*, path*)
{
    return -EINVAL;
}

}  // namespace varnu
#endif
