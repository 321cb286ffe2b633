// Stand-in for the forwarding table's front end (net/ipv4/fib_frontend.cpp) until ARP's
// branch has it: no tables, so every address classifies as unicast. Deleted in the merge that
// brings the real definitions; never linked beside them.
#include <net/ip_fib.h>
#include <uapi/varnu/in_route.h>

namespace varnu {

unsigned inet_addr_type_dev_table(net_namespace*, const net_device*, u32) { return RTN_UNICAST; }

}  // namespace varnu
