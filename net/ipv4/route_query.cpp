// IPv4 route queries and files: the rtnetlink "get route" request (the real input or output
// lookup run on a synthetic packet), the route messages it answers with (shared with the
// forwarding table's dump of next-hop exceptions), /proc/net/rt_cache, stat/rt_cache and
// rt_acct, the settings under /proc/sys/net/ipv4/route with the per-namespace "flush", and
// the start-up of the route code.
#include "route_internal.h"

#include <net/af_netlink.h>
#include <net/ip.h>
#include <net/xfrm_policy.h>
#include <net/ipmr.h>
#include <net/net_sysctl.h>
#include <net/netlink.h>
#include <net/nexthop.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <uapi/varnu/in_route.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/netdevice.h>
#include <varnu/proc_fs.h>
#include <varnu/random.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/sysctl.h>
#include <varnu/user_namespace.h>

namespace varnu {

// Defaults in jiffies where time is meant. redirect_silence is redirect_load doubled
// redirect_number + 1 times: with HZ at 1000 that is 20 << 10 = 20480 jiffies, about 20 seconds,
// so a change to either of those two needs the same change here. The "gc_thresh" setting below
// works on ipv4_dst_ops.gc_thresh, not on the field of that name here.
ipv4_route_settings ipv4_route_conf = {
    .gc_thresh = -1,
    .max_size = 0x7fffffff,
    .gc_min_interval = HZ / 2,
    .gc_timeout = 300 * HZ,
    .gc_interval = 60 * HZ,
    .redirect_load = HZ / 50,
    .redirect_number = 9,
    .redirect_silence = (HZ / 50) << (9 + 1),
    .error_cost = HZ,
    .error_burst = 5 * HZ,
    .gc_elasticity = 8,
    .mtu_expires = 600 * HZ,
    .min_pmtu = 512 + 20 + 20,
    .min_adv_mss = 256,
};

// rt_acct_show writes this array out as raw bytes, so its record layout and record count are the
// format that readers of the rt_acct file see.
ipv4_route_acct_record ipv4_route_acct[IPV4_ROUTE_ACCT_RECORDS];

namespace {

constexpr u16 ETH_P_IPV4 = 0x0800;
constexpr u8 IP_PROTO_ICMP = 1;
constexpr u8 IP_PROTO_TCP = 6;
constexpr u8 IP_PROTO_UDP = 17;
// Lies in the upper half of the message flags; rt_fill_route_message sets it when the input lookup
// marked the packet with IPV4_CB_DOREDIRECT.
constexpr u32 RTM_F_REDIRECT_ADVISED = 0x01000000;
// Stands in the 8-bit table field of the header for any table id of 256 or more; the full id
// travels in RTA_TABLE.
constexpr u32 ROUTE_TABLE_COMPAT = 252;

// ---- the query ----

// Every attribute the query reads has a fixed size: a shorter one is refused, in lenient
// parsing too (the old table left them open and read four bytes past a short one).
constexpr auto get_route_policy = [] {
    // A lambda cannot return a bare array by value, so the entries travel in a struct. The empty
    // braces zero the attributes that are not listed below.
    struct table {
        nla_policy_entry e[RTA_MAX + 1];
    } t{};
    t.e[RTA_DST] = nla_policy_of(NLA_KIND_U32);
    t.e[RTA_SRC] = nla_policy_of(NLA_KIND_U32);
    t.e[RTA_IIF] = nla_policy_of(NLA_KIND_U32);
    t.e[RTA_OIF] = nla_policy_of(NLA_KIND_U32);
    t.e[RTA_MARK] = nla_policy_of(NLA_KIND_U32);
    t.e[RTA_UID] = nla_policy_of(NLA_KIND_U32);
    t.e[RTA_IP_PROTO] = nla_policy_of(NLA_KIND_U8);
    t.e[RTA_SPORT] = nla_policy_of(NLA_KIND_U16);
    t.e[RTA_DPORT] = nla_policy_of(NLA_KIND_U16);
    // From here on the attributes are checked for form alone: strict parsing refuses them
    // afterwards in route_get_parse, and in lenient parsing the query does not read them.
    t.e[RTA_TABLE] = nla_policy_of(NLA_KIND_U32);
    t.e[RTA_GATEWAY] = nla_policy_of(NLA_KIND_U32);
    t.e[RTA_PREFSRC] = nla_policy_of(NLA_KIND_U32);
    t.e[RTA_FLOW] = nla_policy_of(NLA_KIND_U32);
    t.e[RTA_METRICS] = nla_policy_of(NLA_KIND_NESTED);
    t.e[RTA_MULTIPATH] = nla_policy_of(NLA_KIND_MIN_LEN, sizeof(rt_nexthop_header));
    t.e[RTA_ENCAP_TYPE] = nla_policy_of(NLA_KIND_U16);
    t.e[RTA_NH_ID] = nla_policy_of(NLA_KIND_U32);
    return t;
}();

}  // namespace

// Fills tb, which needs RTA_MAX + 1 slots, and returns 0 or a negative error. Lenient mode stops
// after the attribute parse, while strict mode also checks the header fields, the flags and the
// set of attributes present, so a caller in lenient mode cannot rely on those checks.
int route_get_parse(const nlmsg_header* nlh, bool strict, nla_header** tb, nl_ext_ack* extack)
{
    // Must come first: the fixed header is read through a plain cast below, and a shorter payload
    // would be read past its end.
    if (nlmsg_payload_len(nlh) < int(sizeof(rt_route_header))) {
        nl_set_err_msg(extack, "ipv4: Invalid header for route get request");
        return -EINVAL;
    }
    const auto* rtm = static_cast<const rt_route_header*>(nlmsg_payload(nlh));
    const nla_header* attrs = rtnl_attrs_after(nlh, sizeof(rt_route_header));
    int len = rtnl_attrs_len(nlh, sizeof(rt_route_header));
    if (!strict) {
        int err = __nla_parse(tb, RTA_MAX, attrs, len, get_route_policy.e, NLV_DEPRECATED, extack);
        return err == -ERANGE ? -EINVAL : err;
    }
    // Prefix lengths are 0 or 32, because a query names single addresses: a dst_len of 24 is
    // refused. The tos field is left out of this test since the query uses it.
    if ((rtm->src_len && rtm->src_len != 32) || (rtm->dst_len && rtm->dst_len != 32) || rtm->table ||
        rtm->protocol || rtm->scope || rtm->type) {
        nl_set_err_msg(extack, "ipv4: Invalid values in header for route get request");
        return -EINVAL;
    }
    if (rtm->flags & ~(RTM_F_NOTIFY | RTM_F_LOOKUP_TABLE | RTM_F_FIB_MATCH)) {
        nl_set_err_msg(extack, "ipv4: Unsupported rtm_flags for route get request");
        return -EINVAL;
    }
    int err = __nla_parse(tb, RTA_MAX, attrs, len, get_route_policy.e, NLV_STRICT, extack);
    if (err)
        return err == -ERANGE ? -EINVAL : err;
    // The lengths were limited to 0 or 32 above, so a nonzero one here means 32. The reverse, a
    // length of 32 with no attribute, is let through and the address is then taken as 0.
    if ((tb[RTA_SRC] && !rtm->src_len) || (tb[RTA_DST] && !rtm->dst_len)) {
        nl_set_err_msg(extack, "ipv4: rtm_src_len and rtm_dst_len must be 32 for IPv4");
        return -EINVAL;
    }
    // An attribute that the query starts to read must be added to this list as well as to the
    // policy, or strict callers get -EINVAL for it.
    for (int i = 0; i <= RTA_MAX; i++) {
        if (!tb[i])
            continue;
        switch (i) {
        case RTA_IIF: case RTA_OIF: case RTA_SRC: case RTA_DST: case RTA_IP_PROTO:
        case RTA_SPORT: case RTA_DPORT: case RTA_MARK: case RTA_UID:
            break;
        default:
            nl_set_err_msg_attr(extack, tb[i], "ipv4: Unsupported attribute in route get request");
            return -EINVAL;
        }
    }
    return 0;
}

namespace {

// Folds the carries back into the low 16 bits until none is left. One pass may not be enough:
// 0x1ffff gives 0xffff + 1 = 0x10000, and the second pass gives 1. The result is not inverted, as
// a finished Internet checksum would be.
u16 fold_sum(u32 sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return u16(sum);
}

// The synthetic packet of a query: an IPv4 header and the transport header the lookup may
// look at (ports for the multipath hash and the rules).
skbuff* build_query_packet(u32 saddr, u32 daddr, u8 proto, u16 sport, u16 dport)
{
    // Sized for a netlink message rather than for the few header bytes, because the reply is later
    // written into this same buffer. GFP_KERNEL may sleep, so the packet has to be built before
    // the caller enters its RCU read section.
    skbuff* skb = alloc_skb(NLMSG_STD_SIZE, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb->hdr.proto = cpu_to_be16(ETH_P_IPV4);
    skb_reset_network_header(skb);
    auto* iph = reinterpret_cast<ipv4_hdr*>(skb_put(skb, sizeof(ipv4_hdr)));
    __builtin_memset(iph, 0, sizeof(*iph));
    // Version 4 and a header length of five 32-bit words, which is 20 bytes without options.
    iph->ver_ihl = 0x45;
    iph->protocol = proto;
    iph->saddr = saddr;
    iph->daddr = daddr;
    // The length is 20 here, so the transport header starts right behind the IPv4 header. It is
    // set for every protocol, even one for which no transport bytes follow.
    skb_set_transport_header(skb, int(skb->len));
    if (proto == IP_PROTO_UDP) {
        u8* udp = skb_put(skb, 8);
        __builtin_memset(udp, 0, 8);
        // The ports arrive in network order and are copied as they stand; swapping them here would
        // change what the lookup sees.
        __builtin_memcpy(udp, &sport, 2);
        __builtin_memcpy(udp + 2, &dport, 2);
        // A header of 8 bytes with no data. The checksum stays 0, which in UDP over IPv4 means
        // that none was computed.
        u16 len = cpu_to_be16(8);
        __builtin_memcpy(udp + 4, &len, 2);
    } else if (proto == IP_PROTO_TCP) {
        u8* tcp = skb_put(skb, 20);
        __builtin_memset(tcp, 0, 20);
        __builtin_memcpy(tcp, &sport, 2);
        __builtin_memcpy(tcp + 2, &dport, 2);
        // Five 32-bit words, the 20 bytes put above, in the upper four bits: 0x50.
        tcp[12] = 5 << 4;  // data offset
        tcp[13] = 0x04;    // RST
        u32 sum = (be32_to_cpu(saddr) >> 16) + (be32_to_cpu(saddr) & 0xffff) + (be32_to_cpu(daddr) >> 16) +
                  (be32_to_cpu(daddr) & 0xffff) + IP_PROTO_TCP + 20;
        u16 check = cpu_to_be16(fold_sum(sum));
        __builtin_memcpy(tcp + 16, &check, 2);
    } else if (proto == IP_PROTO_ICMP) {
        u8* icmp = skb_put(skb, 8);
        __builtin_memset(icmp, 0, 8);
        icmp[0] = 8;  // echo request
    }
    return skb;
}

// Rewinds the buffer to its start so that the reply replaces the synthetic headers. Both header
// offsets are reset because they pointed into the old contents; the device and the attached route
// are not touched.
void empty_packet(skbuff* skb)
{
    skb->data = skb->head;
    skb->tail = skb->head;
    skb->len = 0;
    skb_reset_network_header(skb);
    skb_reset_transport_header(skb);
}

// Parses the request, runs the input lookup if an input interface is named and the output lookup
// otherwise, then empties the packet and reuses it for the answer. The route found is borrowed or
// hangs on the packet, so it is used only inside the RCU read section.
int inet_rtm_get_route(skbuff* in_skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    net_namespace* ns = sock_net(nl_skb_cb(in_skb)->sk);
    // Zeroed because a null slot means that the attribute was not sent, which each read below
    // depends on.
    nla_header* tb[RTA_MAX + 1] = {};
    int err = route_get_parse(nlh, netlink_strict_get_check(in_skb), tb, extack);
    if (err < 0)
        return err;
    const auto* rtm = static_cast<const rt_route_header*>(nlmsg_payload(nlh));

    u32 saddr = tb[RTA_SRC] ? nla_read_u32(tb[RTA_SRC]) : 0;
    u32 daddr = tb[RTA_DST] ? nla_read_u32(tb[RTA_DST]) : 0;
    int iif = tb[RTA_IIF] ? int(nla_read_u32(tb[RTA_IIF])) : 0;
    u32 mark = tb[RTA_MARK] ? nla_read_u32(tb[RTA_MARK]) : 0;
    kuid_t uid;
    // A given number is translated from the caller's user namespace. Without one, an output query
    // runs as the caller, while an input query has no local owner and gets INVALID_UID, which also
    // keeps RTA_UID out of the reply.
    if (tb[RTA_UID])
        uid = make_kuid(current_user_ns(), nla_read_u32(tb[RTA_UID]));
    else
        uid = iif ? INVALID_UID : current_uid();
    u8 proto = tb[RTA_IP_PROTO] ? nla_read_u8(tb[RTA_IP_PROTO]) : IP_PROTO_UDP;
    u16 sport = tb[RTA_SPORT] ? nla_read_u16(tb[RTA_SPORT]) : 0;
    u16 dport = tb[RTA_DPORT] ? nla_read_u16(tb[RTA_DPORT]) : 0;

    skbuff* skb = build_query_packet(saddr, daddr, proto, sport, dport);
    if (!skb)
        return -ENOBUFS;

    // Serves twice: as the key of the output lookup and, later, as the source of the tos, mark,
    // uid, source address and interface reported in the reply.
    ipv4_flow fl{};
    fl.daddr = daddr;
    fl.saddr = saddr;
    fl.tos = rtm->tos & IPV4_FLOW_TOS_MASK;
    fl.oif = tb[RTA_OIF] ? int(nla_read_u32(tb[RTA_OIF])) : 0;
    fl.mark = mark;
    fl.uid = uid;
    fl.sport = sport;
    fl.dport = dport;
    fl.protocol = proto;

    ipv4_route* rt = nullptr;
    // Held from here until the reply is filled: it covers the device found by index as well as a
    // route that the input lookup attaches without a reference.
    rcu_read_lock();
    if (iif) {
        net_device* dev = dev_get_by_index_rcu(ns, iif);
        if (!dev) {
            err = -ENODEV;
            goto out;
        }
        fl.iif = iif;
        skb->dev = dev;
        skb->hdr.mark = mark;
        // The input lookup leaves its result on the packet, from where it is read back. It can
        // succeed and still yield a route that stands for an error; dst.error is positive there
        // and is negated into the return value.
        err = ip_route_input_noref(skb, daddr, saddr, rtm->tos & IPV4_FLOW_TOS_MASK, dev);
        rt = skb_route(skb);
        if (!err && rt && rt->dst.error)
            err = -rt->dst.error;
    } else {
        // A locally sent packet has no receiving interface, so the loopback device takes that
        // place.
        fl.iif = 1;
        skb->dev = ns->loopback_dev;
        rt = ip_route_output_key_hash(ns, &fl, skb);
        if (IS_ERR(rt)) {
            err = int(PTR_ERR(rt));
            rt = nullptr;
        } else {
            // Attaches the output route to the packet as the input lookup does with its own, so
            // that both branches share the same clean-up.
            skb->dst_ref = reinterpret_cast<unsigned long>(&rt->dst);
        }
    }
    if (err)
        goto out;

    // Sets the flag on the route itself, not on the reply; rt_fill_route_message then reads it
    // back from there as RTM_F_NOTIFY.
    if (rtm->flags & RTM_F_NOTIFY)
        rt->route_flags |= ROUTE_F_NOTIFY;
    {
        // Reported unless the caller asked for the lookup's table. With RTM_F_LOOKUP_TABLE a
        // failed lookup or a result without a table gives 0; with RTM_F_FIB_MATCH alone the lookup
        // runs just to fill res and the id stays RT_TABLE_MAIN.
        u32 table_id = RT_TABLE_MAIN;
        fib_result res{};
        if (rtm->flags & (RTM_F_LOOKUP_TABLE | RTM_F_FIB_MATCH)) {
            // The lookup gets a copy because it takes a writable flow and fl is still needed
            // unchanged for the reply.
            ipv4_flow lookup = fl;
            if (route_fib_lookup(ns, &lookup, &res) == 0 && res.table && (rtm->flags & RTM_F_LOOKUP_TABLE))
                table_id = res.table->tb_id;
            else if (rtm->flags & RTM_F_LOOKUP_TABLE)
                table_id = 0;
        }
        // The redirect mark set during the lookup must reach rt_fill_route_message, which turns it
        // into RTM_F_REDIRECT_ADVISED.
        u16 saved_flags = ipv4_cb(skb)->flags;
        // Has to wait until the route lookup is done, since that lookup may read the synthetic
        // headers.
        empty_packet(skb);
        ipv4_cb(skb)->flags = saved_flags;
        if (rtm->flags & RTM_F_FIB_MATCH) {
            // No forwarding entry matched, so the error comes from the route type; the bound keeps
            // the index inside the table. A type whose entry holds 0 would read as success, so it
            // becomes -EHOSTUNREACH.
            if (!res.fi) {
                err = fib_route_type_props[res.type <= RTN_MAX ? res.type : RTN_UNREACHABLE].error;
                if (!err)
                    err = -EHOSTUNREACH;
                goto out;
            }
            err = fib_route_msg_fill(skb, nl_skb_cb(in_skb)->portid, nlh->msg_seq, RTM_NEWROUTE, table_id,
                                     rt->route_type, res.prefix, res.prefixlen, fl.tos, res.fi, 0);
        } else {
            err = rt_fill_route_message(ns, daddr, saddr, rt, table_id, &fl, skb, nl_skb_cb(in_skb)->portid,
                                        nlh->msg_seq, 0);
        }
    }
    if (err < 0)
        goto out;
    // The reply may wait in a socket queue: it must not keep a borrowed route.
    skb_dst_drop(skb);
    // The packet is handed over to the send call after the read section ends, and it is not freed
    // here afterwards.
    rcu_read_unlock();
    return rtnl_unicast(skb, ns, nl_skb_cb(in_skb)->portid);

// Shared exit once both the packet and the read lock are held; the earlier returns come before
// either exists. Freeing the packet also gives up the route attached to it.
out:
    rcu_read_unlock();
    kfree_skb(skb);
    return err;
}

}  // namespace

// Appends one route message to skb and returns 0, or takes the partial message out again and
// returns -EMSGSIZE, so messages already in the buffer stay whole. fl is null when next-hop
// exceptions are dumped; then tos is 0 and the preferred source, mark, uid and input interface are
// left out.
int rt_fill_route_message(net_namespace* ns, u32 daddr, u32 saddr, ipv4_route* rt, u32 table_id,
                          const ipv4_flow* fl, skbuff* skb, u32 portid, u32 seq, unsigned nlflags)
{
    nlmsg_header* nlh = nlmsg_append(skb, portid, seq, RTM_NEWROUTE, sizeof(rt_route_header), int(nlflags));
    if (!nlh)
        return -EMSGSIZE;
    auto* r = static_cast<rt_route_header*>(nlmsg_payload(nlh));
    r->family = 2;
    r->dst_len = 32;
    r->src_len = 0;
    r->tos = fl ? fl->tos : 0;
    // Table 254 is stored as it is; table 1000 does not fit in 8 bits and is stored as 252, with
    // 1000 in RTA_TABLE.
    r->table = table_id < 256 ? u8(table_id) : u8(ROUTE_TABLE_COMPAT);
    r->type = u8(rt->route_type);
    r->scope = RT_SCOPE_UNIVERSE;
    r->protocol = 0;
    // Just the upper 16 bits of the route's flags are passed on. ROUTE_F_NOTIFY is translated
    // separately below.
    r->flags = (rt->route_flags & 0xffff0000) | RTM_F_CLONED;
    if (rt->route_flags & ROUTE_F_NOTIFY)
        r->flags |= RTM_F_NOTIFY;
    if (ipv4_cb(skb)->flags & IPV4_CB_DOREDIRECT)
        r->flags |= RTM_F_REDIRECT_ADVISED;

    // Declared ahead of the first goto, because C++ does not allow a jump to cancel past an
    // initialized variable.
    long expires = 0;
    u32 metrics[DST_METRIC_COUNT];
    if (nla_put_word(skb, RTA_TABLE, table_id) || nla_put_word(skb, RTA_DST, daddr))
        goto cancel;
    if (saddr) {
        r->src_len = 32;
        if (nla_put_word(skb, RTA_SRC, saddr))
            goto cancel;
    }
    if (rt->dst.netdev && nla_put_word(skb, RTA_OIF, u32(rt->dst.netdev->ifindex)))
        goto cancel;
    if (rt->dst.class_id && nla_put_word(skb, RTA_FLOW, rt->dst.class_id))
        goto cancel;
    if (fl && !rt->is_input && fl->saddr != saddr && nla_put_word(skb, RTA_PREFSRC, fl->saddr))
        goto cancel;
    if (rt->uses_gateway) {
        if (rt->gateway_family == ROUTE_GW_IPV4) {
            if (nla_put_word(skb, RTA_GATEWAY, route_gateway4(rt)))
                goto cancel;
        } else if (rt->gateway_family == ROUTE_GW_IPV6) {
            // An IPv4 route through an IPv6 gateway does not fit RTA_GATEWAY, so it goes out as
            // RTA_VIA: a 2-byte family in host order followed by the 16 address bytes.
            u8 via[18];
            u16 family = 10;
            __builtin_memcpy(via, &family, 2);
            __builtin_memcpy(via + 2, rt->gateway, 16);
            if (nla_put(skb, RTA_VIA, sizeof(via), via))
                goto cancel;
        }
    }
    expires = route_remaining(rt->dst.expiry);
    // Works on a copy, since the path MTU and its lock bit are written over the entries below and
    // must not reach the metrics the route points to. Both are applied only while time remains, so
    // a lapsed value is not reported.
    __builtin_memcpy(metrics, dst_metrics_ptr(&rt->dst), sizeof(metrics));
    if (rt->pmtu && expires)
        metrics[ROUTE_METRIC_MTU_IDX] = rt->pmtu;
    if (rt->mtu_locked && expires)
        metrics[ROUTE_METRIC_LOCK_IDX] |= ROUTE_METRIC_MTU_LOCK_BIT;
    if (rtnetlink_put_metrics(skb, metrics) < 0)
        goto cancel;
    if (fl) {
        if (fl->mark && nla_put_word(skb, RTA_MARK, fl->mark))
            goto cancel;
        // The uid is translated into the reader's user namespace, the reverse of what the request
        // handler does with RTA_UID.
        if (fl->uid.val != INVALID_UID.val && nla_put_word(skb, RTA_UID, from_kuid_munged(current_user_ns(), fl->uid)))
            goto cancel;
        if (rt->is_input) {
            // A forwardable multicast destination gets multicast routing's answer; when the
            // query waits for the daemon the message ends here.
            if (ipv4_is_multicast(daddr) && !ipv4_is_local_multicast(daddr) &&
                conf_all(ns, IPV4_CONF_MC_FORWARDING)) {
                int err = ipmr_route_query(ns, skb, saddr, daddr, r, portid);
                if (err < 0)
                    goto cancel;
                // Zero ends the message without the cache information; a positive result goes on
                // to it below.
                if (err == 0) {
                    skb_trim(skb, unsigned(reinterpret_cast<u8*>(nlh) - skb->data) + nlh->msg_len);
                    return 0;
                }
            } else if (nla_put_word(skb, RTA_IIF, u32(fl->iif))) {
                goto cancel;
            }
        }
    }
    if (rtnl_put_cacheinfo(skb, &rt->dst, 0, expires, u32(rt->dst.error)) < 0)
        goto cancel;
    nlmsg_finish(skb, nlh);
    return 0;

cancel:
    nlmsg_drop(skb, nlh);
    return -EMSGSIZE;
}

// Walks the exceptions of each live path of fi and writes one message per usable entry. index runs
// on across calls and start is the first position to report, so a caller can continue a dump. The
// chains are read under RCU, which the caller must hold.
int ipv4_exception_dump(skbuff* skb, nl_callback* cb, u32 table_id, fib_info* fi, int* index, int start,
                        unsigned flags)
{
    net_namespace* ns = sock_net(skb->sk);
    int paths = fi->nh ? nexthop_num_paths(fi->nh) : fi->nhs;
    for (int p = 0; p < paths; p++) {
        // Paths come either from a shared nexthop object or from the entry's own array, never from
        // both.
        fib_path_common* nhc = fi->nh ? nexthop_path_common(nexthop_select_path(fi->nh, p)) : fib_info_path(fi, p);
        if (!nhc || (nhc->nh_flags & RTNH_F_DEAD))
            continue;
        auto* table = static_cast<nexthop_exception_bucket*>(rcu_dereference(nhc->exceptions));
        if (!table)
            continue;
        for (unsigned b = 0; b < NEXTHOP_EXCEPTION_BUCKETS; b++) {
            for (nexthop_exception* f = rcu_dereference(table[b].chain); f; f = rcu_dereference(f->next)) {
                // The number is taken before the checks below, so stale and expired entries use up
                // positions too. With start at 3, the entries numbered 0, 1 and 2 are passed over.
                int i = (*index)++;
                if (i < start)
                    continue;
                // Writing to "flush" raises the namespace's generation, which makes all exceptions
                // recorded under an older one stale at once without walking the table.
                if (f->generation != atomic_read(&ns->ipv4.exception_generation))
                    continue;
                // An expiry of 0 means that the entry has no time limit, so it is tested before
                // the jiffies comparison.
                if (f->expires && time_after_eq(jiffies, f->expires))
                    continue;
                // An exception can hold a route for each direction. One is enough for the dump, so
                // the output route is used just when there is no input route.
                ipv4_route* rt = rcu_dereference(f->route_input);
                if (!rt)
                    rt = rcu_dereference(f->route_output);
                if (!rt)
                    continue;
                int err = rt_fill_route_message(ns, f->daddr, 0, rt, table_id, nullptr, skb,
                                                nl_skb_cb(cb->skb)->portid, cb->nlh->msg_seq, flags);
                if (err)
                    return err;
            }
        }
    }
    return 0;
}

// ---- /proc/net files ----

namespace {

// Prints the column titles and no rows, padded to 127 characters plus the newline.
int rt_cache_show(seq_file* m, void*)
{
    seq_printf(m, "%-127s\n",
               "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource\t\tMTU\tWindow\tIRTT\tTOS\tHHRef\t"
               "HHUptod\tSpecDst");
    return 0;
}

int rt_cache_stat_show(seq_file* m, void*)
{
    seq_puts(m, "entries  in_hit in_slow_tot in_slow_mc in_no_route in_brd in_martian_dst in_martian_src  out_hit "
                "out_slow_tot out_slow_mc  gc_total gc_ignored gc_goal_miss gc_dst_overflow in_hlist_search "
                "out_hlist_search\n");
    // The hit, garbage-collection and hash-search columns are printed as constant zeros to keep
    // the layout that the title line announces.
    ipv4_route_stats st;
    ipv4_route_stats_read(&st);
    seq_printf(m, "%08x  %08x %08x %08x %08x %08x %08x %08x  %08x %08x %08x %08x %08x %08x %08x %08x %08x \n",
               u32(ipv4_dst_ops.entry_count), 0u, st.in_slow_tot, st.in_slow_mc, st.in_no_route, st.in_brd,
               st.in_martian_dst, st.in_martian_src, 0u, st.out_slow_tot, st.out_slow_mc, 0u, 0u, 0u, 0u, 0u, 0u);
    return 0;
}

int rt_acct_show(seq_file* m, void*)
{
    seq_write(m, ipv4_route_acct, sizeof(ipv4_route_acct));
    return 0;
}

// ---- settings ----

int flush_write(const sysctl_table* table, int write, void __user*, size_t* lenp, s64* ppos)
{
    // The file takes writes alone, and the value written is not looked at: the write itself is the
    // request.
    if (!write)
        return -EINVAL;
    auto* ns = static_cast<net_namespace*>(table->extra1);
    // Two counters are raised because cached routes and next-hop exceptions are checked against
    // separate generations; raising one alone would leave the other kind in use.
    ipv4_bump_route_generation(ns);
    atomic_inc(&ns->ipv4.exception_generation);
    *ppos += s64(*lenp);
    return 0;
}

// The minmax handler takes its bound by address, so the constant needs a variable. There is no
// upper bound.
int min_pmtu_floor = IPV4_MIN_PMTU_FLOOR;

// The two gc_min_interval files share one integer in jiffies: the default of HZ / 2 reads as 0 in
// seconds and as 500 in milliseconds. Entries with plain proc_dointvec, such as error_cost, show
// raw jiffies. The empty entry at the end closes the table.
sysctl_table route_settings_table[] = {
    {.procname = "gc_thresh", .data = &ipv4_dst_ops.gc_thresh, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "max_size", .data = &ipv4_route_conf.max_size, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "gc_min_interval", .data = &ipv4_route_conf.gc_min_interval, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec_jiffies},
    {.procname = "gc_min_interval_ms", .data = &ipv4_route_conf.gc_min_interval, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec_ms_jiffies},
    {.procname = "gc_timeout", .data = &ipv4_route_conf.gc_timeout, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
    {.procname = "gc_interval", .data = &ipv4_route_conf.gc_interval, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
    {.procname = "redirect_load", .data = &ipv4_route_conf.redirect_load, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "redirect_number", .data = &ipv4_route_conf.redirect_number, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "redirect_silence", .data = &ipv4_route_conf.redirect_silence, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "error_cost", .data = &ipv4_route_conf.error_cost, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "error_burst", .data = &ipv4_route_conf.error_burst, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "gc_elasticity", .data = &ipv4_route_conf.gc_elasticity, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "mtu_expires", .data = &ipv4_route_conf.mtu_expires, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
    {.procname = "min_pmtu", .data = &ipv4_route_conf.min_pmtu, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &min_pmtu_floor},
    {.procname = "min_adv_mss", .data = &ipv4_route_conf.min_adv_mss, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {},
};

// Copied for each namespace, since extra1 has to point to the namespace that the file belongs to.
const sysctl_table flush_template[] = {
    {.procname = "flush", .maxlen = sizeof(int), .mode = 0200, .proc_handler = flush_write},
    {},
};

// Per-namespace state of the route files.
struct route_net_state {
    sysctl_header* flush_header;
    sysctl_table* flush_table;
};
// Filled in when route_net_ops is registered; it is the key by which init and exit find their
// state.
unsigned route_net_id;

// Sets up the counters, the "flush" setting and the three files of one namespace. On failure it
// undoes what was done in reverse order and returns -ENOMEM.
int route_net_init(net_namespace* ns)
{
    atomic_set(&ns->ipv4.route_generation, 0);
    atomic_set(&ns->ipv4.exception_generation, 0);
    atomic_set(&ns->ipv4.dev_addr_generation, int(get_random_u32()));

    auto* st = static_cast<route_net_state*>(net_generic_data(ns, route_net_id));
    st->flush_table = static_cast<sysctl_table*>(kmalloc(sizeof(flush_template), GFP_KERNEL));
    if (!st->flush_table)
        return -ENOMEM;
    __builtin_memcpy(st->flush_table, flush_template, sizeof(flush_template));
    // Must be set before the table is registered, because flush_write reads it and a write can
    // arrive as soon as the file exists.
    st->flush_table[0].extra1 = ns;
    st->flush_header = register_net_sysctl(ns, "net/ipv4/route", st->flush_table);
    if (!st->flush_header) {
        kfree(st->flush_table);
        st->flush_table = nullptr;
        return -ENOMEM;
    }

    if (!proc_create_net_single("rt_cache", 0444, ns->proc_net, rt_cache_show, nullptr))
        goto fail_files;
    if (!proc_create_net_single("rt_cache", 0444, ns->proc_net_stat, rt_cache_stat_show, nullptr))
        goto fail_cache;
    if (!proc_create_net_single("rt_acct", 0444, ns->proc_net, rt_acct_show, nullptr))
        goto fail_stat;
    return 0;

// The labels fall through: failing at rt_acct removes both rt_cache files and then the setting,
// while failing at the first file removes the setting alone.
fail_stat:
    remove_proc_entry("rt_cache", ns->proc_net_stat);
fail_cache:
    remove_proc_entry("rt_cache", ns->proc_net);
fail_files:
    // The table is freed after its registration is gone, since the registered setting still refers
    // to it.
    unregister_net_sysctl_table(st->flush_header);
    kfree(st->flush_table);
    st->flush_header = nullptr;
    st->flush_table = nullptr;
    return -ENOMEM;
}

// Takes the files away first, then unregisters the setting before freeing the table behind it.
void route_net_exit(net_namespace* ns)
{
    remove_proc_entry("rt_acct", ns->proc_net);
    remove_proc_entry("rt_cache", ns->proc_net_stat);
    remove_proc_entry("rt_cache", ns->proc_net);
    auto* st = static_cast<route_net_state*>(net_generic_data(ns, route_net_id));
    if (st->flush_header)
        unregister_net_sysctl_table(st->flush_header);
    kfree(st->flush_table);
}

pernet_ops route_net_ops = {
    .init = route_net_init,
    .exit = route_net_exit,
    .id = &route_net_id,
    .size = sizeof(route_net_state),
};

sysctl_header* route_settings_header;

}  // namespace

// Prepares the route cache allocator, the per-namespace state, the netlink handler, the settings
// and IPsec, in that order, and returns the first error it checks for. The allocator comes first
// so that routes can be allocated once the rest is reachable.
int ipv4_route_start_up()
{
    ipv4_dst_ops.entry_cache = kmem_cache_create("ip_dst_cache", sizeof(ipv4_route), 0, SLAB_HWCACHE_ALIGN, nullptr);
    if (!ipv4_dst_ops.entry_cache)
        return -ENOMEM;
    // The largest unsigned value; the "gc_thresh" file reads it as a signed integer and shows -1.
    ipv4_dst_ops.gc_thresh = u32(-1);
    int err = register_pernet_subsys(&route_net_ops);
    if (err)
        return err;
    // Registered to run without the rtnl lock, so the handler has to protect its device and route
    // lookups itself, which it does with RCU.
    rtnl_register_msg_handler(2, RTM_GETROUTE, inet_rtm_get_route, nullptr, RTNL_HANDLER_UNLOCKED);
    // The settings are the initial namespace's; the others see only "flush".
    route_settings_header = register_net_sysctl(&init_net, "net/ipv4/route", route_settings_table);
    // IPsec's core and its IPv4 family: output routes pass through the policy lookup.
    err = ipsec_core_init();
    if (err)
        return err;
    return ipsec4_init();
}

}  // namespace varnu
