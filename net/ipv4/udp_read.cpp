// Reading a UDP socket: the next datagram from the reader queue (refilled from the receive
// queue in one move), checksums the receive path left for the reader, the copy out with the
// source address and control messages; poll, the queue-size ioctls, and ICMP errors.
#include <net/udp.h>  // first: the IPv4 socket header before the protocol numbers
#include <net/icmp.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/ip_datagram.h>
#include <net/route.h>
#include <net/scm.h>
#include <net/snmp.h>
#include <net/sock.h>
#include <uapi/varnu/ioctls.h>
#include <uapi/varnu/poll.h>
#include <uapi/varnu/socket.h>
#include <varnu/bpf_cgroup.h>
#include <varnu/bottom_half.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/string.h>
#include <varnu/iov_iter.h>
#include <varnu/netdevice.h>
#include <varnu/preempt.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

constexpr int UDP_CMSG_GRO = UDP_OPT_GRO;

void free_consumed(skbuff* skb)
{
    // The packet has no route, socket or tracking left: what remains is its head, its
    // record and any IPsec state.
    consume_skb(skb);
}

}  // namespace

void skb_consume_udp(sock* sk, skbuff* skb, int length)
{
    if (READ_ONCE(sk->sk_peek_off) >= 0) {
        bool slow = lock_sock_fast(sk);
        int off = sk->sk_peek_off - length;
        sk->sk_peek_off = off < 0 ? 0 : off;
        unlock_sock_fast(sk, slow);
    }
    free_consumed(skb);
}
EXPORT_SYMBOL(skb_consume_udp);

skbuff* udp_first_packet_locked(sock* sk, skb_list* queue, unsigned* total)
{
    bool lite = udp_is_lite(sk);
    net_namespace* net = sock_net(sk);
    skbuff* skb;
    while ((skb = skb_list_last(queue) ? queue->next : nullptr) != nullptr) {
        if (udp_skb_csum_unnecessary(skb) || !udp_checksum_complete(skb))
            break;
        udp_count(net, lite, UDP_CNT_IN_CSUM_ERRORS);
        udp_count(net, lite, UDP_CNT_IN_ERRORS);
        atomic_inc(&sk->sk_drops);
        skb_unlink(skb, queue);
        *total += udp_skb_truesize(skb);
        kfree_skb(skb);
    }
    return skb;
}

int udp_first_packet_length(sock* sk)
{
    skb_list* rq = &udp_sk(sk)->read_queue;
    unsigned total = 0;
    local_bh_disable();
    skbuff* skb = udp_first_packet_locked(sk, rq, &total);
    if (!skb && !skb_list_empty(&sk->sk_receive_queue)) {
        udp_queue_splice_tail(&sk->sk_receive_queue, rq);
        skb = udp_first_packet_locked(sk, rq, &total);
    }
    int res = skb ? int(skb->len) : -1;
    if (total)
        udp_release_rx_memory(sk, int(total), 1, true);
    local_bh_enable();
    return res;
}

skbuff* __skb_recv_udp(sock* sk, unsigned flags, int noblock, int* offset, int* err)
{
    skb_list* rq = &udp_sk(sk)->read_queue;
    skb_list* sq = &sk->sk_receive_queue;
    if (noblock)
        flags |= MSG_DONTWAIT;
    long timeo = (flags & MSG_DONTWAIT) ? 0 : sk->sk_rcvtimeo;
    int error;
    for (;;) {
        error = sock_error(sk);
        if (error) {
            *err = error;
            return nullptr;
        }
        error = -EAGAIN;
        skbuff* last;
        do {
            *err = 0;
            // Nothing queued on either list (each emptiness is one word): the wait below
            // rechecks the receive queue, so no bottom-half section is needed to see it.
            if (skb_list_empty(rq) && skb_list_empty(sq))
                break;
            local_bh_disable();
            // Only the softirq adds to the receive queue: an empty reader's queue is left as
            // it is without the call.
            skbuff* skb = skb_list_empty(rq) ? nullptr
                                             : skb_queue_take_or_peek(sk, rq, flags, udp_skb_destructor, offset, err,
                                                                      &last);
            if (skb) {
                local_bh_enable();
                return skb;
            }
            if (skb_list_empty(sq)) {
                local_bh_enable();
                break;
            }
            if (!(flags & MSG_PEEK) && sq->qlen == 1 && skb_list_empty(rq)) {
                // One datagram waiting and the reader's queue empty: taken from the receive
                // queue itself, as the splice below and the take would give it.
                skb = skb_queue_take_or_peek(sk, sq, flags, udp_skb_release_locked, offset, err, &last);
            } else {
                udp_queue_splice_tail(sq, rq);
                skb = skb_queue_take_or_peek(sk, rq, flags, udp_skb_release_locked, offset, err, &last);
            }
            local_bh_enable();
            if (skb)
                return skb;
        } while (!skb_list_empty(sq));
        last = skb_list_last(sq);
        if (!timeo || __skb_wait_for_more_packets(sk, &error, &timeo, last))
            break;
    }
    *err = error;
    return nullptr;
}
EXPORT_SYMBOL(__skb_recv_udp);

namespace {

// The IPv4 source and control messages of a datagram being read.
__always_inline void udp4_fill_source(sock* sk, msg_header* message, skbuff* skb, int offset, int* address_length)
{
    if (message->msg_name) {
        auto* sin = static_cast<sockaddr_in*>(message->msg_name);
        sin->sin_family = AF_INET;
        sin->sin_port = udp_hdr(skb)->source;
        sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
        memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
        *address_length = int(sizeof(*sin));
        // The group's programs may rewrite the address the reader sees.
        if (cgroup_bpf_enabled())
            (void)__cgroup_bpf_run_filter_sock_addr(sk, reinterpret_cast<sockaddr*>(sin), CG_ATTACH_UDP4_RECVMSG, nullptr);
    }
    if (inet_sk(sk)->recv_cmsg_mask)
        ip_cmsg_recv_offset(message, sk, skb, UDP_HEADER_LEN, offset);
}

}  // namespace

namespace {

// A datagram whose copy failed: it goes, counted against the socket unless only peeked at.
__noinline int udp_read_failed(sock* sk, skbuff* skb, bool peeking, int err)
{
    if (!peeking) {
        atomic_inc(&sk->sk_drops);
        udp_sock_count(sk, UDP_CNT_IN_ERRORS);
    }
    kfree_skb(skb);
    return err;
}

// The end of a read whose data reached the reader: the counters, the control messages and
// the source address, and the buffer's release. Returns the read's result.
// `common`: the common read's, which tests for control messages to add in line.
__always_inline int udp_read_finish(sock* sk, msg_header* message, skbuff* skb, int off, int ulen, int copied,
                                    int flags, int* address_length, udp_fill_source_fn fill_source, bool common)
{
    bool peeking = flags & MSG_PEEK;
    if (!peeking)
        udp_sock_count(sk, UDP_CNT_IN_DATAGRAMS);
    if (common)
        sock_recv_ts_and_drops_inline(message, sk, skb);
    else
        sock_recv_ts_and_drops(message, sk, skb);

    if (udp_sk(sk)->gro_wanted && skb_is_gso(skb) && (skb_shinfo(skb)->gso_type & UDP_GSO_TYPE)) {
        int gso_size = skb_shinfo(skb)->gso_size;
        (void)put_cmsg(message, SOL_UDP, UDP_CMSG_GRO, sizeof(gso_size), &gso_size);
    }
    fill_source(sk, message, skb, off, address_length);

    int result = (flags & MSG_TRUNC) ? ulen : copied;
    skb_consume_udp(sk, skb, peeking ? -result : result);
    return result;
}

// Every read: `skb` (taken at offset `off`) is the datagram to read first, or null to take
// one. Peeks, short reads, sums left to check, UDP-Lite coverage and bad datagrams are here.
__noinline int udp_read_general(sock* sk, msg_header* message, size_t length, int noblock, int flags,
                                int* address_length, udp_fill_source_fn fill_source, skbuff* skb, int off)
{
    bool peeking = flags & MSG_PEEK;
    bool lite = udp_is_lite(sk);

    for (;; skb = nullptr) {
        int err = 0;
        if (!skb) {
            off = peeking ? READ_ONCE(sk->sk_peek_off) : 0;
            if (off < 0)
                off = 0;
            skb = __skb_recv_udp(sk, unsigned(flags), noblock, &off, &err);
            if (!skb)
                return err;
        }

        int ulen = int(skb->len);
        int copied = int(length);
        if (copied > ulen - off)
            copied = ulen - off;
        else if (copied < ulen)
            message->msg_flags |= MSG_TRUNC;

        bool checksum_first = copied < ulen || peeking || (lite && udp_cb(skb)->partial_coverage);
        bool bad = false;
        if (checksum_first || udp_skb_csum_unnecessary(skb)) {
            if (checksum_first && !udp_skb_csum_unnecessary(skb) && udp_checksum_complete(skb)) {
                bad = true;
            } else if (!skb_is_nonlinear(skb)) {
                size_t n = copy_to_iter(skb->data + off, size_t(copied), &message->msg_iter);
                if (n != size_t(copied)) {
                    iov_iter_revert(&message->msg_iter, n);
                    err = -EFAULT;
                }
            } else {
                err = skb_copy_datagram_iter(skb, off, &message->msg_iter, copied);
            }
        } else {
            err = skb_copy_and_csum_datagram_msg(skb, off, message);
            if (err == -EINVAL)
                bad = true;
        }

        if (bad) {
            // A bad checksum: the datagram goes, and the read goes on with the next one.
            bool owned = !peeking;
            if (peeking) {
                local_bh_disable();
                skb_list* rq = &udp_sk(sk)->read_queue;
                if (rq->next == skb) {
                    skb_unlink(skb, rq);
                    atomic_dec(&skb->refs);
                    udp_skb_release_locked(sk, skb);
                    owned = true;
                }
                local_bh_enable();
            }
            atomic_inc(&sk->sk_drops);
            if (owned) {
                udp_sock_count(sk, UDP_CNT_IN_CSUM_ERRORS);
                udp_sock_count(sk, UDP_CNT_IN_ERRORS);
            }
            kfree_skb(skb);
            cond_resched();
            message->msg_flags &= ~unsigned(MSG_TRUNC);
            continue;
        }
        if (err)
            return udp_read_failed(sk, skb, peeking, err);
        return udp_read_finish(sk, message, skb, off, ulen, copied, flags, address_length, fill_source, false);
    }
}

}  // namespace

namespace {

// The common read takes the next datagram whole, in one linear piece whose sum needs no
// check, and copies it out here; anything else goes on in the general read with the datagram
// taken. Kept apart so that this path keeps few values live across its calls.
__always_inline int read_datagram_inline(sock* sk, msg_header* message, size_t length, int noblock, int flags,
                                         int* address_length, udp_fill_source_fn fill_source)
{
    if (flags & MSG_PEEK)
        return udp_read_general(sk, message, length, noblock, flags, address_length, fill_source, nullptr, 0);
    int off = 0;
    int err = 0;
    skbuff* skb = __skb_recv_udp(sk, unsigned(flags), noblock, &off, &err);
    if (!skb)
        return err;
    int ulen = int(skb->len);
    if (off || size_t(ulen) > length || !udp_skb_csum_unnecessary(skb) || skb_is_nonlinear(skb))
        return udp_read_general(sk, message, length, noblock, flags, address_length, fill_source, skb, off);
    // A linear packet's skb->len bytes at skb->data lie inside its head, between head and end:
    // the range is one object by construction, so the object-size check has nothing to find
    // (the sender's copy into the head, ip_generic_getfrag, goes without it for that reason).
    size_t n = _copy_to_iter(skb->data, size_t(ulen), &message->msg_iter);
    if (n != size_t(ulen)) {
        iov_iter_revert(&message->msg_iter, n);
        return udp_read_failed(sk, skb, false, -EFAULT);
    }
    return udp_read_finish(sk, message, skb, 0, ulen, ulen, flags, address_length, fill_source, true);
}

}  // namespace

int udp_read_datagram(sock* sk, msg_header* message, size_t length, int noblock, int flags, int* address_length,
                      udp_fill_source_fn fill_source)
{
    return read_datagram_inline(sk, message, length, noblock, flags, address_length, fill_source);
}
EXPORT_SYMBOL(udp_read_datagram);

// IPv4's read: the common read in line, with the source address written in line too.
int udp_receive_message(sock* sk, msg_header* message, size_t length, int noblock, int flags, int* address_length)
{
    if (flags & MSG_ERRQUEUE)
        return ip_read_error_queue(sk, message, int(length), address_length);
    return read_datagram_inline(sk, message, length, noblock, flags, address_length, udp4_fill_source);
}
EXPORT_SYMBOL(udp_receive_message);

unsigned udp_poll(filp* file, socket* so, poll_table* wait)
{
    sock* sk = so->sk;
    unsigned mask = datagram_poll(file, so, wait);
    if (!skb_list_empty(&udp_sk(sk)->read_queue))
        mask |= POLLIN | POLLRDNORM;
    if ((mask & POLLRDNORM) && !(file->f_flags & O_NONBLOCK) && !(sk->sk_shutdown & RCV_SHUTDOWN) &&
        udp_first_packet_length(sk) == -1)
        mask &= ~unsigned(POLLIN | POLLRDNORM);
    return mask;
}
EXPORT_SYMBOL(udp_poll);

int udp_ioctl(sock* sk, int cmd, unsigned long arg)
{
    int amount;
    switch (unsigned(cmd)) {
    case TIOCOUTQ:
        amount = sk_wmem_alloc_get(sk);
        break;
    case FIONREAD: {
        int first = udp_first_packet_length(sk);
        amount = first > 0 ? first : 0;
        break;
    }
    default:
        return -ENOIOCTLCMD;
    }
    return put_user(amount, reinterpret_cast<int __user*>(arg)) ? -EFAULT : 0;
}
EXPORT_SYMBOL(udp_ioctl);

int udp_icmp_error(skbuff* skb, u32 info, udp_socket_table* table)
{
    const ipv4_hdr* iph = reinterpret_cast<const ipv4_hdr*>(skb->data);
    const udp_header* uh = reinterpret_cast<const udp_header*>(skb->data + iph->ihl() * 4);
    const icmp_header* icmph = reinterpret_cast<const icmp_header*>(skb_transport_header(skb));
    u8 type = icmph->type;
    u8 code = icmph->code;
    net_namespace* net = skb->dev ? netdev_namespace(skb->dev) : &init_net;
    bool tunnel = false;

    sock* sk = __udp4_lib_lookup(net, iph->daddr, uh->dest, iph->saddr, uh->source, skb->dev ? skb->dev->ifindex : 0,
                                 0, table, nullptr);
    if (!sk) {
        if (static_branch_unlikely(&udp_encap_needed)) {
            u16 net_off = skb->hdr.net_off, trans_off = skb->hdr.trans_off;
            skb_reset_network_header(skb);
            skb_set_transport_header(skb, iph->ihl() * 4);
            sock* s = __udp4_lib_lookup(net, iph->daddr, uh->source, iph->saddr, uh->dest,
                                        skb->dev ? skb->dev->ifindex : 0, 0, table, nullptr);
            if (s && udp_sk(s)->encap_error_lookup && !udp_sk(s)->encap_error_lookup(s, skb))
                sk = s;
            skb->hdr.net_off = net_off;
            skb->hdr.trans_off = trans_off;
        }
        if (!sk) {
            if (icmp_counters* c = net->ipv4.icmp_stats)
                c->in_errors++;
            return -ENOENT;
        }
        tunnel = true;
    }

    int err;
    bool harderr = false;
    inet_sock* inet = inet_sk(sk);
    switch (type) {
    case ICMP_MSG_SOURCE_QUENCH:
        return 0;
    case ICMP_MSG_PARAM_PROBLEM:
        err = EPROTO;
        harderr = true;
        break;
    case ICMP_MSG_UNREACHABLE:
        if (code == ICMP_UNREACH_NEEDS_FRAG) {
            ipv4_sk_update_pmtu(skb, sk, info);
            if (inet->pmtu_mode == IP_PMTUDISC_DONT)
                return 0;
            err = EMSGSIZE;
            harderr = true;
            break;
        }
        if (code <= ICMP_UNREACH_CODE_LAST) {
            err = icmp_err_convert[code].error;
            harderr = icmp_err_convert[code].fatal;
        } else {
            err = EHOSTUNREACH;
        }
        break;
    case ICMP_MSG_REDIRECT:
        ipv4_sk_redirect(skb, sk);
        return 0;
    default:
        err = EHOSTUNREACH;
        break;
    }
    if (tunnel)
        return 0;
    if (inet_test_flag(sk, inet_flag::report_errors)) {
        ip_queue_icmp_error(sk, skb, err, uh->dest, info, const_cast<u8*>(reinterpret_cast<const u8*>(uh + 1)));
    } else if (!harderr || sk->sk_state != TCP_ESTABLISHED) {
        return 0;
    }
    sk->sk_err = err;
    sk->sk_error_report(sk);
    return 0;
}
EXPORT_SYMBOL(udp_icmp_error);

int udp_v4_icmp_error(skbuff* skb, u32 info) { return udp_icmp_error(skb, info, &udp_table); }

}  // namespace varnu
