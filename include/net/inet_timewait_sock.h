// TIME-WAIT sockets (net/ipv4/inet_timewait_sock.cpp): the small record that replaces a closed
// connection for the TIME-WAIT (or orphaned FIN-WAIT-2) period. It begins with the common
// socket header so that it sits in the established table and among its bind bucket's owners;
// a fresh record has no references, one in the tables holds three (established chain, bind
// owners, timer).
#pragma once

#include <net/sock.h>
#include <net/tcp_states.h>
#include <varnu/timer.h>
#include <varnu/types.h>

namespace varnu {

struct inet_hashinfo;
struct inet_timewait_row;
struct kmem_cache;
struct tcp_bind_bucket;

// A protocol's TIME-WAIT operations; the object cache is created by proto_register under
// "tw_sock_%s" with the protocol's name.
struct timewait_sock_methods {
    kmem_cache* slab;
    char* slab_name;
    u32 obj_size;
    // Whether `sk`, connecting, may take over the 4-tuple of `tw`.
    int (*twsk_unique)(sock* sk, sock* tw, void* twp);
    void (*twsk_destructor)(sock* tw);
};

struct inet_timewait_sock {
    // Header: state TCP_ST_TIME_WAIT; tw_death_row holds the namespace's inet_timewait_row;
    // tw_rcv_next and tw_snd_next hold TCP's sequence values.
    sock_common common;
    u32 tw_mark;
    u8 tw_substate;  // TCP_ST_TIME_WAIT or TCP_ST_FIN_WAIT2
    u8 tw_rcv_wscale;
    u16 tw_sport;  // network order
    // Flag word, from the most significant bit.
    u32 kill_early : 1;
    u32 tw_transparent : 1;
    u32 tw_flowlabel : 20;
    u32 tw_flag_spare : 2;
    u32 tw_tos : 8;
    u32 tw_txhash;
    u32 tw_priority;
    wheel_timer tw_timer;
    tcp_bind_bucket* tw_tb;  // null after unbinding
};

// TCP's TIME-WAIT minisocket: the common TIME-WAIT record and what TCP keeps of the closed
// connection.
struct tcp_timewait_minisock {
    inet_timewait_sock tw_sk;
    u32 tw_rcv_window;
    u32 tw_tsval_offset;
    u32 tw_ts_recent_val;
    u32 tw_last_oow_ack_jiffies;
    s32 tw_ts_recent_secs;  // 0: timestamps not in use
    u32 tw_tx_delay_us;
};

// The size of TCP's TIME-WAIT objects (the cache's object size).
constexpr u32 TCP_TIMEWAIT_MINISOCK_SIZE = 184;
IMAGE_LAYOUT_ASSERT(sizeof(inet_timewait_sock) == 160);
IMAGE_LAYOUT_ASSERT(sizeof(tcp_timewait_minisock) == TCP_TIMEWAIT_MINISOCK_SIZE);

inline inet_timewait_sock* inet_twsk(sock* sk) { return reinterpret_cast<inet_timewait_sock*>(sk); }
inline const inet_timewait_sock* inet_twsk(const sock* sk) { return reinterpret_cast<const inet_timewait_sock*>(sk); }
inline tcp_timewait_minisock* tcp_twsk(sock* sk) { return reinterpret_cast<tcp_timewait_minisock*>(sk); }
inline sock* tw_to_sk(inet_timewait_sock* tw) { return reinterpret_cast<sock*>(tw); }

// A record for `sk` (closing) of the given substate, with no references yet; null when the
// namespace's limit of TIME-WAIT records is reached or memory is short.
[[nodiscard]] inet_timewait_sock* inet_twsk_alloc(const sock* sk, inet_timewait_row* dr, int state);
// Arms (or, with `rearm`, re-arms) the TIME-WAIT timer; a first arming counts the record in
// its row.
void __inet_twsk_schedule(inet_timewait_sock* tw, int timeo, bool rearm);
inline void inet_twsk_schedule(inet_timewait_sock* tw, int timeo) { __inet_twsk_schedule(tw, timeo, false); }
inline void inet_twsk_reschedule(inet_timewait_sock* tw, int timeo) { __inet_twsk_schedule(tw, timeo, true); }
// Puts the record in the place of `sk` in the established table and among its port's owners.
void inet_twsk_hashdance(inet_timewait_sock* tw, sock* sk, inet_hashinfo* hashinfo);
// Drops one reference; the last frees the record.
void inet_twsk_put(inet_timewait_sock* tw);
// Stops the timer and, when it was pending, unlinks the record; then drops the caller's reference.
void inet_twsk_deschedule_put(inet_timewait_sock* tw);
// Leaves the bind bucket (freed when it has no owner left); bottom halves are off.
void inet_twsk_unbind(inet_timewait_sock* tw, inet_hashinfo* hashinfo);
// Kills every TIME-WAIT record of `family` in dying namespaces.
void inet_twsk_purge(inet_hashinfo* hashinfo, int family);
// Frees the record (the destructor of its protocol runs first).
void inet_twsk_release(inet_timewait_sock* tw);

}  // namespace varnu
