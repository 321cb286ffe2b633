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

// Stands in until br_vlan.cpp lands: a plain walk of the table's list.
br_vlan_entry* br_vlan_entry_find(br_vlan_table* vg, u16 vid)
{
    if (!vg)
        return nullptr;
    for (br_vlan_entry* v : list_entries(&vg->vlan_list, &br_vlan_entry::vlist))
        if (v->vid == vid)
            return v;
    return nullptr;
}

// Stands in until br_vlan.cpp lands: filtering off admits every frame untagged.
bool br_vlan_ingress_admit(br_bridge*, br_vlan_table*, skbuff** pskb, u16* vid)
{
    BR_INPUT_SKB_CB(*pskb)->flags &= u8(~BR_CB_VLAN_FILTERED);
    *vid = 0;
    return true;
}

// Stands in until br_vlan.cpp lands: unfiltered frames pass.
bool br_vlan_egress_allowed(const br_vlan_table*, const skbuff*) { return true; }

// Stands in until br_vlan.cpp lands: unfiltered frames leave unchanged.
skbuff* br_vlan_egress_prepare(br_bridge*, const bridge_port*, br_vlan_table*, skbuff* skb) { return skb; }

// Stands in until br_vlan.cpp lands: filtering off learns in VLAN 0.
bool br_vlan_learn_vid(const bridge_port*, const skbuff*, u16* vid)
{
    *vid = 0;
    return true;
}

// Stands in until br_vlan_tunnel.cpp lands.
int br_vlan_tunnel_ingress(skbuff*, bridge_port*, br_vlan_table*) { return 0; }

// Stands in until br_arp_nd_proxy.cpp lands: no suppression.
void br_arp_proxy_suppress(skbuff*, br_bridge*, u16, bridge_port*) {}

// Stands in until br_arp_nd_proxy.cpp lands.
const void* br_nd_msg_get(skbuff*, void*) { return nullptr; }

// Stands in until br_arp_nd_proxy.cpp lands.
void br_nd_suppress(skbuff*, br_bridge*, u16, bridge_port*, const void*) {}

}  // namespace varnu
