// Stand-in for the address code (net/ipv4/devinet.cpp) until ARP's branch has it: no
// addresses, so nothing is selected, confirmed or on a link. Deleted in the merge that brings
// the real definitions; never linked beside them.
#include <net/inetdevice.h>

namespace varnu {

u32 inet_select_addr(const net_device*, u32, int) { return 0; }
u32 inet_confirm_addr(net_namespace*, in_device*, u32, u32, int) { return 0; }
int inet_address_on_link(in_device*, u32, u32) { return 0; }

}  // namespace varnu
