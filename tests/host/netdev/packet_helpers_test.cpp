// The packet helpers of networking programs called directly on built buffers: stores with
// their checksum and hash flags, the IPv4 and transport checksum fixes checked against a full
// recomputation, the checksum difference's limits, the ECN mark, the geometry helpers and
// the XDP buffer adjustments, each with its refusals.
#include "netdev_fixture.h"

#include <net/filter_packet.h>
#include <net/filter_prog_types.h>
#include <net/xdp.h>
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/errno.h>
#include <varnu/if_ether.h>
#include <varnu/skbuff.h>

namespace varnu::netdevtest {
namespace {

// The helpers take their arguments as 64-bit register values, so pointers are passed as integers.
u64 P(const void* p) { return u64(uintptr_t(p)); }
// Helpers return errors as negative numbers in a u64. The signed view lets them be compared with
// the errno constants.
s64 S(u64 v) { return s64(v); }

// The folded checksum over an IPv4 header: 0 when its checksum field is right.
u16 ip_sum(const u8* h) { return csum_fold(csum_partial(h, 20, 0)); }

// The buffer has 64 bytes reserved in front and 48 bytes of data: a 20-byte IPv4 header and 28
// bytes for the transport part.
class PacketHelpers : public NetdevTest {
protected:
    skbuff* skb = nullptr;
    // Points into the buffer as SetUp made it. Tests that change the geometry read through
    // skb->data instead, since an expansion can move the data.
    u8* ip = nullptr;  // the IPv4 header at the buffer's data

    void SetUp() override
    {
        NetdevTest::SetUp();
        skb = alloc_skb(512, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        // Headroom has to be reserved while the buffer is still empty, so this comes before
        // skb_put.
        skb_reserve_room(skb, 64);
        ip = skb_put(skb, 48);
        memset(ip, 0, 48);
        // Byte 1 is the type of service, bytes 2 and 3 hold the total length of 48, byte 8 is the
        // TTL and byte 9 names UDP. The checksum in bytes 10 and 11 must be 0 while the sum below
        // is taken.
        const u8 hdr[20] = {0x45, 0x02, 0, 48, 0, 1, 0x40, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
        memcpy(ip, hdr, 20);
        put_unaligned_be16(csum_fold(csum_partial(ip, 20, 0)), ip + 10);
        skb->hdr.proto = cpu_to_be16(ETH_TYPE_IPV4);
        skb_reset_network_header(skb);
        // Puts the transport header at offset 20, so the UDP checksum, 6 bytes into that header,
        // lies at offset 26.
        skb_set_transport_header(skb, 20);
    }
    void TearDown() override
    {
        kfree_skb(skb);
        NetdevTest::TearDown();
    }
    u64 ctx() const { return P(skb); }
};

TEST_F(PacketHelpers, StoreBytesFlagsOffsetsAndCompleteChecksum)
{
    const u8 bytes[3] = {1, 2, 3};
    EXPECT_EQ(S(bpf_skb_store_bytes(ctx(), 0, P(bytes), 3, 4)), -EINVAL) << "unknown flag";
    EXPECT_EQ(S(bpf_skb_store_bytes(ctx(), 0x10000, P(bytes), 3, 0)), -EFAULT) << "offset above 0xffff";
    // 46 + 3 = 49, one byte more than the buffer holds.
    EXPECT_EQ(S(bpf_skb_store_bytes(ctx(), 46, P(bytes), 3, 0)), -EFAULT) << "past the end";

    // An odd offset under a complete checksum: the sum must still cover what the data holds.
    skb->hdr.ip_summed = CSUM_COMPLETE;
    skb->hdr.csum = csum_partial(skb->data, skb->len, 0);
    skb->hdr.hash = 0x1234;
    skb->hdr.hash_l4 = 1;
    // Starting at 31, each byte falls in the other half of its 16-bit word, so the checksum update
    // has to take the odd offset into account. Flag 1 asks for that update and flag 2 for dropping
    // the hash.
    ASSERT_EQ(bpf_skb_store_bytes(ctx(), 31, P(bytes), 3, 1 | 2), 0u);
    EXPECT_EQ(memcmp(skb->data + 31, bytes, 3), 0);
    // Both sums are folded before the comparison, because two 32-bit partial sums can differ and
    // still stand for the same 16-bit checksum.
    EXPECT_EQ(csum_fold(skb->hdr.csum), csum_fold(csum_partial(skb->data, skb->len, 0)));
    EXPECT_EQ(skb->hdr.hash, 0u);
    EXPECT_EQ(skb->hdr.hash_l4, 0u) << "flag 2 invalidates the hash";
    u8* end = nullptr;
    memcpy(&end, skb->control + BPF_SKB_CB_DATA_END_AT, sizeof(end));
    EXPECT_EQ(end, skb->data + skb->len) << "the program's data end is recomputed";
}

TEST_F(PacketHelpers, L3ReplaceKeepsTheHeaderChecksumRight)
{
    // The TTL and protocol word, then the destination address, then a difference.
    u16 old16, new16;
    // The words are copied in memory order, not converted, because the checksum is taken over the
    // bytes as they lie in the packet.
    memcpy(&old16, ip + 8, 2);
    ip[8] = 63;
    memcpy(&new16, ip + 8, 2);
    // The field at offset 10 is patched from the old and new word alone. The 2 in the flags is the
    // size of the changed value in bytes.
    ASSERT_EQ(bpf_l3_csum_replace(ctx(), 10, old16, new16, 2), 0u);
    EXPECT_EQ(ip_sum(ip), 0);
    u32 old32, new32;
    memcpy(&old32, ip + 16, 4);
    ip[19] = 77;
    memcpy(&new32, ip + 16, 4);
    ASSERT_EQ(bpf_l3_csum_replace(ctx(), 10, old32, new32, 4), 0u);
    EXPECT_EQ(ip_sum(ip), 0);
    memcpy(&old32, ip + 12, 4);
    ip[12] = 192;
    memcpy(&new32, ip + 12, 4);
    // The difference helper reads its operands from memory, so both words are put in an array to
    // have addresses.
    const u32 words[2] = {old32, new32};
    const u64 diff = bpf_csum_diff(P(&words[0]), 4, P(&words[1]), 4, 0);
    // With size 0 the third value is a finished difference and the old value must be 0. The
    // refusal row with an old value of 1 checks that rule.
    ASSERT_EQ(bpf_l3_csum_replace(ctx(), 10, 0, diff, 0), 0u);
    EXPECT_EQ(ip_sum(ip), 0);

    // In order: an odd offset, an offset above 0xffff, an unknown flag, an old value given along
    // with a ready difference, and a size that is not supported.
    const struct {
        u64 offset, from, flags;
        s64 want;
    } refusals[] = {{11, 0, 2, -EFAULT}, {0x10000, 0, 2, -EFAULT}, {10, 0, 0x10, -EINVAL},
                    {10, 1, 0, -EINVAL}, {10, 0, 3, -EINVAL}};
    for (auto& r : refusals)
        EXPECT_EQ(S(bpf_l3_csum_replace(ctx(), r.offset, r.from, 0, r.flags)), r.want) << r.offset << " " << r.flags;
}

TEST_F(PacketHelpers, L4ReplaceOddOffsetAndZeroChecksum)
{
    EXPECT_EQ(S(bpf_l4_csum_replace(ctx(), 27, 0, 0, 2)), -EFAULT);
    EXPECT_EQ(S(bpf_l4_csum_replace(ctx(), 26, 0, 0, 0x80)), -EINVAL);
    // A zero UDP checksum means none: with 0x20 it stays none.
    ASSERT_EQ(bpf_l4_csum_replace(ctx(), 26, 0x0a000002, 0x0a000003, 4 | 0x10 | 0x20), 0u);
    // The OR of the two bytes is 0 only when both are, so this checks the whole field.
    EXPECT_EQ(ip[26] | ip[27], 0);
    // Forced, the update runs, and a result of 0 would be written as 0xffff.
    ASSERT_EQ(bpf_l4_csum_replace(ctx(), 26, 0x0a000002, 0x0a000003, 4 | 0x10 | 0x20 | 0x40), 0u);
    // The same call with 0x40 added: the zero field is now updated like any other checksum.
    EXPECT_NE(ip[26] | ip[27], 0);
}

TEST_F(PacketHelpers, ChecksumDifferenceSizes)
{
    // a stays all zero. The extra 4 bytes allow a valid length of 260, and 256 + 260 = 516 is
    // above the limit, while the pair of 256 used below meets it exactly.
    static u8 a[260], b[260];
    EXPECT_EQ(S(bpf_csum_diff(P(a), 256, P(b), 260, 0)), -EINVAL) << "more than 512 bytes";
    EXPECT_EQ(S(bpf_csum_diff(P(a), 2, P(b), 4, 0)), -EINVAL) << "not a multiple of 4";
    for (int i = 0; i < 256; i++)
        b[i] = u8(i);
    // The sum of the new words less the old ones, from the seed.
    const u64 d = bpf_csum_diff(P(a), 256, P(b), 256, 5);
    // In one's complement arithmetic, subtracting a sum means adding its inverse. The expected
    // value is built that way and compared folded.
    EXPECT_EQ(csum_fold(u32(d)), csum_fold(csum_add(csum_partial(b, 256, 5), ~csum_partial(a, 256, 0))));
    EXPECT_EQ(bpf_csum_diff(0, 0, P(b), 4, 0), u64(csum_partial(b, 4, 0))) << "nothing taken out";

    EXPECT_EQ(S(bpf_csum_update(ctx(), 1, 0, 0, 0)), -ENOTSUPP) << "no complete checksum";
    skb->hdr.ip_summed = CSUM_COMPLETE;
    skb->hdr.csum = 100;
    // The helper adds to the stored sum and returns the result: 100 + 5 = 105.
    EXPECT_EQ(bpf_csum_update(ctx(), 5, 0, 0, 0), 105u);
}

TEST_F(PacketHelpers, EcnMarkOnCapablePacketsOnly)
{
    // The low two bits hold the ECN field: 00 is not capable and stays as it is, the other values
    // become or remain 11. 0xb9 turns into 0xbb, with the upper six bits untouched. A packet that
    // already carries the mark also reports 1.
    const struct {
        u8 tos;
        u64 result;
        u8 tos_after;
    } cases[] = {{0x00, 0, 0x00}, {0x01, 1, 0x03}, {0x02, 1, 0x03}, {0x03, 1, 0x03}, {0xb9, 1, 0xbb}};
    for (auto& c : cases) {
        ip[1] = c.tos;
        // The field is cleared first because it is part of the range summed on the next line.
        put_unaligned_be16(0, ip + 10);
        put_unaligned_be16(csum_fold(csum_partial(ip, 20, 0)), ip + 10);
        EXPECT_EQ(bpf_skb_ecn_set_ce(ctx(), 0, 0, 0, 0), c.result) << int(c.tos);
        EXPECT_EQ(ip[1], c.tos_after);
        EXPECT_EQ(ip_sum(ip), 0) << "the header checksum follows the mark";
    }
    // The buffer still starts with an IPv4 header, so the refusal rests on the protocol field
    // alone.
    skb->hdr.proto = cpu_to_be16(ETH_TYPE_ARP);
    ip[1] = 1;
    EXPECT_EQ(bpf_skb_ecn_set_ce(ctx(), 0, 0, 0, 0), 0u) << "not IP";
}

TEST_F(PacketHelpers, HashTypeAndRedirectRecords)
{
    ASSERT_EQ(bpf_set_hash(ctx(), 0xabcd, 0, 0, 0), 0u);
    EXPECT_EQ(bpf_get_hash_recalc(ctx(), 0, 0, 0, 0), 0xabcdu) << "a set hash is kept";
    ASSERT_EQ(bpf_set_hash_invalid(ctx(), 0, 0, 0, 0), 0u);
    EXPECT_EQ(skb->hdr.hash_sw | skb->hdr.hash_l4, 0);

    // Types 0 to 3 can be exchanged for one another. The last two rows have a 4 as the new type
    // and as the current one, and both are refused.
    const struct {
        u8 now;
        u64 to;
        s64 want;
    } types[] = {{0, 3, 0}, {3, 1, 0}, {0, 4, -EINVAL}, {4, 0, -EINVAL}};
    for (auto& t : types) {
        skb->hdr.pkttype = t.now;
        EXPECT_EQ(S(bpf_skb_change_type(ctx(), t.to, 0, 0, 0)), t.want) << int(t.now) << " to " << t.to;
        EXPECT_EQ(skb->hdr.pkttype, t.want ? t.now : t.to);
    }

    // The redirect record belongs to the CPU, not to the buffer, so it outlives a test. It is
    // cleared before use and again at the end.
    bpf_redirect_info* ri = this_cpu_redirect_info();
    *ri = bpf_redirect_info{};
    EXPECT_EQ(bpf_skb_redirect(5, 2, 0, 0, 0), u64(TC_VERDICT_SHOT)) << "flag 2: the drop verdict";
    EXPECT_EQ(ri->target_index, 0u) << "and nothing recorded";
    EXPECT_EQ(bpf_skb_redirect(5, 1, 0, 0, 0), u64(TC_VERDICT_REDIRECT));
    EXPECT_EQ(ri->target_index, 5u);
    EXPECT_EQ(ri->redirect_flags, 1u);
    EXPECT_EQ(bpf_xdp_redirect(6, 1, 0, 0, 0), u64(XDP_ABORTED)) << "the XDP form takes no flags";
    EXPECT_EQ(bpf_xdp_redirect(6, 0, 0, 0, 0), u64(XDP_REDIRECT));
    // The XDP and the packet form share one record, so the index 5 from before is overwritten.
    EXPECT_EQ(ri->target_index, 6u);
    EXPECT_EQ(ri->pending_map, nullptr);
    *ri = bpf_redirect_info{};
}

TEST_F(PacketHelpers, TailAndHeadChanges)
{
    EXPECT_EQ(S(bpf_skb_change_tail(ctx(), 19, 0, 0, 0)), -EINVAL) << "below the transport header";
    EXPECT_EQ(S(bpf_skb_change_tail(ctx(), 0x3f01, 0, 0, 0)), -EINVAL);
    EXPECT_EQ(S(bpf_skb_change_tail(ctx(), 60, 1, 0, 0)), -EINVAL);
    // Fills the unused space with a pattern, so that the zeros found after growing must have been
    // written by the helper.
    memset(skb->tail, 0xee, skb_tailroom(skb));
    ASSERT_EQ(bpf_skb_change_tail(ctx(), 300, 0, 0, 0), 0u);
    EXPECT_EQ(skb->len, 300u);
    for (u32 i = 48; i < 300; i++)
        ASSERT_EQ(skb->data[i], 0) << "grown bytes are zero, at " << i;
    // 20 is the smallest length allowed here, because the transport header starts there. 19 was
    // refused above.
    ASSERT_EQ(bpf_skb_change_tail(ctx(), 20, 0, 0, 0), 0u);
    EXPECT_EQ(skb->len, 20u);

    // Saved before the change, since the call uses up or replaces the headroom.
    const u32 headroom = skb_headroom(skb);
    EXPECT_EQ(S(bpf_skb_change_head(ctx(), 14, 1, 0, 0)), -EINVAL);
    ASSERT_EQ(bpf_skb_change_head(ctx(), headroom + 10, 0, 0, 0), 0u) << "more than the headroom: expanded";
    EXPECT_EQ(skb->len, 20u + headroom + 10);
    for (u32 i = 0; i < headroom + 10; i++)
        ASSERT_EQ(skb->data[i], 0);
    EXPECT_EQ(skb->data[headroom + 10], 0x45) << "the old data follows";
    EXPECT_EQ(skb_mac_header(skb), skb->data);
}

TEST_F(PacketHelpers, RoomAndProtocolChanges)
{
    // Covers lengths too large both ways, an unsupported mode, an unknown flag, a flag that does
    // not go with shrinking, and a shrink by 29 when only 28 bytes follow the header.
    const struct {
        s64 diff;
        u64 mode, flags;
        s64 want;
    } refusals[] = {{4096, 0, 0, -EFAULT}, {-4096, 0, 0, -EFAULT}, {8, 2, 0, -ENOTSUPP},
                    {8, 0, 1ull << 5, -EINVAL}, {-8, 0, 1ull << 1, -EINVAL}, {-29, 0, 0, -ENOTSUPP}};
    for (auto& r : refusals)
        EXPECT_EQ(S(bpf_skb_adjust_room(ctx(), u64(r.diff), r.mode, r.flags, 0)), r.want) << r.diff << " " << r.flags;
    EXPECT_EQ(skb->len, 48u) << "a refusal changes nothing";

    // Room after the IPv4 header: zeroed, the header moved down in front of it.
    ASSERT_EQ(bpf_skb_adjust_room(ctx(), 8, 0, 0, 0), 0u);
    EXPECT_EQ(skb->len, 56u);
    EXPECT_EQ(skb->data[0], 0x45);
    EXPECT_EQ(skb_network_header(skb), skb->data);
    for (int i = 20; i < 28; i++)
        EXPECT_EQ(skb->data[i], 0) << i;
    // Takes the same 8 bytes out again. The header returns to its place with its contents
    // unchanged, which the checksum confirms.
    ASSERT_EQ(bpf_skb_adjust_room(ctx(), u64(s64(-8)), 0, 0, 0), 0u);
    EXPECT_EQ(skb->len, 48u);
    EXPECT_EQ(ip_sum(skb->data), 0) << "the header is whole again";

    skb->hdr.proto = cpu_to_be16(ETH_TYPE_ARP);
    EXPECT_EQ(S(bpf_skb_adjust_room(ctx(), 8, 0, 0, 0)), -ENOTSUPP) << "neither IPv4 nor IPv6";
    EXPECT_EQ(S(bpf_skb_change_proto(ctx(), cpu_to_be16(ETH_TYPE_IPV6), 0, 0, 0)), -ENOTSUPP);
    // Set back to IPv4 because the conversion starts from the buffer's current protocol.
    skb->hdr.proto = cpu_to_be16(ETH_TYPE_IPV4);
    EXPECT_EQ(S(bpf_skb_change_proto(ctx(), cpu_to_be16(ETH_TYPE_IPV6), 1, 0, 0)), -EINVAL);
    ASSERT_EQ(bpf_skb_change_proto(ctx(), cpu_to_be16(ETH_TYPE_IPV6), 0, 0, 0), 0u);
    EXPECT_EQ(skb->len, 68u) << "20 more bytes for the larger header";
    EXPECT_EQ(skb->hdr.proto, cpu_to_be16(ETH_TYPE_IPV6));
    ASSERT_EQ(bpf_skb_change_proto(ctx(), cpu_to_be16(ETH_TYPE_IPV4), 0, 0, 0), 0u);
    EXPECT_EQ(skb->len, 48u);
    EXPECT_EQ(skb->hdr.proto, cpu_to_be16(ETH_TYPE_IPV4));
}

// Needs no device or packet buffer: the frame is 64 bytes in the middle of a local array, with 256
// bytes free below it.
class XdpAdjust : public ::testing::Test {
protected:
    alignas(8) u8 buf[512] = {};
    xdp_buff xdp{};
    void SetUp() override
    {
        xdp.data_hard_start = buf;
        xdp.data = buf + 256;
        // Equal pointers mean that there is room for metadata but none is present.
        xdp.data_meta = xdp.data;
        xdp.data_end = buf + 256 + 64;
    }
    u64 ctx() { return P(&xdp); }
    long len() const { return static_cast<u8*>(xdp.data_end) - static_cast<u8*>(xdp.data); }
};

TEST_F(XdpAdjust, HeadKeepsRoomForTheFrameAndAnEthernetHeader)
{
    // The frame record: 24 bytes on the board, more with the host's 8-byte pointers.
    const s32 frame = s32(sizeof(xdp_frame));
    const struct {
        s32 offset;
        s64 want;
    } cases[] = {
        {-(256 - frame), 0},  // exactly the frame record left below
        {-(256 - frame) - 1, -EINVAL},
        {64 - 14, 0},      // exactly an Ethernet header left
        {64 - 13, -EINVAL},
    };
    for (auto& c : cases) {
        // Restores the pointers moved by the previous row, so each offset is applied to the same
        // starting frame.
        SetUp();
        EXPECT_EQ(S(bpf_xdp_adjust_head(ctx(), u64(s64(c.offset)), 0, 0, 0)), c.want) << c.offset;
        // A negative offset lengthens the frame and a positive one cuts it: an offset of 50 leaves
        // 64 - 50 = 14 bytes.
        if (!c.want)
            EXPECT_EQ(len(), 64 - c.offset);
    }
    // Metadata moves with the data.
    SetUp();
    ASSERT_EQ(bpf_xdp_adjust_meta(ctx(), u64(s64(-8)), 0, 0, 0), 0u);
    memset(xdp.data_meta, 0x5a, 8);
    ASSERT_EQ(bpf_xdp_adjust_head(ctx(), u64(s64(-20)), 0, 0, 0), 0u);
    EXPECT_EQ(static_cast<u8*>(xdp.data) - static_cast<u8*>(xdp.data_meta), 8);
    // The data now starts at 256 - 20 = 236 and the metadata at 228. The next call asks for one
    // byte more than that leaves beside the frame record.
    EXPECT_EQ(static_cast<u8*>(xdp.data_meta)[0], 0x5a);
    // No room below for the frame and the metadata.
    EXPECT_EQ(S(bpf_xdp_adjust_head(ctx(), u64(s64(-(256 - 20 - frame - 8 + 1))), 0, 0, 0)), -EINVAL);
}

TEST_F(XdpAdjust, MetaAndTailLimits)
{
    // 36 is a multiple of 4, so this row fails on the size limit alone, as the next one fails on
    // the alignment alone.
    EXPECT_EQ(S(bpf_xdp_adjust_meta(ctx(), u64(s64(-36)), 0, 0, 0)), -EACCES) << "more than 32 bytes";
    EXPECT_EQ(S(bpf_xdp_adjust_meta(ctx(), u64(s64(-6)), 0, 0, 0)), -EACCES) << "not a multiple of 4";
    EXPECT_EQ(S(bpf_xdp_adjust_meta(ctx(), 4, 0, 0, 0)), -EINVAL) << "above the data";
    EXPECT_EQ(bpf_xdp_adjust_meta(ctx(), u64(s64(-4)), 0, 0, 0), 0u);
    // Metadata placed above the data is how a driver says it has none.
    xdp.data_meta = static_cast<u8*>(xdp.data) + 1;
    EXPECT_EQ(S(bpf_xdp_adjust_meta(ctx(), u64(s64(-4)), 0, 0, 0)), -ENOTSUPP) << "a driver without metadata";

    EXPECT_EQ(S(bpf_xdp_adjust_tail(ctx(), 0, 0, 0, 0)), -EINVAL) << "no growing, not even by 0";
    EXPECT_EQ(S(bpf_xdp_adjust_tail(ctx(), u64(s64(-51)), 0, 0, 0)), -EINVAL) << "13 bytes left";
    // 64 - 50 = 14 bytes remain, exactly an Ethernet header and the least that is accepted.
    EXPECT_EQ(bpf_xdp_adjust_tail(ctx(), u64(s64(-50)), 0, 0, 0), 0u);
    EXPECT_EQ(len(), 14);
}

}  // namespace
}  // namespace varnu::netdevtest
