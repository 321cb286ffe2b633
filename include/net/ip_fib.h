// The IPv4 forwarding table: tables of a namespace, the level-compressed trie that holds their
// routes, the route aliases on its leaves and the route info they share, and the front end that
// the rest of IPv4 asks (lookups, address classification, source validation, kernel routes).
//
// Addresses are u32 words in network order (a key of the trie is such a word read as a number:
// on the big-endian target the address itself).
//
// Every change runs under RTNL; lookups, dumps and /proc readers run under RCU only. A node,
// alias or table that leaves the trie is freed one grace period later.
#pragma once

#include <net/fib_notifier.h>
#include <net/fib_rules.h>
#include <uapi/varnu/in_route.h>
#include <varnu/atomic.h>
#include <varnu/byteorder.h>
#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/rcupdate.h>
#include <varnu/types.h>

namespace varnu {

struct dst_metric_block;
struct in_device;
struct in_ifaddr;
struct ipv4_flow;
struct ipv4_route;
struct lwtunnel_state;
struct net_device;
struct net_namespace;
struct nexthop;
struct nl_callback;
struct nl_ext_ack;
struct nlmsg_header;
struct notifier_block;
struct skbuff;

constexpr u32 FIB_TABLE_HASH_SIZE = 256;

// A route request (netlink, ioctl, or a kernel route of an address).
struct fib_request_info {
    nlmsg_header* nlh;
    net_namespace* netns;
    u32 portid;
};

struct fib_route_config {
    u8 dst_len;
    u8 tos;
    u8 protocol;
    u8 scope;
    u8 type;
    u8 gw_family;  // 0 none, 2 IPv4, 10 IPv6
    u32 table;
    u32 dst;
    union {
        u32 gw4;
        u8 gw6[16];
    } gw;
    s32 oif;
    u32 flags;  // the low byte holds the nexthop flags
    u32 priority;
    u32 prefsrc;
    u32 nh_id;
    void* metrics;  // attribute stream
    int metrics_len;
    void* multipath;  // multipath element stream
    int multipath_len;
    u32 flow;  // class id
    u32 nlflags;
    fib_request_info info;
    void* encap;  // encapsulation attribute
    u16 encap_type;
};

// The part of a path shared by IPv4 paths, IPv6 nexthops and nexthop objects.
struct fib_path_common {
    net_device* dev;  // held
    s32 oif;
    u8 scope;
    u8 family;
    u8 gw_family;
    u8 nh_flags;  // RTNH_F_*
    lwtunnel_state* lwtstate;
    union {
        u32 ipv4;
        u8 ipv6[16];
    } gw;
    s32 weight;
    atomic_t upper_bound;  // -1 excludes the path from hash-threshold selection
    // The cached routes and the exceptions belong to the IPv4 route code; one processor, so
    // one cached output route.
    ipv4_route* cached_output;
    ipv4_route* cached_input;
    void* exceptions;  // 2048 buckets, allocated on the first exception
};

struct fib_info;

struct fib_ipv4_path {
    fib_path_common common;
    hlist_link dev_hash_link;
    fib_info* parent;
    u32 class_id;
    u32 saddr;  // cached source address
    u32 saddr_genid;  // the address generation it was computed at
};

struct fib_info {
    hlist_link hash_link;
    hlist_link prefsrc_link;
    list_head nh_list;  // in the nexthop object's list of route infos
    net_namespace* netns;
    s32 treeref;  // one per alias, RTNL
    atomic_t clntref;  // 1 for the tree plus one per referencing lookup
    u32 flags;
    u8 dead;
    u8 protocol;
    u8 scope;
    u8 type;
    u32 prefsrc;
    u32 table;
    u32 priority;
    dst_metric_block* metrics;
    s32 nhs;  // 0 with a nexthop object
    u8 has_ipv6_gw;
    u8 nh_updated;
    nexthop* nh;
    rcu_head rcu;
    fib_ipv4_path paths[];
};

// The route-type table: the lookup's error and the narrowest scope a route of the type allows.
struct fib_route_type_prop {
    int error;
    u8 scope;
};
extern const fib_route_type_prop fib_route_type_props[RTN_MAX + 1];

// A trie node: a leaf (bits 0) or an internal node with 2^bits children.
struct fib_trie_node {
    rcu_head rcu;  // rcu.next also chains nodes into a free batch
    u32 empty_children;
    u32 full_children;
    fib_trie_node* parent;  // the trie root for the top node
    u32 key;
    u8 pos;
    u8 bits;
    u8 slen;
    // A leaf's alias list, or the first of an internal node's 2^bits child slots.
    union {
        hlist_head leaf;
        fib_trie_node* child0;
    };

    fib_trie_node** children() { return &child0; }
    fib_trie_node* const* children() const { return &child0; }
};
// An internal node is this header followed by its child slots.
constexpr unsigned FIB_TNODE_HEADER_SIZE = offsetof(fib_trie_node, child0);
IMAGE_LAYOUT_ASSERT(sizeof(fib_trie_node) == 32);
IMAGE_LAYOUT_ASSERT(FIB_TNODE_HEADER_SIZE == 28);

// The table's root: a key vector of key 0, position 32, no bits and one child slot.
struct fib_trie {
    fib_trie_node kv;
    // Its broadcast routes: host routes counted by a hash of their key, wider ones together.
    // An address whose bucket is empty while no wider one exists is no broadcast route's
    // destination (fib_trie_may_be_broadcast).
    u16 broadcast_hosts[32];
    u32 broadcast_wide;
};

struct ip_fib_alias {
    hlist_link fa_list;
    fib_info* fa_info;
    u8 fa_tos;
    u8 fa_type;
    u8 fa_state;  // FIB_ALIAS_ACCESSED
    u8 fa_slen;  // 32 - prefix length
    u32 tb_id;
    s16 fa_default;
    rcu_head rcu;
};
constexpr u8 FIB_ALIAS_ACCESSED = 0x1;

struct fib_table {
    hlist_link tb_hlist;
    u32 tb_id;
    s32 tb_num_default;
    rcu_head rcu;
    fib_trie* tb_data;  // own trie, or the main table's while the local table is merged
    fib_trie tb_trie;
};

struct fib_result {
    u32 prefix;
    u8 prefixlen;
    u8 nh_sel;
    u8 type;
    u8 scope;
    u32 tclassid;
    fib_path_common* nhc;
    fib_info* fi;
    fib_table* table;
    hlist_head* fa_head;
};

// Lookup flags (the no-reference flag is the rule engine's, net/fib_rules.h).
constexpr int FIB_LOOKUP_IGNORE_LINKSTATE = 2;
// Flow flag: skip the nexthop output-interface check.
constexpr u8 FLOWI_FLAG_SKIP_NH_OIF = 4;

// Passed to FIB notifier blocks with the route entry events.
struct fib_entry_notifier_info {
    fib_notifier_info info;
    u32 dst;
    int dst_len;
    fib_info* fi;
    u8 tos;
    u8 type;
    u32 tb_id;
};

// What a route dump request asks for.
struct route_dump_filter {
    u32 table_id;
    bool filter_set;
    bool dump_routes;
    bool dump_exceptions;
    u8 protocol;
    u8 rt_type;
    u32 flags;
    net_device* dev;
};

// The trie.
[[nodiscard]] int fib_table_lookup(fib_table* tb, const ipv4_flow* flp, fib_result* res, int fib_flags);
[[nodiscard]] int fib_trie_route_insert(net_namespace* net, fib_table* tb, fib_route_config* cfg,
                                        nl_ext_ack* extack);
[[nodiscard]] int fib_trie_route_delete(net_namespace* net, fib_table* tb, fib_route_config* cfg,
                                        nl_ext_ack* extack);
fib_table* fib_trie_table_alloc(u32 id, fib_table* alias);
void fib_trie_table_free(fib_table* tb);
fib_trie_node* fib_trie_leaf_next(fib_trie_node** tn, u32 key);

// Whole-table maintenance, dumps, notifier replay and the /proc files.
int fib_trie_flush_table(net_namespace* net, fib_table* tb, bool flush_all);
void fib_trie_flush_foreign(fib_table* tb);
fib_table* fib_trie_split_local(fib_table* local);
[[nodiscard]] int fib_trie_dump_table(fib_table* tb, skbuff* skb, nl_callback* cb, route_dump_filter* filter);
void fib_trie_replay(net_namespace* net, notifier_block* nb);
void fib_trie_notify_updated(net_namespace* net, fib_request_info* info);
[[nodiscard]] int fib_trie_proc_init(net_namespace* net);
void fib_trie_proc_exit(net_namespace* net);

// Tables and the front end.
fib_table* fib_new_table(net_namespace* net, u32 id);
fib_table* fib_table_by_id(net_namespace* net, u32 id);
[[nodiscard]] int fib_route_lookup(net_namespace* net, const ipv4_flow* flp, fib_result* res, int flags);
[[nodiscard]] int fib_local_table_split(net_namespace* net);
void fib_flush_namespace(net_namespace* net);
unsigned inet_addr_type(net_namespace* net, u32 addr);
// The bucket of a host route's key (host order) in fib_trie::broadcast_hosts: both halves of
// the key mixed in, since broadcast keys differ from their subnets' hosts in the low bits.
inline unsigned fib_trie_broadcast_bucket(u32 key)
{
    key ^= key >> 16;
    key *= 0x45d9f3bu;
    return (key ^ (key >> 16)) & 31;
}
// Whether the address (network order) may be broadcast for the table: false means that no
// lookup of it in the table's trie can answer RTN_BROADCAST, and that it is neither the
// limited broadcast nor the any address, which the address classification calls broadcast.
inline bool fib_trie_may_be_broadcast(const fib_table* tb, u32 addr)
{
    const fib_trie* t = tb->tb_data;
    return addr == 0 || addr == 0xffffffffu || READ_ONCE(t->broadcast_wide) ||
           READ_ONCE(t->broadcast_hosts[fib_trie_broadcast_bucket(be32_to_cpu(addr))]);
}
unsigned inet_addr_type_table(net_namespace* net, u32 addr, u32 tb_id);
unsigned inet_addr_type_dev_table(net_namespace* net, const net_device* dev, u32 addr);
unsigned inet_dev_addr_type(net_namespace* net, const net_device* dev, u32 addr);
unsigned fib_addr_type_in_table(net_namespace* net, u32 addr, u32 tb_id);
[[nodiscard]] int fib_check_source_addr(skbuff* skb, u32 src, u32 dst, u8 tos, int oif, net_device* dev,
                                        in_device* idev, u32* itag);
u32 fib_reply_source_addr(skbuff* skb);
bool fib_info_nh_uses_dev(fib_info* fi, const net_device* dev);
void fib_add_ifaddr(in_ifaddr* ifa);
void fib_del_ifaddr(in_ifaddr* ifa, in_ifaddr* iprim);
void fib_prefix_metric_change(in_ifaddr* ifa, u32 new_metric);
void fib_addr_route_change(int cmd, int type, u32 dst, int dst_len, in_ifaddr* ifa, u32 rt_priority);
void fib_device_disable(net_device* dev, unsigned long event, bool force);
int fib_netdev_event_handler(notifier_block* nb, unsigned long event, void* ptr);
int fib_inetaddr_event_handler(notifier_block* nb, unsigned long event, void* ptr);
[[nodiscard]] int fib_namespace_init(net_namespace* net);
void fib_namespace_exit(net_namespace* net);

// Route infos and paths are declared in net/nexthop.h (the route-attribute code).
// Route messages: RTM_NEWROUTE / RTM_DELROUTE of one alias to group 7.
void fib_route_notify(int event, u32 key, ip_fib_alias* fa, int dst_len, u32 tb_id, fib_request_info* info,
                      unsigned nlm_flags);

// Policy rules (fib_rules4) and the IPv4 side of the notifier chain.
[[nodiscard]] int __fib_lookup(net_namespace* net, ipv4_flow* flp, fib_result* res, unsigned flags);
[[nodiscard]] int fib4_rules_init(net_namespace* net);
void fib4_rules_exit(net_namespace* net);
int fib4_notify_chain(net_namespace* net, unsigned long event, fib_notifier_info* info);
[[nodiscard]] int fib4_notifier_init(net_namespace* net);
void fib4_notifier_exit(net_namespace* net);

// Start-up: the alias and leaf caches, the per-namespace operations and the device and
// address notifiers.
[[nodiscard]] int fib_start_up();

// The route info's share of a path: its nexthop object's or its own array.
inline fib_path_common* fib_info_path(fib_info* fi, int sel) { return &fi->paths[sel].common; }

}  // namespace varnu
