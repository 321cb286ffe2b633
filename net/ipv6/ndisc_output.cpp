// Building and sending neighbour-discovery messages: the buffer, the link-layer address options,
// the common output step (route, checksum, IPv6 header, counters, the local-output hook), and
// the solicitations, advertisements and redirects.
//
// Every sender runs in bottom-half context or with bottom halves disabled and gives up silently:
// the buffer cannot be had, there is no usable source address, or no route.
#include <net/ndisc.h>

#include <net/addrconf.h>
#include <net/dst.h>
#include <net/icmpv6.h>
#include <net/if_inet6.h>
#include <net/ipv6.h>
#include <net/inetpeer.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <uapi/varnu/icmpv6.h>
#include <uapi/varnu/ipv6_route.h>
#include <uapi/varnu/netfilter.h>
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/if_ether.h>
#include <varnu/inet_utils.h>
#include <varnu/netdevice.h>
#include <varnu/netfilter.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

#include "ndisc_internal.h"

// ip6_icmp_route_alloc (the route code's): declared apart from the route records.
#include <net/ip6_route.h>

namespace varnu {

namespace {

const ndisc_device_hooks* hooks_of(const net_device* dev)
{
    return static_cast<const ndisc_device_hooks*>(dev->ndisc_ops);
}

// Bytes the device's hooks add after a link-layer option of a message of `type`.
unsigned hook_extra(net_device* dev, u8 type, neighbour* n, u8* lladdr, u8** data)
{
    const ndisc_device_hooks* h = hooks_of(dev);
    if (!h || !h->extra_option_space)
        return 0;
    int extra = h->extra_option_space(dev, type, n, lladdr, data);
    return extra > 0 ? unsigned(extra) : 0;
}

void hook_append(net_device* dev, skbuff* skb, u8 type, const u8* data)
{
    const ndisc_device_hooks* h = hooks_of(dev);
    if (h && h->append_options)
        h->append_options(dev, skb, type, data);
}

// The link-layer option with the device's address, then what its hooks add.
void fill_lladdr_option(skbuff* skb, u8 opt_type, u8 msg_type, net_device* dev, const u8* addr, const u8* hook_data)
{
    __ndisc_fill_addr_option(skb, opt_type, addr, dev->addr_len, ndisc_lladdr_pad(dev));
    hook_append(dev, skb, msg_type, hook_data);
}

// The room for an option with the device's own address and what its hooks add, or 0.
unsigned own_lladdr_space(net_device* dev, u8 type, bool include, u8** hook_data)
{
    *hook_data = nullptr;
    return include ? ndisc_lladdr_option_len(dev) + hook_extra(dev, type, nullptr, nullptr, hook_data) : 0;
}

void put_head(skbuff* skb, u8 type, u32 word)
{
    ndisc_icmp_head head{};
    head.type = type;
    head.word = word;
    memcpy(skb_put(skb, sizeof(head)), &head, sizeof(head));
}

}  // namespace

skbuff* ndisc_alloc_skb(net_device* dev, unsigned len)
{
    const unsigned head = ((dev->hard_header_len + dev->extra_headroom) & ~15u) + 16;
    skbuff* skb = alloc_skb(head + IPV6_HDR_LEN + len + dev->extra_tailroom, GFP_ATOMIC);
    if (!skb) {
        if (net_ratelimit())
            pr_err("ICMPv6: ndisc: %s failed to allocate an skb\n", "ndisc_alloc_skb");
        return nullptr;
    }
    skb->hdr.proto = cpu_to_be16(ETH_TYPE_IPV6);
    skb->dev = dev;
    skb_reserve_room(skb, head + IPV6_HDR_LEN);
    skb_reset_transport_header(skb);
    // Charged to the control socket so that the buffer keeps the namespace's socket alive;
    // the send-buffer limit does not apply to these.
    if (sock* sk = ndisc_ctl_sock(netdev_namespace(dev)))
        skb_set_owner_w(skb, sk);
    return skb;
}

void __ndisc_fill_addr_option(skbuff* skb, u8 type, const void* data, unsigned data_len, unsigned pad)
{
    const unsigned space = (data_len + pad + 2 + 7) & ~7u;
    u8* opt = skb_put(skb, space);
    memset(opt, 0, space);
    opt[0] = type;
    opt[1] = u8(space >> 3);
    memcpy(opt + 2 + pad, data, data_len);
}

// ---- the messages ----

skbuff* ndisc_build_na(net_device* dev, const in6_addr* target, bool router, bool solicited, bool override,
                       bool include_tllao)
{
    // A device without a link-layer address has nothing to tell.
    if (!dev->addr_len)
        include_tllao = false;
    u8* hook_data;
    const unsigned optlen = own_lladdr_space(dev, NDISC_NEIGHBOUR_ADVERTISEMENT, include_tllao, &hook_data);
    skbuff* skb = ndisc_alloc_skb(dev, sizeof(nd_msg) + optlen);
    if (!skb)
        return nullptr;
    const u8 flags = (router ? NDISC_NA_ROUTER : 0) | (solicited ? NDISC_NA_SOLICITED : 0) |
                     (override ? NDISC_NA_OVERRIDE : 0);
    put_head(skb, NDISC_NEIGHBOUR_ADVERTISEMENT, cpu_to_be32(u32(flags) << 24));
    memcpy(skb_put(skb, sizeof(in6_addr)), target, sizeof(in6_addr));
    if (include_tllao)
        fill_lladdr_option(skb, NDISC_OPT_TARGET_LLADDR, NDISC_NEIGHBOUR_ADVERTISEMENT, dev, dev->dev_addr, hook_data);
    return skb;
}

skbuff* ndisc_build_ns(net_device* dev, const in6_addr* target, const in6_addr* saddr, u64 nonce)
{
    const bool sllao = dev->addr_len && !ipv6_addr_any(saddr);
    u8* hook_data;
    unsigned optlen = own_lladdr_space(dev, NDISC_NEIGHBOUR_SOLICITATION, sllao, &hook_data);
    if (nonce)
        optlen += 8;
    skbuff* skb = ndisc_alloc_skb(dev, sizeof(nd_msg) + optlen);
    if (!skb)
        return nullptr;
    put_head(skb, NDISC_NEIGHBOUR_SOLICITATION, 0);
    memcpy(skb_put(skb, sizeof(in6_addr)), target, sizeof(in6_addr));
    if (sllao)
        fill_lladdr_option(skb, NDISC_OPT_SOURCE_LLADDR, NDISC_NEIGHBOUR_SOLICITATION, dev, dev->dev_addr, hook_data);
    if (nonce) {
        u8* opt = skb_put(skb, 8);
        opt[0] = NDISC_OPT_NONCE;
        opt[1] = 1;
        for (unsigned i = 0; i < 6; i++)
            opt[2 + i] = u8(nonce >> (56 - 8 * i));
    }
    return skb;
}

skbuff* ndisc_build_rs(net_device* dev)
{
    const bool sllao = dev->addr_len != 0;
    u8* hook_data;
    const unsigned optlen = own_lladdr_space(dev, NDISC_ROUTER_SOLICITATION, sllao, &hook_data);
    skbuff* skb = ndisc_alloc_skb(dev, sizeof(rs_msg) + optlen);
    if (!skb)
        return nullptr;
    put_head(skb, NDISC_ROUTER_SOLICITATION, 0);
    if (sllao)
        fill_lladdr_option(skb, NDISC_OPT_SOURCE_LLADDR, NDISC_ROUTER_SOLICITATION, dev, dev->dev_addr, hook_data);
    return skb;
}

unsigned ndisc_redirect_quote_len(unsigned optlen_so_far, unsigned packet_len)
{
    // 1280 minimum MTU - 40 IPv6 header - 40 redirect message.
    unsigned room = 1200 > optlen_so_far ? 1200 - optlen_so_far : 0;
    unsigned want = packet_len + 8;
    return (want < room ? want : room) & ~7u;
}

skbuff* ndisc_build_redirect(net_device* dev, const in6_addr* target, const in6_addr* dest, const u8* target_ll,
                             neighbour* n, const skbuff* orig)
{
    u8* hook_data = nullptr;
    unsigned optlen = 0;
    if (target_ll)
        optlen = ndisc_lladdr_option_len(dev) + hook_extra(dev, NDISC_REDIRECT, n, const_cast<u8*>(target_ll), &hook_data);
    const unsigned quoted = ndisc_redirect_quote_len(optlen, orig->len);
    skbuff* skb = ndisc_alloc_skb(dev, sizeof(rd_msg) + optlen + quoted);
    if (!skb)
        return nullptr;
    put_head(skb, NDISC_REDIRECT, 0);
    memcpy(skb_put(skb, sizeof(in6_addr)), target, sizeof(in6_addr));
    memcpy(skb_put(skb, sizeof(in6_addr)), dest, sizeof(in6_addr));
    if (target_ll)
        fill_lladdr_option(skb, NDISC_OPT_TARGET_LLADDR, NDISC_REDIRECT, dev, target_ll, hook_data);
    if (quoted >= 8) {
        u8* opt = skb_put(skb, quoted);
        memset(opt, 0, 8);
        opt[0] = NDISC_OPT_REDIRECT_HDR;
        opt[1] = u8(quoted >> 3);
        // The quote starts at the packet's IPv6 header, which lies before its data.
        const int from = skb_network_offset(orig);
        if (skb_copy_bits(orig, from, opt + 8, quoted - 8) < 0)
            memset(opt + 8, 0, quoted - 8);
    }
    return skb;
}

// ---- output ----

namespace {

int ndisc_output_continue(net_namespace*, sock*, skbuff* skb)
{
    dst* route = skb_dst(skb);
    return route->output_fn(netdev_namespace(skb->dev), skb->sk, skb);
}

}  // namespace

void ndisc_output_msg(skbuff* skb, const in6_addr* daddr, const in6_addr* saddr)
{
    net_device* dev = skb->dev;
    net_namespace* net = netdev_namespace(dev);
    auto* msg = reinterpret_cast<ndisc_icmp_head*>(skb_transport_header(skb));
    const u8 type = msg->type;
    const unsigned len = skb->len;

    if (!skb_dst(skb)) {
        ipv6_flow fl;
        icmpv6_fill_flow(ndisc_ctl_sock(net), &fl, type, saddr, daddr, dev->ifindex);
        dst* route = ip6_icmp_route_alloc(dev, &fl);
        if (IS_ERR(route)) {
            kfree_skb(skb);
            return;
        }
        skb->dst_ref = reinterpret_cast<unsigned long>(route);
    }

    msg->checksum = 0;
    icmpv6_fill_checksum(msg, len, saddr, daddr);

    rcu_read_lock();
    inet6_dev* idev = in6_dev_of(dev);
    auto* hdr = reinterpret_cast<ipv6_hdr*>(skb_push(skb, IPV6_HDR_LEN));
    skb_reset_network_header(skb);
    hdr->ver_tc_flow = ip6_make_first_word(idev ? unsigned(idev->conf.ndisc_tclass) : 0, 0);
    hdr->payload_len = cpu_to_be16(u16(len));
    hdr->nexthdr = IPPROTO_ICMPV6;
    hdr->hop_limit = NDISC_HOP_LIMIT;
    memcpy(&hdr->saddr, saddr, sizeof(in6_addr));
    memcpy(&hdr->daddr, daddr, sizeof(in6_addr));
    ip6_count_packet_call(net, idev, IP_CNT_OUT_REQUESTS, IP_CNT_OUT_OCTETS, skb->len);

    int err = nf_hook(NFPROTO_IPV6, NF_INET_LOCAL_OUT, net, nullptr, skb, nullptr, dev, ndisc_output_continue);
    if (err == 1)
        err = ndisc_output_continue(net, nullptr, skb);
    if (err == 0) {
        icmp6_msg_count(net, idev, true, type);
        icmp6_count(net, idev, ICMP6_CNT_OUT_MSGS);
    }
    rcu_read_unlock();
}

// ---- the senders ----

void ndisc_xmit_na(net_device* dev, const in6_addr* daddr, const in6_addr* target, bool router, bool solicited,
                   bool override, bool include_tllao)
{
    net_namespace* net = netdev_namespace(dev);
    in6_addr src;
    if (inet6_ifaddr* ifp = inet6_ifaddr_lookup(net, target, dev, 1)) {
        src = *target;
        if (ifp->flags & IFA6_F_OPTIMISTIC)
            override = false;
        if (ifp->owner && ifp->owner->conf.force_tllao)
            include_tllao = true;
        inet6_ifaddr_drop_ref(ifp);
    } else if (ipv6_dev_get_saddr(net, dev, daddr, 0, &src)) {
        // A proxied or anycast target: the source is ours for the destination, or none.
        return;
    }
    skbuff* skb = ndisc_build_na(dev, target, router, solicited, override, include_tllao);
    if (skb)
        ndisc_output_msg(skb, daddr, &src);
}

void ndisc_xmit_ns(net_device* dev, const in6_addr* target, const in6_addr* daddr, const in6_addr* saddr, u64 nonce)
{
    in6_addr ll;
    if (!saddr) {
        if (inet6_dev_first_linklocal(dev, &ll, IFA6_F_TENTATIVE | IFA6_F_OPTIMISTIC))
            return;
        saddr = &ll;
    }
    skbuff* skb = ndisc_build_ns(dev, target, saddr, nonce);
    if (skb)
        ndisc_output_msg(skb, daddr, saddr);
}

void ndisc_xmit_rs(net_device* dev, const in6_addr* saddr, const in6_addr* daddr)
{
    skbuff* skb = ndisc_build_rs(dev);
    if (skb)
        ndisc_output_msg(skb, daddr, saddr);
}

void ndisc_xmit_redirect(skbuff* skb, const in6_addr* target)
{
    net_device* dev = skb->dev;
    if (dev->private_flags & DEV_PRIV_L3_MASTER) {
        dev = dev_get_by_index_rcu(netdev_namespace(dev), inet6_cb(skb)->in_ifindex);
        if (!dev)
            return;
    }
    net_namespace* net = netdev_namespace(dev);
    in6_addr saddr;
    if (inet6_dev_first_linklocal(dev, &saddr, IFA6_F_TENTATIVE))
        return;
    const ipv6_hdr* hdr = reinterpret_cast<const ipv6_hdr*>(skb_network_header(skb));
    if (!ipv6_addr_equal(&hdr->daddr, target) &&
        (ipv6_addr_type(target) & (IPV6_ADDR_UNICAST | IPV6_ADDR_LINKLOCAL)) != (IPV6_ADDR_UNICAST | IPV6_ADDR_LINKLOCAL))
        return;

    ipv6_flow fl;
    icmpv6_fill_flow(ndisc_ctl_sock(net), &fl, NDISC_REDIRECT, &saddr, &hdr->saddr, dev->ifindex);
    dst* d = ip6_route_output_flags(net, nullptr, &fl, 0);
    if (d->error) {
        dst_release(d);
        return;
    }
    // The destination must be a neighbour.
    if (ipv6_route_of(d)->rt6i_flags & RTF_GATEWAY) {
        dst_release(d);
        return;
    }
    // One redirect a second per source.
    bool ok = true;
    if (net->ipv6.peers) {
        inetpeer_addr a{};
        memcpy(a.addr.a6, hdr->saddr.s6_addr, 16);
        a.family = AF_INET6;
        inet_peer* peer = inet_getpeer(net->ipv6.peers, &a, 1);
        ok = inet_peer_xrlim_allow(peer, 250);
        if (peer)
            inet_putpeer(peer);
    }
    if (!ok) {
        dst_release(d);
        return;
    }

    u8 ha[NEIGH_LLADDR_MAX];
    const u8* target_ll = nullptr;
    neighbour* n = nullptr;
    if (dev->addr_len) {
        dst* via = skb_dst(skb);
        if (via && via->family_ops && via->family_ops->next_hop_lookup)
            n = via->family_ops->next_hop_lookup(via, nullptr, target);
        if (!n) {
            dst_release(d);
            return;
        }
        if (n->state & NUD_USABLE) {
            neigh_ha_snapshot(ha, n, dev);
            target_ll = ha;
        }
    }
    skbuff* buff = ndisc_build_redirect(dev, target, &hdr->daddr, target_ll, n, skb);
    if (n)
        neigh_release(n);
    if (!buff) {
        dst_release(d);
        return;
    }
    in6_addr to = hdr->saddr;
    buff->dst_ref = reinterpret_cast<unsigned long>(d);
    ndisc_output_msg(buff, &to, &saddr);
}

void ndisc_announce_addresses(net_device* dev)
{
    rcu_read_lock();
    inet6_dev* idev = in6_dev_of(dev);
    if (!idev) {
        rcu_read_unlock();
        return;
    }
    const bool router = idev->conf.forwarding != 0;
    // Copied out first: sending takes the addresses' lookups again.
    constexpr unsigned BATCH = 16;
    in6_addr targets[BATCH];
    unsigned count = 0;
    {
        spin_lock_guard g(&idev->lock);
        for (inet6_ifaddr* ifp : list_entries(&idev->addresses, &inet6_ifaddr::dev_link)) {
            if ((ifp->flags & IFA6_F_TENTATIVE) && !(ifp->flags & IFA6_F_OPTIMISTIC))
                continue;
            if (count < BATCH)
                targets[count++] = ifp->addr;
        }
    }
    rcu_read_unlock();
    for (unsigned i = 0; i < count; i++)
        ndisc_xmit_na(dev, &in6addr_linklocal_allnodes, &targets[i], router, false, true, true);
}

}  // namespace varnu
