// PLACEHOLDER until the mount tree is built: what the dentry cache needs of it. No mount is
// ever attached before then, so there is nothing on a dentry to find or to detach. (Image
// only; the mount tree's own change deletes this file.)
#ifndef VARNU_HOST
#include <varnu/dcache.h>

#include "mount.h"

namespace varnu {

seqcount_t mount_hash_seq;

mount* mount_hash_find(vfsmount*, const dentry*)
{
    return nullptr;
}

void mount_detach_all_on(dentry*) {}

}  // namespace varnu
#endif
