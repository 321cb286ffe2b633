// IPsec states as security paths reference them.
//
// PLACEHOLDER for the IPsec state tables (net/xfrm/xfrm_state_placeholder.cpp): the reference
// count and its pair of calls; nothing creates a state yet.
#pragma once

#include <varnu/atomic.h>
#include <varnu/types.h>

namespace varnu {

// ---- records shared by policies and associations ----

// An IPv4 (first word) or IPv6 address, network order.
union xfrm_address {
    u32 a4;
    u32 a6[4];
    u8 bytes[16];
};
static_assert(sizeof(xfrm_address) == 16);

// What traffic a policy or an association applies to. Ports and masks in network order.
struct xfrm_selector {
    xfrm_address daddr;
    xfrm_address saddr;
    u16 dport;
    u16 dport_mask;
    u16 sport;
    u16 sport_mask;
    u16 family;
    u8 prefixlen_d;
    u8 prefixlen_s;
    u8 proto;
    int ifindex;
    u32 user;
};

// Byte, packet and time limits (seconds); 0 means none.
struct xfrm_lifetime_limits {
    u64 soft_byte_limit;
    u64 hard_byte_limit;
    u64 soft_packet_limit;
    u64 hard_packet_limit;
    u64 soft_add_expires_seconds;
    u64 hard_add_expires_seconds;
    u64 soft_use_expires_seconds;
    u64 hard_use_expires_seconds;
};

// Use so far; times are wall-clock seconds.
struct xfrm_lifetime_current {
    u64 bytes;
    u64 packets;
    u64 add_time;
    u64 use_time;
};

// A packet mark matches when (mark & m) == v.
struct xfrm_mark {
    u32 v;
    u32 m;
};

// Which association: destination, SPI (network order), protocol.
struct xfrm_id {
    xfrm_address daddr;
    u32 spi;
    u8 proto;
};

struct xfrm_state {
    atomic_t refcnt;
};

inline void xfrm_state_hold(xfrm_state* x) { atomic_inc(&x->refcnt); }
void xfrm_state_put(xfrm_state* x);

}  // namespace varnu
