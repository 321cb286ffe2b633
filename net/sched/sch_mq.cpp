// mq, the root of a multi-queue device: it queues nothing itself and gives every transmit
// queue a child of its own, presenting one class per queue (class n is queue n - 1). Between
// init and attach the children wait in the private array; from then on the queues own them.
#include <net/gen_stats.h>
#include <net/pkt_sched.h>
#include <net/sch_generic.h>
#include <varnu/errno.h>
#include <varnu/netdevice.h>
#include <varnu/slab.h>

#include "sch_internal.h"

namespace varnu {

namespace {

// Builds and looks after a tree in which each transmit queue has its own child discipline. Init
// creates the children and attach grafts them onto the queues; after that, dumps, class operations
// and queue-count changes reach a child through its queue's qdisc_saved and no longer through the
// private array. Class numbers start at 1, so that 0 can stand for "no such class". A driver with
// traffic-control offload is told of creation, destruction, grafts and statistics requests through
// one shared message.
struct mq_sched {
    // Holds one reference per filled slot; null once attach has handed them over.
    Qdisc** qdiscs;
};

enum mq_command { MQ_CREATE, MQ_DESTROY, MQ_STATS, MQ_GRAFT };

struct tc_mq_qopt_offload {
    mq_command command;
    u32 handle;
    // The command selects the member: MQ_GRAFT fills graft_params and MQ_STATS fills stats, while
    // create and destroy use neither.
    union {
        struct {
            unsigned long queue;
            u32 child_handle;
        } graft_params;
        struct {
            gnet_stats_basic_packed* bstats;
            gnet_stats_queue* qstats;
        } stats;
    };
};

int mq_qdisc_offload(Qdisc* sch, mq_command cmd)
{
    net_device* dev = qdisc_dev(sch);
    if (!dev_can_offload_tc(dev))
        return -EOPNOTSUPP;
    tc_mq_qopt_offload opt = {.command = cmd, .handle = sch->handle};
    return dev->ops->setup_tc(dev, TC_SETUP_QDISC_MQ, &opt);
}

// Serves both a root whose init failed midway and one already attached. In the second case the
// array is null, so the children are left to their queues.
void mq_qdisc_destroy(Qdisc* sch)
{
    net_device* dev = qdisc_dev(sch);
    mq_sched* priv = qdisc_priv<mq_sched>(sch);
    (void)mq_qdisc_offload(sch, MQ_DESTROY);
    if (!priv->qdiscs)
        return;
    // The array was zeroed at allocation, so the first null slot marks where a failed init
    // stopped.
    for (unsigned n = 0; n < dev->num_tx_queues && priv->qdiscs[n]; n++)
        qdisc_put(priv->qdiscs[n]);
    kfree(priv->qdiscs);
    priv->qdiscs = nullptr;
}

int mq_qdisc_init(Qdisc* sch, nla_header*, nl_ext_ack* extack)
{
    net_device* dev = qdisc_dev(sch);
    mq_sched* priv = qdisc_priv<mq_sched>(sch);
    // Only a device root with at least two queues qualifies; with a single queue there is nothing
    // to spread.
    if (sch->parent != TC_HANDLE_ROOT || dev->num_tx_queues <= 1)
        return -EOPNOTSUPP;
    priv->qdiscs = static_cast<Qdisc**>(kcalloc(dev->num_tx_queues, sizeof(Qdisc*), GFP_KERNEL));
    if (!priv->qdiscs)
        return -ENOMEM;
    // Queues beyond the real count get a child too, so attach finds every slot filled. On failure
    // the partial array stays in place for destroy to release.
    for (unsigned n = 0; n < dev->num_tx_queues; n++) {
        const Qdisc_ops* ops = n < dev->real_num_tx_queues ? default_qdisc_ops : &fq_codel_qdisc_ops;
        // Queue 0 gets minor 1 as its parent, queue 1 minor 2, matching the class numbers.
        Qdisc* q = qdisc_create_dflt(&dev->tx_queues[n], ops, tc_h_make(sch->handle, n + 1), extack);
        if (!q)
            return -ENOMEM;
        priv->qdiscs[n] = q;
        // With QDISC_F_ONE_TXQ the run checks that queue's state before dequeuing and bulks by its
        // byte budget.
        q->flags |= QDISC_F_ONE_TXQ | QDISC_F_NO_PARENT;
    }
    sch->flags |= QDISC_F_MQ_ROOT;
    (void)mq_qdisc_offload(sch, MQ_CREATE);
    return 0;
}

void mq_qdisc_attach(Qdisc* sch)
{
    net_device* dev = qdisc_dev(sch);
    mq_sched* priv = qdisc_priv<mq_sched>(sch);
    for (unsigned n = 0; n < dev->num_tx_queues; n++) {
        Qdisc* q = priv->qdiscs[n];
        Qdisc* old = dev_graft_qdisc(&dev->tx_queues[n], q);
        // Drops the reference to the displaced discipline; qdisc_put ignores null and built-in
        // ones.
        qdisc_put(old);
        if (n < dev->real_num_tx_queues)
            qdisc_hash_add(q, false);
    }
    // Frees the array alone: its references now belong to the queues.
    kfree(priv->qdiscs);
    priv->qdiscs = nullptr;
}

// Must run while the device still holds the old count. Going from 8 to 4 unhashes the children of
// queues 4 to 7, and going back hashes them again; children with a handle of their own are left
// alone.
void mq_qdisc_real_num_tx_changed(Qdisc* sch, unsigned int new_real_tx)
{
    net_device* dev = qdisc_dev(sch);
    unsigned old = dev->real_num_tx_queues;
    for (unsigned i = new_real_tx; i < old; i++) {
        Qdisc* q = dev->tx_queues[i].qdisc_saved;
        if (q != &noop_qdisc && !q->handle)
            qdisc_hash_del(q);
    }
    for (unsigned i = old; i < new_real_tx; i++) {
        Qdisc* q = dev->tx_queues[i].qdisc_saved;
        if (q != &noop_qdisc && !q->handle)
            qdisc_hash_add(q, false);
    }
}

int mq_qdisc_dump(Qdisc* sch, skbuff*)
{
    net_device* dev = qdisc_dev(sch);
    // The totals are rebuilt on each dump; without clearing them, earlier dumps would be counted
    // again.
    sch->q.qlen = 0;
    sch->bstats = {};
    sch->qstats = {};
    for (unsigned n = 0; n < dev->num_tx_queues; n++) {
        Qdisc* q = dev->tx_queues[n].qdisc_saved;
        spin_lock_bh(qdisc_lock(q));
        if (qdisc_is_percpu_stats(q)) {
            u32 qlen = qdisc_qlen_sum(q);
            __gnet_stats_copy_basic(nullptr, &sch->bstats, q->cpu_bstats, &q->bstats);
            __gnet_stats_copy_queue(&sch->qstats, q->cpu_qstats, &q->qstats, qlen);
            sch->q.qlen += qlen;
        } else {
            sch->q.qlen += q->q.qlen;
            sch->bstats.bytes += q->bstats.bytes;
            sch->bstats.packets += q->bstats.packets;
            sch->qstats.qlen += q->qstats.qlen;
            sch->qstats.backlog += q->qstats.backlog;
            sch->qstats.drops += q->qstats.drops;
            sch->qstats.requeues += q->qstats.requeues;
            sch->qstats.overlimits += q->qstats.overlimits;
        }
        spin_unlock_bh(qdisc_lock(q));
    }
    tc_mq_qopt_offload opt = {.command = MQ_STATS, .handle = sch->handle};
    opt.stats.bstats = &sch->bstats;
    opt.stats.qstats = &sch->qstats;
    return qdisc_offload_dump_helper(sch, TC_SETUP_QDISC_MQ, &opt);
}

netdev_tx_queue* mq_queue_get(Qdisc* sch, unsigned long cl)
{
    net_device* dev = qdisc_dev(sch);
    // Class 0 wraps to the largest unsigned long and so fails the range check like any number that
    // is too big.
    unsigned long ntx = cl - 1;
    if (ntx >= dev->num_tx_queues)
        return nullptr;
    return &dev->tx_queues[ntx];
}

netdev_tx_queue* mq_class_select_queue(Qdisc* sch, tcmsg* tcm) { return mq_queue_get(sch, tc_h_min(tcm->tcm_parent)); }

// Expects a class number that mq_class_find accepted. The displaced child goes back through old
// with its reference not dropped here.
int mq_class_graft(Qdisc* sch, unsigned long cl, Qdisc* n, Qdisc** old, nl_ext_ack* extack)
{
    netdev_tx_queue* dev_queue = mq_queue_get(sch, cl);
    net_device* dev = qdisc_dev(sch);
    // Remembered so that only a device that was up is activated again.
    bool up = dev->flags & IFACE_UP;
    if (up)
        dev_deactivate(dev);
    *old = dev_graft_qdisc(dev_queue, n);
    if (n)
        n->flags |= QDISC_F_ONE_TXQ | QDISC_F_NO_PARENT;
    if (up)
        dev_activate(dev);
    tc_mq_qopt_offload opt = {.command = MQ_GRAFT, .handle = sch->handle};
    opt.graft_params.queue = cl - 1;
    opt.graft_params.child_handle = n ? n->handle : 0;
    qdisc_offload_graft_helper(dev, sch, n, *old, TC_SETUP_QDISC_MQ, &opt, extack);
    return 0;
}

Qdisc* mq_class_leaf(Qdisc* sch, unsigned long cl)
{
    netdev_tx_queue* dev_queue = mq_queue_get(sch, cl);
    return dev_queue ? dev_queue->qdisc_saved : nullptr;
}

unsigned long mq_class_find(Qdisc* sch, u32 classid)
{
    unsigned ntx = tc_h_min(classid);
    return mq_queue_get(sch, ntx) ? ntx : 0;
}

void mq_class_walk(Qdisc* sch, qdisc_walker* arg)
{
    net_device* dev = qdisc_dev(sch);
    if (arg->stop)
        return;
    // Count starts at skip and leaves out a class whose callback failed. With 4 queues and skip 2,
    // classes 3 and 4 are visited and count ends at 4.
    arg->count = arg->skip;
    for (unsigned ntx = unsigned(arg->skip); ntx < dev->num_tx_queues; ntx++) {
        if (arg->fn(sch, ntx + 1, arg) < 0) {
            arg->stop = 1;
            break;
        }
        arg->count++;
    }
}

int mq_class_dump(Qdisc* sch, unsigned long cl, skbuff*, tcmsg* tcm)
{
    netdev_tx_queue* dev_queue = mq_queue_get(sch, cl);
    tcm->tcm_parent = TC_HANDLE_ROOT;
    tcm->tcm_handle |= tc_h_min(u32(cl));
    tcm->tcm_info = dev_queue->qdisc_saved->handle;
    return 0;
}

int mq_class_dump_stats(Qdisc* sch, unsigned long cl, gnet_dump* d)
{
    Qdisc* child = mq_queue_get(sch, cl)->qdisc_saved;
    // The per-CPU case needs the summing helper, as the plain queue length misses packets counted
    // per CPU.
    u32 qlen = qdisc_is_percpu_stats(child) ? qdisc_qlen_sum(child) : child->q.qlen;
    if (gnet_stats_copy_basic(&child->running, d, child->cpu_bstats, &child->bstats) < 0 ||
        gnet_stats_copy_queue(d, child->cpu_qstats, &child->qstats, child->qstats.qlen + qlen) < 0)
        return -1;
    return 0;
}

const Qdisc_class_ops mq_class_ops = {
    .select_queue = mq_class_select_queue,
    .graft = mq_class_graft,
    .leaf = mq_class_leaf,
    .find = mq_class_find,
    .walk = mq_class_walk,
    .dump = mq_class_dump,
    .dump_stats = mq_class_dump_stats,
};

}  // namespace

// Sets no enqueue or dequeue, since packets go to the queues' children and not through this root.
Qdisc_ops mq_qdisc_ops = {
    .cl_ops = &mq_class_ops,
    .id = "mq",
    .priv_size = sizeof(mq_sched),
    .init = mq_qdisc_init,
    .destroy = mq_qdisc_destroy,
    .attach = mq_qdisc_attach,
    .change_real_num_tx = mq_qdisc_real_num_tx_changed,
    .dump = mq_qdisc_dump,
};

}  // namespace varnu
