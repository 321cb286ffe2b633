// The receive path's header checks: what a received frame must be to go on, which counter
// each rejection lands in, and what an accepted packet looks like afterwards (trimmed to
// its datagram, transport header set, control area cleared but for the input interface).
#include "ip_fixture.h"

#include <functional>

namespace varnu::iptest {

namespace {

using HeaderTest = IpTest;

void refresh_csum(std::vector<u8>& h)
{
    put_unaligned_be16(0, &h[10]);
    unsigned words = (h[0] & 0x0f) ? (h[0] & 0x0f) : 5;
    if (words * 4 > h.size())
        words = unsigned(h.size()) / 4;
    put_unaligned_be16(ip_fast_csum(h.data(), words), &h[10]);
}

TEST_F(HeaderTest, MinimalHeaderWithEmptyPayloadIsAccepted)
{
    packet_spec s;
    s.payload = 0;
    skbuff* skb = packet(s);
    skb->hdr.iif = 5;  // the receive core's input interface is what the control area keeps
    memset(skb->control, 0xa5, sizeof(skb->control));
    skb = ip_receive_check_header(skb, &init_net);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(skb->len, 20u);
    EXPECT_EQ(skb_transport_header(skb), skb_network_header(skb) + 20);
    const ipv4_skb_cb* cb = ipv4_cb(skb);
    EXPECT_EQ(cb->iif, 5);
    EXPECT_EQ(cb->opt.optlen, 0);
    EXPECT_EQ(cb->flags, 0);
    EXPECT_EQ(cb->frag_max_size, 0);
    EXPECT_EQ(counter(IP_CNT_IN_RECEIVES), 1u);
    EXPECT_EQ(counter(IP_CNT_IN_OCTETS), 20u);
    EXPECT_EQ(counter(IP_CNT_IN_NO_ECT_PKTS), 1u);
    EXPECT_EQ(counter(IP_CNT_IN_HDR_ERRORS), 0u);
    kfree_skb(skb);
}

struct bad_header {
    const char* name;
    std::function<void(std::vector<u8>&)> mangle;
    u32 payload;
    ip_counter counted;
    bool csum_error;
};

TEST_F(HeaderTest, MalformedHeadersAreDroppedAndCounted)
{
    const bad_header cases[] = {
        {"header length 4", [](std::vector<u8>& h) { h[0] = 0x44; refresh_csum(h); }, 8, IP_CNT_IN_HDR_ERRORS, false},
        {"version 6", [](std::vector<u8>& h) { h[0] = 0x65; refresh_csum(h); }, 8, IP_CNT_IN_HDR_ERRORS, false},
        {"checksum off by one", [](std::vector<u8>& h) { h[11] ^= 1; }, 8, IP_CNT_IN_HDR_ERRORS, true},
        {"total length past the frame",
         [](std::vector<u8>& h) { put_unaligned_be16(40, &h[2]); refresh_csum(h); }, 8, IP_CNT_IN_TRUNCATED_PKTS,
         false},
        {"total length below the header",
         [](std::vector<u8>& h) { put_unaligned_be16(16, &h[2]); refresh_csum(h); }, 8, IP_CNT_IN_HDR_ERRORS, false},
        {"options past the frame",
         [](std::vector<u8>& h) { h[0] = 0x4f; put_unaligned_be16(28, &h[2]); refresh_csum(h); }, 8,
         IP_CNT_IN_HDR_ERRORS, false},
        {"frame shorter than a header", [](std::vector<u8>& h) { h.resize(12); }, 0, IP_CNT_IN_HDR_ERRORS, false},
    };
    for (const bad_header& c : cases) {
        SCOPED_TRACE(c.name);
        memset(init_net.ipv4.ip_counters, 0, sizeof(init_net.ipv4.ip_counters));
        std::vector<u8> h = header({});
        c.mangle(h);
        skbuff* skb = packet_from(h, c.payload);
        EXPECT_EQ(ip_receive_check_header(skb, &init_net), nullptr);
        EXPECT_EQ(counter(IP_CNT_IN_RECEIVES), 1u);
        EXPECT_EQ(counter(c.counted), 1u);
        EXPECT_EQ(counter(IP_CNT_IN_CSUM_ERRORS), c.csum_error ? 1u : 0u);
        if (c.counted != IP_CNT_IN_HDR_ERRORS)
            EXPECT_EQ(counter(IP_CNT_IN_HDR_ERRORS), 0u);
    }
}

TEST_F(HeaderTest, LinkPaddingIsTrimmedToTheDatagram)
{
    packet_spec s;
    s.payload = 6;
    s.padding = 20;  // an Ethernet frame's minimum size
    skbuff* skb = ip_receive_check_header(packet(s), &init_net);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(skb->len, 26u);
    EXPECT_EQ(counter(IP_CNT_IN_OCTETS), 46u) << "counted before the trim";
    kfree_skb(skb);
}

TEST_F(HeaderTest, FrameForAnotherHostTouchesNoCounter)
{
    skbuff* skb = packet();
    skb->hdr.pkttype = PKT_OTHERHOST;
    EXPECT_EQ(ip_receive_check_header(skb, &init_net), nullptr);
    for (unsigned i = 0; i < IP_CNT_COUNT; i++)
        EXPECT_EQ(counter(ip_counter(i)), 0u) << "counter " << i;
}

TEST_F(HeaderTest, EcnFieldPicksItsCounter)
{
    const ip_counter by_ecn[] = {IP_CNT_IN_NO_ECT_PKTS, IP_CNT_IN_ECT1_PKTS, IP_CNT_IN_ECT0_PKTS, IP_CNT_IN_CE_PKTS};
    for (u8 ecn = 0; ecn < 4; ecn++) {
        packet_spec s;
        s.tos = u8(0x10 | ecn);
        kfree_skb(ip_receive_check_header(packet(s), &init_net));
        for (u8 other = 0; other < 4; other++)
            EXPECT_EQ(counter(by_ecn[other]), other <= ecn ? 1u : 0u) << "after ECN " << int(ecn);
    }
}

TEST_F(HeaderTest, SharedPacketIsCheckedOnAPrivateCopy)
{
    skbuff* skb = packet();
    skb_get(skb);  // another holder, as a tap would keep it
    skbuff* mine = ip_receive_check_header(skb, &init_net);
    ASSERT_NE(mine, nullptr);
    EXPECT_NE(mine, skb);
    EXPECT_EQ(atomic_read(&skb->refs), 1) << "the shared reference was given back";
    EXPECT_EQ(atomic_read(&mine->refs), 1);
    kfree_skb(mine);
    kfree_skb(skb);
}

}  // namespace

}  // namespace varnu::iptest
