// The action framework (net/sched/act_api.cpp, act_netlink.cpp): the registry of action kinds,
// one index table of instances per kind and namespace, creation and binding of instances from
// netlink attributes, the execution loop over a filter's list, and the statistics and
// attribute dumps the filter code and the action requests share.
//
// No kind is built in: each registers a `tc_action_ops` with `tcf_register_action` and builds
// its instances with the index helpers below.
//
// Lock rule: the registry changes and request handlers run under RTNL; each index table's
// mutex guards its map and is held whenever the last reference of one of its instances goes,
// so that no lookup revives an instance being freed. An instance's spin lock (taken with
// bottom halves disabled) guards the kind's parameters and the counters. `tcf_action_exec`
// takes no lock.
#pragma once

#include <net/gen_stats.h>
#include <net/netlink.h>
#include <net/sch_generic.h>
#include <uapi/varnu/tc_act.h>
#include <varnu/atomic.h>
#include <varnu/idr.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/rcupdate.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct module;
struct net_namespace;
struct net_device;
struct skbuff;
struct tcf_chain;
struct tcf_proto;
struct tcf_result;
struct tc_action_ops;
struct nl_callback;
struct pernet_ops;

constexpr int TCA_ACT_SLOTS = TCA_ACT_MAX_PRIO;  // actions of one list
constexpr u32 TCA_ACT_COMPAT_TYPE = 8;           // compat type of instances made by the old path
constexpr int TC_ACT_REPEAT_LIMIT = 32;
constexpr int TC_ACT_JUMP_LIMIT = 32;
constexpr u32 TC_ACT_MSG_BASE_SIZE = 112;        // one action in a reply, cookie and kind extras apart
constexpr u32 TC_ACT_LIST_OVERHEAD = 24;         // message header, action header and table nest

struct tc_action_cookie {
    u8* data;
    u32 len;
    rcu_head rcu;
};

struct tcf_action_idr {
    mutex lock;
    idr action_idr;
    net_namespace* net;
};

struct tcf_t {
    u64 install;
    u64 lastuse;
    u64 expires;
    u64 firstuse;
};

struct tc_action {
    const tc_action_ops* ops;
    u32 type;   // TCA_ACT_COMPAT_TYPE for the compatibility path
    u32 order;  // 1-based position in the list it was created in
    tcf_action_idr* idrinfo;
    u32 tcfa_index;
    atomic_t tcfa_refcnt;
    atomic_t tcfa_bindcnt;
    int tcfa_action;  // control code
    tcf_t tcfa_tm;
    gnet_stats_basic_packed tcfa_bstats;
    gnet_stats_basic_packed tcfa_bstats_hw;
    gnet_stats_queue tcfa_qstats;
    net_rate_estimator* tcfa_rate_est;
    spinlock tcfa_lock;
    gnet_stats_basic_cpu* cpu_bstats;     // per-CPU, only when the kind asked for them
    gnet_stats_basic_cpu* cpu_bstats_hw;
    gnet_stats_queue* cpu_qstats;
    tc_action_cookie* act_cookie;  // RCU-published
    tcf_chain* goto_chain;         // held for TC_ACT_GOTO_CHAIN
};

// The release hook a flow-action entry carries (device or group put).
using tc_action_priv_destructor = void (*)(uintptr_t priv);

struct tc_action_ops {
    list_head head;
    char kind[TC_ACT_KIND_SIZE];
    u32 id;  // unique among registered kinds
    size_t size;
    module* owner;
    int (*act)(skbuff* skb, const tc_action* a, tcf_result* res);
    int (*dump)(skbuff* skb, tc_action* a, int bind, int ref);
    void (*cleanup)(tc_action* a);
    int (*lookup)(net_namespace* net, tc_action** a, u32 index);
    // < 0 error, 0 an existing instance, 1 a new one (ACT_P_CREATED).
    int (*init)(net_namespace* net, nla_header* nla, nla_header* est, tc_action** a, int ovr, int bind,
                bool rtnl_held, tcf_proto* tp, nl_ext_ack* extack);
    int (*walk)(net_namespace* net, skbuff* skb, nl_callback* cb, int type, const tc_action_ops* ops,
                nl_ext_ack* extack);
    // Called by no framework code; for a kind's own statistics update from hardware.
    void (*stats_update)(tc_action* a, u64 bytes, u32 packets, u64 lastuse, bool hw);
    size_t (*get_fill_size)(const tc_action* a);
    // The offload translation: the device a mirror/redirect acts on, referenced; fills the
    // release hook that drops the reference.
    net_device* (*get_dev)(const tc_action* a, tc_action_priv_destructor* destructor);
    void (*put_dev)(net_device* dev);
    // The sample group of a sampling kind, referenced, with its release hook.
    void* (*get_psample_group)(const tc_action* a, tc_action_priv_destructor* destructor);
};

constexpr int ACT_P_CREATED = 1;
constexpr int ACT_P_DELETED = 1;

// What a kind keeps per namespace and hands to the index helpers.
struct tcf_action_netns {
    tcf_action_idr* idrinfo;
    const tc_action_ops* ops;
};

// The dump state of a walk (in the netlink callback's argument words).
struct tcf_dump_state {
    long resume;      // args[0]: position to resume at
    long count;       // args[1]: large dump: the count for TCA_ROOT_COUNT
    long flags;       // args[2]: TCA_ROOT_FLAGS value
    long jiffy_since; // args[3]: dump only actions used since (0: all)
};
tcf_dump_state* tcf_dump_state_of(nl_callback* cb);

// ---- kinds ----
[[nodiscard]] int tcf_register_action(tc_action_ops* ops, pernet_ops* pernet);
int tcf_unregister_action(tc_action_ops* ops, pernet_ops* pernet);
// A registered kind by name, with a reference on its owner module; null when none.
const tc_action_ops* tcf_ops_find_by_name(const char* kind);
const tc_action_ops* tcf_ops_find_by_attr(const nla_header* kind);
void tcf_ops_put(const tc_action_ops* ops);

// ---- index tables (each kind's per-namespace data) ----
void tcf_idrinfo_init(tcf_action_idr* idrinfo, net_namespace* net);
[[nodiscard]] int tcf_idr_check_alloc(tcf_action_netns* tn, u32* index, tc_action** a, int bind);
bool tcf_idr_search(tcf_action_netns* tn, tc_action** a, u32 index);
void tcf_idr_cleanup(tcf_action_netns* tn, u32 index);
[[nodiscard]] int tcf_idr_create(tcf_action_netns* tn, u32 index, nla_header* est, tc_action** a,
                                 const tc_action_ops* ops, int bind, bool cpustats);
int __tcf_idr_release(tc_action* a, bool bind, bool strict);
inline int tcf_idr_release(tc_action* a, bool bind) { return __tcf_idr_release(a, bind, false); }
void tcf_idrinfo_destroy(const tc_action_ops* ops, tcf_action_idr* idrinfo);
int tcf_generic_walker(tcf_action_netns* tn, skbuff* skb, nl_callback* cb, int type, const tc_action_ops* ops,
                       nl_ext_ack* extack);

// ---- control actions ----
[[nodiscard]] int tcf_action_check_ctrlact(int action, tcf_proto* tp, tcf_chain** newchain, nl_ext_ack* extack);
tcf_chain* tcf_action_set_ctrlact(tc_action* a, int action, tcf_chain* newchain);

// ---- lists (TCA_ACT_SLOTS slots, filled from slot 0 without gaps) ----
int tcf_action_exec(skbuff* skb, tc_action** actions, int nr_actions, tcf_result* res);
int tcf_action_create_list(net_namespace* net, tcf_proto* tp, nla_header* nla, nla_header* est, const char* name,
                           int ovr, int bind, tc_action** actions, size_t* attr_size, bool rtnl_held,
                           nl_ext_ack* extack);
tc_action* tcf_action_create_one(net_namespace* net, tcf_proto* tp, nla_header* nla, nla_header* est,
                                 const char* name, int ovr, int bind, bool rtnl_held, nl_ext_ack* extack);
void tcf_idr_publish(tc_action** actions);
int tcf_action_release_all(tc_action** actions, int bind);
void tcf_action_drop_refs(tc_action** actions);
int tcf_action_drop_ref(tc_action* a, bool bind);
int tcf_action_dump_list(skbuff* skb, tc_action** actions, int bind, int ref);
int tcf_action_dump_1(skbuff* skb, tc_action* a, int bind, int ref);
int tcf_action_dump_options(skbuff* skb, tc_action* a, int bind, int ref);
int tcf_action_put_stats(skbuff* skb, tc_action* a, bool compat);
size_t tcf_action_msg_size(const tc_action* a);

// Counters an action's own act updates (the per-CPU ones when the kind asked for them).
void tcf_action_update_bstats(tc_action* a, const skbuff* skb);
void tcf_action_inc_drop_qstats(tc_action* a);
void tcf_action_inc_overlimit_qstats(tc_action* a);
void tcf_lastuse_update(tcf_t* tm);

// ---- routing-netlink requests (net/sched/act_netlink.cpp) ----
int tcf_action_request(skbuff* skb, nlmsg_header* n, nl_ext_ack* extack);
int tcf_action_dump_request(skbuff* skb, nl_callback* cb);
int tcf_action_fill_msg(skbuff* skb, tc_action** actions, u32 portid, u32 seq, u16 flags, int event, int bind,
                        int ref);
void tcf_action_netlink_register();

}  // namespace varnu
