// IGMP and MLD snooping and the bridge's own querier: the snooping input every IPv4 and IPv6
// frame entering the bridge passes through, the querier election, leaves, and the general
// and group-specific queries the bridge sends. The database it feeds is br_multicast.cpp's;
// the lock rule is stated there. Frames are parsed in place behind header-pull checks, and
// the sources of version 3 and MLDv2 records are skipped, never read.
#include "br_private.h"

#include <net/addrconf.h>
#include <net/igmp.h>
#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/ip_output.h>
#include <net/ipv6.h>
#include <net/mld.h>
#include <uapi/varnu/igmp.h>
#include <uapi/varnu/in_route.h>
#include <uapi/varnu/netfilter.h>
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/if_ether.h>
#include <varnu/jiffies.h>
#include <varnu/netdev_path.h>
#include <varnu/netfilter.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr u32 IGMP_ALL_SNOOPERS = 0xe000006a;  // 224.0.0.106, host order
constexpr u32 PIM_ROUTERS = 0xe000000d;        // 224.0.0.13
constexpr u8 IPPROTO_PIM_NUMBER = 103;
constexpr u8 PIM_HELLO_V2 = 0x20;              // version 2, type 0
constexpr u8 IGMP_MRDISC_ADV = 0x30;
constexpr u8 ICMPV6_MRDISC_ADV = 151;
constexpr unsigned BR_NF_LOCAL_OUT = 3;
// The fixed part of a version 3 query, up to and including the source count; source addresses
// would follow it.
constexpr unsigned IGMPV3_QUERY_LEN = 12;
constexpr unsigned MLD2_REPORT_HDR_LEN = 8;
// The 4-byte record header plus the 16-byte group address, before any sources.
constexpr unsigned MLD2_RECORD_LEN = 20;

const in6_addr all_snoopers6 = {{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x6a}};

bool ipv4_is_local_group(u32 addr_be) { return (be32_to_cpu(addr_be) & 0xffffff00) == 0xe0000000; }

// Builds a key for the group table, or a querier address when called with VLAN 0. The whole struct
// is cleared first because the table compares raw bytes. The address stays in network order, the
// protocol in host order.
br_group_addr group4(u32 addr_be, u16 vid)
{
    br_group_addr g;
    memset(&g, 0, sizeof(g));
    g.dst.ip4 = addr_be;
    g.proto = ETH_TYPE_IPV4;
    g.vid = vid;
    return g;
}

// Copies bytewise, so `addr` may point straight into a frame without being aligned.
br_group_addr group6(const void* addr, u16 vid)
{
    br_group_addr g;
    memset(&g, 0, sizeof(g));
    memcpy(g.dst.ip6, addr, 16);
    g.proto = ETH_TYPE_IPV6;
    g.vid = vid;
    return g;
}

// Own-query records do not store their protocol, so it is told from which member of the bridge or
// the port `q` points at.
bool is_ipv4_query(const br_bridge* br, const bridge_port* port, const br_mc_own_query* q)
{
    return q == &br->ip4_own_query || (port && q == &port->ip4_own_query);
}

br_mc_other_query* other_query_of(br_bridge* br, u16 proto)
{
    return proto == ETH_TYPE_IPV4 ? &br->ip4_other_query : &br->ip6_other_query;
}

// Moves a running timer earlier to `until`, or starts a stopped one there; a timer whose
// handler is running now is left to it.
void timer_shorten_or_start(wheel_timer* t, unsigned long until)
{
    // With a deadline 2 seconds away, a membership with 200 seconds left is cut to 2, while one
    // with 1 second left keeps it.
    if (timer_pending(t) ? time_after(t->expires, until) : try_to_del_timer_sync(t) >= 0)
        mod_timer(t, until);
}

// Read again after every pull: a pull may move the head, and the MAC header with it.
const u8* frame_source(const skbuff* skb) { return skb_mac_header(skb) + ETH_ADDR_LEN; }

// ---- timers ----

void own_query_expired(br_bridge* br, bridge_port* port, br_mc_own_query* q)
{
    // A disabled or blocking port sends nothing and its timer is not re-armed here. It starts
    // again through br_mcast_port_up or br_mcast_querier_start.
    spin_lock_guard g(&br->multicast_lock);
    if (port && (port->state == BR_STATE_DISABLED || port->state == BR_STATE_BLOCKING))
        return;
    // Counted before sending, because br_mcast_query_send picks the next interval from the count.
    // With a startup count of 2, the first expiry gives 1 and the short interval, the second gives
    // 2 and the normal one. The count stops there and cannot overflow.
    if (q->startup_sent < br->multicast_startup_query_count)
        q->startup_sent++;
    if (!port) {
        // The bridge is now asking for itself, so the querier is no longer behind a port.
        // WRITE_ONCE pairs with the lockless read in br_multicast_has_querier_adjacent.
        br_mc_querier* querier = is_ipv4_query(br, port, q) ? &br->ip4_querier : &br->ip6_querier;
        WRITE_ONCE(querier->port, nullptr);
    }
    br_mcast_query_send(br, port, q);
}

void bridge_ip4_own_query_expired(wheel_timer* t)
{
    // The timer gives its own-query record, and the record's place in the bridge gives the bridge.
    // That place differs between the two protocols and between bridge and port, hence one handler
    // for each.
    br_bridge* br = container_of(from_timer(t, &br_mc_own_query::timer), &br_bridge::ip4_own_query);
    own_query_expired(br, nullptr, &br->ip4_own_query);
}

void bridge_ip6_own_query_expired(wheel_timer* t)
{
    br_bridge* br = container_of(from_timer(t, &br_mc_own_query::timer), &br_bridge::ip6_own_query);
    own_query_expired(br, nullptr, &br->ip6_own_query);
}

void port_ip4_own_query_expired(wheel_timer* t)
{
    bridge_port* port = container_of(from_timer(t, &br_mc_own_query::timer), &bridge_port::ip4_own_query);
    own_query_expired(port->br, port, &port->ip4_own_query);
}

void port_ip6_own_query_expired(wheel_timer* t)
{
    bridge_port* port = container_of(from_timer(t, &br_mc_own_query::timer), &bridge_port::ip6_own_query);
    own_query_expired(port->br, port, &port->ip6_own_query);
}

// The other querier has been silent for a whole querier interval, so the bridge takes the role
// again. br_mcast_query_send still checks that the bridge is set to be a querier.
void other_query_expired(br_bridge* br, br_mc_own_query* own)
{
    spin_lock_guard g(&br->multicast_lock);
    if (netdev_started(br->dev) && br_opt_get(br, BROPT_MULTICAST_SNOOPING))
        br_mcast_querier_start(br, own);
}

void ip4_other_query_expired(wheel_timer* t)
{
    br_bridge* br = container_of(from_timer(t, &br_mc_other_query::timer), &br_bridge::ip4_other_query);
    other_query_expired(br, &br->ip4_own_query);
}

void ip6_other_query_expired(wheel_timer* t)
{
    br_bridge* br = container_of(from_timer(t, &br_mc_other_query::timer), &br_bridge::ip6_other_query);
    other_query_expired(br, &br->ip6_own_query);
}

// ---- query frames ----

// The 14-byte Ethernet header of a query from the bridge device, the buffer's data left at
// the network header that follows it.
skbuff* query_frame(br_bridge* br, const u8* dest, u16 proto, unsigned l3_len)
{
    // The buffer is sized exactly, so what the builders append after the Ethernet header must add
    // up to `l3_len`.
    skbuff* skb = __netdev_alloc_skb_ip_align(br->dev, ETH_HEADER_LEN + l3_len, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    skb->hdr.proto = cpu_to_be16(proto);
    skb_reset_mac_header(skb);
    auto* eth = reinterpret_cast<ethhdr*>(skb_put(skb, ETH_HEADER_LEN));
    memcpy(eth->h_dest, dest, ETH_ADDR_LEN);
    memcpy(eth->h_source, br->dev->dev_addr, ETH_ADDR_LEN);
    eth->h_proto = cpu_to_be16(proto);
    // The network header is marked at the current end of the data. `skb->data` itself still points
    // at the Ethernet header until br_mcast_query_build_send pulls it off.
    skb_set_network_header(skb, int(skb->len));
    return skb;
}

skbuff* build_igmp_query(br_bridge* br, const br_group_addr* group, u8* type)
{
    static constexpr u8 dest[ETH_ADDR_LEN] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    const bool v3 = br->multicast_igmp_version == 3;
    const unsigned igmp_len = v3 ? IGMPV3_QUERY_LEN : unsigned(sizeof(igmp_message));
    const unsigned long response =
        group->dst.ip4 ? br->multicast_last_member_interval : br->multicast_query_response_interval;
    skbuff* skb = query_frame(br, dest, ETH_TYPE_IPV4, 24 + igmp_len);
    if (!skb)
        return nullptr;
    auto* ip = reinterpret_cast<ipv4_hdr*>(skb_put(skb, 24));
    // Version 4 with a header of six words: 20 bytes plus the 4-byte Router Alert option, which is
    // where the 24 in the lengths comes from.
    ip->ver_ihl = 0x46;
    ip->tos = 0xc0;
    ip->tot_len = cpu_to_be16(u16(24 + igmp_len));
    ip->id = 0;
    // Sets the don't-fragment bit, with a fragment offset of 0.
    ip->frag_off = cpu_to_be16(0x4000);
    // A TTL of 1 keeps the query on the local link.
    ip->ttl = 1;
    ip->protocol = IPPROTO_IGMP;
    ip->check = 0;
    // Without BROPT_MULTICAST_QUERY_USE_IFADDR the source is 0.0.0.0. The election treats that as
    // no address recorded, so any other querier wins over the bridge.
    ip->saddr = br_opt_get(br, BROPT_MULTICAST_QUERY_USE_IFADDR) ? inet_select_addr(br->dev, 0, RT_SCOPE_LINK) : 0;
    ip->daddr = cpu_to_be32(IGMP_ALL_HOSTS);
    u8* option = reinterpret_cast<u8*>(ip + 1);
    option[0] = 0x94;  // Router Alert
    option[1] = 4;
    option[2] = 0;
    option[3] = 0;
    // The header checksum covers the option too, so it is computed after the last header byte is
    // written.
    ip_send_check(reinterpret_cast<u8*>(ip));

    skb_set_transport_header(skb, int(skb->len));
    u8* igmp = skb_put(skb, igmp_len);
    memset(igmp, 0, igmp_len);
    igmp[0] = IGMP_MEMBERSHIP_QUERY;
    // The field counts tenths of a second: the default 10 second response time becomes 100, and
    // the 1 second last-member interval becomes 10.
    igmp[1] = u8(response / (HZ / 10));
    memcpy(igmp + 4, &group->dst.ip4, 4);
    if (v3) {
        igmp[8] = 0x02;  // QRV 2
        igmp[9] = u8(br->multicast_query_interval / HZ);
    }
    // The checksum is taken with its own field still zero from the memset and with every other
    // field final.
    put_unaligned_be16(csum_fold(csum_partial(igmp, igmp_len, 0)), igmp + 2);
    *type = IGMP_MEMBERSHIP_QUERY;
    return skb;
}

// The MLD counterpart of build_igmp_query. It can also fail for want of a source address, in which
// case no query is sent.
skbuff* build_mld_query(br_bridge* br, const br_group_addr* group, u8* type)
{
    static constexpr u8 dest[ETH_ADDR_LEN] = {0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
    const bool v2 = br->multicast_mld_version == 2;
    const unsigned mld_len = v2 ? MLD_V2_QUERY_LEN : MLD_V1_LEN;
    in6_addr any;
    memset(&any, 0, sizeof(any));
    const bool general = !memcmp(group->dst.ip6, &any, 16);
    const unsigned long response =
        general ? br->multicast_query_response_interval : br->multicast_last_member_interval;
    // The extra 8 bytes are the hop-by-hop header that carries the Router Alert option.
    skbuff* skb = query_frame(br, dest, ETH_TYPE_IPV6, IPV6_HDR_LEN + 8 + mld_len);
    if (!skb)
        return nullptr;
    auto* ip6 = reinterpret_cast<ipv6_hdr*>(skb_put(skb, IPV6_HDR_LEN));
    ip6->ver_tc_flow = cpu_to_be32(0x60000000);
    // The IPv6 payload length leaves out the fixed header but counts the hop-by-hop header.
    ip6->payload_len = cpu_to_be16(u16(8 + mld_len));
    ip6->nexthdr = 0;  // hop-by-hop
    ip6->hop_limit = 1;
    ip6->daddr = in6addr_linklocal_allnodes;
    // The source is chosen for a given destination, so `daddr` has to be filled in before this
    // call. If the bridge has no usable address, the frame is dropped and the option records it
    // until a later query succeeds.
    if (ipv6_dev_get_saddr(netdev_namespace(br->dev), br->dev, &ip6->daddr, 0, &ip6->saddr)) {
        kfree_skb(skb);
        br_option_set(br, BROPT_HAS_IPV6_ADDR, false);
        return nullptr;
    }
    br_option_set(br, BROPT_HAS_IPV6_ADDR, true);
    u8* hop = skb_put(skb, 8);
    hop[0] = 58;  // ICMPv6
    // The length counts 8-byte units beyond the first, so 0 means 8 bytes in all: two of header,
    // four of Router Alert and two of padding.
    hop[1] = 0;
    hop[2] = IPV6_TLV_ROUTER_ALERT;
    hop[3] = 2;
    hop[4] = 0;
    hop[5] = 0;
    hop[6] = IPV6_TLV_PAD1;
    hop[7] = IPV6_TLV_PAD1;

    skb_set_transport_header(skb, int(skb->len));
    u8* mld = skb_put(skb, mld_len);
    memset(mld, 0, mld_len);
    mld[0] = ICMPV6_MGM_QUERY;
    // MLD counts in milliseconds: 10 seconds is written as 10000, and the 1 second last-member
    // interval as 1000.
    put_unaligned_be16(u16(jiffies_to_msecs(response)), mld + 4);
    memcpy(mld + 8, group->dst.ip6, 16);
    if (v2) {
        mld[24] = 0x02;  // QRV 2
        mld[25] = u8(br->multicast_query_interval / HZ);
    }
    // The ICMPv6 checksum also covers both addresses, the length and the protocol number, so it
    // can be computed only once the source address is known.
    u16 sum = csum_ipv6_magic(&ip6->saddr, &ip6->daddr, mld_len, 58, csum_partial(mld, mld_len, 0));
    put_unaligned_be16(sum, mld + 2);
    *type = ICMPV6_MGM_QUERY;
    return skb;
}

// ---- querier election ----

bool querier_selected(br_bridge* br, bridge_port* port, const br_group_addr* saddr)
{
    // Decides whether the sender of a general query becomes the recorded querier. Each protocol
    // has its own election. The caller holds the multicast lock.
    const bool ip4 = saddr->proto == ETH_TYPE_IPV4;
    br_mc_own_query* own = ip4 ? &br->ip4_own_query : &br->ip6_own_query;
    br_mc_other_query* other = ip4 ? &br->ip4_other_query : &br->ip6_other_query;
    br_mc_querier* querier = ip4 ? &br->ip4_querier : &br->ip6_querier;
    // With neither the bridge's own timer nor another querier's running, nobody holds the role and
    // any sender gets it.
    bool take = !timer_pending(&own->timer) && !timer_pending(&other->timer);
    // The lower address wins, compared as numbers in host order. With .10 of a subnet recorded, a
    // query from .5 is taken and one from .20 refused. Equality counts, so the present querier can
    // renew itself.
    if (!take && ip4)
        take = !querier->addr.dst.ip4 || be32_to_cpu(saddr->dst.ip4) <= be32_to_cpu(querier->addr.dst.ip4);
    // No address recorded yet (::) counts as no querier, as 0.0.0.0 does for IPv4: a bridge
    // that queries without an IPv6 address of its own would otherwise refuse every querier.
    if (!take && !ip4) {
        static constexpr u8 none[16] = {};
        // IPv6 addresses are stored in network order, so memcmp already orders them by value.
        take = !memcmp(querier->addr.dst.ip6, none, 16) || memcmp(saddr->dst.ip6, querier->addr.dst.ip6, 16) <= 0;
    }
    if (!take)
        return false;
    querier->addr = *saddr;
    WRITE_ONCE(querier->port, port);
    return true;
}

// Handles a general query. A sender that loses the election changes nothing: no timer moves and
// its port is not marked as a router port.
void br_mcast_query_received(br_bridge* br, bridge_port* port, const br_group_addr* saddr, unsigned long max_delay)
{
    if (!querier_selected(br, port, saddr))
        return;
    br_mc_other_query* other = other_query_of(br, saddr->proto);
    // The delay is stamped only when another querier first appears. Its later queries extend the
    // timer but leave this moment as it was.
    if (!timer_pending(&other->timer))
        other->delay_time = jiffies + max_delay;
    mod_timer(&other->timer, jiffies + br->multicast_querier_interval);
    // Routers are expected where the querier is, so its port is marked for as long as the querier
    // timer runs.
    br_mcast_router_mark(br, port);
}

// A group-specific query: the bridge's and every port group's membership ends within D.
void group_query_received(br_bridge* br, const br_group_addr* key, unsigned long max_delay)
{
    br_mc_group* mp = br_mcast_group_find(br, key);
    if (!mp)
        return;
    // With a maximum delay of 1 second and a last-member count of 2, members have 2 seconds to
    // answer. Each report goes through br_mcast_join, which sets the full membership interval
    // again.
    const unsigned long until = jiffies + max_delay * br->multicast_last_member_count;
    if (mp->host_joined)
        timer_shorten_or_start(&mp->timer, until);
    for (br_port_group* p = mp->ports; p; p = p->next)
        timer_shorten_or_start(&p->timer, until);
}

// Also used for leaves. The caller holds the multicast lock, which keeps the answer valid while it
// acts on it.
bool query_ignored(br_bridge* br, bridge_port* port)
{
    return !netdev_started(br->dev) || (port && port->state == BR_STATE_DISABLED);
}

int ipv4_query(br_bridge* br, bridge_port* port, skbuff* skb, u16 vid)
{
    spin_lock_guard g(&br->multicast_lock);
    if (query_ignored(br, port))
        return 0;
    const ipv4_hdr* ip = ip_hdr(skb);
    // The message length without the IP header and its options; it tells the older queries from
    // version 3.
    const unsigned len = unsigned(be16_to_cpu(ip->tot_len)) - ip->ihl() * 4u;
    const u8* igmp = skb_transport_header(skb);
    u32 group;
    memcpy(&group, igmp + 4, 4);
    unsigned long max_delay;
    if (len == sizeof(igmp_message)) {
        // A zero code marks a version 1 query, which has no response time and asks about all
        // groups. It gets 10 seconds, and whatever its group field holds is dropped.
        max_delay = igmp[1] ? igmp[1] * (HZ / 10) : 10 * HZ;
        if (!igmp[1])
            group = 0;
    } else if (len >= IGMPV3_QUERY_LEN) {
        // A query that lists sources asks about those sources only. Memberships here are kept per
        // group, so shortening them on its account would end them wrongly.
        if (get_unaligned_be16(igmp + 10))
            return 0;
        // Codes below 128 are tenths of a second. Larger ones are a 4-bit mantissa and a 3-bit
        // exponent: 0x8a has mantissa 10 and exponent 0, so (10 + 16) << 3 = 208 tenths, or 20.8
        // seconds. Zero becomes one jiffy, so the deadline still lies ahead.
        const unsigned code = igmp[1];
        if (!code)
            max_delay = 1;
        else if (code < 128)
            max_delay = code * (HZ / 10);
        else
            max_delay = (((code & 0x0f) | 0x10) << (((code >> 4) & 7) + 3)) * (HZ / 10);
    } else {
        return 0;
    }
    if (!group) {
        // The querier record belongs to the whole bridge and not to one VLAN, hence VLAN 0 here
        // and the real one for group keys.
        br_group_addr saddr = group4(ip->saddr, 0);
        br_mcast_query_received(br, port, &saddr, max_delay);
        return 0;
    }
    br_group_addr key = group4(group, vid);
    group_query_received(br, &key, max_delay);
    return 0;
}

int ipv6_query(br_bridge* br, bridge_port* port, skbuff* skb, u16 vid)
{
    spin_lock_guard g(&br->multicast_lock);
    if (query_ignored(br, port))
        return 0;
    const unsigned toff = unsigned(skb_transport_offset(skb));
    // The length of the IPv6 header and its extension headers. Taking it away from the whole
    // packet leaves the length of the MLD message.
    const int chain = skb_transport_offset(skb) - skb_network_offset(skb);
    const int len = int(IPV6_HDR_LEN) + int(be16_to_cpu(ipv6_hdr_of(skb)->payload_len)) - chain;
    unsigned long max_delay;
    if (len == int(MLD_V1_LEN)) {
        // The field is in milliseconds. An MLDv1 query with a zero delay is ignored, whereas a
        // version 2 query with one is handled with a delay of one jiffy.
        max_delay = __msecs_to_jiffies(get_unaligned_be16(skb_transport_header(skb) + 4));
        if (!max_delay)
            return 0;
    } else {
        // The pull can move the buffer, so the message pointer is fetched only after it, and again
        // below for the part that both versions share.
        if (!pskb_may_pull(skb, toff + MLD_V2_QUERY_LEN))
            return -EINVAL;
        const u8* mld = skb_transport_header(skb);
        if (get_unaligned_be16(mld + 26))
            return 0;
        const unsigned code = get_unaligned_be16(mld + 4);
        // Codes from 0x8000 up are a 12-bit mantissa and a 3-bit exponent: 0x8400 gives (0x400 +
        // 0x1000) << 3 = 40960 milliseconds.
        const unsigned ms = code < 0x8000 ? code : ((code & 0x0fff) | 0x1000) << (((code >> 12) & 7) + 3);
        max_delay = __msecs_to_jiffies(ms);
        if (!max_delay)
            max_delay = 1;
    }
    const u8* mld = skb_transport_header(skb);
    in6_addr group;
    memcpy(&group, mld + 8, 16);
    if (ipv6_addr_any(&group)) {
        br_group_addr saddr = group6(&ipv6_hdr_of(skb)->saddr, 0);
        br_mcast_query_received(br, port, &saddr, max_delay);
        return 0;
    }
    br_group_addr key = group6(&group, vid);
    group_query_received(br, &key, max_delay);
    return 0;
}

// ---- leaves ----

void br_mcast_leave(br_bridge* br, bridge_port* port, const br_group_addr* group, const u8* src)
{
    // Takes the multicast lock itself, so callers must not hold it. It ends a membership at once
    // on fast-leave ports, and otherwise shortens it so that remaining members can still answer a
    // query.
    br_mc_other_query* other = other_query_of(br, group->proto);
    const bool ip4 = group->proto == ETH_TYPE_IPV4;
    br_mc_own_query* own = port ? (ip4 ? &port->ip4_own_query : &port->ip6_own_query)
                                : (ip4 ? &br->ip4_own_query : &br->ip6_own_query);
    spin_lock_guard g(&br->multicast_lock);
    if (query_ignored(br, port))
        return;
    br_mc_group* mp = br_mcast_group_find(br, group);
    if (!mp)
        return;
    if (port && (port->flags & BR_MULTICAST_FAST_LEAVE)) {
        for (br_port_group** pp = &mp->ports; *pp;) {
            // `pp` moves on only past port groups that are kept. Unlinking stores the successor in
            // `*pp`, so the loop goes on from the same slot.
            br_port_group* p = *pp;
            if (!br_mcast_port_group_matches(p, port, src)) {
                pp = &p->next;
                continue;
            }
            // Permanent port groups were configured and are not removed by a host's leave.
            if (p->flags & BR_MC_PG_PERMANENT)
                break;
            br_mcast_port_group_unlink(br, mp, pp, u8(p->flags | BR_MC_PG_FAST_LEAVE), br_mc_notify::yes);
        }
        // Fast leave assumes no other member behind the port, so no query is sent and no timer is
        // shortened.
        return;
    }
    // While another querier is active, it asks whether members remain. Its group-specific query
    // arrives through group_query_received, which does the shortening.
    if (timer_pending(&other->timer))
        return;
    // The default of two last-member intervals of 1 second gives the remaining members 2 seconds
    // to report.
    const unsigned long until = jiffies + br->multicast_last_member_count * br->multicast_last_member_interval;
    if (br_opt_get(br, BROPT_MULTICAST_QUERIER)) {
        // Asks about this one group only. A member that answers gets its full interval back
        // through br_mcast_join; silence lets the shortened timer run out.
        br_mcast_query_build_send(br, port, &mp->addr);
        // Moves the sender's next general query to the end of the same window, where
        // own_query_expired sends it.
        mod_timer(&own->timer, until);
        for (br_port_group* p = mp->ports; p; p = p->next) {
            if (!br_mcast_port_group_matches(p, port, src))
                continue;
            if (!hlist_unlinked(&p->mglist))
                timer_shorten_or_start(&p->timer, until);
            break;
        }
    }
    // The bridge's own membership runs on the entry's timer and has no port group, so it is
    // handled apart from the ports.
    if (!port) {
        if (mp->host_joined)
            timer_shorten_or_start(&mp->timer, until);
        return;
    }
    for (br_port_group* p = mp->ports; p; p = p->next) {
        if (p->port != port)
            continue;
        if (!hlist_unlinked(&p->mglist))
            timer_shorten_or_start(&p->timer, until);
        break;
    }
}

// ---- reports ----

// Version 3 records: an 8-byte header, 4 bytes per source and the auxiliary data (its length
// in 32-bit words in the header's second byte, skipped), inside the IP payload and the frame.
// Include-mode or change-to-include records without sources are leaves.
int igmpv3_report_input(br_bridge* br, bridge_port* port, skbuff* skb, u16 vid)
{
    const unsigned toff = unsigned(skb_transport_offset(skb));
    // The end comes from the IP total length and not from the buffer, so Ethernet padding is not
    // read as records.
    const unsigned end = unsigned(skb_network_offset(skb)) + be16_to_cpu(ip_hdr(skb)->tot_len);
    const unsigned count = get_unaligned_be16(skb_transport_header(skb) + 6);
    unsigned len = toff + unsigned(sizeof(igmpv3_report));
    for (unsigned i = 0; i < count; i++) {
        // `len` is the end of what has been checked so far. It first grows by the record's header
        // alone, because that header tells how long the rest is.
        len += 8;
        if (len > end || !pskb_may_pull(skb, len))
            return -EINVAL;
        // Fetched after the pull, which may have moved the data. The next pull may move it again,
        // so everything needed from the record is copied out before then.
        const u8* rec = skb->data + len - 8;
        const u8 type = rec[0];
        const unsigned sources = get_unaligned_be16(rec + 2);
        u32 group;
        memcpy(&group, rec + 4, 4);
        // A record with two sources and no auxiliary data takes 8 + 8 = 16 bytes. One record adds
        // at most 263160 bytes, and `len` is held against `end` each time, so the sum cannot wrap.
        len += 4 * sources + 4 * rec[1];  // the sources, then the auxiliary words
        if (len > end || !pskb_may_pull(skb, len))
            return -EINVAL;
        // A record of an unknown type is stepped over and the rest of the report still counts. Its
        // length has been added already, so the next record is found.
        if (type < IGMPV3_MODE_IS_INCLUDE || type > IGMPV3_BLOCK_OLD_SOURCES)
            continue;
        br_group_addr key = group4(group, vid);
        if ((type == IGMPV3_MODE_IS_INCLUDE || type == IGMPV3_CHANGE_TO_INCLUDE) && !sources) {
            // The join and leave calls take the lock record by record, so a long report does not
            // hold it throughout.
            br_mcast_leave(br, port, &key, frame_source(skb));
            continue;
        }
        if (ipv4_is_local_group(group))
            continue;
        // An error, such as a full group table, drops the remaining records. Those handled before
        // it keep their effect.
        if (int err = br_mcast_join(br, port, &key, frame_source(skb)))
            return err;
    }
    return 0;
}

int mld2_report_input(br_bridge* br, bridge_port* port, skbuff* skb, u16 vid)
{
    const unsigned toff = unsigned(skb_transport_offset(skb));
    if (!pskb_may_pull(skb, toff + MLD2_REPORT_HDR_LEN))
        return -EINVAL;
    const unsigned count = get_unaligned_be16(skb_transport_header(skb) + 6);
    unsigned len = toff + MLD2_REPORT_HDR_LEN;
    for (unsigned i = 0; i < count; i++) {
        // The first 4 bytes hold the type, the auxiliary length and the source count, which is
        // enough to work out the record's full length before pulling it.
        if (!pskb_may_pull(skb, len + 4))
            return -EINVAL;
        const unsigned sources = get_unaligned_be16(skb->data + len + 2);
        // A record with two sources and no auxiliary data takes 20 + 32 = 52 bytes. Auxiliary data
        // is counted in 4-byte words.
        const unsigned rec_len = MLD2_RECORD_LEN + 16 * sources + 4 * skb->data[len + 1];
        if (!pskb_may_pull(skb, len + rec_len))
            return -EINVAL;
        const u8* rec = skb->data + len;
        const u8 type = rec[0];
        br_group_addr key = group6(rec + 4, vid);
        // Moved on before any `continue`, so that skipped records do not stall the walk. The key
        // was copied out above and does not depend on `len`.
        len += rec_len;
        if (type < IGMPV3_MODE_IS_INCLUDE || type > IGMPV3_BLOCK_OLD_SOURCES)
            continue;
        if ((type == IGMPV3_MODE_IS_INCLUDE || type == IGMPV3_CHANGE_TO_INCLUDE) && !sources) {
            br_mcast_leave(br, port, &key, frame_source(skb));
            continue;
        }
        // All hosts listen to the all-nodes group, so learning it would say nothing about members.
        if (ipv6_addr_is_ll_all_nodes(reinterpret_cast<const in6_addr*>(key.dst.ip6)))
            continue;
        if (int err = br_mcast_join(br, port, &key, frame_source(skb)))
            return err;
    }
    return 0;
}

// ---- the input ----

void mark_router_locked(br_bridge* br, bridge_port* port)
{
    // For the input path, which holds no lock at this point; br_mcast_router_mark expects it held.
    spin_lock_guard g(&br->multicast_lock);
    br_mcast_router_mark(br, port);
}

// A frame that is not IGMP: PIM hellos and router advertisements name router ports; groups
// beyond the local block go only where routers are unless a group entry says otherwise.
void ipv4_other(br_bridge* br, bridge_port* port, skbuff* skb)
{
    const ipv4_hdr* ip = ip_hdr(skb);
    if (!ipv4_is_local_group(ip->daddr)) {
        BR_INPUT_SKB_CB(skb)->flags |= BR_CB_ROUTERS_ONLY;
        return;
    }
    // The header fields are copied out before the pulls below, since a pull can move the buffer
    // and leave `ip` dangling.
    const u32 daddr = be32_to_cpu(ip->daddr);
    const u8 protocol = ip->protocol;
    // The payload offset is worked out from the header length, so IP options are skipped
    // correctly.
    const unsigned toff = unsigned(skb_network_offset(skb)) + ip->ihl() * 4u;
    if (daddr == PIM_ROUTERS && protocol == IPPROTO_PIM_NUMBER) {
        // The pull comes first, so that the byte tested lies in the linear part of the buffer.
        // Comparing the whole byte checks the PIM version and the message type at once.
        if (pskb_may_pull(skb, toff + 4) && skb->data[toff] == PIM_HELLO_V2)
            mark_router_locked(br, port);
    } else if (daddr == IGMP_ALL_SNOOPERS && protocol == IPPROTO_IGMP) {
        if (pskb_may_pull(skb, toff + 1) && skb->data[toff] == IGMP_MRDISC_ADV)
            mark_router_locked(br, port);
    }
}

// The message types of one protocol and its handlers of records and queries.
struct snoop_messages {
    // Two slots because IGMP has a version 1 and a version 2 report of the same form.
    u8 report_a, report_b;  // the single-group reports
    u8 records;             // the report of group records
    u8 query, leave;
    // Both handlers take the multicast lock inside, so dispatch must be called without it. They
    // return 0 or a negative error.
    int (*records_input)(br_bridge* br, bridge_port* port, skbuff* skb, u16 vid);
    int (*query_input)(br_bridge* br, bridge_port* port, skbuff* skb, u16 vid);
};

const snoop_messages ipv4_messages = {IGMPV1_MEMBERSHIP_REPORT, IGMPV2_MEMBERSHIP_REPORT, IGMPV3_MEMBERSHIP_REPORT,
                                      IGMP_MEMBERSHIP_QUERY,    IGMP_LEAVE_GROUP,         igmpv3_report_input,
                                      ipv4_query};
// MLD has a single report of this kind, so it fills both report slots. The value order must follow
// the struct.
const snoop_messages mld_messages = {ICMPV6_MGM_REPORT, ICMPV6_MGM_REPORT,    ICMPV6_MLD2_REPORT, ICMPV6_MGM_QUERY,
                                     ICMPV6_MGM_REDUCTION, mld2_report_input, ipv6_query};

// A valid message: its type noted for the forwarding path, then learned from and counted.
// `key` is the message's group; `unlearned` groups (the local block, all nodes) are not
// joined or left.
int dispatch(br_bridge* br, bridge_port* port, skbuff* skb, u16 vid, u8 type, const br_group_addr* key,
             bool unlearned, const snoop_messages& m)
{
    // br_mcast_fwd_lookup returns null once this is set, so a report is not steered by the entry
    // of the group it names.
    BR_INPUT_SKB_CB(skb)->igmp = type;
    int err = 0;
    if (type == m.report_a || type == m.report_b) {
        // Such reports go on to routers only. A host that hears another's report for its group may
        // hold back its own, and the bridge would then not learn of it.
        BR_INPUT_SKB_CB(skb)->flags |= BR_CB_ROUTERS_ONLY;
        if (!unlearned)
            err = br_mcast_join(br, port, key, frame_source(skb));
    } else if (type == m.records) {
        err = m.records_input(br, port, skb, vid);
    } else if (type == m.query) {
        err = m.query_input(br, port, skb, vid);
    } else if (type == m.leave && !unlearned) {
        br_mcast_leave(br, port, key, frame_source(skb));
    }
    // Counted even when a handler failed, since the message itself was valid. The count reads the
    // headers afresh, so pulls made by the handlers do no harm.
    br_mcast_count(br, port, skb, type, BR_MCAST_DIR_RX);
    return err;
}

int ipv4_input(br_bridge* br, bridge_port* port, skbuff* skb, u16 vid)
{
    int err = ip_mc_check_igmp(skb);
    // This value means a sound frame that carries no IGMP. Other errors mean a malformed one,
    // which is counted and reported to the caller.
    if (err == -ENOMSG) {
        ipv4_other(br, port, skb);
        return 0;
    }
    if (err) {
        br_mcast_count_error(br, port, ETH_TYPE_IPV4);
        return err;
    }
    const u8 type = skb_transport_header(skb)[0];
    u32 group;
    memcpy(&group, skb_transport_header(skb) + 4, 4);
    // Bytes 4 to 7 are a group address only in single-group messages. In a version 3 report they
    // hold something else, but dispatch passes the key to joins and leaves of the single-group
    // types only.
    br_group_addr key = group4(group, vid);
    return dispatch(br, port, skb, vid, type, &key, ipv4_is_local_group(group), ipv4_messages);
}

int ipv6_input(br_bridge* br, bridge_port* port, skbuff* skb, u16 vid)
{
    int err = ipv6_mc_check_mld(skb);
    // Both values mean there is no MLD message to learn from. The transport header is looked at
    // only for -ENODATA, where the frame holds some other ICMPv6 message.
    if (err == -ENOMSG || err == -ENODATA) {
        const ipv6_hdr* ip6 = ipv6_hdr_of(skb);
        if (!ipv6_addr_is_ll_all_nodes(&ip6->daddr))
            BR_INPUT_SKB_CB(skb)->flags |= BR_CB_ROUTERS_ONLY;
        // A multicast router advertisement sent to all snoopers names its port as a router port,
        // like the IPv4 one in ipv4_other.
        if (err == -ENODATA && ipv6_addr_equal(&ip6->daddr, &all_snoopers6) &&
            skb_transport_header(skb)[0] == ICMPV6_MRDISC_ADV)
            mark_router_locked(br, port);
        return 0;
    }
    if (err) {
        br_mcast_count_error(br, port, ETH_TYPE_IPV6);
        return err;
    }
    const u8 type = skb_transport_header(skb)[0];
    // In MLD the group follows 8 bytes of header. Here too, record reports and queries do not use
    // this key.
    br_group_addr key = group6(skb_transport_header(skb) + 8, vid);
    const bool all_nodes = ipv6_addr_is_ll_all_nodes(reinterpret_cast<const in6_addr*>(key.dst.ip6));
    return dispatch(br, port, skb, vid, type, &key, all_nodes, mld_messages);
}

}  // namespace

void br_mcast_query_timers_init(br_bridge* br)
{
    // Each timer gets its own handler, because the handler finds the bridge from the timer's
    // position inside it.
    timer_setup(&br->ip4_other_query.timer, ip4_other_query_expired, 0);
    timer_setup(&br->ip6_other_query.timer, ip6_other_query_expired, 0);
    timer_setup(&br->ip4_own_query.timer, bridge_ip4_own_query_expired, 0);
    timer_setup(&br->ip6_own_query.timer, bridge_ip6_own_query_expired, 0);
}

void br_mcast_port_query_timers_init(bridge_port* port)
{
    timer_setup(&port->ip4_own_query.timer, port_ip4_own_query_expired, 0);
    timer_setup(&port->ip6_own_query.timer, port_ip6_own_query_expired, 0);
}

int br_mcast_input(br_bridge* br, bridge_port* port, skbuff* skb, u16 vid)
{
    br_skb_cb* cb = BR_INPUT_SKB_CB(skb);
    // Cleared even when snooping is off: the forwarding path reads both fields, and values left
    // from earlier use of the buffer would steer the frame wrongly.
    cb->igmp = 0;
    cb->flags &= u8(~BR_CB_ROUTERS_ONLY);
    if (!br_opt_get(br, BROPT_MULTICAST_SNOOPING))
        return 0;
    // The bridge's callers hand frames over with their data at the network header.
    skb_reset_network_header(skb);
    if (skb->hdr.proto == cpu_to_be16(ETH_TYPE_IPV4))
        return ipv4_input(br, port, skb, vid);
    if (skb->hdr.proto == cpu_to_be16(ETH_TYPE_IPV6))
        return ipv6_input(br, port, skb, vid);
    return 0;
}

// Sends one query, out of a port or, with a null port, into the bridge's own receive path. A zero
// group makes it a general query. A frame that cannot be built is dropped silently, and the
// caller's timers carry on.
void br_mcast_query_build_send(br_bridge* br, bridge_port* port, const br_group_addr* group)
{
    u8 type = 0;
    skbuff* skb = group->proto == ETH_TYPE_IPV4 ? build_igmp_query(br, group, &type) : build_mld_query(br, group, &type);
    if (!skb)
        return;
    // Both ways on take the frame at its network header.
    skb_pull(skb, ETH_HEADER_LEN);
    if (port) {
        skb->dev = port->dev;
        // Counted before the frame is handed over, since it may be gone afterwards.
        br_mcast_count(br, port, skb, type, BR_MCAST_DIR_TX);
        net_namespace* net = netdev_namespace(port->dev);
        // A result of 1 means the hooks let the frame pass and leave sending it to the caller.
        // With any other result the frame is no longer ours to touch.
        if (nf_hook(NFPROTO_BRIDGE, BR_NF_LOCAL_OUT, net, nullptr, skb, nullptr, skb->dev, br_dev_queue_push_xmit) == 1)
            br_dev_queue_push_xmit(net, nullptr, skb);
        return;
    }
    // The bridge's own address is recorded as the querier's, so that later queries are compared
    // with it in querier_selected.
    br_mc_querier* querier = group->proto == ETH_TYPE_IPV4 ? &br->ip4_querier : &br->ip6_querier;
    if (group->proto == ETH_TYPE_IPV4)
        querier->addr = group4(ip_hdr(skb)->saddr, 0);
    else
        querier->addr = group6(&ipv6_hdr_of(skb)->saddr, 0);
    // Counted as received, because the bridge takes this frame in as if it had arrived from
    // outside.
    br_mcast_count(br, nullptr, skb, type, BR_MCAST_DIR_RX);
    // netif_rx only queues the frame. That matters because callers hold the multicast lock, which
    // handling the frame on the spot could need again.
    skb->dev = br->dev;
    skb->hdr.pkttype = PKT_MULTICAST;
    (void)netif_rx(skb);
}

void br_mcast_query_send(br_bridge* br, bridge_port* port, br_mc_own_query* q)
{
    // The early returns do not re-arm the timer, so querying stops here until something starts it
    // again: opening the bridge, a port coming up, or br_mcast_querier_start.
    if (!netdev_started(br->dev) || !br_opt_get(br, BROPT_MULTICAST_SNOOPING) ||
        !br_opt_get(br, BROPT_MULTICAST_QUERIER))
        return;
    const u16 proto = is_ipv4_query(br, port, q) ? ETH_TYPE_IPV4 : ETH_TYPE_IPV6;
    // Only one querier should speak, so the bridge stays quiet while another is active.
    // other_query_expired starts it again.
    if (timer_pending(&other_query_of(br, proto)->timer))
        return;
    // A zero group address is what the builders take as a general query.
    br_group_addr general;
    memset(&general, 0, sizeof(general));
    general.proto = proto;
    br_mcast_query_build_send(br, port, &general);
    const unsigned long interval = q->startup_sent < br->multicast_startup_query_count
                                       ? br->multicast_startup_query_interval
                                       : br->multicast_query_interval;
    mod_timer(&q->timer, jiffies + interval);
}

// Restarts the startup run on the bridge and on each port that is neither disabled nor blocking,
// for one protocol. `q` must be one of the bridge's own two records, and the caller holds the
// multicast lock.
void br_mcast_querier_start(br_bridge* br, br_mc_own_query* q)
{
    const bool ip4 = q == &br->ip4_own_query;
    q->startup_sent = 0;
    if (br_opt_get(br, BROPT_MULTICAST_SNOOPING))
        mod_timer(&q->timer, jiffies);
    for (bridge_port* port : list_entries(&br->port_list, &bridge_port::list)) {
        if (port->state == BR_STATE_DISABLED || port->state == BR_STATE_BLOCKING)
            continue;
        br_mc_own_query* pq = ip4 ? &port->ip4_own_query : &port->ip6_own_query;
        pq->startup_sent = 0;
        // All timers fire at once. The handlers apply the remaining conditions, so a query goes
        // out only if snooping and the querier are on and no other querier is active.
        mod_timer(&pq->timer, jiffies);
    }
}

int br_mcast_querier_set(br_bridge* br, unsigned long val)
{
    const bool on = val != 0;
    spin_lock_bh_guard g(&br->multicast_lock);
    if (br_opt_get(br, BROPT_MULTICAST_QUERIER) == on)
        return 0;
    br_option_set(br, BROPT_MULTICAST_QUERIER, on);
    // Nothing has to be stopped when switching off: at its next expiry each timer reaches
    // br_mcast_query_send, which returns without arming it again.
    if (!on)
        return 0;
    const unsigned long delay = jiffies + br->multicast_query_response_interval;
    // The delay gives members one response time to report after the first query. If another
    // querier is active, its stamp stays.
    if (!timer_pending(&br->ip4_other_query.timer))
        br->ip4_other_query.delay_time = delay;
    br_mcast_querier_start(br, &br->ip4_own_query);
    if (!timer_pending(&br->ip6_other_query.timer))
        br->ip6_other_query.delay_time = delay;
    br_mcast_querier_start(br, &br->ip6_own_query);
    return 0;
}

void br_mcast_snoopers_join(br_bridge* br)
{
    // A device without IPv4 configuration has no in_device and skips this half; the IPv6 join is
    // tried regardless. The multicast lock must not be held here.
    if (in_device* in_dev = in_dev_of(br->dev))
        ipv4_mc_group_join(in_dev, cpu_to_be32(IGMP_ALL_SNOOPERS), MCAST_EXCLUDE, GFP_ATOMIC);
    (void)ipv6_dev_mc_inc(br->dev, &all_snoopers6);
}

void br_mcast_snoopers_leave(br_bridge* br)
{
    // Undoes one br_mcast_snoopers_join. Memberships are counted, so the two calls have to stay
    // paired.
    if (in_device* in_dev = in_dev_of(br->dev))
        __ip_mc_dec_group(in_dev, cpu_to_be32(IGMP_ALL_SNOOPERS), GFP_ATOMIC);
    (void)ipv6_dev_mc_dec(br->dev, &all_snoopers6);
}

}  // namespace varnu
