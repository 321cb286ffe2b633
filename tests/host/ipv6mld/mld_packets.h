// MLD packets for the tests: an IPv6 header, an optional hop-by-hop header with the router
// alert, and an ICMPv6 message whose checksum is right unless asked otherwise.
#pragma once

#include <cstring>
#include <vector>

#include <net/mld.h>
#include <uapi/varnu/ipv6.h>
#include <varnu/checksum.h>
#include <varnu/skbuff.h>
#include <varnu/byteorder.h>

namespace mldtest {

using namespace varnu;
using bytes = std::vector<u8>;

inline in6_addr a6(std::initializer_list<u16> words)
{
    in6_addr a{};
    unsigned i = 0;
    for (u16 w : words) {
        a.s6_addr[2 * i] = u8(w >> 8);
        a.s6_addr[2 * i + 1] = u8(w);
        i++;
    }
    return a;
}

inline const in6_addr LL_SRC = a6({0xfe80, 0, 0, 0, 0, 0, 0, 0x99});
inline const in6_addr GLOBAL_SRC = a6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x99});
inline const in6_addr ALL_NODES = a6({0xff02, 0, 0, 0, 0, 0, 0, 1});
inline const in6_addr ALL_ROUTERS = a6({0xff02, 0, 0, 0, 0, 0, 0, 2});
inline const in6_addr MLD2_ROUTERS = a6({0xff02, 0, 0, 0, 0, 0, 0, 0x16});
inline const in6_addr G1 = a6({0xff02, 0, 0, 0, 0, 0, 0, 0x1234});
inline const in6_addr G2 = a6({0xff05, 0, 0, 0, 0, 0, 0, 0x42});
inline const in6_addr S1 = a6({0xfe80, 0, 0, 0, 0, 0, 0, 7});
inline const in6_addr S2 = a6({0xfe80, 0, 0, 0, 0, 0, 0, 8});
inline const in6_addr S3 = a6({0xfe80, 0, 0, 0, 0, 0, 0, 9});

// A version 1 message (24 bytes).
inline bytes mld_v1(u8 type, u16 max_delay_ms, const in6_addr& group)
{
    bytes m(24, 0);
    m[0] = type;
    put_unaligned_be16(max_delay_ms, &m[4]);
    memcpy(&m[8], &group, 16);
    return m;
}

// A version 2 query with `sources`.
inline bytes mld_v2_query(u16 code, const in6_addr& group, u8 qrv, u8 qqic, const std::vector<in6_addr>& sources = {})
{
    bytes m(28 + 16 * sources.size(), 0);
    m[0] = ICMPV6_MGM_QUERY;
    put_unaligned_be16(code, &m[4]);
    memcpy(&m[8], &group, 16);
    m[24] = qrv;
    m[25] = qqic;
    put_unaligned_be16(u16(sources.size()), &m[26]);
    for (size_t i = 0; i < sources.size(); i++)
        memcpy(&m[28 + 16 * i], &sources[i], 16);
    return m;
}

struct packet_shape {
    in6_addr saddr = LL_SRC;
    in6_addr daddr = ALL_NODES;
    bool hop_by_hop = true;
    u8 upper = 58;  // the header after the hop-by-hop header (or the IPv6 header)
    u8 hop_limit = 1;
    bool bad_checksum = false;
    unsigned trailer = 0;  // bytes after the IPv6 payload (an Ethernet frame's padding)
};

// The IPv6 packet: header, hop-by-hop header with the router alert for MLD, then `msg`.
inline bytes ipv6_packet(const bytes& msg, const packet_shape& p = {})
{
    bytes hbh;
    if (p.hop_by_hop)
        hbh = {p.upper, 0, 5, 2, 0, 0, 1, 0};
    bytes out(40 + hbh.size() + msg.size() + p.trailer, 0);
    put_unaligned_be32(6u << 28, &out[0]);
    put_unaligned_be16(u16(hbh.size() + msg.size()), &out[4]);
    out[6] = p.hop_by_hop ? 0 : p.upper;
    out[7] = p.hop_limit;
    memcpy(&out[8], &p.saddr, 16);
    memcpy(&out[24], &p.daddr, 16);
    if (!hbh.empty())
        memcpy(&out[40], hbh.data(), hbh.size());
    u8* m = &out[40 + hbh.size()];
    memcpy(m, msg.data(), msg.size());
    if (p.upper == 58 && msg.size() >= 4) {
        put_unaligned_be16(0, m + 2);
        u16 sum = csum_ipv6_magic(&p.saddr, &p.daddr, u32(msg.size()), 58, csum_partial(m, msg.size(), 0));
        put_unaligned_be16(sum, m + 2);
        if (p.bad_checksum)
            m[2] ^= 0x40;
    }
    return out;
}

// A received buffer holding `pkt` from its network header on.
inline skbuff* rx_buffer(const bytes& pkt)
{
    static bool caches;
    if (!caches) {
        skbuff_caches_init();
        caches = true;
    }
    skbuff* skb = alloc_skb(unsigned(pkt.size()) + 64, GFP_KERNEL);
    skb_reserve_room(skb, 32);
    memcpy(skb_put(skb, unsigned(pkt.size())), pkt.data(), pkt.size());
    skb_reset_network_header(skb);
    return skb;
}

}  // namespace mldtest
