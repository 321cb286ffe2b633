// IPv4 route requests: RTM_NEWROUTE, RTM_DELROUTE and route dumps of routing netlink, the
// route ioctls and the forwarding-table lookup socket. All of them end as a route request
// record (or a lookup) handed to the trie.
//
// Requests run under RTNL (taken by routing netlink, or here for the ioctl); dumps and the
// lookup socket read the tables under RCU.
#include <net/af_netlink.h>
#include <net/fib_requests.h>
#include <net/flow.h>
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/lwtunnel.h>
#include <net/net_namespace.h>
#include <net/nexthop.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <uapi/varnu/rtnetlink.h>
#include <varnu/bottom_half.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/compiler.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/ktl/initializer_list.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

constexpr u8 AF_INET_FAMILY = 2;
constexpr u8 AF_INET6_FAMILY = 10;
constexpr u16 NLM_F_DUMP_FILTERED = 0x20;
// This is an int because it is compared with msg_len after that has been cast to int. It is the
// shortest message that holds a whole route header, so a shorter one is rejected before any header
// field is read.
constexpr int ROUTE_HEADER_MSG_LEN = int(NLMSG_HEADER_SIZE + sizeof(rt_route_header));
constexpr int CAP_NET_ADMIN_BIT = 12;

// Metrics the route ioctl can set.
constexpr u16 METRIC_WINDOW = 3;
constexpr u16 METRIC_RTT = 4;
constexpr u16 METRIC_ADVMSS = 8;

// Builds the attribute policy at compile time. The array sits in a struct because a function
// cannot return a bare array. An attribute without an entry here keeps a zeroed one.
constexpr auto make_rtm_ipv4_policy()
{
    struct table {
        nla_policy_entry e[RTA_MAX + 1];
    } t{};
    // Entry 0 describes no attribute, so it carries a setting for the whole table: attributes
    // numbered from RTA_NH_ID up are checked strictly even when the caller asks for the lenient
    // NLV_DEPRECATED rules.
    t.e[0].strict_start_type = RTA_NH_ID;
    for (int a : {RTA_DST, RTA_SRC, RTA_IIF, RTA_OIF, RTA_GATEWAY, RTA_PRIORITY, RTA_PREFSRC, RTA_FLOW, RTA_TABLE,
                  RTA_MARK, RTA_UID, RTA_NH_ID})
        t.e[a] = nla_policy_of(NLA_KIND_U32);
    t.e[RTA_METRICS] = nla_policy_of(NLA_KIND_NESTED);
    // Only the minimum is checked here: the payload must hold at least one nexthop header. What
    // follows that header is left to later parsing.
    t.e[RTA_MULTIPATH] = nla_policy_of(NLA_KIND_MIN_LEN, sizeof(rt_nexthop_header));
    // The length depends on the address family inside the payload, so the policy sets none and
    // fib_gateway_from_via checks it.
    t.e[RTA_VIA] = nla_policy_of(NLA_KIND_UNSPEC);
    t.e[RTA_ENCAP_TYPE] = nla_policy_of(NLA_KIND_U16);
    t.e[RTA_ENCAP] = nla_policy_of(NLA_KIND_NESTED);
    t.e[RTA_IP_PROTO] = nla_policy_of(NLA_KIND_U8);
    t.e[RTA_SPORT] = nla_policy_of(NLA_KIND_U16);
    t.e[RTA_DPORT] = nla_policy_of(NLA_KIND_U16);
    return t;
}
constexpr auto rtm_ipv4_policy_table = make_rtm_ipv4_policy();

// Table id 0 means that the sender named no table. The add, delete and lookup paths map it to the
// main table, while the dump path does not use this helper because there 0 means every table.
u32 table_or_main(u32 id) { return id ? id : RT_TABLE_MAIN; }

}  // namespace

// Points into the constexpr table above, which has static storage, so the pointer stays valid for
// the whole run.
const nla_policy_entry* const rtm_ipv4_policy = rtm_ipv4_policy_table.e;

// Decodes an RTA_VIA payload, a two-byte address family in host order followed by the raw address,
// into the gateway fields of cfg. The length must match exactly: 2 + 4 = 6 bytes for IPv4 and 2 +
// 16 = 18 for IPv6. On an error cfg is left as it was.
int fib_gateway_from_via(fib_route_config* cfg, nla_header* nla, nl_ext_ack* extack)
{
    int len = nla_payload_len(nla);
    // The family has to be present before it can be copied out. This also keeps alen below from
    // going negative.
    if (len < 2) {
        nl_set_err_msg(extack, "Invalid attribute length for RTA_VIA");
        return -EINVAL;
    }
    const u8* p = static_cast<const u8*>(nla_payload(nla));
    u16 family;
    // The bytes are copied rather than read through a cast pointer, so the payload needs no
    // particular alignment.
    memcpy(&family, p, sizeof(family));
    int alen = len - 2;
    switch (family) {
    case AF_INET_FAMILY:
        if (alen != 4) {
            nl_set_err_msg(extack, "Invalid IPv4 address in RTA_VIA");
            return -EINVAL;
        }
        cfg->gw_family = AF_INET_FAMILY;
        memcpy(&cfg->gw.gw4, p + 2, 4);
        return 0;
    case AF_INET6_FAMILY:
        if (alen != 16) {
            nl_set_err_msg(extack, "Invalid IPv6 address in RTA_VIA");
            return -EINVAL;
        }
        cfg->gw_family = AF_INET6_FAMILY;
        memcpy(cfg->gw.gw6, p + 2, 16);
        return 0;
    default:
        nl_set_err_msg(extack, "Unsupported address family in RTA_VIA");
        return -EINVAL;
    }
}

// Turns a netlink route message into a fib_route_config for both the add and the delete request.
// The metrics, multipath, encap and info.nlh pointers refer to the message itself, so cfg must not
// outlive nlh and nothing in it is to be freed.
int fib_route_msg_to_config(net_namespace* net, skbuff* skb, nlmsg_header* nlh, fib_route_config* cfg,
                            nl_ext_ack* extack)
{
    if (int(nlh->msg_len) < ROUTE_HEADER_MSG_LEN)
        return -EINVAL;
    nla_header* attrs = route_msg_attrs(nlh);
    int attrs_len = route_msg_attrs_len(nlh);
    // The whole attribute list is validated before cfg is filled. The loop below reads fixed-size
    // values without looking at their lengths and relies on this check.
    int err = __nla_validate(attrs, attrs_len, RTA_MAX, rtm_ipv4_policy, NLV_DEPRECATED, extack);
    if (err < 0)
        return err;

    const rt_route_header* rtm = route_msg_header(nlh);
    *cfg = {};
    cfg->dst_len = rtm->dst_len;
    cfg->tos = rtm->tos;
    // The header has one byte for the table. An RTA_TABLE attribute replaces the value in the loop
    // below, which is how an id above 255 arrives.
    cfg->table = rtm->table;
    cfg->protocol = rtm->protocol;
    cfg->scope = rtm->scope;
    cfg->type = rtm->type;
    cfg->flags = rtm->flags;
    cfg->nlflags = nlh->msg_flags;
    cfg->info.nlh = nlh;
    cfg->info.netns = net;
    cfg->info.portid = nl_skb_cb(skb)->portid;

    // The type comes straight from the message, and tables such as fib_route_type_props have
    // RTN_MAX + 1 entries, so a larger value must not get past this point.
    if (cfg->type > RTN_MAX) {
        nl_set_err_msg(extack, "Invalid route type");
        return -EINVAL;
    }

    bool has_gw = false;
    bool has_via = false;
    int rem = attrs_len;
    for (nla_header* a = attrs; nla_fits(a, rem); a = nla_step(a, &rem)) {
        switch (nla_type_of(a)) {
        case RTA_DST:
            cfg->dst = nla_read_u32(a);
            break;
        case RTA_OIF:
            cfg->oif = s32(nla_read_u32(a));
            break;
        case RTA_GATEWAY:
            has_gw = true;
            cfg->gw.gw4 = nla_read_u32(a);
            // A zero gateway leaves gw_family unset, so the route counts as having no gateway.
            // has_gw still records that the attribute was there.
            if (cfg->gw.gw4)
                cfg->gw_family = AF_INET_FAMILY;
            break;
        case RTA_VIA:
            has_via = true;
            err = fib_gateway_from_via(cfg, a, extack);
            if (err)
                return err;
            break;
        case RTA_PRIORITY:
            cfg->priority = nla_read_u32(a);
            break;
        case RTA_PREFSRC:
            cfg->prefsrc = nla_read_u32(a);
            break;
        case RTA_METRICS:
            cfg->metrics = nla_payload(a);
            cfg->metrics_len = nla_payload_len(a);
            break;
        case RTA_MULTIPATH:
            // The encapsulation types nested in the hops are checked before the pointer is stored,
            // so a rejected list never reaches the trie through cfg.
            err = lwtunnel_valid_encap_type_attr(static_cast<nla_header*>(nla_payload(a)), nla_payload_len(a),
                                                 extack);
            if (err < 0)
                return err;
            cfg->multipath = nla_payload(a);
            cfg->multipath_len = nla_payload_len(a);
            break;
        case RTA_FLOW:
            cfg->flow = nla_read_u32(a);
            break;
        case RTA_TABLE:
            cfg->table = nla_read_u32(a);
            break;
        case RTA_ENCAP:
            cfg->encap = a;
            break;
        case RTA_ENCAP_TYPE:
            cfg->encap_type = nla_read_u16(a);
            err = lwtunnel_valid_encap_type(cfg->encap_type, extack);
            if (err < 0)
                return err;
            break;
        case RTA_NH_ID:
            cfg->nh_id = nla_read_u32(a);
            break;
        // Other attributes that passed validation, such as RTA_MARK, are ignored here rather than
        // refused.
        default:
            break;
        }
    }

    // A nexthop id stands for a complete nexthop, so device, gateway, encapsulation and hop list
    // may not come with it. The test is on values: an id of 0 counts as none, and a zero
    // RTA_GATEWAY does not conflict because it left gw_family at 0.
    if (cfg->nh_id && (cfg->oif || cfg->gw_family || cfg->encap || cfg->multipath)) {
        nl_set_err_msg(extack, "Nexthop specification and nexthop id are mutually exclusive");
        return -EINVAL;
    }
    // Presence counts, not the value: a zero gateway beside a via is still two gateways.
    if (has_gw && has_via) {
        nl_set_err_msg(extack, "Nexthop configuration can not contain both GATEWAY and VIA");
        return -EINVAL;
    }
    return 0;
}

// Handles RTM_NEWROUTE: parse, find or create the table, insert. A null table is reported as
// -ENOBUFS, unlike in the delete path, where a missing table is -ESRCH.
int fib_route_new_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    net_namespace* net = sock_net(nl_skb_cb(skb)->sk);
    fib_route_config cfg;
    int err = fib_route_msg_to_config(net, skb, nlh, &cfg, extack);
    if (err < 0)
        return err;
    cfg.table = table_or_main(cfg.table);
    fib_table* tb = fib_new_table(net, cfg.table);
    if (!tb)
        return -ENOBUFS;
    err = fib_trie_route_insert(net, tb, &cfg, extack);
    // The flag is set only once the insert has succeeded, and nothing in these functions clears
    // it, so deleting the route leaves it set.
    if (!err && cfg.type == RTN_LOCAL)
        net->ipv4.fib_has_custom_local_routes = true;
    return err;
}

int fib_route_delete_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    net_namespace* net = sock_net(nl_skb_cb(skb)->sk);
    fib_route_config cfg;
    int err = fib_route_msg_to_config(net, skb, nlh, &cfg, extack);
    if (err < 0)
        return err;
    // An unknown nexthop id gets its own message here, before the table is looked up, so it is
    // reported even when the table is missing too.
    if (cfg.nh_id && !nexthop_find_by_id(net, cfg.nh_id)) {
        nl_set_err_msg(extack, "Nexthop id does not exist");
        return -EINVAL;
    }
    cfg.table = table_or_main(cfg.table);
    // This looks the table up without creating one, since a delete has nothing to remove from a
    // table that does not exist.
    fib_table* tb = fib_table_by_id(net, cfg.table);
    if (!tb) {
        nl_set_err_msg(extack, "FIB table does not exist");
        return -ESRCH;
    }
    return fib_trie_route_delete(net, tb, &cfg, extack);
}

// Checks a strict dump request and fills filter from it. The caller must set dump_routes and
// dump_exceptions to true first, because this function only switches one of them off. Just two
// attributes are accepted, RTA_TABLE and RTA_OIF; any other fails the request instead of being
// silently ignored.
int ip_valid_fib_dump_req(net_namespace* net, const nlmsg_header* nlh, route_dump_filter* filter, nl_callback* cb)
{
    // A missing lock only produces a warning and the request carries on. The lock matters for the
    // device lookup below, which takes no reference on the device it returns.
    if (unlikely(!rtnl_is_locked()))
        WARN_ONCE(true, "RTNL: assertion failed at %s (%d)\n", "net/ipv4/fib_frontend", __LINE__);
    nl_ext_ack* extack = cb->extack;

    if (int(nlh->msg_len) < ROUTE_HEADER_MSG_LEN) {
        nl_set_err_msg(extack, "Invalid header for FIB dump request");
        return -EINVAL;
    }
    const rt_route_header* rtm = route_msg_header(nlh);
    if (rtm->dst_len || rtm->src_len || rtm->tos || rtm->scope) {
        nl_set_err_msg(extack, "Invalid values in header for FIB dump request");
        return -EINVAL;
    }
    if (rtm->flags & ~u32(RTM_F_CLONED | RTM_F_PREFIX)) {
        nl_set_err_msg(extack, "Invalid flags for FIB dump request");
        return -EINVAL;
    }
    // RTM_F_CLONED asks for cached exceptions and its absence asks for routes, so a strict dump
    // shows one kind or the other. Without strict checking both switches stay on.
    if (rtm->flags & RTM_F_CLONED)
        filter->dump_routes = false;
    else
        filter->dump_exceptions = false;
    filter->flags = rtm->flags;
    filter->protocol = rtm->protocol;
    filter->rt_type = rtm->type;
    filter->table_id = rtm->table;

    nla_header* tb[RTA_MAX + 1] = {};
    int err = __nla_parse(tb, RTA_MAX, route_msg_attrs(nlh), route_msg_attrs_len(nlh), rtm_ipv4_policy, NLV_STRICT, extack);
    if (err < 0)
        return err;
    for (int i = 0; i <= RTA_MAX; i++) {
        if (!tb[i])
            continue;
        switch (i) {
        case RTA_TABLE:
            filter->table_id = nla_read_u32(tb[i]);
            break;
        case RTA_OIF: {
            int ifindex = int(nla_read_u32(tb[i]));
            filter->dev = __dev_get_by_index(net, ifindex);
            if (!filter->dev)
                return -ENODEV;
            break;
        }
        default:
            nl_set_err_msg(extack, "Unsupported attribute in dump request");
            return -EINVAL;
        }
    }
    // Any narrowing value marks the filter as active and tells the requester, through the answer
    // flags, that the dump is filtered.
    if (filter->flags || filter->protocol || filter->rt_type || filter->table_id || filter->dev) {
        filter->filter_set = true;
        cb->answer_flags = NLM_F_DUMP_FILTERED;
    }
    return 0;
}
EXPORT_SYMBOL(ip_valid_fib_dump_req);

// Fills skb with as many routes as fit and is called again until it adds nothing. Between calls
// the position is kept in cb->args: [0] is the hash bucket, [1] the number of tables finished in
// that bucket, and the slots from [2] on belong to the walk inside one table.
int fib_route_dump_request(skbuff* skb, nl_callback* cb)
{
    route_dump_filter filter = {};
    filter.dump_routes = true;
    filter.dump_exceptions = true;
    const nlmsg_header* nlh = cb->nlh;
    net_namespace* net = sock_net(skb->sk);

    if (cb->strict_check) {
        int err = ip_valid_fib_dump_req(net, nlh, &filter, cb);
        if (err < 0)
            return err;
    } else if (int(nlh->msg_len) >= ROUTE_HEADER_MSG_LEN) {
        filter.flags = route_msg_header(nlh)->flags & (RTM_F_CLONED | RTM_F_PREFIX);
    }

    // IPv4 has no prefix routes of its own to show.
    if (filter.flags & RTM_F_PREFIX)
        return int(skb->len);

    if (filter.table_id) {
        fib_table* tb = fib_table_by_id(net, filter.table_id);
        if (!tb) {
            // A dump of every family asks each one; only an IPv4 request hears of the table.
            bool ipv4_request = nlmsg_payload_len(nlh) >= 1 && route_msg_header(nlh)->family == AF_INET_FAMILY;
            if (!ipv4_request)
                return int(skb->len);
            nl_set_err_msg(cb->extack, "ipv4: FIB table does not exist");
            return -ENOENT;
        }
        rcu_read_lock();
        int err = fib_trie_dump_table(tb, skb, cb, &filter);
        rcu_read_unlock();
        // Once something has been written, its length is returned even if the walk stopped with an
        // error, so the filled part is delivered first.
        return skb->len ? int(skb->len) : err;
    }

    unsigned h = unsigned(cb->args[0]);
    long s_e = cb->args[1];
    long e = 0;
    bool dumped = false;
    int err = 0;
    rcu_read_lock();
    // The count of tables to skip applies only to the bucket where the last call stopped, so it is
    // reset for each later bucket. With two tables in bucket 3, if the second fills the skb, args
    // becomes {3, 1}; the next call skips the first table and resumes the second.
    for (; h < FIB_TABLE_HASH_SIZE; h++, s_e = 0) {
        e = 0;
        for (fib_table* tb : hlist_entries_rcu(&net->ipv4.fib_table_hash[h], &fib_table::tb_hlist)) {
            if (e < s_e) {
                e++;
                continue;
            }
            // A table after the first one dumped starts its own walk.
            if (dumped)
                memset(&cb->args[2], 0, sizeof(cb->args) - 2 * sizeof(cb->args[0]));
            err = fib_trie_dump_table(tb, skb, cb, &filter);
            // Leaving here keeps e at the unfinished table and does not clear its walk state,
            // which is what lets the next call continue inside it.
            if (err < 0)
                goto out;
            dumped = true;
            e++;
        }
    }
    err = 0;
out:
    rcu_read_unlock();
    // Both values are saved on every way out of the loop. After a complete pass h equals
    // FIB_TABLE_HASH_SIZE, so the next call visits no table and returns an empty skb, which ends
    // the dump.
    cb->args[1] = e;
    cb->args[0] = long(h);
    if (err < 0 && !skb->len)
        return err;
    return int(skb->len);
}

// Accepts only protocols that a route lookup can be asked about. ICMP and ICMPv6 must match the
// address family, while TCP and UDP fit either. *ip_proto is written even when the value is then
// refused, so callers must check the result.
int rtm_getroute_parse_ip_proto(nla_header* attr, u8* ip_proto, u8 family, nl_ext_ack* extack)
{
    *ip_proto = nla_read_u8(attr);
    switch (*ip_proto) {
    case 6:   // TCP
    case 17:  // UDP
        return 0;
    case 1:  // ICMP
        if (family == AF_INET_FAMILY)
            return 0;
        break;
    case 58:  // ICMPv6
        if (family == AF_INET6_FAMILY)
            return 0;
        break;
    default:
        break;
    }
    nl_set_err_msg(extack, "Unsupported ip proto");
    return -EOPNOTSUPP;
}
EXPORT_SYMBOL(rtm_getroute_parse_ip_proto);

// ---- the route ioctls ----

// The 32-bit ABI of the route entry.
IMAGE_LAYOUT_ASSERT(offsetof(route_ioctl_entry, dst) == 4 && offsetof(route_ioctl_entry, gateway) == 20 &&
                    offsetof(route_ioctl_entry, netmask) == 36 && offsetof(route_ioctl_entry, flags) == 52 &&
                    offsetof(route_ioctl_entry, metric) == 64 && offsetof(route_ioctl_entry, dev) == 68 &&
                    offsetof(route_ioctl_entry, mtu) == 72 && offsetof(route_ioctl_entry, window) == 76 &&
                    offsetof(route_ioctl_entry, irtt) == 80);

namespace {

// The address follows the two port bytes, as in sockaddr_in. It is returned in network order.
u32 sockaddr_v4(const route_ioctl_sockaddr& sa)
{
    u32 a;
    memcpy(&a, sa.data + 2, 4);
    return a;
}

// A netmask (network order) that is contiguous and covers the whole of `addr`.
bool bad_mask(u32 mask, u32 addr)
{
    if (addr & ~mask)
        return true;
    u32 host = ~be32_to_cpu(mask);
    return host & (host + 1);
}

int mask_len(u32 mask)
{
    // Contiguous by now: the length is where the ones stop.
    u32 m = be32_to_cpu(mask);
    return m ? 32 - __builtin_ctz(m) : 0;
}

// Appends one netlink attribute with a four-byte value and advances *len. There is no bounds
// check, so the caller must have sized the buffer.
void put_metric(u8* buf, int* len, u16 type, u32 value)
{
    nla_header h;
    h.attr_len = u16(NLA_HEADER_SIZE + 4);
    h.attr_type = type;
    memcpy(buf + *len, &h, sizeof(h));
    memcpy(buf + *len + NLA_HEADER_SIZE, &value, 4);
    *len += NLA_HEADER_SIZE + 4;
}

// Translates an ioctl route entry into the same fib_route_config that the netlink path builds.
// Unlike there, cfg->metrics is allocated here and the caller must free it. cfg is cleared first,
// so that pointer is null on every early return.
int route_entry_to_config(net_namespace* net, unsigned cmd, const route_ioctl_entry* rt, fib_route_config* cfg)
{
    *cfg = {};
    cfg->info.netns = net;
    cfg->table = RT_TABLE_MAIN;

    if (rt->dst.family != AF_INET_FAMILY)
        return -EAFNOSUPPORT;
    u32 addr = sockaddr_v4(rt->dst);
    int plen = 32;
    if (!(rt->flags & ROUTE_ENTRY_HOST)) {
        u32 mask = sockaddr_v4(rt->netmask);
        // A netmask with no family is tolerated only when it is entirely zero, which then means
        // prefix length 0.
        if (rt->netmask.family != AF_INET_FAMILY && (mask || rt->netmask.family))
            return -EAFNOSUPPORT;
        if (bad_mask(mask, addr))
            return -EINVAL;
        plen = mask_len(mask);
    }
    cfg->dst_len = u8(plen);
    cfg->dst = addr;

    if (cmd != SIOCDELRT) {
        cfg->nlflags = NLM_F_CREATE;
        cfg->protocol = RTPROT_BOOT;
    }
    // The ioctl metric is one higher than the priority: metric 1 gives priority 0 and metric 11
    // gives 10. Metric 0 means unset and also leaves priority 0.
    if (rt->metric)
        cfg->priority = u32(rt->metric - 1);

    // An unreachable route needs no nexthop, so the entry's device, gateway and metrics are not
    // looked at.
    if (rt->flags & ROUTE_ENTRY_REJECT) {
        cfg->scope = RT_SCOPE_HOST;
        cfg->type = RTN_UNREACHABLE;
        return 0;
    }
    cfg->scope = RT_SCOPE_NOWHERE;
    cfg->type = RTN_UNICAST;

    if (rt->dev) {
        // At most 15 bytes, and none past the name's end: a short name that ends just before
        // an unmapped page is still a name.
        char name[16] = {};
        if (strncpy_from_user(name, reinterpret_cast<const char __user*>(rt->dev), 15) < 0)
            return -EFAULT;
        name[15] = 0;
        char* colon = strchr(name, ':');
        // For "eth0:1" the name is cut at the colon to find device eth0. The colon is put back
        // afterwards because address labels are compared with the full text.
        if (colon)
            *colon = 0;
        net_device* dev = __dev_get_by_name(net, name);
        if (!dev)
            return -ENODEV;
        cfg->oif = dev->ifindex;
        if (colon) {
            // An alias label picks the preferred source: the address with that label.
            *colon = ':';
            in_device* in_dev = in_dev_of(dev);
            if (!in_dev)
                return -ENODEV;
            in_ifaddr* ifa = in_dev->address_list;
            while (ifa && strcmp(ifa->label, name) != 0)
                ifa = ifa->next;
            if (!ifa)
                return -ENODEV;
            cfg->prefsrc = ifa->local;
        }
    }

    u32 gw = sockaddr_v4(rt->gateway);
    if (rt->gateway.family == AF_INET_FAMILY && gw) {
        cfg->gw_family = AF_INET_FAMILY;
        cfg->gw.gw4 = gw;
        // A gateway that is itself a unicast address makes the route universe-wide. Otherwise the
        // scope stays at nowhere for now.
        if ((rt->flags & ROUTE_ENTRY_GATEWAY) && fib_addr_type_in_table(net, gw, cfg->table) == RTN_UNICAST)
            cfg->scope = RT_SCOPE_UNIVERSE;
    }

    // A delete stops here, so it may carry the gateway flag without an address, keeps a scope of
    // nowhere and never allocates metrics.
    if (cmd == SIOCDELRT)
        return 0;
    if ((rt->flags & ROUTE_ENTRY_GATEWAY) && !cfg->gw_family)
        return -EINVAL;
    if (cfg->scope == RT_SCOPE_NOWHERE)
        cfg->scope = RT_SCOPE_LINK;

    if (rt->flags & (ROUTE_ENTRY_MTU | ROUTE_ENTRY_WINDOW | ROUTE_ENTRY_IRTT)) {
        // There is room for exactly the three attributes that can be written below, one for each
        // flag.
        auto* mx = static_cast<u8*>(kzalloc(3 * (NLA_HEADER_SIZE + 4), GFP_KERNEL));
        if (!mx)
            return -ENOMEM;
        int len = 0;
        if (rt->flags & ROUTE_ENTRY_MTU)
            put_metric(mx, &len, METRIC_ADVMSS, rt->mtu - 40);
        if (rt->flags & ROUTE_ENTRY_WINDOW)
            put_metric(mx, &len, METRIC_WINDOW, rt->window);
        if (rt->flags & ROUTE_ENTRY_IRTT)
            put_metric(mx, &len, METRIC_RTT, u32(rt->irtt) << 3);
        cfg->metrics = mx;
        cfg->metrics_len = len;
    }
    return 0;
}

}  // namespace

int fib_route_ioctl(net_namespace* net, unsigned cmd, route_ioctl_entry* rt)
{
    if (cmd != SIOCADDRT && cmd != SIOCDELRT)
        return -EINVAL;
    if (!ns_capable(net->user_ns, CAP_NET_ADMIN_BIT))
        return -EPERM;

    // The lock covers the translation as well as the table change, so the device and addresses
    // looked up by name cannot change before the route is added or removed.
    rtnl_lock();
    fib_route_config cfg;
    int err = route_entry_to_config(net, cmd, rt, &cfg);
    if (!err) {
        if (cmd == SIOCDELRT) {
            fib_table* tb = fib_table_by_id(net, cfg.table);
            err = tb ? fib_trie_route_delete(net, tb, &cfg, nullptr) : -ESRCH;
        } else {
            fib_table* tb = fib_new_table(net, cfg.table);
            err = tb ? fib_trie_route_insert(net, tb, &cfg, nullptr) : -ENOBUFS;
        }
    }
    // Only the metrics buffer built by route_entry_to_config can be here, or null, which kfree
    // accepts. This runs on failure too.
    kfree(cfg.metrics);
    rtnl_unlock();
    return err;
}

// ---- the lookup socket ----

namespace {

// Runs one lookup and writes the outcome into the request record itself. Result fields other than
// err are filled only on success, so a reader must look at err first.
void fib_lookup_answer(net_namespace* net, fib_lookup_request* frn)
{
    ipv4_flow fl4 = {};
    fl4.daddr = frn->addr;
    fl4.mark = frn->mark;
    fl4.tos = frn->tos;
    fl4.scope = frn->scope;

    // This is the answer when the table does not exist; otherwise the lookup's own result replaces
    // it.
    frn->err = -ENOENT;
    fib_table* tb = fib_table_by_id(net, table_or_main(frn->table_id));
    if (!tb)
        return;
    local_bh_disable();
    frn->table_used = u8(tb->tb_id);
    rcu_read_lock();
    fib_result res = {};
    // FIB_LOOKUP_NOREF takes no reference on what is found, so res must be read before
    // rcu_read_unlock.
    frn->err = fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF);
    if (!frn->err) {
        frn->prefixlen = res.prefixlen;
        frn->nh_sel = res.nh_sel;
        frn->type = res.type;
        frn->result_scope = res.scope;
    }
    rcu_read_unlock();
    local_bh_enable();
}

constexpr unsigned LOOKUP_MSG_MIN = NLMSG_HEADER_SIZE + 20;
// Keeps the literal 20 above in step with the record's real size.
static_assert(sizeof(fib_lookup_request) == 20);

}  // namespace

void fib_lookup_sock_input(skbuff* skb)
{
    net_namespace* net = sock_net(skb->sk);
    // Too short for a request (the header and its aligned payload), or cut off: no answer.
    if (skb->len < nlmsg_round(LOOKUP_MSG_MIN))
        return;
    auto* nlh = reinterpret_cast<nlmsg_header*>(skb->data);
    // The skb length is known to cover a header by now, so msg_len can be read. The message must
    // fit in the skb and its own payload must hold the full record.
    if (skb->len < nlh->msg_len || nlmsg_payload_len(nlh) < int(sizeof(fib_lookup_request)))
        return;

    // The reply is written in place and sent as a clone, since the caller keeps its own skb.
    // netlink_unicast takes over the clone, so it is not freed here.
    skbuff* answer = skb_clone(skb, GFP_KERNEL);
    if (!answer)
        return;
    nlh = reinterpret_cast<nlmsg_header*>(answer->data);
    auto* frn = static_cast<fib_lookup_request*>(nlmsg_payload(nlh));
    fib_lookup_answer(net, frn);

    // The sender's port id is the reply's destination, so it is saved before the control block is
    // reset to show the kernel, port 0, as the source.
    u32 portid = nl_skb_cb(answer)->portid;
    nl_skb_cb(answer)->portid = 0;
    nl_skb_cb(answer)->dst_group = 0;
    netlink_unicast(net->ipv4.fibnl, answer, portid, 1);
}

// Registers the handlers with routing netlink. The first failure skips the remaining registrations
// and is returned. RTM_GETROUTE gets only a dump handler here, with no handler for a single route.
int fib_requests_register()
{
    int err = rtnl_register_module(nullptr, AF_INET_FAMILY, RTM_NEWROUTE, fib_route_new_request, nullptr, 0);
    if (!err)
        err = rtnl_register_module(nullptr, AF_INET_FAMILY, RTM_DELROUTE, fib_route_delete_request, nullptr, 0);
    if (!err)
        err = rtnl_register_module(nullptr, AF_INET_FAMILY, RTM_GETROUTE, nullptr, fib_route_dump_request, 0);
    return err;
}

}  // namespace varnu
