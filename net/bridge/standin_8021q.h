// Stands in for <varnu/if_vlan.h> until the 802.1Q core lands: the part of it the bridge uses.
#pragma once

#include <varnu/netdevice.h>
#include <varnu/types.h>

namespace varnu {

constexpr u32 DEV_PRIV_802_1Q_VLAN = 0x1;
constexpr u16 VLAN_FLAG_BRIDGE_BINDING = 0x10;

// Declarations are enough here, because vlan_dev_state holds only pointers to these types.
struct vlan_egress_map_entry;
struct proc_dir_entry;
struct vlan_dev_counters;

struct vlan_dev_state {
    u32 ingress_map_count;
    u32 ingress_map[8];
    u32 egress_map_count;
    vlan_egress_map_entry* egress_map[16];
    u16 proto;  // network order
    u16 vlan_id;
    u16 flags;
    net_device* lower;
    u8 lower_addr[6];
    proc_dir_entry* proc_entry;
    vlan_dev_counters* counters;
};

// The cast is unchecked: call this only where is_vlan_dev() holds, since another driver's private
// area has a different layout and its bytes would be read as these fields.
inline vlan_dev_state* vlan_dev_state_of(const net_device* dev)
{
    return static_cast<vlan_dev_state*>(netdev_private(dev));
}
inline bool is_vlan_dev(const net_device* dev) { return dev->private_flags & DEV_PRIV_802_1Q_VLAN; }

[[nodiscard]] int vlan_vid_add(net_device* dev, u16 proto, u16 vid);
void vlan_vid_del(net_device* dev, u16 proto, u16 vid);
net_device* __vlan_find_dev_deep_rcu(net_device* dev, u16 proto, u16 vid);
// Reads the id through vlan_dev_state_of() without testing the device, so the caller must already
// know that dev is a VLAN device.
u16 vlan_dev_vlan_id(const net_device* dev);

}  // namespace varnu
