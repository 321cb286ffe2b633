// Stand-in for the route code (net/ipv4/route*.cpp) until ARP's branch has it: no routes,
// and the generation counter that invalidates cached ones. Deleted in the merge that brings
// the real definitions; never linked beside them.
#include <net/net_namespace.h>
#include <net/route.h>
#include <varnu/err.h>
#include <varnu/errno.h>

namespace varnu {

int ip_route_input_noref(skbuff*, u32, u32, u8, net_device*) { return -EHOSTUNREACH; }
ipv4_route* ip_route_output_flow(net_namespace*, ipv4_flow*, const sock*) { return ERR_PTR<ipv4_route>(-ENETUNREACH); }
void ipv4_bump_route_generation(net_namespace* ns) { atomic_inc(&ns->ipv4.route_generation); }

}  // namespace varnu
