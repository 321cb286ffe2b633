// PLACEHOLDER: the calls this file system makes into its parts that are not written yet. The
// LEB-properties tree's creation refuses with -EOPNOTSUPP, so no new file system is made on an
// empty volume; the old-index note of the self-checks does what it does with the checks off
// (nothing). The file goes when those parts land.
#include "ubifs.h"

namespace varnu {

int ubifs_lpt_create_default(ubifs_fs* fs, int* main_lebs, int lpt_first, int* lpt_lebs, bool* big_lpt)
{
    (void)main_lebs;
    (void)lpt_first;
    (void)lpt_lebs;
    (void)big_lpt;
    ubifs_error(fs, "cannot create the LEB properties tree");
    return -EOPNOTSUPP;
}


}  // namespace varnu
