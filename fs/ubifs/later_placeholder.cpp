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

}  // namespace varnu
