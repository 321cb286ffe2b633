// The IPv6 forwarding tables: the entries (`fib6_info`) with their nexthop, the radix tree of
// `fib6_node` records per table (net/ipv6/ip6_fib.cpp), a second tree keyed by source prefix
// under a node whose routes carry one, the walkers that dumps and /proc resume, the garbage
// collector, and the per-namespace route state.
//
// Keys are 128-bit addresses read as four big-endian 32-bit words; bit 0 is the most
// significant. Every change to a table runs with the table's lock held (bottom halves off);
// lookups read the tree under RCU only, so every pointer a reader follows is published with an
// RCU store, and nodes and entries leave after a grace period.
#pragma once

#include <net/dst.h>
#include <net/fib_notifier.h>
#include <net/inetpeer.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <uapi/varnu/in_route.h>
#include <uapi/varnu/ipv6_route.h>
#include <varnu/atomic.h>
#include <varnu/gfp.h>
#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/rcupdate.h>
#include <varnu/socket.h>
#include <varnu/spinlock.h>
#include <varnu/timer.h>
#include <varnu/types.h>

namespace varnu {

struct fib6_node;
struct fib6_route_table;
struct fib6_info;
struct inet6_dev;
struct ipv6_flow;
struct ipv6_route;
struct net_device;
struct net_namespace;
struct nexthop;
struct nl_ext_ack;
struct notifier_block;
struct nlmsg_header;
struct sysctl_header;
struct proc_dir_entry;

// Table ids.
constexpr u32 RT6_TABLE_UNSPEC = 0;
constexpr u32 RT6_TABLE_MAIN = 254;
constexpr u32 RT6_TABLE_LOCAL = 255;
constexpr unsigned FIB6_TABLE_HASHSZ = 256;

// `fib6_node::flags`.
constexpr u16 RTN_TL_ROOT = 0x0001;  // TABLE_TOP: the root of a table
constexpr u16 RTN_ROOT = 0x0002;     // TREE_TOP: the root of a table or of a source subtree
constexpr u16 RTN_RTINFO = 0x0004;   // HAS_ROUTES: the node carries its own routes

// Netlink request flags the tree reads (the netlink header's).
constexpr u16 FIB6_NLM_F_REPLACE = 0x100;
constexpr u16 FIB6_NLM_F_EXCL = 0x200;
constexpr u16 FIB6_NLM_F_CREATE = 0x400;
constexpr u16 FIB6_NLM_F_APPEND = 0x800;

// Nexthop flags (the common part's nh_flags).
constexpr u8 RTNH_F_DEAD_V6 = 1;
constexpr u8 RTNH_F_ONLINK_V6 = 4;
constexpr u8 RTNH_F_LINKDOWN_V6 = 16;

// An address prefix: the key of a tree.
struct rt6key {
    in6_addr addr;
    s32 plen;
};

// The IPv6 nexthop: the common part, the one cached per-CPU copy (one processor), and the
// exception bucket array (Part of the exception code; bit 0 marks a flushed table).
struct fib6_nexthop {
    fib_path_common nh_common;
    ipv6_route* rt6i_pcpu;  // exchanged atomically; null when empty
    unsigned long rt6i_exception_bucket;
};

// Reference-counted, zero-filled at allocation, freed one grace period after the last put.
struct fib6_info {
    fib6_route_table* fib6_table;
    fib6_info* fib6_next;  // RCU
    varnu::fib6_node* fib6_node;  // null when not in a tree
    // The multipath sibling ring (entries without a nexthop object), or the link in the
    // nexthop object's list of IPv6 entries.
    union {
        list_head fib6_siblings;
        list_head nh_list;
    };
    u32 fib6_nsiblings;
    atomic_t fib6_ref;
    unsigned long expires;  // jiffies, meaningful with RTF_EXPIRES
    dst_metric_block* fib6_metrics;
    rt6key fib6_dst;
    u32 fib6_flags;
    rt6key fib6_src;
    rt6key fib6_prefsrc;
    u32 fib6_metric;
    u8 fib6_protocol;
    u8 fib6_type;
    // Bit flags, from the most significant bit as the record lists them.
    u8 should_flush : 1;
    u8 dst_nocount : 1;
    u8 dst_nopolicy : 1;
    u8 dst_host : 1;
    u8 fib6_destroying : 1;
    u8 unused : 3;
    rcu_head rcu;
    nexthop* nh;
    fib6_nexthop fib6_nh[];  // present only without a nexthop object
};

struct fib6_node {
    fib6_node* parent;
    fib6_node* left;
    fib6_node* right;
    fib6_node* subtree;  // source-prefix tree; destination nodes only
    fib6_info* leaf;     // RCU; borrowed (counted) when the node lacks RTN_RTINFO
    u16 fn_bit;
    u16 fn_flags;
    s32 fn_sernum;
    fib6_info* rr_ptr;  // round-robin start among equal-metric entries
    rcu_head rcu;
};

struct fib6_route_table {
    hlist_link tb6_hlist;
    u32 tb6_id;
    spinlock tb6_lock;  // bottom-half lock over the tree and its lists
    fib6_node tb6_root;
    inet_peer_base tb6_peers;
    u32 fib_seq;  // bumped by every FIB notifier event for a route of this table
    u32 flags;    // RT6_TABLE_HAS_DFLT_ROUTER
};
constexpr u32 RT6_TABLE_HAS_DFLT_ROUTER = 0x1;

// The namespace's tree statistics; printed in /proc/net/rt6_stats.
struct fib6_route_stats {
    u32 fib_nodes;
    u32 fib_route_nodes;
    u32 fib_rt_entries;
    u32 fib_rt_cache;
    u32 fib_discarded_routes;
    atomic_t fib_rt_alloc;
    atomic_t fib_rt_uncache;
};

// Walker states.
enum fib6_walk_state : u8 {
    FWS_S = 0,  // descend into the subtree
    FWS_L = 1,
    FWS_R = 2,
    FWS_C = 3,  // visit this node's routes
    FWS_U = 4,  // climb
};

struct fib6_tree_walker {
    list_head lh;  // in the namespace's walker list while it may pause
    fib6_node* root;
    fib6_node* node;
    fib6_info* leaf;
    fib6_walk_state state;
    unsigned skip;
    unsigned count;
    unsigned skip_in_node;
    int (*func)(fib6_tree_walker* w);
    void* args;
};

// Route sysctls, per namespace ("net/ipv6/route"); times in ticks.
struct ip6_route_sysctl {
    int flush_delay;
    int ip6_rt_max_size;
    int ip6_rt_gc_min_interval;
    int ip6_rt_gc_timeout;
    int ip6_rt_gc_interval;
    int ip6_rt_gc_elasticity;
    int ip6_rt_mtu_expires;
    int ip6_rt_min_advmss;
    int skip_notify_on_dev_down;
};

// Everything the route code keeps per namespace.
struct fib6_net_state {
    hlist_head* fib_table_hash;  // FIB6_TABLE_HASHSZ buckets
    fib6_route_table* fib6_main_tbl;
    fib6_route_table* fib6_local_tbl;
    fib6_route_stats* rt6_stats;
    wheel_timer ip6_fib_timer;
    net_namespace* net;          // the timer callback's way back
    list_head fib6_walkers;
    spinlock fib6_walker_lock;
    int ip6_rt_gc_expire;
    unsigned long ip6_rt_last_gc;
    u8 fib6_has_custom_rules;
    u8 fib6_rules_require_fldissect;
    // What lookups return when nothing matches, and the tables' roots' leaf.
    fib6_info* fib6_reject_entry;
    // The special routes: unreachable is the record handed out for the reject entry; the
    // other three stand for rules of those kinds (their drop handlers answer, or not, with
    // their ICMPv6 code).
    ipv6_route* ip6_route_unreachable;
    ipv6_route* ip6_route_prohibit;
    ipv6_route* ip6_route_blackhole;
    ipv6_route* ip6_route_policy_failed;
    dst_family_ops ip6_dst_ops;
    inet_peer_base* peers;
    ip6_route_sysctl sysctl;
    sysctl_header* route_hdr;
    fib_notifier_ops* notifier_ops;
    struct fib_rule_family_ops* fib6_rules_ops;
    int multipath_hash_policy;
};

// The namespace's route state (the route code's per-namespace data, reached from the
// namespace's IPv6 block on every lookup).
inline fib6_net_state* fib6_net(const net_namespace* net) { return net->ipv6.fib6; }

// ---- entries (net/ipv6/route.cpp) ----

[[nodiscard]] fib6_info* fib6_info_new(gfp_t gfp, bool with_fib6_nh);
void fib6_info_destroy_rcu(rcu_head* head);
inline void fib6_info_hold(fib6_info* f6i) { atomic_inc(&f6i->fib6_ref); }
inline bool fib6_info_hold_safe(fib6_info* f6i) { return atomic_inc_not_zero(&f6i->fib6_ref); }
void fib6_info_release(fib6_info* f6i);
void fib6_metric_set_one(fib6_info* f6i, int metric, u32 val);
inline u32 fib6_metric_get(const fib6_info* f6i, int metric) { return f6i->fib6_metrics->metrics[metric - 1]; }
void fib6_nexthop_release(fib6_nexthop* nh);
void fib6_nexthop_drop_pcpu(fib6_nexthop* nh);
// The entry's own nexthop, or its object's IPv6 nexthop (the first member's for a group).
fib6_nexthop* fib6_info_nh(fib6_info* f6i);
bool fib6_info_can_multipath(const fib6_info* f6i);
inline bool fib6_info_expired(const fib6_info* f6i, unsigned long now)
{
    return (f6i->fib6_flags & RTF_EXPIRES) && s32(u32(now) - u32(f6i->expires)) > 0;
}

// ---- tables and the tree (net/ipv6/ip6_fib.cpp) ----

fib6_route_table* fib6_get_table(net_namespace* net, u32 id);
fib6_route_table* fib6_new_table(net_namespace* net, u32 id);

// The request an insertion or deletion came with (netlink header or null, namespace,
// requester's port, and what to keep quiet).
struct fib6_request_info {
    nlmsg_header* nlh;
    net_namespace* nl_net;
    u32 portid;
    u8 skip_notify : 1;         // no RTM_NEWROUTE / RTM_DELROUTE
    u8 skip_notify_kernel : 1;  // no FIB notifier event
};

[[nodiscard]] int fib6_tree_insert(fib6_node* root, fib6_info* rt, fib6_request_info* info, nl_ext_ack* extack);
[[nodiscard]] int fib6_tree_remove(fib6_info* rt, fib6_request_info* info);
// Takes and drops the table lock around the tree operations.
[[nodiscard]] int fib6_insert_locked(fib6_info* rt, fib6_request_info* info, nl_ext_ack* extack);
[[nodiscard]] int fib6_remove_locked(fib6_info* rt, fib6_request_info* info);
fib6_node* fib6_tree_match(fib6_node* root, const in6_addr* daddr, const in6_addr* saddr);
fib6_node* fib6_tree_find_exact(fib6_node* root, const in6_addr* daddr, int dst_len, const in6_addr* saddr, int src_len,
                                bool exact_match);
fib6_node* fib6_tree_climb_back(fib6_node* fn, const in6_addr* saddr);

// Sweeps: the cleaner returns -1 to delete the entry, -2 to skip the rest of its sibling
// group, 0 to keep it.
using fib6_cleaner_fn = int (*)(fib6_info* rt, void* arg);
void fib6_sweep_all_tables(net_namespace* net, fib6_cleaner_fn func, void* arg);
void fib6_sweep_all_tables_quiet(net_namespace* net, fib6_cleaner_fn func, void* arg);
void fib6_collect_garbage(unsigned long expires, net_namespace* net);
// A sweep that only stamps a new serial number in every node (every cached route goes stale).
void fib6_sweep_stamp(net_namespace* net);
void fib6_gc_kick(net_namespace* net);

// The next serial number (1 after 2147483647), and its three uses: the node of one entry,
// every node from an entry's node up to the top, the nodes of an entry's sibling group.
int fib6_new_sernum(net_namespace* net);
void fib6_stamp_serial_node(net_namespace* net, fib6_info* f6i);
void fib6_stamp_serial_up(net_namespace* net, const fib6_info* f6i);
// fib6_stamp_serial_up under the entry's table lock (bottom halves off), for code outside IPv6.
void fib6_stamp_serial(net_namespace* net, fib6_info* f6i);
void fib6_stamp_serial_siblings(net_namespace* net, fib6_info* f6i);
// The serial number a route made from `f6i` is checked against (0 when it has no node).
bool fib6_get_cookie_safe(const fib6_info* f6i, u32* cookie);

// Walks.
void fib6_walker_link(net_namespace* net, fib6_tree_walker* w);
void fib6_walker_unlink(net_namespace* net, fib6_tree_walker* w);
int fib6_walker_step(fib6_tree_walker* w);
int fib6_walk_whole(net_namespace* net, fib6_tree_walker* w);

// The first entry below a node (the left child's leaf, else the right child's, else the
// same search in the subtree); the reject entry when the node is a TREE_TOP.
fib6_info* fib6_find_prefix_leaf(net_namespace* net, fib6_node* fn);

// The per-namespace start and exit of the tables and the module-level caches.
[[nodiscard]] int fib6_namespace_init(net_namespace* net);
void fib6_namespace_exit(net_namespace* net);
[[nodiscard]] int fib6_init();
void fib6_gc_cleanup();

// ---- the FIB notifier and policy rules (net/ipv6/fib6_notifier.cpp, fib6_rules.cpp) ----

struct fib6_entry_notifier_info {
    fib_notifier_info info;
    fib6_info* rt;
    unsigned nsiblings;
};

int fib6_notify_entry(net_namespace* net, fib_event_type event, fib6_info* rt, nl_ext_ack* extack);
int fib6_notify_multipath(net_namespace* net, fib_event_type event, fib6_info* rt, unsigned nsiblings,
                          nl_ext_ack* extack);
int fib6_notifier_dump(net_namespace* net, notifier_block* nb, nl_ext_ack* extack);
unsigned fib6_notifier_seq(net_namespace* net);
[[nodiscard]] int fib6_notifier_init(net_namespace* net);
void fib6_notifier_exit(net_namespace* net);
[[nodiscard]] int fib6_rules_net_init(net_namespace* net);
void fib6_rules_net_exit(net_namespace* net);
bool fib6_rule_default(const struct fib_rule* rule);

// ---- route dumps and /proc/net/ipv6_route (net/ipv6/ip6_fib.cpp) ----

struct nl_callback;
struct skbuff;
[[nodiscard]] int inet6_dump_fib(skbuff* skb, nl_callback* cb);

// fib6_sweep_stamp as the routing start-up publishes it to code outside IPv6 (the IPsec policy
// database, whose new policies must reach routes that sockets hold): null until then.
extern void (*__fib6_flush_trees)(net_namespace* net);

}  // namespace varnu
