// The IPv4 output path: local-out hook → the route's output operation (post-routing hook) →
// cgroup egress filter → size check (fragmentation or "fragmentation needed") → the next hop's
// neighbour → the device queue.
//
// Every step consumes the packet. Runs in process context (socket sends) and in softirq
// context (forwarding, timers); the neighbour lookup and the cached-header copy run with
// bottom halves disabled, under RCU, and take no reference on the neighbour.
#include <net/arp.h>
#include <net/dst.h>
#include <net/icmp.h>
#include <net/ip.h>
#include <net/ip_datagram.h>
#include <net/inet_sock.h>
#include <net/inetpeer.h>
#include <net/ip_output.h>
#include <net/lwtunnel.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <uapi/varnu/in_route.h>
#include <net/sock.h>
#include <varnu/bpf_cgroup.h>
#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/netfilter.h>
#include <varnu/prandom.h>

#include "ip_out_private.h"

namespace varnu {

void ip_send_check(u8* iph)
{
    iph[10] = 0;
    iph[11] = 0;
    u16 sum = ip_fast_csum(iph, iph[0] & 0xfu);
    put_unaligned_be16(sum, iph + 10);
}

int ip_select_ttl(const sock* sk, const dst* d) { return socket_or_route_ttl(sk, d); }

unsigned ip_dst_mtu_forward(const dst* d)
{
    unsigned mtu = dst_metric_value(d, DST_METRIC_MTU);
    if (!mtu) {
        mtu = d->netdev->mtu;
        if (mtu > 65535)
            mtu = 65535;
    }
    const lwtunnel_state* lwt = d->lwtstate;
    if (lwt && (lwt->flags & (LWT_REDIRECTS_OUTPUT | LWT_REDIRECTS_XMIT)) && lwt->headroom < mtu)
        mtu -= lwt->headroom;
    return mtu;
}

bool ip_dst_mtu_locked(const dst* d) { return route_mtu_locked(d); }

namespace {

// ip_packet_mtu's body, in line in the output's size check.
template <path_mtu_read R>
__always_inline unsigned packet_mtu_inline(const sock* sk, const skbuff* skb)
{
    const dst* d = skb_dst(skb);
    // Sockets that probe, follow the interface MTU or omit discovery use the device's MTU.
    if (sk && sk->sk_family == AF_INET && sk_fullsock(sk) && inet_sk(sk)->pmtu_mode >= IP_PMTUDISC_PROBE) {
        unsigned mtu = d->netdev->mtu < 65535 ? d->netdev->mtu : 65535;
        const lwtunnel_state* lwt = d->lwtstate;
        if (lwt && (lwt->flags & (LWT_REDIRECTS_OUTPUT | LWT_REDIRECTS_XMIT)) && lwt->headroom < mtu)
            mtu -= lwt->headroom;
        return mtu;
    }
    // A packet of this host's own (the common case) needs neither the setting nor the lock.
    if (!(ipv4_cb(skb)->flags & IPV4_CB_FORWARDED) ||
        netdev_namespace(d->netdev)->ipv4.sysctl_ip_forward_use_pmtu || ip_dst_mtu_locked(d))
        return route_path_mtu<R>(d);
    return ip_dst_mtu_forward(d);
}

}  // namespace

unsigned ip_packet_mtu(const sock* sk, const skbuff* skb)
{
    return packet_mtu_inline<path_mtu_read::by_family>(sk, skb);
}

int ip_dst_output_call(net_namespace* ns, sock* sk, skbuff* skb)
{
    return skb_dst(skb)->output_fn(ns, sk, skb);
}

namespace {

// The header's length and sum, then the local-out hook: in line in both entries, so that a
// packet sent on pays one call for them.
__always_inline int local_out_hook(net_namespace* ns, sock* sk, skbuff* skb)
{
    u8* iph = skb_network_header(skb);
    put_unaligned_be16(u16(skb->len), iph + 2);
    ip_send_check(iph);
    skb->hdr.proto = cpu_to_be16(ETH_P_IPV4);
    return nf_hook(NFPROTO_IPV4, NF_INET_LOCAL_OUT, ns, sk, skb, nullptr, skb_dst(skb)->netdev,
                   ip_dst_output_call);
}

}  // namespace

int ip_local_out_hook(net_namespace* ns, sock* sk, skbuff* skb) { return local_out_hook(ns, sk, skb); }

namespace {

// ip_output_unicast's body (defined below).
template <path_mtu_read R>
int output_unicast_inline(net_namespace* ns, sock* sk, skbuff* skb);

}  // namespace

namespace {

template <path_mtu_read R>
__always_inline int local_out_inline(net_namespace* ns, sock* sk, skbuff* skb)
{
    int ret = local_out_hook(ns, sk, skb);
    if (ret == 1) {
        // Most packets leave by a unicast route: its output in line, any other through the
        // route's own.
        int (*output)(net_namespace*, sock*, skbuff*) = skb_dst(skb)->output_fn;
        ret = output == ip_output_unicast ? output_unicast_inline<R>(ns, sk, skb) : output(ns, sk, skb);
    }
    return ret;
}

}  // namespace

int ip_local_out(net_namespace* ns, sock* sk, skbuff* skb)
{
    return local_out_inline<path_mtu_read::in_line>(ns, sk, skb);
}

// A datagram the builder finished, sent; here, so that the local output goes on in its frame.
int ip_send_built_packet(net_namespace* net, skbuff* skb)
{
    int err = local_out_inline<path_mtu_read::in_line>(net, skb->sk, skb);
    if (err > 0)
        err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
    if (err)
        ip_count(net, IP_CNT_OUT_DISCARDS);
    return err;
}

namespace {

// Whether a socket's packet of `len` bytes goes with DF set.
bool socket_sets_df(const sock* sk, const dst* d)
{
    const inet_sock* inet = inet_sk(sk);
    return inet->pmtu_mode == IP_PMTUDISC_DO ||
           (inet->pmtu_mode == IP_PMTUDISC_WANT && !ip_dst_mtu_locked(d));
}

}  // namespace

int __ip_queue_xmit(sock* sk, skbuff* skb, ipv4_flow* fl, u8 tos)
{
    inet_sock* inet = inet_sk(sk);
    net_namespace* ns = sock_net(sk);
    rcu_read_lock();
    ipv4_options_holder* held = rcu_dereference(inet->ip_options);
    const ipv4_options* opt = held ? &held->opt : nullptr;
    ipv4_route* rt = skb_route(skb);
    if (!rt) {
        rt = route_of(__sk_dst_check(sk, 0));
        if (!rt) {
            u32 daddr = sk->sk_daddr;
            if (opt && opt->srr)
                daddr = opt->faddr;
            *fl = ipv4_flow{};
            fl->oif = sk->sk_bound_dev_if;
            fl->iif = 1;
            fl->mark = sk->sk_mark;
            fl->tos = u8((tos & 0x1e) | (sock_flag(sk, SOCK_LOCALROUTE) ? IPV4_FLOW_TOS_ONLINK : 0));
            fl->scope = RT_SCOPE_UNIVERSE;
            fl->protocol = u8(sk->sk_protocol);
            fl->flags = inet_test_flag(sk, inet_flag::transparent_proxy) || inet_test_flag(sk, inet_flag::header_included)
                            ? IPV4_FLOW_ANY_SOURCE
                            : 0;
            fl->daddr = daddr;
            fl->saddr = inet->saddr;
            fl->dport = sk->sk_dport;
            fl->sport = inet->source_port;
            fl->uid = sk->sk_uid;
            rt = ip_route_output_flow(ns, fl, sk);
            if (IS_ERR(rt))
                goto no_route;
            sk_setup_caps(sk, &rt->dst);
        }
        // The socket's cached route keeps it alive while the read lock is held.
        skb->dst_ref = reinterpret_cast<unsigned long>(&rt->dst) | 1;
    }
    if (opt && opt->is_strictroute && rt->uses_gateway)
        goto no_route;
    {
        unsigned optlen = opt ? opt->optlen : 0;
        skb_push(skb, 20 + optlen);
        skb_reset_network_header(skb);
        ipv4_hdr* iph = ip_hdr(skb);
        iph->ver_ihl = 0x45;
        iph->tos = tos;
        bool df = socket_sets_df(sk, &rt->dst) && !skb->hdr.ignore_df;
        iph->frag_off = cpu_to_be16(df ? IP_DF : 0);
        iph->ttl = u8(ip_select_ttl(sk, &rt->dst));
        iph->protocol = u8(sk->sk_protocol);
        iph->saddr = fl->saddr;
        iph->daddr = fl->daddr;
        iph->check = 0;
        if (optlen) {
            iph->ver_ihl = u8(0x40 | (5 + optlen / 4));
            ip_options_write(skb, opt, sk->sk_daddr, rt, false);
        }
        unsigned segs = skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
        if (sk->sk_daddr) {
            iph->id = cpu_to_be16(inet->ip_id_next);
            inet->ip_id_next = u16(inet->ip_id_next + segs);
        } else if (df) {
            iph->id = 0;
        } else {
            __ip_select_ident(ns, iph, int(segs));
        }
        skb->hdr.priority = sk->sk_priority;
        skb->hdr.mark = sk->sk_mark;
        int err = ip_local_out(ns, sk, skb);
        rcu_read_unlock();
        return err;
    }

no_route:
    rcu_read_unlock();
    ip_count(ns, IP_CNT_OUT_NO_ROUTES);
    kfree_skb(skb);
    return -EHOSTUNREACH;
}
EXPORT_SYMBOL(__ip_queue_xmit);

int ip_build_and_send_pkt(skbuff* skb, const sock* sk, u32 saddr, u32 daddr, const ipv4_options* opt)
{
    const inet_sock* inet = inet_sk(sk);
    ipv4_route* rt = skb_route(skb);
    net_namespace* ns = sock_net(sk);
    unsigned optlen = opt ? opt->optlen : 0;
    skb_push(skb, 20 + optlen);
    skb_reset_network_header(skb);
    ipv4_hdr* iph = ip_hdr(skb);
    iph->ver_ihl = 0x45;
    iph->tos = inet->tos;
    iph->ttl = u8(ip_select_ttl(sk, &rt->dst));
    iph->daddr = opt && opt->srr ? opt->faddr : daddr;
    iph->saddr = saddr;
    iph->protocol = u8(sk->sk_protocol);
    iph->check = 0;
    if (skb->len <= 68 || inet->pmtu_mode == IP_PMTUDISC_DO ||
        (inet->pmtu_mode == IP_PMTUDISC_WANT && !ip_dst_mtu_locked(&rt->dst))) {
        iph->frag_off = cpu_to_be16(IP_DF);
        iph->id = 0;
    } else {
        iph->frag_off = 0;
        if (iph->protocol == IPPROTO_TCP)
            iph->id = u16(prandom_u32());
        else
            __ip_select_ident(ns, iph, 1);
    }
    if (optlen) {
        iph->ver_ihl = u8(0x40 | (5 + optlen / 4));
        ip_options_write(skb, opt, daddr, rt, false);
    }
    skb->hdr.priority = sk->sk_priority;
    if (!skb->hdr.mark)
        skb->hdr.mark = sk->sk_mark;
    return ip_local_out(ns, skb->sk, skb);
}
EXPORT_SYMBOL(ip_build_and_send_pkt);

namespace {

void count_out_request(net_namespace* ns, const skbuff* skb)
{
    ip_count(ns, IP_CNT_OUT_REQUESTS);
    ip_count_add(ns, IP_CNT_OUT_OCTETS, skb->len);
}

int ip_output_egress_filter(net_namespace* ns, sock* sk, skbuff* skb)
{
    // The group's egress programs run only on a socket's own packet while any program is
    // attached anywhere (the test cgroup_bpf_egress_then makes first): else straight on.
    if (!cgroup_bpf_enabled() || !sk || sk != skb->sk)
        return ip_output_size_check(ns, sk, skb);
    return cgroup_bpf_egress_then(ns, sk, skb, ip_output_size_check);
}

int ip_post_routing(net_namespace* ns, sock* sk, skbuff* skb)
{
    if (ipv4_cb(skb)->flags & IPV4_CB_REROUTED)
        return ip_output_egress_filter(ns, sk, skb);
    int ret = nf_hook(NFPROTO_IPV4, NF_INET_POST_ROUTING, ns, sk, skb, nullptr, skb->dev,
                      ip_output_egress_filter);
    return ret == 1 ? ip_output_egress_filter(ns, sk, skb) : ret;
}

int ip_multicast_loopback_finish(net_namespace* ns, sock* sk, skbuff* skb)
{
    ipv4_route* rt = skb_route(skb);
    if (net_device* lo = ns->loopback_dev) {
        ipv4_route* copy = rt_dst_clone(lo, rt);
        if (copy && !IS_ERR(copy)) {
            copy->input_ifindex = 0;
            if (!(skb->dst_ref & 1))
                dst_release(&rt->dst);
            skb->dst_ref = reinterpret_cast<unsigned long>(&copy->dst);
        }
    }
    return dev_loopback_xmit(ns, sk, skb);
}

void ip_loop_copy(net_namespace* ns, sock* sk, skbuff* skb)
{
    skbuff* copy = skb_clone(skb, GFP_ATOMIC);
    if (!copy)
        return;
    int ret = nf_hook(NFPROTO_IPV4, NF_INET_POST_ROUTING, ns, sk, copy, nullptr, copy->dev,
                      ip_multicast_loopback_finish);
    if (ret == 1)
        (void)ip_multicast_loopback_finish(ns, sk, copy);
}

}  // namespace

int ip_output_multicast(net_namespace* ns, sock* sk, skbuff* skb)
{
    ipv4_route* rt = skb_route(skb);
    count_out_request(ns, skb);
    skb->dev = rt->dst.netdev;
    skb->hdr.proto = cpu_to_be16(ETH_P_IPV4);

    if (rt->route_flags & ROUTE_F_MULTICAST) {
        if (sk_mc_loop(sk) &&
            ((rt->route_flags & ROUTE_F_LOCAL) || !(ipv4_cb(skb)->flags & IPV4_CB_FORWARDED)))
            ip_loop_copy(ns, sk, skb);
        // Multicast with TTL 0 never leaves the host.
        if (skb_network_header(skb)[8] == 0) {
            kfree_skb(skb);
            return 0;
        }
    }
    if (rt->route_flags & ROUTE_F_BROADCAST)
        ip_loop_copy(ns, sk, skb);
    return ip_post_routing(ns, sk, skb);
}

namespace {

// A segmentation packet too long for the MTU: segmented, each segment fragmented as needed.
__noinline int ip_output_gso_segments(net_namespace* ns, sock* sk, skbuff* skb, unsigned mtu)
{
    u64 features = netif_skb_features(skb) & ~DEV_FEAT_GSO_MASK;
    skbuff* segs = __skb_gso_segment(skb, features, true);
    if (!segs || IS_ERR(segs)) {
        kfree_skb(skb);
        return -ENOMEM;
    }
    consume_skb(skb);
    return skb_segments_send_each(
        segs, [=](skbuff* seg) { return ip_fragment_respect_df(ns, sk, seg, mtu, ip_output_to_neighbour); });
}

// The size check's body, in line in the unicast output too.
template <path_mtu_read R>
__always_inline int size_check_inline(net_namespace* ns, sock* sk, skbuff* skb)
{
    dst* d = skb_dst(skb);
    if (d->ipsec_state) {
        ipv4_cb(skb)->flags |= IPV4_CB_REROUTED;
        return d->output_fn(ns, sk, skb);
    }
    unsigned mtu = packet_mtu_inline<R>(sk, skb);
    if (skb_is_gso(skb)) {
        if (skb_gso_validate_network_len(skb, mtu))
            return ip_output_to_neighbour(ns, sk, skb);
        return ip_output_gso_segments(ns, sk, skb, mtu);
    }
    if (skb->len > mtu || ipv4_cb(skb)->frag_max_size)
        return ip_fragment_respect_df(ns, sk, skb, mtu, ip_output_to_neighbour);
    return ip_output_to_neighbour(ns, sk, skb);
}

}  // namespace

int ip_output_size_check(net_namespace* ns, sock* sk, skbuff* skb)
{
    return size_check_inline<path_mtu_read::by_family>(ns, sk, skb);
}

namespace {

template <path_mtu_read R>
__always_inline int output_unicast_inline(net_namespace* ns, sock* sk, skbuff* skb)
{
    count_out_request(ns, skb);
    skb->dev = skb_dst(skb)->netdev;
    skb->hdr.proto = cpu_to_be16(ETH_P_IPV4);
    // No post-routing hook and no group program anywhere (what ip_post_routing and the egress
    // filter would find): the size check goes on in this frame.
    if (!READ_ONCE(nf_ipv4_hooks_needed[NF_INET_POST_ROUTING]) && !cgroup_bpf_enabled())
        return size_check_inline<R>(ns, sk, skb);
    return ip_post_routing(ns, sk, skb);
}

}  // namespace

int ip_output_unicast(net_namespace* ns, sock* sk, skbuff* skb)
{
    return output_unicast_inline<path_mtu_read::by_family>(ns, sk, skb);
}

int ip_fragment_respect_df(net_namespace* ns, sock* sk, skbuff* skb, unsigned mtu,
                           int (*output)(net_namespace*, sock*, skbuff*))
{
    bool df = get_unaligned_be16(skb_network_header(skb) + 6) & IP_DF;
    u16 max_frag = ipv4_cb(skb)->frag_max_size;
    if (df && (!skb->hdr.ignore_df || (max_frag && max_frag > mtu))) {
        ip_count(ns, IP_CNT_FRAG_FAILS);
        __icmp_send(skb, ICMP_MSG_UNREACHABLE, ICMP_UNREACH_NEEDS_FRAG, mtu, &ipv4_cb(skb)->opt);
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    return ip_fragment_output(ns, sk, skb, mtu, output);
}

namespace {

// The IPv4 neighbour of `key` on `dev` in the ARP table, without a reference (RCU held),
// with the table's hash given.
template <typename Hash>
__always_inline neighbour* ipv4_neigh_find_noref(neigh_hash_table* ht, net_device* dev, u32 key, Hash hash_of)
{
    u32 hash = hash_of(ht) >> (32 - ht->shift);
    for (neighbour* n = rcu_dereference(ht->buckets[hash]); n; n = rcu_dereference(n->hash_next)) {
        u32 k;
        __builtin_memcpy(&k, n->key, 4);
        if (k == key && n->netdev == dev)
            return n;
    }
    return nullptr;
}

// A packet that asked for it confirms the neighbour's reachability.
__always_inline void neigh_confirm_by(neighbour* n, skbuff* skb)
{
    if (!skb->hdr.neigh_confirm)
        return;
    unsigned long now = jiffies;
    if (READ_ONCE(n->confirmed_at) != now)
        WRITE_ONCE(n->confirmed_at, now);
    if (skb->sk && READ_ONCE(skb->sk->sk_dst_pending_confirm))
        WRITE_ONCE(skb->sk->sk_dst_pending_confirm, 0u);
}

// Copies the neighbour's cached link-layer header in front of the data and queues the packet
// (bottom halves off): any header length, and a packet without the room for it.
__noinline int neigh_cached_xmit_general(neighbour* n, skbuff* skb)
{
    header_cache* hh = &n->hdr_cache;
    unsigned hh_len, copied;
    unsigned seq;
    do {
        seq = read_seqcount_begin(&hh->hdr_seq);
        hh_len = READ_ONCE(hh->hdr_len);
        copied = hh_len <= 16 ? 16 : (hh_len + 15) & ~15u;
        if (skb_headroom(skb) < copied)
            break;
        __builtin_memcpy(skb->data - copied, hh->data, copied);
    } while (read_seqcount_retry(&hh->hdr_seq, seq));
    if (skb_headroom(skb) < copied) {
        WARN_ON_ONCE(true);
        kfree_skb(skb);
        return 1;
    }
    skb_push(skb, hh_len);
    return dev_queue_xmit_bh_off(skb);
}

// The same for the one 16-byte block that nearly every header fits (Ethernet's 14 bytes): a
// copy of constant size, done in place, and a push that the room checked cannot overrun.
__always_inline int neigh_cached_xmit(neighbour* n, skbuff* skb)
{
    if (!neigh_push_cached_header(n, skb))
        return neigh_cached_xmit_general(n, skb);
    return dev_queue_xmit_bh_off(skb);
}

// The neighbour step past the cached header: the entry created when there is none, and sent
// through its output function, which resolves the address or builds the header (bottom
// halves off, RCU held).
__noinline int neigh_output_uncached(neigh_table* tbl, neighbour* n, u32 nexthop, net_device* dev, skbuff* skb)
{
    if (!n && tbl)
        n = __neigh_create(tbl, &nexthop, dev, false);
    if (!n || IS_ERR(n)) {
        kfree_skb(skb);
        return -EINVAL;
    }
    neigh_confirm_by(n, skb);
    return n->output_fn(n, skb);
}

// The neighbour step with the lookup through the table's own hash callback: a table in the
// ARP slot other than the ARP table's, or none (bottom halves off, RCU held).
__noinline int neigh_output_by_callback(neigh_table* tbl, u32 nexthop, u32 key, net_device* dev, skbuff* skb)
{
    neighbour* n = nullptr;
    if (neigh_hash_table* ht = tbl ? rcu_dereference(tbl->hash_table) : nullptr)
        n = ipv4_neigh_find_noref(ht, dev, key,
                                  [&](neigh_hash_table* h) { return tbl->hash(&key, dev, h->hash_rnd); });
    if (n && (READ_ONCE(n->state) & NUD_LIVE) && READ_ONCE(n->hdr_cache.hdr_len)) {
        neigh_confirm_by(n, skb);
        return neigh_cached_xmit(n, skb);
    }
    return neigh_output_uncached(tbl, n, nexthop, dev, skb);
}

// The neighbour step of an IPv4 (or no) gateway: the ARP entry looked up without a reference,
// and a resolved one with a cached header a copy of the header and the queue's transmission,
// all in one section with bottom halves off. Every call here is the last step of its branch,
// so that nothing but the result is kept across one.
__always_inline int ipv4_neighbour_xmit(skbuff* skb, ipv4_route* rt, net_device* dev)
{
    local_bh_disable();
    rcu_read_lock();
    u32 nexthop = rt->gateway_family == ROUTE_GW_IPV4 ? route_gateway4(rt)
                                                     : get_unaligned_u32(skb_network_header(skb) + 16);
    u32 key = (dev->flags & (IFACE_LOOPBACK | IFACE_POINTOPOINT)) ? 0 : nexthop;
    // The ARP table through the registry: it is neighbour table 0 once ARP has started.
    neigh_table* tbl = neigh_table_of(NEIGH_ARP_TABLE);
    neigh_hash_table* ht = tbl ? rcu_dereference(tbl->hash_table) : nullptr;
    int ret;
    if (!ht || tbl->hash != arp_neigh_hash) {
        ret = neigh_output_by_callback(tbl, nexthop, key, dev, skb);
    } else {
        // The ARP table's own hash, in line.
        neighbour* n = ipv4_neigh_find_noref(ht, dev, key,
                                             [&](neigh_hash_table* h) { return arp_hash_of(key, dev, h->hash_rnd); });
        if (n && (READ_ONCE(n->state) & NUD_LIVE) && READ_ONCE(n->hdr_cache.hdr_len)) {
            neigh_confirm_by(n, skb);
            ret = neigh_cached_xmit(n, skb);
        } else {
            ret = neigh_output_uncached(tbl, n, nexthop, dev, skb);
        }
    }
    rcu_read_unlock();
    local_bh_enable();
    return ret;
}

// The packet's way to its neighbour when it needs more than the cached header: more room for
// the link header, a light-weight tunnel that transmits it, an IPv6 next hop.
__noinline int ip_output_to_neighbour_general(skbuff* skb)
{
    dst* d = skb_dst(skb);
    ipv4_route* rt = route_of(d);
    net_device* dev = d->netdev;

    unsigned hh_room = ip_reserved_link_room(dev);
    if (skb_headroom(skb) < hh_room && dev->header_ops) {
        skbuff* copy = skb_realloc_headroom(skb, hh_room);
        if (!copy) {
            kfree_skb(skb);
            return -ENOMEM;
        }
        if (skb->sk)
            skb_set_owner_w(copy, skb->sk);
        consume_skb(skb);
        skb = copy;
    }

    if (d->lwtstate && (d->lwtstate->flags & LWT_REDIRECTS_XMIT)) {
        int ret = lwtunnel_xmit(skb);
        if (ret <= 0)
            return ret;
    }

    if (rt->gateway_family != ROUTE_GW_IPV6)
        return ipv4_neighbour_xmit(skb, rt, dev);
    local_bh_disable();
    rcu_read_lock();
    int ret;
    {
        neigh_table* nd = neigh_table_of(NEIGH_ND_TABLE);
        neighbour* n = nd ? neigh_lookup(nd, rt->gateway, dev) : nullptr;
        if (n)
            neigh_release(n);  // the table keeps it while RCU is held
        else
            n = nd ? __neigh_create(nd, rt->gateway, dev, false) : ERR_PTR<neighbour>(-EINVAL);
        if (!n || IS_ERR(n)) {
            kfree_skb(skb);
            ret = -EINVAL;
        } else {
            neigh_confirm_by(n, skb);
            ret = n->output_fn(n, skb);
        }
    }
    rcu_read_unlock();
    local_bh_enable();
    return ret;
}

}  // namespace

int ip_output_to_neighbour(net_namespace* ns, sock*, skbuff* skb)
{
    dst* d = skb_dst(skb);
    ipv4_route* rt = route_of(d);
    net_device* dev = d->netdev;

    if (rt->route_type == RTN_MULTICAST) {
        ip_count(ns, IP_CNT_OUT_MCAST_PKTS);
        ip_count_add(ns, IP_CNT_OUT_MCAST_OCTETS, skb->len);
    } else if (rt->route_type == RTN_BROADCAST) {
        ip_count(ns, IP_CNT_OUT_BCAST_PKTS);
        ip_count_add(ns, IP_CNT_OUT_BCAST_OCTETS, skb->len);
    }

    // The common packet: room for the link header, no tunnel of its own, an IPv4 (or no)
    // gateway.
    if ((skb_headroom(skb) < ip_reserved_link_room(dev) && dev->header_ops) ||
        (d->lwtstate && (d->lwtstate->flags & LWT_REDIRECTS_XMIT)) || rt->gateway_family == ROUTE_GW_IPV6)
        return ip_output_to_neighbour_general(skb);

    return ipv4_neighbour_xmit(skb, rt, dev);
}

int ip_fragment_output(net_namespace* ns, sock* sk, skbuff* skb, unsigned,
                       int (*output)(net_namespace*, sock*, skbuff*))
{
    return ip_do_fragment(ns, sk, skb, output);
}

void ip_fraglist_init(skbuff* skb, u8* iph, unsigned hlen, ip_fraglist_cursor* cur)
{
    cur->next_buf = skb_shinfo(skb)->frag_chain;
    skb_shinfo(skb)->frag_chain = nullptr;
    cur->last_header = iph;
    cur->data_offset = 0;
    cur->header_len = hlen;
    // The head keeps only its own data.
    unsigned pages = skb_pagelen_frags(skb);
    skb->len = skb_headlen(skb) + pages;
    skb->paged_len = pages;
    put_unaligned_be16(u16(skb->len), iph + 2);
    put_unaligned_be16(IP_MF, iph + 6);
    ip_send_check(iph);
}
EXPORT_SYMBOL(ip_fraglist_init);

void ip_fraglist_prepare(skbuff* skb, ip_fraglist_cursor* cur)
{
    skbuff* f = cur->next_buf;
    unsigned hlen = cur->header_len;
    f->hdr.ip_summed = CSUM_NONE;
    skb_reset_transport_header(f);
    skb_push(f, hlen);
    skb_reset_network_header(f);
    u8* iph = skb_network_header(f);
    __builtin_memcpy(iph, cur->last_header, hlen);
    cur->last_header = iph;
    put_unaligned_be16(u16(f->len), iph + 2);
    ip_copy_packet_metadata(f, skb);
    cur->data_offset += int(skb->len - hlen);
    u16 off = u16(cur->data_offset >> 3);
    if (f->next)
        off |= IP_MF;
    put_unaligned_be16(off, iph + 6);
    ip_send_check(iph);
}
EXPORT_SYMBOL(ip_fraglist_prepare);

void ip_frag_init(skbuff* skb, unsigned hlen, unsigned reserve, unsigned room, bool df, ip_frag_cut_state* st)
{
    const u8* iph = skb_network_header(skb);
    u16 frag = get_unaligned_be16(iph + 6);
    st->set_df = df;
    st->header_len = hlen;
    st->reserve = reserve;
    st->room = room;
    st->remaining = skb->len - hlen;
    st->read_pos = int(hlen);
    st->frag_offset = (frag & IP_OFFSET) * 8;
    st->source_mf = cpu_to_be16(u16(frag & IP_MF));
}
EXPORT_SYMBOL(ip_frag_init);

skbuff* ip_frag_next(skbuff* skb, ip_frag_cut_state* st)
{
    unsigned len = st->remaining;
    if (len > st->room)
        len = st->room;
    if (len < st->remaining)
        len &= ~7u;
    skbuff* f = alloc_skb(len + st->header_len + st->reserve, GFP_ATOMIC);
    if (!f)
        return ERR_PTR<skbuff>(-ENOMEM);
    ip_copy_packet_metadata(f, skb);
    skb_reserve_room(f, st->reserve);
    skb_put(f, len + st->header_len);
    skb_reset_network_header(f);
    skb_set_transport_header(f, int(st->header_len));
    if (skb->sk)
        skb_set_owner_w(f, skb->sk);
    u8* iph = skb_network_header(f);
    __builtin_memcpy(iph, skb->data, st->header_len);
    BUG_ON(skb_copy_bits(skb, st->read_pos, iph + st->header_len, int(len)));
    st->remaining -= len;
    u16 off = u16(st->frag_offset >> 3);
    if (st->set_df)
        off |= IP_DF;
    if (st->remaining > 0 || st->source_mf)
        off |= IP_MF;
    put_unaligned_be16(off, iph + 6);
    st->read_pos += int(len);
    st->frag_offset += int(len);
    put_unaligned_be16(u16(len + st->header_len), iph + 2);
    ip_send_check(iph);
    return f;
}
EXPORT_SYMBOL(ip_frag_next);

namespace {

// Whether the fragment list of `skb` can be sent as it is; the list buffers are charged to
// the head's socket while they are examined, and given back when one fails.
bool fraglist_fits(skbuff* skb, unsigned hlen, unsigned room, unsigned reserve)
{
    unsigned own = skb_headlen(skb) + skb_pagelen_frags(skb);
    const u8* iph = skb_network_header(skb);
    if (own < hlen || own - hlen > room || ((own - hlen) & 7) ||
        (get_unaligned_be16(iph + 6) & (IP_MF | IP_OFFSET)) || skb_cloned(skb) || skb_headroom(skb) < reserve)
        return false;
    skbuff* failed = nullptr;
    for (skbuff* f = skb_shinfo(skb)->frag_chain; f; f = f->next) {
        if (f->len > room || ((f->len & 7) && f->next) || skb_headroom(f) < hlen + reserve || skb_shared(f) ||
            skb_cloned(f)) {
            failed = f;
            break;
        }
        if (skb->sk) {
            f->sk = skb->sk;
            f->destructor = sock_wfree;
        }
        skb->true_size -= f->true_size;
    }
    if (!failed)
        return true;
    for (skbuff* f = skb_shinfo(skb)->frag_chain; f != failed; f = f->next) {
        if (skb->sk) {
            f->sk = nullptr;
            f->destructor = nullptr;
        }
        skb->true_size += f->true_size;
    }
    return false;
}

}  // namespace

int ip_do_fragment(net_namespace* ns, sock* sk, skbuff* skb, int (*output)(net_namespace*, sock*, skbuff*))
{
    u64 stamp = skb->stamp;
    int err = 0;
    if (skb->hdr.ip_summed == CSUM_PARTIAL && (err = skb_checksum_help(skb)))
        goto fail;
    {
        unsigned mtu = ip_packet_mtu(sk, skb);
        if (u16 max = ipv4_cb(skb)->frag_max_size; max && max < mtu)
            mtu = max;
        ipv4_cb(skb)->flags |= IPV4_CB_FRAG_COMPLETE;
        u8* iph = skb_network_header(skb);
        unsigned hlen = (iph[0] & 0xf) * 4u;
        if (mtu < hlen + 8) {
            err = -EMSGSIZE;
            goto fail;
        }
        unsigned room = mtu - hlen;
        unsigned reserve = ip_reserved_link_room(skb_dst(skb)->netdev);

        if (skb_has_frag_chain(skb) && fraglist_fits(skb, hlen, room, reserve)) {
            ip_fraglist_cursor cur;
            ip_fraglist_init(skb, iph, hlen, &cur);
            for (;;) {
                if (cur.next_buf) {
                    ipv4_skb_cb* cb = ipv4_cb(cur.next_buf);
                    *cb = *ipv4_cb(skb);
                    bool second = cur.data_offset == 0;
                    ip_fraglist_prepare(skb, &cur);
                    if (second) {
                        ip_options_fragment_strip(cur.next_buf);
                        ip_send_check(cur.last_header);
                    }
                }
                skb->stamp = stamp;
                skbuff* next = cur.next_buf;
                if (next) {
                    cur.next_buf = next->next;
                    next->next = nullptr;
                }
                err = output(ns, sk, skb);
                if (err) {
                    kfree_skb_list(next);
                    kfree_skb_list(cur.next_buf);
                    ip_count(ns, IP_CNT_FRAG_FAILS);
                    return err;
                }
                ip_count(ns, IP_CNT_FRAG_CREATES);
                if (!next) {
                    ip_count(ns, IP_CNT_FRAG_OKS);
                    return 0;
                }
                skb = next;
            }
        }

        ip_frag_cut_state st;
        ip_frag_init(skb, hlen, reserve, room, ipv4_cb(skb)->flags & IPV4_CB_FRAG_PMTU, &st);
        while (st.remaining > 0) {
            bool first = st.frag_offset == 0;
            skbuff* f = ip_frag_next(skb, &st);
            if (IS_ERR(f)) {
                err = int(PTR_ERR(f));
                goto fail;
            }
            *ipv4_cb(f) = *ipv4_cb(skb);
            if (first)
                ip_options_fragment_strip(skb);
            f->stamp = stamp;
            err = output(ns, sk, f);
            if (err)
                goto fail;
            ip_count(ns, IP_CNT_FRAG_CREATES);
        }
        consume_skb(skb);
        ip_count(ns, IP_CNT_FRAG_OKS);
        return 0;
    }
fail:
    kfree_skb(skb);
    ip_count(ns, IP_CNT_FRAG_FAILS);
    return err;
}
EXPORT_SYMBOL(ip_do_fragment);

void ip_copy_packet_metadata(skbuff* to, const skbuff* from)
{
    to->hdr.pkttype = from->hdr.pkttype;
    to->hdr.priority = from->hdr.priority;
    to->hdr.proto = from->hdr.proto;
    if (dst* old = skb_dst(to); old && !(to->dst_ref & 1))
        dst_release(old);
    to->dst_ref = 0;
    if (dst* d = skb_dst(from)) {
        if (from->dst_ref & 1) {
            to->dst_ref = from->dst_ref;
        } else {
            dst_hold(d);
            to->dst_ref = reinterpret_cast<unsigned long>(d);
        }
    }
    to->dev = from->dev;
    to->hdr.hash = from->hdr.hash;
    to->hdr.hash_l4 = from->hdr.hash_l4;
    to->hdr.hash_sw = from->hdr.hash_sw;
    to->hdr.mark = from->hdr.mark;
    to->hdr.tc_class = from->hdr.tc_class;
    to->hdr.ipvs_owned = from->hdr.ipvs_owned;
    to->hdr.nf_traced = from->hdr.nf_traced;
    to->hdr.iif = from->hdr.iif;
    skb_copy_conntrack(to, from);
    skb_copy_extensions(to, from);
}

}  // namespace varnu
