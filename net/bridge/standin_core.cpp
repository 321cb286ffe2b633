// Stands in for the bridge records and ports (br.cpp, br_if.cpp) until that code lands.
#include "br_private.h"

#include <varnu/bitops.h>

namespace varnu {

// Stands in until br.cpp lands.
void br_option_set(br_bridge* br, br_option opt, bool on)
{
    if (on)
        set_bit(opt, &br->options);
    else
        clear_bit(opt, &br->options);
}

// Stands in until br_if.cpp lands.
void br_promisc_recompute(br_bridge*) {}

}  // namespace varnu
