// The VLAN device's private declarations, shared by its files: the device operations
// (vlan_dev.cpp), creation, lower-device events and the ioctl (vlan.cpp), the link type
// (vlan_netlink.cpp) and /proc/net/vlan (vlan_proc.cpp). Everything here runs under RTNL
// except transmit and the statistics read.
#pragma once

#include <varnu/if_vlan.h>
#include <varnu/netdevice.h>

namespace varnu {

struct nl_ext_ack;
struct rtnl_link_type_ops;
struct net_namespace;

constexpr const char VLAN_DRIVER_NAME[] = "802.1Q VLAN Support";
constexpr const char VLAN_DRIVER_VERSION[] = "1.8";

// ---- the per-namespace state ----
constexpr u16 VLAN_NAME_TYPE_PLUS_VID = 0;
constexpr u16 VLAN_NAME_TYPE_RAW_PLUS_VID = 1;
constexpr u16 VLAN_NAME_TYPE_PLUS_VID_NO_PAD = 2;
constexpr u16 VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD = 3;

struct vlan_netns_state {
    proc_dir_entry* proc_dir;  // /proc/net/vlan
    proc_dir_entry* proc_config;
    u16 name_type;
};
static_assert(sizeof(void*) != 4 || sizeof(vlan_netns_state) == 12);
vlan_netns_state* vlan_netns_of(const net_namespace* n);

// ---- the device (vlan_dev.cpp) ----
void vlan_ndev_setup(net_device* dev);
void vlan_ingress_map_set(net_device* dev, u32 skb_prio, u32 vlan_prio);
[[nodiscard]] int vlan_egress_map_set(net_device* dev, u32 skb_prio, u32 vlan_prio);
void vlan_egress_map_free(net_device* dev);
[[nodiscard]] int vlan_flags_change(net_device* dev, u32 flags, u32 mask);
void vlan_lower_name_copy(const net_device* dev, char* out);
bool vlan_inherit_lower_addr(net_device* dev, net_device* lower);
// The lower device's hardware inserts tags of `proto`.
bool vlan_hw_offload_capable(u64 features, u16 proto);
// The VLAN device's encapsulation features from its lower device's.
u64 vlan_tnl_features(const net_device* lower);
// The MTU a VLAN device on `lower` may have at most.
unsigned vlan_mtu_limit(const net_device* lower);
extern const netdev_driver_ops vlan_ndev_ops;

// ---- creation and events (vlan.cpp) ----
// The state of a new device before its attach: protocol, id, lower device, reorder header.
void vlan_dev_state_init(net_device* dev, net_device* lower, u16 proto, u16 vid);
[[nodiscard]] int vlan_lower_dev_check(net_device* lower, u16 proto, u16 vid, nl_ext_ack* extack);
[[nodiscard]] int vlan_dev_attach(net_device* dev, nl_ext_ack* extack);
void vlan_dev_detach(net_device* dev, list_head* head);
int vlan_ioctl_dispatch(net_namespace* n, void __user* arg);
[[nodiscard]] int vlan_subsys_init();

// ---- link type (vlan_netlink.cpp) ----
extern rtnl_link_type_ops vlan_link_ops;
[[nodiscard]] int vlan_link_ops_register();
void vlan_link_ops_unregister();

// ---- /proc/net/vlan (vlan_proc.cpp) ----
[[nodiscard]] int vlan_proc_net_init(net_namespace* n);
void vlan_proc_net_exit(net_namespace* n);
[[nodiscard]] int vlan_proc_dev_add(net_device* dev);
void vlan_proc_dev_remove(net_device* dev);
extern const char* const vlan_name_type_names[4];
struct seq_operations;
struct seq_file;
extern const seq_operations vlan_config_seq_ops;
// A device file's text; the file's data is the VLAN device.
int vlan_dev_proc_show(seq_file* m, void* v);

}  // namespace varnu
