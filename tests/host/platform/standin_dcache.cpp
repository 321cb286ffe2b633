// Host stand-ins for what the dentry cache needs of peers not merged yet. Each is marked with
// its owner; the file goes when they land.
#include <varnu/dcache.h>

#include "../../../fs/mount.h"

namespace varnu {

// owner: mounts
seqcount_t mount_hash_seq;

// owner: mounts. No mount is attached in these tests.
mount* mount_hash_find(vfsmount*, const dentry*)
{
    return nullptr;
}

// owner: mounts
void mount_detach_all_on(dentry*) {}

}  // namespace varnu
