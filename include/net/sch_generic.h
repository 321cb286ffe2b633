// Queueing disciplines: the instance record, its operations tables, and what the transmit path
// calls to enqueue a packet and run a discipline.
//
// A discipline is reached from a transmit queue (its active `qdisc`; the configured one waits in
// `qdisc_saved` while the device is down). Enqueue, dequeue, peek and reset run under the
// discipline's root lock (`qdisc_lock`) with bottom halves disabled; the running counter makes
// sure one CPU at a time runs it. Packets dropped under the lock go on a to-free list that the
// caller frees after releasing it.
#pragma once

#include <varnu/atomic.h>
#include <uapi/varnu/pkt_sched.h>
#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/rcupdate.h>
#include <varnu/refcount.h>
#include <varnu/seqlock.h>
#include <varnu/skbuff.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct net_device;
struct netdev_tx_queue;
struct module;
struct nl_ext_ack;
struct nla_header;
struct gnet_dump;
struct tcf_block;  // classifier blocks
struct tcf_proto;
struct qdisc_size_table;
struct net_rate_estimator;
struct Qdisc;

// Enqueue return codes; the plain code is the low four bits.
constexpr int XMIT_SUCCESS = 0x00;
constexpr int XMIT_DROP = 0x01;
constexpr int XMIT_CN = 0x02;
constexpr int XMIT_MASK = 0x0f;
constexpr int XMIT_STOLEN = 0x10000;  // a classifier consumed the packet
constexpr int XMIT_BYPASS = 0x20000;  // dropped without counting a drop
// Driver transmit codes at or above this are not completions.
constexpr int DRV_TX_BUSY = 0x10;

// Handles: major in the upper 16 bits, minor in the lower.
constexpr u32 TC_HANDLE_ROOT = 0xffffffffu;
constexpr u32 TC_HANDLE_INGRESS = 0xfffffff1u;
constexpr u32 TC_H_MAJ_MASK = 0xffff0000u;
constexpr u32 TC_H_MIN_MASK = 0x0000ffffu;
constexpr u32 tc_h_maj(u32 h) { return h & TC_H_MAJ_MASK; }
constexpr u32 tc_h_min(u32 h) { return h & TC_H_MIN_MASK; }
constexpr u32 tc_h_make(u32 maj, u32 min) { return (maj & TC_H_MAJ_MASK) | (min & TC_H_MIN_MASK); }

// The header of traffic-control messages, after the netlink header.
using tcmsg = ::tcmsg;
static_assert(sizeof(tcmsg) == 20);

// Qdisc flags.
constexpr u32 QDISC_F_BUILTIN = 0x1;
constexpr u32 QDISC_F_INGRESS = 0x2;
constexpr u32 QDISC_F_CAN_BYPASS = 0x4;
constexpr u32 QDISC_F_MQ_ROOT = 0x8;
constexpr u32 QDISC_F_ONE_TXQ = 0x10;
constexpr u32 QDISC_F_PERCPU_STATS = 0x20;
constexpr u32 QDISC_F_NO_PARENT = 0x40;
constexpr u32 QDISC_F_INVISIBLE = 0x80;
constexpr u32 QDISC_F_NOLOCK = 0x100;
constexpr u32 QDISC_F_OFFLOADED = 0x200;
constexpr u32 QDISC_F_WARNED_NONWC = 0x10000;

// Qdisc state bits.
constexpr unsigned QDISC_STATE_SCHED = 0;
constexpr unsigned QDISC_STATE_DEACTIVATED = 1;
constexpr unsigned QDISC_STATE_MISSED = 2;

// Basic counters: bytes then packets with no gap between them.
struct __attribute__((packed, aligned(4))) gnet_stats_basic_packed {
    u64 bytes;
    u32 packets;
};
static_assert(sizeof(gnet_stats_basic_packed) == 12);

struct gnet_stats_basic_cpu {
    gnet_stats_basic_packed bstats;
    seqcount_t syncp;
};

struct gnet_stats_queue {
    u32 qlen;
    u32 backlog;
    u32 drops;
    u32 requeues;
    u32 overlimits;
};
static_assert(sizeof(gnet_stats_queue) == 20);

// A circular list through the packets' own next/prev links; the head doubles as end marker.
struct qdisc_packet_list {
    skbuff* next;
    skbuff* prev;
    u32 qlen;
};

// A singly linked queue through the packets' next links; `qlen` is the instance's packet count.
struct qdisc_packet_queue {
    skbuff* head;
    skbuff* tail;
    u32 qlen;
    spinlock lock;  // the root lock
};

struct qdisc_walker {
    int stop;
    int skip;
    int count;
    int (*fn)(Qdisc* q, unsigned long cl, qdisc_walker* w);
};

struct Qdisc_class_ops {
    unsigned flags;
    netdev_tx_queue* (*select_queue)(Qdisc* q, tcmsg* t);
    int (*graft)(Qdisc* q, unsigned long cl, Qdisc* n, Qdisc** old, nl_ext_ack* extack);
    Qdisc* (*leaf)(Qdisc* q, unsigned long cl);
    void (*qlen_notify)(Qdisc* q, unsigned long cl);
    unsigned long (*find)(Qdisc* q, u32 classid);
    int (*change)(Qdisc* q, u32 classid, u32 parentid, nla_header** tca, unsigned long* cl, nl_ext_ack* extack);
    int (*del)(Qdisc* q, unsigned long cl);
    void (*walk)(Qdisc* q, qdisc_walker* w);
    varnu::tcf_block* (*tcf_block)(Qdisc* q, unsigned long cl, nl_ext_ack* extack);
    unsigned long (*bind_tcf)(Qdisc* q, unsigned long parent, u32 classid);
    void (*unbind_tcf)(Qdisc* q, unsigned long cl);
    int (*dump)(Qdisc* q, unsigned long cl, skbuff* msg, tcmsg* t);
    int (*dump_stats)(Qdisc* q, unsigned long cl, gnet_dump* d);
};

struct Qdisc_ops {
    Qdisc_ops* next;
    const Qdisc_class_ops* cl_ops;
    char id[16];
    int priv_size;
    u32 static_flags;
    int (*enqueue)(skbuff* skb, Qdisc* q, skbuff** to_free);
    skbuff* (*dequeue)(Qdisc* q);
    skbuff* (*peek)(Qdisc* q);
    int (*init)(Qdisc* q, nla_header* opt, nl_ext_ack* extack);
    void (*reset)(Qdisc* q);
    void (*destroy)(Qdisc* q);
    int (*change)(Qdisc* q, nla_header* opt, nl_ext_ack* extack);
    void (*attach)(Qdisc* q);
    int (*change_tx_queue_len)(Qdisc* q, unsigned int len);
    void (*change_real_num_tx)(Qdisc* q, unsigned int count);
    int (*dump)(Qdisc* q, skbuff* msg);
    int (*dump_stats)(Qdisc* q, gnet_dump* d);
    void (*ingress_block_set)(Qdisc* q, u32 index);
    void (*egress_block_set)(Qdisc* q, u32 index);
    u32 (*ingress_block_get)(Qdisc* q);
    u32 (*egress_block_get)(Qdisc* q);
    module* owner;
};

struct Qdisc {
    int (*enqueue)(skbuff* skb, Qdisc* q, skbuff** to_free);
    skbuff* (*dequeue)(Qdisc* q);
    u32 flags;
    u32 limit;
    const Qdisc_ops* ops;
    qdisc_size_table* stab;  // RCU-published
    hlist_link hash;
    u32 handle;
    u32 parent;
    netdev_tx_queue* dev_queue;
    net_rate_estimator* rate_est;  // RCU-published
    gnet_stats_basic_cpu* cpu_bstats;
    gnet_stats_queue* cpu_qstats;
    int padded;
    refcount_t refcnt;

    alignas(64) qdisc_packet_list gso_skb;  // the requeue list
    qdisc_packet_queue q;
    gnet_stats_basic_packed bstats;
    u32 running;  // odd while a CPU runs the discipline
    gnet_stats_queue qstats;
    unsigned long state;
    Qdisc* next_sched;
    qdisc_packet_list skb_bad_txq;  // the parked list
    spinlock busylock;
    spinlock seqlock;
    bool empty;
    rcu_head rcu;
};

// The private area follows the record at its size rounded up to 64 bytes.
constexpr unsigned QDISC_ALIGNTO = 64;
constexpr size_t qdisc_record_size() { return (sizeof(Qdisc) + QDISC_ALIGNTO - 1) & ~size_t(QDISC_ALIGNTO - 1); }
template <typename T = void>
inline T* qdisc_priv(Qdisc* q)
{
    return reinterpret_cast<T*>(reinterpret_cast<char*>(q) + qdisc_record_size());
}

// The queueing layer's use of a packet's control block: the queueing length first, then from
// byte 8 an area private to the discipline that holds the packet.
struct qdisc_skb_cb {
    u32 pkt_len;
    u32 reserved;
    u8 data[40];
};
static_assert(sizeof(qdisc_skb_cb) <= sizeof(skbuff::control));
inline qdisc_skb_cb* qdisc_cb(skbuff* skb) { return reinterpret_cast<qdisc_skb_cb*>(skb->control); }
inline const qdisc_skb_cb* qdisc_cb(const skbuff* skb) { return reinterpret_cast<const qdisc_skb_cb*>(skb->control); }
inline u32 qdisc_pkt_len(const skbuff* skb) { return qdisc_cb(skb)->pkt_len; }
template <typename T>
inline T* qdisc_skb_priv(skbuff* skb)
{
    static_assert(sizeof(T) <= sizeof(qdisc_skb_cb::data));
    return reinterpret_cast<T*>(qdisc_cb(skb)->data);
}

inline spinlock* qdisc_lock(Qdisc* q) { return &q->q.lock; }
inline u32 qdisc_qlen(const Qdisc* q) { return q->q.qlen; }
// The packet count including the per-CPU counts of a lockless discipline.
u32 qdisc_qlen_sum(const Qdisc* q);
inline bool qdisc_is_percpu_stats(const Qdisc* q) { return q->flags & QDISC_F_PERCPU_STATS; }
inline bool qdisc_is_running(const Qdisc* q)
{
    if (q->flags & QDISC_F_NOLOCK)
        return spin_is_locked(&q->seqlock);
    return READ_ONCE(q->running) & 1;
}
inline bool qdisc_is_empty(const Qdisc* q)
{
    if (q->flags & QDISC_F_NOLOCK)
        return READ_ONCE(q->empty);
    return !READ_ONCE(q->q.qlen);
}
// The device of the discipline's transmit queue (null for the built-in noop instance).
net_device* qdisc_dev(const Qdisc* q);
// The root lock of the device's root discipline (the tree lock of configuration).
spinlock* qdisc_root_sleeping_lock(const Qdisc* q);

// Counter updates of the packet path.
inline void qdisc_bstats_update(Qdisc* q, const skbuff* skb)
{
    u32 segs = skb_is_gso(skb) ? skb_shinfo(skb)->gso_segs : 1;
    q->bstats.bytes += qdisc_pkt_len(skb);
    q->bstats.packets += segs;
}
inline void qdisc_qstats_backlog_inc(Qdisc* q, const skbuff* skb) { q->qstats.backlog += qdisc_pkt_len(skb); }
inline void qdisc_qstats_backlog_dec(Qdisc* q, const skbuff* skb) { q->qstats.backlog -= qdisc_pkt_len(skb); }
inline void qdisc_qstats_drop(Qdisc* q) { q->qstats.drops++; }
inline void qdisc_qstats_overlimit(Qdisc* q) { q->qstats.overlimits++; }

// Puts a dropped packet on the caller's to-free list.
inline void __qdisc_drop(skbuff* skb, skbuff** to_free)
{
    skb->next = *to_free;
    *to_free = skb;
}
inline int qdisc_drop(skbuff* skb, Qdisc* q, skbuff** to_free)
{
    __qdisc_drop(skb, to_free);
    qdisc_qstats_drop(q);
    return XMIT_DROP;
}

// The discipline's own packet queue (the fifo family's store).
void qdisc_enqueue_tail_packet(skbuff* skb, Qdisc* q);
skbuff* qdisc_dequeue_head_packet(Qdisc* q);
// The head leaves the queue without being counted as sent (a drop from the head).
skbuff* qdisc_unlink_head_packet(Qdisc* q);
skbuff* qdisc_peek_head_packet(Qdisc* q);
void qdisc_reset_packet_queue(Qdisc* q);
// Peek for disciplines whose dequeue does the work: the packet waits at the requeue list's head.
skbuff* qdisc_peek_dequeued(Qdisc* q);

// Running, operationally up (or unknown), and some transmit queue has a real discipline: a
// device that can carry traffic now.
[[nodiscard]] bool netdev_link_usable(const net_device* dev);

// Built-in disciplines.
extern Qdisc noop_qdisc;
extern Qdisc_ops noop_qdisc_ops;
extern Qdisc_ops noqueue_qdisc_ops;
extern Qdisc_ops pfifo_qdisc_ops;
extern Qdisc_ops bfifo_qdisc_ops;
extern Qdisc_ops pfifo_head_drop_qdisc_ops;
extern Qdisc_ops mq_qdisc_ops;
extern Qdisc_ops blackhole_qdisc_ops;
extern Qdisc_ops fq_codel_qdisc_ops;
// What a multi-queue root creates for each real queue; fq_codel until set by name.
extern Qdisc_ops* default_qdisc_ops;

// Instances.
[[nodiscard]] Qdisc* qdisc_alloc_instance(netdev_tx_queue* dev_queue, const Qdisc_ops* ops, nl_ext_ack* extack);
[[nodiscard]] Qdisc* qdisc_create_dflt(netdev_tx_queue* dev_queue, const Qdisc_ops* ops, u32 parentid,
                                       nl_ext_ack* extack);
// Gives back an instance that never ran (creation failed after allocation): its memory only.
void qdisc_free_instance(Qdisc* q);
void qdisc_put(Qdisc* q);
void qdisc_put_unlocked(Qdisc* q);
inline void qdisc_refcount_inc(Qdisc* q)
{
    if (!(q->flags & QDISC_F_BUILTIN))
        refcount_inc(&q->refcnt);
}
void qdisc_reset(Qdisc* q);

// The transmit run.
bool qdisc_run_begin(Qdisc* q);
void qdisc_run_end(Qdisc* q);
void qdisc_run_packets(Qdisc* q);
[[nodiscard]] bool qdisc_direct_xmit(skbuff* skb, Qdisc* q, net_device* dev, netdev_tx_queue* txq, spinlock* root_lock,
                                     bool validate);
// A run from the transmit softirq: under the root lock unless the discipline is lockless.
inline void qdisc_run(Qdisc* q)
{
    spinlock* root_lock = (q->flags & QDISC_F_NOLOCK) ? nullptr : qdisc_lock(q);
    if (root_lock)
        spin_lock(root_lock);
    if (qdisc_run_begin(q)) {
        qdisc_run_packets(q);
        qdisc_run_end(q);
    }
    if (root_lock)
        spin_unlock(root_lock);
}

// What the device's queue-transmit step does with a packet for a queue whose discipline has
// an enqueue: enqueue and run the discipline, or send the packet straight to the driver when
// the discipline is empty, idle and allows bypassing. A deactivated discipline drops. Called
// with bottom halves disabled; the result is an enqueue return code (XMIT_MASK applied, with
// the classifier bits folded to success).
[[nodiscard]] int qdisc_xmit_skb(skbuff* skb, Qdisc* q, net_device* dev, netdev_tx_queue* txq);

// Filter-list publication to the lockless fast path.
struct mini_qdisc {
    tcf_proto* filter_list;
    gnet_stats_basic_cpu* cpu_bstats;
    gnet_stats_queue* cpu_qstats;
    rcu_head rcu;
};
struct mini_qdisc_pair {
    mini_qdisc miniq1;
    mini_qdisc miniq2;
    mini_qdisc** p_miniq;
};
void mini_qdisc_pair_init(mini_qdisc_pair* pair, Qdisc* q, mini_qdisc** p_miniq);
void mini_qdisc_pair_swap(mini_qdisc_pair* pair, tcf_proto* tp_head);
void tcf_head_change_default(tcf_proto* tp_head, void* priv);

// Reports packets and bytes a discipline gave up outside an enqueue result to its ancestors.
void qdisc_tree_reduce_backlog(Qdisc* q, int n, int len);

// Attachment to devices.
void netdev_init_qdiscs(net_device* dev);
void netdev_release_qdiscs(net_device* dev);
void dev_activate(net_device* dev);
void dev_deactivate(net_device* dev);
void dev_deactivate_list(list_head* head);  // devices linked through their close_link
Qdisc* dev_graft_qdisc(netdev_tx_queue* dev_queue, Qdisc* qdisc);
void netdev_reset_queue_qdisc(netdev_tx_queue* dev_queue);
int netdev_qdisc_tx_queue_len_changed(net_device* dev);
void netdev_qdisc_real_num_tx_changed(net_device* dev, unsigned int new_real_tx);
void __netdev_watchdog_up(net_device* dev);
void netif_carrier_on(net_device* dev);
void netif_carrier_off(net_device* dev);
unsigned long dev_trans_start(net_device* dev);

}  // namespace varnu
