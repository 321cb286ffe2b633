// IPv6 policy rules on the family-independent rule engine (net/core/fib_rules.cpp): the rule
// record's selectors (source and destination prefixes, traffic class), the actions that give
// a route record or a table search result, the two default rules of every namespace, and the
// policy lookup every route lookup goes through.
//
// A namespace without rules of its own is looked up in the local table, then the main table,
// without walking the rule list; the first rule configured through netlink switches it to the
// rule list for good. Rule changes run under RTNL; lookups under RCU.
#include <net/fib6_rules.h>

#include <net/addrconf.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <varnu/byteorder.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/netdevice.h>
#include <varnu/socket.h>
#include <varnu/string.h>

namespace varnu {

namespace {


fib6_policy_rule* rule6(fib_rule* r) { return reinterpret_cast<fib6_policy_rule*>(r); }

// The engine reads its generic selectors from a fib_rule_flow; the IPv6 key rides beside it.
struct fib6_rule_flow {
    fib_rule_flow common;
    ipv6_flow* fl6;
};

ipv6_flow* flow6(fib_rule_flow* f) { return container_of(f, &fib6_rule_flow::common)->fl6; }

// What a lookup through the rules carries to the actions: the per-table function and its
// packet for route-record lookups, the interface and result for table searches.
struct fib6_rule_lookup {
    pol_lookup_t lookup;  // null: a table search
    const skbuff* skb;
    int flags;            // the route lookup's
    ipv6_route* rt;       // the route record found
    int oif;
    fib6_lookup_result* res;
};

bool prefix_contains(const rt6key& p, const u8* addr)
{
    return ipv6_prefix_equal(&p.addr, reinterpret_cast<const in6_addr*>(addr), unsigned(p.plen));
}

u8 flow_tclass(const ipv6_flow* fl6) { return u8(be32_to_cpu(fl6->flowlabel) >> 20); }

// A route lookup hands a route back only when it took a reference on it or the route is a
// clone of its own.
void give_back(ipv6_route* rt, int flags)
{
    if (!(flags & lookup_flag_noref) || !list_empty(&rt->rt6i_uncached))
        ip6_route_put(rt);
}

ipv6_route* special_route(ipv6_route* rt, int flags)
{
    if (!(flags & lookup_flag_noref))
        dst_hold(&rt->dst);
    return rt;
}

// A rule with the find-source flag and a source prefix, for a flow without a source: the
// source the route's device would give must lie in the prefix, and the flow then takes it.
int check_found_source(fib6_policy_rule* r, ipv6_flow* fl6, const net_device* dev, int flags)
{
    if (!(r->common.flags & FIB6_RULE_FIND_SADDR) || !r->src.plen || (flags & lookup_flag_has_saddr))
        return 0;
    in6_addr saddr;
    unsigned prefs = unsigned(flags >> 3) & 7;
    if (ipv6_dev_get_saddr(r->common.netns, dev, reinterpret_cast<const in6_addr*>(fl6->daddr), prefs, &saddr))
        return -EAGAIN;
    if (!prefix_contains(r->src, saddr.s6_addr))
        return -EAGAIN;
    memcpy(fl6->saddr, &saddr, 16);
    return 0;
}

int route_action(fib_rule* rule, ipv6_flow* fl6, fib6_rule_lookup* l)
{
    net_namespace* net = rule->netns;
    fib6_net_state* st = fib6_net(net);
    l->rt = nullptr;
    switch (rule->action) {
    case RULE_ACT_TO_TABLE:
        break;
    case RULE_ACT_UNREACHABLE:
        l->rt = special_route(st->ip6_route_unreachable, l->flags);
        return -ENETUNREACH;
    case RULE_ACT_PROHIBIT:
        l->rt = special_route(st->ip6_route_prohibit, l->flags);
        return -EACCES;
    case RULE_ACT_POLICY_FAILED:
        l->rt = special_route(st->ip6_route_policy_failed, l->flags);
        return -EACCES;
    case RULE_ACT_BLACKHOLE:
    default:
        l->rt = special_route(st->ip6_route_blackhole, l->flags);
        return -EINVAL;
    }
    fib6_route_table* table = fib6_get_table(net, rule->table);
    if (!table)
        return -EAGAIN;
    ipv6_route* rt = l->lookup(net, table, fl6, l->skb, l->flags);
    if (rt != st->ip6_route_unreachable) {
        int err = check_found_source(rule6(rule), fl6, rt->dst.netdev, l->flags);
        if (!err)
            err = rt->dst.error;
        if (err != -EAGAIN) {
            l->rt = rt;
            return err;
        }
    }
    give_back(rt, l->flags);
    return -EAGAIN;
}

int result_action(fib_rule* rule, ipv6_flow* fl6, fib6_rule_lookup* l)
{
    net_namespace* net = rule->netns;
    switch (rule->action) {
    case RULE_ACT_TO_TABLE:
        break;
    case RULE_ACT_UNREACHABLE:
        return -ENETUNREACH;
    case RULE_ACT_PROHIBIT:
        return -EACCES;
    default:
        return -EINVAL;
    }
    fib6_route_table* table = fib6_get_table(net, rule->table);
    if (!table)
        return -EAGAIN;
    int err = fib6_table_search(net, table, l->oif, fl6, l->res, l->flags);
    if (err)
        return err;
    if (l->res->f6i == fib6_net(net)->fib6_reject_entry)
        return -EAGAIN;
    return check_found_source(rule6(rule), fl6, l->res->nh ? l->res->nh->nh_common.dev : nullptr, l->flags);
}

int fib6_rule_action(fib_rule* rule, fib_rule_flow* flow, int, fib_lookup_arg* arg)
{
    auto* l = static_cast<fib6_rule_lookup*>(arg->lookup_ptr);
    return l->lookup ? route_action(rule, flow6(flow), l) : result_action(rule, flow6(flow), l);
}

bool fib6_rule_suppress(fib_rule* rule, int, fib_lookup_arg* arg)
{
    auto* l = static_cast<fib6_rule_lookup*>(arg->lookup_ptr);
    const net_device* dev;
    int plen;
    if (l->lookup) {
        dev = l->rt->dst.netdev;
        plen = l->rt->rt6i_dst.plen;
    } else {
        dev = l->res->nh ? l->res->nh->nh_common.dev : nullptr;
        plen = l->res->f6i->fib6_dst.plen;
    }
    bool suppressed = plen <= rule->suppress_prefixlen ||
                      (rule->suppress_ifgroup != -1 && dev && dev->group == rule->suppress_ifgroup);
    if (suppressed && l->lookup) {
        give_back(l->rt, l->flags);
        l->rt = nullptr;
    }
    return suppressed;
}

int fib6_rule_match(fib_rule* rule, fib_rule_flow* flow, int flags)
{
    fib6_policy_rule* r = rule6(rule);
    const ipv6_flow* fl6 = flow6(flow);
    if (r->dst.plen && !prefix_contains(r->dst, fl6->daddr))
        return 0;
    if (r->src.plen) {
        if (flags & lookup_flag_has_saddr) {
            if (!prefix_contains(r->src, fl6->saddr))
                return 0;
        } else if (!(rule->flags & FIB6_RULE_FIND_SADDR)) {
            return 0;
        }
    }
    if (r->tclass && r->tclass != flow_tclass(fl6))
        return 0;
    return fib_rule_match_ports(rule, fl6->protocol, fl6->sport, fl6->dport);
}

int fib6_rule_configure(fib_rule* rule, skbuff*, rule_msg* frh, nla_header** tb, nl_ext_ack* extack)
{
    net_namespace* net = rule->netns;
    fib6_policy_rule* r = rule6(rule);
    if (rule->action == RULE_ACT_TO_TABLE && !rule->l3mdev) {
        if (rule->table == RT6_TABLE_UNSPEC) {
            nl_set_err_msg(extack, "Invalid table");
            return -EINVAL;
        }
        if (!fib6_new_table(net, rule->table))
            return -ENOBUFS;
    }
    if (frh->src_len)
        memcpy(&r->src.addr, nla_payload(tb[RULEA_SRC]), 16);
    if (frh->dst_len)
        memcpy(&r->dst.addr, nla_payload(tb[RULEA_DST]), 16);
    r->src.plen = frh->src_len;
    r->dst.plen = frh->dst_len;
    r->tclass = frh->tos;
    if (fib_rule_requires_fldissect(rule))
        fib6_net(net)->fib6_rules_require_fldissect++;
    fib6_net(net)->fib6_has_custom_rules = 1;
    return 0;
}

int fib6_rule_delete(fib_rule* rule)
{
    fib6_net_state* st = fib6_net(rule->netns);
    if (st->fib6_rules_require_fldissect && fib_rule_requires_fldissect(rule))
        st->fib6_rules_require_fldissect--;
    return 0;
}

int fib6_rule_compare(fib_rule* rule, rule_msg* frh, nla_header** tb)
{
    fib6_policy_rule* r = rule6(rule);
    if (frh->src_len && r->src.plen != frh->src_len)
        return 0;
    if (frh->dst_len && r->dst.plen != frh->dst_len)
        return 0;
    if (frh->tos && r->tclass != frh->tos)
        return 0;
    if (frh->src_len && memcmp(nla_payload(tb[RULEA_SRC]), &r->src.addr, 16))
        return 0;
    if (frh->dst_len && memcmp(nla_payload(tb[RULEA_DST]), &r->dst.addr, 16))
        return 0;
    return 1;
}

int fib6_rule_fill(fib_rule* rule, skbuff* skb, rule_msg* frh)
{
    fib6_policy_rule* r = rule6(rule);
    frh->dst_len = u8(r->dst.plen);
    frh->src_len = u8(r->src.plen);
    frh->tos = r->tclass;
    if ((r->dst.plen && nla_put(skb, RULEA_DST, 16, &r->dst.addr)) ||
        (r->src.plen && nla_put(skb, RULEA_SRC, 16, &r->src.addr)))
        return -ENOBUFS;
    return 0;
}

size_t fib6_rule_nlmsg_payload(fib_rule*)
{
    // Destination and source: two 16-byte attributes with their headers.
    return 2 * (NLA_HEADER_SIZE + 16);
}

// A rule added or deleted changes what output lookups answer.
void fib6_rule_flush_cache(fib_rule_family_ops* ops) { ip6_route_state_changed(ops->netns); }

const fib_rule_family_ops fib6_rules_ops_template = {
    .family = AF_INET6,
    .rule_size = sizeof(fib6_policy_rule),
    .addr_size = 16,
    .action = fib6_rule_action,
    .suppress = fib6_rule_suppress,
    .match = fib6_rule_match,
    .configure = fib6_rule_configure,
    .delete_rule = fib6_rule_delete,
    .compare = fib6_rule_compare,
    .fill = fib6_rule_fill,
    .nlmsg_payload = fib6_rule_nlmsg_payload,
    .flush_cache = fib6_rule_flush_cache,
    .nlgroup = FIB6_RULES_GROUP,
};

fib6_rule_flow rule_flow(ipv6_flow* fl6)
{
    fib6_rule_flow flow{};
    flow.common.iif = fl6->iif;
    flow.common.oif = fl6->oif;
    flow.common.mark = fl6->mark;
    flow.common.uid = fl6->uid;
    flow.common.tun_id = fl6->tunnel_id;
    flow.fl6 = fl6;
    return flow;
}

}  // namespace

dst* fib6_policy_lookup(net_namespace* net, ipv6_flow* fl6, const skbuff* skb, int flags, pol_lookup_t lookup)
{
    fib6_net_state* st = fib6_net(net);
    if (!st->fib6_has_custom_rules) {
        ipv6_route* rt = lookup(net, st->fib6_local_tbl, fl6, skb, flags);
        if (rt != st->ip6_route_unreachable && rt->dst.error != -EAGAIN)
            return &rt->dst;
        give_back(rt, flags);
        rt = lookup(net, st->fib6_main_tbl, fl6, skb, flags);
        if (rt->dst.error != -EAGAIN)
            return &rt->dst;
        give_back(rt, flags);
    } else {
        fib6_rule_flow flow = rule_flow(fl6);
        fib6_rule_lookup l{lookup, skb, flags, nullptr, 0, nullptr};
        fib_lookup_arg arg{};
        arg.lookup_ptr = &l;
        arg.flags = FIB_LOOKUP_NOREF;
        (void)fib_rules_lookup(st->fib6_rules_ops, &flow.common, flags, &arg);
        if (l.rt)
            return &l.rt->dst;
    }
    return &special_route(st->ip6_route_unreachable, flags)->dst;
}

int fib6_policy_lookup_result(net_namespace* net, int oif, ipv6_flow* fl6, fib6_lookup_result* res, int flags)
{
    fib6_net_state* st = fib6_net(net);
    if (!st->fib6_has_custom_rules) {
        int err = fib6_table_search(net, st->fib6_local_tbl, oif, fl6, res, flags);
        if (err || res->f6i == st->fib6_reject_entry)
            err = fib6_table_search(net, st->fib6_main_tbl, oif, fl6, res, flags);
        return err;
    }
    fib6_rule_flow flow = rule_flow(fl6);
    fib6_rule_lookup l{nullptr, nullptr, flags, nullptr, oif, res};
    fib_lookup_arg arg{};
    arg.lookup_ptr = &l;
    arg.flags = FIB_LOOKUP_NOREF;
    int err = fib_rules_lookup(st->fib6_rules_ops, &flow.common, flags, &arg);
    if (err == -ESRCH) {
        res->f6i = st->fib6_reject_entry;
        err = 0;
    }
    return err;
}

bool fib6_rule_default(const fib_rule* rule)
{
    auto* r = reinterpret_cast<const fib6_policy_rule*>(rule);
    if (!fib_rule_matchall(rule) || r->dst.plen || r->src.plen || r->tclass || rule->ip_proto ||
        rule->action != RULE_ACT_TO_TABLE || rule->l3mdev)
        return false;
    return rule->table == RT6_TABLE_LOCAL || rule->table == RT6_TABLE_MAIN;
}

int fib6_rules_net_init(net_namespace* net)
{
    fib6_net_state* st = fib6_net(net);
    fib_rule_family_ops* ops = fib_rules_register(&fib6_rules_ops_template, net);
    if (IS_ERR(ops))
        return int(PTR_ERR(ops));
    int err = fib_default_rule_add(ops, 0, RT6_TABLE_LOCAL, 0);
    if (!err)
        err = fib_default_rule_add(ops, 0x7FFE, RT6_TABLE_MAIN, 0);
    if (err) {
        fib_rules_unregister(ops);
        return err;
    }
    st->fib6_rules_ops = ops;
    st->fib6_has_custom_rules = 0;
    st->fib6_rules_require_fldissect = 0;
    return 0;
}

void fib6_rules_net_exit(net_namespace* net)
{
    fib6_net_state* st = fib6_net(net);
    rtnl_lock();
    fib_rules_unregister(st->fib6_rules_ops);
    st->fib6_rules_ops = nullptr;
    rtnl_unlock();
}

}  // namespace varnu
