// The sequence-file cache's set-up.
//
// PLACEHOLDER until sequence files are built (include/varnu/seq_file.h has only the output
// side): there is no cache to create. (Image only.)
#ifndef VARNU_HOST
#include "../init/placeholders.h"

namespace varnu {

void seq_file_init() {}

}  // namespace varnu
#endif
