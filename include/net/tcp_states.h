// TCP connection states and congestion states. The state numbers live in the state byte of
// every record that can sit in the lookup tables (full, request and TIME-WAIT sockets) and are
// the numbers user space sees (connection information, /proc/net/tcp, socket diagnostics).
#pragma once

#include <varnu/types.h>

namespace varnu {

enum : u8 {
    TCP_ST_ESTABLISHED = 1,
    TCP_ST_SYN_SENT = 2,
    TCP_ST_SYN_RECV = 3,
    TCP_ST_FIN_WAIT1 = 4,
    TCP_ST_FIN_WAIT2 = 5,
    TCP_ST_TIME_WAIT = 6,  // also the state of every inet_timewait_sock
    TCP_ST_CLOSE = 7,
    TCP_ST_CLOSE_WAIT = 8,
    TCP_ST_LAST_ACK = 9,
    TCP_ST_LISTEN = 10,
    TCP_ST_CLOSING = 11,
    TCP_ST_NEW_SYN_RECV = 12,  // a request_sock waiting in the established table
    TCP_ST_MAX_STATES = 13,
};

// A state mask has bit (1 << state) set for each member.
constexpr u32 tcp_state_bit(unsigned state) { return 1u << state; }
constexpr u32 TCPF_ESTABLISHED = tcp_state_bit(TCP_ST_ESTABLISHED);
constexpr u32 TCPF_SYN_SENT = tcp_state_bit(TCP_ST_SYN_SENT);
constexpr u32 TCPF_SYN_RECV = tcp_state_bit(TCP_ST_SYN_RECV);
constexpr u32 TCPF_FIN_WAIT1 = tcp_state_bit(TCP_ST_FIN_WAIT1);
constexpr u32 TCPF_FIN_WAIT2 = tcp_state_bit(TCP_ST_FIN_WAIT2);
constexpr u32 TCPF_TIME_WAIT = tcp_state_bit(TCP_ST_TIME_WAIT);
constexpr u32 TCPF_CLOSE = tcp_state_bit(TCP_ST_CLOSE);
constexpr u32 TCPF_CLOSE_WAIT = tcp_state_bit(TCP_ST_CLOSE_WAIT);
constexpr u32 TCPF_LAST_ACK = tcp_state_bit(TCP_ST_LAST_ACK);
constexpr u32 TCPF_LISTEN = tcp_state_bit(TCP_ST_LISTEN);
constexpr u32 TCPF_CLOSING = tcp_state_bit(TCP_ST_CLOSING);
constexpr u32 TCPF_NEW_SYN_RECV = tcp_state_bit(TCP_ST_NEW_SYN_RECV);

// Congestion states, in the 6-bit `cong_state` field of inet_connection_sock.
enum : u8 {
    CA_OPEN = 0,
    CA_DISORDER = 1,
    CA_CWR = 2,
    CA_RECOVERY = 3,
    CA_LOSS = 4,
};

}  // namespace varnu
