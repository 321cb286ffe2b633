// The option words every segment carries: their order and packing, the room each takes, and
// the choice of options for SYNs and for established segments.
#include "tcpout_fixture.h"

namespace tcpouttest {
namespace {

using Options = TcpOut;

// Runs the writer on a buffer filled with 0xAA, so that bytes it did not touch can be told from
// those it wrote. A null socket is passed on as such, for options that need no connection state.
// 40 bytes is the most a TCP header has for options.
bytes written(sock* s, tcp_opt_set* o, size_t room = 40)
{
    bytes b(room, 0xAA);
    tcp_write_options(reinterpret_cast<u32*>(b.data()), s ? tcp_sk(s) : nullptr, o);
    return b;
}

TEST_F(Options, SynWithEverythingPacksSackPermittedIntoTheTimestampWord)
{
    tp->peer_opts.wscale_own = 7;
    tp->peer_opts.ts_recent_val = 0x01020304;
    tp->tsval_offset = 12345;
    tp->clock_cache_ns = 7000000;  // 7 ms
    skbuff* syn = queue_data(0, TCPHDR_SYN);
    // A SYN takes one sequence number without payload, so the end is moved by hand.
    TCP_SKB_CB(syn)->seq_end++;
    TCP_SKB_CB(syn)->gso_count = 1;
    ASSERT_EQ(tcp_xmit_seg(sk, syn, true, GFP_KERNEL, 0), 0);
    ASSERT_EQ(sent.size(), 1u);
    const sent_packet& p = sent[0];
    EXPECT_EQ(p.header_len, 40u);
    ASSERT_EQ(p.options.size(), 20u);
    EXPECT_EQ(word(p.options, 0), 0x020405B4u);  // MSS 1460
    // Kind 4, length 2 (SACK-permitted) sits where two NOPs would otherwise align the timestamp
    // option, kind 8, length 10.
    EXPECT_EQ(word(p.options, 4), 0x0402080Au);
    // The timestamp value is the socket's clock in milliseconds plus its own offset: 7 + 12345.
    EXPECT_EQ(word(p.options, 8), 12345u + 7u);
    EXPECT_EQ(word(p.options, 12), 0x01020304u);
    EXPECT_EQ(word(p.options, 16), 0x01030307u);
}

TEST_F(Options, SynWithoutTimestampsCarriesSackPermittedInAWordOfItsOwn)
{
    init_net.ipv4.sysctl_tcp_timestamps = 0;
    tp->peer_opts.wscale_own = 2;
    skbuff* syn = queue_data(0, TCPHDR_SYN);
    TCP_SKB_CB(syn)->seq_end++;
    TCP_SKB_CB(syn)->gso_count = 1;
    ASSERT_EQ(tcp_xmit_seg(sk, syn, true, GFP_KERNEL, 0), 0);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].options.size(), 12u);
    EXPECT_EQ(word(sent[0].options, 0), 0x020405B4u);
    // Two NOPs, then kind 4, length 2: with no timestamp option to share a word with,
    // SACK-permitted needs padding of its own.
    EXPECT_EQ(word(sent[0].options, 4), 0x01010402u);
    EXPECT_EQ(word(sent[0].options, 8), 0x01030302u);
}

// pending is the number of blocks waiting and blocks the number that gets a place; size is the
// length of all options together.
struct sack_room_case {
    const char* name;
    bool timestamps;
    unsigned pending;
    unsigned blocks;
    unsigned size;
};

TEST_F(Options, SackBlocksAreLimitedByTheRoomLeft)
{
    // Timestamps leave 28 of the 40 bytes, and (28 - 4) / 8 = 3 blocks fit, which fills the room.
    // Without them (40 - 4) / 8 = 4 blocks fit and take 36 bytes. With no block pending, the 4
    // leading bytes are not spent either.
    const sack_room_case cases[] = {
        {"timestamps and 4 pending", true, 4, 3, 40},
        {"no timestamps and 4 pending", false, 4, 4, 36},
        {"timestamps only", true, 0, 0, 12},
        {"one block, no timestamps", false, 1, 1, 12},
    };
    for (const sack_room_case& c : cases) {
        tp->peer_opts.ts_on = c.timestamps;
        tp->peer_opts.sack_out_count = u8(c.pending);
        tp->peer_opts.dsack_due = 0;
        tcp_opt_set o{};
        EXPECT_EQ(tcp_data_options_size(sk, nullptr, &o), c.size) << c.name;
        EXPECT_EQ(o.num_sack_blocks, c.blocks) << c.name;
    }
}

// A data segment's timestamp alone is its own 12 bytes and nothing after them; with a SACK
// block pending, the block follows the timestamp and is counted as sent.
TEST_F(Options, TimestampAloneAndTimestampBeforeASackBlock)
{
    tp->peer_opts.ts_on = 1;
    tp->peer_opts.ts_recent_val = 0x11223344;
    tp->sack_out[0] = {300, 400};
    // In 0x0101080A two NOPs lead the timestamp option; in 0x0101050A they lead a SACK option of
    // length 2 + 8 = 10. The closing 0xAAAAAAAA in each row shows that the writer stopped there.
    struct {
        const char* what;
        u8 pending;
        unsigned size;
        std::vector<u32> words;
    } cases[] = {
        {"timestamp alone", 0, 12, {0x0101080Au, 0, 0x11223344u, 0xAAAAAAAAu}},
        {"timestamp and a block", 1, 24, {0x0101080Au, 0, 0x11223344u, 0x0101050Au, 300, 400, 0xAAAAAAAAu}},
    };
    for (auto& c : cases) {
        tp->peer_opts.sack_out_count = c.pending;
        tp->peer_opts.dsack_due = 0;
        tcp_opt_set o{};
        ASSERT_EQ(tcp_data_options_size(sk, nullptr, &o), c.size) << c.what;
        bytes b = written(sk, &o);
        for (size_t i = 0; i < c.words.size(); i++)
            EXPECT_EQ(word(b, 4 * i), c.words[i]) << c.what << ", word " << i;
        // The layout written in line is the full writer's, at any byte offset.
        bytes all(40, 0xAA);
        tcp_write_options_all(reinterpret_cast<u32*>(all.data()), tp, &o);
        EXPECT_EQ(all, b) << c.what;
        // The two extra bytes move the destination off its 4-byte alignment, so the writer may not
        // rely on an aligned pointer.
        bytes shifted(42, 0xAA);
        tcp_write_options(reinterpret_cast<u32*>(shifted.data() + 2), tp, &o);
        EXPECT_EQ(bytes(shifted.begin() + 2, shifted.end()), b) << c.what << ", two bytes in";
    }
}

TEST_F(Options, DsackBlockGoesOutOnceBeforeTheSackBlocks)
{
    tp->peer_opts.ts_on = 0;
    tp->dsack_out[0] = {100, 200};
    tp->sack_out[0] = {300, 400};
    tp->sack_out[1] = {500, 600};
    tp->peer_opts.sack_out_count = 2;
    tp->peer_opts.dsack_due = 1;

    tcp_opt_set o{};
    // Sizing decides how many blocks go out, the D-SACK included: 4 + 3 * 8 = 28. The writer then
    // follows the counts left in the set, so the two calls belong together.
    EXPECT_EQ(tcp_data_options_size(sk, nullptr, &o), 4u + 24u);
    bytes b = written(sk, &o);
    EXPECT_EQ(word(b, 0), 0x0101051Au);  // 2 + 3 * 8
    EXPECT_EQ(word(b, 4), 100u);
    EXPECT_EQ(word(b, 12), 300u);
    EXPECT_EQ(word(b, 20), 500u);
    // Writing the options clears the flag, so the next segment reports the two SACK blocks alone,
    // with an option length of 2 + 2 * 8 = 18.
    EXPECT_EQ(tp->peer_opts.dsack_due, 0u);

    tcp_opt_set again{};
    EXPECT_EQ(tcp_data_options_size(sk, nullptr, &again), 4u + 16u);
    b = written(sk, &again);
    EXPECT_EQ(word(b, 0), 0x01010512u);
    EXPECT_EQ(word(b, 4), 300u);
}

TEST_F(Options, FastOpenCookieLayouts)
{
    tfo_cookie c{};
    c.cookie_len = 8;
    for (int i = 0; i < 8; i++)
        c.cookie_bytes[i] = u8(0x10 + i);

    tcp_opt_set o{};
    o.options = OPT_FO_COOKIE;
    o.fastopen_cookie = &c;
    // Kind 34 has a length of 2 + 8 = 10, and two NOPs bring it to whole words.
    bytes b = written(nullptr, &o);
    EXPECT_EQ(b[0], 34);
    EXPECT_EQ(b[1], 10);
    EXPECT_EQ(b[2], 0x10);
    EXPECT_EQ(b[9], 0x17);
    EXPECT_EQ(b[10], 1) << "NOP padding";
    EXPECT_EQ(b[11], 1);
    EXPECT_EQ(b[12], 0xAA) << "the option takes three words";

    c.cookie_exp = true;
    b = written(nullptr, &o);
    // The experimental form is kind 254, length 12 and a two-byte magic, so the cookie starts at
    // byte 4 and ends on a word boundary.
    EXPECT_EQ(word(b, 0), 0xFE0CF989u);
    EXPECT_EQ(b[4], 0x10);
    EXPECT_EQ(b[11], 0x17);
    EXPECT_EQ(b[12], 0xAA) << "no padding for a 12-byte option";
}

TEST_F(Options, SynCarriesFastOpenCookieOnlyWhenItFits)
{
    tcp_fastopen_send fo{};
    fo.cookie.cookie_len = 16;
    tp->fastopen_send = &fo;
    skbuff* syn = queue_data(0, TCPHDR_SYN);
    TCP_SKB_CB(syn)->seq_end++;
    TCP_SKB_CB(syn)->gso_count = 1;
    ASSERT_EQ(tcp_xmit_seg(sk, syn, true, GFP_KERNEL, 0), 0);
    // 20 bytes of MSS, timestamps and window scale leave 20: an 18-byte option fits.
    EXPECT_EQ(sent.back().header_len, 60u);
    // The option follows the other 20 bytes: 2 + 16 = 18, padded to 20, makes the header 20 + 20 +
    // 20 = 60, the largest TCP allows.
    EXPECT_EQ(sent.back().options[20], 34);
    EXPECT_EQ(tp->syn_carried_fastopen, 1u);
    EXPECT_EQ(tp->syn_carried_fastopen_exp, 0u);

    // The experimental form needs 4 + 16 = 20 bytes and no padding.
    fo.cookie.cookie_exp = true;  // 20 bytes still fit exactly
    tp->syn_carried_fastopen = 0;
    // The same buffer can be sent again because the third argument asks for a copy to be sent and
    // leaves the original with the caller.
    ASSERT_EQ(tcp_xmit_seg(sk, syn, true, GFP_KERNEL, 0), 0);
    EXPECT_EQ(sent.back().header_len, 60u);
    EXPECT_EQ(tp->syn_carried_fastopen_exp, 1u);
    // The request lives on this function's stack, so the socket must not keep a pointer to it into
    // the teardown.
    tp->fastopen_send = nullptr;
}

}  // namespace
}  // namespace tcpouttest
