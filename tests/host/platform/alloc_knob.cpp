// The allocation-failure knob and live count of host_alloc.h, shared by the kmalloc stand-in
// (alloc.cpp) and the page allocator's fault-injection hook (pages.cpp), so that it is there
// in the slab tests too, which link the real allocator in place of the stand-in.
#include <host_alloc.h>

namespace varnu::host {

long alloc_fail_after = -1;
long alloc_live = 0;
bool slab_available = true;

bool take_alloc_failure()
{
    if (alloc_fail_after < 0)
        return false;
    if (alloc_fail_after == 0)
        return true;
    alloc_fail_after--;
    return false;
}

}  // namespace varnu::host
