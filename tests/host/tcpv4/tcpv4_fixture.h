// TCP over IPv4 on the output-path fixture's device (10.0.0.1/24): segments built here are
// handed to the TCP receive handler as IPv4's local delivery hands them on, and every reply
// the namespace's control socket sends is taken apart where it reaches the neighbour.
#pragma once

// First: the IPv4 socket header's constants before the protocol-number header's macros.
#include <net/udp.h>

#include "../ipout/dgram_sock.h"
#include "../ipout/ipout_fixture.h"
#include "../../../net/ipv4/tcp_ipv4_internal.h"

#include <net/raw.h>
#include <net/snmp.h>
#include <net/tcp.h>

#include <vector>

namespace tcpv4test {

using namespace varnu;
using ipouttest::addr;
using ipouttest::bytes;

constexpr u32 LOCAL = addr(10, 0, 0, 1);
constexpr u32 PEER = addr(10, 0, 0, 2);

constexpr u8 FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10, URG = 0x20;

struct seg_desc {
    u16 sport = 4000;
    u16 dport = 80;
    u32 seq = 1000;
    u32 ack = 0;
    u8 flags = SYN;
    unsigned payload = 0;
    u8 doff = 5;
};

// A TCP header (with `doff` words, options zero-filled) and payload; the checksum computed for
// the addresses unless `pseudo_only`, which leaves what a sender offloading the sum writes:
// the pseudo-header sum alone.
inline bytes tcp_segment(const seg_desc& s, u32 saddr = PEER, u32 daddr = LOCAL, bool pseudo_only = false)
{
    unsigned hlen = s.doff >= 5 ? s.doff * 4u : 20u;
    bytes d(hlen + s.payload);
    put_unaligned_be16(s.sport, &d[0]);
    put_unaligned_be16(s.dport, &d[2]);
    put_unaligned_be32(s.seq, &d[4]);
    put_unaligned_be32(s.ack, &d[8]);
    d[12] = u8(s.doff << 4);
    d[13] = s.flags;
    put_unaligned_be16(65535, &d[14]);
    for (unsigned i = 0; i < s.payload; i++)
        d[hlen + i] = u8(i * 13 + 1);
    u32 pseudo = tcp_v4_pseudo_sum(saddr, daddr, u32(d.size()), 0);
    u16 check = pseudo_only ? u16(~csum_fold(pseudo)) : csum_fold(csum_partial(d.data(), d.size(), pseudo));
    put_unaligned_be16(check, &d[16]);
    return d;
}

// A reply as it reached the neighbour: IPv4 header, then TCP.
struct reply {
    bytes raw;
    const u8* tcp() const { return raw.data() + (raw[0] & 0x0f) * 4; }
    u16 sport() const { return get_unaligned_be16(tcp()); }
    u16 dport() const { return get_unaligned_be16(tcp() + 2); }
    u32 seq() const { return get_unaligned_be32(tcp() + 4); }
    u32 ack() const { return get_unaligned_be32(tcp() + 8); }
    u8 flags() const { return tcp()[13]; }
    unsigned doff() const { return tcp()[12] >> 4; }
    u32 saddr() const { u32 a; memcpy(&a, &raw[12], 4); return a; }
    u32 daddr() const { u32 a; memcpy(&a, &raw[16], 4); return a; }
    bool checksum_ok() const
    {
        size_t len = raw.size() - (raw[0] & 0x0f) * 4;
        return csum_fold(csum_partial(tcp(), len, tcp_v4_pseudo_sum(saddr(), daddr(), u32(len), 0))) == 0;
    }
};

struct Tcpv4Test : ipouttest::Fixture {
    sock* ctl = nullptr;

    void SetUp() override
    {
        Fixture::SetUp();
        ctl = ipouttest::open_dgram_sock(&raw_prot, IPPROTO_TCP, SOCK_RAW);
        ASSERT_NE(ctl, nullptr);
        inet_sk(ctl)->pmtu_mode = IP_PMTUDISC_DO;
        init_net.ipv4.tcp_ctl_sk = ctl;
        memset(init_net.ipv4.tcp_counters, 0, sizeof(init_net.ipv4.tcp_counters));
        memset(init_net.ipv4.ext_counters, 0, sizeof(init_net.ipv4.ext_counters));
        tcp_test_tables_setup();
    }
    void TearDown() override
    {
        init_net.ipv4.tcp_ctl_sk = nullptr;
        ipouttest::close_dgram_sock(ctl);
        tcp_test_tables_teardown();
        Fixture::TearDown();
    }

    // Established and listening tables with nothing in them.
    std::vector<hlist_nulls_head> ehash_heads;
    inet_hashinfo saved_hashinfo{};
    void tcp_test_tables_setup()
    {
        saved_hashinfo = tcp_hashinfo;
        ehash_heads.assign(16, hlist_nulls_head{});
        tcp_test_empty_tables(ehash_heads.data(), 16);
    }
    void tcp_test_tables_teardown() { tcp_hashinfo = saved_hashinfo; }
    static void tcp_test_empty_tables(hlist_nulls_head* heads, u32 buckets)
    {
        tcp_hashinfo.ehash = heads;
        for (u32 i = 0; i < buckets; i++)
            hlist_nulls_init(&tcp_hashinfo.ehash[i], i);
        tcp_hashinfo.ehash_mask = buckets - 1;
        for (u32 i = 0; i < INET_LHTABLE_SIZE; i++) {
            tcp_hashinfo.listening_hash[i].count = 0;
            hlist_nulls_init(&tcp_hashinfo.listening_hash[i].nulls_head, LISTENING_NULLS_BASE + i);
        }
    }

    // Hands a segment to TCP as local delivery does; `rt` is the route the packet carries.
    void receive(const bytes& seg, ipv4_route* rt = nullptr, u32 saddr = PEER, u32 daddr = LOCAL,
                 unsigned summed = CSUM_NONE)
    {
        skbuff* skb = delivered(ipouttest::ipv4_packet(saddr, daddr, IPPROTO_TCP, 64, false, seg),
                                rt ? rt : &local_in.rt);
        skb->hdr.ip_summed = summed & 3;
        tcp_v4_receive(skb);
    }

    std::vector<reply> replies() const
    {
        std::vector<reply> out;
        for (const auto& r : at_neighbour)
            if (r.raw.size() >= 40 && r.raw[9] == IPPROTO_TCP)
                out.push_back({r.raw});
        return out;
    }

    static u32 tcp_stat(tcp_counter c) { return tcp_counter_read(&init_net, c); }
};

}  // namespace tcpv4test
