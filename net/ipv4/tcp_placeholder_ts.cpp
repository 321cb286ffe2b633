// PLACEHOLDER: stand-ins for functions built elsewhere in TCP; deleted when they are merged.
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <varnu/errno.h>

namespace varnu {

// Lookup tables.
inet_hashinfo tcp_hashinfo;
void tcp_hashinfo_init() {}
void inet_put_port(sock*) {}

// Connection sockets.
void inet_csk_listen_stop(sock*) {}
void inet_csk_destroy_sock(sock*) {}
void inet_csk_clear_xmit_timers(sock*) {}
void inet_csk_reset_keepalive_timer(sock*, unsigned long) {}
bool inet_csk_reqsk_queue_drop(sock*, request_sock*) { return false; }

// IPv4 sockets and the stream connect.
pernet_ops tcp_net_ops = {};
int __inet_stream_connect(socket*, sockaddr*, int, int, int) { return -EOPNOTSUPP; }
void tcp_v4_csum_prepare(skbuff*, u32, u32) {}

// Minisockets.
void tcp_time_wait(sock*, int, int) {}

// Congestion control.
tcp_congestion_ops tcp_reno = {};
int tcp_register_congestion_control(tcp_congestion_ops*) { return 0; }
int tcp_cong_set_for_socket(sock*, const char*, bool, bool, bool) { return -ENOENT; }
void tcp_ca_state_store(sock* sk, u8 ca_state) { inet_csk(sk)->cong_state = ca_state & 0x3f; }
void tcp_retrans_state_reset(sock*) {}

// MSS and windows: the MSS already in the socket.
unsigned tcp_send_mss_now(sock* sk) { return tcp_sk(sk)->cur_mss; }
void tcp_mtup_init(sock*) {}
u32 tcp_rcv_window_compute(sock*) { return 0; }

// Write queue and control segments.
void tcp_push_pending(sock*, unsigned, int) {}
void tcp_push_single(sock*, unsigned) {}
void tcp_chrono_begin(sock*, tcp_chrono) {}
void tcp_chrono_end(sock*, tcp_chrono) {}
void tcp_idle_cwnd_restart(sock*, s32) {}
int tcp_connect(sock*) { return -EHOSTUNREACH; }
void tcp_ack_now(sock*) {}
void tcp_queue_fin(sock*) {}
void tcp_force_mem_charge(sock*, int) {}
void tcp_send_abort_rst(sock*, gfp_t) {}
void tcp_window_probe_now(sock*) {}

// Small queues.
void tcp_tx_buf_free(skbuff*) {}
void tcp_smallq_init() {}

// Receive path.
void tcp_data_ready_check(sock*) {}
int tcp_repair_rcvq_append(sock*, msg_header*, size_t) { return -EINVAL; }
void tcp_rcvbuf_autotune(sock*) {}
void tcp_rate_check_app_limited(sock*) {}

// Fast Open.
int tcp_fastopen_install_keys(net_namespace*, sock*, const u8*, const u8*) { return -ENOMEM; }
void tcp_fastopen_keys_init_once(net_namespace*) {}
int tcp_fastopen_read_keys(net_namespace*, sock*, u8*) { return 0; }
void tcp_fastopen_active_ofo_check(sock*) {}

}  // namespace varnu
