// PLACEHOLDER IPsec state tables (see include/net/xfrm.h): no state exists yet, so the last
// reference has nothing to destroy.
#include <net/xfrm.h>

namespace varnu {

void xfrm_state_put(xfrm_state* x)
{
    (void)refcount_dec_and_test(&x->refcount);
}

}  // namespace varnu
