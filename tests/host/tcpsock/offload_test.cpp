// TCP's segmentation offload (sequence numbers, flags, checksums and lengths of every piece;
// refusals; the device that segments itself) and receive aggregation (what merges, what ends
// an aggregate, what is never merged).
#include "tcpsock_fixture.h"

#include <cstring>
#include <vector>

#include <host_alloc.h>
#include <net/ip.h>
#include <net/tcp.h>
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/err.h>
#include <varnu/napi.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>

namespace varnu {
namespace {

using TcpGso = tcpsocktest::SkbTest;
using TcpGro = tcpsocktest::SkbTest;

using bytes = std::vector<u8>;

// Builds IPv4 and TCP packets byte by byte, hands them to the segmentation and aggregation
// handlers and reads the resulting headers back. tcp_segment and ipv4_of produce the bytes;
// gso_packet and gro_packet place them in a buffer and set the offsets and control fields that the
// lower layers would have left. pseudo gives the address part of the checksum, both for seeding
// packets and for checking results. Split cases own the original buffer as well as the pieces,
// while a merge can hand the second buffer to the held one, so the cleanup differs between the
// two.
constexpr u32 SADDR = 0x0a000001;  // host order; stored big-endian
constexpr u32 DADDR = 0x0a000002;
constexpr unsigned ETH = 14;
constexpr u8 FIN = 0x01, SYN = 0x02, PSH = 0x08, ACK = 0x10, URG = 0x20, CWR = 0x80;

// The defaults describe a plain ACK segment. A case changes just the fields it is about, so a
// different outcome can be put down to them.
struct seg_fields {
    u32 seq = 1000;
    u32 ack = 77;
    u8 flags = ACK;
    u16 window = 500;
    unsigned options = 0;  // bytes of option words (NOPs)
};

bytes tcp_segment(const seg_fields& f, unsigned payload)
{
    unsigned hl = 20 + f.options;
    bytes t(hl + payload);
    put_unaligned_be16(1234, &t[0]);
    put_unaligned_be16(80, &t[2]);
    put_unaligned_be32(f.seq, &t[4]);
    put_unaligned_be32(f.ack, &t[8]);
    // The header length is kept in 4-byte words in the upper half of the byte, so options must be
    // a multiple of 4. With 4 option bytes, 24 / 4 = 6 gives 0x60. The checksum field stays 0
    // here.
    t[12] = u8((hl / 4) << 4);
    t[13] = f.flags;
    put_unaligned_be16(f.window, &t[14]);
    for (unsigned i = 20; i < hl; i++)
        t[i] = 1;
    // A varied pattern that repeats after 256 bytes, so the checksums run over real data and not
    // over a constant.
    for (unsigned i = 0; i < payload; i++)
        t[hl + i] = u8(i * 13 + 5);
    return t;
}

u32 pseudo(u32 len)
{
    u32 s = csum_add(0, SADDR);
    s = csum_add(s, DADDR);
    // 6 is TCP's protocol number. One's complement addition does not care how the words are
    // grouped, so the length and the protocol can go in as one sum.
    return csum_add(s, len + 6);
}

bytes ipv4_of(const bytes& tcp)
{
    bytes p(20 + tcp.size());
    p[0] = 0x45;
    put_unaligned_be16(u16(p.size()), &p[2]);
    p[8] = 64;
    p[9] = 6;
    put_unaligned_be32(SADDR, &p[12]);
    put_unaligned_be32(DADDR, &p[16]);
    // Summed while the checksum field is still 0, as the IPv4 header checksum requires, and then
    // stored into that field.
    put_unaligned_be16(csum_fold(csum_partial(p.data(), 20, 0)), &p[10]);
    memcpy(&p[20], tcp.data(), tcp.size());
    return p;
}

// A TCP GSO buffer as IPv4's segmentation hands it on: link header, IPv4 header, TCP header
// holding the pseudo-header seed of a partial checksum, data at the TCP header.
skbuff* gso_packet(const seg_fields& f, unsigned payload, u16 mss, u32 type = GSO_TCPV4)
{
    bytes tcp = tcp_segment(f, payload);
    // csum_fold returns the complement, so ~ turns it back into the plain pseudo-header sum, which
    // is what a partial checksum starts from. It has to be written before ipv4_of copies the
    // segment.
    put_unaligned_be16(u16(~csum_fold(pseudo(u32(tcp.size())))), &tcp[16]);
    bytes ip = ipv4_of(tcp);
    skbuff* skb = alloc_skb(unsigned(ip.size()) + 128, GFP_KERNEL);
    skb_reserve_room(skb, 66);
    u8* eth = skb_put(skb, ETH);
    memset(eth, 2, 12);
    put_unaligned_be16(0x0800, eth + 12);
    memcpy(skb_put(skb, unsigned(ip.size())), ip.data(), ip.size());
    skb->hdr.proto = cpu_to_be16(0x0800);
    skb_reset_mac_header(skb);
    skb->link_hdr_len = ETH;
    // The reset helpers record the current data position, so they must sit between the pulls: 14
    // bytes on is the IPv4 header, 20 more the TCP header. Pulling both at once would give the two
    // headers the same offset.
    skb_pull(skb, ETH);
    skb_reset_network_header(skb);
    skb_pull(skb, 20);
    skb_reset_transport_header(skb);
    skb->hdr.ip_summed = CSUM_PARTIAL;
    skb->hdr.csum_from = u16(skb_transport_header(skb) - skb->head);
    skb->hdr.csum_at = 16;
    skb_shinfo(skb)->gso_size = mss;
    skb_shinfo(skb)->gso_type = type;
    // Rounded up so that a short last piece counts: 3000 bytes at 1448 make 3.
    skb_shinfo(skb)->gso_segs = u16((payload + mss - 1) / mss);
    // After both pulls the headroom covers the link and IPv4 headers as well; taking off 14 and 20
    // gives the place where the link header begins.
    skb_gso_cb(skb)->mac_offset = int(skb_headroom(skb)) - int(ETH) - 20;
    skb_gso_cb(skb)->encap_level = 20;
    return skb;
}

void free_list(skbuff* s)
{
    while (s) {
        // Read before the buffer is freed, since it cannot be read afterwards; the link is then
        // cleared so that the buffer is released as a single one.
        skbuff* next = s->next;
        s->next = nullptr;
        kfree_skb(s);
        s = next;
    }
}

bool checksum_verifies(skbuff* seg)
{
    int off = skb_transport_offset(seg);
    unsigned len = seg->len - unsigned(off);
    // The sum covers the TCP header with its stored checksum, the payload and the pseudo-header
    // for this piece's own length. A correct segment adds up to 0xffff, whose complement is 0.
    return csum_fold(skb_checksum(seg, off, int(len), pseudo(len))) == 0;
}

TEST_F(TcpGso, SplitsIntoMssPiecesWithTheirSequenceFlagsAndChecksums)
{
    seg_fields f;
    // 0xfffffc00 is 1024 below the wrap, so the second piece starts at 1448 - 1024 = 424 and the
    // third at 1872.
    f.seq = 0xfffffc00;  // the second piece wraps the sequence space
    f.flags = ACK | PSH | FIN | CWR;
    skbuff* skb = gso_packet(f, 3000, 1448);
    skbuff* segs = tcp4_gso_split(skb, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(segs));

    struct want {
        unsigned payload;
        u32 seq;
        u8 flags;
    };
    // 1448 + 1448 + 104 = 3000. CWR belongs to the first piece alone, so the peer sees one signal;
    // PSH and FIN belong to the last, because a FIN on an earlier piece would end the stream
    // before the rest of the data.
    const want table[] = {
        {1448, 0xfffffc00, ACK | CWR},
        {1448, 0xfffffc00 + 1448, ACK},
        {104, 0xfffffc00 + 2896, ACK | PSH | FIN},
    };
    unsigned n = 0;
    for (skbuff* s = segs; s; s = s->next, n++) {
        // Stops the loop before a surplus piece could index past the table.
        ASSERT_LT(n, 3u);
        const u8* th = skb_transport_header(s);
        EXPECT_EQ(s->len - unsigned(skb_transport_offset(s)) - 20, table[n].payload) << "piece " << n;
        EXPECT_EQ(get_unaligned_be32(th + 4), table[n].seq) << "piece " << n;
        EXPECT_EQ(th[13], table[n].flags) << "piece " << n;
        EXPECT_NE(s->hdr.ip_summed, CSUM_PARTIAL) << "no checksum features: summed here";
        EXPECT_TRUE(checksum_verifies(s)) << "piece " << n;
    }
    EXPECT_EQ(n, 3u);
    // A split leaves the original with the caller, so the pieces and the original are released
    // separately.
    free_list(segs);
    kfree_skb(skb);
}

TEST_F(TcpGso, Refusals)
{
    seg_fields f;
    skbuff* exact = gso_packet(f, 1448, 1448);
    EXPECT_EQ(PTR_ERR(tcp4_gso_split(exact, 0)), -EINVAL) << "no longer than one MSS";
    kfree_skb(exact);

    skbuff* udp_type = gso_packet(f, 3000, 1448, GSO_UDP_L4);
    EXPECT_EQ(PTR_ERR(tcp4_gso_split(udp_type, 0)), -EINVAL);
    kfree_skb(udp_type);

    skbuff* bad_offset = gso_packet(f, 3000, 1448);
    // Data points at the TCP header here, so byte 12 holds the header length: 4 words, 16 bytes,
    // less than the 20 a TCP header needs.
    bad_offset->data[12] = 0x40;  // 16-byte header
    EXPECT_EQ(PTR_ERR(tcp_gso_split(bad_offset, 0)), -EINVAL);
    kfree_skb(bad_offset);
}

TEST_F(TcpGso, DeviceThatSegmentsGetsThePacketBackWithItsOwnCount)
{
    seg_fields f;
    skbuff* skb = gso_packet(f, 3000, 1000);
    skb_shinfo(skb)->gso_segs = 1;  // as an untrusted sender might claim
    // Feature bits are the GSO type bits moved up by 16. A null result means the packet goes to
    // the device whole, with its count recomputed as 3000 / 1000 = 3 in place of the claimed 1.
    EXPECT_EQ(tcp4_gso_split(skb, u64(GSO_TCPV4) << 16), nullptr);
    EXPECT_EQ(skb_shinfo(skb)->gso_segs, 3);
    kfree_skb(skb);

    skbuff* ecn = gso_packet(f, 3000, 1000, GSO_TCPV4 | 0x4);
    skbuff* segs = tcp4_gso_split(ecn, u64(GSO_TCPV4) << 16);
    EXPECT_FALSE(IS_ERR_OR_NULL(segs)) << "the device cannot do the ECN type: split here";
    free_list(segs);
    kfree_skb(ecn);
}

// A received segment at its IPv4 header with GRO's parse position at the TCP header; not yet
// of any held flow.
skbuff* gro_packet(const seg_fields& f, unsigned payload)
{
    bytes ip = ipv4_of(tcp_segment(f, payload));
    skbuff* skb = alloc_skb(unsigned(ip.size()) + 64, GFP_KERNEL);
    skb_reserve_room(skb, 32);
    memcpy(skb_put(skb, unsigned(ip.size())), ip.data(), ip.size());
    // GRO keeps its state for the packet in this area, and the handler reads and sets flags there,
    // so leftovers would change the outcome.
    memset(skb->control, 0, sizeof(skb->control));
    skb_reset_network_header(skb);
    skb_set_transport_header(skb, 20);
    // Claims the checksum as already verified, because the TCP checksum field was left 0 and would
    // fail a real check.
    skb->hdr.ip_summed = CSUM_UNNECESSARY;
    gro_cb(skb)->data_offset = 20;
    gro_cb(skb)->count = 1;
    return skb;
}

struct GroCase {
    const char* name;
    seg_fields next;
    unsigned next_payload;
    bool merged;
    bool flushes_held;  // the held packet is returned for delivery
};

TEST_F(TcpGro, WhatMergesAndWhatEndsTheAggregate)
{
    seg_fields base;
    auto after = [&](auto change) {
        seg_fields f = base;
        // Continues right after the 100 bytes held at sequence 1000. The change runs afterwards,
        // so the gap row ends up at 1101.
        f.seq = base.seq + 100;
        change(f);
        return f;
    };
    const GroCase cases[] = {
        {"in order", after([](seg_fields&) {}), 100, true, false},
        {"PSH merges and ends it", after([](seg_fields& f) { f.flags |= PSH; }), 100, true, true},
        {"another window", after([](seg_fields& f) { f.window = 501; }), 100, false, true},
        {"another ACK", after([](seg_fields& f) { f.ack = 78; }), 100, false, true},
        {"a gap", after([](seg_fields& f) { f.seq += 1; }), 100, false, true},
        {"longer than the MSS", after([](seg_fields&) {}), 101, false, true},
        {"CWR", after([](seg_fields& f) { f.flags |= CWR; }), 100, false, true},
    };
    for (const GroCase& c : cases) {
        SCOPED_TRACE(c.name);
        skbuff* p = gro_packet(base, 100);
        // 20 bytes of IPv4 plus 20 of TCP. Together with same_flow, set as if the network layer
        // had already matched the addresses, this makes p a candidate for the new segment.
        gro_cb(p)->data_offset = 40;  // as after its own pass through the handler
        gro_cb(p)->same_flow = 1;
        // The held packet's segment size is the limit for the next one: 100 bytes may merge, 101
        // may not.
        skb_shinfo(p)->gso_size = 100;
        list_head held;
        list_init(&held);
        list_push_back(skb_list_link(p), &held);

        skbuff* skb = gro_packet(c.next, c.next_payload);
        u32 held_len = p->len;
        skbuff* out = tcp4_gro_merge(&held, skb);
        // Growth of the held packet is the evidence of a merge. The returned pointer is a separate
        // answer, as the PSH row shows: it merges and is also handed back for delivery.
        EXPECT_EQ(p->len > held_len, c.merged);
        EXPECT_EQ(out == p, c.flushes_held);

        // A merged buffer belongs to the held one unless GRO gave it back to be freed.
        bool owned_by_held = c.merged && gro_cb(skb)->free == 0;
        list_unlink(skb_list_link(p));
        kfree_skb(p);
        if (!owned_by_held)
            kfree_skb(skb);
    }
}

TEST_F(TcpGro, DifferentOptionBytesAreNotMerged)
{
    seg_fields f;
    f.options = 4;
    skbuff* p = gro_packet(f, 100);
    // Data is at the IPv4 header, so 20 + 20 is the first option byte.
    p->data[20 + 20] = 0;  // an end-of-options byte where the next segment has a NOP
    gro_cb(p)->data_offset = 44;
    gro_cb(p)->same_flow = 1;
    skb_shinfo(p)->gso_size = 100;
    list_head held;
    list_init(&held);
    list_push_back(skb_list_link(p), &held);
    f.seq += 100;
    skbuff* skb = gro_packet(f, 100);
    u32 held_len = p->len;
    // The held packet comes back for delivery at its old length: same flow and next in sequence,
    // but the differing option byte keeps the two apart.
    EXPECT_EQ(tcp4_gro_merge(&held, skb), p);
    EXPECT_EQ(p->len, held_len);
    list_unlink(skb_list_link(p));
    kfree_skb(p);
    kfree_skb(skb);
}

TEST_F(TcpGro, ControlSegmentsAreNeverMergedAndBadChecksumsFlush)
{
    // With nothing held there is nothing to merge into or return, so the flush mark is what shows
    // that the segment was refused for aggregation.
    for (u8 flag : {SYN, FIN, URG}) {
        seg_fields f;
        f.flags = u8(ACK | flag);
        list_head held;
        list_init(&held);
        skbuff* skb = gro_packet(f, 10);
        EXPECT_EQ(tcp4_gro_merge(&held, skb), nullptr);
        EXPECT_EQ(gro_cb(skb)->flush, 1) << "flag " << unsigned(flag);
        kfree_skb(skb);
    }

    seg_fields f;
    skbuff* bad = gro_packet(f, 10);
    // Takes back the claim of a verified checksum, so the handler has to sum the segment itself.
    bad->hdr.ip_summed = CSUM_NONE;  // the checksum field is 0: wrong
    list_head held;
    list_init(&held);
    EXPECT_EQ(tcp4_gro_merge(&held, bad), nullptr);
    EXPECT_EQ(gro_cb(bad)->flush, 1);
    kfree_skb(bad);
}

TEST_F(TcpGro, FinishLeavesAPartialChecksumOverThePseudoHeader)
{
    seg_fields f;
    f.flags = ACK | CWR;
    skbuff* skb = gro_packet(f, 300);
    // Three results are traced to their sources: count becomes gso_segs, id_atomic adds the
    // fixed-ID type, and CWR in the header adds the 0x4 bit.
    gro_cb(skb)->count = 3;
    gro_cb(skb)->id_atomic = 1;
    EXPECT_EQ(tcp4_gro_finish(skb, 20), 0);
    EXPECT_EQ(skb->hdr.ip_summed, CSUM_PARTIAL);
    EXPECT_EQ(skb_shinfo(skb)->gso_segs, 3);
    EXPECT_EQ(skb_shinfo(skb)->gso_type, GSO_TCPV4 | GSO_FIXED_ID | 0x4u);
    const u8* th = skb->data + 20;
    // 300 bytes of payload and 20 of header make 320. The sum 0x0a000001 + 0x0a000002 + 326 is
    // 0x14000149, which folds to 0x1549; ~ undoes the complement taken by csum_fold.
    EXPECT_EQ(get_unaligned_be16(th + 16), u16(~csum_fold(pseudo(320))));
    EXPECT_EQ(skb->hdr.csum_from, u16(th - skb->head));
    EXPECT_EQ(skb->hdr.csum_at, 16);
    kfree_skb(skb);
}

}  // namespace
}  // namespace varnu
