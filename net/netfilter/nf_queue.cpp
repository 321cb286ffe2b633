// Netfilter queueing: an NF_QUEUE verdict hands the packet to the namespace's queue handler,
// and the handler's verdict resumes the traversal after the hook that queued it.
//
// Everything here runs under RCU read-side protection: the handler pointer and the hook
// arrays are read without locks. An entry holds references on the state's socket and
// devices, so that they outlive the wait; its hook index says where to resume. The array may
// have been replaced meanwhile (hooks removed): an index at or beyond its count can no longer
// be resumed, and the packet is freed.
#include <net/nf_queue.h>

#include <net/dst.h>
#include <net/inet_hashtables.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/netfilter_ipv6.h>
#include <net/route.h>
#include <net/sock.h>
#include <uapi/varnu/in_route.h>
#include <varnu/bottom_half.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

unsigned route_key_size(u8 pf)
{
    switch (pf) {
    case NFPROTO_IPV4:
        return sizeof(nf_queue_ipv4_route_key);
    case NFPROTO_IPV6:
        return sizeof(nf_ipv6_route_key);
    default:
        return 0;
    }
}

// What the route of a local-out packet was chosen by.
void nf_queue_save_route_key(const skbuff* skb, nf_queue_entry* entry)
{
    if (entry->state.hook != NF_INET_LOCAL_OUT)
        return;
    if (entry->state.pf == NFPROTO_IPV4) {
        const ipv4_hdr* iph = ip_hdr(skb);
        auto* key = static_cast<nf_queue_ipv4_route_key*>(nf_queue_entry_route_key(entry));
        key->tos = iph->tos;
        key->daddr = iph->daddr;
        key->saddr = iph->saddr;
        key->mark = skb->hdr.mark;
    } else if (entry->state.pf == NFPROTO_IPV6) {
        const ipv6_hdr* iph = ipv6_hdr_of(skb);
        auto* key = static_cast<nf_ipv6_route_key*>(nf_queue_entry_route_key(entry));
        key->daddr = iph->daddr;
        key->saddr = iph->saddr;
        key->mark = skb->hdr.mark;
    }
}

int nf_queue_reroute(skbuff* skb, const nf_queue_entry* entry)
{
    switch (entry->state.pf) {
    case NFPROTO_IPV4: {
        if (entry->state.hook != NF_INET_LOCAL_OUT)
            return 0;
        const ipv4_hdr* iph = ip_hdr(skb);
        const auto* key = static_cast<const nf_queue_ipv4_route_key*>(nf_queue_entry_route_key(entry));
        if (iph->tos == key->tos && skb->hdr.mark == key->mark && iph->daddr == key->daddr &&
            iph->saddr == key->saddr)
            return 0;
        return ip_route_me_harder(entry->state.net, entry->state.sk, skb, RTN_UNSPEC);
    }
    case NFPROTO_IPV6: {
        const struct nf_ipv6_ops* v6ops = rcu_dereference(nf_ipv6_ops);
        return v6ops ? v6ops->reroute(skb, entry) : 0;
    }
    default:
        return 0;
    }
}

void free_entry(nf_queue_entry* entry)
{
    nf_queue_entry_release_refs(entry);
    kfree(entry);
}

int __nf_queue(skbuff* skb, const nf_hook_state* state, unsigned index, unsigned queuenum)
{
    const nf_queue_handler* qh = rcu_dereference(state->net->nf.queue_handler);
    if (!qh)
        return -ESRCH;

    unsigned size = sizeof(nf_queue_entry) + route_key_size(state->pf);
    auto* entry = static_cast<nf_queue_entry*>(kzalloc(size, GFP_ATOMIC));
    if (!entry)
        return -ENOMEM;

    // The packet outlives this softirq pass: a borrowed route becomes a counted one.
    if (skb->dst_ref) {
        skb_dst_force(skb);
        if (!skb->dst_ref) {
            kfree(entry);
            return -ENETDOWN;
        }
    }

    entry->skb = skb;
    entry->state = *state;
    entry->hook_index = index;
    entry->size = u16(size);
    if (!nf_queue_entry_get_refs(entry)) {
        kfree(entry);
        return -ENOTCONN;
    }
    nf_queue_save_route_key(skb, entry);

    int status = qh->outfn(entry, queuenum);
    if (status < 0) {
        free_entry(entry);
        return status;
    }
    return 0;
}

// The hooks after `*index` until one answers other than NF_ACCEPT (a repeat calls the same
// hook again); `*index` is left at that hook.
unsigned nf_iterate(skbuff* skb, nf_hook_state* state, const nf_hook_entries* hooks, unsigned* index)
{
    while (*index < hooks->num_hook_entries) {
        const nf_hook_entry* hook = &hooks->hooks[*index];
        unsigned verdict;
        do {
            verdict = hook->hook(hook->priv, skb, state);
        } while (verdict == NF_REPEAT);
        if (verdict != NF_ACCEPT)
            return verdict;
        (*index)++;
    }
    return NF_ACCEPT;
}

const nf_hook_entries* nf_hook_entries_for(net_namespace* net, u8 pf, unsigned hook)
{
    if (hook >= NF_INET_NUMHOOKS)
        return nullptr;
    switch (pf) {
    case NFPROTO_BRIDGE:
        return rcu_dereference(net->nf.hooks_bridge[hook]);
    case NFPROTO_IPV4:
        return rcu_dereference(net->nf.hooks_ipv4[hook]);
    case NFPROTO_IPV6:
        return rcu_dereference(net->nf.hooks_ipv6[hook]);
    default:
        WARN_ON_ONCE(1);
        return nullptr;
    }
}

}  // namespace

void nf_register_queue_handler(net_namespace* net, const nf_queue_handler* qh)
{
    // One handler per namespace: a second replaces the first, which is worth a word.
    if (rcu_dereference_protected(net->nf.queue_handler))
        pr_warn("nf_queue: replacing the installed queue handler\n");
    rcu_assign_pointer(net->nf.queue_handler, qh);
}
EXPORT_SYMBOL(nf_register_queue_handler);

void nf_unregister_queue_handler(net_namespace* net)
{
    RCU_INIT_POINTER(net->nf.queue_handler, static_cast<const nf_queue_handler*>(nullptr));
}
EXPORT_SYMBOL(nf_unregister_queue_handler);

bool nf_queue_entry_get_refs(nf_queue_entry* entry)
{
    nf_hook_state* state = &entry->state;
    if (state->sk && !refcount_inc_not_zero(&state->sk->sk_refcnt))
        return false;
    if (state->in)
        dev_ref_get(state->in);
    if (state->out)
        dev_ref_get(state->out);
    return true;
}
EXPORT_SYMBOL(nf_queue_entry_get_refs);

void nf_queue_entry_release_refs(nf_queue_entry* entry)
{
    nf_hook_state* state = &entry->state;
    if (state->in)
        dev_ref_put(state->in);
    if (state->out)
        dev_ref_put(state->out);
    if (state->sk)
        sock_gen_put(state->sk);
}
EXPORT_SYMBOL(nf_queue_entry_release_refs);

int nf_queue(skbuff* skb, nf_hook_state* state, unsigned index, unsigned verdict)
{
    int ret = __nf_queue(skb, state, index, verdict >> NF_VERDICT_QBITS);
    if (ret < 0) {
        if (ret == -ESRCH && (verdict & NF_VERDICT_FLAG_QUEUE_BYPASS))
            return 1;
        kfree_skb(skb);
    }
    return 0;
}

void nf_queue_nf_hook_drop(net_namespace* net)
{
    rcu_read_lock();
    const nf_queue_handler* qh = rcu_dereference(net->nf.queue_handler);
    if (qh)
        qh->nf_hook_drop(net);
    rcu_read_unlock();
}

void nf_reinject(nf_queue_entry* entry, unsigned verdict)
{
    skbuff* skb = entry->skb;
    rcu_read_lock();
    net_namespace* net = entry->state.net;
    const nf_hook_entries* hooks = nf_hook_entries_for(net, entry->state.pf, entry->state.hook);

    nf_queue_entry_release_refs(entry);

    unsigned i = entry->hook_index;
    if (!hooks || i >= hooks->num_hook_entries) {
        // Hooks went away while the packet waited: its place in the walk no longer exists.
        WARN_ONCE_PRINTK("nf_reinject: the hook array changed, queued packet dropped\n");
        kfree_skb(skb);
        kfree(entry);
        rcu_read_unlock();
        return;
    }

    if (verdict == NF_REPEAT)
        verdict = hooks->hooks[i].hook(hooks->hooks[i].priv, skb, &entry->state);

    if (verdict == NF_ACCEPT && nf_queue_reroute(skb, entry) < 0)
        verdict = NF_DROP;

    if (verdict == NF_ACCEPT) {
    next_hook:
        ++i;
        verdict = nf_iterate(skb, &entry->state, hooks, &i);
    }

    switch (verdict & NF_VERDICT_MASK) {
    case NF_ACCEPT:
    case NF_STOP:
        // The rest of the path runs as it would from the softirq that queued the packet.
        local_bh_disable();
        entry->state.okfn(entry->state.net, entry->state.sk, skb);
        local_bh_enable();
        break;
    case NF_QUEUE:
        if (nf_queue(skb, &entry->state, i, verdict) == 1)
            goto next_hook;
        break;
    case NF_STOLEN:
        break;
    default:
        kfree_skb(skb);
    }
    rcu_read_unlock();
    kfree(entry);
}
EXPORT_SYMBOL(nf_reinject);

}  // namespace varnu
