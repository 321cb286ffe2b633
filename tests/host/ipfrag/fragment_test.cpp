// The fragmenter: layout of the pieces on both paths, refragmenting a fragment, DF for
// path-MTU datagrams, the maximum fragment size, output errors, and round trips through the
// real reassembly over sizes, MTUs and arrival orders.
#include "ipfrag_fixture.h"

namespace ipfragtest {
namespace {

using FragmentTest = Fixture;

// One captured fragment as its header describes it: `data_len` leaves the header out, and
// `offset_units` counts in 8-byte units as on the wire, so data starting at byte 1480 has 185
// here.
struct piece {
    unsigned data_len;
    unsigned offset_units;
    bool mf;
};

// Reads the pieces back from the raw bytes. The checksum and total length are checked here, so
// each layout comparison also verifies the rewritten headers. These are EXPECTs: a bad header is
// reported and its piece is still listed.
std::vector<piece> layout(const std::vector<bytes>& frags)
{
    std::vector<piece> out;
    for (const bytes& f : frags) {
        // The low four bits of the first byte give the header length in 4-byte words: 5 means 20
        // bytes, 8 means 32 with options.
        unsigned hl = (f[0] & 15) * 4u;
        u16 fo = get_unaligned_be16(&f[6]);
        EXPECT_TRUE(ipouttest::checksum_ok(f.data(), hl));
        EXPECT_EQ(get_unaligned_be16(&f[2]), f.size());
        out.push_back({unsigned(f.size()) - hl, unsigned(fo & IP_OFFSET), (fo & IP_MF) != 0});
    }
    return out;
}

// Comparing two vectors of `piece` in EXPECT_EQ needs this.
bool operator==(const piece& a, const piece& b)
{
    return a.data_len == b.data_len && a.offset_units == b.offset_units && a.mf == b.mf;
}

TEST_F(FragmentTest, SlowPathCutsIntoEightByteMultiplesWithOffsetsAndMoreFragments)
{
    ASSERT_EQ(cut(datagram(4000), 1500), 0);
    // 4000 bytes carry 3980 of payload. Each full piece takes 1500 - 20 = 1480 = 185 * 8, leaving
    // 3980 - 2960 = 1020 for the last, at unit 370.
    std::vector<piece> want = {{1480, 0, true}, {1480, 185, true}, {1020, 370, false}};
    EXPECT_EQ(layout(sent), want);
    EXPECT_EQ(ip_stat(IP_CNT_FRAG_OKS), 1u);
    EXPECT_EQ(ip_stat(IP_CNT_FRAG_CREATES), 3u);
    EXPECT_EQ(ip_stat(IP_CNT_FRAG_FAILS), 0u);
    for (const bytes& f : sent)
        EXPECT_EQ(get_unaligned_be16(&f[6]) & IP_DF, 0);
}

TEST_F(FragmentTest, RefragmentingANonFinalFragmentKeepsMoreFragmentsAndItsOffset)
{
    bytes whole = datagram(20 + 4000);
    // The input already sits at unit 185. Pieces of 1000 bytes advance by 125 units, so the second
    // is at 310, and it keeps MF because the input was not the end of its datagram.
    bytes frag = fragment_of(whole, 1480, 2000, true);  // data 1480..3480, more to come
    ASSERT_EQ(cut(frag, 1020), 0);
    std::vector<piece> want = {{1000, 185, true}, {1000, 310, true}};
    EXPECT_EQ(layout(sent), want);
}

// The input itself has no DF bit; the control block flag alone makes the fragmenter set it. 2980
// payload bytes in pieces of 976 make three full pieces and one of 52.
TEST_F(FragmentTest, PathMtuDatagramsCarryDfInEveryFragment)
{
    ASSERT_EQ(cut(datagram(3000), 1000, IPV4_CB_FRAG_PMTU), 0);
    ASSERT_EQ(sent.size(), 4u);
    for (const bytes& f : sent)
        EXPECT_NE(get_unaligned_be16(&f[6]) & IP_DF, 0);
}

TEST_F(FragmentTest, MaximumFragmentSizeBoundsEveryPiece)
{
    // 1000 bytes at most: 980 of data, rounded down to 976.
    ASSERT_EQ(cut(datagram(3000), 1500, 0, 1000), 0);
    // 976 bytes are 122 units, and 2980 - 3 * 976 = 52 remain for the last piece. The MTU of 1500
    // alone would have allowed 1480 per piece.
    std::vector<piece> want = {{976, 0, true}, {976, 122, true}, {976, 244, true}, {52, 366, false}};
    EXPECT_EQ(layout(sent), want);
}

TEST_F(FragmentTest, OutputErrorStopsAndCountsAFailure)
{
    // Counted from 0, so the second fragment is refused. The capture returns before storing it,
    // which leaves one entry in `sent`, and the creation counter likewise covers only the fragment
    // that went out.
    fail_output_at = 1;
    EXPECT_EQ(cut(datagram(4000), 1500), -ENOBUFS);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(ip_stat(IP_CNT_FRAG_FAILS), 1u);
    EXPECT_EQ(ip_stat(IP_CNT_FRAG_OKS), 0u);
    EXPECT_EQ(ip_stat(IP_CNT_FRAG_CREATES), 1u);
}

TEST_F(FragmentTest, MtuWithoutRoomForEightBytesIsRefused)
{
    // 27 - 20 leaves 7 bytes, less than one offset unit, so no non-final fragment could carry
    // data.
    EXPECT_EQ(cut(datagram(100), 27), -EMSGSIZE);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(ip_stat(IP_CNT_FRAG_FAILS), 1u);
}

TEST_F(FragmentTest, DontFragmentPacketsOverTheMtuGetFragmentationNeeded)
{
    route_mtu = 1400;
    // This calls the DF-respecting entry point directly, since `cut` goes straight to the
    // fragmenter, which does not look at the packet's DF bit.
    skbuff* skb = received(datagram(1500, 0x1234, true), &fwd.rt);
    EXPECT_EQ(ip_fragment_respect_df(&init_net, nullptr, skb, 1400, capture_fragment), -EMSGSIZE);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(ip_stat(IP_CNT_FRAG_FAILS), 1u);
    ASSERT_EQ(icmp_out.size(), 1u);
    EXPECT_EQ(icmp_out[0].type(), ICMP_MSG_UNREACHABLE);
    EXPECT_EQ(icmp_out[0].code(), ICMP_UNREACH_NEEDS_FRAG);
    // The low 16 bits of the ICMP header's second word carry the next-hop MTU the sender should
    // use.
    EXPECT_EQ(icmp_out[0].rest() & 0xffff, 1400u);
}

// A packet built as a fragment list: the head holds the header and `lens[0]` data bytes, each
// list buffer the next `lens[i]`, with room for a header in front.
skbuff* fraglist_packet(Fixture& f, const bytes& whole, const std::vector<unsigned>& lens)
{
    unsigned pos = 20 + lens[0];
    skbuff* head = f.received(bytes(whole.begin(), whole.begin() + pos), &f.fwd.rt);
    // `link` points at the pointer to fill next, first the head's chain and then each buffer's
    // `next`, so buffers are appended in payload order without a special case for the first.
    skbuff** link = &skb_shinfo(head)->frag_chain;
    for (size_t i = 1; i < lens.size(); i++) {
        skbuff* b = Fixture::buffer_of(bytes(whole.begin() + pos, whole.begin() + pos + lens[i]), 96);
        pos += lens[i];
        // The head's lengths cover the whole chain, while its linear part stays `len - paged_len`.
        // Both must grow together, or the head would seem to hold list data in its own buffer.
        head->len += b->len;
        head->paged_len += b->len;
        head->true_size += b->true_size;
        *link = b;
        link = &b->next;
    }
    // The lengths must add up to the whole payload, or the packet would disagree with the total
    // length in its header.
    EXPECT_EQ(pos, whole.size());
    return head;
}

TEST_F(FragmentTest, FragmentListGoesOutAsBuiltWithHeadersCopiedInFront)
{
    bytes whole = datagram(20 + 1480 * 3 + 100);
    route_mtu = 1500;
    skbuff* skb = fraglist_packet(*this, whole, {1480, 1480, 1480, 100});
    // A DF bit of the built header is not kept on this path.
    put_unaligned_be16(IP_DF, skb->data + 6);
    ASSERT_EQ(ip_do_fragment(&init_net, nullptr, skb, capture_fragment), 0);
    // The pieces match the list buffers one for one; the last starts at 3 * 1480 = 4440 bytes,
    // unit 555.
    std::vector<piece> want = {{1480, 0, true}, {1480, 185, true}, {1480, 370, true}, {100, 555, false}};
    EXPECT_EQ(layout(sent), want);
    for (const bytes& f : sent)
        EXPECT_EQ(get_unaligned_be16(&f[6]) & IP_DF, 0);
    EXPECT_EQ(ip_stat(IP_CNT_FRAG_CREATES), 4u);
    EXPECT_EQ(ip_stat(IP_CNT_FRAG_OKS), 1u);
    for (const bytes& f : sent)
        feed(f);
    EXPECT_EQ(ip_stat(IP_CNT_REASM_OKS), 1u);
}

TEST_F(FragmentTest, FragmentListThatDoesNotFitIsCopiedInstead)
{
    bytes whole = datagram(20 + 1480 + 1001 + 500);
    route_mtu = 1500;
    // A piece after 1001 bytes would start at byte 2481, which no offset in 8-byte units can
    // express, so the list cannot be sent as built.
    skbuff* skb = fraglist_packet(*this, whole, {1480, 1001, 500});  // the middle is no multiple of 8
    ASSERT_EQ(ip_do_fragment(&init_net, nullptr, skb, capture_fragment), 0);
    // The payload of 2981 bytes is cut afresh, regardless of the buffer borders: two pieces of
    // 1480 and 21 left over.
    std::vector<piece> want = {{1480, 0, true}, {1480, 185, true}, {21, 370, false}};
    EXPECT_EQ(layout(sent), want);
    std::optional<bytes> got;
    for (const bytes& f : sent)
        got = feed(f);
    ASSERT_TRUE(got);
    expect_same_datagram(*got, whole);
}

TEST_F(FragmentTest, OptionsNotCopiedIntoFragmentsBecomeNoOperationsAfterTheFirst)
{
    // Record route (copy flag clear, 7 bytes) and a security-like option with the copy flag
    // (type 0x82, 4 bytes), padded with an end byte to 12.
    const u8 opts[12] = {7, 7, 4, 0, 0, 0, 0, 0x82, 4, 0xaa, 0xbb, 0};
    bytes whole = datagram(20 + 3000);
    bytes p(whole.begin(), whole.begin() + 20);
    p.insert(p.end(), opts, opts + 12);
    p.insert(p.end(), whole.begin() + 20, whole.end());
    // Version 4 with a header of 8 words: 20 bytes plus 12 of options. The total length and
    // checksum are then redone to match.
    p[0] = 0x48;
    put_unaligned_be16(u16(p.size()), &p[2]);
    ip_send_check(p.data());
    route_mtu = 1500;
    skbuff* skb = received(p, &fwd.rt);
    // The parsed option state is filled in by hand. `rr` is the offset of record route from the
    // start of the header, 20 being the first option byte.
    ipv4_cb(skb)->opt.optlen = 12;
    ipv4_cb(skb)->opt.rr = 20;
    ASSERT_EQ(ip_do_fragment(&init_net, nullptr, skb, capture_fragment), 0);
    // With a 32-byte header 1468 bytes are left, rounded down to 1464, so 3000 bytes need pieces
    // of 1464, 1464 and 72.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(std::equal(opts, opts + 12, sent[0].begin() + 20));
    // Record route's seven bytes become seven one-byte no-operations (type 1), which keeps the
    // header length and the position of the copied option.
    const u8 later[12] = {1, 1, 1, 1, 1, 1, 1, 0x82, 4, 0xaa, 0xbb, 0};
    for (size_t i = 1; i < sent.size(); i++)
        EXPECT_TRUE(std::equal(later, later + 12, sent[i].begin() + 20)) << "fragment " << i;
}

// Round trips: cut, then fed to reassembly in an order, duplicates included.
struct round_trip {
    unsigned size;
    unsigned mtu;
    const char* order;  // "in", "reverse", "shuffle", "dup"
};

class RoundTrip : public Fixture, public ::testing::WithParamInterface<round_trip> {};

TEST_P(RoundTrip, ReassemblesTheDatagram)
{
    const round_trip& c = GetParam();
    bytes whole = datagram(c.size);
    ASSERT_EQ(cut(whole, c.mtu), 0);
    ASSERT_GT(sent.size(), 1u);
    for (const bytes& f : sent)
        ASSERT_LE(f.size(), c.mtu);
    std::vector<size_t> order(sent.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    std::string how = c.order;
    if (how == "reverse")
        std::reverse(order.begin(), order.end());
    // The swap partner comes from a fixed formula, so a failing order can be repeated. The
    // remainder by `i + 1` keeps it within 0..i.
    if (how == "shuffle")
        for (size_t i = order.size() - 1; i > 0; i--)
            std::swap(order[i], order[(i * 7919 + 13) % (i + 1)]);
    // The first fragment is fed twice in a row, while the datagram is still incomplete.
    if (how == "dup")
        order.insert(order.begin() + 1, order[0]);
    std::optional<bytes> got;
    for (size_t k = 0; k < order.size(); k++) {
        int r = 0;
        std::optional<bytes> b = feed(sent[order[k]], &r);
        if (k + 1 < order.size()) {
            ASSERT_FALSE(b) << "complete before its last fragment";
            // A fragment that is kept reports -EINPROGRESS; a duplicate reports -EINVAL but leaves
            // the queue able to complete.
            EXPECT_TRUE(r == -EINPROGRESS || (how == "dup" && r == -EINVAL)) << r;
        } else {
            got = b;
        }
    }
    ASSERT_TRUE(got);
    expect_same_datagram(*got, whole);
    EXPECT_EQ(get_unaligned_be16(&(*got)[6]), 0);
    EXPECT_EQ(ip_stat(IP_CNT_REASM_OKS), 1u);
    // Requests count each fragment fed, the duplicate included, yet the duplicate is not a
    // reassembly failure.
    EXPECT_EQ(ip_stat(IP_CNT_REASM_REQDS), order.size());
    EXPECT_EQ(ip_stat(IP_CNT_REASM_FAILS), 0u);
    EXPECT_EQ(ipv4_frag_queue_count(&init_net), 0u);
}

// The edges are a last piece of one byte (1501 over 1500), the largest total length (65535, 119
// pieces of up to 552 bytes) and a small MTU (5000 over 68, 104 pieces of up to 48 bytes).
INSTANTIATE_TEST_SUITE_P(SizesAndOrders, RoundTrip,
                         ::testing::Values(round_trip{3020, 1500, "in"}, round_trip{3020, 1500, "reverse"},
                                           round_trip{9020, 1500, "shuffle"}, round_trip{1501, 1500, "in"},
                                           round_trip{65535, 576, "in"}, round_trip{65535, 576, "shuffle"},
                                           round_trip{65535, 576, "reverse"}, round_trip{5000, 68, "dup"},
                                           round_trip{4000, 1500, "dup"}));

}  // namespace
}  // namespace ipfragtest
