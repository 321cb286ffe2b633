// Stand-in for the association database and the key managers while the policy side is built
// apart: no association is ever found, nothing listens.
#include <varnu/errno.h>
#include <net/xfrm.h>
#include <net/xfrm_io.h>
#include <net/xfrm_policy.h>

namespace varnu {

xfrm_state* xfrm_state_find(const xfrm_address*, const xfrm_address*, const xfrm_flow*, const xfrm_template*,
                            xfrm_policy*, int* err, u16, u32)
{
    *err = -ESRCH;
    return nullptr;
}
int xfrm_state_init(net_namespace*) { return 0; }
void xfrm_state_fini(net_namespace*) {}
void xfrm_flush_gc() {}
int xfrm_dev_state_flush(net_namespace*, net_device*, bool) { return 0; }
void km_policy_expired(xfrm_policy*, int, int, u32) {}
int ipsec_input_init() { return 0; }

}  // namespace varnu
