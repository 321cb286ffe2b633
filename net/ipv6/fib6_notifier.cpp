// The IPv6 family of the FIB notifier: route events for offload listeners, and the replay of
// every table's entries when a listener registers.
//
// Lock rule: events and sequence reads run under RTNL; each table is replayed under its lock.
#include <net/fib_rules.h>
#include <net/ip6_fib.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <varnu/errno.h>
#include <varnu/err.h>
#include <varnu/socket.h>

namespace varnu {

namespace {

// Turns IPv6 route changes into FIB notifier events and replays the existing state to a single
// listener. Single-route and multipath events share one helper, which advances the counter of the
// route's table before calling the listeners, so the sequence moves even when a listener returns
// an error. The sequence read adds those counters to that of the policy rules. The dump sends the
// rules first, then walks every table's tree. Exit unregisters the ops pointer that init stored in
// the namespace.
int notify_chain(net_namespace* net, fib_event_type event, fib6_info* rt, unsigned nsiblings, nl_ext_ack* extack)
{
    fib6_entry_notifier_info info{};
    info.info.netns = net;
    info.info.family = AF_INET6;
    info.info.error_report = extack;
    info.rt = rt;
    info.nsiblings = nsiblings;
    rt->fib6_table->fib_seq++;
    return call_fib_notifiers(net, event, &info.info);
}

struct dump_walker {
    fib6_tree_walker w;
    net_namespace* net;
    notifier_block* nb;
    nl_ext_ack* extack;
};

int dump_node(fib6_tree_walker* w)
{
    // The walk hands back only its embedded walker, so the listener and namespace are recovered
    // from the enclosing record.
    auto* d = container_of(w, &dump_walker::w);
    fib6_info* nullrt = fib6_net(d->net)->fib6_reject_entry;
    for (fib6_info* rt = w->leaf; rt; rt = rt->fib6_next) {
        // The namespace's reject entry stands for "no route" in lookups, so it is not reported as
        // a route.
        if (rt == nullrt)
            continue;
        fib6_entry_notifier_info info{};
        info.info.netns = d->net;
        info.info.family = AF_INET6;
        info.info.error_report = d->extack;
        info.rt = rt;
        int err = call_fib_notifier(d->nb, d->net, FIB_EVENT_ENTRY_ADD, &info.info);
        if (err)
            return err;
    }
    // This one call has handled the node's whole chain, so no leaf is left pending.
    w->leaf = nullptr;
    return 0;
}

unsigned notifier_seq_read(net_namespace* net) { return fib6_notifier_seq(net); }

int notifier_dump(net_namespace* net, notifier_block* nb) { return fib6_notifier_dump(net, nb, nullptr); }

const fib_notifier_ops fib6_notifier_ops_template = {
    .family = AF_INET6,
    .fib_seq_read = notifier_seq_read,
    .fib_dump = notifier_dump,
};

}  // namespace

int fib6_notify_entry(net_namespace* net, fib_event_type event, fib6_info* rt, nl_ext_ack* extack)
{
    return notify_chain(net, event, rt, 0, extack);
}

int fib6_notify_multipath(net_namespace* net, fib_event_type event, fib6_info* rt, unsigned nsiblings,
                          nl_ext_ack* extack)
{
    return notify_chain(net, event, rt, nsiblings, extack);
}

unsigned fib6_notifier_seq(net_namespace* net)
{
    // With table counters 3 and 5 and a rules sequence of 2 the result is 10; one more event in
    // either table makes it 11.
    fib6_net_state* st = fib6_net(net);
    unsigned seq = 0;
    for (unsigned h = 0; h < FIB6_TABLE_HASHSZ; h++)
        for (fib6_route_table* tb : hlist_entries(&st->fib_table_hash[h], &fib6_route_table::tb6_hlist))
            seq += tb->fib_seq;
    return seq + fib_rules_seq_read(net, AF_INET6);
}

int fib6_notifier_dump(net_namespace* net, notifier_block* nb, nl_ext_ack* extack)
{
    int err = fib_rules_dump(net, nb, AF_INET6);
    if (err)
        return err;
    fib6_net_state* st = fib6_net(net);
    for (unsigned h = 0; h < FIB6_TABLE_HASHSZ; h++) {
        for (fib6_route_table* tb : hlist_entries(&st->fib_table_hash[h], &fib6_route_table::tb6_hlist)) {
            dump_walker d{};
            d.w.root = &tb->tb6_root;
            d.w.func = dump_node;
            d.net = net;
            d.nb = nb;
            d.extack = extack;
            // The listener is called with this spinlock held and bottom halves disabled, so it
            // must not sleep.
            spin_lock_bh(&tb->tb6_lock);
            err = fib6_walk_whole(net, &d.w);
            spin_unlock_bh(&tb->tb6_lock);
            // Tested after the unlock, so a listener's error ends the replay with no table lock
            // held.
            if (err)
                return err;
        }
    }
    return 0;
}

int fib6_notifier_init(net_namespace* net)
{
    fib_notifier_ops* ops = fib_notifier_ops_register(&fib6_notifier_ops_template, net);
    // A failed registration comes back as an encoded error pointer, which must not be stored as
    // ops.
    if (IS_ERR(ops))
        return int(PTR_ERR(ops));
    fib6_net(net)->notifier_ops = ops;
    return 0;
}

void fib6_notifier_exit(net_namespace* net)
{
    fib_notifier_ops_unregister(fib6_net(net)->notifier_ops);
    fib6_net(net)->notifier_ops = nullptr;
}

}  // namespace varnu
