// Whole-table work on the forwarding trie: flushing dead and error routes, moving the local
// table out of the main table's trie, route dumps, the replay to a new notifier block and the
// re-announcement after a nexthop change, and the files /proc/net/route, /proc/net/fib_trie
// and /proc/net/fib_triestat.
//
// Flushes, the split, the replay and the re-announcement hold RTNL; dumps and the /proc
// readers walk under RCU only.
#include "fib_trie_internal.h"

#include <net/af_netlink.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/nexthop.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/netdevice.h>
#include <varnu/proc_fs.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>

namespace varnu {

using namespace fibtrie;

namespace {

// What a flush walk does with each alias: remove it (true) or keep it.
struct flush_ctx {
    // Used only when release is set, so the flushes that release nothing pass null here.
    net_namespace* net;
    fib_table* tb;
    // Asked once for each alias of the trie, whichever table it belongs to; a callback that must
    // spare another table's aliases has to compare tb_id itself.
    bool (*remove)(const flush_ctx* c, ip_fib_alias* fa);
    bool release;  // notify and drop the route info of what is removed
    // Read by remove_dead_or_error alone.
    bool flush_all;
    // Counts aliases, not leaves.
    int removed;
};

// Runs after a grace period: a reader under RCU may still stand on an unlinked alias and follow
// its link to the next one.
void alias_free_rcu(rcu_head* head) { kmem_cache_free(alias_cache, container_of(head, &ip_fib_alias::rcu)); }

// The aliases of leaf l that the context removes; true when the leaf became empty.
bool flush_leaf(flush_ctx* c, fib_trie_node* l)
{
    // The last alias kept sets the leaf's suffix length. That is the longest one left only because
    // the list runs from short suffixes to long ones.
    u8 slen = 0;
    // The iteration must be the safe kind, as the body unlinks the alias it stands on.
    for (ip_fib_alias* fa : hlist_entries_safe(&l->leaf, &ip_fib_alias::fa_list)) {
        if (!c->remove(c, fa)) {
            slen = fa->fa_slen;
            continue;
        }
        // Listeners are told while the alias still holds its route info; the release comes later.
        // The prefix length is what the suffix leaves of 32 bits: fa_slen 8 is announced as /24.
        if (c->release)
            (void)fib4_entry_notify(c->net, FIB_EVENT_ENTRY_DEL, cpu_to_be32(l->key), 32 - fa->fa_slen, fa, nullptr);
        hlist_unlink_rcu(&fa->fa_list);
        // Takes back the +1 counted when the alias was linked, so each linked alias must have been
        // counted exactly once.
        broadcast_count(c->tb->tb_data, fa, l->key, -1);
        if (c->release)
            fib_info_release(fa->fa_info);
        call_rcu(&fa->rcu, alias_free_rcu);
        c->removed++;
    }
    // An emptied leaf gets 0 here, which no longer matters, since flush_node frees it.
    l->slen = slen;
    return hlist_is_empty(&l->leaf);
}

// Post-order, children from the highest index down; n sits in tp's slot for its key.
void flush_node(flush_ctx* c, fib_trie_node* tp, fib_trie_node* n)
{
    // A leaf is unhooked from its parent but the parent is not adjusted here: its own call does
    // that once, after all its children are done.
    if (is_leaf(n)) {
        if (flush_leaf(c, n)) {
            // The slot is cleared before the leaf is handed over for freeing, so that new readers
            // can no longer reach it. set_child_root also copes with tp being the root, which is
            // the case when the trie's top node is itself a leaf.
            set_child_root(tp, n->key, nullptr);
            n->rcu.next = nullptr;
            fib_trie_free_nodes(n);
        }
        return;
    }
    // Counts down through the slots: with bits 2 it visits 3, 2, 1, 0. A child may be freed or
    // replaced during its call, so its pointer is not used afterwards; n itself keeps its slot
    // array until the loop is over.
    for (unsigned long i = child_length(n); i;) {
        fib_trie_node* child = n->children()[--i];
        if (child)
            flush_node(c, n, child);
    }
    // The children have their final suffix lengths by now, so the node's own can be recomputed
    // from them; at slen equal to pos there is nothing to lower. The resize comes last because it
    // may replace n, which must not be touched after it.
    if (n->slen > n->pos)
        update_suffix(n);
    (void)fib_trie_node_resize(n);
}

// Returns the number of aliases removed, 0 for an empty trie. The root is embedded in the trie and
// is never flushed itself; it only serves as the parent of the top node.
int flush_trie(flush_ctx* c)
{
    fib_trie_node* root = &c->tb->tb_data->kv;
    fib_trie_node* top = root->child0;
    if (top)
        flush_node(c, root, top);
    return c->removed;
}

// A merged trie holds aliases of more than one table, so those of other tables are kept, as are
// aliases without route info. Dead routes go in any case; routes whose type carries an error go
// only with flush_all.
bool remove_dead_or_error(const flush_ctx* c, ip_fib_alias* fa)
{
    fib_info* fi = fa->fa_info;
    if (!fi || fa->tb_id != c->tb->tb_id)
        return false;
    if (fi->flags & RTNH_F_DEAD)
        return true;
    return c->flush_all && fib_route_type_props[fa->fa_type].error;
}

// Meant for a trie that keeps just its own table's aliases, whatever their state.
bool remove_foreign(const flush_ctx* c, ip_fib_alias* fa) { return fa->tb_id != c->tb->tb_id; }
bool remove_all(const flush_ctx*, ip_fib_alias*) { return true; }

}  // namespace

// Announces each removal and drops its route info reference. The result is the number of routes
// removed.
int fib_trie_flush_table(net_namespace* net, fib_table* tb, bool flush_all)
{
    flush_ctx c = {net, tb, remove_dead_or_error, true, flush_all, 0};
    return flush_trie(&c);
}

// Neither announces nor releases anything. The copies made by fib_trie_split_local point to the
// same route infos without taking references, so dropping the originals with a release would leave
// those copies with infos nobody holds.
void fib_trie_flush_foreign(fib_table* tb)
{
    flush_ctx c = {nullptr, tb, remove_foreign, false, false, 0};
    (void)flush_trie(&c);
}

// Returns oldtb itself if it has its own trie, a new table with copies of the local aliases if it
// shares one, or null when memory runs out. The shared trie is only read, so a failure leaves it
// as it was; on success its local aliases are still there and have to be removed separately with
// fib_trie_flush_foreign.
fib_table* fib_trie_split_local(fib_table* oldtb)
{
    // A table whose data pointer leads to its own embedded trie is not merged, so there is nothing
    // to split.
    if (oldtb->tb_data == &oldtb->tb_trie)
        return oldtb;
    fib_table* tb = fib_trie_table_alloc(RT_TABLE_LOCAL, nullptr);
    if (!tb)
        return nullptr;
    fib_trie_node* tn = &oldtb->tb_data->kv;
    u32 key = 0;
    for (fib_trie_node* l; (l = fib_trie_leaf_next(&tn, key));) {
        for (ip_fib_alias* fa : hlist_entries(&l->leaf, &ip_fib_alias::fa_list)) {
            if (fa->tb_id != tb->tb_id)
                continue;
            // This allocation may sleep, which the walk allows because it relies on RTNL and not
            // on an RCU read section.
            auto* copy = static_cast<ip_fib_alias*>(kmem_cache_alloc(alias_cache, GFP_KERNEL));
            if (!copy)
                goto fail;
            *copy = *fa;
            // The structure copy also brought the original's list links, which point into the old
            // leaf and must be reset before the copy is linked.
            hlist_link_init(&copy->fa_list);
            // The null arguments let the link step find the parent itself and place the copy in
            // order. A copy that failed to link was never visible to a reader, so it is freed at
            // once, without a grace period.
            if (fib_trie_alias_link(tb->tb_data, nullptr, copy, nullptr, l->key)) {
                kmem_cache_free(alias_cache, copy);
                goto fail;
            }
            // Counted only after a successful link, so that the flush on the failure path takes
            // away exactly what was added.
            broadcast_count(tb->tb_data, copy, l->key, 1);
        }
        key = l->key + 1;
        if (!key)
            break;
    }
    return tb;
fail: {
    // The copies share the route infos with the merged trie, which keeps its references.
    flush_ctx c = {nullptr, tb, remove_all, false, false, 0};
    (void)flush_trie(&c);
    // The alias frees still pending go to the alias cache and need nothing from the table.
    kfree(tb);
    return nullptr;
}
}

namespace {

// Every leaf of the table in ascending key order.
template <typename F>
void for_each_leaf(fib_table* tb, F&& fn)
{
    // The search moves tn along with it, so each step goes on from where the last leaf was found.
    fib_trie_node* tn = &tb->tb_data->kv;
    u32 key = 0;
    for (fib_trie_node* l; (l = fib_trie_leaf_next(&tn, key));) {
        fn(l);
        key = l->key + 1;
        if (!key)
            break;
    }
}

// Every leaf in descending key order, as the flush visits them.
template <typename F>
void for_each_leaf_reverse(fib_trie_node* n, F& fn)
{
    // Expects a real node: callers test for an empty trie first, and the root must not be passed.
    if (is_leaf(n)) {
        fn(n);
        return;
    }
    for (unsigned long i = child_length(n); i;) {
        fib_trie_node* child = n->children()[--i];
        if (child)
            for_each_leaf_reverse(child, fn);
    }
}

// Calls fn for every table, bucket by bucket; fn cannot end the walk early. A namespace without a
// table hash simply has no tables to visit.
template <typename F>
void for_each_table(net_namespace* net, F&& fn)
{
    if (!net->ipv4.fib_table_hash)
        return;
    for (u32 h = 0; h < FIB_TABLE_HASH_SIZE; h++)
        for (fib_table* tb : hlist_entries_rcu(&net->ipv4.fib_table_hash[h], &fib_table::tb_hlist))
            fn(tb);
}

}  // namespace

// Only nb hears these events, and its result is ignored, so a refusal does not stop the replay.
void fib_trie_replay(net_namespace* net, notifier_block* nb)
{
    for_each_table(net, [&](fib_table* tb) {
        for_each_leaf(tb, [&](fib_trie_node* l) {
            for (ip_fib_alias* fa : hlist_entries_rcu(&l->leaf, &ip_fib_alias::fa_list)) {
                // Tables that share a trie each walk all of it. Reporting only the walking table's
                // own aliases makes every route appear once, under its own table.
                if (!fa->fa_info || fa->tb_id != tb->tb_id)
                    continue;
                fib_entry_notifier_info info = {};
                info.info.family = 2;
                // Keys are kept in host order, while events and messages carry the address in
                // network order.
                info.dst = cpu_to_be32(l->key);
                info.dst_len = 32 - fa->fa_slen;
                info.fi = fa->fa_info;
                info.tos = fa->fa_tos;
                info.type = fa->fa_type;
                info.tb_id = fa->tb_id;
                (void)call_fib_notifier(nb, net, FIB_EVENT_ENTRY_ADD, &info.info);
            }
        });
    });
}

// Announces each route whose info is marked nh_updated as a replacement, first to netlink
// listeners and then to the notifier chain. The marks are only read here, so they must be set
// before the call and stay set until it returns.
void fib_trie_notify_updated(net_namespace* net, fib_request_info* rinfo)
{
    for_each_table(net, [&](fib_table* tb) {
        fib_trie_node* top = tb->tb_data->kv.child0;
        if (!top)
            return;
        // The visitor is a named object because for_each_leaf_reverse takes it by lvalue reference
        // and passes it down its recursion.
        auto visit = [&](fib_trie_node* l) {
            for (ip_fib_alias* fa : hlist_entries(&l->leaf, &ip_fib_alias::fa_list)) {
                if (fa->tb_id != tb->tb_id || !fa->fa_info || !fa->fa_info->nh_updated)
                    continue;
                fib_route_notify(RTM_NEWROUTE, cpu_to_be32(l->key), fa, 32 - fa->fa_slen, fa->tb_id, rinfo,
                                 NLM_F_REPLACE);
                (void)fib4_entry_notify(net, FIB_EVENT_ENTRY_REPLACE, cpu_to_be32(l->key), 32 - fa->fa_slen, fa,
                                        nullptr);
            }
        };
        for_each_leaf_reverse(top, visit);
    });
}

// ---- dumps ----

namespace {

// The dump state in the callback's words.
enum dump_arg { DUMP_COUNT = 2, DUMP_KEY = 3, DUMP_ALIAS = 4, DUMP_INDEX = 5 };

}  // namespace

// Returns the message length when the table is done, or the negative error of the route that did
// not fit. In that case the callback's words say where the next call resumes.
int fib_trie_dump_table(fib_table* tb, skbuff* skb, nl_callback* cb, route_dump_filter* filter)
{
    long count = cb->args[DUMP_COUNT];
    u32 key = u32(cb->args[DUMP_KEY]);
    // A finished walk wraps the key to 0 after the first leaf.
    if (count && !key)
        return int(skb->len);
    // The filtered flag tells the receiver that the dump may be incomplete; it is also set when
    // either kind of route is left out.
    unsigned flags = NLM_F_MULTI;
    if (filter->filter_set || !filter->dump_routes || !filter->dump_exceptions)
        flags |= NLM_F_FILTERED;
    fib_trie_node* tn = &tb->tb_data->kv;
    for (fib_trie_node* l; (l = fib_trie_leaf_next(&tn, key));) {
        // Counts skipped aliases too, so that an index saved in one call means the same place in
        // the list in the next.
        int i_fa = 0;
        // Nonzero only for the first leaf of a resumed call, because the word is cleared after
        // each finished leaf.
        int s_fa = int(cb->args[DUMP_ALIAS]);
        for (ip_fib_alias* fa : hlist_entries_rcu(&l->leaf, &ip_fib_alias::fa_list)) {
            if (i_fa < s_fa || fa->tb_id != tb->tb_id) {
                i_fa++;
                continue;
            }
            fib_info* fi = fa->fa_info;
            // A zero or null field of the filter matches everything; every field that is set must
            // match.
            if (filter->filter_set &&
                ((filter->rt_type && fa->fa_type != filter->rt_type) ||
                 (filter->protocol && fi->protocol != filter->protocol) ||
                 (filter->dev && !fib_info_nh_uses_dev(fi, filter->dev)))) {
                i_fa++;
                continue;
            }
            // The route message is index 0 within the alias; cached exception routes would
            // follow it, resuming at the saved index only for the alias it was saved at.
            long s_index = i_fa == s_fa ? cb->args[DUMP_INDEX] : 0;
            if (filter->dump_routes && s_index == 0) {
                int err = fib_route_msg_fill(skb, nl_skb_cb(cb->skb)->portid, cb->nlh->msg_seq, RTM_NEWROUTE,
                                             tb->tb_id, fa->fa_type, cpu_to_be32(l->key), 32 - fa->fa_slen,
                                             fa->fa_tos, fi, flags);
                if (err < 0) {
                    cb->args[DUMP_KEY] = long(l->key);
                    cb->args[DUMP_COUNT] = count;
                    cb->args[DUMP_ALIAS] = i_fa;
                    cb->args[DUMP_INDEX] = 0;
                    return err;
                }
            }
            i_fa++;
        }
        cb->args[DUMP_ALIAS] = 0;
        cb->args[DUMP_INDEX] = 0;
        count++;
        key = l->key + 1;
        // Stored after every leaf, so that the state is right however the loop ends.
        cb->args[DUMP_COUNT] = count;
        cb->args[DUMP_KEY] = long(key);
        if (!key)
            break;
    }
    return int(skb->len);
}

// ---- /proc files ----

namespace {

// Indexed by route type, so the order must follow the RTN_ values. A new type without a name would
// leave a null entry at the end.
const char* const route_type_names[RTN_MAX + 1] = {
    "UNSPEC", "UNICAST", "LOCAL", "BROADCAST", "ANYCAST", "MULTICAST", "BLACKHOLE",
    "UNREACHABLE", "PROHIBIT", "THROW", "NAT", "XRESOLVE", "POLICY_FAILED",
};

// Known scopes give a constant string. Any other is written to buf, as in "scope=100", so the
// result must not outlive the buffer.
const char* scope_name(char* buf, size_t len, u8 s)
{
    switch (s) {
    case RT_SCOPE_UNIVERSE: return "universe";
    case RT_SCOPE_SITE: return "site";
    case RT_SCOPE_LINK: return "link";
    case RT_SCOPE_HOST: return "host";
    case RT_SCOPE_NOWHERE: return "nowhere";
    }
    snprintf(buf, len, "scope=%d", s);
    return buf;
}

const char* type_name(char* buf, size_t len, u8 t)
{
    // The bound keeps the index inside the name array; larger types are printed as numbers into
    // buf.
    if (t <= RTN_MAX)
        return route_type_names[t];
    snprintf(buf, len, "type %u", t);
    return buf;
}

void table_header(seq_file* m, const fib_table* tb)
{
    if (tb->tb_id == RT_TABLE_LOCAL)
        seq_puts(m, "Local:\n");
    else if (tb->tb_id == RT_TABLE_MAIN)
        seq_puts(m, "Main:\n");
    else
        seq_printf(m, "Id %d:\n", int(tb->tb_id));
}

void indent(seq_file* m, unsigned n)
{
    while (n--)
        seq_puts(m, "   ");
}

// Recurses through the children, so the caller must hold the RCU read lock for the whole call.
// Each level down consumes at least one key bit, which bounds the depth.
void trie_show_node(seq_file* m, const fib_trie_node* n, unsigned level)
{
    // The %pI4 format reads the address through a pointer, in network order.
    u32 addr = cpu_to_be32(n->key);
    if (!is_leaf(n)) {
        indent(m, level);
        // The printed length covers the key bits above the node's index bits: pos 24 and bits 2
        // give /6, with four child slots below.
        seq_printf(m, "  +-- %pI4/%zu %u %u %u\n", &addr, size_t(32 - n->pos - n->bits), unsigned(n->bits),
                   n->full_children, n->empty_children);
        for (unsigned long i = 0; i < child_length(n); i++) {
            const fib_trie_node* c = rcu_dereference(n->children()[i]);
            if (c)
                trie_show_node(m, c, level + 1);
        }
        return;
    }
    indent(m, level);
    seq_printf(m, "  |-- %pI4\n", &addr);
    for (const ip_fib_alias* fa : hlist_entries_rcu(&n->leaf, &ip_fib_alias::fa_list)) {
        // Two buffers, because both names may be formatted for the same print call.
        char b1[32], b2[32];
        indent(m, level + 1);
        seq_printf(m, "  /%zu %s %s", size_t(32 - fa->fa_slen), scope_name(b1, sizeof(b1), fa->fa_info->scope),
                   type_name(b2, sizeof(b2), fa->fa_type));
        if (fa->fa_tos)
            seq_printf(m, " tos=%d", fa->fa_tos);
        seq_putc(m, '\n');
    }
}

// /proc/net/fib_trie: one record per table, in hash order.
fib_table* table_at(net_namespace* net, s64 pos)
{
    // Positions count tables from 0. The counter stops once a table is found, though the walk runs
    // on; a position past the last table yields null, which ends the file.
    fib_table* found = nullptr;
    s64 i = 0;
    for_each_table(net, [&](fib_table* tb) {
        if (!found && i++ == pos)
            found = tb;
    });
    return found;
}

void* fib_trie_seq_start(seq_file* m, s64* pos)
{
    // Held from here until stop, which seq_file calls even when start returns null.
    rcu_read_lock();
    return table_at(seq_file_net_namespace(m), *pos);
}

void* fib_trie_seq_next(seq_file* m, void*, s64* pos)
{
    ++*pos;
    return table_at(seq_file_net_namespace(m), *pos);
}

void fib_trie_seq_stop(seq_file*, void*) { rcu_read_unlock(); }

// Aliases are not filtered by table: tables that share a trie each show the whole of it under
// their own header.
int fib_trie_seq_show(seq_file* m, void* v)
{
    auto* tb = static_cast<fib_table*>(v);
    table_header(m, tb);
    const fib_trie_node* top = rcu_dereference(tb->tb_data->kv.child0);
    if (top)
        trie_show_node(m, top, 0);
    return 0;
}

}  // namespace

const seq_operations fib_trie_seq_ops = {
    .start = fib_trie_seq_start,
    .stop = fib_trie_seq_stop,
    .next = fib_trie_seq_next,
    .show = fib_trie_seq_show,
};

namespace {

// /proc/net/fib_triestat.
struct trie_stat {
    // The sum of the depths of all leaves, where the trie's top node has depth 0.
    unsigned totdepth;
    unsigned maxdepth;
    unsigned tnodes;
    unsigned leaves;
    unsigned nullpointers;
    // Counts aliases, so a leaf with three routes adds three.
    unsigned prefixes;
    // Entry b is the number of internal nodes with b index bits, that is with 2^b child slots.
    unsigned nodesizes[32];
};

void trie_collect(const fib_trie_node* n, unsigned depth, trie_stat* s)
{
    if (is_leaf(n)) {
        s->leaves++;
        s->totdepth += depth;
        if (depth > s->maxdepth)
            s->maxdepth = depth;
        for (const ip_fib_alias* fa : hlist_entries_rcu(&n->leaf, &ip_fib_alias::fa_list)) {
            (void)fa;
            s->prefixes++;
        }
        return;
    }
    s->tnodes++;
    // Keeps the index inside the array; a node of 32 bits would be counted among the internal
    // nodes only.
    if (n->bits < 32)
        s->nodesizes[n->bits]++;
    s->nullpointers += n->empty_children;
    for (unsigned long i = 0; i < child_length(n); i++) {
        const fib_trie_node* c = rcu_dereference(n->children()[i]);
        if (c)
            trie_collect(c, depth + 1, s);
    }
}

void trie_show_stats(seq_file* m, const trie_stat* s)
{
    // Average in hundredths, to do without floating point: depths adding up to 7 over 3 leaves
    // give 233, printed as 2.33. An empty trie must not divide by zero.
    unsigned avdepth = s->leaves ? s->totdepth * 100 / s->leaves : 0;
    seq_printf(m, "\tAver depth:     %u.%02d\n", avdepth / 100, int(avdepth % 100));
    seq_printf(m, "\tMax depth:      %u\n", s->maxdepth);
    seq_printf(m, "\tLeaves:         %u\n", s->leaves);
    seq_printf(m, "\tPrefixes:       %u\n", s->prefixes);
    seq_printf(m, "\tInternal nodes: %u\n\t", s->tnodes);
    // Trims unused sizes from the top, leaving max one past the largest size in use. With 3 bits
    // as the largest, max is 4 and the loop below runs from 1 to 3; entry 0 stays unused, as
    // internal nodes have at least one bit.
    int max = 32;
    while (max > 0 && s->nodesizes[max - 1] == 0)
        max--;
    unsigned pointers = 0;
    for (int i = 1; i < max; i++) {
        if (s->nodesizes[i]) {
            seq_printf(m, "  %u: %u", unsigned(i), s->nodesizes[i]);
            // Two nodes of 3 bits add 16 pointers.
            pointers += (1u << i) * s->nodesizes[i];
        }
    }
    seq_putc(m, '\n');
    seq_printf(m, "\tPointers: %u\n", pointers);
    seq_printf(m, "Null ptrs: %u\n", s->nullpointers);
    unsigned bytes = 32 * s->leaves + 32 * s->prefixes + 28 * s->tnodes + 4 * pointers;
    // Rounds up to whole kilobytes: 64 bytes print as 1, an empty table as 0.
    seq_printf(m, "Total size: %u  kB\n", (bytes + 1023) / 1024);
}

}  // namespace

int fib_triestat_show(seq_file* m, void*)
{
    net_namespace* net = seq_file_single_net(m);
    seq_printf(m, "Basic info: size of leaf: %u bytes, size of tnode: %u bytes.\n", unsigned(sizeof(fib_trie_node)),
               unsigned(FIB_TNODE_HEADER_SIZE));
    if (!net->ipv4.fib_table_hash)
        return 0;
    for (u32 h = 0; h < FIB_TABLE_HASH_SIZE; h++) {
        // One read section per bucket, so that cond_resched, which may schedule, stands outside
        // it. No table pointer is carried from one bucket to the next.
        rcu_read_lock();
        for (fib_table* tb : hlist_entries_rcu(&net->ipv4.fib_table_hash[h], &fib_table::tb_hlist)) {
            table_header(m, tb);
            trie_stat s = {};
            const fib_trie_node* top = rcu_dereference(tb->tb_data->kv.child0);
            if (top)
                trie_collect(top, 0, &s);
            trie_show_stats(m, &s);
        }
        rcu_read_unlock();
        cond_resched();
    }
    return 0;
}

namespace {

// The first leaf from `key` on, searched from the node of the last one found: a walk climbs
// only as far as the next leaf needs instead of descending from the top for every line.
fib_trie_node* route_leaf_from(route_iter* it, u32 key) { return fib_trie_leaf_next(&it->tn, key); }

// Position 0 is the header and leaves count from 1. The iterator keeps the position and key of the
// last leaf across reads, but no node pointer survives from one read section to the next.
void* fib_route_seq_start(seq_file* m, s64* pos)
{
    auto* it = static_cast<route_iter*>(m->private_);
    rcu_read_lock();
    it->main = fib_table_by_id(seq_file_net_namespace(m), RT_TABLE_MAIN);
    if (!it->main)
        return nullptr;
    // The trie may have changed since the last read section: each one starts at the top.
    it->tn = &it->main->tb_data->kv;
    if (*pos == 0) {
        // The header; the first leaf is then searched from key 0.
        it->pos = 0;
        // The next step adds 1 to this key and so arrives at 0.
        it->key = ~0u;
        return SEQ_HEADER_TOKEN;
    }
    u32 key;
    s64 p;
    // Resumes at the remembered leaf when the wanted position is not before it: with 5 remembered
    // and 7 wanted, the search starts at the saved key and p counts 5, 6, 7. If that leaf is gone,
    // the next one takes its number. A seek backwards counts again from the first leaf.
    if (it->pos && *pos >= it->pos) {
        key = it->key;
        p = it->pos;
    } else {
        key = 0;
        p = 1;
    }
    for (fib_trie_node* l; (l = route_leaf_from(it, key));) {
        if (p == *pos) {
            it->pos = p;
            it->key = l->key;
            return l;
        }
        p++;
        key = l->key + 1;
        if (!key)
            break;
    }
    return nullptr;
}

void* fib_route_seq_next(seq_file* m, void*, s64* pos)
{
    auto* it = static_cast<route_iter*>(m->private_);
    // Advanced before any return, so that the position also moves on at the end of the walk.
    ++*pos;
    u32 key = it->key + 1;
    // Past the leaf 255.255.255.255 the key wraps: the walk is over. The header leaves the
    // key at all ones, so that the first search starts at 0.
    if (!key && it->pos)
        return nullptr;
    fib_trie_node* l = route_leaf_from(it, key);
    if (!l)
        return nullptr;
    // Position and key change together, as a later start relies on the pair. At the end of the
    // walk they keep describing the last leaf found.
    it->pos = *pos;
    it->key = l->key;
    return l;
}

void fib_route_seq_stop(seq_file*, void*) { rcu_read_unlock(); }

// Expects the mask in host order. The bits add up: a plain /32 route through a gateway yields
// 0007.
unsigned route_flags(u8 type, u32 mask, const fib_info* fi)
{
    unsigned flags = 0x0001;
    if (type == RTN_UNREACHABLE || type == RTN_PROHIBIT)
        flags = 0x0200 | 0x0001;
    if (fi && fi->nhs && fi->paths[0].common.gw.ipv4)
        flags |= 0x0002;
    if (mask == 0xffffffff)
        flags |= 0x0004;
    return flags;
}

int fib_route_seq_show(seq_file* m, void* v)
{
    auto* it = static_cast<route_iter*>(m->private_);
    if (v == SEQ_HEADER_TOKEN) {
        // Padded to the same 127 columns as the route lines.
        seq_printf(m, "%-127s\n",
                   "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT");
        return 0;
    }
    auto* l = static_cast<fib_trie_node*>(v);
    u32 prefix = cpu_to_be32(l->key);
    for (ip_fib_alias* fa : hlist_entries_rcu(&l->leaf, &ip_fib_alias::fa_list)) {
        // In a merged trie this also hides the local table's routes. A leaf may therefore print
        // several lines or none.
        if (fa->fa_type == RTN_BROADCAST || fa->fa_type == RTN_MULTICAST || fa->tb_id != it->main->tb_id)
            continue;
        fib_info* fi = fa->fa_info;
        // A suffix of 32 needs its own case, because shifting a 32-bit value by 32 is undefined.
        // Suffix 8 gives ffffff00 in host order, a /24 mask.
        u32 mask = cpu_to_be32(fa->fa_slen == 32 ? 0 : ~0u << fa->fa_slen);
        unsigned flags = route_flags(fa->fa_type, be32_to_cpu(mask), fi);
        // Set before the line is printed: seq_pad below fills up to this width and then ends the
        // line.
        seq_set_pad_width(m, 127);
        if (fi) {
            // A route has its paths inline or through a nexthop object; for the latter the first
            // member stands for the whole group.
            const fib_path_common* nhc = fi->nhs ? &fi->paths[0].common : nullptr;
            if (fi->nh)
                nhc = nexthop_path_common(nexthop_first_member(fi->nh));
            u32 gw = nhc && nhc->gw_family == 2 ? nhc->gw.ipv4 : 0;
            // Metrics are numbered from 1, so number n sits at index n - 1. Without a metrics
            // block all three values print as 0.
            const u32* mx = reinterpret_cast<const u32*>(fi->metrics);
            u32 advmss = mx ? mx[8 - 1] : 0, window = mx ? mx[3 - 1] : 0, rtt = mx ? mx[4 - 1] : 0;
            // RefCnt and Use are fixed zeros. A set advmss of 1460 prints as 1500 and an unset one
            // stays 0; an rtt of 80 prints as 10.
            seq_printf(m, "%s\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u",
                       nhc && nhc->dev ? nhc->dev->name : "*", prefix, gw, flags, 0, 0u, int(fi->priority), mask,
                       advmss ? int(advmss + 40) : 0, window, rtt >> 3);
        } else {
            seq_printf(m, "*\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u", prefix, 0u, flags, 0, 0u, 0, mask, 0,
                       0u, 0u);
        }
        seq_pad(m, '\n');
    }
    return 0;
}

}  // namespace

const seq_operations fib_route_seq_ops = {
    .start = fib_route_seq_start,
    .stop = fib_route_seq_stop,
    .next = fib_route_seq_next,
    .show = fib_route_seq_show,
};

// Creates all three files or none: a failure removes those already made and returns -ENOMEM.
int fib_trie_proc_init(net_namespace* net)
{
    if (!proc_create_net_data("fib_trie", 0444, net->proc_net, &fib_trie_seq_ops, sizeof(route_iter), nullptr))
        return -ENOMEM;
    if (!proc_create_net_single("fib_triestat", 0444, net->proc_net, fib_triestat_show, nullptr))
        goto out_trie;
    if (!proc_create_net_data("route", 0444, net->proc_net, &fib_route_seq_ops, sizeof(route_iter), nullptr))
        goto out_stat;
    return 0;
// The labels fall through, undoing the creations in reverse from the point of failure.
out_stat:
    remove_proc_entry("fib_triestat", net->proc_net);
out_trie:
    remove_proc_entry("fib_trie", net->proc_net);
    return -ENOMEM;
}

// The counterpart of a successful fib_trie_proc_init; it expects all three files to exist.
void fib_trie_proc_exit(net_namespace* net)
{
    remove_proc_entry("route", net->proc_net);
    remove_proc_entry("fib_triestat", net->proc_net);
    remove_proc_entry("fib_trie", net->proc_net);
}

}  // namespace varnu
