// The IPv6 output path: local-out hook → the route's output function (post-routing hook) →
// the MTU step (fragmentation) → the neighbour → the device queue; and the fixed header of
// connected sends (ip6_xmit), hop limits and fragment identifications.
//
// Context: process context (socket sends) or softirq (forwarding, timers), under the RCU
// read side; the neighbour lookup runs with bottom halves disabled. Every function here
// consumes the packet.
#include <net/dst.h>
#include <net/flow_dissector.h>
#include <net/icmpv6.h>
#include <net/if_inet6.h>
#include <net/ip6_output.h>
#include <net/addrconf.h>
#include <net/ip6_fib.h>
#include <net/ip6mr.h>
#include <net/ip6_route.h>
#include <net/inet_sock.h>
#include <net/ip_datagram.h>
#include <net/ip_output.h>
#include <net/ipv6.h>
#include <net/ipv6_sock.h>
#include <net/ipv6_exthdrs.h>
#include <net/lwtunnel.h>
#include <net/mld.h>
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <net/scm.h>
#include <net/sock.h>
#include <net/xfrm_policy.h>
#include <uapi/varnu/icmpv6.h>
#include <uapi/varnu/ipv6_route.h>
#include <uapi/varnu/netfilter.h>
#include <varnu/bpf_cgroup.h>
#include <varnu/bottom_half.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/netfilter.h>
#include <varnu/printk.h>
#include <varnu/random.h>
#include <varnu/sched.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include "route_internal.h"
#include "route_memo.h"

namespace varnu {

namespace {

constexpr u16 ETH_P_IPV6 = 0x86DD;

inet6_dev* route_idev(const dst* d) { return ipv6_route_of(const_cast<dst*>(d))->rt6i_idev; }

// An IPv6 route record's in line; another family's (a transform bundle's) through its
// operations.
unsigned route_mtu(const dst* d)
{
    return d->family_ops && d->family_ops->path_mtu == ip6_route_mtu ? ip6_route_path_mtu(d) : dst_path_mtu(d);
}

// The route's all-fragments feature (RFC 8021 still lets a host ask for it).
constexpr unsigned DST_METRIC_FEATURES = 12;
constexpr u32 DST_FEATURE_ALLFRAG = 0x8;
bool route_allfrag(const dst* d) { return dst_metric_value(d, DST_METRIC_FEATURES) & DST_FEATURE_ALLFRAG; }

// The MTU the output path measures a packet against.
unsigned output_mtu(const skbuff* skb)
{
    return route_mtu(skb_dst(skb));
}

int dst_output(net_namespace* n, sock* sk, skbuff* skb) { return skb_dst(skb)->output_fn(n, sk, skb); }

}  // namespace

// ---- fragmentation ----

int ip6_find_1stfragopt(skbuff* skb, u8** nexthdr)
{
    unsigned offset = IPV6_HDR_LEN;
    unsigned packet_len = unsigned(skb->tail - skb_network_header(skb));
    u8* nh = skb_network_header(skb);
    *nexthdr = &ipv6_hdr_of(skb)->nexthdr;
    bool found_rhdr = false;
    while (offset <= packet_len) {
        switch (**nexthdr) {
        case NEXTHDR_HOP:
            break;
        case NEXTHDR_ROUTING:
            found_rhdr = true;
            break;
        case NEXTHDR_DEST:
            // Destination options for the routing header's hops stay unfragmentable.
            if (found_rhdr)
                return int(offset);
            break;
        default:
            return int(offset);
        }
        if (offset + 2 > packet_len)
            return -EINVAL;
        u8* exthdr = nh + offset;
        offset += (unsigned(exthdr[1]) + 1) << 3;
        if (offset > IPV6_MAX_PAYLOAD)
            return -EINVAL;
        *nexthdr = exthdr;
    }
    return -EINVAL;
}

u32 ipv6_select_ident(net_namespace*, const in6_addr*, const in6_addr*)
{
    u32 id;
    do
        id = get_random_u32();
    while (!id);
    return cpu_to_be32(id);
}

u32 ipv6_proxy_select_ident(net_namespace* n, skbuff* skb)
{
    u8 addrs[32];
    if (skb_copy_bits(skb, skb_network_offset(skb) + 8, addrs, sizeof(addrs)))
        return 0;
    return ipv6_select_ident(n, nullptr, nullptr);
}

namespace {

void write_frag_header(u8* fh, u8 nexthdr, unsigned offset, bool more, u32 ident)
{
    fh[0] = nexthdr;
    fh[1] = 0;
    put_unaligned_be16(u16(offset | (more ? IPV6_FRAG_MORE : 0)), fh + 2);
    put_unaligned<u32>(ident, fh + 4);
}

}  // namespace

int ip6_fraglist_init(skbuff* skb, unsigned hlen, u8* prevhdr, u8 nexthdr, u32 frag_id, ip6_fraglist_state* st)
{
    // Every fragment's copy of the unfragmentable part names the fragment header.
    u8 was = *prevhdr;
    *prevhdr = NEXTHDR_FRAGMENT;
    st->saved_hdr = static_cast<u8*>(kmemdup(skb_network_header(skb), hlen, GFP_ATOMIC));
    if (!st->saved_hdr) {
        *prevhdr = was;
        return -ENOMEM;
    }
    st->next_frag = skb_shinfo(skb)->frag_chain;
    st->data_offset = 0;
    st->unfrag_len = hlen;
    st->ident = frag_id;
    st->next_proto = nexthdr;

    skb_shinfo(skb)->frag_chain = nullptr;
    // The head keeps only its own data, with the fragment header after the unfragmentable part.
    unsigned pages = skb_pagelen_frags(skb);
    skb->len = skb_headlen(skb) + pages;
    skb->paged_len = pages;
    skb_pull(skb, hlen);
    skb_push(skb, IPV6_FRAG_HDR_LEN + hlen);
    memcpy(skb->data, st->saved_hdr, hlen);
    skb_reset_network_header(skb);
    write_frag_header(skb->data + hlen, nexthdr, 0, true, frag_id);
    ipv6_hdr_of(skb)->payload_len = cpu_to_be16(u16(skb->len - IPV6_HDR_LEN));
    return 0;
}

void ip6_fraglist_prepare(skbuff* skb, ip6_fraglist_state* st)
{
    skbuff* frag = st->next_frag;
    unsigned hlen = st->unfrag_len;
    skb_reset_transport_header(frag);
    skb_push(frag, IPV6_FRAG_HDR_LEN);
    skb_push(frag, hlen);
    skb_reset_network_header(frag);
    memcpy(frag->data, st->saved_hdr, hlen);
    st->data_offset += int(skb->len - hlen - IPV6_FRAG_HDR_LEN);
    write_frag_header(frag->data + hlen, st->next_proto, unsigned(st->data_offset), frag->next != nullptr, st->ident);
    ipv6_hdr_of(frag)->payload_len = cpu_to_be16(u16(frag->len - IPV6_HDR_LEN));
    ip_copy_packet_metadata(frag, skb);
}

skbuff* ip6_fraglist_next(ip6_fraglist_state* st)
{
    skbuff* frag = st->next_frag;
    if (frag) {
        st->next_frag = frag->next;
        frag->next = nullptr;
    }
    return frag;
}

void ip6_frag_init(skbuff* skb, unsigned hlen, unsigned room, unsigned tailroom, unsigned headroom, u8* prevhdr,
                   u8 nexthdr, u32 frag_id, ip6_slowfrag_state* st)
{
    st->nexthdr_pos = prevhdr;
    st->unfrag_len = hlen;
    st->room = room;
    st->remaining = skb->len - hlen;
    st->data_offset = 0;
    st->read_pos = int(hlen);
    st->headroom = int(headroom);
    st->tailroom = int(tailroom);
    st->ident = frag_id;
    st->next_proto = nexthdr;
}

skbuff* ip6_frag_next(skbuff* skb, ip6_slowfrag_state* st)
{
    unsigned len = st->remaining;
    if (len > st->room)
        len = st->room;
    // All but the last fragment carry a multiple of eight bytes.
    if (len < st->remaining)
        len &= ~7u;
    unsigned hlen = st->unfrag_len;
    skbuff* f = alloc_skb(len + hlen + IPV6_FRAG_HDR_LEN + unsigned(st->headroom) + unsigned(st->tailroom), GFP_ATOMIC);
    if (!f)
        return ERR_PTR<skbuff>(-ENOMEM);
    ip_copy_packet_metadata(f, skb);
    skb_reserve_room(f, unsigned(st->headroom));
    skb_put(f, len + hlen + IPV6_FRAG_HDR_LEN);
    skb_reset_network_header(f);
    skb_set_transport_header(f, int(hlen + IPV6_FRAG_HDR_LEN));
    if (skb->sk)
        skb_set_owner_w(f, skb->sk);
    u8* nh = skb_network_header(f);
    memcpy(nh, skb_network_header(skb), hlen);
    // The next-header byte that named the payload now names the fragment header.
    nh[st->nexthdr_pos - skb_network_header(skb)] = NEXTHDR_FRAGMENT;
    st->remaining -= len;
    write_frag_header(nh + hlen, st->next_proto, unsigned(st->data_offset), st->remaining > 0, st->ident);
    if (skb_copy_bits(skb, st->read_pos, nh + hlen + IPV6_FRAG_HDR_LEN, int(len))) {
        kfree_skb(f);
        return ERR_PTR<skbuff>(-ENOMEM);
    }
    st->read_pos += int(len);
    st->data_offset += int(len);
    ipv6_hdr_of(f)->payload_len = cpu_to_be16(u16(f->len - IPV6_HDR_LEN));
    return f;
}

namespace {

// Whether a packet with a fragment list can go out as it is, one buffer per fragment.
bool fraglist_fits(skbuff* skb, unsigned hlen, unsigned room, unsigned link_room)
{
    if (!skb_has_frag_chain(skb))
        return false;
    unsigned first = skb_headlen(skb) + skb_pagelen_frags(skb) - hlen;
    if (first > room || (first & 7) || skb_cloned(skb) || skb_headroom(skb) < link_room + IPV6_FRAG_HDR_LEN)
        return false;
    for (skbuff* f = skb_shinfo(skb)->frag_chain; f; f = f->next) {
        if (f->len > room || (f->next && (f->len & 7)) || skb_shared(f) ||
            skb_headroom(f) < hlen + link_room + IPV6_FRAG_HDR_LEN || skb_has_frag_chain(f))
            return false;
    }
    return true;
}

int fragment_fast(net_namespace* n, sock* sk, skbuff* skb, unsigned hlen, u8* prevhdr, u8 nexthdr, u32 ident,
                  ip6_output_fn output)
{
    inet6_dev* idev = route_idev(skb_dst(skb));
    if (sk) {
        for (skbuff* f = skb_shinfo(skb)->frag_chain; f; f = f->next) {
            skb->true_size -= f->true_size;
            skb_set_owner_w(f, sk);
        }
    }
    ip6_fraglist_state st;
    if (ip6_fraglist_init(skb, hlen, prevhdr, nexthdr, ident, &st)) {
        ip6_count(n, idev, IP_CNT_FRAG_FAILS);
        kfree_skb_list(skb_shinfo(skb)->frag_chain);
        skb_shinfo(skb)->frag_chain = nullptr;
        kfree_skb(skb);
        return -ENOMEM;
    }
    int err = 0;
    u64 stamp = skb->stamp;
    for (;;) {
        // The next buffer takes its headers from this one, before this one is sent.
        if (st.next_frag)
            ip6_fraglist_prepare(skb, &st);
        skbuff* next = ip6_fraglist_next(&st);
        err = output(n, sk, skb);
        if (err) {
            kfree_skb(next);
            break;
        }
        ip6_count(n, idev, IP_CNT_FRAG_CREATES);
        if (!next)
            break;
        next->stamp = stamp;
        skb = next;
    }
    kfree(st.saved_hdr);
    if (err) {
        kfree_skb_list(st.next_frag);
        ip6_count(n, idev, IP_CNT_FRAG_FAILS);
        return err;
    }
    ip6_count(n, idev, IP_CNT_FRAG_OKS);
    return 0;
}

}  // namespace

int ip6_fragment_and_send(net_namespace* n, sock* sk, skbuff* skb, ip6_output_fn output)
{
    dst* d = skb_dst(skb);
    inet6_dev* idev = route_idev(d);
    u8* prevhdr;
    int hlen = ip6_find_1stfragopt(skb, &prevhdr);
    if (hlen < 0) {
        ip6_count(n, idev, IP_CNT_FRAG_FAILS);
        kfree_skb(skb);
        return hlen;
    }
    u8 nexthdr = *prevhdr;
    unsigned mtu = output_mtu(skb);
    u16 max_frag = inet6_cb(skb)->max_frag_size;
    bool too_big = (!skb->hdr.ignore_df && skb->len > mtu) || (max_frag && max_frag > mtu);
    if (max_frag)
        mtu = max_frag > IPV6_MIN_MTU ? max_frag : IPV6_MIN_MTU;
    if (unsigned(hlen) + IPV6_FRAG_HDR_LEN + 8 > mtu)
        too_big = true;
    if (too_big) {
        skb->dev = d->netdev;
        icmp6_send(skb, ICMP6_MSG_PKT_TOOBIG, 0, mtu, nullptr, inet6_cb(skb));
        ip6_count(n, idev, IP_CNT_FRAG_FAILS);
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    unsigned room = mtu - unsigned(hlen) - IPV6_FRAG_HDR_LEN;
    u32 ident = ipv6_select_ident(n, &ipv6_hdr_of(skb)->daddr, &ipv6_hdr_of(skb)->saddr);
    if (skb->hdr.ip_summed == CSUM_PARTIAL) {
        int err = skb_checksum_help(skb);
        if (err) {
            kfree_skb(skb);
            return err;
        }
    }
    unsigned link_room = ip_reserved_link_room(d->netdev);
    if (fraglist_fits(skb, unsigned(hlen), room, link_room))
        return fragment_fast(n, sk, skb, unsigned(hlen), prevhdr, nexthdr, ident, output);

    ip6_slowfrag_state st;
    ip6_frag_init(skb, unsigned(hlen), room, d->netdev->extra_tailroom, link_room, prevhdr, nexthdr, ident, &st);
    while (st.remaining > 0) {
        skbuff* f = ip6_frag_next(skb, &st);
        if (IS_ERR(f)) {
            ip6_count(n, idev, IP_CNT_FRAG_FAILS);
            kfree_skb(skb);
            return PTR_ERR(f);
        }
        f->stamp = skb->stamp;
        int err = output(n, sk, f);
        if (err) {
            ip6_count(n, idev, IP_CNT_FRAG_FAILS);
            kfree_skb(skb);
            return err;
        }
        ip6_count(n, idev, IP_CNT_FRAG_CREATES);
    }
    consume_skb(skb);
    ip6_count(n, idev, IP_CNT_FRAG_OKS);
    return 0;
}

// ---- the path to the device ----

namespace {

// The IPv6 table's entry for `key` on `dev`, without a reference (RCU held): the table's own
// hash and key match in line, or the core's lookup for a table given another hash.
__always_inline neighbour* nd_lookup_noref(const void* key, const net_device* dev)
{
    if (nd_tbl.hash != ndisc_key_hash)
        return __neigh_lookup_noref(&nd_tbl, key, dev);
    const neigh_hash_table* nht = rcu_dereference(nd_tbl.hash_table);
    const auto* k = static_cast<const in6_addr*>(key);
    u32 bucket = ndisc_key_hash(key, dev, nht->hash_rnd) >> (32 - nht->shift);
    for (neighbour* nb = rcu_dereference(nht->buckets[bucket]); nb; nb = rcu_dereference(nb->hash_next))
        if (nb->netdev == dev && ipv6_addr_equal(reinterpret_cast<const in6_addr*>(nb->key), k))
            return nb;
    return nullptr;
}

// In line in the MTU check's common step; the fragment sends take its address.
__always_inline int ip6_output_neigh(net_namespace* n, sock* sk, skbuff* skb)
{
    dst* d = skb_dst(skb);
    net_device* dev = d->netdev;
    inet6_dev* idev = route_idev(d);
    unsigned link_room = ip_reserved_link_room(dev);
    if (skb_headroom(skb) < link_room && dev->header_ops) {
        if (skb_shared(skb)) {
            skbuff* copy = skb_clone(skb, GFP_ATOMIC);
            if (copy && skb->sk)
                skb_set_owner_w(copy, skb->sk);
            consume_skb(skb);
            skb = copy;
        }
        if (!skb || pskb_expand_head(skb, int((link_room - skb_headroom(skb) + 31) & ~31u), 0, GFP_ATOMIC)) {
            ip6_count(n, idev, IP_CNT_OUT_DISCARDS);
            kfree_skb(skb);
            return -ENOMEM;
        }
    }

    ipv6_hdr* h = ipv6_hdr_of(skb);
    if (ipv6_addr_is_multicast(&h->daddr)) {
        // A local member, or the multicast router's socket for a packet it has not forwarded
        // yet, hears a copy, unless the sender turned loop-back off.
        if (!(dev->flags & IFACE_LOOPBACK) && sk_mc_loop(sk) &&
            ((mroute6_is_socket(n, skb) && !(inet6_cb(skb)->rcv_flags & IP6RCV_FORWARDED)) ||
             ipv6_dev_mc_check_member(dev, &h->daddr, &h->saddr))) {
            if (skbuff* copy = skb_clone(skb, GFP_ATOMIC)) {
                if (nf_hook(NFPROTO_IPV6, NF_INET_POST_ROUTING, n, sk, copy, nullptr, copy->dev, dev_loopback_xmit) == 1)
                    dev_loopback_xmit(n, sk, copy);
                if (h->hop_limit == 0) {
                    ip6_count(n, idev, IP_CNT_OUT_DISCARDS);
                    kfree_skb(skb);
                    return 0;
                }
            }
        }
        ip6_count_packet_call(n, idev, IP_CNT_OUT_MCAST_PKTS, IP_CNT_OUT_MCAST_OCTETS, skb->len);
        if (ipv6_addr_mc_scope(&h->daddr) <= IPV6_SCOPE_INTERFACE_LOCAL && !(dev->flags & IFACE_LOOPBACK)) {
            kfree_skb(skb);
            return 0;
        }
    }

    if (d->lwtstate && (d->lwtstate->flags & LWT_REDIRECTS_XMIT)) {
        int ret = lwtunnel_xmit(skb);
        if (ret <= 0)
            return ret;
    }

    ipv6_route* rt = ipv6_route_of(d);
    const void* nexthop = (rt->rt6i_flags & RTF_GATEWAY) ? static_cast<const void*>(&rt->rt6i_gateway)
                          : (rt->rt6i_flags & RTF_CACHE) ? static_cast<const void*>(&rt->rt6i_dst.addr)
                                                         : static_cast<const void*>(&h->daddr);
    local_bh_disable();
    rcu_read_lock();
    // The table keeps the entry while RCU is held: no reference is taken for the send.
    neighbour* nb = nd_lookup_noref(nexthop, dev);
    if (!nb)
        nb = __neigh_create(&nd_tbl, nexthop, dev, false);
    int ret;
    if (!nb || IS_ERR(nb)) {
        ip6_count(n, idev, IP_CNT_OUT_NO_ROUTES);
        kfree_skb(skb);
        ret = -EINVAL;
    } else {
        unsigned long now = jiffies;
        if (skb->hdr.neigh_confirm && READ_ONCE(nb->confirmed_at) != now)
            WRITE_ONCE(nb->confirmed_at, now);
        // A resolved entry of a device that caches headers: what its resolving output does
        // (the use noted, the header, the queue), with the cached header copied instead of
        // built, and the frame handed to the device within this section.
        if (nb->output_fn == neigh_resolve_output && (READ_ONCE(nb->state) & NUD_LIVE) &&
            skb->data == skb_network_header(skb) && neigh_push_cached_header(nb, skb)) {
            if (READ_ONCE(nb->used_at) != now)
                WRITE_ONCE(nb->used_at, now);
            ret = dev_queue_xmit_bh_off(skb);
        } else {
            ret = nb->output_fn(nb, skb);
        }
    }
    rcu_read_unlock();
    local_bh_enable();
    return ret;
}

// In line in the egress step; its address goes to the group programs' step.
__always_inline int ip6_output_mtu_check(net_namespace* n, sock* sk, skbuff* skb)
{
    dst* d = skb_dst(skb);
    unsigned mtu = output_mtu(skb);
    if (skb_is_gso(skb) && !skb_gso_validate_network_len(skb, mtu)) {
        // Segments that would not fit: cut in software, then fragment each.
        skbuff* segs = __skb_gso_segment(skb, 0, false);
        if (IS_ERR_OR_NULL(segs)) {
            kfree_skb(skb);
            return -ENOMEM;
        }
        consume_skb(skb);
        return skb_segments_send_each(segs,
                                      [=](skbuff* seg) { return ip6_fragment_and_send(n, sk, seg, ip6_output_neigh); });
    }
    u16 max_frag = inet6_cb(skb)->max_frag_size;
    if ((skb->len > mtu && !skb_is_gso(skb)) || route_allfrag(d) || (max_frag && skb->len > max_frag))
        return ip6_fragment_and_send(n, sk, skb, ip6_output_neigh);
    return ip6_output_neigh(n, sk, skb);
}

// In line in the route's output; the post-routing hook takes its address.
__always_inline int ip6_output_egress(net_namespace* n, sock* sk, skbuff* skb)
{
    // What the egress hook would do itself when no group program can run: the next step,
    // called directly.
    if (!cgroup_bpf_enabled() || !sk || sk != skb->sk)
        return ip6_output_mtu_check(n, sk, skb);
    return cgroup_bpf_egress_then(n, sk, skb, ip6_output_mtu_check);
}

}  // namespace

int ip6_output_packet(net_namespace* n, sock* sk, skbuff* skb)
{
    dst* d = skb_dst(skb);
    inet6_dev* idev = route_idev(d);
    skb->hdr.proto = cpu_to_be16(ETH_P_IPV6);
    skb->dev = d->netdev;
    if (idev && idev->conf.disable_ipv6) {
        ip6_count(n, idev, IP_CNT_OUT_DISCARDS);
        kfree_skb(skb);
        return 0;
    }
    if (!(inet6_cb(skb)->rcv_flags & IP6RCV_REROUTED)) {
        int ret = nf_hook(NFPROTO_IPV6, NF_INET_POST_ROUTING, n, sk, skb, nullptr, skb->dev, ip6_output_egress);
        if (ret != 1)
            return ret;
    }
    return ip6_output_egress(n, sk, skb);
}

namespace {

__always_inline int local_out_hook(net_namespace* n, sock* sk, skbuff* skb)
{
    unsigned len = skb->len - IPV6_HDR_LEN;
    // A jumbogram's length travels in its hop-by-hop option.
    ipv6_hdr_of(skb)->payload_len = cpu_to_be16(len > IPV6_MAX_PAYLOAD ? 0 : u16(len));
    inet6_cb(skb)->nexthdr_off = 6;
    skb->hdr.proto = cpu_to_be16(ETH_P_IPV6);
    return nf_hook(NFPROTO_IPV6, NF_INET_LOCAL_OUT, n, sk, skb, nullptr, skb_dst(skb)->netdev, dst_output);
}

// In line in the datagram send's.
__always_inline int local_out_inline(net_namespace* n, sock* sk, skbuff* skb)
{
    int ret = local_out_hook(n, sk, skb);
    if (ret == 1)
        ret = dst_output(n, sk, skb);
    return ret;
}

}  // namespace

int __ip6_local_out(net_namespace* n, sock* sk, skbuff* skb) { return local_out_hook(n, sk, skb); }

int ip6_local_out(net_namespace* n, sock* sk, skbuff* skb) { return local_out_inline(n, sk, skb); }

int ip6_dst_hoplimit(const dst* d)
{
    int hop = int(dst_metric_value(d, DST_METRIC_HOPLIMIT));
    if (hop)
        return hop;
    if (inet6_dev* idev = in6_dev_of(d->netdev); idev && idev->conf.hop_limit)
        return idev->conf.hop_limit;
    return netdev_namespace(d->netdev)->ipv6.conf_all->hop_limit;
}

// Here, beside the senders' label, so that their calls take it in line.
bool ip6_autoflowlabel(const net_namespace* n, const ipv6_sock_info* np)
{
    // 0 never, 1 unless the socket declines, 2 only when it asks, 3 always.
    int mode = n->ipv6.sysctl.auto_flowlabels;
    if (mode == 3)
        return true;
    if (mode == 0)
        return false;
    if (np && np->auto_label_given)
        return np->auto_label_on;
    return mode == 1;
}

namespace {

// The flow hash of a send (`__get_hash_from_flowi6`), from the socket's memo when it was the
// last flow hashed. Senders do not lock the socket: two racing sends may leave the memo with
// one flow's addresses and another's hash, which gives at worst another of the socket's
// labels, never a wrong packet.
u32 ip6_flow_hash(const ipv6_flow* fl, const ipv6_sock_info* np)
{
    if (!np)
        return __get_hash_from_flowi6(fl);
    ipv6_flow_hash_memo* m = &np->flow_hash_memo;
    u32 label = fl->flowlabel & cpu_to_be32(IPV6_FLOWINFO_FLOWLABEL);
    const auto* s = reinterpret_cast<const in6_addr*>(fl->saddr);
    const auto* d = reinterpret_cast<const in6_addr*>(fl->daddr);
    if (m->hash && m->sport == fl->sport && m->dport == fl->dport && m->protocol == fl->protocol &&
        m->flowlabel == label && ipv6_addr_equal(reinterpret_cast<const in6_addr*>(m->daddr), d) &&
        ipv6_addr_equal(reinterpret_cast<const in6_addr*>(m->saddr), s))
        return m->hash;
    u32 hash = __get_hash_from_flowi6(fl);
    m->hash = 0;
    memcpy(m->saddr, fl->saddr, 16);
    memcpy(m->daddr, fl->daddr, 16);
    m->sport = fl->sport;
    m->dport = fl->dport;
    m->protocol = fl->protocol;
    m->flowlabel = label;
    WRITE_ONCE(m->hash, hash);
    return hash;
}

// The flow label of a connected send (network order): the flow's own, else one derived from
// the packet's flow hash when the namespace and the socket label automatically. The hash,
// taken from `known` (the flow's hash when the sender has it, else 0) or computed from the
// flow when the packet has none, stays with the packet.
__always_inline u32 ip6_auto_flowlabel(net_namespace* n, skbuff* skb, const ipv6_flow* fl, const ipv6_sock_info* np,
                                       u32 known)
{
    u32 label = fl->flowlabel & cpu_to_be32(IPV6_FLOWINFO_FLOWLABEL);
    if (label || !ip6_autoflowlabel(n, np))
        return label;
    u32 hash = skb->hdr.hash;
    if (!hash) {
        hash = known ? known : ip6_flow_hash(fl, np);
        skb->hdr.hash = hash;
        skb->hdr.hash_l4 = 1;
    }
    // The high half of the hash mixes best: it goes to the label's low bits.
    u32 value = ((hash << 16) | (hash >> 16)) & IPV6_FLOWINFO_FLOWLABEL;
    if (n->ipv6.sysctl.flowlabel_state_ranges)
        value |= 0x80000;  // the range of stateless labels (RFC 6437)
    return cpu_to_be32(value);
}

}  // namespace

int ip6_xmit(const sock* sk, skbuff* skb, ipv6_flow* fl, u32 mark, ipv6_ext_header_set* opt, int tclass, u32 priority)
{
    return ip6_xmit_hoplimit(sk, skb, fl, mark, opt, tclass, priority, -1);
}

int ip6_xmit_hoplimit(const sock* sk, skbuff* skb, ipv6_flow* fl, u32 mark, ipv6_ext_header_set* opt, int tclass,
                      u32 priority, int hlimit)
{
    dst* d = skb_dst(skb);
    net_namespace* n = netdev_namespace(d->netdev);
    inet6_dev* idev = route_idev(d);
    unsigned head_room = IPV6_HDR_LEN + ip_reserved_link_room(d->netdev);
    if (opt)
        head_room += unsigned(opt->opt_flen + opt->opt_nflen);
    if (skb_headroom(skb) < head_room) {
        skbuff* copy = skb_realloc_headroom(skb, head_room);
        if (!copy) {
            ip6_count(n, idev, IP_CNT_OUT_DISCARDS);
            kfree_skb(skb);
            return -ENOBUFS;
        }
        if (skb->sk)
            skb_set_owner_w(copy, skb->sk);
        consume_skb(skb);
        skb = copy;
    }
    u8 proto = fl->protocol;
    in6_addr first_hop;
    memcpy(&first_hop, fl->daddr, sizeof(first_hop));
    in6_addr* daddr = &first_hop;
    unsigned seg_len = skb->len;
    if (opt) {
        if (opt->opt_flen)
            ipv6_push_frag_opts(skb, opt, &proto);
        if (opt->opt_nflen)
            ipv6_push_unfrag_opts(skb, opt, &proto, &daddr, reinterpret_cast<in6_addr*>(fl->saddr));
        seg_len = skb->len;
    }
    skb_push(skb, IPV6_HDR_LEN);
    skb_reset_network_header(skb);
    ipv6_hdr* h = ipv6_hdr_of(skb);
    // The socket's hop limit for its kind of destination, else the route's.
    const ipv6_sock_info* np = sk && sk->sk_family == AF_INET6 ? ipv6_sock_of(sk) : nullptr;
    if (np && hlimit < 0)
        hlimit = ipv6_addr_is_multicast(reinterpret_cast<const in6_addr*>(fl->daddr)) ? np->multicast_hop_limit
                                                                                      : np->unicast_hop_limit;
    if (hlimit < 0)
        hlimit = ip6_dst_hoplimit(d);
    u32 label = ip6_auto_flowlabel(n, skb, fl, np, 0);
    h->ver_tc_flow = ip6_make_first_word(unsigned(tclass), label);
    h->payload_len = cpu_to_be16(u16(seg_len > IPV6_MAX_PAYLOAD ? 0 : seg_len));
    h->nexthdr = proto;
    h->hop_limit = u8(hlimit);
    memcpy(&h->saddr, fl->saddr, sizeof(h->saddr));
    h->daddr = *daddr;
    skb->hdr.proto = cpu_to_be16(ETH_P_IPV6);
    skb->hdr.priority = priority;
    skb->hdr.mark = mark;

    unsigned mtu = route_mtu(d);
    if (skb->len <= mtu || skb->hdr.ignore_df || skb_is_gso(skb)) {
        ip6_count_packet_call(n, idev, IP_CNT_OUT_REQUESTS, IP_CNT_OUT_OCTETS, skb->len);
        int ret = nf_hook(NFPROTO_IPV6, NF_INET_LOCAL_OUT, n, const_cast<sock*>(sk), skb, nullptr, d->netdev,
                          dst_output);
        if (ret == 1)
            ret = dst_output(n, const_cast<sock*>(sk), skb);
        return ret;
    }
    // Too big and not to be fragmented here: the local sender hears of the MTU.
    ip6_count(n, idev, IP_CNT_FRAG_FAILS);
    kfree_skb(skb);
    return -EMSGSIZE;
}


// ---- corked datagrams ----

namespace {

constexpr unsigned MSG_PROBE_ONLY = 0x10;
constexpr int IPV6_MAX_CORK_MTU = 65535 + IPV6_HDR_LEN;
constexpr int FRAG_HDR_LEN = 8;

bool ip6_may_fragment_locally(const sock* sk)
{
    u8 mode = ipv6_full_sock_of(sk)->pmtu_mode;
    return mode < IP_PMTUDISC_DO || mode == IP_PMTUDISC_OMIT;
}

int opt_flen(const ipv6_ext_header_set* opt) { return opt ? opt->opt_flen : 0; }
int opt_nflen(const ipv6_ext_header_set* opt) { return opt ? opt->opt_nflen : 0; }

// A header of the set, (length + 1) * 8 bytes, copied; false when memory ran out.
bool dup_ext_header(u8** slot, const u8* hdr, gfp_t gfp)
{
    if (!hdr)
        return true;
    size_t len = (size_t(hdr[1]) + 1) * 8;
    *slot = static_cast<u8*>(kmalloc(len, gfp));
    if (!*slot)
        return false;
    memcpy(*slot, hdr, len);
    return true;
}

void ip6_cork_free(ip_cork* cork, ipv6_tx_cork* v6cork)
{
    if (ipv6_ext_header_set* opt = v6cork->opt) {
        kfree(opt->dst0opt);
        kfree(opt->dst1opt);
        kfree(opt->hopopt);
        kfree(opt->srcrt);
        kfree(opt);
        v6cork->opt = nullptr;
    }
    if (cork->route) {
        dst_release(cork->route);
        cork->route = nullptr;
    }
}

// How the cork gets its reference on the route: its own, or the caller's (set at once, so that
// ip6_cork_free releases it whatever fails).
enum class cork_route : u8 { hold, take };

__always_inline int cork_setup_inline(sock* sk, ip_cork* cork, ipv6_tx_cork* v6cork, const ipv6_tx_params* params,
                                      dst* rt, cork_route how)
{
    ipv6_sock_info* np = ipv6_full_sock_of(sk);
    ipv6_ext_header_set* opt = params->opt;
    if (how == cork_route::take)
        cork->route = rt;
    if (opt) {
        if (v6cork->opt) {
            pr_warn("IPv6: a corked datagram already holds extension headers\n");
            return -EINVAL;
        }
        auto* copy = static_cast<ipv6_ext_header_set*>(kzalloc(sizeof(ipv6_ext_header_set), sk->sk_allocation));
        if (!copy)
            return -ENOBUFS;
        v6cork->opt = copy;
        copy->tot_len = int(sizeof(*copy));
        copy->opt_flen = opt->opt_flen;
        copy->opt_nflen = opt->opt_nflen;
        if (!dup_ext_header(&copy->dst0opt, opt->dst0opt, sk->sk_allocation) ||
            !dup_ext_header(&copy->dst1opt, opt->dst1opt, sk->sk_allocation) ||
            !dup_ext_header(&copy->hopopt, opt->hopopt, sk->sk_allocation) ||
            !dup_ext_header(&copy->srcrt, opt->srcrt, sk->sk_allocation))
            return -ENOBUFS;
    }
    if (how == cork_route::hold) {
        dst_hold(rt);
        cork->route = rt;
    }
    v6cork->hop_limit = params->hop_limit;
    v6cork->traffic_class = u8(params->traffic_class);
    v6cork->flow_hash = params->flow_hash;
    unsigned mtu = np->pmtu_mode >= IP_PMTUDISC_PROBE ? rt->netdev->mtu : route_mtu(rt);
    if (np->frag_limit && np->frag_limit < mtu)
        mtu = np->frag_limit;
    cork->path_mtu = mtu;
    cork->seg_size = params->gso_size;
    cork->mark = params->mark;
    cork->tx_time = 0;
    cork->stamp_flags = 0;
    if (params->tsflags)
        __sock_tx_timestamp(u16(params->tsflags), &cork->stamp_flags);
    cork->priority = 0;
    cork->queued_len = 0;
    return 0;
}

// In line in the one-shot build, out of line for the corked sends.
__noinline int ip6_cork_setup(sock* sk, ip_cork* cork, ipv6_tx_cork* v6cork, const ipv6_tx_params* params, dst* rt,
                              cork_route how)
{
    return cork_setup_inline(sk, cork, v6cork, params, rt, how);
}

// The shape of an append of *length bytes (`first`: to an empty queue, whose first buffer
// also carries the fragmentable options: *length and *transhdrlen grow by them), or the error
// of a datagram too big to send.
__always_inline int append_shape_inline(sock* sk, bool first, ip_cork* cork, ipv6_tx_cork* v6cork,
                                        const ipv6_flow* fl, int* lengthp, int* transhdrlenp, int dontfrag,
                                        unsigned flags, datagram_append_shape* shape)
{
    dst* rt = cork->route;
    ipv6_ext_header_set* opt = v6cork->opt;
    int length = *lengthp;
    int transhdrlen = *transhdrlenp;
    if (first) {
        length += opt_flen(opt);
        transhdrlen += opt_flen(opt);
    } else {
        transhdrlen = 0;
    }
    int mtu = cork->seg_size ? IPV6_MAX_CORK_MTU : int(cork->path_mtu);
    int nfrag_extra = rt->header_room;  // what a transform adds in front of the unfragmentable part
    int unfrag = IPV6_HDR_LEN + nfrag_extra + opt_nflen(opt);
    int maxfraglen = ((mtu - unfrag) & ~7) + unfrag - FRAG_HDR_LEN;
    int headersize = IPV6_HDR_LEN + opt_flen(opt) + opt_nflen(opt) + nfrag_extra;
    if (mtu <= unfrag || maxfraglen <= 8 || mtu < headersize + transhdrlen)
        goto emsgsize;
    if (cork->queued_len + length > mtu - headersize && dontfrag > 0 &&
        (sk->sk_protocol == IPPROTO_UDP || sk->sk_protocol == IPPROTO_RAW)) {
        ipv6_notify_local_path_mtu(sk, fl, u32(mtu - headersize + IPV6_HDR_LEN));
        goto emsgsize;
    }
    {
        int limit = ip6_may_fragment_locally(sk) ? IPV6_MAX_CORK_MTU : mtu;
        if (cork->queued_len + length > limit - headersize)
            goto emsgsize;
    }
    {
        net_device* dev = rt->netdev;
        *shape = {};
        shape->mtu = mtu;
        shape->fraghdr = unfrag;
        shape->maxfraglen = maxfraglen;
        shape->exthdr = 0;  // the transform's room is part of the header size
        shape->frag_extra = FRAG_HDR_LEN;
        // The first buffer's room for the fragmentable options lies in front of its transport
        // header: the datagram's build pushes them there.
        shape->trans_skip = first ? opt_flen(opt) : 0;
        shape->protocol = ETH_P_IPV6;
        shape->csum_partial = transhdrlen && sk->sk_protocol == IPPROTO_UDP && headersize == IPV6_HDR_LEN &&
                              length <= mtu - headersize && (!(flags & MSG_MORE) || cork->seg_size) &&
                              (dev->features & (DEV_FEAT_IPV6_CSUM | DEV_FEAT_HW_CSUM));
        *lengthp = length;
        *transhdrlenp = transhdrlen;
        return 0;
    }
emsgsize:
    // The sender's error queue (when it asked for one) hears of the size that would have fitted.
    ipv6_queue_local_error(sk, EMSGSIZE, fl, u32(max(mtu - headersize + IPV6_HDR_LEN, 0)));
    return -EMSGSIZE;
}

__noinline int ip6_append_shape(sock* sk, bool first, ip_cork* cork, ipv6_tx_cork* v6cork, const ipv6_flow* fl,
                                 int* lengthp, int* transhdrlenp, int dontfrag, unsigned flags,
                                 datagram_append_shape* shape)
{
    return append_shape_inline(sk, first, cork, v6cork, fl, lengthp, transhdrlenp, dontfrag, flags, shape);
}

int ip6_cork_append(sock* sk, skb_list* queue, ip_cork* cork, ipv6_tx_cork* v6cork, const ipv6_flow* fl,
                    ip6_getfrag_fn getfrag, void* from, int length, int transhdrlen, int dontfrag, unsigned flags)
{
    if (flags & MSG_PROBE_ONLY)
        return 0;
    datagram_append_shape shape;
    int err = ip6_append_shape(sk, skb_list_empty(queue), cork, v6cork, fl, &length, &transhdrlen, dontfrag, flags,
                               &shape);
    if (err)
        return err;
    err = datagram_append_to_queue(sk, queue, cork, &sk->sk_frag, getfrag, from, length, transhdrlen, flags, &shape);
    if (err)
        ip6_count(sock_net(sk), route_idev(cork->route), IP_CNT_OUT_DISCARDS);
    return err;
}

// Writes the headers of `skb`, the whole datagram with its data back at the network header's
// room, and hands it the cork's route. In line in the one-shot build, out of line for the
// corked datagrams.
__always_inline skbuff* finish_packet_inline(sock* sk, skbuff* skb, ip_cork* cork, ipv6_tx_cork* v6cork,
                                             ipv6_flow* fl)
{
    net_namespace* n = sock_net(sk);
    dst* rt = cork->route;
    skb->hdr.ignore_df = ip6_may_fragment_locally(sk);
    u8 proto = fl->protocol;
    // The routing header's push reads the destination and points this at its first hop; the
    // flow itself is not written.
    in6_addr* daddr = reinterpret_cast<in6_addr*>(fl->daddr);
    ipv6_ext_header_set* opt = v6cork->opt;
    // The buffers were cut with the headers' room in front: the headers go there now. Without
    // extension headers that room is the IPv6 header's alone, and the data already starts at
    // it: pulling past it and pushing it back would leave everything where it is.
    if ((opt && (opt->opt_flen || opt->opt_nflen)) || skb->hdr.trans_off - skb->hdr.net_off != IPV6_HDR_LEN ||
        skb->data != skb_network_header(skb)) {
        skb_pull(skb, unsigned(skb->hdr.trans_off - skb->hdr.net_off));
        if (opt && opt->opt_flen)
            ipv6_push_frag_opts(skb, opt, &proto);
        if (opt && opt->opt_nflen)
            ipv6_push_unfrag_opts(skb, opt, &proto, &daddr, reinterpret_cast<in6_addr*>(fl->saddr));
        skb_push(skb, IPV6_HDR_LEN);
        skb_reset_network_header(skb);
    }
    ipv6_hdr* h = ipv6_hdr_of(skb);
    u32 label = ip6_auto_flowlabel(n, skb, fl, ipv6_full_sock_of(sk), v6cork->flow_hash);
    h->ver_tc_flow = ip6_make_first_word(v6cork->traffic_class, label);
    unsigned payload = skb->len - IPV6_HDR_LEN;
    h->payload_len = cpu_to_be16(u16(payload > IPV6_MAX_PAYLOAD ? 0 : payload));
    h->hop_limit = u8(v6cork->hop_limit);
    h->nexthdr = proto;
    memcpy(&h->saddr, fl->saddr, sizeof(h->saddr));
    h->daddr = *daddr;
    skb->hdr.proto = cpu_to_be16(ETH_P_IPV6);
    skb->hdr.priority = sk->sk_priority;
    skb->hdr.mark = cork->mark;
    skb->stamp = cork->tx_time;
    // The cork's reference on the route moves to the packet.
    skb->dst_ref = reinterpret_cast<unsigned long>(rt);
    cork->route = nullptr;
    inet6_dev* idev = route_idev(rt);
    ip6_count_packet(n, idev, IP_CNT_OUT_REQUESTS, IP_CNT_OUT_OCTETS, skb->len);
    if (proto == IPPROTO_ICMPV6) {
        icmp6_msg_count(n, idev, true, skb_transport_header(skb)[0]);
        icmp6_count(n, idev, ICMP6_CNT_OUT_MSGS);
    }
    // The route has moved to the packet: only the headers' copies may be left to free.
    if (v6cork->opt)
        ip6_cork_free(cork, v6cork);
    return skb;
}

__noinline skbuff* ip6_finish_packet(sock* sk, skbuff* skb, ip_cork* cork, ipv6_tx_cork* v6cork, ipv6_flow* fl)
{
    return finish_packet_inline(sk, skb, cork, v6cork, fl);
}

skbuff* ip6_cork_build(sock* sk, skb_list* queue, ip_cork* cork, ipv6_tx_cork* v6cork, ipv6_flow* fl)
{
    skbuff* skb = skb_dequeue(queue);
    if (!skb) {
        ip6_cork_free(cork, v6cork);
        return nullptr;
    }
    datagram_join_queue(skb, queue);
    return ip6_finish_packet(sk, skb, cork, v6cork, fl);
}

void ip6_cork_flush(sock* sk, skb_list* queue, ip_cork* cork, ipv6_tx_cork* v6cork)
{
    while (skbuff* skb = skb_dequeue_tail(queue)) {
        if (skb_dst(skb))
            ip6_count(sock_net(sk), route_idev(skb_dst(skb)), IP_CNT_OUT_DISCARDS);
        kfree_skb(skb);
    }
    ip6_cork_free(cork, v6cork);
}

}  // namespace

int ip6_append_data(sock* sk, ip6_getfrag_fn getfrag, void* from, int length, int transhdrlen,
                    ipv6_tx_params* params, ipv6_flow* fl, dst* rt, unsigned flags)
{
    if (flags & MSG_PROBE_ONLY)
        return 0;
    ip_cork* cork = &inet_sk(sk)->cork.base;
    ipv6_tx_cork* v6cork = &ipv6_full_sock_of(sk)->tx_cork;
    const bool first = skb_list_empty(&sk->sk_write_queue);
    if (first) {
        int err = ip6_cork_setup(sk, cork, v6cork, params, rt, cork_route::hold);
        if (err)
            return err;
    }
    int err = ip6_cork_append(sk, &sk->sk_write_queue, cork, v6cork, fl, getfrag, from, length, transhdrlen,
                              params->dont_frag, flags);
    // An empty send queues nothing and keeps no cork: the next send to the empty queue sets
    // one up afresh, over this one's route and headers.
    if (!err && first && skb_list_empty(&sk->sk_write_queue))
        ip6_cork_free(cork, v6cork);
    return err;
}

skbuff* ip6_build_pending(sock* sk, ipv6_flow* fl)
{
    return ip6_cork_build(sk, &sk->sk_write_queue, &inet_sk(sk)->cork.base, &ipv6_full_sock_of(sk)->tx_cork, fl);
}

int ip6_send_datagram(skbuff* skb)
{
    net_namespace* n = netdev_namespace(skb_dst(skb)->netdev);
    inet6_dev* idev = route_idev(skb_dst(skb));
    int err = local_out_inline(n, skb->sk, skb);
    if (err > 0)
        err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
    if (err)
        ip6_count(n, idev, IP_CNT_OUT_DISCARDS);
    return err;
}

int ip6_push_pending_frames(sock* sk, ipv6_flow* fl)
{
    skbuff* skb = ip6_build_pending(sk, fl);
    return skb ? ip6_send_datagram(skb) : 0;
}

void ip6_flush_pending_frames(sock* sk)
{
    ip6_cork_flush(sk, &sk->sk_write_queue, &inet_sk(sk)->cork.base, &ipv6_full_sock_of(sk)->tx_cork);
}

skbuff* ip6_build_datagram(sock* sk, ip6_getfrag_fn getfrag, void* from, int length, int transhdrlen,
                           ipv6_tx_params* params, ipv6_flow* fl, dst* rt, unsigned flags, ip_cork* cork,
                           ipv6_tx_cork* v6cork)
{
    if (flags & MSG_PROBE_ONLY) {
        dst_release(rt);
        return nullptr;
    }
    cork->cork_flags = 0;
    cork->route = nullptr;
    v6cork->opt = nullptr;
    int dontfrag = params->dont_frag < 0 ? ipv6_full_sock_of(sk)->no_local_frag : params->dont_frag;
    // The caller's reference goes to the cork, and from there to the packet.
    int err = cork_setup_inline(sk, cork, v6cork, params, rt, cork_route::take);
    if (err) {
        ip6_cork_free(cork, v6cork);
        return static_cast<skbuff*>(ERR_PTR(err));
    }
    datagram_append_shape shape;
    err = append_shape_inline(sk, true, cork, v6cork, fl, &length, &transhdrlen, dontfrag, flags, &shape);
    if (err) {
        ip6_cork_free(cork, v6cork);
        return static_cast<skbuff*>(ERR_PTR(err));
    }
    if (datagram_fits_single(cork, length, flags, &shape)) {
        // Most datagrams are one linear packet: built and finished without a queue between.
        skbuff* skb = datagram_build_single(sk, cork, getfrag, from, length, transhdrlen, flags, &shape, &err);
        if (skb) {
            if (skb->data < skb_network_header(skb))
                skb_pull(skb, unsigned(skb_network_offset(skb)));
            return finish_packet_inline(sk, skb, cork, v6cork, fl);
        }
        ip6_count(sock_net(sk), route_idev(cork->route), IP_CNT_OUT_DISCARDS);
        ip6_cork_free(cork, v6cork);
        return static_cast<skbuff*>(ERR_PTR(err));
    }
    skb_list queue;
    skb_list_init(&queue);
    // Built without the socket's lock, as on IPv4: the data pages come from the task's fragment.
    err = datagram_append_to_queue(sk, &queue, cork, &current->task_frag, getfrag, from, length, transhdrlen, flags,
                                   &shape);
    if (err) {
        ip6_count(sock_net(sk), route_idev(cork->route), IP_CNT_OUT_DISCARDS);
        ip6_cork_flush(sk, &queue, cork, v6cork);
        return static_cast<skbuff*>(ERR_PTR(err));
    }
    return ip6_cork_build(sk, &queue, cork, v6cork, fl);
}

}  // namespace varnu

// ---- output routes ----

namespace varnu {

namespace {

// The route for a flow, with the source chosen when the flow has none: 0 with *out set, or
// the error (no route held then).
int ip6_route_output_resolve(net_namespace* n, const sock* sk, dst** out, ipv6_flow* fl)
{
    auto* saddr = reinterpret_cast<in6_addr*>(fl->saddr);
    auto* daddr = reinterpret_cast<const in6_addr*>(fl->daddr);
    int flags = fl->oif ? lookup_flag_iface : 0;
    if (ipv6_addr_any(saddr)) {
        if (!*out)
            *out = ip6_route_output_flags(n, sk, fl, 0);
        fib6_info* from = (*out)->error ? nullptr : ipv6_route_of(*out)->from;
        int err;
        if (from && from->fib6_prefsrc.plen) {
            *saddr = from->fib6_prefsrc.addr;
            err = 0;
        } else {
            const net_device* dev = from ? (from->nh ? nullptr : from->fib6_nh[0].nh_common.dev) : nullptr;
            err = ipv6_dev_get_saddr(n, dev, daddr, 0, saddr);
        }
        if (err) {
            dst_release(*out);
            *out = nullptr;
            return err;
        }
        // A route that failed before a source existed may not fail with one.
        if ((*out)->error) {
            dst_release(*out);
            *out = nullptr;
        }
    }
    if (!*out)
        *out = ip6_route_output_flags(n, sk, fl, flags);
    int err = (*out)->error;
    if (err) {
        if (err == -ENETUNREACH)
            ip6_count(n, nullptr, IP_CNT_OUT_NO_ROUTES);
        dst_release(*out);
        *out = nullptr;
        return err;
    }
    // An IPv4-mapped source can only reach an IPv4-mapped destination.
    if (ipv6_addr_v4mapped(saddr) && !(ipv6_addr_v4mapped(daddr) || ipv6_addr_any(daddr))) {
        dst_release(*out);
        *out = nullptr;
        return -EAFNOSUPPORT;
    }
    return 0;
}

}  // namespace

int ip6_dst_lookup(net_namespace* n, const sock* sk, dst** out, ipv6_flow* fl)
{
    *out = nullptr;
    return ip6_route_output_resolve(n, sk, out, fl);
}

namespace {

// The flow resolved over `d` (held, or null for a fresh lookup), then the final destination
// set into it.
dst* ip6_dst_resolve_final(net_namespace* n, const sock* sk, dst* d, ipv6_flow* fl, const in6_addr* final_dst)
{
    int err = ip6_route_output_resolve(n, sk, &d, fl);
    if (err)
        return ERR_PTR<dst>(err);
    if (final_dst)
        memcpy(fl->daddr, final_dst, sizeof(fl->daddr));
    // The route, a bundle of transforms the output policies demand, or their error.
    return ip6_policy_route(n, d, fl, sk);
}

}  // namespace

dst* ip6_dst_lookup_flow(net_namespace* n, const sock* sk, ipv6_flow* fl, const in6_addr* final_dst)
{
    return ip6_dst_resolve_final(n, sk, nullptr, fl, final_dst);
}

namespace {

// A route key answers an address when it is a host route for it, or when the route was stored
// for the socket's own address and the flow uses that address.
bool route_key_answers(const rt6key* key, const in6_addr* stored_for, const u8* addr)
{
    const auto* a = reinterpret_cast<const in6_addr*>(addr);
    return (key->plen == 128 && ipv6_addr_equal(&key->addr, a)) || (stored_for && ipv6_addr_equal(stored_for, a));
}

// The cached route `d` (counted) for this flow, or null with it released.
dst* ip6_sk_dst_check(const sock* sk, dst* d, const ipv6_flow* fl)
{
    if (!d)
        return nullptr;
    const ipv6_sock_info* np = ipv6_sock_of(sk);
    const ipv6_route* rt = ipv6_route_of(d);
    if (d->family_ops->family != AF_INET6 || !route_key_answers(&rt->rt6i_dst, np->route_daddr_key, fl->daddr) ||
        !route_key_answers(&rt->rt6i_src, np->route_saddr_key, fl->saddr) ||
        (fl->oif && fl->oif != d->netdev->ifindex && !(fl->flags & IPV6_FLOW_SKIP_NH_OIF))) {
        dst_release(d);
        return nullptr;
    }
    return d;
}

}  // namespace

// ---- the unconnected send's memo ----

namespace {

__always_inline void ipv6_flow_copy(ipv6_flow* to, const ipv6_flow* from)
{
    auto* t = reinterpret_cast<ipv6_flow_word*>(to);
    const auto* f = reinterpret_cast<const ipv6_flow_word*>(from);
    for (size_t i = 0; i < IPV6_FLOW_WORDS; i++)
        t[i] = f[i];
}

// Whether a lookup's route may be remembered: a per-CPU copy of a plain entry (no lifetime,
// no nexthop object, no siblings), whose answer the generation follows. Exceptions and
// uncached clones are left to the lookup. Under RCU.
bool route_rememberable(dst* d)
{
    const ipv6_route* rt = ipv6_route_of(d);
    if (d->error || !(rt->rt6i_flags & RTF_PCPU) || rt->sernum || d->staleness != DST_OBSOLETE_FORCE_CHK)
        return false;
    const fib6_info* from = rcu_dereference(rt->from);
    return from && !(from->fib6_flags & RTF_EXPIRES) && !from->nh && !from->fib6_nsiblings;
}

// Whether the lookup changed nothing in the flow but its source and input interface (what a
// hit restores).
bool only_source_changed(const ipv6_flow* key, const ipv6_flow* out)
{
    ipv6_flow expect;
    ipv6_flow_copy(&expect, key);
    memcpy(expect.saddr, out->saddr, sizeof(expect.saddr));
    expect.iif = out->iif;
    return ipv6_flows_equal(&expect, out);
}

}  // namespace

dst* ip6_sk_dst_lookup_memo_miss(sock* sk, ipv6_flow* fl, u32* flow_hash)
{
    *flow_hash = 0;
    if (READ_ONCE(sk->sk_dst_cache))
        return ip6_sk_dst_lookup_flow(sk, fl, nullptr, false);
    net_namespace* n = sock_net(sk);
    ipv6_sock_info* np = ipv6_sock_of(sk);
    const u32 gen = READ_ONCE(n->ipv6.route_gen);
    const u32 transient = READ_ONCE(ip6_route_transient_reads);
    ipv6_flow key;
    ipv6_flow_copy(&key, fl);
    dst* d = nullptr;
    int err = ip6_route_output_resolve(n, sk, &d, fl);
    if (err)
        return ERR_PTR<dst>(err);
    // Kept only when nothing moved during the lookup and nothing it read escapes the
    // generation.
    rcu_read_lock();
    bool keep = gen == READ_ONCE(n->ipv6.route_gen) && transient == READ_ONCE(ip6_route_transient_reads) &&
                route_rememberable(d) && only_source_changed(&key, fl) && ipv6_flow_is_senders(&key);
    rcu_read_unlock();
    if (keep) {
        ipv6_route_memo* m = np->route_memo;
        if (!m) {
            m = static_cast<ipv6_route_memo*>(kzalloc(sizeof(*m), GFP_ATOMIC | __GFP_NOWARN));
            np->route_memo = m;
        }
        if (m) {
            dst_hold(d);
            dst* old = m->route;
            m->route = d;
            m->route_gen = gen;
            m->bound_dev_if = sk->sk_bound_dev_if;
            ipv6_flow_copy(&m->key, &key);
            memcpy(&m->out_saddr, fl->saddr, sizeof(m->out_saddr));
            m->out_iif = fl->iif;
            m->flow_hash = __get_hash_from_flowi6(fl);
            if (old)
                dst_release(old);
        }
    }
    return ip6_policy_route(n, d, fl, sk);
}

void ip6_route_memo_free(ipv6_sock_info* np)
{
    ipv6_route_memo* m = np->route_memo;
    if (!m)
        return;
    np->route_memo = nullptr;
    if (m->route)
        dst_release(m->route);
    kfree(m);
}

dst* ip6_sk_dst_lookup_flow(sock* sk, ipv6_flow* fl, const in6_addr* final_dst, bool connected)
{
    net_namespace* n = sock_net(sk);
    // Unconnected sockets never store a route: their sends skip the check of an empty cache.
    dst* cached = READ_ONCE(sk->sk_dst_cache) ? sk_dst_check(sk, ipv6_sock_of(sk)->route_cookie) : nullptr;
    dst* d = ip6_sk_dst_check(sk, cached, fl);
    // A held route still needs a source when the flow has none.
    if (d)
        return ip6_dst_resolve_final(n, sk, d, fl, final_dst);
    d = ip6_dst_lookup_flow(n, sk, fl, final_dst);
    if (connected && !IS_ERR(d)) {
        dst_hold(d);
        ip6_sk_store_route(sk, d, fl);
    }
    return d;
}

}  // namespace varnu
