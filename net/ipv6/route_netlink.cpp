// Route messages of family 10: the RTM_NEWROUTE, RTM_DELROUTE and RTM_GETROUTE handlers,
// their dump over the tables, and building route messages for an entry or a route record
// (replies, dumps and notifications to group 11).
//
// Lock rule: messages of entries in a tree are built under RTNL or the table lock; a sibling
// ring is read as the tree left it.
#include <net/ip6_fib.h>
#include <net/addrconf.h>
#include <net/af_netlink.h>
#include <net/fib_requests.h>
#include <net/ip6_route.h>
#include <net/ip6mr.h>
#include <net/ipv6.h>
#include <net/sock.h>
#include <net/lwtunnel.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/nexthop.h>
#include <net/rtnetlink.h>
#include <uapi/varnu/rtnetlink.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/ktl/initializer_list.h>
#include <varnu/slab.h>
#include <varnu/jiffies.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>
#include <varnu/socket.h>
#include <varnu/string.h>
#include <varnu/time.h>

namespace varnu {

namespace {

// What an 8-bit table field says for ids above 255.
constexpr u8 RT6_TABLE_COMPAT_ID = 252;

// Puts a sibling group as one RTA_MULTIPATH nest. The entry passed in goes first and the loop then
// adds the others, since its own fib6_siblings link serves as the list head and is not visited. A
// failure returns with the nest still open, so the caller has to drop the whole message, as
// ip6_route_fill_message does.
int put_multipath(skbuff* skb, fib6_info* rt)
{
    nla_header* mp = nla_nest_open(skb, RTA_MULTIPATH);
    if (!mp)
        return -EMSGSIZE;
    const fib_path_common* nhc = &rt->fib6_nh[0].nh_common;
    if (fib_add_nexthop(skb, nhc, nhc->weight, AF_INET6, 0) < 0)
        return -EMSGSIZE;
    for (fib6_info* s : list_entries(&rt->fib6_siblings, &fib6_info::fib6_siblings)) {
        nhc = &s->fib6_nh[0].nh_common;
        if (fib_add_nexthop(skb, nhc, nhc->weight, AF_INET6, 0) < 0)
            return -EMSGSIZE;
    }
    nla_nest_close(skb, mp);
    return 0;
}

// Puts the nexthop object's id first and then the paths behind it, so a reader that knows nothing
// of ids still sees them. Members without common path data are passed over. *rtm_flags is handed
// on only for a single nexthop; for a group it keeps the caller's value.
int put_object_nexthops(skbuff* skb, fib6_info* rt, u8* rtm_flags)
{
    if (nla_put_word(skb, RTA_NH_ID, rt->nh->id))
        return -EMSGSIZE;
    if (rt->nh->is_group) {
        nla_header* mp = nla_nest_open(skb, RTA_MULTIPATH);
        if (!mp)
            return -EMSGSIZE;
        nexthop_group* grp = rt->nh->group;
        for (unsigned i = 0; i < grp->num_nh; i++) {
            const fib_path_common* nhc = nexthop_path_common(grp->members[i].nh);
            if (nhc && fib_add_nexthop(skb, nhc, grp->members[i].weight, AF_INET6, 0) < 0)
                return -EMSGSIZE;
        }
        nla_nest_close(skb, mp);
        return 0;
    }
    const fib_path_common* nhc = nexthop_path_common(rt->nh);
    if (nhc && fib_nexthop_info(skb, nhc, AF_INET6, rtm_flags, false) < 0)
        return -EMSGSIZE;
    return 0;
}

}  // namespace

// Builds one message in one of two forms. With `d` null it describes the tree entry `rt` and all
// its paths; with `d` set, the addresses, flags, metrics, gateway and device come from that route
// record, while table, protocol, type and priority still come from `rt`. Returns 0 for a finished
// message, 1 when the multicast answer comes later, and -EMSGSIZE when something did not fit. In
// the last two cases the partial message is already taken off the skb, which stays the caller's to
// free.
int ip6_route_fill_message(net_namespace* net, skbuff* skb, fib6_info* rt, dst* d, const in6_addr* dst_addr,
                           const in6_addr* src_addr, int iif, int type, u32 portid, u32 seq, unsigned flags)
{
    ipv6_route* rt6 = d ? ipv6_route_of(d) : nullptr;
    nlmsg_header* nlh = nlmsg_append(skb, portid, seq, type, sizeof(rt_route_header), int(flags));
    if (!nlh)
        return -EMSGSIZE;
    auto* rtm = static_cast<rt_route_header*>(nlmsg_payload(nlh));
    memset(rtm, 0, sizeof(*rtm));
    const rt6key* rt6_dst = rt6 ? &rt6->rt6i_dst : &rt->fib6_dst;
    const rt6key* rt6_src = rt6 ? &rt6->rt6i_src : &rt->fib6_src;
    u32 rt6_flags = rt6 ? rt6->rt6i_flags : rt->fib6_flags;
    u32 table = rt->fib6_table ? rt->fib6_table->tb6_id : RT6_TABLE_UNSPEC;
    u8 nh_flags = 0;

    rtm->family = AF_INET6;
    rtm->dst_len = u8(rt6_dst->plen);
    rtm->src_len = u8(rt6_src->plen);
    // The header field holds 8 bits, so table 254 is written as it is while table 1000 becomes
    // 252. The full number follows in RTA_TABLE, which is what a reader must prefer.
    rtm->table = u8(table < 256 ? table : RT6_TABLE_COMPAT_ID);
    rtm->protocol = rt->fib6_protocol;
    rtm->type = rt->fib6_type;
    if (rt->nh && nexthop_is_blackhole(rt->nh))
        rtm->type = RTN_BLACKHOLE;
    rtm->scope = 0;
    if (rt6_flags & RTF_CACHE)
        rtm->flags |= RTM_F_CLONED;

    if (nla_put_word(skb, RTA_TABLE, table))
        goto failure;
    // A given address replaces the prefix and makes the length 128, since the answer is then for
    // that one address. Otherwise the prefix is put only when its length is not 0, so a default
    // route carries no RTA_DST.
    if (dst_addr) {
        if (nla_put(skb, RTA_DST, 16, dst_addr))
            goto failure;
        rtm->dst_len = 128;
    } else if (rtm->dst_len && nla_put(skb, RTA_DST, 16, &rt6_dst->addr)) {
        goto failure;
    }
    if (src_addr) {
        if (nla_put(skb, RTA_SRC, 16, src_addr))
            goto failure;
        rtm->src_len = 128;
    } else if (rtm->src_len && nla_put(skb, RTA_SRC, 16, &rt6_src->addr)) {
        goto failure;
    }
    if (iif) {
        // A forwardable multicast destination gets multicast routing's answer; when the query
        // waits for the daemon the message ends here and the answer comes later.
        net_device* in_dev = dst_addr && ipv6_addr_is_multicast(dst_addr) && net->ipv6.conf_all &&
                                     net->ipv6.conf_all->mc_forwarding
                                 ? dev_get_by_index_rcu(net, iif)
                                 : nullptr;
        if (in_dev) {
            skb->dev = in_dev;
            int err = ip6mr_route_query(net, skb, src_addr ? src_addr : &in6addr_any, dst_addr, rtm, portid);
            if (err < 0)
                goto failure;
            // Zero means the query is waiting, so the unfinished message is dropped and 1 tells
            // the caller to send nothing. A positive result goes on to the rest of the message,
            // without an RTA_IIF.
            if (err == 0) {
                nlmsg_drop(skb, nlh);
                return 1;
            }
        } else if (nla_put_word(skb, RTA_IIF, u32(iif))) {
            goto failure;
        }
    } else if (rt6 && !rt->fib6_prefsrc.plen) {
        // A route handed out for output: the source the stack would pick for the destination
        // on the route's device (the entry's own preferred source is added below).
        in6_addr saddr;
        // Source selection needs a destination: the one asked for, or the record's own when the
        // caller gave none. When no source is found, the attribute is left out and the message
        // still succeeds.
        const in6_addr* daddr = dst_addr ? dst_addr : &rt6->rt6i_dst.addr;
        if (d->netdev && ipv6_dev_get_saddr(net, d->netdev, daddr, 0, &saddr) == 0 &&
            nla_put(skb, RTA_PREFSRC, 16, &saddr))
            goto failure;
    }
    if (rt->fib6_prefsrc.plen && nla_put(skb, RTA_PREFSRC, 16, &rt->fib6_prefsrc.addr))
        goto failure;
    if (rtnetlink_put_metrics(skb, rt6 ? dst_metrics_ptr(d) : rt->fib6_metrics->metrics) < 0)
        goto failure;
    if (nla_put_word(skb, RTA_PRIORITY, rt->fib6_metric))
        goto failure;

    // A route record has settled on one path, so one gateway and one device describe it even when
    // the entry has siblings or a nexthop object. Only the forms without a record list several
    // paths.
    if (rt6) {
        if ((rt6_flags & RTF_GATEWAY) && nla_put(skb, RTA_GATEWAY, 16, &rt6->rt6i_gateway))
            goto failure;
        if (d->netdev && nla_put_word(skb, RTA_OIF, u32(d->netdev->ifindex)))
            goto failure;
    } else if (rt->fib6_nsiblings) {
        if (put_multipath(skb, rt) < 0)
            goto failure;
    } else if (rt->nh) {
        if (put_object_nexthops(skb, rt, &nh_flags) < 0)
            goto failure;
    } else {
        if (fib_nexthop_info(skb, &rt->fib6_nh[0].nh_common, AF_INET6, &nh_flags, false) < 0)
            goto failure;
    }
    // Added only now because the flags are known once the path has been put. They stay 0 for a
    // route record, a sibling group and a nexthop group.
    rtm->flags |= nh_flags;

    {
        // The difference is taken unsigned and then read as signed, so it survives a jiffies wrap
        // and turns negative once the time has passed: an expiry 500 ticks ahead gives 500, one 20
        // ticks ago gives -20. Without RTF_EXPIRES it stays 0.
        long expires = 0;
        if (rt6_flags & RTF_EXPIRES)
            expires = long((rt6 ? d->expiry : rt->expires) - jiffies);
        if (rtnl_put_cacheinfo(skb, d, 0, expires, d ? u32(d->error) : 0) < 0)
            goto failure;
    }
    // The router preference sits in bits 27 and 28 of the flags, so a flags word with only
    // 0x08000000 set gives 1.
    if (nla_put_byte(skb, RTA_PREF, u8((rt6_flags >> 27) & 3)))
        goto failure;
    nlmsg_finish(skb, nlh);
    return 0;

failure:
    nlmsg_drop(skb, nlh);
    return -EMSGSIZE;
}

// The buffer size ip6_route_notify allocates for an entry. It has to cover whatever
// ip6_route_fill_message may put for an entry without a route record, so an attribute added there
// needs room here too.
size_t ip6_route_message_size(fib6_info* f6i)
{
    size_t nexthop_len;
    if (f6i->nh) {
        // An object costs 8 bytes for its id and 32 for each path, plus the encapsulation of the
        // paths that have one. A group of three plain paths gives 8 + 3 * 32 = 104, and 428 with
        // the fixed part.
        nexthop_len = 8;
        nexthop* nh = f6i->nh;
        int n = nexthop_num_paths(nh);
        for (int i = 0; i < n; i++) {
            nexthop* member = nh->is_group ? nh->group->members[i].nh : nh;
            fib_path_common* nhc = nexthop_path_common(member);
            nexthop_len += 32;
            if (nhc && nhc->lwtstate)
                nexthop_len += 8 + size_t(lwtunnel_get_encap_size(nhc->lwtstate));
        }
    } else {
        size_t encap = size_t(lwtunnel_get_encap_size(f6i->fib6_nh[0].nh_common.lwtstate));
        nexthop_len = f6i->fib6_nsiblings * (32 + encap) + encap;
    }
    return 324 + nexthop_len;
}

// Announces an entry to the route group. The allocations are atomic, so it can run where sleeping
// is not allowed. `info` names the requester: its port and sequence number go into the message,
// and the sequence is 0 when no request caused the change.
void ip6_route_notify(int event, fib6_info* rt, fib6_request_info* info, unsigned nlm_flags)
{
    net_namespace* net = info->nl_net;
    u32 seq = info->nlh ? info->nlh->msg_seq : 0;
    int err = -ENOBUFS;
    skbuff* skb = alloc_skb(unsigned(ip6_route_message_size(rt)), GFP_ATOMIC);
    if (skb) {
        err = ip6_route_fill_message(net, skb, rt, nullptr, nullptr, nullptr, 0, event, info->portid, seq,
                                     nlm_flags);
        if (err < 0) {
            // -EMSGSIZE here means ip6_route_message_size counted too little, which is an error in
            // the code and not a shortage of memory, hence the warning.
            WARN_ON(err == -EMSGSIZE);
            kfree_skb(skb);
        } else {
            rtnl_notify(skb, net, info->portid, RTGROUP_IPV6_ROUTE, info->nlh, GFP_ATOMIC);
            return;
        }
    }
    // Reached when no message could be sent. Setting the error on the group's sockets lets
    // listeners learn that they missed a change and have to read the routes again.
    rtnl_set_sk_err(net, RTGROUP_IPV6_ROUTE, err);
}

// Tells listeners inside the kernel first and user space second, both as a replacement of an entry
// that is already in the tree. The result of the first step does not hold back the second.
void fib6_info_update_notify(net_namespace* net, fib6_info* f6i, fib6_request_info* info)
{
    fib6_notify_entry(net, FIB_EVENT_ENTRY_REPLACE, f6i, nullptr);
    ip6_route_notify(RTM_NEWROUTE, f6i, info, FIB6_NLM_F_REPLACE);
}

// ---- requests ----

namespace {

constexpr int ROUTE_MSG_MIN = int(NLMSG_HEADER_SIZE + sizeof(rt_route_header));
constexpr u16 NLM_F_MULTI_FLAG = 0x2;
constexpr u16 NLM_F_DUMP_FILTERED_FLAG = 0x20;
constexpr u32 RTA_EXPIRES_MAX_SECONDS = 8589934;

// Built at compile time, so the table is constant data. The 16-byte minimum for RTA_GATEWAY and
// RTA_PREFSRC is what lets ip6_route_parse_message copy 16 bytes from them without a length check.
// The table reaches top-level attributes only; those inside a multipath hop are checked where they
// are read.
constexpr auto make_rtm_ipv6_policy()
{
    struct table {
        nla_policy_entry e[RTA_MAX + 1];
    } t{};
    t.e[0].strict_start_type = RTA_NH_ID;
    for (int a : {RTA_IIF, RTA_OIF, RTA_PRIORITY, RTA_TABLE, RTA_MARK, RTA_EXPIRES, RTA_UID, RTA_NH_ID})
        t.e[a] = nla_policy_of(NLA_KIND_U32);
    t.e[RTA_GATEWAY] = nla_policy_of(NLA_KIND_MIN_LEN, 16);
    t.e[RTA_PREFSRC] = nla_policy_of(NLA_KIND_MIN_LEN, 16);
    t.e[RTA_METRICS] = nla_policy_of(NLA_KIND_NESTED);
    t.e[RTA_MULTIPATH] = nla_policy_of(NLA_KIND_MIN_LEN, sizeof(rt_nexthop_header));
    t.e[RTA_PREF] = nla_policy_of(NLA_KIND_U8);
    t.e[RTA_ENCAP_TYPE] = nla_policy_of(NLA_KIND_U16);
    t.e[RTA_ENCAP] = nla_policy_of(NLA_KIND_NESTED);
    t.e[RTA_IP_PROTO] = nla_policy_of(NLA_KIND_U8);
    t.e[RTA_SPORT] = nla_policy_of(NLA_KIND_U16);
    t.e[RTA_DPORT] = nla_policy_of(NLA_KIND_U16);
    return t;
}
constexpr auto rtm_ipv6_policy = make_rtm_ipv6_policy();

net_namespace* request_net(skbuff* skb) { return sock_net(nl_skb_cb(skb)->sk); }

}  // namespace

// Turns a request into a route config, for adding and deleting alike. The config keeps pointers
// into the message (the header, metrics, multipath hops and encapsulation), so it must not outlive
// the skb. `cfg` is untouched when the header or attribute parse fails, and may be half filled
// after a later error.
int ip6_route_parse_message(skbuff* skb, nlmsg_header* nlh, fib6_route_config* cfg, nl_ext_ack* extack)
{
    if (int(nlh->msg_len) < ROUTE_MSG_MIN) {
        nl_set_err_msg(extack, "Invalid header length");
        return -EINVAL;
    }
    nla_header* tb[RTA_MAX + 1] = {};
    int err = __nla_parse(tb, RTA_MAX, route_msg_attrs(nlh), route_msg_attrs_len(nlh), rtm_ipv6_policy.e, NLV_DEPRECATED,
                          extack);
    if (err < 0)
        return err;
    const rt_route_header* rtm = route_msg_header(nlh);
    *cfg = {};
    // Only a first value: RTA_TABLE replaces it further down, which is the one way to name a table
    // above 255.
    cfg->fc_table = rtm->table;
    cfg->fc_dst_len = rtm->dst_len;
    cfg->fc_src_len = rtm->src_len;
    cfg->fc_flags = RTF_UP;
    cfg->fc_protocol = rtm->protocol;
    cfg->fc_type = rtm->type;
    cfg->fc_nlinfo.portid = nl_skb_cb(skb)->portid;
    cfg->fc_nlinfo.nlh = nlh;
    cfg->fc_nlinfo.nl_net = request_net(skb);
    // The types that refuse traffic share one flag, and the exact type stays in fc_type. Types not
    // listed add no flag.
    switch (rtm->type) {
    case RTN_UNREACHABLE:
    case RTN_BLACKHOLE:
    case RTN_PROHIBIT:
    case RTN_THROW:
    case RTN_POLICY_FAILED:
        cfg->fc_flags |= RTF_REJECT;
        break;
    case RTN_LOCAL:
        cfg->fc_flags |= RTF_LOCAL;
        break;
    }
    if (rtm->flags & RTM_F_CLONED)
        cfg->fc_flags |= RTF_CACHE;
    cfg->fc_flags |= rtm->flags & RTNH_F_ONLINK_V6;

    // An object brings its own device, gateway and encapsulation, so naming these as well would
    // give two answers to the same question. An id of 0 later reads as no id, because fc_nh_id is
    // tested for being nonzero.
    if (tb[RTA_NH_ID]) {
        if (tb[RTA_GATEWAY] || tb[RTA_OIF] || tb[RTA_MULTIPATH] || tb[RTA_ENCAP]) {
            nl_set_err_msg(extack, "Nexthop specification and nexthop id are mutually exclusive");
            return -EINVAL;
        }
        cfg->fc_nh_id = nla_read_u32(tb[RTA_NH_ID]);
    }
    if (tb[RTA_GATEWAY]) {
        memcpy(&cfg->fc_gateway, nla_payload(tb[RTA_GATEWAY]), 16);
        cfg->fc_flags |= RTF_GATEWAY;
    }
    if (tb[RTA_VIA]) {
        nl_set_err_msg(extack, "IPv6 does not support RTA_VIA attribute");
        return -EINVAL;
    }
    if (tb[RTA_DST]) {
        int plen = (rtm->dst_len + 7) >> 3;
        if (nla_payload_len(tb[RTA_DST]) < plen)
            return -EINVAL;
        memcpy(&cfg->fc_dst, nla_payload(tb[RTA_DST]), size_t(plen));
    }
    if (tb[RTA_SRC]) {
        int plen = (rtm->src_len + 7) >> 3;
        if (nla_payload_len(tb[RTA_SRC]) < plen)
            return -EINVAL;
        memcpy(&cfg->fc_src, nla_payload(tb[RTA_SRC]), size_t(plen));
    }
    if (tb[RTA_PREFSRC])
        memcpy(&cfg->fc_prefsrc, nla_payload(tb[RTA_PREFSRC]), 16);
    if (tb[RTA_OIF])
        cfg->fc_ifindex = int(nla_read_u32(tb[RTA_OIF]));
    if (tb[RTA_PRIORITY])
        cfg->fc_metric = nla_read_u32(tb[RTA_PRIORITY]);
    if (tb[RTA_METRICS]) {
        cfg->fc_mx = static_cast<nla_header*>(nla_payload(tb[RTA_METRICS]));
        cfg->fc_mx_len = nla_payload_len(tb[RTA_METRICS]);
    }
    if (tb[RTA_TABLE])
        cfg->fc_table = nla_read_u32(tb[RTA_TABLE]);
    // The encapsulation types of all hops are checked before any hop is built, so a bad one in the
    // last hop fails the request with nothing to undo.
    if (tb[RTA_MULTIPATH]) {
        cfg->fc_mp = static_cast<nla_header*>(nla_payload(tb[RTA_MULTIPATH]));
        cfg->fc_mp_len = nla_payload_len(tb[RTA_MULTIPATH]);
        err = lwtunnel_valid_encap_type_attr(cfg->fc_mp, cfg->fc_mp_len, extack);
        if (err < 0)
            return err;
    }
    // Only low and high set bits. Medium and unknown values leave the two preference bits clear,
    // and the message builder reports those as 0.
    if (tb[RTA_PREF]) {
        u8 pref = nla_read_u8(tb[RTA_PREF]);
        if (pref == ICMPV6_ROUTER_PREF_LOW)
            cfg->fc_flags |= RTF_PREF(ICMPV6_ROUTER_PREF_LOW);
        else if (pref == ICMPV6_ROUTER_PREF_HIGH)
            cfg->fc_flags |= RTF_PREF(ICMPV6_ROUTER_PREF_HIGH);
    }
    if (tb[RTA_ENCAP])
        cfg->fc_encap = tb[RTA_ENCAP];
    if (tb[RTA_ENCAP_TYPE]) {
        cfg->fc_encap_type = nla_read_u16(tb[RTA_ENCAP_TYPE]);
        err = lwtunnel_valid_encap_type(cfg->fc_encap_type, extack);
        if (err < 0)
            return err;
    }
    // All ones means no expiry, and RTF_EXPIRES then stays clear. Other values are capped, so
    // 8589935 seconds is taken as 8589934. The product with HZ is formed in unsigned long and then
    // turned into clock ticks, the unit fc_expires is kept in.
    if (tb[RTA_EXPIRES]) {
        u32 secs = nla_read_u32(tb[RTA_EXPIRES]);
        if (secs != 0xffffffffu) {
            if (secs > RTA_EXPIRES_MAX_SECONDS)
                secs = RTA_EXPIRES_MAX_SECONDS;
            cfg->fc_expires = jiffies_to_clock_t(static_cast<unsigned long>(secs) * HZ);
            cfg->fc_flags |= RTF_EXPIRES;
        }
    }
    return 0;
}

namespace {

// One hop of a multipath request: its own copy of the config, which an undo needs again to name
// the route, and the entry built from it, on which the list holds a reference.
struct mp_entry {
    fib6_route_config cfg;
    fib6_info* f6i;
};

// Adds a multipath route as one entry for each hop. All hops are parsed and built before the first
// insert, so a malformed or duplicate hop leaves the tree alone. The inserts then run silently and
// one announcement covers the group; if one fails, those already made are deleted again.
int multipath_add(fib6_route_config* cfg, nl_ext_ack* extack)
{
    u16 req = cfg->fc_nlinfo.nlh ? cfg->fc_nlinfo.nlh->msg_flags : 0;
    bool replace = req & FIB6_NLM_F_REPLACE;
    unsigned nlflags = replace ? FIB6_NLM_F_REPLACE : FIB6_NLM_F_CREATE;
    if (req & FIB6_NLM_F_APPEND)
        nlflags |= FIB6_NLM_F_APPEND;

    constexpr int MAX_PATHS = 32;
    mp_entry* list = static_cast<mp_entry*>(kzalloc(sizeof(mp_entry) * MAX_PATHS, GFP_KERNEL));
    if (!list)
        return -ENOMEM;
    int n = 0;
    int err = 0;
    int remaining = cfg->fc_mp_len;
    const u8* at = reinterpret_cast<const u8*>(cfg->fc_mp);
    // A hop length smaller than its header or larger than what remains ends the loop. The hops
    // read before it still count, and having none at all is an error below.
    while (remaining >= int(sizeof(rt_nexthop_header))) {
        rt_nexthop_header hdr;
        memcpy(&hdr, at, sizeof(hdr));
        if (hdr.len < sizeof(hdr) || int(hdr.len) > remaining)
            break;
        // The list has 32 slots, so a 33rd hop fails the whole request before anything is
        // inserted.
        if (n == MAX_PATHS) {
            err = -EINVAL;
            goto cleanup;
        }
        mp_entry* e = &list[n];
        // Each hop starts from the shared config and then replaces what is its own. An interface
        // index of 0 keeps the one from the message. The gateway flag and the encapsulation are
        // cleared, so a hop has them only when its own attributes bring them.
        e->cfg = *cfg;
        if (hdr.ifindex)
            e->cfg.fc_ifindex = hdr.ifindex;
        e->cfg.fc_flags |= hdr.flags & RTNH_F_ONLINK_V6;
        e->cfg.fc_flags &= ~RTF_GATEWAY;
        e->cfg.fc_encap = nullptr;
        int alen = int(hdr.len) - int(sizeof(hdr));
        int rem = alen;
        for (nla_header* a = reinterpret_cast<nla_header*>(const_cast<u8*>(at) + sizeof(hdr)); nla_fits(a, rem);
             a = nla_step(a, &rem)) {
            switch (nla_type_of(a)) {
            case RTA_GATEWAY:
                if (nla_payload_len(a) < 16) {
                    nl_set_err_msg(extack, "Invalid IPv6 address in RTA_GATEWAY");
                    err = -EINVAL;
                    goto cleanup;
                }
                memcpy(&e->cfg.fc_gateway, nla_payload(a), 16);
                e->cfg.fc_flags |= RTF_GATEWAY;
                break;
            case RTA_ENCAP:
                e->cfg.fc_encap = a;
                break;
            case RTA_ENCAP_TYPE:
                e->cfg.fc_encap_type = nla_read_u16(a);
                break;
            }
        }
        e->f6i = ip6_route_config_build(&e->cfg, GFP_KERNEL, extack);
        if (IS_ERR(e->f6i)) {
            err = int(PTR_ERR(e->f6i));
            // The slot must not keep an error pointer. Since n has not been raised yet, the
            // cleanup passes this slot over.
            e->f6i = nullptr;
            goto cleanup;
        }
        if (!fib6_info_can_multipath(e->f6i)) {
            nl_set_err_msg(extack, "Device only routes can not be added for IPv6 using the multipath API.");
            err = -EINVAL;
            // The entry exists by now, so it has to be counted before leaving, or the cleanup
            // would not release it. The duplicate case below does the same.
            n++;
            goto cleanup;
        }
        // The wire format carries the weight less one: hops 0 is weight 1 and hops 3 is weight 4.
        e->f6i->fib6_nh[0].nh_common.weight = hdr.hops + 1;
        // Two hops are the same path when device, gateway and encapsulation all agree. The weight
        // is not compared, so naming one path twice with different weights gives -EEXIST.
        for (int i = 0; i < n; i++) {
            const fib_path_common* x = &list[i].f6i->fib6_nh[0].nh_common;
            const fib_path_common* y = &e->f6i->fib6_nh[0].nh_common;
            if (x->dev == y->dev && memcmp(x->gw.ipv6, y->gw.ipv6, 16) == 0 &&
                !lwtunnel_cmp_encap(x->lwtstate, y->lwtstate)) {
                err = -EEXIST;
                n++;
                goto cleanup;
            }
        }
        n++;
        at += nlmsg_round(hdr.len);
        // The last hop may come without its padding: with 30 bytes remaining and a length of 30,
        // rounding to 32 leaves -2. That is why the loop compares as int; an unsigned comparison
        // would take -2 for a huge size and read on.
        remaining -= int(nlmsg_round(hdr.len));
    }
    if (!n) {
        nl_set_err_msg(extack, "Invalid nexthop configuration - no valid nexthops");
        err = -EINVAL;
        goto cleanup;
    }

    {
        // The inserts read their flags from this header, and the flags have to change after the
        // first one. Working on a copy leaves the sender's message as it came, for the
        // announcement and for an undo.
        nlmsg_header nlh_copy = *cfg->fc_nlinfo.nlh;
        int inserted = 0;
        fib6_info* first = nullptr;
        fib6_info* last = nullptr;
        for (int i = 0; i < n; i++) {
            mp_entry* e = &list[i];
            e->cfg.fc_nlinfo.nlh = &nlh_copy;
            // Each insert stays silent, for user space and for listeners in the kernel, so that
            // nobody is shown a half-built group.
            e->cfg.fc_nlinfo.skip_notify = 1;
            e->cfg.fc_nlinfo.skip_notify_kernel = 1;
            err = fib6_insert_locked(e->f6i, &e->cfg.fc_nlinfo, extack);
            if (err) {
                // A replace puts the first path in place of the old route, so failing on a later
                // one cannot bring the old route back. The text tells the user to look at what is
                // installed.
                if (replace && inserted)
                    nl_set_err_msg(extack, "ipv6: multipath route replace failed (check consistency of installed routes)");
                break;
            }
            if (!first)
                first = e->f6i;
            last = e->f6i;
            inserted++;
            // The rest join the first one's group.
            nlh_copy.msg_flags = u16((nlh_copy.msg_flags & ~(FIB6_NLM_F_EXCL | FIB6_NLM_F_REPLACE)) | FIB6_NLM_F_CREATE);
        }
        // Kernel listeners hear of the group once, with its sibling count. A refusal here counts
        // as a failed insert and leads to the undo below.
        if (!err && first) {
            err = fib6_notify_multipath(cfg->fc_nlinfo.nl_net, replace ? FIB_EVENT_ENTRY_REPLACE : FIB_EVENT_ENTRY_ADD,
                                        first, first->fib6_nsiblings, extack);
        }
        // User space is told even when a later step failed, since the undo announces deletions and
        // those should follow a message about the route. When appending, the group may have had
        // paths before, so the message starts from the ring neighbour after the last insert and
        // not from the first new path.
        if (first) {
            fib6_info* announce = first;
            if ((req & FIB6_NLM_F_APPEND) && last && last->fib6_nsiblings)
                announce = list_entry(last->fib6_siblings.next, &fib6_info::fib6_siblings);
            ip6_route_notify(RTM_NEWROUTE, announce, &cfg->fc_nlinfo, nlflags);
        }
        // Takes back only the entries that went in. The original header returns and notifications
        // are switched on again, so each deletion is announced. Its result is ignored, and the
        // caller gets the error that started the undo.
        if (err) {
            for (int i = 0; i < inserted; i++) {
                list[i].cfg.fc_nlinfo.nlh = cfg->fc_nlinfo.nlh;
                list[i].cfg.fc_nlinfo.skip_notify = 0;
                list[i].cfg.fc_nlinfo.skip_notify_kernel = 0;
                (void)ip6_route_config_del(&list[i].cfg, nullptr);
            }
        }
    }

cleanup:
    // Success comes through here too: the reference from the build is dropped for each counted
    // slot. So n must count exactly the slots that hold an entry.
    for (int i = 0; i < n; i++)
        fib6_info_release(list[i].f6i);
    kfree(list);
    return err;
}

// Deletes hop by hop, each as a request of its own. A failing hop does not stop the rest and
// nothing is put back, so an error can come with some paths gone. The last error wins: if hop 1
// fails and hop 2 succeeds, the result is hop 1's error.
int multipath_del(fib6_route_config* cfg, nl_ext_ack* extack)
{
    int last_err = 0;
    int remaining = cfg->fc_mp_len;
    const u8* at = reinterpret_cast<const u8*>(cfg->fc_mp);
    while (remaining >= int(sizeof(rt_nexthop_header))) {
        rt_nexthop_header hdr;
        memcpy(&hdr, at, sizeof(hdr));
        if (hdr.len < sizeof(hdr) || int(hdr.len) > remaining)
            break;
        fib6_route_config r = *cfg;
        r.fc_ifindex = hdr.ifindex;
        r.fc_flags &= ~RTF_GATEWAY;
        bool bad = false;
        int rem = int(hdr.len) - int(sizeof(hdr));
        for (nla_header* a = reinterpret_cast<nla_header*>(const_cast<u8*>(at) + sizeof(hdr)); nla_fits(a, rem);
             a = nla_step(a, &rem)) {
            if (nla_type_of(a) != RTA_GATEWAY)
                continue;
            if (nla_payload_len(a) < 16) {
                nl_set_err_msg(extack, "Invalid IPv6 address in RTA_GATEWAY");
                last_err = -EINVAL;
                bad = true;
                break;
            }
            memcpy(&r.fc_gateway, nla_payload(a), 16);
            r.fc_flags |= RTF_GATEWAY;
        }
        // A hop with a bad gateway is skipped and not deleted by its device alone, which could
        // match a different path.
        if (!bad) {
            int err = ip6_route_config_del(&r, extack);
            if (err)
                last_err = err;
        }
        at += nlmsg_round(hdr.len);
        remaining -= int(nlmsg_round(hdr.len));
    }
    return last_err;
}

int inet6_rtm_newroute(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    fib6_route_config cfg;
    int err = ip6_route_parse_message(skb, nlh, &cfg, extack);
    if (err < 0)
        return err;
    // No metric given means 1024. It is set before multipath_add copies the config, so all hops
    // get the same metric. Deleting has no such default and passes 0 on.
    if (!cfg.fc_metric)
        cfg.fc_metric = 1024;
    if (cfg.fc_mp)
        return multipath_add(&cfg, extack);
    return ip6_route_config_add(&cfg, GFP_KERNEL, extack);
}

int inet6_rtm_delroute(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    fib6_route_config cfg;
    int err = ip6_route_parse_message(skb, nlh, &cfg, extack);
    if (err < 0)
        return err;
    // An unknown object is reported by name here, before the routes are searched for it.
    if (cfg.fc_nh_id && !nexthop_find_by_id(cfg.fc_nlinfo.nl_net, cfg.fc_nh_id)) {
        nl_set_err_msg(extack, "Nexthop id does not exist");
        return -EINVAL;
    }
    if (cfg.fc_mp)
        return multipath_del(&cfg, extack);
    // Set only for a request without a hop list. multipath_del works from a config where this is
    // still 0, because there each hop names one path.
    cfg.fc_delete_all_nh = 1;
    return ip6_route_config_del(&cfg, extack);
}

// Checks a lookup request and fills `tb`. A socket without strict checking gets the lenient parse
// alone. With it, header fields a lookup does not use must be 0, an address length must be 0 or
// 128, and an attribute outside the list at the end is refused, so a caller learns that it would
// have been ignored.
int valid_getroute_request(const nlmsg_header* nlh, nla_header** tb, bool strict, nl_ext_ack* extack)
{
    if (int(nlh->msg_len) < ROUTE_MSG_MIN) {
        nl_set_err_msg(extack, "ipv6: Invalid header for get route request");
        return -EINVAL;
    }
    if (!strict)
        return __nla_parse(tb, RTA_MAX, route_msg_attrs(nlh), route_msg_attrs_len(nlh), rtm_ipv6_policy.e, NLV_DEPRECATED,
                           extack);
    const rt_route_header* rtm = route_msg_header(nlh);
    if ((rtm->src_len && rtm->src_len != 128) || (rtm->dst_len && rtm->dst_len != 128) || rtm->table ||
        rtm->protocol || rtm->scope || rtm->type) {
        nl_set_err_msg(extack, "ipv6: Invalid values in header for get route request");
        return -EINVAL;
    }
    if (rtm->flags & ~RTM_F_FIB_MATCH) {
        nl_set_err_msg(extack, "ipv6: Invalid flags for get route request");
        return -EINVAL;
    }
    int err = __nla_parse(tb, RTA_MAX, route_msg_attrs(nlh), route_msg_attrs_len(nlh), rtm_ipv6_policy.e, NLV_STRICT, extack);
    if (err)
        return err;
    if ((tb[RTA_SRC] && !rtm->src_len) || (tb[RTA_DST] && !rtm->dst_len)) {
        nl_set_err_msg(extack, "ipv6: rtm_src_len and rtm_dst_len must be 128 for IPv6");
        return -EINVAL;
    }
    for (int i = 0; i <= RTA_MAX; i++) {
        if (!tb[i])
            continue;
        switch (i) {
        case RTA_SRC:
        case RTA_DST:
        case RTA_IIF:
        case RTA_OIF:
        case RTA_MARK:
        case RTA_UID:
        case RTA_SPORT:
        case RTA_DPORT:
        case RTA_IP_PROTO:
            break;
        default:
            nl_set_err_msg(extack, "ipv6: Unsupported attribute in get route request");
            return -EINVAL;
        }
    }
    return 0;
}

// Answers what route a flow would take. It is registered to run without RTNL, so the entry behind
// the route is read under RCU, and the route record is held until the message is built.
int inet6_rtm_getroute(skbuff* in_skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    net_namespace* net = request_net(in_skb);
    nla_header* tb[RTA_MAX + 1] = {};
    int err = valid_getroute_request(nlh, tb, netlink_strict_get_check(in_skb),
                                     extack);
    if (err < 0)
        return err;
    const rt_route_header* rtm = route_msg_header(nlh);
    bool fibmatch = rtm->flags & RTM_F_FIB_MATCH;
    ipv6_flow fl6{};
    // The traffic class lies above the 20 bits of the flow label, so a tos of 0x10 becomes
    // 0x01000000 before the byte order is changed.
    fl6.flowlabel = cpu_to_be32(u32(rtm->tos) << 20);
    for (int a : {RTA_SRC, RTA_DST}) {
        if (!tb[a])
            continue;
        if (nla_payload_len(tb[a]) < 16)
            return -EINVAL;
        memcpy(a == RTA_SRC ? fl6.saddr : fl6.daddr, nla_payload(tb[a]), 16);
    }
    int iif = tb[RTA_IIF] ? int(nla_read_u32(tb[RTA_IIF])) : 0;
    int oif = tb[RTA_OIF] ? int(nla_read_u32(tb[RTA_OIF])) : 0;
    if (tb[RTA_MARK])
        fl6.mark = nla_read_u32(tb[RTA_MARK]);
    if (tb[RTA_UID])
        fl6.uid = kuid_t{nla_read_u32(tb[RTA_UID])};
    if (tb[RTA_SPORT])
        fl6.sport = nla_read_u16(tb[RTA_SPORT]);
    if (tb[RTA_DPORT])
        fl6.dport = nla_read_u16(tb[RTA_DPORT]);
    if (tb[RTA_IP_PROTO]) {
        err = rtm_getroute_parse_ip_proto(tb[RTA_IP_PROTO], &fl6.protocol, AF_INET6, extack);
        if (err)
            return err;
    }

    dst* d;
    // With an input interface, the lookup is made as for a packet arriving there, and RTA_OIF
    // plays no part. Otherwise it is made as for a packet sent from this host.
    if (iif) {
        net_device* dev = __dev_get_by_index(net, iif);
        if (!dev)
            return -ENODEV;
        fl6.iif = iif;
        int flags = ipv6_addr_any(reinterpret_cast<const in6_addr*>(fl6.saddr)) ? 0 : lookup_flag_has_saddr;
        d = ip6_route_input_lookup(net, dev, &fl6, nullptr, flags);
    } else {
        fl6.oif = oif;
        d = ip6_route_output(net, nullptr, &fl6);
    }
    ipv6_route* rt = ipv6_route_of(d);
    // Both lookups report failure in the record itself, so a failed one also holds a reference
    // that must be dropped. The error becomes the answer to the request.
    err = d->error;
    if (err) {
        dst_release(d);
        return err;
    }
    skbuff* skb = alloc_skb(3840, GFP_KERNEL);
    if (!skb) {
        dst_release(d);
        return -ENOBUFS;
    }
    // Covers both the entry read from rt->from and the device lookup by index inside
    // ip6_route_fill_message, so it must span the whole build.
    rcu_read_lock();
    fib6_info* from = rcu_dereference(rt->from);
    if (!from) {
        err = -ENETUNREACH;
    } else if (fibmatch) {
        // With no record passed, the answer is the matching entry as it stands in the tree: its
        // prefix and length instead of the asked address with 128, and all its paths instead of
        // the chosen one.
        err = ip6_route_fill_message(net, skb, from, nullptr, nullptr, nullptr, iif, RTM_NEWROUTE,
                                     nl_skb_cb(in_skb)->portid, nlh->msg_seq, 0);
    } else {
        err = ip6_route_fill_message(net, skb, from, d, reinterpret_cast<const in6_addr*>(fl6.daddr),
                                     tb[RTA_SRC] ? reinterpret_cast<const in6_addr*>(fl6.saddr) : nullptr, iif,
                                     RTM_NEWROUTE, nl_skb_cb(in_skb)->portid, nlh->msg_seq, 0);
    }
    rcu_read_unlock();
    dst_release(d);
    if (err != 0) {
        kfree_skb(skb);
        return err < 0 ? err : 0;  // 1: multicast routing answers once the daemon has
    }
    return rtnl_unicast(skb, net, nl_skb_cb(in_skb)->portid);
}

// ---- dumps ----

struct dump_state {
    // Embedded so that dump_node, which is handed only the walker, can get back to the whole
    // state.
    fib6_tree_walker w;
    skbuff* skb;
    nl_callback* cb;
    route_dump_filter filter;
    net_namespace* net;
    // The serial number of the table's root when the walk began or last restarted. A different
    // value on resuming shows that the tree changed in between.
    int root_sernum;
};

bool dump_skip(const dump_state* d, fib6_info* rt)
{
    if (rt == fib6_net(d->net)->fib6_reject_entry)
        return true;
    if ((d->filter.flags & RTM_F_PREFIX) && !(rt->fib6_flags & RTF_PREFIX_RT))
        return true;
    if (d->filter.filter_set) {
        if ((d->filter.rt_type && rt->fib6_type != d->filter.rt_type) ||
            (d->filter.protocol && rt->fib6_protocol != d->filter.protocol))
            return true;
        if (d->filter.dev) {
            fib6_nexthop* nh = fib6_info_nh(rt);
            if (!nh || nh->nh_common.dev != d->filter.dev)
                return true;
        }
    }
    return false;
}

// Called by the walker for a node, with the table lock held by dump_table. Returns 1 to pause when
// the skb is full and 0 to go on to the next node.
int dump_node(fib6_tree_walker* w)
{
    auto* d = container_of(w, &dump_state::w);
    unsigned flags = NLM_F_MULTI_FLAG;
    if (d->filter.filter_set || !d->filter.dump_routes || !d->filter.dump_exceptions)
        flags |= NLM_F_DUMP_FILTERED_FLAG;
    for (fib6_info* rt = w->leaf; rt; rt = rt->fib6_next) {
        if (dump_skip(d, rt))
            continue;
        if (w->skip_in_node) {
            // Put before the pause already.
            w->skip_in_node--;
        } else if (d->filter.dump_routes) {
            int err = ip6_route_fill_message(d->net, d->skb, rt, nullptr, nullptr, nullptr, 0, RTM_NEWROUTE,
                                             nl_skb_cb(d->cb->skb)->portid, d->cb->nlh->msg_seq, flags);
            if (err < 0) {
                // The entry that did not fit was dropped whole from the skb. Keeping it as the
                // leaf makes the next call begin with it, so nothing is lost or sent in part.
                w->leaf = rt;
                return 1;
            }
        }
        // A group is one message; the walk goes on after its last member.
        if (rt->fib6_nsiblings)
            rt = list_last_entry(&rt->fib6_siblings, &fib6_info::fib6_siblings);
    }
    w->leaf = nullptr;
    return 0;
}

// One table's share of the dump: > 0 when the buffer filled.
int dump_table(dump_state* d, fib6_route_table* tb, bool resume)
{
    fib6_tree_walker* w = &d->w;
    // The root is set again on each call, while the walker's position, kept in the same structure,
    // carries over from a paused one.
    w->root = &tb->tb6_root;
    w->func = dump_node;
    spin_lock_bh(&tb->tb6_lock);
    int res;
    if (!resume) {
        w->count = 0;
        w->skip = 0;
        w->skip_in_node = 0;
        d->root_sernum = tb->tb6_root.fn_sernum;
        res = fib6_walk_whole(d->net, w);
    } else {
        if (d->root_sernum != tb->tb6_root.fn_sernum) {
            // The tree changed under the pause: start again, passing the node visits made.
            d->root_sernum = tb->tb6_root.fn_sernum;
            w->state = FWS_S;
            w->node = w->root;
            w->skip = w->count;
            w->skip_in_node = 0;
        } else {
            w->skip = 0;
        }
        // A positive result leaves the walker linked for the next call, which steps it without
        // linking it again. On the end or an error it is unlinked here, and the caller then clears
        // args[4] to match.
        res = fib6_walker_step(w);
        if (res <= 0)
            fib6_walker_unlink(d->net, w);
    }
    spin_unlock_bh(&tb->tb6_lock);
    return res;
}

// Ends a dump, whether it ran out or was given up halfway. A nonzero args[4] says that the walker
// is still linked, and it must be unlinked before the free, or the namespace's walker list would
// point into freed memory.
int dump_done(nl_callback* cb)
{
    auto* d = reinterpret_cast<dump_state*>(cb->args[3]);
    if (d) {
        if (cb->args[4])
            fib6_walker_unlink(d->net, &d->w);
        kfree(d);
        cb->args[3] = 0;
    }
    return 0;
}

// Runs once for each skb of a dump and keeps its place in cb->args: 3 holds the state, 4 tells
// whether a table was left halfway, 0 is the hash bucket and 1 the table's position in it. For a
// single table, args[0] is a finished mark instead. It returns the skb's length, and a call that
// adds nothing ends the dump.
int inet6_dump_fib_request(skbuff* skb, nl_callback* cb)
{
    net_namespace* net = sock_net(skb->sk);
    const nlmsg_header* nlh = cb->nlh;
    auto* d = reinterpret_cast<dump_state*>(cb->args[3]);
    if (!d) {
        d = static_cast<dump_state*>(kzalloc(sizeof(dump_state), GFP_KERNEL));
        if (!d)
            return -ENOMEM;
        d->filter.dump_routes = true;
        d->filter.dump_exceptions = true;
        if (cb->strict_check) {
            int err = ip_valid_fib_dump_req(net, nlh, &d->filter, cb);
            if (err < 0) {
                // The state is not yet stored in args[3] and dump_done is not yet set, so nobody
                // else would free it.
                kfree(d);
                return err;
            }
        } else if (int(nlh->msg_len) >= ROUTE_MSG_MIN) {
            d->filter.flags = route_msg_header(nlh)->flags & (RTM_F_CLONED | RTM_F_PREFIX);
        }
        // A cloned-only request asks for exceptions, which entries' dumps leave out here.
        if (d->filter.flags & RTM_F_CLONED)
            d->filter.dump_routes = false;
        d->net = net;
        cb->args[3] = reinterpret_cast<long>(d);
        cb->done = dump_done;
    }
    // Each call brings a new buffer, so the pointers from the previous one must not be used again.
    d->skb = skb;
    d->cb = cb;

    if (d->filter.table_id) {
        fib6_route_table* tb = fib6_get_table(net, d->filter.table_id);
        if (!tb) {
            // A request for another family can reach this function as part of a dump over several
            // families. The table may exist for one of those, so its absence here adds nothing and
            // is no error.
            if (int(nlh->msg_len) >= ROUTE_MSG_MIN && route_msg_header(nlh)->family != AF_INET6)
                return int(skb->len);
            nl_set_err_msg(cb->extack, "ipv6: FIB table does not exist");
            return -ENOENT;
        }
        // The table was finished in an earlier call, so nothing more is added.
        if (cb->args[0])
            return int(skb->len);
        int res = dump_table(d, tb, cb->args[4] != 0);
        cb->args[4] = res > 0;
        if (res <= 0)
            cb->args[0] = 1;
        return int(skb->len);
    }

    fib6_net_state* st = fib6_net(net);
    unsigned h = unsigned(cb->args[0]);
    // Tables already done in the bucket are counted past. With args[0] = 3 and args[1] = 1, the
    // walk passes the first table of bucket 3 and takes up the second. The count applies to that
    // bucket only, so the loop sets it back to 0 for the next.
    long s_e = cb->args[1];
    for (; h < FIB6_TABLE_HASHSZ; h++, s_e = 0) {
        long e = 0;
        for (fib6_route_table* tb : hlist_entries(&st->fib_table_hash[h], &fib6_route_table::tb6_hlist)) {
            if (e < s_e) {
                e++;
                continue;
            }
            int res = dump_table(d, tb, cb->args[4] != 0);
            if (res > 0) {
                cb->args[4] = 1;
                cb->args[0] = long(h);
                cb->args[1] = e;
                return int(skb->len);
            }
            // Only the first table taken up in a call can be a resumed one; the tables after it
            // must start from their root.
            cb->args[4] = 0;
            e++;
        }
    }
    // h is now the number of buckets, so the next call skips the loop and returns without adding
    // anything.
    cb->args[0] = long(h);
    cb->args[1] = 0;
    return int(skb->len);
}

}  // namespace

int inet6_dump_fib(skbuff* skb, nl_callback* cb) { return inet6_dump_fib_request(skb, cb); }

int ip6_route_netlink_init()
{
    int err = rtnl_register_module(nullptr, AF_INET6, RTM_NEWROUTE, inet6_rtm_newroute, nullptr, 0);
    if (!err)
        err = rtnl_register_module(nullptr, AF_INET6, RTM_DELROUTE, inet6_rtm_delroute, nullptr, 0);
    // Only this handler has a dump and runs without RTNL. Adding and deleting are registered
    // without that flag, so they run with RTNL held.
    if (!err)
        err = rtnl_register_module(nullptr, AF_INET6, RTM_GETROUTE, inet6_rtm_getroute, inet6_dump_fib_request,
                                   RTNL_HANDLER_UNLOCKED);
    return err;
}

}  // namespace varnu
