// PLACEHOLDER: interim definitions of the calls that budgeting, garbage collection, replay,
// recovery and the diagnostics make into the LEB properties, the tree node cache and the
// journal, until those parts' code is on this branch. Each refuses with -EOPNOTSUPP or finds
// nothing; none pretends to work. The file goes when the owners' code is merged.
#include "ubifs.h"

namespace varnu {

// The LEB properties.
int lprops_dark_space(const ubifs_fs* fs, int spc)
{
    (void)fs;
    (void)spc;
    return 0;
}

int lprops_read_one(ubifs_fs* fs, int lnum, ubifs_leb_props* lp)
{
    (void)fs;
    (void)lnum;
    (void)lp;
    return -EOPNOTSUPP;
}

void lprops_stats_copy(const ubifs_fs* fs, ubifs_lst_totals* lst)
{
    *lst = fs->lst;
}

// The journal.
ubifs_bud* ubifs_search_bud(ubifs_fs* fs, int lnum)
{
    (void)fs;
    (void)lnum;
    return nullptr;
}

// The tree node cache.
ubifs_dent_node* ubifs_tnc_next_entry(ubifs_fs* fs, const ubifs_key* key, const char* name, int nlen)
{
    (void)fs;
    (void)key;
    (void)name;
    (void)nlen;
    return static_cast<ubifs_dent_node*>(ERR_PTR(-EOPNOTSUPP));
}

ubifs_znode* ubifs_tnc_next_levelorder(ubifs_znode* zr, ubifs_znode* zn)
{
    (void)zr;
    (void)zn;
    return nullptr;
}

}  // namespace varnu
