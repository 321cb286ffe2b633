// The level-compressed trie of the IPv4 forwarding tables: longest-prefix lookup, insertion
// and deletion of route aliases, and the self-balancing of internal nodes.
//
// Keys are addresses as host-order numbers. Every node carries a key vector (key, position,
// bits, suffix length); an internal node indexes `bits` key bits starting at `pos`, a leaf has
// bits 0 and holds the aliases of one prefix address. The suffix length of a node is the
// largest 32 - prefix length below it: the lookup backtracks only into nodes whose suffix
// reaches above their position, so that only nodes that can hold a shorter match are revisited.
//
// Writers hold RTNL. Readers hold nothing: every slot, alias-list and root store publishes,
// a rebuilt node is complete before it replaces the old one, and what leaves the trie is freed
// after a grace period.
#include "fib_trie_internal.h"

#include <net/flow.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/nexthop.h>
#include <net/route.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <uapi/varnu/netlink.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/err.h>
#include <varnu/netdevice.h>
#include <varnu/panic.h>
#include <varnu/slab.h>
#include <varnu/vmalloc.h>

namespace varnu {

// Indexed by route type, so the rows must stay in the order of the RTN values. A negative error
// ends a lookup in leaf_match before any path is looked at. THROW yields -EAGAIN, the same value
// fib_table_lookup returns when nothing matches.
const fib_route_type_prop fib_route_type_props[RTN_MAX + 1] = {
    {0, RT_SCOPE_NOWHERE},          // UNSPEC
    {0, RT_SCOPE_UNIVERSE},         // UNICAST
    {0, RT_SCOPE_HOST},             // LOCAL
    {0, RT_SCOPE_LINK},             // BROADCAST
    {0, RT_SCOPE_LINK},             // ANYCAST
    {0, RT_SCOPE_UNIVERSE},         // MULTICAST
    {-EINVAL, RT_SCOPE_UNIVERSE},   // BLACKHOLE
    {-EHOSTUNREACH, RT_SCOPE_UNIVERSE},  // UNREACHABLE
    {-EACCES, RT_SCOPE_UNIVERSE},   // PROHIBIT
    {-EAGAIN, RT_SCOPE_UNIVERSE},   // THROW
    {-EINVAL, RT_SCOPE_NOWHERE},    // NAT
    {-EINVAL, RT_SCOPE_NOWHERE},    // XRESOLVE
    {-EACCES, RT_SCOPE_UNIVERSE},   // POLICY_FAILED
};

namespace fibtrie {

// Both caches are filled in by fib_trie_caches_init, which must run before the first route is
// inserted.
kmem_cache* alias_cache;
kmem_cache* leaf_cache;

namespace {

// Freed bytes since the last forced grace period.
unsigned long freed_bytes;
// Memory waiting for a grace period is bounded by this: once 512 KiB have been queued,
// fib_trie_free_nodes waits for readers itself.
constexpr unsigned long SYNC_FREE_BYTES = 512 * 1024;

// Thresholds of occupancy, in percent; the node under the root is kept fuller.
constexpr unsigned HALVE_THRESHOLD = 25;
constexpr unsigned INFLATE_THRESHOLD = 50;
// With 16 slots and 3 of them used, an ordinary node halves, as 300 is below 16 * 25 = 400, while
// the node under the root stays, as 300 is not below 16 * 15 = 240.
constexpr unsigned HALVE_THRESHOLD_ROOT = 15;
constexpr unsigned INFLATE_THRESHOLD_ROOT = 30;
// Bounds the inflations or halvings of one node_resize call, so that a single route change cannot
// keep growing or shrinking the same node.
constexpr int MAX_RESIZE_WORK = 10;
// tnode_new refuses larger nodes with a null result, which inflate treats like a failed
// allocation: the node keeps its size.
constexpr unsigned MAX_NODE_BITS = 29;

size_t tnode_size(unsigned bits) { return FIB_TNODE_HEADER_SIZE + (size_t(1) << bits) * sizeof(fib_trie_node*); }

// Runs after the grace period. Nothing records which allocator a node came from, so the choice is
// derived again from its size and must use the same limit as tnode_new.
void node_free_rcu(rcu_head* head)
{
    fib_trie_node* n = container_of(head, &fib_trie_node::rcu);
    if (is_leaf(n))
        kmem_cache_free(leaf_cache, n);
    else if (tnode_size(n->bits) <= PAGE_SIZE)
        kfree(n);
    else
        vfree(n);
}

// Builds an internal node with all slots empty. It is zeroed by the allocator, so its parent and
// its batch link start out null; the caller sets the parent before the node is published.
fib_trie_node* tnode_new(u32 key, int pos, int bits)
{
    BUG_ON(!bits || pos + bits > 32);
    if (unsigned(bits) > MAX_NODE_BITS)
        return nullptr;
    size_t size = tnode_size(unsigned(bits));
    auto* tn = static_cast<fib_trie_node*>(size <= PAGE_SIZE ? kzalloc(size, GFP_KERNEL) : vzalloc(size));
    if (!tn)
        return nullptr;
    // The counter starts at the full slot count and fib_trie_set_child counts it down, so slots
    // must be filled through that function and not written directly.
    tn->empty_children = 1u << bits;
    tn->full_children = 0;
    tn->pos = u8(pos);
    tn->bits = u8(bits);
    // A suffix equal to the position means that nothing below can match by backtracking; storing
    // children raises it.
    tn->slen = u8(pos);
    // Clears the bits the node indexes and those below. With pos 8 and bits 4, key 0x0a0b0c0d
    // becomes 0x0a0b0000. A node that reaches the top bit would need a shift by 32, which is
    // undefined for a 32-bit value, so its key is 0 directly.
    tn->key = pos + bits == 32 ? 0 : (key >> (pos + bits)) << (pos + bits);
    return tn;
}

// The alias is linked in before the leaf is visible, so a plain list insertion is enough. A caller
// that gives the leaf up must unlink the alias first if it wants to keep it.
fib_trie_node* leaf_new(u32 key, ip_fib_alias* fa)
{
    auto* l = static_cast<fib_trie_node*>(kmem_cache_alloc(leaf_cache, GFP_KERNEL));
    if (!l)
        return nullptr;
    // This cache does not zero its objects, so the fields are set by hand; a stale link here would
    // drag foreign memory into a batch of nodes to free.
    l->rcu.next = nullptr;
    l->empty_children = 0;
    l->full_children = 0;
    l->parent = nullptr;
    l->key = key;
    l->pos = 0;
    l->bits = 0;
    l->slen = fa->fa_slen;
    hlist_init(&l->leaf);
    hlist_push_front(&fa->fa_list, &l->leaf);
    return l;
}

// A node counts as full in its parent when it indexes the bits right below the parent's.
bool tnode_full(const fib_trie_node* tn, const fib_trie_node* n)
{
    // For a parent at pos 8, a child with pos 4 and bits 4 is full; one with pos 4 and bits 3 is
    // not, because it skips bit 7.
    return n && n->pos + n->bits == tn->pos && !is_leaf(n);
}

void set_parent(fib_trie_node* n, fib_trie_node* tp)
{
    if (n)
        rcu_assign_pointer(n->parent, tp);
}

// Chains n into tn's batch of nodes to free with it.
void free_append(fib_trie_node* tn, fib_trie_node* n)
{
    // The rcu head doubles as a list link until call_rcu takes it over. The node owning the batch
    // is its head, so new entries go right behind it.
    n->rcu.next = tn->rcu.next;
    tn->rcu.next = &n->rcu;
}

}  // namespace

// Out of line: one copy of its check for the trie's many updates.
__attribute__((noinline)) void fib_trie_set_child(fib_trie_node* tn, unsigned long i,
                                                fib_trie_node* n)
{
    // Keeps the occupancy counters and the suffix of tn in step with its slots. Parent pointers
    // are not touched; callers set those themselves.
    BUG_ON(i >= child_length(tn));
    fib_trie_node* chi = tn->children()[i];
    if (!n && chi)
        tn->empty_children++;
    else if (n && !chi)
        tn->empty_children--;
    // Fullness of the old child is read from the node itself, so that node must still be intact
    // here and may be queued for freeing only after it has been replaced.
    bool wasfull = tnode_full(tn, chi);
    bool isfull = tnode_full(tn, n);
    if (wasfull && !isfull)
        tn->full_children--;
    else if (!wasfull && isfull)
        tn->full_children++;
    // The suffix only grows here. After a removal it can be too long until node_pull_suffix
    // recomputes it.
    if (n && tn->slen < n->slen)
        tn->slen = n->slen;
    rcu_assign_pointer(tn->children()[i], n);
}

// Stores n in tp's slot for key; the root has a single slot.
void set_child_root(fib_trie_node* tp, u32 key, fib_trie_node* n)
{
    // The root has no counters to maintain and is not indexed by key bits, hence the separate
    // store.
    if (is_root(tp))
        rcu_assign_pointer(tp->child0, n);
    else
        fib_trie_set_child(tp, child_index(key, tp), n);
}

// Queues tn and the nodes chained behind it. The batch must already be unreachable from the trie,
// and the caller must be able to sleep, since the last step may wait for a grace period.
void fib_trie_free_nodes(fib_trie_node* tn)
{
    rcu_head* head = &tn->rcu;
    while (head) {
        // The link is read first, because call_rcu reuses the same field for its own queue.
        rcu_head* next = head->next;
        fib_trie_node* n = container_of(head, &fib_trie_node::rcu);
        freed_bytes += is_leaf(n) ? sizeof(fib_trie_node) : tnode_size(n->bits);
        call_rcu(head, node_free_rcu);
        head = next;
    }
    // The counter is shared by the tries of all tables and relies on the writers' lock.
    if (freed_bytes >= SYNC_FREE_BYTES) {
        freed_bytes = 0;
        synchronize_rcu();
    }
}

// Frees without a grace period, so it may be used only for a node that no reader could have
// reached.
void node_free_now(fib_trie_node* n)
{
    if (is_leaf(n))
        kmem_cache_free(leaf_cache, n);
    else if (tnode_size(n->bits) <= PAGE_SIZE)
        kfree(n);
    else
        vfree(n);
}

namespace {

// Frees a node that never became visible, with the nodes chained to it.
void free_unpublished(fib_trie_node* tn)
{
    rcu_head* head = &tn->rcu;
    while (head) {
        // The link lies inside the node being freed and has to be read before that.
        rcu_head* next = head->next;
        node_free_now(container_of(head, &fib_trie_node::rcu));
        head = next;
    }
}

// Points every child at tn; a child that already does is one of tn's new split nodes,
// whose own children still point at the node it was split from.
void update_children(fib_trie_node* tn)
{
    for (unsigned long i = child_length(tn); i;) {
        fib_trie_node* inode = tn->children()[--i];
        if (!inode)
            continue;
        // inflate and halve set the parent of their split nodes to tn beforehand, and that is the
        // mark tested here. Moved children still name their old parent and are simply redirected.
        if (node_parent(inode) == tn)
            update_children(inode);
        else
            set_parent(inode, tn);
    }
}

fib_trie_node* node_resize(fib_trie_node* tn);

// Swaps tn in for oldtnode and then rebalances the full children of tn. The order matters: tn
// knows its parent before it is published, and the old batch is queued only once neither the slot
// nor any child points to it. The result is the parent, not the new node; node_resize finds that
// one in its slot.
fib_trie_node* fib_trie_replace_node(fib_trie_node* oldtnode, fib_trie_node* tn)
{
    fib_trie_node* tp = node_parent(oldtnode);
    set_parent(tn, tp);
    set_child_root(tp, tn->key, tn);
    update_children(tn);
    fib_trie_free_nodes(oldtnode);
    for (unsigned long i = child_length(tn); i;) {
        fib_trie_node* inode = tn->children()[--i];
        // Resizing a child returns that child's parent, which is tn again, so the loop keeps
        // working on the same node.
        if (tnode_full(tn, inode))
            tn = node_resize(inode);
    }
    return tp;
}

// The new node's batch held its split nodes only for the failure path: they are live now.
void clear_batch(fib_trie_node* tn)
{
    rcu_head* head = tn->rcu.next;
    // From here on the link is free for the next batch. Left in place, it would make a later batch
    // headed by tn include live nodes.
    tn->rcu.next = nullptr;
    while (head) {
        rcu_head* next = head->next;
        head->next = nullptr;
        head = next;
    }
}

// Doubles a node by also indexing the next lower key bit, so old slot i becomes slots 2i and 2i +
// 1. The old node is not modified apart from its batch link, which lets a failed allocation simply
// discard the new one. Returns the parent, or null when memory runs out.
fib_trie_node* inflate(fib_trie_node* oldtnode)
{
    fib_trie_node* tn = tnode_new(oldtnode->key, oldtnode->pos - 1, oldtnode->bits + 1);
    if (!tn)
        return nullptr;
    oldtnode->rcu.next = nullptr;
    // The key bit that the new node indexes in addition; it tells the two halves of a split child
    // apart.
    u32 m = 1u << tn->pos;
    for (unsigned long i = child_length(oldtnode); i;) {
        fib_trie_node* inode = oldtnode->children()[--i];
        if (!inode)
            continue;
        // A leaf, or a node that skips bits, has one fixed value for the new bit, so it moves as a
        // whole into one of the two slots.
        if (!tnode_full(oldtnode, inode)) {
            fib_trie_set_child(tn, child_index(inode->key, tn), inode);
            continue;
        }
        // A full child is dissolved into the new node and is freed together with the old one.
        free_append(oldtnode, inode);
        // A child with one bit indexes exactly the bit being absorbed, so its two children move up
        // and no new node is needed.
        if (inode->bits == 1) {
            fib_trie_set_child(tn, 2 * i + 1, inode->children()[1]);
            fib_trie_set_child(tn, 2 * i, inode->children()[0]);
            continue;
        }
        // A larger full child loses its top bit to tn and splits into two halves of one bit less.
        // Node1 takes the half whose keys have bit m set.
        fib_trie_node* node1 = tnode_new(inode->key | m, inode->pos, inode->bits - 1);
        if (!node1)
            goto nomem;
        // Chained to tn at once, so that the failure path frees it along with tn.
        free_append(tn, node1);
        fib_trie_node* node0;
        node0 = tnode_new(inode->key, inode->pos, inode->bits - 1);
        if (!node0)
            goto nomem;
        free_append(tn, node0);
        // The upper half of the slots goes to node1, the lower to node0. With 8 slots, k starts at
        // 8 and j at 4: slot 7 goes to node1[3], slot 3 to node0[3], then 6 and 2, and so on. Two
        // steps per round are possible because the child has at least 2 bits, which makes j even.
        for (unsigned long k = child_length(inode), j = k / 2; j;) {
            fib_trie_set_child(node1, --j, inode->children()[--k]);
            fib_trie_set_child(node0, j, inode->children()[j]);
            fib_trie_set_child(node1, --j, inode->children()[--k]);
            fib_trie_set_child(node0, j, inode->children()[j]);
        }
        // Must precede the replacement: update_children recognizes the split nodes by this
        // pointer.
        set_parent(node1, tn);
        set_parent(node0, tn);
        fib_trie_set_child(tn, 2 * i + 1, node1);
        fib_trie_set_child(tn, 2 * i, node0);
    }
    clear_batch(tn);
    return fib_trie_replace_node(oldtnode, tn);
nomem:
    // The dissolved children are still in the old node, which stays in place.
    oldtnode->rcu.next = nullptr;
    free_unpublished(tn);
    return nullptr;
}

// The reverse of inflate: the lowest indexed bit is given up and each pair of slots becomes one.
// Returns the parent, or null when memory runs out, in which case the old node stays in use
// unchanged.
fib_trie_node* halve(fib_trie_node* oldtnode)
{
    fib_trie_node* tn = tnode_new(oldtnode->key, oldtnode->pos + 1, oldtnode->bits - 1);
    if (!tn)
        return nullptr;
    oldtnode->rcu.next = nullptr;
    for (unsigned long i = child_length(oldtnode); i;) {
        fib_trie_node* node1 = oldtnode->children()[--i];
        fib_trie_node* node0 = oldtnode->children()[--i];
        // With at most one child in the pair no node is needed to tell them apart; if both are
        // missing, null is stored into a slot that is empty already.
        if (!node1 || !node0) {
            fib_trie_set_child(tn, i / 2, node1 ? node1 : node0);
            continue;
        }
        // Two children need a one-bit node on the bit given up. It is full in tn by construction,
        // so a later inflate can absorb it again.
        fib_trie_node* inode = tnode_new(node0->key, oldtnode->pos, 1);
        if (!inode) {
            free_unpublished(tn);
            return nullptr;
        }
        free_append(tn, inode);
        fib_trie_set_child(inode, 1, node1);
        fib_trie_set_child(inode, 0, node0);
        set_parent(inode, tn);
        fib_trie_set_child(tn, i / 2, inode);
    }
    clear_batch(tn);
    return fib_trie_replace_node(oldtnode, tn);
}

// Removes a node with at most one child by storing that child, or null for an empty node, in its
// parent's slot.
fib_trie_node* collapse(fib_trie_node* oldtnode)
{
    fib_trie_node* n = nullptr;
    // Stops at the first child found, which is enough because should_collapse has established that
    // there is no second one.
    for (unsigned long i = child_length(oldtnode); !n && i;)
        n = oldtnode->children()[--i];
    fib_trie_node* tp = node_parent(oldtnode);
    set_child_root(tp, oldtnode->key, n);
    set_parent(n, tp);
    oldtnode->rcu.next = nullptr;
    fib_trie_free_nodes(oldtnode);
    return tp;
}

// Estimates how full the node would be after doubling: a full child would take two slots, so it
// counts twice. Half of 100 percent allows for the doubled size. With 8 slots, 6 used and 2 of
// those full, 50 * 8 = 400 reaches 8 * 50 and the node inflates; with only one of them full it
// gives 350 and the node stays. At position 0 there is no lower bit to take in.
bool should_inflate(const fib_trie_node* tp, const fib_trie_node* tn)
{
    unsigned long used = child_length(tn);
    unsigned long threshold = used * (is_root(tp) ? INFLATE_THRESHOLD_ROOT : INFLATE_THRESHOLD);
    used -= tn->empty_children;
    used += tn->full_children;
    return used > 1 && tn->pos && 50 * used >= threshold;
}

// Only nodes with two children or more are halved; below that should_collapse applies. A node of
// one bit cannot give up any.
bool should_halve(const fib_trie_node* tp, const fib_trie_node* tn)
{
    unsigned long used = child_length(tn);
    unsigned long threshold = used * (is_root(tp) ? HALVE_THRESHOLD_ROOT : HALVE_THRESHOLD);
    used -= tn->empty_children;
    return used > 1 && tn->bits > 1 && 100 * used < threshold;
}

bool should_collapse(const fib_trie_node* tn)
{
    return child_length(tn) - tn->empty_children < 2;
}

// Rebalances tn and returns its parent.
fib_trie_node* node_resize(fib_trie_node* tn)
{
    fib_trie_node* tp = node_parent(tn);
    unsigned long cindex = is_root(tp) ? 0 : child_index(tn->key, tp);
    // The slot keeps its address while tn is replaced, because inflating or halving tn leaves its
    // parent in place. Rereading it yields the current node after each step.
    fib_trie_node** slot = is_root(tp) ? &tp->child0 : &tp->children()[cindex];
    BUG_ON(*slot != tn);

    int max_work = MAX_RESIZE_WORK;
    while (should_inflate(tp, tn) && max_work) {
        tp = inflate(tn);
        // Null means out of memory. The trie is still valid then, only less balanced, so resizing
        // ends without reporting an error.
        if (!tp)
            break;
        max_work--;
        tn = *slot;
    }
    tp = node_parent(tn);
    // A node that has just grown is not considered for halving in the same call, so the two loops
    // cannot undo each other's work.
    if (max_work != MAX_RESIZE_WORK)
        return tp;
    while (should_halve(tp, tn) && max_work) {
        tp = halve(tn);
        if (!tp)
            break;
        max_work--;
        tn = *slot;
    }
    // Checked last, since halving does not change the number of prefixes below but can leave a
    // node with a single child.
    if (should_collapse(tn))
        return collapse(tn);
    return node_parent(tn);
}

}  // namespace

fib_trie_node* fib_trie_node_resize(fib_trie_node* tn) { return node_resize(tn); }

// Climbs from the place of a change to the root, as resizing one node can change the counters its
// parent's balance depends on.
void rebalance(fib_trie_node* tn)
{
    while (!is_root(tn))
        tn = node_resize(tn);
}

// Recomputes the suffix of tn from its children after something below was removed or shortened. It
// can only fall or stay the same.
u8 update_suffix(fib_trie_node* tn)
{
    u8 slen = tn->pos;
    // A slot other than 0 has an index bit set, and prefix addresses have no host bits set, so its
    // suffix is at most pos + bits - 1. Only slot 0 can exceed that and it is scanned first, so
    // reaching the limit ends the search.
    unsigned slen_max = tn->pos + tn->bits - 1u;
    if (tn->slen < slen_max)
        slen_max = tn->slen;
    // The stride grows by the suffix gained, so a node is scanned only at indices whose
    // children could hold a longer suffix than the best so far.
    u64 stride = 2;
    // At pos 8 a suffix of 9 needs key bit 8 clear and thus an even slot; a suffix of 10 needs a
    // multiple of 4. If slot 2 yields 9, the stride becomes 4, i is rounded down to 0, and slot 4
    // is next.
    for (u64 i = 0; i < child_length(tn); i += stride) {
        fib_trie_node* n = tn->children()[i];
        if (!n || n->slen <= slen)
            continue;
        stride <<= (n->slen - slen);
        slen = n->slen;
        i &= ~(stride - 1);
        if (slen >= slen_max)
            break;
    }
    tn->slen = slen;
    return slen;
}

// Raises the suffix on the way up and stops at the first ancestor that already has it, as those
// above it have it too. The root's suffix of 32 ends the climb, so no null parent is reached.
void node_push_suffix(fib_trie_node* tn, u8 slen)
{
    while (tn->slen < slen) {
        tn->slen = slen;
        tn = node_parent(tn);
    }
}

// Shortens suffixes upwards after a removal. The climb ends when a node's suffix does not change
// or is no longer than what is known to remain below; at the root, suffix and position are both
// 32, which stops it as well.
void node_pull_suffix(fib_trie_node* tn, u8 slen)
{
    u8 node_slen = tn->slen;
    while (node_slen > tn->pos && node_slen > slen) {
        slen = update_suffix(tn);
        if (node_slen == slen)
            break;
        tn = node_parent(tn);
        node_slen = tn->slen;
    }
}

// Finds the leaf with exactly this key. Without one it returns null, and tp names the node whose
// slot for the key is empty or holds a subtree that differs from the key, which is where a new
// leaf has to go.
fib_trie_node* find_node(fib_trie* t, fib_trie_node** tp, u32 key)
{
    fib_trie_node* pn = &t->kv;
    fib_trie_node* n = rcu_dereference(pn->child0);
    while (n) {
        u32 index = child_index(key, n);
        // Bits above the index mean that the key differs from n in bits that were skipped on the
        // way down. For a leaf, with bits 0, any difference counts.
        if (index >> n->bits) {
            n = nullptr;
            break;
        }
        if (is_leaf(n))
            break;
        pn = n;
        n = rcu_dereference(n->children()[index]);
    }
    *tp = pn;
    return n;
}

// Publishing insertions into an alias list.
void alias_add_before(ip_fib_alias* fa, ip_fib_alias* next)
{
    hlist_link* n = &fa->fa_list;
    n->prev_link = next->fa_list.prev_link;
    n->next = &next->fa_list;
    // The new alias has both links set before this store makes it reachable, so a reader sees the
    // list either without it or complete.
    smp_store_release(n->prev_link, n);
    next->fa_list.prev_link = &n->next;
}

void alias_add_behind(ip_fib_alias* fa, ip_fib_alias* prev)
{
    hlist_link* n = &fa->fa_list;
    n->next = prev->fa_list.next;
    n->prev_link = &prev->fa_list.next;
    smp_store_release(&prev->fa_list.next, n);
    if (n->next)
        n->next->prev_link = &n->next;
}

// Puts fa in the place of old. The next pointer of old stays as it was, so a reader standing on it
// can go on; old may be freed only after a grace period.
void alias_replace(ip_fib_alias* old, ip_fib_alias* fa)
{
    hlist_link* n = &fa->fa_list;
    n->next = old->fa_list.next;
    n->prev_link = old->fa_list.prev_link;
    smp_store_release(n->prev_link, n);
    if (n->next)
        n->next->prev_link = &n->next;
    old->fa_list.prev_link = list_detail::poison<hlist_link*>(LIST_POISON2);
}

ip_fib_alias* alias_of(hlist_link* l) { return l ? container_of(l, &ip_fib_alias::fa_list) : nullptr; }

ip_fib_alias* last_alias(fib_trie_node* l)
{
    ip_fib_alias* last = nullptr;
    for (ip_fib_alias* fa : hlist_entries(&l->leaf, &ip_fib_alias::fa_list))
        last = fa;
    return last;
}

// Links new_fa into the trie, creating the leaf if needed. Given fa, it goes right in front of
// that alias; otherwise its place is found by suffix and table. On failure new_fa is on no list
// and still belongs to the caller.
int fib_trie_alias_link(fib_trie* t, fib_trie_node* tp, ip_fib_alias* new_fa, ip_fib_alias* fa, u32 key)
{
    fib_trie_node* l;
    if (!tp) {
        // Callers pass the insertion parent only when there is no leaf yet.
        l = find_node(t, &tp, key);
    } else {
        l = nullptr;
    }
    if (!l) {
        l = leaf_new(key, new_fa);
        if (!l)
            return -ENOMEM;
        fib_trie_node* n = is_root(tp) ? tp->child0 : tp->children()[child_index(key, tp)];
        if (n) {
            fib_trie_node* tn = tnode_new(key, __fls((unsigned long)(key ^ n->key)), 1);
            if (!tn) {
                hlist_unlink(&new_fa->fa_list);
                node_free_now(l);
                return -ENOMEM;
            }
            set_parent(tn, tp);
            // The existing subtree is hung below tn before tn is published, so that readers can
            // reach it throughout.
            fib_trie_set_child(tn, child_index(n->key, tn), n);
            set_child_root(tp, key, tn);
            set_parent(n, tn);
            tp = tn;
        }
        // The ancestors get the suffix before the leaf becomes visible; otherwise a lookup could
        // pass over them while backtracking and miss the new prefix.
        node_push_suffix(tp, new_fa->fa_slen);
        set_parent(l, tp);
        set_child_root(tp, key, l);
        rebalance(tp);
        return 0;
    }
    if (fa) {
        alias_add_before(new_fa, fa);
    } else {
        ip_fib_alias* last = nullptr;
        // The list runs from short suffixes to long ones, so the longest prefix comes first, and
        // from higher to lower table ids within a suffix. Among equals the new alias goes last.
        for (ip_fib_alias* a : hlist_entries(&l->leaf, &ip_fib_alias::fa_list)) {
            if (new_fa->fa_slen < a->fa_slen)
                break;
            if (new_fa->fa_slen == a->fa_slen && new_fa->tb_id > a->tb_id)
                break;
            last = a;
        }
        if (last)
            alias_add_behind(new_fa, last);
        else
            hlist_push_front_rcu(&new_fa->fa_list, &l->leaf);
    }
    if (l->slen < new_fa->fa_slen) {
        l->slen = new_fa->fa_slen;
        node_push_suffix(node_parent(l), new_fa->fa_slen);
    }
    return 0;
}

// Unlinks fa from leaf l (whose parent is tp), removing the leaf when it empties.
void alias_unlink(fib_trie_node* tp, fib_trie_node* l, ip_fib_alias* fa)
{
    // This is the address of the predecessor's next field, saved because unlinking overwrites it.
    // If the list is not empty afterwards and fa was its last entry, the predecessor is an alias
    // and not the list head, so it can be recovered from this address.
    hlist_link** pprev = fa->fa_list.prev_link;
    bool was_last = fa->fa_list.next == nullptr;
    hlist_unlink_rcu(&fa->fa_list);
    if (hlist_is_empty(&l->leaf)) {
        // The slot is cleared first: recomputing the parent's suffix while the leaf is still
        // in it would find the leaf's suffix again and leave the parent's too long.
        set_child_root(tp, l->key, nullptr);
        // Only a leaf with the same suffix as its parent can have determined it; otherwise nothing
        // above needs to shrink.
        if (tp->slen == l->slen)
            node_pull_suffix(tp, tp->pos);
        l->rcu.next = nullptr;
        fib_trie_free_nodes(l);
        rebalance(tp);
        return;
    }
    // Aliases are sorted by suffix, so as long as the last one stays, the leaf's suffix is
    // unchanged.
    if (!was_last)
        return;
    // The removed alias had the longest suffix: the new last one has it now.
    ip_fib_alias* last = container_of(reinterpret_cast<hlist_link*>(pprev), &ip_fib_alias::fa_list);
    l->slen = last->fa_slen;
    node_pull_suffix(tp, last->fa_slen);
}

void broadcast_count(fib_trie* t, const ip_fib_alias* fa, u32 key, int delta)
{
    if (fa->fa_type != RTN_BROADCAST)
        return;
    // Host routes are counted per address bucket, wider broadcast prefixes in one common counter.
    // A delta of -1 becomes the largest unsigned value and subtracts by wrapping around.
    if (fa->fa_slen)
        t->broadcast_wide += u32(delta);
    else
        t->broadcast_hosts[fib_trie_broadcast_bucket(key)] += u16(delta);
}

}  // namespace fibtrie

using namespace fibtrie;


namespace {

void alias_free_rcu(rcu_head* head)
{
    kmem_cache_free(alias_cache, container_of(head, &ip_fib_alias::rcu));
}

// Readers walk the alias lists without a lock and may still stand on this alias, so its memory is
// released only after a grace period.
void alias_free(ip_fib_alias* fa) { call_rcu(&fa->rcu, alias_free_rcu); }

ip_fib_alias* alias_alloc()
{
    return static_cast<ip_fib_alias*>(kmem_cache_zalloc(alias_cache, GFP_KERNEL));
}

// The key, lengths and TOS of a request, after the checks insertion and deletion share.
struct request_key {
    u32 key;
    u8 plen;
    u8 slen;
    u8 tos;
};

int decode_request(const fib_route_config* cfg, nl_ext_ack* extack, request_key* k)
{
    if (cfg->dst_len > 32) {
        nl_set_err_msg(extack, "Invalid prefix length");
        return -EINVAL;
    }
    u32 key = be32_to_cpu(cfg->dst);
    if (cfg->dst_len < 32 && (key << cfg->dst_len)) {
        nl_set_err_msg(extack, "Invalid prefix for given prefix length");
        return -EINVAL;
    }
    k->key = key;
    k->plen = cfg->dst_len;
    k->slen = u8(32 - cfg->dst_len);
    k->tos = cfg->tos;
    return 0;
}

}  // namespace

// Describes the alias to the registered listeners. The address is expected in network order.
// Insertion and replacement treat a nonzero result as a refusal; deletion ignores it.
int fib4_entry_notify(net_namespace* net, unsigned long event, u32 dst, int dst_len, ip_fib_alias* fa,
                      nl_ext_ack* extack)
{
    fib_entry_notifier_info info = {};
    info.info.error_report = extack;
    info.dst = dst;
    info.dst_len = dst_len;
    info.fi = fa->fa_info;
    info.tos = fa->fa_tos;
    info.type = fa->fa_type;
    info.tb_id = fa->tb_id;
    return fib4_notify_chain(net, event, &info.info);
}

// Returns the first alias of this prefix and table that a route with the given TOS and priority
// belongs in front of, or null if it belongs behind all of them. This relies on the list order:
// suffix ascending, table id descending, TOS descending, priority ascending.
ip_fib_alias* fib_trie_alias_find(hlist_head* fah, u8 slen, u8 tos, u32 prio, u32 tb_id)
{
    if (!fah)
        return nullptr;
    for (ip_fib_alias* fa : hlist_entries(fah, &ip_fib_alias::fa_list)) {
        if (fa->fa_slen < slen)
            continue;
        if (fa->fa_slen != slen)
            break;
        if (fa->tb_id > tb_id)
            continue;
        if (fa->tb_id != tb_id)
            break;
        if (fa->fa_tos > tos)
            continue;
        // Either the TOS is equal and the priority value not smaller, or the aliases have moved on
        // to a lower TOS. The caller must therefore compare the TOS before treating the result as
        // the same route.
        if (fa->fa_info->priority >= prio || fa->fa_tos < tos)
            return fa;
    }
    return nullptr;
}

// Adds, replaces or appends a route as the request flags demand. Listeners are asked before the
// trie changes, so a refusal leaves nothing to undo in it.
int fib_trie_route_insert(net_namespace* net, fib_table* tb, fib_route_config* cfg, nl_ext_ack* extack)
{
    fib_trie* t = tb->tb_data;
    request_key k;
    int err = decode_request(cfg, extack, &k);
    if (err)
        return err;

    // The reference obtained here passes to the new alias on success; every failure after this
    // point leaves through out, which drops it.
    fib_info* fi = fib_info_create(cfg, extack);
    if (IS_ERR(fi))
        return int(PTR_ERR(fi));

    fib_trie_node* tp;
    fib_trie_node* l = find_node(t, &tp, k.key);
    ip_fib_alias* fa = l ? fib_trie_alias_find(&l->leaf, k.slen, k.tos, fi->priority, tb->tb_id) : nullptr;
    unsigned long event = FIB_EVENT_ENTRY_ADD;
    unsigned nlflags = NLM_F_EXCL;

    if (fa && fa->fa_tos == k.tos && fa->fa_info->priority == fi->priority) {
        if (cfg->nlflags & NLM_F_EXCL) {
            err = -EEXIST;
            goto out;
        }
        // Route infos are shared: equal attributes are the same pointer.
        ip_fib_alias* fa_match = nullptr;
        ip_fib_alias* fa_first = fa;
        ip_fib_alias* stop = nullptr;
        // Walks the run of aliases with the same prefix, table, TOS and priority. It ends at an
        // exact duplicate or at the first alias beyond the run, which is remembered as the place
        // to append.
        for (hlist_link* it = &fa->fa_list; it; it = it->next) {
            ip_fib_alias* a = alias_of(it);
            if (a->fa_slen != k.slen || a->tb_id != tb->tb_id || a->fa_tos != k.tos ||
                a->fa_info->priority != fi->priority) {
                stop = a;
                break;
            }
            if (a->fa_info == fi && a->fa_type == cfg->type) {
                fa_match = a;
                break;
            }
        }
        if (fa_match) {
            // Replacing the first alias with an identical one has nothing to change and succeeds;
            // any other duplicate is an error.
            err = (cfg->nlflags & NLM_F_REPLACE) && fa_match == fa_first ? 0 : -EEXIST;
            goto out;
        }
        if (cfg->nlflags & NLM_F_REPLACE) {
            ip_fib_alias* new_fa = alias_alloc();
            if (!new_fa) {
                err = -ENOBUFS;
                goto out;
            }
            fib_info* fi_drop = fa->fa_info;
            new_fa->fa_tos = fa->fa_tos;
            new_fa->fa_info = fi;
            new_fa->fa_type = cfg->type;
            u8 state = fa->fa_state;
            // No lookup has used the new alias yet, so the mark is not carried over.
            new_fa->fa_state = state & ~FIB_ALIAS_ACCESSED;
            new_fa->fa_slen = fa->fa_slen;
            new_fa->tb_id = tb->tb_id;
            new_fa->fa_default = -1;
            err = fib4_entry_notify(net, FIB_EVENT_ENTRY_REPLACE, cpu_to_be32(k.key), k.plen, new_fa, extack);
            if (err) {
                kmem_cache_free(alias_cache, new_fa);
                goto out;
            }
            fib_route_notify(RTM_NEWROUTE, cpu_to_be32(k.key), new_fa, k.plen, tb->tb_id, &cfg->info, NLM_F_REPLACE);
            // Suffix, table, TOS and priority are the same as before, so the position in the list
            // stays right and no suffix or balance needs updating.
            alias_replace(fa, new_fa);
            // Old and new may differ in type, so each is counted by its own.
            broadcast_count(t, new_fa, k.key, 1);
            broadcast_count(t, fa, k.key, -1);
            alias_free(fa);
            fib_info_release(fi_drop);
            // Cached routes can depend on the old alias only if some lookup has selected it.
            if (state & FIB_ALIAS_ACCESSED)
                ipv4_bump_route_generation(net);
            return 0;
        }
        if (cfg->nlflags & NLM_F_APPEND) {
            event = FIB_EVENT_ENTRY_APPEND;
            nlflags = NLM_F_APPEND;
            // Null when the run reaches the end of the list; the link step then sorts the alias in
            // behind it.
            fa = stop;
        } else {
            // Neither replace nor append: fa is still the first alias of the run, so the new route
            // goes in front and takes precedence.
            nlflags = 0;
        }
    }
    {
        if (!(cfg->nlflags & NLM_F_CREATE)) {
            err = -ENOENT;
            goto out;
        }
        nlflags |= NLM_F_CREATE;
        ip_fib_alias* new_fa = alias_alloc();
        if (!new_fa) {
            err = -ENOBUFS;
            goto out;
        }
        new_fa->fa_info = fi;
        new_fa->fa_tos = k.tos;
        new_fa->fa_type = cfg->type;
        new_fa->fa_state = 0;
        new_fa->fa_slen = k.slen;
        new_fa->tb_id = tb->tb_id;
        new_fa->fa_default = -1;
        err = fib4_entry_notify(net, event, cpu_to_be32(k.key), k.plen, new_fa, extack);
        if (err) {
            kmem_cache_free(alias_cache, new_fa);
            goto out;
        }
        // The parent is passed only when there is no leaf, and the neighbour only when there is
        // one, as the link step tells the two cases apart by this.
        err = fib_trie_alias_link(t, l ? nullptr : tp, new_fa, l ? fa : nullptr, k.key);
        if (err) {
            nl_set_err_msg(extack, "Failed to insert route into trie");
            (void)fib4_entry_notify(net, FIB_EVENT_ENTRY_DEL, cpu_to_be32(k.key), k.plen, new_fa, extack);
            // The alias did not become visible to readers, so it is freed at once, after the
            // listeners have been told to drop it again.
            kmem_cache_free(alias_cache, new_fa);
            goto out;
        }
        broadcast_count(t, new_fa, k.key, 1);
        if (!k.plen)
            tb->tb_num_default++;
        // Unconditional, unlike for a replacement: the new prefix may now cover destinations whose
        // cached routes came from other aliases.
        ipv4_bump_route_generation(net);
        fib_route_notify(RTM_NEWROUTE, cpu_to_be32(k.key), new_fa, k.plen, new_fa->tb_id, &cfg->info, nlflags);
        return 0;
    }
out:
    fib_info_release(fi);
    return err;
}

// Removes the first alias of the prefix, table and TOS that fits the request, or returns -ESRCH if
// there is none.
int fib_trie_route_delete(net_namespace* net, fib_table* tb, fib_route_config* cfg, nl_ext_ack* extack)
{
    fib_trie* t = tb->tb_data;
    request_key k;
    int err = decode_request(cfg, extack, &k);
    if (err)
        return err;

    fib_trie_node* tp;
    fib_trie_node* l = find_node(t, &tp, k.key);
    if (!l)
        return -ESRCH;
    // Priority 0 is not above any other, so the search starts at the first alias with this TOS.
    ip_fib_alias* fa = fib_trie_alias_find(&l->leaf, k.slen, k.tos, 0, tb->tb_id);
    if (!fa)
        return -ESRCH;

    ip_fib_alias* fa_to_delete = nullptr;
    for (hlist_link* it = &fa->fa_list; it; it = it->next) {
        ip_fib_alias* a = alias_of(it);
        fib_info* fi = a->fa_info;
        if (a->fa_slen != k.slen || a->tb_id != tb->tb_id || a->fa_tos != k.tos)
            break;
        // Fields the request leaves at zero, or at RT_SCOPE_NOWHERE for the scope, match any
        // route.
        if ((!cfg->type || a->fa_type == cfg->type) &&
            (cfg->scope == RT_SCOPE_NOWHERE || fi->scope == cfg->scope) &&
            (!cfg->prefsrc || fi->prefsrc == cfg->prefsrc) && (!cfg->protocol || fi->protocol == cfg->protocol) &&
            fib_route_paths_match(cfg, fi, extack) == 0 && fib_route_metrics_equal(cfg, fi)) {
            fa_to_delete = a;
            break;
        }
    }
    if (!fa_to_delete)
        return -ESRCH;

    (void)fib4_entry_notify(net, FIB_EVENT_ENTRY_DEL, cpu_to_be32(k.key), k.plen, fa_to_delete, extack);
    fib_route_notify(RTM_DELROUTE, cpu_to_be32(k.key), fa_to_delete, k.plen, tb->tb_id, &cfg->info, 0);
    if (!k.plen)
        tb->tb_num_default--;
    alias_unlink(tp, l, fa_to_delete);
    broadcast_count(t, fa_to_delete, k.key, -1);
    if (fa_to_delete->fa_state & FIB_ALIAS_ACCESSED)
        ipv4_bump_route_generation(net);
    // The alias owned a reference to its route info. It is given back only after the notifications
    // and the unlinking, which still use the alias.
    fib_info_release(fa_to_delete->fa_info);
    alias_free(fa_to_delete);
    return 0;
}

namespace {

bool path_ignores_linkdown(const fib_path_common* nhc) { return fib_path_ignores_linkdown(nhc); }

// The path check of step 3 of a lookup: 0 to take the path, else skip it.
bool path_usable(const fib_path_common* nhc, const ipv4_flow* flp, int fib_flags)
{
    // Returns true for a path that may be taken. Dead paths are always refused, paths without link
    // only if they are set to ignore such links and the lookup does not ask to disregard the link
    // state.
    if (nhc->nh_flags & RTNH_F_DEAD)
        return false;
    if ((nhc->nh_flags & RTNH_F_LINKDOWN) && !(fib_flags & FIB_LOOKUP_IGNORE_LINKSTATE) &&
        path_ignores_linkdown(nhc))
        return false;
    // An output interface of 0 in the flow accepts any path.
    if (!(flp->flags & FLOWI_FLAG_SKIP_NH_OIF) && flp->oif && flp->oif != nhc->oif)
        return false;
    return true;
}

void fill_result(fib_result* res, fib_trie_node* n, ip_fib_alias* fa, fib_info* fi, int sel, fib_path_common* nhc,
                 fib_table* tb, int fib_flags)
{
    // Without the NOREF flag the caller receives its own reference to the route info and has to
    // drop it.
    if (!(fib_flags & FIB_LOOKUP_NOREF))
        atomic_inc(&fi->clntref);
    res->prefix = cpu_to_be32(n->key);
    res->prefixlen = u8(32 - fa->fa_slen);
    res->nh_sel = u8(sel);
    res->nhc = nhc;
    res->type = fa->fa_type;
    res->scope = fi->scope;
    res->fi = fi;
    res->table = tb;
    res->fa_head = &n->leaf;
}

// Step 3: the first alias of leaf n that qualifies; 1 when none does (backtrack).
int leaf_match(fib_table* tb, fib_trie_node* n, u32 key, const ipv4_flow* flp, fib_result* res, int fib_flags)
{
    u32 index = key ^ n->key;
    for (ip_fib_alias* fa : hlist_entries_rcu(&n->leaf, &ip_fib_alias::fa_list)) {
        fib_info* fi = fa->fa_info;
        if (fa->fa_slen != 32 && (index >> fa->fa_slen))
            continue;
        // An alias with TOS 0 accepts every flow.
        if (fa->fa_tos && fa->fa_tos != flp->tos)
            continue;
        if (READ_ONCE(fi->dead))
            continue;
        if (fi->scope < flp->scope)
            continue;
        // Tested before writing, so repeated lookups only read the shared alias. Replacement and
        // deletion use the mark to decide whether cached routes must be invalidated.
        if (!(fa->fa_state & FIB_ALIAS_ACCESSED))
            fa->fa_state |= FIB_ALIAS_ACCESSED;
        // Error routes need no path, so they answer before the paths are examined and keep the
        // search from reaching a shorter prefix.
        int err = fib_route_type_props[fa->fa_type].error;
        if (err < 0)
            return err;
        if (fi->flags & RTNH_F_DEAD)
            continue;
        if (fi->nh) {
            nexthop* nh = fi->nh;
            if (nexthop_is_blackhole(nh))
                return fib_route_type_props[RTN_BLACKHOLE].error;
            // A multipath group offers its members in order, any other object one path.
            nexthop_group* grp = nh->is_group ? rcu_dereference(nh->group) : nullptr;
            int count = grp && grp->mpath ? grp->num_nh : 1;
            for (int sel = 0; sel < count; sel++) {
                nexthop* member = grp && grp->mpath ? grp->members[sel].nh : nexthop_first_member(nh);
                fib_path_common* nhc = member ? nexthop_path_common(member) : nullptr;
                if (!nhc || !path_usable(nhc, flp, fib_flags))
                    continue;
                fill_result(res, n, fa, fi, sel, nhc, tb, fib_flags);
                return 0;
            }
            continue;
        }
        for (int sel = 0; sel < fi->nhs; sel++) {
            fib_path_common* nhc = fib_info_path(fi, sel);
            if (!path_usable(nhc, flp, fib_flags))
                continue;
            fill_result(res, n, fa, fi, sel, nhc, tb, fib_flags);
            return 0;
        }
    }
    return 1;
}

}  // namespace

// Finds the longest matching prefix in two phases: a descent along the key, then backtracking to
// shorter prefixes. Returns 0 with res filled, the error of a matching error route, or -EAGAIN
// when nothing matches.
int fib_table_lookup(fib_table* tb, const ipv4_flow* flp, fib_result* res, int fib_flags)
{
    fib_trie* t = tb->tb_data;
    u32 key = be32_to_cpu(flp->daddr);
    fib_trie_node* pn = &t->kv;
    unsigned long cindex = 0;
    fib_trie_node* n = rcu_dereference(pn->child0);
    if (!n)
        return -EAGAIN;

    // Descent: follow the key while it lies under the node, remembering the deepest node that
    // could hold a shorter prefix of it.
    for (;;) {
        // Below the root every node has a position under 32.
        u32 index = (key ^ n->key) >> n->pos;
        if (index >> n->bits)
            break;
        if (is_leaf(n))
            goto found;
        if (n->slen > n->pos) {
            pn = n;
            cindex = (unsigned long)index;
        }
        n = rcu_dereference(n->children()[index]);
        if (!n)
            goto backtrace;
    }

    // The mask n->key | -n->key covers the lowest set bit and all above it. For key 0x0a000100 it
    // is 0xffffff00, so 0x0a000105 passes and 0x0a000205 does not. Only child 0 is followed from
    // here, because a shorter prefix has zeros in all remaining bits.
    for (;;) {
        // The key must agree with n from n's lowest set key bit up, and n must hold a
        // prefix shorter than its position, for anything below n's child 0 to match.
        if (((key ^ n->key) & (n->key | -n->key)) || n->slen == n->pos)
            goto backtrace;
        if (is_leaf(n))
            goto found;
        n = rcu_dereference(n->child0);
        if (!n)
            goto backtrace;
        continue;

    found: {
        int r = leaf_match(tb, n, key, flp, res, fib_flags);
        if (r <= 0)
            return r;
    }
    backtrace:
        // At slot 0 no index bit is left to clear, so the search moves up to the slot this node
        // occupies in its parent. Reaching the root means that all candidates are used up.
        while (!cindex) {
            u32 pkey = pn->key;
            if (is_root(pn))
                return -EAGAIN;
            pn = node_parent(pn);
            cindex = is_root(pn) ? 0 : (unsigned long)child_index(pkey, pn);
        }
        // Clearing the lowest set bit of the index strips one more bit off the prefix.
        cindex &= cindex - 1;
        // From slot 6 the search goes to 4 and then 0; slots 5, 3, 2 and 1 belong to prefixes the
        // key does not share.
        n = rcu_dereference(pn->children()[cindex]);
        if (!n)
            goto backtrace;
    }
}

// Returns the leaf with the smallest key that is at least key and stores its parent in tn, so that
// a walk can resume there. At the end of the trie it returns null and leaves tn unchanged.
fib_trie_node* fib_trie_leaf_next(fib_trie_node** tn, u32 key)
{
    fib_trie_node* pn = *tn;
    fib_trie_node* n;
    unsigned long cindex;

    // Descend towards the key.
    do {
        // When the whole node lies at or after the key, its first slot is the place to start.
        cindex = (is_root(pn) || pn->key >= key) ? 0 : (unsigned long)child_index(key, pn);
        // The key lies beyond this subtree; the scan below then continues in the parent.
        if (!is_root(pn) && cindex >= child_length(pn))
            break;
        n = rcu_dereference(is_root(pn) ? pn->child0 : pn->children()[cindex]);
        if (!n)
            break;
        if (is_leaf(n)) {
            if (n->key >= key)
                goto found;
            break;
        }
        pn = n;
    } while (true);

    // Then scan forward from the slot after the one the key stopped at.
    for (;;) {
        if (is_root(pn))
            return nullptr;
        if (++cindex > child_length(pn) - 1) {
            // Past this node's last child: resume in the parent after this node.
            fib_trie_node* done = pn;
            pn = node_parent(pn);
            if (is_root(pn))
                return nullptr;
            cindex = (unsigned long)child_index(done->key, pn);
            continue;
        }
        n = rcu_dereference(pn->children()[cindex]);
        if (!n)
            continue;
        // Everything found by scanning forward lies after the key, so no comparison is needed.
        if (is_leaf(n))
            goto found;
        pn = n;
        cindex = ~0ul;  // the increment makes it 0
    }
found:
    *tn = pn;
    return n;
}

// Creates an empty table, or one that shares the trie of another table. The shared trie lives
// inside that other table, which must therefore outlive this one. Returns null when memory runs
// out.
fib_table* fib_trie_table_alloc(u32 id, fib_table* alias)
{
    auto* tb = static_cast<fib_table*>(kzalloc(sizeof(fib_table), GFP_KERNEL));
    if (!tb)
        return nullptr;
    tb->tb_id = id;
    tb->tb_num_default = 0;
    tb->tb_data = alias ? alias->tb_data : &tb->tb_trie;
    if (!alias) {
        fib_trie_node* kv = &tb->tb_trie.kv;
        // Position 32 lies above every key bit, and suffix 32 is the longest possible, so climbs
        // that adjust suffixes come to a stop here.
        kv->pos = 32;
        kv->bits = 0;
        kv->slen = 32;
        kv->key = 0;
        kv->child0 = nullptr;
    }
    return tb;
}

// Releases only the table structure, and that after a grace period because the root node readers
// start from is part of it. Nodes and aliases are not visited, so the trie has to be emptied
// beforehand.
void fib_trie_table_free(fib_table* tb)
{
    call_rcu(&tb->rcu, [](rcu_head* head) { kfree(container_of(head, &fib_table::rcu)); });
}

// Calls after the first have no effect. Creation panics on failure, so the users of the caches
// need not check them for null.
void fib_trie_caches_init()
{
    if (alias_cache)
        return;
    alias_cache = kmem_cache_create("ip_fib_alias", sizeof(ip_fib_alias), 0, KMEM_PANIC, nullptr);
    leaf_cache = kmem_cache_create("ip_fib_trie", sizeof(fib_trie_node), 0, KMEM_PANIC, nullptr);
}

}  // namespace varnu
