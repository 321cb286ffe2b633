// Stand-ins for multicast snooping, until that code lands: snooping stays idle.
#include "br_private.h"

namespace varnu {

void br_mcast_bridge_init(br_bridge*) {}  // stands in until br_multicast.cpp lands
int br_mcast_hash_init(br_bridge*) { return 0; }  // stands in until br_multicast.cpp lands
void br_mcast_hash_fini(br_bridge*) {}  // stands in until br_multicast.cpp lands
int br_mcast_counters_init(br_bridge*) { return 0; }  // stands in until br_multicast.cpp lands
void br_mcast_counters_fini(br_bridge*) {}  // stands in until br_multicast.cpp lands
void br_mcast_bridge_flush(br_bridge*) {}  // stands in until br_multicast.cpp lands
void br_mcast_bridge_open(br_bridge*) {}  // stands in until br_multicast.cpp lands
void br_mcast_bridge_stop(br_bridge*) {}  // stands in until br_multicast.cpp lands
void br_mcast_snoopers_join(br_bridge*) {}  // stands in until br_multicast.cpp lands
void br_mcast_snoopers_leave(br_bridge*) {}  // stands in until br_multicast.cpp lands
int br_mcast_port_init(bridge_port*) { return 0; }  // stands in until br_multicast.cpp lands
void br_mcast_port_fini(bridge_port*) {}  // stands in until br_multicast.cpp lands
void br_mcast_port_up(bridge_port*) {}  // stands in until br_multicast.cpp lands
void br_mcast_port_down(bridge_port*) {}  // stands in until br_multicast.cpp lands

}  // namespace varnu
