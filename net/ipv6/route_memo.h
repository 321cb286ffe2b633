// The unconnected sender's memo: a send with the same flow (and the same bound device) as the
// socket's last unconnected one takes that send's route and source again, for as long as the
// namespace's routing generation (ipv6_net_state::route_gen) has not moved. Answers that read
// state the generation does not follow (a gateway's reachability, a lifetime, a nexthop object,
// several paths) are not remembered. The check is in line in the sender; the lookup that fills
// the memo is out of line (net/ipv6/ip6_output.cpp).
#pragma once

#include <net/dst.h>
#include <net/flow.h>
#include <net/ip6_output.h>
#include <net/ipv6_sock.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/xfrm_policy.h>
#include <uapi/varnu/in6.h>
#include <varnu/compiler.h>
#include <varnu/string.h>

namespace varnu {

struct ipv6_route_memo {
    dst* route;        // held; null: nothing remembered
    u32 route_gen;     // the namespace's generation it was taken in
    int bound_dev_if;  // the socket's, which the lookup reads too
    ipv6_flow key;     // the flow as the lookup got it
    // What the lookup changed in the flow: the source it chose and the input interface it
    // sets (the memo is kept only when nothing else changed).
    in6_addr out_saddr;
    int out_iif;
    // The flow hash (__get_hash_from_flowi6) of the flow a hit gives back: the send's
    // automatic flow label comes from it without hashing the flow again.
    u32 flow_hash;
};

// Flows compared word by word, padding included: a flow whose padding differs only misses.
typedef u32 __attribute__((may_alias)) ipv6_flow_word;
constexpr size_t IPV6_FLOW_WORDS = sizeof(ipv6_flow) / sizeof(ipv6_flow_word);
static_assert(sizeof(ipv6_flow) % sizeof(ipv6_flow_word) == 0);

__always_inline bool ipv6_flows_equal(const ipv6_flow* a, const ipv6_flow* b)
{
    const auto* x = reinterpret_cast<const ipv6_flow_word*>(a);
    const auto* y = reinterpret_cast<const ipv6_flow_word*>(b);
    u32 diff = 0;
    for (size_t i = 0; i < IPV6_FLOW_WORDS; i++)
        diff |= x[i] ^ y[i];
    return diff == 0;
}

// The words of a flow that only a route lookup sets: the input interface, the multipath hash
// and the tunnel id. A sender's flow leaves them zero, and the memo keeps only keys that do.
constexpr bool ipv6_flow_lookup_word(size_t i)
{
    return i == offsetof(ipv6_flow, iif) / sizeof(ipv6_flow_word) ||
           i == offsetof(ipv6_flow, mp_hash) / sizeof(ipv6_flow_word) ||
           (i >= offsetof(ipv6_flow, tunnel_id) / sizeof(ipv6_flow_word) &&
            i < (offsetof(ipv6_flow, tunnel_id) + sizeof(u64)) / sizeof(ipv6_flow_word));
}
static_assert(offsetof(ipv6_flow, iif) % sizeof(ipv6_flow_word) == 0 &&
              offsetof(ipv6_flow, mp_hash) % sizeof(ipv6_flow_word) == 0 &&
              offsetof(ipv6_flow, tunnel_id) % sizeof(ipv6_flow_word) == 0);

// A sender's flow against a kept key: the words the sender sets (the others are zero in both).
__always_inline bool ipv6_sender_flows_equal(const ipv6_flow* key, const ipv6_flow* fl)
{
    const auto* x = reinterpret_cast<const ipv6_flow_word*>(key);
    const auto* y = reinterpret_cast<const ipv6_flow_word*>(fl);
    u32 diff = 0;
#pragma GCC unroll 18
    for (size_t i = 0; i < IPV6_FLOW_WORDS; i++)
        if (!ipv6_flow_lookup_word(i))
            diff |= x[i] ^ y[i];
    return diff == 0;
}

// Whether a flow leaves the lookup's words zero, as a sender's does.
inline bool ipv6_flow_is_senders(const ipv6_flow* fl)
{
    return (u32(fl->iif) | fl->mp_hash | u32(fl->tunnel_id) | u32(fl->tunnel_id >> 32)) == 0;
}

// The route through the output policies: with no output policy in the namespace and none on
// the socket (a connection request's are its listener's: those go the whole way) the policy
// lookup gives the route back as it is, so it is not called.
__always_inline dst* ip6_policy_route(net_namespace* n, dst* d, ipv6_flow* fl, const sock* sk)
{
    if (!xfrm_has_out_policies(n) && !(sk && (sk->sk_state == TCP_NEW_SYN_RECV || sk_policy_of(sk, XFRM_POLICY_OUT))))
        return d;
    return xfrm_lookup_route(n, d, xfrm_flow_of(fl), sk, 0);
}

// The lookup and its memo (a connected socket's own route first, as for every send).
[[nodiscard]] dst* ip6_sk_dst_lookup_memo_miss(sock* sk, ipv6_flow* fl, u32* flow_hash);

// ip6_sk_dst_lookup_flow (without a final destination) for an unconnected send that the
// socket remembers: the route counted, or the error. `fl` is a sender's flow (the lookup's
// words zero); *flow_hash is the flow hash of the flow as the lookup leaves it when the memo
// knows it, else 0.
[[nodiscard]] __always_inline dst* ip6_sk_dst_lookup_memo(sock* sk, ipv6_flow* fl, u32* flow_hash)
{
    net_namespace* n = sock_net(sk);
    const ipv6_route_memo* m = ipv6_sock_of(sk)->route_memo;
    if (!m || READ_ONCE(sk->sk_dst_cache) || !m->route || m->route_gen != READ_ONCE(n->ipv6.route_gen) ||
        m->bound_dev_if != sk->sk_bound_dev_if || !ipv6_sender_flows_equal(&m->key, fl))
        return ip6_sk_dst_lookup_memo_miss(sk, fl, flow_hash);
    // One processor and no kernel preemption: nothing changes the memo between the check and
    // the hold.
    dst* d = m->route;
    dst_hold(d);
    memcpy(fl->saddr, &m->out_saddr, sizeof(fl->saddr));
    fl->iif = m->out_iif;
    *flow_hash = m->flow_hash;
    // The output policies are asked on every send: the memo holds the plain route only.
    return ip6_policy_route(n, d, fl, sk);
}

}  // namespace varnu
