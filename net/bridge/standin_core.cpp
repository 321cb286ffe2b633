// Stand-ins for the bridge core's functions that the multicast files call.
#include "br_private.h"

namespace varnu {

// Stands in until the bridge core lands.
void br_option_set(br_bridge* br, br_option opt, bool on)
{
    if (on)
        __atomic_or_fetch(&br->options, 1u << opt, __ATOMIC_RELAXED);
    else
        __atomic_and_fetch(&br->options, ~(1u << opt), __ATOMIC_RELAXED);
}

}  // namespace varnu
