// Host stand-ins for the name walk, which comes with names and mounts: opening by name has
// nothing to walk and fails with -ENOSYS; a path lookup returns the path a test set in
// host::walk_target (host_xattr_standins.h), with its own references, or a stale result as
// often as the test asked. Deleted the day the walk is built.
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/namei.h>

#include <host_xattr_standins.h>

namespace varnu::host {

const path* walk_target;
unsigned walk_flags_seen;
int walk_stale_results;

}  // namespace varnu::host

namespace varnu {

filp* open_by_name_walk(int dfd, filename* name, const open_request* op)
{
    return ERR_PTR<filp>(-ENOSYS);
}

filp* open_by_name_from_root(dentry* root, vfsmount* mnt, const char* name, const open_request* op)
{
    return ERR_PTR<filp>(-ENOSYS);
}

int user_path_at_empty(int dfd, const char __user* name, unsigned flags, path* p, int* empty)
{
    host::walk_flags_seen = flags;
    if (!host::walk_target)
        return -ENOENT;
    if (host::walk_stale_results > 0) {
        host::walk_stale_results--;
        return -ESTALE;
    }
    *p = *host::walk_target;
    path_get(p);  // the walk's result holds its own references
    return 0;
}

}  // namespace varnu
