// TCP congestion-control algorithms (net/ipv4/tcp_cong.cpp): the operations record of one
// algorithm, the global registry in registration order, and the per-namespace default. Route
// metrics name an algorithm by its key.
#pragma once

#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

struct module;
struct net_namespace;
struct sock;
struct tcp_rate_sample;

constexpr unsigned TCP_CA_NAME_MAX = 16;
constexpr unsigned TCP_CA_BUF_MAX = 2048;  // the list settings' buffer

// `tcp_congestion_ops::flags`.
constexpr u32 TCP_CA_UNRESTRICTED = 0x1;  // selectable without CAP_NET_ADMIN
constexpr u32 TCP_CA_WANTS_ECN = 0x2;     // sockets send ECT(0); requests are answered with ECN

// Window events for `cwnd_event`.
enum tcp_ca_event : u8 {
    CAEV_TX_START = 0,
    CAEV_CWND_RESTART = 1,
    CAEV_COMPLETE_CWR = 2,
    CAEV_LOSS = 3,
    CAEV_ECN_NO_CE = 4,
    CAEV_ECN_IS_CE = 5,
};

// ACK-event flags for `in_ack_event`.
constexpr u32 ACKEV_SLOWPATH = 1;
constexpr u32 ACKEV_WIN_UPDATE = 2;
constexpr u32 ACKEV_ECE = 4;

// The packets-acknowledged sample.
struct tcp_ack_sample {
    u32 pkts_acked;
    s32 rtt_us;  // negative when none
    u32 in_flight;
};

struct tcp_congestion_ops {
    list_head list;
    u32 key;    // from the name at registration; 0 is never valid
    u32 flags;  // TCP_CA_*
    void (*init)(sock* sk);
    void (*release)(sock* sk);
    u32 (*ssthresh)(sock* sk);                           // mandatory
    void (*cong_avoid)(sock* sk, u32 ack, u32 acked);    // mandatory unless cong_control
    void (*set_state)(sock* sk, u8 new_state);
    void (*cwnd_event)(sock* sk, tcp_ca_event ev);
    void (*in_ack_event)(sock* sk, u32 flags);
    u32 (*undo_cwnd)(sock* sk);                          // mandatory
    void (*pkts_acked)(sock* sk, const tcp_ack_sample* sample);
    u32 (*min_tso_segs)(sock* sk);
    u32 (*sndbuf_expand)(sock* sk);
    void (*cong_control)(sock* sk, const tcp_rate_sample* rs);
    unsigned long (*get_info)(sock* sk, u32 ext, int* attr, void* info);
    char name[TCP_CA_NAME_MAX];
    module* owner;
};

extern tcp_congestion_ops tcp_reno;

// Registry.
[[nodiscard]] int tcp_register_congestion_control(tcp_congestion_ops* ca);
void tcp_unregister_congestion_control(tcp_congestion_ops* ca);
[[nodiscard]] tcp_congestion_ops* tcp_cong_lookup_key(u32 key);
[[nodiscard]] tcp_congestion_ops* tcp_cong_lookup_name(const char* name);
[[nodiscard]] tcp_congestion_ops* tcp_cong_lookup_or_load(net_namespace* net, const char* name);
// The key of the registered algorithm called `name` (0 when none is), with whether it needs
// ECN in *ecn_ca (left alone when none is).
u32 tcp_ca_get_key_by_name(net_namespace* n, const char* name, bool* ecn_ca);
// The name of the algorithm with `key` copied into `buffer` (16 bytes), or null.
char* tcp_ca_get_name_by_key(u32 key, char* buffer);

// Namespace default and the allowed set (the sysctls).
[[nodiscard]] int tcp_congestion_set_default(net_namespace* net, const char* name);
void tcp_cong_default_name(net_namespace* net, char* name);
void tcp_cong_list_available(char* buf, unsigned long maxlen);
void tcp_cong_list_allowed(char* buf, unsigned long maxlen);
[[nodiscard]] int tcp_cong_set_allowed(char* val);

// Per socket.
void tcp_cong_assign_default(sock* sk);
void tcp_cong_start(sock* sk);
void tcp_cong_release(sock* sk);
void tcp_cong_switch(sock* sk, const tcp_congestion_ops* ca);
[[nodiscard]] int tcp_cong_set_for_socket(sock* sk, const char* name, bool load, bool reinit, bool cap_net_admin);

// Reno and its building blocks.
[[nodiscard]] u32 tcp_slow_start(sock* sk, u32 acked);
void tcp_cong_avoid_ai(sock* sk, u32 w, u32 acked);
void tcp_reno_cong_avoid(sock* sk, u32 ack, u32 acked);
[[nodiscard]] u32 tcp_reno_ssthresh(sock* sk);
[[nodiscard]] u32 tcp_reno_undo_cwnd(sock* sk);

// CUBIC's start-up: 0 or the registration's error.
[[nodiscard]] int cubic_module_setup();

}  // namespace varnu
