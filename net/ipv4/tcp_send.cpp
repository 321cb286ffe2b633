// How a user's data enters a TCP connection: copied (tcp_sendmsg) or attached by reference
// (tcp_sendpage) into buffers on the write queue, each described by its segment control
// block, then handed to the transmit engine. The size goal decides how much goes into one
// buffer; pushing decides when the engine sees it.
//
// Both calls run with the socket owned. Waiting for the connection, for send-buffer room or
// for memory gives ownership up, so the backlog is processed meanwhile; the MSS and the size
// goal are recomputed after every such wait.
#include <net/errqueue.h>
#include <net/inet_connection_sock.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <net/scm.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/iov_iter.h>
#include <varnu/jiffies.h>
#include <varnu/mm.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <uapi/varnu/fcntl.h>

#include "tcp_calls_internal.h"

namespace varnu {

namespace {

constexpr unsigned MSG_OOB_F = 0x1;
constexpr unsigned MSG_DONTWAIT_F = 0x40;
constexpr unsigned MSG_EOR_F = 0x80;
constexpr unsigned MSG_MORE_F = 0x8000;
constexpr unsigned MSG_SENDPAGE_NOTLAST_F = 0x20000;
constexpr unsigned MSG_ZEROCOPY_F = 0x4000000;
constexpr unsigned MSG_FASTOPEN_F = 0x20000000;
constexpr unsigned MSG_NO_SHARED_FRAGS_F = 0x80000;  // the caller's pages are not shared
constexpr u32 TX_TSTAMP_ON_ACK = 0x200;
constexpr u32 TX_TSTAMP_RECORD_MASK = 0x303;
constexpr u64 FEAT_SG = DEV_FEAT_SG;
// tcp_drop_empty_buf tests the socket's unused reservation against these: at 2 MiB it gives back 1
// MiB, which leaves a reserve for the next buffers.
constexpr u32 FWD_ALLOC_RETURN_AT = 2u << 20;
constexpr u32 FWD_ALLOC_RETURN = 1u << 20;

long send_timeout(const sock* sk, bool noblock) { return noblock ? 0 : sk->sk_sndtimeo; }

// Both conditions must hold: queued bytes below the send-buffer limit, and the protocol's own
// test.
bool write_memory_free(const sock* sk)
{
    return sk->sk_wmem_queued < sk->sk_sndbuf && sk->sk_prot->stream_memory_free(sk, 0);
}

// Records how far data has been marked for pushing; forced_push_due measures from this point.
void mark_push(tcp_sock* tp, skbuff* skb)
{
    TCP_SKB_CB(skb)->hdr_flags |= TCPHDR_PSH;
    tp->snd_pushed_end = tp->snd_write_end;
}

// True once more than half the peer's largest window was written since the last mark. With a
// window of 64000 and a mark at 1000, 33001 triggers and 33000 does not. The signed difference
// keeps the test right when sequence numbers wrap.
bool forced_push_due(const tcp_sock* tp) { return s32(tp->snd_write_end - (tp->snd_pushed_end + (tp->peer_window_max >> 1))) > 0; }

skbuff* write_queue_tail(sock* sk) { return skb_list_last(&sk->sk_write_queue); }

// A buffer grown to its size goal goes out: with everything pending when half the peer's
// largest window is unpushed, or alone when it is the first unsent one.
void push_full_buf(sock* sk, skbuff* skb, int mss_now)
{
    tcp_sock* tp = tcp_sk(sk);
    if (forced_push_due(tp)) {
        mark_push(tp, skb);
        tcp_push_pending(sk, u32(mss_now), NAGLE_PUSH);
    } else if (skb == tcp_send_head(sk)) {
        tcp_push_single(sk, u32(mss_now));
    }
}

}  // namespace

// Returns the MSS and sets the size goal, a whole multiple of that MSS and at least one. Both can
// change whenever the socket's ownership was given up, so the send loops call this again after
// each wait.
int tcp_mss_for_send(sock* sk, int* size_goal, unsigned flags)
{
    tcp_sock* tp = tcp_sk(sk);
    int mss_now = int(tcp_send_mss_now(sk));
    // Urgent data gets a goal of one segment, so no large buffers are built for it.
    if (flags & MSG_OOB_F) {
        *size_goal = mss_now;
        return mss_now;
    }
    // The largest payload that fits the device's GSO limit with the largest header.
    u32 new_goal = sk->sk_gso_max_size - 1 - MAX_TCP_HEADER_ROOM;
    // One buffer should not need more than half the peer's largest window; a window of 65535
    // bounds it at 32767. Windows of 536 and below are used whole.
    u32 bound = tp->peer_window_max > 536 ? tp->peer_window_max >> 1 : tp->peer_window_max;
    if (new_goal > bound)
        new_goal = bound;
    // Keeps a tiny peer window from pulling the goal down to nearly nothing.
    u32 floor = u32(68 - tp->seg_hdr_bytes);
    if (new_goal < floor)
        new_goal = floor;

    u32 goal = u32(tp->gso_seg_limit) * u32(mss_now);
    // The stored segment count is kept while it still fits and one more segment would not, which
    // saves the division on most calls. A goal of 32767 with an MSS of 1448 gives 22 segments, or
    // 31856 bytes; 23 would be 33304.
    if (goal > new_goal || goal + u32(mss_now) <= new_goal) {
        // This can be 0 when the goal is below one MSS; the function then falls back to the MSS
        // itself.
        u32 segs = new_goal / u32(mss_now);
        if (segs > sk->sk_gso_max_segs)
            segs = sk->sk_gso_max_segs;
        tp->gso_seg_limit = u16(segs);
        goal = segs * u32(mss_now);
    }
    *size_goal = int(goal) > mss_now ? int(goal) : mss_now;
    return mss_now;
}

// The result is on no queue and not yet part of sk_wmem_queued; tcp_queue_send_buf does both. Null
// means there was no memory or the socket's budget refused it, and the senders wait and try again.
skbuff* tcp_send_buf_alloc(sock* sk, int size, gfp_t gfp, bool force)
{
    if (size == 0 && sk->sk_tx_skb_cache) {
        skbuff* skb = sk->sk_tx_skb_cache;
        sk->sk_tx_skb_cache = nullptr;
        pskb_trim(skb, 0);
        // true_size grew with the page data the buffer carried before. It is computed afresh
        // because the caller charges the socket by it.
        skb->true_size = unsigned(skb->end - skb->head) + RECORD_CHARGE + SHINFO_RESERVE;
        memset(skb->control, 0, sizeof(skb->control));
        skb_shinfo(skb)->txflags = 0;
        skb_shinfo(skb)->gso_size = 0;
        skb_shinfo(skb)->gso_segs = 0;
        skb_shinfo(skb)->gso_type = 0;
        return skb;
    }

    // Rounds up to a multiple of 4, for example 5 to 8.
    size = (size + 3) & ~3;
    // Under memory pressure the socket's unused reservation is handed back before it asks for
    // more.
    if (sk_under_memory_pressure(sk) && sk->sk_forward_alloc > SK_MEM_QUANTUM)
        __sk_mem_reclaim(sk, sk->sk_forward_alloc - 1);

    skbuff* skb = alloc_skb_fclone(unsigned(size) + MAX_TCP_HEADER_ROOM, gfp);
    if (skb) {
        bool charged;
        // The senders force the charge when both queues are empty. Nothing is then in flight whose
        // ACK could free memory and wake the sender, so a refusal could stall the connection.
        if (force) {
            tcp_force_mem_charge(sk, int(skb->true_size));
            charged = true;
        } else {
            charged = sk_wmem_schedule(sk, int(skb->true_size));
        }
        if (charged) {
            // Leaves room in front of the payload, so that the protocol headers can be put there
            // later without moving it.
            skb_reserve_room(skb, MAX_TCP_HEADER_ROOM);
            return skb;
        }
        // The budget refused the charge: the buffer is dropped, and unlike in the branch below
        // memory pressure is not signalled.
        kfree_skb(skb);
    } else {
        sk->sk_prot->enter_memory_pressure(sk);
        sk_stream_moderate_sndbuf(sk);
    }
    return nullptr;
}
EXPORT_SYMBOL(tcp_send_buf_alloc);

// Appends an empty buffer at the current write position and charges the socket for it. The caller
// then adds payload and moves seq_end and snd_write_end together.
void tcp_queue_send_buf(sock* sk, skbuff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    skb->hdr.csum = 0;
    // Equal start and end mark a buffer without data; tcp_drop_empty_buf recognises an unused one
    // by this.
    cb->seq_start = cb->seq_end = tp->snd_write_end;
    cb->hdr_flags = TCPHDR_ACK;
    cb->sack_tags = 0;
    cb->gso_count = 0;
    cb->end_of_record = 0;
    skb->hdr.ip_summed = CSUM_PARTIAL;
    // Clones share the payload only: the headers are ours to rewrite.
    skb->payload_only = 1;
    atomic_add(1 << 16, &skb_shinfo(skb)->data_refs);

    // Read before the buffer is added, since afterwards the queue is never empty. The busy period
    // starts with the first queued buffer.
    bool first = skb_list_empty(&sk->sk_write_queue);
    skb_queue_tail(&sk->sk_write_queue, skb);
    if (first)
        tcp_chrono_begin(sk, TCP_CHRONO_BUSY);
    sk->sk_wmem_queued += int(skb->true_size);
    sk_mem_charge(sk, int(skb->true_size));
    // A push request applied to the data queued before, so new data starts without it.
    tp->nagle_bits &= ~NAGLE_PUSH;

    // RFC 2861: a connection idle for longer than its RTO restarts its window.
    const inet_connection_sock* icsk = inet_csk(sk);
    if (sock_net(sk)->ipv4.sysctl_tcp_slow_start_after_idle && !tp->segs_in_flight &&
        !(icsk->cong_ops && icsk->cong_ops->cong_control)) {
        // The subtraction is done in 32 bits, so it stays right when the jiffies counter wraps.
        // The check applies when nothing is in flight; congestion modules with their own
        // cong_control are left out.
        s32 idle = s32(u32(jiffies) - tp->last_data_sent_jiffies);
        if (idle > s32(icsk->rto_jiffies))
            tcp_idle_cwnd_restart(sk, u32(idle));
    }
}

// Puts the request on the tail, which holds the call's last byte. It has to run after the bytes
// are queued and before the push, which may take the buffer off the write queue.
void tcp_tx_tstamp_request(sock* sk, u16 tsflags)
{
    skbuff* skb = write_queue_tail(sk);
    if (!tsflags || !skb)
        return;
    skbuff_shared_info* shinfo = skb_shinfo(skb);
    u8 tx_flags = 0;
    __sock_tx_timestamp(tsflags, &tx_flags);
    shinfo->txflags |= tx_flags;
    if (sock_flag(sk, SOCK_WIFI_STATUS))
        shinfo->txflags |= TXF_WIFI_STATUS;
    TCP_SKB_CB(skb)->tstamp_on_ack = (tsflags & TX_TSTAMP_ON_ACK) ? 1 : 0;
    // The key is the sequence number of the buffer's last byte: a start of 1000 with 500 bytes
    // gives 1499.
    if (tsflags & TX_TSTAMP_RECORD_MASK)
        shinfo->ts_key = TCP_SKB_CB(skb)->seq_start + skb->len - 1;
}

// Called at the end of a send and before each wait for memory. An empty write queue means
// everything has already gone to the transmit engine, so there is nothing to do.
void tcp_push_tail(sock* sk, unsigned flags, int mss_now, int nagle, int size_goal)
{
    tcp_sock* tp = tcp_sk(sk);
    skbuff* skb = write_queue_tail(sk);
    if (!skb)
        return;
    // MSG_MORE holds the push mark back until more than half the peer's window has piled up.
    if (!(flags & MSG_MORE_F) || forced_push_due(tp))
        mark_push(tp, skb);
    if (flags & MSG_OOB_F)
        tp->snd_urg_ptr = tp->snd_write_end;

    // Autocorking: while earlier data still sits in the device, the completion of its
    // transmission pushes; a short tail waits for more.
    if (int(skb->len) < size_goal && sock_net(sk)->ipv4.sysctl_tcp_autocorking && !tcp_rtx_queue_empty(sk) &&
        refcount_read(&sk->sk_wmem_alloc) > skb->true_size) {
        // Testing first avoids the atomic write, and counting the event again, when the bit is
        // already set.
        if (!test_bit(SMALLQ_THROTTLED, &sk->sk_tsq_flags)) {
            tcp_ext_count(sock_net(sk), TCPX_TCPAutoCorking);
            set_bit(SMALLQ_THROTTLED, &sk->sk_tsq_flags);
        }
        // The completion may have run between the test and the bit.
        smp_mb();
        // Looks again now that the bit is visible. If the earlier data has left the device
        // meanwhile, no completion is left to push this tail, so it has to go out now.
        if (refcount_read(&sk->sk_wmem_alloc) > skb->true_size)
            return;
    }
    // More data was announced, so a partial segment is held back as on a corked socket.
    if (flags & MSG_MORE_F)
        nagle = NAGLE_CORK;
    tcp_push_pending(sk, u32(mss_now), nagle);
}

// Removes a tail that was queued but never got data, as happens when a copy fails. Left in place
// it would occupy the queue and keep its memory charged. A null or non-empty buffer is left alone.
void tcp_drop_empty_buf(sock* sk, skbuff* skb)
{
    if (!skb || TCP_SKB_CB(skb)->seq_start != TCP_SKB_CB(skb)->seq_end)
        return;
    // Undoes tcp_queue_send_buf step by step: the queue link, the busy period if the queue is now
    // empty, the queued bytes and the memory charge.
    skb_unlink(skb, &sk->sk_write_queue);
    if (skb_list_empty(&sk->sk_write_queue))
        tcp_chrono_end(sk, TCP_CHRONO_BUSY);
    sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
    sk->sk_wmem_queued -= int(skb->true_size);
    sk_mem_uncharge(sk, int(skb->true_size));
    if (u32(sk->sk_forward_alloc) >= FWD_ALLOC_RETURN_AT)
        __sk_mem_reclaim(sk, int(FWD_ALLOC_RETURN));
    // No spare send buffer is cached: this system leaves that cache off.
    kfree_skb(skb);
}

namespace {

// Copies into the buffer's page fragments; -EAGAIN asks the caller for a new buffer.
int copy_to_frags(sock* sk, skbuff* skb, msg_header* msg, int* copy, bool* need_push)
{
    sk_page_frag* pfrag = &sk->sk_frag;
    if (!sk_page_frag_refill(sk, pfrag))
        return -ENOMEM;
    skbuff_shared_info* sh = skb_shinfo(skb);
    unsigned i = sh->nr_frags;
    // Bytes that continue the last fragment on the same page extend it, which takes neither a new
    // slot nor another page reference.
    bool merge = i && sh->frags[i - 1].frag_page == pfrag->frag_page &&
                 sh->frags[i - 1].frag_off + sh->frags[i - 1].frag_size == pfrag->offset;
    if (!merge) {
        if (i >= unsigned(sysctl_max_skb_frags)) {
            *need_push = true;
            return -EAGAIN;
        }
    }
    // The copy shrinks to what the page still has. The caller sees the smaller amount through
    // `copy` and loops for the rest.
    int room = int(pfrag->size) - int(pfrag->offset);
    if (*copy > room)
        *copy = room;
    // The memory is reserved before the copy, so a refusal costs no user data.
    if (!sk_wmem_schedule(sk, *copy))
        return -ENOMEM;

    u8* to = static_cast<u8*>(page_address(pfrag->frag_page)) + pfrag->offset;
    // On a fault nothing has been recorded yet: the page offset has not moved, so the next copy
    // overwrites these bytes.
    if (copy_from_iter_nocache(to, size_t(*copy), &msg->msg_iter) != size_t(*copy))
        return -EFAULT;
    if (merge) {
        sh->frags[i - 1].frag_size += u32(*copy);
    } else {
        sh->frags[i].frag_page = pfrag->frag_page;
        sh->frags[i].frag_off = pfrag->offset;
        sh->frags[i].frag_size = u32(*copy);
        sh->nr_frags = u8(i + 1);
        // The fragment needs its own reference, because the socket may move on to another page
        // while this data waits to be acknowledged.
        get_page(pfrag->frag_page);
    }
    pfrag->offset = u16(pfrag->offset + *copy);
    // The buffer's lengths, true_size and the socket's two accounts grow by the same amount.
    // Freeing the buffer subtracts true_size from both accounts, so any difference would remain
    // there.
    skb->len += u32(*copy);
    skb->paged_len += u32(*copy);
    skb->true_size += u32(*copy);
    sk->sk_wmem_queued += *copy;
    sk_mem_charge(sk, *copy);
    return 0;
}

// Step 2: a Fast Open connect carries the first data in its SYN.
int sendmsg_fastopen(sock* sk, msg_header* msg, int* copied, size_t size, zerocopy_record* uarg)
{
    tcp_sock* tp = tcp_sk(sk);
    const sockaddr* uaddr = static_cast<const sockaddr*>(msg->msg_name);
    if (!(sock_net(sk)->ipv4.sysctl_tcp_fastopen & TFO_CLIENT_ON) ||
        (uaddr && msg->msg_namelen >= int(sizeof(uaddr->sa_family)) && uaddr->sa_family == 0))
        return -EOPNOTSUPP;
    // One Fast Open record per socket: a second attempt while the first is pending fails with
    // -EALREADY.
    if (tp->fastopen_send)
        return -EALREADY;
    tp->fastopen_send = static_cast<tcp_fastopen_send*>(kzalloc(sizeof(tcp_fastopen_send), sk->sk_allocation));
    if (!tp->fastopen_send)
        return -ENOBUFS;
    // The record points at the caller's message, so it must not outlive this call.
    tp->fastopen_send->data = msg;
    tp->fastopen_send->size = size;
    tp->fastopen_send->uarg = uarg;

    int err;
    // An earlier connect was put off so that the SYN could carry data. The record has to be in
    // place before tcp_connect runs.
    if (inet_test_flag(sk, inet_flag::connect_deferred)) {
        err = tcp_connect(sk);
        if (err) {
            // The deferred connect failed: the socket is closed again.
            tcp_set_state(sk, TCP_ST_CLOSE);
            sk->sk_dport = 0;
            sk->sk_route_caps = 0;
            tcp_free_fastopen_send(sk);
            inet_set_flag(sk, inet_flag::connect_deferred, false);
            return err;
        }
    }
    int flags = (msg->msg_flags & MSG_DONTWAIT_F) ? O_NONBLOCK : 0;
    err = __inet_stream_connect(sk->sk_socket, static_cast<sockaddr*>(msg->msg_name), msg->msg_namelen, flags, true);
    // Tested again, because the record may have gone during the connect. The number of bytes the
    // SYN took is read before it is freed.
    if (tp->fastopen_send) {
        *copied = int(tp->fastopen_send->copied);
        tcp_free_fastopen_send(sk);
    }
    inet_set_flag(sk, inet_flag::connect_deferred, false);
    return err;
}

}  // namespace

// Returns the number of bytes accepted, or an error when none were. An error after partial
// progress is not reported by this call.
int tcp_sendmsg_locked(sock* sk, msg_header* msg, size_t size)
{
    tcp_sock* tp = tcp_sk(sk);
    unsigned flags = msg->msg_flags;
    int copied = 0, copied_syn = 0;
    int mss_now = 0, size_goal = 0;
    int err;
    long timeo;
    // Set once a buffer has been queued, so the backlog is looked at before the next buffer rather
    // than before the first.
    bool process_backlog = false;
    send_cookie sockc{};
    // Zero copy: the user's pages go into the buffers, and this call's bytes are counted in
    // a notification record, the tail's when this send directly follows the one it covers.
    // A route that cannot gather sends copies, and the completion says so.
    zerocopy_record* uarg = nullptr;
    bool zc = false;

    if ((flags & MSG_ZEROCOPY_F) && size && sock_flag(sk, SOCK_ZEROCOPY)) {
        skbuff* tail = write_queue_tail(sk);
        auto* held = tail ? static_cast<zerocopy_record*>(skb_shinfo(tail)->zc_arg) : nullptr;
        uarg = sock_zerocopy_realloc(sk, size, held);
        if (!uarg) {
            err = -ENOBUFS;
            goto out_err;
        }
        zc = sk->sk_route_caps & FEAT_SG;
        if (!zc)
            uarg->zc_really_zero = 0;
    }

    if (((flags & MSG_FASTOPEN_F) || inet_test_flag(sk, inet_flag::connect_deferred)) && !tp->repair_on) {
        err = sendmsg_fastopen(sk, msg, &copied_syn, size, uarg);
        // The SYN is on its way with some of the data. The caller gets that byte count instead of
        // -EINPROGRESS; `copied` is 0, so nothing is pushed.
        if (err == -EINPROGRESS && copied_syn > 0)
            goto out;
        if (err)
            goto out_err;
    }

    timeo = send_timeout(sk, flags & MSG_DONTWAIT_F);
    tcp_rate_check_app_limited(sk);

    // Data may be sent once established, or after the peer has closed its side. A Fast Open server
    // may also send in SYN_RECV, before the handshake completes.
    if (!((1u << sk->sk_state) & ((1u << TCP_ST_ESTABLISHED) | (1u << TCP_ST_CLOSE_WAIT))) &&
        !(sk->sk_state == TCP_ST_SYN_RECV && tp->fastopen_req_sock)) {
        err = sk_stream_wait_connect(sk, &timeo);
        if (err)
            goto do_error;
    }

    if (tp->repair_on) {
        // In repair mode the bytes can be meant for the receive queue. They are put there
        // directly, and nothing is pushed.
        if (tp->repair_queue_sel == TCP_REPAIR_RECV_QUEUE) {
            copied = tcp_repair_rcvq_append(sk, msg, size);
            goto out_nopush;
        }
        if (tp->repair_queue_sel == TCP_REPAIR_NO_QUEUE) {
            err = -EINVAL;
            goto out_err;
        }
    }

    sockc.tsflags = sk->sk_tsflags;
    if (msg->msg_controllen) {
        // Starts from the socket's timestamp flags; control messages may change them for this
        // call.
        if (sock_cmsg_send(sk, msg, &sockc)) {
            err = -EINVAL;
            goto out_err;
        }
    }
    if (sk->sk_socket)
        clear_bit(SOCKWQ_ASYNC_NOSPACE, &sk->sk_socket->wq.wq_flags);

restart:
    mss_now = tcp_mss_for_send(sk, &size_goal, flags);
    err = -EPIPE;
    // After a backlog flush the code comes back here, so an error or shutdown that arrived with
    // those segments stops the send.
    if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN))
        goto do_error;

    while (iov_iter_count(&msg->msg_iter)) {
        int copy = 0;
        skbuff* skb = write_queue_tail(sk);
        // A tail that ends a record is not extended: `copy` stays 0 and a new buffer is started.
        if (skb && !TCP_SKB_CB(skb)->end_of_record)
            copy = size_goal - int(skb->len);

        if (copy <= 0 || !skb) {
            bool first_skb;
        new_segment:
            if (!write_memory_free(sk))
                goto wait_for_sndbuf;
            // Handles the segments that queued up while this call held the socket, so a long send
            // does not hold back their ACKs. They may change the queue too, so the tail is looked
            // up again from the restart.
            if (process_backlog && READ_ONCE(sk->sk_backlog.tail)) {
                // Segments that came in meanwhile may have changed the MSS.
                sk_flush_backlog(sk);
                process_backlog = false;
                goto restart;
            }
            first_skb = tcp_rtx_queue_empty(sk) && skb_list_empty(&sk->sk_write_queue);
            skb = tcp_send_buf_alloc(sk, 0, sk->sk_allocation, first_skb);
            if (!skb)
                goto wait_for_memory;
            process_backlog = true;
            tcp_queue_send_buf(sk, skb);
            // Set after the queueing, which clears the tags.
            if (tp->repair_on)
                TCP_SKB_CB(skb)->sack_tags = SEG_REPAIRED;
            copy = size_goal;
        }

        if (size_t(copy) > iov_iter_count(&msg->msg_iter))
            copy = int(iov_iter_count(&msg->msg_iter));

        if (zc) {
            err = skb_zerocopy_iter_stream(sk, skb, msg, copy, uarg);
            if (err == -EMSGSIZE || err == -EEXIST) {
                // No slot left, or the tail reports to another record.
                mark_push(tp, skb);
                goto new_segment;
            }
            if (err < 0)
                goto do_error;
            // A non-negative result is the number of bytes attached, which may be less than was
            // asked for.
            copy = err;
        } else if (skb_tailroom(skb) > 0 && !skb->paged_len) {
            // Linear room behind paged data (user pages attached before) is not used: the
            // bytes would come out of order.
            if (copy > int(skb_tailroom(skb)))
                copy = int(skb_tailroom(skb));
            u8* to = skb_put(skb, unsigned(copy));
            if (copy_from_iter_nocache(to, size_t(copy), &msg->msg_iter) != size_t(copy)) {
                err = -EFAULT;
                goto do_error;
            }
        } else {
            bool need_push = false;
            err = copy_to_frags(sk, skb, msg, &copy, &need_push);
            if (err == -EAGAIN) {
                mark_push(tp, skb);
                goto new_segment;
            }
            // Nothing was copied. A buffer queued just now stays at the tail, empty, and the loop
            // picks it up again after the wait.
            if (err == -ENOMEM)
                goto wait_for_memory;
            if (err)
                goto do_error;
        }

        // The first bytes of this call may join a tail that an earlier send marked for pushing.
        // The mark no longer fits the new end, so it is cleared and set again when this data is
        // pushed.
        if (!copied)
            TCP_SKB_CB(skb)->hdr_flags &= ~TCPHDR_PSH;
        // The tail's seq_end and snd_write_end advance together, so the next buffer starts exactly
        // where this one ends.
        tp->snd_write_end += u32(copy);
        TCP_SKB_CB(skb)->seq_end += u32(copy);
        // A segment count worked out for the shorter buffer would now be wrong; 0 discards it.
        TCP_SKB_CB(skb)->gso_count = 0;
        copied += copy;

        if (!iov_iter_count(&msg->msg_iter)) {
            if (flags & MSG_EOR_F)
                TCP_SKB_CB(skb)->end_of_record = 1;
            goto out;
        }
        // A buffer below its goal keeps filling. In repair mode a full one is not pushed either.
        if (int(skb->len) < size_goal || (flags & MSG_OOB_F) || tp->repair_on)
            continue;
        push_full_buf(sk, skb, mss_now);
        continue;

    wait_for_sndbuf:
        if (sk->sk_socket)
            set_bit(SOCKWQ_NOSPACE_BIT, &sk->sk_socket->flags);
    wait_for_memory:
        // Pushes what is queued before sleeping, because its ACKs are what free the room being
        // waited for. MSG_MORE is dropped: the caller cannot add data while it is blocked here.
        if (copied)
            tcp_push_tail(sk, flags & ~MSG_MORE_F, mss_now, NAGLE_PUSH, size_goal);
        err = sk_stream_wait_memory(sk, &timeo);
        if (err)
            goto do_error;
        // The socket was given up during the wait, so the peer's window or the path may have
        // changed.
        mss_now = tcp_mss_for_send(sk, &size_goal, flags);
    }

out:
    if (copied) {
        tcp_tx_tstamp_request(sk, sockc.tsflags);
        tcp_push_tail(sk, flags, mss_now, tp->nagle_bits, size_goal);
    }
out_nopush:
    // The buffers that took pages hold the record now; it completes when they are freed.
    sock_zerocopy_put(uarg);
    return copied + copied_syn;

do_error:
    tcp_drop_empty_buf(sk, write_queue_tail(sk));
    // Bytes already accepted, the SYN's included, turn the failure into a short count. The caller
    // must not send them again.
    if (copied + copied_syn)
        goto out;
out_err:
    sock_zerocopy_put_abort(uarg, true);
    err = sk_stream_error(sk, int(flags), err);
    // With both queues empty no ACK will arrive to announce room, so a poller waiting for a change
    // would sleep on. The write-space callback is therefore called directly.
    if (skb_list_empty(&sk->sk_write_queue) && tcp_rtx_queue_empty(sk) && err == -EAGAIN) {
        sk->sk_write_space(sk);
        tcp_chrono_end(sk, TCP_CHRONO_SNDBUF_LIMITED);
    }
    return err;
}
EXPORT_SYMBOL(tcp_sendmsg_locked);

int tcp_sendmsg(sock* sk, msg_header* msg, size_t size)
{
    lock_sock(sk);
    int ret = tcp_sendmsg_locked(sk, msg, size);
    release_sock(sk);
    return ret;
}
EXPORT_SYMBOL(tcp_sendmsg);

// Attaches a range of one page without copying it. Retransmissions read the same page, so its
// contents must stay unchanged until the data is acknowledged. Returns a byte count, or an error
// if nothing was attached.
ssize_t do_tcp_sendpages(sock* sk, page* pg, int offset, size_t size, int flags)
{
    tcp_sock* tp = tcp_sk(sk);
    int mss_now, size_goal;
    int copied = 0;
    int err;
    long timeo = send_timeout(sk, unsigned(flags) & MSG_DONTWAIT_F);

    if (!((1u << sk->sk_state) & ((1u << TCP_ST_ESTABLISHED) | (1u << TCP_ST_CLOSE_WAIT))) &&
        !(sk->sk_state == TCP_ST_SYN_RECV && tp->fastopen_req_sock)) {
        err = sk_stream_wait_connect(sk, &timeo);
        if (err)
            goto out_err;
    }
    if (sk->sk_socket)
        clear_bit(SOCKWQ_ASYNC_NOSPACE, &sk->sk_socket->wq.wq_flags);
    mss_now = tcp_mss_for_send(sk, &size_goal, unsigned(flags));
    err = -EPIPE;
    if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN))
        goto out_err;

    while (size > 0) {
        skbuff* skb = write_queue_tail(sk);
        int copy = 0;
        if (skb && !TCP_SKB_CB(skb)->end_of_record)
            copy = size_goal - int(skb->len);

        if (copy <= 0) {
        new_segment:
            if (!write_memory_free(sk))
                goto wait_for_sndbuf;
            skb = tcp_send_buf_alloc(sk, 0, sk->sk_allocation,
                                     tcp_rtx_queue_empty(sk) && skb_list_empty(&sk->sk_write_queue));
            if (!skb)
                goto wait_for_memory;
            tcp_queue_send_buf(sk, skb);
            copy = size_goal;
        }
        if (size_t(copy) > size)
            copy = int(size);

        {
            skbuff_shared_info* sh = skb_shinfo(skb);
            unsigned i = sh->nr_frags;
            // A range that directly continues the last fragment on the same page extends it. With
            // a fragment at offset 0 of size 1000, an offset of 1000 merges and 1200 needs a slot
            // of its own.
            bool merge = i && sh->frags[i - 1].frag_page == pg &&
                         int(sh->frags[i - 1].frag_off + sh->frags[i - 1].frag_size) == offset;
            // All fragment slots are used, so this buffer is closed with a push mark and the range
            // goes into a new one.
            if (!merge && i >= unsigned(sysctl_max_skb_frags)) {
                mark_push(tp, skb);
                goto new_segment;
            }
            if (!sk_wmem_schedule(sk, copy))
                goto wait_for_memory;
            if (merge) {
                sh->frags[i - 1].frag_size += u32(copy);
            } else {
                // Each new fragment takes a reference, which keeps the page alive after the caller
                // drops its own.
                get_page(pg);
                sh->frags[i].frag_page = pg;
                sh->frags[i].frag_off = u32(offset);
                sh->frags[i].frag_size = u32(copy);
                sh->nr_frags = u8(i + 1);
            }
            // Marks pages that others may still write to. Callers that own their pages suppress
            // the mark with a flag.
            if (!(unsigned(flags) & MSG_NO_SHARED_FRAGS_F))
                sh->txflags |= TXF_SHARED_FRAG;
        }
        skb->len += u32(copy);
        skb->paged_len += u32(copy);
        skb->true_size += u32(copy);
        sk->sk_wmem_queued += copy;
        sk_mem_charge(sk, copy);
        skb->hdr.ip_summed = CSUM_PARTIAL;
        tp->snd_write_end += u32(copy);
        TCP_SKB_CB(skb)->seq_end += u32(copy);
        TCP_SKB_CB(skb)->gso_count = 0;
        if (!copied)
            TCP_SKB_CB(skb)->hdr_flags &= ~TCPHDR_PSH;
        copied += copy;
        offset += copy;
        size -= size_t(copy);
        if (!size)
            goto out;
        if (int(skb->len) < size_goal || (unsigned(flags) & MSG_OOB_F))
            continue;
        push_full_buf(sk, skb, mss_now);
        continue;

    wait_for_sndbuf:
        if (sk->sk_socket)
            set_bit(SOCKWQ_NOSPACE_BIT, &sk->sk_socket->flags);
    wait_for_memory:
        // Unlike in tcp_sendmsg_locked, the push does not depend on `copied`: data queued by
        // earlier calls may be what fills the send buffer.
        tcp_push_tail(sk, unsigned(flags) & ~MSG_MORE_F, mss_now, NAGLE_PUSH, size_goal);
        err = sk_stream_wait_memory(sk, &timeo);
        if (err)
            goto do_error;
        mss_now = tcp_mss_for_send(sk, &size_goal, unsigned(flags));
    }

out:
    if (copied) {
        tcp_tx_tstamp_request(sk, sk->sk_tsflags);
        // The caller has announced further pages, so the push is left to the call that brings the
        // last one.
        if (!(unsigned(flags) & MSG_SENDPAGE_NOTLAST_F))
            tcp_push_tail(sk, unsigned(flags), mss_now, tp->nagle_bits, size_goal);
    }
    return copied;

do_error:
    tcp_drop_empty_buf(sk, write_queue_tail(sk));
    if (copied)
        goto out;
out_err:
    if (skb_list_empty(&sk->sk_write_queue) && tcp_rtx_queue_empty(sk) && err == -EAGAIN) {
        sk->sk_write_space(sk);
        tcp_chrono_end(sk, TCP_CHRONO_SNDBUF_LIMITED);
    }
    return sk_stream_error(sk, flags, err);
}
EXPORT_SYMBOL(do_tcp_sendpages);

// A route without scatter-gather cannot send from page fragments, so the generic fallback takes
// over. The caller must own the socket; tcp_sendpage is the entry that takes the lock itself.
int tcp_sendpage_locked(sock* sk, page* pg, int offset, size_t size, int flags)
{
    if (!(sk->sk_route_caps & FEAT_SG))
        return sock_no_sendpage_locked(sk, pg, offset, size, flags);
    tcp_rate_check_app_limited(sk);
    return int(do_tcp_sendpages(sk, pg, offset, size, flags));
}
EXPORT_SYMBOL(tcp_sendpage_locked);

int tcp_sendpage(sock* sk, page* pg, int offset, size_t size, int flags)
{
    lock_sock(sk);
    int ret = tcp_sendpage_locked(sk, pg, offset, size, flags);
    release_sock(sk);
    return ret;
}
EXPORT_SYMBOL(tcp_sendpage);

}  // namespace varnu
