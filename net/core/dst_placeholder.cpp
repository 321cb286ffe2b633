// PLACEHOLDER destination cache (see include/net/dst.h): no destination exists yet, so the
// last reference has nothing to free.
#include <net/dst.h>

namespace varnu {

void dst_release(dst_entry* d)
{
    if (d)
        atomic_dec(&d->__refcnt);
}

}  // namespace varnu
