// Route messages of family 10: building RTM_NEWROUTE / RTM_DELROUTE for an entry or a route
// record (replies, dumps and notifications to group 11).
//
// Lock rule: messages of entries in a tree are built under RTNL or the table lock; a sibling
// ring is read as the tree left it.
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/lwtunnel.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/nexthop.h>
#include <net/rtnetlink.h>
#include <uapi/varnu/rtnetlink.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>
#include <varnu/socket.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// What an 8-bit table field says for ids above 255.
constexpr u8 RT6_TABLE_COMPAT_ID = 252;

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
    if (iif && nla_put_word(skb, RTA_IIF, u32(iif)))
        goto failure;
    if (rt->fib6_prefsrc.plen && nla_put(skb, RTA_PREFSRC, 16, &rt->fib6_prefsrc.addr))
        goto failure;
    if (rtnetlink_put_metrics(skb, rt6 ? dst_metrics_ptr(d) : rt->fib6_metrics->metrics) < 0)
        goto failure;
    if (nla_put_word(skb, RTA_PRIORITY, rt->fib6_metric))
        goto failure;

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
    rtm->flags |= nh_flags;

    {
        long expires = 0;
        if (rt6_flags & RTF_EXPIRES)
            expires = long((rt6 ? d->expiry : rt->expires) - jiffies);
        if (rtnl_put_cacheinfo(skb, d, 0, expires, d ? u32(d->error) : 0) < 0)
            goto failure;
    }
    if (nla_put_byte(skb, RTA_PREF, u8((rt6_flags >> 27) & 3)))
        goto failure;
    nlmsg_finish(skb, nlh);
    return 0;

failure:
    nlmsg_drop(skb, nlh);
    return -EMSGSIZE;
}

size_t ip6_route_message_size(fib6_info* f6i)
{
    size_t nexthop_len;
    if (f6i->nh) {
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
            WARN_ON(err == -EMSGSIZE);
            kfree_skb(skb);
        } else {
            rtnl_notify(skb, net, info->portid, RTGROUP_IPV6_ROUTE, info->nlh, GFP_ATOMIC);
            return;
        }
    }
    rtnl_set_sk_err(net, RTGROUP_IPV6_ROUTE, err);
}

void fib6_info_update_notify(net_namespace* net, fib6_info* f6i, fib6_request_info* info)
{
    fib6_notify_entry(net, FIB_EVENT_ENTRY_REPLACE, f6i, nullptr);
    ip6_route_notify(RTM_NEWROUTE, f6i, info, FIB6_NLM_F_REPLACE);
}

}  // namespace varnu
