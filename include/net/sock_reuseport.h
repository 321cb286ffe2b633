// Reuseport groups: sockets bound with the reuse-port option to one address share incoming
// packets; the protocols create and join groups and ask them to pick a member.
#pragma once

#include <varnu/rcupdate.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct bpf_prog;
struct skbuff;
struct sock;

constexpr u16 REUSEPORT_INITIAL_CAPACITY = 128;
constexpr u32 REUSEPORT_MAX_CAPACITY = 65535;

struct reuseport_group {
    rcu_head rcu;
    u16 capacity;
    u16 count;
    u32 syn_overflow_time;
    u32 group_id;  // 0 until a socket array asks for one
    u32 bind_inany : 1;
    u32 has_conns : 1;
    bpf_prog* prog;
    sock* members[];
};

// 0 or -ENOMEM.
[[nodiscard]] int reuseport_alloc(sock* sk, bool bind_inany);
// 0, -EBUSY (already in another group with members) or -ENOMEM.
[[nodiscard]] int reuseport_add_sock(sock* sk, sock* sk2, bool bind_inany);
void reuseport_detach_sock(sock* sk);
// 0 or -EINVAL; the group takes `prog` over.
[[nodiscard]] int reuseport_attach_prog(sock* sk, bpf_prog* prog);
// 0, -ENOENT or -EINVAL.
[[nodiscard]] int reuseport_detach_prog(sock* sk);
// A member for a packet of flow hash `hash` (`skb` and `hdr_len` for a program), or null.
sock* reuseport_select_sock(sock* sk, u32 hash, skbuff* skb, int hdr_len);

// Serialises every change of a group, and the socket arrays' slots.
extern spinlock reuseport_group_lock;

// The id of the group of `sk` for a socket array, allocated on first use: the id, or
// -ENOMEM / -ENOENT (no group). The second form is called with the group lock held.
int reuseport_get_id(sock* sk);
int __reuseport_get_id(sock* sk);

// Called with the group lock held when `sk` leaves a group that has an id: empties the socket
// array slot that holds it, if any (kernel/bpf/reuseport_array.cpp).
void reuseport_array_detach_sock(sock* sk);

}  // namespace varnu
