// PLACEHOLDER: stand-ins for functions built elsewhere in TCP; deleted when they are merged.
#include <net/tcp.h>

#include <varnu/errno.h>

namespace varnu {

// Connection sockets.
void inet_csk_init_xmit_timers(sock*, void (*)(wheel_timer*), void (*)(wheel_timer*), void (*)(wheel_timer*)) {}
void inet_csk_delete_keepalive_timer(sock*) {}
void inet_csk_reset_keepalive_timer(sock*, unsigned long) {}
int inet_rtx_syn_ack(const sock*, request_sock*) { return -EOPNOTSUPP; }

// Control segments.
void tcp_ack_now(sock*) {}
void tcp_send_abort_rst(sock*, gfp_t) {}
int tcp_probe_or_push(sock*, int) { return 0; }

// The write queue and one segment.
void tcp_clock_refresh(sock*) {}
bool tcp_xmit_queue(sock*, unsigned, int, int, gfp_t) { return false; }
int tcp_xmit_seg(sock*, skbuff*, int, gfp_t, u32) { return -EOPNOTSUPP; }
unsigned tcp_send_mss_now(sock*) { return 0; }
void tcp_mtu_blackhole_step(sock*) {}

// Closing and orphans.
void tcp_done(sock*) {}
bool tcp_orphan_memory_check(sock*, int) { return false; }
void tcp_purge_send_queues(sock*) {}
void tcp_time_wait(sock*, int, int) {}

// Splitting and trimming queued segments.
int tcp_seg_count_init(skbuff*, unsigned) { return 0; }
void tcp_seg_count_adjust(sock*, skbuff*, int) {}
int tcp_split_seg(sock*, tcp_queue, skbuff*, u32, unsigned, gfp_t) { return -ENOMEM; }
int tcp_trim_acked_head(sock*, skbuff*, u32) { return -ENOMEM; }
void tcp_merge_tx_tstamp(skbuff*, const skbuff*) {}

// Loss recovery, ACK processing, SACK, RACK and Fast Open.
void tcp_timeout_loss(sock*) {}
void tcp_retransmit_timer_rearm(sock*) {}
bool tcp_skb_shift_checked(skbuff*, skbuff*, int, int) { return false; }
void tcp_rack_timer_fired(sock*) {}
void tcp_rate_on_send(sock*, skbuff*) {}
bool tcp_fastopen_active_blackhole_check(sock*, bool) { return false; }

}  // namespace varnu
