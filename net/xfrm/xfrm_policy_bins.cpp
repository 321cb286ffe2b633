// Bins and prefix trees for the policies that do not select one host pair.
//
// A bin groups the policies of one (namespace, interface id, family, direction, type); inside
// it, a policy's list is chosen by its prefixes: the any-any list when both sides are
// wildcards (address zero or a short prefix), else a node of the destination tree (with a
// source subtree) or of the source tree. Nodes never overlap: a shorter prefix that covers
// existing nodes takes them over, so a descent that finds a node finds the only one that can
// hold matching policies. A flow lookup thus reads at most four short lists. An IPv4 bin
// also keeps each of its two trees as a sorted index (see policy_prefix_index4), rebuilt with
// every change of the tree, which the packet path searches instead of descending the tree.
//
// Writers hold the namespace's policy lock; each bin's `count` is raised around every tree
// change, and a reader that found nothing while it was odd or moved descends again.
#include "xfrm_policy_internal.h"

#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/jhash.h>
#include <varnu/kernel.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

rhashtable policy_bins;

u32 policy_bin_key_hash(const xfrm_policy_bin_key* k, u32 seed)
{
    u32 w[3] = {u32(k->type) << 24 | u32(k->dir) << 16 | k->family, k->if_id, k->net->hash_mix};
    return jhash2(w, 3, seed);
}

u32 policy_bin_hash(const void* data, u32 len, u32 seed)
{
    return policy_bin_key_hash(static_cast<const xfrm_policy_bin_key*>(data), seed);
}

u32 policy_bin_obj_hash(const void* data, u32 len, u32 seed)
{
    return policy_bin_key_hash(&static_cast<const xfrm_policy_bin*>(data)->k, seed);
}

int policy_bin_compare(rhashtable_compare_arg* arg, const void* ptr)
{
    const auto* key = static_cast<const xfrm_policy_bin_key*>(arg->key);
    const auto* b = static_cast<const xfrm_policy_bin*>(ptr);
    return !(b->k.net == key->net && b->k.dir == key->dir && b->k.type == key->type && b->k.family == key->family &&
             b->k.if_id == key->if_id);
}

const rht_params policy_bin_params = {
    .nelem_hint = 0,
    .key_len = sizeof(xfrm_policy_bin_key),
    .key_offset = offsetof(xfrm_policy_bin, k),
    .head_offset = offsetof(xfrm_policy_bin, hash_link),
    .max_size = 0,
    .min_size = 0,
    .automatic_shrinking = true,
    .hashfn = policy_bin_hash,
    .obj_hashfn = policy_bin_obj_hash,
    .obj_cmpfn = policy_bin_compare,
};

// ---- prefixes ----

inline u32 host_mask(unsigned prefixlen)
{
    if (prefixlen == 0)
        return 0;
    return prefixlen >= 32 ? ~0u : ~0u << (32 - prefixlen);
}

// An address side sorts into the wildcard lists when it is zero or its prefix is short.
bool policy_addr_use_any(const xfrm_address* a, u16 family, u8 prefixlen)
{
    if (family == AF_INET_FAMILY)
        return a->a4 == 0 || prefixlen < 16;
    if (family == AF_INET6_FAMILY)
        return (a->a6[0] | a->a6[1] | a->a6[2] | a->a6[3]) == 0 || prefixlen < 48;
    return false;
}

int prefix_compare(const xfrm_address* a, const xfrm_address* b, unsigned prefixlen, u16 family)
{
    if (family == AF_INET_FAMILY) {
        u32 m = host_mask(prefixlen);
        u32 x = be32_to_cpu(a->a4) & m, y = be32_to_cpu(b->a4) & m;
        return x < y ? -1 : x > y;
    }
    if (family == AF_INET6_FAMILY) {
        if (prefixlen > 128)
            prefixlen = 128;
        unsigned w = prefixlen / 32, r = prefixlen % 32;
        int delta = w ? memcmp(a->a6, b->a6, w * 4) : 0;
        if (delta || !r)
            return delta;
        u32 m = host_mask(r);
        u32 x = be32_to_cpu(a->a6[w]) & m, y = be32_to_cpu(b->a6[w]) & m;
        return x < y ? -1 : x > y;
    }
    return 0;
}

inline xfrm_policy_prefix_node* node_of(rb_node* n) { return container_of(n, &xfrm_policy_prefix_node::node); }

void node_set_prefix(xfrm_policy_prefix_node* n, const xfrm_address* addr, u8 prefixlen, u16 family)
{
    n->addr = *addr;
    n->prefixlen = prefixlen;
    n->mask4 = family == AF_INET_FAMILY ? host_mask(prefixlen) : 0;
    n->key4 = family == AF_INET_FAMILY ? be32_to_cpu(addr->a4) & n->mask4 : 0;
}

void node_free_rcu(rcu_head* head)
{
    kfree(container_of(head, &xfrm_policy_prefix_node::rcu));
}

void index_free_rcu(rcu_head* head)
{
    kfree(container_of(head, &policy_prefix_index4::rcu));
}

void bin_free_rcu(rcu_head* head)
{
    xfrm_policy_bin* bin = container_of(head, &xfrm_policy_bin::rcu);
    kfree(bin->index_d);
    kfree(bin->index_s);
    kfree(bin);
}

// What one tree change did: whether the tree's nodes or their prefixes changed, and the node
// linked when that was the whole change (no node taken out or shortened).
struct tree_change {
    bool changed = false;
    xfrm_policy_prefix_node* added = nullptr;
};

// The directory's bits for n nodes: about one range per node, so that a run is short where
// the nodes are spread; never more than the shortest prefix, so that a node lies within one
// range. 0 when no directory can serve (a prefix shorter than one bit).
unsigned prefix_index_bits(u32 n, unsigned shortest)
{
    if (shortest < 1)
        return 0;
    unsigned bits = 1;
    while (bits < PREFIX_INDEX_MAX_BITS && bits < shortest && (1u << bits) < n)
        bits++;
    return bits;
}

policy_prefix_index4* prefix_index_alloc(u32 n, unsigned bits, unsigned shortest)
{
    size_t size = sizeof(policy_prefix_index4) + n * (sizeof(policy_prefix_slot4) + sizeof(u32)) +
                  ((1u << bits) + 1) * sizeof(u32);
    auto* idx = static_cast<policy_prefix_index4*>(kmalloc(size, GFP_ATOMIC));
    if (idx) {
        idx->count = n;
        idx->shift = 32 - bits;
        idx->shortest = shortest;
    }
    return idx;
}

void prefix_index_publish(policy_prefix_index4** slot, policy_prefix_index4* idx)
{
    policy_prefix_index4* old = *slot;
    rcu_assign_pointer(*slot, idx);
    if (old)
        call_rcu(&old->rcu, index_free_rcu);
}

// Replaces an IPv4 tree's index with one of its present nodes (none for an empty tree, or
// when the allocation fails: readers then descend the tree). Under the bin's sequence count.
void prefix_index_rebuild(rb_root* root, policy_prefix_index4** slot)
{
    u32 n = 0;
    unsigned shortest = 32;
    for (rb_node* p = rb_first(root); p; p = rb_next(p)) {
        n++;
        shortest = min(shortest, unsigned(node_of(p)->prefixlen));
    }
    unsigned bits = prefix_index_bits(n, shortest);
    policy_prefix_index4* idx = n && bits ? prefix_index_alloc(n, bits, shortest) : nullptr;
    if (idx) {
        policy_prefix_slot4* slots = prefix_index_slots(idx);
        u32* keys = prefix_index_keys(idx);
        u32* runs = prefix_index_runs(idx);
        u32 i = 0, r = 0;
        for (rb_node* p = rb_first(root); p; p = rb_next(p), i++) {
            xfrm_policy_prefix_node* node = node_of(p);
            slots[i] = {node->mask4, node};
            keys[i] = node->key4;
            for (u32 top = node->key4 >> idx->shift; r <= top; r++)
                runs[r] = i;
        }
        for (; r <= 1u << bits; r++)
            runs[r] = n;
    }
    prefix_index_publish(slot, idx);
}

// The index after one node was linked into its tree: the old one with that node put in
// place, copied rather than walked from the tree, so that loading many prefixes does not pay
// a tree walk for each; rebuilt when the directory's size changes, and dropped when the
// allocation fails.
void prefix_index_add(rb_root* root, policy_prefix_index4** slot, const xfrm_policy_prefix_node* node)
{
    const policy_prefix_index4* old = *slot;
    unsigned shortest = old ? min(old->shortest, unsigned(node->prefixlen)) : 0;
    unsigned bits = old ? prefix_index_bits(old->count + 1, shortest) : 0;
    if (!bits || bits != 32 - old->shift) {
        prefix_index_rebuild(root, slot);
        return;
    }
    u32 n = old->count;
    policy_prefix_index4* idx = prefix_index_alloc(n + 1, bits, shortest);
    if (idx) {
        const u32* okeys = prefix_index_keys(old);
        u32 j = 0;  // the keys below the new one
        for (u32 len = n; len;) {
            u32 half = len / 2;
            if (okeys[j + half] < node->key4) {
                j += half + 1;
                len -= half + 1;
            } else {
                len = half;
            }
        }
        policy_prefix_slot4* slots = prefix_index_slots(idx);
        u32* keys = prefix_index_keys(idx);
        memcpy(slots, prefix_index_slots(old), j * sizeof(*slots));
        memcpy(slots + j + 1, prefix_index_slots(old) + j, (n - j) * sizeof(*slots));
        slots[j] = {node->mask4, const_cast<xfrm_policy_prefix_node*>(node)};
        memcpy(keys, okeys, j * sizeof(*keys));
        memcpy(keys + j + 1, okeys + j, (n - j) * sizeof(*keys));
        keys[j] = node->key4;
        // A run at or below the new node's range starts where it did; a later one a key later.
        const u32* oruns = prefix_index_runs(old);
        u32* runs = prefix_index_runs(idx);
        u32 top = node->key4 >> idx->shift;
        for (u32 r = 0; r <= 1u << bits; r++)
            runs[r] = oruns[r] + (r > top);
    }
    prefix_index_publish(slot, idx);
}

// After a change of a bin's trees: the IPv4 indexes follow them.
void bin_reindex(xfrm_policy_bin* bin, const tree_change& dst, const tree_change& src)
{
    if (bin->k.family != AF_INET_FAMILY)
        return;
    if (dst.added)
        prefix_index_add(&bin->root_d, &bin->index_d, dst.added);
    else if (dst.changed)
        prefix_index_rebuild(&bin->root_d, &bin->index_d);
    if (src.added)
        prefix_index_add(&bin->root_s, &bin->index_s, src.added);
    else if (src.changed)
        prefix_index_rebuild(&bin->root_s, &bin->index_s);
}

// The descent of readers: the node whose prefix covers the address, or null.
xfrm_policy_prefix_node* policy_node_lookup(const rb_root* root, const seqcount_t* count, const xfrm_address* addr,
                                            u16 family)
{
    for (;;) {
        unsigned seq = READ_ONCE(count->sequence);
        smp_rmb();
        // Links are read once each without a barrier: this kernel runs on one processor,
        // where a reader interrupted a writer only after the writer's stores, and the
        // sequence count catches a descent that raced a rebalance.
        const rb_node* p = READ_ONCE(root->node);
        while (p) {
            xfrm_policy_prefix_node* n = node_of(const_cast<rb_node*>(p));
            int delta = prefix_compare(addr, &n->addr, n->prefixlen, family);
            if (delta < 0)
                p = READ_ONCE(p->rb_left);
            else if (delta > 0)
                p = READ_ONCE(p->rb_right);
            else
                return n;
        }
        if (!(seq & 1) && !read_seqcount_retry(count, seq))
            return nullptr;
    }
}

// The same for an IPv4 tree and an address in host order, through the tree's index when it
// has one (`index` null for the source subtrees, which have none).
inline xfrm_policy_prefix_node* policy_node_lookup4(const rb_root* root, policy_prefix_index4* const* index,
                                                    const seqcount_t* count, u32 a)
{
    for (;;) {
        unsigned seq = READ_ONCE(count->sequence);
        smp_rmb();
        const policy_prefix_index4* idx = index ? rcu_dereference(*index) : nullptr;
        if (idx) {
            if (xfrm_policy_prefix_node* n = prefix_index_find(idx, a))
                return n;
        } else {
            // An and and a compare a step.
            const rb_node* p = READ_ONCE(root->node);
            while (p) {
                xfrm_policy_prefix_node* n = node_of(const_cast<rb_node*>(p));
                u32 x = a & n->mask4, y = n->key4;
                if (x < y)
                    p = READ_ONCE(p->rb_left);
                else if (x > y)
                    p = READ_ONCE(p->rb_right);
                else
                    return n;
            }
        }
        if (!(seq & 1) && !read_seqcount_retry(count, seq))
            return nullptr;
    }
}

// The candidate lists of a bin for an address pair, in the order they are weighed: the
// destination node's source node, the source-tree node, the destination node, the any-any
// list; missing ones null.
inline void bin_collect(policy_candidates* cand, xfrm_policy_bin* bin, const xfrm_address* saddr,
                        const xfrm_address* daddr)
{
    u16 family = bin->k.family;
    xfrm_policy_prefix_node *d, *ds = nullptr, *s = nullptr;
    if (family == AF_INET_FAMILY) {
        u32 sa = be32_to_cpu(saddr->a4);
        d = policy_node_lookup4(&bin->root_d, &bin->index_d, &bin->count, be32_to_cpu(daddr->a4));
        if (d)
            ds = policy_node_lookup4(&d->root, nullptr, &bin->count, sa);
        if (rcu_dereference(bin->root_s.node))
            s = policy_node_lookup4(&bin->root_s, &bin->index_s, &bin->count, sa);
    } else {
        d = policy_node_lookup(&bin->root_d, &bin->count, daddr, family);
        if (d)
            ds = policy_node_lookup(&d->root, &bin->count, saddr, family);
        if (rcu_dereference(bin->root_s.node))
            s = policy_node_lookup(&bin->root_s, &bin->count, saddr, family);
    }
    cand->res[0] = ds ? &ds->hhead : nullptr;
    cand->res[1] = s ? &s->hhead : nullptr;
    cand->res[2] = d ? &d->hhead : nullptr;
    cand->res[3] = &bin->hhead;
}

// Re-inserts every marked policy into `list`, oldest first, after every policy of lower
// priority or of equal priority and lower position.
void policy_prefix_node_reinsert(net_namespace* net, hlist_head* list)
{
    list_head* all = &net->xfrm.policy_all;
    for (list_head* l = all->prev; l != all; l = l->prev) {
        xfrm_policy* pol = container_of(container_of(l, &xfrm_policy_walk_entry::all), &xfrm_policy::walk);
        if (!pol->bydst_reinsert)
            continue;
        pol->bydst_reinsert = 0;
        policy_insert_after_all(list, pol, [pol](const xfrm_policy* p) {
            return p->priority < pol->priority || (p->priority == pol->priority && p->pos < pol->pos);
        });
    }
}

void node_move_policies(net_namespace* net, xfrm_policy_prefix_node* from, xfrm_policy_prefix_node* to)
{
    bool any = false;
    for (xfrm_policy* pol : hlist_entries_safe(&from->hhead, &xfrm_policy::bydst)) {
        pol->bydst_reinsert = 1;
        hlist_unlink_init_rcu(&pol->bydst);
        any = true;
    }
    if (any)
        policy_prefix_node_reinsert(net, &to->hhead);
}

xfrm_policy_prefix_node* policy_prefix_node_insert(net_namespace* net, rb_root* root, const xfrm_address* addr,
                                                   u16 family, u8 prefixlen, xfrm_policy_prefix_node* spare,
                                                   tree_change* change = nullptr);

// Merges node v (already out of its tree) into n: v's source subtree joins n's, its
// policies n's list.
void policy_prefix_node_merge(net_namespace* net, xfrm_policy_prefix_node* v, xfrm_policy_prefix_node* n,
                              u16 family)
{
    while (v->root.node) {
        xfrm_policy_prefix_node* s = node_of(v->root.node);
        rb_erase(&s->node, &v->root);
        xfrm_policy_prefix_node* t = policy_prefix_node_insert(net, &n->root, &s->addr, family, s->prefixlen, s);
        if (t != s) {
            node_move_policies(net, s, t);
            call_rcu(&s->rcu, node_free_rcu);
        }
    }
    node_move_policies(net, v, n);
}

// The node for a prefix in a tree, created or reused; null when allocation failed. With a
// spare, the spare is linked instead of a new node (or returned unlinked-into when an equal
// node already exists: the caller then moves the spare's policies over). `change`, when
// given, says what the insertion did to the tree.
xfrm_policy_prefix_node* policy_prefix_node_insert(net_namespace* net, rb_root* root, const xfrm_address* addr,
                                                   u16 family, u8 prefixlen, xfrm_policy_prefix_node* spare,
                                                   tree_change* change)
{
    xfrm_policy_prefix_node* cached = nullptr;
restart:
    rb_node** p = &root->node;
    rb_node* parent = nullptr;
    while (*p) {
        parent = *p;
        xfrm_policy_prefix_node* node = node_of(parent);
        int delta = prefix_compare(addr, &node->addr, node->prefixlen, family);
        if (delta == 0 && node->prefixlen <= prefixlen) {
            if (WARN_ON_ONCE(cached != nullptr) && change)
                change->changed = true;
            return node;
        }
        p = delta < 0 ? &parent->rb_left : &parent->rb_right;
        if (node->prefixlen > prefixlen && prefix_compare(addr, &node->addr, prefixlen, family) == 0) {
            // Covered by the new prefix: the first such node becomes the new one, the
            // others are merged into it.
            rb_erase(&node->node, root);
            if (!cached) {
                node_set_prefix(node, addr, prefixlen, family);
                cached = node;
            } else {
                policy_prefix_node_merge(net, node, cached, family);
                call_rcu(&node->rcu, node_free_rcu);
            }
            goto restart;
        }
    }
    xfrm_policy_prefix_node* node = cached;
    if (node && spare) {
        // The spare's prefix reused a covered node: the spare's policies go there.
        node_move_policies(net, spare, node);
        call_rcu(&spare->rcu, node_free_rcu);
        spare = nullptr;
    }
    if (!node)
        node = spare;
    if (!node) {
        node = static_cast<xfrm_policy_prefix_node*>(kzalloc(sizeof(*node), GFP_ATOMIC));
        if (!node) {
            if (cached && change)
                change->changed = true;
            return nullptr;
        }
        node_set_prefix(node, addr, prefixlen, family);
    }
    rb_link_node(&node->node, parent, p);
    rb_insert_color(&node->node, root);
    if (change) {
        change->changed = true;
        change->added = cached ? nullptr : node;
    }
    return node;
}

// Frees every node without policies and without a subtree, depth first; whether a node of
// this tree went.
bool policy_prefix_tree_gc(rb_root* root, bin_teardown teardown)
{
    bool freed = false;
    rb_node* n = rb_first(root);
    while (n) {
        rb_node* next = rb_next(n);
        xfrm_policy_prefix_node* node = node_of(n);
        if (node->root.node)
            policy_prefix_tree_gc(&node->root, teardown);
        if (hlist_is_empty(&node->hhead) && !node->root.node) {
            rb_erase(n, root);
            call_rcu(&node->rcu, node_free_rcu);
            freed = true;
        } else if (teardown == bin_teardown::yes) {
            WARN_ON_ONCE(true);
        }
        n = next;
    }
    return freed;
}

// The namespace's shortcut slot for a bin key, or null when the key has none.
xfrm_policy_bin** main_bin_slot(const xfrm_policy_bin_key* k)
{
    if (k->if_id || k->type != XFRM_POLICY_TYPE_MAIN || k->dir >= XFRM_POLICY_MAX)
        return nullptr;
    if (k->family == AF_INET_FAMILY)
        return &k->net->xfrm.main_bins[k->dir][0];
    if (k->family == AF_INET6_FAMILY)
        return &k->net->xfrm.main_bins[k->dir][1];
    return nullptr;
}

xfrm_policy_bin* policy_bin_get(xfrm_policy* pol, u8 dir)
{
    xfrm_policy_bin_key k = {pol->net, pol->if_id, pol->family, dir, pol->type};
    auto* bin = static_cast<xfrm_policy_bin*>(rhashtable_lookup_fast(&policy_bins, &k, policy_bin_params));
    if (bin)
        return bin;
    bin = static_cast<xfrm_policy_bin*>(kzalloc(sizeof(*bin), GFP_ATOMIC));
    if (!bin)
        return nullptr;
    bin->k = k;
    hlist_init(&bin->hhead);
    seqcount_init(&bin->count);
    bin->root_d = RB_ROOT;
    bin->root_s = RB_ROOT;
    void* prev = rhashtable_lookup_get_insert_fast(&policy_bins, &bin->hash_link, policy_bin_params);
    if (prev) {
        kfree(bin);
        return IS_ERR(prev) ? nullptr : static_cast<xfrm_policy_bin*>(prev);
    }
    list_push_back(&bin->inexact_bins, &pol->net->xfrm.inexact_bins);
    WRITE_ONCE(pol->net->xfrm.bin_count[dir], pol->net->xfrm.bin_count[dir] + 1);
    if (xfrm_policy_bin** slot = main_bin_slot(&k))
        rcu_assign_pointer(*slot, bin);
    return bin;
}

// The list of the bin that a policy belongs in; null when a node could not be allocated.
hlist_head* policy_bin_chain(xfrm_policy_bin* bin, const xfrm_policy* pol)
{
    net_namespace* net = bin->k.net;
    const xfrm_selector* sel = &pol->selector;
    u16 family = pol->family;
    bool daddr_any = policy_addr_use_any(&sel->daddr, family, sel->prefixlen_d);
    bool saddr_any = policy_addr_use_any(&sel->saddr, family, sel->prefixlen_s);
    if (daddr_any && saddr_any)
        return &bin->hhead;
    xfrm_policy_prefix_node* n;
    tree_change dst, src;
    write_seqcount_begin(&bin->count);
    if (daddr_any) {
        n = policy_prefix_node_insert(net, &bin->root_s, &sel->saddr, family, sel->prefixlen_s, nullptr,
                                      &src);
    } else {
        n = policy_prefix_node_insert(net, &bin->root_d, &sel->daddr, family, sel->prefixlen_d, nullptr,
                                      &dst);
        if (n && !saddr_any)
            n = policy_prefix_node_insert(net, &n->root, &sel->saddr, family, sel->prefixlen_s, nullptr);
    }
    bin_reindex(bin, dst, src);
    write_seqcount_end(&bin->count);
    return n ? &n->hhead : nullptr;
}

}  // namespace

int policy_bin_table_init()
{
    static bool ready;
    if (ready)
        return 0;
    int err = rhashtable_init(&policy_bins, &policy_bin_params);
    ready = err == 0;
    return err;
}

xfrm_policy_bin* policy_bin_lookup(net_namespace* net, u8 type, u16 family, u8 dir, u32 if_id)
{
    xfrm_policy_bin_key k = {net, if_id, family, dir, type};
    if (xfrm_policy_bin** slot = main_bin_slot(&k))
        return rcu_dereference(*slot);
    return static_cast<xfrm_policy_bin*>(rhashtable_lookup(&policy_bins, &k, policy_bin_params));
}

bool policy_bin_candidates(policy_candidates* cand, xfrm_policy_bin* bin, const xfrm_address* saddr,
                           const xfrm_address* daddr)
{
    if (!bin) {
        for (hlist_head*& r : cand->res)
            r = nullptr;
        return false;
    }
    bin_collect(cand, bin, saddr, daddr);
    return true;
}

xfrm_policy* policy_bin_best(net_namespace* net, u8 type, const xfrm_flow* fl, u16 family, u8 dir, u32 if_id,
                             const xfrm_address* saddr, const xfrm_address* daddr, xfrm_policy* best)
{
    xfrm_policy_bin* bin = policy_bin_lookup(net, type, family, dir, if_id);
    if (!bin)
        return best;
    policy_candidates cand;
    bin_collect(&cand, bin, saddr, daddr);
    for (hlist_head* list : cand.res) {
        if (!list)
            continue;
        for (xfrm_policy* pol : hlist_entries_rcu(list, &xfrm_policy::bydst)) {
            if (best && pol->priority > best->priority)
                break;
            if (policy_match(pol, fl, type, family, if_id)) {
                if (!best || pol->priority != best->priority || best->pos >= pol->pos)
                    best = pol;
                break;
            }
        }
    }
    return best;
}

xfrm_policy* policy_bin_insert(xfrm_policy* policy, u8 dir, bool excl)
{
    net_namespace* net = policy->net;
    xfrm_policy_bin* bin = policy_bin_get(policy, dir);
    if (!bin)
        return ERR_PTR<xfrm_policy>(-ENOMEM);
    hlist_head* chain = policy_bin_chain(bin, policy);
    if (!chain) {
        policy_bin_prune(bin, bin_teardown::no);
        return ERR_PTR<xfrm_policy>(-ENOMEM);
    }
    xfrm_policy* delpol = policy_chain_insert(chain, policy, excl);
    if (IS_ERR(delpol)) {
        policy_bin_prune(bin, bin_teardown::no);
        return delpol;
    }
    // The direction's precedence list, and the positions that break ties by age.
    (void)policy_list_insert(&net->xfrm.policy_inexact[dir], policy, false, &xfrm_policy::bydst_inexact_list);
    u32 pos = 0;
    for (xfrm_policy* p : hlist_entries(&net->xfrm.policy_inexact[dir], &xfrm_policy::bydst_inexact_list))
        p->pos = pos++;
    if (delpol)
        policy_bin_prune(bin, bin_teardown::no);
    return delpol;
}

int policy_bin_prepare(xfrm_policy* policy, u8 dir)
{
    xfrm_policy_bin* bin = policy_bin_get(policy, dir);
    if (!bin || !policy_bin_chain(bin, policy))
        return -ENOMEM;
    return 0;
}

void policy_bin_prune(xfrm_policy_bin* bin, bin_teardown teardown)
{
    write_seqcount_begin(&bin->count);
    tree_change dst, src;
    dst.changed = policy_prefix_tree_gc(&bin->root_d, teardown);
    src.changed = policy_prefix_tree_gc(&bin->root_s, teardown);
    bin_reindex(bin, dst, src);
    write_seqcount_end(&bin->count);
    if (!hlist_is_empty(&bin->hhead) || bin->root_d.node || bin->root_s.node) {
        if (teardown == bin_teardown::yes)
            WARN_ON_ONCE(true);
        return;
    }
    if (rhashtable_remove_fast(&policy_bins, &bin->hash_link, policy_bin_params) == 0) {
        net_namespace* net = bin->k.net;
        list_unlink(&bin->inexact_bins);
        WRITE_ONCE(net->xfrm.bin_count[bin->k.dir], net->xfrm.bin_count[bin->k.dir] - 1);
        if (xfrm_policy_bin** slot = main_bin_slot(&bin->k))
            rcu_assign_pointer(*slot, static_cast<xfrm_policy_bin*>(nullptr));
        call_rcu(&bin->rcu, bin_free_rcu);
    }
}

void policy_bins_prune_all(net_namespace* net)
{
    list_head* head = &net->xfrm.inexact_bins;
    for (list_head* l = head->next; l != head;) {
        list_head* next = l->next;
        policy_bin_prune(container_of(l, &xfrm_policy_bin::inexact_bins), bin_teardown::no);
        l = next;
    }
}

}  // namespace varnu
