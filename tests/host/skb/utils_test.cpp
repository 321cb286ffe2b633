// Address texts (strict IPv4 and IPv6 parsers, the lenient IPv4 one, addresses with port and
// scope), the unspecified-address test, and RFC 1624 checksum updates checked against sums
// computed afresh.
#include <net/net_namespace.h>
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/inet_utils.h>

#include "skb_fixture.h"

namespace varnu::skbtest {
namespace {

// Tables and direct calls drive the address parsers, while the checksum cases update a field in
// place and then sum the whole datagram again, so the expected result never comes from the update
// code itself. A parser row gives the text, the delimiter, the result and the offset where parsing
// stopped; that offset is checked for refused texts too. Both parser loops fill the output with
// 0xee first, so a write on failure shows. The checksum cases need a buffer only for its checksum
// state and sum, and the fixture they derive from checks that it is freed.
struct v4_case {
    const char* text;
    int delim;
    bool ok;
    u8 addr[4];
    int end;  // where parsing stopped
};

TEST(In4Pton, ParsesDottedQuadsAndRefusesTheRest)
{
    const v4_case cases[] = {
        {"10.0.0.1", -1, true, {10, 0, 0, 1}, 8},
        {"255.255.255.255", -1, true, {255, 255, 255, 255}, 15},
        {"1.2.3.4:80", -1, true, {1, 2, 3, 4}, 7},
        {"1.2.3.4 x", ' ', true, {1, 2, 3, 4}, 7},
        {"001.002.003.004", -1, true, {1, 2, 3, 4}, 15},
        {"1..2.3.4", -1, false, {}, 2},
        {"256.1.1.1", -1, false, {}, 2},
        {"1.2.3", -1, false, {}, 5},
        {"1.2.3.4.5", -1, false, {}, 7},
        {"1.2.3.a", -1, false, {}, 6},
        {"a.1.1.1", -1, false, {}, 0},
        {"1.2.3.4x", 'y', false, {}, 7},
        {"", -1, false, {}, 0},
        {".1.2.3", -1, false, {}, 0},
        {"99999999999999999999.1.1.1", -1, false, {}, 2},
    };
    for (const v4_case& c : cases) {
        SCOPED_TRACE(c.text);
        // No accepted row has an address starting with 0xee, so the fill cannot pass for a parsed
        // result.
        u8 out[4] = {0xee, 0xee, 0xee, 0xee};
        const char* end = nullptr;
        EXPECT_EQ(in4_pton(c.text, -1, out, c.delim, &end), c.ok ? 1 : 0);
        EXPECT_EQ(end - c.text, c.end);
        if (c.ok)
            EXPECT_EQ(memcmp(out, c.addr, 4), 0);
        else
            EXPECT_EQ(out[0], 0xee) << "nothing written on failure";
    }
}

TEST(In4Pton, LengthEndsTheText)
{
    u8 out[4];
    EXPECT_EQ(in4_pton("1.2.3.45", 7, out, -1, nullptr), 1);
    EXPECT_EQ(out[3], 4);
}

struct v6_case {
    const char* text;
    int delim;
    bool ok;
    const char* hex;  // the 16 bytes when ok
    int end;
};

void hex_bytes(const char* hex, u8* out)
{
    for (int i = 0; i < 16; i++) {
        unsigned v;
        sscanf(hex + 2 * i, "%2x", &v);
        out[i] = u8(v);
    }
}

TEST(In6Pton, ParsesGroupsGapsAndDottedTails)
{
    // A group takes at most four digits, leading zeros included, so "00001::" stops at offset 4
    // just as "12345::" does. A gap may stand for a single group, as after seven groups, but may
    // appear only once. A dotted tail needs room for two groups: after seven groups only one is
    // left, and parsing stops at the first dot, offset 15.
    const v6_case cases[] = {
        {"::", -1, true, "00000000000000000000000000000000", 2},
        {"::1", -1, true, "00000000000000000000000000000001", 3},
        {"1::", -1, true, "00010000000000000000000000000000", 3},
        {"fe80::1%eth0", '%', true, "fe800000000000000000000000000001", 7},
        {"::ffff:1.2.3.4", -1, true, "00000000000000000000ffff01020304", 14},
        {"1:2:3:4:5:6:7:8", -1, true, "00010002000300040005000600070008", 15},
        {"1:2:3:4:5:6:1.2.3.4", -1, true, "00010002000300040005000601020304", 19},
        {"2001:DB8::a:b", -1, true, "20010db80000000000000000000a000b", 13},
        {"1:2:3:4:5:6:7::", -1, true, "00010002000300040005000600070000", 15},
        {":1", -1, false, nullptr, 1},
        {"1:::2", -1, false, nullptr, 3},
        {"12345::", -1, false, nullptr, 4},
        {"00001::", -1, false, nullptr, 4},
        {"1::2::3", -1, false, nullptr, 5},
        {"1:2:3:4:5:6:7", -1, false, nullptr, 13},
        {"1:2:3:4:5:6:7:8:9", -1, false, nullptr, 15},
        {"1:", -1, false, nullptr, 2},
        {"", -1, false, nullptr, 0},
        {"g::", -1, false, nullptr, 0},
        {"g::", '%', false, nullptr, 0},
        {"1:2:3:4:5:6:7:1.2.3.4", -1, false, nullptr, 15},
        {"::1.2.3", -1, false, nullptr, 7},
    };
    for (const v6_case& c : cases) {
        SCOPED_TRACE(c.text);
        u8 out[16];
        memset(out, 0xee, 16);
        const char* end = nullptr;
        int r = in6_pton(c.text, -1, out, c.delim, &end);
        EXPECT_EQ(r, c.ok ? 1 : 0);
        EXPECT_EQ(end - c.text, c.end);
        if (c.ok) {
            u8 want[16];
            hex_bytes(c.hex, want);
            EXPECT_EQ(memcmp(out, want, 16), 0);
        } else {
            EXPECT_EQ(out[0], 0xee);
        }
    }
}

TEST(InAton, AccumulatesWithoutChecking)
{
    EXPECT_EQ(in_aton("192.168.1.2"), cpu_to_be32(0xc0a80102));
    EXPECT_EQ(in_aton("10.1"), cpu_to_be32(0x0a010000));
    EXPECT_EQ(in_aton(""), 0u);
}

TEST(InetPtonWithScope, FamiliesPortsAndScopes)
{
    // One buffer serves both families; the family field tells which view may be read. It is reused
    // between calls, so the port of 0 expected below must be written by the call that was given no
    // port.
    union {
        sockaddr sa;
        sockaddr_in in;
        sockaddr_in6 in6;
    } a;
    // The port text may carry a base prefix: 0x50 is 5 * 16 = 80.
    ASSERT_EQ(inet_pton_with_scope(&init_net, AF_INET, "10.0.0.1", "0x50", &a.sa), 0);
    EXPECT_EQ(a.in.sin_family, AF_INET);
    EXPECT_EQ(a.in.sin_port, cpu_to_be16(80));
    EXPECT_EQ(a.in.sin_addr.s_addr, cpu_to_be32(0x0a000001));

    // Family 0 leaves the choice to the text, which here parses only as IPv6.
    ASSERT_EQ(inet_pton_with_scope(&init_net, 0, "fe80::1", nullptr, &a.sa), 0);
    EXPECT_EQ(a.in6.sin6_family, AF_INET6);
    EXPECT_EQ(a.in6.sin6_port, 0);

    ASSERT_EQ(inet_pton_with_scope(&init_net, AF_INET6, "fe80::1%7", "443", &a.sa), 0);
    EXPECT_EQ(a.in6.sin6_scope_id, 7u);
    EXPECT_EQ(a.in6.sin6_port, cpu_to_be16(443));
    EXPECT_EQ(inet_pton_with_scope(&init_net, AF_INET6, "fe80::1%eth0", nullptr, &a.sa), -EINVAL)
        << "no such device and not a number";
    EXPECT_EQ(inet_pton_with_scope(&init_net, AF_INET6, "fe80::1%0123456789abcdef", nullptr, &a.sa), -EINVAL);
    // 65536 is one more than a 16-bit port can hold.
    EXPECT_EQ(inet_pton_with_scope(&init_net, AF_INET, "1.2.3.4", "65536", &a.sa), -EINVAL);
    EXPECT_EQ(inet_pton_with_scope(&init_net, AF_INET, "0001.0002.003.004", nullptr, &a.sa), -EINVAL) << "longer than 16";
    EXPECT_EQ(inet_pton_with_scope(&init_net, 0, "nonsense", nullptr, &a.sa), -EINVAL);
    EXPECT_EQ(inet_pton_with_scope(&init_net, 17, "1.2.3.4", nullptr, &a.sa), -EINVAL);
}

TEST(InetAddrIsAny, OnlyTheZeroAddress)
{
    sockaddr_in6 a6 = {};
    a6.sin6_family = AF_INET6;
    EXPECT_TRUE(inet_addr_is_any(reinterpret_cast<sockaddr*>(&a6)));
    // Setting the very last byte shows that the test reaches the end of the 16-byte address.
    a6.sin6_addr.s6_addr[15] = 1;
    EXPECT_FALSE(inet_addr_is_any(reinterpret_cast<sockaddr*>(&a6)));
    sockaddr_in a4 = {};
    a4.sin_family = AF_INET;
    EXPECT_TRUE(inet_addr_is_any(reinterpret_cast<sockaddr*>(&a4)));
    // The address is still zero here; the answer turns false because the family is neither IPv4
    // nor IPv6.
    a4.sin_family = 1;
    EXPECT_FALSE(inet_addr_is_any(reinterpret_cast<sockaddr*>(&a4)));
}

// A UDP-like datagram: a 12-byte pseudo-header (two addresses, zero, protocol, length) then
// an 8-byte header whose bytes 6..7 hold the checksum, then the payload.
struct datagram {
    u8 pseudo[12];
    u8 body[40];
    // Carries the pseudo-header's sum into the body's and folds the total to its 16-bit
    // complement. With the checksum field zeroed this is the value to store; with a valid checksum
    // in the field it is 0.
    u16 sum() const
    {
        u32 s = csum_partial(pseudo, sizeof(pseudo), 0);
        return csum_fold(csum_partial(body, sizeof(body), s));
    }
};

class CsumReplaceTest : public SkbTest {};

TEST_F(CsumReplaceTest, AddressRewriteKeepsTheChecksumValid)
{
    datagram d = {};
    const u8 src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
    memcpy(d.pseudo + 4, dst, 4);
    d.pseudo[9] = 17;
    // The length 40 fits in the low byte, so byte 10 stays zero.
    d.pseudo[11] = sizeof(d.body);
    for (unsigned i = 8; i < sizeof(d.body); i++)
        d.body[i] = pattern(i);

    skbuff* skb = alloc_skb(64, GFP_KERNEL);
    for (unsigned state : {CSUM_NONE, CSUM_COMPLETE}) {
        SCOPED_TRACE(state);
        // Each pass ends with the rewritten source in the pseudo-header, so the old one is put
        // back before the checksum is made again.
        memcpy(d.pseudo, src, 4);
        // The field lies inside the summed body and must be zero while its new value is computed.
        put_unaligned_be16(0, d.body + 6);
        put_unaligned_be16(d.sum(), d.body + 6);
        ASSERT_EQ(d.sum(), 0);
        skb->hdr.ip_summed = state;
        skb->hdr.csum = csum_partial(d.body, sizeof(d.body), 0);
        // The addresses are copied as raw memory, which keeps them in network order for the
        // update.
        u32 from, to;
        memcpy(&from, d.pseudo, 4);
        const u8 nat[4] = {192, 168, 7, 9};
        memcpy(&to, nat, 4);
        // The last argument says that the changed word belongs to the pseudo-header.
        inet_proto_csum_replace4(reinterpret_cast<u16*>(d.body + 6), skb, from, to, true);
        memcpy(d.pseudo, nat, 4);
        EXPECT_EQ(d.sum(), 0) << "the field matches the new pseudo-header";
        // The complete sum covers the body only, but the checksum field is part of the body and
        // has changed. Both sides are folded because 32-bit sums with different carries can stand
        // for the same 16-bit sum.
        if (state == CSUM_COMPLETE)
            EXPECT_EQ(csum_fold(skb->hdr.csum), csum_fold(csum_partial(d.body, sizeof(d.body), 0)))
                << "the complete sum follows the changed field";
    }

    // A port (part of the header, not the pseudo-header) through the difference form.
    u8 old_port[2] = {d.body[0], d.body[1]};
    d.body[0] = 0x12, d.body[1] = 0x34;
    // In ones' complement, adding the inverted old sum subtracts it. The old port bytes are zero,
    // so the difference amounts to the new port alone.
    u32 diff = csum_add(~csum_partial(old_port, 2, 0), csum_partial(d.body, 2, 0));
    skb->hdr.ip_summed = CSUM_NONE;
    inet_proto_csum_replace_by_diff(reinterpret_cast<u16*>(d.body + 6), skb, diff, false);
    EXPECT_EQ(d.sum(), 0);

    // In the partial state the field is the device's pseudo-header seed: only pseudo changes it.
    skb->hdr.ip_summed = CSUM_PARTIAL;
    u8 seed[2] = {d.body[6], d.body[7]};
    // With the last argument false the change counts as one in the header, which the device will
    // sum itself, so the values 1 and 2 must leave no trace.
    inet_proto_csum_replace4(reinterpret_cast<u16*>(d.body + 6), skb, 1, 2, false);
    EXPECT_EQ(memcmp(seed, d.body + 6, 2), 0);
    kfree_skb(skb);
}

TEST_F(CsumReplaceTest, PartialStateSeedFollowsThePseudoHeader)
{
    u8 pseudo[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    u8 field[2];
    // csum_fold already complements, so the second inversion gives back the plain folded sum,
    // which is what a seed holds.
    put_unaligned_be16(u16(~csum_fold(csum_partial(pseudo, 16, 0))), field);
    skbuff* skb = alloc_skb(64, GFP_KERNEL);
    skb->hdr.ip_summed = CSUM_PARTIAL;
    u32 from[4], to[4];
    memcpy(from, pseudo, 16);
    // The two changed bytes lie in the last and the first of the four words, so an update that
    // skipped either word would give a wrong seed.
    pseudo[15] = 9;
    pseudo[3] = 0x42;
    memcpy(to, pseudo, 16);
    inet_proto_csum_replace16(reinterpret_cast<u16*>(field), skb, from, to, true);
    EXPECT_EQ(get_unaligned_be16(field), u16(~csum_fold(csum_partial(pseudo, 16, 0))))
        << "the seed is the uncomplemented sum of the new pseudo-header";
    kfree_skb(skb);
}

}  // namespace
}  // namespace varnu::skbtest
