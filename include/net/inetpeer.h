// IPv4 identification and the inet-peer store.
//
// Identification: a global table of per-bucket counters, each bucket with the jiffies of its
// last use, so that a flow's identifications increase but jump by a random amount after a
// pause (an outsider cannot count another flow's packets).
//
// Inet peers: one long-lived record per remote address and namespace, holding the ICMP and
// redirect rationing state and the fragment counter. Lock rule: lookups are lock-free under
// RCU and detect changes through the base's sequence count; insertion and collection run
// under the base's sequence lock with bottom halves disabled. The rationing fields of a peer
// are updated without a lock (a lost update only costs one token).
#pragma once

#include <varnu/atomic.h>
#include <varnu/rbtree.h>
#include <varnu/rcupdate.h>
#include <varnu/refcount.h>
#include <varnu/seqlock.h>
#include <varnu/types.h>

namespace varnu {

struct net_namespace;
struct pernet_ops;

// The address of a peer: IPv4 uses a4[0] for the address (network order) and a4[1] for the
// layer-3 domain index (0 here); IPv6 uses all four words.
struct inetpeer_addr {
    union {
        u32 a4[4];
        u32 a6[4];
    } addr;
    u16 family;
};

constexpr unsigned INETPEER_METRICS = 17;
// metrics[INETPEER_METRIC_LOCK]: all ones on a new peer.
constexpr unsigned INETPEER_METRIC_LOCK = 0;
constexpr u32 INETPEER_METRICS_NEW = ~0u;

struct inet_peer {
    rb_node node;
    inetpeer_addr daddr;
    u32 metrics[INETPEER_METRICS];
    u32 rate_tokens;     // ICMP rationing tokens (jiffies)
    u32 n_redirects;     // redirects sent since the last silence
    unsigned long rate_last;
    union {
        atomic_t rid;    // fragment reception counter
        rcu_head rcu;    // once the peer is on its way out
    };
    u32 dtime;           // jiffies of the last release by a user
    refcount_t refcnt;
};

struct inet_peer_base {
    varnu::rb_root rb_root;
    seqlock_t lock;
    int total;  // guarded by lock
};

// Pool limits. The threshold is lowered at start-up on small machines.
extern int inet_peer_threshold;
extern int inet_peer_minttl;
extern int inet_peer_maxttl;
constexpr int INET_PEER_DEFAULT_THRESHOLD = 65536 + 128;
constexpr int INET_PEER_MAXGC = 32;  // peers examined for collection per insertion

// Identification.
u32 ip_idents_reserve(u32 hash, int segs);
// Gives the datagram from `saddr` to `daddr` of `protocol` (addresses in network order) the
// first of `segs` identifications; the value is returned in host order for the caller to store
// in the header's identification field.
u16 ip_select_ident_for(net_namespace* n, u32 daddr, u32 saddr, u8 protocol, int segs);
// As above, writing the 16-bit identification field of the IPv4 header at `iph` (the header's
// bytes as on the wire: destination at 16, source at 12, protocol at 9, identification at 4).
void __ip_select_ident(net_namespace* n, void* iph, int segs);

// Peers.
void inet_peer_base_init(inet_peer_base* base);
// The peer of `daddr` with a reference, or null (not found and !create, or no memory).
inet_peer* inet_getpeer(inet_peer_base* base, const inetpeer_addr* daddr, int create);
inline inet_peer* inet_getpeer_v4(inet_peer_base* base, u32 v4daddr, int vif, int create)
{
    inetpeer_addr a{};
    a.addr.a4[0] = v4daddr;
    a.addr.a4[1] = u32(vif);
    a.family = 2;
    return inet_getpeer(base, &a, create);
}
void inet_putpeer(inet_peer* peer);
// Token bucket: true when a message may be sent now (always without a peer).
bool inet_peer_xrlim_allow(inet_peer* peer, int timeout);
void inetpeer_invalidate_tree(inet_peer_base* base);

// Start-up (an initcall of inetpeer.cpp runs the three): the peer cache and the threshold for
// this machine's memory, the identification tables (buckets sized for the memory), -ENOMEM
// when they cannot be had; and the per-namespace peer base (net->ipv4.peers).
[[nodiscard]] int inet_initpeers();
[[nodiscard]] int ip_idents_alloc();
[[nodiscard]] int inet_peers_start_up();
extern pernet_ops ipv4_inetpeer_ops;

}  // namespace varnu
