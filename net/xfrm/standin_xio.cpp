// STAND-IN for the policy database and bundles (xfrm_policy.h) and the association database
// and anti-replay (xfrm.h), until their code lands: the smallest forms IPsec input, output and
// the policy checks call. Policies live in one list, IPv4 flows only; associations in one list
// looked up by (destination, SPI, protocol, family, mark); one legacy replay table. Deleted when
// the real databases land.
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/xfrm.h>
#include <net/xfrm_io.h>
#include <net/xfrm_policy.h>
#include <varnu/errno.h>
#include <varnu/slab.h>
#include <varnu/socket.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>

namespace varnu {

namespace {

// Keeps the policies and associations of every namespace on two global circular lists, so a lookup
// walks from the head, compares the namespace too and takes the first match. An object starts with
// one reference for its creator; insertion adds one for the list, deletion drops it, and a
// successful lookup hands one to the caller to put. xfrm_init_replay must run on an association
// before its replay_ops can be called.
list_head standin_policies = {&standin_policies, &standin_policies};
list_head standin_states = {&standin_states, &standin_states};

// Compares the top len bits of two network-order addresses, in host order so that the prefix is
// the high end of the word: len 24 gives ~(~0u >> 24) = 0xffffff00.
bool prefix_match(u32 a, u32 b, unsigned len)
{
    if (!len)
        return true;
    u32 mask = len >= 32 ? ~0u : ~(~0u >> len);
    return (be32_to_cpu(a) & mask) == (be32_to_cpu(b) & mask);
}

// Bit d of the bitmap stands for sequence number replay.seq - d. With replay.seq 100 and a window
// of 32, number 69 (d = 31) passes if its bit is clear, while 68 (d = 32) is too old. Nothing is
// written, so the same function serves as check and recheck.
int legacy_check(xfrm_state* x, skbuff*, u32 seq)
{
    unsigned w = x->props.replay_window;
    seq = be32_to_cpu(seq);
    if (!w)
        return 0;
    if (!seq)
        return -EINVAL;
    // A number above the highest seen cannot be a repeat; returning here also keeps the
    // subtraction below from wrapping.
    if (seq > x->replay.seq)
        return 0;
    u32 d = x->replay.seq - seq;
    if (d >= w || (x->replay.bitmap & (1u << d)))
        return -EINVAL;
    return 0;
}

// Records a number that legacy_check has accepted: the else branch shifts by the distance without
// testing it against the window.
void legacy_advance(xfrm_state* x, u32 seq)
{
    unsigned w = x->props.replay_window;
    seq = be32_to_cpu(seq);
    if (!w)
        return;
    if (seq > x->replay.seq) {
        u32 d = seq - x->replay.seq;
        // Going from 100 to 103 shifts by 3, so 100 moves to bit 3 and 103 takes bit 0; a jump of
        // a full window or more forgets the older numbers.
        x->replay.bitmap = d < w ? (x->replay.bitmap << d) | 1 : 1;
        x->replay.seq = seq;
    } else {
        x->replay.bitmap |= 1u << (x->replay.seq - seq);
    }
}

void legacy_notify(xfrm_state*, int) {}

int legacy_overflow(xfrm_state* x, skbuff*)
{
    if (!x->type || !(x->type->flags & XFRM_TYPE_REPLAY_PROT))
        return 0;
    if (++x->replay.oseq == 0) {
        // Stepping back from 0 to 0xffffffff makes the next call overflow again, so numbering does
        // not restart.
        x->replay.oseq--;
        return -EOVERFLOW;
    }
    return 0;
}

const xfrm_replay_ops standin_replay = {
    .advance = legacy_advance,
    .check = legacy_check,
    .recheck = legacy_check,
    .notify = legacy_notify,
    .overflow = legacy_overflow,
};

}  // namespace

// ---- policies ----

xfrm_policy* xfrm_policy_alloc(net_namespace* net, gfp_t gfp)
{
    auto* p = static_cast<xfrm_policy*>(kzalloc(sizeof(xfrm_policy), gfp));
    if (p) {
        p->net = net;
        atomic_set(&p->refcnt, 1);
        list_init(&p->walk.all);
    }
    return p;
}

void xfrm_policy_destroy(xfrm_policy* p)
{
    kfree(p);
}

int xfrm_policy_insert(int dir, xfrm_policy* policy, bool)
{
    // policy_flow_lookup compares its direction with this index. Policies are appended, so of two
    // that match a flow the one inserted first wins.
    policy->index = u32(dir);
    xfrm_pol_hold(policy);
    list_push_back(&policy->walk.all, &standin_policies);
    policy->net->xfrm.policy_count[dir]++;
    return 0;
}

// dir must be the one given at insertion, or the wrong counter falls. The put comes last because
// it may free the policy.
int xfrm_policy_delete(xfrm_policy* pol, int dir)
{
    list_unlink(&pol->walk.all);
    pol->net->xfrm.policy_count[dir]--;
    xfrm_pol_put(pol);
    return 0;
}

bool policy_selector_match(const xfrm_selector* sel, const xfrm_flow* fl, u16 family)
{
    if (family != AF_INET || (sel->family != AF_UNSPEC && sel->family != AF_INET))
        return false;
    return prefix_match(sel->daddr.a4, fl->v4.daddr, sel->prefixlen_d) &&
           prefix_match(sel->saddr.a4, fl->v4.saddr, sel->prefixlen_s) &&
           (!sel->proto || sel->proto == fl->v4.protocol);
}

xfrm_policy* policy_flow_lookup(net_namespace* net, u8, const xfrm_flow* fl, u16 family, u8 dir, u32 if_id)
{
    for (list_head* pos = standin_policies.next; pos != &standin_policies; pos = pos->next) {
        xfrm_policy* p = container_of(container_of(pos, &xfrm_policy_walk_entry::all), &xfrm_policy::walk);
        if (p->net == net && p->index == dir && p->if_id == if_id && policy_selector_match(&p->selector, fl, family)) {
            xfrm_pol_hold(p);
            return p;
        }
    }
    return nullptr;
}

xfrm_policy* policy_sk_lookup(const sock*, int, const xfrm_flow*, u16, u32)
{
    return nullptr;
}

int sk_policy_set(sock* sk, int dir, xfrm_policy* pol)
{
    auto* old = static_cast<xfrm_policy*>(sk->sk_policy[dir]);
    // Holding the new policy before putting the old one keeps it alive when both are the same. A
    // null pol clears the slot.
    if (pol)
        xfrm_pol_hold(pol);
    sk->sk_policy[dir] = pol;
    if (old)
        xfrm_pol_put(old);
    return 0;
}

const xfrm_if_cb* xfrm_if_get_cb()
{
    return nullptr;
}

int __xfrm_decode_session(skbuff* skb, xfrm_flow* fl, u16 family, bool reverse)
{
    if (family != AF_INET)
        return -EAFNOSUPPORT;
    const ipv4_hdr* iph = ip_hdr(skb);
    memset(fl, 0, sizeof(*fl));
    fl->v4.protocol = iph->protocol;
    fl->v4.saddr = reverse ? iph->daddr : iph->saddr;
    fl->v4.daddr = reverse ? iph->saddr : iph->daddr;
    return 0;
}

dst* xfrm_lookup(net_namespace*, dst* dst_orig, const xfrm_flow*, const sock*, int)
{
    return dst_orig;
}

// ---- associations ----

int xfrm_state_init(net_namespace*)
{
    return 0;
}

void xfrm_flush_gc() {}

xfrm_state* xfrm_state_alloc(net_namespace* net)
{
    auto* x = static_cast<xfrm_state*>(kzalloc(sizeof(xfrm_state), GFP_ATOMIC));
    if (!x)
        return nullptr;
    x->net = net;
    refcount_set(&x->refcount, 1);
    spin_lock_init(&x->lock);
    list_init(&x->walk.list);
    // In zeroed memory the limits would be 0, and xfrm_state_check_expire would fail at once
    // because 0 >= 0.
    x->lifetime.soft_byte_limit = x->lifetime.hard_byte_limit = XFRM_INF;
    x->lifetime.soft_packet_limit = x->lifetime.hard_packet_limit = XFRM_INF;
    return x;
}

void xfrm_state_put(xfrm_state* x)
{
    if (refcount_dec_and_test(&x->refcount)) {
        if (x->type && x->type->destructor)
            x->type->destructor(x);
        kfree(x);
    }
}

int xfrm_state_add(xfrm_state* x)
{
    xfrm_state_hold(x);
    list_push_back(&x->walk.list, &standin_states);
    return 0;
}

int xfrm_state_delete(xfrm_state* x)
{
    x->walk.state = XFRM_STATE_DEAD;
    list_unlink(&x->walk.list);
    list_init(&x->walk.list);
    xfrm_state_put(x);
    return 0;
}

xfrm_state* xfrm_state_lookup(net_namespace* net, u32 mark, const xfrm_address* daddr, u32 spi, u8 proto, u16 family)
{
    for (list_head* pos = standin_states.next; pos != &standin_states; pos = pos->next) {
        xfrm_state* x = container_of(container_of(pos, &xfrm_state_walk::list), &xfrm_state::walk);
        if (x->net == net && x->id.spi == spi && x->id.proto == proto && x->props.family == family &&
            xfrm_mark_match(&x->mark, mark) &&
            (family == AF_INET6 ? !memcmp(x->id.daddr.bytes, daddr->bytes, 16) : x->id.daddr.a4 == daddr->a4)) {
            xfrm_state_hold(x);
            return x;
        }
    }
    return nullptr;
}

int xfrm_state_check_expire(xfrm_state* x)
{
    if (!x->curlft.use_time)
        x->curlft.use_time = u64(ktime_get_real_seconds());
    // Reaching a limit is enough: with a hard packet limit of 10, the check fails once the count
    // is 10.
    if (x->curlft.bytes >= x->lifetime.hard_byte_limit || x->curlft.packets >= x->lifetime.hard_packet_limit) {
        x->walk.state = XFRM_STATE_EXPIRED;
        return -EINVAL;
    }
    if (!x->walk.dying &&
        (x->curlft.bytes >= x->lifetime.soft_byte_limit || x->curlft.packets >= x->lifetime.soft_packet_limit)) {
        // Set before the notice so that the soft limit is reported once; the association stays
        // usable and the call still returns 0.
        x->walk.dying = 1;
        km_state_expired(x, 0, 0);
    }
    return 0;
}

int xfrm_init_replay(xfrm_state* x)
{
    // legacy_check shifts a 32-bit 1 by up to window - 1, so a wider window would shift out of
    // range.
    if (x->props.replay_window > 32)
        return -EINVAL;
    x->replay_ops = &standin_replay;
    return 0;
}

u32 xfrm_replay_seqhi(xfrm_state*, u32)
{
    return 0;
}

}  // namespace varnu
