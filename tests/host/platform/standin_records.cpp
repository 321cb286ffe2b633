// Host stand-ins for what the dentry, mount and name code calls of its peers before their
// code is merged: each definition names the helper that owns it. Nothing here does more than
// the least a test of the callers needs; the whole file goes at the final merge.
#include <varnu/atomic.h>
#include <varnu/errno.h>
#include <varnu/fs_context.h>
#include <varnu/inode.h>
#include <varnu/list_lru.h>
#include <varnu/posix_acl.h>
#include <varnu/slab.h>
#include <varnu/super.h>

namespace varnu {

// ---- super: write levels, active references, trees --------------------------------------------

// ---- xattr: ACLs ----------------------------------------------------------------------------

}  // namespace varnu
