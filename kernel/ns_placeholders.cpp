// PLACEHOLDERS for what the namespace set needs of two subsystems that are not built yet.
//
// The credentials subsystem owns the user namespaces: until it provides them there is only
// the initial one, and holding a capability in it is holding it at all. The namespace file
// system owns the namespaces' inode numbers and the files that name them: until it exists
// numbers are handed out from a counter and no descriptor names a namespace. When the owner
// is built, its definitions replace the ones here and this file goes.
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/nsproxy.h>

namespace varnu {

// ---- credentials ----
struct user_namespace {
    int level;
};
user_namespace init_user_ns = {};
bool ns_capable(user_namespace* ns, int cap) { return capable(cap); }
user_namespace* current_user_ns() { return &init_user_ns; }

// ---- the namespace file system ----
// Numbers above the initial namespaces' fixed ones (0xEFFFFFFB..0xEFFFFFFF).
static unsigned next_ns_inum = 0xF0000000u;
int ns_inums_live;
int ns_alloc_inum(ns_common* ns)
{
    ns->inum = next_ns_inum++;
    ns_inums_live++;
    return 0;
}
void ns_free_inum(ns_common* ns) { ns_inums_live--; }
ns_common* ns_file_get(int fd) { return ERR_PTR<ns_common>(-EBADF); }

}  // namespace varnu
