// Fault injection for page allocations. None is configured: the hook never fails. The host
// test platform drives its own from the allocation-failure knob (pages.cpp there).
#include <varnu/gfp.h>

#include "internal.h"

namespace varnu {

bool fail_page_alloc_hooked = false;

bool should_fail_alloc_page(gfp_t gfp, unsigned order)
{
    return false;
}

}  // namespace varnu
