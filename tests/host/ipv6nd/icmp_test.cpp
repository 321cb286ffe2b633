// ICMPv6's decisions: when an error may be sent about a received packet (sources that are
// unspecified or a group, packets to a group, errors about errors, fragments), the
// per-destination timeout by route prefix, the default rate mask, received errors as error
// numbers, and the namespace's "net/ipv6/icmp" table.
#include "nd_fixture.h"
#include "../skb/skb_fixture.h"

#include <net/icmpv6.h>
#include <uapi/varnu/icmpv6.h>
#include <uapi/varnu/in6.h>
#include <varnu/errno.h>
#include <varnu/slab.h>
#include <varnu/sysctl.h>

#include "../../../net/ipv6/icmp_internal.h"

namespace varnu::ndtest {
namespace {

// Buffers come from freshly booted caches, and a case leaks nothing.
class Icmp6SendRules : public skbtest::SkbTest {};

// This case needs the slab caches as well: the table it asks for is heap memory that the case must
// hand back with kfree.
class Icmp6Settings : public skbtest::SkbTest {};

// A received packet: an IPv6 header from `src` to `dst` with `nexthdr`, then `payload`.
struct received {
    skbuff* skb;
    // The record owns its buffer and frees it at the end of the scope, so a pointer from hdr()
    // must not outlive it. The payload length lands in the IPv6 header exactly as given, which
    // lets a case declare a packet that ends right after its headers.
    received(const in6_addr& src, const in6_addr& dst, u8 nexthdr, const std::vector<u8>& payload,
             unsigned pkttype = PKT_HOST)
    {
        skb = alloc_skb(IPV6_HDR_LEN + payload.size() + 16, GFP_KERNEL);
        // Taken while the buffer is still empty, so the mark falls on the first byte of the IPv6
        // header put next; hdr() relies on it.
        skb_reset_network_header(skb);
        auto* h = reinterpret_cast<ipv6_hdr*>(skb_put(skb, IPV6_HDR_LEN));
        memset(h, 0, IPV6_HDR_LEN);
        // The top four bits hold version 6; traffic class and flow label stay zero.
        h->ver_tc_flow = cpu_to_be32(0x60000000);
        h->payload_len = cpu_to_be16(u16(payload.size()));
        h->nexthdr = nexthdr;
        h->hop_limit = 64;
        h->saddr = src;
        h->daddr = dst;
        // An empty vector's data() may be null, and memcpy must not be given a null pointer even
        // for zero bytes.
        if (!payload.empty())
            memcpy(skb_put(skb, unsigned(payload.size())), payload.data(), payload.size());
        skb->hdr.pkttype = pkttype;
    }
    ~received() { kfree_skb(skb); }
    const ipv6_hdr* hdr() const { return reinterpret_cast<const ipv6_hdr*>(skb_network_header(skb)); }
};

// A bare UDP header: ports 0x1234 and 53, length 8 (the header alone), checksum zero.
const std::vector<u8> UDP = {0x12, 0x34, 0x00, 0x35, 0, 8, 0, 0};

// The addresses, nexthdr, payload and pkttype describe the received packet; type, code and info
// describe the error that would answer it. source_kept has meaning just for rows that expect a
// send.
struct send_case {
    const char* what;
    in6_addr src, dst;
    u8 nexthdr;
    std::vector<u8> payload;
    unsigned pkttype;
    u8 type, code;
    u32 info;
    bool send;
    bool source_kept;
};

TEST_F(Icmp6SendRules, WhenAnErrorMayBeSent)
{
    const in6_addr any{};
    // Neighbouring rows differ in as little as possible, so a failure points at one rule: the two
    // group rows use the same packet and differ in the error, where type 2 passes and type 1 does
    // not. In the last row the packet ends where the ICMPv6 type should be, so it cannot be shown
    // to be harmless and no error goes out.
    const send_case cases[] = {
        {"unreachable about a unicast UDP packet", GLOBAL7, LL1, IPPROTO_UDP, UDP, PKT_HOST, 1, 4, 0, true, true},
        {"never about a packet from ::", any, LL1, IPPROTO_UDP, UDP, PKT_HOST, 1, 4, 0, false, false},
        {"never about a packet from a group", ALL_NODES, LL1, IPPROTO_UDP, UDP, PKT_HOST, 1, 4, 0, false, false},
        {"not about a packet to a group", GLOBAL7, ALL_NODES, IPPROTO_UDP, UDP, PKT_HOST, 1, 4, 0, false, false},
        {"packet too big about a packet to a group", GLOBAL7, ALL_NODES, IPPROTO_UDP, UDP, PKT_HOST, 2, 0, 1280, true,
         false},
        {"not about a frame for another host", GLOBAL7, LL1, IPPROTO_UDP, UDP, PKT_OTHERHOST, 1, 4, 0, false, false},
        {"never about an ICMPv6 error", GLOBAL7, LL1, IPPROTO_ICMPV6, {1, 4, 0, 0, 0, 0, 0, 0}, PKT_HOST, 1, 4, 0,
         false, false},
        {"but about an echo request", GLOBAL7, LL1, IPPROTO_ICMPV6, {128, 0, 0, 0, 0, 1, 0, 1}, PKT_HOST, 3, 0, 0,
         true, true},
        {"not when the quoted ICMPv6 type is missing", GLOBAL7, LL1, IPPROTO_ICMPV6, {}, PKT_HOST, 1, 4, 0, false,
         false},
    };
    for (const auto& c : cases) {
        received r(c.src, c.dst, c.nexthdr, c.payload, c.pkttype);
        icmp6_send_verdict v = icmp6_send_check(r.skb, r.hdr(), c.type, c.code, c.info, true);
        EXPECT_EQ(v.send, c.send) << c.what;
        // The source choice is compared just for a positive verdict; a refusal makes no promise
        // about that field.
        if (v.send)
            EXPECT_EQ(v.use_dst_as_source, c.source_kept) << c.what;
    }
}

TEST_F(Icmp6SendRules, UnknownOptionToAGroupOnlyForTheReportingTypes)
{
    // A destination-options header whose option at offset 42 has the type's two high bits set
    // to 10 ("discard and report, even to a group") or 11 ("not to a group").
    for (u8 opt : {u8(0x80), u8(0xbf), u8(0xc2), u8(0x00)}) {
        // Next header, then length 0, meaning 8 bytes in total: two of header, option type, option
        // length 4 and four data bytes. The option type is thus at 40 + 2 = 42, the pointer passed
        // below.
        std::vector<u8> dstopts = {IPPROTO_UDP, 0, opt, 4, 0, 0, 0, 0};
        dstopts.insert(dstopts.end(), UDP.begin(), UDP.end());
        received r(GLOBAL7, ALL_NODES, IPPROTO_DSTOPTS, dstopts);
        icmp6_send_verdict v = icmp6_send_check(r.skb, r.hdr(), ICMP6_MSG_PARAMPROB, ICMP6_PARAMPROB_OPTION, 42, true);
        // Only the top two bits count: 0x80 and 0xbf both mask to 0x80 and are reported, 0xc2
        // masks to 0xc0 and 0x00 to 0, so those two are not.
        EXPECT_EQ(v.send, (opt & 0xc0) == 0x80) << "option type " << int(opt);
        if (v.send)
            EXPECT_FALSE(v.use_dst_as_source) << "a group is never the source";
    }
    received r(GLOBAL7, ALL_NODES, IPPROTO_UDP, UDP);
    EXPECT_TRUE(icmp6_send_check(r.skb, r.hdr(), ICMP6_MSG_PARAMPROB, ICMP6_PARAMPROB_OPTION, 4000, true).send)
        << "a pointer past the packet counts as such an option";
}

TEST_F(Icmp6SendRules, FragmentsWithoutTheQuotedType)
{
    // A fragment header, then ICMPv6 with no bytes of its header in this fragment.
    auto fragment = [](u16 offset_units) {
        // The offset sits in the upper 13 bits of its field, in units of 8 bytes: 3 becomes
        // 0x0018, stored as 0x00, 0x18. The low three bits, including the more-fragments flag,
        // stay clear.
        const u16 off = u16(offset_units << 3);
        return std::vector<u8>{IPPROTO_ICMPV6, 0, u8(off >> 8), u8(off & 0xf8), 0, 0, 0, 1};
    };
    received later(GLOBAL7, LL1, IPPROTO_FRAGMENT, fragment(3));
    EXPECT_TRUE(icmp6_send_check(later.skb, later.hdr(), 3, 1, 0, true).send) << "a later fragment: sent";
    // At offset 0 the ICMPv6 type belongs in this very fragment, so its absence counts against
    // sending. At offset 3 it could not be here, and its absence proves nothing.
    received first(GLOBAL7, LL1, IPPROTO_FRAGMENT, fragment(0));
    EXPECT_FALSE(icmp6_send_check(first.skb, first.hdr(), 3, 1, 0, true).send) << "the first one: not";
}

TEST_F(Icmp6SendRules, LinkScopedSourcesAreAnsweredOnTheirDevice)
{
    // The two packets swap the same addresses, which shows that the flag follows the source and
    // not the destination.
    received ll(LL1, GLOBAL7, IPPROTO_UDP, UDP);
    EXPECT_TRUE(icmp6_send_check(ll.skb, ll.hdr(), 1, 4, 0, true).link_scoped);
    received global(GLOBAL7, LL1, IPPROTO_UDP, UDP);
    EXPECT_FALSE(icmp6_send_check(global.skb, global.hdr(), 1, 4, 0, true).link_scoped);
}

TEST(Icmp6RateLimits, TimeoutShrinksWithTheRoutePrefix)
{
    // The timeout halves for each whole 32 bits the prefix is short of 128. For /65, 63 missing
    // bits make one halving, 500; for /64, 64 bits make two, 250. At /0 four halvings give 62.5,
    // cut to 62. The rows sit on both sides of each step.
    const struct {
        int plen;
        int timeout;
    } cases[] = {{128, 1000}, {127, 1000}, {97, 1000}, {96, 500}, {65, 500}, {64, 250}, {33, 250}, {32, 125},
                 {1, 125},    {0, 62}};
    for (const auto& c : cases)
        EXPECT_EQ(icmpv6_peer_timeout(1000, c.plen), c.timeout) << "/" << c.plen;
}

TEST(Icmp6RateLimits, DefaultMaskLimitsErrorsButNotPacketTooBigOrInformation)
{
    u32 mask[ICMPV6_RATEMASK_WORDS];
    // A pattern of mixed ones and zeros makes the case fail if the default leaves any word
    // unwritten or merely sets bits without clearing others.
    memset(mask, 0xa5, sizeof(mask));
    icmpv6_ratemask_default(mask);
    // The counter is wider than u8, which would wrap before reaching 256 and loop forever.
    for (unsigned t = 0; t < 256; t++)
        EXPECT_EQ(icmpv6_ratemask_test(mask, u8(t)), t < 128 && t != 2) << "type " << t;
}

TEST(Icmp6Errors, ReceivedErrorsAsErrorNumbers)
{
    // The return value says whether the error is fatal, and the number comes back positive through
    // the pointer. Code 7 of type 1 is past the known codes and is still fatal, while the unknown
    // types 0 and 128 give the same EPROTO but are not.
    const struct {
        u8 type, code;
        int err;
        int fatal;
    } cases[] = {
        {1, 0, ENETUNREACH, 0}, {1, 1, EACCES, 1},       {1, 2, EHOSTUNREACH, 0}, {1, 3, EHOSTUNREACH, 0},
        {1, 4, ECONNREFUSED, 1}, {1, 5, EACCES, 1},      {1, 6, EACCES, 1},       {1, 7, EPROTO, 1},
        {2, 0, EMSGSIZE, 0},     {3, 1, EHOSTUNREACH, 0}, {4, 2, EPROTO, 1},      {0, 0, EPROTO, 0},
        {128, 0, EPROTO, 0},
    };
    for (const auto& c : cases) {
        // No row expects -1, so a conversion that forgets to store its result is caught.
        int err = -1;
        EXPECT_EQ(icmpv6_err_convert(c.type, c.code, &err), c.fatal) << int(c.type) << "/" << int(c.code);
        EXPECT_EQ(err, c.err) << int(c.type) << "/" << int(c.code);
    }
}

TEST_F(Icmp6Settings, NamespaceTablePointsAtItsFields)
{
    net_namespace ns{};
    ns.ipv6.icmp.ratelimit = 250;
    // The table's last entry refers to this pointer, not to the mask itself, so it must be set
    // before the handler reads through it.
    ns.ipv6.icmp.ratemask_ptr = ns.ipv6.icmp.ratemask;
    sysctl_table* t = icmpv6_net_sysctl_table(&ns);
    ASSERT_NE(t, nullptr);
    const char* names[] = {"ratelimit", "echo_ignore_all", "echo_ignore_multicast", "echo_ignore_anycast", "ratemask"};
    void* fields[] = {&ns.ipv6.icmp.ratelimit, &ns.ipv6.icmp.echo_ignore_all, &ns.ipv6.icmp.echo_ignore_multicast,
                      &ns.ipv6.icmp.echo_ignore_anycast, &ns.ipv6.icmp.ratemask_ptr};
    for (unsigned i = 0; i < 5; i++) {
        EXPECT_STREQ(t[i].procname, names[i]);
        EXPECT_EQ(t[i].data, fields[i]) << names[i];
    }
    EXPECT_EQ(t[5].procname, nullptr) << "the terminator";
    // For this entry maxlen counts bits, one per ICMPv6 type, not bytes.
    EXPECT_EQ(t[4].maxlen, 256) << "the mask's bits";

    // "ratelimit" is shown in milliseconds.
    char buf[32] = {};
    // One byte is held back, so the zero-filled buffer still ends in a terminator however much the
    // handler writes.
    size_t len = sizeof(buf) - 1;
    s64 pos = 0;
    // The 0 asks for a read. The stored 250 ticks print as 1000, so a tick is 4 ms here.
    ASSERT_EQ(t[0].proc_handler(&t[0], 0, buf, &len, &pos), 0);
    EXPECT_STREQ(buf, "1000\n");
    // "ratemask" as ranges of types, through the pointer at the namespace's mask.
    icmpv6_ratemask_default(ns.ipv6.icmp.ratemask);
    char mask[64] = {};
    // Length and position are passed by pointer and may have moved in the previous read, so both
    // start afresh.
    len = sizeof(mask) - 1;
    pos = 0;
    ASSERT_EQ(t[4].proc_handler(&t[4], 0, mask, &len, &pos), 0);
    EXPECT_STREQ(mask, "0-1,3-127\n");
    kfree(t);
}

}  // namespace
}  // namespace varnu::ndtest
