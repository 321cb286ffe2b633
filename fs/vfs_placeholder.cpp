// What the start routine needs of the mount tree.
//
// PLACEHOLDER until the mount start-up is built: preparing the root does nothing. (Image only.)
#ifndef VARNU_HOST
#include "../init/placeholders.h"

namespace varnu {

void prepare_root() {}

}  // namespace varnu
#endif
