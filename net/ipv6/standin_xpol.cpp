// Stand-in for IPv6's IPsec state record and receive chains while the policy side is built
// apart: nothing to register.
#include <net/xfrm_rcv.h>

namespace varnu {

int xfrm6_state_register() { return 0; }
void xfrm6_state_unregister() {}
int xfrm6_protocol_init() { return 0; }
void xfrm6_input_unregister() {}

}  // namespace varnu
