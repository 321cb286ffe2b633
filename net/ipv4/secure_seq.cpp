// Keyed numbers an outsider must not predict: initial sequence numbers, timestamp offsets and
// the offsets of the ephemeral-port search. Two keys, drawn from the random pool the first
// time one of their users runs and never changed or shown: one for sequence numbers and port
// offsets, one for timestamp offsets. Addresses and ports enter as they stand in the packet
// (network order); only the low 32 bits of each SipHash-2-4 value are used.
#include <net/net_namespace.h>
#include <net/tcp.h>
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

// One step every 64 ns of real time, so that a reused 4-tuple gets increasing numbers.
u32 seq_clock() { return u32(u64(ktime_get_real()) >> 6); }

// The bytes of a 16-bit network-order value as they stand in memory.
void put_be16_bytes(u8* p, u16 v) { memcpy(p, &v, 2); }

}  // namespace

u32 secure_tcp_seq(u32 saddr, u32 daddr, u16 sport, u16 dport)
{
    u64 h = siphash_3u32(saddr, daddr, u32(sport) << 16 | dport, conn_key());
    return u32(h) + seq_clock();
}

u32 secure_tcp_ts_offset(const net_namespace* net, u32 saddr, u32 daddr)
{
    if (net->ipv4.sysctl_tcp_timestamps != 1)
        return 0;
    return u32(siphash_1u64(u64(daddr) << 32 | saddr, ts_key()));
}

u32 secure_ipv4_port_ephemeral(u32 saddr, u32 daddr, u16 dport)
{
    return u32(siphash_3u32(saddr, daddr, dport, conn_key()));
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
