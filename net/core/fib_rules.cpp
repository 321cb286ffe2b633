// Policy-routing rules: family registration per namespace, the lookup over the ordered rule
// list with goto and no-op actions, the add, delete and dump messages, the default rules, the
// notifications (routing netlink and FIB notifiers) and the re-binding of rules to devices by
// name. The lock rule is in include/net/fib_rules.h.
//
// The families' attribute policies are their own, but the attributes this file reads are
// checked again against its own policy: a family whose policy gives no size for one of them
// must not let a short attribute be read at full width.
#include <net/af_netlink.h>
#include <net/fib_rules.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/ktl/initializer_list.h>
#include <varnu/module.h>
#include <varnu/netdevice.h>
#include <varnu/notifier.h>
#include <varnu/printk.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/user_namespace.h>

namespace varnu {

namespace {

// The namespace's rule families, registration order.
struct fib_rules_net {
    // Links each family's record through its link field. The list starts empty in
    // fib_rules_net_init and has to be empty again by the time fib_rules_net_exit runs.
    list_head rules_ops;
};
// Filled in when fib_rules_pernet_ops is registered. rules_ops_of uses it to find this file's
// block in a namespace, so nothing here may look up a family before that registration.
unsigned fib_rules_net_id;

list_head* rules_ops_of(net_namespace* n)
{
    return &static_cast<fib_rules_net*>(net_generic_data(n, fib_rules_net_id))->rules_ops;
}

// The full span 0 to 0xffffffff stands for no uid condition. A request cannot produce the same
// value by accident, because 0xffffffff is not a valid uid and rule_from_request refuses it as an
// end.
constexpr fib_rule_uid_range UID_RANGE_UNSET = {{0}, {0xffffffffu}};

bool uid_range_set(const fib_rule_uid_range& r)
{
    return r.start.val != UID_RANGE_UNSET.start.val || r.end.val != UID_RANGE_UNSET.end.val;
}
bool port_range_set(const fib_rule_port_range& r)
{
    // Both ends zero means no port condition. parse_port_range refuses a zero at either end, so a
    // range taken from a request is either wholly set or wholly unset.
    return r.start || r.end;
}
bool uid_range_equal(const fib_rule_uid_range& a, const fib_rule_uid_range& b)
{
    return a.start.val == b.start.val && a.end.val == b.end.val;
}
bool port_range_equal(const fib_rule_port_range& a, const fib_rule_port_range& b)
{
    return a.start == b.start && a.end == b.end;
}

// The sizes of the generic attributes, whatever the family's policy says of them. The
// family's own attributes (addresses, flow class) are the family's to check.
constexpr auto make_generic_policy()
{
    // The array is wrapped in a struct because a function cannot return a bare array. The table
    // can then be built at compile time.
    struct table {
        nla_policy_entry e[RULEA_MAX + 1];
    } t{};
    // The limit counts characters without the terminator, so the longest accepted name still
    // leaves room for the zero byte in a buffer of FIB_RULE_NAME_SIZE.
    t.e[RULEA_IIFNAME] = nla_policy_of(NLA_KIND_STRING, FIB_RULE_NAME_SIZE - 1);
    t.e[RULEA_OIFNAME] = nla_policy_of(NLA_KIND_STRING, FIB_RULE_NAME_SIZE - 1);
    for (int a : {RULEA_GOTO, RULEA_PRIORITY, RULEA_FWMARK, RULEA_SUPPRESS_IFGROUP, RULEA_SUPPRESS_PREFIXLEN,
                  RULEA_TABLE, RULEA_FWMASK})
        t.e[a] = nla_policy_of(NLA_KIND_U32);
    t.e[RULEA_TUN_ID] = nla_policy_of(NLA_KIND_U64);
    for (int a : {RULEA_L3MDEV, RULEA_PROTOCOL, RULEA_IP_PROTO})
        t.e[a] = nla_policy_of(NLA_KIND_U8);
    t.e[RULEA_UID_RANGE] = nla_policy_of(NLA_KIND_EXACT_LEN, sizeof(rule_uid_range));
    t.e[RULEA_SPORT_RANGE] = nla_policy_of(NLA_KIND_EXACT_LEN, sizeof(rule_port_range));
    t.e[RULEA_DPORT_RANGE] = nla_policy_of(NLA_KIND_EXACT_LEN, sizeof(rule_port_range));
    return t;
}
constexpr auto generic_policy_table = make_generic_policy();

void rule_free_rcu(rcu_head* head)
{
    // The family allocates rule_size bytes with the generic rule at the front, so freeing the
    // generic part releases the family's fields with it.
    kfree(container_of(head, &fib_rule::rcu));
}

// The family's record in the namespace with its module pinned, or null (RCU or RTNL).
fib_rule_family_ops* lookup_rules_ops(net_namespace* n, int family)
{
    fib_rule_family_ops* found = nullptr;
    rcu_read_lock();
    for (fib_rule_family_ops* ops : list_entries_rcu(rules_ops_of(n), &fib_rule_family_ops::link)) {
        if (ops->family == family) {
            // A family without an owner needs no pin. If the module is already on its way out,
            // try_module_get fails and the family is reported as not found. A successful result
            // has to be paired with rules_ops_put.
            if (!ops->owner || try_module_get(ops->owner))
                found = ops;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}
// Undoes the pin taken by lookup_rules_ops. It accepts null and families without an owner, so
// callers need no check of their own.
void rules_ops_put(fib_rule_family_ops* ops)
{
    if (ops && ops->owner)
        module_put(ops->owner);
}

void flush_route_cache(fib_rule_family_ops* ops)
{
    if (ops->flush_cache)
        ops->flush_cache(ops);
}

int call_rule_notifiers(net_namespace* n, unsigned long event, fib_rule* rule, fib_rule_family_ops* ops,
                        nl_ext_ack* extack)
{
    fib_rule_notifier_info info = {};
    info.info.family = ops->family;
    info.info.error_report = extack;
    info.rule = rule;
    // The counter moves before the notifiers run and stays moved even when one of them refuses the
    // rule. A reader of fib_rules_seq_read can therefore see a change for an add that failed in
    // the end.
    ops->rules_seq++;
    return call_fib_notifiers(n, event, &info.info);
}

// ---- the lookup ----

bool uid_in_range(const fib_rule* r, const fib_rule_flow* fl)
{
    // Both ends are inclusive. An unset range spans every value, so it passes here without a
    // separate test.
    return fl->uid.val >= r->uid_range.start.val && fl->uid.val <= r->uid_range.end.val;
}

// Checks the generic conditions first and asks the family's match only when they all hold.
// RULE_INVERT turns the combined result around, not each condition: an inverted rule with an input
// device and a mark matches when either of them differs.
bool rule_matches(fib_rule_family_ops* ops, fib_rule* r, fib_rule_flow* fl, int flags)
{
    bool ret;
    // Zero means no condition for the interfaces and the tunnel id. A detached interface index is
    // -1, which differs from any real index. The mark compares only the masked bits: mark 0x10
    // with mask 0xf0 accepts a flow mark of 0x1f, since 0x10 ^ 0x1f is 0x0f and the mask clears
    // it.
    if ((r->iif_index && r->iif_index != fl->iif) || (r->oif_index && r->oif_index != fl->oif) ||
        ((r->mark ^ fl->mark) & r->mark_mask) || (r->tun_id && r->tun_id != fl->tun_id) || !uid_in_range(r, fl))
        ret = false;
    else
        ret = ops->match(r, fl, flags) != 0;
    return (r->flags & RULE_INVERT) ? !ret : ret;
}

// ---- the rule record of messages ----

size_t rule_msg_size(fib_rule_family_ops* ops, fib_rule* rule)
{
    size_t payload = 172;  // the header and every generic attribute
    if (ops->nlmsg_payload)
        payload += ops->nlmsg_payload(rule);
    // Rounds up to a multiple of four: a family payload of 10 gives 182, which becomes 184. The
    // total must not fall short of what rule_fill writes, or notify_rule_change warns and sends no
    // message.
    return (payload + 3) & ~size_t(3);
}

int put_port_range(skbuff* skb, int type, const fib_rule_port_range& r)
{
    rule_port_range out = {r.start, r.end};
    return nla_put(skb, type, sizeof(out), &out);
}

// Appends one complete rule message or nothing. On any shortage of room the partly written message
// is dropped again, so messages already in the buffer stay intact and a dump can send them and
// retry this rule in the next buffer.
int rule_fill(skbuff* skb, fib_rule* rule, u32 pid, u32 seq, int type, int flags, fib_rule_family_ops* ops,
              user_namespace* reader_ns)
{
    nlmsg_header* nlh = nlmsg_append(skb, pid, seq, type, sizeof(rule_msg), flags);
    if (!nlh)
        return -EMSGSIZE;
    auto* frh = static_cast<rule_msg*>(nlmsg_payload(nlh));
    memset(frh, 0, sizeof(*frh));
    frh->family = u8(ops->family);
    // The header field is one byte wide, so a larger table number is replaced by 252 there and the
    // full number travels in RULEA_TABLE. Table 1000 gives 252 in the header and 1000 in the
    // attribute.
    frh->table = rule->table < 256 ? u8(rule->table) : 252;
    frh->action = rule->action;
    frh->flags = rule->flags;
    // The unresolved and detached flags are worked out for this message and are not written back
    // to the rule, so they show its state at the time of the dump or notification.
    if (rule->action == RULE_ACT_GOTO && !READ_ONCE(rule->goto_rule))
        frh->flags |= RULE_UNRESOLVED;
    if (rule->iif_name[0] && rule->iif_index == -1)
        frh->flags |= RULE_IIF_DETACHED;
    if (rule->oif_name[0] && rule->oif_index == -1)
        frh->flags |= RULE_OIF_DETACHED;

    if (nla_put_word(skb, RULEA_TABLE, rule->table) ||
        nla_put_word(skb, RULEA_SUPPRESS_PREFIXLEN, u32(rule->suppress_prefixlen)) ||
        nla_put_byte(skb, RULEA_PROTOCOL, rule->origin))
        goto failure;
    if (rule->iif_name[0] && nla_put_text(skb, RULEA_IIFNAME, rule->iif_name))
        goto failure;
    if (rule->oif_name[0] && nla_put_text(skb, RULEA_OIFNAME, rule->oif_name))
        goto failure;
    // A zero priority is left out, so a reader has to take a missing attribute as priority 0. The
    // other conditional attributes follow the same pattern with their own unset values.
    if (rule->rule_priority && nla_put_word(skb, RULEA_PRIORITY, rule->rule_priority))
        goto failure;
    if (rule->mark && nla_put_word(skb, RULEA_FWMARK, rule->mark))
        goto failure;
    // The mask is sent with any nonzero mark even if the mask itself is zero. Without it, a
    // request built from this message would get the full mask that rule_from_request assumes for a
    // mark alone.
    if ((rule->mark_mask || rule->mark) && nla_put_word(skb, RULEA_FWMASK, rule->mark_mask))
        goto failure;
    if (rule->goto_target && nla_put_word(skb, RULEA_GOTO, rule->goto_target))
        goto failure;
    if (rule->tun_id && nla_put_64bit(skb, RULEA_TUN_ID, sizeof(rule->tun_id), &rule->tun_id, RULEA_PAD))
        goto failure;
    if (rule->l3mdev && nla_put_byte(skb, RULEA_L3MDEV, rule->l3mdev))
        goto failure;
    if (uid_range_set(rule->uid_range)) {
        // The uids are translated for the reader's user namespace. One that has no mapping there
        // shows up as the overflow uid instead of failing the message.
        rule_uid_range out = {from_kuid_munged(reader_ns, rule->uid_range.start),
                              from_kuid_munged(reader_ns, rule->uid_range.end)};
        if (nla_put(skb, RULEA_UID_RANGE, sizeof(out), &out))
            goto failure;
    }
    if (port_range_set(rule->sport_range) && put_port_range(skb, RULEA_SPORT_RANGE, rule->sport_range))
        goto failure;
    if (port_range_set(rule->dport_range) && put_port_range(skb, RULEA_DPORT_RANGE, rule->dport_range))
        goto failure;
    if (rule->ip_proto && nla_put_byte(skb, RULEA_IP_PROTO, rule->ip_proto))
        goto failure;
    // Zero is a real interface group, so -1 marks the unset value here.
    if (rule->suppress_ifgroup != -1 && nla_put_word(skb, RULEA_SUPPRESS_IFGROUP, u32(rule->suppress_ifgroup)))
        goto failure;
    if (ops->fill(rule, skb, frh) < 0)
        goto failure;
    nlmsg_finish(skb, nlh);
    return 0;

failure:
    nlmsg_drop(skb, nlh);
    return -EMSGSIZE;
}

// Tells the netlink listeners of the family's group about an added or deleted rule. The change
// itself has already been made, so a failure is not returned; it is recorded as an error on the
// listeners' sockets, which lets them know they missed something.
void notify_rule_change(int event, fib_rule* rule, fib_rule_family_ops* ops, nlmsg_header* nlh, u32 pid)
{
    net_namespace* n = ops->netns;
    // Stays in place when the buffer cannot be allocated and is then what the listeners receive.
    int err = -ENOBUFS;
    skbuff* skb = alloc_skb(rtnl_msg_total(u32(rule_msg_size(ops, rule))), GFP_KERNEL);
    if (skb) {
        err = rule_fill(skb, rule, pid, nlh ? nlh->msg_seq : 0, event, 0, ops, n->user_ns);
        if (err >= 0) {
            // rtnl_notify takes over the buffer, so it must not be touched or freed after this
            // call.
            rtnl_notify(skb, n, pid, u32(ops->nlgroup), nlh, GFP_KERNEL);
            return;
        }
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
    }
    rtnl_set_sk_err(n, u32(ops->nlgroup), err);
}

// ---- parsing a request ----

struct parsed_rule {
    fib_rule* rule;
    // True when the request carried a priority. A delete without one must not compare priorities,
    // because the rule then holds only the value computed by default_priority.
    bool user_priority;
};

void copy_device_name(char* name, const nla_header* attr)
{
    // The rule comes from zeroed memory, so the bytes after the name are zero. rule_exists and
    // rule_find depend on that, since they compare the whole buffer with memcmp.
    nla_strlcpy(name, attr, FIB_RULE_NAME_SIZE);
}

int resolve_device(net_namespace* n, const char* name)
{
    net_device* dev = __dev_get_by_name(n, name);
    // A name without a device gives -1 and not 0, because 0 means no interface condition. The rule
    // is accepted, and attach_rules binds it once a device of that name appears.
    return dev ? dev->ifindex : -1;
}

// The default priority: the second rule's less one when there are two and it is nonzero.
u32 default_priority(fib_rule_family_ops* ops)
{
    list_head* first = ops->rules_list.next;
    if (first == &ops->rules_list || first->next == &ops->rules_list)
        return 0;
    fib_rule* second = container_of(first->next, &fib_rule::list);
    return second->rule_priority ? second->rule_priority - 1 : 0;
}

int parse_port_range(fib_rule_port_range* out, const nla_header* attr)
{
    rule_port_range r = nla_read<rule_port_range>(attr);
    // Both ends are inclusive and in host byte order. 80 to 80 is a valid single port; 0 to 80,
    // 200 to 100 and any range ending at 65535 are refused.
    if (!r.start || !r.end || r.end >= 0xffff || r.start > r.end)
        return -EINVAL;
    out->start = r.start;
    out->end = r.end;
    return 0;
}

// Builds an unlinked rule from the header and the parsed attributes, for add as the rule to insert
// and for delete as a pattern to search with. tb must have passed request_prologue, because the
// attributes are read here at full width without another length check. On failure the rule is
// freed and out->rule stays unset.
int rule_from_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack, fib_rule_family_ops* ops,
                      nla_header** tb, parsed_rule* out)
{
    net_namespace* n = sock_net(nl_skb_cb(skb)->sk);
    auto* frh = static_cast<rule_msg*>(nlmsg_payload(nlh));
    int err = -EINVAL;

    // A prefix length needs an address of exactly the family's size and may not exceed its bits:
    // with an addr_size of 4 the limit is 32. A zero length skips the test. This runs before the
    // allocation, so it can return directly.
    if (frh->src_len && (!tb[RULEA_SRC] || nla_payload_len(tb[RULEA_SRC]) != ops->addr_size ||
                         frh->src_len > 8 * ops->addr_size)) {
        nl_set_err_msg(extack, "Invalid source address");
        return -EINVAL;
    }
    if (frh->dst_len && (!tb[RULEA_DST] || nla_payload_len(tb[RULEA_DST]) != ops->addr_size ||
                         frh->dst_len > 8 * ops->addr_size)) {
        nl_set_err_msg(extack, "Invalid dst address");
        return -EINVAL;
    }

    // Zeroed memory gives most conditions their unset value. Those whose unset value is not zero,
    // namely the two suppressors and the uid range, are assigned explicitly below.
    auto* rule = static_cast<fib_rule*>(kzalloc(size_t(ops->rule_size), GFP_KERNEL));
    if (!rule)
        return -ENOMEM;
    // This first reference passes to the rule list when the rule is inserted, and the delete path
    // drops it through fib_rule_put.
    atomic_set(&rule->refcount, 1);
    rule->netns = n;

    out->user_priority = tb[RULEA_PRIORITY] != nullptr;
    rule->rule_priority = tb[RULEA_PRIORITY] ? nla_read_u32(tb[RULEA_PRIORITY]) : default_priority(ops);
    rule->origin = tb[RULEA_PROTOCOL] ? nla_read_u8(tb[RULEA_PROTOCOL]) : 0;
    if (tb[RULEA_IIFNAME]) {
        copy_device_name(rule->iif_name, tb[RULEA_IIFNAME]);
        rule->iif_index = resolve_device(n, rule->iif_name);
    }
    if (tb[RULEA_OIFNAME]) {
        copy_device_name(rule->oif_name, tb[RULEA_OIFNAME]);
        rule->oif_index = resolve_device(n, rule->oif_name);
    }
    if (tb[RULEA_FWMARK]) {
        rule->mark = nla_read_u32(tb[RULEA_FWMARK]);
        // A mark without a mask means an exact match on all 32 bits. An explicit RULEA_FWMASK,
        // read next, replaces this default.
        if (rule->mark)
            rule->mark_mask = 0xffffffffu;
    }
    if (tb[RULEA_FWMASK])
        rule->mark_mask = nla_read_u32(tb[RULEA_FWMASK]);
    if (tb[RULEA_TUN_ID])
        rule->tun_id = nla_read_u64(tb[RULEA_TUN_ID]);
    if (tb[RULEA_L3MDEV]) {
        nl_set_err_msg(extack, "l3mdev support is not enabled in kernel");
        goto errout;
    }
    rule->action = frh->action;
    rule->flags = frh->flags;
    // The attribute wins over the header byte, which cannot hold a table number above 255.
    rule->table = tb[RULEA_TABLE] ? nla_read_u32(tb[RULEA_TABLE]) : frh->table;
    rule->suppress_prefixlen = tb[RULEA_SUPPRESS_PREFIXLEN] ? s32(nla_read_u32(tb[RULEA_SUPPRESS_PREFIXLEN])) : -1;
    rule->suppress_ifgroup = tb[RULEA_SUPPRESS_IFGROUP] ? s32(nla_read_u32(tb[RULEA_SUPPRESS_IFGROUP])) : -1;

    if (tb[RULEA_GOTO]) {
        if (rule->action != RULE_ACT_GOTO) {
            nl_set_err_msg(extack, "Unexpected goto");
            goto errout;
        }
        rule->goto_target = nla_read_u32(tb[RULEA_GOTO]);
        // A target has to lie strictly after the rule. The list is ordered by ascending priority,
        // so each jump moves the lookup forward and gotos cannot form a loop. A rule of priority
        // 100 may go to 101 but not to 100.
        if (rule->goto_target <= rule->rule_priority) {
            nl_set_err_msg(extack, "Backward goto not supported");
            goto errout;
        }
    } else if (rule->action == RULE_ACT_GOTO) {
        nl_set_err_msg(extack, "Missing goto target for action goto");
        goto errout;
    }

    rule->uid_range = UID_RANGE_UNSET;
    if (tb[RULEA_UID_RANGE]) {
        user_namespace* sender = current_user_ns();
        // Uids are accepted only from a sender in the user namespace that owns the network
        // namespace. This is the one check here that changes the error, to -EPERM.
        if (sender != n->user_ns) {
            nl_set_err_msg(extack, "No permission to set uid");
            err = -EPERM;
            goto errout;
        }
        rule_uid_range r = nla_read<rule_uid_range>(tb[RULEA_UID_RANGE]);
        rule->uid_range.start = make_kuid(sender, r.start);
        rule->uid_range.end = make_kuid(sender, r.end);
        if (!uid_valid(rule->uid_range.start) || !uid_valid(rule->uid_range.end) ||
            uid_lt(rule->uid_range.end, rule->uid_range.start)) {
            nl_set_err_msg(extack, "Invalid uid range");
            goto errout;
        }
    }
    if (tb[RULEA_IP_PROTO])
        rule->ip_proto = nla_read_u8(tb[RULEA_IP_PROTO]);
    if (tb[RULEA_SPORT_RANGE] && parse_port_range(&rule->sport_range, tb[RULEA_SPORT_RANGE])) {
        nl_set_err_msg(extack, "Invalid sport range");
        goto errout;
    }
    if (tb[RULEA_DPORT_RANGE] && parse_port_range(&rule->dport_range, tb[RULEA_DPORT_RANGE])) {
        nl_set_err_msg(extack, "Invalid dport range");
        goto errout;
    }
    out->rule = rule;
    return 0;

errout:
    kfree(rule);
    return err;
}

// The common steps of add and delete: the header, the family, both policies.
int request_prologue(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack, fib_rule_family_ops** pops,
                     nla_header** tb)
{
    if (nlmsg_payload_len(nlh) < int(sizeof(rule_msg))) {
        nl_set_err_msg(extack, "Invalid msg length");
        return -EINVAL;
    }
    auto* frh = static_cast<rule_msg*>(nlmsg_payload(nlh));
    fib_rule_family_ops* ops = lookup_rules_ops(sock_net(nl_skb_cb(skb)->sk), frh->family);
    if (!ops) {
        nl_set_err_msg(extack, "Rule family not supported");
        return -EAFNOSUPPORT;
    }
    const nla_header* attrs = rtnl_attrs_after(nlh, sizeof(rule_msg));
    int len = rtnl_attrs_len(nlh, sizeof(rule_msg));
    // The family's policy, then the engine's own sizes of what it reads.
    if (__nla_parse(tb, RULEA_MAX, attrs, len, ops->policy, NLV_DEPRECATED, extack) < 0 ||
        __nla_validate(attrs, len, RULEA_MAX, generic_policy_table.e, NLV_DEPRECATED, nullptr) < 0) {
        nl_set_err_msg(extack, "Error parsing msg");
        rules_ops_put(ops);
        return -EINVAL;
    }
    *pops = ops;
    return 0;
}

// What add and delete share: the checks, the parse and the rule the request describes. On
// success *pops is pinned and p->rule is the caller's.
int rule_request_parse(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack, fib_rule_family_ops** pops,
                       nla_header** tb, parsed_rule* p)
{
    int err = request_prologue(skb, nlh, extack, pops, tb);
    if (err)
        return err;
    err = rule_from_request(skb, nlh, extack, *pops, tb, p);
    // The prologue succeeded, so its pin has to be released when building the rule fails.
    if (err)
        rules_ops_put(*pops);
    return err;
}

// Whether `r` is the rule an exclusive add would duplicate.
bool rule_exists(fib_rule_family_ops* ops, rule_msg* frh, nla_header** tb, const fib_rule* rule)
{
    // Every generic field must agree, unset ones included, unlike in rule_find. The family
    // compares its own fields with the request's header and attributes, as configure has not yet
    // filled them in the new rule.
    for (fib_rule* r : list_entries(&ops->rules_list, &fib_rule::list)) {
        if (r->action != rule->action || r->table != rule->table || r->rule_priority != rule->rule_priority ||
            memcmp(r->iif_name, rule->iif_name, FIB_RULE_NAME_SIZE) ||
            memcmp(r->oif_name, rule->oif_name, FIB_RULE_NAME_SIZE) || r->mark != rule->mark ||
            r->suppress_ifgroup != rule->suppress_ifgroup || r->suppress_prefixlen != rule->suppress_prefixlen ||
            r->mark_mask != rule->mark_mask || r->tun_id != rule->tun_id || r->netns != rule->netns ||
            r->l3mdev != rule->l3mdev || !uid_range_equal(r->uid_range, rule->uid_range) ||
            r->ip_proto != rule->ip_proto || r->origin != rule->origin ||
            !port_range_equal(r->sport_range, rule->sport_range) ||
            !port_range_equal(r->dport_range, rule->dport_range))
            continue;
        if (!ops->compare(r, frh, tb))
            continue;
        return true;
    }
    return false;
}

// The first rule a delete request names: every field the request sets agrees.
fib_rule* rule_find(fib_rule_family_ops* ops, rule_msg* frh, nla_header** tb, const fib_rule* rule,
                    bool user_priority)
{
    for (fib_rule* r : list_entries(&ops->rules_list, &fib_rule::list)) {
        if (rule->action && r->action != rule->action)
            continue;
        if (rule->table && r->table != rule->table)
            continue;
        // Zero is a valid priority, so the field cannot tell whether it was given; the separate
        // flag does.
        if (user_priority && r->rule_priority != rule->rule_priority)
            continue;
        if (rule->iif_name[0] && memcmp(r->iif_name, rule->iif_name, FIB_RULE_NAME_SIZE))
            continue;
        if (rule->oif_name[0] && memcmp(r->oif_name, rule->oif_name, FIB_RULE_NAME_SIZE))
            continue;
        if (rule->mark && r->mark != rule->mark)
            continue;
        if (rule->suppress_ifgroup != -1 && r->suppress_ifgroup != rule->suppress_ifgroup)
            continue;
        if (rule->suppress_prefixlen != -1 && r->suppress_prefixlen != rule->suppress_prefixlen)
            continue;
        if (rule->mark_mask && r->mark_mask != rule->mark_mask)
            continue;
        if (rule->tun_id && r->tun_id != rule->tun_id)
            continue;
        if (r->netns != rule->netns)
            continue;
        if (rule->l3mdev && r->l3mdev != rule->l3mdev)
            continue;
        if (uid_range_set(rule->uid_range) && !uid_range_equal(r->uid_range, rule->uid_range))
            continue;
        if (rule->ip_proto && r->ip_proto != rule->ip_proto)
            continue;
        if (rule->origin && r->origin != rule->origin)
            continue;
        if (port_range_set(rule->sport_range) && !port_range_equal(r->sport_range, rule->sport_range))
            continue;
        if (port_range_set(rule->dport_range) && !port_range_equal(r->dport_range, rule->dport_range))
            continue;
        if (!ops->compare(r, frh, tb))
            continue;
        return r;
    }
    return nullptr;
}

// ---- dumps ----

int dump_family(skbuff* skb, nl_callback* cb, fib_rule_family_ops* ops)
{
    int idx = 0;
    int err = 0;
    rcu_read_lock();
    for (fib_rule* rule : list_entries_rcu(&ops->rules_list, &fib_rule::list)) {
        if (idx < cb->args[1]) {
            idx++;
            continue;
        }
        err = rule_fill(skb, rule, nl_skb_cb(cb->skb)->portid, cb->nlh->msg_seq, RTM_RULE_ADD, NLM_F_MULTI, ops,
                        current_user_ns());
        // The index is not advanced for a rule that did not fit, so the next call starts with that
        // same rule. If rules 0 to 4 fit and rule 5 does not, args[1] becomes 5.
        if (err < 0)
            break;
        idx++;
    }
    rcu_read_unlock();
    cb->args[1] = idx;
    rules_ops_put(ops);
    return err;
}

// Together the two length tests accept only a bare header of exactly the expected size. The family
// is the one field left unchecked, since it is the only filter a strict dump supports.
int dump_check_strict(const nlmsg_header* nlh, nl_ext_ack* extack)
{
    if (nlmsg_payload_len(nlh) < int(sizeof(rule_msg))) {
        nl_set_err_msg(extack, "Invalid header for fib rule dump request");
        return -EINVAL;
    }
    const auto* frh = static_cast<const rule_msg*>(nlmsg_payload(nlh));
    if (frh->dst_len || frh->src_len || frh->tos || frh->table || frh->res1 || frh->res2 || frh->action ||
        frh->flags) {
        nl_set_err_msg(extack, "Invalid values in header for fib rule dump request");
        return -EINVAL;
    }
    if (nlmsg_payload_len(nlh) > int(sizeof(rule_msg))) {
        nl_set_err_msg(extack, "Invalid data after header in fib rule dump request");
        return -EINVAL;
    }
    return 0;
}

// ---- device events ----

void attach_rules(list_head* rules, net_device* dev)
{
    for (fib_rule* r : list_entries(rules, &fib_rule::list)) {
        // An index of -1 occurs only together with a name, so rules without an interface condition
        // are passed over. Rules already bound keep their binding.
        if (r->iif_index == -1 && !strcmp(dev->name, r->iif_name))
            r->iif_index = dev->ifindex;
        if (r->oif_index == -1 && !strcmp(dev->name, r->oif_name))
            r->oif_index = dev->ifindex;
    }
}

// Compares indexes and not names, because on a rename the device already carries its new name. The
// name stays in the rule, so a later device of that name can be bound again.
void detach_rules(list_head* rules, net_device* dev)
{
    for (fib_rule* r : list_entries(rules, &fib_rule::list)) {
        if (r->iif_index == dev->ifindex)
            r->iif_index = -1;
        if (r->oif_index == dev->ifindex)
            r->oif_index = -1;
    }
}

int fib_rules_event(notifier_block*, unsigned long event, void* ptr)
{
    net_device* dev = netdev_event_dev(ptr);
    net_namespace* n = netdev_namespace(dev);
    ASSERT_RTNL();
    switch (event) {
    case NETDEV_REGISTER:
        for (fib_rule_family_ops* ops : list_entries(rules_ops_of(n), &fib_rule_family_ops::link))
            attach_rules(&ops->rules_list, dev);
        break;
    case NETDEV_CHANGENAME:
        // Detach has to come first. When eth0 becomes eth1, rules naming eth0 lose their binding
        // and rules naming eth1 gain it. Without the detach, rules for eth0 would go on matching
        // the renamed device.
        for (fib_rule_family_ops* ops : list_entries(rules_ops_of(n), &fib_rule_family_ops::link)) {
            detach_rules(&ops->rules_list, dev);
            attach_rules(&ops->rules_list, dev);
        }
        break;
    case NETDEV_UNREGISTER:
        for (fib_rule_family_ops* ops : list_entries(rules_ops_of(n), &fib_rule_family_ops::link))
            detach_rules(&ops->rules_list, dev);
        break;
    default:
        break;
    }
    return NOTIFY_DONE;
}

notifier_block fib_rules_notifier = {
    .notifier_call = fib_rules_event,
    .next = nullptr,
    .priority = 0,
};

int fib_rules_net_init(net_namespace* n)
{
    list_init(rules_ops_of(n));
    return 0;
}

void fib_rules_net_exit(net_namespace* n)
{
    // A family still listed here was not unregistered before its namespace went away.
    WARN_ON_ONCE(!list_empty(rules_ops_of(n)));
}

pernet_ops fib_rules_pernet_ops = {
    .init = fib_rules_net_init,
    .exit = fib_rules_net_exit,
    .id = &fib_rules_net_id,
    .size = sizeof(fib_rules_net),
};

void ops_free_rcu(rcu_head* head)
{
    kfree(container_of(head, &fib_rule_family_ops::rcu));
}

}  // namespace

void fib_rule_put(fib_rule* rule)
{
    // The memory is freed only after a grace period, because a lookup or dump under RCU may still
    // be standing on the rule and read its list pointer.
    if (atomic_dec_and_test(&rule->refcount))
        call_rcu(&rule->rcu, rule_free_rcu);
}

// Tells whether the rule carries none of the conditions tested here. Any flag at all makes the
// answer false, not just inversion. The family's own conditions, such as addresses, are not looked
// at.
bool fib_rule_matchall(const fib_rule* rule)
{
    if (rule->iif_index || rule->oif_index || rule->mark || rule->tun_id || rule->flags)
        return false;
    if (rule->suppress_ifgroup != -1 || rule->suppress_prefixlen != -1)
        return false;
    if (!uid_eq(rule->uid_range.start, UID_RANGE_UNSET.start) || !uid_eq(rule->uid_range.end, UID_RANGE_UNSET.end))
        return false;
    if (port_range_set(rule->sport_range) || port_range_set(rule->dport_range))
        return false;
    return true;
}

fib_rule_family_ops* fib_rules_register(const fib_rule_family_ops* tmpl, net_namespace* n)
{
    // rule_size covers the family's own rule with the generic one at its start, so it cannot be
    // smaller. The callbacks tested here are called without a null check; delete_rule, suppress,
    // flush_cache and nlmsg_payload may be left out.
    if (tmpl->rule_size < int(sizeof(fib_rule)) || !tmpl->match || !tmpl->configure || !tmpl->compare ||
        !tmpl->fill || !tmpl->action)
        return ERR_PTR<fib_rule_family_ops>(-EINVAL);
    auto* ops = static_cast<fib_rule_family_ops*>(kmemdup(tmpl, sizeof(*tmpl), GFP_KERNEL));
    if (!ops)
        return ERR_PTR<fib_rule_family_ops>(-ENOMEM);
    // The copy needs its own empty list head, since the bytes copied from the template do not form
    // a valid list at the new address.
    list_init(&ops->rules_list);
    ops->netns = n;
    ops->unresolved_rules = 0;
    ops->nr_goto_rules = 0;
    ops->rules_seq = 0;
    for (fib_rule_family_ops* o : list_entries(rules_ops_of(n), &fib_rule_family_ops::link)) {
        // One record per family and namespace. The copy is not linked yet, so it can be freed at
        // once.
        if (o->family == ops->family) {
            kfree(ops);
            return ERR_PTR<fib_rule_family_ops>(-EEXIST);
        }
    }
    list_push_back_rcu(&ops->link, rules_ops_of(n));
    return ops;
}

void fib_rules_unregister(fib_rule_family_ops* ops)
{
    // The family leaves the list first, so new requests no longer find it while its rules are
    // taken down. Rules and record are then released through RCU for readers that are still
    // walking them.
    list_unlink_rcu(&ops->link);
    while (!list_empty(&ops->rules_list)) {
        fib_rule* rule = container_of(ops->rules_list.next, &fib_rule::list);
        list_unlink_rcu(&rule->list);
        if (ops->delete_rule)
            ops->delete_rule(rule);
        fib_rule_put(rule);
    }
    call_rcu(&ops->rcu, ops_free_rcu);
}

// Walks the rules in list order until one gives a final result, and returns what the family's
// action returned for it, or -ESRCH when the list runs out. arg->rule is set for failing actions
// too. Unless FIB_LOOKUP_NOREF is given, the caller then owns a reference and has to drop it with
// fib_rule_put.
int fib_rules_lookup(fib_rule_family_ops* ops, fib_rule_flow* flow, int flags, fib_lookup_arg* arg)
{
    list_head* head = &ops->rules_list;
    rcu_read_lock();
    // Walked by hand: a goto moves the walk itself to its target.
    for (list_head* pos = rcu_dereference(head->next); pos != head; pos = rcu_dereference(pos->next)) {
        fib_rule* rule = container_of(pos, &fib_rule::list);
    jumped:
        if (!rule_matches(ops, rule, flow, flags))
            continue;
        if (rule->action == RULE_ACT_GOTO) {
            fib_rule* target = rcu_dereference(rule->goto_rule);
            // An unresolved goto is passed over, and the walk goes on with the rule after it.
            if (!target)
                continue;
            rule = target;
            // pos has to move together with rule, or the walk would later continue after the goto
            // and not after the target. The target's own conditions are still tested after the
            // jump.
            pos = &target->list;
            goto jumped;
        }
        if (rule->action == RULE_ACT_NOP)
            continue;
        int err = ops->action(rule, flow, flags, arg);
        // The family can reject a successful result, for instance on the strength of the rule's
        // suppress values, and the walk goes on as if the rule had not decided anything.
        if (!err && ops->suppress && ops->suppress(rule, flags, arg))
            continue;
        // -EAGAIN is the action's way to hand the flow on to the next rule. Any other value, error
        // or not, ends the lookup.
        if (err == -EAGAIN)
            continue;
        // A rule whose count has already reached zero has been deleted and is only waiting for its
        // grace period. It must not be revived, so the lookup reports no result. With
        // FIB_LOOKUP_NOREF no count is taken and the pointer is good only as long as the caller's
        // own protection lasts.
        if ((arg->flags & FIB_LOOKUP_NOREF) || atomic_inc_not_zero(&rule->refcount))
            arg->rule = rule;
        else
            err = -ESRCH;
        rcu_read_unlock();
        return err;
    }
    rcu_read_unlock();
    return -ESRCH;
}

namespace {

bool port_range_given(const fib_rule_port_range& r) { return r.start && r.end; }

bool port_in_range(const fib_rule_port_range& r, u16 port_be)
{
    // The packet's port is in network byte order and the rule's range in host order. Comparing
    // without the conversion would give wrong results on little-endian machines.
    u16 p = be16_to_cpu(port_be);
    return p >= r.start && p <= r.end;
}

}  // namespace

// Meant for the families' match callbacks. A condition the rule does not set accepts anything, and
// those it sets must all hold. The ports are expected in network byte order.
bool fib_rule_match_ports(const fib_rule* rule, u8 ip_proto, u16 sport, u16 dport)
{
    if (rule->ip_proto && rule->ip_proto != ip_proto)
        return false;
    if (port_range_given(rule->sport_range) && !port_in_range(rule->sport_range, sport))
        return false;
    return !port_range_given(rule->dport_range) || port_in_range(rule->dport_range, dport);
}

// Tells a family whether it needs the protocol and ports of a packet to evaluate this rule. A rule
// bound to interface index 1 is answered with false whatever else it asks for.
bool fib_rule_requires_fldissect(const fib_rule* rule)
{
    constexpr s32 loopback_ifindex = 1;
    return rule->iif_index != loopback_ifindex &&
           (rule->ip_proto || port_range_given(rule->sport_range) || port_range_given(rule->dport_range));
}

// Appends a rule without sorting it in, so a family has to add its defaults in ascending priority;
// fib_rule_new_request relies on that order for its inserts. No notifier is called and no message
// is sent.
int fib_default_rule_add(fib_rule_family_ops* ops, u32 priority, u32 table, u32 flags)
{
    auto* r = static_cast<fib_rule*>(kzalloc(size_t(ops->rule_size), GFP_KERNEL));
    if (!r)
        return -ENOMEM;
    atomic_set(&r->refcount, 1);
    r->action = RULE_ACT_TO_TABLE;
    r->rule_priority = priority;
    r->table = table;
    r->flags = flags;
    r->origin = 2;
    r->netns = ops->netns;
    r->uid_range = UID_RANGE_UNSET;
    r->suppress_prefixlen = -1;
    r->suppress_ifgroup = -1;
    // The ops are not visible yet: no lock.
    list_push_back(&r->list, &ops->rules_list);
    return 0;
}

// Replays the family's present rules to a single notifier as add events, so that one registered
// late can catch up. It stops at the first error and leaves rules_seq alone.
int fib_rules_dump(net_namespace* n, notifier_block* nb, int family)
{
    fib_rule_family_ops* ops = lookup_rules_ops(n, family);
    if (!ops)
        return -EAFNOSUPPORT;
    int err = 0;
    for (fib_rule* rule : list_entries_rcu(&ops->rules_list, &fib_rule::list)) {
        fib_rule_notifier_info info = {};
        info.info.netns = n;
        info.info.family = family;
        info.rule = rule;
        err = call_fib_notifier(nb, n, FIB_EVENT_RULE_ADD, &info.info);
        if (err)
            break;
    }
    rules_ops_put(ops);
    return err;
}

unsigned fib_rules_seq_read(net_namespace* n, int family)
{
    ASSERT_RTNL();
    fib_rule_family_ops* ops = lookup_rules_ops(n, family);
    if (!ops)
        return 0;
    // A caller can read this before and after fib_rules_dump to detect a change in between. An
    // unregistered family counts as 0.
    unsigned seq = ops->rules_seq;
    rules_ops_put(ops);
    return seq;
}

// Adds a rule in a fixed order: duplicate check, family configuration, notifiers, and only then
// insertion. Everything that can fail comes before the rule is linked, so the error path can free
// it directly without a grace period.
int fib_rule_new_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    net_namespace* n = sock_net(nl_skb_cb(skb)->sk);
    nla_header* tb[RULEA_MAX + 1] = {};
    fib_rule_family_ops* ops = nullptr;
    parsed_rule p = {};
    int err = rule_request_parse(skb, nlh, extack, &ops, tb, &p);
    if (err)
        return err;
    auto* frh = static_cast<rule_msg*>(nlmsg_payload(nlh));
    fib_rule* rule = p.rule;
    if ((nlh->msg_flags & NLM_F_EXCL) && rule_exists(ops, frh, tb, rule)) {
        err = -EEXIST;
        goto out_free;
    }
    err = ops->configure(rule, skb, frh, tb, extack);
    if (err < 0)
        goto out_free;
    // Notifiers can veto the rule, which is why they hear of it before it is linked.
    err = call_rule_notifiers(n, FIB_EVENT_RULE_ADD, rule, ops, extack);
    if (err < 0)
        goto out_free;

    // Picks the first rule with the target priority, so a jump also passes through later rules of
    // the same priority. The pointer is set before the new rule is linked, so a lookup never sees
    // it half prepared.
    for (fib_rule* r : list_entries(&ops->rules_list, &fib_rule::list))
        if (r->rule_priority == rule->goto_target) {
            rcu_assign_pointer(rule->goto_rule, r);
            break;
        }
    {
        // Finds the last rule whose priority is not above the new one. With 0, 100, 100, 200 a new
        // 100 goes in just before 200, so rules of equal priority keep the order in which they
        // were added.
        fib_rule* last = nullptr;
        for (fib_rule* r : list_entries(&ops->rules_list, &fib_rule::list)) {
            if (r->rule_priority > rule->rule_priority)
                break;
            last = r;
        }
        if (last)
            list_push_front_rcu(&rule->list, &last->list);
        else
            list_push_front_rcu(&rule->list, &ops->rules_list);
    }
    // The new rule may be the target that earlier gotos were waiting for. If rule 100 goes to 500
    // and no 500 existed, adding 500 resolves it here. The counter avoids the walk when nothing is
    // waiting and ends it once the last one is served.
    if (ops->unresolved_rules) {
        for (fib_rule* r : list_entries(&ops->rules_list, &fib_rule::list)) {
            if (r->action == RULE_ACT_GOTO && r->goto_target == rule->rule_priority &&
                !READ_ONCE(r->goto_rule)) {
                rcu_assign_pointer(r->goto_rule, rule);
                if (--ops->unresolved_rules == 0)
                    break;
            }
        }
    }
    if (rule->action == RULE_ACT_GOTO) {
        ops->nr_goto_rules++;
        if (!READ_ONCE(rule->goto_rule))
            ops->unresolved_rules++;
    }
    // A nonzero tunnel id asks the IP tunnels for metadata on received packets; they come
    // with IP tunnels.
    notify_rule_change(RTM_RULE_ADD, rule, ops, nlh, nl_skb_cb(skb)->portid);
    flush_route_cache(ops);
    rules_ops_put(ops);
    return 0;

out_free:
    kfree(rule);
    rules_ops_put(ops);
    return err;
}

// Deletes the first rule that fits the request. The parsed rule serves only as a search pattern
// and was never linked, so it is freed at once, whereas the rule found has to go through
// fib_rule_put.
int fib_rule_del_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    net_namespace* n = sock_net(nl_skb_cb(skb)->sk);
    nla_header* tb[RULEA_MAX + 1] = {};
    fib_rule_family_ops* ops = nullptr;
    parsed_rule p = {};
    int err = rule_request_parse(skb, nlh, extack, &ops, tb, &p);
    if (err)
        return err;
    auto* frh = static_cast<rule_msg*>(nlmsg_payload(nlh));
    fib_rule* rule = rule_find(ops, frh, tb, p.rule, p.user_priority);
    kfree(p.rule);
    if (!rule) {
        err = -ENOENT;
        goto out;
    }
    if (rule->flags & RULE_PERMANENT) {
        err = -EPERM;
        goto out;
    }
    // The family may refuse the deletion, so it is asked before anything is changed.
    if (ops->delete_rule && (err = ops->delete_rule(rule)) != 0)
        goto out;

    list_unlink_rcu(&rule->list);
    if (rule->action == RULE_ACT_GOTO) {
        ops->nr_goto_rules--;
        // Keeps the count exact: a goto that was still waiting for its target leaves together with
        // its entry in unresolved_rules.
        if (!READ_ONCE(rule->goto_rule))
            ops->unresolved_rules--;
    }
    if (ops->nr_goto_rules > 0) {
        fib_rule* next = nullptr;
        // Reads the next pointer of a rule that is already unlinked. This relies on
        // list_unlink_rcu leaving that pointer in place, as readers standing on the rule also
        // need.
        if (rule->list.next != &ops->rules_list) {
            fib_rule* after = container_of(rule->list.next, &fib_rule::list);
            // Rules of equal priority are neighbours, so a replacement target can only be the next
            // rule. With two rules at 500, deleting the first moves the jumps to the second;
            // deleting that one as well makes them unresolved.
            if (after->rule_priority == rule->rule_priority)
                next = after;
        }
        for (fib_rule* r : list_entries(&ops->rules_list, &fib_rule::list)) {
            if (READ_ONCE(r->goto_rule) != rule)
                continue;
            rcu_assign_pointer(r->goto_rule, next);
            if (!next)
                ops->unresolved_rules++;
        }
    }
    (void)call_rule_notifiers(n, FIB_EVENT_RULE_DEL, rule, ops, nullptr);
    notify_rule_change(RTM_RULE_DEL, rule, ops, nlh, nl_skb_cb(skb)->portid);
    // Drops the list's reference. It comes after the notifications because both of them still read
    // the rule.
    fib_rule_put(rule);
    flush_route_cache(ops);
    err = 0;
out:
    rules_ops_put(ops);
    return err;
}

// Dumps one family, or all of them when the request names family 0 or has no payload. args[0]
// holds the position among the families and args[1] the position within the current one. A return
// value of zero, meaning nothing was added, ends the dump.
int fib_rules_dump_request(skbuff* skb, nl_callback* cb)
{
    const nlmsg_header* nlh = cb->nlh;
    net_namespace* n = sock_net(skb->sk);
    if (cb->strict_check) {
        int err = dump_check_strict(nlh, cb->extack);
        if (err < 0)
            return err;
    }
    int family = nlmsg_payload_len(nlh) >= 1 ? static_cast<const u8*>(nlmsg_payload(nlh))[0] : 0;
    if (family) {
        fib_rule_family_ops* ops = lookup_rules_ops(n, family);
        if (!ops)
            return -EAFNOSUPPORT;
        // The result can be ignored: args[1] records how far the dump came, and a full buffer
        // simply leads to another call.
        dump_family(skb, cb, ops);
        return int(skb->len);
    }
    int idx = 0;
    rcu_read_lock();
    for (fib_rule_family_ops* ops : list_entries_rcu(rules_ops_of(n), &fib_rule_family_ops::link)) {
        // Takes the pin that dump_family will release. A family that cannot be pinned is skipped
        // but still counted, so the positions of those after it do not shift.
        if (idx < cb->args[0] || (ops->owner && !try_module_get(ops->owner))) {
            idx++;
            continue;
        }
        if (dump_family(skb, cb, ops) < 0)
            break;
        // The next family starts at its first rule. It is not reset after a break, since the
        // interrupted family has to resume where it stopped.
        cb->args[1] = 0;
        idx++;
    }
    rcu_read_unlock();
    cb->args[0] = idx;
    return int(skb->len);
}

int fib_rules_start()
{
    // Registered for family 0, the handlers serve requests of all rule families and find the right
    // one from the header themselves. Queries have only a dump handler.
    rtnl_register_msg_handler(0, RTM_RULE_ADD, fib_rule_new_request, nullptr, 0);
    rtnl_register_msg_handler(0, RTM_RULE_DEL, fib_rule_del_request, nullptr, 0);
    rtnl_register_msg_handler(0, RTM_RULE_QUERY, nullptr, fib_rules_dump_request, 0);
    int err = register_pernet_subsys(&fib_rules_pernet_ops);
    if (err < 0)
        goto fail;
    err = register_netdevice_notifier(&fib_rules_notifier);
    if (err < 0) {
        unregister_pernet_subsys(&fib_rules_pernet_ops);
        goto fail;
    }
    return 0;
fail:
    // Both failures end here, so the message handlers are always removed. The per-namespace part
    // is undone earlier, and only when it had been registered.
    rtnl_unregister(0, RTM_RULE_ADD);
    rtnl_unregister(0, RTM_RULE_DEL);
    rtnl_unregister(0, RTM_RULE_QUERY);
    return err;
}

}  // namespace varnu
