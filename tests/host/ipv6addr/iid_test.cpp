// Interface identifiers: the hardware-derived identifier of every device type, the identifier
// of a tunnel's IPv4 address, the reserved and unusable ranges, the stable-privacy hash block's
// layout, and the router-solicitation backoff's bounds.
#include <gtest/gtest.h>

#include "../../../net/ipv6/addrconf_internal.h"

#include <varnu/byteorder.h>
#include <varnu/crypto/sha1.h>
#include <net/addrconf.h>
#include <net/net_namespace.h>

#include <cstring>
#include <string>
#include <vector>

using namespace varnu;

namespace {

// Renders n bytes as lowercase hex without separators, so a failed comparison prints two readable
// identifiers: {0x02, 0x11} gives "0211".
std::string hex(const u8* p, size_t n)
{
    std::string s;
    // Two digits and the terminating NUL take three bytes, since a u8 never prints wider than ff.
    char b[4];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

// A device record with only what the generators read.
struct fake_device {
    net_device dev{};
    u8 addr[MAX_ADDR_LEN_DEV] = {};

    // Copies hw without a bounds check, so it must fit MAX_ADDR_LEN_DEV; the longest address used
    // here has 20 bytes. Current and permanent address get the same bytes, so the expected result
    // does not depend on which of the two a device type reads.
    fake_device(u16 type, std::vector<u8> hw, u16 dev_id = 0, u32 priv = 0)
    {
        dev.type = type;
        dev.addr_len = u8(hw.size());
        memcpy(addr, hw.data(), hw.size());
        memcpy(dev.permanent_addr, hw.data(), hw.size());
        // Points into this same object: a copied fake_device would still refer to the original's
        // array, so the tests build each one in place.
        dev.dev_addr = addr;
        dev.dev_id = dev_id;
        dev.private_flags = priv;
    }
};

struct hw_case {
    const char* name;
    u16 type;
    std::vector<u8> hw;
    u16 dev_id;
    u32 priv;
    const char* iid;  // null: no identifier
};

const std::vector<u8> mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

TEST(InterfaceIdentifier, FromHardwareAddressByDeviceType)
{
    // The bytes are chosen so that the result shows where they came from. Each ib byte equals its
    // index, so bytes 12..19 read 0c..13, and or-ing 0x02 into 0x0c gives 0e. Flipping the same
    // bit turns fw's 0x80 into 82 and the 0x10 of eight into 12.
    std::vector<u8> fw(16), ib(20), eight = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
    for (int i = 0; i < 16; i++)
        fw[i] = u8(0x80 + i);
    for (int i = 0; i < 20; i++)
        ib[i] = u8(i);
    // A 6-byte address is split around two middle bytes: 00 11 22, ff fe, 33 44 55, and then 00 ^
    // 02 = 02. Device id 0x0102 puts 01 02 in the middle and leaves the first byte at 00. The IPv4
    // tunnels give 00 or 02, then 00 5e fe, then the four address bytes.
    const hw_case cases[] = {
        {"ethernet flips the local bit", HWTYPE_ETHER, mac, 0, 0, "021122fffe334455"},
        {"device id replaces ff fe, no flip", HWTYPE_ETHER, mac, 0x0102, 0, "0011220102334455"},
        {"fddi as ethernet", HWTYPE_FDDI, mac, 0, 0, "021122fffe334455"},
        {"ethernet with a short address", HWTYPE_ETHER, {1, 2, 3, 4}, 0, 0, nullptr},
        {"arcnet: seven zeros and the byte", HWTYPE_ARCNET, {0x42}, 0, 0, "0000000000000042"},
        {"arcnet with two bytes", HWTYPE_ARCNET, {0x42, 0x43}, 0, 0, nullptr},
        {"ieee1394: first eight, flipped", HWTYPE_IEEE1394, fw, 0, 0, "8281828384858687"},
        {"infiniband: bytes 12..19, or-ed", HWTYPE_INFINIBAND, ib, 0, 0, "0e0d0e0f10111213"},
        {"infiniband with 6 bytes", HWTYPE_INFINIBAND, mac, 0, 0, nullptr},
        {"raw ip: permanent address", HWTYPE_RAWIP, mac, 0, 0, "021122fffe334455"},
        {"ipv6 gre: permanent address", HWTYPE_IP6GRE, mac, 0, 0, "021122fffe334455"},
        {"6lowpan 48-bit keeps the bit", HWTYPE_6LOWPAN, mac, 0, 0, "001122fffe334455"},
        {"6lowpan 64-bit flips", HWTYPE_6LOWPAN, eight, 0, 0, "1211121314151617"},
        {"6lowpan 4 bytes", HWTYPE_6LOWPAN, {1, 2, 3, 4}, 0, 0, nullptr},
        {"sit without isatap", HWTYPE_SIT, {8, 8, 8, 8}, 0, 0, nullptr},
        {"isatap from ipv4", HWTYPE_SIT, {8, 8, 8, 8}, 0, DEV_PRIV_ISATAP, "02005efe08080808"},
        {"ip-in-ip private ipv4", HWTYPE_TUNNEL, {10, 1, 2, 3}, 0, 0, "00005efe0a010203"},
        {"gre public ipv4", HWTYPE_IPGRE, {8, 8, 8, 8}, 0, 0, "02005efe08080808"},
        {"ip-in-ip 0.0.0.0", HWTYPE_TUNNEL, {0, 0, 0, 0}, 0, 0, nullptr},
        {"loopback has none", HWTYPE_LOOPBACK, mac, 0, 0, nullptr},
    };
    for (const hw_case& c : cases) {
        fake_device d(c.type, c.hw, c.dev_id, c.priv);
        u8 eui[8] = {};
        const int r = addrconf_iid_from_hwaddr(eui, &d.dev);
        // On failure only the return value is checked; what is left in eui is not part of the
        // expectation.
        if (c.iid) {
            EXPECT_EQ(r, 0) << c.name;
            EXPECT_EQ(hex(eui, 8), c.iid) << c.name;
        } else {
            EXPECT_EQ(r, -1) << c.name;
        }
    }
}

TEST(InterfaceIdentifier, Ipv4SpecialRangesClearTheUniversalBit)
{
    const struct {
        u8 a[4];
        u8 first;
    } cases[] = {
        {{10, 0, 0, 1}, 0x00},      {{127, 0, 0, 1}, 0x00},    {{169, 254, 3, 4}, 0x00},
        {{169, 253, 3, 4}, 0x02},   {{172, 16, 0, 1}, 0x00},   {{172, 31, 255, 1}, 0x00},
        {{172, 32, 0, 1}, 0x02},    {{192, 0, 2, 9}, 0x00},    {{192, 0, 3, 9}, 0x02},
        {{192, 88, 99, 1}, 0x00},   {{192, 168, 1, 1}, 0x00},  {{198, 18, 0, 1}, 0x00},
        {{198, 19, 255, 1}, 0x00},  {{198, 20, 0, 1}, 0x02},   {{224, 0, 0, 1}, 0x00},
        {{239, 1, 1, 1}, 0x00},     {{240, 0, 0, 1}, 0x02},    {{255, 255, 255, 255}, 0x00},
        {{1, 2, 3, 4}, 0x02},
    };
    for (const auto& c : cases) {
        u8 eui[8];
        // Stops the test on failure, because eui has no initial value and the checks below would
        // read it.
        ASSERT_EQ(addrconf_iid_from_ipv4(eui, c.a), 0);
        EXPECT_EQ(eui[0], c.first) << int(c.a[0]) << "." << int(c.a[1]) << "." << int(c.a[2]);
        EXPECT_EQ(hex(eui + 1, 3), "005efe");
        EXPECT_EQ(memcmp(eui + 4, c.a, 4), 0);
    }
}

TEST(InterfaceIdentifier, ReservedAndUnusableRanges)
{
    // The two predicates overlap without being equal. Zero and fdffffffffffff80 satisfy both, the
    // 02005efffe block is only reserved, and the 00005efe form that IPv4 tunnels use is only
    // unusable. The last two rows show that a single set bit in either half is enough to leave the
    // zero case.
    const struct {
        u8 iid[8];
        bool reserved;  // refused by the stable generator
        bool unusable;  // redrawn by the random generator
    } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, true, true},
        {{0x02, 0x00, 0x5e, 0xff, 0xfe, 0x00, 0x00, 0x00}, true, false},
        {{0x02, 0x00, 0x5e, 0xff, 0xfe, 0xff, 0xff, 0xff}, true, false},
        {{0x02, 0x00, 0x5e, 0xff, 0xfd, 0xff, 0xff, 0xff}, false, false},
        {{0xfd, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x80}, true, true},
        {{0xfd, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, false, false},
        {{0x00, 0x00, 0x5e, 0xfe, 0x01, 0x02, 0x03, 0x04}, false, true},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, false, false},
        {{0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(addrconf_iid_reserved(c.iid), c.reserved) << hex(c.iid, 8);
        EXPECT_EQ(addrconf_random_iid_unusable(c.iid), c.unusable) << hex(c.iid, 8);
    }
}

TEST(InterfaceIdentifier, RandomDrawsAreLocalAndUsable)
{
    u8 first[8], iid[8];
    addrconf_random_iid_draw(first);
    bool differs = false;
    for (int i = 0; i < 200; i++) {
        addrconf_random_iid_draw(iid);
        // A clear 0x02 bit marks the identifier as locally made, not derived from a universally
        // unique hardware address.
        EXPECT_EQ(iid[0] & 0x02, 0);
        EXPECT_FALSE(addrconf_random_iid_unusable(iid));
        // One different draw among the 200 is enough, so a chance repeat of the first value cannot
        // fail the test.
        differs |= memcmp(iid, first, 8) != 0;
    }
    EXPECT_TRUE(differs);
}

// The digest is the compression of secret | prefix | permanent address (32 bytes) | counter,
// without padding: built here from the layout and compared.
TEST(InterfaceIdentifier, StableDigestHashesTheBlockLayout)
{
    fake_device d(HWTYPE_ETHER, mac);
    u8 secret[16], prefix[8] = {0x20, 0x01, 0x0d, 0xb8, 0x00, 0x01, 0x00, 0x00};
    for (int i = 0; i < 16; i++)
        secret[i] = u8(0xa0 + i);
    for (u8 counter : {u8(0), u8(1), u8(7)}) {
        // Zeroing supplies the padding: the 6-byte address fills 24..29 of its 32-byte field,
        // 30..55 stay zero, the counter sits at 56 and 57..63 stay zero.
        u8 block[64] = {};
        memcpy(block, secret, 16);
        memcpy(block + 16, prefix, 8);
        memcpy(block + 24, mac.data(), 6);
        block[56] = counter;
        u32 digest[5], scratch[16];
        // A single compression from the initial SHA-1 state. An ordinary SHA-1 of the same 64
        // bytes would add a second, padding block and give another digest.
        sha_init(digest);
        sha_transform(digest, block, scratch);
        u8 want[8];
        // The identifier is the first two digest words in big-endian order, which makes the bytes
        // the same on every host.
        put_unaligned_be32(digest[0], want);
        put_unaligned_be32(digest[1], want + 4);

        u8 got[8];
        addrconf_stable_digest(got, secret, prefix, &d.dev, counter);
        EXPECT_EQ(hex(got, 8), hex(want, 8)) << int(counter);
    }
    // A different prefix, secret or device gives another identifier.
    u8 a[8], b[8];
    addrconf_stable_digest(a, secret, prefix, &d.dev, 0);
    // Moves from 2001:db8:1:0 to 2001:db8:1:1; the later pick runs with this changed prefix, so it
    // must match b and not a.
    prefix[7] = 1;
    addrconf_stable_digest(b, secret, prefix, &d.dev, 0);
    EXPECT_NE(hex(a, 8), hex(b, 8));
    u8 picked[8];
    // Starting from counter 0, the pick returns the counter 0 digest itself, so no candidate was
    // skipped.
    ASSERT_EQ(addrconf_stable_iid_pick(picked, secret, prefix, &d.dev, 0, 3), 0);
    EXPECT_EQ(hex(picked, 8), hex(b, 8));
}

TEST(RouterSolicitationBackoff, FirstNextAndCap)
{
    // With 250 ticks a second these are 4 s and 3600 s, or 1000 and 900000 ticks. The first delay
    // must fall in 900..1100 and a capped one in 810000..990000.
    const u32 irt = 4 * 250, mrt = 3600 * 250;
    // The delays are randomised, so the bounds are checked over many draws.
    for (int i = 0; i < 200; i++) {
        const u32 first = addrconf_rs_backoff_first(irt);
        EXPECT_GE(first, irt * 9 / 10);
        EXPECT_LE(first, irt * 11 / 10);
        // Each step doubles the previous delay give or take a tenth of it: after 1000 ticks the
        // next is 1900..2100, far below the maximum.
        const u32 next = addrconf_rs_backoff_next(first, s32(mrt));
        EXPECT_GE(next, u32(u64(first) * 19 / 10));
        EXPECT_LE(next, u32(u64(first) * 21 / 10));
        // Past the maximum: near the maximum instead, never double it.
        const u32 capped = addrconf_rs_backoff_next(mrt, s32(mrt));
        EXPECT_GE(capped, mrt * 9 / 10);
        EXPECT_LE(capped, mrt * 11 / 10);
    }
    // The products do not wrap in 32 bits.
    const u32 big = 0x7fffffffu / 2;
    // big is 1073741823, and nine times that needs more than 32 bits; the bound works out at
    // 966367640.
    EXPECT_GE(addrconf_rs_backoff_first(big), u32(u64(big) * 9 / 10));
}

}  // namespace

namespace {

// The record-level generator: the device's secret, else none (the test namespace has no
// "default" secret), and only bytes 8..15 replaced.
TEST(InterfaceIdentifier, StableIdentifierTakesTheDeviceSecret)
{
    fake_device d(HWTYPE_ETHER, mac);
    d.dev.namespace_ = &init_net;
    inet6_dev idev{};
    idev.net_dev = &d.dev;
    in6_addr addr{};
    addr.s6_addr[0] = 0xfe;
    addr.s6_addr[1] = 0x80;
    // With no secret at hand the generator fails, and the checks below show that the same call
    // succeeds once the device has one.
    EXPECT_EQ(addrconf_stable_iid(&addr, 0, &idev), -1);

    for (int i = 0; i < 16; i++)
        idev.conf.stable_secret.secret.s6_addr[i] = u8(i * 7);
    idev.conf.stable_secret.initialized = true;
    ASSERT_EQ(addrconf_stable_iid(&addr, 0, &idev), 0);
    EXPECT_EQ(hex(addr.s6_addr, 8), "fe80000000000000");
    u8 want[8];
    // The prefix is read back from addr after the call, which works because its first eight bytes
    // are left alone.
    addrconf_stable_digest(want, idev.conf.stable_secret.secret.s6_addr, addr.s6_addr, &d.dev, 0);
    EXPECT_EQ(hex(addr.s6_addr + 8, 8), hex(want, 8));
}

}  // namespace
