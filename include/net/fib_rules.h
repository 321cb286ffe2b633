// Policy-routing rules: the family-independent part. Each address family registers one
// operations record per namespace; its rules are kept in ascending priority, looked up under
// RCU with the generic selectors (devices, mark, tunnel id, user range) checked here and the
// family's own in its `match`, and added, deleted and dumped through routing netlink.
//
// Lock rule: every change (registration, rule add and delete, device events) runs under RTNL;
// lookups run under RCU and see either the old or the new list. Rules and operations records
// are freed after a grace period; `goto_rule` is published with RCU.
#pragma once

#include <net/fib_notifier.h>
#include <net/netlink.h>
#include <uapi/varnu/fib_rules.h>
#include <varnu/atomic.h>
#include <varnu/list.h>
#include <varnu/rcupdate.h>
#include <varnu/types.h>
#include <varnu/uidgid.h>

namespace varnu {

struct module;
struct net_namespace;
struct notifier_block;
struct nl_callback;
struct skbuff;

constexpr unsigned FIB_RULE_NAME_SIZE = 16;

struct fib_rule_uid_range {
    kuid_t start;
    kuid_t end;
};
struct fib_rule_port_range {
    u16 start;
    u16 end;
};

struct fib_rule {
    list_head list;  // in the family's rules_list
    s32 iif_index;   // 0 any; -1 the named device is not present
    s32 oif_index;
    u32 mark;
    u32 mark_mask;
    u32 flags;
    u32 table;
    u8 action;
    u8 l3mdev;  // always 0: creation with it is refused
    u8 origin;
    u8 ip_proto;
    u32 goto_target;
    u64 tun_id;            // network order
    fib_rule* goto_rule;   // RCU; null while unresolved
    net_namespace* netns;
    atomic_t refcount;     // the list holds one
    u32 rule_priority;
    s32 suppress_ifgroup;    // -1 none
    s32 suppress_prefixlen;  // -1 none
    char iif_name[FIB_RULE_NAME_SIZE];
    char oif_name[FIB_RULE_NAME_SIZE];
    fib_rule_uid_range uid_range;
    fib_rule_port_range sport_range;
    fib_rule_port_range dport_range;
    rcu_head rcu;
};

// The fields every family's flow key begins with: what the generic match reads.
struct fib_rule_flow {
    int iif;
    int oif;
    u32 mark;
    kuid_t uid;
    u64 tun_id;  // network order
};

// Lookup flag: record the chosen rule without taking a reference.
constexpr int FIB_LOOKUP_NOREF = 0x1;

struct fib_lookup_arg {
    void* lookup_ptr;  // the family's
    void* result;      // the family's
    fib_rule* rule;    // the chosen rule
    u32 table;
    int flags;
};

struct fib_rule_family_ops {
    int family;
    list_head link;  // in the namespace's list of rule families (RCU)
    int rule_size;
    int addr_size;
    int unresolved_rules;
    int nr_goto_rules;
    unsigned rules_seq;
    // -EAGAIN: the lookup goes on with the next rule.
    int (*action)(fib_rule* rule, fib_rule_flow* flow, int flags, fib_lookup_arg* arg);
    bool (*suppress)(fib_rule* rule, int flags, fib_lookup_arg* arg);
    int (*match)(fib_rule* rule, fib_rule_flow* flow, int flags);
    int (*configure)(fib_rule* rule, skbuff* skb, rule_msg* frh, nla_header** tb, nl_ext_ack* extack);
    int (*delete_rule)(fib_rule* rule);
    int (*compare)(fib_rule* rule, rule_msg* frh, nla_header** tb);
    int (*fill)(fib_rule* rule, skbuff* skb, rule_msg* frh);
    size_t (*nlmsg_payload)(fib_rule* rule);
    void (*flush_cache)(fib_rule_family_ops* ops);
    int nlgroup;
    // Attributes 0..RULEA_MAX. The engine checks the sizes of the generic attributes it reads
    // whatever this says.
    const nla_policy_entry* policy;
    list_head rules_list;
    module* owner;
    net_namespace* netns;
    rcu_head rcu;
};

// What FIB notifier listeners receive with FIB_EVENT_RULE_ADD and FIB_EVENT_RULE_DEL.
struct fib_rule_notifier_info {
    fib_notifier_info info;
    fib_rule* rule;
};

inline void fib_rule_get(fib_rule* rule)
{
    atomic_inc(&rule->refcount);
}
void fib_rule_put(fib_rule* rule);

[[nodiscard]] fib_rule_family_ops* fib_rules_register(const fib_rule_family_ops* tmpl, net_namespace* n);
void fib_rules_unregister(fib_rule_family_ops* ops);
int fib_rules_lookup(fib_rule_family_ops* ops, fib_rule_flow* flow, int flags, fib_lookup_arg* arg);
[[nodiscard]] int fib_default_rule_add(fib_rule_family_ops* ops, u32 priority, u32 table, u32 flags);
bool fib_rule_matchall(const fib_rule* rule);
// The families' selectors above the addresses: the IP protocol and the port ranges (a range
// counts when both its ends are set; ports in network order). A rule not bound to the loopback
// device that has one of them needs the flow's ports dissected.
bool fib_rule_match_ports(const fib_rule* rule, u8 ip_proto, u16 sport, u16 dport);
bool fib_rule_requires_fldissect(const fib_rule* rule);
int fib_rules_dump(net_namespace* n, notifier_block* nb, int family);
unsigned fib_rules_seq_read(net_namespace* n, int family);

int fib_rule_new_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack);
int fib_rule_del_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack);
int fib_rules_dump_request(skbuff* skb, nl_callback* cb);

// Start-up: the three handlers, the per-namespace lists and the device notifier.
int fib_rules_start();

}  // namespace varnu
