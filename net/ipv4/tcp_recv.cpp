// Taking data out of a TCP connection and watching it: reading (and the urgent byte),
// in-kernel reading, readiness, the queue-size queries, the receive low-water mark and the
// mapping of zero-copy receive. Reading only consumes what the receive path queued; after each
// read tcp_read_done_ack decides whether the freed space must be advertised at once.
//
// Everything but tcp_poll, SIOCATMARK and tcp_peek_len runs with the socket owned; tcp_poll
// reads without the lock and tolerates transient values.
#include <net/inet_connection_sock.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <net/scm.h>
#include <net/sock.h>
#include <net/tcp.h>

#include "tcp_calls_internal.h"
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/ioctls.h>
#include <uapi/varnu/net_tstamp.h>
#include <uapi/varnu/socket.h>
#include <uapi/varnu/sockios.h>
#include <varnu/bug.h>
#include <varnu/busy_poll.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/inet_utils.h>
#include <varnu/iov_iter.h>
#include <varnu/mm.h>
#include <varnu/napi.h>
#include <varnu/net.h>
#include <varnu/poll.h>
#include <varnu/printk.h>
#include <varnu/file.h>
#include <varnu/pipe.h>
#include <varnu/sched.h>
#include <varnu/splice.h>
#include <varnu/signal.h>
#include <varnu/skbuff.h>
#include <varnu/time64.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

constexpr int SOL_TCP_LEVEL = 6;
constexpr unsigned SIOCATMARK = 0x8905;
constexpr unsigned SIOCOUTQNSD = 0x894b;
constexpr int TCP_CM_INQ = 36;
constexpr unsigned MSG_OOB_F = 0x1;
constexpr unsigned MSG_PEEK_F = 0x2;
constexpr unsigned MSG_TRUNC_F = 0x20;
constexpr unsigned MSG_WAITALL_F = 0x100;
constexpr unsigned MSG_ERRQUEUE_F = 0x2000;

// A zero timeout is what marks a non-blocking call from here on: the read and splice loops test
// !timeo and return instead of sleeping.
long rcv_timeout(const sock* sk, bool noblock) { return noblock ? 0 : sk->sk_rcvtimeo; }

bool urg_pending(const tcp_sock* tp) { return tp->urg_state & (URG_VALID | URG_NOT_YET); }

// The offset of `seq` into a received buffer, one less for the SYN it carries.
u32 seq_offset(const skbuff* skb, u32 seq, const char* fn)
{
    // Unsigned modular subtraction stays correct when sequence numbers wrap. A position before the
    // buffer's start gives a huge offset rather than a negative one, so callers compare it with
    // skb->len or check the order themselves first.
    u32 off = seq - TCP_SKB_CB(skb)->seq_start;
    if (TCP_SKB_CB(skb)->hdr_flags & TCPHDR_SYN) {
        static bool reported;
        if (!reported) {
            reported = true;
            pr_err("TCP: %s: found a SYN, please report !\n", fn);
        }
        off--;
    }
    return off;
}

// The buffer is unlinked before it is released, so the queue never holds a freed entry. Callers
// must not touch skb afterwards and need the socket owned, since the queue is changed here.
void eat_buf(sock* sk, skbuff* skb)
{
    // No spare received buffer is cached: this system leaves that cache off.
    skb_unlink(skb, &sk->sk_receive_queue);
    kfree_skb(skb);
}

// Serves a MSG_OOB read from urg_state, whose low eight bits hold the byte itself, without looking
// at the receive queue. It never sleeps: if the urgent byte is announced but not here yet, it
// returns -EAGAIN whatever the socket's timeout, or 0 once no more data can arrive.
int urgent_read(sock* sk, msg_header* msg, int len, unsigned flags)
{
    tcp_sock* tp = tcp_sk(sk);
    if (sock_flag(sk, SOCK_URGINLINE) || !tp->urg_state || (tp->urg_state & URG_CONSUMED))
        return -EINVAL;
    if (sk->sk_state == TCP_ST_CLOSE && !sock_flag(sk, SOCK_DONE))
        return -ENOTCONN;
    if (tp->urg_state & URG_VALID) {
        u8 c = u8(tp->urg_state & 0xff);
        // A peek leaves the state alone, so a later MSG_OOB read can still fetch the same byte.
        if (!(flags & MSG_PEEK_F))
            tp->urg_state = URG_CONSUMED;
        msg->msg_flags |= MSG_OOB_F;
        if (len > 0) {
            if (!(flags & MSG_TRUNC_F) && copy_to_iter(&c, 1, &msg->msg_iter) != 1)
                return -EFAULT;
            return 1;
        }
        // There is no room for the byte, so the caller learns of it through MSG_TRUNC in msg_flags
        // and a count of 0.
        msg->msg_flags |= MSG_TRUNC_F;
        return 0;
    }
    if (sk->sk_state == TCP_ST_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN))
        return 0;
    return -EAGAIN;
}

// Repair queue 2: the unacknowledged and unsent data, in sequence order, not consumed.
int peek_send_queues(sock* sk, msg_header* msg, int len)
{
    int copied = 0;
    // Returns true only while the walk should go on, that is while the copy worked and room is
    // left. With len 1000 and buffers of 600 and 700 bytes it copies 600, then 400, and stops.
    auto copy_from = [&](skbuff* skb) {
        int n = int(skb->len) < len - copied ? int(skb->len) : len - copied;
        if (n <= 0)
            return false;
        if (skb_copy_datagram_iter(skb, 0, &msg->msg_iter, n))
            return false;
        copied += n;
        return copied < len;
    };
    // The retransmit queue goes first because it holds the lower sequence numbers; what was never
    // sent follows it in sk_write_queue.
    for (skbuff* skb = tcp_rtx_queue_head(sk); skb; skb = tcp_rtx_queue_next(skb))
        if (!copy_from(skb))
            return copied;
    for (skbuff* skb = sk->sk_write_queue.next; skb != reinterpret_cast<skbuff*>(&sk->sk_write_queue);
         skb = skb->next)
        if (!copy_from(skb))
            return copied;
    return copied;
}

// Rebuilds the header word that a plain in-order ACK segment is expected to carry, provided
// nothing is out of order, the window is open and buffer memory is left. A 32-byte header gives 8
// in the top four bits, ACK adds 0x00100000, and a send window of 65536 with scale 7 gives 0x200,
// so the word is 0x80100200 before the byte swap. It does not look at urg_state, so the caller
// clears that first.
void reenable_fast_path(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    if (rb_empty_root(&tp->ooo_tree) && tp->rcv_window && sk_rmem_alloc_get(sk) < sk->sk_rcvbuf)
        tp->fastpath_word = cpu_to_be32(u32(tp->seg_hdr_bytes >> 2) << 28 | u32(TCPHDR_ACK) << 16 |
                                        (tp->snd_window >> tp->peer_opts.wscale_peer));
}

// The receive times of the last buffer read, kept past the buffer's release.
struct rx_stamps {
    u64 sw = 0;
    u64 hw = 0;
};

// Must run before eat_buf releases the buffer. Each stamped buffer overwrites the previous values
// and an unstamped one leaves them, so a read across several buffers reports the last stamp it
// met.
void note_stamps(rx_stamps* ts, const skbuff* skb)
{
    if (!TCP_SKB_CB(skb)->rx_tstamp_present)
        return;
    ts->sw = skb->stamp;
    ts->hw = skb_shinfo(skb)->hw_stamp;
}

}  // namespace

// Can write two independent control messages: the plain receive stamp, from the software time
// only, and the three-slot timestamping record. SOCK_TSTAMP_NEW selects 64-bit fields instead of
// 32-bit ones for both.
void tcp_rx_tstamp_cmsg(msg_header* msg, const sock* sk, u64 sw, u64 hw)
{
    bool new64 = sock_flag(sk, SOCK_TSTAMP_NEW);
    if (sw && sock_flag(sk, SOCK_RCVTSTAMP)) {
        bool nsec = sock_flag(sk, SOCK_RCVTSTAMPNS);
        // Stamps are in nanoseconds. 1700000000123456789 splits into 1700000000 seconds and
        // 123456789, which becomes 123456 when the socket wants microseconds.
        s64 sec = s64(sw) / NSEC_PER_SEC;
        s64 frac = s64(sw) % NSEC_PER_SEC;
        if (!nsec)
            frac /= 1000;
        if (new64) {
            s64 v[2] = {sec, frac};
            (void)put_cmsg(msg, SOL_SOCKET, nsec ? SO_RECV_STAMP_NS64 : SO_RECV_STAMP_US64, int(sizeof(v)), v);
        } else {
            s32 v[2] = {s32(sec), s32(frac)};
            (void)put_cmsg(msg, SOL_SOCKET, nsec ? SO_RECV_STAMP_NS : SO_RECV_STAMP_US, int(sizeof(v)), v);
        }
    }
    // Timestamping slots: software, none, raw hardware.
    s64 times[3] = {0, 0, 0};
    if (sk->sk_tsflags & SO_STAMP_SOFTWARE)
        times[0] = s64(sw);
    if (sk->sk_tsflags & SO_STAMP_RAW_HARDWARE)
        times[2] = s64(hw);
    // A record in which no requested slot has a time is not sent at all. If only one is filled,
    // the other slots go out as zero.
    if (!times[0] && !times[2])
        return;
    if (new64) {
        s64 v[6];
        // Seconds and nanoseconds alternate, so slot i takes elements 2i and 2i+1: software time
        // lands in v[0] and v[1], raw hardware time in v[4] and v[5].
        for (int i = 0; i < 3; i++)
            v[2 * i] = times[i] / NSEC_PER_SEC, v[2 * i + 1] = times[i] % NSEC_PER_SEC;
        (void)put_cmsg(msg, SOL_SOCKET, SO_STAMPING_FLAGS_NEW, int(sizeof(v)), v);
    } else {
        s32 v[6];
        for (int i = 0; i < 3; i++)
            v[2 * i] = s32(times[i] / NSEC_PER_SEC), v[2 * i + 1] = s32(times[i] % NSEC_PER_SEC);
        (void)put_cmsg(msg, SOL_SOCKET, SO_STAMPING_FLAGS_OLD, int(sizeof(v)), v);
    }
}

// Called after data was taken and also before a reader sleeps, with copied as the bytes taken so
// far. It sends an ACK if a scheduled one is due, or if the space just freed would at least double
// the window the peer still sees. Otherwise it sends nothing.
void tcp_read_done_ack(sock* sk, int copied)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    bool send = false;

    skbuff* head = skb_list_first(&sk->sk_receive_queue);
    // Readers release a buffer once they are past its end, so the first one queued must still hold
    // something unread.
    WARN(head && s32(tp->rcv_read_seq - TCP_SKB_CB(head)->seq_end) >= 0,
         "cleanup rbuf bug: copied %X seq %X rcvnxt %X\n", tp->rcv_read_seq, TCP_SKB_CB(head)->seq_end, tp->rcv_next);

    if (icsk->ack_pending & ICSK_ACK_SCHED) {
        // A scheduled ACK goes out now if an earlier attempt was blocked, if more than one
        // segment's worth arrived since the window was last advertised, or if this read emptied
        // the receive memory after pushed data. With a single push, a connection in interactive
        // exchange is left waiting, since a reply may carry the ACK.
        if (icsk->ack_blocked || tp->rcv_next - tp->rcv_wnd_base > icsk->ack_rcv_mss ||
            (copied > 0 && !sk_rmem_alloc_get(sk) &&
             ((icsk->ack_pending & ICSK_ACK_PUSHED2) ||
              ((icsk->ack_pending & ICSK_ACK_PUSHED) && icsk->ack_pingpong < ACK_PINGPONG_THRESH))))
            send = true;
    }
    if (!send && copied > 0 && !(sk->sk_shutdown & RCV_SHUTDOWN)) {
        // What is left of the last advertised window. It may come out negative, which counts as
        // zero.
        s32 win = s32(tp->rcv_wnd_base + tp->rcv_window - tp->rcv_next);
        u32 cur = win > 0 ? u32(win) : 0;
        // Computing a new window is worth it only if the present one is at most half the clamp, as
        // otherwise it could not double. With 10000 left and a clamp of 65536, a fresh window of
        // 20000 triggers the ACK and 19999 does not. With 0 left, any non-zero window does, which
        // lets a stopped sender go on.
        if (2 * cur <= tp->rcv_window_clamp) {
            u32 fresh = tcp_rcv_window_compute(sk);
            if (fresh && fresh >= 2 * cur)
                send = true;
        }
    }
    if (send)
        tcp_ack_now(sk);
}
EXPORT_SYMBOL(tcp_read_done_ack);

// Counts what a normal read could take now. Data ends at a pending urgent byte that is not read
// inline: with the read position at 1000, the urgent byte at 1200 and rcv_next at 1500 the answer
// is 200. The positions are loaded once each because tcp_peek_len calls this without the lock.
int tcp_readable_bytes(const sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    if (sk->sk_state == TCP_ST_SYN_SENT || sk->sk_state == TCP_ST_SYN_RECV)
        return 0;
    u32 read = READ_ONCE(tp->rcv_read_seq);
    u32 next = READ_ONCE(tp->rcv_next);
    if (urg_pending(tp) && !sock_flag(sk, SOCK_URGINLINE) && s32(tp->rcv_urg_seq - read) >= 0 &&
        s32(next - tp->rcv_urg_seq) > 0)
        return int(tp->rcv_urg_seq - read);
    int answ = int(next - read);
    // Once SOCK_DONE is set, rcv_next also counts the FIN, which takes a sequence number but
    // carries no byte.
    if (answ && sock_flag(sk, SOCK_DONE))
        answ--;
    return answ;
}

int tcp_peek_len(socket* so) { return tcp_readable_bytes(so->sk); }
EXPORT_SYMBOL(tcp_peek_len);

int tcp_ioctl(sock* sk, int cmd, unsigned long arg)
{
    const tcp_sock* tp = tcp_sk(sk);
    int answ;
    switch (unsigned(cmd)) {
    case FIONREAD: {
        if (sk->sk_state == TCP_ST_LISTEN)
            return -EINVAL;
        // The lock keeps the read position, rcv_next and the urgent state consistent with each
        // other while they are combined.
        bool slow = lock_sock_fast(sk);
        answ = tcp_readable_bytes(sk);
        unlock_sock_fast(sk, slow);
        break;
    }
    case SIOCATMARK:
        answ = urg_pending(tp) && READ_ONCE(tp->rcv_urg_seq) == READ_ONCE(tp->rcv_read_seq);
        break;
    case TIOCOUTQ:
    case SIOCOUTQNSD:
        if (sk->sk_state == TCP_ST_LISTEN)
            return -EINVAL;
        // Before the handshake completes both output queries report 0, so the SYN's own sequence
        // number is not taken for queued data.
        if (sk->sk_state == TCP_ST_SYN_SENT || sk->sk_state == TCP_ST_SYN_RECV)
            answ = 0;
        else if (unsigned(cmd) == TIOCOUTQ)
            answ = int(READ_ONCE(tp->snd_write_end) - tp->snd_unacked);
        else
            answ = int(READ_ONCE(tp->snd_write_end) - tp->snd_next);
        break;
    default:
        return -ENOIOCTLCMD;
    }
    return put_user(answ, reinterpret_cast<int __user*>(arg));
}
EXPORT_SYMBOL(tcp_ioctl);

// Sets how many bytes must be queued before a reader is woken, and grows the receive buffer to
// match unless the user fixed its size. A request above the cap is lowered without an error, and 0
// is stored as 1.
int tcp_set_rcvlowat(sock* sk, int val)
{
    // The mark is held to half the buffer, or half the largest size the buffer may grow to,
    // because payload is assumed to fill about half of the memory it is charged for.
    int cap = (sk->sk_userlocks & SOCK_RCVBUF_LOCK) ? sk->sk_rcvbuf >> 1
                                                    : sock_net(sk)->ipv4.sysctl_tcp_rmem[2] >> 1;
    if (val > cap)
        val = cap;
    WRITE_ONCE(sk->sk_rcvlowat, val ? val : 1);
    // A lowered mark may already be met by what is queued, so readiness is checked again at once
    // rather than at the next segment.
    tcp_data_ready_check(sk);

    if (sk->sk_userlocks & SOCK_RCVBUF_LOCK)
        return 0;
    // A mark of 100000 needs a buffer of 200000. The window clamp must rise with the buffer, or
    // the peer could not be offered enough window to reach the mark.
    int space = val << 1;
    if (space > sk->sk_rcvbuf) {
        WRITE_ONCE(sk->sk_rcvbuf, space);
        tcp_sk(sk)->rcv_window_clamp = tcp_win_from_space(sk, space);
    }
    return 0;
}
EXPORT_SYMBOL(tcp_set_rcvlowat);

// Converts buffer memory to the window it may advertise, keeping the rest for overhead. For 65536
// bytes a scale of 2 gives 49152, a scale of 1 gives 32768, and a scale of -2 gives 16384.
u32 tcp_win_from_space(const sock* sk, int space)
{
    int scale = sock_net(sk)->ipv4.sysctl_tcp_adv_win_scale;
    if (scale <= 0)
        return u32(space >> -scale);
    return u32(space - (space >> scale));
}

namespace {

// Empty on purpose of identity: its address is what tcp_is_rx_mapping compares to recognise a
// mapping made by tcp_mmap.
const vm_operations tcp_vm_ops = {};

}  // namespace

int tcp_mmap(filp*, socket*, vm_area_struct* vma)
{
    // The mapping is read-only. Clearing the VM_MAY bits as well keeps a later mprotect from
    // adding write or execute access to pages that hold received data.
    if (vma->vm_flags & (VM_WRITE | VM_EXEC))
        return -EPERM;
    vma->vm_flags &= ~(VM_MAYWRITE | VM_MAYEXEC);
    vma->vm_flags |= VM_MIXEDMAP;
    vma->vm_ops = &tcp_vm_ops;
    return 0;
}
EXPORT_SYMBOL(tcp_mmap);

bool tcp_is_rx_mapping(const vm_area_struct* vma) { return vma->vm_ops == &tcp_vm_ops; }

// Finds the buffer holding seq and frees the fully read ones before it, so seq must never be ahead
// of what the caller has really consumed. A buffer with a FIN is returned even when its data is
// used up, with *off at or past its length, so that the caller can account for the FIN.
skbuff* tcp_read_buf_at(sock* sk, u32 seq, u32* off)
{
    skbuff* skb;
    while ((skb = skb_list_first(&sk->sk_receive_queue)) != nullptr) {
        u32 offset = seq_offset(skb, seq, "tcp_read_buf_at");
        if (offset < skb->len || (TCP_SKB_CB(skb)->hdr_flags & TCPHDR_FIN)) {
            *off = offset;
            return skb;
        }
        // Consumed already: the reader moved past it.
        eat_buf(sk, skb);
    }
    return nullptr;
}

// Feeds queued data to an actor without copying it. The actor returns how many bytes it took, and
// 0 or a negative value ends the loop; a negative value is returned only if nothing was taken
// before. The caller owns the socket, and this function never waits for data. Setting desc->count
// to 0 stops it early.
int tcp_read_sock(sock* sk, read_descriptor* desc, tcp_read_actor actor)
{
    tcp_sock* tp = tcp_sk(sk);
    u32 seq = tp->rcv_read_seq;
    int copied = 0;
    u32 offset;
    if (sk->sk_state == TCP_ST_LISTEN)
        return -ENOTCONN;

    skbuff* skb;
    while ((skb = tcp_read_buf_at(sk, seq, &offset)) != nullptr) {
        if (offset < skb->len) {
            size_t len = skb->len - offset;
            // The actor gets data only up to a pending urgent byte. If that byte is next, len
            // becomes 0 and the loop ends.
            if (urg_pending(tp)) {
                u32 urg_offset = tp->rcv_urg_seq - seq;
                if (urg_offset < len)
                    len = urg_offset;
                if (!len)
                    break;
            }
            int used = actor(desc, skb, offset, len);
            if (used <= 0) {
                if (!copied)
                    copied = used;
                break;
            }
            if (WARN_ON_ONCE(size_t(used) > len))
                used = int(len);
            seq += u32(used);
            copied += used;
            offset += u32(used);
            // The actor may have slept and the buffer merged with what came after it.
            skb = tcp_read_buf_at(sk, seq - 1, &offset);
            if (!skb)
                break;
            // The lookup used the last consumed byte, so offset + 1 is the amount of this buffer
            // already used. For a buffer at 1000 with 500 bytes all taken, seq is 1500, the lookup
            // gives 499, and 500 equals the length, so it is released below. Had it grown to 800
            // meanwhile, the loop would go round for the other 300.
            if (offset + 1 != skb->len) {
                if (!desc->count)
                    break;
                continue;
            }
        }
        if (TCP_SKB_CB(skb)->hdr_flags & TCPHDR_FIN) {
            eat_buf(sk, skb);
            // The FIN occupies one sequence number, so the read position steps over it, but copied
            // does not count it.
            ++seq;
            break;
        }
        eat_buf(sk, skb);
        if (!desc->count)
            break;
        WRITE_ONCE(tp->rcv_read_seq, seq);
    }
    // Stores the position for the exits by break too, and before tcp_read_done_ack, which works
    // from rcv_read_seq.
    WRITE_ONCE(tp->rcv_read_seq, seq);
    tcp_rcvbuf_autotune(sk);
    if (copied > 0)
        tcp_read_done_ack(sk, copied);
    return copied;
}
EXPORT_SYMBOL(tcp_read_sock);

namespace {

// What a splice still wants.
struct splice_state {
    sock* sk;
    pipe* p;
    size_t len;
    unsigned flags;
};

// Hands the buffer's range to the pipe by page reference, as much as the remaining length
// and the pipe's free slots take.
int tcp_splice_actor(read_descriptor* desc, skbuff* skb, unsigned offset, size_t len)
{
    auto* st = static_cast<splice_state*>(desc->data);
    size_t n = len < st->len ? len : st->len;
    int ret = skb_splice_bits(skb, st->sk, offset, st->p, unsigned(n), st->flags);
    if (ret > 0) {
        // The remaining length is kept in st, which outlives the descriptor, and mirrored in count
        // so that tcp_read_sock stops once the request is filled.
        st->len -= size_t(ret);
        desc->count = st->len;
    }
    return ret;
}

}  // namespace

// Repeats tcp_read_sock until the length is met, sleeping only while nothing has been moved yet.
// Bytes already in the pipe take precedence over a later error, so ret is returned only when
// spliced is 0. A stream has no position, hence the refusal of a non-zero offset.
ssize_t tcp_splice_read(socket* so, s64* ppos, pipe* p, size_t len, unsigned flags)
{
    if (ppos && *ppos != 0)
        return -ESPIPE;
    sock* sk = so->sk;
    splice_state st{sk, p, len, flags};
    ssize_t spliced = 0;
    int ret = 0;

    lock_sock(sk);
    bool nonblock = (so->file && (so->file->f_flags & O_NONBLOCK)) || (flags & SPLICE_F_NONBLOCK);
    long timeo = rcv_timeout(sk, nonblock);
    while (st.len) {
        read_descriptor desc{0, st.len, &st, 0};
        ret = tcp_read_sock(sk, &desc, tcp_splice_actor);
        if (ret < 0)
            break;
        if (ret == 0) {
            if (spliced || sock_flag(sk, SOCK_DONE))
                break;
            if (sk->sk_err) {
                ret = sock_error(sk);
                break;
            }
            if (sk->sk_shutdown & RCV_SHUTDOWN)
                break;
            if (sk->sk_state == TCP_ST_CLOSE) {
                ret = -ENOTCONN;
                break;
            }
            if (!timeo) {
                ret = -EAGAIN;
                break;
            }
            // Data is queued but cannot be spliced: the urgent byte is in the way.
            if (!skb_list_empty(&sk->sk_receive_queue))
                break;
            (void)sk_wait_data(sk, &timeo, nullptr);
            if (signal_pending(get_current())) {
                ret = int(sock_intr_errno(timeo));
                break;
            }
            continue;
        }
        spliced += ret;
        if (!timeo)
            break;
        // Dropping and retaking the lock lets segments that arrived meanwhile be processed into
        // the receive queue before the next pass.
        release_sock(sk);
        lock_sock(sk);
        if (sk->sk_err || sk->sk_state == TCP_ST_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN) ||
            signal_pending(get_current()))
            break;
    }
    release_sock(sk);
    return spliced ? spliced : ret;
}
EXPORT_SYMBOL(tcp_splice_read);

// Each pass of the main loop finds the buffer holding *seq, copies from it, and either goes on,
// stops or waits for more. Once the loop is entered, copied is both the byte count and the carrier
// of a negative error, set only while it is still 0. The earlier exits use err and the out label
// instead.
int tcp_recvmsg(sock* sk, msg_header* msg, size_t len, int nonblock, int flags, int* addr_len)
{
    tcp_sock* tp = tcp_sk(sk);
    if (unsigned(flags) & MSG_ERRQUEUE_F)
        return inet_recv_error_queue(sk, msg, int(len), addr_len);

    // With busy polling set up, an empty queue first polls the device the data comes from.
    if (READ_ONCE(sk->sk_ll_usec) && sk->sk_napi_id && skb_list_empty(&sk->sk_receive_queue) &&
        sk->sk_state == TCP_ST_ESTABLISHED)
        napi_busy_loop(sk->sk_napi_id, sk_busy_loop_end, sk);

    lock_sock(sk);
    int copied = 0;
    int err = -ENOTCONN;
    long timeo;
    u32 peek_seq;
    u32* seq;
    int target;
    skbuff* last = nullptr;
    rx_stamps stamps;

    if (sk->sk_state == TCP_ST_LISTEN)
        goto out;

    timeo = rcv_timeout(sk, nonblock);
    if (unsigned(flags) & MSG_OOB_F) {
        err = urgent_read(sk, msg, int(len), unsigned(flags));
        goto out;
    }
    if (tp->repair_on) {
        err = -EPERM;
        if (!(unsigned(flags) & MSG_PEEK_F))
            goto out;
        if (tp->repair_queue_sel == TCP_REPAIR_SEND_QUEUE) {
            err = peek_send_queues(sk, msg, int(len));
            goto out;
        }
        err = -EINVAL;
        if (tp->repair_queue_sel == TCP_REPAIR_NO_QUEUE)
            goto out;
    }

    // The loop advances the position only through this pointer. For a peek it points to a local
    // copy, so rcv_read_seq stays put and the buffers remain queued.
    seq = &tp->rcv_read_seq;
    if (unsigned(flags) & MSG_PEEK_F) {
        peek_seq = tp->rcv_read_seq;
        seq = &peek_seq;
    }
    // The amount to collect before returning without further sleep. For len 100 and a low-water
    // mark of 1 it is 1; with MSG_WAITALL it is 100.
    target = (unsigned(flags) & MSG_WAITALL_F) ? int(len) : (int(len) < sk->sk_rcvlowat ? int(len) : sk->sk_rcvlowat);
    if (target < 1)
        target = 1;

    while (len > 0) {
        // A read that already has data stops short of the urgent byte, so the next call starts
        // exactly at the mark.
        if (copied && urg_pending(tp) && tp->rcv_urg_seq == *seq)
            break;
        if (!copied && urg_pending(tp) && tp->rcv_urg_seq == *seq && signal_pending(get_current())) {
            copied = timeo ? int(sock_intr_errno(timeo)) : -EAGAIN;
            break;
        }

        skbuff* skb = nullptr;
        u32 offset = 0;
        bool found_fin = false;
        for (skbuff* s = skb_list_first(&sk->sk_receive_queue); s; s = skb_list_next(s, &sk->sk_receive_queue)) {
            // Remembered for the wait below, so that the wait can tell a newly queued buffer from
            // those already looked at.
            last = s;
            if (WARN(s32(*seq - TCP_SKB_CB(s)->seq_start) < 0,
                     "TCP recvmsg seq # bug: copied %X, seq %X, rcvnxt %X, fl %X\n", *seq, TCP_SKB_CB(s)->seq_start,
                     tp->rcv_next, unsigned(flags)))
                break;
            offset = seq_offset(s, *seq, "tcp_recvmsg");
            if (offset < s->len) {
                skb = s;
                break;
            }
            if (TCP_SKB_CB(s)->hdr_flags & TCPHDR_FIN) {
                skb = s;
                found_fin = true;
                break;
            }
            WARN(!(unsigned(flags) & MSG_PEEK_F), "TCP recvmsg seq # bug 2: copied %X, seq %X, rcvnxt %X, fl %X\n",
                 *seq, TCP_SKB_CB(s)->seq_start, tp->rcv_next, unsigned(flags));
        }

        if (found_fin) {
            // All data before the FIN was read earlier. Only its sequence number is stepped over,
            // and the call returns what it has, 0 meaning end of stream.
            ++*seq;
            if (!(unsigned(flags) & MSG_PEEK_F))
                eat_buf(sk, skb);
            break;
        }

        if (!skb) {
            // A filled backlog means segments came in while the lock was held, so even a satisfied
            // read lets them be processed before it gives up.
            if (copied >= target && !READ_ONCE(sk->sk_backlog.tail))
                break;
            // With data in hand an error or signal only ends the call, and sk_err is left for the
            // next one to report. With none, the causes are tried in order, the end of the stream
            // first.
            if (copied) {
                if (sk->sk_err || sk->sk_state == TCP_ST_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN) || !timeo ||
                    signal_pending(get_current()))
                    break;
            } else {
                if (sock_flag(sk, SOCK_DONE))
                    break;
                if (sk->sk_err) {
                    copied = sock_error(sk);
                    break;
                }
                if (sk->sk_shutdown & RCV_SHUTDOWN)
                    break;
                if (sk->sk_state == TCP_ST_CLOSE) {
                    copied = -ENOTCONN;
                    break;
                }
                if (!timeo) {
                    copied = -EAGAIN;
                    break;
                }
                if (signal_pending(get_current())) {
                    copied = int(sock_intr_errno(timeo));
                    break;
                }
            }
            // Runs before the wait because the space freed so far may have to be advertised: a
            // peer facing a closed window would otherwise send nothing to wake this reader.
            tcp_read_done_ack(sk, copied);
            if (copied >= target) {
                // Let the backlog in before going on.
                release_sock(sk);
                lock_sock(sk);
            } else {
                (void)sk_wait_data(sk, &timeo, last);
            }
            if ((unsigned(flags) & MSG_PEEK_F) && peek_seq != tp->rcv_read_seq) {
                if (net_ratelimit())
                    pr_debug("TCP(%d): Application bug, race in MSG_PEEK\n", get_current()->pid);
                peek_seq = tp->rcv_read_seq;
            }
            continue;
        }

        // Copy what this buffer holds, up to the urgent byte.
        size_t used = skb->len - offset;
        if (len < used)
            used = len;
        if (urg_pending(tp)) {
            // Distance to the urgent byte. At 0 that byte is next and, unless it is read inline,
            // is stepped over without being copied or counted; if greater, the copy is cut short
            // there. With 500 bytes ahead and the mark at 200, this pass copies 200.
            u32 urg_offset = tp->rcv_urg_seq - *seq;
            if (urg_offset < used) {
                if (!urg_offset) {
                    if (!sock_flag(sk, SOCK_URGINLINE)) {
                        WRITE_ONCE(*seq, *seq + 1);
                        offset++;
                        used--;
                        if (!used)
                            goto skip_copy;
                    }
                } else {
                    used = urg_offset;
                }
            }
        }
        // With MSG_TRUNC the bytes are consumed and counted but not copied to the caller.
        if (!(unsigned(flags) & MSG_TRUNC_F)) {
            if (skb_copy_datagram_iter(skb, int(offset), &msg->msg_iter, int(used))) {
                if (!copied)
                    copied = -EFAULT;
                break;
            }
        }
        WRITE_ONCE(*seq, *seq + u32(used));
        copied += int(used);
        len -= used;
        tcp_rcvbuf_autotune(sk);

    skip_copy:
        // Tests the real read position, not *seq, so a peek past the mark leaves the urgent state
        // in place. Once a read has passed it, the state is cleared and the fast path may return.
        if (urg_pending(tp) && s32(tp->rcv_read_seq - tp->rcv_urg_seq) > 0) {
            tp->urg_state = 0;
            reenable_fast_path(sk);
        }
        // The buffer still holds unread data and must stay queued. The loop's own conditions
        // decide whether to take more from it.
        if (offset + used < skb->len)
            continue;
        note_stamps(&stamps, skb);
        if (TCP_SKB_CB(skb)->hdr_flags & TCPHDR_FIN) {
            ++*seq;
            if (!(unsigned(flags) & MSG_PEEK_F))
                eat_buf(sk, skb);
            break;
        }
        if (!(unsigned(flags) & MSG_PEEK_F))
            eat_buf(sk, skb);
    }

    tcp_read_done_ack(sk, copied);
    release_sock(sk);
    // Over lo a segment keeps its sender's departure time as its stamp: the control messages
    // are built only for a socket that asked for one of the kinds tcp_rx_tstamp_cmsg writes.
    if ((stamps.sw || stamps.hw) &&
        (sock_flag(sk, SOCK_RCVTSTAMP) || (sk->sk_tsflags & (SO_STAMP_SOFTWARE | SO_STAMP_RAW_HARDWARE))))
        tcp_rx_tstamp_cmsg(msg, sk, stamps.sw, stamps.hw);
    if (copied > 0 && tp->inq_cmsg_on) {
        // The lock is already released, so the two loads may straddle another reader's progress
        // and give a negative difference. In that case they are repeated under the lock.
        int inq = int(READ_ONCE(tp->rcv_next) - READ_ONCE(tp->rcv_read_seq));
        if (inq < 0) {
            bool slow = lock_sock_fast(sk);
            inq = int(tp->rcv_next - tp->rcv_read_seq);
            unlock_sock_fast(sk, slow);
        }
        // After the end of the stream the hint is at least 1, so that an application relying on it
        // reads once more and sees the 0.
        if (!inq && sock_flag(sk, SOCK_DONE))
            inq = 1;
        (void)put_cmsg(msg, SOL_TCP_LEVEL, TCP_CM_INQ, sizeof(inq), &inq);
    }
    return copied;

out:
    release_sock(sk);
    return err;
}
EXPORT_SYMBOL(tcp_recvmsg);

namespace {

// Besides reaching the target, memory pressure, a receive buffer more than seven eighths charged
// (above 70000 of 80000) or a window of at most one segment makes the socket readable. Without
// these a reader could wait for a low-water mark that the sender has no room to reach.
bool stream_readable(const sock* sk, int target)
{
    const tcp_sock* tp = tcp_sk(sk);
    int avail = int(READ_ONCE(tp->rcv_next) - READ_ONCE(tp->rcv_read_seq));
    if (avail <= 0)
        return false;
    return avail >= target || tcp_memory_pressure || sk_memcg_under_pressure(sk) ||
           sk_rmem_alloc_get(sk) > (sk->sk_rcvbuf >> 3) * 7 || tp->rcv_window <= inet_csk(sk)->ack_rcv_mss;
}

// Asks for free space of at least half of what is queued, so a writer is woken for a useful amount
// rather than a few bytes. With a buffer of 90000, 60000 queued leaves 30000 and just passes.
bool stream_writeable(const sock* sk)
{
    int free_space = sk->sk_sndbuf - sk->sk_wmem_queued;
    return free_space >= (sk->sk_wmem_queued >> 1) && sk->sk_prot->stream_memory_free(sk, 1);
}

}  // namespace

unsigned tcp_poll(filp* file, socket* so, poll_table* wait)
{
    sock* sk = so->sk;
    const tcp_sock* tp = tcp_sk(sk);
    // Registers on the wait queue before any state is read, so a change after the tests still
    // wakes the caller.
    poll_wait(file, &so->wq.wait, wait);

    int state = READ_ONCE(sk->sk_state);
    if (state == TCP_ST_LISTEN)
        return READ_ONCE(inet_csk(sk)->accept_queue.rskq_accept_head) ? EPOLLIN | EPOLLRDNORM : 0;

    unsigned mask = 0;
    u8 shutdown = READ_ONCE(sk->sk_shutdown);
    if (shutdown == SHUTDOWN_MASK || state == TCP_ST_CLOSE)
        mask |= EPOLLHUP;
    if (shutdown & RCV_SHUTDOWN)
        mask |= EPOLLIN | EPOLLRDNORM | EPOLLRDHUP;

    // A connection in SYN_RECV counts here only when it was opened by fast open, as it may then
    // carry data before the handshake ends.
    if (state != TCP_ST_SYN_SENT && (state != TCP_ST_SYN_RECV || tp->fastopen_req_sock)) {
        int target = READ_ONCE(sk->sk_rcvlowat);
        if (target < 1)
            target = 1;
        // The urgent byte is included in the available count, but a normal read would step over
        // it. If it is the only byte queued, 1 is available against a target of 2 and the socket
        // is not called readable.
        if (urg_pending(tp) && READ_ONCE(tp->rcv_urg_seq) == READ_ONCE(tp->rcv_read_seq) &&
            !sock_flag(sk, SOCK_URGINLINE))
            target++;
        if (stream_readable(sk, target))
            mask |= EPOLLIN | EPOLLRDNORM;

        if (!(shutdown & SEND_SHUTDOWN)) {
            if (stream_writeable(sk)) {
                mask |= EPOLLOUT | EPOLLWRNORM;
            } else {
                set_bit(SOCKWQ_ASYNC_NOSPACE, &so->wq.wq_flags);
                set_bit(SOCKWQ_NOSPACE_BIT, &so->flags);
                // A write-space event between the test and the flags must not be lost.
                smp_mb();
                if (stream_writeable(sk))
                    mask |= EPOLLOUT | EPOLLWRNORM;
            }
        } else {
            // After the send side is shut down a write fails at once instead of blocking, so it is
            // reported as possible.
            mask |= EPOLLOUT | EPOLLWRNORM;
        }
        if (tp->urg_state & URG_VALID)
            mask |= EPOLLPRI;
    } else if (state == TCP_ST_SYN_SENT && inet_test_flag(sk, inet_flag::connect_deferred)) {
        // The application is to write the data of its SYN.
        mask |= EPOLLOUT | EPOLLWRNORM;
    }
    // Keeps the error load after the state and shutdown loads above, so a poll that saw the effect
    // of a reset does not act on an older value of sk_err.
    smp_rmb();
    if (sk->sk_err || !skb_list_empty(&sk->sk_error_queue))
        mask |= EPOLLERR;
    return mask;
}
EXPORT_SYMBOL(tcp_poll);

}  // namespace varnu
