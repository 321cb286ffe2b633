// Discipline instances and the transmit run: allocation, references and teardown, reset, the
// built-in noop and noqueue disciplines, the enqueue/bypass entry of the transmit path, the run
// that hands batches to the driver, and the filter-list slots of the fast path.
//
// Lock rule: an ordinary discipline's enqueue, dequeue, peek and reset run under its root lock
// (qdisc_lock) with bottom halves disabled; qdisc_direct_xmit drops the root lock while the
// driver runs and holds the transmit queue's lock instead. The running counter is odd exactly
// between a successful qdisc_run_begin and qdisc_run_end.
#include <net/netlink.h>
#include <net/pkt_sched.h>
#include <net/sch_generic.h>
#include <varnu/bottom_half.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/inet_utils.h>
#include <varnu/module.h>
#include <varnu/netdevice.h>
#include <varnu/percpu.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/smp.h>

#include "sch_internal.h"

namespace varnu {

// ---- the packet lists ----

namespace {

void packet_list_init(qdisc_packet_list* l)
{
    l->next = l->prev = reinterpret_cast<skbuff*>(l);
    l->qlen = 0;
}

bool packet_list_empty(const qdisc_packet_list* l) { return l->next == reinterpret_cast<const skbuff*>(l); }

skbuff* packet_list_peek(qdisc_packet_list* l) { return packet_list_empty(l) ? nullptr : l->next; }

void packet_list_unlink(qdisc_packet_list* l, skbuff* skb)
{
    skb->prev->next = skb->next;
    skb->next->prev = skb->prev;
    skb->next = skb->prev = nullptr;
    l->qlen--;
}

void packet_list_tail(qdisc_packet_list* l, skbuff* skb)
{
    skbuff* end = reinterpret_cast<skbuff*>(l);
    skb->next = end;
    skb->prev = l->prev;
    l->prev->next = skb;
    l->prev = skb;
    l->qlen++;
}

void packet_list_head(qdisc_packet_list* l, skbuff* skb)
{
    skbuff* end = reinterpret_cast<skbuff*>(l);
    skb->prev = end;
    skb->next = l->next;
    l->next->prev = skb;
    l->next = skb;
    l->qlen++;
}

// Each entry may be a chain through its next links once unlinked: free them all.
void packet_list_purge(qdisc_packet_list* l)
{
    while (skbuff* skb = packet_list_peek(l)) {
        packet_list_unlink(l, skb);
        kfree_skb_list(skb);
    }
}

}  // namespace

// ---- the discipline's own packet queue ----

void qdisc_enqueue_tail_packet(skbuff* skb, Qdisc* q)
{
    skb->next = nullptr;
    if (q->q.tail)
        q->q.tail->next = skb;
    else
        q->q.head = skb;
    q->q.tail = skb;
    q->q.qlen++;
    qdisc_qstats_backlog_inc(q, skb);
}

skbuff* qdisc_unlink_head_packet(Qdisc* q)
{
    skbuff* skb = q->q.head;
    if (!skb)
        return nullptr;
    q->q.head = skb->next;
    if (!q->q.head)
        q->q.tail = nullptr;
    q->q.qlen--;
    skb->next = nullptr;
    qdisc_qstats_backlog_dec(q, skb);
    return skb;
}

skbuff* qdisc_dequeue_head_packet(Qdisc* q)
{
    skbuff* skb = qdisc_unlink_head_packet(q);
    if (skb)
        qdisc_bstats_update(q, skb);
    return skb;
}

skbuff* qdisc_peek_head_packet(Qdisc* q) { return q->q.head; }

void qdisc_reset_packet_queue(Qdisc* q)
{
    SCH_ASSERT_RTNL_AT("include/net/sch_generic", 1186);
    if (q->q.qlen) {
        sch_free_chain(q->q.head, q->q.tail);
        q->q.head = q->q.tail = nullptr;
        q->q.qlen = 0;
    }
    q->qstats.backlog = 0;
}

skbuff* qdisc_peek_dequeued(Qdisc* q)
{
    skbuff* skb = packet_list_peek(&q->gso_skb);
    if (skb)
        return skb;
    skb = q->dequeue(q);
    if (skb) {
        packet_list_head(&q->gso_skb, skb);
        qdisc_qstats_backlog_inc(q, skb);
        q->q.qlen++;
    }
    return skb;
}

u32 qdisc_qlen_sum(const Qdisc* q)
{
    u32 n = q->q.qlen;
    if (qdisc_is_percpu_stats(q))
        n += per_cpu_ptr(q->cpu_qstats, 0)->qlen;
    return n;
}

// ---- noop and noqueue ----

namespace {

int noop_qdisc_enqueue(skbuff* skb, Qdisc*, skbuff** to_free)
{
    __qdisc_drop(skb, to_free);
    return XMIT_CN;
}

skbuff* noop_qdisc_dequeue(Qdisc*) { return nullptr; }

int noqueue_qdisc_init(Qdisc* q, nla_header*, nl_ext_ack*)
{
    // The device layer sends straight to the driver when a queue's discipline has no enqueue.
    q->enqueue = nullptr;
    return 0;
}

extern netdev_tx_queue noop_netdev_queue;

}  // namespace

Qdisc_ops noop_qdisc_ops = {
    .id = "noop",
    .enqueue = noop_qdisc_enqueue,
    .dequeue = noop_qdisc_dequeue,
    .peek = noop_qdisc_dequeue,
};

Qdisc_ops noqueue_qdisc_ops = {
    .id = "noqueue",
    .enqueue = noop_qdisc_enqueue,
    .dequeue = noop_qdisc_dequeue,
    .peek = noop_qdisc_dequeue,
    .init = noqueue_qdisc_init,
};

Qdisc noop_qdisc = {
    .enqueue = noop_qdisc_enqueue,
    .dequeue = noop_qdisc_dequeue,
    .flags = QDISC_F_BUILTIN,
    .ops = &noop_qdisc_ops,
    .dev_queue = &noop_netdev_queue,
    .gso_skb = {reinterpret_cast<skbuff*>(&noop_qdisc.gso_skb), reinterpret_cast<skbuff*>(&noop_qdisc.gso_skb), 0},
    .skb_bad_txq = {reinterpret_cast<skbuff*>(&noop_qdisc.skb_bad_txq),
                    reinterpret_cast<skbuff*>(&noop_qdisc.skb_bad_txq), 0},
};

namespace {
// The static queue of noop_qdisc: both its disciplines point back at it; it has no device.
netdev_tx_queue noop_netdev_queue = {
    .qdisc = &noop_qdisc,
    .qdisc_saved = &noop_qdisc,
    .lock_owner_cpu = -1,
};
}  // namespace

net_device* qdisc_dev(const Qdisc* q) { return q->dev_queue ? q->dev_queue->dev : nullptr; }

// ---- instances ----

Qdisc* qdisc_alloc_instance(netdev_tx_queue* dev_queue, const Qdisc_ops* ops, nl_ext_ack* extack)
{
    if (!dev_queue) {
        nl_set_err_msg(extack, "No device queue given");
        return ERR_PTR<Qdisc>(-EINVAL);
    }
    size_t size = qdisc_record_size() + size_t(ops->priv_size);
    char* p = static_cast<char*>(kzalloc(size, GFP_KERNEL));
    if (!p)
        return ERR_PTR<Qdisc>(-ENOBUFS);
    char* rec = p;
    if (reinterpret_cast<unsigned long>(p) & (QDISC_ALIGNTO - 1)) {
        kfree(p);
        p = static_cast<char*>(kzalloc(size + QDISC_ALIGNTO - 1, GFP_KERNEL));
        if (!p)
            return ERR_PTR<Qdisc>(-ENOBUFS);
        rec = reinterpret_cast<char*>((reinterpret_cast<unsigned long>(p) + QDISC_ALIGNTO - 1) &
                                      ~(unsigned long)(QDISC_ALIGNTO - 1));
    }
    Qdisc* sch = reinterpret_cast<Qdisc*>(rec);
    sch->padded = int(rec - p);
    packet_list_init(&sch->gso_skb);
    packet_list_init(&sch->skb_bad_txq);
    spin_lock_init(&sch->q.lock);
    spin_lock_init(&sch->busylock);
    spin_lock_init(&sch->seqlock);
    hlist_link_init(&sch->hash);
    if (ops->static_flags & QDISC_F_PERCPU_STATS) {
        sch->cpu_bstats = alloc_percpu<gnet_stats_basic_cpu>();
        if (!sch->cpu_bstats)
            goto nomem;
        sch->cpu_qstats = alloc_percpu<gnet_stats_queue>();
        if (!sch->cpu_qstats) {
            free_percpu(sch->cpu_bstats);
            goto nomem;
        }
    }
    sch->ops = ops;
    sch->flags = ops->static_flags;
    sch->enqueue = ops->enqueue;
    sch->dequeue = ops->dequeue;
    sch->dev_queue = dev_queue;
    sch->empty = true;
    sch->running = 0;
    if (dev_queue->dev)
        dev_ref_get(dev_queue->dev);
    refcount_set(&sch->refcnt, 1);
    return sch;
nomem:
    kfree(p);
    return ERR_PTR<Qdisc>(-ENOBUFS);
}

Qdisc* qdisc_create_dflt(netdev_tx_queue* dev_queue, const Qdisc_ops* ops, u32 parentid, nl_ext_ack* extack)
{
    if (!try_module_get(ops->owner)) {
        nl_set_err_msg(extack, "Failed to increase module reference counter");
        return nullptr;
    }
    Qdisc* sch = qdisc_alloc_instance(dev_queue, ops, extack);
    if (IS_ERR(sch)) {
        module_put(ops->owner);
        return nullptr;
    }
    sch->parent = parentid;
    if (!ops->init || ops->init(sch, nullptr, extack) == 0)
        return sch;
    qdisc_put(sch);
    return nullptr;
}

namespace {

void qdisc_free(Qdisc* q)
{
    if (qdisc_is_percpu_stats(q)) {
        free_percpu(q->cpu_bstats);
        free_percpu(q->cpu_qstats);
    }
    kfree(reinterpret_cast<char*>(q) - q->padded);
}

void qdisc_free_rcu(rcu_head* head) { qdisc_free(container_of(head, &Qdisc::rcu)); }

}  // namespace

void qdisc_free_instance(Qdisc* q) { qdisc_free(q); }

namespace {

void qdisc_destroy_instance(Qdisc* q)
{
    const Qdisc_ops* ops = q->ops;
    qdisc_hash_del(q);
    qdisc_put_stab(q->stab);
    q->stab = nullptr;
    gen_kill_estimator(&q->rate_est);
    if (ops->reset)
        ops->reset(q);
    if (ops->destroy)
        ops->destroy(q);
    module_put(ops->owner);
    if (net_device* dev = qdisc_dev(q))
        dev_ref_put(dev);
    packet_list_purge(&q->gso_skb);
    packet_list_purge(&q->skb_bad_txq);
    call_rcu(&q->rcu, qdisc_free_rcu);
}

}  // namespace

void qdisc_put(Qdisc* q)
{
    if (!q || (q->flags & QDISC_F_BUILTIN))
        return;
    if (refcount_dec_and_test(&q->refcnt))
        qdisc_destroy_instance(q);
}

void qdisc_put_unlocked(Qdisc* q)
{
    if (!q || (q->flags & QDISC_F_BUILTIN))
        return;
    if (!refcount_dec_and_test(&q->refcnt))
        return;
    rtnl_lock();
    qdisc_destroy_instance(q);
    rtnl_unlock();
}

void qdisc_reset(Qdisc* q)
{
    if (q->ops->reset)
        q->ops->reset(q);
    packet_list_purge(&q->gso_skb);
    packet_list_purge(&q->skb_bad_txq);
    q->q.qlen = 0;
    q->qstats.backlog = 0;
}

// ---- the transmit run ----

namespace {

// A queue the driver or the stack stopped, or one the watchdog froze.
bool txq_blocked(const netdev_tx_queue* txq) { return READ_ONCE(txq->state) & TXQ_BLOCKED_MASK; }

netdev_tx_queue* txq_of(net_device* dev, const skbuff* skb) { return &dev->tx_queues[skb->queue_index]; }

// Made for every discipline; only the lockless run acts on the bit.
void qdisc_maybe_clear_missed(Qdisc* q, const netdev_tx_queue* txq)
{
    clear_bit(QDISC_STATE_MISSED, &q->state);
    if (!txq_blocked(txq))
        set_bit(QDISC_STATE_MISSED, &q->state);
}

void qdisc_count_requeue(Qdisc* q, skbuff* skb)
{
    if (qdisc_is_percpu_stats(q)) {
        gnet_stats_queue* qs = this_cpu_ptr(q->cpu_qstats);
        qs->requeues++;
        qs->backlog += qdisc_pkt_len(skb);
        qs->qlen++;
    } else {
        q->qstats.requeues++;
        qdisc_qstats_backlog_inc(q, skb);
        q->q.qlen++;
    }
}

void dev_requeue_skb(skbuff* skb, Qdisc* q)
{
    spinlock* lock = nullptr;
    if (q->flags & QDISC_F_NOLOCK) {
        lock = qdisc_lock(q);
        spin_lock(lock);
    }
    while (skb) {
        skbuff* next = skb->next;
        packet_list_tail(&q->gso_skb, skb);
        qdisc_count_requeue(q, skb);
        skb = next;
    }
    if (lock)
        spin_unlock(lock);
    __netif_schedule(q);
}

void take_from_list(Qdisc* q, qdisc_packet_list* l, skbuff* skb)
{
    packet_list_unlink(l, skb);
    qdisc_qstats_backlog_dec(q, skb);
    q->q.qlen--;
}

// Byte-budget bulk for a discipline feeding one queue.
__noinline void try_bulk_dequeue_skb(Qdisc* q, skbuff* skb, const netdev_tx_queue* txq, int* packets)
{
    int bytelimit = qdisc_avail_bulklimit(txq) - int(skb->len);
    while (bytelimit > 0) {
        skbuff* nskb = q->dequeue(q);
        if (!nskb)
            break;
        bytelimit -= int(nskb->len);
        skb->next = nskb;
        skb = nskb;
        (*packets)++;
    }
    skb->next = nullptr;
}

// Count-limited bulk: packets of another queue are parked for a later run.
__noinline void try_bulk_dequeue_skb_slow(Qdisc* q, skbuff* skb, int* packets)
{
    int mapping = skb->queue_index;
    int cnt = 0;
    do {
        skbuff* nskb = q->dequeue(q);
        if (!nskb)
            break;
        if (nskb->queue_index != mapping) {
            packet_list_tail(&q->skb_bad_txq, nskb);
            qdisc_qstats_backlog_inc(q, nskb);
            q->q.qlen++;
            break;
        }
        skb->next = nskb;
        skb = nskb;
    } while (++cnt < 8);
    (*packets) += cnt;
    skb->next = nullptr;
}

__always_inline skbuff* dequeue_skb(Qdisc* q, bool* validate, int* packets)
{
    const netdev_tx_queue* txq = q->dev_queue;
    *packets = 1;
    if (skbuff* skb = packet_list_peek(&q->gso_skb)) {
        *validate = false;
        txq = txq_of(qdisc_dev(q), skb);
        if (txq_blocked(txq)) {
            qdisc_maybe_clear_missed(q, txq);
            return nullptr;
        }
        take_from_list(q, &q->gso_skb, skb);
        return skb;
    }
    *validate = true;
    if ((q->flags & QDISC_F_ONE_TXQ) && txq_blocked(txq)) {
        qdisc_maybe_clear_missed(q, txq);
        return nullptr;
    }
    skbuff* skb = packet_list_peek(&q->skb_bad_txq);
    if (skb) {
        const netdev_tx_queue* btxq = txq_of(qdisc_dev(q), skb);
        if (txq_blocked(btxq)) {
            qdisc_maybe_clear_missed(q, btxq);
            return nullptr;
        }
        take_from_list(q, &q->skb_bad_txq, skb);
    } else {
        skb = q->dequeue(q);
        if (!skb)
            return nullptr;
    }
    if (q->flags & QDISC_F_ONE_TXQ)
        try_bulk_dequeue_skb(q, skb, txq, packets);
    else
        try_bulk_dequeue_skb_slow(q, skb, packets);
    return skb;
}

}  // namespace

bool qdisc_run_begin(Qdisc* q)
{
    if (q->flags & QDISC_F_NOLOCK) {
        if (!spin_trylock(&q->seqlock))
            return false;
        WRITE_ONCE(q->empty, false);
    } else if (qdisc_is_running(q)) {
        return false;
    }
    WRITE_ONCE(q->running, q->running + 1);
    return true;
}

void qdisc_run_end(Qdisc* q)
{
    WRITE_ONCE(q->running, q->running + 1);
    if (q->flags & QDISC_F_NOLOCK) {
        spin_unlock(&q->seqlock);
        if (test_bit(QDISC_STATE_MISSED, &q->state)) {
            clear_bit(QDISC_STATE_MISSED, &q->state);
            __netif_schedule(q);
        }
    }
}

bool qdisc_direct_xmit(skbuff* skb, Qdisc* q, net_device* dev, netdev_tx_queue* txq, spinlock* root_lock,
                       bool validate)
{
    int ret = DRV_TX_BUSY;
    if (root_lock)
        spin_unlock(root_lock);
    if (validate) {
        bool again = false;
        skb = validate_xmit_skb_list(skb, dev, &again);
        if (!skb) {
            if (root_lock)
                spin_lock(root_lock);
            return true;
        }
    }
    bool lockless = dev_tx_lockless(dev);
    if (!lockless)
        WRITE_ONCE(txq->lock_owner_cpu, smp_processor_id());
    if (!txq_blocked(txq))
        skb = dev_xmit_to_driver(skb, dev, txq, &ret);
    else
        qdisc_maybe_clear_missed(q, txq);
    if (!lockless)
        WRITE_ONCE(txq->lock_owner_cpu, -1);
    if (root_lock)
        spin_lock(root_lock);

    if (ret < 0xf)
        return true;
    if (ret != DRV_TX_BUSY && net_ratelimit())
        printk(KERN_WARNING "BUG %s code %d qlen %d\n", dev->name, ret, int(q->q.qlen));
    dev_requeue_skb(skb, q);
    return false;
}

namespace {

// The run from its first dequeued buffer on: each buffer to the driver until the discipline
// is empty, the driver pushes back or the quota is spent.
__noinline void qdisc_run_from(Qdisc* q, skbuff* skb, bool validate, int packets)
{
    int quota = READ_ONCE(tx_queue_weight);
    for (;;) {
        spinlock* root_lock = (q->flags & QDISC_F_NOLOCK) ? nullptr : qdisc_lock(q);
        net_device* dev = qdisc_dev(q);
        netdev_tx_queue* txq = txq_of(dev, skb);
        if (!qdisc_direct_xmit(skb, q, dev, txq, root_lock, validate))
            return;
        quota -= packets;
        if (quota <= 0 || need_resched()) {
            __netif_schedule(q);
            return;
        }
        skb = dequeue_skb(q, &validate, &packets);
        if (!skb)
            return;
    }
}

}  // namespace

void qdisc_run_packets(Qdisc* q)
{
    // A run often finds the discipline empty (after a bypassed transmission): that answer
    // comes before the loop's registers are saved.
    bool validate;
    int packets;
    skbuff* skb = dequeue_skb(q, &validate, &packets);
    if (skb)
        qdisc_run_from(q, skb, validate, packets);
}

int qdisc_xmit_skb(skbuff* skb, Qdisc* q, net_device* dev, netdev_tx_queue* txq)
{
    skbuff* to_free = nullptr;
    spinlock* root_lock = qdisc_lock(q);
    int rc;

    if (q->flags & QDISC_F_NOLOCK) {
        if (test_bit(QDISC_STATE_DEACTIVATED, &q->state)) {
            __qdisc_drop(skb, &to_free);
            rc = XMIT_DROP;
        } else {
            rc = q->enqueue(skb, q, &to_free) & XMIT_MASK;
            qdisc_run(q);
        }
        if (to_free)
            kfree_skb_list(to_free);
        return rc;
    }

    // Contending enqueuers queue on the busy lock so that the running CPU gets the root lock.
    bool contended = qdisc_is_running(q);
    if (contended)
        spin_lock(&q->busylock);
    spin_lock(root_lock);
    if (test_bit(QDISC_STATE_DEACTIVATED, &q->state)) {
        __qdisc_drop(skb, &to_free);
        rc = XMIT_DROP;
    } else if ((q->flags & QDISC_F_CAN_BYPASS) && !qdisc_qlen(q) && qdisc_run_begin(q)) {
        // An empty, idle discipline: send this packet directly.
        qdisc_bstats_update(q, skb);
        if (qdisc_direct_xmit(skb, q, dev, txq, root_lock, true)) {
            if (contended) {
                spin_unlock(&q->busylock);
                contended = false;
            }
            // Run what others queued while the root lock was dropped for the driver (their
            // packets, requeued ones and those parked for another queue all count in the
            // length); a discipline still empty has nothing to dequeue.
            if (qdisc_qlen(q))
                qdisc_run_packets(q);
        }
        qdisc_run_end(q);
        rc = XMIT_SUCCESS;
    } else {
        rc = q->enqueue(skb, q, &to_free) & XMIT_MASK;
        if (qdisc_run_begin(q)) {
            if (contended) {
                spin_unlock(&q->busylock);
                contended = false;
            }
            qdisc_run_packets(q);
            qdisc_run_end(q);
        }
    }
    spin_unlock(root_lock);
    // What the discipline dropped, freed outside its lock; usually nothing.
    if (to_free)
        kfree_skb_list(to_free);
    if (contended)
        spin_unlock(&q->busylock);
    return rc;
}

// ---- filter-list publication ----

namespace {
void mini_qdisc_rcu_done(rcu_head*) {}
}  // namespace

void mini_qdisc_pair_init(mini_qdisc_pair* pair, Qdisc* q, mini_qdisc** p_miniq)
{
    pair->miniq1.cpu_bstats = q->cpu_bstats;
    pair->miniq1.cpu_qstats = q->cpu_qstats;
    pair->miniq2.cpu_bstats = q->cpu_bstats;
    pair->miniq2.cpu_qstats = q->cpu_qstats;
    pair->p_miniq = p_miniq;
}

void mini_qdisc_pair_swap(mini_qdisc_pair* pair, tcf_proto* tp_head)
{
    mini_qdisc* old = READ_ONCE(*pair->p_miniq);
    if (!tp_head) {
        WRITE_ONCE(*pair->p_miniq, nullptr);
        rcu_barrier();
        return;
    }
    mini_qdisc* n = (!old || old == &pair->miniq2) ? &pair->miniq1 : &pair->miniq2;
    // The previous swap queued a callback on this slot: once it ran, no reader still uses it.
    rcu_barrier();
    n->filter_list = tp_head;
    rcu_assign_pointer(*pair->p_miniq, n);
    if (old)
        call_rcu(&old->rcu, mini_qdisc_rcu_done);
}

void tcf_head_change_default(tcf_proto* tp_head, void* priv)
{
    // The packet path reads the word under RCU: the head is published, its links first.
    rcu_assign_pointer(*static_cast<tcf_proto**>(priv), tp_head);
}

bool netdev_link_usable(const net_device* dev)
{
    if (!netdev_started(dev) || !netdev_oper_up(dev))
        return false;
    for (unsigned i = 0; i < dev->num_tx_queues; i++)
        if (dev->tx_queues[i].qdisc && dev->tx_queues[i].qdisc != &noop_qdisc)
            return true;
    return false;
}

}  // namespace varnu
