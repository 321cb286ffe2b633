// Keyed numbers an outsider must not predict: initial sequence numbers, timestamp offsets and
// the offsets of the ephemeral-port search. Two keys, drawn from the random pool the first
// time one of their users runs and never changed or shown: one for sequence numbers and port
// offsets, one for timestamp offsets. Addresses and ports enter as they stand in the packet
// (network order); only the low 32 bits of each SipHash-2-4 value are used.
#include <net/net_namespace.h>
#include <net/tcp.h>
#include <varnu/atomic.h>
#include <varnu/once.h>
#include <varnu/random.h>
#include <varnu/siphash.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>

namespace varnu {

namespace {

siphash_key_t conn_hash_key;
siphash_key_t ts_hash_key;

void draw_key(siphash_key_t* key) { get_random_bytes(key, sizeof(*key)); }

const siphash_key_t* conn_key()
{
    DO_ONCE(draw_key, &conn_hash_key);
    return &conn_hash_key;
}

const siphash_key_t* ts_key()
{
    DO_ONCE(draw_key, &ts_hash_key);
    return &ts_hash_key;
}

// The last answer of one keyed number whose input has no clock in it. A host that opens
// connection after connection to one peer asks the same question each time, and the keys never
// change once drawn, so an answer kept for the same input stays right. One writer at a time
// claims the entry by making its sequence odd; a reader that finds the sequence odd, changed
// or still 0 (nothing kept yet) computes afresh, so it never waits and never sees a torn entry.
struct keyed_memo {
    unsigned seq;
    u32 in[3];
    u32 out;
};

keyed_memo ts_offset_memo;
keyed_memo port_offset_memo;

bool memo_find(const keyed_memo* m, u32 a, u32 b, u32 c, u32* out)
{
    unsigned s = READ_ONCE(m->seq);
    if (s == 0 || (s & 1))
        return false;
    smp_rmb();
    bool same = READ_ONCE(m->in[0]) == a && READ_ONCE(m->in[1]) == b && READ_ONCE(m->in[2]) == c;
    u32 o = READ_ONCE(m->out);
    smp_rmb();
    if (!same || READ_ONCE(m->seq) != s)
        return false;
    *out = o;
    return true;
}

void memo_store(keyed_memo* m, u32 a, u32 b, u32 c, u32 out)
{
    unsigned s = READ_ONCE(m->seq);
    // Another writer holds it (here or on another processor): keeping this answer can wait.
    if ((s & 1) || cmpxchg(&m->seq, s, s + 1) != s)
        return;
    smp_wmb();
    WRITE_ONCE(m->in[0], a);
    WRITE_ONCE(m->in[1], b);
    WRITE_ONCE(m->in[2], c);
    WRITE_ONCE(m->out, out);
    smp_wmb();
    // Past 2^32 stores the sequence comes back to 0, which only reads as "nothing kept".
    WRITE_ONCE(m->seq, s + 2);
}

// The sequence-number hash's state after its first word, the two addresses: connection after
// connection between two hosts differs only in the ports. Kept like the answers above (the
// key never changes once drawn), with the same claim by an odd sequence.
struct head_memo {
    unsigned seq;
    u32 saddr, daddr;
    siphash_head head;
};

head_memo seq_head_memo;

bool head_find(const head_memo* m, u32 saddr, u32 daddr, siphash_head* out)
{
    unsigned s = READ_ONCE(m->seq);
    if (s == 0 || (s & 1))
        return false;
    smp_rmb();
    bool same = READ_ONCE(m->saddr) == saddr && READ_ONCE(m->daddr) == daddr;
    for (unsigned i = 0; i < 4; i++)
        out->v[i] = READ_ONCE(m->head.v[i]);
    smp_rmb();
    return same && READ_ONCE(m->seq) == s;
}

void head_store(head_memo* m, u32 saddr, u32 daddr, const siphash_head* head)
{
    unsigned s = READ_ONCE(m->seq);
    if ((s & 1) || cmpxchg(&m->seq, s, s + 1) != s)
        return;
    smp_wmb();
    WRITE_ONCE(m->saddr, saddr);
    WRITE_ONCE(m->daddr, daddr);
    for (unsigned i = 0; i < 4; i++)
        WRITE_ONCE(m->head.v[i], head->v[i]);
    smp_wmb();
    WRITE_ONCE(m->seq, s + 2);
}

// One step every 64 ns of real time, so that a reused 4-tuple gets increasing numbers.
u32 seq_clock() { return u32(u64(ktime_get_real()) >> 6); }

// The bytes of a 16-bit network-order value as they stand in memory.
void put_be16_bytes(u8* p, u16 v) { memcpy(p, &v, 2); }

}  // namespace

u32 secure_tcp_seq(u32 saddr, u32 daddr, u16 sport, u16 dport)
{
    // siphash_3u32(saddr, daddr, ports, conn_key()), its first word's rounds kept per address pair.
    siphash_head head;
    if (!head_find(&seq_head_memo, saddr, daddr, &head)) {
        head = siphash_head_1u64(u64(daddr) << 32 | saddr, conn_key());
        head_store(&seq_head_memo, saddr, daddr, &head);
    }
    u64 h = siphash_3u32_from(&head, u32(sport) << 16 | dport);
    return u32(h) + seq_clock();
}

u32 secure_tcp_ts_offset(const net_namespace* net, u32 saddr, u32 daddr)
{
    if (net->ipv4.sysctl_tcp_timestamps != 1)
        return 0;
    u32 off;
    if (memo_find(&ts_offset_memo, saddr, daddr, 0, &off))
        return off;
    off = u32(siphash_1u64(u64(daddr) << 32 | saddr, ts_key()));
    memo_store(&ts_offset_memo, saddr, daddr, 0, off);
    return off;
}

u32 secure_ipv4_port_ephemeral(u32 saddr, u32 daddr, u16 dport)
{
    u32 off;
    if (memo_find(&port_offset_memo, saddr, daddr, dport, &off))
        return off;
    off = u32(siphash_3u32(saddr, daddr, dport, conn_key()));
    memo_store(&port_offset_memo, saddr, daddr, dport, off);
    return off;
}

u32 secure_tcpv6_seq(const u8 saddr[16], const u8 daddr[16], u16 sport, u16 dport)
{
    u8 block[36];
    memcpy(block, saddr, 16);
    memcpy(block + 16, daddr, 16);
    put_be16_bytes(block + 32, sport);
    put_be16_bytes(block + 34, dport);
    return u32(__siphash_unaligned(block, sizeof(block), conn_key())) + seq_clock();
}

u32 secure_tcpv6_ts_off(const net_namespace* net, const u8 saddr[16], const u8 daddr[16])
{
    if (net->ipv4.sysctl_tcp_timestamps != 1)
        return 0;
    u8 block[32];
    memcpy(block, saddr, 16);
    memcpy(block + 16, daddr, 16);
    return u32(__siphash_unaligned(block, sizeof(block), ts_key()));
}

u32 secure_ipv6_port_ephemeral(const u8 saddr[16], const u8 daddr[16], u16 dport)
{
    u8 block[34];
    memcpy(block, saddr, 16);
    memcpy(block + 16, daddr, 16);
    put_be16_bytes(block + 32, dport);
    return u32(__siphash_unaligned(block, sizeof(block), conn_key()));
}

}  // namespace varnu
