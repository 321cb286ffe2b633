// The classifier framework: blocks of numbered filter chains, the filter instances of each
// chain, the registry of classifier kinds, the packet-path entry `tcf_classify` and the filter
// extensions through which a filter owns its actions.
//
// No classifier kind is built in: kinds are modules that register a `tcf_proto_ops`; the
// framework relies only on the slot contracts below.
//
// Lock order, outermost first: the routing-netlink mutex → a block's `cb_lock` → a chain's
// `filter_chain_lock` → the block's `lock`. `proto_destroy_lock` is taken inside a chain's
// `filter_chain_lock` or alone, never together with the block's `lock`. Classification takes
// no lock: it runs under RCU with bottom halves disabled and follows links that writers
// publish with release semantics; blocks, chains and instances are freed after a grace period.
#pragma once

#include <net/sch_generic.h>
#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/idr.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/rcupdate.h>
#include <varnu/refcount.h>
#include <varnu/rwsem.h>
#include <varnu/types.h>
#include <varnu/workqueue.h>

namespace varnu {

struct module;
struct net_namespace;
struct nl_ext_ack;
struct nla_header;
struct skbuff;
struct Qdisc;
struct tc_action;
struct tcf_chain;
struct tcf_proto;
struct tcf_block;

// A filter instance with this protocol sees every packet.
constexpr u16 TC_PROTO_ALL = 0x0003;
// A kind whose requests may run without the routing-netlink mutex.
constexpr u32 TCF_PROTO_OPS_UNLOCKED = 0x1;
// Restarts of one classification before the packet is dropped as a loop.
constexpr int TCF_MAX_RECLASSIFY = 4;
constexpr unsigned TCF_EXTS_MAX_ACTIONS = 32;
constexpr unsigned TCF_DESTROY_HASH_BITS = 7;
constexpr unsigned TCF_KIND_SIZE = 16;

// Binder types of a binding.
constexpr u32 TCF_BINDER_UNSPEC = 0;   // a classful discipline or class
constexpr u32 TCF_BINDER_INGRESS = 1;  // the two sides of a clsact-style discipline
constexpr u32 TCF_BINDER_EGRESS = 2;

// The result classify and the actions fill. For a goto-chain result `cls` holds the first
// filter instance of the target chain instead.
struct tcf_result {
    union {
        unsigned long cls;
        const tcf_proto* goto_tp;
    };
    u32 classid;
};

// The state of a kind's walk over its filters: the callback is called for every filter after
// the first `skip`; `count` counts every filter passed; a negative callback result sets `stop`.
struct tcf_walk_state {
    int stop;
    int skip;
    int count;
    bool nonempty;
    unsigned long cookie;  // the kind's own resume position
    int (*fn)(tcf_proto* tp, void* filter, tcf_walk_state* arg);
};

// One classifier kind. `del` is the delete slot (a keyword in C++).
struct tcf_proto_ops {
    list_head head;
    char kind[TCF_KIND_SIZE];
    int (*classify)(skbuff* skb, const tcf_proto* tp, tcf_result* res);
    int (*init)(tcf_proto* tp);
    void (*destroy)(tcf_proto* tp, bool rtnl_held, nl_ext_ack* extack);
    void* (*get)(tcf_proto* tp, u32 handle);
    void (*put)(tcf_proto* tp, void* filter);
    int (*change)(net_namespace* net, skbuff* in_skb, tcf_proto* tp, unsigned long base, u32 handle,
                  nla_header** tca, void** filter, bool replace, bool rtnl_held, nl_ext_ack* extack);
    int (*del)(tcf_proto* tp, void* filter, bool* last, bool rtnl_held, nl_ext_ack* extack);
    bool (*delete_empty)(tcf_proto* tp);
    void (*walk)(tcf_proto* tp, tcf_walk_state* arg, bool rtnl_held);
    // `cb` is a flow_setup_cb_t of the offload code (net/flow_offload.h).
    int (*reoffload)(tcf_proto* tp, bool add, int (*cb)(int type, void* type_data, void* cb_priv), void* cb_priv,
                     nl_ext_ack* extack);
    void (*hw_add)(tcf_proto* tp, void* type_data);
    void (*hw_del)(tcf_proto* tp, void* type_data);
    void (*bind_class)(void* filter, u32 classid, unsigned long cl, void* q, unsigned long base);
    void* (*tmplt_create)(net_namespace* net, tcf_chain* chain, nla_header** tca, nl_ext_ack* extack);
    void (*tmplt_destroy)(void* tmplt_priv);
    int (*dump)(net_namespace* net, tcf_proto* tp, void* filter, skbuff* skb, tcmsg* t, bool rtnl_held);
    int (*tmplt_dump)(skbuff* skb, net_namespace* net, void* tmplt_priv);
    module* owner;
    u32 flags;
};

// One filter instance: one kind at one priority and protocol in a chain.
struct tcf_proto {
    tcf_proto* next;  // RCU-published; written under the chain's filter_chain_lock
    void* root;       // the kind's, RCU
    int (*classify)(skbuff* skb, const tcf_proto* tp, tcf_result* res);
    u16 protocol;  // network order
    u32 prio;      // the priority in the upper 16 bits
    void* data;
    const tcf_proto_ops* ops;
    tcf_chain* chain;
    bool deleting;  // unlinked, or about to be: its next link is no longer trusted
    refcount_t refcnt;
    rcu_head rcu;
    // Link in the block's destroying hash (unlinked when pprev is null).
    tcf_proto* destroy_next;
    tcf_proto** destroy_pprev;
};

// The position of a search in a chain: the link that points there (the chain's first-filter
// word or an instance's next field) and the instance found there (null at the end).
struct tcf_chain_pos {
    tcf_proto** link;
    tcf_proto* tp;
};

struct tcf_chain {
    mutex filter_chain_lock;  // guards filter_chain and flushing
    tcf_proto* filter_chain;  // ascending priority; read by classification under RCU
    list_head list;           // in the block's chain list
    tcf_block* block;
    u32 index;
    // The counts and the explicit flag are changed only under the block's `lock`.
    unsigned refcnt;
    unsigned action_refcnt;
    bool explicitly_created;
    bool flushing;
    const tcf_proto_ops* tmplt_ops;
    void* tmplt_priv;
    rcu_head rcu;
};

struct tcf_block {
    mutex lock;  // guards chain_list, every chain's counts and explicit flag, chain0 and head_changes
    list_head chain_list;  // creation order
    u32 index;             // 0 for a private block
    u32 classid;           // the parent of the block's last new-filter request
    refcount_t refcnt;
    net_namespace* net;
    Qdisc* q;                 // the creating discipline of a private block
    rw_semaphore cb_lock;     // guards the offload list and the three counters below
    list_head flow_block;     // flow_block_cb records bound to the block
    list_head owner_list;     // tcf_block_owner entries, newest first
    bool keep_dst;
    atomic_t offloadcnt;     // filters of the block in hardware
    u32 nooffloaddevcnt;     // bound devices without offload support
    u32 lockeddevcnt;        // bound callbacks that need the routing-netlink mutex
    tcf_chain* chain0;       // null while chain 0 does not exist
    list_head head_changes;  // tcf_head_change_item, newest first
    rcu_head rcu;
    tcf_proto* proto_destroy_ht[1u << TCF_DESTROY_HASH_BITS];
    mutex proto_destroy_lock;  // guards proto_destroy_ht
};

using tcf_chain_head_change_t = void(tcf_proto* tp_head, void* priv);

struct tcf_block_bind_info {
    u32 binder_type;
    tcf_chain_head_change_t* chain_head_change;
    void* chain_head_change_priv;
    u32 block_index;  // 0 asks for a private block
};

struct tcf_block_owner {
    list_head list;
    Qdisc* q;
    u32 binder_type;
};

struct tcf_head_change_item {
    list_head list;
    tcf_chain_head_change_t* fn;
    void* fn_priv;
};

// The framework's per-namespace data: shared-block index → block.
struct tcf_net_blocks {
    varnu::idr block_idr;
};

// A filter's actions, embedded in the kind's filter record; the kind initialises it.
struct tcf_exts {
    u32 type;  // compat type: 8 after the police path
    int nr_actions;
    tc_action** actions;  // TCF_EXTS_MAX_ACTIONS slots
    net_namespace* net;
    int action;  // attribute numbers, 0 = none
    int police;
};
constexpr u32 TCF_EXTS_COMPAT_POLICE = 8;

// ---- exported to disciplines and classifier kinds ----

[[nodiscard]] int tcf_block_get_ext(tcf_block** p_block, Qdisc* q, const tcf_block_bind_info* ei,
                                    nl_ext_ack* extack);
// A private block whose first filter goes into *p_filter_chain.
[[nodiscard]] int tcf_block_get(tcf_block** p_block, tcf_proto** p_filter_chain, Qdisc* q, nl_ext_ack* extack);
void tcf_block_put_ext(tcf_block* block, Qdisc* q, const tcf_block_bind_info* ei);
void tcf_block_put(tcf_block* block);
void tcf_block_netif_keep_dst(tcf_block* block);
inline bool tcf_block_shared(const tcf_block* block) { return block->index != 0; }

// Chains referenced by goto-chain actions.
tcf_chain* tcf_chain_get_by_act(tcf_block* block, u32 chain_index);
void tcf_chain_put_by_act(tcf_chain* chain);
// The next chain not held by actions only, with a reference; drops the reference on `chain`.
tcf_chain* tcf_get_next_chain(tcf_block* block, tcf_chain* chain);
// The next instance with a reference; drops the reference on `tp`.
tcf_proto* tcf_get_next_proto(tcf_chain* chain, tcf_proto* tp, bool rtnl_held);

[[nodiscard]] int register_tcf_proto_ops(tcf_proto_ops* ops);
[[nodiscard]] int unregister_tcf_proto_ops(tcf_proto_ops* ops);
// Runs `func` on the filter workqueue after a grace period.
bool tcf_queue_work(rcu_work_item* rwork, work_func_t func);

// The packet path: the control code of the first instance that answers, following restarts.
[[nodiscard]] int tcf_classify(skbuff* skb, const tcf_proto* tp, tcf_result* res, bool compat_mode);

// Filter extensions. The kind fills `type`/`nr_actions` = 0, a zeroed slot array, the
// namespace and its two attribute numbers (tcf_exts_init does that).
[[nodiscard]] int tcf_exts_init(tcf_exts* exts, net_namespace* net, int action, int police);
[[nodiscard]] int tcf_exts_validate(net_namespace* net, tcf_proto* tp, nla_header** tb, nla_header* rate_tlv,
                                    tcf_exts* exts, bool replace, bool rtnl_held, nl_ext_ack* extack);
void tcf_exts_change(tcf_exts* dst, tcf_exts* src);
void tcf_exts_destroy(tcf_exts* exts);
[[nodiscard]] int tcf_exts_dump(skbuff* skb, tcf_exts* exts);
[[nodiscard]] int tcf_exts_dump_stats(skbuff* skb, tcf_exts* exts);
unsigned tcf_exts_num_actions(const tcf_exts* exts);
inline bool tcf_exts_has_actions(const tcf_exts* exts) { return exts->nr_actions > 0; }

// ---- framework steps the filter and chain messages use ----

// The shared block of that index with a new reference; null when absent or dying.
tcf_block* tcf_block_lookup_index(net_namespace* net, u32 block_index);
void tcf_block_release_ref(tcf_block* block, Qdisc* q, const tcf_block_bind_info* ei, bool rtnl_held);
void tcf_chain0_head_notify(tcf_block* block, u32 chain_index, tcf_proto* tp_head);
// The chain of that index (the block's `lock` held), null when absent.
tcf_chain* tcf_chain_lookup(tcf_block* block, u32 chain_index);
// A new chain with one reference; the block's `lock` held.
tcf_chain* tcf_chain_alloc(tcf_block* block, u32 chain_index);
tcf_chain* tcf_chain_acquire(tcf_block* block, u32 chain_index, bool create, bool by_act);
void tcf_chain_release(tcf_chain* chain, bool by_act, bool explicitly_created);
inline bool tcf_chain_held_by_acts_only(const tcf_chain* chain) { return chain->refcnt == chain->action_refcnt; }
tcf_chain* tcf_chain_next_held(tcf_block* block, tcf_chain* chain);
void tcf_chain_flush_all(tcf_chain* chain, bool rtnl_held);
void tcf_chain_remove_empty_proto(tcf_chain* chain, tcf_proto* tp, bool rtnl_held, nl_ext_ack* extack);
// Position search for (protocol, prio) under the chain's filter_chain_lock: 0 with pos->tp the
// instance found (referenced) or null, or -EINVAL.
[[nodiscard]] int tcf_chain_find_pos(tcf_chain* chain, u16 protocol, u32 prio, bool prio_allocate,
                                     tcf_chain_pos* pos);
// Inserts a new instance unless an equal one exists (taking the chain's filter_chain_lock):
// the instance to use (the new one or an existing one, referenced), or ERR_PTR(-EAGAIN/-EINVAL)
// after dropping the new one.
tcf_proto* tcf_chain_insert_unique(tcf_chain* chain, tcf_proto* tp_new, u16 protocol, u32 prio, bool rtnl_held);
// Unlinks the instance at a found position (filter_chain_lock held), marking it destroying and
// deleting first; the list's reference is the caller's to release.
void tcf_chain_unlink_at(tcf_chain* chain, tcf_chain_pos* pos);
// A new instance of the kind, holding the given chain reference; an error pointer on failure
// (the chain reference then stays with the caller).
tcf_proto* tcf_proto_new(const char* kind, u16 protocol, u32 prio, tcf_chain* chain, bool rtnl_held,
                            nl_ext_ack* extack);
void tcf_proto_mark_destroying(tcf_block* block, tcf_proto* tp);
void tcf_proto_release(tcf_proto* tp, bool rtnl_held, nl_ext_ack* extack);
inline void tcf_proto_get(tcf_proto* tp) { refcount_inc(&tp->refcnt); }
tcf_proto* tcf_proto_next_held(tcf_chain* chain, tcf_proto* tp);
// The kind of that name with a module reference, or ERR_PTR(-EAGAIN / -ENOENT).
const tcf_proto_ops* tcf_proto_ops_get(const char* kind, bool rtnl_held, nl_ext_ack* extack);
void tcf_proto_ops_put(const tcf_proto_ops* ops);
// Copies the kind attribute into a 16-byte name; false when it is too long.
[[nodiscard]] bool tcf_proto_kind_copy(const nla_header* kind, char name[TCF_KIND_SIZE]);
bool tcf_proto_kind_unlocked(const char* kind);

// ---- provided by the filter messages (cls_netlink.cpp) ----

// A chain message to the traffic-control group, or to the requester only.
int tcf_chain_notify(tcf_chain* chain, skbuff* oskb, u32 seq, u16 flags, int event, bool unicast);
// Registers the six filter and chain message handlers.
void tcf_filter_handlers_register();

// The framework's start-up (a subsystem initcall; host tests call it once).
[[nodiscard]] int tc_filter_module_init();

}  // namespace varnu
