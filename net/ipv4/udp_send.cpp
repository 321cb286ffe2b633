// UDP sending over IPv4: checks of the destination and flags, the UDP control messages, the
// route (cached for connected sockets), the lockless one-shot send and corking, the header
// and checksum, send segmentation, and the checksum helpers tunnels use.
#include <net/udp.h>  // first: the IPv4 socket header before the protocol numbers
#include <net/ip.h>
#include <net/ip_datagram.h>
#include <net/route.h>
#include <net/snmp.h>
#include <net/sock.h>
#include <net/xfrm_policy.h>
#include <uapi/varnu/in_route.h>
#include <uapi/varnu/socket.h>
#include <varnu/bpf_cgroup.h>
#include <varnu/checksum.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/iov_iter.h>
#include <varnu/panic.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr u8 FLOW_ANY_SOURCE = 0x01;
constexpr u8 TOS_ONLINK = 0x01;
// Bit 0 is masked out of the caller's value, so only the routing tests in udp_sendmsg can set
// TOS_ONLINK.
constexpr u8 SEND_TOS_MASK = 0x1e;
constexpr unsigned MSG_CONFIRM_FLAG = 0x800;
constexpr unsigned MSG_PROBE_FLAG = 0x10;
constexpr unsigned SENDPAGE_MORE_PAGES = 0x20000;
constexpr int UDP_CMSG_SEGMENT_LEN = 14;

// Lets udp_sendmsg count a failure as a send buffer error when the socket's queued output has
// reached its limit, whatever the error code was.
bool socket_has_no_send_space(const sock* sk)
{
    return sk_wmem_alloc_get(sk) >= READ_ONCE(sk->sk_sndbuf);
}

// The fields of a route lookup's key that the memo compares (the lookup's key sets the
// others the same way for every send of the socket).
struct memo_key {
    int oif;
    u32 mark;
    u8 tos;
    u8 flags;
    kuid_t uid;
    // The source as asked for, zero when the lookup is to choose one; the memo keeps the chosen
    // address apart, in out_saddr.
    u32 saddr;
    u32 daddr;
    u16 sport;
    u16 dport;
};

__always_inline bool memo_key_matches(const udp_route_memo* m, const memo_key& k)
{
    // Every field can steer the lookup, so one difference is a miss: the same destination with
    // another mark may need another route.
    return m->daddr == k.daddr && m->dport == k.dport && m->saddr == k.saddr && m->sport == k.sport &&
           m->oif == k.oif && m->mark == k.mark && m->tos == k.tos && m->flags == k.flags && uid_eq(m->uid, k.uid);
}

// The remembered route for the key `k`, held, with the lookup's source and destination in
// *saddr and *daddr; or null. Compared before any flow key is built, which only a miss
// needs. No kernel preemption and one processor: nothing runs another sender of this
// socket between the check and the hold.
__always_inline ipv4_route* memo_route_take(sock* sk, const memo_key& k, u32* saddr, u32* daddr)
{
    udp_route_memo* m = &udp_sk(sk)->route_memo;
    dst* d = m->route;
    // A stale route is refused, and so is any memo while the socket has an outbound policy of its
    // own, because the full lookup must then apply that policy.
    if (!d || !memo_key_matches(m, k) || !ipv4_route_is_current(route_of(d)) || sk_policy_of(sk, XFRM_POLICY_OUT))
        return nullptr;
    // The caller releases its route at the end of the send, so it needs a reference besides the
    // memo's.
    dst_hold(d);
    *saddr = m->out_saddr;
    *daddr = m->out_daddr;
    return route_of(d);
}

// Remembers `rt` (the caller keeps its own reference) as the route of the key `key`, whose
// lookup gave `out`.
void memo_route_keep(sock* sk, const ipv4_flow* key, const ipv4_flow* out, ipv4_route* rt)
{
    udp_route_memo* m = &udp_sk(sk)->route_memo;
    // The new route is held before the old one is released below; when both are the same, the
    // count never touches zero in between.
    dst_hold(&rt->dst);
    dst* old = m->route;
    m->route = &rt->dst;
    m->oif = key->oif;
    m->mark = key->mark;
    // The key is stored as it was before the lookup, which writes its answers into the flow.
    // Storing the answers as the key would make the next identical send miss.
    m->uid = key->uid;
    m->saddr = key->saddr;
    m->daddr = key->daddr;
    m->sport = key->sport;
    m->dport = key->dport;
    m->tos = key->tos;
    m->flags = key->flags;
    m->out_saddr = out->saddr;
    m->out_daddr = out->daddr;
    if (old)
        dst_release(old);
}

}  // namespace

int udplite_copy_fragment(void* source, char* to, int, int length, int, skbuff*)
{
    // A plain copy with no running sum: UDP-Lite may cover only part of the data, so
    // udplite_csum_outgoing works out the checksum once the datagram is complete.
    BUG_ON(length < 0);
    auto* message = static_cast<msg_header*>(source);
    return _copy_from_iter_full(to, size_t(length), &message->msg_iter) ? 0 : -EFAULT;
}

namespace {

// A datagram with a chain of packets behind its head is summed here, whole: the sum cannot be
// left to the device. Out of line, so that the common single packet keeps a small frame.
__noinline void udp4_chain_csum(skbuff* skb, u32 saddr, u32 daddr)
{
    int offset = skb_transport_offset(skb);
    int len = int(skb->len) - offset;
    udp_header* uh = udp_hdr(skb);
    u32 sum = 0;
    int hlen = int(skb_headlen(skb)) - offset;
    for (skbuff* frag = skb_shinfo(skb)->frag_chain; frag; frag = frag->next) {
        sum = csum_add(sum, frag->hdr.csum);
        hlen -= int(frag->len);
    }
    sum = skb_checksum(skb, offset, hlen, sum);
    skb->hdr.ip_summed = CSUM_NONE;
    u16 check = csum_fold(udp_pseudo_sum(saddr, daddr, u32(len), IPPROTO_UDP, sum));
    // A computed zero is sent as 0xffff, its equal in one's complement, because a zero field would
    // say that no checksum was made.
    uh->check = cpu_to_be16(check ? check : 0xffff);
}

}  // namespace

namespace {

// udp4_hwcsum, in line where a datagram is finished.
__always_inline void udp4_hwcsum_inline(skbuff* skb, u32 saddr, u32 daddr)
{
    if (skb_has_frag_chain(skb)) {
        udp4_chain_csum(skb, saddr, daddr);
        return;
    }
    int len = int(skb->len) - skb_transport_offset(skb);
    // The rest of the sum is left to the device or a later software step: start at the UDP header
    // and store the result 6 bytes into it, where the checksum field lies.
    skb->hdr.ip_summed = CSUM_PARTIAL;
    skb->hdr.csum_from = u16(skb_transport_header(skb) - skb->head);
    skb->hdr.csum_at = 6;
    // The field is seeded with the pseudo header's sum, not inverted, so that adding the
    // datagram's bytes and inverting once gives the final value.
    udp_hdr(skb)->check = cpu_to_be16(u16(~csum_fold(udp_pseudo_sum(saddr, daddr, u32(len), IPPROTO_UDP, 0))));
}

}  // namespace

void udp4_hwcsum(skbuff* skb, u32 saddr, u32 daddr) { udp4_hwcsum_inline(skb, saddr, daddr); }
EXPORT_SYMBOL(udp4_hwcsum);

// `length` is the UDP length, header included. The four cases differ in who finishes the sum:
// nobody, segmentation, this function, or the device.
void udp_set_csum(bool no_checksum, skbuff* skb, u32 saddr, u32 daddr, int length)
{
    udp_header* uh = udp_hdr(skb);
    if (no_checksum) {
        uh->check = 0;
    } else if (skb_is_gso(skb)) {
        // Segmentation works out each segment's own checksum later, so only the pseudo sum is
        // seeded and the pending state is left as it is.
        uh->check = cpu_to_be16(u16(~csum_fold(udp_pseudo_sum(saddr, daddr, u32(length), IPPROTO_UDP, 0))));
    } else if (skb->hdr.ip_summed == CSUM_PARTIAL) {
        uh->check = 0;
        // The inner checksum is pending: the outer one covers the headers up to its start
        // plus the inner pseudo sum, which the pending field already holds.
        int start = skb_transport_offset(skb);
        int inner = int(skb_checksum_start_offset(skb));
        u32 sum = skb_checksum(skb, start, inner - start, 0);
        u16 inner_field = get_unaligned_be16(skb->head + skb->hdr.csum_from + skb->hdr.csum_at);
        // Once finished, the inner packet sums to the complement of its pseudo sum, whatever its
        // payload. Adding that complement stands in for all bytes from the inner start, so the
        // payload is never read.
        sum = csum_add(sum, u16(~inner_field));
        u16 check = csum_fold(udp_pseudo_sum(saddr, daddr, u32(length), IPPROTO_UDP, sum));
        uh->check = cpu_to_be16(check ? check : 0xffff);
    } else {
        skb->hdr.ip_summed = CSUM_PARTIAL;
        skb->hdr.csum_from = u16(skb_transport_header(skb) - skb->head);
        skb->hdr.csum_at = 6;
        uh->check = cpu_to_be16(u16(~csum_fold(udp_pseudo_sum(saddr, daddr, u32(length), IPPROTO_UDP, 0))));
    }
}
EXPORT_SYMBOL(udp_set_csum);

namespace {

// udp_finish_datagram's and udp_transmit_datagram's bodies, in line in the one-shot send.
__always_inline int finish_datagram_inline(skbuff* skb, ipv4_flow* fl, ip_cork* cork)
{
    sock* sk = skb->sk;
    inet_sock* inet = inet_sk(sk);
    udp_header* uh = udp_hdr(skb);
    int offset = skb_transport_offset(skb);
    int len = int(skb->len) - offset;
    int datalen = len - UDP_HEADER_LEN;
    bool lite = udp_is_lite(sk);

    uh->source = inet->source_port;
    uh->dest = fl->dport;
    uh->len = cpu_to_be16(u16(len));
    // The field must be zero while the bytes are summed, and it stays zero when the socket sends
    // without checksums.
    uh->check = 0;

    if (cork->seg_size) {
        int hlen = int(skb_transport_header(skb) - skb_network_header(skb));
        // Each segment must fit the path with its headers: with a 20-byte IP header and a path of
        // 1500, the largest segment is 1472. Segments also need checksums, so a socket that turned
        // them off is refused.
        if (hlen + UDP_HEADER_LEN + cork->seg_size > int(cork->path_mtu) || datalen > UDP_MAX_SEGMENTS * cork->seg_size ||
            sk->sk_no_check_tx)
            return -EINVAL;
        // Segmentation relies on the pending checksum state, and neither UDP-Lite nor an IPsec
        // route can take it. On both errors the buffer stays with the caller, and
        // transmit_datagram_inline frees it.
        if (skb->hdr.ip_summed != CSUM_PARTIAL || lite || (skb_dst(skb) && skb_dst(skb)->ipsec_state))
            return -EIO;
        // Data that fits one segment goes out as an ordinary datagram. Otherwise the count rounds
        // up: 3000 bytes in segments of 1400 make 3.
        if (datalen > cork->seg_size) {
            skb_shinfo(skb)->gso_size = cork->seg_size;
            skb_shinfo(skb)->gso_type = UDP_GSO_TYPE;
            skb_shinfo(skb)->gso_segs = u16((datalen + cork->seg_size - 1) / cork->seg_size);
        }
        udp4_hwcsum(skb, fl->saddr, fl->daddr);
        return 0;
    }

    u32 sum;
    if (lite) {
        u16 check = udplite_csum_outgoing(sk, skb, fl->saddr, fl->daddr);
        uh->check = cpu_to_be16(check);
        return 0;
    }
    if (sk->sk_no_check_tx) {
        skb->hdr.ip_summed = CSUM_UNNECESSARY;
        return 0;
    }
    if (skb->hdr.ip_summed == CSUM_PARTIAL) {
        udp4_hwcsum_inline(skb, fl->saddr, fl->daddr);
        return 0;
    }
    // The payload was summed while it was copied in, so only the header and any chained packets
    // are added here before the pseudo sum.
    sum = datagram_frag_chain_csum(skb, csum_partial(uh, UDP_HEADER_LEN, skb->hdr.csum));
    u16 check = csum_fold(udp_pseudo_sum(fl->saddr, fl->daddr, u32(len), u8(sk->sk_protocol), sum));
    uh->check = cpu_to_be16(check ? check : 0xffff);
    return 0;
}

__always_inline int transmit_datagram_inline(skbuff* skb, ipv4_flow* fl, ip_cork* cork)
{
    sock* sk = skb->sk;
    int err = finish_datagram_inline(skb, fl, cork);
    if (err) {
        kfree_skb(skb);
        return err;
    }
    net_namespace* net = sock_net(sk);
    bool lite = udp_is_lite(sk);
    err = ip_send_built_packet(net, skb);
    if (err) {
        // A full device queue is reported only to a socket that asked for errors. For the others
        // the loss is counted and the send looks successful, as datagrams may be lost anyway.
        if (err == -ENOBUFS && !inet_test_flag(sk, inet_flag::report_errors)) {
            udp_count(net, lite, UDP_CNT_SNDBUF_ERRORS);
            err = 0;
        }
    } else {
        udp_count(net, lite, UDP_CNT_OUT_DATAGRAMS);
    }
    return err;
}

}  // namespace

int udp_finish_datagram(skbuff* skb, ipv4_flow* fl, ip_cork* cork) { return finish_datagram_inline(skb, fl, cork); }

int udp_transmit_datagram(skbuff* skb, ipv4_flow* fl, ip_cork* cork) { return transmit_datagram_inline(skb, fl, cork); }
EXPORT_SYMBOL(udp_transmit_datagram);

// The caller holds the socket lock. The pending state is cleared whatever the outcome, so after an
// error the next send starts a new datagram.
int udp_push_pending_frames(sock* sk)
{
    udp_sock* up = udp_sk(sk);
    inet_sock* inet = inet_sk(sk);
    ipv4_flow* fl = &inet->cork.fl;
    int err = 0;
    skbuff* skb = ip_build_pending_packet(sk, fl, &sk->sk_write_queue, &inet->cork.base);
    // A null result means that there was nothing to send, and an error pointer leaves err at 0.
    if (skb && !IS_ERR(skb))
        err = udp_transmit_datagram(skb, fl, &inet->cork.base);
    up->cork_length = 0;
    up->cork_family = 0;
    return err;
}
EXPORT_SYMBOL(udp_push_pending_frames);

void udp_flush_pending_frames(sock* sk)
{
    udp_sock* up = udp_sk(sk);
    // Without a pending datagram this does nothing, so error paths can call it freely.
    if (up->cork_family) {
        up->cork_length = 0;
        up->cork_family = 0;
        ip_flush_pending(sk);
    }
}
EXPORT_SYMBOL(udp_flush_pending_frames);

// Returns 1 when messages of other levels are present, which tells udp_sendmsg to run the IP
// parser too, 0 when there are none, and -EINVAL for a malformed or unknown UDP message.
int udp_cmsg_send(sock*, msg_header* message, u16* segment_size)
{
    if (!message->msg_control || message->msg_controllen < sizeof(user_cmsg_header))
        return 0;
    int others = 0;
    u8* p = static_cast<u8*>(message->msg_control);
    size_t left = message->msg_controllen;
    while (left >= sizeof(user_cmsg_header)) {
        user_cmsg_header h;
        // The header is copied out, so the caller's buffer needs no particular alignment.
        memcpy(&h, p, sizeof(h));
        // A length shorter than the header would stall or misplace the walk, and one past the
        // remaining bytes would read outside the buffer.
        if (h.len < sizeof(user_cmsg_header) || h.len > left)
            return -EINVAL;
        if (h.level != SOL_UDP) {
            others = 1;
        } else if (h.type == UDP_OPT_SEGMENT && h.len == unsigned(UDP_CMSG_SEGMENT_LEN)) {
            u16 v;
            memcpy(&v, p + sizeof(h), sizeof(v));
            *segment_size = v;
        } else {
            return -EINVAL;
        }
        // The step is the length rounded up to the alignment: with an alignment of 4, a message of
        // 14 advances 16. The last message may lack its padding, hence the stop when the step
        // reaches the end.
        size_t step = (h.len + CMSG_ALIGN_TO - 1) & ~size_t(CMSG_ALIGN_TO - 1);
        if (step >= left)
            break;
        p += step;
        left -= step;
    }
    return others;
}
EXPORT_SYMBOL(udp_cmsg_send);

int udp_sendmsg(sock* sk, msg_header* message, size_t length)
{
    inet_sock* inet = inet_sk(sk);
    udp_sock* up = udp_sk(sk);
    net_namespace* net = sock_net(sk);
    unsigned flags = message->msg_flags;
    bool corkreq = up->cork_option || (flags & MSG_MORE);
    bool lite = udp_is_lite(sk);
    ip_getfrag_fn getfrag = lite ? udplite_copy_fragment : ip_generic_getfrag;
    ipv4_options_room opt_copy;
    ip_tx_params params;  // zero for an append, filled below for a new datagram
    bool free_options = false;
    bool connected = false;
    ipv4_route* rt = nullptr;
    u32 daddr, faddr, saddr;
    u16 dport;
    u8 tos;
    int err;
    // What the builder is given: the data, plus the header it reserves when this call starts
    // a datagram (an append to a pending one adds data only).
    int ulen = int(length);

    if (length > 0xffff)
        return -EMSGSIZE;
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;

    // Tested first without the lock, so a one-shot send never takes it, and again under it because
    // another sender may have finished the datagram meanwhile.
    if (up->cork_family) {
        lock_sock(sk);
        if (up->cork_family) {
            // A datagram begun for the other address family cannot be continued with IPv4 data.
            if (up->cork_family != AF_INET) {
                release_sock(sk);
                return -EINVAL;
            }
            params = {};
            goto append;
        }
        release_sock(sk);
    }
    ulen += UDP_HEADER_LEN;

    if (message->msg_name) {
        auto* usin = static_cast<sockaddr_in*>(message->msg_name);
        if (message->msg_namelen < int(sizeof(*usin)))
            return -EINVAL;
        if (usin->sin_family != AF_INET && usin->sin_family != 0)
            return -EAFNOSUPPORT;
        daddr = usin->sin_addr.s_addr;
        dport = usin->sin_port;
        // Port zero cannot be a destination.
        if (!dport)
            return -EINVAL;
    } else {
        if (sk->sk_state != TCP_ESTABLISHED)
            return -EDESTADDRREQ;
        daddr = sk->sk_daddr;
        dport = sk->sk_dport;
        connected = true;
    }

    params.tx_time = 0;
    params.mark = sk->sk_mark;
    params.stamp_request = sk->sk_tsflags;
    params.opt_addr = inet->saddr;
    params.out_ifindex = sk->sk_bound_dev_if;
    params.options = nullptr;
    params.ttl = 0;
    params.tos = -1;
    params.priority = 0;
    params.seg_size = up->segment_size;

    // A segment size in a message overrides the socket's own for this send.
    if (message->msg_controllen) {
        err = udp_cmsg_send(sk, message, &params.seg_size);
        if (err > 0)
            err = ip_parse_send_cmsgs(sk, message, &params, sk->sk_family == AF_INET6);
        if (err < 0) {
            // The parser may have allocated options before it met the bad message.
            ip_tx_options_free(params.options);
            return err;
        }
        if (params.options)
            free_options = true;
        // Control messages can change the route, so the connected socket's cached one is not used.
        connected = false;
    }
    if (cgroup_bpf_enabled() && message->msg_name) {
        // The group's programs may refuse the datagram, or rewrite its destination and the
        // source address to use.
        auto* usin = static_cast<sockaddr_in*>(message->msg_name);
        err = __cgroup_bpf_run_filter_sock_addr(sk, static_cast<sockaddr*>(message->msg_name),
                                                CG_ATTACH_UDP4_SENDMSG, &params.opt_addr);
        if (err)
            goto out_free;
        daddr = usin->sin_addr.s_addr;
        dport = usin->sin_port;
        // Tested again because the programs may have rewritten the port.
        if (!dport) {
            err = -EINVAL;
            goto out_free;
        }
    }
    if (!params.options) {
        rcu_read_lock();
        ipv4_options_holder* held = rcu_dereference(inet->ip_options);
        if (held) {
            // The options are copied to the stack, because the socket's may be replaced once the
            // read section ends. free_options stays false, as nothing was allocated.
            BUG_ON(sizeof(ipv4_options) + held->opt.optlen > sizeof(opt_copy));
            memcpy(&opt_copy, &held->opt, sizeof(ipv4_options) + held->opt.optlen);
            params.options = &opt_copy.opt;
        }
        rcu_read_unlock();
    }

    saddr = params.opt_addr;
    faddr = daddr;
    if (params.options && params.options->srr) {
        if (!daddr) {
            err = -EINVAL;
            goto out_free;
        }
        // With a source route the packet is routed to the first hop, while daddr keeps the
        // destination the caller named.
        faddr = params.options->faddr;
        connected = false;
    }
    tos = u8((params.tos >= 0 ? params.tos : inet->tos) & SEND_TOS_MASK);
    // These sends must reach a directly attached host, which a route cached for ordinary sends
    // does not promise.
    if (sock_flag(sk, SOCK_LOCALROUTE) || (flags & MSG_DONTROUTE) ||
        (params.options && params.options->is_strictroute)) {
        tos |= TOS_ONLINK;
        connected = false;
    }
    // Multicast takes its interface and source from the socket's multicast settings where the send
    // named none.
    if (udp_addr_multicast(daddr)) {
        if (!params.out_ifindex)
            params.out_ifindex = inet->multicast_ifindex;
        if (!saddr)
            saddr = inet->multicast_addr;
        connected = false;
    } else if (!params.out_ifindex) {
        params.out_ifindex = inet->unicast_ifindex;
    }

    // A null result, when the cached route is no longer valid, leads to the full lookup below.
    if (connected)
        rt = route_of(sk_dst_check(sk, 0));
    if (!rt) {
        u8 flow_flags = inet_test_flag(sk, inet_flag::header_included) || inet_test_flag(sk, inet_flag::transparent_proxy)
                            ? FLOW_ANY_SOURCE
                            : 0;
        u32 route_saddr = 0;
        u32 route_daddr = 0;
        // An unconnected sender's next datagram mostly goes where its last one went.
        if (!connected) {
            memo_key k = {params.out_ifindex, params.mark, tos, flow_flags, sk->sk_uid,
                          saddr,              faddr,       inet->source_port, dport};
            rt = memo_route_take(sk, k, &route_saddr, &route_daddr);
        }
        if (!rt) {
            ipv4_flow fl;
            ipv4_flow_init(&fl, params.out_ifindex, 1, params.mark, tos, RT_SCOPE_UNIVERSE, u8(sk->sk_protocol),
                           flow_flags, sk->sk_uid, saddr, faddr, inet->source_port, dport);
            // Saved before the lookup fills in the flow, since the memo must be keyed by the
            // question and not by the answer.
            ipv4_flow key = fl;
            bool repeatable;
            rt = ip_route_output_flow_repeatable(net, &fl, sk, &repeatable);
            // Only a result that the lookup calls repeatable may be remembered; a connected socket
            // caches its route in the socket instead.
            if (repeatable && !connected)
                memo_route_keep(sk, &key, &fl, rt);
            route_saddr = fl.saddr;
            route_daddr = fl.daddr;
        }
        if (IS_ERR(rt)) {
            err = int(PTR_ERR(rt));
            rt = nullptr;
            // No reference is held for an error, so the pointer is cleared to keep the exit from
            // releasing it.
            if (err == -ENETUNREACH)
                ip_count(net, IP_CNT_OUT_NO_ROUTES);
            goto out;
        }
        // Set ahead of the test: sending to a broadcast address without SOCK_BROADCAST fails with
        // -EACCES.
        err = -EACCES;
        if ((rt->route_flags & ROUTE_F_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
            goto out;
        if (connected) {
            // The socket's cache gets a reference of its own, besides the one this send releases
            // at the end.
            dst_hold(&rt->dst);
            sk_setup_caps(sk, &rt->dst);
        }
        saddr = route_saddr;
        if (!params.opt_addr)
            params.opt_addr = route_daddr;
        if (flags & MSG_CONFIRM_FLAG)
            WRITE_ONCE(sk->sk_dst_pending_confirm, 1);
        // An empty probe wants only the route and the neighbour confirmation, so it succeeds
        // without sending anything.
        if ((flags & MSG_PROBE_FLAG) && !length) {
            err = 0;
            goto out;
        }
    } else if ((flags & MSG_PROBE_FLAG) && !length) {
        err = 0;
        goto out;
    }
    if (!params.opt_addr)
        params.opt_addr = daddr;

    if (!corkreq) {
        ipv4_flow fl;
        // The one-shot path builds on its own flow and cork and leaves the socket's alone, which
        // is why it needs no socket lock.
        ipv4_flow_init(&fl, 0, 0, 0, 0, 0, u8(sk->sk_protocol), 0, kuid_t{}, saddr, daddr, inet->source_port, dport);
        ip_cork cork;  // every field is set up by the builder before it is read
        // The route is passed by address, so the builder can take over the reference; whatever is
        // left in rt is released at the exit.
        skbuff* skb = ip_make_datagram(sk, &fl, getfrag, message, ulen, UDP_HEADER_LEN, &params, &rt, &cork,
                                       flags);
        err = 0;
        if (IS_ERR(skb))
            err = int(PTR_ERR(skb));
        else if (skb)
            err = transmit_datagram_inline(skb, &fl, &cork);
        goto out;
    }

    lock_sock(sk);
    // Another sender may have begun a datagram since the first test. This one was prepared as a
    // new datagram and cannot be joined to it.
    if (up->cork_family) {
        release_sock(sk);
        err = -EINVAL;
        goto out;
    }
    inet->cork.fl.daddr = daddr;
    inet->cork.fl.saddr = saddr;
    inet->cork.fl.dport = dport;
    inet->cork.fl.sport = inet->source_port;
    inet->cork.fl.protocol = u8(sk->sk_protocol);
    up->cork_family = AF_INET;

append:
    // ulen includes the header only for the call that starts the datagram: 100 bytes and then 50
    // give 108 and then 158.
    up->cork_length = u16(up->cork_length + ulen);
    err = ip_append_datagram(sk, &inet->cork.fl, getfrag, message, ulen, UDP_HEADER_LEN, &params, &rt,
                             corkreq ? flags | MSG_MORE : flags);
    if (err)
        udp_flush_pending_frames(sk);
    else if (!corkreq)
        err = udp_push_pending_frames(sk);
    else if (skb_list_empty(&sk->sk_write_queue))
        up->cork_family = 0;
    release_sock(sk);

out:
    if (rt)
        dst_release(&rt->dst);
out_free:
    if (free_options)
        ip_tx_options_free(params.options);
    // Success reports the caller's own byte count, without the header.
    if (!err)
        return int(length);
    if (err == -ENOBUFS || socket_has_no_send_space(sk))
        udp_count(net, lite, UDP_CNT_SNDBUF_ERRORS);
    return err;
}
EXPORT_SYMBOL(udp_sendmsg);

int udp_send_page(sock* sk, page* pg, int offset, size_t size, int flags)
{
    udp_sock* up = udp_sk(sk);
    // More pages follow in this transfer, so the datagram must stay open.
    if (flags & SENDPAGE_MORE_PAGES)
        flags |= MSG_MORE;
    // An empty corked send sets up the destination, route and header, so that the page has a
    // pending datagram to join. It needs a connected socket, as it names no address.
    if (!up->cork_family) {
        msg_header message{};
        message.msg_flags = unsigned(flags) | MSG_MORE;
        int ret = udp_sendmsg(sk, &message, 0);
        if (ret < 0)
            return ret;
    }
    lock_sock(sk);
    // The lock was not held in between, so another sender may have pushed or flushed the datagram.
    if (!up->cork_family) {
        release_sock(sk);
        return -EINVAL;
    }
    int ret = ip_append_page_frag(sk, &inet_sk(sk)->cork.fl, pg, offset, size, flags);
    if (ret == -EOPNOTSUPP) {
        release_sock(sk);
        // The route cannot take pages directly, so the data goes through the copying path, called
        // without the lock because that path sends through the socket again.
        return sock_no_sendpage(sk->sk_socket, pg, offset, size, flags);
    }
    if (ret < 0) {
        udp_flush_pending_frames(sk);
        release_sock(sk);
        return ret;
    }
    up->cork_length = u16(up->cork_length + size);
    if (!(up->cork_option || (flags & MSG_MORE)))
        ret = udp_push_pending_frames(sk);
    // Both append and push return 0 on success, while the caller expects the number of bytes
    // taken.
    if (!ret)
        ret = int(size);
    release_sock(sk);
    return ret;
}

}  // namespace varnu
