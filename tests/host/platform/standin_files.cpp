// Host stand-ins, for the open-file code's tests, of peers' functions not yet on this branch.
// Each does the least its callers need. Deleted when the owners' definitions are merged.
#include <varnu/cdev.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/inode.h>
#include <varnu/namei.h>

namespace varnu {

// ---- records: the name walk (built with the names and mounts) ----

filp* open_by_name_walk(int dfd, filename* name, const open_request* op)
{
    return ERR_PTR<filp>(-ENOSYS);
}

filp* open_by_name_from_root(dentry* root, vfsmount* mnt, const char* name, const open_request* op)
{
    return ERR_PTR<filp>(-ENOSYS);
}

// ---- inodes ----

}  // namespace varnu
