// IPv6 extension headers on receive and send: the hop-by-hop header during validation, the
// destination-options, routing and no-next-header receivers of inet6_protos, the option TLV
// walk with its per-type handlers and the standard treatment of unknown options, the headers
// a send pushes in front of its payload, and the option sets sockets keep.
//
// Context: receive handlers run in the receive softirq under the RCU read side; a handler
// that refuses a packet frees it (or hands it to the parameter-problem sender, which does)
// and returns false or -1, and its caller only counts. Offsets of options are counted from
// the network header, as the parameter-problem pointer is.
#include <net/icmpv6.h>
#include <net/ip6_output.h>
#include <net/if_inet6.h>
#include <net/ipv6.h>
#include <net/ipv6_exthdrs.h>
#include <net/ip6_route.h>
#include <net/dst.h>
#include <net/sock.h>
#include <net/seg6.h>
#include <uapi/varnu/in.h>
#include <varnu/checksum.h>
#include <varnu/netdev_path.h>
#include <uapi/varnu/icmpv6.h>
#include <varnu/errno.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

namespace varnu {

namespace {

net_namespace* packet_namespace(const skbuff* skb) { return netdev_namespace(skb->dev); }
inet6_dev* packet_idev(const skbuff* skb) { return in6_dev_of(skb->dev); }

inline int opt_len(const u8* h) { return (int(h[1]) + 1) << 3; }

// What the two high bits of an unknown option's type ask for. False: the packet is gone.
bool unknown_option(skbuff* skb, int optoff, bool forbid)
{
    if (forbid) {
        kfree_skb(skb);
        return false;
    }
    u8 type = skb_network_header(skb)[optoff];
    switch (type >> 6) {
    case 0:
        return true;
    case 3:
        // Not to a multicast group: a parameter problem would be multiplied by its members.
        if (ipv6_addr_is_multicast(&ipv6_hdr_of(skb)->daddr))
            break;
        [[fallthrough]];
    case 2:
        icmpv6_send_param_problem(skb, ICMP6_PARAMPROB_OPTION, u32(optoff));
        return false;
    default:
        break;
    }
    kfree_skb(skb);
    return false;
}

bool hbh_router_alert(skbuff* skb, int optoff)
{
    const u8* nh = skb_network_header(skb);
    if (nh[optoff + 1] != 2) {
        kfree_skb(skb);
        return false;
    }
    inet6_cb(skb)->rcv_flags |= IP6RCV_ROUTER_ALERT;
    memcpy(&inet6_cb(skb)->router_alert, nh + optoff + 2, 2);
    return true;
}

bool hbh_jumbo(skbuff* skb, int optoff)
{
    const u8* nh = skb_network_header(skb);
    net_namespace* n = packet_namespace(skb);
    inet6_dev* idev = packet_idev(skb);
    if (nh[optoff + 1] != 4 || (optoff & 3) != 2) {
        ip6_count(n, idev, IP_CNT_IN_HDR_ERRORS);
        kfree_skb(skb);
        return false;
    }
    u32 pkt_len = get_unaligned_be32(nh + optoff + 2);
    if (pkt_len <= IPV6_MAX_PAYLOAD) {
        ip6_count(n, idev, IP_CNT_IN_HDR_ERRORS);
        icmpv6_send_param_problem(skb, ICMP6_PARAMPROB_HEADER, u32(optoff + 2));
        return false;
    }
    if (ipv6_hdr_of(skb)->payload_len) {
        ip6_count(n, idev, IP_CNT_IN_HDR_ERRORS);
        icmpv6_send_param_problem(skb, ICMP6_PARAMPROB_HEADER, u32(optoff));
        return false;
    }
    if (pkt_len > skb->len - IPV6_HDR_LEN) {
        ip6_count(n, idev, IP_CNT_IN_TRUNCATED_PKTS);
        kfree_skb(skb);
        return false;
    }
    if (pskb_trim_rcsum_slow(skb, pkt_len + IPV6_HDR_LEN) != 0) {
        kfree_skb(skb);
        return false;
    }
    inet6_cb(skb)->rcv_flags |= IP6RCV_JUMBO;
    return true;
}

bool hbh_calipso(skbuff* skb, int optoff)
{
    const u8* nh = skb_network_header(skb);
    unsigned data_len = nh[optoff + 1];
    if (data_len < 8 || unsigned(nh[optoff + 6]) * 4 + 8 > data_len) {
        kfree_skb(skb);
        return false;
    }
    return true;
}

const tlvtype_proc hbh_handlers[] = {
    {IPV6_TLV_ROUTER_ALERT, hbh_router_alert},
    {IPV6_TLV_JUMBO, hbh_jumbo},
    {IPV6_TLV_CALIPSO, hbh_calipso},
    {-1, nullptr},
};

// No destination option is understood here: all but padding are unknown.
const tlvtype_proc dstopt_handlers[] = {
    {-1, nullptr},
};

}  // namespace

bool ipv6_opts_walk_tlvs(const tlvtype_proc* table, skbuff* skb, int max_count)
{
    bool forbid_unknown = max_count < 0;
    if (forbid_unknown)
        max_count = -max_count;
    const u8* nh = skb_network_header(skb);
    int off = int(skb_transport_header(skb) - nh);
    int len = opt_len(nh + off) - 2;
    if (skb_transport_offset(skb) + len + 2 > int(skb_headlen(skb)))
        goto bad;
    off += 2;
    {
        int padlen = 0;
        int tlv_count = 0;
        while (len > 0) {
            int type = nh[off];
            int optlen = 1;
            if (type == IPV6_TLV_PAD1) {
                // RFC 8200 allows at most seven bytes of padding in a row.
                if (++padlen > 7)
                    goto bad;
            } else {
                if (len < 2)
                    goto bad;
                optlen = nh[off + 1] + 2;
                if (optlen > len)
                    goto bad;
                if (type == IPV6_TLV_PADN) {
                    padlen += optlen;
                    if (padlen > 7)
                        goto bad;
                    for (int i = 2; i < optlen; i++)
                        if (nh[off + i])
                            goto bad;
                } else {
                    if (++tlv_count > max_count)
                        goto bad;
                    const tlvtype_proc* p = table;
                    while (p->type >= 0 && p->type != type)
                        p++;
                    if (p->type >= 0) {
                        if (!p->func(skb, off))
                            return false;
                    } else if (!unknown_option(skb, off, forbid_unknown)) {
                        return false;
                    }
                    // A handler may have moved the data (a jumbo trim): read it afresh.
                    nh = skb_network_header(skb);
                    padlen = 0;
                }
            }
            off += optlen;
            len -= optlen;
        }
        if (len == 0)
            return true;
    }
bad:
    kfree_skb(skb);
    return false;
}

int ipv6_hbh_parse(skbuff* skb)
{
    net_namespace* n = packet_namespace(skb);
    // The fixed header and the first 8 bytes of the options header, then all of it.
    if (!pskb_may_pull(skb, unsigned(skb_transport_offset(skb)) + 8)) {
        kfree_skb(skb);
        return -1;
    }
    int extlen = opt_len(skb_transport_header(skb));
    if (!pskb_may_pull(skb, unsigned(skb_transport_offset(skb) + extlen)) || extlen > n->ipv6.sysctl.max_hbh_length) {
        kfree_skb(skb);
        return -1;
    }
    inet6_cb(skb)->rcv_flags |= IP6RCV_HOP_BY_HOP;
    if (!ipv6_opts_walk_tlvs(hbh_handlers, skb, n->ipv6.sysctl.max_hbh_opts_number))
        return -1;
    // The jumbo handler may have moved the data.
    skb->hdr.trans_off = u16(skb->hdr.net_off + IPV6_HDR_LEN + extlen);
    inet6_cb(skb)->nexthdr_off = IPV6_HDR_LEN;
    return 1;
}

namespace {

// The first 8 bytes of the header at the transport header, then all of it, linear; else the
// packet is counted and freed.
bool pull_whole_header(skbuff* skb, net_namespace* n, inet6_dev* idev)
{
    if (pskb_may_pull(skb, unsigned(skb_transport_offset(skb)) + 8) &&
        pskb_may_pull(skb, unsigned(skb_transport_offset(skb) + opt_len(skb_transport_header(skb)))))
        return true;
    ip6_count(n, idev, IP_CNT_IN_HDR_ERRORS);
    kfree_skb(skb);
    return false;
}

}  // namespace

int ipv6_dstopts_rcv(skbuff* skb)
{
    net_namespace* n = packet_namespace(skb);
    inet6_dev* idev = packet_idev(skb);
    if (!pull_whole_header(skb, n, idev))
        return -1;
    int extlen = opt_len(skb_transport_header(skb));
    if (extlen > n->ipv6.sysctl.max_dst_opts_length) {
        kfree_skb(skb);
        return -1;
    }
    inet6_rcv_cb* cb = inet6_cb(skb);
    u16 off = u16(skb->hdr.trans_off - skb->hdr.net_off);
    cb->dstopts1_off = off;
    cb->last_opt_off = off;
    if (!ipv6_opts_walk_tlvs(dstopt_handlers, skb, n->ipv6.sysctl.max_dst_opts_number)) {
        ip6_count(n, idev, IP_CNT_IN_HDR_ERRORS);
        return -1;
    }
    skb->hdr.trans_off = u16(skb->hdr.trans_off + extlen);
    cb = inet6_cb(skb);
    cb->nexthdr_off = cb->dstopts1_off;
    return 1;
}

namespace {

// Marks the routing header as processed and moves on to the header after it.
int rthdr_skip(skbuff* skb)
{
    u16 off = u16(skb->hdr.trans_off - skb->hdr.net_off);
    inet6_rcv_cb* cb = inet6_cb(skb);
    cb->rthdr_off = off;
    cb->last_opt_off = off;
    cb->dstopts0_off = cb->dstopts1_off;
    cb->dstopts1_off = 0;
    cb->nexthdr_off = off;
    skb->hdr.trans_off = u16(skb->hdr.trans_off + opt_len(skb_transport_header(skb)));
    return 1;
}

// A Segment Routing header: the last segment delivers (or, with an inner IPv6 packet,
// decapsulates and receives that again); otherwise the next segment becomes the destination
// and the packet is routed again, repeating here while that segment is also ours.
int ipv6_srh_rcv(skbuff* skb, net_namespace* n, inet6_dev* idev)
{
    int accept_seg6 = n->ipv6.conf_all->seg6_enabled;
    if (idev && idev->conf.seg6_enabled < accept_seg6)
        accept_seg6 = idev->conf.seg6_enabled;
    if (accept_seg6 < 1 || !idev) {
        kfree_skb(skb);
        return -1;
    }
    for (;;) {
        auto* srh = reinterpret_cast<ipv6_sr_hdr*>(skb_transport_header(skb));
        int len = opt_len(skb_transport_header(skb));
        if (srh->segments_left == 0) {
            if (srh->nexthdr != IPPROTO_IPV6)
                return rthdr_skip(skb);
            // Everything up to the inner header goes; the inner packet is received anew.
            unsigned off = unsigned(skb_transport_offset(skb) + len);
            skb_pull_rcsum(skb, off);
            skb_reset_network_header(skb);
            skb_reset_transport_header(skb);
            skb->hdr.encapsulated = 0;
            skb_scrub_packet(skb, false);
            netif_rx(skb);
            return -1;
        }
        if (srh->segments_left >= srh->hdrlen / 2) {
            ip6_count(n, idev, IP_CNT_IN_HDR_ERRORS);
            icmpv6_send_param_problem(skb, ICMP6_PARAMPROB_HEADER,
                                      u32(skb->hdr.trans_off - skb->hdr.net_off + 3));
            return -1;
        }
        if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
            ip6_count(n, idev, IP_CNT_OUT_DISCARDS);
            kfree_skb(skb);
            return -1;
        }
        srh = reinterpret_cast<ipv6_sr_hdr*>(skb_transport_header(skb));
        ipv6_hdr* ip6 = ipv6_hdr_of(skb);
        // A complete checksum covers what lies from the data on: the header's first word,
        // and the destination only when the fixed header is still inside the data.
        bool fixed_in_data = skb_network_header(skb) >= skb->data;
        auto resum = [&](bool add) {
            if (skb->hdr.ip_summed != CSUM_COMPLETE)
                return;
            u32 sum = csum_partial(srh, 4, 0);
            if (fixed_in_data)
                sum = csum_add(sum, csum_partial(&ip6->daddr, 16, 0));
            skb->hdr.csum = add ? csum_add(skb->hdr.csum, sum) : csum_sub(skb->hdr.csum, sum);
        };
        resum(false);
        srh->segments_left--;
        ip6->daddr = srh->segments[srh->segments_left];
        resum(true);

        skb_dst_drop(skb);
        ip6_route_input_set_dst(skb);
        dst* d = skb_dst(skb);
        if (d->error || !(d->netdev->flags & IFACE_LOOPBACK)) {
            d->input_fn(skb);
            return -1;
        }
        if (ip6->hop_limit <= 1) {
            ip6_count(n, idev, IP_CNT_IN_HDR_ERRORS);
            icmp6_send(skb, ICMP6_MSG_TIME_EXCEED, 0, 0, nullptr, nullptr);
            kfree_skb(skb);
            return -1;
        }
        ip6->hop_limit--;
    }
}

}  // namespace

int ipv6_routing_hdr_rcv(skbuff* skb)
{
    net_namespace* n = packet_namespace(skb);
    inet6_dev* idev = packet_idev(skb);
    if (!pull_whole_header(skb, n, idev))
        return -1;
    if (ipv6_addr_is_multicast(&ipv6_hdr_of(skb)->daddr) || skb->hdr.pkttype != PKT_HOST) {
        ip6_count(n, idev, IP_CNT_IN_ADDR_ERRORS);
        kfree_skb(skb);
        return -1;
    }
    const auto* hdr = reinterpret_cast<const ipv6_rt_hdr*>(skb_transport_header(skb));
    if (hdr->type == IPV6_RT_TYPE_SEGMENT)
        return ipv6_srh_rcv(skb, n, idev);
    u16 off = u16(skb->hdr.trans_off - skb->hdr.net_off);
    if (hdr->segments_left == 0)
        return rthdr_skip(skb);
    // Type 0 is deprecated (RFC 5095) and type 2 only names this host's home address: a
    // header still to be processed is refused, pointing at its type.
    ip6_count(n, idev, IP_CNT_IN_HDR_ERRORS);
    icmpv6_send_param_problem(skb, ICMP6_PARAMPROB_HEADER, u32(off + 2));
    return -1;
}

int ipv6_nonxt_rcv(skbuff* skb)
{
    consume_skb(skb);
    return 0;
}

namespace {

const inet6_protocol rthdr_protocol = {
    .rcv_handler = ipv6_routing_hdr_rcv,
    .flags = INET6_PROTO_SKIP_POLICY,
};
const inet6_protocol destopt_protocol = {
    .rcv_handler = ipv6_dstopts_rcv,
    .flags = INET6_PROTO_SKIP_POLICY,
};
const inet6_protocol nodata_protocol = {
    .rcv_handler = ipv6_nonxt_rcv,
    .flags = INET6_PROTO_SKIP_POLICY,
};

}  // namespace

int ipv6_exthdrs_register()
{
    if (inet6_add_protocol(&rthdr_protocol, NEXTHDR_ROUTING) < 0)
        return -ENOBUFS;
    if (inet6_add_protocol(&destopt_protocol, NEXTHDR_DEST) < 0)
        goto fail_dest;
    if (inet6_add_protocol(&nodata_protocol, NEXTHDR_NONE) < 0)
        goto fail_none;
    return 0;
fail_none:
    inet6_del_protocol(&destopt_protocol, NEXTHDR_DEST);
fail_dest:
    inet6_del_protocol(&rthdr_protocol, NEXTHDR_ROUTING);
    return -ENOBUFS;
}

void ipv6_exthdrs_unregister()
{
    inet6_del_protocol(&nodata_protocol, NEXTHDR_NONE);
    inet6_del_protocol(&destopt_protocol, NEXTHDR_DEST);
    inet6_del_protocol(&rthdr_protocol, NEXTHDR_ROUTING);
}

// ---- output ----

void ipv6_push_opt_hdr(skbuff* skb, u8* proto, u8 type, const u8* hdr)
{
    int len = opt_len(hdr);
    u8* h = skb_push(skb, unsigned(len));
    memcpy(h, hdr, size_t(len));
    h[0] = *proto;
    *proto = type;
}

namespace {

// Types 0 to 2: the packet goes first to the header's first address; the final destination
// takes the last slot and the others move up by one.
void push_rthdr_addresses(skbuff* skb, u8* proto, const u8* opt, in6_addr** daddr)
{
    const auto* rt = reinterpret_cast<const ipv6_rt_hdr*>(opt);
    int hops = rt->hdrlen / 2;
    int len = opt_len(opt);
    u8* h = skb_push(skb, unsigned(len));
    memcpy(h, opt, 8);
    auto* addrs = reinterpret_cast<in6_addr*>(h + 8);
    const auto* from = reinterpret_cast<const in6_addr*>(opt + 8);
    if (hops > 1)
        memcpy(addrs, from + 1, size_t(hops - 1) * sizeof(in6_addr));
    if (hops > 0) {
        addrs[hops - 1] = **daddr;
        *daddr = const_cast<in6_addr*>(from);
    }
    h[0] = *proto;
    *proto = NEXTHDR_ROUTING;
}

// Segment Routing: segment 0 is the final destination, the list as given from segment 1 to
// the last, the TLVs after it as they stand; the packet goes first to the segment being
// visited, inside the pushed copy. The socket's header passed the header checks when it was
// set, so the list and its TLVs lie inside the header's length.
void push_segment_header(skbuff* skb, u8* proto, const u8* opt, in6_addr** daddr)
{
    const auto* from = reinterpret_cast<const ipv6_sr_hdr*>(opt);
    int len = opt_len(opt);
    u8* h = skb_push(skb, unsigned(len));
    auto* sr = reinterpret_cast<ipv6_sr_hdr*>(h);
    memcpy(h, opt, SEG6_HDR_FIXED_LEN);
    sr->segments[0] = **daddr;
    size_t list = (size_t(from->first_segment) + 1) * sizeof(in6_addr);
    if (from->first_segment)
        memcpy(&sr->segments[1], &from->segments[1], size_t(from->first_segment) * sizeof(in6_addr));
    memcpy(h + SEG6_HDR_FIXED_LEN + list, opt + SEG6_HDR_FIXED_LEN + list, size_t(len) - SEG6_HDR_FIXED_LEN - list);
    *daddr = &sr->segments[sr->segments_left];
    h[0] = *proto;
    *proto = NEXTHDR_ROUTING;
}

}  // namespace

void ipv6_push_unfrag_opts(skbuff* skb, const ipv6_ext_header_set* opt, u8* proto, in6_addr** daddr, in6_addr*)
{
    if (opt->srcrt) {
        const auto* rt = reinterpret_cast<const ipv6_rt_hdr*>(opt->srcrt);
        if (rt->type <= IPV6_RT_TYPE_2)
            push_rthdr_addresses(skb, proto, opt->srcrt, daddr);
        else if (rt->type == IPV6_RT_TYPE_SEGMENT)
            push_segment_header(skb, proto, opt->srcrt, daddr);
        if (opt->dst0opt)
            ipv6_push_opt_hdr(skb, proto, NEXTHDR_DEST, opt->dst0opt);
    }
    if (opt->hopopt)
        ipv6_push_opt_hdr(skb, proto, NEXTHDR_HOP, opt->hopopt);
}

void ipv6_push_frag_opts(skbuff* skb, const ipv6_ext_header_set* opt, u8* proto)
{
    if (opt->dst1opt)
        ipv6_push_opt_hdr(skb, proto, NEXTHDR_DEST, opt->dst1opt);
}

in6_addr* fl6_update_dst(ipv6_flow* fl, const ipv6_ext_header_set* opt, in6_addr* orig)
{
    if (!opt || !opt->srcrt)
        return nullptr;
    const auto* rt = reinterpret_cast<const ipv6_rt_hdr*>(opt->srcrt);
    const u8* first_hop;
    if (rt->type <= IPV6_RT_TYPE_2) {
        first_hop = opt->srcrt + 8;
    } else if (rt->type == IPV6_RT_TYPE_SEGMENT) {
        const auto* sr = reinterpret_cast<const ipv6_sr_hdr*>(opt->srcrt);
        first_hop = reinterpret_cast<const u8*>(&sr->segments[sr->segments_left]);
    } else {
        return nullptr;
    }
    memcpy(orig, fl->daddr, sizeof(*orig));
    memcpy(fl->daddr, first_hop, sizeof(fl->daddr));
    return orig;
}

// ---- option sets of sockets ----

namespace {

u8** set_slot(ipv6_ext_header_set* s, int which)
{
    switch (which) {
    case IPV6_HOPOPTS:
        return &s->hopopt;
    case IPV6_RTHDRDSTOPTS:
        return &s->dst0opt;
    case IPV6_RTHDR:
        return &s->srcrt;
    case IPV6_DSTOPTS:
        return &s->dst1opt;
    }
    return nullptr;
}

constexpr int SET_ORDER[4] = {IPV6_HOPOPTS, IPV6_RTHDRDSTOPTS, IPV6_RTHDR, IPV6_DSTOPTS};

}  // namespace

ipv6_ext_header_set* ipv6_dup_options(sock* sk, const ipv6_ext_header_set* opt)
{
    auto* copy = static_cast<ipv6_ext_header_set*>(sock_kmalloc(sk, opt->tot_len, GFP_ATOMIC));
    if (!copy)
        return nullptr;
    memcpy(copy, opt, size_t(opt->tot_len));
    atomic_set(&copy->refcnt, 1);
    long delta = reinterpret_cast<u8*>(copy) - reinterpret_cast<const u8*>(opt);
    for (int which : SET_ORDER) {
        u8** slot = set_slot(copy, which);
        if (*slot)
            *slot += delta;
    }
    return copy;
}

ipv6_ext_header_set* ipv6_rebuild_options(sock* sk, const ipv6_ext_header_set* opt, int newtype, const u8* newopt)
{
    const u8* parts[4];
    int tot_len = int(sizeof(ipv6_ext_header_set));
    bool any = false;
    for (int i = 0; i < 4; i++) {
        int which = SET_ORDER[i];
        const u8* h = which == newtype ? newopt : (opt ? *set_slot(const_cast<ipv6_ext_header_set*>(opt), which) : nullptr);
        parts[i] = h;
        if (h) {
            tot_len += opt_len(h);
            any = true;
        }
    }
    if (!any)
        return nullptr;
    auto* s = static_cast<ipv6_ext_header_set*>(sock_kmalloc(sk, tot_len, GFP_ATOMIC));
    if (!s)
        return static_cast<ipv6_ext_header_set*>(ERR_PTR(-ENOBUFS));
    memset(s, 0, size_t(tot_len));
    atomic_set(&s->refcnt, 1);
    s->tot_len = tot_len;
    u8* p = reinterpret_cast<u8*>(s + 1);
    for (int i = 0; i < 4; i++) {
        if (!parts[i])
            continue;
        int len = opt_len(parts[i]);
        memcpy(p, parts[i], size_t(len));
        *set_slot(s, SET_ORDER[i]) = p;
        if (SET_ORDER[i] == IPV6_DSTOPTS)
            s->opt_flen += len;
        else
            s->opt_nflen += len;
        p += len;
    }
    return s;
}

ipv6_ext_header_set* ipv6_fixup_options(ipv6_ext_header_set* space, ipv6_ext_header_set* opt)
{
    // A destination header meant for the routing header's hops is useless without one.
    if (!opt || opt->srcrt || !opt->dst0opt)
        return opt;
    *space = *opt;
    space->opt_nflen -= opt_len(opt->dst0opt);
    space->dst0opt = nullptr;
    return space;
}

}  // namespace varnu
