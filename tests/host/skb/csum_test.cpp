// Checksums over buffers of every shape, the received-checksum states after verification,
// pulls and trims, partial checksums for offload, software segmentation into MSS pieces,
// the GRO merge, VLAN tags and the extension block.
#include <net/sock.h>
#include <net/xfrm.h>
#include <varnu/byteorder.h>
#include <varnu/err.h>
#include <varnu/netdevice.h>

#include "skb_fixture.h"

namespace varnu::skbtest {
namespace {

using CsumTest = SkbTest;

// The reference value for the tests below, computed over a flat copy of the pattern. Sums are
// compared after folding, because two 32-bit partial sums of the same bytes may differ in how
// their carries were gathered.
u16 flat_sum(u32 first, u32 len)
{
    std::vector<u8> b = SkbTest::expected(first, len);
    return csum_fold(csum_partial(b.data(), len, 0));
}

TEST_F(CsumTest, SumOverAnyShapeEqualsTheSumOfTheFlatBytes)
{
    struct shape {
        const char* name;
        u32 linear;
        std::vector<u32> frags;
        std::vector<member_shape> chain;
    };
    // The odd lengths are the point. In the second row the first fragment starts at offset 33, so
    // its bytes fall into the opposite halves of the 16-bit words and its partial sum must be
    // swapped before it is added.
    const shape shapes[] = {
        {"linear", 101, {}, {}},
        {"odd fragments", 33, {7, 100, 1}, {}},
        {"chain with odd members", 3, {5}, {{9, {11}}, {0, {13, 2}}}},
    };
    for (const shape& s : shapes) {
        SCOPED_TRACE(s.name);
        skbuff* skb = make(s.linear, s.frags, s.chain);
        u32 len = skb->len;
        EXPECT_EQ(csum_fold(skb_checksum(skb, 0, int(len), 0)), flat_sum(0, len));
        for (u32 off : {1u, 4u, len / 2}) {
            // Leaves out the last byte as well as the first ones, so the range starts and ends
            // inside pieces: 141 bytes with offset 1 give 139 bytes.
            u32 n = len - off - 1;
            EXPECT_EQ(csum_fold(skb_checksum(skb, int(off), int(n), 0)), flat_sum(off, n)) << off;
            std::vector<u8> copy(n);
            u32 sum = skb_copy_and_csum_bits(skb, int(off), copy.data(), int(n), 0);
            EXPECT_EQ(csum_fold(sum), flat_sum(off, n));
            EXPECT_EQ(copy, expected(off, n));
        }
        kfree_skb(skb);
    }
}

TEST_F(CsumTest, Crc32cStubSumsNothing)
{
    skbuff* skb = make(10);
    // The ops table supplies the summing functions. With this one the result stays at the 0 passed
    // in, although the ten bytes are not zero.
    EXPECT_EQ(__skb_checksum(skb, 0, 10, 0, crc32c_csum_ops), 0u);
    kfree_skb(skb);
}

TEST_F(CsumTest, CompleteVerificationRecordsTheSoftwareSum)
{
    skbuff* skb = make(40, {21});
    u32 s = skb_checksum(skb, 0, int(skb->len), 0);
    // Folding also complements, so adding this value to the packet's own sum gives all ones, which
    // folds to 0, the sign of a valid packet.
    skb->hdr.csum = csum_fold(s);  // the pseudo-header part that makes the packet valid
    EXPECT_EQ(__skb_checksum_complete(skb), 0);
    EXPECT_EQ(skb->hdr.ip_summed, CSUM_COMPLETE);
    EXPECT_TRUE(skb->hdr.csum_complete_sw);
    EXPECT_TRUE(skb->hdr.csum_valid);
    // The stored value is now the sum of the packet alone, without the pseudo-header part that was
    // in the field before the call.
    EXPECT_EQ(skb->hdr.csum, s);
    // The first call overwrote the field, so it is seeded again, this time with one bit flipped so
    // that the total no longer folds to zero. The valid flag is set beforehand to show that the
    // failing call clears it.
    skb->hdr.csum = csum_fold(s) ^ 1;
    skb->hdr.csum_valid = 1;
    EXPECT_NE(__skb_checksum_complete(skb), 0);
    EXPECT_FALSE(skb->hdr.csum_valid);
    kfree_skb(skb);
}

TEST_F(CsumTest, PullAndTrimKeepACompleteSumTrue)
{
    // Headers are pulled in even counts (an odd pull would move the rest to the other byte
    // lanes); trims may end anywhere.
    for (u32 cut : {2u, 6u, 78u}) {
        SCOPED_TRACE(cut);
        skbuff* skb = make(90, {45});
        skb->hdr.ip_summed = CSUM_COMPLETE;
        skb->hdr.csum = skb_checksum(skb, 0, int(skb->len), 0);
        skb_pull_rcsum(skb, cut);
        EXPECT_EQ(csum_fold(skb->hdr.csum), flat_sum(cut, 135 - cut));
        // The pulls of 2, 6 and 78 leave 133, 129 and 57 bytes, and the kept lengths are 129, 123
        // and 15. Each ends inside the fragment, and each removed tail starts at an odd offset, so
        // its sum must be swapped before it is subtracted.
        u32 keep = skb->len - 3 - cut / 2;  // odd and even trims
        ASSERT_EQ(pskb_trim_rcsum_slow(skb, keep), 0);
        EXPECT_EQ(skb->len, keep);
        EXPECT_EQ(csum_fold(skb->hdr.csum), flat_sum(cut, keep));
        EXPECT_EQ(pskb_trim_rcsum_slow(skb, keep + 5), 0) << "a longer length is no trim";
        EXPECT_EQ(skb->len, keep);
        kfree_skb(skb);
    }
}

// A pending sum is finished later from its start to the end of the packet. Once a pull passes that
// start the range no longer exists, so the state falls back to no checksum; the other states do
// not look at the start.
TEST_F(CsumTest, PullWithoutACompleteSumMovesTheDataAndEndsAPendingSumWhoseStartGoes)
{
    struct pull_case {
        const char* name;
        u8 state;
        u32 csum_start;  // offset of a pending sum's start from the data, before the pull
        u8 after;
    };
    const pull_case cases[] = {
        {"no sum", CSUM_NONE, 0, CSUM_NONE},
        {"verified", CSUM_UNNECESSARY, 0, CSUM_UNNECESSARY},
        {"pending, start kept", CSUM_PARTIAL, 8, CSUM_PARTIAL},
        {"pending, start pulled", CSUM_PARTIAL, 4, CSUM_NONE},
    };
    for (const pull_case& c : cases) {
        SCOPED_TRACE(c.name);
        skbuff* skb = make(40, {20});
        skb->hdr.ip_summed = c.state;
        // The start is stored from head, not from data, so it stays put when data moves. With a
        // pull of 8, a start at 8 is the new first byte and is kept, while a start at 4 lies
        // before the data.
        skb->hdr.csum_from = u16(skb_headroom(skb) + c.csum_start);
        u8* data = skb->data;
        unsigned len = skb->len;
        EXPECT_EQ(skb_pull_rcsum(skb, 8), data + 8);
        EXPECT_EQ(skb->data, data + 8);
        EXPECT_EQ(skb->len, len - 8);
        EXPECT_EQ(skb->hdr.ip_summed, c.after);
        kfree_skb(skb);
    }
}

TEST_F(CsumTest, OnlyVerifiedOrLocallyPartialPacketsSkipTheCheck)
{
    skbuff* skb = make(10);
    // Indexed by the state's value, so the order of the entries must follow the numbering of the
    // states. A complete sum still has to be checked against the pseudo-header, so it does not
    // skip the check.
    const bool skip[] = {false, true, false, true};  // none, unnecessary, complete, partial
    for (unsigned state = CSUM_NONE; state <= CSUM_PARTIAL; state++) {
        skb->hdr.ip_summed = state;
        EXPECT_EQ(skb_csum_unnecessary(skb), skip[state]) << state;
    }
    kfree_skb(skb);
}

TEST_F(CsumTest, PartialChecksumNeedsTheFieldInsideTheLinearData)
{
    skbuff* skb = make(60);
    EXPECT_TRUE(skb_partial_csum_set(skb, 20, 16));
    EXPECT_EQ(skb->hdr.ip_summed, CSUM_PARTIAL);
    EXPECT_EQ(skb->hdr.csum_from, skb_headroom(skb) + 20);
    EXPECT_EQ(skb->hdr.csum_at, 16);
    // The call also places the transport header at the start of the sum, so code that looks for
    // that header finds it.
    EXPECT_EQ(skb->hdr.trans_off, skb_headroom(skb) + 20);
    // The field is two bytes wide: 20 + 38 + 2 = 60 just fits the 60 linear bytes, and an offset
    // of 39 would need 61.
    EXPECT_TRUE(skb_partial_csum_set(skb, 20, 38)) << "field ends exactly at the data's end";
    EXPECT_FALSE(skb_partial_csum_set(skb, 20, 39));
    EXPECT_FALSE(skb_partial_csum_set(skb, 61, 0)) << "start beyond the linear data";
    // A trim that would cut the field is refused.
    ASSERT_TRUE(skb_partial_csum_set(skb, 20, 16));
    // The pending field was set back to offset 16, so it ends at 20 + 16 + 2 = 38. Keeping 38
    // bytes leaves it whole; keeping 37 would leave the device a place to write beyond the data.
    EXPECT_EQ(pskb_trim_rcsum_slow(skb, 37), -EINVAL);
    EXPECT_EQ(pskb_trim_rcsum_slow(skb, 38), 0);
    kfree_skb(skb);
}

TEST_F(CsumTest, DeviceCopyStoresThePendingChecksum)
{
    skbuff* skb = make(40, {33, 20});
    // The value already in the field is part of the sum. Starting from zero, with no
    // pseudo-header, makes the finished region sum to zero by itself.
    memset(skb->data + 20 + 16, 0, 2);
    ASSERT_TRUE(skb_partial_csum_set(skb, 20, 16));
    std::vector<u8> out(skb->len);
    skb_copy_and_csum_dev(skb, out.data());
    // The sum starts at byte 20 and runs over both fragments; the bytes before it are copied as
    // they are, as the next check shows.
    EXPECT_EQ(csum_fold(csum_partial(out.data() + 20, skb->len - 20, 0)), 0) << "the region now sums to zero";
    EXPECT_EQ(memcmp(out.data(), skb->data, 20), 0);
    kfree_skb(skb);
}

// A TCP-over-IPv4 GSO buffer: Ethernet, IPv4 and TCP headers (54 bytes) before `data`, the
// payload in the given shape. Payload bytes are pattern(54 + i).
class SegmentTest : public SkbTest {
protected:
    // 14 bytes of Ethernet, 20 of IPv4 and 20 of TCP.
    static constexpr u32 HDRS = 54;
    // Returns the buffer with data at the payload, so its length counts payload only and the
    // headers are reached through their offsets. Those offsets are therefore set before the pull.
    skbuff* gso(u32 linear_payload, std::vector<u32> frags, std::vector<member_shape> chain, u16 mss)
    {
        skbuff* skb = make(HDRS + linear_payload, frags, chain, 128);
        u8* h = skb->data;
        skb_reset_mac_header(skb);
        h[12] = 0x08, h[13] = 0x00;
        skb->hdr.proto = cpu_to_be16(0x0800);
        skb->link_hdr_len = 14;
        skb->hdr.net_off = u16(skb->hdr.mac_off + 14);
        skb->hdr.trans_off = u16(skb->hdr.mac_off + 34);
        // The upper four bits give the TCP header length in 4-byte words: 5 means 20 bytes. The
        // segment length computed in a later test depends on it.
        h[34 + 12] = 0x50;  // TCP data offset 5
        skb_pull(skb, HDRS);
        skb_shinfo(skb)->gso_size = mss;
        skb_shinfo(skb)->gso_type = GSO_TCPV4;
        skb_gso_cb(skb)->mac_offset = skb->hdr.mac_off;
        return skb;
    }
};

TEST_F(SegmentTest, SegmentsCarryTheHeadersAndMssPiecesOfPayload)
{
    struct seg_case {
        const char* name;
        u32 linear;
        std::vector<u32> frags;
        std::vector<member_shape> chain;
        u64 features;
    };
    // Every row adds up to 4344 = 3 * 1448 bytes of payload, so one set of checks fits all of
    // them. The last row is 10 + 1438, then 1448, then 1448 in chain members.
    const seg_case cases[] = {
        {"linear, no offloads", 4344, {}, {}, 0},
        {"fragments, scatter-gather and checksum", 100, {1000, 2000, 1244}, {}, DEV_FEAT_SG | DEV_FEAT_IP_CSUM},
        {"fragments, scatter-gather only", 0, {3000, 1344}, {}, DEV_FEAT_SG},
        {"chain, checksum only", 10, {1438}, {{1448, {}}, {0, {1448}}}, DEV_FEAT_HW_CSUM},
    };
    for (const seg_case& c : cases) {
        SCOPED_TRACE(c.name);
        skbuff* head = gso(c.linear, c.frags, c.chain, 1448);
        ASSERT_EQ(head->len, 4344u);
        // Copied from the link header, because data already points behind the headers. Each
        // segment must start with these same bytes.
        std::vector<u8> hdrs(skb_mac_header(head), skb_mac_header(head) + HDRS);
        skbuff* segs = skb_segment(head, c.features);
        ASSERT_FALSE(IS_ERR(segs));
        bool csum = c.features & (DEV_FEAT_IP_CSUM | DEV_FEAT_HW_CSUM);
        unsigned n = 0;
        skbuff* last = nullptr;
        for (skbuff* s = segs; s; s = s->next, n++) {
            EXPECT_EQ(s->len, HDRS + 1448);
            EXPECT_EQ(bytes(s, 0, int(HDRS)), hdrs);
            EXPECT_EQ(bytes(s, int(HDRS), 1448), expected(HDRS + n * 1448, 1448));
            EXPECT_EQ(s->hdr.net_off - skb_headroom(s), 14u);
            EXPECT_EQ(s->link_hdr_len, 14);
            EXPECT_EQ(skb_shinfo(s)->gso_size, 0) << "a segment is not segmented again";
            // Without a checksum offload the segmentation sums the payload while copying it and
            // leaves the sum in the control block, together with where it starts. The transport
            // protocol can then add its own header without reading the payload again.
            if (!csum) {
                EXPECT_EQ(s->hdr.ip_summed, CSUM_NONE);
                EXPECT_EQ(csum_fold(skb_gso_cb(s)->csum), flat_sum(HDRS + n * 1448, 1448));
                EXPECT_EQ(skb_gso_cb(s)->csum_start, skb_headroom(s) + HDRS);
            }
            last = s;
        }
        EXPECT_EQ(n, 3u);
        // The first segment's prev points to the last one, so a caller can reach the tail without
        // walking the list.
        EXPECT_EQ(segs->prev, last);
        kfree_skb_list(segs);
        // Segmentation does not consume the head; the caller frees it separately from the
        // segments, after success and after an error.
        kfree_skb(head);
    }
}

TEST_F(SegmentTest, ShortLastSegmentAndRefusedInputs)
{
    skbuff* head = gso(1000, {}, {}, 600);
    skbuff* segs = skb_segment(head, 0);
    ASSERT_FALSE(IS_ERR(segs));
    // 1000 bytes at an MSS of 600 give 600 and 400: the last segment takes what is left and is not
    // padded.
    EXPECT_EQ(segs->len, HDRS + 600);
    EXPECT_EQ(segs->next->len, HDRS + 400);
    EXPECT_EQ(segs->next->next, nullptr);
    kfree_skb_list(segs);
    kfree_skb(head);

    // A zero MSS would never end; without a link header there are no headers to copy; a VLAN
    // tag cut off names no protocol.
    head = gso(100, {}, {}, 0);
    EXPECT_EQ(PTR_ERR(skb_segment(head, 0)), -EINVAL);
    kfree_skb(head);
    head = gso(100, {}, {}, 50);
    head->hdr.mac_off = OFFSET_UNSET;
    EXPECT_EQ(PTR_ERR(skb_segment(head, 0)), -EINVAL);
    kfree_skb(head);
    head = gso(0, {}, {}, 50);
    head->hdr.proto = cpu_to_be16(0x8100);
    head->link_hdr_len = u16(HDRS - 2);  // the tag's type field would lie beyond the data
    EXPECT_EQ(PTR_ERR(skb_segment(head, 0)), -EINVAL);
    // The payload is empty, so any headers still pushed in front after the refusal would show up
    // as a length of 54.
    EXPECT_EQ(head->len, 0u) << "the head is left as it came";
    kfree_skb(head);
}

TEST_F(SegmentTest, MoreThanSeventeenFragmentsPerSegmentIsRefused)
{
    // Seventeen fragments of 2 bytes hold 34 bytes, and the chain member brings the last 2 of the
    // 36-byte segment. That one segment would need an eighteenth descriptor.
    std::vector<u32> tiny(MAX_FRAGS, 2);
    skbuff* head = gso(0, tiny, {{0, {2}}}, 36);
    EXPECT_EQ(PTR_ERR(skb_segment(head, DEV_FEAT_SG | DEV_FEAT_HW_CSUM)), -EINVAL);
    kfree_skb(head);
}

TEST_F(SegmentTest, PartialSegmentationGroupsWholeSegments)
{
    // 4000 bytes hold two whole segments of 1448: they go out together, the rest alone.
    skbuff* head = gso(0, {3000, 1000}, {}, 1448);
    // Partial segmentation lets the device cut a group whose headers differ only in what it can
    // fill in. The first buffer carries 2 * 1448 = 2896 bytes and keeps its gso_size; the
    // remaining 1104 bytes are a plain segment.
    skbuff* segs = skb_segment(head, DEV_FEAT_SG | DEV_FEAT_HW_CSUM | DEV_FEAT_GSO_PARTIAL);
    ASSERT_FALSE(IS_ERR(segs));
    EXPECT_EQ(segs->len, HDRS + 2 * 1448);
    EXPECT_EQ(skb_shinfo(segs)->gso_size, 1448);
    EXPECT_EQ(skb_shinfo(segs)->gso_segs, 2);
    EXPECT_TRUE(skb_shinfo(segs)->gso_type & GSO_PARTIAL);
    EXPECT_EQ(bytes(segs, int(HDRS), 2 * 1448), expected(HDRS, 2 * 1448));
    ASSERT_NE(segs->next, nullptr);
    EXPECT_EQ(segs->next->len, HDRS + 4000 - 2 * 1448);
    EXPECT_EQ(skb_shinfo(segs->next)->gso_size, 0) << "less than one segment left";
    EXPECT_EQ(segs->next->next, nullptr);
    kfree_skb_list(segs);
    kfree_skb(head);
}

TEST_F(SegmentTest, ChainMembersAsSegmentsWhenTheSizeIsByFragments)
{
    // With this special size the boundaries come from the chain: the head's own 1000 bytes, then
    // each member whole, the last one being 300 + 200. No MSS is applied.
    skbuff* head = gso(1000, {}, {{1000, {}}, {300, {200}}}, GSO_SIZE_BY_FRAGS);
    skbuff* segs = skb_segment(head, 0);
    ASSERT_FALSE(IS_ERR(segs));
    const u32 lens[] = {1000, 1000, 500};
    u32 at = HDRS, n = 0;
    for (skbuff* s = segs; s; s = s->next, n++) {
        // Stops before a surplus segment would read past the end of lens.
        ASSERT_LT(n, 3u);
        EXPECT_EQ(s->len, HDRS + lens[n]);
        EXPECT_EQ(bytes(s, int(HDRS), int(lens[n])), expected(at, lens[n]));
        at += lens[n];
    }
    EXPECT_EQ(n, 3u);
    kfree_skb_list(segs);
    kfree_skb(head);
}

// Segments of one flow merged by GRO (their heads are page fragments, so each is stolen)
// come out of segmentation as the same segments again.
TEST_F(SegmentTest, GroMergeThenSegmentGivesTheSegmentsBack)
{
    constexpr u32 MSS = 1448, N = 4;
    skbuff* wire[N];
    for (u32 i = 0; i < N; i++) {
        // The area must hold 64 bytes of headroom, 54 of headers, 1448 of payload and the shared
        // info behind them; the first three come to 1566 of the 2048.
        void* area = napi_alloc_frag(2048);
        skbuff* s = build_skb(area, 2048);
        skb_reserve_room(s, 64);
        u8* d = skb_put(s, HDRS + MSS);
        memset(d, 0, HDRS);
        d[12] = 0x08;
        d[14] = 0x45;
        d[34 + 12] = 0x50;
        // The pattern counts payload bytes only and runs on from one packet to the next, so the
        // merged data can be checked as one stream from 0.
        for (u32 k = 0; k < MSS; k++)
            d[HDRS + k] = pattern(i * MSS + k);
        skb_reset_mac_header(s);
        s->hdr.proto = cpu_to_be16(0x0800);
        s->link_hdr_len = 14;
        s->hdr.net_off = u16(s->hdr.mac_off + 14);
        s->hdr.trans_off = u16(s->hdr.mac_off + 34);
        *gro_cb(s) = {};
        // Tells the merge how many bytes at data are headers. An arriving packet keeps its headers
        // in place, while the held one is pulled to its payload below.
        gro_cb(s)->data_offset = int(HDRS);
        wire[i] = s;
    }
    skbuff* held = wire[0];
    skb_pull(held, HDRS);
    for (u32 i = 1; i < N; i++) {
        ASSERT_EQ(skb_gro_receive(held, wire[i]), 0);
        EXPECT_EQ(gro_cb(wire[i])->free, GRO_FREE_STOLEN_HEAD);
        // The held buffer now has a fragment that points into this head's page, so only the record
        // is freed. Freeing the head too would drop a page reference that has moved.
        kfree_skb_partial(wire[i], true);
    }
    EXPECT_EQ(held->len, N * MSS);
    // The counter holds the packets merged in, not the held one itself.
    EXPECT_EQ(gro_cb(held)->count, N - 1);
    // The merge leaves these fields to the step that completes the packet. They are set here by
    // hand, as skb_segment needs the size to cut by.
    skb_shinfo(held)->gso_size = MSS;
    skb_shinfo(held)->gso_type = GSO_TCPV4;
    skb_gso_cb(held)->mac_offset = held->hdr.mac_off;
    skbuff* segs = skb_segment(held, DEV_FEAT_SG | DEV_FEAT_IP_CSUM);
    ASSERT_FALSE(IS_ERR(segs));
    u32 n = 0;
    for (skbuff* s = segs; s; s = s->next, n++) {
        EXPECT_EQ(s->len, HDRS + MSS);
        EXPECT_EQ(bytes(s, int(HDRS), int(MSS)), expected(n * MSS, MSS));
    }
    EXPECT_EQ(n, N);
    kfree_skb_list(segs);
    kfree_skb(held);
}

TEST_F(SegmentTest, LastSegmentTakesTheSocketCharge)
{
    skbuff* head = gso(2000, {}, {}, 1000);
    unsigned charge = head->true_size;
    // A socket record that only counts its write memory: the base count keeps it alive.
    static sock owner;
    owner = sock{};
    // One base reference for the socket plus the buffer's charge. When the charge is returned the
    // count must be exactly 1 again.
    refcount_set(&owner.sk_wmem_alloc, 1 + charge);
    // Releasing write memory reports new space through this callback, so the bare socket needs
    // one, even if it does nothing.
    owner.sk_write_space = [](sock*) {};
    head->sk = &owner;
    head->destructor = sock_wfree;
    skbuff* segs = skb_segment(head, 0);
    ASSERT_FALSE(IS_ERR(segs));
    skbuff* last = segs->prev;
    EXPECT_EQ(last->destructor, sock_wfree);
    EXPECT_EQ(last->sk, &owner);
    // sock_wfree gives back the true_size of the buffer it is called for. The segment that takes
    // over the destructor must therefore also take the head's original charge, or the socket's
    // count would not return to 1.
    EXPECT_EQ(last->true_size, charge);
    EXPECT_EQ(head->destructor, nullptr);
    kfree_skb_list(segs);
    EXPECT_EQ(refcount_read(&owner.sk_wmem_alloc), 1u);  // the charge came back, once
    kfree_skb(head);
}

TEST_F(SegmentTest, GsoLengthsCountTheTransportHeader)
{
    skbuff* head = gso(3000, {}, {}, 1448);
    // 20 bytes of TCP header and 1448 of payload make 1468. The IPv4 header raises that to 1488
    // and the Ethernet header to 1502, which are the two limits tested below; one byte less is
    // refused.
    EXPECT_EQ(skb_gso_seglen(head), 20u + 1448);
    EXPECT_TRUE(skb_gso_validate_network_len(head, 1488));
    EXPECT_FALSE(skb_gso_validate_network_len(head, 1487));
    EXPECT_TRUE(skb_gso_validate_mac_len(head, 1502));
    EXPECT_FALSE(skb_gso_validate_mac_len(head, 1501));
    kfree_skb(head);
}

// GRO: an arriving segment whose first `data_offset` bytes are its headers.
class GroTest : public SkbTest {
protected:
    // Plays the packet already held by GRO: its data is at the payload and its control block
    // starts out zeroed, so the merge counters begin at 0.
    skbuff* held_with(u32 linear, std::vector<u32> frags)
    {
        skbuff* held = make(linear, frags);
        *gro_cb(held) = {};
        return held;
    }
    void arrive(skbuff* skb, int data_offset)
    {
        *gro_cb(skb) = {};
        // Set after the control block was cleared, which would wipe it. Headers stay in the
        // buffer; the merge skips this many bytes.
        gro_cb(skb)->data_offset = data_offset;
    }
};

TEST_F(GroTest, FragmentsMoveToTheHeldBuffer)
{
    skbuff* held = held_with(100, {500});
    // The pattern starts at 560, so the payload behind the 40 header bytes begins at 600, exactly
    // where the held 100 + 500 bytes end.
    skbuff* skb = make(40, {300, 200}, {}, 64, 600 - 40);
    arrive(skb, 40);
    unsigned ts = held->true_size;
    ASSERT_EQ(skb_gro_receive(held, skb), 0);
    EXPECT_EQ(held->len, 1100u);
    EXPECT_EQ(skb_shinfo(held)->nr_frags, 3);
    // The payload lay in fragments only, so the descriptors moved and the head stayed behind. The
    // emptied buffer is therefore freed in the ordinary way, head included.
    EXPECT_EQ(gro_cb(skb)->free, GRO_FREE);
    EXPECT_EQ(gro_cb(skb)->same_flow, 1);
    EXPECT_EQ(gro_cb(held)->count, 1);
    EXPECT_EQ(held->true_size, ts + 2 * 4096) << "the fragments' charge moves with them";
    EXPECT_EQ(bytes(held, 0, 1100), expected(0, 1100));
    kfree_skb(skb);
    kfree_skb(held);
}

TEST_F(GroTest, PageFragmentHeadIsStolen)
{
    skbuff* held = held_with(100, {});
    void* area = napi_alloc_frag(1024);
    skbuff* skb = build_skb(area, 1024);
    // 40 header bytes and 300 of payload. The payload sits in the head, but the head is itself a
    // page fragment, so it can be handed over as a descriptor without a copy.
    u8* d = skb_put(skb, 340);
    for (u32 i = 0; i < 300; i++)
        d[40 + i] = pattern(100 + i);
    arrive(skb, 40);
    ASSERT_EQ(skb_gro_receive(held, skb), 0);
    EXPECT_EQ(gro_cb(skb)->free, GRO_FREE_STOLEN_HEAD);
    EXPECT_EQ(held->len, 400u);
    EXPECT_EQ(bytes(held, 0, 400), expected(0, 400));
    kfree_skb_partial(skb, true);
    kfree_skb(held);
}

TEST_F(GroTest, FullFragmentArrayChainsTheSegment)
{
    std::vector<u32> sizes(MAX_FRAGS, 10);
    skbuff* held = held_with(0, sizes);
    // The held buffer has 17 * 10 = 170 bytes and no free descriptor, and a heap head cannot
    // become a fragment. The segment's 40 payload bytes start at pattern 170 and are linked in as
    // a chain member.
    skbuff* skb = make(60, {}, {}, 64, 170 - 20);
    arrive(skb, 20);
    ASSERT_EQ(skb_gro_receive(held, skb), 0);
    EXPECT_EQ(skb_shinfo(held)->frag_chain, skb);
    EXPECT_EQ(gro_cb(held)->last, skb);
    EXPECT_EQ(held->len, 210u);
    // A chained segment serves only as payload from now on; its header part is no longer used
    // through this buffer.
    EXPECT_TRUE(skb->payload_only);
    EXPECT_EQ(bytes(held, 0, 210), expected(0, 210));
    // A second one goes after it.
    skbuff* next = make(30, {}, {}, 64, 210 - 10);
    arrive(next, 10);
    ASSERT_EQ(skb_gro_receive(held, next), 0);
    // The control block's last pointer gives the place to append, so the new segment goes behind
    // the first. Both now belong to the held buffer and are freed with it.
    EXPECT_EQ(skb->next, next);
    EXPECT_EQ(bytes(held, 0, 230), expected(0, 230));
    kfree_skb(held);
}

TEST_F(GroTest, TooLongOrFlushedIsRefusedUnchanged)
{
    skbuff* held = held_with(0, {});
    // The segment brings 576 - 40 = 536 bytes, and 65000 + 536 = 65536 is one more than a 16-bit
    // length can hold.
    held->len = 65000;  // as if 65000 bytes were held
    skbuff* skb = make(576, {});
    arrive(skb, 40);
    EXPECT_EQ(skb_gro_receive(held, skb), -E2BIG);
    // The made-up length is taken back, so the second refusal can come only from the flush flag
    // and the free sees a consistent buffer.
    held->len = 0;
    gro_cb(skb)->flush = 1;
    EXPECT_EQ(skb_gro_receive(held, skb), -E2BIG);
    EXPECT_EQ(held->len, 0u);
    EXPECT_EQ(skb->len, 576u);
    kfree_skb(skb);
    kfree_skb(held);
}

TEST_F(CsumTest, VlanTagPushedIntoThePacketAndPoppedBack)
{
    skbuff* skb = make(60, {}, {}, 32);
    skb_reset_mac_header(skb);
    skb->data[12] = 0x08, skb->data[13] = 0x00;
    skb->hdr.proto = cpu_to_be16(0x0800);
    skb->link_hdr_len = 14;
    skb_set_network_header(skb, 14);
    std::vector<u8> frame(skb->data, skb->data + 60);

    ASSERT_EQ(skb_vlan_push(skb, 0x8100, 5), 0);
    EXPECT_TRUE(skb->hdr.vlan_tagged);
    EXPECT_EQ(skb->len, 60u) << "the first tag stays accelerated";
    // The record has room for one tag. The second push writes the first tag, 5, into the packet,
    // which grows by 4 bytes, and keeps the new outer tag, 7, in the record.
    ASSERT_EQ(skb_vlan_push(skb, 0x88a8, 7), 0);
    EXPECT_EQ(skb->len, 64u);
    EXPECT_EQ(get_unaligned_be16(skb->data + 12), 0x8100);
    EXPECT_EQ(get_unaligned_be16(skb->data + 14), 5);
    // The protocol names what now follows the Ethernet addresses, and that is the inner tag. The
    // link header has grown from 14 to 18 bytes for the same reason.
    EXPECT_EQ(be16_to_cpu(skb->hdr.proto), 0x8100);
    EXPECT_EQ(skb->link_hdr_len, 18);

    ASSERT_EQ(skb_vlan_pop(skb), 0);  // the accelerated outer tag goes; the inner one becomes it
    EXPECT_TRUE(skb->hdr.vlan_tagged);
    EXPECT_EQ(skb->hdr.vlan_tag, 5);
    EXPECT_EQ(be16_to_cpu(skb->hdr.proto), 0x0800);
    EXPECT_EQ(std::vector<u8>(skb->data, skb->data + 60), frame);
    EXPECT_EQ(skb->link_hdr_len, 14);

    // A tag is still in the record, so another push has to write it into the packet in front of
    // the network header. That works only with data at the link header; the second try shows that
    // a refusal changes nothing the next call depends on.
    skb_pull(skb, 14);
    EXPECT_EQ(skb_vlan_push(skb, 0x8100, 9), -EINVAL) << "data must be at the link header";
    EXPECT_EQ(skb_vlan_push(skb, 0x8100, 9), -EINVAL) << "and fails every time";
    kfree_skb(skb);
}

TEST_F(CsumTest, ExtensionOfASharedBlockIsAddedToAPrivateCopy)
{
    skbuff* skb = alloc_skb(64, GFP_KERNEL);
    auto* sp = static_cast<xfrm_security_path*>(skb_ext_add(skb, SKB_EXT_SEC_PATH));
    ASSERT_NE(sp, nullptr);
    xfrm_state x{};
    // The state lives on the stack and must not reach zero. One reference is the test's own and
    // the next belongs to the security path.
    refcount_set(&x.refcount, 1);
    xfrm_state_hold(&x);
    sp->xvec[sp->len++] = &x;
    skbuff* c = skb_clone(skb, GFP_ATOMIC);
    // Cloning shares the extension block and takes no further reference on the state, so the count
    // is still 2 here.
    EXPECT_EQ(c->ext, skb->ext);
    void* area = skb_ext_add(c, SKB_EXT_SEC_PATH);
    EXPECT_EQ(area, skb_ext_find(c, SKB_EXT_SEC_PATH));
    EXPECT_NE(c->ext, skb->ext) << "the clone's block was copied";
    EXPECT_EQ(int(refcount_read(&x.refcount)), 3) << "the copy holds the state as well";
    void* br = skb_ext_add(c, SKB_EXT_BRIDGE_NF);
    ASSERT_NE(br, nullptr);
    EXPECT_EQ(skb_ext_find(skb, SKB_EXT_BRIDGE_NF), nullptr) << "the original did not change";
    // Deleting the extension from the copy drops only the copy's reference. The last one held by a
    // buffer goes when the original is freed, which leaves the test's own.
    __skb_ext_del(c, SKB_EXT_SEC_PATH);
    EXPECT_EQ(int(refcount_read(&x.refcount)), 2);
    kfree_skb(c);
    kfree_skb(skb);
    EXPECT_EQ(int(refcount_read(&x.refcount)), 1);
}

// Works on real packet bytes instead of the pattern, because the code under test parses the
// headers. The split between head and fragment is free, so headers can also be placed where they
// must first be pulled in.
class SetupTest : public SkbTest {
protected:
    // A buffer holding `pkt`, the first `linear` bytes in the head and the rest in one
    // fragment, with the network header at `data`.
    skbuff* from_bytes(const std::vector<u8>& pkt, u32 linear, u16 proto)
    {
        skbuff* skb = alloc_skb(64 + linear, GFP_KERNEL);
        skb_reserve_room(skb, 64);
        memcpy(skb_put(skb, linear), pkt.data(), linear);
        // The rest goes into a single page, so at most 4096 bytes may lie beyond the linear part.
        if (pkt.size() > linear) {
            page* p = alloc_page(GFP_KERNEL);
            memcpy(page_address(p), pkt.data() + linear, pkt.size() - linear);
            skb_add_rx_frag(skb, 0, p, 0, int(pkt.size() - linear), 4096);
        }
        skb_reset_network_header(skb);
        skb->hdr.proto = cpu_to_be16(proto);
        return skb;
    }
};

// Builds an IPv4 packet with the given header length in 4-byte words and raw fragment field. In
// that field 0x2000 means more fragments follow, and 0x4000 only forbids fragmenting, so it still
// describes a whole packet.
std::vector<u8> ipv4(u8 protocol, unsigned ihl_words, u16 frag, unsigned l4_len)
{
    std::vector<u8> p(ihl_words * 4 + l4_len);
    p[0] = u8(0x40 | ihl_words);
    put_unaligned_be16(u16(p.size()), &p[2]);
    put_unaligned_be16(frag, &p[6]);
    p[8] = 64;
    p[9] = protocol;
    const u8 addrs[8] = {10, 0, 0, 1, 10, 0, 0, 2};
    memcpy(&p[12], addrs, 8);
    // A transport part of 12 bytes or less has no data offset byte; the row with a cut-off TCP
    // header needs this guard.
    if (protocol == 6 && l4_len > 12)
        p[ihl_words * 4 + 12] = 0x50;
    for (unsigned i = ihl_words * 4 + 20; i < p.size(); i++)
        p[i] = pattern(i);
    return p;
}

// IPv6 with the given extension headers (type, bytes) before a transport header of `l4_len`;
// the payload length is off by `payload_fix`.
std::vector<u8> ipv6(std::vector<std::pair<u8, std::vector<u8>>> ext, u8 protocol, unsigned l4_len, int payload_fix = 0)
{
    std::vector<u8> p(40);
    p[0] = 0x60;
    p[8] = 0xfe, p[9] = 0x80, p[23] = 1;
    p[24] = 0xfe, p[25] = 0x80, p[39] = 2;
    // Each header names the type of the one after it. The fixed header names the first extension,
    // and the loop overwrites each extension's first byte with the next type or, at the end, the
    // transport protocol.
    p[6] = ext.empty() ? protocol : ext[0].first;
    for (size_t i = 0; i < ext.size(); i++) {
        std::vector<u8> h = ext[i].second;
        h[0] = i + 1 < ext.size() ? ext[i + 1].first : protocol;
        p.insert(p.end(), h.begin(), h.end());
    }
    size_t l4 = p.size();
    p.resize(l4 + l4_len);
    if (protocol == 6)
        p[l4 + 12] = 0x50;
    // The fixed 40 bytes do not count as payload. With two 8-byte extensions, 20 bytes of TCP and
    // a fix of -30 the field says 6, which ends inside the first extension.
    put_unaligned_be16(u16(int(p.size()) - 40 + payload_fix), &p[4]);
    return p;
}

// Shortens the bytes but not the length field inside them, so the packet claims more than it
// holds.
std::vector<u8> cut(std::vector<u8> v, size_t n)
{
    v.resize(n);
    return v;
}

TEST_F(SetupTest, PartialChecksumFromTheHeadersOrAClearRefusal)
{
    // The second byte of an option header gives its length beyond the first 8 bytes, so eight zero
    // bytes are a complete header.
    const std::vector<u8> hop = {0, 0, 0, 0, 0, 0, 0, 0}, dst = {0, 0, 0, 0, 0, 0, 0, 0};
    // The upper 13 bits of the third and fourth bytes are the offset: 0x0008 is offset 1, a later
    // piece without the transport header. An atomic fragment has offset 0 and no more-fragments
    // bit, so the packet is whole and can be set up.
    const std::vector<u8> frag_off = {0, 0, 0x00, 0x08, 0, 0, 0, 1}, atomic_frag = {0, 0, 0, 0, 0, 0, 0, 1};
    struct setup_case {
        const char* name;
        std::vector<u8> pkt;
        u16 proto;
        u32 linear;
        int result;
        // The expected start is the length of all headers before the transport: 6 * 4 = 24 with
        // IPv4 options, 40 + 8 + 8 = 56 after two IPv6 extensions. The field lies 16 bytes into a
        // TCP header and 6 into a UDP one.
        u16 start, at;
    };
    const setup_case cases[] = {
        {"ipv4 tcp", ipv4(6, 5, 0, 40), 0x0800, 60, 0, 20, 16},
        {"ipv4 udp", ipv4(17, 5, 0x4000, 30), 0x0800, 50, 0, 20, 6},
        {"ipv4 with options", ipv4(6, 6, 0, 20), 0x0800, 44, 0, 24, 16},
        {"ipv4 headers in a fragment", ipv4(6, 5, 0, 100), 0x0800, 0, 0, 20, 16},
        {"ipv4 header length below 20", ipv4(6, 4, 0, 44), 0x0800, 60, -EPROTO, 0, 0},
        {"ipv4 fragment", ipv4(6, 5, 0x2000, 40), 0x0800, 60, -EPROTO, 0, 0},
        {"ipv4 icmp", ipv4(1, 5, 0, 40), 0x0800, 60, -EPROTO, 0, 0},
        {"ipv4 cut short", cut(ipv4(6, 5, 0, 40), 12), 0x0800, 12, -EPROTO, 0, 0},
        {"ipv4 tcp header cut short", ipv4(6, 5, 0, 10), 0x0800, 30, -EPROTO, 0, 0},
        {"ipv6 tcp after options", ipv6({{0, hop}, {60, dst}}, 6, 20), 0x86dd, 76, 0, 56, 16},
        {"ipv6 udp after an atomic fragment", ipv6({{44, atomic_frag}}, 17, 8), 0x86dd, 10, 0, 48, 6},
        {"ipv6 fragment with an offset", ipv6({{44, frag_off}}, 6, 20), 0x86dd, 68, -EPROTO, 0, 0},
        {"ipv6 headers beyond the payload", ipv6({{0, hop}, {60, dst}}, 6, 20, -30), 0x86dd, 76, -EPROTO, 0, 0},
        {"not ip", ipv4(6, 5, 0, 40), 0x0806, 60, -EPROTO, 0, 0},
    };
    for (const setup_case& c : cases) {
        SCOPED_TRACE(c.name);
        skbuff* skb = from_bytes(c.pkt, c.linear, c.proto);
        // The packets are built with an empty checksum field, so the call is asked to compute the
        // pseudo-header part and store it there as the seed.
        int r = skb_checksum_setup(skb, true);
        EXPECT_EQ(r, c.result);
        // Pulling headers into the head moves bytes but must not change the packet's length, on
        // success or refusal.
        EXPECT_EQ(skb->len, c.pkt.size());
        EXPECT_EQ(bytes(skb, 0, int(skb->len)).size(), c.pkt.size());
        if (!r) {
            EXPECT_EQ(skb->hdr.ip_summed, CSUM_PARTIAL);
            EXPECT_EQ(skb_checksum_start_offset(skb), c.start);
            EXPECT_EQ(skb->hdr.csum_at, c.at);
            // Completing as a device would gives a checksum valid with the pseudo-header.
            u8* l4 = skb->data + c.start;
            u32 l4_len = skb->len - c.start;
            // The header and its checksum field must be linear now, even in the rows that started
            // with fewer linear bytes, since the code below writes through a plain pointer.
            ASSERT_LE(c.start + c.at + 2u, skb_headlen(skb));
            // The seed in the field is part of this sum. If D is the sum of the data and P that of
            // the pseudo-header, the stored value is the complement of D + P; summing the data
            // again and adding P then gives all ones, which folds to 0.
            u16 done = csum_fold(skb_checksum(skb, c.start, int(l4_len), 0));
            put_unaligned_be16(done, l4 + c.at);
            u32 sum = skb_checksum(skb, c.start, int(l4_len), 0);
            u8 proto = c.at == 16 ? 6 : 17;
            u16 verdict;
            if (c.proto == 0x0800) {
                // The IPv4 pseudo-header: both addresses, a zero byte, the protocol and the
                // transport length.
                u8 ph[12] = {};
                memcpy(ph, skb->data + 12, 8);
                ph[9] = proto;
                put_unaligned_be16(u16(l4_len), ph + 10);
                verdict = csum_fold(csum_partial(ph, 12, sum));
            } else {
                verdict = csum_ipv6_magic(skb->data + 8, skb->data + 24, l4_len, proto, sum);
            }
            EXPECT_EQ(verdict, 0);
        }
        kfree_skb(skb);
    }
}

TEST_F(SetupTest, UntagMakesTheInPacketTagAccelerated)
{
    // Ethernet with an 802.1Q tag (vid 42) around IPv4, received with data after the 14 bytes.
    std::vector<u8> frame(60);
    for (int i = 0; i < 12; i++)
        frame[size_t(i)] = u8(0xa0 + i);
    put_unaligned_be16(0x8100, &frame[12]);
    put_unaligned_be16(42, &frame[14]);
    put_unaligned_be16(0x0800, &frame[16]);
    frame[18] = 0x45;
    skbuff* skb = from_bytes(frame, 60, 0x8100);
    skb_reset_mac_header(skb);
    // Leaves data at the tag's value, as a driver does once it has taken the 14-byte link header
    // off.
    skb_pull(skb, 14);
    skb_reset_network_header(skb);
    skb_get(skb);  // shared: the untag works on a clone
    skbuff* orig = skb;
    skb = skb_vlan_untag(skb);
    ASSERT_NE(skb, nullptr);
    EXPECT_NE(skb, orig);
    // The untag gave up the caller's reference on the shared buffer and returned a different one,
    // so the original is left with the single reference that the test frees at the end.
    EXPECT_EQ(atomic_read(&orig->refs), 1);
    EXPECT_TRUE(skb->hdr.vlan_tagged);
    EXPECT_EQ(skb->hdr.vlan_tag, 42);
    EXPECT_EQ(be16_to_cpu(skb->hdr.vlan_tpid), 0x8100);
    EXPECT_EQ(be16_to_cpu(skb->hdr.proto), 0x0800);
    EXPECT_EQ(skb->data[0], 0x45);
    EXPECT_EQ(skb->link_hdr_len, 14);
    u8* mac = skb_mac_header(skb);
    // The addresses were moved 4 bytes up over the removed tag, so the link header again ends
    // right before the IP header.
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(mac[i], 0xa0 + i);
    EXPECT_EQ(get_unaligned_be16(mac + 12), 0x0800);
    // The first byte at data is the upper half of the tag value 42, which is 0. A changed original
    // would show the IP header's 0x45 here.
    EXPECT_EQ(orig->data[0], 0x00) << "the original still sees its tag";
    kfree_skb(skb);
    kfree_skb(orig);

    // Too short to hold a tag: freed, null.
    skb = from_bytes(std::vector<u8>(18), 18, 0x8100);
    skb_reset_mac_header(skb);
    skb_pull(skb, 14);
    // After the pull 4 bytes remain, the tag value and the type, with nothing behind them. The
    // call has already freed the buffer, so there is no free after it.
    EXPECT_EQ(skb_vlan_untag(skb), nullptr);
}

using MplsTest = SkbTest;

TEST_F(MplsTest, PushDecrementPopRoundTripKeepsFrameAndSum)
{
    skbuff* skb = make(60, {}, {}, 32);
    skb_reset_mac_header(skb);
    put_unaligned_be16(0x0800, skb->data + 12);
    skb->hdr.proto = cpu_to_be16(0x0800);
    skb->link_hdr_len = 14;
    skb_set_network_header(skb, 14);
    skb->hdr.ip_summed = CSUM_COMPLETE;
    skb->hdr.csum = skb_checksum(skb, 0, 60, 0);
    std::vector<u8> frame(skb->data, skb->data + 60);
    // Compares the stored sum with a fresh one over the whole packet, link header included. Each
    // step below changes bytes and must adjust the stored sum by the same amount.
    auto sum_is_true = [&] { return csum_fold(skb->hdr.csum) == csum_fold(skb_checksum(skb, 0, int(skb->len), 0)); };

    // The new type must be an MPLS one; the refused call leaves the packet ready for the push that
    // follows.
    EXPECT_EQ(skb_mpls_push(skb, cpu_to_be32(0x12345140), cpu_to_be16(0x0800), 14, true), -EINVAL);
    ASSERT_EQ(skb_mpls_push(skb, cpu_to_be32(0x12345140), cpu_to_be16(0x8847), 14, true), 0);
    EXPECT_EQ(skb->len, 64u);
    EXPECT_EQ(get_unaligned_be16(skb->data + 12), 0x8847);
    EXPECT_EQ(get_unaligned_be32(skb->data + 14), 0x12345140u);
    // The label does not say what it carries, so the old protocol is kept here while the link
    // header's type changes to MPLS.
    EXPECT_EQ(be16_to_cpu(skb->hdr.inner_proto), 0x0800);
    EXPECT_EQ(skb->hdr.net_off - skb->hdr.mac_off, 14);
    EXPECT_TRUE(sum_is_true());

    ASSERT_EQ(skb_mpls_dec_ttl(skb), 0);
    // The TTL is the lowest byte of the label entry, so 0x40 becomes 0x3f and the label bits above
    // it stay the same.
    EXPECT_EQ(get_unaligned_be32(skb->data + 14), 0x1234513fu);
    EXPECT_TRUE(sum_is_true());

    ASSERT_EQ(skb_mpls_pop(skb, cpu_to_be16(0x0800), 14, true), 0);
    EXPECT_EQ(std::vector<u8>(skb->data, skb->data + 60), frame);
    EXPECT_EQ(be16_to_cpu(skb->hdr.proto), 0x0800);
    EXPECT_TRUE(sum_is_true());
    EXPECT_EQ(skb_mpls_dec_ttl(skb), -EINVAL) << "not MPLS any more";
    // Removing a label from a packet that has none counts as success, unlike the TTL step just
    // before, which needs a label to work on.
    EXPECT_EQ(skb_mpls_pop(skb, cpu_to_be16(0x0800), 14, true), 0) << "nothing to pop";
    kfree_skb(skb);
}

TEST_F(MplsTest, SpentTtlIsRefusedAndLeftAlone)
{
    // A TTL of 1 would run out with this hop, and 0 would wrap to 255. Both are refused before the
    // entry is written, so its value can be compared unchanged.
    for (u32 ttl : {1u, 0u}) {
        SCOPED_TRACE(ttl);
        skbuff* skb = make(40, {}, {}, 32);
        skb_reset_mac_header(skb);
        skb->hdr.proto = cpu_to_be16(0x8847);
        skb->link_hdr_len = 14;
        put_unaligned_be32(0xabcde100 | ttl, skb->data + 14);
        EXPECT_EQ(skb_mpls_dec_ttl(skb), -EINVAL);
        EXPECT_EQ(get_unaligned_be32(skb->data + 14), 0xabcde100 | ttl);
        kfree_skb(skb);
    }
}

using TrimmedTest = SkbTest;

unsigned seen_len;
u16 seen_first;
// Passed as the checksum callback. It keeps what it saw in the two variables above, since it has
// no other way to report back, and returns 0 for a good checksum.
u16 record_and_pass(skbuff* skb)
{
    seen_len = skb->len;
    seen_first = skb->data[0];
    return 0;
}
u16 refuse(skbuff*) { return 1; }

TEST_F(TrimmedTest, CheckSeesExactlyTheTransportBytes)
{
    skbuff* skb = make(60, {20});  // 20 header bytes, 40 transport bytes, 20 bytes of padding
    skb_set_transport_header(skb, 20);
    skb->hdr.ip_summed = CSUM_COMPLETE;
    skb->hdr.csum = skb_checksum(skb, 0, int(skb->len), 0);
    // During the callback data is at the transport header and the 20 bytes of padding are gone,
    // hence 40 bytes starting with pattern(20). Afterwards the header bytes are put back in front,
    // which gives the length of 60.
    skbuff* v = skb_checksum_trimmed(skb, 40, record_and_pass);
    ASSERT_NE(v, nullptr);
    EXPECT_NE(v, skb) << "the padded buffer is checked through a trimmed clone";
    EXPECT_EQ(seen_len, 40u);
    EXPECT_EQ(seen_first, pattern(20));
    EXPECT_EQ(v->len, 60u);
    EXPECT_EQ(v->data, v->head + skb_headroom(skb)) << "data is back where it was";
    // The trim took the padding out of the complete sum, and moving data to the transport header
    // and back must leave the sum matching all 60 bytes.
    EXPECT_EQ(csum_fold(v->hdr.csum), csum_fold(skb_checksum(v, 0, 60, 0)));
    EXPECT_EQ(skb->len, 80u);
    kfree_skb(v);

    EXPECT_EQ(skb_checksum_trimmed(skb, 60, record_and_pass), skb) << "exact length: no clone";
    EXPECT_EQ(skb_checksum_trimmed(skb, 61, record_and_pass), nullptr) << "too short";
    // With a nonzero verdict the result is null and the trimmed clone is released inside the call;
    // the original stays with the caller, who frees it.
    EXPECT_EQ(skb_checksum_trimmed(skb, 40, refuse), nullptr);
    kfree_skb(skb);
}

}  // namespace
}  // namespace varnu::skbtest
