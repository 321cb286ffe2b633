// The IPv6 forwarding tree: tables by id, node placement, the per-node route lists with their
// multipath sibling rings, removal with pruning, longest-prefix and exact matching, the
// resumable walker, sweeps with a cleaner and the garbage collector.
//
// Lock order: table lock (bottom halves off), then the namespace's walker lock. Every pointer
// a lookup follows (children, leaf, next, round-robin, subtree) is stored with
// rcu_assign_pointer; a node or entry that leaves the tree is freed after a grace period.
//
// Invariant: every node of a tree has a leaf. A node with RTN_RTINFO has its own route list;
// one without borrows (with a counted reference) the first leaf found below it, so that a
// match that stops at an intermediate node has an entry whose prefix it can test.
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/net_namespace.h>
#include <net/lwtunnel.h>
#include <net/nexthop.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <uapi/varnu/rtnetlink.h>
#include <varnu/bitops.h>
#include <varnu/bottom_half.h>
#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/timer.h>

namespace varnu {

namespace {

// Cache for the nodes of all tables in all namespaces. fib6_init creates it, so no tree can grow
// before that call has succeeded.
kmem_cache* fib6_node_kmem;

// Which key of the entries a search compares with.
enum class fib6_key { dst, src };

// Outer trees are keyed by destination prefix and the subtrees hung below their nodes by source
// prefix. The same search code serves both by picking the key here.
inline const rt6key* entry_key(const fib6_info* f6i, fib6_key which)
{
    return which == fib6_key::dst ? &f6i->fib6_dst : &f6i->fib6_src;
}

// One load per word: addresses sit in records at word alignment.
inline u32 key_word(const u8* a, int i)
{
    // memcpy avoids reading a byte array through a u32 pointer. The swap to host order puts the
    // first bit of the address in the top bit, which the shifts, masks and bit counts below rely
    // on.
    u32 w;
    memcpy(&w, a + 4 * i, 4);
    return be32_to_cpu(w);
}

// Bit `fn_bit` of a key, 0 being the most significant; there is no bit 128.
inline bool addr_bit_set(const u8* addr, int fn_bit)
{
    // A host route's node sits at bit 128, and a descent past it would read beyond the 16 bytes.
    // Bit 10, for example, is in byte 1 and is shifted down by 7 - 2 = 5.
    if (fn_bit >= 128)
        return false;
    return (addr[fn_bit >> 3] >> (7 - (fn_bit & 7))) & 1;
}

// Whether the first `plen` bits of two keys agree: whole words first, then the partial word.
bool prefix_equal(const u8* a, const u8* b, int plen)
{
    // A plen of 48 compares one whole word, then the top 16 bits of the next with mask 0xffff0000.
    // A plen of 0 matches everything.
    int words = plen >> 5;
    for (int i = 0; i < words; i++)
        if (key_word(a, i) != key_word(b, i))
            return false;
    int rest = plen & 31;
    // Returning here matters twice: a shift by 32 would be undefined, and for plen 128 the partial
    // word would be word 4, past the end of the address.
    if (!rest)
        return true;
    u32 mask = ~0u << (32 - rest);
    return ((key_word(a, words) ^ key_word(b, words)) & mask) == 0;
}

// The first bit at which two keys differ, 128 when they are equal.
int first_diff_bit(const u8* a, const u8* b)
{
    for (int i = 0; i < 4; i++) {
        u32 x = key_word(a, i) ^ key_word(b, i);
        // The test also guards __builtin_clz, which is undefined for zero. Keys that first part at
        // the top bit of byte 5 give x = 0x00800000 in word 1, so the result is 32 + 8 = 40.
        if (x)
            return i * 32 + __builtin_clz(x);
    }
    return 128;
}

// Returns a zeroed node: no flags, no leaf, bit 0. Insertion runs under the table's spinlock, so
// the allocation must not sleep. The node counter is raised here and lowered by both free
// functions.
fib6_node* node_alloc(net_namespace* net)
{
    auto* fn = static_cast<fib6_node*>(kmem_cache_zalloc(fib6_node_kmem, GFP_ATOMIC));
    if (fn)
        fib6_net(net)->rt6_stats->fib_nodes++;
    return fn;
}

void node_free_rcu(rcu_head* head)
{
    kmem_cache_free(fib6_node_kmem, container_of(head, &fib6_node::rcu));
}

void node_free(net_namespace* net, fib6_node* fn)
{
    // Readers may still stand on the node and follow its parent or children, so the memory goes
    // back to the cache after a grace period while the count drops at once.
    call_rcu(&fn->rcu, node_free_rcu);
    fib6_net(net)->rt6_stats->fib_nodes--;
}

// Frees a node that never became visible to readers.
void node_free_immediate(net_namespace* net, fib6_node* fn)
{
    kmem_cache_free(fib6_node_kmem, fn);
    fib6_net(net)->rt6_stats->fib_nodes--;
}

fib6_info* reject_entry(net_namespace* net) { return fib6_net(net)->fib6_reject_entry; }

// The walker list is shared by all tables of the namespace, so a table lock alone doesn't protect
// it. Code that needs both takes this one second.
void walkers_lock(net_namespace* net) { spin_lock_bh(&fib6_net(net)->fib6_walker_lock); }
void walkers_unlock(net_namespace* net) { spin_unlock_bh(&fib6_net(net)->fib6_walker_lock); }

// ---- matching ----

struct lookup_key {
    const u8* addr;  // null ends the list
    fib6_key which;
};

// Longest-prefix match in two phases. The descent only follows key bits and compares no prefixes,
// so it may end below a node that doesn't match. The climb then tests each node's leaf, deepest
// first, and the first one that passes is the longest match.
fib6_node* node_match(fib6_node* root, const lookup_key* args)
{
    const u8* key = args->addr;
    if (!key)
        return nullptr;
    // The descent reads the key's bits from its words with a zero word after them: bit 128,
    // the position of host routes' nodes, then reads as clear without a test of its own. Each
    // child's load depends on the one before, which orders them on the processor: the
    // descent needs no barrier per level (the walk back up keeps rcu_dereference).
    u32 words[5] = {key_word(key, 0), key_word(key, 1), key_word(key, 2), key_word(key, 3), 0};
    fib6_node* fn = root;
    for (;;) {
        unsigned bit = fn->fn_bit;
        // Shifts the wanted bit into the sign position. For bit 37 that is word 1 shifted left by
        // 5; a negative result means the bit is set and the descent goes right.
        bool right = s32(words[bit >> 5] << (bit & 31)) < 0;
        fib6_node* next = READ_ONCE(right ? fn->right : fn->left);
        if (!next)
            break;
        fn = next;
    }
    while (fn) {
        // The next key in the list decides whether subtrees count. Without a source address
        // args[1] ends the list, and the match is made on destinations alone.
        fib6_node* subtree = args[1].addr ? rcu_dereference(fn->subtree) : nullptr;
        if (subtree || (fn->fn_flags & RTN_RTINFO)) {
            fib6_info* leaf = rcu_dereference(fn->leaf);
            if (leaf) {
                const rt6key* key = entry_key(leaf, args->which);
                // The leaf can be null while a writer is filling or emptying the node, which is
                // why it is loaded once and tested before its key is used.
                if (prefix_equal(key->addr.s6_addr, args->addr, key->plen)) {
                    fib6_node* hit = fn;
                    bool inner_miss = false;
                    if (subtree) {
                        // The recursion goes one level deeper with the source key and returns only
                        // nodes that have routes of their own. When it finds none, the climb goes
                        // on to shorter destination prefixes.
                        fib6_node* sfn = node_match(subtree, args + 1);
                        if (sfn)
                            hit = sfn;
                        else
                            inner_miss = true;
                    }
                    if (!inner_miss && (hit->fn_flags & RTN_RTINFO))
                        return hit;
                }
            }
        }
        // A subtree's root has the outer node as its parent. Stopping at any root keeps a search
        // by source address from climbing into the tree keyed by destination.
        if (fn->fn_flags & RTN_ROOT)
            break;
        fn = rcu_dereference(fn->parent);
    }
    return nullptr;
}

// Finds the node of exactly this prefix length, comparing prefixes on the way down, unlike
// node_match. If there is none and exact_match is false, the result is the deepest node passed
// that has its own routes, or null.
fib6_node* node_locate(fib6_node* root, const u8* addr, int plen, fib6_key which, bool exact_match)
{
    fib6_node* prev = nullptr;
    for (fib6_node* fn = root; fn;) {
        fib6_info* leaf = rcu_dereference(fn->leaf);
        // A writer may have taken the leaf away for a moment, leaving no key to compare. The
        // search can still pass through by bit position, as long as the wanted prefix is longer
        // than the node's.
        if (!leaf) {
            if (plen <= fn->fn_bit)
                break;
        } else {
            const rt6key* key = entry_key(leaf, which);
            if (plen < fn->fn_bit || !prefix_equal(key->addr.s6_addr, addr, fn->fn_bit))
                break;
            if (plen == fn->fn_bit)
                return fn;
            if (fn->fn_flags & RTN_RTINFO)
                prev = fn;
        }
        fn = addr_bit_set(addr, fn->fn_bit) ? rcu_dereference(fn->right) : rcu_dereference(fn->left);
    }
    return exact_match ? nullptr : prev;
}

// ---- insertion ----

// Places the node for (addr, plen) in the tree under `root`, creating it (and an intermediate
// node where two prefixes part) when absent. Returns the node or an error pointer.
fib6_node* fib6_insert_prefix_node(net_namespace* net, fib6_node* root, const u8* addr, int plen, fib6_key which,
                                   bool allow_create, bool replace_required, nl_ext_ack* extack)
{
    fib6_node* fn = root;
    fib6_node* pn = nullptr;
    bool dir = false;
    bool split = false;
    do {
        fib6_info* leaf = fn->leaf;
        const rt6key* key = entry_key(leaf, which);
        // The leaf stands for the node's prefix, of which only the first fn_bit bits are compared.
        // A borrowed leaf comes from below and agrees with the node on exactly those bits.
        if (plen < fn->fn_bit || !prefix_equal(key->addr.s6_addr, addr, fn->fn_bit)) {
            split = true;
            break;
        }
        if (plen == fn->fn_bit) {
            // An intermediate node is about to get its own routes, so its borrowed leaf goes,
            // reference included. The caller receives a node with a null leaf and must either fill
            // it or, on failure, prune or repair it; fib6_tree_insert does both.
            if (!(fn->fn_flags & RTN_RTINFO)) {
                rcu_assign_pointer(fn->leaf, static_cast<fib6_info*>(nullptr));
                fib6_info_release(leaf);
            } else if ((fn->fn_flags & RTN_TL_ROOT) && leaf == reject_entry(net)) {
                // The table root's stand-in leaf holds no reference.
                rcu_assign_pointer(fn->leaf, static_cast<fib6_info*>(nullptr));
            }
            return fn;
        }
        dir = addr_bit_set(addr, fn->fn_bit);
        pn = fn;
        fn = dir ? fn->right : fn->left;
    } while (fn);

    // Only a replace without create is refused. A request with neither flag gets a warning and the
    // node is still created.
    if (!allow_create) {
        if (replace_required) {
            nl_set_err_msg(extack, "Can not replace route - no match found");
            pr_warn("IPv6: Can't replace route, no match found\n");
            return static_cast<fib6_node*>(ERR_PTR(-ENOENT));
        }
        pr_warn("IPv6: NLM_F_CREATE should be set when creating new route\n");
    }

    // The descent ran off a missing child, so every node passed is a true prefix of the new one,
    // which becomes a plain child of the last.
    if (!split) {
        fib6_node* ln = node_alloc(net);
        if (!ln)
            return static_cast<fib6_node*>(ERR_PTR(-ENOMEM));
        ln->fn_bit = u16(plen);
        ln->parent = pn;
        if (dir)
            rcu_assign_pointer(pn->right, ln);
        else
            rcu_assign_pointer(pn->left, ln);
        return ln;
    }

    // `fn` mismatches: a new node goes above it. The root never mismatches (bit 0), so `pn`
    // is set and `dir` names fn's side under it.
    const u8* fn_addr = entry_key(fn->leaf, which)->addr.s6_addr;
    int bit = first_diff_bit(addr, fn_addr);
    fib6_node* ln;
    // The new prefix reaches past the first difference, so neither node can be above the other and
    // a fork is needed. With 2001:db8:1::/48 in the tree and 2001:db8:2::/48 added, the keys part
    // at bit 46: the fork gets fn_bit 46, the new node goes right and the old one left.
    if (plen > bit) {
        fib6_node* in = node_alloc(net);
        ln = node_alloc(net);
        // Both nodes must exist before any link changes, so a failed allocation leaves the tree as
        // it was.
        if (!in || !ln) {
            if (in)
                node_free_immediate(net, in);
            if (ln)
                node_free_immediate(net, ln);
            return static_cast<fib6_node*>(ERR_PTR(-ENOMEM));
        }
        in->fn_bit = u16(bit);
        in->parent = pn;
        // The fork has no routes of its own and borrows the old node's leaf with a counted
        // reference. Its first 46 bits, in the example above, are common to both children.
        in->leaf = fn->leaf;
        fib6_info_hold(in->leaf);
        ln->fn_bit = u16(plen);
        ln->parent = in;
        fn->parent = in;
        if (addr_bit_set(addr, bit)) {
            rcu_assign_pointer(in->right, ln);
            rcu_assign_pointer(in->left, fn);
        } else {
            rcu_assign_pointer(in->left, ln);
            rcu_assign_pointer(in->right, fn);
        }
        // The link from the parent is stored last, so a reader that comes down through it finds
        // the fork with both children in place.
        if (dir)
            rcu_assign_pointer(pn->right, in);
        else
            rcu_assign_pointer(pn->left, in);
    } else {
        ln = node_alloc(net);
        if (!ln)
            return static_cast<fib6_node*>(ERR_PTR(-ENOMEM));
        ln->fn_bit = u16(plen);
        ln->parent = pn;
        // Here the new prefix contains the old node, which moves below it. Adding 2001:db8::/32
        // above 2001:db8:1::/48 finds the first difference at bit 47, past plen 32; bit 32 of the
        // old key is clear, so the old node becomes the left child.
        if (addr_bit_set(fn_addr, plen))
            rcu_assign_pointer(ln->right, fn);
        else
            rcu_assign_pointer(ln->left, fn);
        fn->parent = ln;
        if (dir)
            rcu_assign_pointer(pn->right, ln);
        else
            rcu_assign_pointer(pn->left, ln);
    }
    return ln;
}

// Entries with a nexthop object are duplicates only when they share the same object, and an entry
// with one never equals an entry without. Otherwise device, gateway and encapsulation of the first
// path decide.
bool entries_duplicate(const fib6_info* a, const fib6_info* b)
{
    if (a->nh || b->nh)
        return a->nh && a->nh == b->nh;
    const fib_path_common* x = &a->fib6_nh[0].nh_common;
    const fib_path_common* y = &b->fib6_nh[0].nh_common;
    return x->dev == y->dev && memcmp(x->gw.ipv6, y->gw.ipv6, 16) == 0 &&
           !lwtunnel_cmp_encap(x->lwtstate, y->lwtstate);
}

fib6_info* first_sibling_in_ring(fib6_info* rt)
{
    // The ring has no separate head: each member's link can serve as one. Iterating from an entry
    // therefore visits the others and leaves the entry itself out.
    return list_first_entry(&rt->fib6_siblings, &fib6_info::fib6_siblings);
}

// Takes `rt` out of its sibling ring, the others' counts lowered and their bounds redone.
void sibling_ring_leave(fib6_info* rt)
{
    if (!rt->fib6_nsiblings)
        return;
    // One remaining member is picked before the unlink, because afterwards rt no longer leads to
    // the ring. In a group of three each count is 2; the two that stay end at 1 and rt at 0, and
    // the rebalance starts from the one kept.
    fib6_info* other = first_sibling_in_ring(rt);
    for (fib6_info* s : list_entries(&rt->fib6_siblings, &fib6_info::fib6_siblings))
        s->fib6_nsiblings--;
    rt->fib6_nsiblings = 0;
    list_unlink_init(&rt->fib6_siblings);
    fib6_group_rebalance(other);
}

// Drops what the tree's copies of `rt` still hold: its exceptions, the per-CPU copies made
// from it, its place in its nexthop object, and the leaves borrowed from it on the way up.
void purge_entry(net_namespace* net, fib6_info* rt, fib6_node* fn)
{
    rt6_flush_exceptions(rt);
    rt->fib6_destroying = 1;
    if (!rt->nh) {
        ipv6_route* pcpu = rt->fib6_nh[0].rt6i_pcpu;
        if (pcpu) {
            fib6_info* from = rt;
            if (try_cmpxchg(&pcpu->from, &from, static_cast<fib6_info*>(nullptr)))
                fib6_info_release(rt);
        }
    } else {
        list_unlink_init(&rt->nh_list);
    }
    // A count of 1 is the reference the tree itself holds, released by the caller after this. No
    // node above can then have borrowed the entry, and the climb is skipped.
    if (atomic_read(&rt->fib6_ref) == 1)
        return;
    fib6_info* nullrt = reject_entry(net);
    while (fn) {
        // Nodes with their own routes are passed over, since their leaf is a list and not a loan.
        // Each borrowed leaf is swapped for another found below the node, with the new reference
        // taken before the old one is dropped.
        if (!(fn->fn_flags & RTN_RTINFO) && fn->leaf == rt) {
            fib6_info* repl = fib6_find_prefix_leaf(net, fn);
            if (!repl)
                repl = nullrt;
            fib6_info_hold(repl);
            rcu_assign_pointer(fn->leaf, repl);
            fib6_info_release(rt);
        }
        fn = fn->parent;
    }
}

// Puts rt into the node's list, which is sorted by ascending metric, or replaces an entry there.
// One walk finds the place, rejects or renews a duplicate and counts the future siblings. A caller
// without a netlink header is treated as one that asked for creation.
int add_to_node_list(net_namespace* net, fib6_node* fn, fib6_info* rt, fib6_request_info* info,
                     nl_ext_ack* extack)
{
    fib6_route_stats* stats = fib6_net(net)->rt6_stats;
    u16 req = info->nlh ? info->nlh->msg_flags : 0;
    bool replace = info->nlh && (req & FIB6_NLM_F_REPLACE);
    bool append = info->nlh && (req & FIB6_NLM_F_APPEND);
    bool add = !info->nlh || (req & FIB6_NLM_F_CREATE);
    bool can_mp = fib6_info_can_multipath(rt);
    // Reported to listeners with the new route. The exclusive flag stays set only if the walk
    // meets no entry of the same metric.
    unsigned nlflags = FIB6_NLM_F_EXCL;
    if (append)
        nlflags |= FIB6_NLM_F_APPEND;

    // ins points at the link to be rewritten and iter at the entry behind it, so the head of the
    // list needs no special case.
    fib6_info** ins = &fn->leaf;
    fib6_info** fallback_ins = nullptr;
    fib6_info* iter;
    bool found = false;
    for (iter = fn->leaf; iter; iter = iter->fib6_next) {
        if (iter->fib6_metric == rt->fib6_metric) {
            if (info->nlh && (req & FIB6_NLM_F_EXCL))
                return -EEXIST;
            nlflags &= ~FIB6_NLM_F_EXCL;
            if (replace) {
                // A replace prefers an entry of its own kind, multipath or not. The first of the
                // same metric but the other kind is remembered and used only if no better one
                // turns up.
                if (can_mp == fib6_info_can_multipath(iter)) {
                    found = true;
                    break;
                }
                if (!fallback_ins)
                    fallback_ins = ins;
                ins = &iter->fib6_next;
                continue;
            }
            if (entries_duplicate(iter, rt)) {
                // The siblings counted so far are forgotten, since rt won't join any ring. A
                // permanent duplicate is left untouched, while an expiring one takes over the
                // lifetime and MTU of rt. The caller gets -EEXIST in both cases and keeps its
                // entry out of the tree.
                rt->fib6_nsiblings = 0;
                if (!(iter->fib6_flags & RTF_EXPIRES))
                    return -EEXIST;
                // A lifetime renewed or lifted: an entry that had run out answers again.
                ip6_route_state_changed(net);
                if (!(rt->fib6_flags & RTF_EXPIRES)) {
                    iter->fib6_flags &= ~RTF_EXPIRES;
                    iter->expires = 0;
                } else {
                    iter->expires = rt->expires;
                    iter->fib6_flags |= RTF_EXPIRES;
                }
                if (u32 mtu = fib6_metric_get(rt, RTAX_MTU))
                    fib6_metric_set_one(iter, RTAX_MTU, mtu);
                return -EEXIST;
            }
            if (can_mp && fib6_info_can_multipath(iter))
                rt->fib6_nsiblings++;
        }
        // The list is sorted, so rt belongs before the first larger metric. With 256 and 1024
        // present, 512 stops at the 1024 entry; an equal metric goes behind those already there.
        if (iter->fib6_metric > rt->fib6_metric)
            break;
        ins = &iter->fib6_next;
    }
    if (fallback_ins && !found) {
        ins = fallback_ins;
        iter = *ins;
        found = true;
    }
    if (ins == &fn->leaf)
        fn->rr_ptr = nullptr;

    if (rt->fib6_nsiblings) {
        // Bounds are recomputed from a member already in the node: the list walk that finds
        // the group's first member starts at the member's node.
        fib6_info* member = nullptr;
        for (fib6_info* s = fn->leaf; s; s = s->fib6_next) {
            if (s->fib6_metric == rt->fib6_metric && fib6_info_can_multipath(s)) {
                // Hooking rt in before the first member's link makes it the last of the ring,
                // which keeps ring order equal to list order. With two members whose counts are 1,
                // the walk gave rt 2, and raising theirs to 2 makes all three agree.
                list_push_back(&rt->fib6_siblings, &s->fib6_siblings);
                member = s;
                break;
            }
        }
        for (fib6_info* s : list_entries(&rt->fib6_siblings, &fib6_info::fib6_siblings)) {
            s->fib6_nsiblings++;
            WARN_ON(s->fib6_nsiblings != rt->fib6_nsiblings);
        }
        if (member)
            fib6_group_rebalance(member);
    }

    if (!replace || !found) {
        if (replace) {
            if (!add) {
                pr_warn("IPv6: NLM_F_REPLACE set, but no existing node found!\n");
                return -ENOENT;
            }
        } else if (!add) {
            pr_warn("IPv6: NLM_F_CREATE should be set when creating new route\n");
        }
        nlflags |= FIB6_NLM_F_CREATE;
        if (!info->skip_notify_kernel) {
            // Notifier users can refuse the entry. At this point it is only in the sibling ring
            // and not in the list, so leaving the ring undoes everything.
            int err = fib6_notify_entry(net, FIB_EVENT_ENTRY_ADD, rt, extack);
            if (err) {
                sibling_ring_leave(rt);
                return err;
            }
        }
        // The successor is set before the entry is linked, so that a reader arriving through *ins
        // can continue down the list. The reference taken here is the tree's own.
        rcu_assign_pointer(rt->fib6_next, iter);
        fib6_info_hold(rt);
        rt->fib6_node = fn;
        rcu_assign_pointer(*ins, rt);
        if (!info->skip_notify)
            ip6_route_notify(RTM_NEWROUTE, rt, info, nlflags);
        stats->fib_rt_entries++;
        if (!(fn->fn_flags & RTN_RTINFO)) {
            stats->fib_route_nodes++;
            fn->fn_flags |= RTN_RTINFO;
        }
        return 0;
    }

    // A refusal needs no undoing: the replace path counts no siblings, so rt is in no ring and
    // nothing has been changed yet.
    if (!info->skip_notify_kernel) {
        int err = fib6_notify_entry(net, FIB_EVENT_ENTRY_REPLACE, rt, extack);
        if (err)
            return err;
    }
    fib6_info_hold(rt);
    rt->fib6_node = fn;
    rt->fib6_next = iter->fib6_next;
    rcu_assign_pointer(*ins, rt);
    if (!info->skip_notify)
        ip6_route_notify(RTM_NEWROUTE, rt, info, FIB6_NLM_F_REPLACE);
    if (!(fn->fn_flags & RTN_RTINFO)) {
        stats->fib_route_nodes++;
        fn->fn_flags |= RTN_RTINFO;
    }
    // The count is saved because the entry may be freed by the release below. The entry total
    // isn't touched for this pair, one in and one out, but is lowered for each sibling removed
    // afterwards.
    u32 nsiblings = iter->fib6_nsiblings;
    iter->fib6_node = nullptr;
    purge_entry(net, iter, fn);
    if (fn->rr_ptr == iter)
        fn->rr_ptr = nullptr;
    fib6_info_release(iter);
    if (nsiblings) {
        // The replaced entry's group goes with it.
        ins = &rt->fib6_next;
        for (iter = *ins; iter; iter = *ins) {
            if (iter->fib6_metric > rt->fib6_metric)
                break;
            if (fib6_info_can_multipath(iter)) {
                *ins = iter->fib6_next;
                iter->fib6_node = nullptr;
                purge_entry(net, iter, fn);
                if (fn->rr_ptr == iter)
                    fn->rr_ptr = nullptr;
                fib6_info_release(iter);
                nsiblings--;
                stats->fib_rt_entries--;
            } else {
                ins = &iter->fib6_next;
            }
        }
        WARN_ON(nsiblings != 0);
    }
    return 0;
}

// ---- removal ----

fib6_node* fib6_prune_nodes(net_namespace* net, fib6_node* fn)
{
    fib6_net_state* st = fib6_net(net);
    // The table's root is part of the table and isn't removed. It falls back to the reject entry,
    // for which it holds no reference.
    if (fn->fn_flags & RTN_TL_ROOT) {
        rcu_assign_pointer(fn->leaf, st->fib6_reject_entry);
        return fn;
    }
    for (;;) {
        fib6_node* fn_r = fn->right;
        fib6_node* fn_l = fn->left;
        fib6_node* child = nullptr;
        int children = 0;
        WARN_ON(fn->fn_flags & RTN_RTINFO);
        WARN_ON(fn->leaf);
        if (fn_r) {
            child = fn_r;
            children |= 1;
        }
        if (fn_l) {
            child = fn_l;
            children |= 2;
        }
        // The node stays if it still separates two children, carries a subtree, or is a subtree's
        // root with something below it. Otherwise it has at most one child, which can take its
        // place.
        if (children == 3 || fn->subtree || (children && (fn->fn_flags & RTN_ROOT))) {
            fib6_info* leaf = fib6_find_prefix_leaf(net, fn);
            if (WARN_ON(!leaf))
                leaf = st->fib6_reject_entry;
            fib6_info_hold(leaf);
            rcu_assign_pointer(fn->leaf, leaf);
            return fn->parent;
        }

        fib6_node* pn = fn->parent;
        fib6_walk_state nstate;
        if (pn->subtree == fn) {
            WARN_ON(!(fn->fn_flags & RTN_ROOT));
            rcu_assign_pointer(pn->subtree, static_cast<fib6_node*>(nullptr));
            // A walker sent back to the parent goes on with what comes after the part that
            // vanished: the left side after a subtree, the right side after a child. An empty
            // right side then simply leads on to the parent's entries.
            nstate = FWS_L;
        } else {
            WARN_ON(fn->fn_flags & RTN_ROOT);
            if (pn->right == fn)
                rcu_assign_pointer(pn->right, child);
            else if (pn->left == fn)
                rcu_assign_pointer(pn->left, child);
            else
                WARN_ON(1);
            if (child)
                child->parent = pn;
            nstate = FWS_R;
        }

        walkers_lock(net);
        // Walkers keep a bare pointer to their node across calls, so any that stands on this one
        // must be moved before it is freed.
        for (fib6_tree_walker* w : list_entries(&st->fib6_walkers, &fib6_tree_walker::lh)) {
            if (w->node != fn)
                continue;
            if (!child) {
                w->node = pn;
                w->state = nstate;
            } else {
                w->node = child;
                // The child takes the walker over. If its side had been visited already, the
                // walker only climbs out of it; otherwise it starts the child from the beginning.
                // A left child counts as visited from FWS_R on, a right child from FWS_C on.
                if (children & 2)
                    w->state = w->state >= FWS_R ? FWS_U : FWS_S;
                else
                    w->state = w->state >= FWS_C ? FWS_U : FWS_S;
            }
        }
        walkers_unlock(net);

        node_free(net, fn);
        // A parent with routes or a subtree is needed whatever its children are. Any other may
        // have become superfluous, so its borrowed leaf is dropped and it is examined in turn. The
        // table's root keeps RTN_RTINFO for good, which ends the loop there at the latest.
        if ((pn->fn_flags & RTN_RTINFO) || pn->subtree)
            return pn;
        fib6_info* borrowed = pn->leaf;
        rcu_assign_pointer(pn->leaf, static_cast<fib6_info*>(nullptr));
        fib6_info_release(borrowed);
        fn = pn;
    }
}

// Takes the entry at *rtp out of its node. The entry's own next pointer is left alone, so a reader
// standing on it can still walk on.
void del_route(net_namespace* net, fib6_node* fn, fib6_info** rtp, fib6_request_info* info)
{
    fib6_net_state* st = fib6_net(net);
    fib6_info* rt = *rtp;
    ip6_route_state_changed(net);
    rcu_assign_pointer(*rtp, rt->fib6_next);
    rt->fib6_node = nullptr;
    st->rt6_stats->fib_rt_entries--;
    st->rt6_stats->fib_discarded_routes++;
    if (fn->rr_ptr == rt)
        fn->rr_ptr = nullptr;
    sibling_ring_leave(rt);

    walkers_lock(net);
    for (fib6_tree_walker* w : list_entries(&st->fib6_walkers, &fib6_tree_walker::lh)) {
        // A walker about to visit this entry moves to its successor, or leaves the node if there
        // is none. clean_node depends on this to remove entries during its own walk.
        if (w->state == FWS_C && w->leaf == rt) {
            w->leaf = rt->fib6_next;
            if (!w->leaf)
                w->state = FWS_U;
        }
    }
    walkers_unlock(net);

    if (!fn->leaf) {
        // The table's root keeps its flag even when empty, because it goes straight back to
        // holding the reject entry.
        if (!(fn->fn_flags & RTN_TL_ROOT)) {
            fn->fn_flags &= ~RTN_RTINFO;
            st->rt6_stats->fib_route_nodes--;
        }
        fn = fib6_prune_nodes(net, fn);
    }
    purge_entry(net, rt, fn);
    if (!info->skip_notify_kernel)
        fib6_notify_entry(net, FIB_EVENT_ENTRY_DEL, rt, nullptr);
    if (!info->skip_notify)
        ip6_route_notify(RTM_DELROUTE, rt, info, 0);
    // The tree's reference goes last: the purge, the notifiers and the netlink message still read
    // the entry.
    fib6_info_release(rt);
}

// ---- sweeps ----

struct clean_walker {
    fib6_tree_walker w;
    net_namespace* net;
    fib6_cleaner_fn func;
    int sernum;
    void* arg;
    bool skip_notify;
};

// Handles all entries of the walker's node in one call. The callback answers -1 to have an entry
// removed and -2 to skip the rest of its multipath group; any other result moves on to the next.
// Clearing w->leaf at the end tells the walker that the node is done.
int clean_node(fib6_tree_walker* w)
{
    auto* c = container_of(w, &clean_walker::w);
    fib6_request_info info{};
    info.nl_net = c->net;
    info.skip_notify = c->skip_notify;
    if (c->sernum && w->node->fn_sernum != c->sernum)
        w->node->fn_sernum = c->sernum;
    // Without a callback the walk only stamps serial numbers, which is how fib6_sweep_stamp uses
    // it.
    if (!c->func) {
        w->leaf = nullptr;
        return 0;
    }
    fib6_info* rt;
    for (rt = w->leaf; rt; rt = rt->fib6_next) {
        int res = c->func(rt, c->arg);
        if (res == -1) {
            // The walker must point at the entry before it is removed, since del_route moves only
            // walkers standing on it. After a success rt may be freed and the node pruned, so the
            // loop can't go on and returns to the walker.
            w->leaf = rt;
            if (fib6_tree_remove(rt, &info) == 0)
                return 0;  // the walker moved to the successor; VISIT runs again
            continue;
        }
        if (res == -2) {
            if (WARN_ON(!rt->fib6_nsiblings))
                continue;
            // Seen from the group's first member, the last in the ring is also the last in the
            // list, so the loop step continues behind the whole group.
            rt = list_last_entry(&rt->fib6_siblings, &fib6_info::fib6_siblings);
        }
    }
    w->leaf = nullptr;
    return 0;
}

// Walks every table of the namespace, each under its own lock and with a fresh walker. A serial
// number of 0 means no stamping, which works because fib6_new_sernum doesn't hand out 0.
void sweep_tables(net_namespace* net, fib6_cleaner_fn func, void* arg, bool skip_notify, int sernum)
{
    fib6_net_state* st = fib6_net(net);
    // A sweep marks nexthops dead or down, changes their weights, drops entries and
    // exceptions: whatever it does, remembered answers go.
    ip6_route_state_changed(net);
    for (unsigned h = 0; h < FIB6_TABLE_HASHSZ; h++) {
        for (fib6_route_table* tb : hlist_entries(&st->fib_table_hash[h], &fib6_route_table::tb6_hlist)) {
            spin_lock_bh(&tb->tb6_lock);
            clean_walker c{};
            c.w.root = &tb->tb6_root;
            c.w.func = clean_node;
            c.net = net;
            c.func = func;
            c.sernum = sernum;
            c.arg = arg;
            c.skip_notify = skip_notify;
            fib6_walk_whole(net, &c.w);
            spin_unlock_bh(&tb->tb6_lock);
        }
    }
}

struct gc_args {
    unsigned long timeout;
    // Counts the entries that still have to expire; a nonzero total makes the collector arm its
    // timer again.
    int more;
};

int age_entry(fib6_info* rt, void* arg)
{
    auto* gc = static_cast<gc_args*>(arg);
    unsigned long now = jiffies;
    if ((rt->fib6_flags & RTF_EXPIRES) && rt->expires) {
        // An entry goes once its expiry time has passed; one that is still waiting is counted
        // instead. time_after keeps the comparison right when jiffies wraps.
        if (time_after(now, rt->expires))
            return -1;
        gc->more++;
    }
    fib6_exception_age(rt, gc->timeout, now, &gc->more);
    return 0;
}

void gc_timer_fn(wheel_timer* t)
{
    fib6_net_state* st = from_timer(t, &fib6_net_state::ip6_fib_timer);
    fib6_collect_garbage(0, st->net);
}

void link_table(net_namespace* net, fib6_route_table* tb)
{
    spin_lock_init(&tb->tb6_lock);
    // The root counts as having routes from the start, with the reject entry standing in, so the
    // rule that every node has a leaf holds for an empty table too.
    tb->tb6_root.fn_flags = RTN_ROOT | RTN_TL_ROOT | RTN_RTINFO;
    tb->tb6_root.leaf = reject_entry(net);
    inet_peer_base_init(&tb->tb6_peers);
}

fib6_route_table* table_alloc(net_namespace* net, u32 id)
{
    auto* tb = static_cast<fib6_route_table*>(kzalloc(sizeof(fib6_route_table), GFP_ATOMIC));
    if (!tb)
        return nullptr;
    tb->tb6_id = id;
    link_table(net, tb);
    return tb;
}

void table_hash_add(net_namespace* net, fib6_route_table* tb)
{
    // Masking the id selects the bucket, which needs the table size to be a power of two.
    // fib6_get_table uses the same mask.
    hlist_push_front_rcu(&tb->tb6_hlist, &fib6_net(net)->fib_table_hash[tb->tb6_id & (FIB6_TABLE_HASHSZ - 1)]);
}

}  // namespace

// ---- public entry points ----

fib6_info* fib6_find_prefix_leaf(net_namespace* net, fib6_node* fn)
{
    // For a root the answer is the reject entry and not something below it. Any other node yields
    // the left child's leaf, then the right one's, then looks through its subtree; null means that
    // nothing is below.
    if (fn->fn_flags & RTN_ROOT)
        return reject_entry(net);
    while (fn) {
        if (fn->left)
            return fn->left->leaf;
        if (fn->right)
            return fn->right->leaf;
        fn = fn->subtree;
    }
    return nullptr;
}

fib6_route_table* fib6_get_table(net_namespace* net, u32 id)
{
    if (id == 0)
        id = RT6_TABLE_MAIN;
    fib6_net_state* st = fib6_net(net);
    for (fib6_route_table* tb : hlist_entries(&st->fib_table_hash[id & (FIB6_TABLE_HASHSZ - 1)],
                                              &fib6_route_table::tb6_hlist))
        if (tb->tb6_id == id)
            return tb;
    return nullptr;
}

// Returns the existing table or makes one; an id of 0 stands for the main table. Null means that
// memory ran out.
fib6_route_table* fib6_new_table(net_namespace* net, u32 id)
{
    if (id == 0)
        id = RT6_TABLE_MAIN;
    fib6_route_table* tb = fib6_get_table(net, id);
    if (tb)
        return tb;
    tb = table_alloc(net, id);
    if (tb)
        table_hash_add(net, tb);
    return tb;
}

int fib6_new_sernum(net_namespace* net)
{
    // Every change of a tree takes a new serial number.
    ip6_route_state_changed(net);
    atomic_t* s = &net->ipv6.fib6_sernum;
    for (;;) {
        int old = atomic_read(s);
        // Numbers run from 1 to 0x7fffffff and then start again at 1, so they stay positive. If
        // another CPU changed the counter in between, the exchange fails and the loop tries again
        // with the new value.
        int next = old < 0x7fffffff ? old + 1 : 1;
        if (atomic_cmpxchg(s, old, next) == old)
            return next;
    }
}

void fib6_stamp_serial_node(net_namespace* net, fib6_info* f6i)
{
    int sernum = fib6_new_sernum(net);
    if (fib6_node* fn = f6i->fib6_node)
        WRITE_ONCE(fn->fn_sernum, sernum);
}

void fib6_stamp_serial_up(net_namespace* net, const fib6_info* f6i)
{
    int sernum = fib6_new_sernum(net);
    // Parent links lead from a subtree's root into the outer tree, so an entry with a source
    // prefix also stamps the destination nodes above it. An entry that is out of the tree has no
    // node, and nothing is stamped.
    for (fib6_node* fn = f6i->fib6_node; fn; fn = fn->parent)
        WRITE_ONCE(fn->fn_sernum, sernum);
}

// The service record's stamp: from the entry's node up to the top, under its table's lock.
void fib6_stamp_serial(net_namespace* net, fib6_info* f6i)
{
    fib6_route_table* table = f6i->fib6_table;
    spin_lock_bh(&table->tb6_lock);
    fib6_stamp_serial_up(net, f6i);
    spin_unlock_bh(&table->tb6_lock);
}

void fib6_stamp_serial_siblings(net_namespace* net, fib6_info* f6i)
{
    // The whole group gets one number, drawn once, rather than a different one for each member.
    int sernum = fib6_new_sernum(net);
    if (fib6_node* fn = f6i->fib6_node)
        WRITE_ONCE(fn->fn_sernum, sernum);
    for (fib6_info* s : list_entries(&f6i->fib6_siblings, &fib6_info::fib6_siblings))
        if (fib6_node* fn = s->fib6_node)
            WRITE_ONCE(fn->fn_sernum, sernum);
}

bool fib6_get_cookie_safe(const fib6_info* f6i, u32* cookie)
{
    // Returns false and leaves the cookie untouched if the entry is no longer in a tree.
    fib6_node* fn = rcu_dereference(f6i->fib6_node);
    if (!fn)
        return false;
    *cookie = u32(READ_ONCE(fn->fn_sernum));
    return true;
}

// Adds rt to the tree, first by destination and then, if it has a source prefix, in the subtree of
// that node. Must run under the table's lock, as in fib6_insert_locked. On failure the nodes made
// or emptied on the way are pruned or given a leaf again.
int fib6_tree_insert(fib6_node* root, fib6_info* rt, fib6_request_info* info, nl_ext_ack* extack)
{
    net_namespace* net = info->nl_net;
    fib6_net_state* st = fib6_net(net);
    bool allow_create = true;
    bool replace_required = false;
    if (info->nlh) {
        u16 flags = info->nlh->msg_flags;
        if (!(flags & FIB6_NLM_F_CREATE))
            allow_create = false;
        if (flags & FIB6_NLM_F_REPLACE)
            replace_required = true;
        if (!allow_create && !replace_required)
            pr_warn("IPv6: RTM_NEWROUTE with no NLM_F_CREATE or NLM_F_REPLACE\n");
    }

    fib6_node* fn = fib6_insert_prefix_node(net, root, rt->fib6_dst.addr.s6_addr, rt->fib6_dst.plen, fib6_key::dst,
                                            allow_create, replace_required, extack);
    if (IS_ERR(fn))
        return int(PTR_ERR(fn));
    // pn stays on the destination node while fn may move to the source node. The failure path
    // tells by the difference whether there is an outer node to repair.
    fib6_node* pn = fn;
    int err = 0;

    if (rt->fib6_src.plen) {
        fib6_node* sn;
        if (!fn->subtree) {
            fib6_node* sfn = node_alloc(net);
            if (!sfn) {
                err = -ENOMEM;
                goto failure;
            }
            // The new subtree's root holds a counted reference to the reject entry, unlike a
            // table's root. The subtree is filled first and linked only afterwards, so a failure
            // is cleaned up without readers noticing.
            sfn->leaf = st->fib6_reject_entry;
            fib6_info_hold(sfn->leaf);
            sfn->fn_flags = RTN_ROOT;
            sn = fib6_insert_prefix_node(net, sfn, rt->fib6_src.addr.s6_addr, rt->fib6_src.plen, fib6_key::src,
                                         allow_create, replace_required, extack);
            if (IS_ERR(sn)) {
                // Nothing below the unpublished subtree root refers to it.
                fib6_info_release(sfn->leaf);
                node_free_immediate(net, sfn);
                err = int(PTR_ERR(sn));
                goto failure;
            }
            sfn->parent = fn;
            rcu_assign_pointer(fn->subtree, sfn);
        } else {
            sn = fib6_insert_prefix_node(net, fn->subtree, rt->fib6_src.addr.s6_addr, rt->fib6_src.plen, fib6_key::src,
                                         allow_create, replace_required, extack);
            if (IS_ERR(sn)) {
                err = int(PTR_ERR(sn));
                goto failure;
            }
        }
        // The destination node may have been created just now, or have lost its borrowed leaf in
        // the search above. It needs an entry whose destination can be tested, and rt has exactly
        // that prefix.
        if (!fn->leaf) {
            if (fn->fn_flags & RTN_TL_ROOT) {
                rcu_assign_pointer(fn->leaf, st->fib6_reject_entry);
            } else {
                fib6_info_hold(rt);
                rcu_assign_pointer(fn->leaf, rt);
            }
        }
        fn = sn;
    }

    err = add_to_node_list(net, fn, rt, info, extack);
    if (!err) {
        if (rt->nh)
            list_push_front(&rt->nh_list, &rt->nh->f6i_list);
        fib6_stamp_serial_up(net, rt);
        // The collector is only needed once something can expire; permanent routes don't start its
        // timer.
        if (rt->fib6_flags & RTF_EXPIRES)
            fib6_gc_kick(net);
        return 0;
    }

failure:
    if (pn != fn) {
        // Takes back the loan made above, then finds the outer node another leaf so that it isn't
        // left without one.
        if (pn->leaf == rt) {
            rcu_assign_pointer(pn->leaf, static_cast<fib6_info*>(nullptr));
            fib6_info_release(rt);
        }
        if (!pn->leaf && !(pn->fn_flags & RTN_RTINFO)) {
            fib6_info* leaf = fib6_find_prefix_leaf(net, pn);
            if (WARN_ON(!leaf))
                leaf = st->fib6_reject_entry;
            fib6_info_hold(leaf);
            rcu_assign_pointer(pn->leaf, leaf);
        }
    }
    if (!(fn->fn_flags & (RTN_RTINFO | RTN_ROOT)))
        fib6_prune_nodes(net, fn);
    else if ((fn->fn_flags & RTN_TL_ROOT) && !fn->leaf)
        rcu_assign_pointer(fn->leaf, st->fib6_reject_entry);
    return err;
}

int fib6_tree_remove(fib6_info* rt, fib6_request_info* info)
{
    net_namespace* net = info->nl_net;
    if (rt == reject_entry(net))
        return -ENOENT;
    fib6_node* fn = rt->fib6_node;
    if (!fn)
        return -ENOENT;
    WARN_ON(!(fn->fn_flags & RTN_RTINFO));
    // Searches for the link that points at rt, since del_route has to rewrite it. The caller holds
    // the table's lock. The reject entry and entries outside a tree give -ENOENT.
    for (fib6_info** rtp = &fn->leaf; *rtp; rtp = &(*rtp)->fib6_next) {
        if (*rtp == rt) {
            del_route(net, fn, rtp, info);
            return 0;
        }
    }
    return -ENOENT;
}

int fib6_insert_locked(fib6_info* rt, fib6_request_info* info, nl_ext_ack* extack)
{
    fib6_route_table* tb = rt->fib6_table;
    spin_lock_bh(&tb->tb6_lock);
    int err = fib6_tree_insert(&tb->tb6_root, rt, info, extack);
    spin_unlock_bh(&tb->tb6_lock);
    return err;
}

int fib6_remove_locked(fib6_info* rt, fib6_request_info* info)
{
    if (rt == reject_entry(info->nl_net))
        return -ENOENT;
    fib6_route_table* tb = rt->fib6_table;
    spin_lock_bh(&tb->tb6_lock);
    int err = fib6_tree_remove(rt, info);
    spin_unlock_bh(&tb->tb6_lock);
    return err;
}

fib6_node* fib6_tree_match(fib6_node* root, const in6_addr* daddr, const in6_addr* saddr)
{
    lookup_key args[3] = {
        {daddr ? daddr->s6_addr : nullptr, fib6_key::dst},
        {saddr ? saddr->s6_addr : nullptr, fib6_key::src},
        {nullptr, fib6_key::dst},
    };
    // Without a destination the search starts at the source key, which is how fib6_tree_climb_back
    // searches a subtree. The result is not null: a miss yields the root that was passed in.
    fib6_node* fn = node_match(root, daddr ? args : args + 1);
    if (!fn || (fn->fn_flags & RTN_TL_ROOT))
        fn = root;
    return fn;
}

fib6_node* fib6_tree_find_exact(fib6_node* root, const in6_addr* daddr, int dst_len, const in6_addr* saddr, int src_len,
                                bool exact_match)
{
    fib6_node* fn = node_locate(root, daddr->s6_addr, dst_len, fib6_key::dst, exact_match);
    if (fn && src_len) {
        if (fib6_node* sub = rcu_dereference(fn->subtree))
            fn = node_locate(sub, saddr->s6_addr, src_len, fib6_key::src, exact_match);
    }
    if (fn && (fn->fn_flags & RTN_RTINFO))
        return fn;
    return nullptr;
}

// Finds the next less specific node with routes after the entries of fn proved unusable. Each
// parent's subtree is tried before the parent itself, and null is returned at the table's root.
fib6_node* fib6_tree_climb_back(fib6_node* fn, const in6_addr* saddr)
{
    for (;;) {
        if (fn->fn_flags & RTN_TL_ROOT)
            return nullptr;
        fib6_node* pn = rcu_dereference(fn->parent);
        fib6_node* sn = rcu_dereference(pn->subtree);
        // If fn is itself the subtree's root, the climb is on its way out of that subtree;
        // searching it again would loop forever.
        if (sn && sn != fn)
            fn = fib6_tree_match(sn, nullptr, saddr);
        else
            fn = pn;
        if (fn->fn_flags & RTN_RTINFO)
            return fn;
    }
}

// ---- walkers ----

void fib6_walker_link(net_namespace* net, fib6_tree_walker* w)
{
    walkers_lock(net);
    list_push_front(&w->lh, &fib6_net(net)->fib6_walkers);
    walkers_unlock(net);
}

void fib6_walker_unlink(net_namespace* net, fib6_tree_walker* w)
{
    walkers_lock(net);
    list_unlink(&w->lh);
    walkers_unlock(net);
}

// Visits a node's subtree, left side, right side and finally its own entries, then climbs. The
// position is kept in the walker, so a nonzero result from the callback stops the walk and a later
// call resumes at the same node.
int fib6_walker_step(fib6_tree_walker* w)
{
    for (;;) {
        fib6_node* fn = w->node;
        if (!fn)
            return 0;
        switch (w->state) {
        case FWS_S:
            if (fn->subtree) {
                w->node = fn->subtree;
                continue;
            }
            w->state = FWS_L;
            [[fallthrough]];
        case FWS_L:
            if (fn->left) {
                w->node = fn->left;
                w->state = FWS_S;
                continue;
            }
            w->state = FWS_R;
            [[fallthrough]];
        case FWS_R:
            if (fn->right) {
                w->node = fn->right;
                w->state = FWS_S;
                continue;
            }
            w->state = FWS_C;
            w->leaf = fn->leaf;
            [[fallthrough]];
        case FWS_C:
            if (w->leaf && (fn->fn_flags & RTN_RTINFO)) {
                // Passes over nodes handled in an earlier walk. The count rises with each callback
                // that returns zero, so it can serve as the next skip value.
                if (w->skip) {
                    w->skip--;
                } else {
                    int err = w->func(w);
                    if (err)
                        return err;
                    w->count++;
                    // The state stays at FWS_C, so the callback runs again until it clears w->leaf
                    // or the walker has been moved. The node is read afresh at the top because the
                    // callback may have pruned it.
                    continue;
                }
            }
            w->state = FWS_U;
            [[fallthrough]];
        case FWS_U: {
            if (fn == w->root)
                return 0;
            fib6_node* pn = fn->parent;
            w->node = pn;
            // Where the climb came from decides what is next: after the subtree the left side,
            // after the left side the right, after the right the parent's own entries.
            if (pn->subtree == fn) {
                WARN_ON(!(fn->fn_flags & RTN_ROOT));
                w->state = FWS_L;
                continue;
            }
            if (pn->left == fn) {
                w->state = FWS_R;
                continue;
            }
            if (pn->right == fn) {
                w->state = FWS_C;
                w->leaf = pn->leaf;
                continue;
            }
            WARN_ON(1);
            return 0;
        }
        }
    }
}

int fib6_walk_whole(net_namespace* net, fib6_tree_walker* w)
{
    w->state = FWS_S;
    w->node = w->root;
    fib6_walker_link(net, w);
    int res = fib6_walker_step(w);
    // A positive result means that the walk was paused. The walker then stays linked so that
    // removals keep its position valid, and the caller must unlink it in the end.
    if (res <= 0)
        fib6_walker_unlink(net, w);
    return res;
}

void fib6_sweep_all_tables(net_namespace* net, fib6_cleaner_fn func, void* arg)
{
    sweep_tables(net, func, arg, false, 0);
}

void fib6_sweep_all_tables_quiet(net_namespace* net, fib6_cleaner_fn func, void* arg)
{
    sweep_tables(net, func, arg, true, 0);
}

void fib6_sweep_stamp(net_namespace* net)
{
    sweep_tables(net, nullptr, nullptr, false, fib6_new_sernum(net));
}

// ---- garbage collection ----

void fib6_collect_garbage(unsigned long expires, net_namespace* net)
{
    fib6_net_state* st = fib6_net(net);
    gc_args gc;
    // An expires value of 0, as the timer passes, selects the configured interval as the age limit
    // for exceptions.
    gc.timeout = expires ? expires : static_cast<unsigned long>(st->sysctl.ip6_rt_gc_interval);
    gc.more = 0;
    local_bh_disable();
    sweep_tables(net, age_entry, &gc, false, 0);
    local_bh_enable();
    st->ip6_rt_last_gc = jiffies;
    // The timer is armed again only while something is left to expire. Rounding lets it fire
    // together with other timers.
    if (gc.more)
        mod_timer(&st->ip6_fib_timer, round_jiffies(jiffies + static_cast<unsigned long>(st->sysctl.ip6_rt_gc_interval)));
    else
        del_timer(&st->ip6_fib_timer);
}

void fib6_gc_kick(net_namespace* net)
{
    fib6_net_state* st = fib6_net(net);
    // A pending timer is left alone; otherwise a steady stream of new expiring routes would keep
    // pushing the collection back.
    if (!timer_pending(&st->ip6_fib_timer))
        mod_timer(&st->ip6_fib_timer, jiffies + static_cast<unsigned long>(st->sysctl.ip6_rt_gc_interval));
}

// ---- start-up ----

int fib6_namespace_init(net_namespace* net)
{
    fib6_net_state* st = fib6_net(net);
    int err = fib6_notifier_init(net);
    if (err)
        return err;
    list_init(&st->fib6_walkers);
    spin_lock_init(&st->fib6_walker_lock);
    st->net = net;
    timer_setup(&st->ip6_fib_timer, gc_timer_fn, 0);
    st->rt6_stats = static_cast<fib6_route_stats*>(kzalloc(sizeof(fib6_route_stats), GFP_KERNEL));
    if (!st->rt6_stats)
        goto out_notifier;
    st->fib_table_hash = static_cast<hlist_head*>(kzalloc(sizeof(hlist_head) * FIB6_TABLE_HASHSZ, GFP_KERNEL));
    if (!st->fib_table_hash)
        goto out_stats;
    st->fib6_main_tbl = table_alloc(net, RT6_TABLE_MAIN);
    if (!st->fib6_main_tbl)
        goto out_hash;
    st->fib6_local_tbl = table_alloc(net, RT6_TABLE_LOCAL);
    if (!st->fib6_local_tbl)
        goto out_main;
    // The tables are hashed only when both exist, so the failure path can free the main table
    // without unlinking it.
    table_hash_add(net, st->fib6_main_tbl);
    table_hash_add(net, st->fib6_local_tbl);
    return 0;

out_main:
    kfree(st->fib6_main_tbl);
    st->fib6_main_tbl = nullptr;
out_hash:
    kfree(st->fib_table_hash);
    st->fib_table_hash = nullptr;
out_stats:
    kfree(st->rt6_stats);
    st->rt6_stats = nullptr;
out_notifier:
    fib6_notifier_exit(net);
    return -ENOMEM;
}

void fib6_namespace_exit(net_namespace* net)
{
    fib6_net_state* st = fib6_net(net);
    // Stops the collector first and waits for a running one, because its sweep uses the tables and
    // statistics that are freed below.
    del_timer_sync(&st->ip6_fib_timer);
    for (unsigned h = 0; h < FIB6_TABLE_HASHSZ; h++) {
        hlist_head* head = &st->fib_table_hash[h];
        // The head is read again on each turn, since the table just unlinked is freed. The main
        // and local tables are in the hash as well and go the same way.
        while (!hlist_is_empty(head)) {
            fib6_route_table* tb = container_of(head->first, &fib6_route_table::tb6_hlist);
            hlist_unlink_rcu(&tb->tb6_hlist);
            inetpeer_invalidate_tree(&tb->tb6_peers);
            kfree(tb);
        }
    }
    kfree(st->fib_table_hash);
    st->fib_table_hash = nullptr;
    kfree(st->rt6_stats);
    st->rt6_stats = nullptr;
    fib6_notifier_exit(net);
}

// Set by fib6_init and cleared by fib6_gc_cleanup; outside that span it is null.
void (*__fib6_flush_trees)(net_namespace* net);

int fib6_init()
{
    fib6_node_kmem = kmem_cache_create("fib6_nodes", sizeof(fib6_node), 0, SLAB_HWCACHE_ALIGN, nullptr);
    if (!fib6_node_kmem)
        return -ENOMEM;
    __fib6_flush_trees = fib6_sweep_stamp;
    return 0;
}

void fib6_gc_cleanup()
{
    __fib6_flush_trees = nullptr;
    kmem_cache_destroy(fib6_node_kmem);
    fib6_node_kmem = nullptr;
}

}  // namespace varnu
