// The fifo family: packets in arrival order up to a packet limit (pfifo, pfifo_head_drop, which
// drops from the head instead of refusing the newcomer) or a byte limit (bfifo), and the
// helpers with which classful disciplines make fifo children.
#include <net/netlink.h>
#include <net/pkt_sched.h>
#include <net/sch_generic.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/netdevice.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// The arriving packet counts against the byte limit: with a limit of 3000 and 1500 bytes queued,
// 1500 more fit exactly and 1501 are refused.
int bfifo_qdisc_enqueue(skbuff* skb, Qdisc* sch, skbuff** to_free)
{
    if (sch->qstats.backlog + qdisc_pkt_len(skb) <= sch->limit) {
        qdisc_enqueue_tail_packet(skb, sch);
        return XMIT_SUCCESS;
    }
    return qdisc_drop(skb, sch, to_free);
}

int pfifo_qdisc_enqueue(skbuff* skb, Qdisc* sch, skbuff** to_free)
{
    if (sch->q.qlen < sch->limit) {
        qdisc_enqueue_tail_packet(skb, sch);
        return XMIT_SUCCESS;
    }
    return qdisc_drop(skb, sch, to_free);
}

int pfifo_head_drop_enqueue(skbuff* skb, Qdisc* sch, skbuff** to_free)
{
    if (sch->q.qlen < sch->limit) {
        qdisc_enqueue_tail_packet(skb, sch);
        return XMIT_SUCCESS;
    }
    // Taken before the swap, so that the ancestors get the net change in bytes. A 1500-byte head
    // replaced by a packet of 100 reports 1400, the reverse -1400, which raises their count. The
    // packet count passed is 0 because one left and one came.
    u32 prev_backlog = sch->qstats.backlog;
    if (skbuff* head = qdisc_unlink_head_packet(sch))
        __qdisc_drop(head, to_free);
    qdisc_qstats_drop(sch);
    qdisc_enqueue_tail_packet(skb, sch);
    qdisc_tree_reduce_backlog(sch, 0, int(prev_backlog - sch->qstats.backlog));
    return XMIT_CN;
}

bool is_bfifo(const Qdisc* sch) { return sch->ops == &bfifo_qdisc_ops; }

// Serves as both init and change; a lowered limit affects arrivals, while packets already queued
// stay. Without options the device's queue length is the limit, multiplied by psched_mtu for
// bfifo: 1000 times 1514 gives 1514000 bytes.
int fifo_qdisc_init(Qdisc* sch, nla_header* opt, nl_ext_ack*)
{
    net_device* dev = qdisc_dev(sch);
    if (!opt) {
        u32 limit = dev->tx_queue_len;
        if (is_bfifo(sch))
            limit *= psched_mtu(dev);
        sch->limit = limit;
    } else {
        if (nla_payload_len(opt) < 4)
            return -EINVAL;
        sch->limit = nla_read_u32(opt);
    }
    // Bypassing sends a packet without enqueuing it, which is right only if an empty queue would
    // accept a full-sized one. The flag is cleared explicitly because a change may shrink the
    // limit.
    bool bypass = is_bfifo(sch) ? sch->limit >= psched_mtu(dev) : sch->limit >= 1;
    if (bypass)
        sch->flags |= QDISC_F_CAN_BYPASS;
    else
        sch->flags &= ~QDISC_F_CAN_BYPASS;
    return 0;
}

int fifo_qdisc_dump(Qdisc* sch, skbuff* skb)
{
    tc_fifo_options opt = {sch->limit};
    if (nla_put(skb, TCA_OPTIONS, sizeof(opt), &opt))
        return -1;
    return int(skb->len);
}

}  // namespace

Qdisc_ops pfifo_qdisc_ops = {
    .id = "pfifo",
    .enqueue = pfifo_qdisc_enqueue,
    .dequeue = qdisc_dequeue_head_packet,
    .peek = qdisc_peek_head_packet,
    .init = fifo_qdisc_init,
    .reset = qdisc_reset_packet_queue,
    .change = fifo_qdisc_init,
    .dump = fifo_qdisc_dump,
};

Qdisc_ops bfifo_qdisc_ops = {
    .id = "bfifo",
    .enqueue = bfifo_qdisc_enqueue,
    .dequeue = qdisc_dequeue_head_packet,
    .peek = qdisc_peek_head_packet,
    .init = fifo_qdisc_init,
    .reset = qdisc_reset_packet_queue,
    .change = fifo_qdisc_init,
    .dump = fifo_qdisc_dump,
};

Qdisc_ops pfifo_head_drop_qdisc_ops = {
    .id = "pfifo_head_drop",
    .enqueue = pfifo_head_drop_enqueue,
    .dequeue = qdisc_dequeue_head_packet,
    .peek = qdisc_peek_head_packet,
    .init = fifo_qdisc_init,
    .reset = qdisc_reset_packet_queue,
    .change = fifo_qdisc_init,
    .dump = fifo_qdisc_dump,
};

// Sets the limit through the kind's own change handler, wrapping it in an attribute like one from
// a request. The comparison skips the first letter, so pfifo, bfifo and pfifo_head_drop pass;
// other kinds are left alone with 0.
int fifo_set_limit(Qdisc* q, unsigned int limit)
{
    if (strncmp(q->ops->id + 1, "fifo", 4) != 0 || !q->ops->change)
        return 0;
    auto* nla = static_cast<nla_header*>(kmalloc(NLA_HEADER_SIZE + sizeof(u32), GFP_KERNEL));
    if (!nla)
        return -ENOMEM;
    nla->attr_len = NLA_HEADER_SIZE + sizeof(u32);
    nla->attr_type = 36;  // the new-qdisc message's number
    u32 v = limit;
    memcpy(nla_payload(nla), &v, sizeof(v));
    int ret = q->ops->change(q, nla, nullptr);
    kfree(nla);
    return ret;
}

// Returns the child or an ERR_PTR, never null. The child's parent is minor 1 of sch, so handle
// 8001:0 gives 8001:1. If the limit cannot be set, the child is released again.
Qdisc* fifo_create_dflt(Qdisc* sch, const Qdisc_ops* ops, unsigned int limit, nl_ext_ack* extack)
{
    Qdisc* q = qdisc_create_dflt(sch->dev_queue, ops, tc_h_make(sch->handle, 1), extack);
    if (!q)
        return ERR_PTR<Qdisc>(-ENOMEM);
    int err = fifo_set_limit(q, limit);
    if (err < 0) {
        qdisc_put(q);
        return ERR_PTR<Qdisc>(err);
    }
    return q;
}

}  // namespace varnu
