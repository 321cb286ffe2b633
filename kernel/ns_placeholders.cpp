// PLACEHOLDER for what the namespace set needs of the namespace file system, which is not
// built yet: it owns the namespaces' inode numbers and the files that name them. Until it
// exists numbers are handed out from a counter and no descriptor names a namespace. When it
// is built, its definitions replace the ones here and this file goes.
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/nsproxy.h>

namespace varnu {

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

#ifndef VARNU_HOST
// The namespace file system's start-up: no file system to register.
void nsfs_boot_init() {}
#endif

}  // namespace varnu
