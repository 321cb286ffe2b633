// IPv6 routes as packets and sockets hold them (`ipv6_route`, a destination-cache entry made
// from a forwarding entry), the lookups that turn a flow into one (net/ipv6/route_lookup.cpp),
// route configuration from netlink, ioctls, addresses and router advertisements
// (net/ipv6/route_config.cpp), the route netlink messages (net/ipv6/route_netlink.cpp) and
// path-MTU and redirect exceptions (net/ipv6/route_exception.cpp).
//
// Validity: a holder keeps a cookie beside the route (`rt6_get_cookie`); the destination
// operations' check compares it with the serial number of the origin's tree node, which every
// change below that node renews.
#pragma once

#include <net/dst.h>
#include <net/flow.h>
#include <net/ip6_fib.h>
#include <uapi/varnu/ipv6.h>
#include <varnu/list.h>
#include <varnu/uidgid.h>
#include <varnu/types.h>

namespace varnu {

struct inet6_dev;
struct inet6_ifaddr;
struct net_device;
struct net_namespace;
struct nl_ext_ack;
struct nla_header;
struct nlmsg_header;
struct neighbour;
struct sock;
struct skbuff;
struct flow_keys;

// `ipv6_flow::flags` bits the lookups read.
constexpr u8 IPV6_FLOW_KNOWN_NEXTHOP = 0x02;
constexpr u8 IPV6_FLOW_SKIP_NH_OIF = 0x04;

// Staleness of a route that is valid while its cookie holds.
constexpr s16 DST_OBSOLETE_FORCE_CHK = -1;

// Metrics slots (1-based numbers).
constexpr int RTAX_LOCK = 1;
constexpr int RTAX_MTU = 2;
constexpr int RTAX_HOPLIMIT = 10;

constexpr unsigned IP6_MAX_MTU = 65575;

struct ipv6_route {
    struct dst dst;  // first: a route pointer is a dst pointer
    fib6_info* from;  // RCU, counted; null for special and ICMP routes
    s32 sernum;       // per-CPU copies of entries with a nexthop object
    rt6key rt6i_dst;
    rt6key rt6i_src;
    in6_addr rt6i_gateway;
    inet6_dev* rt6i_idev;  // counted
    u32 rt6i_flags;
    list_head rt6i_uncached;
    list_head* rt6i_uncached_list;
    u16 rt6i_nfheader_len;
};

inline ipv6_route* ipv6_route_of(dst* d) { return reinterpret_cast<ipv6_route*>(d); }

// Lookup flags.
constexpr int lookup_flag_iface = 0x01;
constexpr int lookup_flag_reachable = 0x02;
constexpr int lookup_flag_has_saddr = 0x04;
constexpr int lookup_flag_src_tmp = 0x08;
constexpr int lookup_flag_src_public = 0x10;
constexpr int lookup_flag_src_coa = 0x20;
constexpr int lookup_flag_ignore_linkstate = 0x40;
constexpr int lookup_flag_noref = 0x80;

// What a table lookup chose.
struct fib6_lookup_result {
    fib6_info* f6i;
    fib6_nexthop* nh;
    u32 fib6_flags;
    u8 fib6_type;
};

// The per-table lookup functions the rules layer calls.
using pol_lookup_t = ipv6_route* (*)(net_namespace* net, fib6_route_table* table, ipv6_flow* fl6,
                                     const skbuff* skb, int flags);

// A route to add or delete, from netlink, an ioctl, an address or a router advertisement.
struct fib6_route_config {
    u32 fc_table;
    u32 fc_metric;
    int fc_dst_len;
    int fc_src_len;
    int fc_ifindex;
    u32 fc_flags;  // RTF_* plus RTNH_F_ONLINK
    u32 fc_protocol;
    u16 fc_type;
    u32 fc_nh_id;
    in6_addr fc_dst;
    in6_addr fc_src;
    in6_addr fc_prefsrc;
    in6_addr fc_gateway;
    unsigned long fc_expires;  // clock ticks of 100 a second
    nla_header* fc_mx;
    int fc_mx_len;
    nla_header* fc_mp;
    int fc_mp_len;
    fib6_request_info fc_nlinfo;
    nla_header* fc_encap;
    u16 fc_encap_type;
    u8 fc_delete_all_nh : 1;
    u8 fc_ignore_dev_down : 1;
};

// ---- records and destination operations (net/ipv6/route.cpp) ----

[[nodiscard]] ipv6_route* ip6_dst_alloc(net_namespace* net, net_device* dev, int flags);
void ip6_route_fill_from(ipv6_route* rt, const fib6_lookup_result* res);
[[nodiscard]] dst* ip6_icmp_route_alloc(net_device* dev, ipv6_flow* fl6);
[[nodiscard]] dst* ip6_route_blackhole_copy(net_namespace* net, dst* orig);
void ip6_route_uncached_add(ipv6_route* rt);
void ip6_route_uncached_del(ipv6_route* rt);
inline void ip6_route_put(ipv6_route* rt) { dst_release(&rt->dst); }
// The cookie a holder stores beside the route.
u32 rt6_get_cookie(const ipv6_route* rt);
sysctl_header* ip6_route_sysctls_for_net(net_namespace* net);
[[nodiscard]] int ip6_route_init();
// Whether the route code's state of the namespace is there (the family may have stopped
// before routing).
bool ip6_route_ready(const net_namespace* net);
void ip6_route_cleanup();

// ---- lookups (net/ipv6/route_lookup.cpp) ----

[[nodiscard]] dst* ip6_route_lookup(net_namespace* net, ipv6_flow* fl6, const skbuff* skb, int flags);
ipv6_route* rt6_lookup(net_namespace* net, const in6_addr* daddr, const in6_addr* saddr, int oif, const skbuff* skb,
                       bool strict);
[[nodiscard]] dst* ip6_route_input_lookup(net_namespace* net, net_device* dev, ipv6_flow* fl6,
                                          const skbuff* skb, int flags);
void ip6_route_input_set_dst(skbuff* skb);
dst* ip6_route_output_flags_noref(net_namespace* net, const sock* sk, ipv6_flow* fl6, int flags);
[[nodiscard]] dst* ip6_route_output_flags(net_namespace* net, const sock* sk, ipv6_flow* fl6, int flags);
inline dst* ip6_route_output(net_namespace* net, const sock* sk, ipv6_flow* fl6)
{
    return ip6_route_output_flags(net, sk, fl6, 0);
}
void ip6_sk_store_route(sock* sk, dst* d, const ipv6_flow* fl6);
// Moves the namespace's routing generation on (ipv6_net_state::route_gen): every change that
// can alter an output lookup's answer or its source choice calls it.
void ip6_route_state_changed(net_namespace* net);
// Counts the lookups whose answer read state that changes without that call: a gateway's
// neighbour reachability (with its round-robin step), an entry whose lifetime had run out, a
// nexthop object. An answer taken while it moved is not remembered.
extern u32 ip6_route_transient_reads;
ipv6_route* ip6_pol_route(net_namespace* net, fib6_route_table* table, int oif, ipv6_flow* fl6,
                          const skbuff* skb, int flags);
ipv6_route* ip6_pol_route_input(net_namespace* net, fib6_route_table* table, ipv6_flow* fl6, const skbuff* skb,
                                int flags);
ipv6_route* ip6_pol_route_output(net_namespace* net, fib6_route_table* table, ipv6_flow* fl6, const skbuff* skb,
                                 int flags);
ipv6_route* ip6_pol_route_simple(net_namespace* net, fib6_route_table* table, ipv6_flow* fl6, const skbuff* skb,
                                 int flags);
int fib6_table_search(net_namespace* net, fib6_route_table* table, int oif, ipv6_flow* fl6,
                      fib6_lookup_result* res, int flags);
void fib6_choose_sibling(net_namespace* net, fib6_lookup_result* res, ipv6_flow* fl6, int oif, bool have_oif_match,
                         const skbuff* skb, int strict);
u32 ip6_flow_multipath_hash(const net_namespace* net, const ipv6_flow* fl6, const skbuff* skb,
                            flow_keys* flkeys);
u32 fib6_result_mtu(const fib6_lookup_result* res, const in6_addr* daddr, const in6_addr* saddr);
void fib6_group_rebalance(fib6_info* rt);
ipv6_route* ip6_route_clone_cached(const fib6_lookup_result* res, const in6_addr* daddr, const in6_addr* saddr);
// The rules layer's entry point: through the policy rules, or the main and local tables when
// the namespace has none of its own.
dst* fib6_policy_lookup(net_namespace* net, ipv6_flow* fl6, const skbuff* skb, int flags, pol_lookup_t lookup);
int fib6_policy_lookup_result(net_namespace* net, int oif, ipv6_flow* fl6, fib6_lookup_result* res, int flags);

// ---- configuration (net/ipv6/route_config.cpp) ----

[[nodiscard]] fib6_info* ip6_route_config_build(fib6_route_config* cfg, gfp_t gfp, nl_ext_ack* extack);
[[nodiscard]] int fib6_nexthop_setup(net_namespace* net, fib6_nexthop* nh, fib6_route_config* cfg, gfp_t gfp,
                                     nl_ext_ack* extack);
[[nodiscard]] int ip6_route_config_add(fib6_route_config* cfg, gfp_t gfp, nl_ext_ack* extack);
[[nodiscard]] int ip6_route_config_del(fib6_route_config* cfg, nl_ext_ack* extack);
[[nodiscard]] int fib6_info_unlink(net_namespace* net, fib6_info* rt);
[[nodiscard]] int fib6_info_link(net_namespace* net, fib6_info* rt);
[[nodiscard]] fib6_info* fib6_local_route_alloc(net_namespace* net, inet6_dev* idev, const in6_addr* addr, bool anycast,
                                                gfp_t gfp);
fib6_info* fib6_default_router_find(net_namespace* net, const in6_addr* addr, net_device* dev);
fib6_info* fib6_default_router_add(net_namespace* net, const in6_addr* gwaddr, net_device* dev, unsigned pref);
void fib6_default_routers_purge(net_namespace* net);
void fib6_device_up(net_device* dev, u8 nh_flags);
void fib6_device_down(net_device* dev, unsigned long event);
void fib6_device_disable(net_device* dev, unsigned long event);
void fib6_prefsrc_remove(inet6_ifaddr* ifp);
void fib6_gateway_gone(net_namespace* net, const in6_addr* gateway);
void fib6_device_mtu(net_device* dev, unsigned mtu);
[[nodiscard]] int ip6_route_ioctl(net_namespace* net, unsigned cmd, void* arg);

// ---- netlink (net/ipv6/route_netlink.cpp) ----

[[nodiscard]] int ip6_route_parse_message(skbuff* skb, nlmsg_header* nlh, fib6_route_config* cfg,
                                          nl_ext_ack* extack);
// One route message: 0, a negative error, or (a query with an input interface for a
// forwardable multicast group) 1 when multicast routing answers it later from its own copy.
[[nodiscard]] int ip6_route_fill_message(net_namespace* net, skbuff* skb, fib6_info* rt, dst* d, const in6_addr* dst_addr,
                                         const in6_addr* src_addr, int iif, int type, u32 portid, u32 seq,
                                         unsigned flags);
void ip6_route_notify(int event, fib6_info* rt, fib6_request_info* info, unsigned nlm_flags);
void fib6_info_update_notify(net_namespace* net, fib6_info* f6i, fib6_request_info* info);
size_t ip6_route_message_size(fib6_info* f6i);
// The three route handlers of family 10.
[[nodiscard]] int ip6_route_netlink_init();

// ---- exceptions (net/ipv6/route_exception.cpp) ----

// 1024 buckets per nexthop, allocated on the first exception.
struct fib6_exception_bucket {
    hlist_head chain;
    u32 depth;
};

struct fib6_exception_entry {
    hlist_link hlist;
    ipv6_route* rt6i;  // the table's only reference
    unsigned long stamp;
    rcu_head rcu;
};

ipv6_route* fib6_exception_find(const fib6_lookup_result* res, const in6_addr* daddr, const in6_addr* saddr);
[[nodiscard]] int fib6_exception_insert(ipv6_route* nrt, const fib6_lookup_result* res);
[[nodiscard]] int fib6_exception_remove_route(ipv6_route* rt);
// The exceptions of `nh` made from `from`; all of them, the table then marked flushed, when
// `from` is null.
void fib6_exception_flush(fib6_nexthop* nh, fib6_info* from);
// The exceptions of every nexthop of an entry that were made from it.
void rt6_flush_exceptions(fib6_info* f6i);
void fib6_exception_age(fib6_info* f6i, unsigned long timeout, unsigned long now, int* more);
// The exceptions of `f6i` through `gateway` (redirects to a router that is gone).
void fib6_exceptions_gateway_gone(fib6_info* f6i, const in6_addr* gateway);
// The update-PMTU destination operation, and the path MTU update for a received Packet Too
// Big (its MTU in network order). The packet's data starts at the quoted packet's IPv6 header,
// as the ICMPv6 receive hands it to the protocols (its network header is the outer one).
void ip6_route_update_pmtu(dst* d, sock* sk, skbuff* skb, u32 mtu, bool confirm_neigh);
void ip6_update_pmtu(skbuff* skb, net_namespace* net, u32 mtu_be, int oif, u32 mark, kuid_t uid);
void ip6_sk_update_pmtu(skbuff* skb, sock* sk, u32 mtu_be);
// Redirects. The packet is the received redirect message (its transport header); the data
// starts at the redirected packet's IPv6 header for the first two, at the message for the
// third, which takes the destination from the message itself.
void ip6_route_redirect(dst* d, sock* sk, skbuff* skb);
// What the network-event chain's NETEVENT_REDIRECT carries.
struct netevent_redirect {
    dst* old_route;
    dst* new_route;
    neighbour* neigh;
    const in6_addr* daddr;
};
void ip6_redirect(skbuff* skb, net_namespace* net, int oif, u32 mark, kuid_t uid);
void ip6_sk_redirect(skbuff* skb, sock* sk);
void ip6_redirect_headerless(skbuff* skb, net_namespace* net, int oif);

}  // namespace varnu
