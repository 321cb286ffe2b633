// IPv4 options: parsing received and socket options (where each option sits, what a router
// fills in, which byte a parameter problem points at), reply options with a reversed source
// route, writing and stripping options for fragments, and socket options round-tripping
// through the holder.
#include "ip_fixture.h"

namespace varnu::iptest {

namespace {

using OptionsTest = IpTest;

// Parses `opts` as the options of a received packet (no route attached: nothing is filled
// that needs one). The packet is returned for a look at its bytes.
struct parsed {
    int err;
    u32 info;
    ipv4_options opt;
    std::vector<u8> bytes;  // the option bytes afterwards
};

class CompileTest : public OptionsTest {
protected:
    parsed compile(std::vector<u8> opts)
    {
        packet_spec s;
        s.options = opts;
        skbuff* skb = packet(s);
        ipv4_options* opt = &ipv4_cb(skb)->opt;
        memset(opt, 0, sizeof(*opt));
        opt->optlen = u8(opts.size());
        parsed r{};
        r.info = 0xdeadbeef;
        r.err = __ip_options_compile(&init_net, opt, skb, &r.info);
        r.opt = *opt;
        u8* o = skb_network_header(skb) + 20;
        r.bytes.assign(o, o + opts.size());
        kfree_skb(skb);
        return r;
    }
};

TEST_F(CompileTest, EndOfListClearsWhatFollows)
{
    parsed r = compile({IPOPT_NOOP, IPOPT_NOOP, IPOPT_END, IPOPT_RR});
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.bytes, (std::vector<u8>{1, 1, 0, 0}));
    EXPECT_TRUE(r.opt.is_changed);
    EXPECT_EQ(r.opt.rr, 0) << "a record route after the end is no option";
}

struct bad_option {
    const char* name;
    std::vector<u8> bytes;
    unsigned offset;  // from the header start
};

TEST_F(CompileTest, MalformedOptionsPointAtTheOffendingByte)
{
    const bad_option cases[] = {
        {"record route pointer 3", {IPOPT_RR, 7, 3, 0, 0, 0, 0, 0}, 22},
        {"record route length 2", {IPOPT_RR, 2, 0, 0}, 21},
        {"record route pointer inside the last slot", {IPOPT_RR, 7, 5, 0, 0, 0, 0, 0}, 22},
        {"length beyond the options", {IPOPT_RR, 12, 4, 0, 0, 0, 0, 0}, 20},
        {"length below 2", {IPOPT_NOOP, 68, 1, 0}, 21},
        {"lone type byte at the end", {IPOPT_NOOP, IPOPT_NOOP, IPOPT_NOOP, IPOPT_RR}, 23},
        {"second record route", {IPOPT_RR, 3, 4, IPOPT_RR, 3, 4, 0, 0}, 23},
        {"source route pointer 3", {IPOPT_LSRR, 7, 3, 0, 0, 0, 0, 0}, 22},
        {"source route length 2", {IPOPT_SSRR, 2, IPOPT_NOOP, IPOPT_NOOP}, 21},
        {"second source route", {IPOPT_LSRR, 3, 4, IPOPT_SSRR, 3, 4, 0, 0}, 23},
        {"timestamp length 3", {IPOPT_TIMESTAMP, 3, 5, 0}, 21},
        {"timestamp pointer 4", {IPOPT_TIMESTAMP, 8, 4, 0, 0, 0, 0, 0}, 22},
        {"address and time with no room for the time", {IPOPT_TIMESTAMP, 8, 5, 0x01, 0, 0, 0, 0}, 22},
        {"full timestamp overflowed 15 times", {IPOPT_TIMESTAMP, 8, 9, 0xf0, 0, 0, 0, 0}, 23},
        {"router alert length 2", {IPOPT_RA, 2, 0, 0}, 21},
        {"CIPSO shorter than 8", {IPOPT_CIPSO, 6, 0, 0, 0, 1, 0, 0}, 21},
        {"CIPSO domain 0", {IPOPT_CIPSO, 8, 0, 0, 0, 0, 1, 2}, 22},
        {"CIPSO tag of length 0", {IPOPT_CIPSO, 10, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0}, 27},
        {"CIPSO tag starting at its last byte", {IPOPT_CIPSO, 9, 0, 0, 0, 1, 7, 2, 5, 0, 0, 0}, 28},
    };
    for (const bad_option& c : cases) {
        SCOPED_TRACE(c.name);
        parsed r = compile(c.bytes);
        EXPECT_EQ(r.err, -EINVAL);
        EXPECT_EQ(r.info, cpu_to_be32(c.offset << 24));
    }
}

TEST_F(CompileTest, KnownOptionsAreLocatedAndTheirPointersAdvance)
{
    parsed r = compile({IPOPT_NOOP, IPOPT_RR, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0,     // record route, 2 slots
                        IPOPT_TIMESTAMP, 12, 5, 0x00, 0, 0, 0, 0, 0, 0, 0, 0,  // times only, 2 slots
                        IPOPT_RA, 4, 0, 0, IPOPT_LSRR, 7, 4, 1, 2, 3, 4, IPOPT_END});
    ASSERT_EQ(r.err, 0);
    EXPECT_EQ(r.opt.rr, 21);
    EXPECT_EQ(r.bytes[3], 8) << "record-route pointer past the slot this host takes";
    EXPECT_TRUE(r.opt.rr_needaddr);
    EXPECT_EQ(r.opt.ts, 32);
    EXPECT_EQ(r.bytes[14], 9);
    EXPECT_TRUE(r.opt.ts_needtime);
    EXPECT_FALSE(r.opt.ts_needaddr);
    EXPECT_TRUE(r.opt.is_changed) << "a time was written";
    EXPECT_EQ(r.opt.router_alert, 44);
    EXPECT_EQ(r.opt.srr, 48);
    EXPECT_FALSE(r.opt.is_strictroute);
}

TEST_F(CompileTest, CipsoIsLocatedOnlyWhenSound)
{
    parsed r = compile({IPOPT_CIPSO, 10, 0, 0, 0, 1, 1, 4, 0, 0, IPOPT_END, IPOPT_END});
    ASSERT_EQ(r.err, 0);
    EXPECT_EQ(r.opt.cipso, 20);
    r = compile({IPOPT_CIPSO, 10, 0, 0, 0, 1, 1, 5, 0, 0, IPOPT_END, IPOPT_END});  // tag past the option
    EXPECT_EQ(r.err, -EINVAL);
    EXPECT_EQ(r.opt.cipso, 0) << "a parameter problem must not echo it";
}

TEST_F(CompileTest, FullTimestampCountsItsOverflow)
{
    parsed r = compile({IPOPT_TIMESTAMP, 8, 9, 0x30, 0, 0, 0, 0});
    ASSERT_EQ(r.err, 0);
    EXPECT_EQ(r.bytes[3], 0x40) << "overflow 3 -> 4, kind kept";
    EXPECT_TRUE(r.opt.is_changed);
    EXPECT_EQ(r.opt.ts, 20);
}

TEST_F(OptionsTest, SocketSourceRouteMovesItsFirstHopOut)
{
    ipv4_options_holder* h = nullptr;
    const u8 opts[] = {IPOPT_LSRR, 11, 4, 10, 9, 9, 1, 10, 9, 9, 2};
    ASSERT_EQ(ip_options_from_buffer(&init_net, &h, opts, sizeof(opts)), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->opt.optlen, 12) << "padded to a word";
    EXPECT_EQ(h->opt.faddr, addr(10, 9, 9, 1));
    EXPECT_EQ(h->opt.srr, 20);
    const u8* d = ip_options_data(&h->opt);
    EXPECT_EQ(get_unaligned_be32(d + 3), 0x0a090902u) << "the remaining hop moved up";
    EXPECT_EQ(d[11], IPOPT_END);
    ip_options_holder_free(h);
    rcu_barrier();
}

TEST_F(OptionsTest, SocketOptionsSurviveUnfill)
{
    const u8 opts[] = {IPOPT_LSRR, 11, 4, 10, 9, 9, 1, 10, 9, 9, 2,   // two hops
                       IPOPT_RR, 7, 4, 0, 0, 0, 0,                    // one free slot
                       IPOPT_TIMESTAMP, 12, 5, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
    ipv4_options_holder* h = nullptr;
    ASSERT_EQ(ip_options_from_buffer(&init_net, &h, opts, sizeof(opts)), 0);
    EXPECT_TRUE(h->opt.rr_needaddr);
    EXPECT_TRUE(h->opt.ts_needaddr && h->opt.ts_needtime);
    ip_options_unfill(&h->opt);
    EXPECT_EQ(std::vector<u8>(ip_options_data(&h->opt), ip_options_data(&h->opt) + sizeof(opts)),
              std::vector<u8>(opts, opts + sizeof(opts)));
    ip_options_holder_free(h);
    rcu_barrier();
}

TEST_F(OptionsTest, BadSocketOptionsKeepTheOldHolder)
{
    ipv4_options_holder* h = nullptr;
    const u8 good[] = {IPOPT_NOOP};
    ASSERT_EQ(ip_options_from_buffer(&init_net, &h, good, 1), 0);
    ipv4_options_holder* old = h;
    const u8 bad_route[] = {IPOPT_LSRR, 7, 8, 1, 2, 3, 4};  // a socket's route starts at pointer 4
    EXPECT_EQ(ip_options_from_buffer(&init_net, &h, bad_route, sizeof(bad_route)), -EINVAL);
    EXPECT_EQ(h, old);
    u8 too_long[41] = {};
    EXPECT_EQ(ip_options_from_buffer(&init_net, &h, too_long, sizeof(too_long)), -EINVAL);
    EXPECT_EQ(h, old);
    ip_options_holder_free(h);
    rcu_barrier();
}

// Reply options are built from the received packet's bytes and its parsed record.
class EchoTest : public OptionsTest {
protected:
    ipv4_options_room reply{};

    int echo(const std::vector<u8>& opts, const ipv4_options& sopt, u32 saddr = addr(10, 0, 0, 1))
    {
        packet_spec s;
        s.options = opts;
        s.saddr = saddr;
        skbuff* skb = packet(s);
        int err = ip_options_build_echo(&init_net, &reply.opt, skb, &sopt);
        kfree_skb(skb);
        return err;
    }
    std::vector<u8> reply_bytes() const { return std::vector<u8>(reply.data, reply.data + reply.opt.optlen); }
};

TEST_F(EchoTest, RecordRouteWithAFreeSlotAdvancesItsPointer)
{
    // Three hops recorded, one slot free.
    std::vector<u8> rr = {IPOPT_RR, 19, 16, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 0, 0, 0, 0, IPOPT_END};
    ipv4_options sopt{};
    sopt.optlen = 20;
    sopt.rr = 20;
    sopt.rr_needaddr = 1;
    ASSERT_EQ(echo(rr, sopt), 0);
    std::vector<u8> want = rr;
    want[2] = 20;
    EXPECT_EQ(reply_bytes(), want);
    EXPECT_EQ(reply.opt.rr, 20);
    EXPECT_TRUE(reply.opt.rr_needaddr);

    sopt.rr_needaddr = 0;  // nothing to add: the copy is left as it came
    ASSERT_EQ(echo(rr, sopt), 0);
    EXPECT_EQ(reply_bytes(), rr);
    EXPECT_FALSE(reply.opt.rr_needaddr);
}

TEST_F(EchoTest, SourceRouteIsReversed)
{
    // The sender 10.0.0.1 went through h1, h2 and h3 (all consumed) to reach us.
    std::vector<u8> srr = {IPOPT_SSRR, 15, 16, 10, 1, 1, 1, 10, 2, 2, 2, 10, 3, 3, 3, IPOPT_END};
    ipv4_options sopt{};
    sopt.optlen = 16;
    sopt.srr = 20;
    sopt.is_strictroute = 1;
    ASSERT_EQ(echo(srr, sopt), 0);
    EXPECT_EQ(reply.opt.faddr, addr(10, 3, 3, 3)) << "the last hop is the reply's first";
    EXPECT_EQ(reply_bytes(), (std::vector<u8>{IPOPT_SSRR, 11, 4, 10, 2, 2, 2, 10, 1, 1, 1, IPOPT_END}));
    EXPECT_EQ(reply.opt.srr, 20);
    EXPECT_TRUE(reply.opt.is_strictroute);
}

TEST_F(EchoTest, SourceRouteBackThroughTheSenderDropsThatHop)
{
    std::vector<u8> srr = {IPOPT_LSRR, 15, 16, 10, 0, 0, 1, 10, 2, 2, 2, 10, 3, 3, 3, IPOPT_END};
    ipv4_options sopt{};
    sopt.optlen = 16;
    sopt.srr = 20;
    ASSERT_EQ(echo(srr, sopt, addr(10, 0, 0, 1)), 0);
    EXPECT_EQ(reply.opt.faddr, addr(10, 3, 3, 3));
    EXPECT_EQ(reply_bytes(), (std::vector<u8>{IPOPT_LSRR, 7, 4, 10, 2, 2, 2, IPOPT_END}));
}

TEST_F(EchoTest, RouterAlertIsNotEchoed)
{
    ipv4_options sopt{};
    sopt.optlen = 4;
    sopt.router_alert = 20;
    ASSERT_EQ(echo({IPOPT_RA, 4, 0, 0}, sopt), 0);
    EXPECT_EQ(reply.opt.optlen, 0);
}

TEST_F(OptionsTest, FragmentsKeepOnlyCopiedOptions)
{
    packet_spec s;
    s.options = {IPOPT_RR, 7, 4, 0, 0, 0, 0, IPOPT_LSRR, 7, 4, 1, 2, 3, 4, IPOPT_NOOP, IPOPT_END};
    skbuff* skb = packet(s);
    ipv4_options* opt = &ipv4_cb(skb)->opt;
    *opt = {};
    opt->optlen = 16;
    opt->rr = 20;
    opt->rr_needaddr = 1;
    opt->srr = 27;
    ip_options_fragment_strip(skb);
    const u8* o = skb_network_header(skb) + 20;
    EXPECT_EQ(std::vector<u8>(o, o + 16),
              (std::vector<u8>{1, 1, 1, 1, 1, 1, 1, IPOPT_LSRR, 7, 4, 1, 2, 3, 4, IPOPT_NOOP, IPOPT_END}));
    EXPECT_EQ(opt->rr, 0);
    EXPECT_FALSE(opt->rr_needaddr);
    EXPECT_EQ(opt->srr, 27);
    kfree_skb(skb);
}

TEST_F(OptionsTest, WrittenOptionsAreFilledOrBlankedForFragments)
{
    ipv4_options_room src{};
    const u8 bytes[] = {IPOPT_RR, 7, 8, 0, 0, 0, 0, IPOPT_LSRR, 7, 4, 9, 9, 9, 9, IPOPT_END, IPOPT_END};
    memcpy(src.data, bytes, sizeof(bytes));
    src.opt.optlen = 16;
    src.opt.rr = 20;
    src.opt.rr_needaddr = 1;
    src.opt.srr = 27;
    test_route out(RTN_UNICAST, false);  // an output route: this host records its own source

    for (bool frag : {false, true}) {
        SCOPED_TRACE(frag ? "fragment" : "first");
        packet_spec s;
        s.options.assign(16, 0);
        skbuff* skb = packet(s);
        ip_options_write(skb, &src.opt, addr(10, 7, 7, 7), &out.rt, frag);
        const u8* o = skb_network_header(skb) + 20;
        EXPECT_EQ(get_unaligned_be32(o + 10), 0x0a070707u) << "the final destination in the route's last slot";
        if (!frag) {
            EXPECT_EQ(get_unaligned_be32(o + 3), be32_to_cpu(ip_hdr(skb)->saddr));
            EXPECT_EQ(ipv4_cb(skb)->opt.rr, 20);
        } else {
            EXPECT_EQ(std::vector<u8>(o, o + 7), std::vector<u8>(7, IPOPT_NOOP));
            EXPECT_EQ(ipv4_cb(skb)->opt.rr, 0);
            EXPECT_FALSE(ipv4_cb(skb)->opt.rr_needaddr);
        }
        kfree_skb(skb);
    }
}

}  // namespace

}  // namespace varnu::iptest
