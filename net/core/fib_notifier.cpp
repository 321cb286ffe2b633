// FIB notifiers: one global chain of listeners, and per namespace the families whose tables can
// be replayed to a new listener and whose change counters tell whether a replay was consistent.
#include <net/fib_notifier.h>
#include <net/net_namespace.h>

#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/module.h>
#include <varnu/netdevice.h>
#include <varnu/notifier.h>
#include <varnu/rwsem.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Delivers routing-table changes to listeners and brings a new listener up to date first. Each
// namespace keeps an RCU list of families; register_fib_notifier sums their change counters,
// replays their tables to the listener, joins it to the chain and sums again. Equal sums mean
// nothing changed in between; otherwise the attempt is undone and repeated. fib_notifier_start has
// to run before families register, because it sets up the per-namespace lists.
ATOMIC_NOTIFIER_HEAD(fib_chain);
unsigned fib_notifier_net_id;
// Writers of the families' lists; readers walk them under RCU.
DEFINE_SPINLOCK(fib_notifier_ops_lock);
constexpr int FIB_DUMP_MAX_RETRIES = 5;

// A namespace's families.
struct fib_notifier_net {
    list_head fib_notifier_ops;
};

fib_notifier_net* fib_net(net_namespace* n)
{
    return static_cast<fib_notifier_net*>(net_generic_data(n, fib_notifier_net_id));
}

int fib_notifier_result(int ret)
{
    return notifier_to_errno(ret);
}

// Takes RTNL and then net_rwsem, so callers must hold neither. Only equality of two sums matters,
// so unsigned wraparound does no harm.
unsigned fib_seq_sum()
{
    unsigned sum = 0;
    rtnl_lock();
    down_read(&net_rwsem);
    for_each_net(n) {
        rcu_read_lock();
        for (fib_notifier_ops* ops : list_entries_rcu(&fib_net(n)->fib_notifier_ops, &fib_notifier_ops::link)) {
            // A family whose module is being unloaded is skipped; otherwise the reference keeps
            // its code in place during the call.
            if (!try_module_get(ops->owner))
                continue;
            sum += ops->fib_seq_read(n);
            module_put(ops->owner);
        }
        rcu_read_unlock();
    }
    up_read(&net_rwsem);
    rtnl_unlock();
    return sum;
}

// The families' dump callbacks run inside an RCU read section and so must not sleep. The first
// error ends the replay.
int fib_net_dump(net_namespace* n, notifier_block* nb)
{
    int err = 0;
    rcu_read_lock();
    for (fib_notifier_ops* ops : list_entries_rcu(&fib_net(n)->fib_notifier_ops, &fib_notifier_ops::link)) {
        if (!try_module_get(ops->owner))
            continue;
        err = ops->fib_dump(n, nb);
        module_put(ops->owner);
        if (err)
            break;
    }
    rcu_read_unlock();
    return err;
}

int fib_dump_all(notifier_block* nb)
{
    int err = 0;
    down_read(&net_rwsem);
    for_each_net(n) {
        err = fib_net_dump(n, nb);
        if (err)
            break;
    }
    up_read(&net_rwsem);
    return err;
}

int fib_notifier_net_init(net_namespace* n)
{
    list_init(&fib_net(n)->fib_notifier_ops);
    return 0;
}

// Families must have unregistered from the namespace before it goes away.
void fib_notifier_net_exit(net_namespace* n)
{
    WARN_ON_ONCE(!list_empty(&fib_net(n)->fib_notifier_ops));
}

pernet_ops fib_notifier_net_ops = {
    .init = fib_notifier_net_init,
    .exit = fib_notifier_net_exit,
    .id = &fib_notifier_net_id,
    .size = sizeof(fib_notifier_net),
};

}  // namespace

int call_fib_notifier(notifier_block* nb, net_namespace* n, unsigned long event, fib_notifier_info* info)
{
    info->netns = n;
    return fib_notifier_result(nb->notifier_call(nb, event, info));
}

int call_fib_notifiers(net_namespace* n, unsigned long event, fib_notifier_info* info)
{
    info->netns = n;
    return fib_notifier_result(atomic_notifier_call_chain(&fib_chain, event, info));
}

int register_fib_notifier(notifier_block* nb, void (*cb)(notifier_block* nb))
{
    for (int tries = 0; tries < FIB_DUMP_MAX_RETRIES; tries++) {
        unsigned before = fib_seq_sum();
        int err = fib_dump_all(nb);
        if (err)
            return err;
        // Joining before the second sum leaves no gap: a change before that sum alters it, and a
        // later one arrives through the chain.
        atomic_notifier_chain_register(&fib_chain, nb);
        if (fib_seq_sum() == before)
            return 0;
        atomic_notifier_chain_unregister(&fib_chain, nb);
        // Lets the listener discard what this attempt delivered. With sums of 40 and then 41 it
        // starts over; after five such attempts the result is -EBUSY. A dump error returns
        // earlier, without this call.
        if (cb)
            cb(nb);
    }
    return -EBUSY;
}

int unregister_fib_notifier(notifier_block* nb)
{
    return atomic_notifier_chain_unregister(&fib_chain, nb);
}

// Returns a private copy of the template, which is the handle for unregistering, or an error
// pointer, never null. The copy is made before the lock because GFP_KERNEL may sleep.
fib_notifier_ops* fib_notifier_ops_register(const fib_notifier_ops* tmpl, net_namespace* n)
{
    auto* ops = static_cast<fib_notifier_ops*>(kmemdup(tmpl, sizeof(*tmpl), GFP_KERNEL));
    if (!ops)
        return ERR_PTR<fib_notifier_ops>(-ENOMEM);
    list_head* families = &fib_net(n)->fib_notifier_ops;
    spin_lock(&fib_notifier_ops_lock);
    for (fib_notifier_ops* o : list_entries(families, &fib_notifier_ops::link)) {
        if (o->family == ops->family) {
            spin_unlock(&fib_notifier_ops_lock);
            kfree(ops);
            return ERR_PTR<fib_notifier_ops>(-EEXIST);
        }
    }
    list_push_back_rcu(&ops->link, families);
    spin_unlock(&fib_notifier_ops_lock);
    return ops;
}

void fib_notifier_ops_unregister(fib_notifier_ops* ops)
{
    spin_lock(&fib_notifier_ops_lock);
    list_unlink_rcu(&ops->link);
    spin_unlock(&fib_notifier_ops_lock);
    // Walkers under RCU may still stand on the record, so it is freed only after a grace period.
    kfree_rcu_record(ops, &fib_notifier_ops::rcu);
}

int fib_notifier_start()
{
    return register_pernet_subsys(&fib_notifier_net_ops);
}

}  // namespace varnu
