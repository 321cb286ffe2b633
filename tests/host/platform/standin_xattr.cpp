// Host stand-ins for what the attribute code calls of parts not built on this branch yet.
// Each does the least the attribute tests need to link and set up; each names its owner.
#include <varnu/dcache.h>
#include <varnu/errno.h>
#include <varnu/namei.h>

#include <host_xattr_standins.h>

namespace varnu::host {
const path* walk_target;
unsigned walk_flags_seen;
int walk_stale_results;
}  // namespace varnu::host

namespace varnu {

// ---- STAND-IN of the path walk (the names-and-mounts issue) ----
// Every name resolves to the path a test set (none: -ENOENT), with references taken as a walk
// takes them; the flags asked are noted, and the first walk_stale_results walks report a
// stale handle.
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
