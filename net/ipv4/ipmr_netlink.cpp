// IPv4 multicast routes over route netlink, family 128: an entry as a route message (and its
// notifications to group 6), get, new and delete route requests, the resumable route dump and
// the link dump of the tables with their interfaces.
//
// Requests run under the routing netlink lock; dumps and get walk the resolved lists under
// RCU and hold the unresolved-queue lock only while they walk the unresolved queue.
#include <net/af_netlink.h>
#include <net/dst.h>
#include <net/fib_requests.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <uapi/varnu/if_link.h>
#include <uapi/varnu/in_route.h>
#include <uapi/varnu/mroute.h>
#include <uapi/varnu/rtnetlink.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/lock_guard.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>
#include <varnu/time.h>

#include "ipmr_private.h"

namespace varnu {

namespace {

using bh_lock_guard = lock_guard<spin_lock_bh, spin_unlock_bh>;

constexpr int ROUTE_HDR = int(sizeof(rt_route_header));
// Set on dumped messages when a filter was applied, telling the requester that the list is not
// complete.
constexpr int NLM_F_DUMP_FILTERED_FLAG = 0x20;

// Room for one entry's message with `maxvif` next-hop records.
unsigned ipmr_route_msg_size(bool unresolved, int maxvif)
{
    // Has to cover whatever ipmr_route_msg_fill writes, so a new attribute there needs room here.
    // The three words are table, source and group. A resolved entry adds the input interface, the
    // multipath nest, the 24-byte statistics and the 8-byte idle time, the last two with a
    // possible pad attribute. With 4-byte attribute headers, 8-byte records and maxvif 3, that is
    // 24 bytes after the header for an unresolved entry and 84 more for a resolved one.
    unsigned len = nlmsg_space(ROUTE_HDR) + 3 * unsigned(nla_space(4));
    if (!unresolved)
        len += unsigned(nla_space(4) + nla_space(0) + maxvif * nla_round(int(sizeof(rt_nexthop_header))) +
                        nla_space(24) + nla_space(0) + nla_space(8) + nla_space(0));
    return len;
}

// Types up to RTA_MAX; the four the handlers read are 32-bit, a multipath stream holds at
// least one record.
const nla_policy_entry* ipmr_route_policy()
{
    static nla_policy_entry policy[RTA_MAX + 1];
    // The initialiser of this static fills the table on the first call and not again; `ready`
    // exists just to run it.
    static bool ready = [] {
        policy[RTA_DST] = nla_policy_of(NLA_KIND_U32);
        policy[RTA_SRC] = nla_policy_of(NLA_KIND_U32);
        policy[RTA_IIF] = nla_policy_of(NLA_KIND_U32);
        policy[RTA_TABLE] = nla_policy_of(NLA_KIND_U32);
        policy[RTA_MULTIPATH] = nla_policy_of(NLA_KIND_UNSPEC, sizeof(rt_nexthop_header));
        return true;
    }();
    (void)ready;
    return policy;
}

const nla_header* route_attrs(const nlmsg_header* nlh) { return reinterpret_cast<const nla_header*>(static_cast<const u8*>(nlmsg_payload(nlh)) + nla_round(ROUTE_HDR)); }
// Goes negative when the payload is shorter than the route header, so both handlers check for
// ROUTE_HDR bytes before they parse.
int route_attrs_len(const nlmsg_header* nlh) { return nlmsg_payload_len(nlh) - nla_round(ROUTE_HDR); }

// Relies on the parse policy for a payload of at least 4 bytes. The copy avoids an unaligned read,
// and the byte order is left alone, so addresses stay as they were in the message.
u32 get_word(const nla_header* a)
{
    u32 v;
    memcpy(&v, nla_payload(a), 4);
    return v;
}

}  // namespace

// Adds the entry's forwarding state to a route message whose header is `rtm`. Returns 1 when
// filled, -ENOENT for an unresolved entry (flag set, no attributes added) and -EMSGSIZE when the
// buffer is full. On -EMSGSIZE attributes already added may remain, so the caller has to drop or
// trim the message.
int mr_fill_mroute(mr_table* mrt, skbuff* skb, mr_mfc* c, void* rtm)
{
    auto* r = static_cast<rt_route_header*>(rtm);
    if (c->parent >= MAXVIFS) {
        r->flags |= RTM_F_UNRESOLVED;
        return -ENOENT;
    }
    // The attribute is simply left out if the parent slot has no device at the moment.
    if (vif_exists(mrt, c->parent) && nla_put_word(skb, RTA_IIF, u32(mrt->vif_table[c->parent].dev->ifindex)))
        return -EMSGSIZE;
    if (c->flags & MFC_FLAG_OFFLOADED)
        r->flags |= RTM_F_OFFLOADED_ENTRY;
    nla_header* mp = nla_nest_open(skb, RTA_MULTIPATH);
    if (!mp)
        return -EMSGSIZE;
    // The range is half-open: minvif 1 and maxvif 4 visit slots 1, 2 and 3. Slots without a device
    // or with TTL MFC_TTL_NONE are not outputs and get no record.
    for (int ct = c->mfc_un.res.minvif; ct < c->mfc_un.res.maxvif; ct++) {
        if (!vif_exists(mrt, ct) || c->mfc_un.res.ttls[ct] == MFC_TTL_NONE)
            continue;
        rt_nexthop_header nh{};
        nh.len = sizeof(nh);
        nh.hops = c->mfc_un.res.ttls[ct];
        nh.ifindex = mrt->vif_table[ct].dev->ifindex;
        // Records lie back to back inside the nest, without attribute headers of their own; their
        // `len` leads from one to the next.
        if (nla_put_nohdr(skb, sizeof(nh), &nh)) {
            nla_nest_drop(skb, mp);
            return -EMSGSIZE;
        }
    }
    nla_nest_close(skb, mp);
    // Readers find these by position: packets, bytes, wrong-interface arrivals.
    u64 stats[3] = {c->mfc_un.res.pkt, c->mfc_un.res.bytes, c->mfc_un.res.wrong_if};
    if (nla_put_64bit(skb, RTA_MFC_STATS, sizeof(stats), stats, RTA_PAD))
        return -EMSGSIZE;
    // The forwarding path may update lastuse meanwhile. One read ensures that the comparison and
    // the subtraction below use the same value.
    unsigned long lastuse = READ_ONCE(c->mfc_un.res.lastuse);
    unsigned long now = jiffies;
    // Despite the attribute's name this is the time since last use, in clock ticks, not the time
    // left. If lastuse is 1000 and now is 1500, 500 jiffies are converted; if lastuse is not in
    // the past, the result is 0 instead of a huge wrapped difference.
    u64 expires = time_after(now, lastuse) ? u64(jiffies_to_clock_t(now - lastuse)) : 0;
    if (nla_put_64bit(skb, RTA_EXPIRES, sizeof(expires), &expires, RTA_PAD))
        return -EMSGSIZE;
    r->type = RTN_MULTICAST;
    return 1;
}

// Answers at once if the flow has an entry. Otherwise a copy of the query joins the unresolved
// queue, and ipmr_query_answer completes it later.
int ipmr_route_query(net_namespace* net, skbuff* skb, u32 saddr, u32 daddr, void* rtm, u32 portid)
{
    mr_table* mrt = ipmr_table_get(net, RT_TABLE_MROUTE_DEFAULT);
    if (!mrt)
        return -ENOENT;
    net_device* dev = skb->dev;
    // The caller holds the RCU read lock over the entry's use.
    if (mr_mfc* c = ipmr_find_flow(mrt, saddr, daddr, dev))
        return mr_fill_mroute(mrt, skb, c, rtm);
    // Queueing needs an arrival interface, so a query without a device can be answered from
    // existing entries alone.
    if (!dev)
        return -ENODEV;
    int vif;
    {
        bh_lock_guard g(&ipmr_mrt_lock);
        vif = mr_find_vif(mrt, dev);
    }
    if (vif < 0)
        return -ENODEV;
    // The copy waits for the daemon with a pseudo header of version 0 in front, which tells
    // the replay a query from a packet.
    skbuff* copy = skb_copy_expand(skb, int(skb_headroom(skb)) + IPV4_PSEUDO_LEN, 0, GFP_ATOMIC);
    if (!copy)
        return -ENOMEM;
    // The copy may wait for some time and should not keep a route alive meanwhile.
    skb_dst_drop(copy);
    // Kept with the copy, since mr_query_answer has nothing else to tell it where to send the
    // reply.
    nl_skb_cb(copy)->portid = portid;
    u8* ph = skb_push(copy, IPV4_PSEUDO_LEN);
    memset(ph, 0, IPV4_PSEUDO_LEN);
    // Makes the pseudo header readable as the packet's IP header, like that of a real queued
    // packet.
    skb_reset_network_header(copy);
    ph[0] = 5;  // version 0, header length 5
    // Offsets 12 and 16 are where an IPv4 header keeps its source and destination.
    memcpy(ph + 12, &saddr, 4);
    memcpy(ph + 16, &daddr, 4);
    return ipmr_cache_queue_unresolved(mrt, vif, copy, dev);
}

// Completes a waiting query and sends it off; `skb` must not be used afterwards. `c` is the entry
// found, or null, in which case `error` is reported.
void mr_query_answer(net_namespace* net, mr_table* mrt, skbuff* skb, mr_mfc* c, int error, unsigned pseudo_len,
                     bool zero_echo)
{
    // Removes the pseudo header, so that the data starts at the netlink message again.
    skb_pull(skb, pseudo_len);
    auto* nlh = reinterpret_cast<nlmsg_header*>(skb->data);
    int filled = c ? mr_fill_mroute(mrt, skb, c, nlmsg_payload(nlh)) : error;
    if (filled > 0) {
        // The attributes were appended behind the old message, so its length is recomputed from
        // the buffer.
        nlh->msg_len = u32(skb->tail - skb->data);
    } else {
        // The query becomes an error message.
        nlh->msg_type = NLMSG_ERROR;
        nlh->msg_len = nlmsg_size_with(sizeof(nlmsg_error_body));
        // Cuts off the route message's remains, including attributes from a fill that failed
        // halfway.
        skb_trim(skb, nlh->msg_len);
        auto* e = static_cast<nlmsg_error_body*>(nlmsg_payload(nlh));
        // With an entry present, the failure came from filling the message, and it is reported as
        // -EMSGSIZE whatever the fill returned.
        e->error = c ? -EMSGSIZE : error;
        // The error body is laid over the old route header and attributes, so the echoed header
        // would hold their leftover bytes unless cleared.
        if (zero_echo)
            memset(&e->msg, 0, sizeof(e->msg));
    }
    (void)rtnl_unicast(skb, net, nl_skb_cb(skb)->portid);
}

void ipmr_query_answer(net_namespace* net, mr_table* mrt, skbuff* skb, mr_mfc* c, int error)
{
    mr_query_answer(net, mrt, skb, c, error, IPV4_PSEUDO_LEN, true);
}

// Appends one complete route message or, on failure, nothing: the partial message is dropped. The
// dumps depend on this, as they send what has fitted so far and repeat the failed entry in the
// next buffer.
int ipmr_route_msg_fill(mr_table* mrt, skbuff* skb, u32 portid, u32 seq, mr_mfc* c, int cmd, int flags)
{
    nlmsg_header* nlh = nlmsg_append(skb, portid, seq, cmd, ROUTE_HDR, flags);
    if (!nlh)
        return -EMSGSIZE;
    auto* r = static_cast<rt_route_header*>(nlmsg_payload(nlh));
    memset(r, 0, sizeof(*r));
    r->family = RTNL_FAMILY_IPMR;
    r->dst_len = 32;
    r->src_len = 32;
    // The header field has one byte, so table 1000 shows as 232 here. RTA_TABLE carries the full
    // number.
    r->table = u8(mrt->id);
    r->protocol = (c->flags & MFC_FLAG_STATIC) ? RTPROT_STATIC : RTPROT_MROUTED;
    r->scope = RT_SCOPE_UNIVERSE;
    r->type = RTN_MULTICAST;
    ipmr_mfc* ic = to_ipmr(c);
    int err;
    if (nla_put_word(skb, RTA_TABLE, mrt->id) || nla_put_word(skb, RTA_SRC, ic->mfc_origin) ||
        nla_put_word(skb, RTA_DST, ic->mfc_mcastgrp))
        goto fail;
    err = mr_fill_mroute(mrt, skb, c, r);
    // -ENOENT only says that the entry is unresolved. The message is still valid, with
    // RTM_F_UNRESOLVED in its flags and no next hops.
    if (err < 0 && err != -ENOENT)
        goto fail;
    nlmsg_finish(skb, nlh);
    return 0;
fail:
    nlmsg_drop(skb, nlh);
    return -EMSGSIZE;
}

// Sends one entry's change to a multicast group, with the family's own size and fill function. The
// function returns nothing: failures are recorded as an error on the group's listeners, who
// thereby learn that they missed an event. Allocations are atomic, so the caller may hold a
// spinlock.
void mr_route_notify(mr_table* mrt, mr_mfc* c, int cmd, unsigned size, mr_route_fill_fn fill, u32 group)
{
    net_namespace* net = mrt->net;
    if (!rtnl_socket_of(net))
        return;
    skbuff* skb = alloc_skb(size, GFP_ATOMIC);
    if (!skb) {
        rtnl_set_sk_err(net, group, -ENOBUFS);
        return;
    }
    int err = fill(mrt, skb, 0, 0, c, cmd, 0);
    // The buffer was sized by the caller, so -EMSGSIZE here means that `size` and `fill` disagree.
    if (err < 0) {
        kfree_skb(skb);
        rtnl_set_sk_err(net, group, err);
        return;
    }
    rtnl_notify(skb, net, 0, group, nullptr, GFP_ATOMIC);
}

void ipmr_route_event(mr_table* mrt, mr_mfc* c, int cmd)
{
    // Uses the same test for unresolved as mr_fill_mroute, so that the size fits the message to be
    // built.
    mr_route_notify(mrt, c, cmd, ipmr_route_msg_size(c->parent >= MAXVIFS, mrt->maxvif), ipmr_route_msg_fill,
                    RTGROUP_IPV4_MROUTE);
}

// Repeats a daemon upcall as a netlink report: the upcall header's fields become attributes, and
// the bytes behind it the packet attribute. The upcall itself is left unchanged.
void ipmr_cache_report(mr_table* mrt, const skbuff* upcall)
{
    net_namespace* net = mrt->net;
    if (!rtnl_socket_of(net))
        return;
    const u8* m = upcall->data;
    // The upcall must hold at least a full ipmr_upcall_msg, as this unsigned difference would wrap
    // below it, and its bytes must be contiguous for the copy below.
    unsigned rest = upcall->len - sizeof(ipmr_upcall_msg);
    unsigned size = nlmsg_space(sizeof(rt_family_header)) + unsigned(nla_space(1) + 3 * nla_space(4) + nla_space(int(rest)));
    skbuff* skb = alloc_skb(size, GFP_ATOMIC);
    if (!skb) {
        rtnl_set_sk_err(net, RTGROUP_IPV4_MROUTE_REPORT, -ENOBUFS);
        return;
    }
    nlmsg_header* nlh = nlmsg_append(skb, 0, 0, RTM_NEWCACHEREPORT_TYPE, sizeof(rt_family_header), 0);
    ipmr_upcall_msg u;
    // Copied out because the packet data need not be aligned for the structure.
    memcpy(&u, m, sizeof(u));
    if (!nlh)
        goto fail;
    static_cast<rt_family_header*>(nlmsg_payload(nlh))->family = RTNL_FAMILY_IPMR;
    if (nla_put_byte(skb, IPMRA_CREPORT_MSGTYPE, u.type) || nla_put_word(skb, IPMRA_CREPORT_VIF_ID, u.vif_index) ||
        nla_put_word(skb, IPMRA_CREPORT_SRC_ADDR, u.source) || nla_put_word(skb, IPMRA_CREPORT_DST_ADDR, u.group) ||
        nla_put(skb, IPMRA_CREPORT_PKT, int(rest), m + sizeof(ipmr_upcall_msg)))
        goto fail;
    nlmsg_finish(skb, nlh);
    rtnl_notify(skb, net, 0, RTGROUP_IPV4_MROUTE_REPORT, nullptr, GFP_ATOMIC);
    return;
fail:
    kfree_skb(skb);
    rtnl_set_sk_err(net, RTGROUP_IPV4_MROUTE_REPORT, -ENOBUFS);
}

// ---- requests ----

int ipmr_nl_getroute(skbuff* in_skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    net_namespace* net = sock_net(in_skb->sk);
    if (nlmsg_payload_len(nlh) < ROUTE_HDR) {
        nl_set_err_msg(extack, "ipv4: Invalid header for multicast route get request");
        return -EINVAL;
    }
    const auto* rtm = static_cast<const rt_route_header*>(nlmsg_payload(nlh));
    nla_header* tb[RTA_MAX + 1] = {};
    int err;
    if (!netlink_strict_get_check(in_skb)) {
        err = __nla_parse(tb, RTA_MAX, route_attrs(nlh), route_attrs_len(nlh), rtm_ipv4_policy, NLV_DEPRECATED, extack);
        if (err < 0)
            return err;
    } else {
        // The prefix lengths may be 0 or 32. The other fields tested play no part in the lookup,
        // so a value there is refused instead of being silently ignored.
        if ((rtm->src_len && rtm->src_len != 32) || (rtm->dst_len && rtm->dst_len != 32) || rtm->table ||
            rtm->protocol || rtm->scope || rtm->type || rtm->flags) {
            nl_set_err_msg(extack, "ipv4: Invalid values in header for multicast route get request");
            return -EINVAL;
        }
        err = __nla_parse(tb, RTA_MAX, route_attrs(nlh), route_attrs_len(nlh), rtm_ipv4_policy, NLV_STRICT, extack);
        if (err < 0)
            return err;
        // An address needs its length: RTA_SRC with src_len 0 fails here. A length without an
        // address passes, and the address then counts as 0.
        if ((tb[RTA_SRC] && !rtm->src_len) || (tb[RTA_DST] && !rtm->dst_len)) {
            nl_set_err_msg(extack, "ipv4: rtm_src_len and rtm_dst_len must be 32 for IPv4");
            return -EINVAL;
        }
        for (int i = 0; i <= RTA_MAX; i++) {
            if (tb[i] && i != RTA_SRC && i != RTA_DST && i != RTA_TABLE) {
                nl_set_err_msg(extack, "ipv4: Unsupported attribute in multicast route get request");
                return -EINVAL;
            }
        }
    }
    u32 src = tb[RTA_SRC] ? get_word(tb[RTA_SRC]) : 0;
    u32 grp = tb[RTA_DST] ? get_word(tb[RTA_DST]) : 0;
    u32 tableid = tb[RTA_TABLE] ? get_word(tb[RTA_TABLE]) : 0;
    // Table 0, or no table attribute, selects the default table.
    mr_table* mrt = ipmr_table_get(net, tableid ? tableid : RT_TABLE_MROUTE_DEFAULT);
    if (!mrt)
        return -ENOENT;
    // The key holds the group first, then the source.
    u32 key[2] = {grp, src};
    // Held from the lookup until the message is filled, as the entry may be freed once it is
    // released. Sleeping is not allowed in between, hence the atomic allocation.
    rcu_read_lock();
    mr_mfc* c = mr_mfc_find(mrt, key);
    if (!c) {
        rcu_read_unlock();
        return -ENOENT;
    }
    skbuff* skb = alloc_skb(ipmr_route_msg_size(false, mrt->maxvif), GFP_ATOMIC);
    if (!skb) {
        rcu_read_unlock();
        return -ENOBUFS;
    }
    // The requester's port and sequence number let it match the reply to its request.
    err = ipmr_route_msg_fill(mrt, skb, nl_skb_cb(in_skb)->portid, nlh->msg_seq, c, RTM_NEWROUTE, 0);
    rcu_read_unlock();
    if (err < 0) {
        kfree_skb(skb);
        return err;
    }
    return rtnl_unicast(skb, net, nl_skb_cb(in_skb)->portid);
}

// Serves both new and delete requests. They are parsed alike into an ipmr_route_request, and the
// message type decides at the end.
int ipmr_nl_newdelroute(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    net_namespace* net = sock_net(skb->sk);
    if (nlmsg_payload_len(nlh) < ROUTE_HDR)
        return -EINVAL;
    nla_header* tb[RTA_MAX + 1] = {};
    int err = __nla_parse(tb, RTA_MAX, route_attrs(nlh), route_attrs_len(nlh), ipmr_route_policy(), NLV_DEPRECATED,
                          extack);
    if (err < 0)
        return err;
    const auto* rtm = static_cast<const rt_route_header*>(nlmsg_payload(nlh));
    // Entries are exact flows, so the group length must be the full 32 bits. The protocol has to
    // be one of the two that ipmr_route_msg_fill reports.
    if (rtm->family != RTNL_FAMILY_IPMR || rtm->dst_len != 32 || rtm->scope != RT_SCOPE_UNIVERSE ||
        rtm->type != RTN_MULTICAST || (rtm->protocol != RTPROT_STATIC && rtm->protocol != RTPROT_MROUTED))
        return -EINVAL;
    ipmr_route_request req{};
    // Stays in place unless RTA_IIF names a device that is an interface of the table.
    req.parent = MFC_PARENT_NONE;
    u32 tblid = RT_TABLE_MROUTE_DEFAULT;
    net_device* dev = nullptr;
    if (tb[RTA_SRC])
        req.origin = get_word(tb[RTA_SRC]);
    if (tb[RTA_DST])
        req.group = get_word(tb[RTA_DST]);
    if (tb[RTA_IIF]) {
        dev = __dev_get_by_index(net, int(get_word(tb[RTA_IIF])));
        if (!dev)
            return -ENODEV;
    }
    if (tb[RTA_TABLE])
        tblid = get_word(tb[RTA_TABLE]);
    if (const nla_header* mp = tb[RTA_MULTIPATH]) {
        // Positional: the i-th record's hop count is the TTL of slot i.
        const u8* p = static_cast<const u8*>(nla_payload(mp));
        int rem = nla_payload_len(mp);
        // The record's ifindex is not read. Hop counts 1, 0 and 5 set ttls[0], ttls[1] and
        // ttls[2]; slots without a record keep 0.
        for (int i = 0; i < MAXVIFS && rem > 0; i++) {
            if (rem < int(sizeof(rt_nexthop_header)))
                return -EINVAL;
            rt_nexthop_header nh;
            memcpy(&nh, p, sizeof(nh));
            // The length comes from the sender. It has to cover the record itself, so that the
            // walk advances, and must not reach past the attribute.
            if (nh.len < sizeof(nh) || int(nh.len) > rem)
                return -EINVAL;
            req.ttls[i] = nh.hops;
            int step = nla_round(nh.len);
            // The last record may come without its padding: with len 10 and 10 bytes left, the
            // rounded step of 12 is cut to 10 and the walk ends at exactly 0.
            if (step > rem)
                step = rem;
            p += step;
            rem -= step;
        }
        // Bytes remaining after MAXVIFS records mean more records than there are slots.
        if (rem > 0)
            return -EINVAL;
    }
    mr_table* mrt = ipmr_table_get(net, tblid);
    if (!mrt)
        return -ENOENT;
    bool mrtsock = rtm->protocol == RTPROT_MROUTED;
    if (dev) {
        int vifi = mr_find_vif(mrt, dev);
        // A device that exists but is no interface of this table is not an error here; the parent
        // just stays unset.
        if (vifi >= 0)
            req.parent = u16(vifi);
    }
    // The presence of RTA_PREFSRC alone counts, its value is not read. With it the request's
    // parent is passed on as well, without it -1.
    int parent = tb[RTA_PREFSRC] ? req.parent : -1;
    if (nlh->msg_type == RTM_NEWROUTE)
        return ipmr_route_add(net, mrt, &req, mrtsock, parent);
    return ipmr_route_delete(mrt, &req, parent);
}

// ---- dumps ----

namespace {

// Looks at the outputs alone: an entry that merely receives on `dev` does not match.
bool entry_uses_dev(mr_table* mrt, mr_mfc* c, const net_device* dev)
{
    for (int ct = c->mfc_un.res.minvif; ct < c->mfc_un.res.maxvif; ct++)
        if (vif_exists(mrt, ct) && c->mfc_un.res.ttls[ct] != MFC_TTL_NONE && mrt->vif_table[ct].dev == dev)
            return true;
    return false;
}

}  // namespace

// Dumps one table, resolved entries first and then the unresolved queue, numbered as one sequence.
// cb->args[1] keeps the position between calls. With 5 resolved and 3 unresolved entries and a
// buffer that is full at position 6, 6 is saved, and the next call skips the five and the first
// unresolved one. Returns 0 when the table is finished and a negative error when it has to be
// resumed.
int mr_table_dump(mr_table* mrt, skbuff* skb, nl_callback* cb, const route_dump_filter* filter, mr_route_fill_fn fill,
                  spinlock* unres_lock)
{
    unsigned s_e = unsigned(cb->args[1]);
    unsigned e = 0;
    int flags = NLM_F_MULTI | (filter->filter_set ? NLM_F_DUMP_FILTERED_FLAG : 0);
    u32 portid = nl_skb_cb(cb->skb)->portid;
    int err = 0;
    rcu_read_lock();
    for (mr_mfc* c : list_entries_rcu(&mrt->mfc_cache_list, &mr_mfc::list)) {
        // Filtered entries are counted too, so that a position means the same entry whether or not
        // it was sent.
        if (e < s_e || (filter->dev && !entry_uses_dev(mrt, c, filter->dev))) {
            e++;
            continue;
        }
        err = fill(mrt, skb, portid, cb->nlh->msg_seq, c, RTM_NEWROUTE, flags);
        // `e` is not advanced, so the entry that did not fit is the first one tried next time.
        if (err < 0)
            break;
        e++;
    }
    rcu_read_unlock();
    if (err < 0) {
        cb->args[1] = long(e);
        return err;
    }
    {
        bh_lock_guard g(unres_lock);
        for (mr_mfc* c : list_entries(&mrt->mfc_unres_queue, &mr_mfc::list)) {
            // Unresolved entries have no outputs yet, so none can match a device filter.
            if (e < s_e || filter->dev) {
                e++;
                continue;
            }
            err = fill(mrt, skb, portid, cb->nlh->msg_seq, c, RTM_NEWROUTE, flags);
            if (err < 0) {
                cb->args[1] = long(e);
                return err;
            }
            e++;
        }
    }
    cb->args[1] = long(e);
    return 0;
}

// Returns the bytes written; a call that adds nothing ends the dump.
int ipmr_nl_dumproute(skbuff* skb, nl_callback* cb)
{
    net_namespace* net = sock_net(skb->sk);
    route_dump_filter filter{};
    if (cb->strict_check) {
        int err = ip_valid_fib_dump_req(net, cb->nlh, &filter, cb);
        if (err < 0)
            return err;
    }
    // A null link means that the namespace's table list was never set up, which gives an empty
    // dump and not an error.
    if (!net->ipv4.mr_tables.next)
        return int(skb->len);
    if (filter.table_id) {
        mr_table* mrt = ipmr_table_get(net, filter.table_id);
        if (!mrt) {
            const u8* family = static_cast<const u8*>(nlmsg_payload(cb->nlh));
            // The missing table is an error just for a request addressed to this family. A request
            // for another family ends with what the buffer already holds.
            if (nlmsg_payload_len(cb->nlh) >= 1 && *family == RTNL_FAMILY_IPMR) {
                nl_set_err_msg(cb->extack, "ipv4: MR table does not exist");
                return -ENOENT;
            }
            return int(skb->len);
        }
        int err = mr_table_dump(mrt, skb, cb, &filter, ipmr_route_msg_fill, &ipmr_unres_lock);
        // The error surfaces only if not even one message fitted. Otherwise the partial buffer is
        // sent, and args[1] says where to go on.
        return skb->len ? int(skb->len) : err;
    }
    return mr_rtm_dumproute(skb, cb, ipmr_table_next, ipmr_route_msg_fill, &ipmr_unres_lock, &filter);
}

// Walks the tables of a family through `iter`. cb->args[0] is the table's position and args[1] the
// entry's position within it, so a full buffer resumes in the middle of a table.
int mr_rtm_dumproute(skbuff* skb, nl_callback* cb, mr_table_iter_fn iter, mr_route_fill_fn fill,
                     spinlock* unres_lock, const route_dump_filter* filter)
{
    // These filters ask for something multicast entries cannot satisfy, so the dump is empty.
    if (filter->filter_set &&
        (filter->protocol || filter->flags || (filter->rt_type && filter->rt_type != RTN_MULTICAST)))
        return int(skb->len);
    net_namespace* net = sock_net(skb->sk);
    long s_t = cb->args[0];
    long t = 0;
    rcu_read_lock();
    for (mr_table* mrt = iter(net, nullptr); mrt; mrt = iter(net, mrt)) {
        if (t < s_t) {
            t++;
            continue;
        }
        if (mr_table_dump(mrt, skb, cb, filter, fill, unres_lock) < 0)
            break;
        // The next table starts at its first entry. After a break the position must survive, hence
        // the reset comes behind the check.
        cb->args[1] = 0;
        t++;
    }
    rcu_read_unlock();
    cb->args[0] = t;
    return int(skb->len);
}

namespace {

// Stops at the first attribute that does not fit and leaves the earlier ones in the buffer, so the
// caller drops the whole message on false.
bool ipmr_fill_table(mr_table* mrt, skbuff* skb)
{
    return !nla_put_word(skb, IPMRA_TABLE_ID, mrt->id) &&
           !nla_put_word(skb, IPMRA_TABLE_CACHE_RES_QUEUE_LEN, u32(atomic_read(&mrt->cache_resolve_queue_len))) &&
           !nla_put_value(skb, IPMRA_TABLE_MROUTE_REG_VIF_NUM, s32(mrt->mroute_reg_vif_num)) &&
           !nla_put_byte(skb, IPMRA_TABLE_MROUTE_DO_ASSERT, mrt->mroute_do_assert) &&
           !nla_put_byte(skb, IPMRA_TABLE_MROUTE_DO_PIM, mrt->mroute_do_pim) &&
           !nla_put_byte(skb, IPMRA_TABLE_MROUTE_DO_WRVIFWHOLE, mrt->mroute_do_wrvifwhole);
}

// The slot must have a device, which the caller checks with vif_exists. On failure the slot's nest
// is removed, so the slots written before it remain a valid list.
bool ipmr_fill_vif(mr_table* mrt, int vifi, skbuff* skb)
{
    const vif_device* v = &mrt->vif_table[vifi];
    nla_header* n = nla_nest_open(skb, IPMRA_VIF);
    if (!n)
        return false;
    // The attributes are written from 8-byte objects, whatever the width of the slot's own
    // counters.
    u64 bin = v->bytes_in, bout = v->bytes_out, pin = v->pkt_in, pout = v->pkt_out;
    if (nla_put_word(skb, IPMRA_VIFA_IFINDEX, u32(v->dev->ifindex)) || nla_put_word(skb, IPMRA_VIFA_VIF_ID, u32(vifi)) ||
        nla_put_half(skb, IPMRA_VIFA_FLAGS, v->flags) ||
        nla_put_64bit(skb, IPMRA_VIFA_BYTES_IN, 8, &bin, IPMRA_VIFA_PAD) ||
        nla_put_64bit(skb, IPMRA_VIFA_BYTES_OUT, 8, &bout, IPMRA_VIFA_PAD) ||
        nla_put_64bit(skb, IPMRA_VIFA_PACKETS_IN, 8, &pin, IPMRA_VIFA_PAD) ||
        nla_put_64bit(skb, IPMRA_VIFA_PACKETS_OUT, 8, &pout, IPMRA_VIFA_PAD) ||
        nla_put_word(skb, IPMRA_VIFA_LOCAL_ADDR, v->local) || nla_put_word(skb, IPMRA_VIFA_REMOTE_ADDR, v->remote)) {
        nla_nest_drop(skb, n);
        return false;
    }
    nla_nest_close(skb, n);
    return true;
}

}  // namespace

// Sends a link message per table with its settings and a nested list of its interfaces. A table
// whose list does not fit is spread over several messages: if slot 3 is the first that fails,
// args[1] becomes 3, and the next call repeats the table's settings and goes on with slot 3.
int ipmr_nl_dumplink(skbuff* skb, nl_callback* cb)
{
    net_namespace* net = sock_net(skb->sk);
    if (cb->strict_check) {
        int len = nlmsg_payload_len(cb->nlh);
        if (len < int(sizeof(rtnl_link_header))) {
            nl_set_err_msg(cb->extack, "ipv4: Invalid header for ipmr link dump");
            return -EINVAL;
        }
        // The request has to be the bare header, as this dump accepts no attributes or filters.
        if (len > int(sizeof(rtnl_link_header))) {
            nl_set_err_msg(cb->extack, "Invalid data after header in ipmr link dump");
            return -EINVAL;
        }
        const auto* ifm = static_cast<const rtnl_link_header*>(nlmsg_payload(cb->nlh));
        if (ifm->pad || ifm->type || ifm->flags || ifm->change || ifm->index) {
            nl_set_err_msg(cb->extack, "Invalid values in header for ipmr link dump request");
            return -EINVAL;
        }
    }
    if (!net->ipv4.mr_tables.next)
        return int(skb->len);
    long s_t = cb->args[0], s_e = cb->args[1];
    long t = 0, e = 0;
    u32 portid = nl_skb_cb(cb->skb)->portid;
    for (mr_table* mrt : list_entries_rcu(&net->ipv4.mr_tables, &mr_table::list)) {
        if (t < s_t) {
            t++;
            continue;
        }
        nlmsg_header* nlh = nlmsg_append(skb, portid, cb->nlh->msg_seq, RTM_NEWLINK, sizeof(rtnl_link_header),
                                         NLM_F_MULTI);
        if (!nlh)
            break;
        auto* hdr = static_cast<rtnl_link_header*>(nlmsg_payload(nlh));
        memset(hdr, 0, sizeof(*hdr));
        hdr->family = RTNL_FAMILY_IPMR;
        nla_header* af = nla_nest_open(skb, LINK_ATTR_FAMILY_DATA);
        if (!af || !ipmr_fill_table(mrt, skb)) {
            // Without its settings the message is of no use, so it is removed whole; `t` still
            // names this table for the next call.
            nlmsg_drop(skb, nlh);
            break;
        }
        nla_header* vifs = nla_nest_open(skb, IPMRA_TABLE_VIFS);
        if (!vifs) {
            // The settings did fit, so the message is closed and kept. The table counts as
            // unfinished and is taken up again.
            nla_nest_close(skb, af);
            nlmsg_finish(skb, nlh);
            break;
        }
        bool full = false;
        for (e = s_e; e < mrt->maxvif; e++) {
            if (!vif_exists(mrt, int(e)))
                continue;
            if (!ipmr_fill_vif(mrt, int(e), skb)) {
                full = true;
                break;
            }
        }
        // Reached with a partial list too: the nests have to be closed and the message finished
        // before the loop may stop.
        nla_nest_close(skb, vifs);
        nla_nest_close(skb, af);
        nlmsg_finish(skb, nlh);
        if (full)
            break;
        // Both are cleared: `s_e` so that the next table begins at slot 0, `e` so that 0 is what
        // gets saved if the walk ends here.
        s_e = e = 0;
        t++;
    }
    cb->args[0] = t;
    cb->args[1] = e;
    return int(skb->len);
}

void ipmr_netlink_register()
{
    // Route gets serve single requests and dumps, the two changes have no dump form, and links can
    // be dumped but not queried singly.
    rtnl_register_msg_handler(RTNL_FAMILY_IPMR, RTM_GETROUTE, ipmr_nl_getroute, ipmr_nl_dumproute, 0);
    rtnl_register_msg_handler(RTNL_FAMILY_IPMR, RTM_NEWROUTE, ipmr_nl_newdelroute, nullptr, 0);
    rtnl_register_msg_handler(RTNL_FAMILY_IPMR, RTM_DELROUTE, ipmr_nl_newdelroute, nullptr, 0);
    rtnl_register_msg_handler(RTNL_FAMILY_IPMR, RTM_GETLINK, nullptr, ipmr_nl_dumplink, 0);
}

}  // namespace varnu
