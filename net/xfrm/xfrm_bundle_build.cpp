// Bundles: the chain of route entries one per association, built per lookup from the
// associations a policy's templates resolve to, checked on every use, and the placeholder
// that stands in while associations are negotiated (bare, or queueing packets in the
// policy's pending queue until they appear).
//
// References: an element holds its route, its child (the next element or, at the end, the
// plain route), its association and its policies. A queueing placeholder holds the caller's
// route once, as its route; its child and path name the same route.
#include "xfrm_policy_internal.h"

#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/netdevice.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <net/ip6_route.h>
#include <net/nf_conntrack.h>
#include <net/xfrm_io.h>

namespace varnu {

namespace {

kmem_cache* xfrm_dst_cache;

constexpr u8 IPTOS_RT_MASK = 0x1c;
constexpr unsigned METRIC_MTU_IDX = 1;  // attribute 2

void flow_addrs(const xfrm_flow* fl, u16 family, xfrm_address* saddr, xfrm_address* daddr)
{
    memset(saddr, 0, sizeof(*saddr));
    memset(daddr, 0, sizeof(*daddr));
    if (family == AF_INET_FAMILY) {
        saddr->a4 = fl->v4.saddr;
        daddr->a4 = fl->v4.daddr;
    } else {
        memcpy(saddr->bytes, fl->v6.saddr, 16);
        memcpy(daddr->bytes, fl->v6.daddr, 16);
    }
}

inline u16 entry_family(const dst* d)
{
    return d->family_ops ? d->family_ops->family : 0;
}

// A fresh element of the family's bundle type, everything past the common part cleared.
xfrm_bundle_route* bundle_elem_alloc(net_namespace* net, u16 family)
{
    dst_family_ops* ops;
    switch (family) {
    case AF_INET_FAMILY:
        ops = net->xfrm.xfrm4_dst_ops;
        break;
    case AF_INET6_FAMILY:
        ops = net->xfrm.xfrm6_dst_ops;
        break;
    default:
        BUG();
    }
    if (!xfrm_policy_get_afinfo(family) || !ops)
        return ERR_PTR<xfrm_bundle_route>(-EINVAL);
    dst* d = dst_alloc(ops, nullptr, 1, DST_OBSOLETE_NONE, 0);
    if (!d)
        return ERR_PTR<xfrm_bundle_route>(-ENOBUFS);
    xfrm_bundle_route* xdst = xfrm_bundle_of(d);
    memset(reinterpret_cast<u8*>(xdst) + sizeof(dst), 0, sizeof(*xdst) - sizeof(dst));
    return xdst;
}

// The element gets a private metric block holding a copy of the route's metrics.
int copy_metrics(dst* to, const dst* from)
{
    u32* m = dst_cow_metrics_generic(to, to->metrics_word);
    if (!m)
        return -ENOBUFS;
    const u32* src = dst_metrics_ptr(from);
    if (src)
        memcpy(m, src, DST_METRIC_COUNT * sizeof(u32));
    return 0;
}

void set_mtu_metric(dst* d, u32 mtu)
{
    if (u32* m = dst_metrics_ptr(d); m && !dst_metrics_read_only(d))
        m[METRIC_MTU_IDX] = mtu;
}

// The MTU of one element from its (cached) child and route MTUs.
void elem_mtu_update(xfrm_bundle_route* xdst)
{
    u32 mtu = xfrm_state_mtu(xdst->u.dst.ipsec_state, int(xdst->child_mtu_cached));
    if (mtu > xdst->route_mtu_cached)
        mtu = xdst->route_mtu_cached;
    set_mtu_metric(&xdst->u.dst, mtu);
}

u32 route_cookie_of(const dst* d)
{
    return entry_family(d) == AF_INET6_FAMILY ? rt6_get_cookie(reinterpret_cast<const ipv6_route*>(d)) : 0;
}

// The first element learns the path's cookie; an IPv6 first element carries the length of
// the headers that must precede a fragment header.
void bundle_init_path(xfrm_bundle_route* first, dst* path, unsigned nfheader_len)
{
    if (entry_family(path) == AF_INET6_FAMILY)
        first->path_cookie = rt6_get_cookie(reinterpret_cast<const ipv6_route*>(path));
    if (entry_family(&first->u.dst) == AF_INET6_FAMILY)
        first->u.rt6.rt6i_nfheader_len = u16(nfheader_len);
}

int bundle_fill(xfrm_bundle_route* xdst, net_device* dev, const xfrm_flow* fl)
{
    const xfrm_policy_afinfo* af = xfrm_policy_get_afinfo(entry_family(&xdst->u.dst));
    if (!af)
        return -EINVAL;
    if (!af->fill_dst) {
        // A family without its own fields: the device alone.
        xdst->u.dst.netdev = dev;
        dev_ref_get(dev);
        return 0;
    }
    return af->fill_dst(xdst, dev, fl);
}

void bundle_set_policies(xfrm_bundle_route* xdst, xfrm_policy* const* pols, int npols, int num_xfrms)
{
    for (int i = 0; i < npols; i++) {
        xfrm_pol_hold(pols[i]);
        xdst->pols[i] = pols[i];
    }
    xdst->num_pols = npols;
    xdst->num_xfrms = num_xfrms;
    xdst->policy_genid = npols ? u32(atomic_read(&pols[0]->genid)) : 0;
}

// The inner family of an association for a flow of `family`.
int inner_family_of(const xfrm_state* x, u16 family)
{
    if (x->selector.family != AF_UNSPEC)
        return x->selector.family;
    if (x->inner_mode.family == family || x->inner_mode_other_family.family == family)
        return family;
    return -EAFNOSUPPORT;
}

// Builds the chain for associations x[0..nx-1] in front of `orig`; the associations' references
// pass to the elements (or are released on failure).
dst* bundle_create(net_namespace* net, xfrm_state** xfrm, int nx, const xfrm_flow* fl, u16 family, dst* orig)
{
    xfrm_address saddr, daddr;
    flow_addrs(fl, family, &saddr, &daddr);
    int tos = family == AF_INET_FAMILY ? (fl->v4.tos & IPTOS_RT_MASK) : 0;
    int oif = family == AF_INET_FAMILY ? fl->v4.oif : fl->v6.oif;
    u32 flow_mark = family == AF_INET_FAMILY ? fl->v4.mark : fl->v6.mark;
    unsigned long now = jiffies;

    xfrm_bundle_route* first = nullptr;
    xfrm_bundle_route* prev = nullptr;
    xfrm_bundle_route* elems[XFRM_MAX_DEPTH];
    int header_len = 0, trailer_len = 0, nfheader_len = 0;
    int err = 0;
    int i = 0;
    dst* cur = orig;  // the route the next element stands in front of; our reference
    dst_hold(cur);
    u16 cur_family = family;

    for (; i < nx; i++) {
        xfrm_state* x = xfrm[i];
        xfrm_bundle_route* xdst = bundle_elem_alloc(net, cur_family);
        if (IS_ERR(xdst)) {
            err = int(PTR_ERR(xdst));
            dst_release(cur);
            goto put_states;
        }
        elems[i] = xdst;
        if (!prev)
            first = xdst;
        else
            prev->child = &xdst->u.dst;
        int inner = inner_family_of(x, family);
        if (inner < 0) {
            err = inner;
            dst_release(cur);
            goto put_states;
        }
        xdst->route = cur;  // our reference passes to the element
        xdst->route_cookie = route_cookie_of(cur);
        if ((err = copy_metrics(&xdst->u.dst, cur)) != 0)
            goto put_states;
        if (x->props.mode != XFRM_MODE_TRANSPORT) {
            u32 mark = 0;
            if (x->props.smark.v || x->props.smark.m)
                mark = (flow_mark & ~x->props.smark.m) | (x->props.smark.v & x->props.smark.m);
            xfrm_address s = x->props.saddr, d = x->id.daddr;
            u8 tflags = x->type ? x->type->flags : 0;
            if ((tflags & XFRM_TYPE_LOCAL_COADDR) && x->care_of_addr) {
                s = *x->care_of_addr;
                d = daddr;
            } else if ((tflags & XFRM_TYPE_REMOTE_COADDR) && x->care_of_addr) {
                s = saddr;
                d = *x->care_of_addr;
            }
            dst* next = __xfrm_dst_lookup(net, tos, oif, &s, &d, x->props.family, mark);
            if (IS_ERR(next)) {
                err = int(PTR_ERR(next));
                goto put_states;
            }
            cur = next;
            cur_family = x->props.family;
            saddr = s;
            daddr = d;
        } else {
            dst_hold(cur);
        }
        xdst->u.dst.ipsec_state = x;
        xdst->xfrm_genid = x->genid;
        xdst->u.dst.staleness = DST_OBSOLETE_FORCE_CHK;
        xdst->u.dst.flags |= DST_HOST_ONLY;
        xdst->u.dst.last_used = now;
        xdst->u.dst.input_fn = dst_discard_in;
        {
            rcu_read_lock();
            xfrm_state_afinfo* af = xfrm_state_afinfo_get_rcu(unsigned(inner));
            xdst->u.dst.output_fn = af && af->output ? af->output : dst_discard_out;
            rcu_read_unlock();
        }
        header_len += x->props.header_len;
        if (x->type && (x->type->flags & XFRM_TYPE_NON_FRAGMENT))
            nfheader_len += x->props.header_len;
        trailer_len += x->props.trailer_len;
        prev = xdst;
    }

    // The plain route ends the chain (our reference passes to the last element).
    prev->child = cur;
    first->path = cur;
    if (!cur->netdev) {
        err = -ENODEV;
        goto free_dst;
    }
    bundle_init_path(first, cur, unsigned(nfheader_len));

    for (int k = nx - 1; k >= 0; k--) {
        xfrm_bundle_route* xdst = elems[k];
        xdst->child_mtu_cached = dst_path_mtu(xdst->child);
        xdst->route_mtu_cached = dst_path_mtu(xdst->route);
        elem_mtu_update(xdst);
    }

    for (int k = 0; k < nx; k++) {
        xfrm_bundle_route* xdst = elems[k];
        if ((err = bundle_fill(xdst, cur->netdev, fl)) != 0)
            goto free_dst;
        xdst->u.dst.header_room = u16(header_len);
        xdst->u.dst.trailer_room = u16(trailer_len);
        header_len -= xdst->u.dst.ipsec_state->props.header_len;
        trailer_len -= xdst->u.dst.ipsec_state->props.trailer_len;
    }
    return &first->u.dst;

put_states:
    // The association of element i (if any) was not attached yet, nor those after it.
    for (int k = i; k < nx; k++)
        xfrm_state_put(xfrm[k]);
free_dst:
    if (first)
        dst_release_immediate(&first->u.dst);
    return ERR_PTR<dst>(err);
}

}  // namespace

int xfrm_bundle_cache_init()
{
    if (!xfrm_dst_cache)
        xfrm_dst_cache =
            kmem_cache_create("xfrm_dst_cache", sizeof(xfrm_bundle_route), 0, SLAB_HWCACHE_ALIGN, nullptr);
    return xfrm_dst_cache ? 0 : -ENOMEM;
}

kmem_cache* xfrm_bundle_cache()
{
    return xfrm_dst_cache;
}

// ---- resolution ----

xfrm_bundle_route* bundle_resolve_and_create(xfrm_policy* const* pols, int npols, const xfrm_flow* fl, u16 family,
                                             dst* orig, u32 if_id)
{
    xfrm_state* xfrm[XFRM_MAX_DEPTH];
    int nx = policy_resolve(pols, npols, fl, family, xfrm, if_id);
    if (nx < 0)
        return ERR_PTR<xfrm_bundle_route>(nx);
    if (nx == 0)
        return nullptr;
    dst* d = bundle_create(pols[0]->net, xfrm, nx, fl, family, orig);
    if (IS_ERR(d))
        return ERR_PTR<xfrm_bundle_route>(int(PTR_ERR(d)));
    xfrm_bundle_route* xdst = xfrm_bundle_of(d);
    bundle_set_policies(xdst, pols, npols, nx);
    return xdst;
}

xfrm_bundle_route* pending_bundle(net_namespace* net, const xfrm_flow* fl, int num_xfrms, xfrm_policy* const* pols,
                                  int npols, u16 family, dst* orig, int flags)
{
    xfrm_bundle_route* xdst = bundle_elem_alloc(net, family);
    if (IS_ERR(xdst))
        return xdst;
    if ((flags & XFRM_LOOKUP_QUEUE) && !net->xfrm.sysctl_larval_drop && num_xfrms > 0) {
        dst* d = &xdst->u.dst;
        dst_hold(orig);
        xdst->route = orig;
        xdst->child = orig;
        xdst->path = orig;
        int err = copy_metrics(d, orig);
        d->staleness = DST_OBSOLETE_FORCE_CHK;
        d->flags |= DST_HOST_ONLY | DST_XFRM_QUEUE;
        d->last_used = jiffies;
        d->input_fn = dst_discard_in;
        d->output_fn = bundle_queue_output;
        if (!err) {
            bundle_init_path(xdst, orig, 0);
            err = orig->netdev ? bundle_fill(xdst, orig->netdev, fl) : -ENODEV;
        }
        if (err) {
            dst_release_immediate(d);
            return ERR_PTR<xfrm_bundle_route>(err);
        }
    }
    bundle_set_policies(xdst, pols, npols, num_xfrms);
    return xdst;
}

// ---- the pending queue ----

int bundle_queue_output(net_namespace*, sock* sk, skbuff* skb)
{
    dst* d = skb_dst(skb);
    xfrm_policy* pol = xfrm_bundle_of(d)->pols[0];
    xfrm_pols_hold_queue* pq = &pol->polq;

    // The first of a fast-clone pair whose clone is still on its way for this socket: the
    // data is already in flight once.
    if (skb->fclone_state == FCLONE_PRIMARY) {
        const skbuff_fclone_pair* pair = container_of(skb, &skbuff_fclone_pair::primary);
        if (atomic_read(&pair->pair_refs) >= 2 && READ_ONCE(pair->companion.sk) == sk) {
            kfree_skb(skb);
            return 0;
        }
    }
    if (pq->hold_queue.qlen > XFRM_MAX_QUEUE_LEN) {
        kfree_skb(skb);
        return -EAGAIN;
    }
    skb_dst_force(skb);

    spin_lock_bh_guard g(&pol->lock);
    if (!pq->timeout)
        pq->timeout = XFRM_QUEUE_TMO_MIN;
    unsigned long next = jiffies + pq->timeout;
    if (del_timer(&pq->hold_timer)) {
        if (time_before(pq->hold_timer.expires, next))
            next = pq->hold_timer.expires;
        xfrm_pol_put(pol);
    }
    skb_queue_tail(&pq->hold_queue, skb);
    if (!mod_timer(&pq->hold_timer, next))
        xfrm_pol_hold(pol);
    return 0;
}

namespace {

// The flow of a queued packet and the route its lookup starts from (held), read under the
// queue lock so that a purge cannot free the packet meanwhile. False when it does not decode.
bool queued_flow(skbuff* skb, xfrm_flow* fl, dst** path, sock** sk)
{
    dst* d = skb_dst(skb);
    if (!d || __xfrm_decode_session(skb, fl, entry_family(d), false))
        return false;
    *path = xfrm_dst_path(d);
    dst_hold(*path);
    *sk = skb->sk;
    if (*sk)
        sock_hold(*sk);
    return true;
}

}  // namespace

void policy_queue_process(xfrm_policy* pol)
{
    xfrm_pols_hold_queue* pq = &pol->polq;
    net_namespace* net = pol->net;
    skb_list list;
    skb_list_init(&list);
    xfrm_flow fl;
    dst* path = nullptr;
    sock* sk = nullptr;
    bool decoded;
    {
        spin_lock_bh_guard g(&pol->lock);
        skbuff* first = skb_list_first(&pq->hold_queue);
        if (!first) {
            g.unlock();
            xfrm_pol_put(pol);
            return;
        }
        decoded = queued_flow(first, &fl, &path, &sk);
    }

    // The first packet's flow looked up again decides for the whole queue.
    enum class queue_step { wait, send, purge } step = queue_step::purge;
    if (decoded) {
        dst* r = xfrm_lookup(net, path, &fl, sk, XFRM_LOOKUP_QUEUE);
        if (sk)
            sock_put(sk);
        if (!IS_ERR(r)) {
            bool still_waiting = r->flags & DST_XFRM_QUEUE;
            dst_release(r);
            if (!still_waiting)
                step = queue_step::send;
            else if (pq->timeout < XFRM_QUEUE_TMO_MAX)
                step = queue_step::wait;
        }
    }
    {
        spin_lock_bh_guard g(&pol->lock);
        if (step == queue_step::wait) {
            pq->timeout <<= 1;
            if (!mod_timer(&pq->hold_timer, jiffies + pq->timeout))
                xfrm_pol_hold(pol);
        } else {
            pq->timeout = 0;
            skb_queue_splice_tail_init(&pq->hold_queue, &list);
        }
    }
    if (step == queue_step::purge)
        skb_queue_purge(&list);

    while (skbuff* skb = skb_dequeue(&list)) {
        if (!queued_flow(skb, &fl, &path, &sk)) {
            kfree_skb(skb);
            continue;
        }
        dst* r = xfrm_lookup(net, path, &fl, sk, 0);
        if (sk)
            sock_put(sk);
        if (IS_ERR(r)) {
            kfree_skb(skb);
            continue;
        }
        nf_reset_ct(skb);
        skb_dst_drop(skb);
        skb->dst_ref = reinterpret_cast<unsigned long>(r);
        (void)r->output_fn(net, skb->sk, skb);
    }
    xfrm_pol_put(pol);
}

// ---- validity ----

bool bundle_ok(xfrm_bundle_route* first)
{
    dst* d = &first->u.dst;
    dst* path = xfrm_dst_path(d);
    if (path->staleness &&
        (!path->family_ops->revalidate || !path->family_ops->revalidate(path, first->path_cookie)))
        return false;
    if (d->netdev && !netdev_started(d->netdev))
        return false;
    if (d->flags & DST_XFRM_QUEUE)
        return true;

    xfrm_bundle_route* last = nullptr;  // the deepest element whose MTUs moved
    u32 start_policy_genid = first->policy_genid;
    for (dst* e = d; e && e->ipsec_state; e = xfrm_bundle_of(e)->child) {
        xfrm_bundle_route* xdst = xfrm_bundle_of(e);
        if (e->ipsec_state->walk.state != XFRM_STATE_VALID)
            return false;
        if (xdst->xfrm_genid != e->ipsec_state->genid)
            return false;
        if (first->num_pols > 0 && start_policy_genid != u32(atomic_read(&first->pols[0]->genid)))
            return false;
        dst* r = xdst->route;
        if (r->staleness && (!r->family_ops->revalidate || !r->family_ops->revalidate(r, xdst->route_cookie)))
            return false;
        u32 mtu = dst_path_mtu(xdst->child);
        if (xdst->child_mtu_cached != mtu) {
            last = xdst;
            xdst->child_mtu_cached = mtu;
        }
        mtu = dst_path_mtu(xdst->route);
        if (xdst->route_mtu_cached != mtu) {
            last = xdst;
            xdst->route_mtu_cached = mtu;
        }
    }
    if (!last)
        return true;
    // From the deepest changed element back to the first, as at creation.
    xfrm_bundle_route* chain[XFRM_MAX_DEPTH];
    int n = 0;
    for (dst* e = d; e && e->ipsec_state && n < int(XFRM_MAX_DEPTH); e = xfrm_bundle_of(e)->child) {
        chain[n++] = xfrm_bundle_of(e);
        if (chain[n - 1] == last)
            break;
    }
    for (int k = n - 1; k >= 0; k--) {
        xfrm_bundle_route* xdst = chain[k];
        if (k != n - 1)
            xdst->child_mtu_cached = dst_path_mtu(xdst->child);
        elem_mtu_update(xdst);
    }
    return true;
}

dst* bundle_route_check(dst* d, u32)
{
    if (d->staleness < 0 && bundle_ok(xfrm_bundle_of(d)))
        return d;
    return nullptr;
}

// ---- device down and release ----

void xfrm_dst_ifdown(dst* d, net_device* dev)
{
    if (!d->ipsec_state)
        return;
    net_device* lo = netdev_namespace(dev)->loopback_dev;
    if (!lo || lo == dev)
        return;
    for (dst* e = xfrm_bundle_of(d)->child; e && e->ipsec_state && e->netdev == dev; e = xfrm_bundle_of(e)->child) {
        e->netdev = lo;
        dev_ref_get(lo);
        dev_ref_put(dev);
    }
}

void xfrm_bundle_release(xfrm_bundle_route* xdst)
{
    dst* d = &xdst->u.dst;
    for (int i = 0; i < xdst->num_pols; i++)
        xfrm_pol_put(xdst->pols[i]);
    xdst->num_pols = 0;
    unsigned long word = d->metrics_word;
    if (!(word & (DST_METRICS_READ_ONLY | DST_METRICS_REFCOUNTED)) && dst_metrics_ptr(d) != dst_default_metrics.metrics)
        __dst_destroy_metrics_generic(d, word);
    dst_release(xdst->route);
    xdst->route = nullptr;
    if (d->ipsec_state) {
        // An element holds its child; a placeholder's child is its route.
        dst* child = xdst->child;
        xdst->child = nullptr;
        xfrm_state_put(d->ipsec_state);
        d->ipsec_state = nullptr;
        dst_release_immediate(child);
    }
}

}  // namespace varnu
