// Waiting for asynchronous start-up calls.
//
// PLACEHOLDER until the asynchronous-call workers exist: nothing is ever started
// asynchronously, so there is nothing to wait for. (Image only.)
#ifndef VARNU_HOST
#include "../init/placeholders.h"

namespace varnu {

void async_synchronize_full() {}

}  // namespace varnu
#endif
