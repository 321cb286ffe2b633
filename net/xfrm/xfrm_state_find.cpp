// The output lookup of associations for a policy's templates, the larval associations that
// stand for a flow while key managers negotiate (the acquire), and the lifetimes: byte and
// packet limits checked on use, time limits and replay notifications on timers.
//
// The output lookup scans under RCU without the database lock and detects a concurrent resize
// through the namespace's generation counter; it takes the lock only to link a new larval
// association. The timers run in softirq context under the association's own lock.
#include "xfrm_state_internal.h"

#include <net/xfrm_io.h>
#include <net/xfrm_policy.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/time64.h>
#include <varnu/timekeeping.h>

namespace varnu {

namespace {

// One counter serves every namespace, since it sits outside the per-namespace state;
// xfrm_get_acqseq draws from it.
atomic_t acqseq = ATOMIC_INIT(0);

// Stands for an unspecified source, so the second scan in xfrm_state_find can hash to the bucket
// of associations that have no fixed source address.
const xfrm_address any_address = {};

// A timer delay of `sec` seconds; delays beyond what the nanosecond clock holds wait for ever.
ktime_t seconds_to_ktime(s64 sec)
{
    // Dividing the maximum rather than multiplying first keeps the test itself from overflowing: 3
    // gives 3,000,000,000 ns, while anything above 9,223,372,036 seconds becomes KTIME_MAX.
    return sec > KTIME_MAX / NSEC_PER_SEC ? KTIME_MAX : sec * NSEC_PER_SEC;
}

void start_lifetime_timer(xfrm_state* x, s64 sec)
{
    hrtimer_start(&x->lifetime_timer, seconds_to_ktime(sec), HRTIMER_RELATIVE | HRTIMER_SOFT);
}

bool flow_matches(const xfrm_state* x, const xfrm_flow* fl, u16 family)
{
    // A selector without a family places no limit on the flow, so such an association matches
    // whatever is sent.
    if (!x->selector.family)
        return true;
    return x->selector.family == family && policy_selector_match(&x->selector, fl, family);
}

// One candidate of the output lookup weighed against the best so far.
void weigh_candidate(xfrm_state* x, const xfrm_flow* fl, u16 family, xfrm_state** best, bool* acquiring,
                     int* error)
{
    // The three out-parameters accumulate over both scans of xfrm_state_find. A fresh candidate
    // added at 100 beats a dying one added at 200, because age is compared only when the dying
    // flags are equal.
    switch (x->walk.state) {
    case XFRM_STATE_VALID:
        if (!flow_matches(x, fl, family))
            return;
        // A fresh association beats a dying one; among equals the newer wins.
        if (!*best || (*best)->walk.dying > x->walk.dying ||
            ((*best)->walk.dying == x->walk.dying && (*best)->curlft.add_time < x->curlft.add_time))
            *best = x;
        break;
    // The selector is not consulted here: a pending negotiation for the same template is enough to
    // hold back a second one.
    case XFRM_STATE_ACQ:
        *acquiring = true;
        break;
    case XFRM_STATE_ERROR:
    // Recorded only for a matching flow. With no valid candidate this makes the lookup fail with
    // -ESRCH instead of starting another negotiation.
    case XFRM_STATE_EXPIRED:
        if (flow_matches(x, fl, family))
            *error = -ESRCH;
        break;
    default:
        break;
    }
}

// The selector of a temporary association: the flow's exact addresses, protocol and ports
// (the flow key carries ICMP type and code, the mobility-header type and the GRE key in its
// port fields).
void init_tempsel(xfrm_selector* sel, const xfrm_flow* fl, u16 family)
{
    u8 proto;
    u16 sport;
    u16 dport;
    if (family == AF_INET) {
        sel->daddr.a4 = fl->v4.daddr;
        sel->saddr.a4 = fl->v4.saddr;
        sel->prefixlen_d = 32;
        sel->prefixlen_s = 32;
        proto = fl->v4.protocol;
        sel->ifindex = fl->v4.oif;
        sport = fl->v4.sport;
        dport = fl->v4.dport;
    } else {
        memcpy(sel->daddr.bytes, fl->v6.daddr, 16);
        memcpy(sel->saddr.bytes, fl->v6.saddr, 16);
        sel->prefixlen_d = 128;
        sel->prefixlen_s = 128;
        proto = fl->v6.protocol;
        sel->ifindex = fl->v6.oif;
        sport = fl->v6.sport;
        dport = fl->v6.dport;
    }
    sel->proto = proto;
    sel->family = family;
    sel->dport_mask = 0xffff;
    sel->sport_mask = 0xffff;
    switch (proto) {
    case IPPROTO_TCP:
    case IPPROTO_UDP:
    case IPPROTO_UDPLITE:
    case IPPROTO_SCTP:
    case IPPROTO_ICMP:
    case IPPROTO_ICMPV6:
    case IPPROTO_GRE:
        sel->dport = dport;
        sel->sport = sport;
        break;
    // The mobility header has a type but no second value, so the type travels in the source port
    // and the destination stays zero.
    case IPPROTO_MH:
        sel->dport = 0;
        sel->sport = sport;
        break;
    // Other protocols have no port-like fields, so whatever the flow key holds there is kept out
    // of the selector.
    default:
        sel->dport = 0;
        sel->sport = 0;
        break;
    }
}

// Two families are in play: the selector follows the flow, the identity and endpoints follow the
// template. An IPv6 flow through an IPv4 tunnel gets an AF_INET6 selector and AF_INET properties.
void init_tempstate(xfrm_state* x, const xfrm_flow* fl, const xfrm_template* tmpl, const xfrm_address* daddr,
                    const xfrm_address* saddr, u16 family)
{
    init_tempsel(&x->selector, fl, family);
    u16 encap_family = tmpl->encap_family;
    x->id = tmpl->id;
    // A template may leave its endpoints open; the addresses resolved by the caller then fill them
    // in, here and for the source below.
    if (xfrm_addr_any(&x->id.daddr, encap_family))
        x->id.daddr = *daddr;
    x->props.saddr = tmpl->saddr;
    if (xfrm_addr_any(&x->props.saddr, encap_family))
        x->props.saddr = *saddr;
    x->props.mode = tmpl->mode;
    x->props.reqid = tmpl->reqid;
    x->props.family = encap_family;
}

bool candidate_for(const xfrm_state* x, const xfrm_template* tmpl, u32 mark, u32 if_id, const xfrm_address* daddr)
{
    u16 family = tmpl->encap_family;
    // The mark test compares only the bits the association's mask covers: value 0x10 with mask
    // 0xf0 accepts mark 0x12 but not 0x22. A template SPI of zero accepts any SPI.
    return x->props.family == family && x->props.reqid == tmpl->reqid && (mark & x->mark.m) == x->mark.v &&
           x->if_id == if_id && !(x->props.flags & XFRM_STATE_WILDRECV) &&
           xfrm_addr_equal(&x->id.daddr, daddr, family) && tmpl->mode == x->props.mode &&
           tmpl->id.proto == x->id.proto && (tmpl->id.spi == x->id.spi || !tmpl->id.spi);
}

// Links a new larval association (database lock held).
void link_larval(net_namespace* net, xfrm_state* x, u32 h)
{
    xfrm_netns_state* xs = &net->xfrm;
    list_push_front_rcu(&x->walk.list, &xs->state_all);
    // Must be read before the push, after which the bucket is non-empty in any case and the growth
    // check would see a collision for each insertion.
    bool collided = !hlist_is_empty(&xs->by_dst[h]);
    hlist_push_front_rcu(&x->dst_link, &xs->by_dst[h]);
    hlist_push_front_rcu(&x->src_link,
                         &xs->by_src[xfrm_src_hash(net, &x->id.daddr, &x->props.saddr, x->props.family)]);
    // Without an SPI there is nothing to hash, so the association stays off the SPI table.
    if (x->id.spi)
        hlist_push_front_rcu(&x->spi_link, &xs->by_spi[xfrm_spi_hash(net, &x->id.daddr, x->id.spi,
                                                                          x->id.proto, x->props.family)]);
    // The timer callback recomputes its deadlines from the limits, so starting the timer alone
    // would not do: with no limit set, the callback would find nothing due and stop without
    // removing the entry.
    x->lifetime.hard_add_expires_seconds = u64(xs->sysctl_acq_expires);
    start_lifetime_timer(x, xs->sysctl_acq_expires);
    xs->count++;
    xfrm_hash_grow_check(net, collided);
}

}  // namespace

// Returns an association with a reference for the caller, or null with a negative *err; on success
// *err is left untouched. A newly created larval association is returned too, still in
// XFRM_STATE_ACQ, so callers must look at the state. -EAGAIN means a negotiation is pending or the
// lookup has to be repeated.
xfrm_state* xfrm_state_find(const xfrm_address* daddr, const xfrm_address* saddr, const xfrm_flow* fl,
                            const xfrm_template* tmpl, xfrm_policy* pol, int* err, u16 family, u32 if_id)
{
    net_namespace* net = pol->net;
    xfrm_netns_state* xs = &net->xfrm;
    u16 encap_family = tmpl->encap_family;
    // Sampled before the table pointer and hash mask are read, so that the check at the end covers
    // both scans.
    unsigned seq = read_seqcount_begin(&xs->hash_generation);
    u32 mark = pol->mark.v & pol->mark.m;
    xfrm_state* best = nullptr;
    bool acquiring = false;
    int error = 0;

    rcu_read_lock();
    hlist_head* bydst = READ_ONCE(xs->by_dst);
    u32 h = xfrm_dst_hash(net, daddr, saddr, tmpl->reqid, encap_family);
    for (xfrm_state* x : hlist_entries_rcu(&bydst[h], &xfrm_state::dst_link)) {
        if (candidate_for(x, tmpl, mark, if_id, daddr) &&
            (xfrm_addr_equal(&x->props.saddr, saddr, encap_family) || xfrm_addr_any(saddr, encap_family) ||
             xfrm_addr_any(&x->props.saddr, encap_family)))
            weigh_candidate(x, fl, family, &best, &acquiring, &error);
    }
    // Associations with an unspecified source were hashed with that address and usually lie in
    // another bucket. They are tried only when the exact source gave neither a usable association
    // nor a pending one.
    if (!best && !acquiring) {
        u32 hw = xfrm_dst_hash(net, daddr, &any_address, tmpl->reqid, encap_family);
        for (xfrm_state* x : hlist_entries_rcu(&bydst[hw], &xfrm_state::dst_link)) {
            if (candidate_for(x, tmpl, mark, if_id, daddr))
                weigh_candidate(x, fl, family, &best, &acquiring, &error);
        }
    }

    xfrm_state* x = best;
    if (!x && !error && !acquiring) {
        xfrm_state* x0;
        // The template demands one particular SPI. If it exists yet was not chosen above,
        // negotiating a duplicate would clash with it, so the lookup fails; x0 was needed only to
        // prove existence and its reference is dropped.
        if (tmpl->id.spi &&
            (x0 = __xfrm_state_lookup(net, mark, &tmpl->id.daddr, tmpl->id.spi, tmpl->id.proto, encap_family))) {
            xfrm_state_put(x0);
            error = -EEXIST;
            goto out;
        }
        // With no key manager to answer, a larval association would merely sit until its timer ran
        // out.
        if (!km_is_alive(net)) {
            error = -ESRCH;
            goto out;
        }
        x = xfrm_state_alloc(net);
        if (!x) {
            error = -ENOMEM;
            goto out;
        }
        init_tempstate(x, fl, tmpl, daddr, saddr, family);
        x->mark = pol->mark;
        x->if_id = if_id;
        // The key managers' acquire takes the template writable; none of them changes it.
        if (!km_query(x, const_cast<xfrm_template*>(tmpl), pol)) {
            // The key managers are asked before the lock is taken; it covers only the state change
            // and the linking.
            spin_lock_bh_guard g(&xs->state_lock);
            x->walk.state = XFRM_STATE_ACQ;
            // Under the lock the mask is current even when a resize ran since the scan.
            link_larval(net, x, xfrm_dst_hash(net, daddr, saddr, tmpl->reqid, encap_family));
        } else {
            // No key manager accepted the request. The association was never linked, so no table
            // entry needs undoing before the reference is dropped.
            x->walk.state = XFRM_STATE_DEAD;
            xfrm_state_put(x);
            x = nullptr;
            error = -ESRCH;
        }
    }
out:
    if (x) {
        // The scan held no reference, so the association may be on its way out by now and the hold
        // can fail. It has to happen before the RCU read section ends, which is what keeps the
        // memory valid.
        if (!xfrm_state_hold_rcu(x)) {
            *err = -EAGAIN;
            x = nullptr;
        }
    } else {
        *err = acquiring ? -EAGAIN : error;
    }
    rcu_read_unlock();
    // A resize during the scan may have moved entries between buckets, so even a found association
    // is given up and the caller told to retry. A larval association linked above stays in the
    // tables, where the next lookup can meet it.
    if (read_seqcount_retry(&xs->hash_generation, seq)) {
        *err = -EAGAIN;
        if (x) {
            xfrm_state_put(x);
            x = nullptr;
        }
    }
    return x;
}

// Looks for a larval association that has no SPI yet and matches all the given keys, and with
// `create` adds one if there is none. The result carries a reference for the caller; null means
// either not found or out of memory.
xfrm_state* __find_acq_core(net_namespace* net, const xfrm_mark* m, u16 family, u8 mode, u32 reqid, u32 if_id,
                            u8 proto, const xfrm_address* daddr, const xfrm_address* saddr, bool create)
{
    xfrm_netns_state* xs = &net->xfrm;
    u32 mark = m->v & m->m;
    u32 h = xfrm_dst_hash(net, daddr, saddr, reqid, family);
    for (xfrm_state* x : hlist_entries(&xs->by_dst[h], &xfrm_state::dst_link)) {
        if (x->props.reqid != reqid || x->props.mode != mode || x->props.family != family ||
            x->walk.state != XFRM_STATE_ACQ || x->id.spi != 0 || x->id.proto != proto ||
            (mark & x->mark.m) != x->mark.v || !xfrm_addr_equal(&x->id.daddr, daddr, family) ||
            !xfrm_addr_equal(&x->props.saddr, saddr, family))
            continue;
        xfrm_state_hold(x);
        return x;
    }
    if (!create)
        return nullptr;
    xfrm_state* x = xfrm_state_alloc(net);
    if (!x)
        return nullptr;
    if (family == AF_INET6) {
        x->selector.daddr = *daddr;
        x->selector.saddr = *saddr;
        x->selector.prefixlen_d = 128;
        x->selector.prefixlen_s = 128;
    } else {
        x->selector.daddr.a4 = daddr->a4;
        x->selector.saddr.a4 = saddr->a4;
        x->selector.prefixlen_d = 32;
        x->selector.prefixlen_s = 32;
    }
    x->id.daddr = *daddr;
    x->props.saddr = *saddr;
    // State and keys are all filled in before link_larval, because lockless lookups can see the
    // association as soon as it is linked.
    x->walk.state = XFRM_STATE_ACQ;
    x->id.proto = proto;
    x->props.family = family;
    x->props.mode = mode;
    x->props.reqid = reqid;
    x->if_id = if_id;
    x->mark = *m;
    // The reference from the allocation stays with the tables, so a second one is needed for the
    // return value.
    xfrm_state_hold(x);  // the caller's
    link_larval(net, x, h);
    return x;
}

// Search and creation happen under one hold of the lock, so two callers with the same keys cannot
// both add an association.
xfrm_state* xfrm_find_acq(net_namespace* net, const xfrm_mark* mark, u8 mode, u32 reqid, u32 if_id, u8 proto,
                          const xfrm_address* daddr, const xfrm_address* saddr, bool create, u16 family)
{
    spin_lock_bh_guard g(&net->xfrm.state_lock);
    return __find_acq_core(net, mark, family, mode, reqid, if_id, proto, daddr, saddr, create);
}

// No table is keyed by the acquire sequence number, so the whole destination table is walked,
// which makes the cost grow with its size. The mask is the last index: 7 means buckets 0 to 7. A
// match is returned with a reference.
xfrm_state* __xfrm_find_acq_byseq(net_namespace* net, u32 mark, u32 seq)
{
    xfrm_netns_state* xs = &net->xfrm;
    for (u32 i = 0; i <= xs->hash_mask; i++) {
        for (xfrm_state* x : hlist_entries(&xs->by_dst[i], &xfrm_state::dst_link)) {
            if (x->walk.acq_seq == seq && (mark & x->mark.m) == x->mark.v && x->walk.state == XFRM_STATE_ACQ) {
                xfrm_state_hold(x);
                return x;
            }
        }
    }
    return nullptr;
}

xfrm_state* xfrm_find_acq_byseq(net_namespace* net, u32 mark, u32 seq)
{
    spin_lock_bh_guard g(&net->xfrm.state_lock);
    return __xfrm_find_acq_byseq(net, mark, seq);
}

// Zero is skipped when the counter wraps, so after 0xffffffff comes 1 and callers never receive 0.
u32 xfrm_get_acqseq()
{
    u32 res;
    do
        res = u32(atomic_inc_return(&acqseq));
    while (!res);
    return res;
}

int xfrm_state_check_expire(xfrm_state* x)
{
    // The first use is stamped here, and the use-based time limits in the timer callback count
    // from it.
    if (!x->curlft.use_time)
        x->curlft.use_time = u64(ktime_get_real_seconds());
    // Reaching a limit counts as exceeding it. With soft 800 and hard 1000 bytes, the key managers
    // are told at 800, 900 passes silently because `dying` is set, and 1000 returns -EINVAL.
    if (x->curlft.bytes >= x->lifetime.hard_byte_limit || x->curlft.packets >= x->lifetime.hard_packet_limit) {
        x->walk.state = XFRM_STATE_EXPIRED;
        // Deletion is left to the timer callback, which fires at once, sees XFRM_STATE_EXPIRED and
        // goes straight to its hard-expiry path.
        hrtimer_start(&x->lifetime_timer, 0, HRTIMER_RELATIVE | HRTIMER_SOFT);
        return -EINVAL;
    }
    if (!x->walk.dying &&
        (x->curlft.bytes >= x->lifetime.soft_byte_limit || x->curlft.packets >= x->lifetime.soft_packet_limit)) {
        x->walk.dying = 1;
        km_state_expired(x, 0, 0);
    }
    return 0;
}

// Each run works out all deadlines afresh from the wall clock and keeps the nearest in `next`; a
// limit of zero is off. Hard expiry deletes the association, soft expiry only warns the key
// managers, and otherwise the timer is set again.
hrtimer_restart xfrm_state_lifetime_timer(hrtimer* t)
{
    xfrm_state* x = container_of(t, &xfrm_state::lifetime_timer);
    s64 now = ktime_get_real_seconds();
    s64 next = KTIME_MAX;
    bool warn = false;
    hrtimer_restart ret = HRTIMER_STOP;
    spin_lock_bh_guard g(&x->lock);
    const xfrm_lifetime_limits& lft = x->lifetime;
    // Already deleted, so there is nothing left to report or rearm.
    if (x->walk.state == XFRM_STATE_DEAD)
        return HRTIMER_STOP;
    if (x->walk.state == XFRM_STATE_EXPIRED)
        goto expired;
    if (lft.hard_add_expires_seconds) {
        s32 tmo = s32(lft.hard_add_expires_seconds + x->curlft.add_time - u64(now));
        if (tmo <= 0) {
            if (!(x->event_flags & XFRM_EVENT_SOFT_ARMED))
                goto expired;
            // The clock jumped past the hard limit while the soft one was armed: the soft
            // expiry comes now and the hard one as far after it as they were apart.
            x->curlft.add_time = u64(now - x->saved_soft_timeout - 1);
            // With hard 100 and a soft timeout saved as 80, a jump sets add_time to now - 81 and
            // leaves 20 seconds here. The soft check below then gets 80 - 81 = -1 and warns at
            // once, and the timer returns for the hard limit 20 seconds later.
            tmo = s32(lft.hard_add_expires_seconds - u64(s64(x->saved_soft_timeout)));
        }
        if (tmo < next)
            next = tmo;
    }
    if (lft.hard_use_expires_seconds) {
        // An association not yet used counts from now, so its full allowance remains: a limit of
        // 60 brings the timer back in 60 seconds to look again.
        u64 used = x->curlft.use_time ? x->curlft.use_time : u64(now);
        s32 tmo = s32(lft.hard_use_expires_seconds + used - u64(now));
        if (tmo <= 0)
            goto expired;
        if (tmo < next)
            next = tmo;
    }
    // Once dying, the soft limits are passed over, so the warning goes out a single time and only
    // the hard limits keep the timer running.
    if (!x->walk.dying) {
        if (lft.soft_add_expires_seconds) {
            s32 tmo = s32(lft.soft_add_expires_seconds + x->curlft.add_time - u64(now));
            if (tmo <= 0) {
                warn = true;
                x->event_flags &= ~XFRM_EVENT_SOFT_ARMED;
            } else if (tmo < next) {
                next = tmo;
                // Flag and saved timeout let the hard check above recognise a clock jump that
                // skipped the soft expiry; the flag is cleared once that expiry is due.
                x->event_flags |= XFRM_EVENT_SOFT_ARMED;
                x->saved_soft_timeout = tmo;
            }
        }
        if (lft.soft_use_expires_seconds) {
            u64 used = x->curlft.use_time ? x->curlft.use_time : u64(now);
            s32 tmo = s32(lft.soft_use_expires_seconds + used - u64(now));
            if (tmo <= 0)
                warn = true;
            else if (tmo < next)
                next = tmo;
        }
        x->walk.dying = warn;
        if (warn)
            km_state_expired(x, 0, 0);
    }
    // `next` keeps its starting value when no time limit is pending, and the timer then stops for
    // good instead of being rearmed.
    if (next != KTIME_MAX) {
        hrtimer_set_expires(t, ktime_add_ns(hrtimer_cb_get_time(t), u64(seconds_to_ktime(next))));
        ret = HRTIMER_REARM;
    }
    return ret;

expired:
    if (x->walk.state == XFRM_STATE_ACQ && !x->id.spi)
        x->walk.state = XFRM_STATE_EXPIRED;
    // Key managers hear of the hard expiry, marked by the 1, only if this call did the deletion; a
    // failed deletion is not reported.
    if (!__xfrm_state_delete(x))
        km_state_expired(x, 1, 0);
    return HRTIMER_STOP;
}

void xfrm_replay_timer_handler(wheel_timer* t)
{
    xfrm_state* x = from_timer(t, &xfrm_state::replay_timer);
    spin_lock_bh_guard g(&x->lock);
    // Replay state is reported only for a valid association that has replay operations; anything
    // else ends the timer quietly.
    if (x->walk.state != XFRM_STATE_VALID || !x->replay_ops)
        return;
    // With nobody listening the notification is not sent but remembered in the event flags as
    // deferred.
    if (xfrm_aevent_is_on(x->net))
        x->replay_ops->notify(x, XFRM_REPLAY_TIMEOUT);
    else
        x->event_flags |= XFRM_EVENT_DEFERRED;
}

}  // namespace varnu
