// The IPv6 side of the connection tables: the 4-tuple hash, the established and listening
// lookups and the uniqueness check of connect. The chains, their end markers and the
// insertion rules are the shared ones (net/ipv4/inet_hashtables.cpp); only the keys differ.
//
// Lookups run under RCU without locks; insertions disable bottom halves.
#include <net/inet6_hashtables.h>
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <varnu/bottom_half.h>
#include <varnu/err.h>
#include <varnu/jhash.h>
#include <varnu/once.h>
#include <varnu/random.h>
#include <varnu/smp.h>
#include <varnu/socket.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Secret A mixes the final hash, secret B the remote address.
u32 inet6_secret_a;
u32 inet6_secret_b;
// Lets inet6_conn_hash skip the DO_ONCE path after the first draw.
bool inet6_secrets_drawn;

// The secrets must stay fixed once drawn: they choose the chain of each connection, so a second
// draw would leave entries hashed earlier where no lookup searches.
void draw_inet6_secrets()
{
    get_random_bytes(&inet6_secret_a, sizeof(inet6_secret_a));
    get_random_bytes(&inet6_secret_b, sizeof(inet6_secret_b));
    inet6_secrets_drawn = true;
}

[[gnu::noinline]] void inet6_secrets_once() { DO_ONCE(draw_inet6_secrets); }

const in6_addr* v6(const u8* a) { return reinterpret_cast<const in6_addr*>(a); }

// Takes word `i` (0 to 3) of the address in its stored byte order, which is enough for hashing.
// The memcpy avoids any alignment demand on the bytes.
u32 word(const in6_addr* a, int i)
{
    u32 w;
    memcpy(&w, a->s6_addr + 4 * i, 4);
    return w;
}

// The identity of an established entry (the hash aside); the device rule lets an unbound
// entry through, its device 0 matching an absent secondary interface.
bool established6_match(const net_namespace* net, const sock* sk, const in6_addr* saddr, u16 sport,
                        const in6_addr* daddr, u16 hnum, int dif, int sdif)
{
    // The arguments are seen from the packet, the socket's fields from this host: the packet's
    // source is compared with the peer, its destination with the local address. `sport` stays in
    // network order, while `hnum` is in host order like sk_num.
    return sk->sk_dport == sport && sk->sk_num == hnum && sk->sk_family == AF_INET6 &&
           ipv6_addr_equal(v6(sk->sk_v6_daddr), saddr) && ipv6_addr_equal(v6(sk->sk_v6_rcv_saddr), daddr) &&
           (sk->sk_bound_dev_if == dif || sk->sk_bound_dev_if == sdif) && net_eq(sock_net(sk), net);
}

// The score of a listener bound to `daddr` (or, for the second bucket, the unspecified
// address), or -1 when it does not qualify.
int listener6_score(const sock* sk, const net_namespace* net, u16 hnum, const in6_addr* daddr, int dif, int sdif)
{
    if (!net_eq(sock_net(sk), net) || sk->sk_num != hnum || sk->sk_family != AF_INET6 ||
        !ipv6_addr_equal(v6(sk->sk_v6_rcv_saddr), daddr))
        return -1;
    int bound = sk->sk_bound_dev_if;
    if (bound && bound != dif && bound != sdif)
        return -1;
    // Scores run from 1 to 3: an unbound listener on this CPU gets 2, the same as a device-bound
    // one whose CPU differs.
    int score = bound ? 2 : 1;
    if (sk->sk_incoming_cpu == smp_processor_id())
        score++;
    return score;
}

sock* inet6_listen_bucket_walk(net_namespace* net, inet_hashinfo* h, skbuff* skb, int doff, const in6_addr* saddr,
                               u16 sport, const in6_addr* daddr, u16 hnum, int dif, int sdif, const in6_addr* match)
{
    // `match` selects both the bucket and the address a listener must hold; `daddr` remains the
    // packet's real destination, which the connection hash below needs even in the wildcard walk.
    inet_listen_bucket* ilb2 = &h->lhash2[ipv6_portaddr_hash(net, match->s6_addr, hnum) & h->lhash2_mask];
    return inet_listener_bucket_scan(
        ilb2, skb, doff, [&](const sock* sk) { return listener6_score(sk, net, hnum, match, dif, sdif); },
        [&] { return inet6_conn_hash(net, daddr, hnum, saddr, sport); });
}

// `lport` is a separate argument because the port being tried need not be in `sk` yet.
bool ipv6_tuple_same(const sock* sk2, const sock* sk, u16 lport, u32 hash)
{
    return sk2->sk_hash == hash && sk2->sk_dport == sk->sk_dport && sk2->sk_num == lport &&
           sk2->sk_family == AF_INET6 && ipv6_addr_equal(v6(sk2->sk_v6_daddr), v6(sk->sk_v6_daddr)) &&
           ipv6_addr_equal(v6(sk2->sk_v6_rcv_saddr), v6(sk->sk_v6_rcv_saddr));
}

int inet6_connect_unique(inet_timewait_row* death_row, sock* sk, u16 lport, inet_timewait_sock** twp)
{
    // Local side first, peer second, as in __inet6_lookup_established; with any other order the
    // entry would land in a chain that received packets don't search.
    u32 hash = inet6_conn_hash(sock_net(sk), v6(sk->sk_v6_rcv_saddr), lport, v6(sk->sk_v6_daddr), sk->sk_dport);
    return inet_connect_claim(death_row, sk, lport, hash, ipv6_tuple_same, twp);
}

}  // namespace

u32 inet6_conn_hash(const net_namespace* net, const in6_addr* laddr, u16 lport, const in6_addr* faddr, u16 fport)
{
    if (unlikely(!READ_ONCE(inet6_secrets_drawn)))
        inet6_secrets_once();
    // Folds the 128-bit remote address into three words. Addresses that collide here only share a
    // chain, since the matchers compare all 16 bytes.
    const u32 remote[3] = {word(faddr, 0) ^ word(faddr, 1), word(faddr, 2), word(faddr, 3)};
    u32 fhash = jhash2(remote, 3, inet6_secret_b);
    // The local port fills the upper half and the remote port, as stored, the lower: local port
    // 443 (0x01bb) gives 0x01bb0000 | fport.
    const u32 words[3] = {word(laddr, 3), fhash, u32(lport) << 16 | fport};
    // hash_mix varies the result by namespace, so equal tuples in two namespaces tend to fall in
    // different chains.
    return jhash2(words, 3, inet6_secret_a + net->hash_mix);
}

sock* __inet6_lookup_established(net_namespace* net, inet_hashinfo* h, const in6_addr* saddr, u16 sport,
                                 const in6_addr* daddr, u16 hnum, int dif, int sdif)
{
    u32 hash = inet6_conn_hash(net, daddr, hnum, saddr, sport);
    return inet_ehash_find(
        h, hash, [&](const sock* sk) { return established6_match(net, sk, saddr, sport, daddr, hnum, dif, sdif); });
}

sock* inet6_lookup_listener(net_namespace* net, inet_hashinfo* h, skbuff* skb, int doff, const in6_addr* saddr,
                            u16 sport, const in6_addr* daddr, u16 hnum, int dif, int sdif)
{
    if (!h->lhash2)
        return nullptr;
    sock* result = inet6_listen_bucket_walk(net, h, skb, doff, saddr, sport, daddr, hnum, dif, sdif, daddr);
    // Listeners on the exact address win over wildcard ones whatever their scores. An error
    // pointer from the first walk is not null, so it skips this walk and becomes null below.
    if (!result)
        result = inet6_listen_bucket_walk(net, h, skb, doff, saddr, sport, daddr, hnum, dif, sdif, &in6addr_any);
    if (IS_ERR(result))
        return nullptr;
    return result;
}

sock* inet6_lookup(net_namespace* net, inet_hashinfo* h, skbuff* skb, int doff, const in6_addr* saddr, u16 sport,
                   const in6_addr* daddr, u16 dport, int dif)
{
    u16 hnum = be16_to_cpu(dport);
    sock* sk = __inet6_lookup_established(net, h, saddr, sport, daddr, hnum, dif, 0);
    if (sk)
        return sk;
    rcu_read_lock();
    sk = inet6_lookup_listener(net, h, skb, doff, saddr, sport, daddr, hnum, dif, 0);
    // A listener found under RCU may already be on its way out with a count of zero; the reference
    // has to be taken before the read section ends, or the lookup reports nothing.
    if (sk && !refcount_inc_not_zero(&sk->sk_refcnt))
        sk = nullptr;
    rcu_read_unlock();
    return sk;
}

int inet6_hash(sock* sk) { return inet_hash(sk); }

int inet6_hash_connect(inet_timewait_row* death_row, sock* sk)
{
    u32 port_offset = 0;
    // Only a socket without a local port needs a starting offset for the port search; it is
    // derived from both addresses and the peer's port.
    if (!sk->sk_num)
        port_offset = secure_ipv6_port_ephemeral(sk->sk_v6_rcv_saddr, sk->sk_v6_daddr, sk->sk_dport);
    return inet_hash_connect_port(death_row, sk, port_offset, inet6_connect_unique);
}

}  // namespace varnu
