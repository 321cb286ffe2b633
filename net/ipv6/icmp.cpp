// ICMPv6: receive and dispatch by type, errors about received packets (icmp6_send) with the
// rules on when one must not be sent and the two rate limits, the echo responder, errors
// handed to the quoted protocol, the per-namespace control socket and start-up.
//
// Both senders disable bottom halves from the first rate-limit check to the end: that keeps
// the namespace's single control socket to one user at a time on this one processor. A
// message is corked on that socket: the quote is copied and summed in one pass into buffers
// the output path cuts for the route chosen, then the header and checksum go in front and the
// packet is pushed. Sending never reports an error to the caller: a refused or failed message
// is simply not sent.
#include <net/icmpv6.h>

#include <net/addrconf.h>
#include <net/dst.h>
#include <net/icmp.h>
#include <net/if_inet6.h>
#include <net/inet_sock.h>
#include <net/inetpeer.h>
#include <net/ip6_output.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/ipv6_sock.h>
#include <net/rawv6.h>
#include <net/ipv6_exthdrs.h>
#include <net/mld.h>
#include <net/ndisc.h>
#include <net/ping.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/sock.h>
#include <net/xfrm_io.h>
#include <uapi/varnu/icmpv6.h>
#include <uapi/varnu/in6.h>
#include <uapi/varnu/ipv6_route.h>
#include <varnu/bottom_half.h>
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/netdevice.h>
#include <varnu/netfilter.h>
#include <varnu/user_namespace.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/socket.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>

#include "icmp_internal.h"

namespace varnu {

namespace {

inline bool icmpv6_is_error(u8 type)
{
    return !(type & ICMP6_MSG_INFOMSG_MASK);
}

// The device a received packet counts on: for the loopback device and L3 masters, the
// device of the route's IPv6 state.
inet6_dev* counting_idev(skbuff* skb)
{
    net_device* dev = skb->dev;
    if ((dev->ifindex == 1 || (dev->private_flags & DEV_PRIV_L3_MASTER)) && skb_dst(skb)) {
        ipv6_route* rt = ipv6_route_of(skb_dst(skb));
        if (rt->rt6i_idev)
            return rt->rt6i_idev;
    }
    return in6_dev_of(dev);
}

// The outgoing interface for a reply to a link-scoped source.
int reply_oif(const skbuff* skb)
{
    net_device* dev = skb->dev;
    if ((dev->ifindex == 1 || (dev->private_flags & DEV_PRIV_L3_MASTER)) && skb_dst(skb)) {
        ipv6_route* rt = ipv6_route_of(skb_dst(skb));
        if (rt->rt6i_idev && rt->rt6i_idev->net_dev)
            return rt->rt6i_idev->net_dev->ifindex;
    }
    return dev->ifindex;
}

// A flow without an outgoing interface takes the control socket's for its kind of destination.
void default_oif(const sock* sk, ipv6_flow* fl)
{
    if (fl->oif)
        return;
    const ipv6_sock_info* np = ipv6_sock_of(sk);
    fl->oif = ipv6_addr_is_multicast(reinterpret_cast<const in6_addr*>(fl->daddr)) ? np->multicast_out_ifindex
                                                                                 : np->unicast_out_ifindex;
}

bool route_is_anycast_for(const ipv6_route* rt, const in6_addr* daddr)
{
    if (rt->rt6i_flags & RTF_ANYCAST)
        return true;
    return rt->rt6i_dst.plen <= 126 && !(rt->rt6i_flags & (RTF_GATEWAY | RTF_NONEXTHOP)) &&
           memcmp(rt->rt6i_dst.addr.s6_addr, daddr->s6_addr, 16) == 0;
}

}  // namespace

// ---- the checks icmp6_send makes before it builds anything ----

icmp6_send_verdict icmp6_send_check(const skbuff* skb, const ipv6_hdr* hdr, u8 type, u8 code, u32 info,
                                    bool dst_is_local)
{
    icmp6_send_verdict v{};
    v.use_dst_as_source = dst_is_local;
    // Errors about packets to a group, or not addressed to this host at the link, only for
    // path MTU discovery and for unknown options the sender asked to be told about.
    if (ipv6_addr_is_multicast(&hdr->daddr) || skb->hdr.pkttype != PKT_HOST) {
        bool allowed = type == ICMP6_MSG_PKT_TOOBIG;
        if (type == ICMP6_MSG_PARAMPROB && code == ICMP6_PARAMPROB_OPTION) {
            u8 opt;
            const int at = skb_network_offset(skb) + int(info);
            if (at < 0 || skb_copy_bits(skb, at, &opt, 1) < 0 || (opt & 0xc0) == 0x80)
                allowed = true;
        }
        if (!allowed)
            return v;
        v.use_dst_as_source = false;
    }
    const u32 saddr_type = __ipv6_addr_type(&hdr->saddr);
    if (saddr_type == IPV6_ADDR_ANY || (saddr_type & IPV6_ADDR_MULTICAST))
        return v;
    v.link_scoped = (saddr_type & IPV6_ADDR_LINKLOCAL) ||
                    ((saddr_type & IPV6_ADDR_MULTICAST) && (saddr_type & (IPV6_ADDR_LOOPBACK | IPV6_ADDR_LINKLOCAL)));

    // Never an error about an error.
    const int nh = skb_network_offset(skb);
    if (int(skb->len) < nh + IPV6_HDR_LEN)
        return v;
    u8 nexthdr = hdr->nexthdr;
    u16 frag_off = 0;
    int off = ipv6_skip_exthdr(skb, nh + IPV6_HDR_LEN, &nexthdr, &frag_off);
    if (off >= 0 && nexthdr == IPPROTO_ICMPV6) {
        u8 inner;
        if (skb_copy_bits(skb, off, &inner, 1) < 0) {
            if (!(frag_off & cpu_to_be16(0xfff8)))
                return v;
        } else if (icmpv6_is_error(inner)) {
            return v;
        }
    }
    v.send = true;
    return v;
}

int icmpv6_peer_timeout(int ratelimit, int prefix_len)
{
    if (prefix_len >= 0 && prefix_len < 128)
        ratelimit >>= (128 - prefix_len) >> 5;
    return ratelimit;
}

namespace {

bool icmpv6_peer_rate_allow(net_namespace* net, const sock* sk, u8 type, ipv6_flow* fl)
{
    if (!icmpv6_ratemask_test(net->ipv6.icmp.ratemask_ptr, type))
        return true;
    dst* d = ip6_route_output_flags(net, sk, fl, 0);
    bool ok;
    if (d->error) {
        ipv6_route* rt = ipv6_route_of(d);
        ip6_count(net, rt->rt6i_idev, IP_CNT_OUT_NO_ROUTES);
        ok = false;
    } else if (d->netdev && (d->netdev->flags & IFACE_LOOPBACK)) {
        ok = true;
    } else {
        ipv6_route* rt = ipv6_route_of(d);
        const int timeout = icmpv6_peer_timeout(net->ipv6.icmp.ratelimit, rt->rt6i_dst.plen);
        inet_peer* peer = nullptr;
        if (net->ipv6.peers) {
            inetpeer_addr a{};
            memcpy(a.addr.a6, fl->daddr, 16);
            a.family = AF_INET6;
            peer = inet_getpeer(net->ipv6.peers, &a, 1);
        }
        ok = inet_peer_xrlim_allow(peer, timeout);
        if (peer)
            inet_putpeer(peer);
    }
    dst_release(d);
    return ok;
}

// The route of an error: an error from the lookup as it is; an anycast destination is refused.
dst* icmpv6_error_route(net_namespace* net, const sock* sk, ipv6_flow* fl)
{
    dst* d = nullptr;
    int err = ip6_dst_lookup(net, sk, &d, fl);
    if (err)
        return static_cast<dst*>(ERR_PTR(err));
    in6_addr daddr;
    memcpy(&daddr, fl->daddr, 16);
    if (route_is_anycast_for(ipv6_route_of(d), &daddr)) {
        dst_release(d);
        return static_cast<dst*>(ERR_PTR(-EINVAL));
    }
    return d;
}

// The message through the control socket's cork: the quote copied and summed in one pass
// (`icmpv6_copy_quoted`), then the header with the checksum over everything
// (`icmpv6_finish_and_push`). `d` stays the caller's to release; the cork holds its own.
void icmpv6_send_quote(net_namespace* net, sock* sk, inet6_dev* idev, ipv6_flow* fl, const icmp6_header* head,
                       icmpv6_quote_source* quote, unsigned quote_len, dst* d, u32 mark, int tclass)
{
    ipv6_sock_info* np = ipv6_sock_of(sk);
    ipv6_tx_params params;
    ipv6_tx_params_init(&params, sk);
    params.mark = mark;
    params.traffic_class = s16(tclass);
    params.dont_frag = s8(np->no_local_frag);
    const bool mc = ipv6_addr_is_multicast(reinterpret_cast<const in6_addr*>(fl->daddr));
    int hlimit = mc ? np->multicast_hop_limit : np->unicast_hop_limit;
    if (hlimit < 0)
        hlimit = ip6_dst_hoplimit(d);
    params.hop_limit = s16(hlimit);
    fl->flowlabel = ip6_make_first_word(unsigned(tclass), fl->flowlabel) & cpu_to_be32(0x0fffffff);
    const int len = int(quote_len + sizeof(icmp6_header));
    int err = ip6_append_data(sk, icmpv6_copy_quoted, quote, len, int(sizeof(icmp6_header)), &params, fl, d,
                              MSG_DONTWAIT);
    if (err) {
        icmp6_count(net, idev, ICMP6_CNT_OUT_ERRORS);
        ip6_flush_pending_frames(sk);
        return;
    }
    (void)icmpv6_finish_and_push(sk, fl, head, unsigned(len));
}

}  // namespace

int icmpv6_copy_quoted(void* from, char* to, int offset, int len, int odd, skbuff* skb)
{
    auto* q = static_cast<icmpv6_quote_source*>(from);
    u32 sum = skb_copy_and_csum_bits(q->skb, q->offset + offset, reinterpret_cast<u8*>(to), len, 0);
    skb->hdr.csum = csum_block_add_copy(skb->hdr.csum, sum, size_t(odd));
    // An error travels with the connection-tracking state of the packet it is about.
    if (icmpv6_is_error(q->type))
        nf_ct_attach(skb, q->skb);
    return 0;
}

int icmpv6_finish_and_push(sock* sk, ipv6_flow* fl, const icmp6_header* head, unsigned len)
{
    const skb_list* queue = &sk->sk_write_queue;
    skbuff* first = skb_list_first(queue);
    if (!first)
        return 0;
    icmp6_header h = *head;
    h.checksum = 0;
    // Each queued buffer carries the sum of the quote bytes copied into it; the pieces are
    // cut at 8-byte boundaries, so their sums add without turning.
    u32 sum = csum_partial(&h, sizeof(h), 0);
    for (skbuff* skb = first; skb; skb = skb_list_next(skb, queue))
        sum = csum_add(sum, skb->hdr.csum);
    h.checksum = cpu_to_be16(csum_ipv6_magic(fl->saddr, fl->daddr, len, IPPROTO_ICMPV6, sum));
    memcpy(skb_transport_header(first), &h, sizeof(h));
    return ip6_push_pending_frames(sk, fl);
}

namespace {
}  // namespace

// ---- sending an error ----

void icmp6_send(skbuff* skb, u8 type, u8 code, u32 info, const in6_addr* force_saddr, const inet6_rcv_cb*)
{
    const u8* nh = skb_network_header(skb);
    if (nh < skb->head || nh + IPV6_HDR_LEN > skb->tail || !skb->dev)
        return;
    net_device* dev = skb->dev;
    net_namespace* net = netdev_namespace(dev);
    const auto* hdr = reinterpret_cast<const ipv6_hdr*>(nh);
    const u32 mark = net->ipv6.sysctl.fwmark_reflect ? skb->hdr.mark : 0;

    const bool local = ipv6_chk_addr(net, &hdr->daddr, dev, 0) ||
                       ipv6_chk_anycast_addr_src(net, dev, &hdr->daddr);
    icmp6_send_verdict v = icmp6_send_check(skb, hdr, type, code, info, local);
    if (!v.send)
        return;

    local_bh_disable();
    if (!(dev->flags & IFACE_LOOPBACK) && icmpv6_ratemask_test(net->ipv6.icmp.ratemask_ptr, type) &&
        !icmp_global_allow()) {
        local_bh_enable();
        return;
    }
    ipv6_flow fl{};
    fl.protocol = IPPROTO_ICMPV6;
    memcpy(fl.daddr, hdr->saddr.s6_addr, 16);
    if (force_saddr)
        memcpy(fl.saddr, force_saddr->s6_addr, 16);
    else if (v.use_dst_as_source)
        memcpy(fl.saddr, hdr->daddr.s6_addr, 16);
    icmpv6_flow_set_type(&fl, type, code);
    fl.mark = mark;
    fl.oif = v.link_scoped ? reply_oif(skb) : 0;

    sock* sk = net->ipv6.icmp_sk;
    if (!sk || !icmpv6_peer_rate_allow(net, sk, type, &fl)) {
        local_bh_enable();
        return;
    }
    icmp6_header head{};
    head.type = type;
    head.code = code;
    head.un.rest = cpu_to_be32(info);
    default_oif(sk, &fl);

    dst* d = icmpv6_error_route(net, sk, &fl);
    if (IS_ERR(d)) {
        local_bh_enable();
        return;
    }
    icmpv6_quote_source quote{skb, skb_network_offset(skb), type};
    unsigned quote_len = skb->len - unsigned(quote.offset);
    if (quote_len > ICMPV6_MAX_QUOTE)
        quote_len = ICMPV6_MAX_QUOTE;
    rcu_read_lock();
    icmpv6_send_quote(net, sk, in6_dev_of(dev), &fl, &head, &quote, quote_len, d, mark,
                      ipv6_sock_of(sk)->send_traffic_class);
    rcu_read_unlock();
    dst_release(d);
    local_bh_enable();
}

void icmpv6_send_param_problem(skbuff* skb, u8 code, u32 pointer)
{
    icmp6_send(skb, ICMP6_MSG_PARAMPROB, code, pointer, nullptr, inet6_cb(skb));
    kfree_skb(skb);
}

void icmpv6_ndo_send(skbuff* skb, u8 type, u8 code, u32 info)
{
    // Without connection tracking's source translation the packet's own source is right.
    inet6_rcv_cb zeroed{};
    icmp6_send(skb, type, code, info, nullptr, &zeroed);
}

int ip6_err_gen_icmpv6_unreach(skbuff* skb, int nhs, int type, unsigned data_len)
{
    if (!pskb_may_pull(skb, unsigned(nhs) + IPV6_HDR_LEN + 8))
        return 1;
    if (data_len < 128 || (data_len & 7) || data_len > skb->len)
        data_len = 0;
    skbuff* copy = data_len ? skb_copy(skb, GFP_ATOMIC) : skb_clone(skb, GFP_ATOMIC);
    if (!copy)
        return 1;
    skb_dst_drop(copy);
    // The outer IPv4 header's source, before the inner packet becomes the network header.
    u32 v4src;
    memcpy(&v4src, skb_network_header(skb) + 12, 4);
    skb_pull(copy, unsigned(nhs));
    skb_reset_network_header(copy);
    const auto* inner = reinterpret_cast<const ipv6_hdr*>(skb_network_header(copy));
    ipv6_route* rt = rt6_lookup(netdev_namespace(skb->dev), &inner->saddr, nullptr, 0, copy, false);
    if (rt && rt->dst.netdev)
        copy->dev = rt->dst.netdev;
    in6_addr src;
    ipv6_addr_set_v4mapped(v4src, &src);
    u32 info = 0;
    if (data_len) {
        info = (data_len / 8) << 24;
        skb_push(copy, unsigned(nhs));
        skb_reset_network_header(copy);
        memmove(copy->data, copy->data + nhs, data_len - unsigned(nhs));
        memset(copy->data + data_len - nhs, 0, unsigned(nhs));
    }
    if (type == 11)
        icmp6_send(copy, ICMP6_MSG_TIME_EXCEED, ICMP6_EXCEEDED_HOPLIMIT, info, &src, inet6_cb(copy));
    else
        icmp6_send(copy, ICMP6_MSG_DEST_UNREACH, ICMP6_UNREACH_ADDR, info, &src, inet6_cb(copy));
    if (rt)
        dst_release(&rt->dst);
    kfree_skb(copy);
    return 0;
}

// ---- the echo responder ----

namespace {

void icmpv6_answer_echo(skbuff* skb)
{
    net_device* dev = skb->dev;
    net_namespace* net = netdev_namespace(dev);
    const auto* hdr = reinterpret_cast<const ipv6_hdr*>(skb_network_header(skb));
    const u32 mark = net->ipv6.sysctl.fwmark_reflect ? skb->hdr.mark : 0;

    if (ipv6_addr_is_multicast(&hdr->daddr) && net->ipv6.icmp.echo_ignore_multicast)
        return;
    ipv6_route* rt = skb_dst(skb) ? ipv6_route_of(skb_dst(skb)) : nullptr;
    const bool anycast = rt && route_is_anycast_for(rt, &hdr->daddr);
    if (anycast && net->ipv6.icmp.echo_ignore_anycast)
        return;
    const bool from_dst = (rt && (rt->rt6i_flags & RTF_LOCAL)) || (anycast && net->ipv6.sysctl.anycast_src_echo_reply);

    // The request's 8 bytes sit just before the data (the caller pulled them).
    icmp6_header head;
    memcpy(&head, skb_transport_header(skb), sizeof(head));
    head.type = ICMP6_MSG_ECHO_REPLY;

    ipv6_flow fl{};
    if (net->ipv6.sysctl.flowlabel_reflect & 4)
        fl.flowlabel = ip6_flowlabel(hdr) ? cpu_to_be32(ip6_flowlabel(hdr)) : 0;
    fl.protocol = IPPROTO_ICMPV6;
    memcpy(fl.daddr, hdr->saddr.s6_addr, 16);
    if (from_dst)
        memcpy(fl.saddr, hdr->daddr.s6_addr, 16);
    const u32 stype = __ipv6_addr_type(&hdr->saddr);
    if ((stype & IPV6_ADDR_LINKLOCAL) ||
        ((stype & IPV6_ADDR_MULTICAST) && (stype & (IPV6_ADDR_LOOPBACK | IPV6_ADDR_LINKLOCAL))))
        fl.oif = reply_oif(skb);
    icmpv6_flow_set_type(&fl, ICMP6_MSG_ECHO_REPLY, 0);
    fl.mark = mark;

    local_bh_disable();
    sock* sk = net->ipv6.icmp_sk;
    if (!sk) {
        local_bh_enable();
        return;
    }
    default_oif(sk, &fl);
    dst* d = nullptr;
    if (ip6_dst_lookup(net, sk, &d, &fl)) {
        local_bh_enable();
        return;
    }
    const bool limited = icmpv6_ratemask_test(net->ipv6.icmp.ratemask_ptr, ICMP6_MSG_ECHO_REPLY);
    if ((!(dev->flags & IFACE_LOOPBACK) && limited && !icmp_global_allow()) ||
        !icmpv6_peer_rate_allow(net, sk, ICMP6_MSG_ECHO_REPLY, &fl)) {
        dst_release(d);
        local_bh_enable();
        return;
    }
    rcu_read_lock();
    // The quote: everything after the request's header.
    icmpv6_quote_source quote{skb, 0, ICMP6_MSG_ECHO_REPLY};
    icmpv6_send_quote(net, sk, counting_idev(skb), &fl, &head, &quote, skb->len, d, mark, ipv6_get_dsfield(hdr));
    rcu_read_unlock();
    dst_release(d);
    local_bh_enable();
}

}  // namespace

// ---- receive ----

void icmpv6_deliver_error(skbuff* skb, u8 type, u8 code, u32 info)
{
    net_namespace* net = netdev_namespace(skb->dev);
    if (!pskb_may_pull(skb, IPV6_HDR_LEN)) {
        icmp6_count(net, counting_idev(skb), ICMP6_CNT_IN_ERRORS);
        return;
    }
    const auto* inner = reinterpret_cast<const ipv6_hdr*>(skb->data);
    u8 nexthdr = inner->nexthdr;
    int inner_offset = IPV6_HDR_LEN;
    if (ipv6_ext_hdr(nexthdr)) {
        u16 frag_off;
        inner_offset = ipv6_skip_exthdr(skb, IPV6_HDR_LEN, &nexthdr, &frag_off);
        if (inner_offset < 0) {
            icmp6_count(net, counting_idev(skb), ICMP6_CNT_IN_ERRORS);
            return;
        }
    }
    if (!pskb_may_pull(skb, unsigned(inner_offset) + 8)) {
        icmp6_count(net, counting_idev(skb), ICMP6_CNT_IN_ERRORS);
        return;
    }
    rcu_read_lock();
    const inet6_protocol* prot = rcu_dereference(inet6_protos[nexthdr]);
    if (prot && prot->icmp_err_handler)
        (void)prot->icmp_err_handler(skb, nullptr, type, code, inner_offset, info);
    raw6_deliver_icmp_error(skb, nexthdr, type, code, inner_offset, info);
    rcu_read_unlock();
}

// An ICMPv6 error about an ICMPv6 message this host sent: a packet too big lowers the path
// MTU, a redirect makes the route code's exception. Errors about echo requests reach the ping
// sockets that sent them.
int icmpv6_error_handler(skbuff* skb, inet6_rcv_cb*, u8 type, u8, int offset, u32 info)
{
    net_namespace* net = netdev_namespace(skb->dev);
    if (type == ICMP6_MSG_PKT_TOOBIG) {
        ip6_update_pmtu(skb, net, cpu_to_be32(info), skb->dev->ifindex, 0, make_kuid(net->user_ns, 0));
    } else if (type == ICMP6_MSG_REDIRECT) {
        ip6_redirect(skb, net, skb->dev->ifindex, 0, make_kuid(net->user_ns, 0));
        return 0;
    }
    // An error about one of our echo requests belongs to the ping socket that sent it.
    if (!(type & 0x80) && skb->data[offset] == ICMP6_MSG_ECHO_REQUEST)
        ping_err(skb, offset, info);
    return 0;
}

bool icmpv6_checksum_ok(skbuff* skb, const ipv6_hdr* hdr)
{
    if (skb_csum_unnecessary(skb))
        return true;
    if (skb->hdr.ip_summed == CSUM_COMPLETE &&
        !csum_ipv6_magic(&hdr->saddr, &hdr->daddr, skb->len, IPPROTO_ICMPV6, skb->hdr.csum))
        return true;
    return csum_ipv6_magic(&hdr->saddr, &hdr->daddr, skb->len, IPPROTO_ICMPV6, skb_checksum(skb, 0, int(skb->len), 0)) == 0;
}

int icmpv6_receive(skbuff* skb)
{
    net_namespace* net = netdev_namespace(skb->dev);
    inet6_dev* idev = counting_idev(skb);
    // The protocol record skips the policy check of the IPv6 input: errors about packets we
    // sent are checked here, against the quoted header when the plain check refuses them.
    if (!xfrm_icmp_policy_check(skb, sizeof(icmp6_header), IPV6_HDR_LEN, AF_INET6)) {
        kfree_skb(skb);
        return 0;
    }
    icmp6_count(net, idev, ICMP6_CNT_IN_MSGS);
    const auto* hdr = reinterpret_cast<const ipv6_hdr*>(skb_network_header(skb));
    if (!icmpv6_checksum_ok(skb, hdr)) {
        icmp6_count(net, idev, ICMP6_CNT_IN_CSUM_ERRORS);
        icmp6_count(net, idev, ICMP6_CNT_IN_ERRORS);
        kfree_skb(skb);
        return 0;
    }
    if (!pskb_may_pull(skb, sizeof(icmp6_header))) {
        icmp6_count(net, idev, ICMP6_CNT_IN_ERRORS);
        kfree_skb(skb);
        return 0;
    }
    const auto* h = reinterpret_cast<const icmp6_header*>(skb_transport_header(skb));
    const u8 type = h->type;
    const u8 code = h->code;
    const u32 info = be32_to_cpu(h->un.rest);
    skb_pull(skb, sizeof(icmp6_header));
    icmp6_msg_count(net, idev, false, type);

    switch (type) {
    case ICMP6_MSG_ECHO_REQUEST:
        if (!net->ipv6.icmp.echo_ignore_all)
            icmpv6_answer_echo(skb);
        break;
    case ICMP6_MSG_ECHO_REPLY:
        (void)ping_rcv(skb);
        break;
    case ICMP6_MSG_PKT_TOOBIG:
        if (!pskb_may_pull(skb, IPV6_HDR_LEN)) {
            icmp6_count(net, idev, ICMP6_CNT_IN_ERRORS);
            break;
        }
        icmpv6_deliver_error(skb, type, code, info);
        break;
    case ICMP6_MSG_DEST_UNREACH:
    case ICMP6_MSG_TIME_EXCEED:
    case ICMP6_MSG_PARAMPROB:
        icmpv6_deliver_error(skb, type, code, info);
        break;
    case ICMP6_MSG_ROUTER_SOLICIT:
    case ICMP6_MSG_ROUTER_ADVERT:
    case ICMP6_MSG_NEIGHBOUR_SOLICIT:
    case ICMP6_MSG_NEIGHBOUR_ADVERT:
    case ICMP6_MSG_REDIRECT:
        (void)ndisc_receive(skb);
        break;
    case ICMP6_MSG_MLD_QUERY:
        (void)mld_query_receive(skb);
        break;
    case ICMP6_MSG_MLD_REPORT:
        (void)mld_report_receive(skb);
        break;
    default:
        // Unknown errors still reach the quoted protocol; unknown informational types do not.
        if (icmpv6_is_error(type))
            icmpv6_deliver_error(skb, type, code, info);
        break;
    }
    kfree_skb(skb);
    return 0;
}

// ---- the namespace and start-up ----

int icmpv6_ctl_sock_init(net_namespace* net)
{
    auto* peers = static_cast<inet_peer_base*>(kmalloc(sizeof(inet_peer_base), GFP_KERNEL));
    if (!peers)
        return -ENOMEM;
    inet_peer_base_init(peers);
    net->ipv6.peers = peers;
    sock* sk = nullptr;
    int err = inet_ctl_sock_create(&sk, AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, net);
    if (err < 0) {
        pr_err("IPv6: Failed to initialize the ICMP6 control socket (err %d)\n", err);
        icmpv6_ctl_sock_exit(net);
        return err;
    }
    sk->sk_sndbuf = ICMPV6_CTL_SOCK_SNDBUF;
    net->ipv6.icmp_sk = sk;
    // "net/ipv6/icmp": the namespace's copy of the settings table.
    sysctl_table* t = icmpv6_net_sysctl_table(net);
    if (!t) {
        icmpv6_ctl_sock_exit(net);
        return -ENOMEM;
    }
    net->ipv6.icmp_sysctls = register_net_sysctl(net, "net/ipv6/icmp", t);
    if (!net->ipv6.icmp_sysctls) {
        kfree(t);
        icmpv6_ctl_sock_exit(net);
        return -ENOMEM;
    }
    return 0;
}

void icmpv6_ctl_sock_exit(net_namespace* net)
{
    if (sysctl_header* h = net->ipv6.icmp_sysctls) {
        net->ipv6.icmp_sysctls = nullptr;
        sysctl_table* t = h->ctl_table_arg;
        unregister_net_sysctl_table(h);
        kfree(t);
    }
    if (sock* sk = net->ipv6.icmp_sk) {
        net->ipv6.icmp_sk = nullptr;
        sock_release(sk->sk_socket);
    }
    if (inet_peer_base* peers = net->ipv6.peers) {
        net->ipv6.peers = nullptr;
        inetpeer_invalidate_tree(peers);
        kfree(peers);
    }
}

sock* icmpv6_ctl_sock(const net_namespace* net)
{
    return net->ipv6.icmp_sk;
}

pernet_ops icmpv6_pernet_ops = {
    .list = {},
    .init = icmpv6_ctl_sock_init,
    .pre_exit = nullptr,
    .exit = icmpv6_ctl_sock_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

const inet6_protocol icmpv6_protocol = {
    .early_demux_cur = nullptr,
    .early_demux_own = nullptr,
    .rcv_handler = icmpv6_receive,
    .icmp_err_handler = icmpv6_error_handler,
    .flags = INET6_PROTO_SKIP_POLICY | INET6_PROTO_TERMINAL,
};

int icmpv6_subsys_init()
{
    int err = register_pernet_subsys(&icmpv6_pernet_ops);
    if (err < 0)
        return err;
    if (inet6_add_protocol(&icmpv6_protocol, IPPROTO_ICMPV6) < 0) {
        pr_err("IPv6: Failed to register ICMP6 protocol\n");
        unregister_pernet_subsys(&icmpv6_pernet_ops);
        return -EAGAIN;
    }
    return 0;
}

void icmpv6_unregister()
{
    unregister_pernet_subsys(&icmpv6_pernet_ops);
    (void)inet6_del_protocol(&icmpv6_protocol, IPPROTO_ICMPV6);
}

}  // namespace varnu
