// TCP receive memory: the receive-window threshold and its growth, receive-buffer autotuning
// from what the reader consumes per round trip, the buffers of a new connection, and making
// room for a segment by clamping, collapsing and pruning; the send-buffer growth that the
// writer's wait for space asks for.
//
// Everything here runs with the socket owned (softirq receive, backlog, or the reader).
#include "tcp_input_internal.h"

#include <asm/tail_call.h>

#include <varnu/jiffies.h>
#include <varnu/rbtree.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Memory of one segment of `mss` bytes in a receive buffer.
constexpr int TCP_SEG_OVERHEAD = 576;
constexpr int TCP_SKB_RECORD = 192;

bool tcp_charge_fits(sock* sk, skbuff* skb, unsigned size)
{
    return sk_rmem_alloc_get(sk) <= sk->sk_rcvbuf && sk_rmem_schedule(sk, skb, int(size));
}

// Increment of the threshold for a segment that uses its memory worse than the ideal.
u32 tcp_grow_increment(const sock* sk, u32 len, u32 true_size)
{
    const tcp_sock* tp = tcp_sk(sk);
    int t = tcp_win_from_space(sk, int(true_size)) >> 1;
    int w = tcp_win_from_space(sk, sock_net(sk)->ipv4.sysctl_tcp_rmem[2]) >> 1;
    while (int(tp->rcv_window_ceiling) <= w) {
        if (t <= int(len))
            return 2u * inet_csk(sk)->ack_rcv_mss;
        t >>= 1;
        w >>= 1;
    }
    return 0;
}

bool tcp_pressure_or_limit(const sock* sk)
{
    if (tcp_proto_pressure(sk))
        return true;
    return sk->sk_prot->sysctl_mem && sk_memory_allocated(sk) >= sk->sk_prot->sysctl_mem[0];
}

// The window is too big for the memory the segments really use: clamp it.
void tcp_clamp_window(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    int rmem_max = sock_net(sk)->ipv4.sysctl_tcp_rmem[2];

    icsk->ack_quick = 0;
    int rmem = sk_rmem_alloc_get(sk);
    if (sk->sk_rcvbuf < rmem_max && !(sk->sk_userlocks & SOCK_RCVBUF_LOCK) && !tcp_pressure_or_limit(sk))
        sk->sk_rcvbuf = rmem < rmem_max ? rmem : rmem_max;
    if (sk_rmem_alloc_get(sk) > sk->sk_rcvbuf) {
        u32 two = 2u * tp->advertised_mss;
        tp->rcv_window_ceiling = tp->rcv_window_clamp < two ? tp->rcv_window_clamp : two;
    }
}

bool tcp_rmem_within(const sock* sk) { return sk_rmem_alloc_get(sk) <= sk->sk_rcvbuf; }

// The buffer after `skb` in the queue or tree it sits in, or null.
skbuff* tcp_collapse_next(skbuff* skb, skb_list* list)
{
    if (list)
        return skb_list_next(skb, list);
    rb_node* n = rb_next(skb_rbnode(skb));
    return n ? rb_to_skb(n) : nullptr;
}

void tcp_collapse_ooo(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    rb_node* first = rb_first(&tp->ooo_tree);
    if (!first)
        return;
    skbuff* head = rb_to_skb(first);
    u32 start = TCP_SKB_CB(head)->seq_start;
    u32 end = TCP_SKB_CB(head)->seq_end;
    u32 range_truesize = head->true_size;
    u32 tiny_sum = 0;
    bool single = true;

    for (skbuff* skb = tcp_collapse_next(head, nullptr);; skb = tcp_collapse_next(skb, nullptr)) {
        // A buffer that neither overlaps nor touches the range ends it.
        if (!skb || seq_after(TCP_SKB_CB(skb)->seq_start, end) || seq_before(TCP_SKB_CB(skb)->seq_end, start)) {
            if (single && s32(end - start) < TCP_COLLAPSE_DATA) {
                tiny_sum += range_truesize;
                if (tiny_sum > u32(sk->sk_rcvbuf >> 3))
                    return;  // leave ooo_last as it was
            } else {
                tcp_collapse_range(sk, nullptr, head, skb, start, end);
            }
            if (!skb)
                break;
            head = skb;
            start = TCP_SKB_CB(skb)->seq_start;
            end = TCP_SKB_CB(skb)->seq_end;
            range_truesize = skb->true_size;
            single = true;
            continue;
        }
        single = false;
        range_truesize += skb->true_size;
        if (seq_before(TCP_SKB_CB(skb)->seq_start, start))
            start = TCP_SKB_CB(skb)->seq_start;
        if (seq_after(TCP_SKB_CB(skb)->seq_end, end))
            end = TCP_SKB_CB(skb)->seq_end;
    }
    rb_node* last = rb_last(&tp->ooo_tree);
    tp->ooo_last = last ? rb_to_skb(last) : nullptr;
}

// Clamping, collapsing and finally pruning: 0 when the receive memory is back within the
// buffer, -1 when the caller must drop.
int tcp_prune_queue(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    net_namespace* n = sock_net(sk);

    tcp_ext_count(n, TCPX_PruneCalled);
    if (sk_rmem_alloc_get(sk) >= sk->sk_rcvbuf) {
        tcp_clamp_window(sk);
    } else if (tcp_proto_pressure(sk)) {
        u32 four = 4u * tp->advertised_mss;
        if (tp->rcv_window_ceiling > four)
            tp->rcv_window_ceiling = four;
    }
    if (tcp_rmem_within(sk))
        return 0;

    tcp_collapse_ooo(sk);
    if (!skb_list_empty(&sk->sk_receive_queue))
        tcp_collapse_range(sk, &sk->sk_receive_queue, sk->sk_receive_queue.next, nullptr, tp->rcv_read_seq,
                           tp->rcv_next);
    tcp_return_whole_pages(sk);
    if (tcp_rmem_within(sk))
        return 0;

    (void)tcp_ooo_prune(sk);
    if (tcp_rmem_within(sk))
        return 0;

    tcp_ext_count(n, TCPX_RcvPruned);
    tp->fastpath_word = 0;
    return -1;
}

}  // namespace

void tcp_rcv_window_grow(sock* sk, int len_in, int true_size_in)
{
    u32 len = u32(len_in);
    u32 true_size = u32(true_size_in);
    tcp_sock* tp = tcp_sk(sk);
    int free_space = tcp_free_space(sk);
    int limit = int(tp->rcv_window_clamp) < free_space ? int(tp->rcv_window_clamp) : free_space;
    int room = limit - int(tp->rcv_window_ceiling);
    if (room <= 0 || tcp_proto_pressure(sk))
        return;

    u32 incr;
    if (tcp_win_from_space(sk, int(true_size)) <= int(len)) {
        incr = 2u * tp->advertised_mss;
    } else {
        incr = tcp_grow_increment(sk, len, true_size);
    }
    if (!incr)
        return;
    if (incr < 2 * len)
        incr = 2 * len;
    tp->rcv_window_ceiling += incr < u32(room) ? incr : u32(room);
    inet_csk(sk)->ack_quick |= 1;
}

namespace {

[[gnu::noinline]] void rcvbuf_autotune_measured(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    net_namespace* n = sock_net(sk);
    u32 rtt8 = tp->rcv_rtt.rtt_us;  // × 8
    tcp_clock_refresh(sk);
    s64 elapsed = s64(tp->clock_us - tp->rcv_buf_tuning.time);
    if (elapsed < 0)
        elapsed = 0;
    if (elapsed < s64(rtt8 >> 3))
        return;

    u32 copied = tp->rcv_read_seq - tp->rcv_buf_tuning.seq;
    u32 space = tp->rcv_buf_tuning.space;
    if (s32(copied) > s32(space)) {
        if (n->ipv4.sysctl_tcp_moderate_rcvbuf && !(sk->sk_userlocks & SOCK_RCVBUF_LOCK)) {
            u64 mss = tp->advertised_mss ? tp->advertised_mss : 1;
            u64 rcvwin = u64(copied) * 2 + 16 * mss;
            if (space) {
                u64 grow = rcvwin * (copied - space) / space;
                rcvwin += 2 * grow;
            }
            int rcvmem = int(mss) + 768;
            while (tcp_win_from_space(sk, rcvmem) < int(mss))
                rcvmem += 128;
            u64 rcvbuf = rcvwin / mss * u64(rcvmem);
            u64 rmem_max = u64(n->ipv4.sysctl_tcp_rmem[2]);
            if (rcvbuf > rmem_max)
                rcvbuf = rmem_max;
            if (rcvbuf > u64(sk->sk_rcvbuf)) {
                WRITE_ONCE(sk->sk_rcvbuf, int(rcvbuf));
                tp->rcv_window_clamp = u32(tcp_win_from_space(sk, int(rcvbuf)));
            }
        }
        tp->rcv_buf_tuning.space = copied;
    }
    tp->rcv_buf_tuning.seq = tp->rcv_read_seq;
    tp->rcv_buf_tuning.time = tp->clock_us;
}

}  // namespace

__noinline void tcp_rcvbuf_autotune(sock* sk)
{
    // Without a receive RTT (short segments give none) there is no round to measure by, and
    // the clock is not worth reading: every path that uses the cached clock reads it afresh.
    // No frame then.
    if (tcp_sk(sk)->rcv_rtt.rtt_us == 0)
        return;
    return tail_call<rcvbuf_autotune_measured>(sk);
}

void tcp_buffers_init(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    net_namespace* n = sock_net(sk);
    u32 mss = tp->advertised_mss;

    if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK))
        tcp_sndbuf_grow(sk);

    u32 ten = 10 * mss;
    tp->rcv_buf_tuning.space = tp->rcv_window < ten ? tp->rcv_window : ten;
    // The segment that completes the handshake refreshed the connection's clock on its way
    // in (and the paths without one refresh it before they come here): no second read.
    tp->rcv_buf_tuning.time = tp->clock_us;
    tp->rcv_buf_tuning.seq = tp->rcv_read_seq;

    int maxwin = tcp_win_from_space(sk, sk->sk_rcvbuf);
    int app_win = n->ipv4.sysctl_tcp_app_win;
    if (s64(tp->rcv_window_clamp) >= maxwin) {
        tp->rcv_window_clamp = u32(maxwin);
        if (app_win && maxwin > 4 * int(mss)) {
            int keep = maxwin - (maxwin >> app_win);
            tp->rcv_window_clamp = u32(keep > 4 * int(mss) ? keep : 4 * int(mss));
        }
    }
    if (app_win && tp->rcv_window_clamp > 2 * mss && s64(tp->rcv_window_clamp) + mss > maxwin) {
        int alt = maxwin - int(mss);
        tp->rcv_window_clamp = u32(2 * int(mss) > alt ? 2 * int(mss) : alt);
    }
    if (tp->rcv_window_ceiling > tp->rcv_window_clamp)
        tp->rcv_window_ceiling = tp->rcv_window_clamp;
    tp->cong_window_jiffies = u32(jiffies);
}

int tcp_rmem_make_room(sock* sk, skbuff* skb, unsigned size)
{
    if (tcp_charge_fits(sk, skb, size))
        return 0;
    if (tcp_prune_queue(sk) < 0)
        return -1;
    while (!sk_rmem_schedule(sk, skb, int(size))) {
        if (!tcp_ooo_prune(sk))
            return -1;
    }
    return 0;
}

bool tcp_ooo_prune(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    if (rb_empty_root(&tp->ooo_tree))
        return false;
    tcp_ext_count(sock_net(sk), TCPX_OfoPruned);

    int goal = sk->sk_rcvbuf >> 3;
    // From the top of the tree itself: a stale `ooo_last` must not stop the pruning.
    rb_node* node = rb_last(&tp->ooo_tree);
    while (node) {
        rb_node* prev = rb_prev(node);
        skbuff* skb = rb_to_skb(node);
        rb_erase(node, &tp->ooo_tree);
        goal -= int(skb->true_size);
        kfree_skb(skb);
        node = prev;
        if (!node || goal <= 0) {
            tcp_return_whole_pages(sk);
            if (tcp_rmem_within(sk) && !tcp_proto_pressure(sk))
                break;
            goal = sk->sk_rcvbuf >> 3;
        }
    }
    tp->ooo_last = node ? rb_to_skb(node) : nullptr;
    if (tcp_sack_on(tp))
        tcp_sack_blocks_reset(tp);
    return true;
}

skbuff* tcp_collapse_unlink(sock* sk, skbuff* skb, skb_list* list, rb_root* root)
{
    skbuff* next = tcp_collapse_next(skb, list);
    if (list)
        skb_unlink(skb, list);
    else
        rb_erase(skb_rbnode(skb), root);
    tcp_ext_count(sock_net(sk), TCPX_TCPRcvCollapsed);
    kfree_skb(skb);
    return next;
}

void tcp_collapse_range(sock* sk, skb_list* list, skbuff* head, skbuff* tail, u32 start, u32 end)
{
    tcp_sock* tp = tcp_sk(sk);
    rb_root* root = list ? nullptr : &tp->ooo_tree;
    skbuff* skb = head;
    const u8 synfin = TCPHDR_SYN | TCPHDR_FIN;

    // Pass over what is already compact; free what lies wholly below `start`.
    for (;;) {
        if (!skb || skb == tail)
            return;
        skbuff* next = tcp_collapse_next(skb, list);
        if (!seq_before(start, TCP_SKB_CB(skb)->seq_end)) {
            skb = tcp_collapse_unlink(sk, skb, list, root);
            continue;
        }
        if (!(TCP_SKB_CB(skb)->hdr_flags & synfin) &&
            (tcp_win_from_space(sk, int(skb->true_size)) > int(skb->len) ||
             seq_before(TCP_SKB_CB(skb)->seq_start, start)))
            break;
        if (next && next != tail && TCP_SKB_CB(skb)->seq_end != TCP_SKB_CB(next)->seq_start)
            break;
        start = TCP_SKB_CB(skb)->seq_end;
        skb = next;
    }
    if (TCP_SKB_CB(skb)->hdr_flags & synfin)
        return;

    // New buffers for the tree wait on a list of their own until the copy is over: the
    // tree's order must not change under the walk.
    skb_list made;
    skb_list_init(&made);
    while (seq_before(start, end)) {
        u32 want = end - start;
        u32 copy = want < u32(TCP_COLLAPSE_DATA) ? want : u32(TCP_COLLAPSE_DATA);
        skbuff* nskb = alloc_skb(copy, GFP_ATOMIC);
        if (!nskb)
            break;
        memcpy(nskb->control, skb->control, sizeof(nskb->control));
        TCP_SKB_CB(nskb)->seq_start = TCP_SKB_CB(nskb)->seq_end = start;
        if (list) {
            // Before the source: the queue keeps its order.
            nskb->next = skb;
            nskb->prev = skb->prev;
            skb->prev->next = nskb;
            skb->prev = nskb;
            list->qlen++;
        } else {
            skb_queue_tail(&made, nskb);
        }
        skb_set_owner_r(nskb, sk);

        while (copy > 0) {
            u32 offset = start - TCP_SKB_CB(skb)->seq_start;
            s32 size = s32(TCP_SKB_CB(skb)->seq_end - start);
            if (size > 0) {
                u32 take = u32(size) < copy ? u32(size) : copy;
                if (skb_copy_bits(skb, int(offset), skb_put(nskb, take), int(take)) < 0)
                    WARN_ON_ONCE(true);
                TCP_SKB_CB(nskb)->seq_end += take;
                copy -= take;
                start += take;
            }
            if (!seq_before(start, TCP_SKB_CB(skb)->seq_end)) {
                skb = tcp_collapse_unlink(sk, skb, list, root);
                if (!skb || skb == tail || (TCP_SKB_CB(skb)->hdr_flags & synfin))
                    goto done;
            }
        }
    }
done:
    while (skbuff* m = skb_dequeue(&made))
        tcp_rb_insert(&tp->ooo_tree, m);
}

void tcp_sndbuf_grow(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    const inet_connection_sock* icsk = inet_csk(sk);
    u32 mss = tp->peer_opts.mss_peer_clamp > tp->cur_mss ? tp->peer_opts.mss_peer_clamp : tp->cur_mss;
    u32 per = mss + TCP_SEG_OVERHEAD;
    // The smallest power of two that holds a segment with its overhead.
    u32 pow = per > 1 ? 1u << fls(per - 1) : 1;
    per = pow + TCP_SKB_RECORD;

    u32 segs = 10;
    if (tp->cong_window > segs)
        segs = tp->cong_window;
    if (tp->reorder_degree + 1 > segs)
        segs = tp->reorder_degree + 1;
    u32 factor = 2;
    if (icsk->cong_ops && icsk->cong_ops->sndbuf_expand)
        factor = icsk->cong_ops->sndbuf_expand(sk);

    u64 want = u64(factor) * segs * per;
    if (u64(sk->sk_sndbuf) < want) {
        u64 wmax = u64(sock_net(sk)->ipv4.sysctl_tcp_wmem[2]);
        WRITE_ONCE(sk->sk_sndbuf, int(want < wmax ? want : wmax));
    }
}

namespace {

// A writer waits for the space the queue's shrinking gave back.
[[gnu::noinline]] void tcp_write_space_wake(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    socket* so = sk->sk_socket;
    if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK) && !tcp_pressure_or_limit(sk) &&
        tcp_packets_in_flight(tp) < tp->cong_window) {
        tcp_sndbuf_grow(sk);
        tp->cong_window_jiffies = u32(jiffies);
    }
    sk->sk_write_space(sk);
    if (!test_bit(SOCKWQ_NOSPACE_BIT, &so->flags))
        tcp_chrono_end(sk, TCP_CHRONO_SNDBUF_LIMITED);
}

}  // namespace

__noinline void tcp_write_space_check(sock* sk)
{
    if (!sock_flag(sk, SOCK_QUEUE_SHRUNK))
        return;
    sock_reset_flag(sk, SOCK_QUEUE_SHRUNK);
    socket* so = sk->sk_socket;
    // No frame while no writer waits for space.
    if (!so || !test_bit(SOCKWQ_NOSPACE_BIT, &so->flags))
        return;
    return tail_call<tcp_write_space_wake>(sk);
}

}  // namespace varnu
