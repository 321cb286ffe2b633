// The Ethernet bridge's private header: the bridge record (the private area of every bridge
// device), `bridge_port`, the records the bridge files share (forwarding entries, VLAN tables,
// multicast groups, the per-frame control block) and the functions one bridge file calls in
// another.
//
// Locking, for every file of the bridge:
// - Configuration (ports, options, VLANs, multicast settings) runs under the routing-netlink lock.
// - `br_bridge::lock` (the bridge lock) guards the spanning-tree values, port states and the
//   bridge's timers; `br_bridge::hash_lock` guards changes of the forwarding database. Process
//   context takes both with bottom halves disabled; the softirq paths (BPDU receive, STP timers,
//   learning) take them directly. Lock order: bridge lock before hash lock.
// - The packet path reads the port list, forwarding entries, VLAN entries and multicast groups
//   inside read-side sections without locks; all of them are freed after a grace period.
//
// Times held in the records are scheduler ticks (250 a second) unless a field says otherwise.
#pragma once

#include <net/bridge_multicast.h>
#include <net/dst.h>
#include <uapi/varnu/if_bridge.h>
#include <net/route.h>
#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/if_ether.h>
#include <varnu/kobject.h>
#include <varnu/list.h>
#include <varnu/netdevice.h>
#include <varnu/rcupdate.h>
#include <varnu/percpu.h>
#include <varnu/rhashtable-types.h>
#include <varnu/seqlock.h>
#include <varnu/skbuff.h>
#include <varnu/spinlock.h>
#include <varnu/timer.h>
#include <varnu/types.h>
#include <varnu/workqueue.h>
#include <uapi/varnu/bridge_mdb.h>

namespace varnu {

struct br_bridge;
struct bridge_port;
struct br_vlan_table;
struct br_mc_counters;
struct net_namespace;
struct nl_ext_ack;
struct notifier_block;
struct skbuff;
struct sock;
struct metadata_entry;
struct flow_offload_path;
struct kmem_cache;
struct nla_header;
struct stp_proto;
struct work_item;
struct ktype;
struct rtnl_link_type_ops;
struct device_stats64;

constexpr unsigned BR_ADDR_LEN = 6;
constexpr unsigned BR_MAX_PORTS = 1024;  // port numbers 1..1023; 0 is never used
constexpr unsigned BR_PORT_BITS = 10;    // port number bits of a port id

// ---- option bits (`br_bridge::options`) ----
enum br_option : unsigned {
    BROPT_VLAN_FILTERING = 0,
    BROPT_VLAN_STATS_ENABLED = 1,
    BROPT_NF_CALL_IPTABLES = 2,
    BROPT_NF_CALL_IP6TABLES = 3,
    BROPT_NF_CALL_ARPTABLES = 4,
    BROPT_GROUP_ADDR_SET = 5,
    BROPT_MULTICAST_SNOOPING = 6,
    BROPT_MULTICAST_QUERIER = 7,
    BROPT_MULTICAST_QUERY_USE_IFADDR = 8,
    BROPT_MULTICAST_STATS_ENABLED = 9,
    BROPT_HAS_IPV6_ADDR = 10,
    BROPT_NEIGH_SUPPRESS_ENABLED = 11,
    BROPT_MTU_SET_BY_USER = 12,
    BROPT_VLAN_STATS_PER_PORT = 13,
    BROPT_NO_LINKLOCAL_LEARN = 14,
    BROPT_VLAN_BRIDGE_BINDING = 15,
};

// Boolean options of the generic on/off interface: only option 0 exists.
enum br_boolopt_id : unsigned {
    BR_BOOLOPT_NO_LL_LEARN = 0,
    BR_BOOLOPT_MAX,
};
constexpr u32 BR_BOOLOPT_MASK = (1u << BR_BOOLOPT_MAX) - 1;

struct br_boolopt_multi {
    u32 optval;
    u32 optmask;
};

// ---- port flags (`bridge_port::flags`) ----
constexpr u32 BR_HAIRPIN_MODE = 0x1;
constexpr u32 BR_BPDU_GUARD = 0x2;
constexpr u32 BR_ROOT_BLOCK = 0x4;
constexpr u32 BR_MULTICAST_FAST_LEAVE = 0x8;
constexpr u32 BR_ADMIN_COST = 0x10;
constexpr u32 BR_LEARNING = 0x20;
constexpr u32 BR_FLOOD = 0x40;  // `unicast_flood`
constexpr u32 BR_PROMISC = 0x80;
constexpr u32 BR_PROXYARP = 0x100;
constexpr u32 BR_PROXYARP_WIFI = 0x400;
constexpr u32 BR_MCAST_FLOOD = 0x800;
constexpr u32 BR_MULTICAST_TO_UNICAST = 0x1000;
constexpr u32 BR_VLAN_TUNNEL = 0x2000;
constexpr u32 BR_BCAST_FLOOD = 0x4000;
constexpr u32 BR_NEIGH_SUPPRESS = 0x8000;
constexpr u32 BR_ISOLATED = 0x10000;
constexpr u32 BR_PORT_DEFAULT_FLAGS = BR_LEARNING | BR_FLOOD | BR_MCAST_FLOOD | BR_BCAST_FLOOD;
static_assert(BR_PORT_DEFAULT_FLAGS == 0x4860);
constexpr u32 BR_AUTO_MASK = BR_LEARNING | BR_FLOOD;

// ---- spanning tree ----
enum br_port_state : u8 {
    BR_STATE_DISABLED = 0,
    BR_STATE_LISTENING = 1,
    BR_STATE_LEARNING = 2,
    BR_STATE_FORWARDING = 3,
    BR_STATE_BLOCKING = 4,
};

enum br_stp_mode : u32 {
    BR_NO_STP = 0,
    BR_KERNEL_STP = 1,
    BR_USER_STP = 2,
};

constexpr u8 BR_PORT_PRIO_DEFAULT = 32;
constexpr u8 BR_PORT_PRIO_MAX = 63;

// 2 priority bytes (most significant first), then the MAC address; compared as 8 bytes.
struct br_bridge_id {
    u8 prio[2];
    u8 addr[BR_ADDR_LEN];
};
static_assert(sizeof(br_bridge_id) == 8);

// ---- the bridge's area of a buffer's control block ----
constexpr u8 BR_CB_ROUTERS_ONLY = 0x80;
constexpr u8 BR_CB_PROXY_REPLIED = 0x40;
constexpr u8 BR_CB_SRC_PORT_ISOLATED = 0x20;
constexpr u8 BR_CB_VLAN_FILTERED = 0x10;
constexpr u8 BR_CB_NF_BROUTE = 0x08;

struct br_skb_cb {
    net_device* brdev;  // the bridge device the frame belongs to
    u16 frag_max_size;  // for the bridge netfilter module; zeroed here
    u8 igmp;            // IGMP/MLD message type set by snooping, else 0
    u8 flags;           // BR_CB_*
};
static_assert(sizeof(br_skb_cb) <= 32);  // below the GSO bookkeeping of the control area

inline br_skb_cb* BR_INPUT_SKB_CB(skbuff* skb)
{
    return reinterpret_cast<br_skb_cb*>(skb->control);
}

// Flooding packet types.
enum br_pkt_type : u8 {
    BR_PKT_UNICAST = 0,
    BR_PKT_MULTICAST = 1,
    BR_PKT_BROADCAST = 2,
};

// ---- forwarding database ----
constexpr u8 BR_FDB_LOCAL = 0x80;
constexpr u8 BR_FDB_STATIC = 0x40;
constexpr u8 BR_FDB_STICKY = 0x20;
constexpr u8 BR_FDB_ADDED_BY_USER = 0x10;
constexpr u8 BR_FDB_ADDED_BY_EXT_LEARN = 0x08;
constexpr u8 BR_FDB_OFFLOADED = 0x04;

// The hash key: compared as 8 bytes.
struct br_fdb_key {
    u8 addr[BR_ADDR_LEN];
    u16 vlan_id;  // 0 = no VLAN
};
static_assert(sizeof(br_fdb_key) == 8);

struct bridge_fdb_entry {
    rht_entry_link rhnode;   // in `br_bridge::fdb_hash_tbl`
    bridge_port* dst;        // none: the address is the bridge device's own
    br_fdb_key key;
    hlist_link fdb_node;     // in `br_bridge::fdb_list`, newest first
    u8 flags;                // BR_FDB_*; changed under the hash lock
    unsigned long updated;   // ticks; written without a lock, only when it changes
    unsigned long used;      // ticks; same
    rcu_head rcu;
};

// The legacy forwarding-table read writes `br_fdb_user_entry`s (uapi/varnu/if_bridge.h).
static_assert(sizeof(br_fdb_user_entry) == 16);

// ---- VLANs ----
constexpr u16 BR_VLAN_F_MASTER = 0x0001;
constexpr u16 BR_VLAN_F_PVID = 0x0002;
constexpr u16 BR_VLAN_F_UNTAGGED = 0x0004;
constexpr u16 BR_VLAN_F_RANGE_BEGIN = 0x0008;
constexpr u16 BR_VLAN_F_RANGE_END = 0x0010;
constexpr u16 BR_VLAN_F_BRIDGE_MEMBER = 0x0020;
constexpr u16 BR_VLAN_PRIV_OWN_COUNTERS = 0x0001;
constexpr u16 BR_VLAN_N_VID = 4096;

struct alignas(8) br_vlan_counters {
    u64 rx_bytes;
    u64 rx_packets;
    u64 tx_bytes;
    u64 tx_packets;
};
static_assert(sizeof(br_vlan_counters) == 32);

struct br_vlan_entry {
    rht_entry_link vnode;  // in the table's VLAN hash
    rht_entry_link tnode;  // in the table's tunnel hash
    u16 vid;
    u16 flags;       // BR_VLAN_F_*
    u16 priv_flags;  // BR_VLAN_PRIV_*
    br_vlan_counters* counters;  // per CPU
    union {
        br_bridge* br;      // master entry
        bridge_port* port;  // port entry
    };
    union {
        atomic_t refcnt;         // master entry
        br_vlan_entry* master;   // port entry
    };
    struct {
        u64 tunnel_id;                // 0 = no mapping
        metadata_entry* tunnel_dst;   // counted, none when unmapped
    } tinfo;
    list_head vlist;  // in the table's list, ascending `vid`
    rcu_head rcu;
};

struct br_vlan_table {
    rhashtable vlan_hash;
    rhashtable tunnel_hash;
    list_head vlan_list;
    u16 usable_count;
    u16 pvid;  // 0 = none
    rcu_head rcu;
};

// ---- multicast ----
// `br_group_addr`: include/net/bridge_multicast.h (other kernel code sees it too).

constexpr u8 BR_MC_PG_PERMANENT = 0x01;
constexpr u8 BR_MC_PG_OFFLOADED = 0x02;
constexpr u8 BR_MC_PG_FAST_LEAVE = 0x04;

enum br_mc_router_mode : u8 {
    BR_MC_ROUTER_DISABLED = 0,
    BR_MC_ROUTER_TEMP_QUERY = 1,
    BR_MC_ROUTER_PERM = 2,
    BR_MC_ROUTER_TEMP = 3,
};

struct br_port_group {
    bridge_port* port;
    br_port_group* next;  // RCU: next port group of the same group, descending port identity
    hlist_link mglist;    // in the port's group list
    rcu_head rcu;
    wheel_timer timer;    // membership
    br_group_addr addr;
    u8 eth_addr[BR_ADDR_LEN];  // reporting host, or ff:ff:ff:ff:ff:ff
    u8 flags;                  // BR_MC_PG_*
};

struct br_mc_group {
    rht_entry_link rhnode;  // in `br_bridge::mdb_hash_tbl`
    hlist_link mdb_node;    // in `br_bridge::mdb_list`, newest first
    br_bridge* br;
    br_port_group* ports;   // RCU
    wheel_timer timer;
    br_group_addr addr;
    bool host_joined;
    rcu_head rcu;
};

// Per CPU; [0] received, [1] sent. Also the netlink extended-statistics block.
enum br_mc_dir : unsigned { BR_MCAST_DIR_RX = 0, BR_MCAST_DIR_TX = 1 };
struct br_mc_counters {
    u64 igmp_v1queries[2];
    u64 igmp_v2queries[2];
    u64 igmp_v3queries[2];
    u64 igmp_leaves[2];
    u64 igmp_v1reports[2];
    u64 igmp_v2reports[2];
    u64 igmp_v3reports[2];
    u64 igmp_parse_errors;
    u64 mld_v1queries[2];
    u64 mld_v2queries[2];
    u64 mld_leaves[2];
    u64 mld_v1reports[2];
    u64 mld_v2reports[2];
    u64 mld_parse_errors;
    u64 mcast_bytes[2];
    u64 mcast_packets[2];
};
static_assert(sizeof(br_mc_counters) == 240);

// Another querier is heard: its timer runs, `delay_time` is when a querier counts as present.
struct br_mc_other_query {
    wheel_timer timer;
    unsigned long delay_time;
};

// The bridge's (or a port's) own queries.
struct br_mc_own_query {
    wheel_timer timer;
    u32 startup_sent;
};

// The current querier: its address and the port it was heard on (none: the bridge itself or
// unrecorded); `port` is cleared under the bridge lock before a port goes.
struct br_mc_querier {
    br_group_addr addr;
    bridge_port* port;
};

// `netdev_path_ctx::flags` of the forwarding-path check: the Ethernet addresses are valid.
constexpr u32 BR_PATH_ADDRS_VALID = 0x1;

// ---- the bridge record ----
// Per-CPU device counters; each CPU updates only its own set, inside `syncp` (a 64-bit
// counter is two loads on the e500: a reader retries when a writer ran meanwhile).
struct br_cpu_counters {
    u64 rx_packets;
    u64 rx_bytes;
    u64 tx_packets;
    u64 tx_bytes;
    seqcount_t syncp;
};

struct br_bridge {
    NONCOPYABLE(br_bridge);
    list_head port_list;  // `bridge_port::list`; RCU for readers, new ports at the head
    net_device* dev;
    br_cpu_counters* stats;  // per CPU
    u32 options;             // BROPT_* bits, atomic bit operations
    u16 vlan_protocol;       // EtherType, host order
    u16 default_pvid;
    br_vlan_table* vlgrp;    // RCU
    rhashtable fdb_hash_tbl;
    ipv4_route fake_rtable;
    u16 group_fwd_mask;
    u16 group_fwd_mask_required;
    u8 disable_eap_hack;

    // Guarded by `lock`.
    br_bridge_id root_id;  // designated root
    br_bridge_id bridge_id;
    u8 topology_change;
    u8 topology_change_detected;
    u16 root_port;
    unsigned long max_age;
    unsigned long hello_time;
    unsigned long forward_delay;
    unsigned long ageing_time;
    unsigned long bridge_max_age;
    unsigned long bridge_hello_time;
    unsigned long bridge_forward_delay;
    unsigned long bridge_ageing_time;
    u32 root_path_cost;
    u8 group_addr[BR_ADDR_LEN];
    u32 stp_state;  // br_stp_mode

    // Multicast parameters and state.
    u32 hash_max;
    u32 multicast_last_member_count;
    u32 multicast_startup_query_count;
    u8 multicast_igmp_version;
    u8 multicast_router;  // br_mc_router_mode
    u8 multicast_mld_version;
    unsigned long multicast_last_member_interval;
    unsigned long multicast_membership_interval;
    unsigned long multicast_querier_interval;
    unsigned long multicast_query_interval;
    unsigned long multicast_query_response_interval;
    unsigned long multicast_startup_query_interval;
    spinlock multicast_lock;  // the group hash and lists, router list, querier records
    rhashtable mdb_hash_tbl;
    hlist_head mdb_list;
    hlist_head router_list;  // descending port identity
    wheel_timer multicast_router_timer;
    br_mc_other_query ip4_other_query;
    br_mc_other_query ip6_other_query;
    br_mc_own_query ip4_own_query;
    br_mc_own_query ip6_own_query;
    br_mc_querier ip4_querier;
    br_mc_querier ip6_querier;
    br_mc_counters* mcast_stats;  // per CPU

    wheel_timer hello_timer;
    wheel_timer tcn_timer;
    wheel_timer topology_change_timer;
    delayed_work_item gc_work;  // runs br_fdb_expire_work; irq-safe timer
    kobject* ifobj;             // "brif"
    u32 auto_cnt;
    hlist_head fdb_list;        // every forwarding entry, newest first

    spinlock lock;       // the bridge lock
    spinlock hash_lock;  // forwarding database changes
};

// The bridge record of a bridge device.
inline br_bridge* br_from_dev(const net_device* dev)
{
    return static_cast<br_bridge*>(netdev_private(dev));
}

inline bool br_opt_get(const br_bridge* br, br_option opt)
{
    return __atomic_load_n(&br->options, __ATOMIC_RELAXED) & (1u << opt);
}

// Packet-path accounting of the bridge device (frames delivered up, frames sent by it).
inline void br_count_rx(br_bridge* br, unsigned bytes)
{
    br_cpu_counters* c = this_cpu_ptr(br->stats);
    write_seqcount_begin(&c->syncp);
    c->rx_packets++;
    c->rx_bytes += bytes;
    write_seqcount_end(&c->syncp);
}
inline void br_count_tx(br_bridge* br, unsigned bytes)
{
    br_cpu_counters* c = this_cpu_ptr(br->stats);
    write_seqcount_begin(&c->syncp);
    c->tx_packets++;
    c->tx_bytes += bytes;
    write_seqcount_end(&c->syncp);
}

// ---- ports ----
struct bridge_port {
    NONCOPYABLE(bridge_port);
    br_bridge* br;
    net_device* dev;  // counted
    list_head list;   // in `br_bridge::port_list`
    u32 flags;        // BR_* port flags
    br_vlan_table* vlgrp;  // RCU
    bridge_port* backup_port;  // RCU

    // Guarded by the bridge lock.
    u8 priority;
    u8 state;  // br_port_state
    u16 port_no;
    u8 change_ack;
    u8 config_pending;
    u16 port_id;
    u16 designated_port;
    br_bridge_id designated_root;
    br_bridge_id designated_bridge;
    u32 path_cost;
    u32 designated_cost;
    unsigned long designated_age;
    wheel_timer forward_delay_timer;
    wheel_timer hold_timer;
    wheel_timer message_age_timer;

    kobject kobj;  // "brport"; its release frees the record
    rcu_head rcu;

    // Multicast state.
    u8 multicast_router;  // br_mc_router_mode
    wheel_timer multicast_router_timer;
    hlist_link rlist;     // in `br_bridge::router_list`
    hlist_head mglist;    // `br_port_group::mglist`
    br_mc_own_query ip4_own_query;
    br_mc_own_query ip6_own_query;
    br_mc_counters* mcast_stats;  // per CPU

    char sysfs_name[IFNAMSIZ_DEV];
    u16 group_fwd_mask;
    u16 backup_redirected_cnt;
};

// The port record of a bridge port device, or none.
inline bridge_port* br_port_get_rcu(const net_device* dev)
{
    return (dev->private_flags & DEV_PRIV_BRIDGE_PORT) ? static_cast<bridge_port*>(dev->rx_handler_data)
                                                        : nullptr;
}
inline bridge_port* br_port_get_rtnl(const net_device* dev) { return br_port_get_rcu(dev); }

// ======== br.cpp, br_device.cpp, br_if.cpp: records, the bridge device, ports ========
// Changes the bit only when its value differs.
void br_option_set(br_bridge* br, br_option opt, bool on);
int br_boolopt_write(br_bridge* br, br_boolopt_id opt, bool on, nl_ext_ack* extack);
int br_boolopt_write_all(br_bridge* br, const br_boolopt_multi* bm, nl_ext_ack* extack);
bool br_boolopt_read(const br_bridge* br, br_boolopt_id opt);
void br_boolopt_read_all(const br_bridge* br, br_boolopt_multi* bm);

extern const netdev_driver_ops br_netdev_ops;
[[nodiscard]] int br_bridge_create(net_namespace* ns, const char* name);
[[nodiscard]] int br_bridge_remove_by_name(net_namespace* ns, const char* name);
void br_bridge_destroy(net_device* dev, list_head* head);
void br_setup_netdev(net_device* dev);
void br_fake_route_counter_reset();
extern kmem_cache* br_fdb_cache;  // "bridge_fdb_cache": `bridge_fdb_entry` records
void br_netns_exit(net_namespace* ns);
unsigned br_fake_route_mtu(const dst* d);

[[nodiscard]] int br_port_enslave(net_device* brdev, net_device* dev, nl_ext_ack* extack);
[[nodiscard]] int br_port_release(net_device* brdev, net_device* dev);
void br_port_teardown(bridge_port* p);
// The release of the "brport" object: frees the port record.
void br_port_kobj_release(kobject* kobj);
u32 br_port_cost_default(net_device* dev);
[[nodiscard]] int br_port_backup_set(bridge_port* p, net_device* backup_dev);
void br_port_flags_changed(bridge_port* p, u32 mask);
void br_promisc_recompute(br_bridge* br);
void br_mtu_follow_ports(br_bridge* br);
u64 br_features_fold(net_device* brdev, u64 features);
bool br_port_flag_is_set(const net_device* dev, u32 flag);
void br_port_carrier_update(bridge_port* p);
int br_netdev_event(notifier_block* nb, unsigned long event, void* ptr);
extern notifier_block br_device_notifier;

// ======== br_fdb.cpp, br_input.cpp, br_forward.cpp: forwarding ========
[[nodiscard]] int br_fdb_table_setup(br_bridge* br);
void br_fdb_table_teardown(br_bridge* br);
void br_fdb_expire_work(work_item* work);
bridge_fdb_entry* br_fdb_lookup(br_bridge* br, const u8* addr, u16 vid);
void br_fdb_learn(br_bridge* br, bridge_port* p, const u8* addr, u16 vid, bool added_by_user);
net_device* br_fdb_find_port(const net_device* brdev, const u8* addr, u16 vid);
[[nodiscard]] int br_fdb_add_local(br_bridge* br, bridge_port* p, const u8* addr, u16 vid);
void br_fdb_delete_port_entries(br_bridge* br, const bridge_port* p, u16 vid, bool do_all);
void br_fdb_flush_dynamic(br_bridge* br);
void br_fdb_delete_local_if_owned(br_bridge* br, const bridge_port* p, const u8* addr, u16 vid);
void br_fdb_port_addr_change(bridge_port* p, const u8* newaddr);
void br_fdb_bridge_addr_change(br_bridge* br, const u8* newaddr);
[[nodiscard]] int br_fdb_static_sync(br_bridge* br, bridge_port* p);
void br_fdb_static_unsync(br_bridge* br, bridge_port* p);
void br_fdb_clear_offload(const net_device* dev, u16 vid);
int br_fdb_fill_user_buf(br_bridge* br, void* buf, unsigned long maxnum, unsigned long skip);
int br_fdb_neigh_add(void* ndm, void* tb[], net_device* dev, const u8* addr, u16 vid, u16 nlh_flags,
                     nl_ext_ack* extack);
int br_fdb_neigh_del(void* ndm, void* tb[], net_device* dev, const u8* addr, u16 vid);
int br_fdb_neigh_dump(skbuff* skb, void* cb, net_device* dev, net_device* filter_dev, int* idx);
int br_fdb_neigh_get(skbuff* skb, void* tb[], net_device* dev, const u8* addr, u16 vid, u32 portid, u32 seq,
                     nl_ext_ack* extack);

[[nodiscard]] int br_fdb_ext_learn(br_bridge* br, bridge_port* p, const u8* addr, u16 vid, bool by_user);

// The bridge's netfilter hook points (family NFPROTO_BRIDGE).
enum br_hook : unsigned {
    NF_BR_PRE_ROUTING = 0,
    NF_BR_LOCAL_IN = 1,
    NF_BR_FORWARD = 2,
    NF_BR_LOCAL_OUT = 3,
    NF_BR_POST_ROUTING = 4,
};
// Installed by the bridge netfilter module: a nonzero result from the transmit hook means it
// took the frame.
struct nf_br_hooks {
    int (*br_dev_xmit_hook)(skbuff* skb);
};
extern const nf_br_hooks* nf_br_ops;  // RCU

// Runs a bridge hook point and, when its hooks accept (or it has none), the continuation:
// the continuation's result, else the hooks' (0 taken, negative dropped).
int br_nf_hook(unsigned hook, net_namespace* net, sock* sk, skbuff* skb, net_device* in, net_device* out,
               int (*okfn)(net_namespace*, sock*, skbuff*));
// Address equality on the packet path, inline where the library's memcmp is a call and a loop.
inline bool br_addr_equal(const u8* a, const u8* b)
{
    return !((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2]) | (a[3] ^ b[3]) | (a[4] ^ b[4]) | (a[5] ^ b[5]));
}
// VLAN admission filtered the frame; unfiltered frames pass every VLAN egress step unchanged.
inline bool br_vlan_filtered(const skbuff* skb)
{
    return reinterpret_cast<const br_skb_cb*>(skb->control)->flags & BR_CB_VLAN_FILTERED;
}

int br_rx_handler(skbuff** pskb);
int br_handle_frame_finish(net_namespace* net, sock* sk, skbuff* skb);
int br_deliver_local(skbuff* skb);
void br_forward(const bridge_port* to, skbuff* skb, bool local_rcv, bool local_orig);
void br_flood_ports(br_bridge* br, skbuff* skb, br_pkt_type pkt_type, bool local_rcv, bool local_orig);
void br_mcast_flood_ports(br_mc_group* mdst, skbuff* skb, bool local_rcv, bool local_orig);
int br_forward_finish(net_namespace* net, sock* sk, skbuff* skb);
int br_dev_queue_push_xmit(net_namespace* net, sock* sk, skbuff* skb);
int br_netdev_xmit(skbuff* skb, net_device* dev);
// A querier exists for the frame's protocol (EtherType, network order).
bool br_mcast_querier_exists(const br_bridge* br, u16 proto);
// The bridge is a multicast router (mode 2, or mode 1 with its router timer running).
bool br_mcast_is_router(const br_bridge* br);
// Removes the bridge's fake route from a frame before it leaves the bridge.
void br_drop_fake_rtable(skbuff* skb);
// The frame's Ethernet header.
inline ethhdr* br_eth_hdr(const skbuff* skb) { return reinterpret_cast<ethhdr*>(skb_mac_header(skb)); }

// ======== br_stp.cpp, br_stp_if.cpp, br_stp_bpdu.cpp, br_stp_timer.cpp, br_ioctl.cpp: spanning tree ========
void br_stp_port_init(bridge_port* p);
void br_stp_state_enter(bridge_port* p, u8 state);
void br_stp_port_enable(bridge_port* p);
void br_stp_port_disable(bridge_port* p);
void br_stp_bridge_enable(br_bridge* br);
void br_stp_bridge_disable(br_bridge* br);
void br_stp_bridge_addr_change(br_bridge* br, const u8* addr);
bool br_stp_bridge_id_recalc(br_bridge* br);
void br_stp_timers_init(br_bridge* br);
void br_stp_port_timers_init(bridge_port* p);
void br_bpdu_receive(const stp_proto* proto, skbuff* skb, net_device* dev);
int br_ioctl_global(net_namespace* ns, unsigned cmd, void __user* uarg);
int br_netdev_ioctl(net_device* dev, void* ifr, int cmd);
// The per-bridge legacy sub-commands {sub-command, a1, a2, a3} (routing-netlink lock held).
int br_ioctl_legacy_dev(net_device* dev, const unsigned long args[4]);

// Protocol constants (ticks at 250 a second).
constexpr unsigned long BR_HOLD_TIME = 250;
constexpr unsigned long BR_MIN_HELLO_TIME = 250;
constexpr unsigned long BR_MAX_HELLO_TIME = 2500;
constexpr unsigned long BR_MIN_MAX_AGE = 1500;
constexpr unsigned long BR_MAX_MAX_AGE = 10000;
constexpr unsigned long BR_MIN_FORWARD_DELAY = 500;
constexpr unsigned long BR_MAX_FORWARD_DELAY = 7500;
constexpr unsigned long BR_MIN_PATH_COST = 1;
constexpr unsigned long BR_MAX_PATH_COST = 65535;
constexpr u16 BR_PORT_MASK = (1u << BR_PORT_BITS) - 1;

// BPDUs as they follow the LLC header.
constexpr u8 BPDU_TYPE_CONFIG = 0x00;
constexpr u8 BPDU_TYPE_TCN = 0x80;
constexpr unsigned BR_CONFIG_BPDU_LEN = 35;
constexpr unsigned BR_TCN_BPDU_LEN = 4;

// A configuration BPDU decoded, or to be encoded; times in ticks.
struct br_stp_config_info {
    bool topology_change;
    bool topology_change_ack;
    br_bridge_id root_id;
    u32 root_path_cost;
    br_bridge_id bridge_id;
    u16 port_id;
    u32 message_age;
    u32 max_age;
    u32 hello_time;
    u32 forward_delay;
};

const char* br_stp_state_name(unsigned state);
bool br_stp_is_root(const br_bridge* br);
bool br_stp_port_is_designated(const bridge_port* p);
bridge_port* br_stp_port_by_number(br_bridge* br, u16 port_no);
void br_stp_port_designate(bridge_port* p);
void br_stp_reselect(br_bridge* br);
void br_stp_port_states_select(br_bridge* br);
void br_stp_port_forward_start(bridge_port* p);
void br_stp_become_root(br_bridge* br);
void br_stp_config_generate(br_bridge* br);
void br_stp_config_send(bridge_port* p);
void br_stp_tcn_xmit(br_bridge* br);
void br_topology_change_set(br_bridge* br, bool on);
void br_stp_topology_change_detected(br_bridge* br);
void br_stp_config_received(bridge_port* p, const br_stp_config_info* info);
void br_stp_tcn_received(bridge_port* p);
// Under the routing-netlink lock; runs "/sbin/bridge-stp" without the bridge lock. Always 0.
int br_stp_mode_set(br_bridge* br, unsigned long value);
// The configured forward delay, and the one in effect on the root (bridge lock held).
void br_stp_forward_delay_store(br_bridge* br, unsigned long ticks);
// Setters; times in hundredths of a second. The port ones need the bridge lock held.
void br_stp_bridge_priority_set(br_bridge* br, u16 priority);
[[nodiscard]] int br_stp_port_priority_set(bridge_port* p, unsigned long priority);
[[nodiscard]] int br_stp_port_cost_set(bridge_port* p, unsigned long cost);
[[nodiscard]] int br_stp_hello_time_set(br_bridge* br, unsigned long val);
[[nodiscard]] int br_stp_max_age_set(br_bridge* br, unsigned long val);
[[nodiscard]] int br_stp_forward_delay_set(br_bridge* br, unsigned long val);
int br_ageing_time_set(br_bridge* br, unsigned long val);
// BPDUs: `buf` holds BR_CONFIG_BPDU_LEN bytes from the protocol identifier on.
void br_bpdu_config_encode(const br_stp_config_info* info, u8* buf);
// 0, or -EINVAL for fewer than 35 bytes or a header that is not a configuration BPDU's.
[[nodiscard]] int br_bpdu_config_decode(const u8* buf, unsigned len, br_stp_config_info* info);
void br_bpdu_send(bridge_port* p, const u8* data, unsigned len);
void br_bpdu_config_send(bridge_port* p, const br_stp_config_info* info);
void br_bpdu_tcn_send(bridge_port* p);
// Hundredths of a second until the timer is due; 0 when idle or overdue.
unsigned long br_timer_remaining(const wheel_timer* t);
// Writes "pppp.aaaaaaaaaaaa\n" and its NUL into `buf`: 18.
int br_bridge_id_format(char* buf, const br_bridge_id* id);

// ======== br_netlink.cpp, br_sysfs_br.cpp, br_sysfs_if.cpp: netlink and sysfs ========
[[nodiscard]] int br_netlink_register();
void br_netlink_unregister();
void br_link_notify(int event, br_bridge* br, bridge_port* p);
int br_bridge_setlink(net_device* dev, void* nlh, u16 flags, nl_ext_ack* extack);
int br_bridge_getlink(skbuff* skb, u32 pid, u32 seq, net_device* dev, u32 filter_mask, int nlflags);
int br_bridge_dellink(net_device* dev, void* nlh, u16 flags);
extern rtnl_link_type_ops br_link_type_ops;
[[nodiscard]] int br_sysfs_addbr(net_device* brdev);
void br_sysfs_bridge_remove(net_device* brdev);
extern const ktype brport_ktype;
[[nodiscard]] int br_port_sysfs_add(bridge_port* p);
[[nodiscard]] int br_port_sysfs_rename(bridge_port* p);
struct nl_callback;
// The device layer's dump of a device's own address lists as forwarding entries.
int ndo_dflt_fdb_dump(skbuff* skb, nl_callback* cb, net_device* dev, net_device* filter_dev, int* idx);

// Room for the link-information data of a bridge and of one port: every attribute the fills
// put, each at its largest (64-bit values need no padding in this tree). A host test holds
// these against fully populated records.
constexpr size_t BR_LINK_INFO_SIZE = 408;
constexpr size_t BR_PORT_INFO_SIZE = 268;
// Extended statistics: the multicast counters with their padding; 44 bytes more per VLAN.
constexpr size_t BR_XSTATS_FIXED_SIZE = 248;
// Group-forward masks: the bridge never forwards groups 00..02, a port never 01 (pause).
constexpr u16 BR_GROUPFWD_RESTRICTED = 0x0007;
constexpr u16 BR_GROUPFWD_MACPAUSE = 0x0002;

struct nla_header;
int br_link_validate(nla_header** tb, nla_header** data, nl_ext_ack* extack);
int br_link_newlink(net_namespace* src, net_device* dev, nla_header** tb, nla_header** data, nl_ext_ack* extack);
int br_link_changelink(net_device* brdev, nla_header** tb, nla_header** data, nl_ext_ack* extack);
size_t br_link_info_size(const net_device* brdev);
int br_link_info_fill(skbuff* skb, const net_device* brdev);
// Port attributes (the caller holds the bridge lock for the change).
int br_port_state_set(bridge_port* p, u8 state);
int br_port_attrs_set(bridge_port* p, nla_header** tb, nl_ext_ack* extack);
int br_port_attrs_fill(skbuff* skb, const bridge_port* p);
size_t br_port_info_size(const net_device* brdev, const net_device* dev);
int br_port_slave_fill(skbuff* skb, const net_device* brdev, const net_device* dev);
int br_port_slave_changelink(net_device* brdev, net_device* dev, nla_header** tb, nla_header** data,
                             nl_ext_ack* extack);
// The group address a user sets (01:80:C2:00:00:0X but not 01..03): -EINVAL, or stored with
// the user-set option on and the required forward mask recomputed.
int br_group_addr_set(br_bridge* br, const u8* addr);
void br_hash_elasticity_warn(const br_bridge* br);
// A VLAN request (the per-family attribute of set-link and delete-link), cmd
// RTM_SETLINK_REQ or RTM_DELLINK; `changed` is set when anything visible changed.
int br_vlan_spec_apply(br_bridge* br, bridge_port* p, const nla_header* vreq, int cmd, bool* changed,
                       nl_ext_ack* extack);
size_t br_vlan_part_size(const net_device* dev, u32 filter_mask);
int br_link_msg_fill(skbuff* skb, const bridge_port* p, u32 pid, u32 seq, int event, unsigned flags,
                     u32 filter_mask, const net_device* dev);
size_t br_link_msg_size(const net_device* dev, u32 filter_mask);
size_t br_xstats_size(const net_device* dev, int attr);
int br_xstats_fill(skbuff* skb, const net_device* dev, int* prividx, int attr);
// sysfs: the legacy forwarding-table read, 16-byte records from `off`; a number as the
// files take it (automatic base, trailing text ignored, no digits -EINVAL); the write paths.
struct device;
struct device_attribute;
struct sysfs_attr;
long br_fdb_user_read(net_device* brdev, char* buf, long long off, size_t count);
int br_sysfs_parse(const char* buf, unsigned long* val);
ssize_t br_attr_store(device* d, device_attribute* a, const char* buf, size_t len);
ssize_t br_group_addr_store(device* d, device_attribute* a, const char* buf, size_t len);
ssize_t br_port_attr_show(kobject* kobj, sysfs_attr* attr, char* buf);
ssize_t br_port_attr_store(kobject* kobj, sysfs_attr* attr, const char* buf, size_t count);

// ======== br_vlan.cpp, br_vlan_options.cpp, br_vlan_tunnel.cpp, br_arp_nd_proxy.cpp: VLANs, proxy ========
// VLAN ids are 1..4094 (callers check the range). Protocols handed to the 802.1Q core and kept
// in a buffer's tag fields are in network order; `br_bridge::vlan_protocol` is in host order.

// The record of `br_vlan_get_info`.
struct br_vlan_info {
    u16 flags;  // BR_VLAN_F_*, with BR_VLAN_F_PVID for the table's PVID
    u16 vid;
};

// Tables and entries (routing-netlink lock).
[[nodiscard]] int br_vlan_master_init(br_bridge* br);
void br_vlan_master_flush(br_bridge* br);
[[nodiscard]] int br_vlan_port_init(bridge_port* p);
void br_vlan_port_flush(bridge_port* p);
// `changed`: whether anything visible changed (for notifications).
[[nodiscard]] int br_vlan_master_add(br_bridge* br, u16 vid, u16 flags, bool* changed);
[[nodiscard]] int br_vlan_master_del(br_bridge* br, u16 vid);
[[nodiscard]] int br_vlan_port_add(bridge_port* p, u16 vid, u16 flags, bool* changed);
[[nodiscard]] int br_vlan_port_del(bridge_port* p, u16 vid);
// Applies BR_VLAN_F_PVID and BR_VLAN_F_UNTAGGED of a request; true when anything changed.
bool br_vlan_entry_set_flags(br_vlan_entry* v, u16 flags);
// A port entry, or a master entry of which the bridge itself is a member.
bool br_vlan_entry_usable(const br_vlan_entry* v);
// The entry of `vid`, or none (also for a missing table). Read side or RTNL.
br_vlan_entry* br_vlan_entry_find(br_vlan_table* vg, u16 vid);
// Sums the entry's per-CPU counters into `out` (zeroed first).
void br_vlan_counters_sum(const br_vlan_entry* v, br_vlan_counters* out);

// Packet path (read side). Admission may replace the buffer (*pskb) and frees it on refusal
// (*pskb null); `vid` is the VLAN the frame was admitted to.
bool br_vlan_ingress_admit(br_bridge* br, br_vlan_table* vg, skbuff** pskb, u16* vid);
bool br_vlan_egress_allowed(const br_vlan_table* vg, const skbuff* skb);
// The frame to send with its tag set for the egress port (`p` none: the bridge device), or
// none when it was freed.
skbuff* br_vlan_egress_prepare(br_bridge* br, const bridge_port* p, br_vlan_table* vg, skbuff* skb);
// Whether the source may be learned, and in which VLAN (`vid` untouched with filtering off).
bool br_vlan_learn_vid(const bridge_port* p, const skbuff* skb, u16* vid);

// Exported queries: `dev` is a bridge or a bridge port; other devices give -EINVAL.
bool br_vlan_enabled(const net_device* dev);
int br_vlan_get_proto(const net_device* dev, u16* proto);  // host order
int br_vlan_get_pvid(const net_device* dev, u16* pvid);
int br_vlan_get_pvid_rcu(const net_device* dev, u16* pvid);
int br_vlan_get_info(const net_device* dev, u16 vid, br_vlan_info* info);

// Bridge-wide settings (routing-netlink lock).
constexpr u16 BR_GROUPFWD_8021AD = 0xb801;  // link-local groups an 802.1ad bridge must forward
[[nodiscard]] int br_vlan_filtering_set(br_bridge* br, unsigned long on);
[[nodiscard]] int br_vlan_protocol_set(br_bridge* br, u16 proto);  // host order
[[nodiscard]] int br_vlan_counters_set(br_bridge* br, unsigned long on);
[[nodiscard]] int br_vlan_counters_per_port_set(br_bridge* br, unsigned long on);
// sysfs form (range, filtering and change checks) and netlink form (0 disables).
[[nodiscard]] int br_vlan_default_pvid_store(br_bridge* br, unsigned long pvid);
[[nodiscard]] int br_vlan_default_pvid_set(br_bridge* br, u16 pvid);
void br_group_fwd_mask_update(br_bridge* br);
int br_vlan_bridge_notify(net_device* brdev, unsigned long event, void* ptr);
void br_vlan_port_notify(bridge_port* p, unsigned long event);
void br_vlan_bound_dev_update(bridge_port* p, u16 vid);

// VLAN-to-tunnel mapping of ports in VLAN tunnel mode.
// The tunnel record (type 3) inside the VLAN request attribute of PF_BRIDGE messages.
constexpr int BR_VLAN_SPEC_TUNNEL_INFO = 3;
constexpr int BR_VLAN_TUNNEL_ID = 1;     // u32
constexpr int BR_VLAN_TUNNEL_VID = 2;    // u16
constexpr int BR_VLAN_TUNNEL_FLAGS = 3;  // u16: BR_VLAN_F_RANGE_BEGIN or BR_VLAN_F_RANGE_END
constexpr int BR_VLAN_TUNNEL_MAX = 3;
struct br_vlan_tunnel_rec {
    u32 tunnel_id;
    u16 vid;    // 0: none (no pending range begin)
    u16 flags;
};
[[nodiscard]] int br_vlan_tunnel_table_init(br_vlan_table* vg);
void br_vlan_tunnel_table_fini(br_vlan_table* vg);
[[nodiscard]] int br_vlan_tunnel_add(bridge_port* p, u16 vid, u32 tunnel_id);
int br_vlan_tunnel_del(bridge_port* p, u16 vid);
void br_vlan_tunnel_flush(bridge_port* p);
void br_vlan_tunnel_unmap(br_vlan_table* vg, br_vlan_entry* v);
int br_vlan_tunnel_ingress(skbuff* skb, bridge_port* p, br_vlan_table* vg);
[[nodiscard]] int br_vlan_tunnel_egress(skbuff* skb, br_vlan_entry* v);
[[nodiscard]] int br_vlan_tunnel_rec_parse(const nla_header* attr, br_vlan_tunnel_rec* rec);
// `begin` is the pending range begin the caller keeps across the records of one message.
[[nodiscard]] int br_vlan_tunnel_rec_apply(br_bridge* br, bridge_port* p, int cmd, br_vlan_tunnel_rec* rec,
                                           br_vlan_tunnel_rec* begin, bool* changed);
// The port's mappings as tunnel records (-EMSGSIZE when they do not fit), and their size.
[[nodiscard]] int br_vlan_tunnel_fill(skbuff* skb, br_vlan_table* vg);
size_t br_vlan_tunnel_size(br_vlan_table* vg);

// ARP and neighbour-discovery proxy and suppression (receive and bridge transmit paths).
struct nd_msg;
struct neighbour;
void br_neigh_suppress_recompute(br_bridge* br);
void br_arp_proxy_suppress(skbuff* skb, br_bridge* br, u16 vid, bridge_port* p);
// The proxy's ARP reply on `dev` (addresses in network order), tagged with (vlan_proto in
// network order, vlan_tci) unless the TCI is 0 or its VLAN is the PVID of the port's (or the
// bridge's) table; sent on the port, or without one delivered to the bridge device.
void br_arp_reply_send(br_bridge* br, bridge_port* p, net_device* dev, u32 dest_ip, u32 src_ip, const u8* dest_hw,
                       const u8* src_hw, const u8* target_hw, u16 vlan_proto, u16 vlan_tci);
// The 24-byte neighbour solicitation or advertisement (`nd_msg`) right after a 40-byte IPv6
// header, copied into `buf` (24 bytes); none for other messages.
const void* br_nd_msg_get(skbuff* skb, void* buf);
void br_nd_suppress(skbuff* skb, br_bridge* br, u16 vid, bridge_port* p, const void* msg);
void br_nd_reply_send(br_bridge* br, bridge_port* p, skbuff* request, neighbour* n, u16 vlan_proto,
                      u16 vlan_tci, const nd_msg* ns);

// ======== br_multicast.cpp, br_mdb.cpp: multicast ========
void br_mcast_bridge_init(br_bridge* br);
[[nodiscard]] int br_mcast_hash_init(br_bridge* br);
void br_mcast_hash_fini(br_bridge* br);
[[nodiscard]] int br_mcast_counters_init(br_bridge* br);
void br_mcast_counters_fini(br_bridge* br);
void br_mcast_bridge_flush(br_bridge* br);
void br_mcast_bridge_open(br_bridge* br);
void br_mcast_bridge_stop(br_bridge* br);
void br_mcast_snoopers_join(br_bridge* br);
void br_mcast_snoopers_leave(br_bridge* br);
[[nodiscard]] int br_mcast_port_init(bridge_port* p);
void br_mcast_port_fini(bridge_port* p);
void br_mcast_port_up(bridge_port* p);    // the port forwards, or snooping came on
void br_mcast_port_down(bridge_port* p);  // disabled or blocking

// The group hash's parameters: key the 20-byte `br_group_addr`.
extern const rht_params br_mdb_rht_params;

// The database; the multicast lock is held unless a line says otherwise.
br_mc_group* br_mcast_group_find(br_bridge* br, const br_group_addr* addr);
// For the forwarding path, under the read-side lock: none when snooping is off, for IGMP and
// MLD messages themselves and for frames that are neither IPv4 nor IPv6.
br_mc_group* br_mcast_fwd_lookup(br_bridge* br, skbuff* skb, u16 vid);
// The existing entry or a new one; ERR_PTR(-E2BIG) (snooping switched off) at `hash_max`,
// ERR_PTR(-ENOMEM).
[[nodiscard]] br_mc_group* br_mcast_group_create(br_bridge* br, const br_group_addr* addr);
// Out of the hash and the list, timer stopped, freed after a grace period.
void br_mcast_group_free(br_bridge* br, br_mc_group* mp);
// A new port group before `next`, linked into the port's list (the caller links it into the
// group's); `src` none gives ff:ff:ff:ff:ff:ff. Null when the allocation fails.
[[nodiscard]] br_port_group* br_mcast_port_group_create(bridge_port* port, const br_group_addr* addr,
                                                        br_port_group* next, u8 flags, const u8* src);
// Whether the port group is the port's (and, with `multicast_to_unicast`, the host's).
bool br_mcast_port_group_matches(const br_port_group* pg, const bridge_port* port, const u8* src);
// Where the port's first port group is or would be in the group's descending order.
br_port_group** br_mcast_port_group_slot(br_mc_group* mp, const bridge_port* port);
enum class br_mc_notify : u8 { no, yes };
// Unlinks `*pp`, stops its timer, frees it after a grace period; an entry left empty has its
// timer fired now.
void br_mcast_port_group_unlink(br_bridge* br, br_mc_group* mp, br_port_group** pp, u8 notify_flags,
                                br_mc_notify notify);
void br_mcast_port_group_del(br_bridge* br, br_port_group* pg);
// Takes the multicast lock: a report from `port` (none: the bridge device itself).
[[nodiscard]] int br_mcast_join(br_bridge* br, bridge_port* port, const br_group_addr* addr, const u8* src);
void br_mcast_host_join(br_mc_group* mp, bool notify);
void br_mcast_host_leave(br_mc_group* mp, bool notify);
void br_mcast_router_add(br_bridge* br, bridge_port* port);
void br_mcast_router_del(bridge_port* port);
void br_mcast_router_mark(br_bridge* br, bridge_port* port);

// Configuration (sysfs, netlink): take the multicast lock with bottom halves off.
[[nodiscard]] int br_mcast_router_set(br_bridge* br, unsigned long mode);
[[nodiscard]] int br_mcast_port_router_set(bridge_port* port, unsigned long mode);
int br_mcast_snooping_set(br_bridge* br, unsigned long on);
[[nodiscard]] int br_mcast_igmp_version_set(br_bridge* br, unsigned long version);
[[nodiscard]] int br_mcast_mld_version_set(br_bridge* br, unsigned long version);
int br_mcast_querier_set(br_bridge* br, unsigned long on);

// Counters: `type` is the control block's message type; no port: the
// bridge's set. The sum leaves the byte and packet totals 0.
void br_mcast_count(br_bridge* br, const bridge_port* port, const skbuff* skb, u8 type, br_mc_dir dir);
void br_mcast_count_error(br_bridge* br, const bridge_port* port, u16 proto);
void br_mcast_counters_sum(const br_bridge* br, const bridge_port* port, br_mc_counters* out);

// Snooping (br_multicast_snoop.cpp). The input runs for every frame entering the bridge, with
// its data at the network header and its VLAN id after admission; a negative result drops it.
int br_mcast_input(br_bridge* br, bridge_port* port, skbuff* skb, u16 vid);
void br_mcast_query_send(br_bridge* br, bridge_port* port, br_mc_own_query* q);
void br_mcast_query_build_send(br_bridge* br, bridge_port* port, const br_group_addr* group);
void br_mcast_querier_start(br_bridge* br, br_mc_own_query* q);
void br_mcast_query_timers_init(br_bridge* br);
void br_mcast_port_query_timers_init(bridge_port* port);

// The multicast database over netlink (br_mdb.cpp).
struct nlmsg_header;
struct nl_callback;
struct sock;
[[nodiscard]] int br_mdb_register();
void br_mdb_unregister();
// The request's bridge and a copy of its record; refusals print the reason.
[[nodiscard]] int br_mdb_parse(skbuff* skb, nlmsg_header* nlh, net_device** pdev, br_mdb_record* entry);
int br_mdb_add_req(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack);
int br_mdb_del_req(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack);
int br_mdb_dump_req(skbuff* skb, nl_callback* cb);
// `type` RTM_MDB_NEW or RTM_MDB_DEL; never sleeps.
void br_mdb_change_notify(net_device* brdev, const bridge_port* port, const br_group_addr* group, int type,
                          u8 pg_flags);
void br_mdb_router_notify(net_device* brdev, const bridge_port* port, int type);

// Of the forwarding files: the query sender's last step, and whether a querier exists for a
// protocol (EtherType, network order).
int br_dev_queue_push_xmit(net_namespace* net, sock* sk, skbuff* skb);
bool br_mcast_querier_exists(const br_bridge* br, u16 proto);

}  // namespace varnu
