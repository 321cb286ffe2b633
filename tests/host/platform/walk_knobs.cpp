// The attribute calls' tests walk no real tree: this stand-in of the walk's entry for user
// names (fs/namei_user.cpp) points every name at a node of theirs and notes the walk's flags
// and retries (host_xattr_standins.h). It walks for real while no target is set and the task
// has a file-system record to walk from; without one, every name is -ENOENT.
#include <varnu/errno.h>
#include <varnu/namei.h>
#include <varnu/sched.h>

#include <host_xattr_standins.h>

namespace varnu {

namespace host {

const path* walk_target;
unsigned walk_flags_seen;
int walk_stale_results;

}  // namespace host

int user_path_at_empty(int dfd, const char __user* name, unsigned flags, path* p, int* empty)
{
    if (!host::walk_target && current->fs)
        return lookup_filename_at(dfd, getname_user_flags(name, flags, empty), flags, p, nullptr);
    host::walk_flags_seen = flags;
    if (!host::walk_target)
        return -ENOENT;
    if (host::walk_stale_results > 0) {
        host::walk_stale_results--;
        return -ESTALE;
    }
    *p = *host::walk_target;
    path_get(p);
    return 0;
}

}  // namespace varnu
