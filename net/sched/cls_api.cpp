// The classifier framework: blocks and their chains, filter instances in a chain, the registry
// of classifier kinds, classification on the packet path and the filter extensions.
//
// Reference rules. A block's count is held by every binding and every request in progress;
// chains keep the block alive implicitly (a block at count 0 goes with its last chain). A
// chain's count is plain and changed only under the block's `lock`: every instance holds one,
// every goto-chain action one more that is also counted in `action_refcnt`, a walk one while it
// stands on the chain. An instance's count is atomic: one for its creator, one for the chain's
// list while it is linked, one for a walk standing on it.
//
// An instance leaves its chain by being marked destroying (so that a creator racing for the
// same chain, priority and protocol gets EAGAIN) and deleting (its next link is no longer to be
// trusted: a walk standing on it restarts from the head), then unlinked.
#include <net/act_api.h>
#include <net/flow_offload.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/pkt_cls.h>
#include <net/rtnetlink.h>
#include <uapi/varnu/pkt_cls.h>
#include <uapi/varnu/tc_act.h>
#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/inet_utils.h>
#include <varnu/jhash.h>
#include <varnu/kmod.h>
#include <varnu/lock_guard.h>
#include <varnu/module.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/workqueue.h>

namespace varnu {

namespace {

list_head tcf_proto_base = {&tcf_proto_base, &tcf_proto_base};
workqueue* tc_filter_wq;
unsigned tcf_net_id;

tcf_net_blocks* tcf_net(net_namespace* net) { return static_cast<tcf_net_blocks*>(net_generic_data(net, tcf_net_id)); }

// ---- kinds ----

const tcf_proto_ops* tcf_proto_ops_find(const char* kind)
{
    for (tcf_proto_ops* ops : list_entries(&tcf_proto_base, &tcf_proto_ops::head)) {
        if (strcmp(ops->kind, kind) == 0)
            return try_module_get(ops->owner) ? ops : nullptr;
    }
    return nullptr;
}

// ---- blocks ----

tcf_block* tcf_block_create(net_namespace* net, Qdisc* q, u32 block_index, nl_ext_ack* extack)
{
    auto* block = static_cast<tcf_block*>(kzalloc(sizeof(tcf_block), GFP_KERNEL));
    if (!block) {
        nl_set_err_msg(extack, "Memory allocation for block failed");
        return ERR_PTR<tcf_block>(-ENOMEM);
    }
    __mutex_init(&block->lock, "&block->lock", nullptr);
    __mutex_init(&block->proto_destroy_lock, "&block->proto_destroy_lock", nullptr);
    __init_rwsem(&block->cb_lock, "&block->cb_lock", nullptr);
    list_init(&block->chain_list);
    list_init(&block->flow_block);
    list_init(&block->owner_list);
    list_init(&block->head_changes);
    refcount_set(&block->refcnt, 1);
    block->net = net;
    block->index = block_index;
    if (!tcf_block_shared(block))
        block->q = q;
    return block;
}

// Enters a shared block under exactly its index; the map's error (ENOSPC when the index is
// taken) otherwise.
int tcf_block_insert(tcf_block* block, net_namespace* net)
{
    tcf_net_blocks* tn = tcf_net(net);
    u32 id = block->index;
    idr_preload(GFP_KERNEL);
    int err = idr_alloc_u32(&tn->block_idr, block, &id, block->index, GFP_NOWAIT);
    idr_preload_end();
    return err;
}

void tcf_block_remove(tcf_block* block, net_namespace* net) { idr_remove(&tcf_net(net)->block_idr, block->index); }

void qdisc_keep_dst(Qdisc* q, u32 binder_type)
{
    net_device* dev = qdisc_dev(q);
    if (dev && binder_type != TCF_BINDER_INGRESS && binder_type != TCF_BINDER_EGRESS)
        dev->private_flags &= ~(DEV_PRIV_XMIT_DST_RELEASE | DEV_PRIV_XMIT_DST_RELEASE_PERM);
}

int tcf_block_owner_add(tcf_block* block, Qdisc* q, u32 binder_type)
{
    auto* item = static_cast<tcf_block_owner*>(kmalloc(sizeof(tcf_block_owner), GFP_KERNEL));
    if (!item)
        return -ENOMEM;
    item->q = q;
    item->binder_type = binder_type;
    list_push_front(&item->list, &block->owner_list);
    return 0;
}

void tcf_block_owner_unlink(tcf_block* block, Qdisc* q, u32 binder_type)
{
    for (tcf_block_owner* item : list_entries(&block->owner_list, &tcf_block_owner::list)) {
        if (item->q == q && item->binder_type == binder_type) {
            list_unlink(&item->list);
            kfree(item);
            return;
        }
    }
    WARN_ON(1);
}

int tcf_head_change_register(tcf_block* block, const tcf_block_bind_info* ei, nl_ext_ack* extack)
{
    auto* item = static_cast<tcf_head_change_item*>(kmalloc(sizeof(tcf_head_change_item), GFP_KERNEL));
    if (!item) {
        nl_set_err_msg(extack, "Memory allocation for head change callback item failed");
        return -ENOMEM;
    }
    item->fn = ei->chain_head_change;
    item->fn_priv = ei->chain_head_change_priv;

    mutex_lock(&block->lock);
    tcf_chain* chain0 = block->chain0;
    if (chain0)
        chain0->refcnt++;
    else
        list_push_front(&item->list, &block->head_changes);
    mutex_unlock(&block->lock);

    if (chain0) {
        // Holding chain 0's list lock across the call and the insertion keeps this owner from
        // missing a head change that happens in between.
        mutex_guard g(&chain0->filter_chain_lock);
        tcf_proto* tp_head = chain0->filter_chain;
        if (tp_head && item->fn)
            item->fn(tp_head, item->fn_priv);
        mutex_lock(&block->lock);
        list_push_front(&item->list, &block->head_changes);
        mutex_unlock(&block->lock);
        g.unlock();
        tcf_chain_release(chain0, false, false);
    }
    return 0;
}

void tcf_head_change_unregister(tcf_block* block, const tcf_block_bind_info* ei)
{
    mutex_lock(&block->lock);
    for (tcf_head_change_item* item : list_entries(&block->head_changes, &tcf_head_change_item::list)) {
        bool any = !ei->chain_head_change && !ei->chain_head_change_priv;
        if (any || (item->fn == ei->chain_head_change && item->fn_priv == ei->chain_head_change_priv)) {
            if (block->chain0 && item->fn)
                item->fn(nullptr, item->fn_priv);
            list_unlink(&item->list);
            mutex_unlock(&block->lock);
            kfree(item);
            return;
        }
    }
    mutex_unlock(&block->lock);
    WARN_ON(1);
}

void tcf_block_flush_all_chains(tcf_block* block, bool rtnl_held)
{
    // The walk holds each chain while it flushes it, so the chain (and with the last one the
    // block) goes only when the walk steps past it.
    for (tcf_chain* chain = tcf_get_next_chain(block, nullptr); chain; chain = tcf_get_next_chain(block, chain)) {
        tcf_chain_release(chain, false, true);
        tcf_chain_flush_all(chain, rtnl_held);
    }
}

void tcf_block_unbind(tcf_block* block, Qdisc* q, u32 binder_type)
{
    down_write(&block->cb_lock);
    tcf_block_unbind_device(block, q, binder_type);
    up_write(&block->cb_lock);
}

// ---- instances ----

unsigned tcf_proto_destroy_bucket(u32 chain_index, u32 prio, u16 protocol)
{
    const u32 key[3] = {chain_index, prio, protocol};
    u32 h = jhash2(key, 3, 0);
    return (h * 0x61C88647u) >> (32 - TCF_DESTROY_HASH_BITS);
}

unsigned tcf_proto_bucket(const tcf_proto* tp) { return tcf_proto_destroy_bucket(tp->chain->index, tp->prio, tp->protocol); }

void tcf_proto_unmark_destroying(tcf_block* block, tcf_proto* tp)
{
    mutex_guard g(&block->proto_destroy_lock);
    if (!tp->destroy_pprev)
        return;
    *tp->destroy_pprev = tp->destroy_next;
    if (tp->destroy_next)
        tp->destroy_next->destroy_pprev = tp->destroy_pprev;
    tp->destroy_next = nullptr;
    tp->destroy_pprev = nullptr;
}

bool tcf_proto_exists_destroying(tcf_chain* chain, u32 prio, u16 protocol)
{
    tcf_block* block = chain->block;
    mutex_guard g(&block->proto_destroy_lock);
    for (tcf_proto* tp = block->proto_destroy_ht[tcf_proto_destroy_bucket(chain->index, prio, protocol)]; tp;
         tp = tp->destroy_next) {
        if (tp->chain->index == chain->index && tp->prio == prio && tp->protocol == protocol)
            return true;
    }
    return false;
}

void tcf_proto_free(tcf_proto* tp, bool rtnl_held, bool sig_destroy, nl_ext_ack* extack)
{
    tcf_chain* chain = tp->chain;
    const tcf_proto_ops* ops = tp->ops;
    ops->destroy(tp, rtnl_held, extack);
    if (sig_destroy)
        tcf_proto_unmark_destroying(chain->block, tp);
    tcf_chain_release(chain, false, false);
    module_put(ops->owner);
    kfree_rcu(tp, rcu);
}

// Unlinks `tp` from the link that points at it (filter_chain_lock held).
void tcf_chain_unlink_tp(tcf_chain* chain, tcf_proto** link, tcf_proto* tp)
{
    tcf_proto* next = tp->next;
    if (link == &chain->filter_chain)
        tcf_chain0_head_notify(chain->block, chain->index, next);
    rcu_assign_pointer(*link, next);
}

void tcf_classify_loop_notice(const tcf_proto* tp)
{
    if (net_ratelimit())
        pr_notice("%u: reclassify loop, rule prio %u, protocol %02x\n", tp->chain->block->index, tp->prio >> 16,
                  unsigned(be16_to_cpu(tp->protocol)));
}

// ---- per-namespace data and start-up ----

int tcf_blocks_net_init(net_namespace* net)
{
    idr_init(&tcf_net(net)->block_idr);
    return 0;
}

void tcf_blocks_net_exit(net_namespace* net) { idr_destroy(&tcf_net(net)->block_idr); }

pernet_ops tcf_net_ops = {
    .init = tcf_blocks_net_init,
    .exit = tcf_blocks_net_exit,
    .id = &tcf_net_id,
    .size = sizeof(tcf_net_blocks),
};

}  // namespace

// ---- blocks ----

tcf_block* tcf_block_lookup_index(net_namespace* net, u32 block_index)
{
    rcu_read_lock();
    auto* block = static_cast<tcf_block*>(idr_find(&tcf_net(net)->block_idr, block_index));
    if (block && !refcount_inc_not_zero(&block->refcnt))
        block = nullptr;
    rcu_read_unlock();
    return block;
}

void tcf_block_release_ref(tcf_block* block, Qdisc* q, const tcf_block_bind_info* ei, bool rtnl_held)
{
    u32 binder_type = ei ? ei->binder_type : TCF_BINDER_UNSPEC;
    if (!refcount_dec_and_mutex_lock(&block->refcnt, &block->lock)) {
        if (q)
            tcf_block_unbind(block, q, binder_type);
        return;
    }
    bool free_block = list_empty(&block->chain_list);
    mutex_unlock(&block->lock);
    if (tcf_block_shared(block))
        tcf_block_remove(block, block->net);
    if (q)
        tcf_block_unbind(block, q, binder_type);
    if (free_block)
        kfree_rcu(block, rcu);
    else
        tcf_block_flush_all_chains(block, rtnl_held);
}

int tcf_block_get_ext(tcf_block** p_block, Qdisc* q, const tcf_block_bind_info* ei, nl_ext_ack* extack)
{
    net_device* dev = qdisc_dev(q);
    net_namespace* net = dev ? netdev_namespace(dev) : nullptr;
    if (ei->block_index && !net)
        return -EINVAL;
    tcf_block* block = nullptr;
    if (ei->block_index)
        block = tcf_block_lookup_index(net, ei->block_index);
    if (!block) {
        block = tcf_block_create(net, q, ei->block_index, extack);
        if (IS_ERR(block))
            return int(PTR_ERR(block));
        if (tcf_block_shared(block)) {
            int err = tcf_block_insert(block, net);
            if (err) {
                kfree_rcu(block, rcu);
                return err;
            }
        }
    }

    int err = tcf_block_owner_add(block, q, ei->binder_type);
    if (err)
        goto err_owner;
    if (block->keep_dst)
        qdisc_keep_dst(q, ei->binder_type);
    err = tcf_head_change_register(block, ei, extack);
    if (err)
        goto err_head_change;
    down_write(&block->cb_lock);
    err = tcf_block_offload_bind(block, q, ei->binder_type, extack);
    up_write(&block->cb_lock);
    if (err)
        goto err_bind;
    *p_block = block;
    return 0;

err_bind:
    tcf_head_change_unregister(block, ei);
err_head_change:
    tcf_block_owner_unlink(block, q, ei->binder_type);
err_owner:
    tcf_block_release_ref(block, nullptr, nullptr, true);
    return err;
}

int tcf_block_get(tcf_block** p_block, tcf_proto** p_filter_chain, Qdisc* q, nl_ext_ack* extack)
{
    // Without a word to publish into, the binding gets no callback: the default one would
    // store the first filter through a null pointer.
    WARN_ON(!p_filter_chain);
    const tcf_block_bind_info ei = {
        .binder_type = TCF_BINDER_UNSPEC,
        .chain_head_change = p_filter_chain ? tcf_head_change_default : nullptr,
        .chain_head_change_priv = p_filter_chain,
        .block_index = 0,
    };
    return tcf_block_get_ext(p_block, q, &ei, extack);
}

void tcf_block_put_ext(tcf_block* block, Qdisc* q, const tcf_block_bind_info* ei)
{
    if (!block)
        return;
    tcf_head_change_unregister(block, ei);
    tcf_block_owner_unlink(block, q, ei->binder_type);
    tcf_block_release_ref(block, q, ei, true);
}

void tcf_block_put(tcf_block* block)
{
    if (!block)
        return;
    const tcf_block_bind_info ei = {};
    tcf_block_put_ext(block, block->q, &ei);
}

void tcf_block_netif_keep_dst(tcf_block* block)
{
    block->keep_dst = true;
    for (tcf_block_owner* item : list_entries(&block->owner_list, &tcf_block_owner::list))
        qdisc_keep_dst(item->q, item->binder_type);
}

void tcf_chain0_head_notify(tcf_block* block, u32 chain_index, tcf_proto* tp_head)
{
    if (chain_index != 0)
        return;
    mutex_guard g(&block->lock);
    for (tcf_head_change_item* item : list_entries(&block->head_changes, &tcf_head_change_item::list)) {
        if (item->fn)
            item->fn(tp_head, item->fn_priv);
    }
}

// ---- chains ----

tcf_chain* tcf_chain_lookup(tcf_block* block, u32 chain_index)
{
    for (tcf_chain* chain : list_entries(&block->chain_list, &tcf_chain::list)) {
        if (chain->index == chain_index)
            return chain;
    }
    return nullptr;
}

tcf_chain* tcf_chain_alloc(tcf_block* block, u32 chain_index)
{
    auto* chain = static_cast<tcf_chain*>(kzalloc(sizeof(tcf_chain), GFP_KERNEL));
    if (!chain)
        return nullptr;
    list_push_back(&chain->list, &block->chain_list);
    __mutex_init(&chain->filter_chain_lock, "&chain->filter_chain_lock", nullptr);
    chain->block = block;
    chain->index = chain_index;
    chain->refcnt = 1;
    if (chain_index == 0)
        block->chain0 = chain;
    return chain;
}

tcf_chain* tcf_chain_acquire(tcf_block* block, u32 chain_index, bool create, bool by_act)
{
    mutex_lock(&block->lock);
    tcf_chain* chain = tcf_chain_lookup(block, chain_index);
    if (chain) {
        chain->refcnt++;
    } else {
        chain = create ? tcf_chain_alloc(block, chain_index) : nullptr;
        if (!chain) {
            mutex_unlock(&block->lock);
            return nullptr;
        }
    }
    if (by_act)
        chain->action_refcnt++;
    bool first_reference = chain->refcnt - chain->action_refcnt == 1;
    mutex_unlock(&block->lock);

    // A chain only goto actions hold is no chain to user space: it is announced when it gains
    // its first reference of another kind.
    if (first_reference && !by_act)
        tcf_chain_notify(chain, nullptr, 0, NLM_F_CREATE | NLM_F_EXCL, RTM_NEWCHAIN, false);
    return chain;
}

void tcf_chain_release(tcf_chain* chain, bool by_act, bool explicitly_created)
{
    tcf_block* block = chain->block;
    mutex_lock(&block->lock);
    if (explicitly_created) {
        if (!chain->explicitly_created) {
            mutex_unlock(&block->lock);
            return;
        }
        chain->explicitly_created = false;
    }
    if (by_act)
        chain->action_refcnt--;
    unsigned refcnt = --chain->refcnt;
    const tcf_proto_ops* tmplt_ops = chain->tmplt_ops;
    void* tmplt_priv = chain->tmplt_priv;

    // The deletion message is built while the chain is certain to exist: under the lock.
    if (!by_act && refcnt == chain->action_refcnt) {
        tcf_chain_notify(chain, nullptr, 0, 0, RTM_DELCHAIN, false);
        chain->flushing = false;
    }
    bool free_block = false;
    if (refcnt == 0) {
        list_unlink(&chain->list);
        if (block->chain0 == chain)
            block->chain0 = nullptr;
        free_block = list_empty(&block->chain_list) && refcount_read(&block->refcnt) == 0;
    }
    mutex_unlock(&block->lock);

    if (refcnt == 0) {
        if (tmplt_ops) {
            tmplt_ops->tmplt_destroy(tmplt_priv);
            tcf_proto_ops_put(tmplt_ops);
        }
        kfree_rcu(chain, rcu);
        if (free_block)
            kfree_rcu(block, rcu);
    }
}

tcf_chain* tcf_chain_get_by_act(tcf_block* block, u32 chain_index) { return tcf_chain_acquire(block, chain_index, true, true); }

void tcf_chain_put_by_act(tcf_chain* chain) { tcf_chain_release(chain, true, false); }

tcf_chain* tcf_chain_next_held(tcf_block* block, tcf_chain* chain)
{
    mutex_guard g(&block->lock);
    list_head* at = chain ? chain->list.next : block->chain_list.next;
    for (; at != &block->chain_list; at = at->next) {
        tcf_chain* next = list_entry(at, &tcf_chain::list);
        if (!tcf_chain_held_by_acts_only(next)) {
            next->refcnt++;
            return next;
        }
    }
    return nullptr;
}

tcf_chain* tcf_get_next_chain(tcf_block* block, tcf_chain* chain)
{
    // The next chain is taken before the given one is let go: its list link leads there.
    tcf_chain* next = tcf_chain_next_held(block, chain);
    if (chain)
        tcf_chain_release(chain, false, false);
    return next;
}

void tcf_chain_flush_all(tcf_chain* chain, bool rtnl_held)
{
    tcf_block* block = chain->block;
    mutex_lock(&chain->filter_chain_lock);
    tcf_proto* tp = chain->filter_chain;
    // Every instance of the old list is deleting from here on: a walk standing on one must not
    // follow its next link into instances that the releases below free.
    for (tcf_proto* t = tp; t; t = t->next) {
        tcf_proto_mark_destroying(block, t);
        t->deleting = true;
    }
    rcu_assign_pointer(chain->filter_chain, static_cast<tcf_proto*>(nullptr));
    tcf_chain0_head_notify(block, chain->index, nullptr);
    chain->flushing = true;
    mutex_unlock(&chain->filter_chain_lock);

    while (tp) {
        tcf_proto* next = tp->next;
        tcf_proto_release(tp, rtnl_held, nullptr);
        tp = next;
    }
}

int tcf_chain_find_pos(tcf_chain* chain, u16 protocol, u32 prio, bool prio_allocate, tcf_chain_pos* pos)
{
    tcf_proto** link = &chain->filter_chain;
    for (tcf_proto* tp = *link; tp; link = &tp->next, tp = *link) {
        if (tp->prio < prio)
            continue;
        if (tp->prio == prio) {
            if (prio_allocate || (protocol && tp->protocol != protocol))
                return -EINVAL;
            tcf_proto_get(tp);
            *pos = {link, tp};
            return 0;
        }
        break;
    }
    *pos = {link, nullptr};
    return 0;
}

tcf_proto* tcf_chain_insert_unique(tcf_chain* chain, tcf_proto* tp_new, u16 protocol, u32 prio, bool rtnl_held)
{
    if (tcf_proto_exists_destroying(chain, prio, protocol)) {
        tcf_proto_free(tp_new, rtnl_held, false, nullptr);
        return ERR_PTR<tcf_proto>(-EAGAIN);
    }
    mutex_lock(&chain->filter_chain_lock);
    tcf_chain_pos pos;
    int err = tcf_chain_find_pos(chain, protocol, prio, false, &pos);
    if (!err && !pos.tp && chain->flushing)
        err = -EAGAIN;
    if (err || pos.tp) {
        mutex_unlock(&chain->filter_chain_lock);
        tcf_proto_free(tp_new, rtnl_held, false, nullptr);
        return err ? ERR_PTR<tcf_proto>(err) : pos.tp;
    }
    // The successor is linked before anyone can see the new instance: the owners of chain 0
    // publish it as their list head, and classification may follow its next link at once.
    tcf_proto_get(tp_new);
    rcu_assign_pointer(tp_new->next, *pos.link);
    if (pos.link == &chain->filter_chain)
        tcf_chain0_head_notify(chain->block, chain->index, tp_new);
    rcu_assign_pointer(*pos.link, tp_new);
    mutex_unlock(&chain->filter_chain_lock);
    return tp_new;
}

void tcf_chain_unlink_at(tcf_chain* chain, tcf_chain_pos* pos)
{
    tcf_proto* tp = pos->tp;
    tcf_proto_mark_destroying(chain->block, tp);
    tp->deleting = true;
    tcf_chain_unlink_tp(chain, pos->link, tp);
}

void tcf_chain_remove_empty_proto(tcf_chain* chain, tcf_proto* tp, bool rtnl_held, nl_ext_ack* extack)
{
    mutex_lock(&chain->filter_chain_lock);
    tcf_proto** link = &chain->filter_chain;
    while (*link && *link != tp)
        link = &(*link)->next;
    if (!*link) {
        mutex_unlock(&chain->filter_chain_lock);
        return;
    }
    WARN_ON(tp->deleting);
    bool empty;
    if (tp->ops->delete_empty) {
        empty = tp->ops->delete_empty(tp);
    } else {
        tp->deleting = true;
        empty = true;
    }
    if (!empty) {
        mutex_unlock(&chain->filter_chain_lock);
        return;
    }
    tcf_proto_mark_destroying(chain->block, tp);
    tcf_chain_unlink_tp(chain, link, tp);
    mutex_unlock(&chain->filter_chain_lock);
    tcf_proto_release(tp, rtnl_held, extack);
}

// ---- instances ----

tcf_proto* tcf_proto_new(const char* kind, u16 protocol, u32 prio, tcf_chain* chain, bool rtnl_held,
                            nl_ext_ack* extack)
{
    auto* tp = static_cast<tcf_proto*>(kzalloc(sizeof(tcf_proto), GFP_KERNEL));
    if (!tp)
        return ERR_PTR<tcf_proto>(-ENOBUFS);
    const tcf_proto_ops* ops = tcf_proto_ops_get(kind, rtnl_held, extack);
    if (IS_ERR(ops)) {
        kfree(tp);
        return ERR_PTR<tcf_proto>(PTR_ERR(ops));
    }
    tp->classify = ops->classify;
    tp->protocol = protocol;
    tp->prio = prio;
    tp->ops = ops;
    tp->chain = chain;
    refcount_set(&tp->refcnt, 1);
    int err = ops->init(tp);
    if (err) {
        module_put(ops->owner);
        kfree(tp);
        return ERR_PTR<tcf_proto>(err);
    }
    return tp;
}

void tcf_proto_mark_destroying(tcf_block* block, tcf_proto* tp)
{
    mutex_guard g(&block->proto_destroy_lock);
    if (tp->destroy_pprev)
        return;
    tcf_proto** bucket = &block->proto_destroy_ht[tcf_proto_bucket(tp)];
    tp->destroy_next = *bucket;
    if (*bucket)
        (*bucket)->destroy_pprev = &tp->destroy_next;
    *bucket = tp;
    tp->destroy_pprev = bucket;
}

void tcf_proto_release(tcf_proto* tp, bool rtnl_held, nl_ext_ack* extack)
{
    if (refcount_dec_and_test(&tp->refcnt))
        tcf_proto_free(tp, rtnl_held, true, extack);
}

tcf_proto* tcf_proto_next_held(tcf_chain* chain, tcf_proto* tp)
{
    ASSERT_RTNL();
    mutex_guard g(&chain->filter_chain_lock);
    tcf_proto* next;
    if (!tp) {
        next = chain->filter_chain;
    } else if (tp->deleting) {
        for (next = chain->filter_chain; next; next = next->next) {
            if (!next->deleting && next->prio >= tp->prio + 1)
                break;
        }
    } else {
        next = tp->next;
    }
    if (next)
        tcf_proto_get(next);
    return next;
}

tcf_proto* tcf_get_next_proto(tcf_chain* chain, tcf_proto* tp, bool rtnl_held)
{
    tcf_proto* next = tcf_proto_next_held(chain, tp);
    if (tp)
        tcf_proto_release(tp, rtnl_held, nullptr);
    return next;
}

// ---- kinds ----

int register_tcf_proto_ops(tcf_proto_ops* ops)
{
    for (tcf_proto_ops* t : list_entries(&tcf_proto_base, &tcf_proto_ops::head)) {
        if (strcmp(t->kind, ops->kind) == 0)
            return -EEXIST;
    }
    list_push_back(&ops->head, &tcf_proto_base);
    return 0;
}

int unregister_tcf_proto_ops(tcf_proto_ops* ops)
{
    // Instances of the kind defer their last frees to RCU callbacks and to the filter
    // workqueue: both run dry before the kind's code may go.
    rcu_barrier();
    if (tc_filter_wq)
        flush_workqueue(tc_filter_wq);
    for (tcf_proto_ops* t : list_entries(&tcf_proto_base, &tcf_proto_ops::head)) {
        if (t == ops) {
            list_unlink(&t->head);
            return 0;
        }
    }
    return -ENOENT;
}

const tcf_proto_ops* tcf_proto_ops_get(const char* kind, bool rtnl_held, nl_ext_ack* extack)
{
    const tcf_proto_ops* ops = tcf_proto_ops_find(kind);
    if (ops)
        return ops;
    if (rtnl_held)
        rtnl_unlock();
    (void)request_module("cls_%s", kind);
    if (rtnl_held)
        rtnl_lock();
    ops = tcf_proto_ops_find(kind);
    // The mutex was let go meanwhile: the request is replayed from the start.
    if (ops) {
        module_put(ops->owner);
        return ERR_PTR<const tcf_proto_ops>(-EAGAIN);
    }
    nl_set_err_msg(extack, "TC classifier not found");
    return ERR_PTR<const tcf_proto_ops>(-ENOENT);
}

void tcf_proto_ops_put(const tcf_proto_ops* ops) { module_put(ops->owner); }

bool tcf_proto_kind_copy(const nla_header* kind, char name[TCF_KIND_SIZE])
{
    if (!kind) {
        memset(name, 0, TCF_KIND_SIZE);
        return true;
    }
    memset(name, 0, TCF_KIND_SIZE);
    size_t len = nla_strlcpy(name, kind, TCF_KIND_SIZE);
    return len < TCF_KIND_SIZE;
}

bool tcf_proto_kind_unlocked(const char* kind)
{
    if (!kind[0])
        return false;
    const tcf_proto_ops* ops = tcf_proto_ops_get(kind, false, nullptr);
    if (IS_ERR(ops))
        return false;
    bool unlocked = ops->flags & TCF_PROTO_OPS_UNLOCKED;
    tcf_proto_ops_put(ops);
    return unlocked;
}

bool tcf_queue_work(rcu_work_item* rwork, work_func_t func)
{
    INIT_RCU_WORK(rwork, func);
    return queue_rcu_work(tc_filter_wq, rwork);
}

// ---- classification ----

int tcf_classify(skbuff* skb, const tcf_proto* tp, tcf_result* res, bool compat_mode)
{
    if (!tp)
        return TC_ACT_NONE;
    const tcf_proto* const orig = tp;
    const u16 protocol = skb->hdr.vlan_tagged ? skb->hdr.vlan_tpid : skb->hdr.proto;
    const u16 all = cpu_to_be16(TC_PROTO_ALL);
    int restarts = 0;

    while (tp) {
        if (tp->protocol != protocol && tp->protocol != all) {
            tp = rcu_dereference(tp->next);
            continue;
        }
        int err = tp->classify(skb, tp, res);
        if (err == TC_ACT_RECLASSIFY) {
            if (compat_mode)
                return err;
            if (restarts >= TCF_MAX_RECLASSIFY) {
                tcf_classify_loop_notice(tp);
                return TC_ACT_DROP;
            }
            restarts++;
            tp = orig;
            continue;
        }
        if (TC_ACT_EXT_CMP(err, TC_ACT_GOTO_CHAIN)) {
            if (restarts >= TCF_MAX_RECLASSIFY) {
                tcf_classify_loop_notice(tp);
                return TC_ACT_DROP;
            }
            restarts++;
            tp = res->goto_tp;
            if (!tp)
                return TC_ACT_NONE;
            continue;
        }
        if (err >= 0)
            return err;
        tp = rcu_dereference(tp->next);
    }
    return TC_ACT_NONE;
}

// ---- filter extensions ----

int tcf_exts_init(tcf_exts* exts, net_namespace* net, int action, int police)
{
    *exts = {};
    exts->net = net;
    exts->action = action;
    exts->police = police;
    exts->actions = static_cast<tc_action**>(kcalloc(TCF_EXTS_MAX_ACTIONS, sizeof(tc_action*), GFP_KERNEL));
    return exts->actions ? 0 : -ENOMEM;
}

int tcf_exts_validate(net_namespace* net, tcf_proto* tp, nla_header** tb, nla_header* rate_tlv, tcf_exts* exts,
                      bool replace, bool rtnl_held, nl_ext_ack* extack)
{
    if (exts->police && tb[exts->police]) {
        tc_action* act = tcf_action_create_one(net, tp, tb[exts->police], rate_tlv, "police", replace, 1,
                                               rtnl_held, extack);
        if (IS_ERR(act))
            return int(PTR_ERR(act));
        act->type = exts->type = TCF_EXTS_COMPAT_POLICE;
        exts->actions[0] = act;
        exts->nr_actions = 1;
        tcf_idr_publish(exts->actions);
        return 0;
    }
    if (exts->action && tb[exts->action]) {
        size_t attr_size = 0;
        int err = tcf_action_create_list(net, tp, tb[exts->action], rate_tlv, nullptr, replace, 1, exts->actions,
                                         &attr_size, rtnl_held, extack);
        if (err < 0)
            return err;
        exts->nr_actions = err;
    }
    return 0;
}

void tcf_exts_destroy(tcf_exts* exts)
{
    if (exts->actions) {
        tcf_action_release_all(exts->actions, 1);
        kfree(exts->actions);
        exts->actions = nullptr;
    }
    exts->nr_actions = 0;
}

void tcf_exts_change(tcf_exts* dst, tcf_exts* src)
{
    tcf_exts old = *dst;
    *dst = *src;
    tcf_exts_destroy(&old);
}

int tcf_exts_dump(skbuff* skb, tcf_exts* exts)
{
    if (!exts->action || !exts->nr_actions)
        return 0;
    if (exts->type != TCF_EXTS_COMPAT_POLICE) {
        nla_header* nest = nla_nest_open(skb, exts->action);
        if (!nest)
            return -1;
        if (tcf_action_dump_list(skb, exts->actions, 0, 0) < 0) {
            nla_nest_drop(skb, nest);
            return -1;
        }
        nla_nest_close(skb, nest);
        return 0;
    }
    if (!exts->police)
        return 0;
    tc_action* act = exts->actions[0];
    nla_header* nest = nla_nest_open(skb, exts->police);
    if (!nest)
        return -1;
    if (!act || tcf_action_dump_options(skb, act, 0, 0) < 0) {
        nla_nest_drop(skb, nest);
        return -1;
    }
    nla_nest_close(skb, nest);
    return 0;
}

int tcf_exts_dump_stats(skbuff* skb, tcf_exts* exts)
{
    if (!exts->nr_actions || !exts->actions || !exts->actions[0])
        return 0;
    return tcf_action_put_stats(skb, exts->actions[0], true) < 0 ? -1 : 0;
}

unsigned tcf_exts_num_actions(const tcf_exts* exts)
{
    // A packet edit needs one flow-action entry per key; every other action one.
    unsigned n = 0;
    for (unsigned i = 0; exts->actions && i < TCF_EXTS_MAX_ACTIONS && exts->actions[i]; i++)
        n += tcf_action_flow_entries(exts->actions[i]);
    return n;
}

// ---- start-up ----

int tc_filter_module_init()
{
    tc_filter_wq = alloc_workqueue_ordered("tc_filter_workqueue", 0);
    if (!tc_filter_wq)
        return -ENOMEM;
    int err = register_pernet_subsys(&tcf_net_ops);
    if (err) {
        destroy_workqueue(tc_filter_wq);
        tc_filter_wq = nullptr;
        return err;
    }
    flow_indr_add_block_cb(&tcf_indirect_block_entry);
    tcf_filter_handlers_register();
    return 0;
}
subsys_initcall(tc_filter_module_init);

}  // namespace varnu
