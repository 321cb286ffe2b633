// IPv6 services for netfilter and the bridge's netfilter layer, reached through
// `nf_ipv6_ops` or these exported functions so that neither calls into IPv6 on its own:
// re-routing a local packet a hook rewrote, a route lookup for a flow, and fragmentation of a
// bridged packet that connection tracking reassembled.
#include <net/netfilter_ipv6.h>

#include <net/dst.h>
#include <net/if_inet6.h>
#include <net/ip.h>
#include <net/ip6_output.h>
#include <net/ip6_route.h>
#include <net/ip_output.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/request_sock.h>
#include <net/sock.h>
#include <uapi/varnu/ipv6.h>
#include <uapi/varnu/netfilter.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/rcupdate.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/user_namespace.h>

namespace varnu {

int ip6_route_me_harder(net_namespace* net, sock* sk_partial, skbuff* skb)
{
    // A request socket answers for its listener.
    sock* sk = sk_partial;
    if (sk && sk->sk_state == TCP_NEW_SYN_RECV)
        sk = reqsk_listener(inet_reqsk(sk));
    const ipv6_hdr* iph = ipv6_hdr_of(skb);
    bool strict = ipv6_addr_type(&iph->daddr) & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL);
    dst* old = skb_dst(skb);

    ipv6_flow fl{};
    if (sk && sk->sk_bound_dev_if)
        fl.oif = sk->sk_bound_dev_if;
    else if (strict && old && old->netdev)
        fl.oif = old->netdev->ifindex;
    fl.mark = skb->hdr.mark;
    fl.uid = sk && sk_fullsock(sk) ? sk->sk_uid : make_kuid(net->user_ns, 0);
    memcpy(fl.daddr, &iph->daddr, 16);
    memcpy(fl.saddr, &iph->saddr, 16);

    dst* d = ip6_route_output_flags(net, sk, &fl, 0);
    if (int err = d->error) {
        ip6_count(net, ipv6_route_of(d)->rt6i_idev, IP_CNT_OUT_NO_ROUTES);
        dst_release(d);
        return err;
    }
    skb_dst_drop(skb);
    skb->dst_ref = reinterpret_cast<unsigned long>(d);
    // No IPsec transform is built, so the route stands as looked up.

    unsigned hh_len = d->netdev->hard_header_len;
    unsigned headroom = skb_headroom(skb);
    if (headroom < hh_len && pskb_expand_head(skb, int(round_up(hh_len - headroom, 16u)), 0, GFP_ATOMIC))
        return -ENOMEM;
    return 0;
}

int ipv6_nf_queue_reroute(skbuff* skb, const nf_queue_entry* entry)
{
    // Only a local-out packet was routed before it was queued.
    if (entry->state.hook != NF_INET_LOCAL_OUT)
        return 0;
    const auto* key = static_cast<const nf_ipv6_route_key*>(nf_queue_entry_route_key(entry));
    const ipv6_hdr* iph = ipv6_hdr_of(skb);
    if (ipv6_addr_equal(&iph->daddr, &key->daddr) && ipv6_addr_equal(&iph->saddr, &key->saddr) &&
        skb->hdr.mark == key->mark)
        return 0;
    return ip6_route_me_harder(entry->state.net, entry->state.sk, skb);
}

namespace {

// Stands for a socket bound to an interface so that a strict lookup keeps to the flow's;
// the route lookup reads nothing else of it. Zero in the image (a socket record is 544 bytes
// of zeros but for that one field), the field is set before each use.
constinit sock strict_lookup_sock{};

}  // namespace

int __nf_ip6_route(net_namespace* net, dst** out, ipv6_flow* fl, bool strict)
{
    if (strict)
        strict_lookup_sock.sk_bound_dev_if = 1;
    dst* d = ip6_route_output_flags(net, strict ? &strict_lookup_sock : nullptr, fl, 0);
    if (int err = d->error) {
        dst_release(d);
        return err;
    }
    *out = d;
    return 0;
}

// ---- bridged packets ----

namespace {

int bridge_drop(skbuff* skb)
{
    kfree_skb(skb);
    return 0;
}

// Sends the head and every buffer of its fragment list as one fragment each.
int bridge_fragment_list(net_namespace* net, sock* sk, skbuff* skb, const bridge_frag_data* data,
                         bridge_frag_output_fn output, unsigned hlen, u8* prevhdr, u8 nexthdr, u32 ident)
{
    ip6_fraglist_state st;
    if (int err = ip6_fraglist_init(skb, hlen, prevhdr, nexthdr, ident, &st)) {
        kfree_skb_list(skb_shinfo(skb)->frag_chain);
        skb_shinfo(skb)->frag_chain = nullptr;
        kfree_skb(skb);
        return err;
    }
    u64 stamp = skb->stamp;
    int err;
    for (;;) {
        if (st.next_frag)
            ip6_fraglist_prepare(skb, &st);
        skbuff* next = ip6_fraglist_next(&st);
        skb->stamp = stamp;
        err = output(net, sk, data, skb);
        if (err) {
            kfree_skb(next);
            break;
        }
        if (!next)
            break;
        skb = next;
    }
    kfree(st.saved_hdr);
    kfree_skb_list(st.next_frag);
    return err;
}

}  // namespace

int br_ip6_fragment(net_namespace* net, sock* sk, skbuff* skb, const bridge_frag_data* data,
                    bridge_frag_output_fn output)
{
    u8* prevhdr;
    int hlen = ip6_find_1stfragopt(skb, &prevhdr);
    if (hlen < 0)
        return bridge_drop(skb);
    u8 nexthdr = *prevhdr;
    unsigned mtu = bridge_cb(skb)->frag_max_size;
    if (mtu < IPV6_MIN_MTU || mtu > skb->dev->mtu || unsigned(hlen) + IPV6_FRAG_HDR_LEN + 8 > mtu)
        return bridge_drop(skb);
    unsigned room = mtu - unsigned(hlen) - IPV6_FRAG_HDR_LEN;
    u32 ident = ipv6_select_ident(net, &ipv6_hdr_of(skb)->daddr, &ipv6_hdr_of(skb)->saddr);
    if (skb->hdr.ip_summed == CSUM_PARTIAL && skb_checksum_help(skb))
        return bridge_drop(skb);
    unsigned link_room = ip_reserved_link_room(skb->dev);

    if (skb_has_frag_chain(skb)) {
        unsigned first = skb_headlen(skb) + skb_pagelen_frags(skb) - unsigned(hlen);
        if (first > room || skb_headroom(skb) < link_room + IPV6_FRAG_HDR_LEN)
            return bridge_drop(skb);
        bool as_listed = !skb_cloned(skb);
        for (skbuff* f = skb_shinfo(skb)->frag_chain; as_listed && f; f = f->next) {
            if (f->len > room || skb_headroom(f) < unsigned(hlen) + link_room + IPV6_FRAG_HDR_LEN)
                return bridge_drop(skb);
            if (skb_shared(f))
                as_listed = false;
        }
        if (as_listed)
            return bridge_fragment_list(net, sk, skb, data, output, unsigned(hlen), prevhdr, nexthdr, ident);
    }

    ip6_slowfrag_state st;
    ip6_frag_init(skb, unsigned(hlen), room, skb->dev->extra_tailroom, link_room, prevhdr, nexthdr, ident, &st);
    while (st.remaining > 0) {
        skbuff* f = ip6_frag_next(skb, &st);
        if (IS_ERR(f))
            return bridge_drop(skb);
        f->stamp = skb->stamp;
        if (output(net, sk, data, f))
            return bridge_drop(skb);
    }
    consume_skb(skb);
    return 0;
}

namespace {

const struct nf_ipv6_ops ipv6_glue_ops = {
    .route_input = ip6_route_input_set_dst,
    .fragment = ip6_fragment_and_send,
    .reroute = ipv6_nf_queue_reroute,
};

}  // namespace

void ipv6_nf_glue_setup() { rcu_assign_pointer(nf_ipv6_ops, &ipv6_glue_ops); }

}  // namespace varnu
