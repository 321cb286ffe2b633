// Stand-in for ARP (net/ipv4/arp.cpp) until it is merged. Deleted when the real code lands.
#include <net/arp.h>

namespace varnu {

void arp_device_down(net_device*) {}

}  // namespace varnu
