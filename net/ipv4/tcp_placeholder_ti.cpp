// PLACEHOLDER: stand-ins for functions built elsewhere in TCP; deleted when they are merged.
#include "tcp_input_internal.h"

namespace varnu {

// Closing and state changes.
void tcp_set_state(sock* sk, int state) { sk->sk_state = u8(state); }
void tcp_done(sock*) {}
void tcp_purge_send_queues(sock*) {}

// Minisockets.
void tcp_time_wait(sock*, int, int) {}
// Hands back the socket it was given, so the result is not null for a valid argument. The bool
// behind the last pointer is left unwritten: a caller must set it before the call.
sock* tcp_check_req(sock* sk, skbuff*, request_sock*, bool, bool*) { return sk; }

// Metrics cache.
void tcpm_save_on_close(sock*) {}
void tcpm_apply_on_connect(sock*) {}

// Output: MSS, the write queue, control segments.
unsigned tcp_sync_mss(sock* sk, u32) { return tcp_sk(sk)->cur_mss; }
// Reads the segment size stored in the socket and recomputes nothing, exactly as tcp_sync_mss
// above does.
unsigned tcp_send_mss_now(sock* sk) { return tcp_sk(sk)->cur_mss; }
// Forty bytes are the IPv4 and TCP headers without options, 20 each: an MSS of 1460 gives an MTU
// of 1500.
int tcp_mss_to_mtu(sock*, int mss) { return mss + 40; }
void tcp_mtup_init(sock*) {}
u32 tcp_rcv_window_compute(sock*) { return 0; }
void tcp_push_pending(sock*, unsigned, int) {}
void tcp_idle_cwnd_restart(sock*, s32) {}
void tcp_clock_refresh(sock*) {}
void tcp_chrono_end(sock*, tcp_chrono) {}
int tcp_send_synack(sock*) { return 0; }
void tcp_ack_now(sock*) {}
void tcp_schedule_delack(sock*) {}
void tcp_force_mem_charge(sock*, int) {}
// Reports failure with the buffer untouched, so its acknowledged head is still in place
// afterwards.
int tcp_trim_acked_head(sock*, skbuff*, u32) { return -ENOMEM; }
void tcp_retrans_queue_xmit(sock*) {}

// Timers.
void tcp_xmit_timer_arm(sock*, int, unsigned long, unsigned long) {}
void tcp_xmit_timer_arm_paced(sock*, int, unsigned long, unsigned long, const skbuff*) {}
bool tcp_arm_tail_probe(sock*, bool) { return false; }
// The wait comes back unchanged, whatever user timeout the socket has.
u32 tcp_probe_user_timeout_clamp(const sock*, u32 when) { return when; }
void inet_csk_reset_keepalive_timer(sock*, unsigned long) {}

// Congestion control and loss recovery.
void tcp_cong_start(sock*) {}
// Writes through neither int pointer, so the caller's flags and retransmission choice keep their
// earlier values.
void tcp_loss_state_machine(sock*, u32, int, int*, int*) {}
void tcp_prr_window(sock*, int, int) {}
// Keeps the low six bits, so 0x44 would be stored as 4. No congestion module is told of the
// change.
void tcp_ca_state_store(sock* sk, u8 ca_state) { inet_csk(sk)->cong_state = ca_state & 0x3f; }
void tcp_start_cwr(sock*, bool) {}
void tcp_end_cwr(sock*) {}
void tcp_keep_open(sock*) {}
bool tcp_undo_loss_state(sock*, bool) { return false; }

// SACK scoreboard, RACK and delivery-rate sampling.
int tcp_sack_tag_queue(sock*, const skbuff*, u32, tcp_sacktag_state*) { return 0; }
void tcp_sack_reorder_check(sock*, u32, unsigned) {}
void tcp_reno_reorder_check(sock*, int) {}
void tcp_rack_note_delivery(sock*, u8, u32, u64) {}
void tcp_rack_window_adjust(sock*, const tcp_rate_sample*) {}
void tcp_rate_on_delivery(sock*, skbuff*, tcp_rate_sample*) {}
// The sample is not written, so its fields must be initialised before the call if they are read
// after it.
void tcp_rate_sample_build(sock*, u32, u32, bool, tcp_rate_sample*) {}

// Option parsing.
void tcp_parse_options(const net_namespace*, const skbuff*, tcp_peer_options*, int, tfo_cookie*) {}

// Fast Open.
void tcp_fastopen_active_pause(sock*) {}
void tcp_fastopen_req_release(sock*) {}
bool tcp_fastopen_synack_process(sock*, skbuff*, tfo_cookie*) { return true; }

}  // namespace varnu
