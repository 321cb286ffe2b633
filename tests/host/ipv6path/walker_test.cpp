// The extension-header walkers over chains built byte by byte: where the upper-layer header
// is found, what a later fragment reports, and that a chain cut short or running past the
// data is refused rather than read beyond.
#include "../skb/skb_fixture.h"

#include <net/ipv6_exthdrs.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>

namespace varnu::ipv6pathtest {
namespace {

using octets = std::vector<u8>;

// A fixed header with next header `nh` followed by `rest`.
octets chain(u8 nh, const octets& rest)
{
    octets p(40, 0);
    p[0] = 0x60;
    put_unaligned_be16(u16(rest.size()), &p[4]);
    p[6] = nh;
    p[7] = 64;
    p.insert(p.end(), rest.begin(), rest.end());
    return p;
}

// An options-style header of (len + 1) * 8 octets: next header, length, then PadN filling.
octets opthdr(u8 next, u8 len)
{
    octets h((len + 1u) * 8u, 0);
    h[0] = next;
    h[1] = len;
    h[2] = IPV6_TLV_PADN;
    h[3] = u8(h.size() - 4);
    return h;
}

octets fraghdr(u8 next, u16 offset, bool mf)
{
    octets h(8, 0);
    h[0] = next;
    put_unaligned_be16(u16(offset | (mf ? 1 : 0)), &h[2]);
    put_unaligned_be32(0xabcd, &h[4]);
    return h;
}

octets rthdr(u8 next, u8 segleft)
{
    octets h(24, 0);  // type 0, one address
    h[0] = next;
    h[1] = 2;
    h[2] = 0;
    h[3] = segleft;
    return h;
}

octets auth(u8 next)
{
    octets h(12, 0);  // (1 + 2) * 4
    h[0] = next;
    h[1] = 1;
    return h;
}

octets cat(std::initializer_list<octets> parts)
{
    octets out;
    for (const octets& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

class WalkerTest : public skbtest::SkbTest {
protected:
    std::vector<skbuff*> made;

    // The packet in linear data, or with everything past `linear` octets in a page fragment.
    skbuff* packet(const octets& p, u32 linear = ~0u)
    {
        u32 head = std::min<u32>(linear, u32(p.size()));
        skbuff* skb = make(head, head < p.size() ? std::vector<u32>{u32(p.size()) - head} : std::vector<u32>{});
        EXPECT_EQ(skb_store_bits(skb, 0, p.data(), int(p.size())), 0);
        skb_reset_network_header(skb);
        made.push_back(skb);
        return skb;
    }
    void TearDown() override
    {
        for (skbuff* s : made)
            kfree_skb(s);
        SkbTest::TearDown();
    }
};

TEST(WalkerTable, ExtensionHeaderValues)
{
    for (int v = 0; v < 256; v++) {
        bool ext = v == 0 || v == 43 || v == 44 || v == 51 || v == 59 || v == 60;
        EXPECT_EQ(ipv6_ext_hdr(u8(v)), ext) << v;
    }
}

struct skip_case {
    const char* name;
    u8 first;
    octets rest;
    int offset;      // expected result
    u8 nexthdr;      // expected next header when offset >= 0
    u16 frag_off;    // host order
};

TEST_F(WalkerTest, SkipFindsTheUpperLayerHeader)
{
    const skip_case cases[] = {
        {"no extension headers", NEXTHDR_UDP, octets(8), 40, NEXTHDR_UDP, 0},
        {"hop-by-hop, routing, destination", NEXTHDR_HOP,
         cat({opthdr(NEXTHDR_ROUTING, 0), rthdr(NEXTHDR_DEST, 0), opthdr(NEXTHDR_TCP, 1), octets(20)}), 40 + 8 + 24 + 16,
         NEXTHDR_TCP, 0},
        {"authentication counts 4-byte units plus two", NEXTHDR_AUTH, cat({auth(NEXTHDR_UDP), octets(8)}), 52,
         NEXTHDR_UDP, 0},
        {"first fragment is stepped over", NEXTHDR_FRAGMENT, cat({fraghdr(NEXTHDR_UDP, 0, true), octets(8)}), 48,
         NEXTHDR_UDP, 1},
        {"later fragment stops at its header", NEXTHDR_HOP,
         cat({opthdr(NEXTHDR_FRAGMENT, 0), fraghdr(NEXTHDR_UDP, 1448, true), octets(8)}), 48, NEXTHDR_FRAGMENT, 1449},
        {"no next header", NEXTHDR_DEST, cat({opthdr(NEXTHDR_NONE, 0)}), -1, 0, 0},
        {"next header read past the data", NEXTHDR_DEST, octets{NEXTHDR_HOP, 3, 0, 0}, -1, 0, 0},
        {"chain ends inside the next header's first octets", NEXTHDR_HOP, cat({opthdr(NEXTHDR_DEST, 0), octets{17}}),
         -1, 0, 0},
    };
    for (const skip_case& c : cases) {
        for (u32 linear : {~0u, 41u}) {
            skbuff* skb = packet(chain(c.first, c.rest), linear);
            u8 nh = c.first;
            u16 fo = 0xffff;
            int off = ipv6_skip_exthdr(skb, 40, &nh, &fo);
            EXPECT_EQ(off, c.offset) << c.name << " linear " << linear;
            if (c.offset >= 0) {
                EXPECT_EQ(nh, c.nexthdr) << c.name;
                EXPECT_EQ(be16_to_cpu(fo), c.frag_off) << c.name;
            }
        }
    }
}

struct find_case {
    const char* name;
    u8 first;
    octets rest;
    int target;
    int flags_in;
    int result;      // the header type or the error
    unsigned offset; // when result >= 0
    int flags_out;
};

TEST_F(WalkerTest, FindReachesTheTargetOrSaysWhy)
{
    const octets hop_rt_dst = cat({opthdr(NEXTHDR_ROUTING, 0), rthdr(NEXTHDR_DEST, 0), opthdr(NEXTHDR_TCP, 0), octets(20)});
    const find_case cases[] = {
        {"upper layer after three headers", NEXTHDR_HOP, hop_rt_dst, -1, 0, NEXTHDR_TCP, 80, 0},
        {"routing header by type", NEXTHDR_HOP, hop_rt_dst, NEXTHDR_ROUTING, 0, NEXTHDR_ROUTING, 48, 0},
        {"spent routing header skipped on request", NEXTHDR_HOP, hop_rt_dst, NEXTHDR_ROUTING, IP6_FH_F_SKIP_RH,
         -ENOENT, 0, IP6_FH_F_SKIP_RH},
        {"live routing header still found", NEXTHDR_ROUTING, cat({rthdr(NEXTHDR_UDP, 1), octets(8)}), NEXTHDR_ROUTING,
         IP6_FH_F_SKIP_RH, NEXTHDR_ROUTING, 40, IP6_FH_F_SKIP_RH},
        {"absent target", NEXTHDR_HOP, hop_rt_dst, NEXTHDR_FRAGMENT, 0, -ENOENT, 0, 0},
        {"fragment header seen is flagged", NEXTHDR_FRAGMENT, cat({fraghdr(NEXTHDR_UDP, 0, true), octets(8)}), -1, 0,
         NEXTHDR_UDP, 48, IP6_FH_F_FRAG},
        {"later fragment gives its upper layer", NEXTHDR_FRAGMENT, cat({fraghdr(NEXTHDR_UDP, 8, false), octets(8)}),
         -1, 0, NEXTHDR_UDP, 0, IP6_FH_F_FRAG},
        {"later fragment before an extension header", NEXTHDR_FRAGMENT,
         cat({fraghdr(NEXTHDR_ROUTING, 8, false), octets(8)}), -1, 0, -ENOENT, 0, IP6_FH_F_FRAG},
        {"later fragment, the fragment header itself", NEXTHDR_FRAGMENT,
         cat({fraghdr(NEXTHDR_ROUTING, 8, false), octets(8)}), NEXTHDR_FRAGMENT, 0, NEXTHDR_FRAGMENT, 40,
         IP6_FH_F_FRAG},
        {"no next header", NEXTHDR_NONE, octets(8), -1, 0, -ENOENT, 0, 0},
        {"stop at authentication on request", NEXTHDR_AUTH, cat({auth(NEXTHDR_UDP), octets(8)}), -1, IP6_FH_F_AUTH,
         NEXTHDR_AUTH, 40, IP6_FH_F_AUTH},
        {"authentication walked through", NEXTHDR_AUTH, cat({auth(NEXTHDR_UDP), octets(8)}), -1, 0, NEXTHDR_UDP, 52, 0},
        {"truncated chain", NEXTHDR_HOP, octets{NEXTHDR_UDP}, -1, 0, -EBADMSG, 0, 0},
    };
    for (const find_case& c : cases) {
        skbuff* skb = packet(chain(c.first, c.rest));
        unsigned off = 0;
        int flags = c.flags_in;
        u16 fo = 0;
        int r = ipv6_find_hdr(skb, &off, c.target, &fo, &flags);
        EXPECT_EQ(r, c.result) << c.name;
        if (c.result >= 0 && c.offset)
            EXPECT_EQ(off, c.offset) << c.name;
        EXPECT_EQ(flags, c.flags_out) << c.name;
    }
}

TEST_F(WalkerTest, FindFromAnInnerHeaderChecksItsVersion)
{
    // An outer header carrying an inner IPv6 packet at offset 40.
    octets inner = chain(NEXTHDR_UDP, octets(8));
    skbuff* skb = packet(chain(NEXTHDR_IPV6, inner));
    unsigned off = 40;
    EXPECT_EQ(ipv6_find_hdr(skb, &off, -1, nullptr, nullptr), NEXTHDR_UDP);
    EXPECT_EQ(off, 80u);

    inner[0] = 0x40;
    skb = packet(chain(NEXTHDR_IPV6, inner));
    off = 40;
    EXPECT_EQ(ipv6_find_hdr(skb, &off, -1, nullptr, nullptr), -EBADMSG);
}

TEST_F(WalkerTest, FindTlvSkipsPaddingAndStopsAtTheHeaderEnd)
{
    // Hop-by-hop of 8 octets: Pad1, router alert (5, len 2), Pad1.
    octets hbh = {NEXTHDR_UDP, 0, IPV6_TLV_PAD1, IPV6_TLV_ROUTER_ALERT, 2, 0, 0, IPV6_TLV_PAD1};
    skbuff* skb = packet(chain(NEXTHDR_HOP, cat({hbh, octets(8)})));
    EXPECT_EQ(ipv6_find_tlv(skb, 40, IPV6_TLV_ROUTER_ALERT), 43);
    EXPECT_EQ(ipv6_find_tlv(skb, 40, IPV6_TLV_JUMBO), -1);

    // A TLV whose length runs past the header is not reported, even when it is the one asked for.
    octets overrun = {NEXTHDR_UDP, 0, IPV6_TLV_PAD1, IPV6_TLV_ROUTER_ALERT, 4, 0, 0, 0};
    skb = packet(chain(NEXTHDR_HOP, cat({overrun, octets(8)})));
    EXPECT_EQ(ipv6_find_tlv(skb, 40, IPV6_TLV_ROUTER_ALERT), -1);

    // A header whose length reaches past the data.
    octets long_hdr = {NEXTHDR_UDP, 4, IPV6_TLV_ROUTER_ALERT, 2, 0, 0, 1, 0};
    skb = packet(chain(NEXTHDR_HOP, long_hdr));
    EXPECT_EQ(ipv6_find_tlv(skb, 40, IPV6_TLV_ROUTER_ALERT), -1);
}

}  // namespace
}  // namespace varnu::ipv6pathtest
