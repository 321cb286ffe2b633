// Stand-ins for VLAN filtering, VLAN settings and neighbour suppression, until that code lands.
#include "br_private.h"

#include <varnu/errno.h>

namespace varnu {

int br_vlan_master_init(br_bridge*) { return 0; }  // stands in until br_vlan.cpp lands
void br_vlan_master_flush(br_bridge*) {}  // stands in until br_vlan.cpp lands
int br_vlan_port_init(bridge_port*) { return 0; }  // stands in until br_vlan.cpp lands
void br_vlan_port_flush(bridge_port*) {}  // stands in until br_vlan.cpp lands
int br_vlan_bridge_notify(net_device*, unsigned long, void*) { return 0; }  // stands in until br_vlan_options.cpp lands
void br_vlan_port_notify(bridge_port*, unsigned long) {}  // stands in until br_vlan_options.cpp lands
void br_neigh_suppress_recompute(br_bridge*) {}  // stands in until br_arp_nd_proxy.cpp lands

// What netlink and sysfs call: no VLAN is ever added, settings are accepted and not kept.
int br_vlan_master_add(br_bridge*, u16, u16, bool*) { return -EOPNOTSUPP; }  // stands in until br_vlan.cpp lands
int br_vlan_master_del(br_bridge*, u16) { return -ENOENT; }  // stands in until br_vlan.cpp lands
int br_vlan_port_add(bridge_port*, u16, u16, bool*) { return -EOPNOTSUPP; }  // stands in until br_vlan.cpp lands
int br_vlan_port_del(bridge_port*, u16) { return -ENOENT; }  // stands in until br_vlan.cpp lands
// stands in until br_vlan.cpp lands
void br_vlan_counters_sum(const br_vlan_entry*, br_vlan_counters* out) { *out = {}; }
int br_vlan_filtering_set(br_bridge*, unsigned long) { return 0; }  // stands in until br_vlan_options.cpp lands
int br_vlan_protocol_set(br_bridge*, u16) { return 0; }  // stands in until br_vlan_options.cpp lands
int br_vlan_counters_set(br_bridge*, unsigned long) { return 0; }  // stands in until br_vlan_options.cpp lands
int br_vlan_counters_per_port_set(br_bridge*, unsigned long) { return 0; }  // stands in until br_vlan_options.cpp lands
int br_vlan_default_pvid_store(br_bridge*, unsigned long) { return 0; }  // stands in until br_vlan_options.cpp lands
int br_vlan_default_pvid_set(br_bridge*, u16) { return 0; }  // stands in until br_vlan_options.cpp lands
void br_group_fwd_mask_update(br_bridge*) {}  // stands in until br_vlan_options.cpp lands
void br_vlan_tunnel_flush(bridge_port*) {}  // stands in until br_vlan_tunnel.cpp lands
int br_vlan_tunnel_rec_parse(const nla_header*, br_vlan_tunnel_rec*) { return -EOPNOTSUPP; }  // stands in until br_vlan_tunnel.cpp lands
// stands in until br_vlan_tunnel.cpp lands
int br_vlan_tunnel_rec_apply(br_bridge*, bridge_port*, int, br_vlan_tunnel_rec*, br_vlan_tunnel_rec*, bool*)
{
    return -EOPNOTSUPP;
}
int br_vlan_tunnel_fill(skbuff*, br_vlan_table*) { return 0; }  // stands in until br_vlan_tunnel.cpp lands
size_t br_vlan_tunnel_size(br_vlan_table*) { return 0; }  // stands in until br_vlan_tunnel.cpp lands

}  // namespace varnu
