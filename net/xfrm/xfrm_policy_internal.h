// Private to the policy side of IPsec: what the database (xfrm_policy.cpp), its bins
// (xfrm_policy_bins.cpp), the output lookup (xfrm_bundle.cpp) and the namespace set-up
// (xfrm_sysctl.cpp) share.
//
// Lock order: the resize mutex, then the namespace's policy lock (bottom halves disabled),
// then a policy's own lock or a pending queue's lock.
#pragma once

#include <varnu/bottom_half.h>
#include <varnu/rbtree.h>
#include <varnu/rhashtable.h>
#include <varnu/seqlock.h>
#include <net/xfrm_policy.h>

namespace varnu {

constexpr u16 AF_INET_FAMILY = 2;
constexpr u16 AF_INET6_FAMILY = 10;

// The namespace's policy lock really keeps bottom halves out: a softirq lookup on this
// processor must never find `policy_table_generation` odd under a writer it interrupted.
inline void xfrm_pol_lock(spinlock* l)
{
    local_bh_disable();
    spin_lock(l);
}
inline void xfrm_pol_unlock(spinlock* l)
{
    spin_unlock(l);
    local_bh_enable();
}
using policy_lock_guard = lock_guard<xfrm_pol_lock, xfrm_pol_unlock>;

extern seqcount_t policy_table_generation;

// Links `n` right after `prev` in a hash list that readers walk under RCU.
inline void hlist_insert_after_rcu(hlist_link* n, hlist_link* prev)
{
    n->next = prev->next;
    n->prev_link = &prev->next;
    list_detail::publish(&prev->next, n);
    if (n->next)
        n->next->prev_link = &n->next;
}

// Links `pol` into a priority-ordered list after every policy for which `before` holds.
template <typename Before>
void policy_insert_after_all(hlist_head* list, xfrm_policy* pol, Before before)
{
    hlist_link* newpos = nullptr;
    for (xfrm_policy* p : hlist_entries(list, &xfrm_policy::bydst)) {
        if (!before(p))
            break;
        newpos = &p->bydst;
    }
    if (newpos)
        hlist_insert_after_rcu(&pol->bydst, newpos);
    else
        hlist_push_front_rcu(&pol->bydst, list);
}

// ---- the database ----

[[nodiscard]] int policy_tables_init(net_namespace* net);
void policy_tables_fini(net_namespace* net);
// Ordered insertion into an exact chain or a prefix-node list: the replaced policy, null, or
// ERR_PTR(-EEXIST) when excl and a match exists.
xfrm_policy* policy_chain_insert(hlist_head* chain, xfrm_policy* policy, bool excl);
// The same through another of the policy's list links (the non-exact list).
xfrm_policy* policy_list_insert(hlist_head* chain, xfrm_policy* policy, bool excl, hlist_link xfrm_policy::* link);
// Whether the policy applies to the flow (family, interface id, mark, type, selector).
[[nodiscard]] bool policy_match(const xfrm_policy* pol, const xfrm_flow* fl, u8 type, u16 family, u32 if_id);
// Whether two policies have the same key (type, interface id, selector, mark).
[[nodiscard]] bool policy_same_key(const xfrm_policy* a, const xfrm_policy* b);
void policy_kill(xfrm_policy* pol);

// ---- bins and prefix trees ----

struct xfrm_policy_bin_key {
    net_namespace* net;
    u32 if_id;
    u16 family;
    u8 dir;
    u8 type;
};

struct xfrm_policy_prefix_node;

// An IPv4 tree's nodes as a sorted array, published beside the tree for the lookups of the
// packet path (a tree of 500 nodes is 15 levels deep on its outer spines, each level a
// compare, a branch and a dependent load). The nodes of a tree never overlap and every IPv4
// node's prefix is at least 16 bits long (shorter ones use the wildcard lists), so a node
// lies within one range of the top `bits` (at most 16) address bits: a directory of those
// ranges gives the run of keys that can cover an address, often none, and a binary search of
// the run gives the last key not above the address, the only candidate. Rebuilt whenever
// the tree changes, under the bin's sequence count; a tree whose index could not be
// allocated has none and is descended instead.
// Layout after the header: slot[count] (mask, node), key[count] ascending, then
// run[2^bits + 1], where run[r] is the first key whose top bits are at least r.
constexpr unsigned PREFIX_INDEX_MAX_BITS = 16;
struct policy_prefix_slot4 {
    u32 mask;
    xfrm_policy_prefix_node* node;
};
struct policy_prefix_index4 {
    rcu_head rcu;
    u32 count;     // at least 1
    u32 shift;     // 32 - bits
    u32 shortest;  // the shortest prefix among the nodes
};
inline policy_prefix_slot4* prefix_index_slots(const policy_prefix_index4* idx)
{
    return reinterpret_cast<policy_prefix_slot4*>(const_cast<policy_prefix_index4*>(idx + 1));
}
inline u32* prefix_index_keys(const policy_prefix_index4* idx)
{
    return reinterpret_cast<u32*>(prefix_index_slots(idx) + idx->count);
}
inline u32* prefix_index_runs(const policy_prefix_index4* idx) { return prefix_index_keys(idx) + idx->count; }

// The node of an IPv4 index that covers an address (host order), or null.
inline xfrm_policy_prefix_node* prefix_index_find(const policy_prefix_index4* idx, u32 a)
{
    const u32* run = prefix_index_runs(idx) + (a >> idx->shift);
    u32 lo = run[0], n = run[1] - lo;
    if (!n)
        return nullptr;
    const u32* keys = prefix_index_keys(idx);
    const u32* k = keys + lo;
    while (n > 1) {
        u32 half = n >> 1;
        k = k[half] <= a ? k + half : k;
        n -= half;
    }
    const policy_prefix_slot4* slot = prefix_index_slots(idx) + (k - keys);
    return (a & slot->mask) == *k ? slot->node : nullptr;
}

struct xfrm_policy_bin {
    xfrm_policy_bin_key k;
    rht_entry_link hash_link;
    hlist_head hhead;    // any-any list
    seqcount_t count;    // raised around every tree change
    rb_root root_d;      // destination prefixes
    rb_root root_s;      // source prefixes of policies whose destination is a wildcard
    list_head inexact_bins;
    rcu_head rcu;
    policy_prefix_index4* index_d;  // IPv4 bins: the two trees' indexes (RCU), or null
    policy_prefix_index4* index_s;
};

struct xfrm_policy_prefix_node {
    rb_node node;
    xfrm_address addr;
    u8 prefixlen;
    rb_root root;        // source prefixes below this destination prefix
    hlist_head hhead;
    u32 mask4;           // IPv4: the prefix's mask and masked address in host order, so that a
    u32 key4;            // descent step is one and and a compare
    rcu_head rcu;
};

constexpr unsigned POLICY_CANDIDATE_LISTS = 4;
struct policy_candidates {
    hlist_head* res[POLICY_CANDIDATE_LISTS];
};

[[nodiscard]] int policy_bin_table_init();
// The replaced policy, null, or an error pointer (-ENOMEM, -EEXIST). Under the policy lock.
xfrm_policy* policy_bin_insert(xfrm_policy* policy, u8 dir, bool excl);
// Under RCU or the policy lock.
xfrm_policy_bin* policy_bin_lookup(net_namespace* net, u8 type, u16 family, u8 dir, u32 if_id);
bool policy_bin_candidates(policy_candidates* cand, xfrm_policy_bin* bin, const xfrm_address* saddr,
                           const xfrm_address* daddr);
// The best policy for a flow among the candidates of the direction's bin, `best` (the exact
// table's answer, or null) the one to beat. Under RCU.
xfrm_policy* policy_bin_best(net_namespace* net, u8 type, const xfrm_flow* fl, u16 family, u8 dir, u32 if_id,
                             const xfrm_address* saddr, const xfrm_address* daddr, xfrm_policy* best);
enum class bin_teardown { no, yes };
void policy_bin_prune(xfrm_policy_bin* bin, bin_teardown teardown);
void policy_bins_prune_all(net_namespace* net);
// Rebuild step 1: the bin and list node the policy will need, allocated ahead.
[[nodiscard]] int policy_bin_prepare(xfrm_policy* policy, u8 dir);

// ---- bundles ----
// Transform-type flags of mobility types: the association's care-of address replaces the
// local or the remote address of the outer route.
constexpr u8 XFRM_TYPE_LOCAL_COADDR = 4;
constexpr u8 XFRM_TYPE_REMOTE_COADDR = 8;
[[nodiscard]] int xfrm_bundle_cache_init();
// The "xfrm_dst_cache" slab (null before xfrm_bundle_cache_init).
kmem_cache* xfrm_bundle_cache();
// Finds the associations the policies' templates demand (the flow of `family`): the count
// taken (their references in xfrm[]), or an error (-EAGAIN while one is negotiated, -ENOBUFS
// past six).
int policy_resolve(xfrm_policy* const* pols, int npols, const xfrm_flow* fl, u16 family, xfrm_state** xfrm,
                   u32 if_id);
// The bundle for the policies in front of `orig` (the caller keeps its reference): the first
// element with the policies held and the counts set, null when no association was taken
// (every template optional), or an error.
xfrm_bundle_route* bundle_resolve_and_create(xfrm_policy* const* pols, int npols, const xfrm_flow* fl, u16 family,
                                             dst* orig, u32 if_id);
// The stand-by bundle of a flow whose associations are missing or that transforms nothing:
// bare, or (queue mode, larval drop off, transforms wanted) queueing in front of `orig`.
xfrm_bundle_route* pending_bundle(net_namespace* net, const xfrm_flow* fl, int num_xfrms, xfrm_policy* const* pols,
                                  int npols, u16 family, dst* orig, int flags);
// A placeholder's output: the packet waits in the first policy's pending queue.
int bundle_queue_output(net_namespace* net, sock* sk, skbuff* skb);
// The check operation of bundle routes: the entry while it is still valid, else null.
dst* bundle_route_check(dst* d, u32 cookie);
// Fills the empty common slots of a family's bundle-route operations.
void bundle_route_fill_ops(dst_family_ops* ops);
// The pending queue's processor: looks the first packet up again and sends or waits.
void policy_queue_process(xfrm_policy* pol);

}  // namespace varnu
