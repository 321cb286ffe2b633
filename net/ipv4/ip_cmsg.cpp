// The control messages of IPv4 datagram sockets, both ways, and the IPv4 side of the socket
// error queue: errors that ICMP reports, errors found while sending, and reading them back.
//
// A received packet's packet information lives in its control area from queueing to delivery,
// laid out as the user's packet-info record over the start of the IPv4 control block: its
// interface index is the arrival index the receive path stored there. Entries of the error
// queue keep that block too, in the header area of their error record.
#include <net/errqueue.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/ip_datagram.h>
#include <net/ip_fib.h>
#include <net/ip_output.h>
#include <net/route.h>
#include <net/scm.h>
#include <uapi/varnu/in.h>
#include <uapi/varnu/net_tstamp.h>
#include <varnu/checksum.h>
#include <varnu/errno.h>
#include <varnu/if_ether.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// A message's len field counts this header as well as its data, so the length checks below add it:
// a four-byte value arrives with len 16, a single byte with len 13.
constexpr int CMSG_HDR_LEN = int(sizeof(user_cmsg_header));  // 12
constexpr int IPV6_PKTINFO_TYPE = 50;

// Passes up the option bytes as they stand in the packet, right behind the 20 fixed bytes of the
// IPv4 header. A packet without options yields no message.
void cmsg_recv_options(msg_header* msg, skbuff* skb)
{
    const ipv4_options* opt = &ipv4_cb(skb)->opt;
    if (!opt->optlen)
        return;
    (void)put_cmsg(msg, IPPROTO_IP, IP_RECVOPTS, opt->optlen, reinterpret_cast<u8*>(ip_hdr(skb)) + 20);
}

// Hands the user the received options turned into ones fit for a reply, built in a local room so
// that the packet's own options stay as they are.
void cmsg_reply_options(msg_header* msg, sock* sk, skbuff* skb)
{
    if (!ipv4_cb(skb)->opt.optlen)
        return;
    ipv4_options_room room{};
    // When no reply options can be built, the user gets no message but sees MSG_CTRUNC, which
    // tells this apart from a packet without options.
    if (ip_options_build_echo(sock_net(sk), &room.opt, skb, &ipv4_cb(skb)->opt)) {
        msg->msg_flags |= MSG_CTRUNC;
        return;
    }
    ip_options_unfill(&room.opt);
    (void)put_cmsg(msg, IPPROTO_IP, IP_RETOPTS, room.opt.optlen, room.data);
}

void cmsg_original_destination(msg_header* msg, skbuff* skb)
{
    // The ports are the transport header's first two words; a packet too short has none.
    const int at = int(skb_transport_header(skb) - skb->data);
    u16 ports[2];
    // The offset is negative once the data pointer has moved past the transport header. The copy
    // helper is used because the ports need not lie in the linear part.
    if (at < 0 || at + 4 > int(skb->len) || skb_copy_bits(skb, at, ports, 4))
        return;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = ip_hdr(skb)->daddr;
    // The second word is the destination port. It stays in network byte order, as sockaddr_in
    // wants it.
    sin.sin_port = ports[1];
    (void)put_cmsg(msg, IPPROTO_IP, IP_ORIGDSTADDR, sizeof(sin), &sin);
}

// Reports the sum of the transport data, less `offset` bytes that follow the first `tlen`. Only
// CSUM_COMPLETE carries a sum over the packet's data; in any other state there is no message.
void cmsg_checksum(msg_header* msg, skbuff* skb, int tlen, int offset)
{
    if (skb->hdr.ip_summed != CSUM_COMPLETE)
        return;
    u32 csum = skb->hdr.csum;
    if (offset) {
        // The bytes beyond the first tlen of the transport data are not the caller's.
        const int at = int(skb_transport_header(skb) - skb->data) + tlen;
        // csum_partial needs contiguous bytes, so the tail passes through this buffer in pieces:
        // an offset of 150 takes 64, 64 and 22. Each piece but the last has an even length, so the
        // partial sums add up without a byte swap.
        u8 tail[64];
        u32 part = 0;
        for (int done = 0; done < offset;) {
            const int n = offset - done < int(sizeof(tail)) ? offset - done : int(sizeof(tail));
            // Without the whole tail the sum would be wrong, so no message is sent at all.
            if (skb_copy_bits(skb, at + done, tail, n))
                return;
            part = csum_add(part, csum_partial(tail, size_t(n), 0));
            done += n;
        }
        // In ones' complement arithmetic, adding the complement subtracts the tail's sum.
        csum = csum_add(csum, ~part);
    }
    (void)put_cmsg(msg, IPPROTO_IP, IP_CHECKSUM, sizeof(csum), &csum);
}

}  // namespace

// Writes one message for each kind the socket asked for, in a fixed order. Each handled bit is
// cleared, so the function returns as soon as nothing is left. `tlen` and `offset` matter only to
// the checksum message.
void ip_cmsg_recv_offset(msg_header* msg, sock* sk, skbuff* skb, int tlen, int offset)
{
    unsigned flags = inet_sk(sk)->recv_cmsg_mask;
    if (flags & RXCM_PKTINFO) {
        // Works on a copy, so the record in the packet's control area keeps its contents. The
        // header's destination is filled in here; the local address was set earlier, by
        // ip_prepare_pktinfo for received packets.
        pktinfo_record info = *skb_pktinfo(skb);
        info.header_daddr = ip_hdr(skb)->daddr;
        (void)put_cmsg(msg, IPPROTO_IP, IP_PKTINFO, sizeof(info), &info);
        flags &= ~RXCM_PKTINFO;
        if (!flags)
            return;
    }
    if (flags & RXCM_TTL) {
        // The TTL goes out as a four-byte int, but the TOS below as a single byte.
        int ttl = ip_hdr(skb)->ttl;
        (void)put_cmsg(msg, IPPROTO_IP, IP_TTL, sizeof(ttl), &ttl);
        flags &= ~RXCM_TTL;
        if (!flags)
            return;
    }
    if (flags & RXCM_TOS) {
        u8 tos = ip_hdr(skb)->tos;
        (void)put_cmsg(msg, IPPROTO_IP, IP_TOS, 1, &tos);
        flags &= ~RXCM_TOS;
        if (!flags)
            return;
    }
    if (flags & RXCM_RECVOPTS) {
        cmsg_recv_options(msg, skb);
        flags &= ~RXCM_RECVOPTS;
        if (!flags)
            return;
    }
    if (flags & RXCM_RETOPTS) {
        cmsg_reply_options(msg, sk, skb);
        flags &= ~RXCM_RETOPTS;
        if (!flags)
            return;
    }
    // RXCM_PASSSEC: no security module gives packets a context to pass.
    flags &= ~RXCM_PASSSEC;
    if (flags & RXCM_ORIGDST) {
        cmsg_original_destination(msg, skb);
        flags &= ~RXCM_ORIGDST;
        if (!flags)
            return;
    }
    if (flags & RXCM_CHECKSUM) {
        cmsg_checksum(msg, skb, tlen, offset);
        flags &= ~RXCM_CHECKSUM;
        if (!flags)
            return;
    }
    if (flags & RXCM_FRAGSIZE) {
        // Zero means that no fragment size was recorded, and then there is no message.
        int size = ipv4_cb(skb)->frag_max_size;
        if (size)
            (void)put_cmsg(msg, IPPROTO_IP, IP_RECVFRAGSIZE, sizeof(size), &size);
    }
}

// Folds the control messages of one send into `params`. Later messages override earlier ones, and
// on an error the values already stored stay there, including any options.
int ip_parse_send_cmsgs(sock* sk, msg_header* msg, ip_tx_params* params, bool allow_ipv6)
{
    net_namespace* net = sock_net(sk);
    const cmsg_walk w{static_cast<u8*>(msg->msg_control), msg->msg_controllen};
    for (user_cmsg_header* c = w.first(); c; c = w.next(c)) {
        if (!w.well_formed(c))
            return -EINVAL;
        u8* data = cmsg_walk::data(c);
        if (allow_ipv6 && c->level == IPPROTO_IPV6 && c->type == IPV6_PKTINFO_TYPE) {
            // A 16-byte address, then the interface index: only IPv4-mapped addresses here.
            if (c->len < unsigned(CMSG_HDR_LEN + 20))
                return -EINVAL;
            static const u8 mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
            if (memcmp(data, mapped, sizeof(mapped)))
                return -EINVAL;
            s32 ifindex;
            memcpy(&ifindex, data + 16, 4);
            // Index 0 names no interface and leaves an earlier choice in place, while the address
            // is taken even when it is zero.
            if (ifindex)
                params->out_ifindex = ifindex;
            memcpy(&params->opt_addr, data + 12, 4);
            continue;
        }
        if (c->level == SOL_SOCKET) {
            // The cookie starts from the current values, so whatever this message does not set
            // comes back unchanged.
            send_cookie cookie = {params->tx_time, params->mark, params->stamp_request};
            int err = __sock_cmsg_send(sk, msg, c, &cookie);
            if (err)
                return err;
            params->tx_time = cookie.transmit_time;
            params->mark = cookie.mark;
            params->stamp_request = cookie.tsflags;
            continue;
        }
        if (c->level != IPPROTO_IP)
            continue;
        switch (c->type) {
        case IP_RETOPTS: {
            int len = int(cmsg_walk::data_len(c));
            if (len > int(IPOPT_MAX_LEN))
                len = int(IPOPT_MAX_LEN);
            // `params->options` points at the member inside its holder, and the call below needs
            // the holder itself.
            ipv4_options_holder* h =
                params->options ? container_of(params->options, &ipv4_options_holder::opt) : nullptr;
            int err = ip_options_from_buffer(net, &h, data, len);
            // Stored before the error check, so that `params` follows whatever holder the call
            // left in `h`, on failure too.
            params->options = h ? &h->opt : nullptr;
            if (err)
                return err;
            break;
        }
        case IP_PKTINFO: {
            if (c->len != unsigned(CMSG_HDR_LEN) + sizeof(pktinfo_record))
                return -EINVAL;
            pktinfo_record info;
            memcpy(&info, data, sizeof(info));
            if (info.ifindex)
                params->out_ifindex = info.ifindex;
            params->opt_addr = info.local_addr;
            break;
        }
        case IP_TTL: {
            if (c->len != unsigned(CMSG_HDR_LEN + 4))
                return -EINVAL;
            int val;
            memcpy(&val, data, 4);
            // Zero is refused because a TTL of 0 in the cork means none was given, and the
            // socket's or route's value is then used.
            if (val < 1 || val > 255)
                return -EINVAL;
            params->ttl = u8(val);
            break;
        }
        case IP_TOS: {
            int val;
            if (c->len == unsigned(CMSG_HDR_LEN + 4))
                memcpy(&val, data, 4);
            else if (c->len == unsigned(CMSG_HDR_LEN + 1))
                val = data[0];
            else
                return -EINVAL;
            if (val < 0 || val > 255)
                return -EINVAL;
            // The field is signed because -1 stands for no TOS given, so 0 remains a valid choice.
            params->tos = s16(val);
            // Bits 1 to 4 select one of 16 entries: a TOS of 0x10 gives index 8.
            params->priority = ip_tos2prio[(val & 0x1E) >> 1];
            break;
        }
        // An unknown type at the IP level fails the send, whereas messages of other protocol
        // levels are skipped.
        default:
            return -EINVAL;
        }
    }
    return 0;
}

// Completes the packet information while the packet still has its route, then drops the route.
// Delivery later reads only the stored record.
void ip_prepare_pktinfo(const sock* sk, skbuff* skb)
{
    pktinfo_record* info = skb_pktinfo(skb);
    const bool wanted = (inet_sk(sk)->recv_cmsg_mask & RXCM_PKTINFO) != 0;
    if (wanted && skb_dst(skb)) {
        if (info->ifindex == 1) {
            // Looped back: name the interface the route stands for instead.
            const ipv4_route* rt = skb_route(skb);
            info->ifindex = rt->input_ifindex ? rt->input_ifindex : skb->hdr.iif;
        }
        info->local_addr = fib_reply_source_addr(skb);
    } else {
        ip_clear_pktinfo(skb);
    }
    // Must come last, since the interface lookup above reads the route.
    skb_dst_drop(skb);
}

// ---- the error queue ----

void ip_queue_icmp_error(sock* sk, skbuff* skb, int error, u16 port, u32 info, u8* payload)
{
    // The destination of the IPv4 header the ICMP message quotes.
    sock_queue_icmp_report(sk, skb, ETH_TYPE_IPV4, error, EXTERR_ORIGIN_ICMP, 8 + 16, port, info, payload);
}

// Queues an error found while sending. The entry is a made-up packet holding just a zeroed IPv4
// header with the destination, from which the reader takes the address. Without memory the error
// is silently not queued.
void ip_queue_local_error(sock* sk, int error, u32 daddr, u16 port, u32 info)
{
    if (!inet_test_flag(sk, inet_flag::report_errors))
        return;
    skbuff* skb = alloc_skb(sizeof(ipv4_hdr), GFP_ATOMIC);
    if (!skb)
        return;
    skb_put(skb, sizeof(ipv4_hdr));
    skb_reset_network_header(skb);
    ipv4_hdr* iph = ip_hdr(skb);
    memset(iph, 0, sizeof(*iph));
    iph->daddr = daddr;

    sock_exterr* serr = skb_exterr(skb);
    memset(serr, 0, sizeof(*serr));
    serr->ee.err_errno = unsigned(error);
    serr->ee.err_origin = EXTERR_ORIGIN_LOCAL;
    serr->ee.err_info = info;
    // The destination sits 16 bytes into the header; the reader adds this offset to the network
    // header.
    serr->addr_offset = u16(reinterpret_cast<u8*>(&iph->daddr) - skb_network_header(skb));
    serr->port = port;

    (void)skb_pull(skb, sizeof(ipv4_hdr));
    skb_reset_transport_header(skb);
    // A failed queueing leaves the packet with this function, which frees it.
    if (sock_queue_err_skb(sk, skb))
        kfree_skb(skb);
}

int ip_read_error_queue(sock* sk, msg_header* msg, int len, int* addr_len)
{
    int copied;
    // With no entry to return, `copied` holds the result to pass on.
    skbuff* skb = sock_read_err_skb(sk, msg, len, &copied);
    if (!skb)
        return copied;

    sock_exterr* serr = skb_exterr(skb);
    if (msg->msg_name && (serr->ee.err_origin == EXTERR_ORIGIN_LOCAL ||
                          serr->ee.err_origin == EXTERR_ORIGIN_ICMP || serr->port)) {
        sockaddr_in* sin = static_cast<sockaddr_in*>(msg->msg_name);
        *sin = {};
        sin->sin_family = AF_INET;
        // The reported address lies in the entry's own bytes; an offset past them reports none.
        const u8* at = skb_network_header(skb) + serr->addr_offset;
        // For a local error the address takes bytes 16 to 19 of a 20-byte header, so it ends
        // exactly at the tail and still passes.
        if (at + 4 <= skb->tail)
            memcpy(&sin->sin_addr.s_addr, at, 4);
        sin->sin_port = serr->port;
        *addr_len = int(sizeof(*sin));
    }

    struct {
        sock_error_info ee;
        sockaddr_in offender;
    } errhdr;
    // Users read this layout directly: 16 bytes of error, then 16 of address.
    static_assert(sizeof(errhdr) == 32);
    errhdr.ee = serr->ee;
    errhdr.offender = {};
    // A transmit timestamp entry gets an address and control messages only if the socket asked for
    // them and the interface is known.
    const bool stamp_entry = serr->ee.err_origin == EXTERR_ORIGIN_TXSTATUS &&
                             (sk->sk_tsflags & SO_STAMP_OPT_CMSG) && serr->header_iif;
    if (serr->ee.err_origin == EXTERR_ORIGIN_ICMP || stamp_entry) {
        errhdr.offender.sin_family = AF_INET;
        errhdr.offender.sin_addr.s_addr = ip_hdr(skb)->saddr;
        if (stamp_entry)
            skb_pktinfo(skb)->local_addr = ip_hdr(skb)->saddr;
        if (inet_sk(sk)->recv_cmsg_mask)
            ip_cmsg_recv_offset(msg, sk, skb, 0, 0);
    }
    (void)put_cmsg(msg, IPPROTO_IP, IP_RECVERR, sizeof(errhdr), &errhdr);
    msg->msg_flags |= MSG_ERRQUEUE;
    // `serr` and the header point into this packet, so it is freed only after their last use.
    consume_skb(skb);
    return copied;
}

}  // namespace varnu
