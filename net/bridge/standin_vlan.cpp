// Stand-ins for VLAN filtering, VLAN settings and neighbour suppression, until that code lands.
#include "br_private.h"

namespace varnu {

int br_vlan_master_init(br_bridge*) { return 0; }  // stands in until br_vlan.cpp lands
void br_vlan_master_flush(br_bridge*) {}  // stands in until br_vlan.cpp lands
int br_vlan_port_init(bridge_port*) { return 0; }  // stands in until br_vlan.cpp lands
void br_vlan_port_flush(bridge_port*) {}  // stands in until br_vlan.cpp lands
int br_vlan_bridge_notify(net_device*, unsigned long, void*) { return 0; }  // stands in until br_vlan_options.cpp lands
void br_vlan_port_notify(bridge_port*, unsigned long) {}  // stands in until br_vlan_options.cpp lands
void br_neigh_suppress_recompute(br_bridge*) {}  // stands in until br_arp_nd_proxy.cpp lands

}  // namespace varnu
