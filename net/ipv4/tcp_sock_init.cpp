// The initial state of a TCP socket, and the move of a received segment's network-layer block
// into the second half of its control area when TCP takes the segment.
#include <net/inet_connection_sock.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/tcp.h>
#include <varnu/jiffies.h>
#include <varnu/netdevice.h>
#include <varnu/string.h>

namespace varnu {

void tcp_init_sock(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sock* tp = tcp_sk(sk);
    net_namespace* net = sock_net(sk);

    tp->ooo_tree = RB_ROOT;
    sk->tcp_rtx_queue = RB_ROOT;
    tcp_timers_init(sk);
    list_init(&tp->small_queue_link);
    list_init(&tp->sent_time_order);

    icsk->rto_jiffies = TCP_TIMEOUT_INIT;
    tp->rtt_dev = jiffies_to_usecs(TCP_TIMEOUT_INIT);
    minmax_reset(&tp->rtt_floor, u32(jiffies), ~0u);

    // Ten segments, and a bubble in the pipe until the first ACK gives a rate sample.
    tp->cong_window = TCP_INIT_CWND;
    tp->app_limited_until = ~0u;
    tp->slow_start_thresh = TCP_INFINITE_SSTHRESH;
    tp->cong_window_clamp = ~0u;
    tp->cur_mss = TCP_MSS_DEFAULT;
    tp->reorder_degree = u32(net->ipv4.sysctl_tcp_reordering);
    tcp_cong_assign_default(sk);

    tp->tsval_offset = 0;
    tp->rack_state.reo_window_steps = 1;
    sk->sk_state = TCP_ST_CLOSE;
    sk->sk_write_space = sk_stream_write_space;
    sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
    icsk->sync_mss_cb = tcp_sync_mss;

    sk->sk_sndbuf = net->ipv4.sysctl_tcp_wmem[1];
    sk->sk_rcvbuf = net->ipv4.sysctl_tcp_rmem[1];
    if (sk->sk_prot->sockets_allocated)
        (*sk->sk_prot->sockets_allocated)++;
    sk->sk_route_forced_caps = DEV_FEAT_GSO;
}

static_assert(sizeof(ipv4_skb_cb) <= TCP_HEADER_CB_SIZE);

}  // namespace varnu
