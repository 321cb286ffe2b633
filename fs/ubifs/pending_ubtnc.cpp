// PLACEHOLDER: interim definitions of the calls in pending_ubtnc.h, until their owners land.
// None pretends to do its work: there are no journal heads, no LEB properties to account to,
// no self-checks or dumps, no entry check beyond the tree's own bounds, no attribute inodes.
#include "pending_ubtnc.h"

namespace varnu {

int ubifs_add_dirt(ubifs_fs* fs, int lnum, int dirty)
{
    (void)fs;
    (void)lnum;
    (void)dirty;
    return 0;
}

void ubifs_dump_znode(const ubifs_fs* fs, const ubifs_znode* zn)
{
    (void)fs;
    (void)zn;
}

int dbg_check_tnc(ubifs_fs* fs, int extra)
{
    (void)fs;
    (void)extra;
    return 0;
}

int ubifs_validate_entry(ubifs_fs* fs, const void* node, int len)
{
    (void)fs;
    (void)node;
    (void)len;
    return 0;
}

}  // namespace varnu
