// 802.1Q and 802.1ad VLAN devices as drivers and other subsystems see them: the per-device
// record of VLAN ids and stacked VLAN devices, the VLAN device's private state, and the
// lookup helpers (net/8021q/vlan_core.cpp). Tag protocols are kept in network order, as the
// buffer's tag fields hold them.
//
// A lower device's `vlan_info` is published under RCU and changed only under RTNL; receive
// steering and the deep lookup read it without locks.
#pragma once

#include <varnu/if_ether.h>
#include <varnu/list.h>
#include <varnu/netdevice.h>
#include <varnu/rcupdate.h>
#include <varnu/types.h>

namespace varnu {

struct skbuff;
struct proc_dir_entry;

constexpr unsigned VLAN_HLEN = 4;         // the tag: protocol and control information
constexpr unsigned VLAN_ETH_HLEN = 18;    // an Ethernet header with one tag
constexpr u16 VLAN_VID_MASK = 0x0fff;
constexpr u16 VLAN_CFI_MASK = 0x1000;     // drop eligible
constexpr u16 VLAN_PRIO_MASK = 0xe000;
constexpr unsigned VLAN_PRIO_SHIFT = 13;
constexpr unsigned VLAN_N_VID = 4096;
constexpr u16 ETH_TYPE_8021AD_VLAN = 0x88a8;

// The table of a lower device's VLAN devices: per protocol eight blocks of 512 slots,
// allocated when the first device with an id in their range attaches.
constexpr unsigned VLAN_PROTO_COUNT = 2;  // 0x8100, 0x88a8
constexpr unsigned VLAN_GROUP_BLOCKS = 8;
constexpr unsigned VLAN_GROUP_BLOCK_LEN = VLAN_N_VID / VLAN_GROUP_BLOCKS;

struct vlan_dev_table {
    unsigned nr_devices;  // registered VLAN devices
    net_device** blocks[VLAN_PROTO_COUNT][VLAN_GROUP_BLOCKS];
};

// One (protocol, id) in use on a lower device.
struct vlan_vid_entry {
    list_head list;
    u16 proto;  // network order
    u16 vid;
    u32 refcount;
};

struct vlan_lower_info {
    net_device* lower;
    vlan_dev_table table;
    list_head vid_list;  // newest first
    unsigned vid_count;  // the record goes when this drops to 0
    rcu_head rcu;
};

// ---- the VLAN device's private area ----
constexpr u16 VLAN_FLAG_REORDER_HDR = 0x1;
constexpr u16 VLAN_FLAG_GVRP = 0x2;
constexpr u16 VLAN_FLAG_LOOSE_BINDING = 0x4;
constexpr u16 VLAN_FLAG_MVRP = 0x8;
constexpr u16 VLAN_FLAG_BRIDGE_BINDING = 0x10;
constexpr u32 VLAN_FLAGS_ALL = 0x1f;

constexpr unsigned VLAN_EGRESS_BUCKETS = 16;

struct vlan_egress_map_entry {
    u32 skb_priority;
    u16 tag_bits;  // the tag priority already in bits 15..13
    vlan_egress_map_entry* next;
};

struct vlan_dev_counters {
    u64 rx_packets;
    u64 rx_bytes;
    u64 rx_multicast;
    u64 tx_packets;
    u64 tx_bytes;
    u32 rx_errors;
    u32 tx_dropped;
};

struct vlan_dev_state {
    u32 ingress_map_count;  // non-zero entries of ingress_map
    u32 ingress_map[8];     // socket-buffer priority per tag priority (0: none)
    u32 egress_map_count;   // egress entries with non-zero tag bits
    // Read locklessly by transmit: an entry is complete before it is linked.
    vlan_egress_map_entry* egress_map[VLAN_EGRESS_BUCKETS];
    u16 proto;  // network order
    u16 vlan_id;
    u16 flags;
    net_device* lower;  // referenced from init to free
    u8 lower_addr[ETH_ADDR_LEN];
    proc_dir_entry* proc_entry;
    vlan_dev_counters* counters;  // per CPU
};

inline vlan_dev_state* vlan_dev_state_of(const net_device* dev)
{
    return static_cast<vlan_dev_state*>(netdev_private(dev));
}
inline bool is_vlan_dev(const net_device* dev) { return dev->private_flags & DEV_PRIV_802_1Q_VLAN; }

// The tag priority bits a buffer of priority `prio` leaves with (0 when none is mapped).
inline u16 vlan_egress_tag_bits(const net_device* dev, u32 prio)
{
    for (const vlan_egress_map_entry* e = READ_ONCE(vlan_dev_state_of(dev)->egress_map[prio & 0xf]); e;
         e = READ_ONCE(e->next))
        if (e->skb_priority == prio)
            return e->tag_bits;
    return 0;
}

// What a device's flow-offload path check fills on the way down (the `path` argument of
// `flow_offload_check`): the device reached, and the VLAN the path crossed.
constexpr u32 FLOW_OFFLOAD_PATH_VLAN = 0x2;
struct flow_offload_path {
    const net_device* dev;
    u32 flags;
    u16 vlan_proto;  // network order
    u16 vlan_id;
};

// ---- ids and filters (RTNL) ----
[[nodiscard]] int vlan_vid_add(net_device* dev, u16 proto, u16 vid);
void vlan_vid_del(net_device* dev, u16 proto, u16 vid);
[[nodiscard]] int vlan_vids_add_by_dev(net_device* dev, const net_device* by_dev);
void vlan_vids_del_by_dev(net_device* dev, const net_device* by_dev);
[[nodiscard]] int vlan_filter_push_vids(vlan_lower_info* info, u16 proto);
void vlan_filter_drop_vids(vlan_lower_info* info, u16 proto);
bool vlan_uses_dev(const net_device* dev);
int vlan_for_each(net_device* dev, int (*action)(net_device* vlan_dev, int vid, void* data), void* data);

// ---- lookups ----
// The table slot of (proto, vid), or null when its block is not there.
net_device** vlan_table_slot(vlan_dev_table* table, u16 proto, u16 vid);
net_device* vlan_table_get(const vlan_dev_table* table, u16 proto, u16 vid);
net_device* __vlan_find_dev_deep_rcu(net_device* dev, u16 proto, u16 vid);
net_device* vlan_dev_real_dev(const net_device* dev);
u16 vlan_dev_vlan_id(const net_device* dev);
u16 vlan_dev_vlan_proto(const net_device* dev);

// ---- receive ----
// Steers a buffer whose tag fields are set to its VLAN device: true when the frame now
// belongs to one (*pskb may be a clone); false with *pskb unchanged when it is not for a
// VLAN device, false with *pskb null when it was dropped.
bool vlan_steer_rx(skbuff** pskb);
// Puts the buffer's tag back into its data after the addresses; the buffer (null: freed).
skbuff* vlan_insert_tag_in_data(skbuff* skb, u16 proto, u16 tci, unsigned mac_len);
// Start-up: the two receive-offload records.
[[nodiscard]] int vlan_offload_register();
skbuff* vlan_offload_gro_merge(list_head* held, skbuff* skb);
int vlan_offload_gro_finish(skbuff* skb, int nhoff);

// ---- the socket layer's hook (net/socket.cpp) ----
void vlan_ioctl_set(int (*hook)(net_namespace* n, void __user* arg));

}  // namespace varnu
