// Host stand-ins for what the attribute calls need of peers' code that this branch does not
// have yet. Each definition names its owner; the file goes when they are merged.
#include <varnu/dcache.h>
#include <varnu/errno.h>
#include <varnu/namei.h>

namespace varnu {

// Owner: the directory operations (dirops). No link body can be read yet.
int vfs_readlink(dentry* d, char __user* buffer, int buflen)
{
    return -ENOSYS;
}

}  // namespace varnu
