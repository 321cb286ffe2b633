// fq_codel, the default discipline: packets sorted into flow queues by their flow hash, served
// by deficit round robin (flows that just became active go first), with CoDel run on each flow
// and a batch drop from the fattest flow when the packet or memory limit is passed.
//
// Everything here runs under the discipline's root lock except change, which takes the tree
// lock. Drops made while dequeuing are counted as pending and reported to the ancestors before
// the dequeue returns, never as an emptying while a packet is still on its way out.
#include <net/codel.h>
#include <net/flow_dissector.h>
#include <net/netlink.h>
#include <net/pkt_cls.h>
#include <net/pkt_sched.h>
#include <net/sch_fq_codel.h>
#include <uapi/varnu/tc_act.h>
#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/list.h>
#include <varnu/printk.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include "sch_internal.h"

namespace varnu {

namespace {

// The discipline's words in a packet's control block (after the queueing length).
struct fq_codel_skb_cb {
    codel_time enqueue_time;
    // The memory charged at enqueue. Keeping it here makes the refund equal the charge even if the
    // buffer's true_size changes meanwhile.
    u32 mem_usage;
};
fq_codel_skb_cb* fq_cb(skbuff* skb) { return qdisc_skb_priv<fq_codel_skb_cb>(skb); }

constexpr u32 FQ_CODEL_MAX_FLOWS = 65536;
constexpr u32 FQ_CODEL_MAX_QUANTUM = 1u << 20;
constexpr u32 FQ_CODEL_MIN_QUANTUM = 256;
constexpr u32 FQ_CODEL_MAX_MEMORY = 1u << 31;

u32 packet_flow_hash(skbuff* skb)
{
    if (!skb->hdr.hash_l4 && !skb->hdr.hash_sw)
        __skb_get_hash(skb);
    return skb->hdr.hash;
}

// The flow number 1..flows of a packet; 0 drops it with the indication in *ret.
unsigned fq_codel_classify(skbuff* skb, Qdisc* sch, int* ret)
{
    fq_codel_priv* q = qdisc_priv<fq_codel_priv>(sch);
    // A priority whose major is this discipline's handle picks the flow directly: with handle
    // 8001:0, priority 8001:5 goes to flow 5. Minors out of range fall through to the filters or
    // the hash.
    u32 prio = skb->hdr.priority;
    if (tc_h_maj(prio) == sch->handle && tc_h_min(prio) > 0 && tc_h_min(prio) <= q->flows_cnt)
        return tc_h_min(prio);
    const tcf_proto* filter = rcu_dereference(q->filter_list);
    // The multiply and shift scale the 32-bit hash to 0..flows_cnt-1 without a division: hash
    // 0x80000000 with 1024 flows gives 512, hence flow 513. The 1 added keeps 0 free to mean no
    // flow.
    if (!filter)
        return unsigned((u64(packet_flow_hash(skb)) * q->flows_cnt) >> 32) + 1;

    *ret = XMIT_SUCCESS | XMIT_BYPASS;
    tcf_result res;
    int result = tcf_classify(skb, filter, &res, false);
    if (result < 0 || result == TC_ACT_DROP)
        return 0;
    // XMIT_STOLEN in place of XMIT_BYPASS keeps fq_codel_enqueue from counting a packet the action
    // took over as a drop.
    if (result == TC_ACT_STOLEN || result == TC_ACT_QUEUED || result == TC_ACT_TRAP) {
        *ret = XMIT_SUCCESS | XMIT_STOLEN;
        return 0;
    }
    if (tc_h_min(res.classid) > 0 && tc_h_min(res.classid) <= q->flows_cnt)
        return tc_h_min(res.classid);
    return 0;
}

// The flow must not be empty. When the last packet goes, tail still points at it; flow_push looks
// at head first, so the stale pointer is not followed.
skbuff* fq_codel_flow_pop(fq_codel_flow_queue* flow)
{
    skbuff* skb = flow->head;
    flow->head = skb->next;
    skb->next = nullptr;
    return skb;
}

void flow_push(fq_codel_flow_queue* flow, skbuff* skb)
{
    if (!flow->head)
        flow->head = skb;
    else
        flow->tail->next = skb;
    flow->tail = skb;
    skb->next = nullptr;
}

// `arrival` is the flow the packet that passed the limit went to: it holds a packet for sure,
// and is the victim when no flow has a byte of backlog (packets of queueing length 0), so that
// the batch never pops an empty flow.
unsigned fq_codel_drop_fattest(Qdisc* sch, unsigned max_packets, unsigned arrival, skbuff** to_free)
{
    fq_codel_priv* q = qdisc_priv<fq_codel_priv>(sch);
    u32 maxbacklog = 0;
    unsigned idx = arrival;
    for (unsigned i = 0; i < q->flows_cnt; i++) {
        if (q->backlogs[i] > maxbacklog) {
            maxbacklog = q->backlogs[i];
            idx = i;
        }
    }
    // The batch ends at half the flow's backlog or at max_packets, whichever comes first: 60000
    // bytes in packets of 1500 lose 20. Dropping many at once spreads the cost of the scan.
    u32 threshold = maxbacklog >> 1;
    fq_codel_flow_queue* flow = &q->flows[idx];
    unsigned len = 0, mem = 0, i = 0;
    do {
        if (!flow->head)
            break;
        skbuff* skb = fq_codel_flow_pop(flow);
        len += qdisc_pkt_len(skb);
        mem += fq_cb(skb)->mem_usage;
        __qdisc_drop(skb, to_free);
    } while (++i < max_packets && len < threshold);

    // Batch drops feed CoDel's count too, so that the flow's next dropping state can start at a
    // faster rate.
    flow->cvars.count += i;
    q->backlogs[idx] -= len;
    q->memory_usage -= mem;
    sch->qstats.drops += i;
    sch->qstats.backlog -= len;
    sch->q.qlen -= i;
    return idx;
}

}  // namespace

namespace {

// Over the packet limit or the memory limit after the packet of flow `idx` (`pkt_len` bytes)
// went in: a batch from the fattest flow is dropped. Out of line, away from the usual enqueue.
__noinline int fq_codel_over_limit(Qdisc* sch, fq_codel_priv* q, unsigned idx, u32 pkt_len, bool memory_limited,
                                   skbuff** to_free)
{
    u32 prev_qlen = sch->q.qlen;
    u32 prev_backlog = sch->qstats.backlog;
    unsigned ret_idx = fq_codel_drop_fattest(sch, q->drop_batch_size, idx, to_free);
    prev_qlen -= sch->q.qlen;
    prev_backlog -= sch->qstats.backlog;
    q->drop_overlimit += prev_qlen;
    if (memory_limited)
        q->drop_overmemory += prev_qlen;

    // The arriving packet was in the batch: the caller counts it as dropped, so the parents
    // are told of the others only.
    if (ret_idx == idx) {
        // If 20 packets of 1500 bytes were dropped, the parents hear of 19 packets and 28500
        // bytes; XMIT_CN accounts for the other one.
        qdisc_tree_reduce_backlog(sch, int(prev_qlen - 1), int(prev_backlog - pkt_len));
        return XMIT_CN;
    }
    qdisc_tree_reduce_backlog(sch, int(prev_qlen), int(prev_backlog));
    return XMIT_SUCCESS;
}

}  // namespace

int fq_codel_enqueue(skbuff* skb, Qdisc* sch, skbuff** to_free)
{
    fq_codel_priv* q = qdisc_priv<fq_codel_priv>(sch);
    int ret = XMIT_SUCCESS;
    unsigned idx = fq_codel_classify(skb, sch, &ret);
    if (idx == 0) {
        if (ret & XMIT_BYPASS)
            qdisc_qstats_drop(sch);
        __qdisc_drop(skb, to_free);
        return ret;
    }
    idx--;

    fq_cb(skb)->enqueue_time = codel_get_time();
    fq_codel_flow_queue* flow = &q->flows[idx];
    flow_push(flow, skb);
    q->backlogs[idx] += qdisc_pkt_len(skb);
    qdisc_qstats_backlog_inc(sch, skb);

    // A flow on neither list becomes a new flow with a full quantum. One still linked, even if it
    // has run empty, keeps its place and deficit.
    if (list_empty(&flow->flowchain)) {
        list_push_back(&flow->flowchain, &q->new_flows);
        q->new_flow_count++;
        flow->deficit = int(q->quantum);
    }
    // Read now, because the batch drop may free skb.
    u32 pkt_len = qdisc_pkt_len(skb);
    fq_cb(skb)->mem_usage = skb->true_size;
    q->memory_usage += skb->true_size;
    // The packet is already queued and charged when the limits are tested, so exactly limit
    // packets may stay. The increment below stands first in the condition so that it happens on
    // every path.
    bool memory_limited = q->memory_usage > q->memory_limit;
    if (++sch->q.qlen <= sch->limit && !memory_limited)
        return XMIT_SUCCESS;
    return fq_codel_over_limit(sch, q, idx, pkt_len, memory_limited, to_free);
}

namespace {

// Undoes for the head packet what fq_codel_enqueue added: flow backlog, memory, queue length and
// total backlog. The flow's offset in its array is also its index in backlogs.
skbuff* fq_codel_flow_take(Qdisc* sch, fq_codel_flow_queue* flow)
{
    fq_codel_priv* q = qdisc_priv<fq_codel_priv>(sch);
    if (!flow->head)
        return nullptr;
    skbuff* skb = fq_codel_flow_pop(flow);
    q->backlogs[flow - q->flows] -= qdisc_pkt_len(skb);
    q->memory_usage -= fq_cb(skb)->mem_usage;
    sch->q.qlen--;
    qdisc_qstats_backlog_dec(sch, skb);
    return skb;
}

// Drops a packet that fq_codel_flow_take has already removed from the totals. The ancestors are
// not told here; the counters collect until report_pending_drops passes them on. The length is
// read before the free.
void fq_codel_drop_packet(Qdisc* sch, skbuff* skb)
{
    fq_codel_priv* q = qdisc_priv<fq_codel_priv>(sch);
    q->cstats.drop_len += qdisc_pkt_len(skb);
    kfree_skb(skb);
    qdisc_qstats_drop(sch);
    q->cstats.drop_count++;
}

// True only once the waiting time has stayed at or over target for more than an interval. With 5
// ms and 100 ms, a first late packet at time 0 sets the mark to 100 ms; later packets answer true
// past it, unless one under target cleared it.
bool codel_over_target(Qdisc* sch, skbuff* skb, codel_flow_vars* vars, codel_time now)
{
    fq_codel_priv* q = qdisc_priv<fq_codel_priv>(sch);
    if (!skb) {
        vars->first_above_time = 0;
        return false;
    }
    vars->ldelay = now - fq_cb(skb)->enqueue_time;
    if (qdisc_pkt_len(skb) > q->cstats.maxpacket)
        q->cstats.maxpacket = qdisc_pkt_len(skb);
    // With at most one mtu of bytes left there is no standing queue to shorten, and a drop could
    // only leave the link idle.
    if (codel_time_before(vars->ldelay, q->cparams.target) || sch->qstats.backlog <= q->cparams.mtu) {
        vars->first_above_time = 0;
        return false;
    }
    if (vars->first_above_time == 0) {
        vars->first_above_time = now + q->cparams.interval;
        return false;
    }
    return codel_time_after(now, vars->first_above_time);
}

// CoDel's drop state on a flow whose head packet `skb` is over target (`drop`) or that is in
// its dropping state: leaves or enters that state and drops (or marks) on schedule. Returns
// the packet to send, or null when the flow ran dry. Out of line: a flow under target that
// is not dropping, the usual one, passes by without it.
__noinline skbuff* codel_drop_steps(Qdisc* sch, fq_codel_flow_queue* flow, skbuff* skb, codel_time now, bool drop)
{
    fq_codel_priv* q = qdisc_priv<fq_codel_priv>(sch);
    codel_flow_vars* vars = &flow->cvars;
    if (vars->dropping) {
        if (!drop) {
            vars->dropping = false;
        } else if (codel_time_after_eq(now, vars->drop_next)) {
            // After a late dequeue several drops may be due at once, and each shortens the gap to
            // the next, as rec_inv_sqrt falls with count. The loop ends when the next drop lies
            // ahead, a packet was marked, or the delay is no longer over target.
            while (vars->dropping && codel_time_after_eq(now, vars->drop_next)) {
                vars->count++;
                codel_inv_sqrt_step(vars);
                // A successful mark stands in for the drop, and since this packet is to be sent,
                // the loop stops. Packets that cannot carry the mark are dropped.
                if (q->cparams.ecn && ecn_set_ce(skb)) {
                    q->cstats.ecn_mark++;
                    vars->drop_next = codel_next_drop_time(vars->drop_next, q->cparams.interval, vars->rec_inv_sqrt);
                    break;
                }
                fq_codel_drop_packet(sch, skb);
                skb = fq_codel_flow_take(sch, flow);
                // Also false for null, so a flow that ran dry leaves the dropping state and null
                // is returned.
                if (!codel_over_target(sch, skb, vars, now))
                    vars->dropping = false;
                else
                    vars->drop_next = codel_next_drop_time(vars->drop_next, q->cparams.interval, vars->rec_inv_sqrt);
            }
        }
    } else if (drop) {
        if (q->cparams.ecn && ecn_set_ce(skb)) {
            q->cstats.ecn_mark++;
        } else {
            fq_codel_drop_packet(sch, skb);
            skb = fq_codel_flow_take(sch, flow);
            // The result is not needed; the call refreshes ldelay and first_above_time for the
            // packet now at hand.
            codel_over_target(sch, skb, vars, now);
        }
        vars->dropping = true;
        // delta is what count gained since the last dropping state was entered. If its next drop
        // was due less than 16 intervals ago (1.6 s at 100 ms), the rate resumes near where it
        // was: count 9 with lastcount 1 resumes at 8. Otherwise it starts over at 1, whose inverse
        // square root is stored as the largest 16-bit fraction.
        u32 delta = vars->count - vars->lastcount;
        if (delta > 1 && codel_time_before(now - vars->drop_next, 16 * q->cparams.interval)) {
            vars->count = delta;
            codel_inv_sqrt_step(vars);
        } else {
            vars->count = 1;
            vars->rec_inv_sqrt = 0xffff;
        }
        vars->lastcount = vars->count;
        vars->drop_next = codel_next_drop_time(now, q->cparams.interval, vars->rec_inv_sqrt);
    }
    return skb;
}

// CoDel on one flow: the packet to send, or null when the flow ran dry.
skbuff* codel_dequeue(Qdisc* sch, fq_codel_flow_queue* flow)
{
    fq_codel_priv* q = qdisc_priv<fq_codel_priv>(sch);
    codel_flow_vars* vars = &flow->cvars;
    skbuff* skb = fq_codel_flow_take(sch, flow);
    if (!skb) {
        vars->dropping = false;
        return nullptr;
    }
    codel_time now = codel_get_time();
    bool drop = codel_over_target(sch, skb, vars, now);
    if (vars->dropping || drop)
        skb = codel_drop_steps(sch, flow, skb, now, drop);
    // A separate rule: a packet that waited longer than ce_threshold is marked at once, without an
    // interval to pass first, and is not dropped if it cannot be. ldelay belongs to this packet,
    // as codel_over_target ran on it last.
    if (skb && codel_time_after(vars->ldelay, q->cparams.ce_threshold) && ecn_set_ce(skb))
        q->cstats.ce_mark++;
    return skb;
}

// extra is 1 while a packet already taken out of qlen is still to be returned. If one packet was
// dropped and the last one is being sent, qlen is 0, but the ancestors must see 1 or they would
// take the discipline for empty too early.
void report_pending_drops(Qdisc* sch, fq_codel_priv* q, int extra)
{
    if (!q->cstats.drop_count)
        return;
    sch->q.qlen += extra;
    qdisc_tree_reduce_backlog(sch, int(q->cstats.drop_count), int(q->cstats.drop_len));
    sch->q.qlen -= extra;
    q->cstats.drop_count = 0;
    q->cstats.drop_len = 0;
}

}  // namespace

namespace {

// The round over the flow lists: new flows first, a flow whose deficit is spent goes to the
// back of the old ones with a quantum more, an emptied flow leaves its list.
__noinline skbuff* fq_codel_round(Qdisc* sch, fq_codel_priv* q)
{
    for (;;) {
        list_head* head = &q->new_flows;
        if (list_empty(head)) {
            head = &q->old_flows;
            if (list_empty(head))
                return nullptr;
        }
        fq_codel_flow_queue* flow = list_first_entry(head, &fq_codel_flow_queue::flowchain);
        // Bytes are paid for after sending, so the deficit may go below 0. With a quantum of 1514,
        // a 1500-byte packet leaves 14 and a second one -1486; the next visit adds 1514, leaving
        // 28, and moves the flow behind the old ones.
        if (flow->deficit <= 0) {
            flow->deficit += int(q->quantum);
            list_move_back(&flow->flowchain, &q->old_flows);
            continue;
        }
        skbuff* skb = codel_dequeue(sch, flow);
        if (!skb) {
            report_pending_drops(sch, q, 0);
            // A new flow that ran empty passes through the old list once if others wait there.
            // Were it unlinked at once, a sender of single packets could return as new each time
            // and starve the old flows.
            if (head == &q->new_flows && !list_empty(&q->old_flows))
                list_move_back(&flow->flowchain, &q->old_flows);
            else
                list_unlink_init(&flow->flowchain);
            continue;
        }
        report_pending_drops(sch, q, 1);
        qdisc_bstats_update(sch, skb);
        flow->deficit -= int(qdisc_pkt_len(skb));
        return skb;
    }
}

}  // namespace

skbuff* fq_codel_dequeue(Qdisc* sch)
{
    fq_codel_priv* q = qdisc_priv<fq_codel_priv>(sch);
    // Both lists empty: the usual answer after a bypassed transmission, given without the
    // round's saved registers.
    if (list_empty(&q->new_flows) && list_empty(&q->old_flows))
        return nullptr;
    return fq_codel_round(sch, q);
}

namespace {

void flow_purge(fq_codel_flow_queue* flow)
{
    skbuff* chain = flow->head;
    flow->head = nullptr;
    sch_free_chain(chain, flow->tail);
}

// Every option is a 32-bit unsigned integer.
constexpr nla_policy_entry fq_codel_policy[TCA_FQ_CODEL_MAX + 1] = {
    {},
    nla_policy_of(NLA_KIND_U32), nla_policy_of(NLA_KIND_U32), nla_policy_of(NLA_KIND_U32),
    nla_policy_of(NLA_KIND_U32), nla_policy_of(NLA_KIND_U32), nla_policy_of(NLA_KIND_U32),
    nla_policy_of(NLA_KIND_U32), nla_policy_of(NLA_KIND_U32), nla_policy_of(NLA_KIND_U32),
};

}  // namespace

void fq_codel_reset(Qdisc* sch)
{
    fq_codel_priv* q = qdisc_priv<fq_codel_priv>(sch);
    // Emptying the list heads leaves the flows' own links pointing at old neighbours, so the loop
    // re-initializes each link instead of unlinking it. Deficits need no reset, as
    // fq_codel_enqueue sets them when a flow is listed again.
    list_init(&q->new_flows);
    list_init(&q->old_flows);
    for (unsigned i = 0; i < q->flows_cnt; i++) {
        fq_codel_flow_queue* flow = &q->flows[i];
        flow_purge(flow);
        list_init(&flow->flowchain);
        flow->cvars = {};
    }
    memset(q->backlogs, 0, q->flows_cnt * sizeof(u32));
    sch->q.qlen = 0;
    sch->qstats.backlog = 0;
    q->memory_usage = 0;
}

// Runs from fq_codel_init before the flows exist, and later on the live discipline. Options that
// are absent keep their values.
int fq_codel_change(Qdisc* sch, nla_header* opt, nl_ext_ack* extack)
{
    fq_codel_priv* q = qdisc_priv<fq_codel_priv>(sch);
    if (!opt)
        return -EINVAL;
    nla_header* tb[TCA_FQ_CODEL_MAX + 1];
    int err = nla_parse_nest_liberal(tb, TCA_FQ_CODEL_MAX, opt, fq_codel_policy, extack);
    if (err < 0)
        return err;
    if (tb[TCA_FQ_CODEL_FLOWS]) {
        // The flow count fixes the size of both arrays, so it is accepted only before they are
        // allocated.
        if (q->flows)
            return -EINVAL;
        q->flows_cnt = nla_read_u32(tb[TCA_FQ_CODEL_FLOWS]);
        if (!q->flows_cnt || q->flows_cnt > FQ_CODEL_MAX_FLOWS)
            return -EINVAL;
    }
    if (tb[TCA_FQ_CODEL_QUANTUM] && nla_read_u32(tb[TCA_FQ_CODEL_QUANTUM]) > FQ_CODEL_MAX_QUANTUM) {
        nl_set_err_msg(extack, "Invalid quantum");
        return -EINVAL;
    }

    // Holding the tree lock keeps enqueue and dequeue from running with half of the new settings.
    spinlock* tree = sch_tree_lock(sch);
    if (tb[TCA_FQ_CODEL_TARGET])
        q->cparams.target = us_to_codel_time(nla_read_u32(tb[TCA_FQ_CODEL_TARGET]));
    if (tb[TCA_FQ_CODEL_CE_THRESHOLD])
        q->cparams.ce_threshold = us_to_codel_time(nla_read_u32(tb[TCA_FQ_CODEL_CE_THRESHOLD]));
    if (tb[TCA_FQ_CODEL_INTERVAL])
        q->cparams.interval = us_to_codel_time(nla_read_u32(tb[TCA_FQ_CODEL_INTERVAL]));
    if (tb[TCA_FQ_CODEL_LIMIT])
        sch->limit = nla_read_u32(tb[TCA_FQ_CODEL_LIMIT]);
    if (tb[TCA_FQ_CODEL_ECN])
        q->cparams.ecn = nla_read_u32(tb[TCA_FQ_CODEL_ECN]) != 0;
    if (tb[TCA_FQ_CODEL_QUANTUM])
        q->quantum = max(FQ_CODEL_MIN_QUANTUM, nla_read_u32(tb[TCA_FQ_CODEL_QUANTUM]));
    if (tb[TCA_FQ_CODEL_DROP_BATCH_SIZE])
        q->drop_batch_size = max(1u, nla_read_u32(tb[TCA_FQ_CODEL_DROP_BATCH_SIZE]));
    if (tb[TCA_FQ_CODEL_MEMORY_LIMIT])
        q->memory_limit = min(FQ_CODEL_MAX_MEMORY, nla_read_u32(tb[TCA_FQ_CODEL_MEMORY_LIMIT]));

    // Sheds packets in normal service order until the new limits hold. They join the pending
    // counters, which the next fq_codel_dequeue may itself report and clear; the call after the
    // loop passes on only the remainder, so each drop is reported once.
    while (sch->q.qlen > sch->limit || q->memory_usage > q->memory_limit) {
        skbuff* skb = fq_codel_dequeue(sch);
        if (!skb)
            break;
        q->cstats.drop_len += qdisc_pkt_len(skb);
        sch_free_chain(skb, skb);
        q->cstats.drop_count++;
    }
    qdisc_tree_reduce_backlog(sch, int(q->cstats.drop_count), int(q->cstats.drop_len));
    q->cstats.drop_count = 0;
    q->cstats.drop_len = 0;
    sch_tree_unlock(tree);
    return 0;
}

// Queued packets are not freed here, and their chains are lost with the arrays, so fq_codel_reset
// has to come first.
void fq_codel_destroy(Qdisc* sch)
{
    fq_codel_priv* q = qdisc_priv<fq_codel_priv>(sch);
    tcf_block_put(q->block);
    q->block = nullptr;
    kvfree(q->backlogs);
    kvfree(q->flows);
    q->backlogs = nullptr;
    q->flows = nullptr;
}

// Defaults come first, then the options override them, and only then are the arrays allocated,
// because their size may be among the options. The defaults are 10240 packets, 1024 flows, 4 MiB
// of memory, a quantum of one mtu, a 5 ms target and a 100 ms interval.
int fq_codel_init(Qdisc* sch, nla_header* opt, nl_ext_ack* extack)
{
    fq_codel_priv* q = qdisc_priv<fq_codel_priv>(sch);
    net_device* dev = qdisc_dev(sch);
    u32 mtu = dev ? psched_mtu(dev) : 0;
    sch->limit = 10 * 1024;
    q->flows_cnt = 1024;
    q->memory_limit = 4u << 20;
    q->drop_batch_size = 64;
    q->quantum = mtu;
    list_init(&q->new_flows);
    list_init(&q->old_flows);
    q->cparams = {.target = us_to_codel_time(5000),
                  .ce_threshold = CODEL_DISABLED_THRESHOLD,
                  .interval = us_to_codel_time(100000),
                  .mtu = mtu,
                  .ecn = true};
    q->cstats = {};

    int err = 0;
    if (opt) {
        err = fq_codel_change(sch, opt, extack);
        if (err)
            goto fail;
    }
    err = tcf_block_get(&q->block, &q->filter_list, sch, extack);
    if (err)
        goto fail;
    if (!q->flows) {
        size_t n = q->flows_cnt;
        if (n > 0xffffffffu / sizeof(fq_codel_flow_queue)) {
            err = -ENOMEM;
            goto fail;
        }
        q->flows = static_cast<fq_codel_flow_queue*>(kvzalloc(n * sizeof(fq_codel_flow_queue), GFP_KERNEL));
        if (!q->flows) {
            err = -ENOMEM;
            goto fail;
        }
        q->backlogs = static_cast<u32*>(kvzalloc(n * sizeof(u32), GFP_KERNEL));
        if (!q->backlogs) {
            // Both arrays exist or neither does, since code that works on flows also indexes
            // backlogs.
            kvfree(q->flows);
            q->flows = nullptr;
            err = -ENOMEM;
            goto fail;
        }
        // Zeroed memory is not an empty list: an empty link points to itself, and fq_codel_enqueue
        // relies on list_empty to see that a flow is on no list.
        for (size_t i = 0; i < n; i++)
            list_init(&q->flows[i].flowchain);
    }
    // With a limit of 0 no packet may be queued, so the bypass around the queue has to be off too.
    if (sch->limit)
        sch->flags |= QDISC_F_CAN_BYPASS;
    else
        sch->flags &= ~QDISC_F_CAN_BYPASS;
    return 0;
fail:
    // Reset, the class walk and the flow statistics are bounded by flows_cnt, so 0 keeps them away
    // from arrays that were not allocated.
    q->flows_cnt = 0;
    return err;
}

namespace {

int fq_codel_dump(Qdisc* sch, skbuff* skb)
{
    fq_codel_priv* q = qdisc_priv<fq_codel_priv>(sch);
    nla_header* opts = nla_nest_open_unmarked(skb, TCA_OPTIONS);
    if (!opts)
        return -1;
    if (nla_put_word(skb, TCA_FQ_CODEL_TARGET, codel_time_to_us(q->cparams.target)) ||
        nla_put_word(skb, TCA_FQ_CODEL_LIMIT, sch->limit) ||
        nla_put_word(skb, TCA_FQ_CODEL_INTERVAL, codel_time_to_us(q->cparams.interval)) ||
        nla_put_word(skb, TCA_FQ_CODEL_ECN, q->cparams.ecn ? 1 : 0) ||
        nla_put_word(skb, TCA_FQ_CODEL_QUANTUM, q->quantum) ||
        nla_put_word(skb, TCA_FQ_CODEL_DROP_BATCH_SIZE, q->drop_batch_size) ||
        nla_put_word(skb, TCA_FQ_CODEL_MEMORY_LIMIT, q->memory_limit) ||
        nla_put_word(skb, TCA_FQ_CODEL_FLOWS, q->flows_cnt))
        return -1;
    // The threshold is left out while disabled, since a converted value would read as a real
    // setting.
    if (q->cparams.ce_threshold != CODEL_DISABLED_THRESHOLD &&
        nla_put_word(skb, TCA_FQ_CODEL_CE_THRESHOLD, codel_time_to_us(q->cparams.ce_threshold)))
        return -1;
    return nla_nest_close(skb, opts);
}

int fq_codel_dump_stats(Qdisc* sch, gnet_dump* d)
{
    fq_codel_app_stats st;
    fq_codel_qdisc_stats(sch, &st);
    return gnet_stats_copy_app(d, &st, sizeof(st));
}

// 0 means no such class to tc_class_control, so flows cannot be addressed by id; they are listed
// through the walk.
unsigned long fq_codel_find(Qdisc*, u32) { return 0; }
// The discipline's block takes filters; its flows take none.
tcf_block* fq_codel_tcf_block(Qdisc* sch, unsigned long cl, nl_ext_ack*)
{
    return cl ? nullptr : qdisc_priv<fq_codel_priv>(sch)->block;
}
Qdisc* fq_codel_leaf(Qdisc*, unsigned long) { return nullptr; }
unsigned long fq_codel_bind(Qdisc*, unsigned long, u32) { return 0; }
void fq_codel_unbind(Qdisc*, unsigned long) {}

int fq_codel_class_dump(Qdisc*, unsigned long cl, skbuff*, tcmsg* tcm)
{
    // tc_class_fill has put the discipline's handle here; class 5 of 8001:0 becomes 8001:5.
    tcm->tcm_handle |= tc_h_min(u32(cl));
    return 0;
}

int fq_codel_class_dump_stats(Qdisc* sch, unsigned long cl, gnet_dump* d)
{
    gnet_stats_queue qs;
    fq_codel_app_stats xstats;
    fq_codel_flow_stats(sch, cl, &qs, &xstats);
    if (gnet_stats_copy_queue(d, nullptr, &qs, qs.qlen) < 0)
        return -1;
    if (xstats.type != FQ_CODEL_APP_STATS_CLASS)
        return 0;
    return gnet_stats_copy_app(d, &xstats, sizeof(xstats));
}

void fq_codel_class_walk(Qdisc* sch, qdisc_walker* arg)
{
    fq_codel_priv* q = qdisc_priv<fq_codel_priv>(sch);
    if (arg->stop)
        return;
    for (unsigned i = 0; i < q->flows_cnt; i++) {
        // Idle flows are passed over but still counted, so count equals the flow index and a dump
        // can resume by skipping to it, even if flows came or went in between.
        if (list_empty(&q->flows[i].flowchain) || arg->count < arg->skip) {
            arg->count++;
            continue;
        }
        if (arg->fn(sch, i + 1, arg) < 0) {
            // count stays at this flow, which did not fit, so the next dump call begins with it.
            arg->stop = 1;
            break;
        }
        arg->count++;
    }
}

const Qdisc_class_ops fq_codel_class_ops = {
    .leaf = fq_codel_leaf,
    .find = fq_codel_find,
    .walk = fq_codel_class_walk,
    .tcf_block = fq_codel_tcf_block,
    .bind_tcf = fq_codel_bind,
    .unbind_tcf = fq_codel_unbind,
    .dump = fq_codel_class_dump,
    .dump_stats = fq_codel_class_dump_stats,
};

}  // namespace

void fq_codel_flow_stats(Qdisc* sch, unsigned long cl, gnet_stats_queue* qs, fq_codel_app_stats* xstats)
{
    fq_codel_priv* q = qdisc_priv<fq_codel_priv>(sch);
    *qs = {};
    *xstats = {};
    // Class 0 wraps to 0xffffffff and is caught by the range check, along with numbers that are
    // too high.
    u32 idx = u32(cl) - 1;
    if (idx >= q->flows_cnt)
        return;
    const fq_codel_flow_queue* flow = &q->flows[idx];
    xstats->type = FQ_CODEL_APP_STATS_CLASS;
    xstats->class_stats.deficit = flow->deficit;
    xstats->class_stats.ldelay = codel_time_to_us(flow->cvars.ldelay);
    xstats->class_stats.count = flow->cvars.count;
    xstats->class_stats.lastcount = flow->cvars.lastcount;
    xstats->class_stats.dropping = flow->cvars.dropping;
    if (flow->cvars.dropping) {
        // The signed difference tells a drop still ahead (positive) from one overdue (negative).
        // The sign is taken off for the conversion and put back afterwards.
        codel_tdiff_t delta = codel_tdiff_t(flow->cvars.drop_next - codel_get_time());
        xstats->class_stats.drop_next = delta < 0 ? -s32(codel_time_to_us(codel_time(-delta)))
                                                  : s32(codel_time_to_us(codel_time(delta)));
    }
    // The chain is walked under the tree lock, since a dequeue meanwhile could free the packet
    // being looked at.
    spinlock* tree = sch_tree_lock(sch);
    for (const skbuff* skb = flow->head; skb; skb = skb->next)
        qs->qlen++;
    sch_tree_unlock(tree);
    qs->backlog = q->backlogs[idx];
}

void fq_codel_qdisc_stats(Qdisc* sch, fq_codel_app_stats* st)
{
    fq_codel_priv* q = qdisc_priv<fq_codel_priv>(sch);
    *st = {};
    st->type = FQ_CODEL_APP_STATS_QDISC;
    st->qdisc_stats.maxpacket = q->cstats.maxpacket;
    st->qdisc_stats.drop_overlimit = q->drop_overlimit;
    st->qdisc_stats.ecn_mark = q->cstats.ecn_mark;
    st->qdisc_stats.new_flow_count = q->new_flow_count;
    st->qdisc_stats.ce_mark = q->cstats.ce_mark;
    st->qdisc_stats.memory_usage = q->memory_usage;
    st->qdisc_stats.drop_overmemory = q->drop_overmemory;
    // The list lengths are counted link by link, so the lock must keep flows from moving between
    // the lists meanwhile.
    spinlock* tree = sch_tree_lock(sch);
    for (list_head* p = q->new_flows.next; p != &q->new_flows; p = p->next)
        st->qdisc_stats.new_flows_len++;
    for (list_head* p = q->old_flows.next; p != &q->old_flows; p = p->next)
        st->qdisc_stats.old_flows_len++;
    sch_tree_unlock(tree);
}

// Peek goes through the dequeue path, because which packet comes next is known only after CoDel
// has had its chance to drop.
Qdisc_ops fq_codel_qdisc_ops = {
    .cl_ops = &fq_codel_class_ops,
    .id = "fq_codel",
    .priv_size = sizeof(fq_codel_priv),
    .enqueue = fq_codel_enqueue,
    .dequeue = fq_codel_dequeue,
    .peek = qdisc_peek_dequeued,
    .init = fq_codel_init,
    .reset = fq_codel_reset,
    .destroy = fq_codel_destroy,
    .change = fq_codel_change,
    .dump = fq_codel_dump,
    .dump_stats = fq_codel_dump_stats,
};

// ---- ECN marking ----

bool ecn_set_ce(skbuff* skb)
{
    u16 proto = be16_to_cpu(skb->hdr.proto);
    if (proto == 0x8100 || proto == 0x88a8) {
        int mac_len = skb->link_hdr_len;
        if (mac_len > 0 && mac_len < 4) {
            WARN_ON_ONCE(1);
            return false;
        }
        // Each tag header is the tag's control word and the type it encloses.
        int at = mac_len ? mac_len - 4 : 14;
        int depth = 0;
        do {
            // Bytes 2 and 3 hold the enclosed type in network order. At most 7 tags are read; a
            // packet still tagged after that is left unmarked.
            u8 tag[4];
            if (skb_copy_bits(skb, at, tag, 4))
                return false;
            proto = u16(tag[2] << 8 | tag[3]);
            at += 4;
        } while ((proto == 0x8100 || proto == 0x88a8) && ++depth < 7);
        if (proto == 0x8100 || proto == 0x88a8)
            return false;
    }
    u8* nh = skb_network_header(skb);
    if (proto == 0x0800) {
        if (nh < skb->data || nh + 20 > skb->tail)
            return false;
        u8 tos = nh[1];
        // Adding 1 sorts the cases: Not-ECT (0) gives 1, ECT(1) (1) gives 2, ECT(0) (2) gives 3
        // and CE (3) gives 0, so the bit tested next is set just for the two that can be marked.
        u32 ecn = (tos + 1u) & 3;
        if (!(ecn & 2))
            return ecn == 0;  // already CE counts as marked; Not-ECT is left alone
        // Adjusts the header checksum by the change alone. ECT(0) to CE raises the header word by
        // 1, so the checksum must fall by 1, and 0xfffb + 3 = 0xfffe is -1 in ones' complement:
        // 0x1234 becomes 0x11232, folded to 0x1233. ECT(1) rises by 2 and adds 0xfffd.
        u32 check = get_unaligned_be16(nh + 10);
        check += 0xfffb + ecn;
        check = (check & 0xffff) + (check >> 16);
        put_unaligned_be16(u16(check), nh + 10);
        nh[1] = u8(tos | 3);
        return true;
    }
    if (proto == 0x86dd) {
        if (nh < skb->data || nh + 40 > skb->tail)
            return false;
        // In the first 32-bit word the ECN field is bits 20 and 21, the low end of the traffic
        // class. A packet already CE is rewritten unchanged and counts as marked.
        u32 from = get_unaligned_be32(nh);
        if (((from >> 20) & 3) == 0)
            return false;
        u32 to = from | (3u << 20);
        put_unaligned_be32(to, nh);
        // IPv6 has no header checksum to absorb the change, so a sum over the whole packet has to
        // be corrected: the old word is subtracted by adding its complement, then the new one is
        // added.
        if (skb->hdr.ip_summed == CSUM_COMPLETE)
            skb->hdr.csum = csum_add(csum_add(skb->hdr.csum, ~cpu_to_be32(from)), cpu_to_be32(to));
        return true;
    }
    return false;
}

}  // namespace varnu
