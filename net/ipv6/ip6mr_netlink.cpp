// IPv6 multicast routes over route netlink, family 129: an entry as a route message and its
// notifications to group 10, the cache reports of upcalls to group 31, route queries for
// multicast destinations and the route dump of the namespace's single table.
#include <net/ip6mr.h>

#include <net/af_netlink.h>
#include <net/dst.h>
#include <net/fib_requests.h>
#include <net/ip6_route.h>
#include <net/ip_fib.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <uapi/varnu/in_route.h>
#include <uapi/varnu/rtnetlink.h>
#include <varnu/errno.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

#include "ip6mr_private.h"

namespace varnu {

namespace {

// Turns multicast route entries and upcalls into route netlink messages and answers route queries
// and dumps. ip6mr_route_msg_fill is the one writer of an entry's message: notifications and both
// ways of dumping pass it to the shared mr_ helpers. A query is answered at once when an entry for
// the flow exists; otherwise a copy of the request buffer joins the unresolved queue behind a
// pseudo header and is answered later through ip6mr_query_answer. Cache reports take a separate
// path, straight from the upcall's bytes to the listeners of their group.
constexpr int ROUTE_HDR = int(sizeof(rt_route_header));

}  // namespace

void ip6mr_cache_report(mr_table* mrt, const skbuff* upcall)

{
    net_namespace* net = mrt->net;
    if (!rtnl_socket_of(net))
        return;
    const u8* m = upcall->data;
    // The message is copied out rather than read in place, so its fields can be used whatever the
    // alignment of the bytes behind the IPv6 header.
    ip6mr_upcall_msg u;
    memcpy(&u, m + sizeof(ipv6_hdr), sizeof(u));
    unsigned size = nlmsg_space(sizeof(rt_family_header)) +
                    unsigned(nla_space(1) + nla_space(4) + 2 * nla_space(16) + nla_space(int(sizeof(u))));
    skbuff* skb = alloc_skb(size, GFP_ATOMIC);
    if (!skb) {
        // Listeners get -ENOBUFS as a socket error, which tells them that a report was lost; the
        // upcall itself is not affected.
        rtnl_set_sk_err(net, RTGROUP_IPV6_MROUTE_REPORT, -ENOBUFS);
        return;
    }
    nlmsg_header* nlh = nlmsg_append(skb, 0, 0, RTM_NEWCACHEREPORT_TYPE, sizeof(rt_family_header), 0);
    if (!nlh)
        goto fail;
    static_cast<rt_family_header*>(nlmsg_payload(nlh))->family = RTNL_FAMILY_IP6MR;
    if (nla_put_byte(skb, IP6MRA_CREPORT_MSGTYPE, u.type) || nla_put_word(skb, IP6MRA_CREPORT_MIF_ID, u.mif_index) ||
        nla_put(skb, IP6MRA_CREPORT_SRC_ADDR, 16, u.source) || nla_put(skb, IP6MRA_CREPORT_DST_ADDR, 16, u.group) ||
        nla_put(skb, IP6MRA_CREPORT_PKT, int(upcall->len - sizeof(ipv6_hdr)), m + sizeof(ipv6_hdr)))
        goto fail;
    nlmsg_finish(skb, nlh);
    rtnl_notify(skb, net, 0, RTGROUP_IPV6_MROUTE_REPORT, nullptr, GFP_ATOMIC);
    return;
fail:
    kfree_skb(skb);
    rtnl_set_sk_err(net, RTGROUP_IPV6_MROUTE_REPORT, -ENOBUFS);
}

namespace {

// Upper bound for one entry's message. Both kinds carry the table id and the two addresses; a
// resolved entry adds room for one next hop per slot, so with maxvif 3 it reserves three rounded
// next-hop headers even if fewer slots forward.
unsigned ip6mr_route_msg_size(bool unresolved, int maxvif)
{
    unsigned len = nlmsg_space(ROUTE_HDR) + unsigned(nla_space(4) + 2 * nla_space(16));
    if (!unresolved)
        len += unsigned(nla_space(4) + nla_space(0) + maxvif * nla_round(int(sizeof(rt_nexthop_header))) +
                        nla_space(24) + nla_space(0) + nla_space(8) + nla_space(0));
    return len;
}

int ip6mr_route_msg_fill(mr_table* mrt, skbuff* skb, u32 portid, u32 seq, mr_mfc* c, int cmd, int flags)
{
    nlmsg_header* nlh = nlmsg_append(skb, portid, seq, cmd, ROUTE_HDR, flags);
    if (!nlh)
        return -EMSGSIZE;
    auto* r = static_cast<rt_route_header*>(nlmsg_payload(nlh));
    memset(r, 0, sizeof(*r));
    r->family = RTNL_FAMILY_IP6MR;
    r->dst_len = 128;
    r->src_len = 128;
    // The header field has one byte, so the full 32-bit id also goes out as RTA_TABLE below.
    r->table = u8(mrt->id);
    r->protocol = (c->flags & MFC_FLAG_STATIC) ? RTPROT_STATIC : RTPROT_MROUTED;
    r->scope = RT_SCOPE_UNIVERSE;
    r->type = RTN_MULTICAST;
    ip6mr_mfc* ic = to_ip6mr(c);
    int err;
    if (nla_put_word(skb, RTA_TABLE, mrt->id) || nla_put(skb, RTA_SRC, 16, &ic->mf6c_origin) ||
        nla_put(skb, RTA_DST, 16, &ic->mf6c_mcastgrp))
        goto fail;
    err = mr_fill_mroute(mrt, skb, c, r);
    // -ENOENT does not void the message: an entry without a resolved route is still reported with
    // its addresses. Other errors undo it.
    if (err < 0 && err != -ENOENT)
        goto fail;
    nlmsg_finish(skb, nlh);
    return 0;
fail:
    // Removes only the half-written message; in a dump the buffer may already hold finished ones
    // that must stay.
    nlmsg_drop(skb, nlh);
    return -EMSGSIZE;
}

}  // namespace

void ip6mr_route_event(mr_table* mrt, mr_mfc* c, int cmd)
{
    mr_route_notify(mrt, c, cmd, ip6mr_route_msg_size(c->parent >= MAXVIFS, mrt->maxvif), ip6mr_route_msg_fill,
                    RTGROUP_IPV6_MROUTE);
}

void ip6mr_query_answer(net_namespace* net, mr_table* mrt, skbuff* skb, mr_mfc* c, int error)
{
    mr_query_answer(net, mrt, skb, c, error, IP6MR_PSEUDO_LEN, false);
}

int ip6mr_route_query(net_namespace* net, skbuff* skb, const in6_addr* saddr, const in6_addr* daddr, void* rtm,
                      u32 portid)
{
    mr_table* mrt = ip6mr_table_get(net);
    if (!mrt)
        return -ENOENT;
    net_device* dev = skb->dev;
    if (mr_mfc* c = ip6mr_find_flow(mrt, saddr, daddr, dev))
        return mr_fill_mroute(mrt, skb, c, rtm);
    // Without an arrival device there is no parent slot to queue the query under.
    if (!dev)
        return -ENODEV;
    int mif;
    {
        // The lock covers the slot lookup alone and is released before the query is queued, the
        // same order ip6mr_input keeps.
        ip6mr_bh_guard g(&ip6mr_mrt_lock);
        mif = mr_find_vif(mrt, dev);
    }
    if (mif < 0)
        return -ENODEV;
    // The copy waits for the daemon behind a pseudo header of version 0, which tells the
    // replay a query from a packet.
    // The copy keeps the buffer's tail room: the answer's attributes are appended to it.
    skbuff* copy =
        skb_copy_expand(skb, int(skb_headroom(skb)) + int(IP6MR_PSEUDO_LEN), int(skb_tailroom(skb)), GFP_ATOMIC);
    if (!copy)
        return -ENOMEM;
    skb_dst_drop(copy);
    // The requester's port id travels in the control block, because the answer is sent after this
    // call has returned.
    nl_skb_cb(copy)->portid = portid;
    auto* ph = reinterpret_cast<ipv6_hdr*>(skb_push(copy, IP6MR_PSEUDO_LEN));
    memset(ph, 0, IP6MR_PSEUDO_LEN);
    // ip6mr_is_query looks at the network header, so it must point at the zeroed pseudo header and
    // not at what the copy held before.
    skb_reset_network_header(copy);
    ph->nexthdr = 59;  // no next header
    ph->saddr = *saddr;
    ph->daddr = *daddr;
    return ip6mr_cache_queue_unresolved(mrt, mif, copy, dev);
}

int ip6mr_nl_dumproute(skbuff* skb, nl_callback* cb)
{
    net_namespace* net = sock_net(skb->sk);
    route_dump_filter filter{};
    if (cb->strict_check) {
        int err = ip_valid_fib_dump_req(net, cb->nlh, &filter, cb);
        if (err < 0)
            return err;
    }
    mr_table* mrt = ip6mr_table_get(net);
    if (filter.table_id) {
        if (!mrt) {
            const u8* family = static_cast<const u8*>(nlmsg_payload(cb->nlh));
            // Only a request made for this family gets the error. A dump that merely passes
            // through here returns the length so far, so that other families can go on.
            if (nlmsg_payload_len(cb->nlh) >= 1 && *family == RTNL_FAMILY_IP6MR) {
                nl_set_err_msg(cb->extack, "ipv6: MR table does not exist");
                return -ENOENT;
            }
            return int(skb->len);
        }
        // Any table id selects the namespace's single table.
        int err = mr_table_dump(mrt, skb, cb, &filter, ip6mr_route_msg_fill, &ip6mr_unres_lock);
        // A filled buffer is returned as its length even if an error stopped the walk; the error
        // shows only when nothing was written.
        return skb->len ? int(skb->len) : err;
    }
    return mr_rtm_dumproute(skb, cb, ip6mr_table_next, ip6mr_route_msg_fill, &ip6mr_unres_lock, &filter);
}

}  // namespace varnu
