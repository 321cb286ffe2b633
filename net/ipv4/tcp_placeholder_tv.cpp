// PLACEHOLDER: stand-ins for functions built elsewhere in TCP; deleted when they are merged.
#include <net/udp.h>  // first: the IPv4 socket header before the protocol numbers

#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/ip_output.h>
#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <varnu/errno.h>
#include <varnu/init.h>

namespace varnu {

// Global state of TCP.
inet_hashinfo tcp_hashinfo;
// This and the counters below have static storage, so they are zero before any code runs and need
// no start-up step.
unsigned long tcp_memory_pressure;
atomic_long_t tcp_memory_allocated;
s64 tcp_orphan_count;
s64 tcp_sockets_allocated;
tcp_congestion_ops tcp_reno;

// Start-up.
__init_text void tcp_start() {}

// IPv4 output pieces TCP sends through.
int __ip_queue_xmit(sock*, skbuff* skb, ipv4_flow*, u8)
{
    // The buffer is consumed although the call fails. A caller must not free or read skb
    // afterwards, whatever the result.
    kfree_skb(skb);
    return -ENETUNREACH;
}
int ip_build_and_send_pkt(skbuff* skb, const sock*, u32, u32, const ipv4_options*)
{
    // Same ownership rule as __ip_queue_xmit: the buffer is gone once this returns, error or not.
    kfree_skb(skb);
    return -ENETUNREACH;
}

// Lookup tables and ports.
sock* __inet_lookup_established(net_namespace*, inet_hashinfo*, u32, u16, u32, u16, int, int) { return nullptr; }
sock* __inet_lookup_listener(net_namespace*, inet_hashinfo*, skbuff*, int, u32, u16, u32, u16, int, int)
{
    return nullptr;
}
void inet_hashinfo_init(inet_hashinfo*) {}
int inet_hash(sock*) { return 0; }
int __inet_hash(sock*, sock*) { return 0; }
void inet_unhash(sock*) {}
bool inet_ehash_nolisten(sock*, sock*) { return false; }
int inet_hash_connect(inet_timewait_row*, sock*) { return -EADDRNOTAVAIL; }
void inet_put_port(sock*) {}
int __inet_inherit_port(const sock*, sock*) { return -ENOENT; }

// Connection sockets.
int inet_csk_get_port(sock*, unsigned short) { return 1; }
// Writes the error without testing the pointer, so err must point at an int. The reason for the
// null result is found there and not in the return value.
sock* inet_csk_accept(sock*, int, int* err, bool)
{
    *err = -EINVAL;
    return nullptr;
}
sock* inet_csk_complete_hashdance(sock*, sock*, request_sock*, bool) { return nullptr; }
bool inet_csk_reqsk_queue_drop(sock*, request_sock*) { return false; }
void inet_csk_reqsk_queue_drop_and_put(sock*, request_sock*) {}
int inet_rtx_syn_ack(const sock*, request_sock*) { return -EAGAIN; }
sock* inet_csk_clone_lock(const sock*, const request_sock*, gfp_t) { return nullptr; }
void inet_csk_prepare_forced_close(sock*) {}
void inet_csk_clear_xmit_timers(sock*) {}
void inet_csk_reset_keepalive_timer(sock*, unsigned long) {}
dst* inet_csk_route_req(const sock*, ipv4_flow*, const request_sock*) { return nullptr; }
dst* inet_csk_route_child_sock(const sock*, sock*, const request_sock*) { return nullptr; }
dst* inet_csk_update_pmtu(sock*, u32) { return nullptr; }
// Leaves the address buffer as it was, so a caller that copies it out must have cleared it first.
void inet_csk_addr2sockaddr(sock*, sockaddr*) {}

// TIME-WAIT sockets.
inet_timewait_sock* inet_twsk_alloc(const sock*, inet_timewait_row*, int) { return nullptr; }
void __inet_twsk_schedule(inet_timewait_sock*, int, bool) {}
void inet_twsk_hashdance(inet_timewait_sock*, sock*, inet_hashinfo*) {}
void inet_twsk_put(inet_timewait_sock*) {}
void inet_twsk_deschedule_put(inet_timewait_sock*) {}
void inet_twsk_purge(inet_hashinfo*, int) {}

// Socket calls.
void tcp_init_sock(sock*) {}
int tcp_sendmsg(sock*, msg_header*, size_t) { return -EPIPE; }
int tcp_sendpage(sock*, page*, int, size_t, int) { return -EPIPE; }
int tcp_setsockopt(sock*, int, int, char __user*, unsigned) { return -ENOPROTOOPT; }
int tcp_getsockopt(sock*, int, int, char __user*, int __user*) { return -ENOPROTOOPT; }
int tcp_recvmsg(sock*, msg_header*, size_t, int, int, int*) { return -ENOTCONN; }
int tcp_ioctl(sock*, int, unsigned long) { return -ENOIOCTLCMD; }

// Closing and memory.
void tcp_set_state(sock* sk, int state) { sk->sk_state = u8(state); }
void tcp_shutdown(sock*, int) {}
void tcp_close(sock*, long) {}
void tcp_done(sock*) {}
int tcp_disconnect(sock*, int) { return 0; }
int tcp_abort(sock*, int) { return -EOPNOTSUPP; }
void tcp_purge_send_queues(sock*) {}
void tcp_enter_memory_pressure(sock*) {}
void tcp_leave_memory_pressure(sock*) {}
void tcp_free_fastopen_send(sock*) {}

// SYN cookies and Fast Open.
u32 __cookie_v4_init_sequence(const void*, const tcp_header*, u16*) { return 0; }
// Returns 0 and does not write the u16 behind the pointer, which keeps the caller's value.
u32 tcp_cookie_v4_isn(const skbuff*, u16*) { return 0; }
// Returns the socket passed in, neither null nor a new child, so a caller that compares the result
// with sk finds them equal.
sock* tcp_cookie_v4_accept(sock* sk, skbuff*) { return sk; }
// The int behind the pointer is not written on this false result, so it holds nothing to read.
bool tcp_fastopen_defer_connect(sock*, int*) { return false; }
void tcp_fastopen_active_ofo_check(sock*) {}
void tcp_fastopen_listener_keys_drop(sock*) {}
void tcp_fastopen_netns_keys_drop(net_namespace*) {}

// Output, timers and MSS.
int tcp_connect(sock*) { return -ENOBUFS; }
// A null result means that there is no buffer to send or free, so the caller has to test it first.
skbuff* tcp_make_synack(const sock*, dst*, request_sock*, tfo_cookie*, tcp_synack_type) { return nullptr; }
int tcp_rtx_synack(const sock*, request_sock*) { return -EAGAIN; }
void tcp_timers_init(sock*) {}
void tcp_xmit_timer_arm(sock*, int, unsigned long, unsigned long) {}
void tcp_xmit_timer_work(sock*) {}
void tcp_set_keepalive(sock*, int) {}
void tcp_syn_ack_timeout(const request_sock*) {}
// Answers with the default MSS whatever path MTU is passed, and does not store it in the socket.
unsigned tcp_sync_mss(sock*, u32) { return TCP_MSS_DEFAULT; }
// All three outputs are written without a null test, so each pointer must be valid. A scale of 0
// means that advertised windows are not shifted.
void tcp_select_initial_window(const sock*, int, u32, u32* rcv_wnd, u32* window_clamp, int, u8* rcv_wscale, u32)
{
    *rcv_wnd = 0;
    *window_clamp = 0;
    *rcv_wscale = 0;
}
void tcp_release_cb(sock*) {}
void tcp_ulp_release(sock*) {}
void tcpm_save_on_close(sock*) {}

// Input.
void tcp_rcv_established(sock*, skbuff* skb) { kfree_skb(skb); }
// Returns nonzero and does not free the buffer. Unlike tcp_rcv_established above, it leaves
// ownership with the caller.
int tcp_rcv_state_process(sock*, skbuff*) { return 1; }
// Does not write the u32 behind the last pointer, so the caller's value there survives the call.
bool tcp_oow_answer_limited(net_namespace*, const skbuff*, int, u32*) { return false; }
void tcp_rst_received(sock*) {}
void tcp_synack_rtt_sample(sock*, request_sock*) {}
void tcp_initialize_rcv_mss(sock*) {}
void tcp_simple_retransmit(sock*) {}
// Returns 0 without freeing or keeping the segment, which therefore still belongs to the caller.
int tcp_conn_request(request_sock_methods*, const tcp_request_af_ops*, sock*, skbuff*) { return 0; }
u16 tcp_get_syncookie_mss(request_sock_methods*, const tcp_request_af_ops*, sock*, const tcp_header*) { return 0; }
// Neither the options nor the cookie are written, so fields read after the call are those the
// caller put there.
void tcp_parse_options(const net_namespace*, const skbuff*, tcp_peer_options*, int, tfo_cookie*) {}

// Congestion control.
tcp_congestion_ops* tcp_cong_lookup_key(u32) { return nullptr; }
void tcp_cong_assign_default(sock*) {}
void tcp_cong_release(sock*) {}
// Drops the state it is given: cong_state reads the same before and after the call.
void tcp_ca_state_store(sock*, u8) {}

}  // namespace varnu
