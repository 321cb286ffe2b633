// PLACEHOLDERS for the services that attribute changes call whose owners are not built yet.
// Each does the least that keeps the callers honest and goes when its owner provides the
// real one; each group names the owner.
#pragma once

#include <varnu/dcache.h>
#include <varnu/errno.h>
#include <varnu/inode.h>

namespace varnu {

// ---- PLACEHOLDER: file locks and leases ----
// No lease can be taken yet (an inode gets a lock context only from the lock code), so
// there is never a delegation to break.
inline int break_deleg(inode* inode, unsigned mode)
{
    return 0;
}

}  // namespace varnu
