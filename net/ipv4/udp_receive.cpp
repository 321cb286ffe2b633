// UDP reception: from the IPv4 local delivery to the receiving socket's queue (or every
// matching socket's, for broadcast and multicast), or an ICMP port unreachable; the early
// demultiplexing that attaches a connected socket's cached route before routing; the
// receive-memory accounting that bounds each queue.
#include <asm/tail_call.h>
#include <net/igmp.h>
#include <net/udp.h>  // first: the IPv4 socket header before the protocol numbers
#include <net/icmp.h>
#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/ip_datagram.h>
#include <net/ipv6_net_state.h>
#include <net/net_namespace.h>
#include <net/nf_conntrack.h>
#include <net/route.h>
#include <net/snmp.h>
#include <net/sock.h>
#include <net/sock_filter.h>
#include <net/xfrm_io.h>
#include <varnu/bpf_cgroup.h>
#include <varnu/bottom_half.h>
#include <varnu/checksum.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/netdevice.h>
#include <varnu/rcupdate.h>

namespace varnu {

namespace {

constexpr unsigned SHORT_PACKET_CHECK = 76;  // sums of packets this short are checked at once



// A packet that carries no device is accounted to the initial namespace, so callers can use the
// result without a null test.
net_namespace* skb_net(const skbuff* skb) { return skb->dev ? netdev_namespace(skb->dev) : &init_net; }

bool skb_is_lite(int protocol) { return protocol == IPPROTO_UDPLITE; }

// udp_checksum_init_pseudo's body, in line in IPv4's own set-up below: the pseudo header's
// sum is then computed only on the paths that read it.
__always_inline int checksum_init_inline(skbuff* skb, udp_header* uh, int protocol, u32 pseudo)
{
    udp_skb_cb* cb = udp_cb(skb);
    // The coverage starts as the whole datagram. For UDP-Lite, udplite_checksum_init may leave
    // partial_coverage set, and udp_checksum_complete then sums only csum_coverage bytes.
    cb->csum_coverage = u16(skb->len);
    cb->partial_coverage = 0;
    if (protocol == IPPROTO_UDPLITE) {
        if (udplite_checksum_init(skb, uh))
            return 1;
        // With partial coverage a sum over the whole packet proves nothing, so only the pseudo sum
        // is stored as the seed and the check waits for udp_checksum_complete.
        if (cb->partial_coverage) {
            skb->hdr.csum = pseudo;
            return 0;
        }
    }
    skb->hdr.csum_valid = 0;
    // The sum was already verified lower down. One level of that verdict is used up here, so that
    // it is not applied again to a further checksum inside the datagram.
    if (skb->hdr.ip_summed == CSUM_UNNECESSARY) {
        skb_csum_unnecessary_use_level(skb);
        skb->hdr.csum_valid = 1;
        return 0;
    }
    // A pending sum that starts at or after the transport header has not been filled in yet, so
    // the field holds no final checksum to compare and the packet passes.
    if (skb->hdr.ip_summed == CSUM_PARTIAL &&
        skb->head + skb->hdr.csum_from >= skb_transport_header(skb)) {
        skb->hdr.csum_valid = 1;
        return 0;
    }
    // A zero field in plain UDP means that the sender computed no checksum. UDP-Lite gets no such
    // exemption and goes on to be verified.
    if (protocol == IPPROTO_UDP && !uh->check) {
        skb->hdr.csum_valid = 1;
        return 0;
    }
    if (skb->hdr.ip_summed == CSUM_COMPLETE) {
        // The complete sum includes the checksum field, so adding the pseudo header must give
        // 0xffff, which csum_fold inverts to 0. For example, 0xedcb plus a pseudo sum of 0x1234
        // gives 0xffff and passes.
        if (!csum_fold(csum_add(skb->hdr.csum, pseudo))) {
            skb->hdr.csum_valid = 1;
            return 0;
        }
        // A mismatch is final only for a sum computed in software; any other falls back to
        // CSUM_NONE below and the bytes are summed again.
        if (skb->hdr.csum_complete_sw)
            return 1;  // our own sum said no
    }
    skb->hdr.ip_summed = CSUM_NONE;
    // The pseudo sum is the seed for the later check. A datagram of 76 bytes is still summed here;
    // one of 77 returns 0 with csum_valid clear, so a 0 from this function does not prove the sum
    // good.
    skb->hdr.csum = pseudo;
    if (skb->len <= SHORT_PACKET_CHECK)
        return __skb_checksum_complete_head(skb, int(skb->len)) ? 1 : 0;
    return 0;
}

// Sets the checksum state of a received IPv4 datagram: 0, or 1 for a bad checksum.
int checksum_init(skbuff* skb, udp_header* uh, int protocol)
{
    const ipv4_hdr* iph = ip_hdr(skb);
    return checksum_init_inline(skb, uh, protocol, udp_pseudo_sum(iph->saddr, iph->daddr, skb->len, protocol, 0));
}

}  // namespace

int udp_checksum_init_pseudo(skbuff* skb, udp_header* uh, int protocol, u32 pseudo)
{
    return checksum_init_inline(skb, uh, protocol, pseudo);
}

namespace {

// Whether a broadcast or multicast datagram is for this socket.
bool mcast_match(net_namespace* net, const sock* sk, u16 loc_port, u32 loc_addr, u16 rmt_port, u32 rmt_addr,
                 int dif, int sdif)
{
    // loc_port is in host order, like the port hash, while rmt_port stays in the header's byte
    // order, like sk_dport; swapping the two would make the tests fail silently.
    if (sock_net(sk) != net || udp_port_hash(sk) != loc_port || sk->sk_ipv6only)
        return false;
    // A zero peer address or port accepts any sender, so a connected socket gets only its peer's
    // datagrams and an unconnected one gets them all.
    if ((sk->sk_daddr && sk->sk_daddr != rmt_addr) || (sk->sk_dport && sk->sk_dport != rmt_port))
        return false;
    if (sk->sk_rcv_saddr && sk->sk_rcv_saddr != loc_addr)
        return false;
    // A socket bound to a device accepts either index, dif or sdif. The IPv4 callers here pass 0
    // for sdif, which no bound socket can equal.
    if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif && sk->sk_bound_dev_if != sdif)
        return false;
    // The group filter is asked only for a multicast destination; a broadcast needs no membership
    // and passes on the tests above.
    if (udp_addr_multicast(loc_addr) && !ipv4_mc_socket_filter_allows(sk, loc_addr, rmt_addr, dif, sdif))
        return false;
    return true;
}

// Carried through udp_mcast_fanout as an untyped pointer, so that the walk need not know the
// address family. It lives on deliver_mcast's stack and is read only during that call.
struct mcast4_key {
    net_namespace* net;
    unsigned short hnum;
    u32 daddr, saddr;
    u16 sport;
    int dif;
};

bool mcast4_match(const sock* sk, const void* key)
{
    const auto* k = static_cast<const mcast4_key*>(key);
    return mcast_match(k->net, sk, k->hnum, k->daddr, k->sport, k->saddr, k->dif, 0);
}

int deliver_mcast(net_namespace* net, skbuff* skb, udp_header* uh, u32 saddr, u32 daddr, udp_socket_table* table,
                  int protocol)
{
    unsigned short hnum = be16_to_cpu(uh->dest);
    mcast4_key key{net, hnum, daddr, saddr, uh->source, skb->dev ? skb->dev->ifindex : 0};
    // Two address hashes go along, one for sockets bound to the destination and one for those
    // bound to address 0; the fan-out reads them only when the port's own chain is too long.
    return udp_mcast_fanout(net, skb, table, hnum, udp_addr_port_hash(net, daddr, hnum),
                            udp_addr_port_hash(net, 0, hnum), mcast4_match, &key,
                            udp_counter_block(net, skb_is_lite(protocol)));
}

// An aggregate for a socket that did not ask for one: its segments are counted as dropped.
int udp_deliver_unwanted_aggregate(sock* sk, skbuff* skb)
{
    // A segment count of zero is taken as one, so the loss always shows. An aggregate of three
    // adds three to sk_drops and three to the error counter.
    unsigned segs = skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
    atomic_add(int(segs), &sk->sk_drops);
    for (unsigned i = 0; i < segs; i++)
        udp_sock_count(sk, UDP_CNT_IN_ERRORS);
    kfree_skb(skb);
    // The buffer is gone, and 0 tells the caller so; a positive result would make udp_mcast_fanout
    // free it a second time.
    return 0;
}

}  // namespace

// Walks the chains that can hold receivers and asks `match` about each socket. The first match is
// put aside for the original buffer and every further one gets a clone, so one receiver costs no
// clone and four cost three. The buffer is consumed on every path and the result is always 0.
int udp_mcast_fanout(net_namespace* net, skbuff* skb, udp_socket_table* table, unsigned short hnum, u32 addr_hash,
                     u32 wildcard_hash, bool (*match)(const sock* sk, const void* key), const void* key, u32* counters)
{
    udp_slot* slot = udp_port_slot(table, net, hnum);
    // A crowded port is searched through the address chains instead. These link sockets by
    // sk_bind_node, the port chain by sk_node, so the walk below must use the member that fits the
    // chain.
    bool by_addr = slot->count > int(UDP_PORT_SCAN_LIMIT);
    udp_slot* chains[2] = {slot, nullptr};
    if (by_addr) {
        chains[0] = udp_addr_slot(table, addr_hash);
        udp_slot* wild = udp_addr_slot(table, wildcard_hash);
        // Both hashes can fall into one slot; walking it twice would deliver the datagram twice to
        // its sockets.
        if (wild != chains[0])
            chains[1] = wild;
    }
    sock* first = nullptr;
    for (udp_slot* chain : chains) {
        if (!chain)
            continue;
        auto visit = [&](sock* sk) {
            if (!match(sk, key))
                return;
            if (!first) {
                first = sk;
                return;
            }
            // A failed clone costs only this socket its datagram, counted as a receive buffer
            // error, and the walk goes on to the others.
            skbuff* copy = skb_clone(skb, GFP_ATOMIC);
            if (!copy) {
                atomic_inc(&sk->sk_drops);
                udp_sock_count(sk, UDP_CNT_RCVBUF_ERRORS);
                udp_sock_count(sk, UDP_CNT_IN_ERRORS);
                return;
            }
            // A positive result comes from an encapsulation handler that left the buffer with the
            // caller. Nothing here passes it on to another protocol, so it is freed.
            if (udp_deliver_to_socket(sk, copy) > 0)
                consume_skb(copy);
        };
        if (by_addr) {
            for (sock* sk : hlist_entries_rcu(&chain->head, &sock::sk_bind_node))
                visit(sk);
        } else {
            for (sock* sk : hlist_entries_rcu(&chain->head, &sock::sk_node))
                visit(sk);
        }
    }
    // The original goes last, because delivery pulls its header and may free it, after which no
    // more clones could be made from it.
    if (first) {
        if (udp_deliver_to_socket(first, skb) > 0)
            consume_skb(skb);
    } else {
        kfree_skb(skb);
        // Having no receiver is normal for broadcast and multicast: the datagram is counted as
        // ignored and no ICMP error is sent.
        counters[UDP_CNT_IGNORED_MULTI]++;
    }
    return 0;
}

// The socket's family picks the block, not the packet's, so an IPv4 datagram delivered to an IPv6
// socket is counted in the IPv6 statistics.
u32* udp_sock_counter_block(const sock* sk)
{
    net_namespace* n = sock_net(sk);
    bool lite = udp_is_lite(sk);
    if (sk->sk_family == AF_INET6)
        return lite ? n->ipv6.udplite6_stats : n->ipv6.udp6_stats;
    return udp_counter_block(n, lite);
}

// Returns 0 for a good sum and nonzero for a bad one. It finishes the check that the set-up put
// off, so it must run before anything relies on the contents.
u16 udp_checksum_complete(skbuff* skb)
{
    if (udp_skb_csum_unnecessary(skb))
        return 0;
    udp_skb_cb* cb = udp_cb(skb);
    int len = cb->partial_coverage ? int(cb->csum_coverage) : int(skb->len);
    return __skb_checksum_complete_head(skb, len);
}

namespace {

// udp_deliver_unicast's body (defined below), in line where the input found the socket.
int deliver_unicast_inline(sock* sk, skbuff* skb, udp_header* uh);

// udp_input's body, in line in UDP's own handler, where the table and protocol are known.
__always_inline int udp_input_inline(skbuff* skb, udp_socket_table* table, int protocol)
{
    net_namespace* net = skb_net(skb);
    bool lite = skb_is_lite(protocol);
    // The header may lie outside the linear area; it must be pulled in before uh->len and the
    // ports are read.
    if (!pskb_may_pull(skb, UDP_HEADER_LEN))
        goto drop;
    {
        udp_header* uh = udp_hdr(skb);
        unsigned ulen = be16_to_cpu(uh->len);
        const ipv4_hdr* iph = ip_hdr(skb);
        u32 saddr = iph->saddr, daddr = iph->daddr;
        if (ulen > skb->len)
            goto short_packet;
        if (protocol == IPPROTO_UDP) {
            // For plain UDP the length must cover at least the header, and bytes past it are cut
            // off: 40 received with a length of 28 lose 12. UDP-Lite is left out because its field
            // holds the checksum coverage instead.
            if (ulen < unsigned(UDP_HEADER_LEN) || (ulen < skb->len && pskb_trim_rcsum_slow(skb, ulen)))
                goto short_packet;
            // Trimming can move the packet's header to new memory, so the pointer is taken again.
            uh = udp_hdr(skb);
        }
        if (checksum_init(skb, uh, protocol))
            goto csum_error;

        // The early demultiplexer attached this socket and took a reference. Clearing the fields
        // first makes this function its only owner; otherwise freeing the buffer would drop it
        // too, besides the sock_put below.
        if (sock* sk = skb->sk; sk && skb->destructor == sock_edemux) {
            skb->sk = nullptr;
            skb->destructor = nullptr;
            dst* d = skb_dst(skb);
            // The packet was routed differently from the socket's cached route, so the cache is
            // replaced for the next early lookup.
            if (d && READ_ONCE(sk->sk_rx_dst) != d)
                udp_sk_rx_dst_set(sk, d);
            int ret = udp_deliver_unicast(sk, skb, uh);
            sock_put(sk);
            return ret;
        }

        ipv4_route* rt = skb_route(skb);
        if (rt && (rt->route_flags & (ROUTE_F_BROADCAST | ROUTE_F_MULTICAST)))
            return deliver_mcast(net, skb, uh, saddr, daddr, table, protocol);

        int iif = skb->hdr.iif ? skb->hdr.iif : (skb->dev ? skb->dev->ifindex : 0);
        // The socket found here is used without a sock_put afterwards, unlike the attached one
        // above.
        sock* sk = __udp4_lib_lookup(net, saddr, uh->source, daddr, uh->dest, iif, 0, table, skb);
        if (sk)
            return deliver_unicast_inline(sk, skb, uh);

        // Nobody listens on the port. Policy is asked first, so that a refused packet draws no
        // ICMP reply, and then the checksum, since a damaged header may name the wrong port or
        // sender.
        if (!ip_input_policy_allows(nullptr, skb))
            goto drop;
        nf_reset_ct(skb);
        if (udp_checksum_complete(skb))
            goto csum_error;
        udp_count(net, lite, UDP_CNT_NO_PORTS);
        icmp_send(skb, ICMP_MSG_UNREACHABLE, ICMP_UNREACH_PORT, 0);
        kfree_skb(skb);
        return 0;
    }

short_packet:
    udp_count(net, lite, UDP_CNT_IN_ERRORS);
    kfree_skb(skb);
    return 0;
// A bad checksum is counted twice on purpose of the fall-through: once as such and once among the
// input errors.
csum_error:
    udp_count(net, lite, UDP_CNT_IN_CSUM_ERRORS);
drop:
    udp_count(net, lite, UDP_CNT_IN_ERRORS);
    kfree_skb(skb);
    return 0;
}

}  // namespace

int udp_input(skbuff* skb, udp_socket_table* table, int protocol) { return udp_input_inline(skb, table, protocol); }

int udp_v4_input(skbuff* skb) { return udp_input_inline(skb, &udp_table, IPPROTO_UDP); }

// Returns 0 whether or not a socket was found, since a miss only leaves the work to routing and
// the full lookup. Only the multicast source check at the end can return something else.
int udp_early_demux(skbuff* skb)
{
    if (!pskb_may_pull(skb, skb_transport_offset(skb) + UDP_HEADER_LEN))
        return 0;
    net_namespace* net = skb_net(skb);
    const ipv4_hdr* iph = ip_hdr(skb);
    const udp_header* uh = udp_hdr(skb);
    int dif = skb->dev ? skb->dev->ifindex : 0;
    unsigned short hnum = be16_to_cpu(uh->dest);
    sock* sk = nullptr;

    if (skb->hdr.pkttype == PKT_MULTICAST) {
        in_device* idev = skb->dev ? in_dev_of(skb->dev) : nullptr;
        if (!idev || !ipv4_mc_check_membership(idev, iph->daddr, iph->saddr, iph->protocol))
            return 0;
        udp_slot* slot = udp_port_slot(&udp_table, net, hnum);
        // On a long chain the search would cost more than the routing it saves.
        if (slot->count > int(UDP_PORT_SCAN_LIMIT))
            return 0;
        for (sock* s : hlist_entries_rcu(&slot->head, &sock::sk_node)) {
            if (mcast_match(net, s, hnum, iph->daddr, uh->source, iph->saddr, dif, 0)) {
                if (sk)
                    return 0;  // more than one: no socket to attach
                sk = s;
            }
        }
    } else if (skb->hdr.pkttype == PKT_HOST) {
        // Only the first socket of the address chain is tried. One further back is still found by
        // the full lookup in udp_input.
        udp_slot* slot = udp_addr_slot(&udp_table, udp_addr_port_hash(net, iph->daddr, hnum));
        hlist_link* l = smp_load_acquire(&slot->head.first);
        if (!l)
            return 0;
        sock* s = container_of(l, &sock::sk_bind_node);
        // The whole address and port pair must match, so this serves connected sockets; an
        // unconnected one has a zero peer address and fails the test.
        if (sock_net(s) == net && s->sk_daddr == iph->saddr && s->sk_rcv_saddr == iph->daddr &&
            s->sk_dport == uh->source && s->sk_num == hnum &&
            (!s->sk_bound_dev_if || s->sk_bound_dev_if == dif))
            sk = s;
    } else {
        return 0;
    }
    // The socket may be on its way out with its count already at zero, and must not be revived.
    // The reference is given back by udp_input_inline, or by sock_edemux if the packet is freed
    // earlier.
    if (!sk || !refcount_inc_not_zero(&sk->sk_refcnt))
        return 0;
    skb->sk = sk;
    skb->destructor = sock_edemux;
    dst* d = READ_ONCE(sk->sk_rx_dst);
    // The cached route counts only while its generation is the current one. Bit 0 of dst_ref marks
    // it as borrowed: no reference is taken, and delivery does not release it.
    if (d && route_of(d)->generation == atomic_read(&net->ipv4.route_generation) && d->staleness == IPV4_ROUTE_CHECK) {
        skb->dst_ref = reinterpret_cast<unsigned long>(d) | 1;
        // Attaching a route skips the routing step, so for an unconnected multicast socket, which
        // takes any sender, the source is checked here for each packet.
        if (!sk->sk_daddr && skb->hdr.pkttype == PKT_MULTICAST) {
            in_device* idev = in_dev_of(skb->dev);
            u32 cls = 0;
            return ip_mc_input_source_check(skb, iph->daddr, iph->saddr, iph->tos & 0x1c, skb->dev, idev, &cls);
        }
    }
    return 0;
}

namespace {

// udp_deliver_to_socket's body (with udp_deliver_one's), in line in unicast delivery.
int deliver_to_socket_inline(sock* sk, skbuff* skb);

}  // namespace

namespace {

__always_inline int deliver_unicast_inline(sock* sk, skbuff* skb, udp_header* uh)
{
    // A verified datagram and its pseudo header sum to 0xffff, so the datagram alone sums to the
    // pseudo sum's complement: 0x1234 gives 0xedcb. This yields a complete sum for inner protocols
    // without reading the data again.
    if (inet_sk(sk)->csum_convert && uh->check && !udp_is_lite(sk) && skb->hdr.ip_summed == CSUM_NONE &&
        skb->hdr.csum_valid) {
        const ipv4_hdr* iph = ip_hdr(skb);
        skb->hdr.csum = ~udp_pseudo_sum(iph->saddr, iph->daddr, skb->len, IPPROTO_UDP, 0);
        skb->hdr.ip_summed = CSUM_COMPLETE;
        skb->hdr.csum_complete_sw = 1;
    }
    int ret = deliver_to_socket_inline(sk, skb);
    // The sign turns round for the IP layer: a handler that returned -50 comes out of delivery as
    // 50 and leaves here as -50. A dropped packet's -1 becomes 0.
    return ret > 0 ? -ret : 0;
}

}  // namespace

int udp_deliver_unicast(sock* sk, skbuff* skb, udp_header* uh) { return deliver_unicast_inline(sk, skb, uh); }

int udp_deliver_to_socket(sock* sk, skbuff* skb) { return deliver_to_socket_inline(sk, skb); }

namespace {

// __udp_enqueue_schedule_skb's body (defined below), in line in the delivery.
int enqueue_schedule_inline(sock* sk, skbuff* skb);

__always_inline int deliver_one_inline(sock* sk, skbuff* skb)
{
    udp_sock* up = udp_sk(sk);

    // Both families deliver through here: the packet's own header says whose policy covers it
    // (an IPv6 socket takes IPv4 datagrams too).
    unsigned short family = (skb_network_header(skb)[0] >> 4) == 6 ? AF_INET6 : AF_INET;
    if (!xfrm_policy_check(sk, XFRM_POLICY_IN, skb, family))
        goto drop;
    // The connection tracking reference goes now, so that a datagram waiting in the queue does not
    // pin the entry.
    nf_reset_ct(skb);

    if (static_branch_unlikely(&udp_encap_needed) && up->encap_kind && up->encap_receive) {
        if (udp_checksum_complete(skb))
            goto csum_error;
        // Above zero the handler declines and the datagram goes on as ordinary UDP; zero means it
        // was consumed; below zero is the negated protocol that should take it next.
        int ret = up->encap_receive(sk, skb);
        if (ret <= 0) {
            udp_sock_count(sk, UDP_CNT_IN_DATAGRAMS);
            return -ret;
        }
    }

    if ((up->lite_flags & UDPLITE_RECV_COVERAGE_SET) && udp_cb(skb)->partial_coverage) {
        // A minimum of zero demands full coverage, so any partly covered datagram is dropped. With
        // a minimum of 20, coverage of 12 is dropped and 20 passes.
        if (!up->lite_recv_coverage || udp_cb(skb)->csum_coverage < up->lite_recv_coverage)
            goto drop;
    }

    // The socket's filter and its group's ingress programs see only datagrams whose sum holds.
    if (READ_ONCE(sk->sk_filter) || cgroup_bpf_enabled()) {
        if (udp_checksum_complete(skb))
            goto csum_error;
        // The filter may shorten the datagram, but the cap keeps the UDP header that is pulled
        // below.
        if (sk_filter_trim_cap(sk, skb, UDP_HEADER_LEN))
            goto drop;
    }

    {
        // The header goes; a sum still to be checked keeps it.
        if (skb->hdr.ip_summed == CSUM_NONE && !skb->hdr.csum_valid)
            skb->hdr.csum = csum_partial(skb->data, UDP_HEADER_LEN, skb->hdr.csum);
        skb_pull_rcsum(skb, UDP_HEADER_LEN);
        // Coverage was counted from the UDP header, so it shrinks with it: 28 covered bytes become
        // 20 of payload.
        udp_cb(skb)->csum_coverage = u16(udp_cb(skb)->csum_coverage - UDP_HEADER_LEN);
        if ((skb_network_header(skb)[0] >> 4) == 4)  // IPv6 sockets receive IPv4 datagrams too
            ip_prepare_pktinfo_inline(sk, skb);
        // A queued datagram outlives the receive path's borrowed route.
        if (skb->dst_ref && !(skb->dst_ref & 1))
            dst_release(skb_dst(skb));
        skb->dst_ref = 0;

        // A connected socket has one flow, so its identifier follows each packet; an unconnected
        // one keeps the first it saw.
        if (sk->sk_daddr || (sk->sk_family == AF_INET6 && sk->sk_state == TCP_ESTABLISHED)) {
            sk->sk_napi_id = skb->hdr.napi_id;
            WRITE_ONCE(sk->sk_incoming_cpu, 0);
        } else if (!sk->sk_napi_id) {
            sk->sk_napi_id = skb->hdr.napi_id;
        }
        int err = enqueue_schedule_inline(sk, skb);
        if (err < 0) {
            // -ENOMEM means this socket's buffer is full, while -ENOBUFS means the protocol's
            // memory ran out and counts only as an input error. The enqueue already raised
            // sk_drops, so it is not raised here.
            if (err == -ENOMEM)
                udp_sock_count(sk, UDP_CNT_RCVBUF_ERRORS);
            udp_sock_count(sk, UDP_CNT_IN_ERRORS);
            kfree_skb(skb);
            return -1;
        }
        return 0;
    }

csum_error:
    udp_sock_count(sk, UDP_CNT_IN_CSUM_ERRORS);
drop:
    atomic_inc(&sk->sk_drops);
    udp_sock_count(sk, UDP_CNT_IN_ERRORS);
    kfree_skb(skb);
    return -1;
}

__always_inline int deliver_to_socket_inline(sock* sk, skbuff* skb)
{
    if (skb_is_gso(skb) && (skb_shinfo(skb)->gso_type & UDP_GSO_TYPE) && !udp_sk(sk)->gro_wanted)
        return udp_deliver_unwanted_aggregate(sk, skb);
    return deliver_one_inline(sk, skb);
}

}  // namespace

int udp_deliver_one(sock* sk, skbuff* skb) { return deliver_one_inline(sk, skb); }

namespace {

__always_inline int enqueue_schedule_inline(sock* sk, skbuff* skb)
{
    skb_list* queue = &sk->sk_receive_queue;
    int rmem = atomic_read(&sk->sk_backlog.rmem_alloc);
    int rcvbuf = READ_ONCE(sk->sk_rcvbuf);
    // A cheap refusal before any shared count is changed. A total exactly at the limit still
    // passes.
    if (rmem > rcvbuf) {
        atomic_inc(&sk->sk_drops);
        return -ENOMEM;
    }
    // Past half the limit, fragments are copied into the linear area to shrink the charge. This
    // must come before true_size is read, and a clone is left alone because its data is shared.
    if (rmem > (rcvbuf >> 1) && !skb_cloned(skb))
        skb_pull_frags_into_tailroom(skb);

    bool stateless = !skb_ext_find(skb, SKB_EXT_SEC_PATH);
    int size = int(skb->true_size);
    // The charged size is kept in the low 31 bits, and bit 31 says that no security path is
    // attached: 768 bytes without one are stored as 0x80000300.
    skb->dev_scratch = (unsigned long)(u32(size) | (stateless ? 0x80000000u : 0));

    rmem = atomic_add_return(size, &sk->sk_backlog.rmem_alloc);
    // The charge is made first and tested after, allowing one datagram over the limit. With a
    // limit of 1000 and a size of 300, an earlier total of 1000 passes at 1300 and 1001 fails at
    // 1301. Unsigned sums keep a huge limit from overflowing.
    if (u32(rmem) > u32(size) + u32(rcvbuf)) {
        atomic_sub(size, &sk->sk_backlog.rmem_alloc);
        atomic_inc(&sk->sk_drops);
        return -ENOMEM;
    }

    // Disabled bottom halves are all that guards the forward allocation and the queue's links
    // here.
    local_bh_disable();
    // Whole quanta are bought when the reserve is short. With a quantum of 4096 and an empty
    // reserve, 5000 bytes buy two and leave 3192 for later datagrams.
    if (size >= sk->sk_forward_alloc) {
        int pages = sk_mem_pages(size);
        if (!__sk_mem_raise_allocated(sk, size, pages, SK_MEM_RECV)) {
            local_bh_enable();
            atomic_sub(size, &sk->sk_backlog.rmem_alloc);
            atomic_inc(&sk->sk_drops);
            return -ENOBUFS;
        }
        sk->sk_forward_alloc += pages * SK_MEM_QUANTUM;
    }
    sk->sk_forward_alloc -= size;
    sock_note_drop_count(sk, skb);
    // The queue head doubles as a node of the circular list, hence the cast; the new packet goes
    // between the old tail and the head.
    skb->next = reinterpret_cast<skbuff*>(queue);
    skb->prev = queue->prev;
    queue->prev->next = skb;
    queue->prev = skb;
    queue->qlen++;
    local_bh_enable();

    if (!sock_flag(sk, SOCK_DEAD) && sk->sk_data_ready)
        sk->sk_data_ready(sk);
    return 0;
}

}  // namespace

int __udp_enqueue_schedule_skb(sock* sk, skbuff* skb) { return enqueue_schedule_inline(sk, skb); }
EXPORT_SYMBOL(__udp_enqueue_schedule_skb);

void udp_queue_splice_tail(skb_list* from, skb_list* to) { skb_queue_splice_tail_init(from, to); }

namespace {

// The memory held back and the forward allocation of a release of `*size` bytes: false when a
// partial release holds them back (less than a quarter of the receive buffer, and the reader's
// queue not empty), else true with `*size` all that goes now and `*amount` the bytes the
// protocol gets back.
__always_inline bool udp_release_account(sock* sk, int* size, int partial, int* amount)
{
    udp_sock* up = udp_sk(sk);
    if (partial) {
        up->unreleased_memory += *size;
        if (up->unreleased_memory < (sk->sk_rcvbuf >> 2) && !skb_list_empty(&up->read_queue))
            return false;
        *size = up->unreleased_memory;  // everything held back goes now
    } else {
        *size += up->unreleased_memory;
    }
    up->unreleased_memory = 0;
    sk->sk_forward_alloc += *size;
    *amount = (sk->sk_forward_alloc - partial) & ~(SK_MEM_QUANTUM - 1);
    sk->sk_forward_alloc -= *amount;
    return true;
}

// The release's rest with the receive queue's lock held: the protocol's memory, the receive
// memory and the datagrams waiting behind the reader's queue moved to it.
__noinline void udp_release_locked_rest(sock* sk, int size, int amount)
{
    if (amount)
        __sk_mem_reduce_allocated(sk, amount / SK_MEM_QUANTUM);
    atomic_sub(size, &sk->sk_backlog.rmem_alloc);
    udp_queue_splice_tail(&sk->sk_receive_queue, &udp_sk(sk)->read_queue);
}

}  // namespace

// `size` is what the caller consumed and may grow by the bytes held back earlier. Pass
// queue_locked only with bottom halves already off, since the splice then runs unguarded.
void udp_release_rx_memory(sock* sk, int size, int partial, bool queue_locked)
{
    int amount;
    if (!udp_release_account(sk, &size, partial, &amount))
        return;
    if (amount)
        __sk_mem_reduce_allocated(sk, amount / SK_MEM_QUANTUM);
    atomic_sub(size, &sk->sk_backlog.rmem_alloc);
    if (!queue_locked)
        local_bh_disable();
    udp_queue_splice_tail(&sk->sk_receive_queue, &udp_sk(sk)->read_queue);
    if (!queue_locked)
        local_bh_enable();
}

void udp_skb_destructor(sock* sk, skbuff* skb) { udp_release_rx_memory(sk, int(udp_skb_truesize(skb)), 1, false); }
EXPORT_SYMBOL(udp_skb_destructor);

// A datagram the reader took with the receive queue's lock held: while nothing goes back to the
// protocol and nothing waits behind the reader's queue, the release calls nothing and builds
// no frame.
void udp_skb_release_locked(sock* sk, skbuff* skb)
{
    int size = int(udp_skb_truesize(skb));
    int amount;
    if (!udp_release_account(sk, &size, 1, &amount))
        return;
    if (amount || !skb_list_empty(&sk->sk_receive_queue))
        return tail_call<udp_release_locked_rest>(sk, size, amount);
    atomic_sub(size, &sk->sk_backlog.rmem_alloc);
}

bool udp_sk_rx_dst_set(sock* sk, dst* route)
{
    // A route whose last reference is gone cannot be held; the socket then keeps its old one.
    if (!dst_hold_safe(route))
        return false;
    // The new reference is taken before the swap and the old one dropped after it, so setting the
    // same route again leaves exactly one reference and returns false.
    dst* old = xchg(&sk->sk_rx_dst, route);
    if (old)
        dst_release(old);
    return old != route;
}
EXPORT_SYMBOL(udp_sk_rx_dst_set);

void udp_destruct_sock(sock* sk)
{
    udp_sock* up = udp_sk(sk);
    unsigned total = 0;
    // Both queues are joined first, so one loop frees every datagram and the later splice finds
    // nothing to move.
    udp_queue_splice_tail(&sk->sk_receive_queue, &up->read_queue);
    while (skbuff* skb = skb_dequeue(&up->read_queue)) {
        total += udp_skb_truesize(skb);
        kfree_skb(skb);
    }
    // A full release, so that bytes held back by earlier partial ones are returned too.
    udp_release_rx_memory(sk, int(total), 0, true);
    if (dst* memo = xchg(&up->route_memo.route, static_cast<dst*>(nullptr)))
        dst_release(memo);
    inet_sock_destruct(sk);
}
EXPORT_SYMBOL(udp_destruct_sock);

int udp_init_sock(sock* sk)
{
    // The reader's queue must be a valid empty list before the first release or the destructor
    // touches it.
    skb_list_init(&udp_sk(sk)->read_queue);
    sk->sk_destruct = udp_destruct_sock;
    return 0;
}
EXPORT_SYMBOL(udp_init_sock);

}  // namespace varnu
