// The discipline core's services: the registry of kinds, the device's table of disciplines,
// rate and size tables, discipline watchdog timers, the class hash, backlog propagation to
// ancestors, offload helpers, the tree lock, and the registration of the built-in kinds.
//
// Tables, the registry and the device tables change under RTNL; size tables are read by the
// transmit path under RCU and freed after a grace period.
#include <net/netlink.h>
#include <net/pkt_sched.h>
#include <net/sch_generic.h>
#include <varnu/bottom_half.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/module.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include "sch_internal.h"

namespace varnu {

// ---- registry ----

namespace {
Qdisc_ops* qdisc_base;
}  // namespace

int register_qdisc(Qdisc_ops* qops)
{
    for (Qdisc_ops* q = qdisc_base; q; q = q->next)
        if (!strcmp(qops->id, q->id))
            return -EEXIST;
    if (!qops->enqueue)
        qops->enqueue = noop_qdisc_ops.enqueue;
    if (!qops->peek) {
        if (qops->dequeue)
            return -EINVAL;
        qops->peek = noop_qdisc_ops.peek;
    }
    if (!qops->dequeue)
        qops->dequeue = noop_qdisc_ops.dequeue;
    if (const Qdisc_class_ops* cops = qops->cl_ops) {
        if (!(cops->find && cops->walk && cops->leaf))
            return -EINVAL;
        if (cops->tcf_block && !(cops->bind_tcf && cops->unbind_tcf))
            return -EINVAL;
    }
    qops->next = nullptr;
    Qdisc_ops** qp = &qdisc_base;
    while (*qp)
        qp = &(*qp)->next;
    *qp = qops;
    return 0;
}

int unregister_qdisc(Qdisc_ops* qops)
{
    for (Qdisc_ops** qp = &qdisc_base; *qp; qp = &(*qp)->next) {
        if (*qp == qops) {
            *qp = qops->next;
            qops->next = nullptr;
            return 0;
        }
    }
    return -ENOENT;
}

Qdisc_ops* qdisc_find_ops_by_name(const char* name)
{
    for (Qdisc_ops* q = qdisc_base; q; q = q->next)
        if (!strcmp(name, q->id))
            return try_module_get(q->owner) ? q : nullptr;
    return nullptr;
}

Qdisc_ops* qdisc_find_ops_by_kind(const nla_header* kind)
{
    if (!kind)
        return nullptr;
    for (Qdisc_ops* q = qdisc_base; q; q = q->next)
        if (nla_strcmp(kind, q->id) == 0)
            return try_module_get(q->owner) ? q : nullptr;
    return nullptr;
}

// ---- the device's table of disciplines ----

namespace {
// The top four bits of the handle's golden-ratio product.
hlist_head* handle_bucket(net_device* dev, u32 handle)
{
    return &dev->qdisc_by_handle[(handle * 0x61C88647u) >> (32 - 4)];
}
static_assert(QDISC_HASH_BUCKETS == 16);

bool in_device_table(const Qdisc* q) { return q->parent != TC_HANDLE_ROOT && !(q->flags & QDISC_F_INGRESS); }
}  // namespace

void qdisc_hash_add(Qdisc* q, bool invisible)
{
    if (!in_device_table(q))
        return;
    SCH_ASSERT_RTNL_AT("net/sched/sch_api", 278);
    hlist_push_front_rcu(&q->hash, handle_bucket(qdisc_dev(q), q->handle));
    if (invisible)
        q->flags |= QDISC_F_INVISIBLE;
}

void qdisc_hash_del(Qdisc* q)
{
    if (!in_device_table(q))
        return;
    SCH_ASSERT_RTNL_AT("net/sched/sch_api", 289);
    if (!hlist_unlinked(&q->hash)) {
        hlist_unlink_rcu(&q->hash);
        hlist_link_init(&q->hash);
    }
}

Qdisc* qdisc_find_in_root(Qdisc* root, u32 handle)
{
    net_device* dev = qdisc_dev(root);
    if (!dev)
        return root->handle == handle ? root : nullptr;
    if (!(root->flags & QDISC_F_BUILTIN) && root->handle == handle)
        return root;
    for (Qdisc* q : hlist_entries_rcu(handle_bucket(dev, handle), &Qdisc::hash))
        if (q->handle == handle)
            return q;
    return nullptr;
}

Qdisc* qdisc_find_by_handle(net_device* dev, u32 handle)
{
    if (!handle)
        return nullptr;
    Qdisc* q = qdisc_find_in_root(dev->qdisc, handle);
    if (q)
        return q;
    if (netdev_tx_queue* ingress = dev->ingress_queue)
        if (ingress->qdisc_saved)
            q = qdisc_find_in_root(ingress->qdisc_saved, handle);
    return q;
}

Qdisc* qdisc_find_by_handle_rcu(net_device* dev, u32 handle)
{
    return qdisc_find_by_handle(dev, handle);
}

Qdisc* qdisc_class_leaf(Qdisc* p, u32 classid)
{
    const Qdisc_class_ops* cops = p->ops->cl_ops;
    if (!cops)
        return nullptr;
    unsigned long cl = cops->find(p, classid);
    if (!cl)
        return nullptr;
    return cops->leaf(p, cl);
}

// ---- the tree lock ----

spinlock* qdisc_root_sleeping_lock(const Qdisc* q)
{
    Qdisc* sleeping = q->dev_queue ? q->dev_queue->qdisc_saved : nullptr;
    return qdisc_lock(sleeping ? sleeping : const_cast<Qdisc*>(q));
}

spinlock* sch_tree_lock(Qdisc* q)
{
    SCH_ASSERT_RTNL_AT("include/net/sch_generic", 588);
    spinlock* l = qdisc_root_sleeping_lock(q);
    spin_lock_bh(l);
    return l;
}

void sch_tree_unlock(spinlock* l) { spin_unlock_bh(l); }

u32 psched_mtu(const net_device* dev) { return dev->mtu + dev->hard_header_len; }

// ---- rate tables ----

namespace {

qdisc_rate_table* qdisc_rtab_list;

u8 linklayer_detect(const tc_ratespec* r, const u32* rtab)
{
    if (r->rate > 12500000 || rtab[0] == 0)
        return TC_LINKLAYER_ETHERNET;
    unsigned low = (r->mpu + 47u) / 48u * 48u;
    unsigned high = low + 48;
    unsigned cell_low = low >> r->cell_log;
    unsigned cell_high = (high >> r->cell_log) - 1;
    if (cell_high > cell_low && cell_high < 256 && rtab[cell_low] == rtab[cell_high])
        return TC_LINKLAYER_ATM;
    return TC_LINKLAYER_ETHERNET;
}

}  // namespace

qdisc_rate_table* qdisc_get_rtab(tc_ratespec* r, const void* tab, u32 tab_len, nl_ext_ack* extack)
{
    if (!tab || r->rate == 0 || r->cell_log == 0 || r->cell_log >= 32 || tab_len != 1024) {
        nl_set_err_msg(extack, "Invalid rate table parameters for searching");
        return nullptr;
    }
    for (qdisc_rate_table* rtab = qdisc_rtab_list; rtab; rtab = rtab->next) {
        if (!memcmp(&rtab->rate, r, sizeof(*r)) && !memcmp(rtab->data, tab, 1024)) {
            rtab->refcnt++;
            return rtab;
        }
    }
    qdisc_rate_table* rtab = static_cast<qdisc_rate_table*>(kmalloc(sizeof(qdisc_rate_table), GFP_KERNEL));
    if (!rtab) {
        nl_set_err_msg(extack, "Failed to allocate new qdisc rate table");
        return nullptr;
    }
    rtab->rate = *r;
    rtab->refcnt = 1;
    memcpy(rtab->data, tab, 1024);
    if (r->linklayer == TC_LINKLAYER_UNAWARE)
        r->linklayer = linklayer_detect(r, rtab->data);
    rtab->next = qdisc_rtab_list;
    qdisc_rtab_list = rtab;
    return rtab;
}

void qdisc_put_rtab(qdisc_rate_table* tab)
{
    if (!tab || --tab->refcnt)
        return;
    for (qdisc_rate_table** rp = &qdisc_rtab_list; *rp; rp = &(*rp)->next) {
        if (*rp == tab) {
            *rp = tab->next;
            kfree(tab);
            return;
        }
    }
}

void psched_ratecfg_precompute(psched_ratecfg* r, const tc_ratespec* conf, u64 rate64)
{
    *r = {};
    r->overhead = conf->overhead;
    r->mpu = conf->mpu;
    r->rate_bytes_ps = max(u64(conf->rate), rate64);
    r->linklayer = conf->linklayer & TC_LINKLAYER_MASK;
    r->mult = 1;
    if (!r->rate_bytes_ps)
        return;
    u64 factor = 1000000000ull;
    for (;;) {
        r->mult = u32(div64_u64(factor, r->rate_bytes_ps));
        if ((r->mult & (1u << 31)) || (factor & (1ull << 63)))
            break;
        factor <<= 1;
        r->shift++;
    }
}

// ---- size tables ----

namespace {
list_head qdisc_stab_list = list_head_init(qdisc_stab_list);

void stab_free_rcu(rcu_head* head) { kfree(container_of(head, &qdisc_size_table::rcu)); }
}  // namespace

qdisc_size_table* qdisc_size_table_get_parsed(const tc_sizespec* s, const u16* data, u32 data_len,
                                              nl_ext_ack* extack)
{
    if (s->tsize > 0) {
        if (!data) {
            nl_set_err_msg(extack, "Size table data attribute is missing");
            return ERR_PTR<qdisc_size_table>(-EINVAL);
        }
        if (data_len / 2 != s->tsize) {
            nl_set_err_msg(extack, "Invalid size of size table");
            return ERR_PTR<qdisc_size_table>(-EINVAL);
        }
    }
    for (qdisc_size_table* stab : list_entries(&qdisc_stab_list, &qdisc_size_table::list)) {
        if (memcmp(&stab->szopts, s, sizeof(*s)))
            continue;
        if (s->tsize > 0 && memcmp(stab->data, data, s->tsize * sizeof(u16)))
            continue;
        stab->refcnt++;
        return stab;
    }
    if (s->size_log > 30 || s->cell_log > 30) {
        nl_set_err_msg(extack, "Invalid logarithmic size of size table");
        return ERR_PTR<qdisc_size_table>(-EINVAL);
    }
    auto* stab = static_cast<qdisc_size_table*>(kmalloc(sizeof(qdisc_size_table) + s->tsize * sizeof(u16), GFP_KERNEL));
    if (!stab)
        return ERR_PTR<qdisc_size_table>(-ENOMEM);
    stab->refcnt = 1;
    stab->szopts = *s;
    if (s->tsize > 0)
        memcpy(stab->data, data, s->tsize * sizeof(u16));
    list_push_back(&stab->list, &qdisc_stab_list);
    return stab;
}

qdisc_size_table* qdisc_size_table_get(const nla_header* opt, nl_ext_ack* extack)
{
    static constexpr nla_policy_entry stab_policy[TCA_STAB_MAX + 1] = {
        {},
        nla_policy_of(NLA_KIND_MIN_LEN, sizeof(tc_sizespec)),
        nla_policy_of(NLA_KIND_BINARY),
    };
    nla_header* tb[TCA_STAB_MAX + 1];
    int err = nla_parse_nest_liberal(tb, TCA_STAB_MAX, opt, stab_policy, extack);
    if (err < 0)
        return ERR_PTR<qdisc_size_table>(err);
    if (!tb[TCA_STAB_BASE]) {
        nl_set_err_msg(extack, "Size table base attribute is missing");
        return ERR_PTR<qdisc_size_table>(-EINVAL);
    }
    tc_sizespec s;
    memcpy(&s, nla_payload(tb[TCA_STAB_BASE]), sizeof(s));
    const nla_header* data = tb[TCA_STAB_DATA];
    // The entries are copied out: the attribute's payload need not be 2-byte aligned.
    u32 data_len = data ? u32(nla_payload_len(data)) : 0;
    static const u16 no_entries[1] = {};
    u16* entries = nullptr;
    if (data_len) {
        entries = static_cast<u16*>(kmemdup(nla_payload(data), data_len, GFP_KERNEL));
        if (!entries)
            return ERR_PTR<qdisc_size_table>(-ENOMEM);
    }
    qdisc_size_table* tab =
        qdisc_size_table_get_parsed(&s, data ? (entries ? entries : no_entries) : nullptr, data_len, extack);
    kfree(entries);
    return tab;
}

void qdisc_put_stab(qdisc_size_table* tab)
{
    if (!tab || --tab->refcnt)
        return;
    list_unlink(&tab->list);
    call_rcu(&tab->rcu, stab_free_rcu);
}

void __qdisc_calculate_pkt_len(skbuff* skb, const qdisc_size_table* stab)
{
    int pkt_len = int(skb->len) + stab->szopts.overhead;
    if (stab->szopts.tsize > 0) {
        int slot = pkt_len + stab->szopts.cell_align;
        if (slot < 0)
            slot = 0;
        slot >>= stab->szopts.cell_log;
        u32 tsize = stab->szopts.tsize;
        if (u32(slot) < tsize)
            pkt_len = stab->data[slot];
        else
            pkt_len = int(stab->data[tsize - 1] * (u32(slot) / tsize) + stab->data[u32(slot) % tsize]);
        pkt_len <<= stab->szopts.size_log;
    }
    if (pkt_len < 1)
        pkt_len = 1;
    qdisc_cb(skb)->pkt_len = u32(pkt_len);
}

// ---- discipline watchdog timers ----

namespace {
hrtimer_restart qdisc_watchdog_expired(hrtimer* timer)
{
    qdisc_watchdog* wd = container_of(timer, &qdisc_watchdog::timer);
    __netif_schedule(wd->qdisc->dev_queue->qdisc);
    return HRTIMER_STOP;
}
}  // namespace

void qdisc_watchdog_init_clockid(qdisc_watchdog* wd, Qdisc* q, int clockid)
{
    hrtimer_init(&wd->timer, clockid, HRTIMER_ABSOLUTE | HRTIMER_PINNED);
    wd->timer.callback = qdisc_watchdog_expired;
    wd->qdisc = q;
    wd->last_expires = 0;
}

void qdisc_watchdog_init(qdisc_watchdog* wd, Qdisc* q) { qdisc_watchdog_init_clockid(wd, q, HRTIMER_CLOCK_MONOTONIC); }

void qdisc_watchdog_schedule_ns(qdisc_watchdog* wd, u64 expires)
{
    Qdisc* sleeping = wd->qdisc->dev_queue->qdisc_saved;
    if (sleeping && test_bit(QDISC_STATE_DEACTIVATED, &sleeping->state))
        return;
    if (wd->last_expires == expires)
        return;
    wd->last_expires = expires;
    hrtimer_start_range_ns(&wd->timer, ktime_t(expires), 0, HRTIMER_ABSOLUTE | HRTIMER_PINNED);
}

void qdisc_watchdog_cancel(qdisc_watchdog* wd) { hrtimer_cancel(&wd->timer); }

// ---- class hash ----

namespace {
hlist_head* qdisc_class_hash_alloc(u32 n)
{
    if (n >= (1u << 30))
        return nullptr;
    auto* h = static_cast<hlist_head*>(kvmalloc(n * sizeof(hlist_head), GFP_KERNEL));
    if (h)
        for (u32 i = 0; i < n; i++)
            hlist_init(&h[i]);
    return h;
}
}  // namespace

int qdisc_class_hash_init(qdisc_class_hash* clhash)
{
    clhash->hash = qdisc_class_hash_alloc(4);
    if (!clhash->hash)
        return -ENOMEM;
    clhash->hashsize = 4;
    clhash->hashmask = 3;
    clhash->hashelems = 0;
    return 0;
}

void qdisc_class_hash_insert(qdisc_class_hash* clhash, qdisc_class_common* cl)
{
    hlist_link_init(&cl->hnode);
    hlist_push_front(&cl->hnode, &clhash->hash[qdisc_class_hash_fn(cl->classid, clhash->hashmask)]);
    clhash->hashelems++;
}

void qdisc_class_hash_remove(qdisc_class_hash* clhash, qdisc_class_common* cl)
{
    hlist_unlink(&cl->hnode);
    clhash->hashelems--;
}

qdisc_class_common* qdisc_class_find(const qdisc_class_hash* clhash, u32 id)
{
    for (qdisc_class_common* cl : hlist_entries(&clhash->hash[qdisc_class_hash_fn(id, clhash->hashmask)],
                                                &qdisc_class_common::hnode))
        if (cl->classid == id)
            return cl;
    return nullptr;
}

void qdisc_class_hash_grow(Qdisc* sch, qdisc_class_hash* clhash)
{
    if (u64(clhash->hashelems) * 4 <= u64(clhash->hashsize) * 3)
        return;
    u32 nsize = clhash->hashsize * 2;
    hlist_head* nhash = qdisc_class_hash_alloc(nsize);
    if (!nhash)
        return;
    hlist_head* ohash = clhash->hash;
    spinlock* tree = sch_tree_lock(sch);
    for (u32 i = 0; i < clhash->hashsize; i++) {
        for (qdisc_class_common* cl : hlist_entries_safe(&ohash[i], &qdisc_class_common::hnode)) {
            hlist_unlink(&cl->hnode);
            hlist_push_front(&cl->hnode, &nhash[qdisc_class_hash_fn(cl->classid, nsize - 1)]);
        }
    }
    clhash->hash = nhash;
    clhash->hashsize = nsize;
    clhash->hashmask = nsize - 1;
    sch_tree_unlock(tree);
    kvfree(ohash);
}

void qdisc_class_hash_destroy(qdisc_class_hash* clhash) { kvfree(clhash->hash); }

// ---- backlog propagation ----

void qdisc_tree_reduce_backlog(Qdisc* sch, int n, int len)
{
    if (n == 0 && len == 0)
        return;
    bool offloaded = sch->flags & QDISC_F_OFFLOADED;
    u32 drops = n > 0 ? u32(n) : 0;
    while (u32 parentid = sch->parent) {
        if (tc_h_maj(parentid) == TC_H_MAJ_MASK || (sch->flags & QDISC_F_NO_PARENT))
            break;
        bool notify = !sch->q.qlen;
        if (notify && n == 0 && !offloaded) {
            WARN_ON_ONCE(1);
            notify = false;
        }
        sch = qdisc_find_by_handle(qdisc_dev(sch), tc_h_maj(parentid));
        if (!sch) {
            WARN_ON_ONCE(1);
            break;
        }
        const Qdisc_class_ops* cops = sch->ops->cl_ops;
        if (notify && cops && cops->qlen_notify)
            cops->qlen_notify(sch, cops->find(sch, parentid));
        sch->q.qlen -= u32(n);
        sch->qstats.backlog -= u32(len);
        sch->qstats.drops += drops;
    }
}

void qdisc_warn_nonwc(const char* txt, Qdisc* q)
{
    if (q->flags & QDISC_F_WARNED_NONWC)
        return;
    printk(KERN_WARNING "%s: %s qdisc %X: is non-work-conserving?\n", txt, q->ops->id, q->handle >> 16);
    q->flags |= QDISC_F_WARNED_NONWC;
}

// ---- offload helpers ----

int qdisc_offload_dump_helper(Qdisc* sch, int type, void* type_data)
{
    net_device* dev = qdisc_dev(sch);
    sch->flags &= ~QDISC_F_OFFLOADED;
    if (!dev_can_offload_tc(dev))
        return 0;
    int err = dev->ops->setup_tc(dev, type, type_data);
    if (err == -EOPNOTSUPP)
        return 0;
    if (!err)
        sch->flags |= QDISC_F_OFFLOADED;
    return err;
}

void qdisc_offload_graft_helper(net_device* dev, Qdisc* sch, Qdisc* n, Qdisc* old, int type, void* type_data,
                                nl_ext_ack* extack)
{
    if (!dev_can_offload_tc(dev))
        return;
    int err = dev->ops->setup_tc(dev, type, type_data);
    bool any_qdisc_is_offloaded =
        (n && (n->flags & QDISC_F_OFFLOADED)) || (sch && (sch->flags & QDISC_F_OFFLOADED)) ||
        (old && (old->flags & QDISC_F_OFFLOADED));
    if (err && n && n != &noop_qdisc && any_qdisc_is_offloaded)
        nl_set_err_msg(extack, "Offloading graft operation failed.");
}

// ---- start-up ----

namespace {
void register_builtin_kinds()
{
    // fq_codel first: it is the default of every device.
    (void)register_qdisc(&fq_codel_qdisc_ops);
    (void)register_qdisc(&pfifo_qdisc_ops);
    (void)register_qdisc(&bfifo_qdisc_ops);
    (void)register_qdisc(&pfifo_head_drop_qdisc_ops);
    (void)register_qdisc(&mq_qdisc_ops);
    (void)register_qdisc(&noqueue_qdisc_ops);
}
}  // namespace

int pktsched_init()
{
    int err = pktsched_net_start();
    if (err) {
        printk(KERN_ERR "pktsched_init: cannot initialize per netns operations\n");
        return err;
    }
    register_builtin_kinds();
    tc_msg_handlers_register();
    return 0;
}
subsys_initcall(pktsched_init);

namespace {
int blackhole_init() { return register_qdisc(&blackhole_qdisc_ops); }
device_initcall(blackhole_init);
}  // namespace

}  // namespace varnu
