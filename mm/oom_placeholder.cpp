// PLACEHOLDER definitions of the out-of-memory killer (see oom_placeholder.h).
#include "oom_placeholder.h"

namespace varnu {

DEFINE_MUTEX(oom_lock);

bool out_of_memory(gfp_t gfp, int order)
{
    return false;
}

}  // namespace varnu
