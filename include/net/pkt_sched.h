// The discipline core's services to disciplines and to the device layer: size tables, the
// discipline watchdog timer, the class hash, offload helpers, fifo helpers and the default
// discipline by name.
#pragma once

#include <net/sch_generic.h>
#include <net/netlink.h>
#include <uapi/varnu/pkt_sched.h>
#include <varnu/hrtimer.h>

namespace varnu {

struct net_namespace;
struct nl_callback;

// ---- size tables ----
// A size table's parameters (tc_sizespec) are the record requests carry.
static_assert(sizeof(tc_sizespec) == 24);

struct qdisc_size_table {
    rcu_head rcu;
    list_head list;
    tc_sizespec szopts;
    int refcnt;
    u16 data[];
};

// Builds or shares a size table from entries already parsed out of a request.
[[nodiscard]] qdisc_size_table* qdisc_size_table_get_parsed(const tc_sizespec* s, const u16* data, u32 data_len,
                                                           nl_ext_ack* extack);
void qdisc_put_stab(qdisc_size_table* tab);
void __qdisc_calculate_pkt_len(skbuff* skb, const qdisc_size_table* stab);

// ---- rate tables ----
struct tc_ratespec {
    u8 cell_log;
    u8 linklayer;
    u16 overhead;
    s16 cell_align;
    u16 mpu;
    u32 rate;
};
static_assert(sizeof(tc_ratespec) == 12);
constexpr u8 TC_LINKLAYER_UNAWARE = 0;
constexpr u8 TC_LINKLAYER_ETHERNET = 1;
constexpr u8 TC_LINKLAYER_ATM = 2;
constexpr u8 TC_LINKLAYER_MASK = 0x0f;

struct qdisc_rate_table {
    tc_ratespec rate;
    u32 data[256];
    qdisc_rate_table* next;
    int refcnt;
};
// The table payload is exactly 1024 bytes; `rtab_len` is what the request carried.
[[nodiscard]] qdisc_rate_table* qdisc_get_rtab(tc_ratespec* r, const void* rtab, u32 rtab_len,
                                               nl_ext_ack* extack);
void qdisc_put_rtab(qdisc_rate_table* tab);

struct psched_ratecfg {
    u64 rate_bytes_ps;
    u32 mult;
    u16 overhead;
    u16 mpu;
    u8 linklayer;
    u8 shift;
};
void psched_ratecfg_precompute(psched_ratecfg* r, const tc_ratespec* conf, u64 rate64);
inline u64 psched_l2t_ns(const psched_ratecfg* r, unsigned int len) { return (u64(len) * r->mult) >> r->shift; }

// ---- discipline watchdog timers ----
struct qdisc_watchdog {
    u64 last_expires;
    hrtimer timer;
    Qdisc* qdisc;
};
void qdisc_watchdog_init_clockid(qdisc_watchdog* wd, Qdisc* q, int clockid);
void qdisc_watchdog_init(qdisc_watchdog* wd, Qdisc* q);
void qdisc_watchdog_schedule_ns(qdisc_watchdog* wd, u64 expires);
void qdisc_watchdog_cancel(qdisc_watchdog* wd);

// ---- class hash ----
struct qdisc_class_common {
    u32 classid;
    hlist_link hnode;
};
struct qdisc_class_hash {
    hlist_head* hash;
    u32 hashsize;
    u32 hashmask;
    u32 hashelems;
};
constexpr u32 qdisc_class_hash_fn(u32 id, u32 mask)
{
    u32 y = id ^ (id >> 8);
    return (y ^ (y >> 4)) & mask;
}
[[nodiscard]] int qdisc_class_hash_init(qdisc_class_hash* clhash);
void qdisc_class_hash_insert(qdisc_class_hash* clhash, qdisc_class_common* cl);
void qdisc_class_hash_remove(qdisc_class_hash* clhash, qdisc_class_common* cl);
void qdisc_class_hash_grow(Qdisc* q, qdisc_class_hash* clhash);
void qdisc_class_hash_destroy(qdisc_class_hash* clhash);
qdisc_class_common* qdisc_class_find(const qdisc_class_hash* clhash, u32 id);

void qdisc_warn_nonwc(const char* txt, Qdisc* q);

// ---- offload helpers ----
constexpr int TC_SETUP_QDISC_MQ = 9;
constexpr int TC_SETUP_ROOT_QDISC = 11;
// What a device is told of a graft at its root (TC_SETUP_ROOT_QDISC).
struct tc_root_qopt_offload {
    int command;  // 0: graft
    u32 handle;   // the new discipline's, 0 for none
    bool ingress;
};
int qdisc_offload_dump_helper(Qdisc* q, int type, void* type_data);
void qdisc_offload_graft_helper(net_device* dev, Qdisc* sch, Qdisc* n, Qdisc* old, int type, void* type_data,
                                nl_ext_ack* extack);

// ---- the device's table of disciplines, the registry ----
void qdisc_hash_add(Qdisc* q, bool invisible);
void qdisc_hash_del(Qdisc* q);
// The discipline of that handle under `root`'s device (the root itself included).
Qdisc* qdisc_find_in_root(Qdisc* root, u32 handle);
// The discipline of that handle on the device, its ingress side included; null for handle 0.
Qdisc* qdisc_find_by_handle(net_device* dev, u32 handle);
Qdisc* qdisc_find_by_handle_rcu(net_device* dev, u32 handle);
// The child discipline of class `classid` of `p`, or null.
Qdisc* qdisc_class_leaf(Qdisc* p, u32 classid);
[[nodiscard]] int register_qdisc(Qdisc_ops* qops);
int unregister_qdisc(Qdisc_ops* qops);
// The registered kind of that id (a kind attribute's), with a module reference; null when none.
Qdisc_ops* qdisc_find_ops_by_name(const char* name);
Qdisc_ops* qdisc_find_ops_by_kind(const nla_header* kind);
// A size table from a request's size-table nest; an error pointer with its message.
[[nodiscard]] qdisc_size_table* qdisc_size_table_get(const nla_header* opt, nl_ext_ack* extack);

// ---- qdisc and class messages ----
// Start-up of the discipline core: the per-namespace /proc/net/psched, the built-in kinds and
// the message handlers.
int pktsched_init();
// Writes one qdisc message; the buffer's length, or -1 (with the message trimmed away).
int tc_qdisc_fill(skbuff* skb, Qdisc* q, u32 clid, u32 portid, u32 seq, u16 flags, int event);
int tc_qdisc_notify(net_namespace* n, skbuff* oskb, nlmsg_header* n_hdr, u32 clid, Qdisc* old, Qdisc* newq);
int tc_qdisc_graft(net_device* dev, Qdisc* parent, skbuff* skb, nlmsg_header* n_hdr, u32 classid, Qdisc* newq,
                   Qdisc* old, nl_ext_ack* extack);
int tc_qdisc_modify(skbuff* skb, nlmsg_header* n_hdr, nl_ext_ack* extack);
int tc_qdisc_get_or_delete(skbuff* skb, nlmsg_header* n_hdr, nl_ext_ack* extack);
int tc_qdisc_dump(skbuff* skb, nl_callback* cb);
int tc_class_control(skbuff* skb, nlmsg_header* n_hdr, nl_ext_ack* extack);
int tc_class_dump(skbuff* skb, nl_callback* cb);
int tc_class_fill(skbuff* skb, Qdisc* q, unsigned long cl, u32 portid, u32 seq, u16 flags, int event);
int tc_class_notify(net_namespace* n, skbuff* oskb, nlmsg_header* n_hdr, Qdisc* q, unsigned long cl);
// The request policy of qdisc and class messages.
extern const nla_policy_entry rtm_tca_policy[TCA_MAX + 1];

// ---- fifo helpers for classful disciplines ----
[[nodiscard]] int fifo_set_limit(Qdisc* q, unsigned int limit);
[[nodiscard]] Qdisc* fifo_create_dflt(Qdisc* sch, const Qdisc_ops* ops, unsigned int limit, nl_ext_ack* extack);

// ---- the default discipline by name ----
void qdisc_get_default_name(char* name, size_t len);
[[nodiscard]] int qdisc_set_default_by_name(const char* name);

// The tree lock: the root lock of the sleeping discipline of q's queue, taken with bottom
// halves disabled; RTNL must be held.
[[nodiscard]] spinlock* sch_tree_lock(Qdisc* q);
void sch_tree_unlock(spinlock* l);
// MTU plus link-layer header: the bytes of the largest frame.
u32 psched_mtu(const net_device* dev);

// Names the device layer knows these calls by.
inline int qdisc_change_tx_queue_len(net_device* dev) { return netdev_qdisc_tx_queue_len_changed(dev); }
inline void qdisc_set_real_tx_count(net_device* dev, unsigned int n) { netdev_qdisc_real_num_tx_changed(dev, n); }

}  // namespace varnu
