// Stands in for the 802.1Q core (net/8021q/vlan_core.cpp) until it lands: no device has VLAN
// filters or VLAN devices.
#include "standin_8021q.h"

namespace varnu {

int vlan_vid_add(net_device*, u16, u16) { return 0; }
void vlan_vid_del(net_device*, u16, u16) {}
net_device* __vlan_find_dev_deep_rcu(net_device*, u16, u16) { return nullptr; }
u16 vlan_dev_vlan_id(const net_device* dev) { return vlan_dev_state_of(dev)->vlan_id; }

}  // namespace varnu
