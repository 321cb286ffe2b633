// The IPsec policy database of a namespace: exact tables for host-to-host selectors, bins and
// prefix trees for the rest (xfrm_policy_bins.cpp), the index table, the policy list that
// walkers share, lifetimes, socket policies, and the family-record registry.
//
// Invariants: every linked policy of a main direction sits on the policy list, in the index
// table, and either in one exact chain or in one bin list plus its direction's non-exact
// list; chains and bin lists are in ascending priority with equal priorities in insertion
// order. Writers hold the namespace's policy lock with bottom halves disabled; packet-path
// readers walk chains under RCU and retry while `policy_table_generation` moves.
#include "xfrm_policy_internal.h"

#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/jhash.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/mutex.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>
#include <net/ip6_fib.h>
#include <net/route.h>
#include <net/xfrm_io.h>

namespace varnu {

// Odd while a writer moves policies between tables, even otherwise. Lookups sample it before
// choosing a chain and compare it again after the walk. It is shared by all namespaces, so a
// rebuild in one also makes lookups in the others retry.
seqcount_t policy_table_generation;

namespace {

// Advances in steps of 8, which leaves the low three bits of an index free for the direction.
u32 policy_index_generator;
// Serialises the growth and rebuild work items. Both replace or refill the exact tables, and
// growth reads a table's size before it takes the policy lock.
DEFINE_MUTEX(policy_resize_mutex);

constexpr u8 PROTO_ICMP = 1;
constexpr u8 PROTO_TCP = 6;
constexpr u8 PROTO_UDP = 17;
constexpr u8 PROTO_GRE = 47;
constexpr u8 PROTO_ICMPV6 = 58;
constexpr u8 PROTO_SCTP = 132;
constexpr u8 PROTO_MH = 135;
constexpr u8 PROTO_UDPLITE = 136;

// The longest delay the lifetime timer is armed with. A deadline at or beyond POLICY_SECONDS_MAX
// uses this value instead of a multiplication by HZ. The handler then fires early, finds nothing
// due and arms itself again.
constexpr unsigned long POLICY_TIMER_MAX = 2147483646;  // ticks
constexpr u64 POLICY_SECONDS_MAX = 8589934;

xfrm_policy* policy_of_walk(list_head* link)
{
    return container_of(container_of(link, &xfrm_policy_walk_entry::all), &xfrm_policy::walk);
}

// ---- hashing ----

// The 2-word Jenkins hash with an initial value of 0.
inline u32 hash_2words(u32 a, u32 b)
{
    u32 c = 0;
    a += JHASH_INITVAL + (2 << 2);
    b += JHASH_INITVAL + (2 << 2);
    c += JHASH_INITVAL + (2 << 2);
    jhash_detail::final(a, b, c);
    return c;
}

// Network-order mask of the top b bits of an IPv4 address (all of them from 32 on), with one
// select rather than branches: every packet's lookup takes two or more.
inline u32 mask4(unsigned b)
{
    // With b = 24, ~0u >> 24 is 0xff and its complement 0xffffff00; b = 0 gives an empty mask. The
    // test for 32 is needed because shifting a 32-bit value by 32 is undefined.
    return b >= 32 ? ~0u : cpu_to_be32(~(~0u >> b));
}

u32 addr6_part_hash(const xfrm_address* a, unsigned bits)
{
    if (bits > 128)
        bits = 128;
    // Whole words go through jhash2 and the leftover bits become its initial value. For 72 bits, w
    // = 2 and r = 8: two words plus the top byte of the third. The clamp above keeps w at 4 or
    // less, and at 128 r is 0, so a6[4] is never read.
    unsigned w = bits >> 5, r = bits & 31;
    u32 init = 0;
    if (r)
        init = a->a6[w] & mask4(r);
    return jhash2(a->a6, w, init);
}

inline u32 addr4_hash(u32 d, u32 s, unsigned dbits, unsigned sbits, u32 hmask)
{
    u32 h = hash_2words(d & mask4(dbits), s & mask4(sbits));
    // The mask keeps only low bits, so the upper half is folded in first. The size of the table
    // plays no part until that mask, which is what lets a table double and split each chain
    // cleanly in two.
    h ^= h >> 16;
    return h & hmask;
}

inline u32 addr_hash(const xfrm_address* d, const xfrm_address* s, u16 family, unsigned dbits, unsigned sbits,
                     u32 hmask)
{
    if (family == AF_INET_FAMILY)
        return addr4_hash(d->a4, s->a4, dbits, sbits, hmask);
    // A family other than IPv4 and IPv6 hashes to bucket 0.
    u32 h = family == AF_INET6_FAMILY ? addr6_part_hash(d, dbits) ^ addr6_part_hash(s, sbits) : 0;
    h ^= h >> 16;
    return h & hmask;
}

inline void table_bits(const policy_dst_table* t, u16 family, u8* d, u8* s)
{
    if (family == AF_INET_FAMILY) {
        *d = t->dbits4;
        *s = t->sbits4;
    } else {
        *d = t->dbits6;
        *s = t->sbits6;
    }
}

// The exact chain of a selector, or null when its prefixes are below the direction's bits.
hlist_head* policy_exact_bucket(net_namespace* net, const xfrm_selector* sel, u16 family, u8 dir)
{
    // The direction indexes the per-direction tables directly, so it must be below
    // XFRM_POLICY_MAX; socket directions have no exact table.
    const policy_dst_table* t = &net->xfrm.policy_bydst[dir];
    u8 d, s;
    table_bits(t, family, &d, &s);
    // Both prefixes must be at least as long as the hashed bits, otherwise flows the selector
    // covers would hash to different buckets. With 24 destination bits a /28 selector is hashed on
    // its top 24 bits, and each flow inside it yields the same 24; a /16 selector gets null and
    // goes to the bins.
    if (sel->prefixlen_d < d || sel->prefixlen_s < s)
        return nullptr;
    return &t->table[addr_hash(&sel->daddr, &sel->saddr, family, d, s, t->hmask)];
}

// Folds the next byte into the low bits, whose last three are only the direction. Index 264
// (0x108) in a table of 8 gives (0x108 ^ 0x1) & 7 = 1.
inline u32 idx_hash(u32 index, u32 hmask) { return (index ^ (index >> 8)) & hmask; }

// ---- flows ----

inline u8 flow_proto(const xfrm_flow* fl, u16 family)
{
    return family == AF_INET_FAMILY ? fl->v4.protocol : fl->v6.protocol;
}

// The ports a selector compares, by protocol: ICMP types and codes, the mobility type and
// the halves of a GRE key are carried in the port fields by the flow decoding.
inline void flow_ports(const xfrm_flow* fl, u16 family, u16* sport, u16* dport)
{
    u16 s = family == AF_INET_FAMILY ? fl->v4.sport : fl->v6.sport;
    u16 d = family == AF_INET_FAMILY ? fl->v4.dport : fl->v6.dport;
    switch (flow_proto(fl, family)) {
    case PROTO_TCP:
    case PROTO_UDP:
    case PROTO_UDPLITE:
    case PROTO_SCTP:
    case PROTO_ICMP:
    case PROTO_ICMPV6:
    case PROTO_GRE:
        *sport = s;
        *dport = d;
        return;
    case PROTO_MH:
        *sport = s;
        *dport = 0;
        return;
    // Protocols without ports compare as port 0, so a selector that asks for a nonzero port under
    // its mask does not match them.
    default:
        *sport = 0;
        *dport = 0;
    }
}

inline bool addr4_match(u32 a, u32 b, unsigned prefix)
{
    // A prefix of 0 gives an empty mask and matches any address.
    return ((a ^ b) & mask4(prefix)) == 0;
}

bool addr6_match(const xfrm_address* a, const xfrm_address* b, unsigned prefix)
{
    if (prefix > 128)
        prefix = 128;
    unsigned w = prefix >> 5, r = prefix & 31;
    if (w && memcmp(a->a6, b->a6, w * 4) != 0)
        return false;
    // When r is 0 the whole words have decided the match. The test also keeps a 128-bit prefix
    // from reading a fifth word.
    return r == 0 || ((a->a6[w] ^ b->a6[w]) & mask4(r)) == 0;
}

}  // namespace

bool policy_selector_match(const xfrm_selector* sel, const xfrm_flow* fl, u16 family)
{
    u16 sport, dport;
    flow_ports(fl, family, &sport, &dport);
    // A port mask of 0 accepts any port. Bits are compared only where the mask has them set.
    if (((sport ^ sel->sport) & sel->sport_mask) || ((dport ^ sel->dport) & sel->dport_mask))
        return false;
    if (family == AF_INET_FAMILY) {
        const ipv4_flow* f = &fl->v4;
        // A selector protocol or interface index of 0 is a wildcard.
        return addr4_match(f->daddr, sel->daddr.a4, sel->prefixlen_d) &&
               addr4_match(f->saddr, sel->saddr.a4, sel->prefixlen_s) &&
               (sel->proto == f->protocol || !sel->proto) && (sel->ifindex == f->oif || !sel->ifindex);
    }
    if (family == AF_INET6_FAMILY) {
        const ipv6_flow* f = &fl->v6;
        return addr6_match(reinterpret_cast<const xfrm_address*>(f->daddr), &sel->daddr, sel->prefixlen_d) &&
               addr6_match(reinterpret_cast<const xfrm_address*>(f->saddr), &sel->saddr, sel->prefixlen_s) &&
               (sel->proto == f->protocol || !sel->proto) && (sel->ifindex == f->oif || !sel->ifindex);
    }
    return false;
}

bool policy_match(const xfrm_policy* pol, const xfrm_flow* fl, u8 type, u16 family, u32 if_id)
{
    u32 mark = family == AF_INET_FAMILY ? fl->v4.mark : fl->v6.mark;
    // The flow's mark is masked but the policy's value is not, so a value with bits outside its
    // own mask can never match.
    return pol->family == family && pol->if_id == if_id && (mark & pol->mark.m) == pol->mark.v &&
           pol->type == type && policy_selector_match(&pol->selector, fl, family);
}

bool policy_same_key(const xfrm_policy* a, const xfrm_policy* b)
{
    // Priority and direction are not part of the key. A policy with the same key and another
    // priority therefore replaces the old one, and the caller picks the chain of the right
    // direction. Selectors are compared as raw bytes, so fields that matching ignores still count
    // here.
    return a->type == b->type && a->if_id == b->if_id && memcmp(&a->selector, &b->selector, sizeof(a->selector)) == 0 &&
           a->mark.v == b->mark.v && a->mark.m == b->mark.m;
}

// Links the policy into an ascending chain, behind those of equal priority, and returns the policy
// with the same key, if there is one. That policy stays linked: the caller has to unlink and kill
// it. With `excl` a duplicate gives -EEXIST before anything has changed. The caller holds the
// policy lock.
xfrm_policy* policy_list_insert(hlist_head* chain, xfrm_policy* policy, bool excl, hlist_link xfrm_policy::* link)
{
    hlist_link* newpos = nullptr;
    xfrm_policy* delpol = nullptr;
    for (xfrm_policy* pol : hlist_entries(chain, link)) {
        bool same = policy_same_key(pol, policy);
        if (!delpol && same) {
            if (excl)
                return ERR_PTR<xfrm_policy>(-EEXIST);
            delpol = pol;
            // The new policy belongs further down than the one it replaces, so the search for its
            // position goes on. Replacing the first 20 in 10, 20, 20, 30 by a 25 passes the second
            // 20, stops at 30 and links between them. Otherwise the position is already known and
            // the loop ends below.
            if (policy->priority > pol->priority)
                continue;
        } else {
            WARN_ON_ONCE(same);  // a second policy with the same key
            if (policy->priority >= pol->priority) {
                newpos = &(pol->*link);
                continue;
            }
        }
        // Without a duplicate so far the loop runs on past the insertion point, since a policy
        // with the same key may sit at a higher priority value. `newpos` stays put meanwhile,
        // because the chain is ascending.
        if (delpol)
            break;
    }
    // A null position means that every policy passed over was of higher priority value or is the
    // one being replaced, so the new one goes to the head.
    if (newpos)
        hlist_insert_after_rcu(&(policy->*link), newpos);
    else
        hlist_push_front_rcu(&(policy->*link), chain);
    return delpol;
}

xfrm_policy* policy_chain_insert(hlist_head* chain, xfrm_policy* policy, bool excl)
{
    return policy_list_insert(chain, policy, excl, &xfrm_policy::bydst);
}

namespace {

// ---- allocation, kill, destroy ----

void policy_lifetime_timer(wheel_timer* t);
void policy_queue_timer(wheel_timer* t);

void policy_free_rcu(rcu_head* head)
{
    kfree(container_of(head, &xfrm_policy::rcu));
}

// Unlinks a policy from the tables and the policy list; false when it was not linked.
bool policy_unlink(xfrm_policy* pol, int dir)
{
    net_namespace* net = pol->net;
    // Membership of the policy list decides who removes a policy. Of two competing callers only
    // one gets true; it takes over the list's reference and must pass the policy to policy_kill.
    // The caller holds the policy lock.
    if (list_empty(&pol->walk.all))
        return false;
    // Socket policies are on the policy list only, so there are no table links to undo for them.
    if (!hlist_unlinked(&pol->bydst)) {
        hlist_unlink_init_rcu(&pol->bydst);
        hlist_unlink_init_rcu(&pol->bydst_inexact_list);
        hlist_unlink_init(&pol->byidx);
    }
    list_unlink_init(&pol->walk.all);
    net->xfrm.policy_count[dir]--;
    return true;
}

inline u64 now_seconds() { return u64(ktime_get_real_seconds()); }

// Makes cached routes of the family stale, so that traffic is looked up again and meets the new
// policy. Insertion calls this; removal relies on the policy's own `genid`, raised in policy_kill.
void policy_bump_route_generation(net_namespace* net, u16 family)
{
    if (family == AF_INET_FAMILY)
        atomic_inc(&net->ipv4.route_generation);
    else if (family == AF_INET6_FAMILY && __fib6_flush_trees)
        __fib6_flush_trees(net);  // a new serial number alone leaves the nodes' stamps, which routes check
}

// Moves the pending packets of a replaced policy to the one replacing it and has them
// looked up again at once.
void policy_queue_handover(xfrm_policy* old, xfrm_policy* pol)
{
    xfrm_pols_hold_queue* pq = &old->polq;
    if (skb_list_empty(&pq->hold_queue))
        return;
    // The packets travel over a local list so that the locks of the two policies are never held
    // together.
    skb_list list;
    skb_list_init(&list);
    {
        spin_lock_bh_guard g(&old->lock);
        skb_queue_splice_tail_init(&pq->hold_queue, &list);
        // An armed timer owns a reference to its policy. Whoever deletes it while pending must
        // drop that reference, since the handler will not run to do so.
        if (del_timer(&pq->hold_timer))
            xfrm_pol_put(old);
    }
    pq = &pol->polq;
    spin_lock_bh_guard g(&pol->lock);
    skb_queue_splice_tail_init(&list, &pq->hold_queue);
    pq->timeout = XFRM_QUEUE_TMO_MIN;
    // Expiry at the current tick makes the queue run at once. mod_timer returns 0 when the timer
    // was idle, and only then is a new reference due; a timer already pending has one.
    if (!mod_timer(&pq->hold_timer, jiffies))
        xfrm_pol_hold(pol);
}

// Picks an index not present in the namespace's index table. With the generator at 16 and
// direction 1 the result is 17, and the next candidate starts from 24. The caller holds the policy
// lock, which keeps the index table still during the search.
u32 policy_index_generate(net_namespace* net, int dir, u32 requested)
{
    for (;;) {
        u32 idx;
        if (requested) {
            idx = requested;
            // A requested index is tried once. If it is taken, the next turn falls back to the
            // generator instead of failing.
            requested = 0;
        } else {
            idx = (policy_index_generator | u32(dir));
            policy_index_generator += 8;
        }
        // Index 0 means "none requested" on entry, so it is not handed out. It can arise only for
        // direction 0, and 8 keeps that direction in the low bits.
        if (idx == 0)
            idx = 8;
        bool taken = false;
        for (xfrm_policy* p :
             hlist_entries(&net->xfrm.policy_byidx[idx_hash(idx, net->xfrm.policy_idx_hmask)], &xfrm_policy::byidx)) {
            if (p->index == idx) {
                taken = true;
                break;
            }
        }
        if (!taken)
            return idx;
    }
}

}  // namespace

// Returns a zeroed policy with one reference, which belongs to the caller. The links are
// initialised so that policy_unlink can tell a policy that was never inserted, and the timers are
// set up but not armed. Returns null when memory runs out.
xfrm_policy* xfrm_policy_alloc(net_namespace* net, gfp_t gfp)
{
    auto* p = static_cast<xfrm_policy*>(kzalloc(sizeof(xfrm_policy), gfp));
    if (!p)
        return nullptr;
    p->net = net;
    list_init(&p->walk.all);
    hlist_link_init(&p->bydst);
    hlist_link_init(&p->byidx);
    hlist_link_init(&p->bydst_inexact_list);
    spin_lock_init(&p->lock);
    atomic_set(&p->refcnt, 1);
    skb_list_init(&p->polq.hold_queue);
    timer_setup(&p->timer, policy_lifetime_timer, 0);
    timer_setup(&p->polq.hold_timer, policy_queue_timer, 0);
    return p;
}

void xfrm_policy_destroy(xfrm_policy* p)
{
    // Destruction is the last step: policy_kill must have marked the policy dead and its timers
    // must be idle. A timer left pending would fire on freed memory.
    BUG_ON(!p->walk.dead);
    BUG_ON(timer_pending(&p->timer) || timer_pending(&p->polq.hold_timer));
    // Lookups walk the chains under RCU and may still be standing on this policy, so the memory
    // goes only after a grace period.
    call_rcu(&p->rcu, policy_free_rcu);
}

// Ends a policy that has already been unlinked and drops the reference the policy list held. The
// caller must not hold the policy's own lock. Holders of other references may still use the memory
// but see it marked dead.
void policy_kill(xfrm_policy* pol)
{
    {
        spin_lock_bh_guard g(&pol->lock);
        // Set before the timers are deleted. The lifetime handler tests this flag and re-arms
        // itself under the same lock, so once the flag is set it cannot arm the timer again.
        pol->walk.dead = 1;
    }
    atomic_inc(&pol->genid);
    if (del_timer(&pol->polq.hold_timer))
        xfrm_pol_put(pol);
    skb_queue_purge(&pol->polq.hold_queue);
    if (del_timer(&pol->timer))
        xfrm_pol_put(pol);
    xfrm_pol_put(pol);
}

// Links a policy of a main direction, replacing one with the same key unless `excl` is set. The
// tables take their own reference, so the caller keeps the one it came with. On an error the
// policy has not been linked and no count has changed.
int xfrm_policy_insert(int dir, xfrm_policy* policy, bool excl)
{
    net_namespace* net = policy->net;
    xfrm_policy* delpol;
    bool resize = false;
    {
        policy_lock_guard g(&net->xfrm.policy_lock);
        hlist_head* chain = policy_exact_bucket(net, &policy->selector, policy->family, u8(dir));
        // The chain exists only when both prefixes reach the hashed bits; all other selectors go
        // to the bins. Either way the result is the replaced policy, null or an error pointer.
        delpol = chain ? policy_chain_insert(chain, policy, excl) : policy_bin_insert(policy, u8(dir), excl);
        if (IS_ERR(delpol))
            return int(PTR_ERR(delpol));
        list_push_front(&policy->walk.all, &net->xfrm.policy_all);
        net->xfrm.policy_count[dir]++;
        // The policy list's reference, dropped by policy_kill.
        xfrm_pol_hold(policy);
        policy_bump_route_generation(net, policy->family);
        if (delpol) {
            policy_queue_handover(delpol, policy);
            policy_unlink(delpol, dir);
            // A replacement inherits the index, so an id that user space already knows stays valid
            // and the index requested by the caller is ignored. The old policy was unlinked just
            // before, so the index table never holds the number twice.
            policy->index = delpol->index;
        } else {
            policy->index = policy_index_generate(net, dir, policy->index);
        }
        hlist_push_front(&policy->byidx,
                         &net->xfrm.policy_byidx[idx_hash(policy->index, net->xfrm.policy_idx_hmask)]);
        policy->curlft.add_time = now_seconds();
        policy->curlft.use_time = 0;
        // The first run comes after one second and works out the real deadline from the lifetimes.
        // The armed timer needs its own reference.
        if (!mod_timer(&policy->timer, jiffies + HZ))
            xfrm_pol_hold(policy);
        const policy_dst_table* t = &net->xfrm.policy_bydst[dir];
        // Grows once there are as many policies as buckets: with 8 buckets, hmask is 7 and the
        // eighth policy triggers it. The count includes policies kept in bins.
        resize = t->hmask + 1 < policy_table_max_buckets && net->xfrm.policy_count[dir] > t->hmask;
    }
    // Killing and scheduling are done after the policy lock is released. A replacement leaves the
    // count as it was, so growth can wait for a later insertion.
    if (delpol)
        policy_kill(delpol);
    else if (resize)
        schedule_work(&net->xfrm.policy_hash_work);
    return 0;
}

namespace {

bool policy_chain_find_exact(xfrm_policy* pol, u8 type, const xfrm_mark* mark, u32 if_id, const xfrm_selector* sel)
{
    return pol->type == type && pol->if_id == if_id && pol->mark.v == mark->v && pol->mark.m == mark->m &&
           memcmp(sel, &pol->selector, sizeof(*sel)) == 0;
}

}  // namespace

// Finds a policy by its exact key, not by what it would match. A policy found comes back with a
// reference for the caller, also when `del` has removed it. Null with `*err` at 0 means there is
// none.
xfrm_policy* xfrm_policy_bysel_ctx(net_namespace* net, const xfrm_mark* mark, u32 if_id, u8 type, int dir,
                                   const xfrm_selector* sel, const void* ctx, bool del, int* err)
{
    *err = 0;
    xfrm_policy* ret = nullptr;
    xfrm_policy_bin* bin = nullptr;
    {
        policy_lock_guard g(&net->xfrm.policy_lock);
        hlist_head* chain = policy_exact_bucket(net, sel, sel->family, u8(dir));
        if (chain) {
            for (xfrm_policy* pol : hlist_entries(chain, &xfrm_policy::bydst)) {
                if (policy_chain_find_exact(pol, type, mark, if_id, sel)) {
                    ret = pol;
                    break;
                }
            }
        } else {
            bin = policy_bin_lookup(net, type, sel->family, u8(dir), if_id);
            policy_candidates cand;
            if (bin && policy_bin_candidates(&cand, bin, &sel->saddr, &sel->daddr)) {
                for (hlist_head* list : cand.res) {
                    if (!list)
                        continue;
                    for (xfrm_policy* pol : hlist_entries(list, &xfrm_policy::bydst)) {
                        if (policy_chain_find_exact(pol, type, mark, if_id, sel)) {
                            // The key may appear in more than one candidate list, so each list
                            // offers its first hit and the lowest `pos` wins.
                            if (!ret || pol->pos < ret->pos)
                                ret = pol;
                            break;
                        }
                    }
                }
            }
        }
        if (!ret)
            return nullptr;
        xfrm_pol_hold(ret);
        if (del) {
            policy_unlink(ret, dir);
            if (bin)
                policy_bin_prune(bin, bin_teardown::no);
        }
    }
    if (del)
        policy_kill(ret);
    return ret;
}

xfrm_policy* xfrm_policy_byid(net_namespace* net, const xfrm_mark* mark, u32 if_id, u8 type, int dir, u32 id,
                              bool del, int* err)
{
    // The low three bits of an id are its direction: id 17 belongs to direction 1 and is refused
    // for any other.
    if ((id & 7) != u32(dir)) {
        *err = -ENOENT;
        return nullptr;
    }
    *err = 0;
    xfrm_policy* ret = nullptr;
    {
        policy_lock_guard g(&net->xfrm.policy_lock);
        for (xfrm_policy* pol :
             hlist_entries(&net->xfrm.policy_byidx[idx_hash(id, net->xfrm.policy_idx_hmask)], &xfrm_policy::byidx)) {
            if (pol->type == type && pol->index == id && pol->if_id == if_id && pol->mark.v == mark->v &&
                pol->mark.m == mark->m) {
                ret = pol;
                break;
            }
        }
        if (!ret)
            return nullptr;
        // Taken before policy_kill drops the list's reference, so the returned policy stays valid
        // for the caller after deletion.
        xfrm_pol_hold(ret);
        if (del)
            policy_unlink(ret, dir);
    }
    if (del)
        policy_kill(ret);
    return ret;
}

// Returns -ENOENT when another path unlinked the policy first. The lifetime timer depends on this
// to report a hard expiry only when it did the removal itself. The caller's reference is left
// alone.
int xfrm_policy_delete(xfrm_policy* pol, int dir)
{
    net_namespace* net = pol->net;
    bool unlinked;
    {
        policy_lock_guard g(&net->xfrm.policy_lock);
        unlinked = policy_unlink(pol, dir);
    }
    if (!unlinked)
        return -ENOENT;
    policy_kill(pol);
    return 0;
}

// Removes the policies of one type in the main directions; socket policies are passed over.
// Returns -ESRCH when there was nothing to remove.
int xfrm_policy_flush(net_namespace* net, u8 type, bool task_valid)
{
    int count = 0;
    xfrm_netns_state* x = &net->xfrm;
    xfrm_pol_lock(&x->policy_lock);
again:
    for (list_head* l = x->policy_all.next; l != &x->policy_all; l = l->next) {
        xfrm_policy* pol = policy_of_walk(l);
        int dir = int(pol->index & 7);
        if (pol->walk.dead || dir >= int(XFRM_POLICY_MAX) || pol->type != type)
            continue;
        policy_unlink(pol, dir);
        xfrm_pol_unlock(&x->policy_lock);
        policy_kill(pol);
        count++;
        xfrm_pol_lock(&x->policy_lock);
        // The lock was released for policy_kill, so the neighbours of the removed entry may have
        // changed or gone. The walk starts again from the head, and since each round unlinks one
        // policy it makes progress.
        goto again;
    }
    // Bins are pruned once at the end, under the lock, rather than after each policy.
    if (count)
        policy_bins_prune_all(net);
    xfrm_pol_unlock(&x->policy_lock);
    return count ? 0 : -ESRCH;
}

void xfrm_policy_walk_init(xfrm_policy_walker* walk, u8 type)
{
    list_init(&walk->walk.all);
    // The walker's own entry is linked among the policies to hold its place; the flag tells other
    // walks of the list to pass over it.
    walk->walk.dead = 1;
    walk->type = type;
    walk->seq = 0;
}

// Calls `func` on each live policy of the wanted type, with its direction and a running number,
// under the policy lock; `func` must therefore not take that lock. A nonzero result pauses the
// walk and is returned, and the next call continues from there.
int xfrm_policy_walk(net_namespace* net, xfrm_policy_walker* walk, int (*func)(xfrm_policy*, int, int, void*),
                     void* data)
{
    if (walk->type > XFRM_POLICY_TYPE_SUB && walk->type != XFRM_POLICY_TYPE_ANY)
        return -EINVAL;
    xfrm_netns_state* x = &net->xfrm;
    // An unlinked cursor with a nonzero count means that an earlier call reached the end. A new
    // walker is unlinked too, but its count is 0.
    if (list_empty(&walk->walk.all) && walk->seq != 0)
        return 0;
    int error = 0;
    policy_lock_guard g(&x->policy_lock);
    list_head* start = list_empty(&walk->walk.all) ? x->policy_all.next : walk->walk.all.next;
    for (list_head* l = start; l != &x->policy_all; l = l->next) {
        xfrm_policy_walk_entry* e = container_of(l, &xfrm_policy_walk_entry::all);
        if (e->dead)
            continue;
        xfrm_policy* pol = container_of(e, &xfrm_policy::walk);
        if (walk->type != XFRM_POLICY_TYPE_ANY && walk->type != pol->type)
            continue;
        error = func(pol, int(pol->index & 7), int(walk->seq), data);
        if (error) {
            // Resume at the policy that failed.
            list_unlink_init(&walk->walk.all);
            // Puts the cursor directly in front of the refused policy. The next call starts at the
            // cursor's successor, which is that policy again, or the one after it if it has been
            // removed since. `seq` was not advanced, so the number is repeated as well.
            list_push_back(&walk->walk.all, l);
            return error;
        }
        walk->seq++;
    }
    if (walk->seq == 0)
        return -ENOENT;
    list_unlink_init(&walk->walk.all);
    return 0;
}

void xfrm_policy_walk_done(xfrm_policy_walker* walk, net_namespace* net)
{
    // A walk that was paused and then abandoned is still linked into the namespace's list. It has
    // to be taken off before the walker's memory goes away.
    if (list_empty(&walk->walk.all))
        return;
    policy_lock_guard g(&net->xfrm.policy_lock);
    list_unlink_init(&walk->walk.all);
}

void xfrm_spd_getinfo(net_namespace* net, xfrmk_spdinfo* si)
{
    policy_lock_guard g(&net->xfrm.policy_lock);
    const u32* c = net->xfrm.policy_count;
    // The first three counters are the main directions, the next three the socket ones.
    si->incnt = c[0];
    si->outcnt = c[1];
    si->fwdcnt = c[2];
    si->inscnt = c[3];
    si->outscnt = c[4];
    si->fwdscnt = c[5];
    // This reports the mask, one less than the number of buckets: 7 for a table of 8.
    si->spdhcnt = net->xfrm.policy_idx_hmask;
    si->spdhmcnt = policy_table_max_buckets;
}

// ---- packet-path lookups ----

namespace {

// The exact chain's first policy for a flow. An IPv4 entry's addresses are compared here
// first: in a chain of host pairs they are what tells the entries apart.
inline xfrm_policy* policy_exact_first(hlist_head* chain, u8 type, const xfrm_flow* fl, u16 family, u32 if_id)
{
    // The chain is in ascending priority, so the first match is the best one in it. No reference
    // is taken; the caller must be in an RCU read section.
    for (xfrm_policy* pol : hlist_entries_rcu(chain, &xfrm_policy::bydst)) {
        if (family == AF_INET_FAMILY) {
            const xfrm_selector* sel = &pol->selector;
            if (!addr4_match(fl->v4.daddr, sel->daddr.a4, sel->prefixlen_d) ||
                !addr4_match(fl->v4.saddr, sel->saddr.a4, sel->prefixlen_s))
                continue;
        }
        if (policy_match(pol, fl, type, family, if_id))
            return pol;
    }
    return nullptr;
}

// The whole lookup: the exact chain's first match, then the bin's candidates weighed
// against it, again while the tables' generation moved, the result held.
[[gnu::noinline]] xfrm_policy* policy_flow_lookup_all(net_namespace* net, u8 type, const xfrm_flow* fl, u16 family,
                                                      u8 dir, u32 if_id)
{
    const xfrm_address *daddr, *saddr;
    if (family == AF_INET_FAMILY) {
        daddr = reinterpret_cast<const xfrm_address*>(&fl->v4.daddr);
        saddr = reinterpret_cast<const xfrm_address*>(&fl->v4.saddr);
    } else if (family == AF_INET6_FAMILY) {
        daddr = reinterpret_cast<const xfrm_address*>(fl->v6.daddr);
        saddr = reinterpret_cast<const xfrm_address*>(fl->v6.saddr);
    } else {
        return nullptr;
    }
    xfrm_netns_state* x = &net->xfrm;
    const policy_dst_table* t = &x->policy_bydst[dir];
    rcu_read_lock();
    xfrm_policy* ret;
    for (;;) {
        unsigned seq;
        hlist_head* chain;
        do {
            seq = read_seqcount_begin(&policy_table_generation);
            u8 d, s;
            table_bits(t, family, &d, &s);
            // Table, mask and bits must come from one generation. The mask of a doubled table
            // applied to the old array would index past its end, so nothing is read through
            // `chain` until the check below has passed.
            chain = &rcu_dereference(t->table)[addr_hash(daddr, saddr, family, d, s, READ_ONCE(t->hmask))];
        } while (read_seqcount_retry(&policy_table_generation, seq));

        ret = policy_exact_first(chain, type, fl, family, if_id);
        // Most namespaces keep only host-pair policies for a direction, or none: no bin then.
        if (READ_ONCE(x->bin_count[dir]))
            ret = policy_bin_best(net, type, fl, family, dir, if_id, saddr, daddr, ret);
        // A second check after the walk: a policy being moved to another chain could have been
        // missed, or found in a half-built order.
        if (read_seqcount_retry(&policy_table_generation, seq))
            continue;
        // The hold fails when the last reference has just gone. The policy is on its way out, so
        // the lookup runs again.
        if (ret && !xfrm_pol_hold_rcu(ret))
            continue;
        break;
    }
    rcu_read_unlock();
    return ret;
}


// The packet path's common answer first: whether an IPv4 flow of the main type and no
// interface id is shown to match no policy of the direction, by the exact chain holding no
// entry with its address pair and the main bin holding no node or any-any policy for it.
// Anything else (a candidate, a moving generation, a tree without an index) is left to the
// whole lookup. No calls, so the common case pays for no saved registers.
inline bool policy_flow_none4(const xfrm_netns_state* x, const ipv4_flow* f, u8 dir)
{
    // The counter is read raw instead of through read_seqcount_begin, so that an active writer
    // (odd value) makes this path give up rather than wait. The barrier that follows keeps the
    // table reads after this one.
    unsigned seq = READ_ONCE(policy_table_generation.sequence);
    if (seq & 1)
        return false;
    smp_rmb();
    const policy_dst_table* t = &x->policy_bydst[dir];
    u32 h = addr4_hash(f->daddr, f->saddr, READ_ONCE(t->dbits4), READ_ONCE(t->sbits4), READ_ONCE(t->hmask));
    const hlist_head* chain = &rcu_dereference(t->table)[h];
    if (read_seqcount_retry(&policy_table_generation, seq))
        return false;
    // Only the addresses are compared. An entry that fits them but differs in ports, protocol or
    // mark still sends the flow to the whole lookup, which costs time but never gives a wrong
    // answer.
    for (const hlist_link* l = rcu_dereference(chain->first); l; l = rcu_dereference(l->next)) {
        const xfrm_selector* sel = &container_of(const_cast<hlist_link*>(l), &xfrm_policy::bydst)->selector;
        if (addr4_match(f->daddr, sel->daddr.a4, sel->prefixlen_d) &&
            addr4_match(f->saddr, sel->saddr.a4, sel->prefixlen_s))
            return false;
    }
    if (READ_ONCE(x->bin_count[dir])) {
        const xfrm_policy_bin* bin = rcu_dereference(x->main_bins[dir][0]);
        if (bin) {
            unsigned bseq = READ_ONCE(bin->count.sequence);
            if (bseq & 1)
                return false;
            smp_rmb();
            // These lists apply to every address pair, so any entry here is a candidate for the
            // flow.
            if (rcu_dereference(bin->hhead.first))
                return false;
            // An empty tree needs no search. A tree with nodes can be ruled out only through its
            // index, so a missing index counts as "cannot tell". The source tree below is handled
            // in the same way.
            if (rcu_dereference(bin->root_d.node)) {
                const policy_prefix_index4* idx = rcu_dereference(bin->index_d);
                if (!idx || prefix_index_find(idx, be32_to_cpu(f->daddr)))
                    return false;
            }
            if (rcu_dereference(bin->root_s.node)) {
                const policy_prefix_index4* idx = rcu_dereference(bin->index_s);
                if (!idx || prefix_index_find(idx, be32_to_cpu(f->saddr)))
                    return false;
            }
            // The bin has a counter of its own for changes within its trees; the reads above stand
            // only if it did not move.
            if (read_seqcount_retry(&bin->count, bseq))
                return false;
        }
    }
    return !read_seqcount_retry(&policy_table_generation, seq);
}

}  // namespace

// Returns the best policy for a flow with a reference held, or null. The short path can only prove
// that there is none, so it takes no reference, and anything it cannot settle costs a second,
// complete search.
xfrm_policy* policy_flow_lookup(net_namespace* net, u8 type, const xfrm_flow* fl, u16 family, u8 dir, u32 if_id)
{
    if (family == AF_INET_FAMILY && type == XFRM_POLICY_TYPE_MAIN && !if_id && dir < XFRM_POLICY_MAX) {
        rcu_read_lock();
        bool none = policy_flow_none4(&net->xfrm, &fl->v4, dir);
        rcu_read_unlock();
        if (none)
            return nullptr;
    }
    return policy_flow_lookup_all(net, type, fl, family, dir, if_id);
}

xfrm_policy* policy_sk_lookup(const sock* sk, int dir, const xfrm_flow* fl, u16 family, u32 if_id)
{
    rcu_read_lock();
    xfrm_policy* pol;
    for (;;) {
        pol = sk_policy_of(sk, dir);
        if (!pol)
            break;
        // A socket policy that does not fit the flow counts as no policy; null is not an error
        // here.
        if (pol->family != family || !policy_selector_match(&pol->selector, fl, family)) {
            pol = nullptr;
            break;
        }
        if ((sk->sk_mark & pol->mark.m) != pol->mark.v || pol->if_id != if_id) {
            pol = nullptr;
            break;
        }
        // A failed hold means the policy is being released, and the pointer is read again to pick
        // up its replacement or null.
        if (xfrm_pol_hold_rcu(pol))
            break;
    }
    rcu_read_unlock();
    return pol;
}

// ---- socket policies ----

namespace {

// Puts a socket policy on the policy list and into the counts, with a reference for the list. It
// enters neither the exact tables, the bins nor the index table, so it is reached through its
// socket. The caller holds the policy lock and passes the direction with the socket offset added.
void sk_policy_link(xfrm_policy* pol, int dir)
{
    net_namespace* net = pol->net;
    list_push_front(&pol->walk.all, &net->xfrm.policy_all);
    net->xfrm.policy_count[dir]++;
    xfrm_pol_hold(pol);
}

}  // namespace

// Installs, replaces or, with a null `pol`, removes the policy of one socket direction. The caller
// keeps its own reference to `pol`.
int sk_policy_set(sock* sk, int dir, xfrm_policy* pol)
{
    net_namespace* net = sk->sk_net;
    xfrm_policy* old;
    {
        policy_lock_guard g(&net->xfrm.policy_lock);
        old = static_cast<xfrm_policy*>(sk->sk_policy[dir]);
        if (pol) {
            pol->curlft.add_time = now_seconds();
            // The socket offset goes into the low bits of the index, so work on the main
            // directions, such as xfrm_policy_flush, passes these policies over.
            pol->index = policy_index_generate(net, XFRM_POLICY_SOCKET + dir, 0);
            sk_policy_link(pol, XFRM_POLICY_SOCKET + dir);
        }
        // Published only after the times and index are filled in, because policy_sk_lookup reads
        // the pointer without the lock.
        rcu_assign_pointer(sk->sk_policy[dir], static_cast<void*>(pol));
        if (old) {
            // Packets waiting on the old policy move to the new one; with no successor they are
            // dropped by policy_kill.
            if (pol)
                policy_queue_handover(old, pol);
            policy_unlink(old, XFRM_POLICY_SOCKET + dir);
        }
    }
    if (old)
        policy_kill(old);
    return 0;
}

int sk_policy_clone(sock* sk, const sock* osk)
{
    for (int i = 0; i < 2; i++) {
        sk->sk_policy[i] = nullptr;
        const auto* old = static_cast<const xfrm_policy*>(rcu_dereference(osk->sk_policy[i]));
        if (!old)
            continue;
        xfrm_policy* p = xfrm_policy_alloc(old->net, GFP_ATOMIC);
        if (!p)
            return -ENOMEM;
        p->selector = old->selector;
        p->lft = old->lft;
        // The copy carries on with the usage and times of the original, so its lifetime does not
        // start afresh.
        p->curlft = old->curlft;
        p->mark = old->mark;
        p->if_id = old->if_id;
        p->action = old->action;
        p->flags = old->flags;
        p->xfrm_nr = old->xfrm_nr;
        p->index = old->index;
        p->type = old->type;
        p->family = old->family;
        memcpy(p->xfrm_vec, old->xfrm_vec, p->xfrm_nr * sizeof(xfrm_template));
        {
            policy_lock_guard g(&p->net->xfrm.policy_lock);
            sk_policy_link(p, XFRM_POLICY_SOCKET + i);
        }
        // Drops the reference from the allocation. The one taken in sk_policy_link remains and
        // keeps the policy alive for the socket.
        xfrm_pol_put(p);
        rcu_assign_pointer(sk->sk_policy[i], static_cast<void*>(p));
    }
    return 0;
}

// ---- lifetimes ----

namespace {

// Works out the nearest deadline, re-arms for it, and reports or deletes what has run out. The
// handler owns the reference of the timer that fired and drops it at the end; re-arming takes a
// new one.
void policy_lifetime_timer(wheel_timer* t)
{
    xfrm_policy* xp = from_timer(t, &xfrm_policy::timer);
    bool expire = false, warn = false;
    {
        spin_lock_bh_guard g(&xp->lock);
        if (xp->walk.dead) {
            g.unlock();
            xfrm_pol_put(xp);
            return;
        }
        s64 now = ktime_get_real_seconds();
        s64 next = s64(POLICY_SECONDS_MAX);
        // Use limits count from the last use, or from creation for a policy never used.
        s64 last_use = xp->curlft.use_time ? s64(xp->curlft.use_time) : s64(xp->curlft.add_time);
        // A limit of 0 means none. With a soft limit of 60 and creation at 1000, a run at 1050
        // finds 10 seconds left and re-arms for them. At 1060 nothing is left, so it warns and
        // looks again in 30 seconds, which repeats the warning for as long as the limit stays
        // passed.
        auto check = [&](u64 limit, s64 since, bool hard) {
            if (!limit)
                return;
            s64 left = s64(limit) + since - now;
            if (left <= 0) {
                if (hard) {
                    expire = true;
                    return;
                }
                warn = true;
                left = 30;
            }
            if (left < next)
                next = left;
        };
        check(xp->lft.hard_add_expires_seconds, s64(xp->curlft.add_time), true);
        check(xp->lft.hard_use_expires_seconds, last_use, true);
        // After a hard expiry the soft limits no longer matter: no warning goes out and the timer
        // is not armed for a policy about to be deleted.
        if (!expire) {
            check(xp->lft.soft_add_expires_seconds, s64(xp->curlft.add_time), false);
            check(xp->lft.soft_use_expires_seconds, last_use, false);
            bool any = xp->lft.hard_add_expires_seconds || xp->lft.hard_use_expires_seconds ||
                       xp->lft.soft_add_expires_seconds || xp->lft.soft_use_expires_seconds;
            if (any) {
                unsigned long ticks = u64(next) >= POLICY_SECONDS_MAX ? POLICY_TIMER_MAX : static_cast<unsigned long>(next) * HZ;
                if (!mod_timer(&xp->timer, jiffies + ticks))
                    xfrm_pol_hold(xp);
            }
        }
    }
    // Reports go out after the policy's lock is released; xfrm_policy_delete needs that too, since
    // policy_kill takes the same lock.
    if (warn)
        km_policy_expired(xp, int(xp->index & 7), 0, 0);
    if (expire && xfrm_policy_delete(xp, int(xp->index & 7)) == 0)
        km_policy_expired(xp, int(xp->index & 7), 1, 0);
    xfrm_pol_put(xp);
}

// The pending queue's timer: the queue processor of the output lookup.
void policy_queue_timer(wheel_timer* t)
{
    policy_queue_process(container_of(container_of(t, &xfrm_pols_hold_queue::hold_timer), &xfrm_policy::polq));
}

}  // namespace

// ---- interface callbacks and family records ----

namespace {

const xfrm_if_cb* if_cb;
DEFINE_SPINLOCK(afinfo_lock);
// Indexed directly by the address family number, 0 to 10.
const xfrm_policy_afinfo* afinfo_table[11];

}  // namespace

void xfrm_if_register_cb(const xfrm_if_cb* ifcb)
{
    spin_lock_guard g(&afinfo_lock);
    rcu_assign_pointer(if_cb, ifcb);
}

void xfrm_if_unregister_cb()
{
    rcu_assign_pointer(if_cb, static_cast<const xfrm_if_cb*>(nullptr));
    // Once this returns, no reader that fetched the old pointer under RCU is still using it, so
    // the caller may let the callbacks go.
    synchronize_rcu();
}

const xfrm_if_cb* xfrm_if_get_cb()
{
    // The caller must be in an RCU read section and use the result only within it. Null means
    // nothing is registered.
    return rcu_dereference(if_cb);
}

const xfrm_policy_afinfo* xfrm_policy_get_afinfo(u16 family)
{
    if (family >= 11)
        return nullptr;
    return rcu_dereference(afinfo_table[family]);
}

int xfrm_policy_register_afinfo(const xfrm_policy_afinfo* afinfo, int family)
{
    // Checked before the lock because the family is used as an index below.
    if (WARN_ON(family < 0 || family > 10))
        return -EAFNOSUPPORT;
    spin_lock_guard g(&afinfo_lock);
    if (afinfo_table[family])
        return -EEXIST;
    dst_family_ops* ops = afinfo->dst_ops;
    // The route operations are filled in before the record is published, so whoever finds the
    // record also finds them complete.
    bundle_route_fill_ops(ops);
    rcu_assign_pointer(afinfo_table[family], afinfo);
    return 0;
}

void xfrm_policy_unregister_afinfo(const xfrm_policy_afinfo* afinfo)
{
    {
        spin_lock_guard g(&afinfo_lock);
        for (auto& slot : afinfo_table) {
            if (slot == afinfo)
                rcu_assign_pointer(slot, static_cast<const xfrm_policy_afinfo*>(nullptr));
        }
    }
    // Readers may have fetched the record just before its slot was cleared. Waiting for them comes
    // before its operations are taken away.
    synchronize_rcu();
    dst_family_ops* ops = afinfo->dst_ops;
    ops->entry_cache = nullptr;
    ops->revalidate = nullptr;
    ops->bad_route_hint = nullptr;
    ops->link_failed = nullptr;
}

// ---- table growth and rebuild ----

namespace {

hlist_head* policy_hash_alloc(u32 buckets)
{
    return static_cast<hlist_head*>(ipsec_bucket_alloc(buckets * sizeof(hlist_head)));
}

// Doubles one direction's exact table. The caller holds policy_resize_mutex, so the size read here
// is still right when the lock is taken.
void policy_dst_table_resize(net_namespace* net, u8 dir)
{
    policy_dst_table* t = &net->xfrm.policy_bydst[dir];
    u32 nsize = (t->hmask + 1) * 2;
    hlist_head* ntable = policy_hash_alloc(nsize);
    // Growth is optional: on failure the old table stays in use with longer chains.
    if (!ntable)
        return;
    hlist_head* otable;
    u32 osize;
    {
        policy_lock_guard g(&net->xfrm.policy_lock);
        write_seqcount_begin(&policy_table_generation);
        otable = t->table;
        osize = t->hmask + 1;
        u32 nmask = nsize - 1;
        // From the highest old bucket down, appending in order, so that policies landing in
        // the same new bucket keep their order.
        for (u32 i = osize; i-- > 0;) {
            hlist_head* ob = &otable[i];
            while (ob->first) {
                xfrm_policy* pol = container_of(ob->first, &xfrm_policy::bydst);
                hlist_unlink(&pol->bydst);
                u8 d, s;
                table_bits(t, pol->family, &d, &s);
                // The same hash under a wider mask: a value of 13 sat in bucket 5 of 8 and now
                // goes to 13 of 16, while a value of 5 stays in 5. Each new chain thus draws from
                // one old chain only, and appending keeps its priority order.
                hlist_head* nb = &ntable[addr_hash(&pol->selector.daddr, &pol->selector.saddr, pol->family, d, s, nmask)];
                hlist_link** tail = &nb->first;
                hlist_link* last = nullptr;
                while (*tail) {
                    last = *tail;
                    tail = &last->next;
                }
                if (last)
                    hlist_insert_after_rcu(&pol->bydst, last);
                else
                    hlist_push_front_rcu(&pol->bydst, nb);
            }
        }
        rcu_assign_pointer(t->table, ntable);
        WRITE_ONCE(t->hmask, nmask);
        write_seqcount_end(&policy_table_generation);
    }
    // Lookups that took the old table before the switch may still be reading its buckets, so it is
    // freed only after they have finished.
    synchronize_rcu();
    ipsec_bucket_free(otable, osize * sizeof(hlist_head));
}

// The index table is searched under the policy lock, not under RCU, so this needs no generation
// change and no grace period before the old array is freed. The order within a chain is free,
// because an index is looked up by equality.
void policy_idx_table_resize(net_namespace* net)
{
    xfrm_netns_state* x = &net->xfrm;
    u32 nsize = (x->policy_idx_hmask + 1) * 2;
    hlist_head* ntable = policy_hash_alloc(nsize);
    if (!ntable)
        return;
    hlist_head* otable;
    u32 osize;
    {
        policy_lock_guard g(&x->policy_lock);
        otable = x->policy_byidx;
        osize = x->policy_idx_hmask + 1;
        for (u32 i = 0; i < osize; i++) {
            while (otable[i].first) {
                xfrm_policy* pol = container_of(otable[i].first, &xfrm_policy::byidx);
                hlist_unlink(&pol->byidx);
                hlist_push_front(&pol->byidx, &ntable[idx_hash(pol->index, nsize - 1)]);
            }
        }
        x->policy_byidx = ntable;
        x->policy_idx_hmask = nsize - 1;
    }
    ipsec_bucket_free(otable, osize * sizeof(hlist_head));
}

void policy_hash_resize_work(work_item* w)
{
    net_namespace* net = container_of(container_of(w, &xfrm_netns_state::policy_hash_work), &net_namespace::xfrm);
    mutex_guard m(&policy_resize_mutex);
    u32 total = 0;
    for (u8 dir = 0; dir < XFRM_POLICY_MAX; dir++) {
        const policy_dst_table* t = &net->xfrm.policy_bydst[dir];
        // The condition is tested again here, since an earlier run may already have grown the
        // table. Each run doubles a table at most once.
        if (t->hmask + 1 < policy_table_max_buckets && net->xfrm.policy_count[dir] > t->hmask)
            policy_dst_table_resize(net, dir);
        total += net->xfrm.policy_count[dir];
    }
    if (net->xfrm.policy_idx_hmask + 1 < policy_table_max_buckets && total > net->xfrm.policy_idx_hmask)
        policy_idx_table_resize(net);
}

// Applies new prefix thresholds by sorting all policies of the main directions into chains and
// bins again. Lookups cannot complete while the generation is odd, so they never act on a table
// that is only partly filled.
void policy_hash_rebuild_work(work_item* w)
{
    xfrm_netns_state* x = container_of(container_of(w, &policy_hash_thresholds::rebuild_work),
                                       &xfrm_netns_state::policy_bydst_th);
    net_namespace* net = container_of(x, &net_namespace::xfrm);
    mutex_guard m(&policy_resize_mutex);
    u8 lbits4, rbits4, lbits6, rbits6;
    unsigned seq;
    do {
        // The four bits must belong to one setting, so they are read again if a writer changed
        // them meanwhile.
        seq = read_seqbegin(&x->policy_bydst_th.lock);
        lbits4 = x->policy_bydst_th.lbits4;
        rbits4 = x->policy_bydst_th.rbits4;
        lbits6 = x->policy_bydst_th.lbits6;
        rbits6 = x->policy_bydst_th.rbits6;
    } while (read_seqretry(&x->policy_bydst_th.lock, seq));

    policy_lock_guard g(&x->policy_lock);
    write_seqcount_begin(&policy_table_generation);
    bool failed = false;
    // Step 1: every bin and node the new bits will need, before anything is unlinked.
    for (list_head* l = x->policy_all.next; l != &x->policy_all; l = l->next) {
        xfrm_policy* pol = policy_of_walk(l);
        u8 dir = u8(pol->index & 7);
        if (pol->walk.dead || dir >= XFRM_POLICY_MAX)
            continue;
        u8 dbits, sbits;
        if (pol->family == AF_INET_FAMILY) {
            // For XFRM_POLICY_OUT the r bits apply to the destination and the l bits to the
            // source; the other directions are the reverse. With lbits4 = 32 and rbits4 = 24,
            // outbound policies hash 24 destination and 32 source bits. Step 2 repeats this choice
            // and must agree with it.
            dbits = dir == XFRM_POLICY_OUT ? rbits4 : lbits4;
            sbits = dir == XFRM_POLICY_OUT ? lbits4 : rbits4;
        } else {
            dbits = dir == XFRM_POLICY_OUT ? rbits6 : lbits6;
            sbits = dir == XFRM_POLICY_OUT ? lbits6 : rbits6;
        }
        // The same test as in policy_exact_bucket, but against the new bits, which are not in the
        // table yet. If the two drifted apart, step 3 could need a bin that was not prepared.
        if ((pol->selector.prefixlen_d < dbits || pol->selector.prefixlen_s < sbits) &&
            policy_bin_prepare(pol, dir) != 0) {
            failed = true;
            break;
        }
    }
    // When preparation failed nothing has been unlinked, so the old bits and chains simply stay in
    // force.
    if (!failed) {
        // Step 2: empty the lists and tables, set the bits.
        for (u8 dir = 0; dir < XFRM_POLICY_MAX; dir++) {
            for (xfrm_policy* pol : hlist_entries_safe(&x->policy_inexact[dir], &xfrm_policy::bydst_inexact_list))
                hlist_unlink_init_rcu(&pol->bydst_inexact_list);
            policy_dst_table* t = &x->policy_bydst[dir];
            for (u32 i = 0; i <= t->hmask; i++) {
                for (xfrm_policy* pol : hlist_entries_safe(&t->table[i], &xfrm_policy::bydst))
                    hlist_unlink_init_rcu(&pol->bydst);
            }
            if (dir == XFRM_POLICY_OUT) {
                t->dbits4 = rbits4;
                t->sbits4 = lbits4;
                t->dbits6 = rbits6;
                t->sbits6 = lbits6;
            } else {
                t->dbits4 = lbits4;
                t->sbits4 = rbits4;
                t->dbits6 = lbits6;
                t->sbits6 = rbits6;
            }
        }
        // Bin lists are emptied with the policies' own links.
        for (list_head* l = x->policy_all.next; l != &x->policy_all; l = l->next) {
            xfrm_policy* pol = policy_of_walk(l);
            if (!pol->walk.dead && (pol->index & 7) < XFRM_POLICY_MAX)
                hlist_unlink_init_rcu(&pol->bydst);
        }
        // Step 3: re-insert from oldest to newest.
        for (list_head* l = x->policy_all.prev; l != &x->policy_all; l = l->prev) {
            xfrm_policy* pol = policy_of_walk(l);
            u8 dir = u8(pol->index & 7);
            if (pol->walk.dead || dir >= XFRM_POLICY_MAX)
                continue;
            hlist_head* chain = policy_exact_bucket(net, &pol->selector, pol->family, dir);
            if (chain) {
                policy_insert_after_all(chain, pol, [pol](const xfrm_policy* b) { return b->priority <= pol->priority; });
            } else {
                xfrm_policy* r = policy_bin_insert(pol, dir, false);
                if (IS_ERR(r))
                    pr_warn("reinsert: %ld\n", PTR_ERR(r));
            }
        }
    }
    // Removes bins that the new bits leave empty, and on failure also those prepared in step 1 and
    // never filled.
    policy_bins_prune_all(net);
    write_seqcount_end(&policy_table_generation);
}

}  // namespace

void xfrm_policy_hash_rebuild(net_namespace* net)
{
    // Only queues the work; the new thresholds take effect when it has run.
    schedule_work(&net->xfrm.policy_bydst_th.rebuild_work);
}

// ---- namespace tables ----

int policy_tables_init(net_namespace* net)
{
    xfrm_netns_state* x = &net->xfrm;
    list_init(&x->policy_all);
    list_init(&x->inexact_bins);
    spin_lock_init(&x->policy_lock);
    mutex_init(&x->cfg_mutex);
    x->policy_byidx = policy_hash_alloc(8);
    if (!x->policy_byidx)
        return -ENOMEM;
    // Table sizes are powers of two, as hmask serves as a bit mask.
    x->policy_idx_hmask = 7;
    for (u8 dir = 0; dir < XFRM_POLICY_MAX; dir++) {
        x->policy_count[dir] = 0;
        x->policy_count[XFRM_POLICY_MAX + dir] = 0;
        hlist_init(&x->policy_inexact[dir]);
        policy_dst_table* t = &x->policy_bydst[dir];
        t->table = policy_hash_alloc(8);
        if (!t->table) {
            // Frees the tables of the directions before this one; the post-decrement skips the one
            // whose allocation just failed.
            while (dir-- > 0)
                ipsec_bucket_free(x->policy_bydst[dir].table, 8 * sizeof(hlist_head));
            ipsec_bucket_free(x->policy_byidx, 8 * sizeof(hlist_head));
            return -ENOMEM;
        }
        t->hmask = 7;
        // Full-length bits to start with, so only host-to-host selectors are hashed and everything
        // wider goes to the bins.
        t->dbits4 = 32;
        t->sbits4 = 32;
        t->dbits6 = 128;
        t->sbits6 = 128;
    }
    x->policy_bydst_th.lbits4 = 32;
    x->policy_bydst_th.rbits4 = 32;
    x->policy_bydst_th.lbits6 = 128;
    x->policy_bydst_th.rbits6 = 128;
    seqlock_init(&x->policy_bydst_th.lock);
    INIT_WORK(&x->policy_hash_work, policy_hash_resize_work);
    INIT_WORK(&x->policy_bydst_th.rebuild_work, policy_hash_rebuild_work);
    return 0;
}

int xfrm_policy_net_tables_init(net_namespace* net)
{
    int err = policy_bin_table_init();
    return err ? err : policy_tables_init(net);
}

void xfrm_policy_net_tables_fini(net_namespace* net)
{
    policy_tables_fini(net);
}

void policy_tables_fini(net_namespace* net)
{
    xfrm_netns_state* x = &net->xfrm;
    // Both work items use the tables freed below, so they have to finish first.
    flush_work(&x->policy_hash_work);
    flush_work(&x->policy_bydst_th.rebuild_work);
    (void)xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false);
    WARN_ON(!list_empty(&x->policy_all));
    for (u8 dir = 0; dir < XFRM_POLICY_MAX; dir++) {
        policy_dst_table* t = &x->policy_bydst[dir];
        WARN_ON(!hlist_is_empty(&x->policy_inexact[dir]));
        for (u32 i = 0; i <= t->hmask; i++)
            WARN_ON(!hlist_is_empty(&t->table[i]));
        ipsec_bucket_free(t->table, (t->hmask + 1) * sizeof(hlist_head));
        t->table = nullptr;
    }
    for (u32 i = 0; i <= x->policy_idx_hmask; i++)
        WARN_ON(!hlist_is_empty(&x->policy_byidx[i]));
    ipsec_bucket_free(x->policy_byidx, (x->policy_idx_hmask + 1) * sizeof(hlist_head));
    x->policy_byidx = nullptr;
    {
        policy_lock_guard g(&x->policy_lock);
        while (!list_empty(&x->inexact_bins)) {
            xfrm_policy_bin* b = list_first_entry(&x->inexact_bins, &xfrm_policy_bin::inexact_bins);
            policy_bin_prune(b, bin_teardown::yes);
            // A bin that is still at the head after its prune will not go away, and without this
            // test the loop would never end.
            if (!list_empty(&x->inexact_bins) && list_first_entry(&x->inexact_bins, &xfrm_policy_bin::inexact_bins) == b)
                break;  // still holds policies: warned, left
        }
    }
}

}  // namespace varnu
