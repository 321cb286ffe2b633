// IPv4 routes: the destination-cache entry every IPv4 packet carries (`ipv4_route`), the
// input lookup that classifies received packets (net/ipv4/route.cpp), the output lookup and
// the route operations (net/ipv4/route_output.cpp), next-hop exceptions learnt from ICMP
// (net/ipv4/route_exception.cpp) and the route query, /proc files and settings
// (net/ipv4/route_query.cpp).
//
// Validity: cached routes are never searched out. A route taken from a cache slot is used
// only while its `dst.staleness` is IPV4_ROUTE_CHECK and its `generation` equals the
// namespace's route generation; ipv4_bump_route_generation invalidates every cached route of
// a namespace at once.
//
// Lock rule: lookups run under the RCU read side (process or softirq context). Next-hop cache
// slots change by compare-and-exchange; exceptions change under one global lock taken with
// bottom halves disabled; the uncached list has its own lock.
#pragma once

#include <net/dst.h>
#include <net/flow.h>
#include <varnu/atomic.h>
#include <varnu/list.h>
#include <varnu/rcupdate.h>
#include <varnu/types.h>

namespace varnu {

struct net_device;
struct net_namespace;
struct in_device;
struct sock;
struct skbuff;
struct flow_keys;
struct fib_result;
struct fib_info;
struct fib_path_common;
struct nl_callback;

// `route_flags` bits; the upper 16 are shown to user space in route messages.
constexpr u32 ROUTE_F_LOCAL = 0x80000000;
constexpr u32 ROUTE_F_MULTICAST = 0x20000000;
constexpr u32 ROUTE_F_BROADCAST = 0x10000000;
constexpr u32 ROUTE_F_REDIRECT_ADVISED = 0x01000000;  // reported only
constexpr u32 ROUTE_F_REDIRECTED = 0x00040000;        // changed by an ICMP redirect
constexpr u32 ROUTE_F_NOTIFY = 0x00010000;

// `dst.staleness` of a route that is valid while its generation is current ("force check"),
// and of a route that an exception or a redirect retired ("kill").
constexpr s16 IPV4_ROUTE_CHECK = -1;
constexpr s16 IPV4_ROUTE_KILLED = -2;

// `gateway_family`.
constexpr u8 ROUTE_GW_NONE = 0;
constexpr u8 ROUTE_GW_IPV4 = 2;
constexpr u8 ROUTE_GW_IPV6 = 10;

struct ipv4_route {
    struct dst dst;      // first: a route pointer is a dst pointer
    s32 generation;      // the namespace's route generation when made
    u32 route_flags;     // ROUTE_F_*
    u16 route_type;      // the forwarding-table route type (1 unicast, 2 local, ...)
    u8 is_input;         // made for a received packet
    u8 uses_gateway;     // packets go to `gateway`, not to the destination
    s32 input_ifindex;   // output lookups: the output interface asked for; 0 on input routes
    u8 gateway_family;   // ROUTE_GW_*
    u8 gateway[16];      // IPv4 gateway (network order) in the first four bytes, or IPv6
    // One word: the lock in its most significant bit (bit-fields go from the top on the
    // big-endian image).
    u32 mtu_locked : 1;
    u32 pmtu : 31;       // learnt path MTU, 0 for none; valid until `dst.expiry`
    list_head uncached_link;   // on the uncached list, under its lock
    list_head* uncached_list;  // the list it is on, or null
};

inline ipv4_route* route_of(dst* d) { return reinterpret_cast<ipv4_route*>(d); }
inline const ipv4_route* route_of(const dst* d) { return reinterpret_cast<const ipv4_route*>(d); }
inline u32 route_gateway4(const ipv4_route* rt)
{
    u32 a;
    __builtin_memcpy(&a, rt->gateway, 4);
    return a;
}
inline void route_set_gateway4(ipv4_route* rt, u32 addr)
{
    __builtin_memcpy(rt->gateway, &addr, 4);
}
// The route of a packet, or null.
inline ipv4_route* skb_route(const skbuff* skb) { return route_of(skb_dst(skb)); }

// Route statistics, one set per processor; reported in /proc/net/stat/rt_cache.
struct ipv4_route_stats {
    u32 in_slow_tot;
    u32 in_slow_mc;
    u32 in_no_route;
    u32 in_brd;
    u32 in_martian_dst;
    u32 in_martian_src;
    u32 out_slow_tot;
    u32 out_slow_mc;
};
// The sum over processors.
void ipv4_route_stats_read(ipv4_route_stats* sum);

// Route-class accounting (/proc/net/rt_acct): one record per realm, host byte order.
struct ipv4_route_acct_record {
    u32 o_bytes;
    u32 o_packets;
    u32 i_bytes;
    u32 i_packets;
};
constexpr unsigned IPV4_ROUTE_ACCT_RECORDS = 256;
extern ipv4_route_acct_record ipv4_route_acct[IPV4_ROUTE_ACCT_RECORDS];

// A next-hop exception: what ICMP taught about one destination reached through a next hop.
// Writers hold the exception lock; readers walk chains under RCU and may see `daddr` 0 on a
// record being removed.
struct nexthop_exception {
    nexthop_exception* next;
    s32 generation;      // the namespace's exception generation when made or updated
    u32 daddr;           // network order; 0 while being removed
    u32 pmtu;            // 0 for none
    u8 mtu_locked;
    u32 gateway;         // from a redirect, network order; 0 for none
    unsigned long expires;  // jiffies; never 0 once set
    ipv4_route* route_input;   // cached routes, counted
    ipv4_route* route_output;
    unsigned long stamp;       // last update or binding; the oldest is evicted first
    rcu_head rcu;
};

constexpr unsigned NEXTHOP_EXCEPTION_HASH_BITS = 11;
constexpr unsigned NEXTHOP_EXCEPTION_BUCKETS = 1u << NEXTHOP_EXCEPTION_HASH_BITS;

// One bucket of a next hop's exception table (an array of NEXTHOP_EXCEPTION_BUCKETS, made on
// the first exception and kept for the next hop's life).
struct nexthop_exception_bucket {
    nexthop_exception* chain;
};

// The settings under /proc/sys/net/ipv4/route, in jiffies where they are times.
struct ipv4_route_settings {
    int gc_thresh;
    int max_size;
    int gc_min_interval;
    int gc_timeout;       // lifetime of a redirect exception
    int gc_interval;
    int redirect_load;    // redirect rationing (forwarding)
    int redirect_number;
    int redirect_silence;
    int error_cost;       // unreachable answers: cost of one
    int error_burst;      // and the bucket size
    int gc_elasticity;
    int mtu_expires;      // lifetime of a learnt path MTU
    int min_pmtu;         // smallest path MTU accepted
    int min_adv_mss;
};
extern ipv4_route_settings ipv4_route_conf;
constexpr int IPV4_MIN_PMTU_FLOOR = 68;

// ---- the record (net/ipv4/route.cpp) ----

[[nodiscard]] ipv4_route* rt_dst_alloc(net_device* dev, u32 route_flags, u16 route_type, bool no_policy,
                                       bool no_transform, bool will_cache);
[[nodiscard]] ipv4_route* rt_dst_clone(net_device* dev, ipv4_route* rt);
// Still usable from a cache slot: force check and the namespace's current generation.
[[nodiscard]] bool ipv4_route_is_current(const ipv4_route* rt);
// Moves every uncached route on `dev` onto the blackhole device.
void ipv4_route_flush_device(net_device* dev);

// ---- input (net/ipv4/route.cpp) ----

// `tos` is the header's TOS byte; on success the packet carries the route.
[[nodiscard]] int ip_route_input_noref(skbuff* skb, u32 daddr, u32 saddr, u8 tos, net_device* dev);
[[nodiscard]] int ip_mc_input_source_check(skbuff* skb, u32 daddr, u32 saddr, u8 tos, net_device* dev,
                                           in_device* idev, u32* route_class);
// 31-bit hash for choosing among multipath next hops.
[[nodiscard]] u32 ip_multipath_hash(const net_namespace* ns, const ipv4_flow* fl, const skbuff* skb,
                                    flow_keys* keys);
// Input operation of unreachable input routes: counts, answers with ICMP (rationed), frees.
int ip_input_error(skbuff* skb);
// Output operation of input routes: never expected; frees the packet.
int ip_route_output_forbidden(net_namespace* ns, sock* sk, skbuff* skb);

// ---- output (net/ipv4/route_output.cpp) ----

// Route or error pointer; the flow is updated in place.
[[nodiscard]] ipv4_route* ip_route_output_key_hash(net_namespace* ns, ipv4_flow* fl, const skbuff* skb);
[[nodiscard]] ipv4_route* ip_route_output_flow(net_namespace* ns, ipv4_flow* fl, const sock* sk);
// ip_route_output_flow, telling in *repeatable whether the same key gets the same route for as
// long as ipv4_route_is_current holds for it (so that a sender may keep it for its next send).
[[nodiscard]] ipv4_route* ip_route_output_flow_repeatable(net_namespace* ns, ipv4_flow* fl, const sock* sk,
                                                          bool* repeatable);
[[nodiscard]] inline ipv4_route* ip_route_output_key(net_namespace* ns, ipv4_flow* fl)
{
    return ip_route_output_flow(ns, fl, nullptr);
}
// Netfilter's route lookup: 0 with the route in *out, or a negative error.
[[nodiscard]] int nf_ip_route(net_namespace* ns, dst** out, ipv4_flow* fl, bool strict);
// Redoes the route of a locally generated packet after a hook changed its addresses, TOS or
// mark (net/ipv4/netfilter.cpp): 0, or the lookup's error, after which the caller drops it.
[[nodiscard]] int ip_route_me_harder(net_namespace* net, sock* sk, skbuff* skb, unsigned addr_type);
// A copy of `old` that discards every packet (consumes `old`); error pointer -ENOMEM.
[[nodiscard]] dst* ipv4_route_blackhole_copy(net_namespace* ns, dst* old);
void ipv4_bump_route_generation(net_namespace* ns);
void ipv4_multicast_route_event(in_device* idev);
// The route's MTU (the IPv4 MTU operation).
[[nodiscard]] unsigned ipv4_route_mtu(const dst* d);
extern dst_family_ops ipv4_dst_ops;

// ---- next-hop exceptions (net/ipv4/route_exception.cpp) ----

[[nodiscard]] nexthop_exception* ipv4_exception_find(fib_path_common* nhc, u32 daddr);
void ipv4_exception_update(fib_path_common* nhc, u32 daddr, u32 gateway, u32 pmtu, bool lock,
                           unsigned long expires);
// Releases every exception of a next hop and its table: the forwarding table calls it when the
// next hop is released, once no reader can reach the next hop any more.
void ipv4_exception_flush_nexthop(fib_path_common* nhc);
// `skb->data` is at a quoted IPv4 header (from an ICMP error).
void ipv4_update_pmtu(skbuff* skb, net_namespace* ns, u32 mtu, int oif, u8 protocol);
void ipv4_sk_update_pmtu(skbuff* skb, sock* sk, u32 mtu);
// The flow a connected socket's packets take: its device, mark, TOS, protocol, peer (or the
// first hop of its source route) and address; the caller adds ports where it needs them.
void ipv4_flow_from_socket(ipv4_flow* fl, const sock* sk);
void ipv4_redirect(skbuff* skb, net_namespace* ns, int oif, u8 protocol);
void ipv4_sk_redirect(skbuff* skb, sock* sk);
[[nodiscard]] u32 ip_mtu_from_route_result(const fib_result* res, u32 daddr);

// ---- queries (net/ipv4/route_query.cpp) ----

// A "new route" message for `rt` at the tail of `skb`; -EMSGSIZE leaves the buffer unchanged.
[[nodiscard]] int rt_fill_route_message(net_namespace* ns, u32 daddr, u32 saddr, ipv4_route* rt, u32 table_id,
                                        const ipv4_flow* fl, skbuff* skb, u32 portid, u32 seq, unsigned nlflags);
// The exceptions of `fi`'s next hops as route messages, from entry *index >= start on.
[[nodiscard]] int ipv4_exception_dump(skbuff* skb, nl_callback* cb, u32 table_id, fib_info* fi, int* index,
                                      int start, unsigned flags);

// Start-up (IPv4 start-up calls these in order): the record cache and the operations, then
// the route query handler, the settings and the per-namespace files.
[[nodiscard]] int ipv4_route_start_up();

}  // namespace varnu
