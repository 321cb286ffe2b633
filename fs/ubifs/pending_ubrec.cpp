// PLACEHOLDER: interim definitions of the calls that budgeting, garbage collection, replay,
// recovery and the diagnostics make into the LEB properties, the tree node cache and the
// journal, until those parts' code is on this branch. Each refuses with -EOPNOTSUPP or finds
// nothing; none pretends to work. The file goes when the owners' code is merged.
#include "ubifs.h"

#include <varnu/err.h>
#include <varnu/slab.h>

namespace varnu {

// The LEB properties.
int lprops_dark_space(const ubifs_fs* fs, int spc)
{
    (void)fs;
    (void)spc;
    return 0;
}


void lprops_stats_copy(const ubifs_fs* fs, ubifs_lst_totals* lst)
{
    *lst = fs->lst;
}

// The journal.

// The tree node cache.



// The LEB properties. (more)









// The journal, log and commit. (more)



int ubifs_jnl_inode_write(ubifs_fs* fs, inode* ino)
{
    (void)fs;
    (void)ino;
    return -EOPNOTSUPP;
}




// The tree node cache. (more)

















// The VFS side. (more)

}  // namespace varnu
