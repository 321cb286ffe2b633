// IPsec policies: the per-namespace policy database (net/xfrm/xfrm_policy.cpp), its bins and
// prefix trees for policies that do not select one host pair (xfrm_policy_bins.cpp), the
// output lookup that turns a route into a bundle of transforms (xfrm_bundle.cpp), and the
// per-family records the IPv4 and IPv6 glue registers (net/ipv4/xfrm4_policy.cpp,
// net/ipv6/xfrm6_policy.cpp).
//
// Lifetime: a policy carries one reference from its creator, one for being linked, and one
// per pending timer; the last `xfrm_policy_put` frees it after a grace period, and only a
// dead policy (killed after being unlinked) may go. Packet-path readers find policies under
// RCU and take a reference with `xfrm_pol_hold_rcu`, retrying when the count is already zero.
#pragma once

#include <varnu/atomic.h>
#include <varnu/list.h>
#include <varnu/rcupdate.h>
#include <varnu/skbuff.h>
#include <varnu/spinlock.h>
#include <varnu/timer.h>
#include <varnu/types.h>
#include <net/dst.h>
#include <net/flow.h>
#include <net/route.h>
#include <net/ip6_route.h>
#include <net/xfrm.h>
#include <net/xfrm_netns.h>

namespace varnu {

struct net_namespace;
struct net_device;
struct sock;

// Directions. Socket policies use 3 + the main direction; a policy's index carries its
// direction in the low three bits.
constexpr u8 XFRM_POLICY_IN = 0;
constexpr u8 XFRM_POLICY_OUT = 1;
constexpr u8 XFRM_POLICY_FWD = 2;
constexpr u8 XFRM_POLICY_MASK = 3;
constexpr u8 XFRM_POLICY_SOCKET = 3;

// Policy types; only the main type takes part in packet lookups.
constexpr u8 XFRM_POLICY_TYPE_MAIN = 0;
constexpr u8 XFRM_POLICY_TYPE_SUB = 1;
constexpr u8 XFRM_POLICY_TYPE_ANY = 255;

// Actions and flags.
constexpr u8 XFRM_POLICY_ALLOW = 0;
constexpr u8 XFRM_POLICY_BLOCK = 1;
constexpr u8 XFRM_POLICY_LOCALOK = 1;
constexpr u8 XFRM_POLICY_ICMP = 2;

constexpr unsigned XFRM_MAX_DEPTH = 6;  // templates per policy, associations per bundle

// Lookup flags.
constexpr int XFRM_LOOKUP_ICMP = 1;
constexpr int XFRM_LOOKUP_QUEUE = 2;
constexpr int XFRM_LOOKUP_KEEP_DST_REF = 4;

// Route-entry flags of bundles.
constexpr u16 DST_XFRM_TUNNEL = 0x0020;
constexpr u16 DST_XFRM_QUEUE = 0x0040;

constexpr u32 XFRM_QUEUE_TMO_MIN = 25;       // ticks: 0.1 s
constexpr u32 XFRM_QUEUE_TMO_MAX = 15000;    // ticks: 60 s
constexpr u32 XFRM_MAX_QUEUE_LEN = 100;
constexpr u32 policy_table_max_buckets = 1048576;

// One transform a policy demands: which association (destination, SPI, protocol), from where,
// in which mode, and with which algorithms.
struct xfrm_template {
    xfrm_sa_id id;
    xfrm_address saddr;
    u16 encap_family;
    u32 reqid;
    u8 mode;
    u8 share;
    u8 optional;
    u8 allalgs;
    u32 aalgos;
    u32 ealgos;
    u32 calgos;
};

// Link in the namespace's policy list; walkers are entries too, always marked dead.
struct xfrm_policy_walk_entry {
    list_head all;
    u8 dead;
};

struct xfrm_policy_walker {
    xfrm_policy_walk_entry walk;
    u8 type;
    u32 seq;
};

// Packets waiting for associations (placeholder bundles queue here).
struct xfrm_pols_hold_queue {
    skb_list hold_queue;
    wheel_timer hold_timer;
    unsigned long timeout;  // ticks, 0 when not armed
};

struct xfrm_policy {
    net_namespace* net;
    hlist_link bydst;  // exact chain or prefix-node list; unhashed for socket policies
    hlist_link byidx;
    spinlock lock;     // the lifetime fields; taken with bottom halves disabled
    atomic_t refcnt;
    u32 pos;           // rank in the direction's non-exact list: the age tie-break
    wheel_timer timer; // lifetime
    atomic_t genid;    // bumped when killed; bundles compare it
    u32 priority;      // lower wins
    u32 index;
    u32 if_id;
    xfrm_mark mark;
    xfrm_selector selector;
    xfrm_lifetime_limits lft;
    xfrm_lifetime_current curlft;
    xfrm_policy_walk_entry walk;
    xfrm_pols_hold_queue polq;
    u8 bydst_reinsert;
    u8 type;
    u8 action;
    u8 flags;
    u8 xfrm_nr;
    u16 family;
    void* security;  // always null here
    xfrm_template xfrm_vec[XFRM_MAX_DEPTH];
    hlist_link bydst_inexact_list;
    rcu_head rcu;
};

// A flow key of either family: which member is meant follows from the family passed beside it
// (or the route's family). Callers holding one family's key pass it through `xfrm_flow_of`.
union xfrm_flow {
    ipv4_flow v4;
    ipv6_flow v6;
};
inline xfrm_flow* xfrm_flow_of(ipv4_flow* fl) { return reinterpret_cast<xfrm_flow*>(fl); }
inline xfrm_flow* xfrm_flow_of(ipv6_flow* fl) { return reinterpret_cast<xfrm_flow*>(fl); }
inline const xfrm_flow* xfrm_flow_of(const ipv4_flow* fl) { return reinterpret_cast<const xfrm_flow*>(fl); }
inline const xfrm_flow* xfrm_flow_of(const ipv6_flow* fl) { return reinterpret_cast<const xfrm_flow*>(fl); }

// ---- references ----

inline void xfrm_pol_hold(xfrm_policy* p) { atomic_inc(&p->refcnt); }
// A reference unless the policy is already on its way out.
inline bool xfrm_pol_hold_rcu(xfrm_policy* p) { return atomic_inc_not_zero(&p->refcnt); }
void xfrm_policy_destroy(xfrm_policy* p);
inline void xfrm_pol_put(xfrm_policy* p)
{
    if (atomic_dec_and_test(&p->refcnt))
        xfrm_policy_destroy(p);
}
inline void xfrm_policy_put(xfrm_policy* p) { xfrm_pol_put(p); }

// ---- the database (net/xfrm/xfrm_policy.cpp) ----

[[nodiscard]] xfrm_policy* xfrm_policy_alloc(net_namespace* net, gfp_t gfp);
[[nodiscard]] int xfrm_policy_insert(int dir, xfrm_policy* policy, bool excl);
[[nodiscard]] xfrm_policy* xfrm_policy_bysel_ctx(net_namespace* net, const xfrm_mark* mark, u32 if_id, u8 type,
                                                 int dir, const xfrm_selector* sel, const void* ctx, bool del,
                                                 int* err);
[[nodiscard]] xfrm_policy* xfrm_policy_byid(net_namespace* net, const xfrm_mark* mark, u32 if_id, u8 type, int dir,
                                            u32 id, bool del, int* err);
[[nodiscard]] int xfrm_policy_delete(xfrm_policy* pol, int dir);
[[nodiscard]] int xfrm_policy_flush(net_namespace* net, u8 type, bool task_valid);
void xfrm_policy_walk_init(xfrm_policy_walker* walk, u8 type);
[[nodiscard]] int xfrm_policy_walk(net_namespace* net, xfrm_policy_walker* walk,
                                   int (*func)(xfrm_policy*, int, int, void*), void* data);
void xfrm_policy_walk_done(xfrm_policy_walker* walk, net_namespace* net);
void xfrm_policy_hash_rebuild(net_namespace* net);

struct xfrmk_spdinfo {
    u32 incnt;
    u32 outcnt;
    u32 fwdcnt;
    u32 inscnt;
    u32 outscnt;
    u32 fwdscnt;
    u32 spdhcnt;
    u32 spdhmcnt;
};
void xfrm_spd_getinfo(net_namespace* net, xfrmk_spdinfo* si);

// Socket policies: dir is the main direction (0 in, 1 out); the socket's slot holds it.
[[nodiscard]] int sk_policy_set(sock* sk, int dir, xfrm_policy* pol);
[[nodiscard]] int sk_policy_clone(sock* sk, const sock* osk);
inline xfrm_policy* sk_policy_of(const sock* sk, int dir);

// Packet-path lookups under RCU (the caller holds the read lock or runs in softirq): the
// policy with a reference, null for none, or an error pointer from a match.
[[nodiscard]] xfrm_policy* policy_flow_lookup(net_namespace* net, u8 type, const xfrm_flow* fl, u16 family,
                                              u8 dir, u32 if_id);
[[nodiscard]] xfrm_policy* policy_sk_lookup(const sock* sk, int dir, const xfrm_flow* fl, u16 family, u32 if_id);
// Whether a selector covers a flow of the family.
[[nodiscard]] bool policy_selector_match(const xfrm_selector* sel, const xfrm_flow* fl, u16 family);

// Whether the namespace has any output policy (the no-policy shortcut of the output lookup).
inline bool xfrm_has_out_policies(const net_namespace* net);

// ---- virtual IPsec interfaces (none built in) ----

struct xfrm_if {
    net_namespace* net;
    u32 if_id;
};
struct xfrm_if_cb {
    xfrm_if* (*decode_session)(skbuff* skb, u16 family);
};
void xfrm_if_register_cb(const xfrm_if_cb* ifcb);
void xfrm_if_unregister_cb();
// The installed record or null (RCU).
const xfrm_if_cb* xfrm_if_get_cb();

// ---- bundles (net/xfrm/xfrm_bundle.cpp) ----

constexpr unsigned XFRM_ROUTE_STORAGE =
    sizeof(ipv4_route) > sizeof(ipv6_route) ? sizeof(ipv4_route) : sizeof(ipv6_route);

// One element of a bundle: the family's route record first, so an element is a route.
struct xfrm_bundle_route {
    union {
        struct dst dst;
        ipv4_route rt;
        ipv6_route rt6;
        u8 storage[XFRM_ROUTE_STORAGE];
    } u;
    dst* route;  // held: the plain route this element's association was routed by
    dst* child;  // next element, or the plain route at the end
    dst* path;   // the plain route at the end (set in the first element)
    xfrm_policy* pols[2];  // held
    int num_pols;
    int num_xfrms;  // -1 block, 0 no transform
    u32 xfrm_genid;
    u32 policy_genid;
    u32 route_mtu_cached;
    u32 child_mtu_cached;
    u32 route_cookie;
    u32 path_cookie;
};

inline xfrm_bundle_route* xfrm_bundle_of(dst* d) { return reinterpret_cast<xfrm_bundle_route*>(d); }
inline const xfrm_bundle_route* xfrm_bundle_of(const dst* d) { return reinterpret_cast<const xfrm_bundle_route*>(d); }
// The next element of a bundle (null for a plain route).
inline dst* xfrm_dst_child(const dst* d)
{
    return d->ipsec_state ? xfrm_bundle_of(d)->child : nullptr;
}
inline dst* xfrm_dst_path(const dst* d)
{
    return d->ipsec_state || (d->flags & DST_XFRM_QUEUE) ? xfrm_bundle_of(d)->path : const_cast<dst*>(d);
}

// Builds the flow key of a packet (reverse: from the sender's side): 0 or -EAFNOSUPPORT.
[[nodiscard]] int __xfrm_decode_session(skbuff* skb, xfrm_flow* fl, u16 family, bool reverse);

// The route to use for a flow: a bundle, the caller's route (no transform) or an error
// pointer. The caller's reference is consumed except with XFRM_LOOKUP_KEEP_DST_REF on error.
[[nodiscard]] dst* xfrm_lookup_with_ifid(net_namespace* net, dst* dst_orig, const xfrm_flow* fl, const sock* sk,
                                         int flags, u32 if_id);
[[nodiscard]] dst* xfrm_lookup(net_namespace* net, dst* dst_orig, const xfrm_flow* fl, const sock* sk, int flags);
// The same for route lookups: a blackhole route while associations are being negotiated with
// larval drop on; the caller's route released on every other error.
[[nodiscard]] dst* xfrm_lookup_route(net_namespace* net, dst* dst_orig, const xfrm_flow* fl, const sock* sk,
                                     int flags);
[[nodiscard]] dst* __xfrm_dst_lookup(net_namespace* net, int tos, int oif, const xfrm_address* saddr,
                                     const xfrm_address* daddr, u16 family, u32 mark);
void xfrm_dst_ifdown(dst* d, net_device* dev);
// The common release of a bundle element: its policies, its route, its association.
void xfrm_bundle_release(xfrm_bundle_route* xdst);

// ---- per-family records (registry in xfrm_policy.cpp) ----

struct xfrm_policy_afinfo {
    dst_family_ops* dst_ops;
    dst* (*dst_lookup)(net_namespace* net, int tos, int oif, const xfrm_address* saddr, const xfrm_address* daddr,
                       u32 mark);
    int (*get_saddr)(net_namespace* net, int oif, xfrm_address* saddr, const xfrm_address* daddr, u32 mark);
    int (*fill_dst)(xfrm_bundle_route* xdst, net_device* dev, const xfrm_flow* fl);
    dst* (*blackhole_route)(net_namespace* net, dst* orig);
};

// The families' bundle-element operations (net/ipv4/xfrm4_policy.cpp, net/ipv6/xfrm6_policy.cpp):
// the fill from the element's route and the path's device, and the destroy (the family's
// fields, then xfrm_bundle_release). IPv6 elements also move their device state to the
// loopback's when the device goes.
[[nodiscard]] int xfrm4_fill_dst(xfrm_bundle_route* xdst, net_device* dev, const xfrm_flow* fl);
void xfrm4_dst_destroy(dst* d);
[[nodiscard]] int xfrm6_fill_dst(xfrm_bundle_route* xdst, net_device* dev, const xfrm_flow* fl);
void xfrm6_dst_destroy(dst* d);
void xfrm6_dst_ifdown(dst* d, net_device* dev, int how);

[[nodiscard]] int xfrm_policy_register_afinfo(const xfrm_policy_afinfo* afinfo, int family);
void xfrm_policy_unregister_afinfo(const xfrm_policy_afinfo* afinfo);
// The record of a family under RCU, or null.
const xfrm_policy_afinfo* xfrm_policy_get_afinfo(u16 family);

// ---- start-up and namespaces (net/xfrm/xfrm_sysctl.cpp, the family glue) ----

[[nodiscard]] void* ipsec_bucket_alloc(unsigned size);
void ipsec_bucket_free(void* array, unsigned size);
[[nodiscard]] int ipsec_core_init();
// A namespace's policy tables alone (the shared bin table made on the first call), for test
// fixtures of the IPsec code that run without the core's start-up; the tear-down flushes.
[[nodiscard]] int xfrm_policy_net_tables_init(net_namespace* net);
void xfrm_policy_net_tables_fini(net_namespace* net);
// A family's namespace set-up: the namespace's copy of the family's bundle operations and
// its one-entry "net/ipv4" or "net/ipv6" table (the copy's collection threshold); ENOMEM
// leaves nothing behind. The tear-down undoes it.
struct sysctl_table;
struct sysctl_header;
struct xfrm_family_net {
    dst_family_ops** ops;
    sysctl_table** table;
    sysctl_header** header;
};
[[nodiscard]] int xfrm_family_net_init(net_namespace* net, const xfrm_family_net& slots, const dst_family_ops* tmpl,
                                       const char* path, const sysctl_table* table, unsigned table_size);
void xfrm_family_net_exit(const xfrm_family_net& slots);
[[nodiscard]] int ipsec4_init();
[[nodiscard]] int ipsec6_init();
void xfrm6_cleanup();

// ---- inline bodies ----

inline xfrm_policy* sk_policy_of(const sock* sk, int dir);
inline bool xfrm_has_out_policies(const net_namespace* net);

}  // namespace varnu

#include <net/net_namespace.h>
#include <net/sock.h>

namespace varnu {

inline xfrm_policy* sk_policy_of(const sock* sk, int dir)
{
    return static_cast<xfrm_policy*>(rcu_dereference(sk->sk_policy[dir]));
}

inline bool xfrm_has_out_policies(const net_namespace* net)
{
    return READ_ONCE(net->xfrm.policy_count[XFRM_POLICY_OUT]) != 0;
}

}  // namespace varnu
