// Network devices: the device record, its queues and operations, address lists, notifier
// events, NAPI contexts and the device core's interfaces.
//
// The device core lives in net/core/dev*.cpp (record, names, registration, lookups,
// statistics, configuration changes, adjacency), net/core/link_watch.cpp and
// net/core/rtnl_lock.cpp. Every configuration change runs under RTNL.
#pragma once

#include <varnu/atomic.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/device.h>
#include <varnu/dynamic_queue_limits.h>
#include <varnu/hrtimer.h>
#include <varnu/list.h>
#include <varnu/notifier.h>
#include <varnu/rcupdate.h>
#include <varnu/spinlock.h>
#include <varnu/timer.h>
#include <varnu/types.h>

// The interface-request records (uapi/varnu/sockios.h).
struct netif_request;
struct netif_list;
struct netif_hwaddr;

namespace varnu {

struct net_namespace;
struct skbuff;
struct net_device;
struct napi_context;
struct Qdisc;
struct task_struct;
struct header_ops;
struct tunnel_stats;
struct ethtool_device_ops;
struct rtnl_link_type_ops;
struct nl_ext_ack;
struct xdp_rxq_info;
struct wait_queue_head;
struct wext_handler_table;
struct wext_device_data;

constexpr unsigned IFNAMSIZ_DEV = 16;  // interface name buffer, NUL included
constexpr unsigned MAX_ADDR_LEN_DEV = 32;
constexpr unsigned IFALIASZ_DEV = 256;

// ---- feature bits (a 64-bit set) ----
constexpr u64 DEV_FEAT_SG = 1ull << 0;               // "tx-scatter-gather"
constexpr u64 DEV_FEAT_IP_CSUM = 1ull << 1;          // "tx-checksum-ipv4"
constexpr u64 DEV_FEAT_HW_CSUM = 1ull << 3;          // "tx-checksum-ip-generic"
constexpr u64 DEV_FEAT_IPV6_CSUM = 1ull << 4;        // "tx-checksum-ipv6"
constexpr u64 DEV_FEAT_HIGHDMA = 1ull << 5;          // "highdma"
constexpr u64 DEV_FEAT_FRAGLIST = 1ull << 6;         // "tx-scatter-gather-fraglist"
constexpr u64 DEV_FEAT_HW_VLAN_CTAG_TX = 1ull << 7;  // "tx-vlan-hw-insert"
constexpr u64 DEV_FEAT_HW_VLAN_CTAG_RX = 1ull << 8;  // "rx-vlan-hw-parse"
constexpr u64 DEV_FEAT_HW_VLAN_CTAG_FILTER = 1ull << 9;  // "rx-vlan-filter"
constexpr u64 DEV_FEAT_VLAN_CHALLENGED = 1ull << 10;     // "vlan-challenged"
constexpr u64 DEV_FEAT_GSO = 1ull << 11;                 // "tx-generic-segmentation"
constexpr u64 DEV_FEAT_LLTX = 1ull << 12;                // "tx-lockless"
constexpr u64 DEV_FEAT_NETNS_LOCAL = 1ull << 13;         // "netns-local"
constexpr u64 DEV_FEAT_GRO = 1ull << 14;                 // "rx-gro"
constexpr u64 DEV_FEAT_LRO = 1ull << 15;                 // "rx-lro"
constexpr u64 DEV_FEAT_TSO = 1ull << 16;                 // "tx-tcp-segmentation"
constexpr u64 DEV_FEAT_GSO_ROBUST = 1ull << 17;          // "tx-gso-robust"
constexpr u64 DEV_FEAT_TSO_ECN = 1ull << 18;             // "tx-tcp-ecn-segmentation"
constexpr u64 DEV_FEAT_TSO_MANGLEID = 1ull << 19;        // "tx-tcp-mangleid-segmentation"
constexpr u64 DEV_FEAT_TSO6 = 1ull << 20;                // "tx-tcp6-segmentation"
constexpr u64 DEV_FEAT_FSO = 1ull << 21;                 // "tx-fcoe-segmentation"
constexpr u64 DEV_FEAT_GSO_GRE = 1ull << 22;             // "tx-gre-segmentation"
constexpr u64 DEV_FEAT_GSO_GRE_CSUM = 1ull << 23;        // "tx-gre-csum-segmentation"
constexpr u64 DEV_FEAT_GSO_IPXIP4 = 1ull << 24;          // "tx-ipxip4-segmentation"
constexpr u64 DEV_FEAT_GSO_IPXIP6 = 1ull << 25;          // "tx-ipxip6-segmentation"
constexpr u64 DEV_FEAT_GSO_UDP_TUNNEL = 1ull << 26;      // "tx-udp_tnl-segmentation"
constexpr u64 DEV_FEAT_GSO_UDP_TUNNEL_CSUM = 1ull << 27; // "tx-udp_tnl-csum-segmentation"
constexpr u64 DEV_FEAT_GSO_PARTIAL = 1ull << 28;         // "tx-gso-partial"
constexpr u64 DEV_FEAT_GSO_SCTP = 1ull << 30;            // "tx-sctp-segmentation"
constexpr u64 DEV_FEAT_GSO_ESP = 1ull << 31;             // "tx-esp-segmentation"
constexpr u64 DEV_FEAT_GSO_UDP_L4 = 1ull << 33;          // "tx-udp-segmentation"
constexpr u64 DEV_FEAT_FCOE_CRC = 1ull << 34;            // "tx-checksum-fcoe-crc"
constexpr u64 DEV_FEAT_SCTP_CRC = 1ull << 35;            // "tx-checksum-sctp"
constexpr u64 DEV_FEAT_FCOE_MTU = 1ull << 36;            // "fcoe-mtu"
constexpr u64 DEV_FEAT_NTUPLE = 1ull << 37;              // "rx-ntuple-filter"
constexpr u64 DEV_FEAT_RXHASH = 1ull << 38;              // "rx-hashing"
constexpr u64 DEV_FEAT_RXCSUM = 1ull << 39;              // "rx-checksum"
constexpr u64 DEV_FEAT_NOCACHE_COPY = 1ull << 40;        // "tx-nocache-copy"
constexpr u64 DEV_FEAT_LOOPBACK = 1ull << 41;            // "loopback"
constexpr u64 DEV_FEAT_RXFCS = 1ull << 42;               // "rx-fcs"
constexpr u64 DEV_FEAT_RXALL = 1ull << 43;               // "rx-all"
constexpr u64 DEV_FEAT_HW_VLAN_STAG_TX = 1ull << 44;     // "tx-vlan-stag-hw-insert"
constexpr u64 DEV_FEAT_HW_VLAN_STAG_RX = 1ull << 45;     // "rx-vlan-stag-hw-parse"
constexpr u64 DEV_FEAT_HW_VLAN_STAG_FILTER = 1ull << 46; // "rx-vlan-stag-filter"
constexpr u64 DEV_FEAT_HW_L2FW_DOFFLOAD = 1ull << 47;    // "l2-fwd-offload"
constexpr u64 DEV_FEAT_HW_TC = 1ull << 48;               // "hw-tc-offload"
constexpr u64 DEV_FEAT_HW_ESP = 1ull << 49;              // "esp-hw-offload"
constexpr u64 DEV_FEAT_HW_ESP_TX_CSUM = 1ull << 50;      // "esp-tx-csum-hw-offload"
constexpr u64 DEV_FEAT_RX_UDP_TUNNEL_PORT = 1ull << 51;  // "rx-udp_tunnel-port-offload"
constexpr u64 DEV_FEAT_HW_TLS_TX = 1ull << 52;           // "tls-hw-tx-offload"
constexpr u64 DEV_FEAT_HW_TLS_RX = 1ull << 53;           // "tls-hw-rx-offload"
constexpr u64 DEV_FEAT_GRO_HW = 1ull << 54;              // "rx-gro-hw"
constexpr u64 DEV_FEAT_HW_TLS_RECORD = 1ull << 55;       // "tls-hw-record"
constexpr unsigned DEV_FEAT_COUNT = 56;

// The segmentation types: the buffer's GSO type bits shifted into bits 16 to 33.
constexpr unsigned DEV_FEAT_GSO_SHIFT = 16;
constexpr u64 DEV_FEAT_GSO_MASK = ((1ull << 34) - 1) & ~((1ull << 16) - 1);
// The device segments every type of `gso_type` itself.
constexpr bool dev_can_segment(u64 features, u32 gso_type)
{
    u64 want = u64(gso_type) << DEV_FEAT_GSO_SHIFT;
    return (features & want) == want;
}
// The ethtool name of feature bit `bit`, or null for a bit without a name.
const char* netdev_feature_name(unsigned bit);

// ---- interface flags (user visible) ----
constexpr u32 IFACE_UP = 0x1;
constexpr u32 IFACE_BROADCAST = 0x2;
constexpr u32 IFACE_DEBUG = 0x4;
constexpr u32 IFACE_LOOPBACK = 0x8;
constexpr u32 IFACE_POINTOPOINT = 0x10;
constexpr u32 IFACE_NOTRAILERS = 0x20;
constexpr u32 IFACE_RUNNING = 0x40;  // derived, never stored
constexpr u32 IFACE_NOARP = 0x80;
constexpr u32 IFACE_PROMISC = 0x100;
constexpr u32 IFACE_ALLMULTI = 0x200;
constexpr u32 IFACE_MASTER = 0x400;
constexpr u32 IFACE_SLAVE = 0x800;
constexpr u32 IFACE_MULTICAST = 0x1000;
constexpr u32 IFACE_PORTSEL = 0x2000;
constexpr u32 IFACE_AUTOMEDIA = 0x4000;
constexpr u32 IFACE_DYNAMIC = 0x8000;
constexpr u32 IFACE_LOWER_UP = 0x10000;  // derived, never stored
constexpr u32 IFACE_DORMANT = 0x20000;   // derived, never stored
constexpr u32 IFACE_ECHO = 0x40000;

// ---- private flags (kernel only) ----
constexpr u32 DEV_PRIV_802_1Q_VLAN = 0x1;  // an 802.1Q or 802.1ad VLAN device
constexpr u32 DEV_PRIV_BONDING = 0x4;
constexpr u32 DEV_PRIV_ISATAP = 0x8;  // an IPv6-in-IPv4 tunnel in ISATAP mode
constexpr u32 DEV_PRIV_XMIT_DST_RELEASE = 0x20;     // the route may be dropped before transmit
constexpr u32 DEV_PRIV_BRIDGE_PORT = 0x200;
constexpr u32 DEV_PRIV_MACVLAN_PORT = 0x400;
constexpr u32 DEV_PRIV_TX_SKB_SHARING = 0x800;      // transmit accepts shared buffers
constexpr u32 DEV_PRIV_UNICAST_FLT = 0x1000;        // the driver filters unicast itself
constexpr u32 DEV_PRIV_TEAM_PORT = 0x2000;
constexpr u32 DEV_PRIV_LIVE_ADDR_CHANGE = 0x8000;  // the address may change while the device is up
constexpr u32 DEV_PRIV_XMIT_DST_RELEASE_PERM = 0x20000;
constexpr u32 DEV_PRIV_L3_MASTER = 0x40000;  // a layer-3 master (routing domain) device
constexpr u32 DEV_PRIV_NO_QUEUE = 0x80000;          // no transmit queue (no qdisc)
constexpr u32 DEV_PRIV_TEAM = 0x400000;
constexpr u32 DEV_PRIV_VLAN_MTU_REDUCED = 0x2000000;  // VLAN devices above get MTU - 4
constexpr u32 DEV_PRIV_NO_RX_HANDLER = 0x4000000;
constexpr u32 DEV_PRIV_LIVE_RENAME_OK = 0x40000000;
// The device wants no IP alignment of receive buffers.
constexpr u32 DEV_PRIV_NO_IP_ALIGN = 1u << 31;
// Bridging: a bridge device, a device that may not be bridged (a bridge port is 0x200 above),
// and a device whose needed headroom is no real requirement (the bridge does not propagate it).
constexpr u32 DEV_PRIV_EBRIDGE = 0x2;
constexpr u32 DEV_PRIV_DONT_BRIDGE = 0x40;
constexpr u32 DEV_PRIV_PHONY_HEADROOM = 1u << 24;

// ---- `state` bits ----
constexpr unsigned DEV_STATE_START = 0;      // up (started)
constexpr unsigned DEV_STATE_PRESENT = 1;
constexpr unsigned DEV_STATE_NOCARRIER = 2;
constexpr unsigned DEV_STATE_LINKWATCH_PENDING = 3;
constexpr unsigned DEV_STATE_DORMANT = 4;

// ---- registration states ----
constexpr u8 DEV_REG_UNINITIALIZED = 0;
constexpr u8 DEV_REG_REGISTERED = 1;
constexpr u8 DEV_REG_UNREGISTERING = 2;
constexpr u8 DEV_REG_UNREGISTERED = 3;
constexpr u8 DEV_REG_RELEASED = 4;
constexpr u8 DEV_REG_DUMMY = 5;

// ---- operational states (RFC 2863 numbering) ----
constexpr u8 OPER_UNKNOWN = 0;
constexpr u8 OPER_NOTPRESENT = 1;
constexpr u8 OPER_DOWN = 2;
constexpr u8 OPER_LOWERLAYERDOWN = 3;
constexpr u8 OPER_TESTING = 4;
constexpr u8 OPER_DORMANT = 5;
constexpr u8 OPER_UP = 6;
constexpr u8 LINK_MODE_DEFAULT = 0;
constexpr u8 LINK_MODE_DORMANT = 1;

// ---- how a name was chosen (`name_assign_type`) ----
constexpr u8 NAME_ASSIGN_UNKNOWN = 0;
constexpr u8 NAME_ASSIGN_ENUM = 1;
constexpr u8 NAME_ASSIGN_PREDICTABLE = 2;
constexpr u8 NAME_ASSIGN_USER = 3;
constexpr u8 NAME_ASSIGN_RENAMED = 4;

// ---- hardware address assignment (`addr_assign_type`) ----
constexpr u8 ADDR_ASSIGN_PERM = 0;
constexpr u8 ADDR_ASSIGN_RANDOM = 1;
constexpr u8 ADDR_ASSIGN_STOLEN = 2;
constexpr u8 ADDR_ASSIGN_SET = 3;

// Hardware types.
constexpr u16 HWTYPE_ETHER = 1;
constexpr u16 HWTYPE_ARCNET = 7;
constexpr u16 HWTYPE_IEEE1394 = 24;
constexpr u16 HWTYPE_INFINIBAND = 32;
constexpr u16 HWTYPE_RAWIP = 519;
constexpr u16 HWTYPE_TUNNEL = 768;   // IP in IP
constexpr u16 HWTYPE_TUNNEL6 = 769;  // IPv6 in IPv6
constexpr u16 HWTYPE_LOOPBACK = 772;
constexpr u16 HWTYPE_SIT = 776;  // IPv6 in IPv4
constexpr u16 HWTYPE_FDDI = 774;
constexpr u16 HWTYPE_IPGRE = 778;
constexpr u16 HWTYPE_IP6GRE = 823;
constexpr u16 HWTYPE_6LOWPAN = 825;
constexpr u16 HWTYPE_NONE = 0xfffe;

// ---- statistics ----
// The legacy counters, in this order.
struct device_stats {
    u32 rx_packets;
    u32 tx_packets;
    u32 rx_bytes;
    u32 tx_bytes;
    u32 rx_errors;
    u32 tx_errors;
    u32 rx_dropped;
    u32 tx_dropped;
    u32 multicast;
    u32 collisions;
    u32 rx_length_errors;
    u32 rx_over_errors;
    u32 rx_crc_errors;
    u32 rx_frame_errors;
    u32 rx_fifo_errors;
    u32 rx_missed_errors;
    u32 tx_aborted_errors;
    u32 tx_carrier_errors;
    u32 tx_fifo_errors;
    u32 tx_heartbeat_errors;
    u32 tx_window_errors;
    u32 rx_compressed;
    u32 tx_compressed;
};
static_assert(sizeof(device_stats) == 23 * 4);

// The 64-bit view: the legacy counters in their order, then the packets without a handler.
struct device_stats64 {
    u64 rx_packets;
    u64 tx_packets;
    u64 rx_bytes;
    u64 tx_bytes;
    u64 rx_errors;
    u64 tx_errors;
    u64 rx_dropped;
    u64 tx_dropped;
    u64 multicast;
    u64 collisions;
    u64 rx_length_errors;
    u64 rx_over_errors;
    u64 rx_crc_errors;
    u64 rx_frame_errors;
    u64 rx_fifo_errors;
    u64 rx_missed_errors;
    u64 tx_aborted_errors;
    u64 tx_carrier_errors;
    u64 tx_fifo_errors;
    u64 tx_heartbeat_errors;
    u64 tx_window_errors;
    u64 rx_compressed;
    u64 tx_compressed;
    u64 rx_nohandler;
};
static_assert(sizeof(device_stats64) == 24 * 8);

// ---- hardware address lists ----
constexpr u8 HW_ADDR_OWN = 1;
constexpr u8 HW_ADDR_UNICAST = 4;
constexpr u8 HW_ADDR_MULTICAST = 5;

struct hw_addr_entry {
    list_head list;  // RCU list
    u8 addr[MAX_ADDR_LEN_DEV];
    u8 type;
    bool global_use;
    int sync_cnt;  // times pushed to another list or a device
    int refcount;  // holders, one per sync included
    int synced;    // on a target list: how many source lists pushed it here
    rcu_head rcu;
};

struct hw_addr_list {
    list_head list;
    int count;
};

// ---- transmit and receive queues ----
constexpr unsigned TXQ_STATE_DRV_XOFF = 0;    // stopped by the driver
constexpr unsigned TXQ_STATE_STACK_XOFF = 1;  // stopped by the stack
constexpr unsigned TXQ_STATE_FROZEN = 2;
constexpr unsigned TXQ_DQL_HOLD_TIME = 250;  // jiffies

struct netdev_tx_queue {
    net_device* dev;
    Qdisc* qdisc;        // current
    Qdisc* qdisc_saved;  // sleeping: restored when the device comes up
    net_device* channel_dev;
    spinlock xmit_lock;
    int lock_owner_cpu;  // -1 when nobody holds the transmit lock
    unsigned long last_tx_jiffies;
    unsigned long trans_timeout;  // watchdog time-outs seen
    unsigned long state;  // TXQ_STATE_* bits, changed atomically
    varnu::dql dql;
};

struct netdev_recv_queue {
    net_device* dev;
    xdp_rxq_info* xdp_rxq;  // the queue's XDP receive information, when registered
};

// ---- NAPI ----
constexpr unsigned NAPI_STATE_SCHED = 0;
constexpr unsigned NAPI_STATE_MISSED = 1;
constexpr unsigned NAPI_STATE_DISABLE = 2;
constexpr unsigned NAPI_STATE_NPSVC = 3;
constexpr unsigned NAPI_STATE_HASHED = 4;
constexpr unsigned NAPI_STATE_NO_BUSY_POLL = 5;
constexpr unsigned NAPI_STATE_IN_BUSY_POLL = 6;
constexpr unsigned NAPI_STATE_THREADED = 7;
constexpr unsigned NAPI_STATE_SCHED_THREADED = 8;
constexpr unsigned GRO_BUCKETS = 8;

struct gro_bucket {
    list_head list;  // held buffers, newest first
    u32 count;
};

struct napi_context {
    list_head poll_link;  // in the CPU's poll list; self-linked when not queued
    unsigned long state;  // NAPI_STATE_* bits, changed atomically
    int weight;
    u32 gro_busy_buckets;
    int (*poll)(napi_context* napi, int budget);
    net_device* dev;
    gro_bucket gro_buckets[GRO_BUCKETS];
    skbuff* frags_buffer;
    list_head batch_list;
    int batch_count;
    hrtimer timer;
    list_head dev_link;  // in the device's napi_contexts
    hlist_link hash_link;
    u32 napi_id;
    task_struct* thread;
};

// The GRO control block, kept at the start of a held or arriving buffer's control area.
struct gro_control_block {
    void* first_frag_data;  // the first fragment's data when the buffer has no linear part
    skbuff* last;           // the held buffer's last chain member, or the buffer itself
    unsigned long age;      // jiffies when held
    u32 first_frag_len;
    int data_offset;  // GRO's parse position
    u32 csum;
    u16 flush;
    u16 count;  // segments merged into this buffer
    u16 same_flow : 1;
    u16 free : 2;  // GRO_FREE, GRO_FREE_STOLEN_HEAD or 0
    u16 id_atomic : 1;
    u16 csum_valid : 1;
    u16 csum_levels : 3;
    u16 encap_seen : 1;
    u16 nesting : 4;
    u16 via_fou : 1;
    u16 remote_csum_start;
    // For the transport: 0 when the IPv4 identification of this packet follows the held
    // packet's by its segment count, else the difference (0xffff: out of sequence).
    u16 flush_id;
};
constexpr u8 GRO_FREE = 1;
constexpr u8 GRO_FREE_STOLEN_HEAD = 2;
gro_control_block* gro_cb(skbuff* skb);

// ---- driver operations ----
// The return of start_xmit.
constexpr int DEV_XMIT_SENT = 0x00;
constexpr int DEV_XMIT_BUSY = 0x10;

// A forwarding-path step of flow_offload_check.
struct netdev_path_ctx {
    const net_device* dev;
    u32 flags;  // bit 0: the record is valid
    u8 daddr[6];
    u16 vlan_id;
};

struct netdev_driver_ops {
    int (*init)(net_device* dev);
    void (*uninit)(net_device* dev);
    int (*open)(net_device* dev);
    int (*stop)(net_device* dev);
    int (*start_xmit)(skbuff* skb, net_device* dev);
    u64 (*features_check)(skbuff* skb, net_device* dev, u64 features);
    u16 (*select_queue)(net_device* dev, skbuff* skb, net_device* sb_dev);
    void (*change_rx_flags)(net_device* dev, int flags);
    void (*set_rx_mode)(net_device* dev);
    int (*set_mac_address)(net_device* dev, void* addr);
    int (*validate_addr)(net_device* dev);
    int (*do_ioctl)(net_device* dev, void* ifr, int cmd);
    int (*set_config)(net_device* dev, void* map);
    int (*change_mtu)(net_device* dev, int new_mtu);
    int (*neigh_setup)(net_device* dev, void* parms);
    void (*tx_timeout)(net_device* dev, unsigned txqueue);
    void (*get_stats64)(net_device* dev, device_stats64* stats);
    bool (*has_offload_stats)(const net_device* dev, int attr_id);
    int (*get_offload_stats)(int attr_id, const net_device* dev, void* attr_data);
    device_stats* (*get_stats)(net_device* dev);
    int (*vlan_rx_add_vid)(net_device* dev, u16 proto, u16 vid);
    int (*vlan_rx_kill_vid)(net_device* dev, u16 proto, u16 vid);
    void* vf_config[12];  // virtual-function configuration; no device fills these
    int (*setup_tc)(net_device* dev, int type, void* type_data);
    int (*add_slave)(net_device* dev, net_device* slave_dev, nl_ext_ack* extack);
    int (*del_slave)(net_device* dev, net_device* slave_dev);
    u64 (*fix_features)(net_device* dev, u64 features);
    int (*set_features)(net_device* dev, u64 features);
    int (*neigh_construct_hook)(net_device* dev, void* n);
    void (*neigh_destroy_hook)(net_device* dev, void* n);
    int (*fdb_add)(void* ndm, void* tb[], net_device* dev, const u8* addr, u16 vid, u16 flags,
                   nl_ext_ack* extack);
    int (*fdb_del)(void* ndm, void* tb[], net_device* dev, const u8* addr, u16 vid);
    int (*fdb_dump)(skbuff* skb, void* cb, net_device* dev, net_device* filter_dev, int* idx);
    int (*fdb_get)(skbuff* skb, void* tb[], net_device* dev, const u8* addr, u16 vid, u32 portid,
                   u32 seq, nl_ext_ack* extack);
    int (*bridge_setlink)(net_device* dev, void* nlh, u16 flags, nl_ext_ack* extack);
    int (*bridge_getlink)(skbuff* skb, u32 pid, u32 seq, net_device* dev, u32 filter_mask,
                          int nlflags);
    int (*bridge_dellink)(net_device* dev, void* nlh, u16 flags);
    int (*flow_offload_check)(netdev_path_ctx* ctx, void* path);
    int (*flow_offload)(void* arg);
    int (*change_carrier)(net_device* dev, bool new_carrier);
    int (*get_phys_port_id)(net_device* dev, void* ppid);
    int (*get_port_parent_id)(net_device* dev, void* ppid);
    int (*get_phys_port_name)(net_device* dev, char* name, size_t len);
    void (*udp_tunnel_add)(net_device* dev, void* ti);
    void (*udp_tunnel_del)(net_device* dev, void* ti);
    void* (*dfwd_add_station)(net_device* pdev, net_device* dev);
    void (*dfwd_del_station)(net_device* pdev, void* priv);
    int (*set_tx_maxrate)(net_device* dev, int queue_index, u32 maxrate);
    int (*get_iflink)(const net_device* dev);
    int (*change_proto_down)(net_device* dev, bool proto_down);
    int (*fill_metadata_dst)(net_device* dev, skbuff* skb);
    void (*set_rx_headroom)(net_device* dev, int needed_headroom);
    int (*bpf)(net_device* dev, void* bpf);
    int (*xdp_xmit)(net_device* dev, int n, void** xdp, u32 flags);
    int (*xsk_wakeup)(net_device* dev, u32 queue_id, u32 flags);
    void* (*get_devlink_port)(net_device* dev);
};
static_assert(sizeof(netdev_driver_ops) == 67 * sizeof(void*));

// ---- the device record ----
constexpr unsigned NETDEV_ALIGN = 32;
constexpr unsigned DEV_QDISC_HASH_SIZE = 16;
constexpr unsigned TC_MAX_QUEUE = 16;
constexpr unsigned TC_BITMASK = 15;
constexpr u32 DEFAULT_TX_QUEUE_LEN = 1000;
constexpr u32 GSO_MAX_SIZE_DEV = 65536;
constexpr u16 GSO_MAX_SEGS_DEV = 65535;
constexpr unsigned MAX_NEST_DEV = 8;

struct netdev_alias {
    rcu_head rcu;
    char text[];
};

struct netdev_tc_range {
    u16 count;
    u16 offset;
};

struct net_device {
    char name[IFNAMSIZ_DEV];
    hlist_link name_hash_link;
    netdev_alias* alias;  // RCU
    unsigned long hw_mem_end;
    unsigned long hw_mem_start;
    unsigned long base_addr;
    int irq;
    unsigned long state;  // DEV_STATE_* bits, changed atomically
    list_head namespace_link;
    list_head napi_contexts;
    list_head unregister_link;
    list_head close_link;
    list_head all_taps;
    list_head type_handlers;
    list_head upper_links;  // netdev_adjacency records
    list_head lower_links;
    u64 features;
    u64 changeable_features;
    u64 requested_features;
    u64 vlan_inherited_features;
    u64 encap_features;
    u64 mpls_offload_features;
    u64 partial_gso_features;
    int ifindex;
    int group;
    device_stats stats;
    atomic_t rx_dropped;
    atomic_t tx_dropped;
    atomic_t rx_nohandler;
    atomic_t carrier_up_count;
    atomic_t carrier_down_count;
    const wext_handler_table* wireless_ops;  // a wireless driver's handlers (net/wext.h)
    wext_device_data* wireless_state;
    const netdev_driver_ops* ops;
    const varnu::ethtool_device_ops* ethtool_ops;
    const void* ndisc_ops;
    void (*rx_mangle_hook)(net_device* dev, skbuff* skb);
    skbuff* (*tx_mangle_hook)(net_device* dev, skbuff* skb);
    void* switch_state;  // the switch driver's, for the two hooks above
    const varnu::header_ops* header_ops;
    u32 flags;  // IFACE_*
    u32 private_flags;  // DEV_PRIV_*
    u16 user_flags;  // IFACE_PROMISC and IFACE_ALLMULTI asked for by user space
    u16 alloc_padding;
    u8 operstate;
    u8 link_mode;
    u8 port_type;
    u8 dma_channel;
    unsigned mtu;
    unsigned min_mtu;
    unsigned max_mtu;  // 0: no upper bound
    u16 type;
    u16 dev_id;  // tells apart devices that share one hardware address (0: none)
    u16 hard_header_len;
    u8 min_header_len;
    u16 extra_headroom;
    u16 extra_tailroom;
    u8 permanent_addr[MAX_ADDR_LEN_DEV];
    u8 addr_assign_type;
    u8 addr_len;
    u8 upper_depth;
    u8 lower_depth;
    u8 name_assign_type;
    bool unicast_promisc;
    hw_addr_list uc;
    hw_addr_list mc;
    hw_addr_list dev_addrs;
    u8 own_addr_mask[MAX_ADDR_LEN_DEV];
    spinlock addr_list_lock;  // guards uc and mc
    unsigned promiscuity;
    unsigned allmulti;
    struct in_device* ip_state;  // RCU; IPv4 addresses and settings, null until IPv4 attaches
    struct inet6_dev* ip6_state;  // RCU; IPv6 addresses and settings, null until IPv6 attaches
    struct vlan_lower_info* vlan_info;  // RCU; the VLAN ids and devices on this device
    u8* dev_addr;  // the first entry of dev_addrs
    netdev_recv_queue* rx_queues;
    unsigned num_rx_queues;
    unsigned real_num_rx_queues;
    void* generic_xdp_prog;
    u32 gro_flush_timeout;  // ns
    int (*rx_handler)(skbuff** pskb);
    void* rx_handler_data;
    void* ingress_classifier;
    netdev_tx_queue* ingress_queue;
    struct nf_hook_entries* nf_ingress_hooks;  // netfilter's ingress hook array
    u8 broadcast[MAX_ADDR_LEN_DEV];
    hlist_link index_hash_link;
    netdev_tx_queue* tx_queues;
    unsigned num_tx_queues;
    unsigned real_num_tx_queues;
    Qdisc* qdisc;
    hlist_head qdisc_by_handle[DEV_QDISC_HASH_SIZE];
    unsigned tx_queue_len;
    spinlock tx_global_lock;
    int watchdog_timeo;  // jiffies
    void* egress_classifier;
    wheel_timer watchdog_timer;
    int* ref_count;  // per-CPU
    list_head todo_link;
    list_head link_watch_link;
    u8 reg_state;  // DEV_REG_*
    bool teardown_started;
    u16 link_setup_state;  // 0 initialised, 1 being created through link netlink
    bool free_on_unregister;
    void (*private_release)(net_device* dev);
    net_namespace* namespace_;
    varnu::device device;  // behind /sys/class/net
    const attribute_group* sysfs_groups[2];  // "statistics", then the end of the list
    kset* queues_kset;                       // "queues"
    struct tx_queue_kobject** tx_queue_kobjects;  // one per transmit queue in use
    unsigned tx_queue_objects;
    const rtnl_link_type_ops* link_type_ops;
    unsigned gso_size_limit;
    u16 gso_segs_limit;
    s16 tc_count;
    netdev_tc_range tc_queue_ranges[TC_MAX_QUEUE];
    u8 priority_to_tc[TC_BITMASK + 1];
    bool proto_down;
    u8 threaded : 1;
    u8 wol_enabled : 1;  // wake-on-LAN armed (set through ethtool)
    tunnel_stats* tstats;  // a tunnel device's own packet counters, else null
    // The PHY attached to the device (set and cleared by attachment) and its SFP bus.
    struct phy_device* phydev;
    struct sfp_bus* sfp_bus;
};

// The driver's private area, 32-byte aligned after the record.
inline void* netdev_private(const net_device* dev)
{
    return reinterpret_cast<char*>(const_cast<net_device*>(dev)) +
           ((sizeof(net_device) + NETDEV_ALIGN - 1) & ~size_t(NETDEV_ALIGN - 1));
}
inline net_namespace* netdev_namespace(const net_device* dev) { return dev->namespace_; }
inline bool netif_is_bridge_master(const net_device* dev) { return dev->private_flags & DEV_PRIV_EBRIDGE; }
inline bool netif_is_bridge_port(const net_device* dev)
{
    return (dev->private_flags & DEV_PRIV_BRIDGE_PORT) && dev->rx_handler;
}
inline netdev_tx_queue* netdev_get_tx_queue(const net_device* dev, unsigned index)
{
    return &dev->tx_queues[index];
}

// ---- adjacency ----
struct netdev_adjacency {
    net_device* dev;
    bool master;
    bool ignore;
    u16 link_refs;
    void* private_;
    list_head list;
    rcu_head rcu;
};

// ---- notifier events ----
enum netdev_event : unsigned long {
    NETDEV_UP = 1,
    NETDEV_DOWN,
    NETDEV_REBOOT,
    NETDEV_CHANGE,
    NETDEV_REGISTER,
    NETDEV_UNREGISTER,
    NETDEV_CHANGEMTU,
    NETDEV_CHANGEADDR,
    NETDEV_PRE_CHANGEADDR,
    NETDEV_GOING_DOWN,
    NETDEV_CHANGENAME,
    NETDEV_FEAT_CHANGE,
    NETDEV_BONDING_FAILOVER,
    NETDEV_PRE_UP,
    NETDEV_PRE_TYPE_CHANGE,
    NETDEV_POST_TYPE_CHANGE,
    NETDEV_POST_INIT,
    NETDEV_RELEASE,
    NETDEV_NOTIFY_PEERS,
    NETDEV_JOIN,
    NETDEV_CHANGEUPPER,
    NETDEV_RESEND_IGMP,
    NETDEV_PRECHANGEMTU,
    NETDEV_CHANGEINFODATA,
    NETDEV_BONDING_INFO,
    NETDEV_PRECHANGEUPPER,
    NETDEV_CHANGELOWERSTATE,
    NETDEV_UDP_TUNNEL_PUSH_INFO,
    NETDEV_UDP_TUNNEL_DROP_INFO,
    NETDEV_CHANGE_TX_QUEUE_LEN,
    NETDEV_CVLAN_FILTER_PUSH_INFO,
    NETDEV_CVLAN_FILTER_DROP_INFO,
    NETDEV_SVLAN_FILTER_PUSH_INFO,
    NETDEV_SVLAN_FILTER_DROP_INFO,
};
static_assert(NETDEV_SVLAN_FILTER_DROP_INFO == 34);
const char* netdev_cmd_to_name(unsigned long cmd);

// What every listener receives; the extended forms start with it.
struct netdev_event_info {
    net_device* dev;
    nl_ext_ack* extack;
};
struct netdev_change_info {
    netdev_event_info info;
    u32 flags_changed;
};
struct netdev_mtu_info {
    netdev_event_info info;
    unsigned prev_mtu;
};
struct netdev_addr_info {
    netdev_event_info info;
    const u8* dev_addr;
};
struct netdev_bonding_info {
    netdev_event_info info;
    u8 bonding[40];
};
struct netdev_lower_state_info {
    netdev_event_info info;
    void* lower_state_info;
};
struct netdev_changeupper_info {
    netdev_event_info info;
    net_device* upper_dev;
    bool master;
    bool linking;
    void* upper_info;
};
inline net_device* netdev_event_dev(void* ptr) { return static_cast<netdev_event_info*>(ptr)->dev; }

[[nodiscard]] int register_netdevice_notifier(notifier_block* nb);
int unregister_netdevice_notifier(notifier_block* nb);
int call_netdevice_notifiers(unsigned long event, net_device* dev);
int netdev_notify_info(unsigned long event, netdev_event_info* info);

// ---- RTNL ----
void rtnl_lock();
[[nodiscard]] int rtnl_lock_killable();
void rtnl_unlock();
[[nodiscard]] int rtnl_trylock();
[[nodiscard]] int rtnl_is_locked();
void rtnl_unlock_free_deferred();
// Drops the count; true with RTNL held when it reached zero, else false without the lock.
[[nodiscard]] bool refcount_dec_and_rtnl_lock(refcount_t* r);
// The mutex itself, for the routing-netlink socket's dumps (which run under it).
struct mutex* rtnl_mutex_of();
// Warns once per site when RTNL is not held, and goes on.
#define ASSERT_RTNL()                                                                   \
    do {                                                                                \
        if (unlikely(!::varnu::rtnl_is_locked()))                                       \
            WARN_ONCE(true, "RTNL: assertion failed at %s (%d)\n", __FILE__, __LINE__); \
    } while (0)
// Frees a chain of buffers (first to last) once RTNL is released.
void rtnl_kfree_skbs(skbuff* head, skbuff* tail);

// ---- record, names, registration ----
[[nodiscard]] net_device* alloc_netdev_mqs(int sizeof_priv, const char* name, u8 name_assign_type,
                                           void (*setup)(net_device*), unsigned txqs,
                                           unsigned rxqs);
[[nodiscard]] inline net_device* alloc_netdev(int sizeof_priv, const char* name,
                                              u8 name_assign_type, void (*setup)(net_device*))
{
    return alloc_netdev_mqs(sizeof_priv, name, name_assign_type, setup, 1, 1);
}
void free_netdev(net_device* dev);
void netdev_free_memory(net_device* dev);
[[nodiscard]] int register_netdevice(net_device* dev);
[[nodiscard]] int register_netdev(net_device* dev);
void unregister_netdevice_queue(net_device* dev, list_head* head);
inline void unregister_netdevice(net_device* dev) { unregister_netdevice_queue(dev, nullptr); }
void unregister_netdevice_many(list_head* head);
void unregister_netdev(net_device* dev);
void netdev_finish_unregister_list();
[[nodiscard]] bool dev_valid_name(const char* name);
[[nodiscard]] int dev_alloc_name(net_device* dev, const char* name);
[[nodiscard]] int dev_get_valid_name(net_namespace* n, net_device* dev, const char* name);
void init_dummy_netdev(net_device* dev);
int netdev_refcnt_read(const net_device* dev);
void dev_ref_get(net_device* dev);
void dev_ref_put(net_device* dev);
netdev_tx_queue* dev_ingress_queue_make(net_device* dev);
const char* netdev_driver_name_of(const net_device* dev);
// The text appended to a device's name in messages for its registration state.
const char* netdev_reg_state_text(const net_device* dev);
// The device that detached routes point at: it drops everything sent through it.
extern net_device* blackhole_netdev;
// Start-up of drivers/net/loopback.cpp: "lo" for every namespace (its per-namespace
// operation), and the blackhole device.
[[nodiscard]] int loopback_register_ops();
[[nodiscard]] int blackhole_netdev_init();
// The network core finished start-up (devices may register).
extern bool netdev_core_ready;
// Start-up of the device core: its per-namespace operations; then devices may register.
[[nodiscard]] int netdev_core_init();
// Guards the namespace device tables for writers (readers use RCU or RTNL).
extern spinlock dev_base_lock;

// ---- lookups and statistics ----
net_device* __dev_get_by_name(net_namespace* n, const char* name);
net_device* dev_get_by_name_rcu(net_namespace* n, const char* name);
net_device* dev_get_by_name(net_namespace* n, const char* name);
net_device* __dev_get_by_index(net_namespace* n, int ifindex);
net_device* dev_get_by_index_rcu(net_namespace* n, int ifindex);
net_device* dev_get_by_index(net_namespace* n, int ifindex);
net_device* dev_getbyhwaddr_rcu(net_namespace* n, u16 type, const u8* addr);
net_device* __dev_getfirstbyhwtype(net_namespace* n, u16 type);
net_device* dev_getfirstbyhwtype(net_namespace* n, u16 type);
net_device* __dev_get_by_flags(net_namespace* n, u32 flags, u32 mask);
int dev_get_iflink(const net_device* dev);
device_stats64* dev_get_stats(net_device* dev, device_stats64* storage);
void netdev_stats_to_stats64(device_stats64* stats64, const device_stats* stats);
int netdev_name_by_index(net_namespace* n, char* name, int ifindex);
// The device's name for messages: "(unnamed net_device)" while it is empty or a template.
const char* netdev_name(const net_device* dev);
// Device messages: "<name><state text>: <message>", or through the parent device's messages.
void netdev_printk(const char* level, const net_device* dev, const char* fmt, ...) __printf(3, 4);
void netdev_emerg(const net_device* dev, const char* fmt, ...) __printf(2, 3);
void netdev_alert(const net_device* dev, const char* fmt, ...) __printf(2, 3);
void netdev_crit(const net_device* dev, const char* fmt, ...) __printf(2, 3);
void netdev_err(const net_device* dev, const char* fmt, ...) __printf(2, 3);
void netdev_warn(const net_device* dev, const char* fmt, ...) __printf(2, 3);
void netdev_notice(const net_device* dev, const char* fmt, ...) __printf(2, 3);
void netdev_info(const net_device* dev, const char* fmt, ...) __printf(2, 3);

// ---- /sys/class/net ----
extern const kobject_ns_ops net_ns_type_operations;
// Registers the namespace type and the class (start-up).
[[nodiscard]] int netdev_kobject_init();
// The per-namespace /proc/net files "dev", "softnet_stat", "ptype" and "dev_mcast" (start-up).
[[nodiscard]] int dev_proc_init();
// The device's files at registration, their removal at unregistration, and the directory's
// name after a rename.
[[nodiscard]] int netdev_sysfs_add(net_device* dev);
void netdev_sysfs_remove(net_device* dev);
[[nodiscard]] int netdev_sysfs_rename(net_device* dev);
// The transmit-queue objects for a changed number of queues in use.
[[nodiscard]] int tx_queue_update_kobjects(net_device* dev, unsigned old_num, unsigned new_num);
[[nodiscard]] int rx_queue_update_kobjects(net_device* dev, unsigned old_num, unsigned new_num);
void net_ns_get_ownership(const net_namespace* n, kuid_t* uid, kgid_t* gid);

// The receive-side-scaling hash key drivers share.
constexpr unsigned NETDEV_RSS_KEY_LEN = 52;
extern u8 netdev_rss_key[NETDEV_RSS_KEY_LEN];

// A device's resources as the boot options give them.
struct ifmap {
    u32 mem_start;
    u32 mem_end;
    u16 base_addr;
    u8 irq;
    u8 dma;
    u8 port;
};

// Presets for devices by name from "netdev=" and "ether=": a slot is free while its name
// starts with NUL or a blank.
constexpr unsigned NETDEV_BOOT_SETUP_MAX = 8;
struct netdev_boot_preset {
    char name[IFNAMSIZ_DEV];
    ifmap map;
};
extern netdev_boot_preset netdev_boot_setup_table[NETDEV_BOOT_SETUP_MAX];
// Stores `name` with `map` in the first free slot: 1, or 0 when all are taken.
int netdev_boot_setup_add(const char* name, const ifmap* map);
// Applies the preset named as the device is (interrupt, I/O base, memory window): 1, or 0 when
// there is none.
int netdev_boot_setup_check(net_device* dev);
// For legacy probing of "PREFIXUNIT": 1 when a device of that name exists in the initial
// namespace, else the I/O base of the preset of that name, else 0.
[[nodiscard]] unsigned long netdev_boot_base_addr(const char* prefix, int unit);
// The boot options' handler ("irq,base,mem_start,mem_end,name"): 1 when stored, 0 when not
// (no name, or no free slot).
int netdev_boot_setup(char* str);
net_device* of_find_net_device_by_node(device_node* np);
struct class_attribute;
[[nodiscard]] int netdev_class_create_file_ns(const class_attribute* class_attr, const void* ns);
void netdev_class_remove_file_ns(const class_attribute* class_attr, const void* ns);

// ---- configuration changes ----
[[nodiscard]] int dev_open(net_device* dev, nl_ext_ack* extack);
void dev_close(net_device* dev);
void dev_close_many(list_head* head, bool unlink);
u32 dev_get_flags(const net_device* dev);
[[nodiscard]] int dev_change_flags(net_device* dev, u32 flags, nl_ext_ack* extack);
// dev_change_flags in two steps: the change without its announcement, then the announcement
// (notifier events and the link message) of `changes`, the flags before being `old_flags`.
[[nodiscard]] int dev_apply_flags(net_device* dev, u32 flags, nl_ext_ack* extack);
void dev_announce_flag_changes(net_device* dev, u32 old_flags, u32 changes);
[[nodiscard]] int dev_set_promiscuity(net_device* dev, int inc);
[[nodiscard]] int dev_set_allmulti(net_device* dev, int inc);
[[nodiscard]] int dev_set_mtu(net_device* dev, int new_mtu);
// As dev_set_mtu, with the reason of a refusal in *text (null when none) instead of a message.
[[nodiscard]] int dev_set_mtu_checked(net_device* dev, int new_mtu, const char** text);
[[nodiscard]] int dev_mtu_in_range(net_device* dev, int new_mtu, const char** text);
[[nodiscard]] int dev_set_alias(net_device* dev, const char* alias, size_t len);
int dev_read_alias(net_device* dev, char* buf, size_t len);
int netdev_recompute_features(net_device* dev);
[[nodiscard]] int dev_set_mac_address(net_device* dev, const u8* addr, nl_ext_ack* extack);
[[nodiscard]] int dev_rename(net_device* dev, const char* newname);
[[nodiscard]] int dev_set_tx_queue_len(net_device* dev, unsigned long new_len);
[[nodiscard]] int dev_change_net_namespace(net_device* dev, net_namespace* n, const char* pat);
void netdev_state_change(net_device* dev);
void netdev_notify_peers(net_device* dev);
void netdev_update_features(net_device* dev);
void netdev_change_features(net_device* dev);
// Announces a change of the active features (NETDEV_FEAT_CHANGE).
void netdev_features_change(net_device* dev);
void dev_apply_rx_mode(net_device* dev);
// A port or switch identity: up to 32 bytes.
struct netdev_phys_item_id {
    u8 id[MAX_ADDR_LEN_DEV];
    u8 id_len;
};
[[nodiscard]] int dev_change_carrier(net_device* dev, bool on);
[[nodiscard]] int dev_get_phys_port_id(net_device* dev, netdev_phys_item_id* ppid);
[[nodiscard]] int dev_get_phys_port_name(net_device* dev, char* name, size_t len);
// The switch identity of dev, or with `recurse` the one every device below it shares.
[[nodiscard]] int dev_get_port_parent_id(net_device* dev, netdev_phys_item_id* ppid, bool recurse);
bool netdev_port_same_parent_id(net_device* a, net_device* b);
[[nodiscard]] int dev_change_proto_down(net_device* dev, bool down);
int dev_change_proto_down_generic(net_device* dev, bool down);
void dev_set_group(net_device* dev, int group);
[[nodiscard]] int __dev_set_mtu(net_device* dev, int new_mtu);
[[nodiscard]] int dev_pre_changeaddr_notify(net_device* dev, const u8* addr, nl_ext_ack* extack);
void netif_stacked_transfer_operstate(const net_device* root, net_device* dev);
void netdev_bonding_info_change(net_device* dev, const u8 (&info)[40]);
void netdev_lower_state_changed(net_device* lower, void* lower_state_info);
void dev_disable_lro(net_device* dev);
// The features a master keeps of all its lower devices after adding one with features `one`.
u64 netdev_increment_features(u64 all, u64 one, u64 mask);
void __dev_apply_rx_mode(net_device* dev);

// The hardware address of the device named `name`: family = the device type, then up to 14
// bytes (zeroes when it has none). User-space address changes and this read are serialised.
[[nodiscard]] int dev_get_mac_address(netif_hwaddr* sa, net_namespace* n, const char* name);
[[nodiscard]] int dev_set_mac_address_user(net_device* dev, const netif_hwaddr* sa,
                                           nl_ext_ack* extack);

// ---- interface ioctls (net/core/dev_ioctl.cpp) ----
// One list-format function per protocol family: (device, user buffer position or null,
// remaining length, entry size) -> bytes written or needed, negative on a copy failure.
using netif_list_fn = int (*)(net_device* dev, char __user* buf, int len, int size);
constexpr int NETIF_LIST_FAMILIES = 45;
[[nodiscard]] int register_gifconf(unsigned family, netif_list_fn fn);
[[nodiscard]] int dev_list_interfaces(net_namespace* n, netif_list* ifc, int size);
// Runs interface request `cmd` on `req` (kernel memory); on 0 with *need_copyout still true the
// caller copies the request back to user space.
[[nodiscard]] int dev_ioctl(net_namespace* n, unsigned cmd, netif_request* req, bool* need_copyout);
void dev_load(net_namespace* n, const char* name);

// ---- carrier and link watch ----
inline bool netdev_started(const net_device* dev) { return test_bit(DEV_STATE_START, &dev->state); }
inline bool netdev_has_carrier(const net_device* dev)
{
    return !test_bit(DEV_STATE_NOCARRIER, &dev->state);
}
inline bool netdev_present(const net_device* dev)
{
    return test_bit(DEV_STATE_PRESENT, &dev->state);
}
inline bool netdev_is_dormant(const net_device* dev) { return test_bit(DEV_STATE_DORMANT, &dev->state); }
inline bool netdev_oper_up(const net_device* dev)
{
    return dev->operstate == OPER_UP || dev->operstate == OPER_UNKNOWN;
}
void netdev_dormant_on(net_device* dev);
void netdev_dormant_off(net_device* dev);
void linkwatch_fire_event(net_device* dev);
void linkwatch_check_new_dev(net_device* dev);
void linkwatch_drop_dev(net_device* dev);
void linkwatch_flush();
void linkwatch_init_dev(net_device* dev);

// ---- address lists ----
void __hw_addr_init(hw_addr_list* list);
[[nodiscard]] int hw_addr_list_add(hw_addr_list* list, const u8* addr, int addr_len, u8 type,
                                   bool global, bool sync, int sync_count);
[[nodiscard]] int hw_addr_list_del(hw_addr_list* list, const u8* addr, int addr_len, u8 type,
                                   bool global, bool sync);
void hw_addr_list_flush(hw_addr_list* list);
[[nodiscard]] int __hw_addr_sync(hw_addr_list* to, hw_addr_list* from, int addr_len);
void __hw_addr_unsync(hw_addr_list* to, hw_addr_list* from, int addr_len);
[[nodiscard]] int hw_addr_sync_multiple(hw_addr_list* to, hw_addr_list* from, int addr_len);
using hw_addr_sync_fn = int (*)(net_device* dev, const u8* addr);
using hw_addr_ref_sync_fn = int (*)(net_device* dev, const u8* addr, int count);
[[nodiscard]] int __hw_addr_sync_dev(hw_addr_list* list, net_device* dev, hw_addr_sync_fn sync,
                                     hw_addr_sync_fn unsync);
void __hw_addr_unsync_dev(hw_addr_list* list, net_device* dev, hw_addr_sync_fn unsync);
[[nodiscard]] int __hw_addr_ref_sync_dev(hw_addr_list* list, net_device* dev,
                                         hw_addr_ref_sync_fn sync, hw_addr_ref_sync_fn unsync);
void __hw_addr_ref_unsync_dev(hw_addr_list* list, net_device* dev, hw_addr_ref_sync_fn unsync);
void dev_uc_init(net_device* dev);
void dev_mc_init(net_device* dev);
[[nodiscard]] int dev_uc_add(net_device* dev, const u8* addr);
[[nodiscard]] int dev_uc_add_excl(net_device* dev, const u8* addr);
[[nodiscard]] int dev_uc_del(net_device* dev, const u8* addr);
[[nodiscard]] int dev_uc_sync(net_device* to, net_device* from);
[[nodiscard]] int dev_uc_sync_multiple(net_device* to, net_device* from);
void dev_uc_unsync(net_device* to, net_device* from);
void dev_uc_flush(net_device* dev);
[[nodiscard]] int dev_mc_add(net_device* dev, const u8* addr);
[[nodiscard]] int dev_mc_add_excl(net_device* dev, const u8* addr);
[[nodiscard]] int dev_mc_add_global(net_device* dev, const u8* addr);
[[nodiscard]] int dev_mc_del(net_device* dev, const u8* addr);
[[nodiscard]] int dev_mc_del_global(net_device* dev, const u8* addr);
[[nodiscard]] int dev_mc_sync(net_device* to, net_device* from);
[[nodiscard]] int dev_mc_sync_multiple(net_device* to, net_device* from);
void dev_mc_unsync(net_device* to, net_device* from);
void dev_mc_flush(net_device* dev);
[[nodiscard]] int dev_addr_init(net_device* dev);
void dev_addr_flush(net_device* dev);
[[nodiscard]] int dev_addr_add(net_device* dev, const u8* addr, u8 type);
[[nodiscard]] int dev_addr_del(net_device* dev, const u8* addr, u8 type);

// ---- adjacency ----
[[nodiscard]] int netdev_upper_dev_link(net_device* dev, net_device* upper, nl_ext_ack* extack);
[[nodiscard]] int netdev_master_upper_dev_link(net_device* dev, net_device* upper, void* upper_priv,
                                               void* upper_info, nl_ext_ack* extack);
void netdev_upper_dev_unlink(net_device* dev, net_device* upper);
net_device* netdev_master_upper_dev_get(net_device* dev);
bool netdev_has_upper_dev(net_device* dev, net_device* upper);
bool netdev_has_any_upper_dev(net_device* dev);
bool netdev_has_any_lower_dev(net_device* dev);
// Walks every device above (below) dev, depth first; the first nonzero result ends the walk.
int netdev_walk_all_upper_dev_rcu(net_device* dev, int (*fn)(net_device*, void*), void* data);
int netdev_walk_all_lower_dev(net_device* dev, int (*fn)(net_device*, void*), void* data);
void* netdev_lower_dev_get_private(net_device* dev, net_device* lower);
int netdev_walk_all_lower_dev_rcu(net_device* dev, int (*fn)(net_device*, void*), void* data);
bool netdev_has_upper_dev_all_rcu(net_device* dev, net_device* upper);
net_device* netdev_master_upper_dev_get_rcu(net_device* dev);
void* netdev_lower_get_first_private_rcu(net_device* dev);
// The private data of the adjacency whose list entry is given.
void* netdev_adjacent_get_private(list_head* adj_list);
// Iterators over the devices directly above or below dev: the cursor starts at the list head
// (&dev->upper_links or &dev->lower_links); each call advances it and returns the next device
// (or its private data), null at the end.
net_device* netdev_upper_get_next_dev_rcu(net_device* dev, list_head** iter);
net_device* netdev_lower_get_next(net_device* dev, list_head** iter);
net_device* netdev_next_lower_dev_rcu(net_device* dev, list_head** iter);
void* netdev_lower_get_next_private(net_device* dev, list_head** iter);
void* netdev_lower_get_next_private_rcu(net_device* dev, list_head** iter);
// Moving dev from upper device old_dev to new_dev in two phases.
[[nodiscard]] int netdev_adjacent_change_prepare(net_device* old_dev, net_device* new_dev,
                                                 net_device* dev, nl_ext_ack* extack);
void netdev_adjacent_change_commit(net_device* old_dev, net_device* new_dev, net_device* dev);
void netdev_adjacent_change_abort(net_device* old_dev, net_device* new_dev, net_device* dev);

// ---- buffer helpers of the device core ----
// Frees a buffer from any context, as consumed.
void dev_consume_skb_any(skbuff* skb);
// Reports a device whose complete checksum proved wrong.
void netdev_rx_csum_fault(net_device* dev, skbuff* skb);
// The network protocol of a frame (host order), looking through VLAN tags; 0 when unknown.
u16 skb_network_protocol(skbuff* skb, int* depth);

}  // namespace varnu

// The data path (packet types, receive, NAPI and GRO, transmit): net/core/{ptype,dev_rx,napi,gro,dev_tx}.cpp.
#include <varnu/netdev_path.h>
