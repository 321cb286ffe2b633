// Stand-in for IPv4's IPsec state record and receive chains while the policy side is built
// apart: nothing to register.
#include <net/xfrm_rcv.h>

namespace varnu {

int xfrm4_state_init() { return 0; }
void xfrm4_state_fini() {}
int xfrm4_protocol_init() { return 0; }
void xfrm4_protocol_fini() {}

}  // namespace varnu
