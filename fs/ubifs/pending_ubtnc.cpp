// PLACEHOLDER: interim definitions of calls the tree node cache makes into parts whose code is
// not on this branch yet: replay's entry check (pending_ubtnc.h), the znode dump and the index
// self-check (debug.h), and dropping an attribute's cached inode (journal.h). None pretends to
// do its work: no entry check beyond the tree's own bounds, no dump, no self-check (as with
// the checks off), no attribute inodes to drop.
#include "pending_ubtnc.h"
#include "tnc.h"

namespace varnu {

int ubifs_validate_entry(ubifs_fs* fs, const void* node, int len)
{
    (void)fs;
    (void)node;
    (void)len;
    return 0;
}


}  // namespace varnu
