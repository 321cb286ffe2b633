// The neighbour-discovery messages as the senders build them: solicitations with and without a
// source link-layer option and nonce, advertisements' flags and target option, router
// solicitations, redirects' quote sizes, and a device without a link-layer address, which
// never carries link-layer options.
#include "nd_fixture.h"
#include "../skb/skb_fixture.h"

#include <uapi/varnu/icmpv6.h>

#include "../../../net/ipv6/ndisc_internal.h"

namespace varnu::ndtest {
namespace {

// Buffers come from freshly booted caches, and a case leaks nothing.
class NdiscMessages : public skbtest::SkbTest {};

// Frees the message on every way out, including the early return of a failed ASSERT. Null is
// accepted, so a builder's result can be stored first and checked afterwards.
struct skb_owner {
    skbuff* skb;
    explicit skb_owner(skbuff* s) : skb(s) {}
    ~skb_owner()
    {
        if (skb)
            kfree_skb(skb);
    }
};

TEST_F(NdiscMessages, SolicitationCarriesTheSourceOptionAndTheNonce)
{
    fake_device d;
    skb_owner ns(ndisc_build_ns(&d.dev, &GLOBAL7, &LL1, 0x0102030405060000ull));
    ASSERT_NE(ns.skb, nullptr);
    // 24 bytes of message and two 8-byte options. The second byte of an option is its length in
    // units of 8 bytes, hence 1 in both. The nonce's low 16 bits, zero here, are not sent.
    const std::vector<u8> want = {
        135, 0, 0, 0, 0, 0, 0, 0,  // type, code, checksum (filled on output), reserved
        0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7,  // target
        1, 1, 0x02, 0, 0, 0, 0, 0x0a,  // source link-layer address
        14, 1, 1, 2, 3, 4, 5, 6,       // the nonce's top 48 bits
    };
    EXPECT_EQ(bytes_of(ns.skb), want);
    // The builder leaves data at the ICMPv6 header; the IPv6 and link headers are pushed in front
    // later, which needs 40 + 14 = 54 bytes of headroom.
    EXPECT_EQ(skb_transport_header(ns.skb), ns.skb->data);
    EXPECT_GE(skb_headroom(ns.skb), unsigned(IPV6_HDR_LEN + d.dev.hard_header_len)) << "room for the headers";

    // An unspecified source rules out the link-layer option, and a nonce of 0 means no nonce
    // option.
    skb_owner dad(ndisc_build_ns(&d.dev, &GLOBAL7, &in6addr_any, 0));
    ASSERT_NE(dad.skb, nullptr);
    EXPECT_EQ(dad.skb->len, sizeof(nd_msg)) << "from the unspecified address: no options at all";
}

// The expected flags byte combines router 0x80, solicited 0x40 and override 0x20, so router with
// override gives 0xa0. The target option adds 8 bytes to the 24 of the message.
struct na_case {
    const char* what;
    bool router, solicited, override, tllao;
    u8 flags;
    unsigned len;
};

TEST_F(NdiscMessages, AdvertisementFlagsAndTargetOption)
{
    const na_case cases[] = {
        {"solicited answer", false, true, false, false, 0x40, 24},
        {"router, override, with the option", true, false, true, true, 0xa0, 32},
        {"all three", true, true, true, true, 0xe0, 32},
    };
    for (const auto& c : cases) {
        fake_device d;
        skb_owner na(ndisc_build_na(&d.dev, &GLOBAL7, c.router, c.solicited, c.override, c.tllao));
        ASSERT_NE(na.skb, nullptr) << c.what;
        const std::vector<u8> b = bytes_of(na.skb);
        ASSERT_EQ(b.size(), c.len) << c.what;
        EXPECT_EQ(b[0], 136) << c.what;
        EXPECT_EQ(b[4], c.flags) << c.what;
        // The OR is zero only if each of the three reserved bytes is zero.
        EXPECT_EQ(b[5] | b[6] | b[7], 0) << c.what;
        if (c.tllao)
            EXPECT_EQ(std::vector<u8>(b.begin() + 24, b.end()), (std::vector<u8>{2, 1, 0x02, 0, 0, 0, 0, 0x0a}))
                << c.what;
    }
}

TEST_F(NdiscMessages, DeviceWithoutLinkAddressSendsNoLinkOptions)
{
    fake_device d(0xfffe, 0, false);
    // The target option is asked for here, and the missing address overrides the request.
    skb_owner na(ndisc_build_na(&d.dev, &GLOBAL7, false, true, true, true));
    skb_owner ns(ndisc_build_ns(&d.dev, &GLOBAL7, &LL1, 0));
    skb_owner rs(ndisc_build_rs(&d.dev));
    ASSERT_TRUE(na.skb && ns.skb && rs.skb);
    EXPECT_EQ(na.skb->len, sizeof(nd_msg));
    EXPECT_EQ(ns.skb->len, sizeof(nd_msg));
    EXPECT_EQ(rs.skb->len, sizeof(rs_msg));
}

TEST_F(NdiscMessages, RouterSolicitationAlwaysNamesTheDevice)
{
    fake_device d;
    skb_owner rs(ndisc_build_rs(&d.dev));
    ASSERT_NE(rs.skb, nullptr);
    EXPECT_EQ(bytes_of(rs.skb), (std::vector<u8>{133, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0x02, 0, 0, 0, 0, 0x0a}));
}

TEST_F(NdiscMessages, InfiniBandOptionsPadBeforeTheAddress)
{
    fake_device d(ARP_HW_INFINIBAND, 20, false);
    // The bytes are nonzero and all different, so padding or a shifted copy cannot pass for the
    // address.
    u8 ib[20];
    for (unsigned i = 0; i < 20; i++)
        ib[i] = u8(0x40 + i);
    // The record's own address has just 6 bytes, while the option copies 20, so the pointer must
    // lead to a full-sized array.
    d.dev.dev_addr = ib;
    skb_owner rs(ndisc_build_rs(&d.dev));
    ASSERT_NE(rs.skb, nullptr);
    const std::vector<u8> b = bytes_of(rs.skb);
    // Two bytes of option header, two of padding and 20 of address make 24, which is length 3 in
    // units of 8.
    ASSERT_EQ(b.size(), 8u + 24u);
    EXPECT_EQ(b[8], 1);
    EXPECT_EQ(b[9], 3);
    EXPECT_EQ(b[10] | b[11], 0) << "two pad bytes";
    EXPECT_EQ(std::vector<u8>(b.begin() + 12, b.end()), std::vector<u8>(ib, ib + 20));
}

TEST_F(NdiscMessages, RedirectQuoteFitsTheMinimumMtu)
{
    // With an 8-byte target option: 1192 bytes for a large packet, all of a small one.
    EXPECT_EQ(ndisc_redirect_quote_len(8, 2000), 1192u);
    // The length includes the option's own 8-byte header: 100 + 8 = 108, rounded down to 104, so
    // 96 bytes of the packet are quoted.
    EXPECT_EQ(ndisc_redirect_quote_len(8, 100), 104u);
    // The minimum MTU of 1280 less 40 for the IPv6 header and 40 for the redirect message leaves
    // 1200; the target option above takes 8 of these.
    EXPECT_EQ(ndisc_redirect_quote_len(0, 2000), 1200u);
    EXPECT_EQ(ndisc_redirect_quote_len(0, 101), 104u) << "rounded down to whole units";

    fake_device d;
    std::vector<u8> pkt(2000, 0x5a);
    skbuff* orig = alloc_skb(2000, GFP_KERNEL);
    ASSERT_NE(orig, nullptr);
    skb_reset_network_header(orig);
    memcpy(skb_put(orig, 2000), pkt.data(), 2000);
    const u8 ll[6] = {0x02, 0, 0, 0, 0, 0x0b};
    skb_owner rd(ndisc_build_redirect(&d.dev, &LL1, &GLOBAL7, ll, nullptr, orig));
    ASSERT_NE(rd.skb, nullptr);
    const std::vector<u8> b = bytes_of(rd.skb);
    // The message with its two addresses, the target option, then the quote, whose 1192 bytes are
    // 8 of option header and 1184 of packet.
    ASSERT_EQ(b.size(), 40u + 8u + 1192u);
    EXPECT_EQ(b[0], 137);
    EXPECT_EQ(std::vector<u8>(b.begin() + 40, b.begin() + 48), (std::vector<u8>{2, 1, 0x02, 0, 0, 0, 0, 0x0b}));
    EXPECT_EQ(b[48], 4);
    EXPECT_EQ(b[49], 1192 / 8);
    EXPECT_EQ(std::vector<u8>(b.begin() + 50, b.begin() + 56), std::vector<u8>(6, 0));
    EXPECT_EQ(std::vector<u8>(b.begin() + 56, b.end()), std::vector<u8>(1184, 0x5a));
    // The builder copies from the original and does not take it over, so the case still has to
    // free it.
    kfree_skb(orig);
}

TEST_F(NdiscMessages, AddressOptionIsZeroFilledToItsSize)
{
    skbuff* skb = alloc_skb(64, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    // Dirties more than the 16 bytes the option will take. With 2 + 8 = 10 bytes used, the last
    // six must be cleared by the fill itself.
    memset(skb->data, 0xee, 24);
    const u8 addr[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    __ndisc_fill_addr_option(skb, NDISC_OPT_TARGET_LLADDR, addr, 8, 0);
    EXPECT_EQ(bytes_of(skb), (std::vector<u8>{2, 2, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0}));
    kfree_skb(skb);
}

TEST_F(NdiscMessages, AdvertisedTimesBecomeTicksWithAFloor)
{
    // The floor is 25 ticks, or 100 ms at 4 ms a tick.
    EXPECT_EQ(ndisc_ms_to_ticks_floor(50), 25u) << "50 ms is below the floor";
    EXPECT_EQ(ndisc_ms_to_ticks_floor(1000), 250u);
    // Dividing by 4 gives 715827749.75, cut to a whole tick; multiplying by 250 first would not
    // fit in 32 bits.
    EXPECT_EQ(ndisc_ms_to_ticks_floor(2863310999u), 715827749u) << "no overflow at the largest accepted value";
}

}  // namespace
}  // namespace varnu::ndtest
