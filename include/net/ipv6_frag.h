// IPv6 fragment reassembly (net/ipv6/reassembly.cpp): the handler of next header 44 over the
// shared fragment-queue engine (net/inet_frag.h). A reassembled datagram goes back to the
// local delivery loop, which continues with the header that followed the fragment header.
#pragma once

#include <net/inet_frag.h>
#include <varnu/types.h>

namespace varnu {

struct net_namespace;
struct wheel_timer;

// The lookup key: eleven 32-bit words, hashed and compared as a whole. `iif` is 0 unless
// the destination is multicast or link-local, so that a global datagram's fragments meet in
// one queue whatever interface each came in on.
struct frag_v6_key {
    u8 saddr[16];
    u8 daddr[16];
    u32 user;
    u32 id;  // network order
    s32 iif;
};
static_assert(sizeof(frag_v6_key) == 44);

// The users of reassembly: local delivery.
constexpr u32 IP6_DEFRAG_LOCAL_DELIVER = 0;

struct ip6_reasm_queue {
    inet_frag_queue q;
    s32 iif;
    u16 nhoffset;  // where the next-header byte before the fragment header lies (first fragment)
    u8 ecn;        // one bit per ECN value seen
};

// The inet6_protos handler of 44: 1 when the datagram is complete (or the fragment was an
// atomic one), negative when the packet was queued or dropped.
int ipv6_fragment_rcv(skbuff* skb);
void ip6_reasm_expire(wheel_timer* t);

// Start-up and shutdown: the family record, the protocol record, the settings and the
// per-namespace directories.
[[nodiscard]] int ipv6_frag_register();
void ipv6_frag_unregister();

extern inet_frags ip6_frags;

// For the statistics files: the namespace's queues and the bytes they hold.
[[nodiscard]] unsigned ipv6_frag_queue_count(net_namespace* n);
[[nodiscard]] unsigned long ipv6_frag_mem_used(net_namespace* n);

}  // namespace varnu
