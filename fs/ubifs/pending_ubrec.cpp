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

void lprops_stats_copy(const ubifs_fs* fs, ubifs_lst_totals* lst)
{
    *lst = fs->lst;
}

}  // namespace varnu
