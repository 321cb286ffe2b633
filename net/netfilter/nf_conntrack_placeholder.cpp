// PLACEHOLDER connection tracking (see include/net/nf_conntrack.h): no entry exists yet, so
// the last reference has nothing to destroy.
#include <net/nf_conntrack.h>

namespace varnu {

void nf_conntrack_put(nf_conntrack* ct)
{
    if (ct)
        atomic_dec(&ct->use);
}

}  // namespace varnu
