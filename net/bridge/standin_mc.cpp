// Stand-ins for multicast snooping until br_multicast.cpp lands.
#include "br_private.h"

namespace varnu {

// Stands in until br_multicast.cpp lands: snooping keeps no port state.
void br_mcast_port_up(bridge_port*) {}
// Stands in until br_multicast.cpp lands: snooping keeps no port state.
void br_mcast_port_down(bridge_port*) {}

}  // namespace varnu
