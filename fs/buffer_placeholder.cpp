// The block buffers' set-up.
//
// PLACEHOLDER until the block layer and its buffer heads are built: there is no cache to
// create. (Image only.)
#ifndef VARNU_HOST
#include "../init/placeholders.h"

namespace varnu {

void buffer_head_cache_init() {}

}  // namespace varnu
#endif
