// The socket lookup tables of a connection protocol (net/ipv4/inet_hashtables.cpp): the
// established table (full, request and TIME-WAIT sockets, nulls-terminated chains read under
// RCU), the 32 listening buckets by port, the listening table by address and port, and the bind
// table of port owners. Every lock of these tables takes no storage: a change runs with bottom
// halves disabled, lookups run under RCU without locks.
#pragma once

#include <net/inet_connection_sock.h>
#include <net/sock.h>
#include <net/sock_reuseport.h>
#include <net/tcp_states.h>
#include <varnu/list.h>
#include <varnu/list_nulls.h>
#include <varnu/rcupdate.h>
#include <varnu/refcount.h>
#include <varnu/types.h>

namespace varnu {

struct inet_timewait_row;
struct inet_timewait_sock;
struct kmem_cache;
struct net_namespace;
struct skbuff;

constexpr unsigned INET_LHTABLE_SIZE = 32;
// Listening bucket i ends in the marker of value LISTENING_NULLS_BASE + i.
constexpr u32 LISTENING_NULLS_BASE = 1u << 29;

// `port_reuse_state` values.
constexpr s8 PORT_REUSE_ANY = 1;
constexpr s8 PORT_REUSE_STRICT = 2;

// One listening bucket: in the 32 by-port buckets the chain is nulls-terminated and links the
// sockets' main hash link; in the address-and-port table it is an ordinary list of their
// `listen_addr_link`.
struct inet_listen_bucket {
    u32 count;
    union {
        hlist_nulls_head nulls_head;
        hlist_head head;
    };
};

struct inet_hashinfo {
    hlist_nulls_head* ehash;
    void* ehash_locks;  // never allocated: one lock without storage guards the whole table
    u32 ehash_mask;
    u32 ehash_locks_mask;  // 0
    kmem_cache* bind_bucket_cachep;
    hlist_head* bhash;
    u32 bhash_size;  // a power of two
    u32 lhash2_mask;
    inet_listen_bucket* lhash2;  // null when the protocol has none
    inet_listen_bucket listening_hash[INET_LHTABLE_SIZE];
};

// The owner record of one local port (52 bytes, cache "tcp_bind_bucket").
struct tcp_bind_bucket {
    net_namespace* ib_net;
    s32 l3mdev;  // always 0 here; part of the match all the same
    u16 port;    // host order
    s8 addr_reuse_state;  // -1 made by connect's search; 0 some owner forbids reuse; 1 all allow
    s8 port_reuse_state;  // -1 made by connect's search; 0 unusable; PORT_REUSE_ANY / _STRICT
    u32 reuse_uid;
    u8 reuse_v6_addr[16];
    u32 reuse_v4_addr;
    u16 reuse_family;
    bool reuse_v6only;
    hlist_link node;     // bind-table chain
    hlist_head owners;   // bind links of the owners, newest first (TIME-WAIT records too)
};
IMAGE_LAYOUT_ASSERT(sizeof(tcp_bind_bucket) == 52);

extern inet_hashinfo tcp_hashinfo;

// Hash values.
// The established-table hash of a 4-tuple (addresses and the peer port in network order, the
// local port in host order).
[[nodiscard]] u32 inet_established_hash(const net_namespace* net, u32 laddr, u16 lport, u32 faddr, u16 fport);
// The hash stored in a socket's header: IPv4, or IPv6 for a peer that is not IPv4-mapped.
[[nodiscard]] u32 inet_sk_established_hash(const sock* sk);
// The listening address-and-port hash (before the mask).
[[nodiscard]] u32 ipv4_portaddr_hash(const net_namespace* net, u32 addr, u16 port);
[[nodiscard]] u32 ipv6_portaddr_hash(const net_namespace* net, const u8 addr[16], u16 port);
[[nodiscard]] u32 inet_lhashfn(const net_namespace* net, u16 port);  // the 32 buckets
[[nodiscard]] u32 inet_bhashfn(const net_namespace* net, u16 port, u32 bhash_size);
// The address-and-port bucket of a listening socket.
[[nodiscard]] inet_listen_bucket* inet_listener_bucket_of(inet_hashinfo* h, const sock* sk);
[[nodiscard]] inline hlist_nulls_head* inet_ehash_bucket(inet_hashinfo* h, u32 hash)
{
    return &h->ehash[hash & h->ehash_mask];
}

// Set-up.
void inet_hashinfo_init(inet_hashinfo* h);
// A 32-bucket address-and-port table for a protocol in a module: 0 or -ENOMEM.
[[nodiscard]] int inet_hashinfo2_init_mod(inet_hashinfo* h);
// The address-and-port table of a built-in protocol, from the large-system-hash allocator.
void inet_hashinfo2_init(inet_hashinfo* h, const char* name, unsigned long numentries, int scale,
                         unsigned long low_limit, unsigned long high_limit);
[[nodiscard]] int inet_ehash_locks_alloc(inet_hashinfo* h);
// Start-up of TCP's tables: the bind-bucket cache and the three tables, sized from memory and
// "thash_entries="; logs the table sizes.
void tcp_hashinfo_init();
// The boot option "thash_entries=": the established and listening table sizes.
int thash_entries_option(char* text);

// Lookups.
// A full, request or TIME-WAIT socket with a reference taken, or null.
[[nodiscard]] sock* __inet_lookup_established(net_namespace* net, inet_hashinfo* h, u32 saddr, u16 sport,
                                              u32 daddr, u16 hnum, int dif, int sdif);
// The best listener, without a reference (valid in the caller's RCU read section), or null.
[[nodiscard]] sock* __inet_lookup_listener(net_namespace* net, inet_hashinfo* h, skbuff* skb, int doff,
                                           u32 saddr, u16 sport, u32 daddr, u16 hnum, int dif, int sdif);
// Established first, then listening; `refcounted` says whether a reference was taken.
[[nodiscard]] sock* __inet_lookup(net_namespace* net, inet_hashinfo* h, skbuff* skb, int doff, u32 saddr,
                                  u16 sport, u32 daddr, u16 dport, int dif, int sdif, bool* refcounted);
// Whether a table entry matches a 4-tuple (the port pair compared as one word would be).
[[nodiscard]] bool inet_match(const net_namespace* net, const sock* sk, u32 saddr, u32 daddr, u16 sport,
                              u16 hnum, int dif, int sdif);

// The family-neutral walks the lookups of both families make.
// Entries of the established and by-port listening chains are linked through the header's
// main hash link, at the same place in every kind of record.
inline sock* inet_sk_of_node(hlist_link* n)
{
    return reinterpret_cast<sock*>(reinterpret_cast<char*>(n) - offsetof(sock, sk_node));
}
// Every socket of the tables, whatever its kind: the last reference frees it by kind.
void sock_gen_put(sock* sk);
// The established entry of `hash` that `match` accepts, referenced, or null. An entry freed and
// reused while it was looked at fails the second match; a chain whose end marker names another
// slot was left by an entry that moved, and is walked again.
template <typename Match>
[[nodiscard]] sock* inet_ehash_find(inet_hashinfo* h, u32 hash, Match match)
{
    u32 slot = hash & h->ehash_mask;
    hlist_nulls_head* head = &h->ehash[slot];
    rcu_read_lock();
begin:
    hlist_link* n = smp_load_acquire(&head->first);
    for (; !is_a_nulls(n); n = smp_load_acquire(&n->next)) {
        sock* sk = inet_sk_of_node(n);
        if (sk->sk_hash != hash || !match(sk))
            continue;
        // A zero count: the entry is on its way out.
        if (!refcount_inc_not_zero(&sk->sk_refcnt)) {
            rcu_read_unlock();
            return nullptr;
        }
        if (!match(sk)) {
            sock_gen_put(sk);
            goto begin;
        }
        rcu_read_unlock();
        return sk;
    }
    if (get_nulls_value(n) != slot)
        goto begin;
    rcu_read_unlock();
    return nullptr;
}
// The best listener of an address-and-port bucket by `score` (-1: does not qualify); a
// strictly better one wins, so the first of equal scores stays. A port-reuse listener hands
// the choice to its group with the 4-tuple hash `reuse_hash()` computes.
template <typename Score, typename ReuseHash>
[[nodiscard]] sock* inet_listener_bucket_scan(inet_listen_bucket* ilb2, skbuff* skb, int doff, Score score, ReuseHash reuse_hash)
{
    int best = 0;
    sock* result = nullptr;
    for (inet_connection_sock* icsk : hlist_entries_rcu(&ilb2->head, &inet_connection_sock::listen_addr_link)) {
        sock* sk = reinterpret_cast<sock*>(icsk);
        int s = score(sk);
        if (s <= best)
            continue;
        best = s;
        if (sk->sk_reuseport) {
            if (sock* chosen = reuseport_select_sock(sk, reuse_hash(), skb, doff))
                return chosen;
        }
        result = sk;
    }
    return result;
}

// Insertion and removal.
[[nodiscard]] int inet_hash(sock* sk);
[[nodiscard]] int __inet_hash(sock* sk, sock* osk);
[[nodiscard]] bool inet_ehash_nolisten(sock* sk, sock* osk);
[[nodiscard]] bool inet_ehash_add(sock* sk, sock* osk);
void inet_unhash(sock* sk);
// Chooses the local port of a connect (when none is bound) and hashes the socket.
[[nodiscard]] int inet_hash_connect(inet_timewait_row* death_row, sock* sk);
// The connect-port search of both families: `check` is the family's uniqueness check of a
// candidate port (0: the socket was inserted on it), `port_offset` the search's start.
using inet_unique_check = int (*)(inet_timewait_row* death_row, sock* sk, u16 lport, inet_timewait_sock** twp);
[[nodiscard]] int inet_hash_connect_port(inet_timewait_row* death_row, sock* sk, u32 port_offset, inet_unique_check check);
// The common part of the uniqueness checks: whether an entry of the chain of `hash` has the
// socket's 4-tuple on `lport` (`same`, the family's test); a TIME-WAIT entry its protocol lets
// go is replaced. Inserts the socket and returns 0, or -EADDRNOTAVAIL.
using inet_tuple_match = bool (*)(const sock* entry, const sock* sk, u16 lport, u32 hash);
[[nodiscard]] int inet_connect_claim(inet_timewait_row* death_row, sock* sk, u16 lport, u32 hash,
                                     inet_tuple_match same, inet_timewait_sock** twp);

// Bind buckets.
[[nodiscard]] tcp_bind_bucket* inet_bind_bucket_new(kmem_cache* cachep, net_namespace* net, hlist_head* head,
                                                    u16 snum, int l3mdev);
void inet_bind_bucket_release(kmem_cache* cachep, tcp_bind_bucket* tb);
void inet_bind_bucket_attach(sock* sk, tcp_bind_bucket* tb, u16 snum);
void inet_put_port(sock* sk);
// The child takes the listener's port: 0, -ENOENT or -ENOMEM.
[[nodiscard]] int __inet_inherit_port(const sock* sk, sock* child);


}  // namespace varnu
