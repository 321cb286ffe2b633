// UDP and UDP-Lite over IPv6: the address-and-port hash of IPv6 addresses and the scored
// lookup, binding, the receive path with the IPv6 checksum rules and multicast fan-out,
// ICMPv6 errors, sending with IPv6 flows (IPv4 and IPv4-mapped peers go to the IPv4 code),
// reading, the protocol records and /proc/net/udp6 and udplite6. The tables, port search,
// receive queue, delivery to a socket and the UDP-level options are IPv4 UDP's.
#include <net/udp.h>  // first: the IPv4 socket header before the protocol numbers
#include <net/udp6.h>

#include <net/dst.h>
#include <net/icmpv6.h>
#include <net/inet_sock.h>
#include <net/ip6_output.h>
#include <net/ip6_route.h>
#include <net/ip_tunnels.h>
#include <net/if_inet6.h>
#include <net/ip_datagram.h>
#include <net/ipv6.h>
#include <net/ipv6_exthdrs.h>
#include <net/ipv6_net_state.h>
#include <net/ipv6_sock.h>
#include <net/net_namespace.h>
#include <net/scm.h>
#include <net/snmp.h>
#include <net/sock.h>
#include <net/sock_reuseport.h>
#include <net/tcp_states.h>
#include <net/xfrm_io.h>
#include <uapi/varnu/icmpv6.h>
#include <uapi/varnu/in.h>
#include <uapi/varnu/in6.h>
#include <varnu/bpf_cgroup.h>
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/iov_iter.h>
#include <varnu/irqflags.h>
#include <varnu/jhash.h>
#include <varnu/jump_label.h>
#include <varnu/net.h>
#include <varnu/netdevice.h>
#include <varnu/proc_fs.h>
#include <varnu/random.h>
#include <varnu/rcupdate.h>
#include <varnu/seq_file.h>
#include <varnu/seqlock.h>
#include <varnu/skbuff.h>
#include <varnu/socket.h>
#include <varnu/string.h>

#include <asm/tail_call.h>

#include "route_memo.h"

namespace varnu {

namespace {

// Gives datagram sockets their IPv6 side; UDP and UDP-Lite run through the same functions and
// differ in table, counters and checksum coverage. Binding files a socket under a hash of its
// local address and port, and the receive path and ICMPv6 errors find it by that hash, first under
// the exact address, then under the wildcard. A send builds and transmits one datagram at once or,
// when corked, gathers data under the socket lock, with cork_family, cork_length and cork_flow
// holding the state between calls. The init functions at the end register the records, and the
// exit functions undo that in reverse order.
constexpr unsigned MSG_PROBE_FLAG = 0x10;
constexpr unsigned MSG_CONFIRM_FLAG = 0x800;
constexpr u32 FLOWINFO_MASK = 0x0fffffff;

const in6_addr* v6(const u8* a) { return reinterpret_cast<const in6_addr*>(a); }
// Copies through memcpy, so the address needs no alignment; the word keeps its network byte order,
// which is enough for hashing and for passing on an IPv4 address.
u32 addr_word(const in6_addr* a, int i)
{
    u32 w;
    memcpy(&w, a->s6_addr + 4 * i, 4);
    return w;
}
// A packet without a device is accounted to the initial namespace, so callers need no null check.
net_namespace* skb_net(const skbuff* skb) { return skb->dev ? netdev_namespace(skb->dev) : &init_net; }
// The interface index recorded in the packet wins over that of its current device; 0 means that
// neither is known.
int skb_iif(const skbuff* skb) { return skb->hdr.iif ? skb->hdr.iif : (skb->dev ? skb->dev->ifindex : 0); }
bool is_lite(int protocol) { return protocol == IPPROTO_UDPLITE; }
u32* counters(net_namespace* n, bool lite) { return lite ? n->ipv6.udplite6_stats : n->ipv6.udp6_stats; }
bool connected(const sock* sk) { return sk->sk_state == TCP_ESTABLISHED; }

// The IPv6 pseudo-header of a datagram as a partial sum.
u32 pseudo6(const in6_addr* saddr, const in6_addr* daddr, u32 len, int protocol)
{
    // csum_ipv6_magic returns the folded and complemented checksum. Complementing it again gives
    // back the plain sum, to which the sum of the datagram can still be added.
    return u16(~csum_ipv6_magic(saddr, daddr, len, u8(protocol), 0));
}

// The reuse groups' flow hash: secrets of its own, drawn at first use.
u32 flow_hash6(const net_namespace* net, const in6_addr* laddr, u16 lport, const in6_addr* faddr, u16 fport)
{
    static u32 secret_a, secret_b;
    static bool drawn;
    if (!drawn) {
        get_random_bytes(&secret_a, sizeof(secret_a));
        get_random_bytes(&secret_b, sizeof(secret_b));
        drawn = true;
    }
    // The first two words of the remote address are folded into one by XOR, while the last two are
    // hashed separately. All 128 bits therefore have a part in the hash at the cost of three
    // words.
    u32 r[3] = {addr_word(faddr, 0) ^ addr_word(faddr, 1), addr_word(faddr, 2), addr_word(faddr, 3)};
    u32 remote = jhash2(r, 3, secret_b);
    // Only the last word of the local address goes in. Both ports share one word: the local one in
    // host order in the upper half, the remote one as it stands in the packet in the lower half.
    u32 words[3] = {addr_word(laddr, 3), remote, (u32(lport) << 16) | fport};
    return jhash2(words, 3, secret_a + udp_net_hash_mix(net));
}

// Returns -1 when the socket can't take the datagram, else one point for each restriction that
// matches. An unconnected socket with no bound device scores 0, or 1 if its sk_incoming_cpu is 0;
// one connected to this sender and bound to the device scores 3 or 4. The more specific socket
// thus wins the lookup.
int score6(const sock* sk, const net_namespace* net, const in6_addr* saddr, u16 sport, const in6_addr* daddr,
           unsigned short hnum, int dif, int sdif)
{
    if (sock_net(sk) != net || udp_port_hash(sk) != hnum || sk->sk_family != AF_INET6)
        return -1;
    // The local address must be equal, wildcard included: a socket bound to the wildcard matches
    // only when the caller passes the wildcard as daddr, as the second step of __udp6_lib_lookup
    // does.
    if (!ipv6_addr_equal(v6(sk->sk_v6_rcv_saddr), daddr))
        return -1;
    int score = 0;
    // A zero port or address means the socket has no fixed peer, which neither excludes it nor
    // earns a point. A set one that differs rules the socket out.
    if (sk->sk_dport) {
        if (sk->sk_dport != sport)
            return -1;
        score++;
    }
    if (!ipv6_addr_any(v6(sk->sk_v6_daddr))) {
        if (!ipv6_addr_equal(v6(sk->sk_v6_daddr), saddr))
            return -1;
        score++;
    }
    if (sk->sk_bound_dev_if) {
        if (sk->sk_bound_dev_if != dif && sk->sk_bound_dev_if != sdif)
            return -1;
        score++;
    }
    if (READ_ONCE(sk->sk_incoming_cpu) == 0)
        score++;
    return score;
}

// The best socket of a slot for the datagram, or the reuse group's pick. In line for the slot
// of the destination's own address, which nearly every datagram finds its socket in.
__always_inline sock* lookup_slot6_inline(const net_namespace* net, const in6_addr* saddr, u16 sport,
                                          const in6_addr* daddr, unsigned short hnum, int dif, int sdif,
                                          udp_slot* slot, skbuff* skb)
{
    sock* result = nullptr;
    // Starting at -1 makes the comparison below drop unfit sockets too, since they score -1. Among
    // equal scores the socket met first stays.
    int best = -1;
    for (sock* sk : hlist_entries_rcu(&slot->head, &sock::sk_bind_node)) {
        int score = score6(sk, net, saddr, sport, daddr, hnum, dif, sdif);
        if (score <= best)
            continue;
        best = score;
        result = sk;
        // Connected members of a reuse group are left out of the group's choice: they compete by
        // their score alone.
        if (sk->sk_reuseport && sk->sk_state != TCP_ESTABLISHED) {
            u32 hash = flow_hash6(net, daddr, hnum, saddr, sport);
            sock* picked = reuseport_select_sock(sk, hash, skb, UDP_HEADER_LEN);
            // A group that has connected members can't settle the search at once, because a
            // connected socket further down the slot may fit this sender better. The pick is then
            // kept as the result so far and the walk goes on.
            auto* group = rcu_dereference(static_cast<reuseport_group*>(sk->sk_reuseport_cb));
            if (picked && !(group && group->has_conns))
                return picked;
            if (picked)
                result = picked;
        }
    }
    return result;
}

// The shared out-of-line copy, used for the wildcard slot, so that the body is not expanded a
// second time in __udp6_lib_lookup.
__noinline sock* lookup_slot6(const net_namespace* net, const in6_addr* saddr, u16 sport, const in6_addr* daddr,
                              unsigned short hnum, int dif, int sdif, udp_slot* slot, skbuff* skb)
{
    return lookup_slot6_inline(net, saddr, sport, daddr, hnum, dif, sdif, slot, skb);
}

}  // namespace

// Plain increment of one counter in the namespace's UDP or UDP-Lite block; `counter` is used as an
// index without a range check.
void udp6_count(net_namespace* n, bool lite, unsigned counter) { counters(n, lite)[counter]++; }

namespace {

// The last full IPv6 address hashed and its hash under a namespace's mix: the lookups of a
// flow's datagrams hash the same local address each time. The hash is a function of the mix
// and the address alone, so the entry never goes stale; the sequence count keeps a reader
// from using an entry an interrupt's writer left half written (writers run with interrupts
// off on the one processor, so a reader never meets a write in progress).
struct {
    seqcount_t seq;
    // False until the first store, so that the untouched entry can't pass for a hit.
    bool valid;
    // The namespace's mix is part of the key: the one entry serves all namespaces, and the same
    // address hashes differently under another mix.
    u32 mix;
    u32 words[4];
    u32 hash;
} addr_hash_memo;

__noinline u32 full_address_hash_miss(const u32 w[4], u32 mix)
{
    u32 hash = jhash2(w, 4, mix);
    // The hash is computed before interrupts go off, which keeps that stretch down to the copying
    // of the entry. An interrupt's lookup can therefore never find the sequence count in the
    // middle of a write on this processor.
    irq_save_guard irq;
    write_seqcount_begin(&addr_hash_memo.seq);
    addr_hash_memo.mix = mix;
    memcpy(addr_hash_memo.words, w, sizeof(addr_hash_memo.words));
    addr_hash_memo.hash = hash;
    addr_hash_memo.valid = true;
    write_seqcount_end(&addr_hash_memo.seq);
    return hash;
}

__always_inline u32 full_address_hash(const u32 w[4], u32 mix)
{
    unsigned seq = read_seqcount_begin(&addr_hash_memo.seq);
    bool hit = addr_hash_memo.valid && addr_hash_memo.mix == mix && addr_hash_memo.words[0] == w[0] &&
               addr_hash_memo.words[1] == w[1] && addr_hash_memo.words[2] == w[2] && addr_hash_memo.words[3] == w[3];
    // The hash is read before the sequence check on purpose. If an interrupt replaced the entry
    // after the comparison, the retry test notices it and the hash is computed afresh instead of
    // returned.
    u32 hash = addr_hash_memo.hash;
    if (hit && !read_seqcount_retry(&addr_hash_memo.seq, seq))
        return hash;
    return full_address_hash_miss(w, mix);
}

// In line in the receive's lookup; udp6_secondary_hash for the others.
__always_inline u32 secondary_hash_inline(const net_namespace* net, const in6_addr* addr, unsigned port)
{
    u32 mix = udp_net_hash_mix(net);
    u32 hash;
    // The wildcard and IPv4-mapped addresses are hashed as a single 32-bit word, the wildcard as
    // zero and a mapped one as its IPv4 address. The socket tables are shared with IPv4 UDP, so
    // the form hashed here decides which slot such a socket lands in; changing it on one side only
    // would split lookups from binds.
    if (ipv6_addr_any(addr)) {
        u32 zero = 0;
        hash = jhash2(&zero, 1, mix);
    } else if (ipv6_addr_v4mapped(addr)) {
        u32 w = addr_word(addr, 3);
        hash = jhash2(&w, 1, mix);
    } else {
        u32 w[4] = {addr_word(addr, 0), addr_word(addr, 1), addr_word(addr, 2), addr_word(addr, 3)};
        hash = full_address_hash(w, mix);
    }
    // The port is XORed in last, so a hash made with port 0 turns into the one for port p by
    // XORing p later. udp6_bind_port relies on this.
    return hash ^ port;
}

}  // namespace

u32 udp6_secondary_hash(const net_namespace* net, const in6_addr* addr, unsigned port)
{
    return secondary_hash_inline(net, addr, port);
}
EXPORT_SYMBOL(udp6_secondary_hash);

// Returns a socket without taking a reference, so the caller must be inside an RCU read section,
// or take a reference before leaving one as udp6_lib_lookup does. `sport` and `dport` are in
// network order; only the destination port is converted, because sockets keep their peer's port in
// network order.
sock* __udp6_lib_lookup(net_namespace* net, const in6_addr* saddr, u16 sport, const in6_addr* daddr, u16 dport,
                        int dif, int sdif, udp_socket_table* table, skbuff* skb)
{
    unsigned short hnum = be16_to_cpu(dport);
    udp_slot* slot = udp_addr_slot(table, secondary_hash_inline(net, daddr, hnum));
    sock* result = lookup_slot6_inline(net, saddr, sport, daddr, hnum, dif, sdif, slot, skb);
    // An error pointer from the reuse group's selection means a match without a usable socket. It
    // ends the search as "none" and does not fall through to the wildcard slot.
    if (result)
        return IS_ERR(result) ? nullptr : result;
    // Sockets bound to no address are hashed under the wildcard, so they need a slot and a walk of
    // their own. They are reached only when no socket holds the exact address.
    slot = udp_addr_slot(table, udp6_secondary_hash(net, &in6addr_any, hnum));
    result = lookup_slot6(net, saddr, sport, &in6addr_any, hnum, dif, sdif, slot, skb);
    return IS_ERR(result) ? nullptr : result;
}
EXPORT_SYMBOL(__udp6_lib_lookup);

// Takes addresses, namespace and interface from the packet and searches the UDP table only. No
// packet is handed to the lookup, and the socket comes back without a reference.
sock* udp6_lib_lookup_skb(skbuff* skb, u16 sport, u16 dport)
{
    const ipv6_hdr* h = ipv6_hdr_of(skb);
    return __udp6_lib_lookup(skb_net(skb), &h->saddr, sport, &h->daddr, dport, skb_iif(skb), 0, &udp_table, nullptr);
}

sock* udp6_lib_lookup(net_namespace* net, const in6_addr* saddr, u16 sport, const in6_addr* daddr, u16 dport,
                      int dif)
{
    rcu_read_lock();
    sock* sk = __udp6_lib_lookup(net, saddr, sport, daddr, dport, dif, 0, &udp_table, nullptr);
    // The socket may be on its way to being freed while RCU still lets it be seen. A count that
    // has already reached zero must not be raised again, so such a socket counts as not found.
    // Otherwise the caller owns a reference and has to drop it.
    if (sk && !refcount_inc_not_zero(&sk->sk_refcnt))
        sk = nullptr;
    rcu_read_unlock();
    return sk;
}
EXPORT_SYMBOL(udp6_lib_lookup);

// The address hash is stored for port 0, because the port may still have to be chosen. The
// wildcard hash for the requested port goes along to the shared port search.
int udp6_bind_port(sock* sk, unsigned short port)
{
    net_namespace* net = sock_net(sk);
    unsigned wildcard = udp6_secondary_hash(net, &in6addr_any, port);
    udp_set_addr_hash(sk, u16(udp6_secondary_hash(net, v6(sk->sk_v6_rcv_saddr), 0)));
    return udp_lib_get_port(sk, port, wildcard);
}

// Called when the local address has changed: the socket must move to the slot of its new address,
// or lookups for that address would miss it. The port is already known here, so it goes into the
// hash.
void udp6_rehash_addr(sock* sk)
{
    udp_lib_rehash(sk, u16(udp6_secondary_hash(sock_net(sk), v6(sk->sk_v6_rcv_saddr), sk->sk_num)));
}

// ---- receive ----

namespace {

// Any sum still to be checked: the pseudo header's sum is needed.
__noinline int csum_init6_pseudo(skbuff* skb, udp_header* uh, int proto)
{
    // The pseudo-header takes its length from skb->len, so a UDP datagram must have been trimmed
    // to its own length before this runs.
    const ipv6_hdr* h = ipv6_hdr_of(skb);
    return udp_checksum_init_pseudo(skb, uh, proto, pseudo6(&h->saddr, &h->daddr, skb->len, proto));
}

// udp6_csum_init's body, in line in the receive.
__always_inline int csum_init6_inline(skbuff* skb, udp_header* uh, int proto)
{
    // A UDP-Lite datagram must carry a checksum; a zero field is refused here. For UDP a zero
    // field passes, and the input decides once it knows the socket.
    if (is_lite(proto) && !uh->check)
        return 1;
    // A verified packet, or one that still carries its sender's partial checksum (loopback),
    // never reads the pseudo-header sum: it is summed only for the others.
    bool verified = skb->hdr.ip_summed == CSUM_UNNECESSARY ||
                    (skb->hdr.ip_summed == CSUM_PARTIAL && skb->head + skb->hdr.csum_from >= skb_transport_header(skb));
    if (verified && !is_lite(proto)) {
        // udp_checksum_init_pseudo's steps for such a UDP datagram, in line: the whole datagram
        // is covered and its sum holds, one level of a verified sum used up.
        udp_cb(skb)->csum_coverage = u16(skb->len);
        udp_cb(skb)->partial_coverage = 0;
        if (skb->hdr.ip_summed == CSUM_UNNECESSARY)
            skb_csum_unnecessary_use_level(skb);
        // Marks the datagram as checked, so that later steps need not sum it. UDP-Lite never takes
        // this shortcut, because its coverage has to be worked out from the header first.
        skb->hdr.csum_valid = 1;
        return 0;
    }
    return csum_init6_pseudo(skb, uh, proto);
}

}  // namespace

int udp6_csum_init(skbuff* skb, udp_header* uh, int proto) { return csum_init6_inline(skb, uh, proto); }
EXPORT_SYMBOL(udp6_csum_init);

namespace {

// A socket that asked for checksums converted to complete ones (few do).
__noinline void convert_checksum6(const sock* sk, skbuff* skb, const udp_header* uh)
{
    // Only a software-verified UDP datagram with a real checksum can be converted. Since its sum
    // together with the pseudo-header is known to come out right, the sum of the datagram alone is
    // the complement of the pseudo-header's, and it is obtained without reading the payload.
    if (uh->check && !udp_is_lite(sk) && skb->hdr.ip_summed == CSUM_NONE && skb->hdr.csum_valid) {
        const ipv6_hdr* h = ipv6_hdr_of(skb);
        skb->hdr.csum = ~pseudo6(&h->saddr, &h->daddr, skb->len, IPPROTO_UDP);
        skb->hdr.ip_summed = CSUM_COMPLETE;
        skb->hdr.csum_complete_sw = 1;
    }
}

// In line in the input, whose frame the delivery's call then shares.
__always_inline int deliver_unicast6(sock* sk, skbuff* skb, udp_header* uh)
{
    if (inet_sk(sk)->csum_convert)
        convert_checksum6(sk, skb, uh);
    // Only a positive result is passed up to the caller; zero and negative ones both come back as
    // 0, because the packet has been dealt with and the IPv6 input has nothing left to do.
    int ret = udp_deliver_to_socket(sk, skb);
    return ret > 0 ? ret : 0;
}

// Unlike score6 this answers yes or no, since every matching socket gets the datagram. It accepts
// a wildcard local address directly, and last asks the socket's multicast filter whether this
// group and source are wanted.
bool mcast_match6(net_namespace* net, const sock* sk, unsigned short hnum, const in6_addr* daddr, u16 sport,
                  const in6_addr* saddr, int dif, int sdif)
{
    if (sock_net(sk) != net || udp_port_hash(sk) != hnum || sk->sk_family != AF_INET6)
        return false;
    if (sk->sk_dport && sk->sk_dport != sport)
        return false;
    if (!ipv6_addr_any(v6(sk->sk_v6_daddr)) && !ipv6_addr_equal(v6(sk->sk_v6_daddr), saddr))
        return false;
    if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif && sk->sk_bound_dev_if != sdif)
        return false;
    if (!ipv6_addr_any(v6(sk->sk_v6_rcv_saddr)) && !ipv6_addr_equal(v6(sk->sk_v6_rcv_saddr), daddr))
        return false;
    return ipv6_sock_mc_filter_allows(sk, daddr, saddr);
}

// What mcast6_admits needs to judge a socket, gathered once for the whole fan-out. The addresses
// point into the packet's header, so the key must not outlive the deliver_mcast6 call that builds
// it.
struct mcast6_key {
    net_namespace* net;
    unsigned short hnum;
    const in6_addr* daddr;
    const in6_addr* saddr;
    u16 sport;
    int dif;
    bool no_checksum;
};

bool mcast6_admits(const sock* sk, const void* key)
{
    const auto* k = static_cast<const mcast6_key*>(key);
    // A datagram without a checksum reaches only those sockets that opted in to such datagrams.
    // The test is made for each socket, so one listener's choice does not affect the others.
    return mcast_match6(k->net, sk, k->hnum, k->daddr, k->sport, k->saddr, k->dif, 0) &&
           (!k->no_checksum || udp_sk(const_cast<sock*>(sk))->no_csum6_rx);
}

int deliver_mcast6(net_namespace* net, skbuff* skb, const in6_addr* saddr, const in6_addr* daddr,
                   udp_socket_table* table, int proto)
{
    udp_header* uh = udp_hdr(skb);
    unsigned short hnum = be16_to_cpu(uh->dest);
    mcast6_key key{net, hnum, daddr, saddr, uh->source, skb_iif(skb), !uh->check};
    // Both hashes go along because members may be bound to the group address itself or to the
    // wildcard, and these sit in different slots.
    return udp_mcast_fanout(net, skb, table, hnum, udp6_secondary_hash(net, daddr, hnum),
                            udp6_secondary_hash(net, &in6addr_any, hnum), mcast6_admits, &key,
                            counters(net, is_lite(proto)));
}

// In line in each protocol's handler.
__always_inline int udp6_input(skbuff* skb, udp_socket_table* table, int proto)
{
    net_namespace* net = skb_net(skb);
    bool lite = is_lite(proto);
    if (!pskb_may_pull(skb, UDP_HEADER_LEN))
        goto discard;
    {
        udp_header* uh = udp_hdr(skb);
        unsigned ulen = be16_to_cpu(uh->len);
        // A length beyond what arrived means a truncated datagram. This holds for UDP-Lite as
        // well, though the trimming below does not apply to it.
        if (ulen > skb->len)
            goto short_packet;
        if (!lite) {
            if (ulen == 0)
                ulen = skb->len;  // a jumbo payload
            // Bytes after the UDP length are padding and are cut off. With a length field of 100
            // and 120 bytes present, 20 go. A length under the 8-byte header is rejected. The
            // header pointer is fetched again afterwards, because trimming may move the packet's
            // data.
            if (ulen < unsigned(UDP_HEADER_LEN) || (ulen < skb->len && pskb_trim_rcsum_slow(skb, ulen)))
                goto short_packet;
            uh = udp_hdr(skb);
        }
        if (csum_init6_inline(skb, uh, proto))
            goto csum_error;
        const ipv6_hdr* h = ipv6_hdr_of(skb);
        // The header stays in place until the packet is delivered: the lookups read it there.
        const in6_addr* saddr = &h->saddr;
        const in6_addr* daddr = &h->daddr;

        // The early lookup has already found the socket and left its reference on the packet. The
        // reference is taken over here: with skb->sk and the destructor cleared, freeing the
        // packet no longer drops it, so each way out of this block calls sock_put itself.
        if (sock* sk = skb->sk; sk && skb->destructor == sock_edemux) {
            skb->sk = nullptr;
            skb->destructor = nullptr;
            dst* d = skb_dst(skb);
            // Remembers the route this packet came with, so that the next early lookup can offer
            // it to its packet and spare a route lookup.
            if (d && READ_ONCE(sk->sk_rx_dst) != d)
                udp_sk_rx_dst_set(sk, d);
            // IPv6 lets a UDP checksum be zero only by agreement, so the socket must have asked
            // for it. The same test follows the ordinary lookup below.
            if (!uh->check && !udp_sk(sk)->no_csum6_rx) {
                sock_put(sk);
                goto csum_error;
            }
            int ret = deliver_unicast6(sk, skb, uh);
            sock_put(sk);
            return ret;
        }
        // This comes before the unicast lookup because a group datagram may go to several sockets,
        // while that lookup yields one.
        if (ipv6_addr_is_multicast(daddr))
            return deliver_mcast6(net, skb, saddr, daddr, table, proto);

        sock* sk = __udp6_lib_lookup(net, saddr, uh->source, daddr, uh->dest, skb_iif(skb), 0, table, skb);
        if (sk) {
            if (!uh->check && !udp_sk(sk)->no_csum6_rx)
                goto csum_error;
            return deliver_unicast6(sk, skb, uh);
        }
        if (!uh->check)
            goto csum_error;
        // The record skips the IPv6 input's policy check; with a socket the delivery makes it.
        if (!xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, AF_INET6))
            goto discard;
        // The checksum is completed before the port-unreachable error goes out. A damaged datagram
        // may carry a wrong port or address, and answering it would report an error to the wrong
        // party.
        if (udp_checksum_complete(skb))
            goto csum_error;
        udp6_count(net, lite, UDP_CNT_NO_PORTS);
        icmp6_send(skb, ICMP6_MSG_DEST_UNREACH, ICMP6_UNREACH_PORT, 0, nullptr, inet6_cb(skb));
        kfree_skb(skb);
        return 0;
    }
short_packet:
discard:
    udp6_count(net, lite, UDP_CNT_IN_ERRORS);
    kfree_skb(skb);
    return 0;
// A checksum failure counts twice, under its own counter and among all input errors, so the input
// error total also covers it.
csum_error:
    udp6_count(net, lite, UDP_CNT_IN_CSUM_ERRORS);
    udp6_count(net, lite, UDP_CNT_IN_ERRORS);
    kfree_skb(skb);
    return 0;
}

}  // namespace

int udp6_input_udp(skbuff* skb) { return udp6_input(skb, &udp_table, IPPROTO_UDP); }
int udp6_input_udplite(skbuff* skb) { return udp6_input(skb, &udplite_table, IPPROTO_UDPLITE); }

// Finds the connected socket of a datagram before routing, so that the socket's cached route can
// be used. This is only a shortcut: whenever something doesn't fit it leaves the packet untouched,
// and udp6_input does the full lookup.
void udp6_early_lookup(skbuff* skb)
{
    if (skb->hdr.pkttype != PKT_HOST)
        return;
    if (!pskb_may_pull(skb, skb_transport_offset(skb) + UDP_HEADER_LEN))
        return;
    net_namespace* net = skb_net(skb);
    const ipv6_hdr* h = ipv6_hdr_of(skb);
    const udp_header* uh = udp_hdr(skb);
    int dif = skb_iif(skb);
    unsigned short hnum = be16_to_cpu(uh->dest);
    // Only the first socket of the slot is looked at. A connected socket is filed under its exact
    // local address and port, and if another one stands in front of it the shortcut is simply
    // missed.
    udp_slot* slot = udp_addr_slot(&udp_table, udp6_secondary_hash(net, &h->daddr, hnum));
    hlist_link* l = smp_load_acquire(&slot->head.first);
    if (!l)
        return;
    sock* sk = container_of(l, &sock::sk_bind_node);
    // The match must be exact in each field, since udp6_input skips its own lookup and scoring for
    // a socket found here. An unconnected socket never qualifies, as a better one might exist.
    if (sock_net(sk) != net || !connected(sk) || sk->sk_family != AF_INET6 || sk->sk_num != hnum ||
        sk->sk_dport != uh->source || !ipv6_addr_equal(v6(sk->sk_v6_daddr), &h->saddr) ||
        !ipv6_addr_equal(v6(sk->sk_v6_rcv_saddr), &h->daddr) || (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif))
        return;
    if (!refcount_inc_not_zero(&sk->sk_refcnt))
        return;
    // The packet now owns the reference just taken. sock_edemux both releases it if the packet is
    // dropped on the way and marks the socket for udp6_input as one found early.
    skb->sk = sk;
    skb->destructor = sock_edemux;
    dst* d = READ_ONCE(sk->sk_rx_dst);
    // The cached route may have become outdated. The cookie saved with it lets the route code
    // tell, and what it returns, possibly nothing, replaces the pointer.
    if (d && d->family_ops && d->family_ops->revalidate)
        d = d->family_ops->revalidate(d, ipv6_sock_of(sk)->input_route_cookie);
    // The low bit marks the route as held without a reference of the packet's own; the pointer's
    // alignment leaves that bit free. A route the packet already has is not replaced.
    if (d && !skb->dst_ref)
        skb->dst_ref = reinterpret_cast<unsigned long>(d) | 1;  // borrowed
}

// ---- ICMPv6 errors ----

namespace {

// An error about a tunnel's datagram, with no plain socket for it: the tunnel's socket (bound
// to the port the datagram was sent from, whose hook recognises the quoted packet), else
// whichever registered encapsulation takes it (then `*handled`).
sock* tunnel_error_socket(net_namespace* net, skbuff* skb, int offset, u32 info, udp_socket_table* table,
                          bool* handled)
{
    const ipv6_hdr* h = reinterpret_cast<const ipv6_hdr*>(skb->data);
    const udp_header* uh = reinterpret_cast<const udp_header*>(skb->data + offset);
    // The hook reads the quoted packet as a packet of its own.
    u16 net_off = skb->hdr.net_off, trans_off = skb->hdr.trans_off;
    skb_reset_network_header(skb);
    skb_set_transport_header(skb, offset);
    // The ports go in the opposite way to the plain lookup in icmp_error6: the quoted source port
    // is passed as the peer's and the quoted destination port as the local one.
    sock* sk = __udp6_lib_lookup(net, &h->daddr, uh->source, &h->saddr, uh->dest, skb_iif(skb), 0, table, skb);
    // A socket counts only if it has an error hook and the hook returns 0 for this packet.
    // Otherwise the registered encapsulations are asked.
    if (sk && !(udp_sk(sk)->encap_error_lookup && !udp_sk(sk)->encap_error_lookup(sk, skb)))
        sk = nullptr;
    // The offsets are put back before any return, as the rest of the error path still needs those
    // of the outer packet.
    skb->hdr.net_off = net_off;
    skb->hdr.trans_off = trans_off;
    if (sk)
        return sk;
    for (const ip_tunnel_encap_ops* ops : ip6tun_encaps) {
        // The first handler that returns 0 has taken the error, and the caller then stops without
        // touching a socket.
        if (ops && ops->err_handler && !ops->err_handler(skb, info)) {
            *handled = true;
            break;
        }
    }
    return nullptr;
}

// skb->data points at the quoted packet, the one this host sent. Its source is therefore our side
// and its destination the peer, which is why addresses and ports go into the lookup swapped.
// Returns 0 when the error was dealt with or ignored, and -ENOENT when no socket belongs to it.
int icmp_error6(skbuff* skb, u8 type, u8 code, int offset, u32 info, udp_socket_table* table)
{
    const ipv6_hdr* h = reinterpret_cast<const ipv6_hdr*>(skb->data);
    const udp_header* uh = reinterpret_cast<const udp_header*>(skb->data + offset);
    net_namespace* net = skb_net(skb);
    sock* sk = __udp6_lib_lookup(net, &h->daddr, uh->dest, &h->saddr, uh->source, skb_iif(skb), 0, table, nullptr);
    bool tunnel = false;
    // The static branch keeps the tunnel search away from hosts that have never enabled an
    // encapsulation.
    if (!sk && static_branch_unlikely(&udp_encap_needed)) {
        bool handled = false;
        sk = tunnel_error_socket(net, skb, offset, info, table, &handled);
        if (handled)
            return 0;
        tunnel = sk != nullptr;
    }
    if (!sk) {
        icmp6_count(net, skb->dev ? in6_dev_of(skb->dev) : nullptr, ICMP6_CNT_IN_ERRORS);
        return -ENOENT;
    }
    ipv6_sock_info* np = ipv6_sock_of(sk);
    int err;
    bool hard = icmpv6_err_convert(type, code, &err) != 0;
    if (type == ICMP6_MSG_PKT_TOOBIG) {
        // In these two modes the socket does not follow the path MTU at all, so the report changes
        // nothing and is not passed on.
        if (np->pmtu_mode == IP_PMTUDISC_INTERFACE || np->pmtu_mode == IP_PMTUDISC_OMIT)
            return 0;
        ip6_sk_update_pmtu(skb, sk, cpu_to_be32(info));
        // Unless discovery is off, a too-big report is treated as a hard error. A connected sender
        // then learns of it even without an error queue, and can send smaller datagrams.
        if (np->pmtu_mode != IP_PMTUDISC_DONT)
            hard = true;
    }
    if (type == ICMP6_MSG_REDIRECT) {
        // A tunnel's route is the namespace's, not its socket's.
        if (tunnel)
            ip6_redirect(skb, net, skb_iif(skb), sk->sk_mark, sk->sk_uid);
        else
            ip6_sk_redirect(skb, sk);
        return 0;
    }
    if (tunnel || udp_sk(sk)->encap_kind)
        return 0;  // tunnels hear of their errors themselves
    // With the error queue on, the application gets each error, soft ones and those of an
    // unconnected socket included. Without it only a hard error on a connected socket is reported,
    // because an unconnected one could not tell which peer is meant. Either way the code below
    // sets sk_err and wakes the socket.
    if (np->error_queue_on) {
        ipv6_queue_icmp_error(sk, skb, err, uh->dest, info, reinterpret_cast<u8*>(const_cast<udp_header*>(uh + 1)));
    } else if (!hard || !connected(sk)) {
        return 0;
    }
    sk->sk_err = err;
    sk->sk_error_report(sk);
    return 0;
}

}  // namespace

int udp6_icmp_error_udp(skbuff* skb, inet6_rcv_cb*, u8 type, u8 code, int offset, u32 info)
{
    return icmp_error6(skb, type, code, offset, info, &udp_table);
}

int udp6_icmp_error_udplite(skbuff* skb, inet6_rcv_cb*, u8 type, u8 code, int offset, u32 info)
{
    return icmp_error6(skb, type, code, offset, info, &udplite_table);
}

// ---- send ----

void udp6_set_csum(bool no_checksum, skbuff* skb, const in6_addr* saddr, const in6_addr* daddr, int len)
{
    udp_header* uh = udp_hdr(skb);
    if (no_checksum) {
        uh->check = 0;
    } else if (skb_is_gso(skb)) {
        // Segmentation will compute each segment's checksum, so only the pseudo-header's sum is
        // stored here.
        uh->check = cpu_to_be16(u16(~csum_ipv6_magic(saddr, daddr, u32(len), IPPROTO_UDP, 0)));
    } else if (skb->hdr.ip_summed == CSUM_PARTIAL) {
        // The partial checksum already on the packet belongs to something else, such as an inner
        // header, and there is room for only one. This one is therefore computed in full, with the
        // field zeroed first so that an old value does not enter the sum.
        uh->check = 0;
        u16 c = csum_ipv6_magic(saddr, daddr, u32(len), IPPROTO_UDP,
                                skb_checksum(skb, skb_transport_offset(skb), len, 0));
        // A computed sum of zero is sent as 0xffff. The two are equal in one's complement
        // arithmetic, but a zero field would mean "no checksum" to the receiver.
        uh->check = cpu_to_be16(c ? c : 0xffff);
    } else {
        // Leaves the summing to the device or a later software step: csum_from says where to begin
        // and csum_at where, 6 bytes on in the UDP header, the result belongs. The field holds the
        // pseudo-header's sum until then.
        skb->hdr.ip_summed = CSUM_PARTIAL;
        skb->hdr.csum_from = u16(skb_transport_header(skb) - skb->head);
        skb->hdr.csum_at = 6;
        uh->check = cpu_to_be16(u16(~csum_ipv6_magic(saddr, daddr, u32(len), IPPROTO_UDP, 0)));
    }
}
EXPORT_SYMBOL(udp6_set_csum);

namespace {

// The header and checksum of a built datagram; 0, or an error with the packet still the
// caller's.
int finish_datagram6(skbuff* skb, ipv6_flow* fl, ip_cork* cork)
{
    sock* sk = skb->sk;
    udp_header* uh = udp_hdr(skb);
    int offset = skb_transport_offset(skb);
    int len = int(skb->len) - offset;
    int datalen = len - UDP_HEADER_LEN;
    bool lite = udp_is_lite(sk);
    const in6_addr* saddr = v6(fl->saddr);
    const in6_addr* daddr = v6(fl->daddr);
    uh->source = fl->sport;
    uh->dest = fl->dport;
    uh->len = cpu_to_be16(u16(len));
    uh->check = 0;

    if (cork->seg_size) {
        int hlen = int(skb_transport_header(skb) - skb_network_header(skb));
        // Each segment must fit the path by itself, as segments are not fragmented. With a 40-byte
        // IPv6 header and 1200-byte segments, 40 + 8 + 1200 = 1248 has to fit the path MTU. A
        // socket that sends without checksums can't use segmentation, because the split fills one
        // in per segment.
        if (datalen > UDP_MAX_SEGMENTS * cork->seg_size || hlen + UDP_HEADER_LEN + cork->seg_size > int(cork->path_mtu) ||
            udp_sk(sk)->no_csum6_tx)
            return -EINVAL;
        // The split relies on a partial checksum over the whole UDP datagram, which rules out
        // UDP-Lite, packets summed in software and routes that go through IPsec.
        if (skb->hdr.ip_summed != CSUM_PARTIAL || lite || (skb_dst(skb) && skb_dst(skb)->ipsec_state))
            return -EIO;
        if (datalen > cork->seg_size) {
            skb_shinfo(skb)->gso_size = cork->seg_size;
            skb_shinfo(skb)->gso_type = UDP_GSO_TYPE;
            // The segment count is rounded up: 3000 bytes in segments of 1200 give (3000 + 1199) /
            // 1200 = 3, the last holding 600. A payload that fits one segment skips this block and
            // goes out as an ordinary datagram.
            skb_shinfo(skb)->gso_segs = u16((datalen + cork->seg_size - 1) / cork->seg_size);
        }
    }
    // UDP-Lite sums only the covered part of the datagram, so this has to come before the offload
    // branch, where the device would sum everything.
    if (lite) {
        int covered_len;
        u32 sum = udplite_coverage_sum(sk, skb, &covered_len);
        u16 c = csum_ipv6_magic(saddr, daddr, u32(covered_len), IPPROTO_UDPLITE, sum);
        uh->check = cpu_to_be16(c ? c : 0xffff);
        return 0;
    }
    if (udp_sk(sk)->no_csum6_tx) {
        skb->hdr.ip_summed = CSUM_NONE;
        return 0;
    }
    if (skb->hdr.ip_summed == CSUM_PARTIAL) {
        skb->hdr.csum_from = u16(skb_transport_header(skb) - skb->head);
        skb->hdr.csum_at = 6;
        uh->check = cpu_to_be16(u16(~csum_ipv6_magic(saddr, daddr, u32(len), IPPROTO_UDP, 0)));
        return 0;
    }
    // The payload was summed while it was copied in, so only the header and the sums of chained
    // fragments remain to be added.
    u32 sum = datagram_frag_chain_csum(skb, csum_partial(uh, UDP_HEADER_LEN, skb->hdr.csum));
    u16 c = csum_ipv6_magic(saddr, daddr, u32(len), IPPROTO_UDP, sum);
    uh->check = cpu_to_be16(c ? c : 0xffff);
    return 0;
}

// Corked flows wait in the socket object's IPv6 tail between sends.
ipv6_flow* cork_flow(sock* sk) { return &reinterpret_cast<udp6_sock*>(sk)->cork_flow; }

}  // namespace

// Takes over the packet: it is freed here if the header can't be finished, and otherwise belongs
// to ip6_send_datagram whatever that returns.
int udp6_transmit_datagram(skbuff* skb, ipv6_flow* fl, ip_cork* cork)
{
    sock* sk = skb->sk;
    int err = finish_datagram6(skb, fl, cork);
    if (err) {
        kfree_skb(skb);
        return err;
    }
    err = ip6_send_datagram(skb);
    if (err) {
        // A full queue below is reported only to sockets that asked for detailed errors. For
        // others the loss is counted and the send looks successful, as UDP promises no delivery.
        if (err == -ENOBUFS && !ipv6_sock_of(sk)->error_queue_on) {
            udp_sock_count(sk, UDP_CNT_SNDBUF_ERRORS);
            err = 0;
        }
    } else {
        // An IPv6 socket's own block, without the family's choice that udp_sock_count makes.
        counters(sock_net(sk), udp_is_lite(sk))[UDP_CNT_OUT_DATAGRAMS]++;
    }
    return err;
}

// Sends what has been corked and ends the cork. The socket lock must be held, since this empties
// the write queue and resets the cork state. The state is reset even if sending fails, so the next
// send starts a new datagram.
int udp6_push_corked(sock* sk)
{
    udp_sock* up = udp_sk(sk);
    int err = 0;
    // A dual-stack socket may hold an IPv4 datagram in its cork; that one was built by the IPv4
    // code and must be finished by it.
    if (up->cork_family == AF_INET) {
        err = udp_push_pending_frames(sk);
    } else {
        ipv6_flow fl = *cork_flow(sk);
        skbuff* skb = ip6_build_pending(sk, &fl);
        if (skb)
            err = udp6_transmit_datagram(skb, &fl, &inet_sk(sk)->cork.base);
    }
    up->cork_length = 0;
    up->cork_family = 0;
    return err;
}

// Drops corked data without sending it, under the socket lock. With nothing corked, when
// cork_family is 0, it does nothing, so it may be called at any time, as udp6_destroy does.
void udp6_discard_corked(sock* sk)
{
    udp_sock* up = udp_sk(sk);
    if (up->cork_family == AF_INET) {
        udp_flush_pending_frames(sk);
    } else if (up->cork_family) {
        up->cork_length = 0;
        up->cork_family = 0;
        ip6_flush_pending_frames(sk);
    }
}

namespace {

// Zeroes a flow, padding included, a word at a time: a fill of this size through memset
// takes its cache-line path and costs several times as many instructions.
void clear_flow(ipv6_flow* fl)
{
    typedef u32 __attribute__((may_alias)) flow_word;
    static_assert(sizeof(ipv6_flow) % sizeof(flow_word) == 0);
    auto* w = reinterpret_cast<flow_word*>(fl);
    for (size_t i = 0; i < sizeof(ipv6_flow) / sizeof(flow_word); i++)
        w[i] = 0;
}

// An IPv4 or IPv4-mapped destination: the IPv4 send with a plain IPv4 address.
int send_mapped(sock* sk, msg_header* msg, size_t len, u32 v4addr, u16 port)
{
    // A socket limited to IPv6 may not reach IPv4 peers through mapped addresses either.
    if (sk->sk_ipv6only)
        return -ENETUNREACH;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = port;
    sin.sin_addr.s_addr = v4addr;
    // The caller's name is put back after the call because `sin` lives on this stack frame; msg
    // must not keep pointing at it.
    void* saved_name = msg->msg_name;
    int saved_len = msg->msg_namelen;
    msg->msg_name = &sin;
    msg->msg_namelen = sizeof(sin);
    int err = udp_sendmsg(sk, msg, len);
    msg->msg_name = saved_name;
    msg->msg_namelen = saved_len;
    return err;
}

}  // namespace

// Settles the destination first and hands IPv4 ones over, then either adds to an open cork or
// builds a flow, finds its route and sends or starts a cork. Returns the number of payload bytes
// taken or a negative error. From the route lookup on, each exit must release the route or have
// passed its reference on.
int udp6_send_message(sock* sk, msg_header* msg, size_t len)
{
    udp_sock* up = udp_sk(sk);
    ipv6_sock_info* np = ipv6_full_sock_of(sk);
    net_namespace* net = sock_net(sk);
    bool lite = udp_is_lite(sk);
    auto* sin6 = static_cast<sockaddr_in6*>(msg->msg_name);
    in6_addr daddr_buf;
    const in6_addr* daddr = nullptr;
    bool corkreq = up->cork_option || (msg->msg_flags & MSG_MORE);
    unsigned flags = msg->msg_flags;
    int err;

    if (sin6) {
        // The family field must be readable before it can be tested; the full length is checked
        // once the family is known.
        if (msg->msg_namelen < int(offsetof(sockaddr_in6, sin6_port)))
            return -EINVAL;
        switch (sin6->sin6_family) {
        case AF_INET:
            if (sk->sk_ipv6only)
                return -ENETUNREACH;
            return udp_sendmsg(sk, msg, len);
        case AF_INET6:
            if (msg->msg_namelen < SIN6_LEN_NO_SCOPE)
                return -EINVAL;
            daddr_buf = sin6->sin6_addr;
            if (ipv6_addr_any(&daddr_buf) && ipv6_addr_v4mapped(&np->src_addr))
                ipv6_addr_set_v4mapped(cpu_to_be32(0x7f000001), &daddr_buf);
            daddr = &daddr_buf;
            break;
        case AF_UNSPEC:
            // No address after all: the send goes on as one without a name.
            msg->msg_name = nullptr;
            msg->msg_namelen = 0;
            sin6 = nullptr;
            break;
        default:
            return -EINVAL;
        }
    }
    // An open cork has its destination already, so only a send that starts a datagram needs a name
    // or a connected peer.
    if (!sin6 && !up->cork_family) {
        if (!connected(sk))
            return -EDESTADDRREQ;
        daddr = v6(sk->sk_v6_daddr);
    }

    if (daddr && ipv6_addr_v4mapped(daddr))
        return send_mapped(sk, msg, len, addr_word(daddr, 3), sin6 ? sin6->sin6_port : sk->sk_dport);

    // The cork holds an IPv4 datagram, and more data for it has to go through the code that
    // started it.
    if (up->cork_family == AF_INET)
        return udp_sendmsg(sk, msg, len);
    // The length plus the 8-byte header has to fit an int; larger sizes are refused before the
    // addition.
    if (len > 0x7fffffffu - UDP_HEADER_LEN)
        return -EMSGSIZE;
    int ulen = int(len) + UDP_HEADER_LEN;
    ip6_getfrag_fn getfrag = lite ? udplite_copy_fragment : ip_generic_getfrag;
    ipv6_tx_params params;
    ipv6_tx_params_init(&params, sk);
    params.mark = sk->sk_mark;
    params.gso_size = up->segment_size;

    if (up->cork_family) {
        // More data for the corked datagram.
        lock_sock(sk);
        // cork_family was first read without the lock, and another thread may have pushed or
        // dropped the datagram since. It is read again now that it can't change.
        if (up->cork_family != AF_INET6) {
            release_sock(sk);
            return -EAFNOSUPPORT;
        }
        // The datagram has its header already: only the data is added.
        up->cork_length = u16(up->cork_length + len);
        err = ip6_append_data(sk, getfrag, msg, int(len), 0, &params, cork_flow(sk), inet_sk(sk)->cork.base.route,
                              corkreq ? flags | MSG_MORE : flags);
        // A failed append throws away the whole datagram, including data that earlier sends were
        // told had been accepted.
        if (err)
            udp6_discard_corked(sk);
        else if (!corkreq)
            err = udp6_push_corked(sk);
        release_sock(sk);
        return err ? err : int(len);
    }

    ipv6_flow fl;
    clear_flow(&fl);
    fl.protocol = u8(sk->sk_protocol);
    bool connected_send = false;
    if (sin6) {
        if (!sin6->sin6_port)
            return -EINVAL;
        fl.dport = sin6->sin6_port;
        if (np->caller_flowinfo)
            fl.flowlabel = sin6->sin6_flowinfo & cpu_to_be32(FLOWINFO_MASK);
        if (msg->msg_namelen >= int(sizeof(sockaddr_in6)) && sin6->sin6_scope_id &&
            ipv6_addr_needs_scope_id(daddr))
            fl.oif = int(sin6->sin6_scope_id);
    } else {
        fl.dport = sk->sk_dport;
        fl.flowlabel = np->send_flowlabel;
        connected_send = true;
    }
    // The output interface is taken from the most specific source that has one: the address's
    // scope id, then the device the socket is bound to, then the sticky one. The multicast or
    // unicast default comes only after the destination is final.
    if (!fl.oif)
        fl.oif = sk->sk_bound_dev_if;
    if (!fl.oif)
        fl.oif = np->sticky_out_ifindex;
    fl.mark = sk->sk_mark;
    fl.uid = sk->sk_uid;

    // The send's own extension headers, when its control messages bring any, replace the
    // socket's. They point into the control data, which lasts as long as this call: a
    // corked datagram keeps copies of its own.
    ipv6_ext_header_set per_send;
    if (msg->msg_controllen) {
        per_send = {};
        per_send.tot_len = int(sizeof(per_send));
        params.opt = &per_send;
        err = ip6_datagram_send_ctl(net, sk, msg, &fl, &params);
        if (err)
            return err;
        // Control messages that brought no extension headers leave the set empty; clearing the
        // pointer lets the socket's own set be used below.
        if (!per_send.opt_flen && !per_send.opt_nflen)
            params.opt = nullptr;
    }
    // The socket's own set is held for the send: a setsockopt may replace and free it meanwhile.
    // Most sockets have none: neither the hold nor the fix-up is called for them (a set that
    // appears after the test goes with the next send, as if this one had come first).
    struct sticky_hold {
        // Stays null unless a reference was taken. The destructor then releases it on each of the
        // many returns below.
        ipv6_ext_header_set* opt = nullptr;
        ~sticky_hold()
        {
            if (opt)
                txopt_put(opt);
        }
    } sticky;
    if (!params.opt && READ_ONCE(np->tx_opts))
        params.opt = sticky.opt = txopt_get(sk);
    // Declared at function level because params.opt may point into it until the datagram has been
    // built.
    ipv6_ext_header_set fixed;
    if (params.opt)
        params.opt = ipv6_fixup_options(&fixed, params.opt);
    if (cgroup_bpf_enabled() && sin6) {
        // The group's programs may refuse the datagram, or rewrite its destination and the
        // source address to use.
        err = __cgroup_bpf_run_filter_sock_addr(sk, reinterpret_cast<sockaddr*>(sin6), CG_ATTACH_UDP6_SENDMSG,
                                                fl.saddr);
        if (err)
            return err;
        // The port was checked before the programs ran, but they may have changed it to zero, so
        // it is checked again. Destination and port are then copied afresh from the name.
        if (!sin6->sin6_port)
            return -EINVAL;
        fl.dport = sin6->sin6_port;
        daddr_buf = sin6->sin6_addr;
        daddr = &daddr_buf;
    }

    memcpy(fl.daddr, daddr, 16);
    // A source set by a control message or a program is kept; the socket's own address only fills
    // the gap. If that is unset too, the route lookup chooses one.
    if (ipv6_addr_any(v6(fl.saddr)) && !ipv6_addr_any(&np->src_addr))
        memcpy(fl.saddr, &np->src_addr, 16);
    fl.sport = inet_sk(sk)->source_port;
    if (ipv6_addr_any(v6(fl.daddr)))
        memcpy(fl.daddr, &in6addr_loopback, 16);
    if (!fl.oif) {
        if (ipv6_addr_is_multicast(v6(fl.daddr))) {
            fl.oif = np->multicast_out_ifindex;
            // The route cached for a connected socket is not used when the interface comes from
            // the multicast setting, so this send takes the other lookup.
            connected_send = false;
        } else {
            fl.oif = np->unicast_out_ifindex;
        }
    }
    if (params.traffic_class < 0)
        params.traffic_class = np->send_traffic_class;
    fl.flowlabel = ip6_make_first_word(unsigned(params.traffic_class), fl.flowlabel) & cpu_to_be32(FLOWINFO_MASK);

    // No final destination to restore: the lookups change the flow's source, never its
    // destination. An unconnected sender mostly sends where its last datagram went.
    dst* d = connected_send ? ip6_sk_dst_lookup_flow(sk, &fl, nullptr, true)
                            : ip6_sk_dst_lookup_memo(sk, &fl, &params.flow_hash);
    if (IS_ERR(d))
        return int(PTR_ERR(d));
    // Negative means not set. A value from the send's control messages wins, then the socket's
    // setting for this kind of destination, and last the route's own limit.
    if (params.hop_limit < 0)
        params.hop_limit = ipv6_addr_is_multicast(v6(fl.daddr)) ? np->multicast_hop_limit : np->unicast_hop_limit;
    if (params.hop_limit < 0)
        params.hop_limit = s16(ip6_dst_hoplimit(d));

    if (flags & MSG_CONFIRM_FLAG) {
        // The caller has heard from the peer, so the neighbour entry can be confirmed when the
        // next packet goes out.
        WRITE_ONCE(sk->sk_dst_pending_confirm, 1);
        // An empty probe only needs the route to be looked up; nothing is sent, and the reference
        // is dropped here.
        if ((flags & MSG_PROBE_FLAG) && !len) {
            dst_release(d);
            return 0;
        }
    } else if ((flags & MSG_PROBE_FLAG) && !len) {
        dst_release(d);
        return 0;
    }

    // An uncorked send keeps its cork state on the stack and takes no socket lock, so several
    // threads can send on one socket at once.
    if (!corkreq) {
        ip_cork cork;
        ipv6_tx_cork v6cork;
        // The lookup's reference on the route goes with the datagram.
        skbuff* skb = ip6_build_datagram(sk, getfrag, msg, ulen, UDP_HEADER_LEN, &params, &fl, d, flags, &cork, &v6cork);
        err = 0;
        if (IS_ERR(skb))
            err = int(PTR_ERR(skb));
        else if (skb)
            err = udp6_transmit_datagram(skb, &fl, &cork);
    } else {
        lock_sock(sk);
        // Another thread may have opened a cork while the route was looked up. Two datagrams can't
        // share the write queue, so this send gives way with an error.
        if (up->cork_family) {
            release_sock(sk);
            dst_release(d);
            return -EINVAL;
        }
        up->cork_family = AF_INET6;
        *cork_flow(sk) = fl;
        if (params.dont_frag < 0)
            params.dont_frag = s8(np->no_local_frag);
        // The first piece counts the UDP header, later ones only their data: 100 bytes and then 50
        // give 108 and then 158.
        up->cork_length = u16(up->cork_length + ulen);
        err = ip6_append_data(sk, getfrag, msg, ulen, UDP_HEADER_LEN, &params, &fl, d, flags | MSG_MORE);
        if (err)
            udp6_discard_corked(sk);
        else if (!up->cork_option && !(flags & MSG_MORE))
            err = udp6_push_corked(sk);
        else if (skb_list_empty(&sk->sk_write_queue))
            up->cork_family = 0;
        // Positive values are congestion codes from the layers below, not errno values. They
        // become -ENOBUFS or success, depending on whether the socket wants detailed errors.
        if (err > 0)
            err = np->error_queue_on && err != 2 ? -ENOBUFS : 0;
        release_sock(sk);
        // Drops this function's own reference on the route, on success and failure alike; the
        // uncorked branch has given its reference to the datagram instead.
        dst_release(d);
    }
    if (!err)
        return int(len);
    // Counts a send lost for want of buffer space. With the error queue off,
    // udp6_transmit_datagram has already counted a full queue and returned 0, so such a loss is
    // not counted again here.
    if (err == -ENOBUFS || sk_wmem_alloc_get(sk) >= READ_ONCE(sk->sk_sndbuf))
        udp6_count(net, lite, UDP_CNT_SNDBUF_ERRORS);
    return err;
}

// ---- read ----

namespace {

// An IPv4 datagram of a dual-stack socket: its source as a mapped address and IPv4's control
// messages.
__noinline void udp6_fill_source_mapped(sock* sk, msg_header* msg, skbuff* skb, int offset, int* addr_len)
{
    if (msg->msg_name) {
        auto* sin6 = static_cast<sockaddr_in6*>(msg->msg_name);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = udp_hdr(skb)->source;
        sin6->sin6_flowinfo = 0;
        ipv6_addr_set_v4mapped(ip_hdr(skb)->saddr, &sin6->sin6_addr);
        sin6->sin6_scope_id = 0;
        *addr_len = int(sizeof(*sin6));
    }
    // IPv4's own mask decides here, as the packet is IPv4 and its control messages are too.
    if (inet_sk(sk)->recv_cmsg_mask)
        ip_cmsg_recv_offset(msg, sk, skb, UDP_HEADER_LEN, offset);
}

// What an IPv6 datagram's reader may add to its source: the group's programs' rewrite of the
// address and the socket's control messages.
__noinline void udp6_fill_source_extra(sock* sk, msg_header* msg, skbuff* skb)
{
    // The group's programs may rewrite the address the reader sees.
    if (msg->msg_name && cgroup_bpf_enabled())
        (void)__cgroup_bpf_run_filter_sock_addr(sk, static_cast<sockaddr*>(msg->msg_name), CG_ATTACH_UDP6_RECVMSG,
                                                nullptr);
    // Runs after the programs, and also for a reader that gave no room for the address.
    if (ipv6_sock_of(sk)->recv_option_flags)
        ip6_datagram_recv_ctl(sk, msg, skb);
}

// Each call here is the last thing its path does and a branch to its function, so that the
// common read of an IPv6 datagram builds no frame here and saves no registers.
void udp6_fill_source(sock* sk, msg_header* msg, skbuff* skb, int offset, int* addr_len)
{
    // The version nibble of the network header tells the two families apart, as a dual-stack
    // socket queues both kinds together.
    if ((skb_network_header(skb)[0] >> 4) == 4)
        return tail_call<udp6_fill_source_mapped>(sk, msg, skb, offset, addr_len);
    if (msg->msg_name) {
        auto* sin6 = static_cast<sockaddr_in6*>(msg->msg_name);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = udp_hdr(skb)->source;
        sin6->sin6_flowinfo = 0;
        sin6->sin6_addr = ipv6_hdr_of(skb)->saddr;
        // A link-local address means nothing without its link, so the receiving interface goes
        // along as the scope id. For other addresses it stays 0.
        sin6->sin6_scope_id = ipv6_addr_needs_scope_id(&sin6->sin6_addr) ? u32(skb_iif(skb)) : 0;
        *addr_len = int(sizeof(*sin6));
    }
    if ((msg->msg_name && cgroup_bpf_enabled()) || ipv6_full_sock_of(sk)->recv_option_flags)
        return tail_call<udp6_fill_source_extra>(sk, msg, skb);
}

}  // namespace

// Without a frame: each path ends in a branch to the read that takes it over.
int udp6_receive_message(sock* sk, msg_header* msg, size_t len, int noblock, int flags, int* addr_len)
{
    // The checks go from special to common: queued errors when asked for, then a waiting path MTU
    // report if the socket wants those, then data. udp6_fill_source is passed down so that the
    // shared reader can write an IPv6 source.
    if (flags & MSG_ERRQUEUE)
        return tail_call<ipv6_recv_error>(sk, msg, int(len), addr_len);
    if (ipv6_full_sock_of(sk)->pending_pmtu && (ipv6_full_sock_of(sk)->recv_option_flags & RXOPT_PATHMTU))
        return tail_call<ipv6_read_path_mtu_report>(sk, msg, int(len), addr_len);
    return tail_call<udp_read_datagram>(sk, msg, len, noblock, flags, addr_len, &udp6_fill_source);
}

int udp6_pre_connect_check(sock* sk, sockaddr* uaddr, int addr_len)
{
    // Two bytes are needed to read the family. An IPv4 address on a dual-stack socket is checked
    // by the IPv4 code, and an IPv6 one may leave out the scope id.
    if (addr_len <= 1)
        return -EINVAL;
    if (uaddr->sa_family == AF_INET) {
        if (sk->sk_ipv6only)
            return -EAFNOSUPPORT;
        return udp_pre_connect(sk, uaddr, addr_len);
    }
    if (addr_len < SIN6_LEN_NO_SCOPE)
        return -EINVAL;
    return cgroup_bpf_hook_sock_addr(sk, uaddr, CG_ATTACH_CONNECT6, nullptr);
}

int udp6_set_option(sock* sk, int level, int optname, char __user* optval, unsigned optlen)
{
    // The push function is passed along because the shared option code may have to send a corked
    // datagram, and only udp6_push_corked can finish an IPv6 one.
    if (level == SOL_UDP || level == SOL_UDPLITE)
        return udp_lib_setsockopt(sk, level, optname, optval, optlen, udp6_push_corked);
    return ipv6_setsockopt(sk, level, optname, optval, optlen);
}

int udp6_get_option(sock* sk, int level, int optname, char __user* optval, int __user* optlen)
{
    if (level == SOL_UDP || level == SOL_UDPLITE)
        return udp_lib_getsockopt(sk, level, optname, optval, optlen);
    return ipv6_getsockopt(sk, level, optname, optval, optlen);
}

void udp6_destroy(sock* sk)
{
    // The cork is emptied under the lock, as each other user of it does. The IPv6 state goes last,
    // after the steps that still work on the socket.
    lock_sock(sk);
    udp6_discard_corked(sk);
    release_sock(sk);
    udp_sock_destroy(sk);  // the encapsulation's teardown
    inet6_destroy_sock(sk);
}

void udpv6_encap_enable() { udp_encap_enable(); }

int udplite6_init_sock(sock* sk) { return udplite_sock_init(sk); }

// ---- /proc/net/udp6, udplite6 ----

namespace {

// Each names the family to list and the table to walk, which lets one set of sequence operations
// serve both proc files.
const udp_seq_afinfo udp6_seq_afinfo = {AF_INET6, &udp_table};
const udp_seq_afinfo udplite6_seq_afinfo = {AF_INET6, &udplite_table};

int udp6_proc_show(seq_file* m, void* v)
{
    if (v == SEQ_HEADER_TOKEN) {
        seq_puts(m, "  sl  local_address                         remote_address                        st tx_queue "
                    "rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n");
        return 0;
    }
    auto* st = static_cast<udp_iter_state*>(m->private_);
    sock* sk = static_cast<sock*>(v);
    // Memory that was read but not yet given back is subtracted, so the receive queue column shows
    // what is really waiting.
    ip6_dgram_proc_line(m, sk, be16_to_cpu(inet_sk(sk)->source_port), be16_to_cpu(sk->sk_dport),
                        int(sk_rmem_alloc_get(sk) - udp_sk(sk)->unreleased_memory), int(st->bucket));
    return 0;
}

const seq_operations udp6_seq_ops = {
    .start = udp_seq_start,
    .stop = udp_seq_stop,
    .next = udp_seq_next,
    .show = udp6_proc_show,
};

// Creates both files or neither: if the second fails the first is removed, since the exit hook
// does not run for a namespace whose init failed. A namespace without a proc directory is not an
// error.
int udp6_net_init(net_namespace* net)
{
    if (!net->proc_net)
        return 0;
    if (!proc_create_net_data("udp6", 0444, net->proc_net, &udp6_seq_ops, sizeof(udp_iter_state),
                              const_cast<udp_seq_afinfo*>(&udp6_seq_afinfo)))
        return -ENOMEM;
    if (!proc_create_net_data("udplite6", 0444, net->proc_net, &udp6_seq_ops, sizeof(udp_iter_state),
                              const_cast<udp_seq_afinfo*>(&udplite6_seq_afinfo))) {
        remove_proc_entry("udp6", net->proc_net);
        return -ENOMEM;
    }
    return 0;
}

void udp6_net_exit(net_namespace* net)
{
    if (!net->proc_net)
        return;
    remove_proc_entry("udplite6", net->proc_net);
    remove_proc_entry("udp6", net->proc_net);
}

pernet_ops udp6_net_ops = {
    .init = udp6_net_init,
    .exit = udp6_net_exit,
};

// SKIP_POLICY moves the IPsec policy check out of the generic input, so udp6_input has to make it
// where no socket takes the datagram. UDP-Lite has the same flag but no early lookup, as
// udp6_early_lookup searches only the UDP table.
const inet6_protocol udpv6_protocol = {
    .early_demux_cur = udp6_early_lookup,
    .early_demux_own = udp6_early_lookup,
    .rcv_handler = udp6_input_udp,
    .icmp_err_handler = udp6_icmp_error_udp,
    .flags = INET6_PROTO_SKIP_POLICY | INET6_PROTO_TERMINAL,
};

const inet6_protocol udplitev6_protocol = {
    .early_demux_cur = nullptr,
    .early_demux_own = nullptr,
    .rcv_handler = udp6_input_udplite,
    .icmp_err_handler = udp6_icmp_error_udplite,
    .flags = INET6_PROTO_SKIP_POLICY | INET6_PROTO_TERMINAL,
};

}  // namespace

// Shared by UDP and UDP-Lite. What differs between them lies in the proto record, which these
// generic operations call through.
const socket_ops ipv6_dgram_ops = {
    .family = AF_INET6,
    .release = inet6_release,
    .bind = inet6_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet6_getname,
    .poll = udp_poll,
    .ioctl = inet6_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
    .set_peek_off = sk_set_peek_off,
};

// ipv6_state_offset tells the generic code where the IPv6 state lies inside the socket object, so
// it must go with obj_size and the udp6_sock layout. Memory accounting and limits are shared with
// IPv4 UDP.
proto udpv6_prot = {
    .close = udp_close_socket,
    .pre_connect = udp6_pre_connect_check,
    .connect = ip6_datagram_connect,
    .disconnect = udp_disconnect,
    .ioctl = udp_ioctl,
    .init = udp_init_sock,
    .destroy = udp6_destroy,
    .setsockopt = udp6_set_option,
    .getsockopt = udp6_get_option,
    .sendmsg = udp6_send_message,
    .recvmsg = udp6_receive_message,
    .release_cb = ip6_datagram_release_cb,
    .hash = udp_hash_unsupported,
    .unhash = udp_lib_unhash,
    .rehash = udp6_rehash_addr,
    .get_port = udp6_bind_port,
    .memory_allocated = &udp_memory_allocated,
    .sysctl_mem = sysctl_udp_mem,
    .sysctl_wmem_offset = u32(offsetof(net_namespace, ipv4.sysctl_udp_wmem_min)),
    .sysctl_rmem_offset = u32(offsetof(net_namespace, ipv4.sysctl_udp_rmem_min)),
    .obj_size = sizeof(udp6_sock),
    .ipv6_state_offset = offsetof(udp6_sock, ipv6),
    .h = &udp_table,
    .name = "UDPv6",
    .diag_destroy = udp_abort,
};
EXPORT_SYMBOL(udpv6_prot);

// Uses the UDP functions with its own table and init. Those functions tell the protocols apart
// through the socket or the protocol number, so a new difference belongs there.
proto udplitev6_prot = {
    .close = udp_close_socket,
    .connect = ip6_datagram_connect,
    .disconnect = udp_disconnect,
    .ioctl = udp_ioctl,
    .init = udplite6_init_sock,
    .destroy = udp6_destroy,
    .setsockopt = udp6_set_option,
    .getsockopt = udp6_get_option,
    .sendmsg = udp6_send_message,
    .recvmsg = udp6_receive_message,
    .hash = udp_hash_unsupported,
    .unhash = udp_lib_unhash,
    .rehash = udp6_rehash_addr,
    .get_port = udp6_bind_port,
    .memory_allocated = &udp_memory_allocated,
    .sysctl_mem = sysctl_udp_mem,
    .sysctl_wmem_offset = u32(offsetof(net_namespace, ipv4.sysctl_udp_wmem_min)),
    .sysctl_rmem_offset = u32(offsetof(net_namespace, ipv4.sysctl_udp_rmem_min)),
    .obj_size = sizeof(udp6_sock),
    .ipv6_state_offset = offsetof(udp6_sock, ipv6),
    .h = &udplite_table,
    .name = "UDPLITEv6",
};
EXPORT_SYMBOL(udplitev6_prot);

namespace {

inet_sw_entry udpv6_protosw = {
    .list = {},
    .type = SOCK_DGRAM,
    .protocol = IPPROTO_UDP,
    .prot = &udpv6_prot,
    .ops = &ipv6_dgram_ops,
    .flags = PROTOSW_PERMANENT,
};

inet_sw_entry udplitev6_protosw = {
    .list = {},
    .type = SOCK_DGRAM,
    .protocol = IPPROTO_UDPLITE,
    .prot = &udplitev6_prot,
    .ops = &ipv6_dgram_ops,
    .flags = PROTOSW_PERMANENT,
};

}  // namespace

namespace {

// Registers from the inside out: the proto, then the packet handler, then the entry through which
// sockets are created. No socket can thus be opened before its input path exists, and a failure
// undoes just the steps already done, in reverse.
int register_udp6(proto* prot, const inet6_protocol* handler, u8 protocol, inet_sw_entry* sw)
{
    int err = proto_register(prot, 1);
    if (err)
        return err;
    err = inet6_add_protocol(handler, protocol);
    if (err)
        goto out_prot;
    err = inet6_register_protosw(sw);
    if (err)
        goto out_protocol;
    return 0;
out_protocol:
    inet6_del_protocol(handler, protocol);
out_prot:
    proto_unregister(prot);
    // A failure given as a positive value becomes -EBUSY, so that callers always see a negative
    // error.
    return err < 0 ? err : -EBUSY;
}

void unregister_udp6(proto* prot, const inet6_protocol* handler, u8 protocol, inet_sw_entry* sw)
{
    inet6_unregister_protosw(sw);
    inet6_del_protocol(handler, protocol);
    proto_unregister(prot);
}

}  // namespace

int udpv6_init()
{
    int err = register_udp6(&udpv6_prot, &udpv6_protocol, IPPROTO_UDP, &udpv6_protosw);
    if (err)
        return err;
    // Creates the proc files for UDP and UDP-Lite alike; udplitev6_init adds none of its own. If
    // this fails, the UDP registration is taken back.
    err = register_pernet_subsys(&udp6_net_ops);
    if (err)
        unregister_udp6(&udpv6_prot, &udpv6_protocol, IPPROTO_UDP, &udpv6_protosw);
    return err;
}

void udpv6_exit()
{
    // The proc files go first, so that nobody can start listing sockets while the protocol is
    // being taken away.
    unregister_pernet_subsys(&udp6_net_ops);
    unregister_udp6(&udpv6_prot, &udpv6_protocol, IPPROTO_UDP, &udpv6_protosw);
}

int udplitev6_init() { return register_udp6(&udplitev6_prot, &udplitev6_protocol, IPPROTO_UDPLITE, &udplitev6_protosw); }

void udplitev6_exit() { unregister_udp6(&udplitev6_prot, &udplitev6_protocol, IPPROTO_UDPLITE, &udplitev6_protosw); }

}  // namespace varnu
