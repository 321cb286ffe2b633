// TCP's state changes and the ends of a connection: send shutdown, user close with orphaning,
// disconnect, diagnostic abort and the final tcp_done; the global memory-pressure flag, the
// orphan and memory test, and TCP's start-up with the memory-limit defaults.
//
// Every path runs with the socket owned; the orphaning in tcp_close and the decisions after
// it run with bottom halves disabled and the socket spinlock held, so that receive processing
// cannot interleave. The pressure flag changes only by compare-and-exchange and exchange.
#include <asm/tail_call.h>
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_sock.h>
#include <net/dst.h>
#include <net/inet_timewait_sock.h>
#include <net/ip.h>
#include <net/ipv4_sysctl.h>
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <net/sock.h>
#include <net/tcp.h>

#include "tcp_calls_internal.h"
#include <net/tcp_metrics.h>
#include <net/tcp_offload.h>
#include <varnu/atomic.h>
#include <varnu/bottom_half.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/init.h>
#include <varnu/jiffies.h>
#include <varnu/panic.h>
#include <varnu/inet_utils.h>
#include <varnu/mm.h>
#include <varnu/mmzone.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/skbuff.h>

namespace varnu {

unsigned long tcp_memory_pressure;
atomic_long_t tcp_memory_allocated;
s64 tcp_orphan_count;
s64 tcp_sockets_allocated;

namespace {

constexpr u8 TCP_ACTION_FIN = 0x80;
constexpr u8 TCP_STATE_MASK = 0x0f;

// Indexed by the current state: the state close and shutdown move to, and whether a FIN goes.
constexpr u8 tcp_new_state[16] = {
    TCP_ST_CLOSE,                       // 0, not a state
    TCP_ST_FIN_WAIT1 | TCP_ACTION_FIN,  // ESTABLISHED
    TCP_ST_CLOSE,                       // SYN-SENT
    TCP_ST_FIN_WAIT1 | TCP_ACTION_FIN,  // SYN-RECEIVED
    TCP_ST_FIN_WAIT1,                   // FIN-WAIT-1
    TCP_ST_FIN_WAIT2,                   // FIN-WAIT-2
    TCP_ST_CLOSE,                       // TIME-WAIT
    TCP_ST_CLOSE,                       // CLOSED
    TCP_ST_LAST_ACK | TCP_ACTION_FIN,   // CLOSE-WAIT
    TCP_ST_LAST_ACK,                    // LAST-ACK
    TCP_ST_CLOSE,                       // LISTEN
    TCP_ST_CLOSING,                     // CLOSING
    TCP_ST_CLOSE,                       // NEW-SYN-RECV
};

}  // namespace

int tcp_close_next_state(sock* sk)
{
    u8 next = tcp_new_state[sk->sk_state & TCP_STATE_MASK];
    tcp_set_state(sk, next & TCP_STATE_MASK);
    return next & TCP_ACTION_FIN;
}

void tcp_enter_memory_pressure(sock* sk)
{
    if (READ_ONCE(tcp_memory_pressure))
        return;
    unsigned long val = jiffies;
    if (!val)
        val = 0xffffffffUL;  // 0 means "no pressure"
    if (!cmpxchg(&tcp_memory_pressure, 0UL, val))
        tcp_ext_count(sock_net(sk), TCPX_TCPMemoryPressures);
}
EXPORT_SYMBOL(tcp_enter_memory_pressure);

void tcp_leave_memory_pressure(sock* sk)
{
    if (!READ_ONCE(tcp_memory_pressure))
        return;
    unsigned long val = xchg(&tcp_memory_pressure, 0UL);
    if (val)
        tcp_ext_count_add(sock_net(sk), TCPX_TCPMemoryPressuresChrono, jiffies_to_msecs(u32(jiffies) - u32(val)));
}
EXPORT_SYMBOL(tcp_leave_memory_pressure);

bool tcp_orphan_memory_check(sock* sk, int shift)
{
    bool kill = false;
    if ((tcp_orphan_count << shift) > sysctl_tcp_max_orphans) {
        if (net_ratelimit())
            pr_info("TCP: too many orphaned sockets\n");
        kill = true;
    }
    if (sk->sk_wmem_queued > SOCK_MIN_SNDBUF && atomic_read(&tcp_memory_allocated) > long(sysctl_tcp_mem[2])) {
        if (net_ratelimit())
            pr_info("TCP: out of memory -- consider tuning tcp_mem\n");
        kill = true;
    }
    return kill;
}

namespace {

// The established count follows the moves into and out of ESTABLISHED.
__always_inline void state_change_count(net_namespace* net, int old, int state)
{
    if (state == TCP_ST_ESTABLISHED) {
        if (old != TCP_ST_ESTABLISHED)
            tcp_count(net, TCP_CNT_CURR_ESTAB);
    } else if (old == TCP_ST_ESTABLISHED) {
        net->ipv4.tcp_counters[TCP_CNT_CURR_ESTAB]--;
    }
}

// The moves that call out: a socket-operations program that asked to hear of them, and the
// close, which takes the socket out of the tables and gives its port back.
[[gnu::noinline]] void tcp_set_state_calling(sock* sk, int state)
{
    int old = sk->sk_state;
    net_namespace* net = sock_net(sk);
    if (tcp_sk(sk)->sock_ops_cb_mask & TCP_SOCK_OPS_STATE_CB_FLAG)
        tcp_sock_ops_event(sk, TCP_SOCK_OPS_STATE_CB, u32(old), u32(state), 0);
    if (state == TCP_ST_CLOSE) {
        if (old == TCP_ST_CLOSE_WAIT || old == TCP_ST_ESTABLISHED)
            tcp_count(net, TCP_CNT_ESTAB_RESETS);
        sk->sk_prot->unhash(sk);
        if (inet_csk(sk)->bind_bucket && !(sk->sk_userlocks & SOCK_BINDPORT_LOCK))
            inet_put_port(sk);
    }
    state_change_count(net, old, state);
    // Last: a closed socket is never found in the tables.
    WRITE_ONCE(sk->sk_state, u8(state));
}

}  // namespace

__noinline void tcp_set_state(sock* sk, int state)
{
    // No frame for the moves that only count.
    if ((tcp_sk(sk)->sock_ops_cb_mask & TCP_SOCK_OPS_STATE_CB_FLAG) || state == TCP_ST_CLOSE)
        return tail_call<tcp_set_state_calling>(sk, state);
    state_change_count(sock_net(sk), sk->sk_state, state);
    WRITE_ONCE(sk->sk_state, u8(state));
}
EXPORT_SYMBOL(tcp_set_state);

void tcp_shutdown(sock* sk, int how)
{
    if (!(how & SEND_SHUTDOWN))
        return;
    constexpr unsigned may = (1u << TCP_ST_ESTABLISHED) | (1u << TCP_ST_SYN_SENT) | (1u << TCP_ST_SYN_RECV) |
                             (1u << TCP_ST_CLOSE_WAIT);
    if ((1u << sk->sk_state) & may) {
        if (tcp_close_next_state(sk))
            tcp_queue_fin(sk);
    }
}
EXPORT_SYMBOL(tcp_shutdown);

namespace {

[[gnu::noinline]] void fastopen_send_free(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    kfree(tp->fastopen_send);
    tp->fastopen_send = nullptr;
}

}  // namespace

__noinline void tcp_free_fastopen_send(sock* sk)
{
    // No frame for a connection that never tried Fast Open.
    if (!tcp_sk(sk)->fastopen_send)
        return;
    return tail_call<fastopen_send_free>(sk);
}

void tcp_purge_send_queues(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_chrono_end(sk, TCP_CHRONO_BUSY);
    // Mostly empty by now (every byte acknowledged): the queue's lock only for buffers.
    while (skbuff* skb = skb_list_empty(&sk->sk_write_queue) ? nullptr : skb_dequeue(&sk->sk_write_queue)) {
        skb->tcp_tsorted_link = {nullptr, nullptr};  // no route, no destructor
        sk->sk_wmem_queued -= int(skb->true_size);
        sk_mem_uncharge(sk, int(skb->true_size));
        kfree_skb(skb);
    }
    tcp_rtx_queue_purge(sk);
    if (skbuff* spare = sk->sk_tx_skb_cache) {
        sk->sk_tx_skb_cache = nullptr;
        kfree_skb(spare);
    }
    list_init(&tp->sent_time_order);
    sk_mem_reclaim(sk);
    tp->lost_hint = nullptr;
    tp->retrans_hint = nullptr;
    tp->sack_highest = nullptr;
    tp->segs_in_flight = 0;
    inet_csk(sk)->rto_backoff = 0;
}

void tcp_rtx_queue_purge(sock* sk)
{
    rb_node* n = rb_first(&sk->tcp_rtx_queue);
    while (n) {
        skbuff* skb = rb_to_skb(n);
        n = rb_next(n);
        rb_erase(skb_rbnode(skb), &sk->tcp_rtx_queue);
        // The send-time link is not a route and a destructor to release.
        skb->dst_ref = 0;
        skb->destructor = nullptr;
        sk->sk_wmem_queued -= int(skb->true_size);
        sk_mem_uncharge(sk, int(skb->true_size));
        kfree_skb(skb);
    }
}

namespace {

constexpr u16 AF_INET6_NR = 10;

// The pacing and SACK-compression timers hold a socket reference while they are pending.
void stop_all_timers(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_csk_clear_xmit_timers(sk);
    tcp_hrtimer_cancel_put(sk, &tp->pace_timer);
    tcp_hrtimer_cancel_put(sk, &tp->sack_compress_timer);
}

void ooo_purge(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    skb_rbtree_free_all(&tp->ooo_tree);
    tp->ooo_last = nullptr;
    sk_mem_reclaim(sk);
}

// With bottom halves off (the close's own section).
void orphan(sock* sk)
{
    spin_lock(&sk->sk_callback_lock);
    sock_set_flag(sk, SOCK_DEAD);
    sk->sk_socket = nullptr;
    sk->sk_wq = nullptr;
    spin_unlock(&sk->sk_callback_lock);
}

// A pending Fast Open request of a child that dies before its handshake ends.
void drop_fastopen_request(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    if (request_sock* req = tp->fastopen_req_sock) {
        sock* listener = req->common.rsk_listener;
        reqsk_fastopen_unlink(&inet_csk(listener)->accept_queue.fastopenq, &tp->fastopen_req_sock, req, false);
    }
}

}  // namespace

void tcp_close(sock* sk, long timeout)
{
    lock_sock(sk);
    sk->sk_shutdown = SHUTDOWN_MASK;

    int state;
    if (sk->sk_state == TCP_ST_LISTEN) {
        tcp_set_state(sk, TCP_ST_CLOSE);
        inet_csk_listen_stop(sk);
        goto adjudge_to_death;
    }

    {
        // What the user never read: closing over it tells the peer with a RST (RFC 2525 2.17).
        u32 unread = 0;
        while (skbuff* skb = skb_list_empty(&sk->sk_receive_queue) ? nullptr : skb_dequeue(&sk->sk_receive_queue)) {
            u32 len = TCP_SKB_CB(skb)->seq_end - TCP_SKB_CB(skb)->seq_start;
            if (TCP_SKB_CB(skb)->hdr_flags & TCPHDR_FIN)
                len--;
            unread += len;
            kfree_skb(skb);
        }
        sk_mem_reclaim(sk);

        if (sk->sk_state == TCP_ST_CLOSE)
            goto adjudge_to_death;

        net_namespace* net = sock_net(sk);
        if (tcp_sk(sk)->repair_on) {
            sk->sk_prot->disconnect(sk, 0);
        } else if (unread) {
            tcp_ext_count(net, TCPX_TCPAbortOnClose);
            tcp_set_state(sk, TCP_ST_CLOSE);
            tcp_send_abort_rst(sk, sk->sk_allocation);
        } else if (sock_flag(sk, SOCK_LINGER) && !sk->sk_lingertime) {
            sk->sk_prot->disconnect(sk, 0);
            tcp_ext_count(net, TCPX_TCPAbortOnData);
        } else if (tcp_close_next_state(sk)) {
            tcp_queue_fin(sk);
        }
        sk_stream_wait_close(sk, timeout);
    }

adjudge_to_death:
    state = sk->sk_state;
    sock_hold(sk);
    // One bottom-half section from the orphaning on: a softirq raised meanwhile runs at its end,
    // and what it brings for this socket (still owned) waits in the backlog for release_sock.
    local_bh_disable();
    orphan(sk);
    // Whatever arrived meanwhile is processed now, without giving up ownership.
    sk_flush_backlog(sk);
    spin_lock(&sk->sk_lock.slock);
    tcp_orphan_count++;

    if (state != TCP_ST_CLOSE && sk->sk_state == TCP_ST_CLOSE)
        goto out;

    if (sk->sk_state == TCP_ST_FIN_WAIT2) {
        tcp_sock* tp = tcp_sk(sk);
        if (tp->fin_wait2_timeout < 0) {
            tcp_set_state(sk, TCP_ST_CLOSE);
            tcp_send_abort_rst(sk, GFP_ATOMIC);
            tcp_ext_count(sock_net(sk), TCPX_TCPAbortOnLinger);
        } else {
            int lifetime = tcp_fin_wait2_lifetime(sk);
            if (lifetime > int(TCP_TIMEWAIT_LEN)) {
                inet_csk_reset_keepalive_timer(sk, static_cast<unsigned long>(lifetime - int(TCP_TIMEWAIT_LEN)));
            } else {
                tcp_time_wait(sk, TCP_ST_FIN_WAIT2, lifetime);
                goto out;
            }
        }
    }
    if (sk->sk_state != TCP_ST_CLOSE) {
        sk_mem_reclaim(sk);
        if (tcp_orphan_memory_check(sk, 0)) {
            tcp_set_state(sk, TCP_ST_CLOSE);
            tcp_send_abort_rst(sk, GFP_ATOMIC);
            tcp_ext_count(sock_net(sk), TCPX_TCPAbortOnMemory);
        } else if (!check_net(sock_net(sk))) {
            // The namespace is going away: nobody is left to talk to.
            tcp_set_state(sk, TCP_ST_CLOSE);
        }
    }
    if (sk->sk_state == TCP_ST_CLOSE) {
        drop_fastopen_request(sk);
        inet_csk_destroy_sock(sk);
    }

out:
    spin_unlock(&sk->sk_lock.slock);
    local_bh_enable();
    release_sock(sk);
    sock_put(sk);
}
EXPORT_SYMBOL(tcp_close);

int tcp_fin_wait2_lifetime(const sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    int lifetime = tp->fin_wait2_timeout ? tp->fin_wait2_timeout : sock_net(sk)->ipv4.sysctl_tcp_fin_timeout;
    int rto = int(inet_csk(sk)->rto_jiffies);
    int floor = (rto << 2) - (rto >> 1);
    return lifetime > floor ? lifetime : floor;
}

void tcp_done(sock* sk)
{
    if (sk->sk_state == TCP_ST_SYN_SENT || sk->sk_state == TCP_ST_SYN_RECV)
        tcp_count(sock_net(sk), TCP_CNT_ATTEMPT_FAILS);
    tcp_set_state(sk, TCP_ST_CLOSE);
    // A dead socket is destroyed below, and its destruction stops the timers first
    // (tcp_v4_destroy_sock): only a live one has them stopped here.
    bool dead = sock_flag(sk, SOCK_DEAD);
    if (!dead)
        stop_all_timers(sk);
    drop_fastopen_request(sk);
    sk->sk_shutdown = SHUTDOWN_MASK;
    if (!dead)
        sk->sk_state_change(sk);
    else
        inet_csk_destroy_sock(sk);
}
EXPORT_SYMBOL(tcp_done);

int tcp_disconnect(sock* sk, int)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    int old = sk->sk_state;

    if (old != TCP_ST_CLOSE)
        tcp_set_state(sk, TCP_ST_CLOSE);

    constexpr unsigned reset_states = (1u << TCP_ST_ESTABLISHED) | (1u << TCP_ST_CLOSE_WAIT) |
                                      (1u << TCP_ST_FIN_WAIT1) | (1u << TCP_ST_FIN_WAIT2) |
                                      (1u << TCP_ST_SYN_RECV);
    if (old == TCP_ST_LISTEN) {
        inet_csk_listen_stop(sk);
    } else if (tp->repair_on) {
        sk->sk_err = ECONNABORTED;
    } else if (((1u << old) & reset_states) ||
               ((old == TCP_ST_CLOSING || old == TCP_ST_LAST_ACK) && tp->snd_next != tp->snd_write_end)) {
        tcp_send_abort_rst(sk, in_softirq() ? GFP_ATOMIC : sk->sk_allocation);
        sk->sk_err = ECONNRESET;
    } else if (old == TCP_ST_SYN_SENT) {
        sk->sk_err = ECONNRESET;
    }

    stop_all_timers(sk);
    skb_queue_purge(&sk->sk_receive_queue);
    if (skbuff* spare = sk->sk_rx_skb_cache) {
        sk->sk_rx_skb_cache = nullptr;
        kfree_skb(spare);
    }
    WRITE_ONCE(tp->rcv_read_seq, tp->rcv_next);
    tp->urg_state = 0;
    tcp_purge_send_queues(sk);
    tcp_fastopen_active_ofo_check(sk);
    ooo_purge(sk);

    sk->sk_dport = 0;
    if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK)) {
        inet_sk(sk)->saddr = 0;
        sk->sk_rcv_saddr = 0;
        if (sk->sk_family == AF_INET6_NR)
            memset(sk->sk_v6_rcv_saddr, 0, sizeof(sk->sk_v6_rcv_saddr));
    }
    sk->sk_shutdown = 0;
    sock_reset_flag(sk, SOCK_DONE);

    tp->rtt_smoothed = 0;
    tp->rtt_dev = 1000000;
    tp->rcv_rtt_last_echo = 0;
    tp->snd_write_end += tp->peer_window_max + 2;
    if (tp->snd_write_end == 0)
        tp->snd_write_end = 1;

    icsk->rto_backoff = 0;
    icsk->probes_out_count = 0;
    icsk->zero_probe_since = 0;
    icsk->rto_jiffies = TCP_TIMEOUT_INIT;
    tp->slow_start_thresh = TCP_INFINITE_SSTHRESH;
    tp->cong_window = TCP_INIT_CWND;
    tp->cong_window_acks = 0;
    tp->rcv_window_clamp = 0;
    tp->delivered_segs = 0;
    tp->delivered_ce_segs = 0;

    if (icsk->cong_ops && icsk->cong_ops->release)
        icsk->cong_ops->release(sk);
    memset(icsk->cong_priv, 0, sizeof(icsk->cong_priv));
    tcp_ca_state_store(sk, CA_OPEN);
    tp->sack_reneged = 0;
    tcp_retrans_state_reset(sk);
    tp->stat_retrans_total = 0;

    inet_csk_delack_init(icsk, TCP_MIN_MSS);
    memset(&tp->peer_opts, 0, sizeof(tp->peer_opts));
    sk_dst_reset(sk);
    dst_release(xchg(&sk->sk_rx_dst, nullptr));
    if (tp->saved_syn_hdrs) {
        kfree(tp->saved_syn_hdrs);
        tp->saved_syn_hdrs = nullptr;
    }

    tp->sack_compress_count = 0;
    tp->stat_segs_rcvd = 0;
    tp->stat_segs_sent = 0;
    tp->stat_bytes_acked = 0;
    tp->stat_bytes_rcvd = 0;
    tp->stat_bytes_sent = 0;
    tp->stat_bytes_retrans = 0;
    tp->stat_data_segs_rcvd = 0;
    tp->stat_data_segs_sent = 0;
    memset(&tp->dsack_out, 0, sizeof(tp->dsack_out));
    tp->stat_dsack_rcvd = 0;
    tp->reorder_events = 0;
    tp->segs_retrans_out = 0;
    tp->segs_sacked_out = 0;
    tp->tail_probe_seq = 0;
    tp->last_oow_ack_jiffies = 0;
    tp->rack_state.xmit_time_us = 0;
    tp->rack_state.xmit_time_advanced = 0;
    tp->rack_state.reo_window_persist = 0;
    tp->rack_state.dsack_since_adjust = 0;
    tp->rack_state.delivered_at_adjust = 0;
    tp->rack_state.reo_window_steps = 1;
    tp->syn_data_was_acked = 0;
    tp->stat_ooo_rcvd = 0;
    tp->app_limited_until = ~0u;

    tcp_free_fastopen_send(sk);
    inet_set_flag(sk, inet_flag::connect_deferred, false);
    WARN_ON(sk->sk_num && !icsk->bind_bucket);
    if (sk->sk_frag.frag_page) {
        put_page(sk->sk_frag.frag_page);
        sk->sk_frag.frag_page = nullptr;
        sk->sk_frag.offset = 0;
    }
    sk->sk_error_report(sk);
    return 0;
}
EXPORT_SYMBOL(tcp_disconnect);

int tcp_abort(sock* sk, int err)
{
    if (!sk_fullsock(sk)) {
        if (sk->sk_state == TCP_ST_NEW_SYN_RECV) {
            request_sock* req = inet_reqsk(sk);
            local_bh_disable();
            inet_csk_reqsk_queue_drop(req->common.rsk_listener, req);
            local_bh_enable();
            return 0;
        }
        return -EOPNOTSUPP;
    }

    lock_sock(sk);
    if (sk->sk_state == TCP_ST_LISTEN) {
        tcp_set_state(sk, TCP_ST_CLOSE);
        inet_csk_listen_stop(sk);
    }
    local_bh_disable();
    spin_lock(&sk->sk_lock.slock);
    if (!sock_flag(sk, SOCK_DEAD)) {
        sk->sk_err = err;
        sk->sk_error_report(sk);
        constexpr unsigned reset_states = (1u << TCP_ST_ESTABLISHED) | (1u << TCP_ST_CLOSE_WAIT) |
                                          (1u << TCP_ST_FIN_WAIT1) | (1u << TCP_ST_FIN_WAIT2) |
                                          (1u << TCP_ST_SYN_RECV);
        if ((1u << sk->sk_state) & reset_states)
            tcp_send_abort_rst(sk, GFP_ATOMIC);
        tcp_done(sk);
    }
    spin_unlock(&sk->sk_lock.slock);
    local_bh_enable();
    tcp_purge_send_queues(sk);
    release_sock(sk);
    return 0;
}
EXPORT_SYMBOL(tcp_abort);

// ---- start-up ----

void tcp_memory_defaults(unsigned long free_pages, unsigned long mem[3], int wmem[3], int rmem[3])
{
    unsigned long limit = free_pages / 16;
    if (limit < 128)
        limit = 128;
    mem[0] = limit / 4 * 3;
    mem[1] = limit;
    mem[2] = mem[0] * 2;

    unsigned long bytes = free_pages * 32;  // 1/128 of the pages' memory
    auto between = [](unsigned long v, unsigned long lo, unsigned long hi) {
        v = v < hi ? v : hi;
        return int(v > lo ? v : lo);
    };
    wmem[0] = 4096;
    wmem[1] = 16384;
    wmem[2] = between(bytes, 65536, 4u << 20);
    rmem[0] = 4096;
    rmem[1] = 131072;
    rmem[2] = between(bytes, 131072, 6u << 20);
}

__init_text void tcp_start()
{
    tcp_hashinfo_init();

    unsigned long pages = nr_free_buffer_pages();
    tcp_memory_defaults(pages, sysctl_tcp_mem, init_net.ipv4.sysctl_tcp_wmem, init_net.ipv4.sysctl_tcp_rmem);
    sysctl_tcp_max_orphans = int((tcp_hashinfo.ehash_mask + 1) / 2);

    if (register_pernet_subsys(&tcp_net_ops) < 0)
        panic("Failed to create the TCP control socket.\n");
    if (tcp_register_congestion_control(&tcp_reno) != 0)
        panic("Failed to register the Reno congestion control\n");
    tcp_smallq_init();
    tcp_metrics_init();
    if (tcpv4_offload_init() < 0)
        pr_crit("TCP: cannot add the TCP protocol offload\n");
}

}  // namespace varnu
