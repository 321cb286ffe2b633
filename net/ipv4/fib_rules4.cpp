// IPv4 policy rules on the family-independent rule engine (net/core/fib_rules.cpp): the IPv4
// rule record and its operations, the three default rules, the rule-based lookup that the
// forwarding table uses once custom rules exist, and the IPv4 side of the FIB notifier chain.
//
// Rule changes, the default rules and notifier events run under RTNL; lookups run under RCU.
// The class-id user count is shared with route creation and is changed atomically.
#include <net/fib_rules4.h>

#include <net/fib_notifier.h>
#include <net/nexthop.h>
#include <net/flow.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <varnu/bug.h>
#include <varnu/compiler.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/byteorder.h>
#include <varnu/netdevice.h>

namespace varnu {

namespace {

// The notifier code of this family reports its RTNL assertions under its own name.
#define FIB4_NOTIFIER_ASSERT_RTNL()                                                                    \
    do {                                                                                               \
        if (unlikely(!::varnu::rtnl_is_locked()))                                                      \
            WARN_ONCE(true, "RTNL: assertion failed at %s (%d)\n", "net/ipv4/fib_notifier", __LINE__); \
    } while (0)

constexpr int AF_INET_FAMILY = 2;
constexpr u8 RULE_TOS_BITS = 0x1e;
constexpr int FIB4_RULES_GROUP = 8;

struct fib4_rule {
    fib_rule common;
    u8 dst_len;
    u8 src_len;
    u8 tos;
    u32 src;      // network order, as the mask
    u32 srcmask;
    u32 dst;
    u32 dstmask;
    u32 tclassid;
};

fib4_rule* rule4(fib_rule* r) { return reinterpret_cast<fib4_rule*>(r); }

// The engine reads its generic selectors from a fib_rule_flow; the IPv4 key rides beside it.
struct fib4_rule_flow {
    fib_rule_flow common;
    const ipv4_flow* fl4;
};

const ipv4_flow* flow4(fib_rule_flow* f) { return container_of(f, &fib4_rule_flow::common)->fl4; }

u32 prefix_mask(u8 len)
{
    return len ? cpu_to_be32(~0u << (32 - len)) : 0;
}

int fib4_rule_action(fib_rule* rule, fib_rule_flow* flow, int, fib_lookup_arg* arg)
{
    switch (rule->action) {
    case RULE_ACT_TO_TABLE:
        break;
    case RULE_ACT_UNREACHABLE:
        return -ENETUNREACH;
    case RULE_ACT_PROHIBIT:
        return -EACCES;
    case RULE_ACT_BLACKHOLE:
    default:
        return -EINVAL;
    }
    u32 id = rule->table ? rule->table : RT_TABLE_MAIN;
    fib_table* tb = fib_table_by_id(rule->netns, id);
    if (!tb)
        return -EAGAIN;
    return fib_table_lookup(tb, flow4(flow), static_cast<fib_result*>(arg->result), arg->flags);
}

bool fib4_rule_suppress(fib_rule* rule, int, fib_lookup_arg* arg)
{
    auto* res = static_cast<fib_result*>(arg->result);
    net_device* dev = res->nhc ? res->nhc->dev : nullptr;

    // A route no more specific than the rule asks for, or one through a device of the
    // suppressed group, does not count: the lookup goes on with the next rule.
    bool suppressed = int(res->prefixlen) <= rule->suppress_prefixlen ||
                      (rule->suppress_ifgroup != -1 && dev && dev->group == rule->suppress_ifgroup);
    if (suppressed && !(arg->flags & FIB_LOOKUP_NOREF) && res->fi)
        fib_info_put(res->fi);
    return suppressed;
}

int fib4_rule_match(fib_rule* rule, fib_rule_flow* flow, int)
{
    fib4_rule* r = rule4(rule);
    const ipv4_flow* fl4 = flow4(flow);
    if (((fl4->saddr ^ r->src) & r->srcmask) || ((fl4->daddr ^ r->dst) & r->dstmask))
        return 0;
    if (r->tos && r->tos != fl4->tos)
        return 0;
    return fib_rule_match_ports(rule, fl4->protocol, fl4->sport, fl4->dport);
}

// The lowest table id from 1 up that has no table yet, created; 0 when none can be had.
u32 fib4_new_unnamed_table(net_namespace* n)
{
    for (u32 id = 1; id != 0; id++) {
        if (fib_table_by_id(n, id))
            continue;
        return fib_new_table(n, id) ? id : 0;
    }
    return 0;
}

int fib4_rule_configure(fib_rule* rule, skbuff*, rule_msg* frh, nla_header** tb, nl_ext_ack* extack)
{
    net_namespace* n = rule->netns;
    fib4_rule* r = rule4(rule);

    if (frh->tos & ~RULE_TOS_BITS) {
        nl_set_err_msg(extack, "Invalid tos");
        return -EINVAL;
    }
    // Custom rules send lookups to the local table by itself.
    int err = fib_local_table_split(n);
    if (err)
        return err;

    if (rule->action == RULE_ACT_TO_TABLE && rule->table == RT_TABLE_UNSPEC && !rule->l3mdev) {
        u32 id = fib4_new_unnamed_table(n);
        if (!id)
            return -ENOBUFS;
        rule->table = id;
    }

    if (frh->src_len)
        r->src = nla_read_u32(tb[RULEA_SRC]);
    if (frh->dst_len)
        r->dst = nla_read_u32(tb[RULEA_DST]);
    if (tb[RULEA_FLOW]) {
        r->tclassid = nla_read_u32(tb[RULEA_FLOW]);
        if (r->tclassid)
            atomic_inc(&n->ipv4.fib_num_tclassid_users);
    }
    if (fib_rule_requires_fldissect(rule))
        n->ipv4.fib_rules_require_fldissect++;

    r->src_len = frh->src_len;
    r->srcmask = prefix_mask(r->src_len);
    r->dst_len = frh->dst_len;
    r->dstmask = prefix_mask(r->dst_len);
    r->tos = frh->tos;
    n->ipv4.fib_has_custom_rules = true;
    return 0;
}

int fib4_rule_delete(fib_rule* rule)
{
    net_namespace* n = rule->netns;
    int err = fib_local_table_split(n);
    if (err)
        return err;
    if (rule4(rule)->tclassid)
        atomic_dec(&n->ipv4.fib_num_tclassid_users);
    n->ipv4.fib_has_custom_rules = true;
    if (n->ipv4.fib_rules_require_fldissect && fib_rule_requires_fldissect(rule))
        n->ipv4.fib_rules_require_fldissect--;
    return 0;
}

int fib4_rule_compare(fib_rule* rule, rule_msg* frh, nla_header** tb)
{
    fib4_rule* r = rule4(rule);
    if (frh->src_len && r->src_len != frh->src_len)
        return 0;
    if (frh->dst_len && r->dst_len != frh->dst_len)
        return 0;
    if (frh->tos && r->tos != frh->tos)
        return 0;
    if (tb[RULEA_FLOW] && r->tclassid != nla_read_u32(tb[RULEA_FLOW]))
        return 0;
    if (frh->src_len && r->src != nla_read_u32(tb[RULEA_SRC]))
        return 0;
    if (frh->dst_len && r->dst != nla_read_u32(tb[RULEA_DST]))
        return 0;
    return 1;
}

int fib4_rule_fill(fib_rule* rule, skbuff* skb, rule_msg* frh)
{
    fib4_rule* r = rule4(rule);
    frh->dst_len = r->dst_len;
    frh->src_len = r->src_len;
    frh->tos = r->tos;
    if ((r->dst_len && nla_put_word(skb, RULEA_DST, r->dst)) ||
        (r->src_len && nla_put_word(skb, RULEA_SRC, r->src)) ||
        (r->tclassid && nla_put_word(skb, RULEA_FLOW, r->tclassid)))
        return -ENOBUFS;
    return 0;
}

size_t fib4_rule_nlmsg_payload(fib_rule*)
{
    // Destination, source and flow: three 4-byte attributes with their headers.
    return 3 * (NLA_HEADER_SIZE + 4);
}

void fib4_rule_flush_cache(fib_rule_family_ops* ops)
{
    ipv4_bump_route_generation(ops->netns);
}

// The flow class and the tunnel id are read whenever they are present, so they have exact
// sizes. The source and destination are read only when the rule header gives them a length,
// and then the engine wants them whole (rule_from_request); with a length of 0 they are the
// empty prefix of "from all", whatever their size.
constexpr auto make_fib4_rule_policy()
{
    struct table {
        nla_policy_entry e[RULEA_MAX + 1];
    } t{};
    t.e[RULEA_FLOW] = nla_policy_of(NLA_KIND_EXACT_LEN, 4);
    t.e[RULEA_TUN_ID] = nla_policy_of(NLA_KIND_EXACT_LEN, 8);
    return t;
}
constexpr auto fib4_rule_policy_entries = make_fib4_rule_policy();

}  // namespace

const nla_policy_entry* const fib4_rule_policy = fib4_rule_policy_entries.e;

namespace {

const fib_rule_family_ops fib4_rules_ops_template = {
    .family = AF_INET_FAMILY,
    .rule_size = sizeof(fib4_rule),
    .addr_size = 4,
    .action = fib4_rule_action,
    .suppress = fib4_rule_suppress,
    .match = fib4_rule_match,
    .configure = fib4_rule_configure,
    .delete_rule = fib4_rule_delete,
    .compare = fib4_rule_compare,
    .fill = fib4_rule_fill,
    .nlmsg_payload = fib4_rule_nlmsg_payload,
    .flush_cache = fib4_rule_flush_cache,
    .nlgroup = FIB4_RULES_GROUP,
    .policy = fib4_rule_policy_entries.e,
};

}  // namespace

int __fib_lookup(net_namespace* net, ipv4_flow* flp, fib_result* res, unsigned flags)
{
    fib4_rule_flow flow = {};
    flow.common.iif = flp->iif;
    flow.common.oif = flp->oif;
    flow.common.mark = flp->mark;
    flow.common.uid = flp->uid;
    flow.common.tun_id = flp->tunnel_id;
    flow.fl4 = flp;

    fib_lookup_arg arg = {};
    arg.result = res;
    arg.flags = int(flags);
    int err = fib_rules_lookup(net->ipv4.rules_ops, &flow.common, 0, &arg);
    res->tclassid = arg.rule ? rule4(arg.rule)->tclassid : 0;
    // The caller keeps the route, never the rule.
    if (arg.rule && !(arg.flags & FIB_LOOKUP_NOREF))
        fib_rule_put(arg.rule);
    if (err == -ESRCH)
        err = -ENETUNREACH;
    return err;
}
EXPORT_SYMBOL(__fib_lookup);

bool fib4_rule_default(const fib_rule* rule)
{
    auto* r = reinterpret_cast<const fib4_rule*>(rule);
    if (!fib_rule_matchall(rule) || r->dst_len || r->src_len || r->tos || rule->ip_proto ||
        rule->action != RULE_ACT_TO_TABLE || rule->l3mdev)
        return false;
    return rule->table == RT_TABLE_LOCAL || rule->table == RT_TABLE_MAIN || rule->table == RT_TABLE_DEFAULT;
}
EXPORT_SYMBOL(fib4_rule_default);

int fib4_rules_init(net_namespace* net)
{
    fib_rule_family_ops* ops = fib_rules_register(&fib4_rules_ops_template, net);
    if (IS_ERR(ops))
        return PTR_ERR(ops);
    static constexpr struct {
        u32 priority;
        u32 table;
    } defaults[] = {{0, RT_TABLE_LOCAL}, {0x7ffe, RT_TABLE_MAIN}, {0x7fff, RT_TABLE_DEFAULT}};
    for (auto d : defaults) {
        int err = fib_default_rule_add(ops, d.priority, d.table, 0);
        if (err) {
            fib_rules_unregister(ops);
            return err;
        }
    }
    net->ipv4.rules_ops = ops;
    net->ipv4.fib_has_custom_rules = false;
    net->ipv4.fib_rules_require_fldissect = 0;
    return 0;
}

void fib4_rules_exit(net_namespace* net)
{
    fib_rules_unregister(net->ipv4.rules_ops);
    net->ipv4.rules_ops = nullptr;
}

int fib4_rules_dump(net_namespace* net, notifier_block* nb)
{
    return fib_rules_dump(net, nb, AF_INET_FAMILY);
}

unsigned fib4_rules_seq_read(net_namespace* net)
{
    return fib_rules_seq_read(net, AF_INET_FAMILY);
}

// ---- the notifier chain ----

int fib4_notify_chain(net_namespace* net, unsigned long event, fib_notifier_info* info)
{
    FIB4_NOTIFIER_ASSERT_RTNL();
    info->family = AF_INET_FAMILY;
    net->ipv4.fib_seq++;
    return call_fib_notifiers(net, event, info);
}

int fib4_notify_one(notifier_block* nb, unsigned long event, fib_notifier_info* info)
{
    info->family = AF_INET_FAMILY;
    return call_fib_notifier(nb, info->netns, event, info);
}

namespace {

unsigned fib4_seq_read(net_namespace* net)
{
    FIB4_NOTIFIER_ASSERT_RTNL();
    return net->ipv4.fib_seq + fib4_rules_seq_read(net);
}

int fib4_dump(net_namespace* net, notifier_block* nb)
{
    int err = fib4_rules_dump(net, nb);
    if (err)
        return err;
    fib_trie_replay(net, nb);
    return 0;
}

const fib_notifier_ops fib4_notifier_ops_template = {
    .family = AF_INET_FAMILY,
    .fib_seq_read = fib4_seq_read,
    .fib_dump = fib4_dump,
};

}  // namespace

int fib4_notifier_init(net_namespace* net)
{
    net->ipv4.fib_seq = 0;
    fib_notifier_ops* ops = fib_notifier_ops_register(&fib4_notifier_ops_template, net);
    if (IS_ERR(ops))
        return PTR_ERR(ops);
    net->ipv4.notifier_ops = ops;
    return 0;
}

void fib4_notifier_exit(net_namespace* net)
{
    fib_notifier_ops_unregister(net->ipv4.notifier_ops);
    net->ipv4.notifier_ops = nullptr;
}

}  // namespace varnu
