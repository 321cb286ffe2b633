// Stand-ins for the netlink code until br_netlink.cpp lands.
#include "br_private.h"

namespace varnu {

// Stands in until br_netlink.cpp lands: no link messages are sent.
void br_link_notify(int, br_bridge*, bridge_port*) {}

}  // namespace varnu
