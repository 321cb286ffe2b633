// Netfilter hook registry and traversal. Every change builds a new array under
// nf_hook_mutex and publishes it with one pointer store; the old array goes after a grace
// period. A removed hook is first overwritten in the live array by the accept-all
// placeholder, so a reader still walking it calls either the old hook or one that accepts.
#include <varnu/netfilter.h>

#include <net/net_namespace.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/mutex.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/proc_fs.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>

namespace varnu {

const struct nf_ct_hook* nf_ct_hook;
void (*ip_ct_attach)(skbuff* nskb, const skbuff* skb);
const struct nf_nat_hook* nf_nat_hook;
const struct nfnl_ct_hook* nfnl_ct_hook;
const struct nf_ipv6_ops* nf_ipv6_ops;
bool nf_skb_duplicated;

unsigned nf_hook_accept_all(void* priv, skbuff* skb, const nf_hook_state* state)
{
    (void)priv;
    (void)skb;
    (void)state;
    return NF_ACCEPT;
}

const nf_hook_ops nf_hook_placeholder_ops = {
    .hook = nf_hook_accept_all,
    .priority = int(0x80000000u),
};

unsigned nf_ipv4_hooks_needed[NF_INET_NUMHOOKS];
unsigned nf_ipv6_hooks_needed[NF_INET_NUMHOOKS];

namespace {

DEFINE_MUTEX(nf_hook_mutex);

// What follows the entries: one registration pointer per entry, then the free header.
struct nf_hook_entries_rcu_head {
    rcu_head head;
    void* allocation;
};

const nf_hook_ops** nf_hook_entries_ops(const nf_hook_entries* e)
{
    return reinterpret_cast<const nf_hook_ops**>(const_cast<nf_hook_entry*>(&e->hooks[e->num_hook_entries]));
}

nf_hook_entries_rcu_head* nf_hook_entries_head(const nf_hook_entries* e)
{
    return reinterpret_cast<nf_hook_entries_rcu_head*>(&nf_hook_entries_ops(e)[e->num_hook_entries]);
}

nf_hook_entries* allocate_hook_entries_size(unsigned num)
{
    if (!num)
        return nullptr;
    size_t size = sizeof(nf_hook_entries) + num * (sizeof(nf_hook_entry) + sizeof(nf_hook_ops*)) +
                  sizeof(nf_hook_entries_rcu_head);
    auto* e = static_cast<nf_hook_entries*>(kvzalloc(size, GFP_KERNEL));
    if (e)
        e->num_hook_entries = u16(num);
    return e;
}

void free_hook_entries_rcu(rcu_head* h)
{
    auto* head = container_of(h, &nf_hook_entries_rcu_head::head);
    kvfree(head->allocation);
}

void nf_hook_entries_free(nf_hook_entries* e)
{
    if (!e)
        return;
    nf_hook_entries_rcu_head* head = nf_hook_entries_head(e);
    head->allocation = e;
    call_rcu(&head->head, free_hook_entries_rcu);
}

bool nf_hook_entry_removed(const nf_hook_ops* ops) { return ops == &nf_hook_placeholder_ops; }

// The new array: the old one without placeholders, with `reg` before the first entry of
// equal or higher priority (so a new hook runs before older ones of the same priority).
nf_hook_entries* nf_hook_entries_add(const nf_hook_entries* old, const nf_hook_ops* reg, int* err)
{
    unsigned alloc_entries = 1;
    if (old) {
        const nf_hook_ops** orig_ops = nf_hook_entries_ops(old);
        for (unsigned i = 0; i < old->num_hook_entries; i++)
            if (!nf_hook_entry_removed(orig_ops[i]))
                alloc_entries++;
    }
    if (alloc_entries > MAX_HOOK_COUNT) {
        *err = -E2BIG;
        return nullptr;
    }
    nf_hook_entries* e = allocate_hook_entries_size(alloc_entries);
    if (!e) {
        *err = -ENOMEM;
        return nullptr;
    }
    const nf_hook_ops** new_ops = nf_hook_entries_ops(e);
    unsigned nhooks = 0;
    bool inserted = false;
    auto put = [&](const nf_hook_ops* ops, nf_hookfn hook, void* priv) {
        new_ops[nhooks] = ops;
        e->hooks[nhooks].hook = hook;
        e->hooks[nhooks].priv = priv;
        nhooks++;
    };
    if (old) {
        const nf_hook_ops** orig_ops = nf_hook_entries_ops(old);
        for (unsigned i = 0; i < old->num_hook_entries; i++) {
            if (nf_hook_entry_removed(orig_ops[i]))
                continue;
            if (!inserted && reg->priority <= orig_ops[i]->priority) {
                put(reg, reg->hook, reg->priv);
                inserted = true;
            }
            put(orig_ops[i], old->hooks[i].hook, old->hooks[i].priv);
        }
    }
    if (!inserted)
        put(reg, reg->hook, reg->priv);
    return e;
}

// Drops the placeholders: null when nothing is left, the old array kept (nothing returned)
// when it has none, else a copy without them is published and the old array returned. When
// the copy cannot be allocated the placeholders stay.
nf_hook_entries* nf_hook_entries_compact(nf_hook_entries** pp)
{
    nf_hook_entries* old = *pp;
    const nf_hook_ops** orig_ops = nf_hook_entries_ops(old);
    unsigned skip = 0;
    for (unsigned i = 0; i < old->num_hook_entries; i++)
        if (nf_hook_entry_removed(orig_ops[i]))
            skip++;
    if (skip == old->num_hook_entries) {
        rcu_assign_pointer(*pp, static_cast<nf_hook_entries*>(nullptr));
        return old;
    }
    if (!skip)
        return nullptr;
    nf_hook_entries* e = allocate_hook_entries_size(old->num_hook_entries - skip);
    if (!e)
        return nullptr;
    const nf_hook_ops** new_ops = nf_hook_entries_ops(e);
    unsigned j = 0;
    for (unsigned i = 0; i < old->num_hook_entries; i++) {
        if (nf_hook_entry_removed(orig_ops[i]))
            continue;
        e->hooks[j] = old->hooks[i];
        new_ops[j] = orig_ops[i];
        j++;
    }
    rcu_assign_pointer(*pp, e);
    return old;
}

// Marks the registration's first entry as a placeholder with single-word stores; false when
// the array holds no entry of it.
bool nf_remove_net_hook(nf_hook_entries* old, const nf_hook_ops* unreg)
{
    const nf_hook_ops** orig_ops = nf_hook_entries_ops(old);
    for (unsigned i = 0; i < old->num_hook_entries; i++) {
        if (orig_ops[i] != unreg)
            continue;
        WRITE_ONCE(old->hooks[i].hook, nf_hook_accept_all);
        WRITE_ONCE(orig_ops[i], &nf_hook_placeholder_ops);
        return true;
    }
    return false;
}

nf_hook_entries** nf_hook_slot(net_namespace* net, int pf, unsigned hooknum, net_device* dev)
{
    switch (pf) {
    case NFPROTO_IPV4:
        return hooknum < NF_INET_NUMHOOKS ? &net->nf.hooks_ipv4[hooknum] : nullptr;
    case NFPROTO_IPV6:
        return hooknum < NF_INET_NUMHOOKS ? &net->nf.hooks_ipv6[hooknum] : nullptr;
    case NFPROTO_BRIDGE:
        return hooknum < NF_INET_NUMHOOKS ? &net->nf.hooks_bridge[hooknum] : nullptr;
    case NFPROTO_ARP:
        return hooknum < NF_ARP_NUMHOOKS ? &net->nf.hooks_arp[hooknum] : nullptr;
    case NFPROTO_NETDEV:
        if (hooknum == NF_NETDEV_INGRESS && dev && netdev_namespace(dev) == net)
            return &dev->nf_ingress_hooks;
        return nullptr;
    default:
        return nullptr;
    }
}

namespace {

// The count of registered hooks at `hooknum` of family `pf` that nf_hook tests, if it tests one.
unsigned* hooks_needed_of(int pf, unsigned hooknum)
{
    if (hooknum >= NF_INET_NUMHOOKS)
        return nullptr;
    if (pf == NFPROTO_IPV4)
        return &nf_ipv4_hooks_needed[hooknum];
    if (pf == NFPROTO_IPV6)
        return &nf_ipv6_hooks_needed[hooknum];
    return nullptr;
}

}  // namespace

int nf_hook_register_one(net_namespace* net, int pf, const nf_hook_ops* reg)
{
    if (pf == NFPROTO_NETDEV &&
        (reg->hooknum != NF_NETDEV_INGRESS || !reg->dev || netdev_namespace(reg->dev) != net))
        return -EINVAL;
    nf_hook_entries** pp = nf_hook_entry_head(net, pf, reg->hooknum, reg->dev);
    if (!pp)
        return -EINVAL;

    mutex_lock(&nf_hook_mutex);
    nf_hook_entries* old = *pp;
    int err = 0;
    nf_hook_entries* p = nf_hook_entries_add(old, reg, &err);
    if (p) {
        // Counted before the array is published: a packet that finds the new hook never
        // finds the count still at zero.
        if (unsigned* needed = hooks_needed_of(pf, reg->hooknum))
            WRITE_ONCE(*needed, *needed + 1);
        rcu_assign_pointer(*pp, p);
    }
    mutex_unlock(&nf_hook_mutex);
    if (!p)
        return err;

    if (pf == NFPROTO_NETDEV)
        net_inc_ingress_queue();
    BUG_ON(p == old);
    nf_hook_entries_free(old);
    return 0;
}

void nf_hook_unregister_one(net_namespace* net, int pf, const nf_hook_ops* reg)
{
    nf_hook_entries** pp = nf_hook_entry_head(net, pf, reg->hooknum, reg->dev);
    if (!pp)
        return;

    mutex_lock(&nf_hook_mutex);
    nf_hook_entries* p = *pp;
    if (WARN_ON_ONCE(!p)) {
        mutex_unlock(&nf_hook_mutex);
        return;
    }
    if (nf_remove_net_hook(p, reg)) {
        if (pf == NFPROTO_NETDEV)
            net_dec_ingress_queue();
        // The hook's entry accepts from now on, as a hook point without it does.
        if (unsigned* needed = hooks_needed_of(pf, reg->hooknum))
            WRITE_ONCE(*needed, *needed - 1);
    } else {
        WARN_ONCE(1, "hook not found, pf %d num %d", pf, reg->hooknum);
    }
    p = nf_hook_entries_compact(pp);
    mutex_unlock(&nf_hook_mutex);
    if (!p)
        return;
    nf_queue_nf_hook_drop(net);
    nf_hook_entries_free(p);
}

int nf_net_init(net_namespace* net)
{
    net->nf = {};
    net->nf.proc_netfilter = _proc_mkdir("netfilter", 0, net->proc_net, net, false);
    if (!net->nf.proc_netfilter) {
        if (!net_eq(net, &init_net))
            pr_err("cannot create netfilter proc entry\n");
        return -ENOMEM;
    }
    return 0;
}

void nf_net_exit(net_namespace* net)
{
    remove_proc_entry("netfilter", net->proc_net);
}

pernet_ops netfilter_net_ops = {
    .init = nf_net_init,
    .exit = nf_net_exit,
};

// After the core's: the logging files live in the core's /proc/net/netfilter.
pernet_ops nf_log_net_ops = {
    .init = nf_log_net_init,
    .exit = nf_log_net_exit,
};

}  // namespace

nf_hook_entries** nf_hook_entry_head(net_namespace* net, int pf, unsigned hooknum, net_device* dev)
{
    nf_hook_entries** pp = nf_hook_slot(net, pf, hooknum, dev);
    if (!pp && pf != NFPROTO_NETDEV)
        WARN_ON_ONCE(1);
    return pp;
}

int nf_hook_lookup(u8 pf, unsigned hook, net_namespace* net, sock* sk, skbuff* skb, net_device* indev,
                   net_device* outdev, int (*okfn)(net_namespace*, sock*, skbuff*))
{
    int ret = 1;
    rcu_read_lock();
    nf_hook_entries** slot = nf_hook_entry_head(net, pf, hook, indev);
    nf_hook_entries* e = slot ? rcu_dereference(*slot) : nullptr;
    if (e) {
        nf_hook_state state;
        nf_hook_state_init(&state, hook, pf, indev, outdev, sk, net, okfn);
        ret = nf_hook_slow(skb, &state, e, 0);
    }
    rcu_read_unlock();
    return ret;
}

int nf_hook_slow(skbuff* skb, nf_hook_state* state, const nf_hook_entries* e, unsigned s)
{
    for (; s < e->num_hook_entries; s++) {
        unsigned verdict = e->hooks[s].hook(e->hooks[s].priv, skb, state);
        switch (verdict & NF_VERDICT_MASK) {
        case NF_ACCEPT:
            break;
        case NF_DROP: {
            kfree_skb(skb);
            int err = int(verdict >> NF_VERDICT_QBITS);
            return err ? -err : -EPERM;
        }
        case NF_QUEUE: {
            int ret = nf_queue(skb, state, s, verdict);
            if (ret == 1)
                break;
            return ret;
        }
        default:
            // Stolen, repeat, stop and unknown verdicts: the packet is the hook's.
            return 0;
        }
    }
    return 1;
}

int nf_register_net_hook(net_namespace* net, const nf_hook_ops* reg)
{
    if (reg->pf != NFPROTO_INET)
        return nf_hook_register_one(net, reg->pf, reg);
    int err = nf_hook_register_one(net, NFPROTO_IPV4, reg);
    if (err < 0)
        return err;
    err = nf_hook_register_one(net, NFPROTO_IPV6, reg);
    if (err < 0) {
        nf_hook_unregister_one(net, NFPROTO_IPV4, reg);
        return err;
    }
    return 0;
}

void nf_unregister_net_hook(net_namespace* net, const nf_hook_ops* reg)
{
    if (reg->pf != NFPROTO_INET) {
        nf_hook_unregister_one(net, reg->pf, reg);
        return;
    }
    nf_hook_unregister_one(net, NFPROTO_IPV4, reg);
    nf_hook_unregister_one(net, NFPROTO_IPV6, reg);
}

int nf_register_net_hooks(net_namespace* net, const nf_hook_ops* reg, unsigned n)
{
    for (unsigned i = 0; i < n; i++) {
        int err = nf_register_net_hook(net, &reg[i]);
        if (err) {
            if (i > 0)
                nf_unregister_net_hooks(net, reg, i);
            return err;
        }
    }
    return 0;
}

void nf_unregister_net_hooks(net_namespace* net, const nf_hook_ops* reg, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        nf_unregister_net_hook(net, &reg[i]);
}

int nf_hook_entries_insert_raw(nf_hook_entries** pp, const nf_hook_ops* reg)
{
    nf_hook_entries* old = *pp;
    int err = 0;
    nf_hook_entries* p = nf_hook_entries_add(old, reg, &err);
    if (!p)
        return err;
    rcu_assign_pointer(*pp, p);
    BUG_ON(p == old);
    nf_hook_entries_free(old);
    return 0;
}

void nf_hook_entries_delete_raw(nf_hook_entries** pp, const nf_hook_ops* reg)
{
    nf_hook_entries* p = *pp;
    if (!p || !nf_remove_net_hook(p, reg))
        return;
    nf_hook_entries_free(nf_hook_entries_compact(pp));
}

bool nf_ct_get_tuple_skb(nf_conntrack_tuple* dst_tuple, const skbuff* skb)
{
    const struct nf_ct_hook* hook = rcu_dereference(nf_ct_hook);
    return hook ? hook->get_tuple_skb(dst_tuple, skb) : false;
}

void nf_conntrack_destroy(nf_conntrack* ct)
{
    const struct nf_ct_hook* hook = rcu_dereference(nf_ct_hook);
    // Only packets tracked by the module carry a reference for it to destroy.
    BUG_ON(!hook);
    hook->destroy(ct);
}

void nf_ct_attach(skbuff* nskb, const skbuff* skb)
{
    if (!(skb->ct_ref & ~7ul))
        return;
    void (*attach)(skbuff*, const skbuff*) = rcu_dereference(ip_ct_attach);
    if (attach)
        attach(nskb, skb);
}

int netfilter_start()
{
    int err = register_pernet_subsys(&netfilter_net_ops);
    if (err)
        return err;
    err = register_pernet_subsys(&nf_log_net_ops);
    if (err)
        unregister_pernet_subsys(&netfilter_net_ops);
    return err;
}

}  // namespace varnu
