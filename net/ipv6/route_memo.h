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
[[nodiscard]] dst* ip6_sk_dst_lookup_memo_miss(sock* sk, ipv6_flow* fl, const in6_addr* final_dst);

// ip6_sk_dst_lookup_flow for an unconnected send that the socket remembers: the route
// counted, or the error.
[[nodiscard]] __always_inline dst* ip6_sk_dst_lookup_memo(sock* sk, ipv6_flow* fl, const in6_addr* final_dst)
{
    net_namespace* n = sock_net(sk);
    const ipv6_route_memo* m = ipv6_sock_of(sk)->route_memo;
    if (!m || READ_ONCE(sk->sk_dst_cache) || !m->route || m->route_gen != READ_ONCE(n->ipv6.route_gen) ||
        m->bound_dev_if != sk->sk_bound_dev_if || !ipv6_flows_equal(&m->key, fl))
        return ip6_sk_dst_lookup_memo_miss(sk, fl, final_dst);
    // One processor and no kernel preemption: nothing changes the memo between the check and
    // the hold.
    dst* d = m->route;
    dst_hold(d);
    memcpy(fl->saddr, &m->out_saddr, sizeof(fl->saddr));
    fl->iif = m->out_iif;
    if (final_dst)
        memcpy(fl->daddr, final_dst, sizeof(fl->daddr));
    // The output policies are asked on every send: the memo holds the plain route only.
    return ip6_policy_route(n, d, fl, sk);
}

}  // namespace varnu
