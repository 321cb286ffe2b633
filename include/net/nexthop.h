// Nexthop objects: single nexthops (IPv4, IPv6 or blackhole) and weighted groups of them that
// user space creates over routing netlink, names by a 32-bit id and shares between routes.
//
// Every change runs under RTNL. Lookups read objects, group arrays and upper bounds under RCU:
// a group's member array is replaced whole (the spare is filled, then published) and a single
// object's information is swapped by pointer, so a reader sees the old or the new contents.
#pragma once

#include <varnu/atomic.h>
#include <varnu/gfp.h>
#include <varnu/list.h>
#include <varnu/rbtree.h>
#include <varnu/rcupdate.h>
#include <varnu/types.h>

#include <net/ip6_fib.h>
#include <net/ip_fib.h>
#include <uapi/varnu/nexthop.h>

namespace varnu {

struct dst_metric_block;
struct fib_info;
struct fib_result;
struct fib_route_config;
struct ipv4_flow;
struct fib_path_common;
struct fib_ipv4_path;
struct fib6_nexthop;
struct lwtunnel_state;
struct nexthop;
struct net_device;
struct net_namespace;
struct nl_callback;
struct nl_ext_ack;
struct nla_header;
struct nlmsg_header;
struct notifier_block;
struct skbuff;

// The number of device-hash buckets of a namespace's nexthop objects.
constexpr unsigned NEXTHOP_DEV_HASH_SIZE = 256;
constexpr unsigned nexthop_dev_hash(int ifindex)
{
    u32 i = u32(ifindex);
    return (i ^ (i >> 8) ^ (i >> 16)) & (NEXTHOP_DEV_HASH_SIZE - 1);
}

// One member of a group.
struct nexthop_member {
    nexthop* nh;        // the member (holding a reference)
    u8 weight;          // 1..255
    atomic_t upper_bound;
    list_head nh_list;  // in the member's list of group entries
    nexthop* nh_parent; // the group
};

struct nexthop_group {
    nexthop_group* spare;    // same capacity; used to build the shrunken copy
    u16 num_nh;
    u8 mpath;
    u8 has_v4;
    nexthop_member members[];
};

// A single object's path: an IPv4 path or an IPv6 nexthop, both beginning with the common part.
// IPv6 sets up and releases its own through its service record.
struct nexthop_single {
    list_head dev_hash;  // in the namespace's device hash (RTNL)
    nexthop* nh_parent;
    u8 family;
    u8 reject_nh;  // blackhole
    union {
        fib_path_common nh_common;
        fib_ipv4_path nh4;
        fib6_nexthop nh6;
    };
};

struct nexthop {
    rb_node tree_link;          // in the namespace's tree by id
    list_head fi_list;          // IPv4 route infos using this object
    list_head f6i_list;         // IPv6 routes using this object
    list_head grp_list;         // group entries (in other objects) containing this one
    net_namespace* net;
    u32 id;
    u8 protocol;
    u8 nh_flags;
    u8 is_group;
    atomic_t refcnt;            // tree + each route info, IPv6 route and group entry
    rcu_head rcu;
    union {
        nexthop_single* single;
        nexthop_group* group;
    };
};

// Lookups (RCU or RTNL).
nexthop* nexthop_find_by_id(net_namespace* n, u32 id);
// For a group the member chosen for `hash` (or null), else the object itself.
nexthop* nexthop_select_path(nexthop* nh, int hash);
bool nexthop_is_blackhole(const nexthop* nh);
// The first member of a group, or the object itself.
nexthop* nexthop_first_member(nexthop* nh);
// The common path part of a single object; null for a group.
fib_path_common* nexthop_path_common(nexthop* nh);
// The IPv4 path of a single IPv4 object; null otherwise.
fib_ipv4_path* nexthop_ipv4_path(nexthop* nh);
int nexthop_num_paths(const nexthop* nh);
[[nodiscard]] bool nexthop_get(nexthop* nh);  // false when the object is being freed
void nexthop_put(nexthop* nh);
void nexthop_free_rcu(rcu_head* head);

// Calls `cb` on each IPv6 nexthop (the single one, or each member's); the first nonzero result.
int nexthop_for_each_fib6_nh(nexthop* nh, int (*cb)(fib6_nexthop* nh, void* arg), void* arg);

// Route checks: an IPv4 route of `scope` (0 or -EINVAL), an IPv6 route with the given source
// prefix words (none when null).
[[nodiscard]] int fib_nexthop_check_route(nexthop* nh, u8 scope, nl_ext_ack* extack);
[[nodiscard]] int fib6_check_nexthop(nexthop* nh, const u32* src_prefix, nl_ext_ack* extack);

// Routing netlink: RTM_NEWNEXTHOP, RTM_DELNEXTHOP, RTM_GETNEXTHOP (request and dump).
[[nodiscard]] int nexthop_new_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack);
[[nodiscard]] int nexthop_delete_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack);
[[nodiscard]] int nexthop_get_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack);
[[nodiscard]] int nexthop_dump_request(skbuff* skb, nl_callback* cb);

// Device events (down, change, unregister, MTU change); always done.
int nexthop_netdev_event_handler(notifier_block* nb, unsigned long event, void* ptr);

[[nodiscard]] int nexthop_namespace_init(net_namespace* n);
void nexthop_namespace_exit(net_namespace* n);

// ---- Route infos and paths (net/ipv4/fib_semantics.cpp) ----

// A shared route info for the request (a tree reference taken), or an error pointer.
fib_info* fib_info_create(fib_route_config* cfg, nl_ext_ack* extack);
// Drops a tree reference; the last one unlinks the info and marks it dead.
void fib_info_release(fib_info* fi);
// Drops a client reference; the last one frees the info after a grace period.
void fib_info_put(fib_info* fi);
void free_fib_info(fib_info* fi);
// 0 match, 1 no match, negative error.
[[nodiscard]] int fib_route_paths_match(fib_route_config* cfg, fib_info* fi, nl_ext_ack* extack);
bool fib_route_metrics_equal(fib_route_config* cfg, fib_info* fi);
[[nodiscard]] int fib_path_validate(net_namespace* n, fib_ipv4_path* nh, u32 table, u8 scope, nl_ext_ack* extack);
[[nodiscard]] int fib_nh_common_init(fib_path_common* nhc, nla_header* encap, u16 encap_type, void* cfg,
                                     gfp_t gfp, nl_ext_ack* extack);
void fib_nh_common_release(fib_path_common* nhc);
// IPv4 paths: filled from an interface, a gateway and flags (weight 1), and released.
[[nodiscard]] int fib_ipv4_path_init(net_namespace* n, fib_ipv4_path* nh, int oif, u8 gw_family, const u8* gw,
                                     u8 flags, nla_header* encap, u16 encap_type, nl_ext_ack* extack);
void fib_ipv4_path_release(net_namespace* n, fib_ipv4_path* nh);
u32 fib_path_update_saddr(net_namespace* n, fib_ipv4_path* nh, u8 scope);
// A metrics block (reference 1), the default block, or an error pointer.
dst_metric_block* ip_fib_metrics_init(net_namespace* n, nla_header* stream, int len, nl_ext_ack* extack);
void ip_fib_metrics_put(dst_metric_block* m);
// The hash-threshold upper bounds of a multipath route info.
void fib_rebalance(fib_info* fi);

// Route messages.
[[nodiscard]] int fib_nexthop_info(skbuff* skb, const fib_path_common* nhc, u8 rt_family, u8* flags,
                                   bool skip_oif);
[[nodiscard]] int fib_add_nexthop(skbuff* skb, const fib_path_common* nhc, int weight, u8 rt_family, u32 classid);
[[nodiscard]] int fib_route_msg_fill(skbuff* skb, u32 portid, u32 seq, int event, u32 tb_id, u8 type, u32 dst,
                                     int dst_len, u8 tos, fib_info* fi, unsigned flags);

// Link state; each returns the number of route infos changed.
int fib_paths_down_on_device(net_device* dev, unsigned long event, bool force);
int fib_paths_up_on_device(net_device* dev, u8 nh_flags);
int fib_routes_down_by_prefsrc(net_device* dev, u32 local);
void fib_paths_update_mtu(net_device* dev, unsigned orig_mtu);

// Path selection.
void fib_choose_path(net_namespace* n, fib_result* res, ipv4_flow* fl4, const skbuff* skb);
void fib_choose_multipath(fib_result* res, int hash);
u32 fib_result_source_addr(net_namespace* n, fib_result* res);
int fib_gateway_is_default(u32 gw, net_device* dev);

// Start-up (its own initcall of the subsystem level; host tests call it): the message handlers
// for families 0, 2 and 10, the device notifier and the per-namespace operations.
[[nodiscard]] int nexthop_start_up();

}  // namespace varnu
