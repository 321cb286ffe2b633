// The output side of the policy database: flow keys decoded from packets, and the output
// lookup that route lookups pass their result through. Associations come from
// xfrm_state_find; a flow whose associations are still being negotiated fails at once
// (larval drop) or waits.
#include "xfrm_policy_internal.h"

#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/slab.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/netdevice.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>
#include <net/ipv6.h>
#include <net/request_sock.h>
#include <net/xfrm_io.h>

namespace varnu {

namespace {

constexpr u8 IPPROTO_HOPOPTS_ = 0;
constexpr u8 IPPROTO_ICMP_ = 1;
constexpr u8 IPPROTO_TCP_ = 6;
constexpr u8 IPPROTO_UDP_ = 17;
constexpr u8 IPPROTO_DCCP_ = 33;
constexpr u8 IPPROTO_ROUTING_ = 43;
constexpr u8 IPPROTO_FRAGMENT_ = 44;
constexpr u8 IPPROTO_GRE_ = 47;
constexpr u8 IPPROTO_ESP_ = 50;
constexpr u8 IPPROTO_AH_ = 51;
constexpr u8 IPPROTO_ICMPV6_ = 58;
constexpr u8 IPPROTO_DSTOPTS_ = 60;
constexpr u8 IPPROTO_COMP_ = 108;
constexpr u8 IPPROTO_SCTP_ = 132;
constexpr u8 IPPROTO_UDPLITE_ = 136;

constexpr u16 GRE_CSUM = 0x8000;
constexpr u16 GRE_KEY = 0x2000;

// Whether the first `len` bytes from the network header are in the linear area. The data may
// already be past the network header (local delivery: the offset is negative), where those
// bytes are linear already up to the data.
bool pull_from_network(skbuff* skb, unsigned len)
{
    int need = skb_network_offset(skb) + int(len);
    return need <= 0 || pskb_may_pull(skb, unsigned(need));
}

// The transport fields of a flow key at `off` in the packet (offset from the network
// header), written into the port pair. A field whose bytes cannot be pulled stays 0.
void decode_transport(skbuff* skb, unsigned off, u8 proto, u16* sport, u16* dport)
{
    auto pull = [&](unsigned n) -> const u8* {
        if (!pull_from_network(skb, off + n))
            return nullptr;
        return skb_network_header(skb) + off;
    };
    const u8* p;
    switch (proto) {
    case IPPROTO_TCP_:
    case IPPROTO_UDP_:
    case IPPROTO_DCCP_:
    case IPPROTO_SCTP_:
    case IPPROTO_UDPLITE_:
        if ((p = pull(4))) {
            memcpy(sport, p, 2);
            memcpy(dport, p + 2, 2);
        }
        break;
    case IPPROTO_ICMP_:
    case IPPROTO_ICMPV6_:
        // Type as source, code as destination, in network order like ports.
        if ((p = pull(2))) {
            *sport = cpu_to_be16(p[0]);
            *dport = cpu_to_be16(p[1]);
        }
        break;
    case IPPROTO_ESP_:
        if ((p = pull(4))) {
            memcpy(sport, p, 2);
            memcpy(dport, p + 2, 2);
        }
        break;
    case IPPROTO_AH_:
        if ((p = pull(8))) {
            memcpy(sport, p + 4, 2);
            memcpy(dport, p + 6, 2);
        }
        break;
    case IPPROTO_COMP_:
        if ((p = pull(4))) {
            *sport = 0;
            memcpy(dport, p + 2, 2);
        }
        break;
    case IPPROTO_GRE_:
        if ((p = pull(12))) {
            u16 flags = u16(p[0] << 8 | p[1]);
            if (flags & GRE_KEY) {
                const u8* k = (flags & GRE_CSUM) ? p + 8 : p + 4;
                memcpy(sport, k, 2);
                memcpy(dport, k + 2, 2);
            }
        }
        break;
    default:
        break;
    }
}

int decode_session4(skbuff* skb, ipv4_flow* fl, bool reverse)
{
    memset(fl, 0, sizeof(*fl));
    if (!pull_from_network(skb, 20))
        return 0;
    const u8* iph = skb_network_header(skb);
    dst* d = skb_dst(skb);
    fl->mark = skb->hdr.mark;
    fl->oif = reverse ? skb->hdr.iif : (d && d->netdev ? d->netdev->ifindex : 0);
    fl->protocol = iph[9];
    u32 saddr, daddr;
    memcpy(&saddr, iph + 12, 4);
    memcpy(&daddr, iph + 16, 4);
    fl->saddr = reverse ? daddr : saddr;
    fl->daddr = reverse ? saddr : daddr;
    fl->tos = iph[1] & ~0x3;
    u16 frag = u16(iph[6] << 8 | iph[7]);
    if (frag & 0x3fff)  // more fragments or an offset: no transport header here
        return 0;
    unsigned ihl = (iph[0] & 0xf) * 4u;
    u16 s = 0, t = 0;
    decode_transport(skb, ihl, fl->protocol, &s, &t);
    fl->sport = reverse ? t : s;
    fl->dport = reverse ? s : t;
    if (reverse && (fl->protocol == IPPROTO_ICMP_ || fl->protocol == IPPROTO_ESP_ || fl->protocol == IPPROTO_AH_ ||
                    fl->protocol == IPPROTO_COMP_ || fl->protocol == IPPROTO_GRE_)) {
        fl->sport = s;
        fl->dport = t;
    }
    return 0;
}

int decode_session6(skbuff* skb, ipv6_flow* fl, bool reverse)
{
    memset(fl, 0, sizeof(*fl));
    if (!pull_from_network(skb, 40))
        return 0;
    u16 nh_off = inet6_cb(skb)->nexthdr_off;
    if (nh_off && !pull_from_network(skb, nh_off + 1u))
        return 0;
    const u8* ip6 = skb_network_header(skb);
    u8 nexthdr = nh_off ? ip6[nh_off] : ip6[6];
    dst* d = skb_dst(skb);
    fl->mark = skb->hdr.mark;
    fl->oif = reverse ? skb->hdr.iif : (d && d->netdev ? d->netdev->ifindex : 0);
    memcpy(reverse ? fl->daddr : fl->saddr, ip6 + 8, 16);
    memcpy(reverse ? fl->saddr : fl->daddr, ip6 + 24, 16);
    unsigned off = 40;
    bool proto_only = false;
    while (pull_from_network(skb, off + 2)) {
        const u8* h = skb_network_header(skb) + off;
        u16 s = 0, t = 0;
        switch (nexthdr) {
        case IPPROTO_FRAGMENT_:
            proto_only = true;
            [[fallthrough]];
        case IPPROTO_ROUTING_:
        case IPPROTO_HOPOPTS_:
        case IPPROTO_DSTOPTS_:
            nexthdr = h[0];
            off += (h[1] + 1u) * 8u;
            continue;
        case IPPROTO_TCP_:
        case IPPROTO_UDP_:
        case IPPROTO_DCCP_:
        case IPPROTO_SCTP_:
        case IPPROTO_UDPLITE_:
        case IPPROTO_ICMPV6_:
        case IPPROTO_GRE_:
            if (!proto_only)
                decode_transport(skb, off, nexthdr, &s, &t);
            break;
        default:
            break;
        }
        bool ports = nexthdr != IPPROTO_ICMPV6_ && nexthdr != IPPROTO_GRE_;
        fl->sport = reverse && ports ? t : s;
        fl->dport = reverse && ports ? s : t;
        break;
    }
    fl->protocol = nexthdr;
    return 0;
}

inline u16 route_family(const dst* d)
{
    return d->family_ops ? d->family_ops->family : 0;
}

// Expands what a policy lookup gave: the transform count, -1 for a blocking policy.
int policy_xfrm_count(xfrm_policy* const* pols, int npols)
{
    int n = 0;
    for (int i = 0; i < npols; i++) {
        if (pols[i]->action != XFRM_POLICY_ALLOW)
            return -1;
        n += pols[i]->xfrm_nr;
    }
    return n;
}

}  // namespace

int policy_resolve(xfrm_policy* const* pols, int npols, const xfrm_flow* fl, u16 family, xfrm_state** xfrm,
                   u32 if_id)
{
    int nx = 0;
    const xfrm_address* daddr = family == AF_INET_FAMILY ? reinterpret_cast<const xfrm_address*>(&fl->v4.daddr)
                                                         : reinterpret_cast<const xfrm_address*>(fl->v6.daddr);
    const xfrm_address* saddr = family == AF_INET_FAMILY ? reinterpret_cast<const xfrm_address*>(&fl->v4.saddr)
                                                         : reinterpret_cast<const xfrm_address*>(fl->v6.saddr);
    int oif = family == AF_INET_FAMILY ? fl->v4.oif : fl->v6.oif;
    u32 mark = family == AF_INET_FAMILY ? fl->v4.mark : fl->v6.mark;
    for (int i = 0; i < npols; i++) {
        xfrm_policy* pol = pols[i];
        if (nx + pol->xfrm_nr >= int(XFRM_MAX_DEPTH)) {
            for (int k = 0; k < nx; k++)
                xfrm_state_put(xfrm[k]);
            return -ENOBUFS;
        }
        const xfrm_address* remote = daddr;
        const xfrm_address* local = saddr;
        for (int t = 0; t < pol->xfrm_nr; t++) {
            const xfrm_template* tmpl = &pol->xfrm_vec[t];
            xfrm_address chosen;
            if (tmpl->mode == XFRM_MODE_TUNNEL || tmpl->mode == XFRM_MODE_BEET) {
                remote = &tmpl->id.daddr;
                local = &tmpl->saddr;
                u16 fam = tmpl->encap_family ? tmpl->encap_family : family;
                bool zero = fam == AF_INET_FAMILY ? local->a4 == 0
                                                  : (local->a6[0] | local->a6[1] | local->a6[2] | local->a6[3]) == 0;
                if (zero) {
                    const xfrm_policy_afinfo* af = xfrm_policy_get_afinfo(fam);
                    int err = af && af->get_saddr ? af->get_saddr(pol->net, oif, &chosen, remote, mark) : -EAFNOSUPPORT;
                    if (err) {
                        for (int k = 0; k < nx; k++)
                            xfrm_state_put(xfrm[k]);
                        return err;
                    }
                    local = &chosen;
                }
            }
            int err = 0;
            xfrm_state* x = xfrm_state_find(remote, local, fl, tmpl, pol, &err, family, if_id);
            if (x && x->walk.state == XFRM_STATE_VALID) {
                xfrm[nx++] = x;
                remote = &x->id.daddr;
                local = &x->props.saddr;
                continue;
            }
            if (x) {
                err = x->walk.state == XFRM_STATE_ERROR ? -EINVAL : -EAGAIN;
                xfrm_state_put(x);
            } else if (err == -ESRCH) {
                err = -EAGAIN;
            }
            if (!tmpl->optional) {
                for (int k = 0; k < nx; k++)
                    xfrm_state_put(xfrm[k]);
                return err;
            }
        }
    }
    return nx;
}

namespace {

// What the output lookup found for a flow once a policy applies (steps 3 to 5; the socket's
// policy or the flow's): the bundle, the caller's route, or an error. Apart from the lookup
// so that flows without policies stay cheap.
[[gnu::noinline]] dst* policy_outcome(net_namespace* net, dst* dst_orig, const xfrm_flow* fl, int flags,
                                      xfrm_policy** pols, int npols, int num_xfrms, xfrm_bundle_route* xdst)
{
    int err;
    dst* ret;
    if (xdst && !xdst->route && num_xfrms > 0) {
        // A bare placeholder: the associations are being negotiated.
        err = net->xfrm.sysctl_larval_drop ? -EREMOTE : -EAGAIN;
        goto error;
    }
    if ((flags & XFRM_LOOKUP_ICMP) && !(pols[0]->flags & XFRM_POLICY_ICMP)) {
        err = -ENOENT;
        goto error;
    }
    {
        u64 now = u64(ktime_get_real_seconds());
        for (int i = 0; i < npols; i++)
            WRITE_ONCE(pols[i]->curlft.use_time, now);
    }
    if (num_xfrms < 0) {
        err = -EPERM;
        goto error;
    }
    if (num_xfrms > 0) {
        dst_release(dst_orig);
        ret = &xdst->u.dst;
        if (ret->ipsec_state && ret->ipsec_state->props.mode == XFRM_MODE_TUNNEL)
            ret->flags |= DST_XFRM_TUNNEL;
    } else {
        if (xdst)
            dst_release_immediate(&xdst->u.dst);
        ret = dst_orig;
    }
    for (int i = 0; i < npols; i++)
        xfrm_pol_put(pols[i]);
    return ret;

error:
    if (xdst)
        dst_release_immediate(&xdst->u.dst);
    for (int i = 0; i < npols; i++)
        xfrm_pol_put(pols[i]);
    if (!(flags & XFRM_LOOKUP_KEEP_DST_REF))
        dst_release(dst_orig);
    return ERR_PTR<dst>(err);
}

enum class policy_origin { socket, flow };

dst* drop_with_policy(xfrm_policy* pol, dst* dst_orig, int flags, int err)
{
    xfrm_pol_put(pol);
    if (!(flags & XFRM_LOOKUP_KEEP_DST_REF))
        dst_release(dst_orig);
    return ERR_PTR<dst>(err);
}

// The outcome for one policy that applies: a bundle, a placeholder, the caller's route, an
// error, or null when resolution says to go on as if no policy applied (EREMOTE). A flow's own
// policy gets a placeholder while associations are missing; a socket's lets the flow go
// untransformed without a bundle and fails on the missing associations.
[[gnu::noinline]] dst* policy_bundle_outcome(net_namespace* net, dst* dst_orig, const xfrm_flow* fl, u16 family,
                                             int flags, u32 if_id, xfrm_policy* pol, policy_origin origin)
{
    xfrm_policy* pols[1] = {pol};
    int num_xfrms = policy_xfrm_count(pols, 1);
    xfrm_bundle_route* xdst = nullptr;
    if (num_xfrms > 0) {
        xdst = bundle_resolve_and_create(pols, 1, fl, family, dst_orig, if_id);
        if (IS_ERR(xdst)) {
            int err = int(PTR_ERR(xdst));
            if (err == -EREMOTE) {
                xfrm_pol_put(pol);
                return nullptr;
            }
            if (err != -EAGAIN || origin == policy_origin::socket)
                return drop_with_policy(pol, dst_orig, flags, err);
            xdst = nullptr;
        } else if (!xdst) {
            num_xfrms = 0;
        }
    }
    if (!xdst && origin == policy_origin::flow) {
        xdst = pending_bundle(net, fl, num_xfrms, pols, 1, family, dst_orig, flags);
        if (IS_ERR(xdst))
            return drop_with_policy(pol, dst_orig, flags, int(PTR_ERR(xdst)));
    }
    return policy_outcome(net, dst_orig, fl, flags, pols, 1, num_xfrms, xdst);
}

}  // namespace

int __xfrm_decode_session(skbuff* skb, xfrm_flow* fl, u16 family, bool reverse)
{
    if (family == AF_INET_FAMILY)
        return decode_session4(skb, &fl->v4, reverse);
    if (family == AF_INET6_FAMILY)
        return decode_session6(skb, &fl->v6, reverse);
    return -EAFNOSUPPORT;
}

dst* xfrm_lookup_with_ifid(net_namespace* net, dst* dst_orig, const xfrm_flow* fl, const sock* sk, int flags,
                           u32 if_id)
{
    u16 family = route_family(dst_orig);
    int err;

    // A connection request stands for its listener, whose policies it follows.
    if (sk && sk->sk_state == TCP_NEW_SYN_RECV)
        sk = reqsk_listener(reinterpret_cast<const request_sock*>(sk));
    if (sk && sk_policy_of(sk, XFRM_POLICY_OUT)) {
        xfrm_policy* p = policy_sk_lookup(sk, XFRM_POLICY_OUT, fl, family, if_id);
        if (IS_ERR(p)) {
            err = int(PTR_ERR(p));
            goto dropdst;
        }
        if (p) {
            dst* d = policy_bundle_outcome(net, dst_orig, fl, family, flags, if_id, p, policy_origin::socket);
            if (d)
                return d;
            goto nopol;
        }
    }
    {
        // The common case: nothing to transform. A route that must bypass IPsec, or a
        // namespace without output policies, is answered without a table lookup.
        if (!if_id && ((dst_orig->flags & DST_NO_TRANSFORM) || !xfrm_has_out_policies(net)))
            goto nopol;
        xfrm_policy* p = policy_flow_lookup(net, XFRM_POLICY_TYPE_MAIN, fl, family, XFRM_POLICY_OUT, if_id);
        if (IS_ERR(p)) {
            err = int(PTR_ERR(p));
            goto dropdst;
        }
        if (!p)
            goto nopol;
        if (dst* d = policy_bundle_outcome(net, dst_orig, fl, family, flags, if_id, p, policy_origin::flow))
            return d;
    }

nopol:
    if (!(flags & XFRM_LOOKUP_ICMP))
        return dst_orig;
    err = -ENOENT;
dropdst:
    if (!(flags & XFRM_LOOKUP_KEEP_DST_REF))
        dst_release(dst_orig);
    return ERR_PTR<dst>(err);
}

dst* xfrm_lookup(net_namespace* net, dst* dst_orig, const xfrm_flow* fl, const sock* sk, int flags)
{
    return xfrm_lookup_with_ifid(net, dst_orig, fl, sk, flags, 0);
}

dst* xfrm_lookup_route(net_namespace* net, dst* dst_orig, const xfrm_flow* fl, const sock* sk, int flags)
{
    dst* d = xfrm_lookup(net, dst_orig, fl, sk, flags | XFRM_LOOKUP_QUEUE | XFRM_LOOKUP_KEEP_DST_REF);
    if (!IS_ERR(d))
        return d;
    if (PTR_ERR(d) == -EREMOTE) {
        const xfrm_policy_afinfo* af = xfrm_policy_get_afinfo(route_family(dst_orig));
        if (af && af->blackhole_route)
            return af->blackhole_route(net, dst_orig);
        dst_release(dst_orig);
        return ERR_PTR<dst>(-EINVAL);
    }
    dst_release(dst_orig);
    return d;
}

dst* __xfrm_dst_lookup(net_namespace* net, int tos, int oif, const xfrm_address* saddr, const xfrm_address* daddr,
                       u16 family, u32 mark)
{
    if (family > 10)
        return ERR_PTR<dst>(-EAFNOSUPPORT);
    rcu_read_lock();
    const xfrm_policy_afinfo* af = xfrm_policy_get_afinfo(family);
    dst* d = af && af->dst_lookup ? af->dst_lookup(net, tos, oif, saddr, daddr, mark) : ERR_PTR<dst>(-EAFNOSUPPORT);
    rcu_read_unlock();
    return d;
}

// ---- bundle-route operations ----

namespace {

unsigned bundle_route_advmss(const dst* d)
{
    const dst* path = xfrm_dst_path(d);
    const u32* m = dst_metrics_ptr(path);
    if (m && m[7])  // the advertised-MSS metric
        return m[7];
    return path->family_ops && path->family_ops->advertised_mss ? path->family_ops->advertised_mss(path) : 0;
}

unsigned bundle_route_mtu(const dst* d)
{
    const u32* m = dst_metrics_ptr(d);
    if (m && m[1])
        return m[1];
    return dst_path_mtu(xfrm_dst_path(d));
}

dst* bundle_route_negative_advice(dst* d)
{
    if (d->staleness) {
        dst_release(d);
        return nullptr;
    }
    return d;
}

void bundle_route_link_failure(skbuff*) {}

// Path-MTU news and redirects belong to the plain route at the end of the bundle.
void bundle_route_update_pmtu(dst* d, sock* sk, skbuff* skb, u32 mtu, bool confirm_neigh)
{
    dst* path = xfrm_dst_path(d);
    if (path != d && path->family_ops->pmtu_changed)
        path->family_ops->pmtu_changed(path, sk, skb, mtu, confirm_neigh);
}

void bundle_route_redirect(dst* d, sock* sk, skbuff* skb)
{
    dst* path = xfrm_dst_path(d);
    if (path != d && path->family_ops->redirect_seen)
        path->family_ops->redirect_seen(path, sk, skb);
}

// The next hop of a bundle is that of its path, toward the outermost remote address: for
// every association not in transport mode, its remote care-of address (remote care-of types)
// or its destination (unless the type replaces the local address instead).
const void* bundle_next_hop(const dst* d, const void* daddr)
{
    for (const dst* e = d; e && e->ipsec_state; e = xfrm_bundle_of(e)->child) {
        const xfrm_state* x = e->ipsec_state;
        if (x->props.mode == XFRM_MODE_TRANSPORT)
            continue;
        u8 tflags = x->type ? x->type->flags : 0;
        if ((tflags & XFRM_TYPE_REMOTE_COADDR) && x->care_of_addr)
            daddr = x->care_of_addr;
        else if (!(tflags & XFRM_TYPE_LOCAL_COADDR))
            daddr = &x->id.daddr;
    }
    return daddr;
}

neighbour* bundle_route_neigh_lookup(const dst* d, skbuff* skb, const void* daddr)
{
    const dst* path = xfrm_dst_path(d);
    if (path == d || !path->family_ops->next_hop_lookup)
        return nullptr;
    if (!skb)
        daddr = bundle_next_hop(d, daddr);
    return path->family_ops->next_hop_lookup(path, skb, daddr);
}

void bundle_route_confirm_neigh(const dst* d, const void* daddr)
{
    const dst* path = xfrm_dst_path(d);
    if (path == d || !path->family_ops->confirm_next_hop)
        return;
    path->family_ops->confirm_next_hop(path, bundle_next_hop(d, daddr));
}

}  // namespace

void bundle_route_fill_ops(dst_family_ops* ops)
{
    if (!ops->revalidate)
        ops->revalidate = bundle_route_check;
    if (!ops->advertised_mss)
        ops->advertised_mss = bundle_route_advmss;
    if (!ops->path_mtu)
        ops->path_mtu = bundle_route_mtu;
    if (!ops->bad_route_hint)
        ops->bad_route_hint = bundle_route_negative_advice;
    if (!ops->link_failed)
        ops->link_failed = bundle_route_link_failure;
    if (!ops->pmtu_changed)
        ops->pmtu_changed = bundle_route_update_pmtu;
    if (!ops->redirect_seen)
        ops->redirect_seen = bundle_route_redirect;
    if (!ops->next_hop_lookup)
        ops->next_hop_lookup = bundle_route_neigh_lookup;
    if (!ops->confirm_next_hop)
        ops->confirm_next_hop = bundle_route_confirm_neigh;
    if (!ops->entry_cache)
        ops->entry_cache = xfrm_bundle_cache();
}

}  // namespace varnu
