// The TCP option parser on received headers: what each option sets, when it is accepted (SYN,
// established, the namespace's switches), the Fast Open cookie forms, and that malformed
// lengths end the parse without reading past the header.
#include "tcpconn_fixture.h"

#include <host_console.h>

namespace tcpconntest {
namespace {

using OptionsTest = TcpConnTest;

constexpr u8 SYN = 0x02;
constexpr u8 ACK = 0x10;

struct parsed {
    tcp_peer_options rx{};
    tfo_cookie foc{};
    u8 sack_offset = 0xee;
};

// Parses `opts` behind a 20-byte header with `flags`, the header exactly as long as the
// data offset says (padded with end-of-list to a whole word) and allocated to that size.
parsed parse(const bytes& opts, u8 flags, int estab = 0, bool with_cookie = true, tcp_peer_options start = {})
{
    bytes hdr = tcp_header_bytes(opts, flags);
    parsed p;
    p.rx = start;
    p.foc.cookie_len = -1;
    std::unique_ptr<u8[]> exact(new u8[hdr.size()]);
    memcpy(exact.get(), hdr.data(), hdr.size());
    tcp_parse_option_bytes(&init_net, exact.get(), unsigned(hdr.size()), &p.sack_offset, &p.rx, estab,
                           with_cookie ? &p.foc : nullptr);
    return p;
}

TEST_F(OptionsTest, MssClampedByUserAndZeroIgnored)
{
    struct {
        u16 value, user, clamp_before;
        u8 flags;
        u16 expected;
    } cases[] = {
        {1400, 0, 536, SYN, 1400},
        {1400, 1000, 536, SYN, 1000},   // the user's limit is smaller
        {900, 1000, 536, SYN, 900},
        {0, 0, 1460, SYN, 1460},        // MSS 0 leaves the clamp alone
        {1400, 0, 536, ACK, 536},       // only a SYN carries the MSS
    };
    for (auto& c : cases) {
        tcp_peer_options start{};
        start.mss_user = c.user;
        start.mss_peer_clamp = c.clamp_before;
        parsed p = parse({2, 4, u8(c.value >> 8), u8(c.value)}, c.flags, 0, true, start);
        EXPECT_EQ(p.rx.mss_peer_clamp, c.expected) << c.value << " user " << c.user;
    }
    tcp_peer_options start{};
    start.mss_peer_clamp = 536;
    EXPECT_EQ(parse({2, 4, 5, 0x78}, SYN, 1, true, start).rx.mss_peer_clamp, 536) << "established";
}

TEST_F(OptionsTest, WindowScaleAbove14IsLoggedAndClamped)
{
    reset_net_ratelimit();
    host::console_capture con;
    parsed p = parse({1, 3, 3, 15}, SYN);
    EXPECT_EQ(p.rx.wscale_on, 1);
    EXPECT_EQ(p.rx.wscale_peer, 14);
    EXPECT_TRUE(con.has("TCP: tcp_parse_options: Illegal window scaling value 15 > 14 received\n")) << con.text();

    EXPECT_EQ(parse({1, 3, 3, 7}, SYN).rx.wscale_peer, 7);
    init_net.ipv4.sysctl_tcp_window_scaling = 0;
    EXPECT_EQ(parse({1, 3, 3, 7}, SYN).rx.wscale_on, 0) << "window scaling switched off";
}

TEST_F(OptionsTest, SackPermittedAndSackBlocks)
{
    parsed p = parse({4, 2}, SYN);
    EXPECT_EQ(p.rx.sack_bits, TCP_SACK_SEEN);
    init_net.ipv4.sysctl_tcp_sack = 0;
    EXPECT_EQ(parse({4, 2}, SYN).rx.sack_bits, 0);
    init_net.ipv4.sysctl_tcp_sack = 1;

    tcp_peer_options negotiated{};
    negotiated.sack_bits = TCP_SACK_SEEN;
    bytes one_block = {1, 1, 5, 10, 0, 0, 0, 1, 0, 0, 0, 2};
    EXPECT_EQ(parse(one_block, ACK, 1, false, negotiated).sack_offset, 22) << "offset from the header start";
    EXPECT_EQ(parse(one_block, ACK, 1, false).sack_offset, 0) << "SACK not negotiated";
    bytes bad_len = {1, 5, 11, 0, 0, 0, 1, 0, 0, 0, 2, 9};
    EXPECT_EQ(parse(bad_len, ACK, 1, false, negotiated).sack_offset, 0) << "length 11 is not 2 + 8n";
    EXPECT_EQ(parse({1, 1, 5, 2}, ACK, 1, false, negotiated).sack_offset, 0) << "no blocks";
}

TEST_F(OptionsTest, TimestampsNeedNegotiationOrTheSetting)
{
    bytes ts = {1, 1, 8, 10, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    parsed p = parse(ts, SYN);
    EXPECT_EQ(p.rx.ts_seen, 1);
    EXPECT_EQ(p.rx.ts_val_in, 0x11223344u);
    EXPECT_EQ(p.rx.ts_echo_in, 0x55667788u);
    EXPECT_EQ(parse(ts, ACK, 1).rx.ts_seen, 0) << "established without timestamps";
    tcp_peer_options on{};
    on.ts_on = 1;
    EXPECT_EQ(parse(ts, ACK, 1, false, on).rx.ts_seen, 1);
    init_net.ipv4.sysctl_tcp_timestamps = 0;
    EXPECT_EQ(parse(ts, SYN).rx.ts_seen, 0);
    // ts_seen from an earlier segment does not survive a segment without the option.
    on.ts_seen = 1;
    EXPECT_EQ(parse({1, 1, 1, 1}, ACK, 1, false, on).rx.ts_seen, 0);
}

// The handshake's usual layout and the timestamp's, which the parser recognises by whole
// words, must leave exactly what the option-by-option walk leaves for the same options in
// another order, whatever the segment, the state and the namespace's switches; a layout
// that differs in one byte goes through the walk.
TEST_F(OptionsTest, RecognisedLayoutsReadAsTheWalkReadsThem)
{
    const bytes handshake = {2, 4, 5, 0xb4, 4, 2, 8, 10, 1, 2, 3, 4, 5, 6, 7, 8, 1, 3, 3, 7};
    const bytes handshake_walked = {1, 3, 3, 7, 8, 10, 1, 2, 3, 4, 5, 6, 7, 8, 4, 2, 2, 4, 5, 0xb4};
    const bytes stamp = {1, 1, 8, 10, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    const bytes stamp_walked = {8, 10, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 1, 1};
    struct layout {
        const bytes* fast;
        const bytes* walked;
    } layouts[] = {{&handshake, &handshake_walked}, {&stamp, &stamp_walked}};

    auto same = [](const parsed& a, const parsed& b) {
        return memcmp(&a.rx, &b.rx, sizeof(a.rx)) == 0 && a.sack_offset == b.sack_offset &&
               a.foc.cookie_len == b.foc.cookie_len;
    };
    for (const layout& l : layouts) {
        for (u8 flags : {SYN, u8(SYN | ACK), ACK}) {
            for (int estab : {0, 1}) {
                for (unsigned switches = 0; switches < 8; switches++) {
                    init_net.ipv4.sysctl_tcp_sack = switches & 1;
                    init_net.ipv4.sysctl_tcp_timestamps = (switches >> 1) & 1;
                    init_net.ipv4.sysctl_tcp_window_scaling = (switches >> 2) & 1;
                    for (int ts_on : {0, 1}) {
                        tcp_peer_options start{};
                        start.ts_on = u8(ts_on);
                        start.mss_user = 1000;
                        start.mss_peer_clamp = 536;
                        start.sack_out_count = 2;
                        parsed fast = parse(*l.fast, flags, estab, true, start);
                        parsed walked = parse(*l.walked, flags, estab, true, start);
                        EXPECT_TRUE(same(fast, walked)) << "layout of " << l.fast->size() << " bytes, flags "
                                                        << int(flags) << " estab " << estab << " switches "
                                                        << switches << " ts_on " << ts_on;
                    }
                }
            }
        }
    }
    // What the recognised layouts set, once, so that agreeing with a broken walk is not enough.
    parsed syn = parse(handshake, SYN);
    EXPECT_EQ(syn.rx.mss_peer_clamp, 1460);
    EXPECT_EQ(syn.rx.sack_bits, TCP_SACK_SEEN);
    EXPECT_EQ(syn.rx.ts_seen, 1);
    EXPECT_EQ(syn.rx.ts_val_in, 0x01020304u);
    EXPECT_EQ(syn.rx.ts_echo_in, 0x05060708u);
    EXPECT_EQ(syn.rx.wscale_on, 1);
    EXPECT_EQ(syn.rx.wscale_peer, 7);
    // One byte off the layout (the window scale's kind byte turned into another option's,
    // with a length that option does not have): the walk reads it, and no window scale is seen.
    bytes bad = handshake;
    bad[17] = 4;
    parsed cut = parse(bad, SYN);
    EXPECT_EQ(cut.rx.ts_seen, 1);
    EXPECT_EQ(cut.rx.wscale_on, 0);
}

TEST_F(OptionsTest, FastOpenCookieForms)
{
    struct {
        const char* name;
        bytes opts;
        u8 flags;
        int len;
        bool exp;
    } cases[] = {
        {"request", {34, 2}, SYN, 0, false},
        {"four bytes", {34, 6, 1, 2, 3, 4}, SYN, 4, false},
        {"sixteen bytes", {34, 18, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, SYN, 16, false},
        {"odd length ignored", {34, 5, 1, 2, 3}, SYN, -1, false},
        {"two bytes invalid", {34, 4, 1, 2}, SYN, -1, false},
        {"not a SYN", {34, 6, 1, 2, 3, 4}, ACK, -1, false},
        {"experimental form", {254, 8, 0xf9, 0x89, 9, 8, 7, 6}, SYN, 4, true},
        {"experimental request", {254, 4, 0xf9, 0x89}, SYN, 0, true},
        {"other experiment", {254, 8, 0x12, 0x34, 9, 8, 7, 6}, SYN, -1, false},
    };
    for (auto& c : cases) {
        parsed p = parse(c.opts, c.flags);
        EXPECT_EQ(p.foc.cookie_len, c.len) << c.name;
        if (c.len > 0) {
            EXPECT_EQ(p.foc.cookie_exp, c.exp) << c.name;
            size_t at = c.exp ? 4 : 2;
            EXPECT_EQ(memcmp(p.foc.cookie_bytes, &c.opts[at], size_t(c.len)), 0) << c.name;
        }
    }
    // A three-byte cookie (length 5) is odd: ignored, so an earlier request stays invalid.
    EXPECT_EQ(parse({34, 5, 1, 2, 3, 1}, SYN).foc.cookie_len, -1);
}

TEST_F(OptionsTest, MalformedLengthsEndTheParse)
{
    struct {
        const char* name;
        bytes opts;
    } cases[] = {
        {"length 0", {2, 0, 1, 1, 2, 4, 5, 0xb4}},
        {"length 1", {2, 1, 1, 1, 2, 4, 5, 0xb4}},
        {"kind without length", {1, 1, 1, 2}},
        {"runs past the header", {1, 1, 2, 8, 5, 0xb4, 0, 0}},
        {"end of list first", {0, 0, 0, 0, 2, 4, 5, 0xb4}},
    };
    for (auto& c : cases) {
        tcp_peer_options start{};
        start.mss_peer_clamp = 536;
        parsed p = parse(c.opts, SYN, 0, true, start);
        EXPECT_EQ(p.rx.mss_peer_clamp, 536) << c.name << ": the MSS behind it must not count";
    }
    // Options before the bad one keep their effect.
    parsed p = parse({1, 3, 3, 7, 2, 0, 0, 0}, SYN);
    EXPECT_EQ(p.rx.wscale_peer, 7);
}

TEST_F(OptionsTest, ShortOrBogusDataOffsets)
{
    // A header that claims less than 20 bytes has no options; one whose data offset runs past
    // the packet is read only as far as the packet goes.
    tcp_peer_options rx{};
    rx.ts_seen = 1;
    u8 sack = 9;
    u8 hdr[20] = {};
    hdr[12] = 0x40;
    tcp_parse_option_bytes(&init_net, hdr, 16, &sack, &rx, 0, nullptr);
    EXPECT_EQ(rx.ts_seen, 0);
    EXPECT_EQ(sack, 0);

    bytes h = tcp_header_bytes({2, 4, 5, 0xb4}, SYN);
    h[12] = 0xf0;  // claims 60 bytes, the packet has 24
    skbuff* skb = tcp_skb_of(h);
    tcp_peer_options r{};
    tcp_parse_options(&init_net, skb, &r, 0, nullptr);
    EXPECT_EQ(r.mss_peer_clamp, 1460);
    kfree_skb(skb);
}

TEST_F(OptionsTest, SynMssOption)
{
    bytes h = tcp_header_bytes({1, 1, 4, 2, 2, 4, 5, 0xb4}, SYN);
    EXPECT_EQ(tcp_syn_mss_option(reinterpret_cast<const tcp_header*>(h.data()), 0), 1460);
    EXPECT_EQ(tcp_syn_mss_option(reinterpret_cast<const tcp_header*>(h.data()), 1000), 1000);
    bytes none = tcp_header_bytes({1, 1, 4, 2}, SYN);
    EXPECT_EQ(tcp_syn_mss_option(reinterpret_cast<const tcp_header*>(none.data()), 1000), 0);
}

}  // namespace
}  // namespace tcpconntest
