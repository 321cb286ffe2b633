// Flow offload (net/core/flow_offload.cpp): the device-neutral flow rule (a match over the flow
// dissector's key layout and a list of flow actions) that classifiers hand to drivers, the
// per-block callback records through which a driver attaches to a classifier block, and the
// registry of indirect block callbacks through which a driver offers offload for devices it
// does not own.
//
// Lock rule: block callback lists are guarded by their block's `cb_lock` (the caller's);
// indirect registration runs under RTNL, and the global entry list under its own mutex, held
// while the entries' callbacks run.
#pragma once

#include <net/flow_dissector.h>
#include <varnu/list.h>
#include <varnu/rhashtable-types.h>
#include <varnu/types.h>

namespace varnu {

struct net_device;
struct net_namespace;
struct nl_ext_ack;

// ---- flow rules ----

template <typename Key>
struct flow_match_of {
    Key* key;
    Key* mask;
};
using flow_match_control = flow_match_of<flow_key_control>;
using flow_match_basic = flow_match_of<flow_key_basic>;
using flow_match_ipv4_addrs = flow_match_of<flow_key_ipv4_addrs>;
using flow_match_ipv6_addrs = flow_match_of<flow_key_ipv6_addrs>;
using flow_match_ports = flow_match_of<flow_key_ports>;
using flow_match_icmp = flow_match_of<flow_key_icmp>;
using flow_match_eth_addrs = flow_match_of<flow_key_eth_addrs>;
using flow_match_vlan = flow_match_of<flow_key_vlan>;
using flow_match_enc_keyid = flow_match_of<flow_key_keyid>;
using flow_match_mpls = flow_match_of<flow_key_mpls>;
using flow_match_tcp = flow_match_of<flow_key_tcp>;
using flow_match_ip = flow_match_of<flow_key_ip>;
using flow_match_enc_opts = flow_match_of<flow_key_enc_opts>;
using flow_match_meta = flow_match_of<flow_key_meta>;

struct flow_match {
    flow_dissector* dissector;
    void* mask;
    void* key;
};

enum flow_action_id : u32 {
    FLOW_ACT_ACCEPT = 0,
    FLOW_ACT_DROP = 1,
    FLOW_ACT_TRAP = 2,
    FLOW_ACT_GOTO = 3,
    FLOW_ACT_REDIRECT = 4,
    FLOW_ACT_MIRRED = 5,
    FLOW_ACT_REDIRECT_INGRESS = 6,
    FLOW_ACT_MIRRED_INGRESS = 7,
    FLOW_ACT_VLAN_PUSH = 8,
    FLOW_ACT_VLAN_POP = 9,
    FLOW_ACT_VLAN_MANGLE = 10,
    FLOW_ACT_TUNNEL_ENCAP = 11,
    FLOW_ACT_TUNNEL_DECAP = 12,
    FLOW_ACT_MANGLE = 13,
    FLOW_ACT_ADD = 14,
    FLOW_ACT_CSUM = 15,
    FLOW_ACT_MARK = 16,
    FLOW_ACT_PTYPE = 17,
    FLOW_ACT_SAMPLE = 20,
    FLOW_ACT_POLICE = 21,
    FLOW_ACT_CT = 22,
    FLOW_ACT_MPLS_PUSH = 23,
    FLOW_ACT_MPLS_POP = 24,
    FLOW_ACT_MPLS_MANGLE = 25,
};

// Parameter records of the entries; the action framework's kinds report theirs in the same
// records (tc_action_flow_params), so that the translation copies them whole.
struct flow_action_vlan {
    u16 vid;
    u16 proto;  // network order
    u8 prio;
};
struct flow_action_mangle {
    u32 htype;
    u32 offset;
    u32 mask;
    u32 val;
};
struct flow_action_police {
    s64 burst;
    u64 rate_bytes_per_sec;
};
struct flow_action_ct {
    int action;
    u16 zone;
};
// MPLS push; a pop reads only the protocol, a mangle everything but the protocol.
struct flow_action_mpls {
    u32 label;
    u16 proto;  // network order
    u8 tc;
    u8 bos;
    u8 ttl;
};

struct flow_action_entry {
    u32 id;  // flow_action_id
    void (*release)(uintptr priv);
    uintptr release_arg;
    union {
        u32 chain_index;              // FLOW_ACT_GOTO
        net_device* dev;              // FLOW_ACT_REDIRECT .. FLOW_ACT_MIRRED_INGRESS
        flow_action_vlan vlan;        // FLOW_ACT_VLAN_PUSH, FLOW_ACT_VLAN_MANGLE
        const void* tunnel;           // FLOW_ACT_TUNNEL_ENCAP: a private copy
        flow_action_mangle mangle;    // FLOW_ACT_MANGLE, FLOW_ACT_ADD
        u32 csum_flags;
        u32 mark;
        u16 ptype;
        struct {
            void* sample_group;
            u32 rate;
            u32 trunc_size;
            bool truncate;
        } sample;
        flow_action_police police;
        flow_action_ct ct;
        flow_action_mpls mpls_push;
        flow_action_mpls mpls_pop;
        flow_action_mpls mpls_mangle;
    };
};

struct flow_action {
    u32 num_entries;
    flow_action_entry entries[];
};

struct flow_rule {
    flow_match match;
    flow_action action;  // last: its entries follow the rule
};

// A zeroed rule with room for `num_actions` entries, or null (also when the size overflows).
[[nodiscard]] flow_rule* flow_rule_alloc(unsigned num_actions);
// The size in bytes of a flow-action list of `n` entries, computed without wrapping (0 on overflow).
size_t flow_action_size(unsigned n);

void flow_rule_match_control(const flow_rule* rule, flow_match_control* out);
void flow_rule_match_basic(const flow_rule* rule, flow_match_basic* out);
void flow_rule_match_ipv4_addrs(const flow_rule* rule, flow_match_ipv4_addrs* out);
void flow_rule_match_ipv6_addrs(const flow_rule* rule, flow_match_ipv6_addrs* out);
void flow_rule_match_ports(const flow_rule* rule, flow_match_ports* out);
void flow_rule_match_icmp(const flow_rule* rule, flow_match_icmp* out);
void flow_rule_match_eth_addrs(const flow_rule* rule, flow_match_eth_addrs* out);
void flow_rule_match_vlan(const flow_rule* rule, flow_match_vlan* out);
void flow_rule_match_enc_keyid(const flow_rule* rule, flow_match_enc_keyid* out);
void flow_rule_match_enc_ipv4_addrs(const flow_rule* rule, flow_match_ipv4_addrs* out);
void flow_rule_match_enc_ipv6_addrs(const flow_rule* rule, flow_match_ipv6_addrs* out);
void flow_rule_match_enc_control(const flow_rule* rule, flow_match_control* out);
void flow_rule_match_enc_ports(const flow_rule* rule, flow_match_ports* out);
void flow_rule_match_mpls(const flow_rule* rule, flow_match_mpls* out);
void flow_rule_match_tcp(const flow_rule* rule, flow_match_tcp* out);
void flow_rule_match_ip(const flow_rule* rule, flow_match_ip* out);
void flow_rule_match_cvlan(const flow_rule* rule, flow_match_vlan* out);
void flow_rule_match_enc_ip(const flow_rule* rule, flow_match_ip* out);
void flow_rule_match_enc_opts(const flow_rule* rule, flow_match_enc_opts* out);
void flow_rule_match_meta(const flow_rule* rule, flow_match_meta* out);

// ---- block callbacks ----

// A driver's offload callback: (setup type, type data, private data) → 0 when accepted.
using flow_setup_cb_t = int (*)(int type, void* type_data, void* priv);

constexpr int TC_SETUP_KIND_BLOCK = 5;  // the setup type of bind and unbind requests

// Commands of a bind or unbind request.
constexpr u32 BLOCK_CMD_BIND = 0;
constexpr u32 BLOCK_CMD_UNBIND = 1;
constexpr u32 BLOCK_BINDER_INGRESS = 1;  // the ingress of a classifier attach point

struct flow_block_cb {
    list_head driver_link;
    list_head block_link;  // on the block's callback list or a request's result list
    flow_setup_cb_t cb;
    void* ident;
    void* priv;
    void (*release)(void* priv);
    unsigned refcnt;
};

// The bind or unbind request a device or an indirect provider receives.
struct flow_block_offload {
    u32 command;  // BLOCK_CMD_*
    u32 binder_type;
    bool shared;
    bool unlocked_driver;  // set by a driver whose callbacks do not need RTNL
    net_namespace* net;
    list_head* block;        // the block's callback list: identifies the block
    list_head result_list;   // records to bind or unbind
    list_head* driver_list;  // the driver's own list (flow_block_cb_setup_simple)
    nl_ext_ack* extack;
};
using flow_block_request = flow_block_offload;

[[nodiscard]] flow_block_cb* flow_block_cb_alloc(flow_setup_cb_t cb, void* ident, void* priv,
                                                 void (*release)(void* priv));
void flow_block_cb_free(flow_block_cb* block_cb);
flow_block_cb* flow_block_cb_lookup(list_head* block, flow_setup_cb_t cb, void* ident);
void* flow_block_cb_priv(flow_block_cb* block_cb);
unsigned flow_block_cb_incref(flow_block_cb* block_cb);
unsigned flow_block_cb_decref(flow_block_cb* block_cb);
bool flow_block_cb_is_busy(flow_setup_cb_t cb, void* ident, list_head* driver_list);
[[nodiscard]] int flow_block_cb_setup_simple(flow_block_offload* f, list_head* driver_list,
                                             flow_setup_cb_t cb, void* ident, void* priv, bool ingress_only);

// ---- indirect block callbacks ----

// An indirect provider's callback: (device, private data, setup type, type data).
using flow_indr_setup_fn = int (*)(net_device* dev, void* priv, int type, void* type_data);
// What the classifier registers to hear of indirect callbacks coming and going for a device.
using flow_indr_notify_fn = void (*)(net_device* dev, flow_indr_setup_fn cb, void* priv,
                                       u32 command);

struct flow_indr_cb {
    list_head list;
    void* priv;
    flow_indr_setup_fn cb;
    void* ident;
};

struct flow_indr_dev {
    rht_entry_link ht_node;
    net_device* dev;
    unsigned refcnt;
    list_head callbacks;
};

struct flow_indr_entry {
    list_head list;
    flow_indr_notify_fn cb;
};

void flow_indr_add_block_cb(flow_indr_entry* entry);
void flow_indr_del_block_cb(flow_indr_entry* entry);
[[nodiscard]] int __flow_indr_block_cb_register(net_device* dev, void* priv, flow_indr_setup_fn cb,
                                                void* ident);
[[nodiscard]] int flow_indr_block_cb_register(net_device* dev, void* priv, flow_indr_setup_fn cb,
                                              void* ident);
void __flow_indr_block_cb_unregister(net_device* dev, flow_indr_setup_fn cb, void* ident);
void flow_indr_block_cb_unregister(net_device* dev, flow_indr_setup_fn cb, void* ident);
void flow_indr_block_call(net_device* dev, flow_block_offload* f, u32 command);
// Makes the registry's table (start-up; host tests call it once).
[[nodiscard]] int flow_indr_table_start();
// The registry's record of a device (null when none): for tests of its reference count.
flow_indr_dev* flow_indr_dev_find(net_device* dev);

// ---- classifier blocks and their offload callbacks (net/sched/cls_offload.cpp) ----

struct tcf_block;
struct tcf_proto;
struct tcf_exts;
struct Qdisc;

// A filter's offload flags word (kept by the classifier kind): the framework reads SKIP_SW and
// sets or clears IN_HW.
constexpr u32 TC_FILTER_SKIP_HW = 1u << 0;
constexpr u32 TC_FILTER_SKIP_SW = 1u << 1;
constexpr u32 TC_FILTER_IN_HW = 1u << 2;

// Step 6 of binding a block to a discipline: offers the block to the discipline's device and
// to indirect providers. Called with the block's `cb_lock` held for writing.
[[nodiscard]] int tcf_block_offload_bind(tcf_block* block, Qdisc* q, u32 binder_type, nl_ext_ack* extack);
// The reverse when a binding goes, `cb_lock` held for writing.
void tcf_block_unbind_device(tcf_block* block, Qdisc* q, u32 binder_type);

int tc_setup_cb_call(tcf_block* block, int type, void* type_data, bool err_stop, bool rtnl_held);
[[nodiscard]] int tc_setup_cb_add(tcf_block* block, tcf_proto* tp, int type, void* type_data, bool err_stop,
                                  u32* flags, unsigned* in_hw_count, bool rtnl_held);
[[nodiscard]] int tc_setup_cb_replace(tcf_block* block, tcf_proto* tp, int type, void* type_data, bool err_stop,
                                      u32* old_flags, unsigned* old_in_hw_count, u32* new_flags,
                                      unsigned* new_in_hw_count, bool rtnl_held);
int tc_setup_cb_destroy(tcf_block* block, tcf_proto* tp, int type, void* type_data, bool err_stop, u32* flags,
                        unsigned* in_hw_count, bool rtnl_held);
int tc_setup_cb_reoffload(tcf_block* block, tcf_proto* tp, bool add, flow_setup_cb_t cb, int type,
                          void* type_data, void* priv, u32* flags, unsigned* in_hw_count);
// Translates the filter's actions into `flow_action` (allocated zeroed with
// tcf_exts_num_actions entries by the caller).
[[nodiscard]] int tc_setup_flow_action(flow_action* action, const tcf_exts* exts, bool rtnl_held);
void tc_cleanup_flow_action(flow_action* action);
// The framework's indirect-block entry, registered at start-up.
void tcf_indirect_dev_cmd(net_device* dev, flow_indr_setup_fn cb, void* priv, u32 command);
extern flow_indr_entry tcf_indirect_block_entry;

}  // namespace varnu
