// Stand-in for the IPv4 route code (net/ipv4/route.cpp) until it is merged: the route
// generation counter the forwarding table bumps. Deleted when the real code lands.
#include <net/net_namespace.h>
#include <net/route.h>

namespace varnu {

void ipv4_bump_route_generation(net_namespace* ns) { atomic_inc(&ns->ipv4.route_generation); }
void ipv4_route_flush_device(net_device*) {}

}  // namespace varnu
