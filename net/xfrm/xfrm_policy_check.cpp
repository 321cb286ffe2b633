// Input and forward policy checks: a packet delivered locally or forwarded must carry exactly
// the transforms its input or forward policy demands (its security path, recorded on input),
// and a packet that arrived in clear must not match a policy that requires protection.
//
// Runs in softirq context on receive (process context for loopback) under RCU; the policies
// found are held by reference and released before returning. The callers' shortcuts (no policy
// for the direction and no security path, or a route without policy) are theirs.
#include <net/xfrm_io.h>

#include <net/dst.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/request_sock.h>
#include <net/sock.h>
#include <net/xfrm.h>
#include <net/xfrm_policy.h>
#include <varnu/errno.h>
#include <varnu/netdevice.h>
#include <varnu/netfilter.h>
#include <varnu/rcupdate.h>
#include <varnu/socket.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>
#include <uapi/varnu/in.h>

namespace varnu {

namespace {

constexpr int XFRM_ANY_PROTO = 255;

bool addr_any(const xfrm_address* a, unsigned family)
{
    if (family == AF_INET6)
        return !(a->a6[0] | a->a6[1] | a->a6[2] | a->a6[3]);
    return !a->a4;
}

bool addr_equal(const xfrm_address* a, const xfrm_address* b, unsigned family)
{
    if (family == AF_INET6)
        return !memcmp(a->bytes, b->bytes, 16);
    return a->a4 == b->a4;
}

// Whether association x may stand for template t.
bool state_ok(const xfrm_template* t, const xfrm_state* x, unsigned family)
{
    if (xfrm_state_kern(x))
        return t->optional && (addr_any(&t->saddr, t->encap_family) ||
                               addr_equal(&t->saddr, &x->props.saddr, t->encap_family));
    if (x->id.proto != t->id.proto)
        return false;
    if (t->id.spi && x->id.spi != t->id.spi)
        return false;
    if (t->reqid && x->props.reqid != t->reqid)
        return false;
    if (x->props.mode != t->mode)
        return false;
    bool algs = t->allalgs || (x->props.aalgo < 32 && (t->aalgos & (1u << x->props.aalgo))) ||
                !(t->id.proto == IPPROTO_ESP || t->id.proto == IPPROTO_AH || t->id.proto == IPPROTO_COMP ||
                  t->id.proto == XFRM_ANY_PROTO);
    if (!algs)
        return false;
    if (x->props.mode != XFRM_MODE_TRANSPORT && !addr_any(&t->saddr, family) &&
        !addr_equal(&t->saddr, &x->props.saddr, family))
        return false;
    return true;
}

// The template test: the new cursor (>= 0), or -1 - index of the association that failed a
// mandatory template (-1 when none is named, i.e. the path ended). An optional template never
// fails.
constexpr int TMPL_FAIL_NO_INDEX = -1000;
int tmpl_ok(const xfrm_template* t, const xfrm_security_path* sp, int start, unsigned family)
{
    if (t->optional && t->mode == XFRM_MODE_TRANSPORT)
        return start;
    for (int idx = start; idx < int(sp->len); idx++) {
        const xfrm_state* x = sp->xvec[idx];
        if (state_ok(t, x, family))
            return idx + 1;
        if (x->props.mode != XFRM_MODE_TRANSPORT)
            return t->optional ? start : -1 - idx;
    }
    return t->optional ? start : TMPL_FAIL_NO_INDEX;
}

// The first association at or after `k` that is not in transport mode, or -1.
int secpath_has_nontransport(const xfrm_security_path* sp, int k)
{
    for (; k < int(sp->len); k++)
        if (sp->xvec[k]->props.mode != XFRM_MODE_TRANSPORT)
            return k;
    return -1;
}

// Lets the association's type answer the sender (an error message) before the drop.
int policy_reject(int idx, skbuff* skb, const xfrm_flow* fl)
{
    xfrm_security_path* sp = skb_sec_path(skb);
    if (idx < 0 || !sp || unsigned(idx) >= sp->len)
        return 0;
    xfrm_state* x = sp->xvec[idx];
    if (x->type && x->type->reject)
        x->type->reject(x, skb, fl);
    return 0;
}

}  // namespace

int __xfrm_policy_check(sock* sk, int dir, skbuff* skb, unsigned short family)
{
    net_namespace* net = netdev_namespace(skb->dev);
    u32 if_id = 0;
    rcu_read_lock();
    if (const xfrm_if_cb* ifcb = xfrm_if_get_cb())
        if (xfrm_if* xi = ifcb->decode_session(skb, family)) {
            net = xi->net;
            if_id = xi->if_id;
        }
    rcu_read_unlock();

    bool reverse = dir & ~XFRM_POLICY_MASK;
    dir &= XFRM_POLICY_MASK;

    xfrm_flow fl;
    if (__xfrm_decode_session(skb, &fl, family, reverse))
        return 0;
    if (const struct nf_nat_hook* nat = READ_ONCE(nf_nat_hook); nat && nat->decode_session)
        nat->decode_session(skb, reinterpret_cast<flowi*>(&fl));

    // Every association removed on input must have carried traffic its selector covers.
    if (xfrm_security_path* sp = skb_sec_path(skb))
        for (int i = int(sp->len) - 1; i >= 0; i--)
            if (!policy_selector_match(&sp->xvec[i]->selector, &fl, family))
                return 0;

    xfrm_policy* pol = nullptr;
    if (sk && sk->sk_state == TCP_NEW_SYN_RECV)
        sk = reqsk_listener(inet_reqsk(sk));
    if (sk && sk_fullsock(sk) && dir <= XFRM_POLICY_OUT && sk_policy_of(sk, dir)) {
        pol = policy_sk_lookup(sk, dir, &fl, family, if_id);
        if (IS_ERR(pol))
            return 0;
    }
    if (!pol) {
        pol = policy_flow_lookup(net, XFRM_POLICY_TYPE_MAIN, &fl, family, u8(dir), if_id);
        if (IS_ERR(pol))
            return 0;
    }

    if (!pol) {
        xfrm_security_path* sp = skb_sec_path(skb);
        int idx = sp ? secpath_has_nontransport(sp, 0) : -1;
        if (idx >= 0)
            return policy_reject(idx, skb, &fl);
        return 1;
    }

    WRITE_ONCE(pol->curlft.use_time, u64(ktime_get_real_seconds()));
    if (pol->action != XFRM_POLICY_ALLOW) {
        xfrm_pol_put(pol);
        return 0;
    }

    xfrm_security_path empty = {};
    xfrm_security_path* sp = skb_sec_path(skb);
    if (!sp)
        sp = &empty;
    if (pol->xfrm_nr >= XFRM_MAX_DEPTH) {
        xfrm_pol_put(pol);
        return 0;
    }
    int k = 0;
    for (int i = int(pol->xfrm_nr) - 1; i >= 0; i--) {
        k = tmpl_ok(&pol->xfrm_vec[i], sp, k, family);
        if (k < 0) {
            xfrm_pol_put(pol);
            return k == TMPL_FAIL_NO_INDEX ? 0 : policy_reject(-1 - k, skb, &fl);
        }
    }
    int idx = secpath_has_nontransport(sp, k);
    xfrm_pol_put(pol);
    if (idx >= 0)
        return policy_reject(idx, skb, &fl);
    return 1;
}

bool xfrm_policy_check_full(sock* sk, int dir, skbuff* skb, unsigned short family)
{
    // A socket's own policy is counted apart from the namespace's: it must be looked at even
    // where the namespace has no policy for the direction, or a socket that asks for protection
    // would take packets in clear.
    int base = dir & XFRM_POLICY_MASK;
    sock* owner = sk && sk->sk_state == TCP_NEW_SYN_RECV ? reqsk_listener(inet_reqsk(sk)) : sk;
    if (owner && sk_fullsock(owner) && base <= XFRM_POLICY_OUT && READ_ONCE(owner->sk_policy[base]))
        return __xfrm_policy_check(sk, dir, skb, family);
    net_namespace* net = netdev_namespace(skb->dev);
    if (!READ_ONCE(net->xfrm.policy_count[base]) && !skb_sec_path(skb))
        return true;
    const dst* d = skb_dst(skb);
    if (d && (d->flags & DST_NO_POLICY))
        return true;
    return __xfrm_policy_check(sk, dir, skb, family);
}

void sk_policy_free(sock* sk)
{
    // Setting a slot to none cannot fail.
    for (int dir = XFRM_POLICY_IN; dir <= XFRM_POLICY_OUT; dir++)
        if (READ_ONCE(sk->sk_policy[dir]))
            (void)sk_policy_set(sk, dir, nullptr);
}

bool xfrm_icmp_policy_check(skbuff* skb, unsigned icmp_len, unsigned quoted_len, unsigned short family)
{
    if (xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, family))
        return true;
    const xfrm_security_path* sp = skb_sec_path(skb);
    if (!sp || !sp->len || !(sp->xvec[sp->len - 1]->props.flags & XFRM_STATE_ICMP))
        return false;
    if (!pskb_may_pull(skb, icmp_len + quoted_len))
        return false;
    // The quoted header describes a packet this host sent: the check looks at it from the
    // sender's side. The saved next-header offset is the outer header's and would name a byte
    // inside the quoted packet, so the decode reads the quoted header's own field instead.
    u16 net_off = skb->hdr.net_off;
    u16 nexthdr_off = inet6_cb(skb)->nexthdr_off;
    skb_set_network_header(skb, int(icmp_len));
    if (family == AF_INET6)
        inet6_cb(skb)->nexthdr_off = 0;
    bool ok = xfrm_policy_check(nullptr, XFRM_POLICY_IN | XFRM_POLICY_REVERSE, skb, family);
    skb->hdr.net_off = net_off;
    if (family == AF_INET6)
        inet6_cb(skb)->nexthdr_off = nexthdr_off;
    return ok;
}

bool xfrm_route_forward(skbuff* skb, unsigned short family)
{
    net_namespace* net = netdev_namespace(skb->dev);
    const dst* d = skb_dst(skb);
    if (!READ_ONCE(net->xfrm.policy_count[XFRM_POLICY_OUT]) || (d && (d->flags & DST_NO_TRANSFORM)))
        return true;
    return __xfrm_route_forward(skb, family);
}

int __xfrm_route_forward(skbuff* skb, unsigned short family)
{
    net_namespace* net = netdev_namespace(skb->dev);
    xfrm_flow fl;
    if (__xfrm_decode_session(skb, &fl, family, false))
        return 0;
    skb_dst_force(skb);
    dst* d = skb_dst(skb);
    if (!d)
        return 0;
    skb->dst_ref = 0;  // the lookup takes over the counted reference
    dst* r = xfrm_lookup(net, d, &fl, nullptr, XFRM_LOOKUP_QUEUE);
    if (IS_ERR(r))
        return 0;
    skb->dst_ref = reinterpret_cast<unsigned long>(r);
    return 1;
}

}  // namespace varnu
