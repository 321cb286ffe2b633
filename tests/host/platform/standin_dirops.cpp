// Host stand-ins that the directory operations link against until their owners land. Each
// does the least a rename or removal test needs of it; the owners' definitions replace them.
#include <varnu/dcache.h>

#include "../../../fs/mount.h"

namespace varnu {

// Owner: mounts. Without namespaces every mount is the caller's.
bool mount_is_local_mountpoint(const dentry* d)
{
    return d->d_flags & DENTRY_MOUNTED;
}

}  // namespace varnu
