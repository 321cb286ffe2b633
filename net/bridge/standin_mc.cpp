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

// What netlink and sysfs call: settings are accepted and not kept, counters read as zero.
int br_mcast_router_set(br_bridge*, unsigned long) { return 0; }  // stands in until br_multicast.cpp lands
int br_mcast_port_router_set(bridge_port*, unsigned long) { return 0; }  // stands in until br_multicast.cpp lands
int br_mcast_snooping_set(br_bridge*, unsigned long) { return 0; }  // stands in until br_multicast.cpp lands
int br_mcast_querier_set(br_bridge*, unsigned long) { return 0; }  // stands in until br_multicast.cpp lands
int br_mcast_igmp_version_set(br_bridge*, unsigned long) { return 0; }  // stands in until br_multicast.cpp lands
int br_mcast_mld_version_set(br_bridge*, unsigned long) { return 0; }  // stands in until br_multicast.cpp lands
// stands in until br_multicast.cpp lands
void br_mcast_counters_sum(const br_bridge*, const bridge_port*, br_mc_counters* out) { *out = {}; }
int br_mdb_register() { return 0; }  // stands in until br_mdb.cpp lands
void br_mdb_unregister() {}  // stands in until br_mdb.cpp lands

}  // namespace varnu
