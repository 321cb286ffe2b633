// PLACEHOLDER: the calls this file system makes into its parts that are not written yet. The
// old-index note of the self-checks does what it does with the checks off (nothing). The file
// goes when that part lands.
#include "ubifs.h"

namespace varnu {

int dbg_old_index_note_root(ubifs_fs* fs)
{
    (void)fs;
    return 0;
}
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
