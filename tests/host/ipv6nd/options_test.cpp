// Neighbour-discovery options: the scanner's acceptance of an option area and which option each
// slot keeps, the walk over repeated prefix and user options, link-layer address options that
// must fit the receiving device, the nonce, and the link-layer addresses of multicast groups.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <net/ndisc.h>
#include <uapi/varnu/if_arp.h>
#include <varnu/errno.h>
#include <varnu/netdevice.h>

namespace varnu {
namespace {

// An option of `type` with `units` × 8 bytes, its data bytes all `fill`.
void add_option(std::vector<u8>& area, u8 type, u8 units, u8 fill = 0)
{
    area.push_back(type);
    area.push_back(units);
    for (unsigned i = 2; i < units * 8u; i++)
        area.push_back(fill);
}

struct reject_case {
    const char* what;
    std::vector<u8> area;
};

TEST(NdiscOptions, MalformedAreasAreRejected)
{
    const reject_case cases[] = {
        {"a single byte", {1}},
        {"an option of length 0", {1, 0, 0, 0, 0, 0, 0, 0}},
        {"an option running past the end", {1, 2, 0, 0, 0, 0, 0, 0}},
        {"a good option, then a lone byte", {1, 1, 0, 0, 0, 0, 0, 0, 5}},
        {"a good option, then one of length 0", {1, 1, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        ndisc_option_table t;
        EXPECT_EQ(ndisc_collect_options(nullptr, c.area.data(), int(c.area.size()), &t), nullptr) << c.what;
    }
    ndisc_option_table t;
    const u8 one[8] = {1, 1};
    EXPECT_EQ(ndisc_collect_options(nullptr, one, -1, &t), nullptr) << "a negative length";
    EXPECT_EQ(ndisc_collect_options(nullptr, nullptr, 8, &t), nullptr) << "no area";
    EXPECT_EQ(ndisc_collect_options(nullptr, one, 8, nullptr), nullptr) << "no table";
}

TEST(NdiscOptions, EmptyAreaGivesAClearedTable)
{
    ndisc_option_table t;
    memset(&t, 0x5a, sizeof(t));
    const u8 dummy = 0;
    ASSERT_EQ(ndisc_collect_options(nullptr, &dummy, 0, &t), &t);
    for (const void* p : t.slot)
        EXPECT_EQ(p, nullptr);
    for (const void* p : t.spare)
        EXPECT_EQ(p, nullptr);
}

TEST(NdiscOptions, SlotsKeepTheFirstOfATypeAndIgnoreUnknownOnes)
{
    std::vector<u8> area;
    add_option(area, NDISC_OPT_SOURCE_LLADDR, 1, 0x11);  // kept
    add_option(area, 99, 1);                              // neither stored nor fatal
    add_option(area, NDISC_OPT_SOURCE_LLADDR, 1, 0x22);  // a repeat: ignored
    add_option(area, NDISC_OPT_MTU, 1);
    add_option(area, NDISC_OPT_NONCE, 1);
    add_option(area, NDISC_OPT_REDIRECT_HDR, 2);
    add_option(area, NDISC_OPT_TARGET_LLADDR, 1, 0x33);
    ndisc_option_table t;
    ASSERT_EQ(ndisc_collect_options(nullptr, area.data(), int(area.size()), &t), &t);
    const u8* base = area.data();
    EXPECT_EQ(reinterpret_cast<const u8*>(t.source_lladdr()), base);
    EXPECT_EQ(reinterpret_cast<const u8*>(t.mtu()), base + 24);
    EXPECT_EQ(reinterpret_cast<const u8*>(t.nonce()), base + 32);
    EXPECT_EQ(reinterpret_cast<const u8*>(t.redirect_hdr()), base + 40);
    EXPECT_EQ(reinterpret_cast<const u8*>(t.target_lladdr()), base + 56);
    EXPECT_EQ(t.prefix_first(), nullptr);
    EXPECT_EQ(t.user_first(), nullptr);
}

TEST(NdiscOptions, RepeatedPrefixesAreAllWalked)
{
    std::vector<u8> area;
    add_option(area, NDISC_OPT_PREFIX_INFO, 4, 1);
    add_option(area, NDISC_OPT_MTU, 1);
    add_option(area, NDISC_OPT_PREFIX_INFO, 4, 2);
    add_option(area, NDISC_OPT_RDNSS, 3);
    add_option(area, NDISC_OPT_PREFIX_INFO, 4, 3);
    add_option(area, NDISC_OPT_DNSSL, 2);
    ndisc_option_table t;
    ASSERT_EQ(ndisc_collect_options(nullptr, area.data(), int(area.size()), &t), &t);
    const u8* base = area.data();
    EXPECT_EQ(reinterpret_cast<const u8*>(t.prefix_first()), base);
    EXPECT_EQ(reinterpret_cast<const u8*>(t.prefix_last()), base + 32 + 8 + 32 + 24);

    std::vector<u8> fills;
    for (const nd_opt_hdr* p = t.prefix_first(); p; p = ndisc_next_prefix_option(p, t.prefix_last()))
        fills.push_back(reinterpret_cast<const u8*>(p)[2]);
    EXPECT_EQ(fills, (std::vector<u8>{1, 2, 3}));

    std::vector<u8> users;
    for (const nd_opt_hdr* p = t.user_first(); p; p = ndisc_next_user_option(nullptr, p, t.user_last()))
        users.push_back(p->type);
    EXPECT_EQ(users, (std::vector<u8>{NDISC_OPT_RDNSS, NDISC_OPT_DNSSL}));
}

// A device's hooks may claim option types as user options and consume options themselves.
int claims_type_200(u8 type)
{
    return type == 200;
}
int consumes_mtu(const net_device*, const nd_opt_hdr* opt, ndisc_option_table*)
{
    return opt->type == NDISC_OPT_MTU;
}

TEST(NdiscOptions, DeviceHooksClaimAndConsumeOptions)
{
    static const ndisc_device_hooks hooks = {
        .is_user_option = claims_type_200,
        .consume_option = consumes_mtu,
        .neigh_updated = nullptr,
        .extra_option_space = nullptr,
        .append_options = nullptr,
    };
    net_device dev{};
    dev.type = ARP_HW_ETHER;
    dev.addr_len = 6;
    dev.ndisc_ops = &hooks;
    std::vector<u8> area;
    add_option(area, NDISC_OPT_MTU, 1);
    add_option(area, 200, 1);
    ndisc_option_table t;
    ASSERT_EQ(ndisc_collect_options(&dev, area.data(), int(area.size()), &t), &t);
    EXPECT_EQ(t.mtu(), nullptr);
    ASSERT_NE(t.user_first(), nullptr);
    EXPECT_EQ(t.user_first()->type, 200);
    ASSERT_EQ(ndisc_collect_options(nullptr, area.data(), int(area.size()), &t), &t);
    EXPECT_NE(t.mtu(), nullptr) << "without the hooks the MTU option is stored";
    EXPECT_EQ(t.user_first(), nullptr) << "and type 200 is no user option";
}

struct lladdr_case {
    const char* what;
    u16 type;
    u8 addr_len;
    unsigned option_len;
    unsigned address_offset;
};

TEST(NdiscOptions, LinkLayerOptionsFitTheDevice)
{
    const lladdr_case cases[] = {
        {"Ethernet: 2 + 6 bytes", ARP_HW_ETHER, 6, 8, 2},
        {"InfiniBand: 2 + 2 pad + 20, rounded up", ARP_HW_INFINIBAND, 20, 24, 4},
        {"an 8-byte address needs two units", 0xfffe, 8, 16, 2},
    };
    for (const auto& c : cases) {
        net_device dev{};
        dev.type = c.type;
        dev.addr_len = c.addr_len;
        EXPECT_EQ(ndisc_lladdr_option_len(&dev), c.option_len) << c.what;
        EXPECT_EQ(ndisc_lladdr_option_size(&dev, NDISC_NEIGHBOUR_SOLICITATION), c.option_len) << c.what;
        std::vector<u8> right(c.option_len), short_one(c.option_len + 8);
        right[0] = NDISC_OPT_SOURCE_LLADDR;
        right[1] = u8(c.option_len / 8);
        short_one[0] = NDISC_OPT_SOURCE_LLADDR;
        short_one[1] = u8(c.option_len / 8 + 1);
        auto* ok = reinterpret_cast<const nd_opt_hdr*>(right.data());
        EXPECT_EQ(ndisc_option_lladdr(ok, &dev), right.data() + c.address_offset) << c.what;
        EXPECT_EQ(ndisc_option_lladdr(reinterpret_cast<const nd_opt_hdr*>(short_one.data()), &dev), nullptr)
            << c.what << ": a length that does not match the device";
    }
}

TEST(NdiscOptions, NonceCarriesTheTop48Bits)
{
    const u8 opt[8] = {NDISC_OPT_NONCE, 1, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab};
    EXPECT_EQ(ndisc_option_nonce(reinterpret_cast<const nd_opt_hdr*>(opt)), 0x0123456789ab0000ull);
    const u8 longer[16] = {NDISC_OPT_NONCE, 2, 1, 2, 3, 4, 5, 6};
    EXPECT_EQ(ndisc_option_nonce(reinterpret_cast<const nd_opt_hdr*>(longer)), 0u) << "only length 1 has a nonce";
    EXPECT_EQ(ndisc_option_nonce(nullptr), 0u);
}

struct map_case {
    const char* what;
    u16 type;
    u8 addr_len;
    std::vector<u8> broadcast;
    in6_addr group;
    int dir;
    int result;
    std::vector<u8> expected;
};

TEST(NdiscOptions, MulticastGroupsMapByDeviceType)
{
    const in6_addr solicited = {{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0x00, 0x00, 0x01}};
    const in6_addr mapped = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 9}};
    std::vector<u8> ib_bc(20, 0);
    ib_bc[5] = 0xa7;
    ib_bc[8] = 0x12;
    ib_bc[9] = 0x34;
    const map_case cases[] = {
        {"Ethernet: 33:33 and the last 4 bytes", ARP_HW_ETHER, 6, {}, solicited, 0, 0,
         {0x33, 0x33, 0xff, 0x00, 0x00, 0x01}},
        {"FDDI as Ethernet", ARP_HW_FDDI, 6, {}, solicited, 0, 0, {0x33, 0x33, 0xff, 0x00, 0x00, 0x01}},
        {"ARCnet: one zero byte", ARP_HW_ARCNET, 1, {}, solicited, 0, 0, {0x00}},
        {"InfiniBand", ARP_HW_INFINIBAND, 20, ib_bc, solicited, 0, 0,
         {0x00, 0xff, 0xff, 0xff, 0xff, 0x17, 0x60, 0x1b, 0x12, 0x34, 0, 0, 0, 0, 0, 1, 0xff, 0x00, 0x00, 0x01}},
        {"GRE with a broadcast address", ARP_HW_IPGRE, 4, {10, 0, 0, 255}, solicited, 0, 0, {10, 0, 0, 255}},
        {"GRE without one: an IPv4-mapped group", ARP_HW_IPGRE, 4, {0, 0, 0, 0}, mapped, 0, 0, {192, 0, 2, 9}},
        {"GRE without one and no mapped group", ARP_HW_IPGRE, 4, {0, 0, 0, 0}, solicited, 0, -EINVAL, {}},
        {"another type, direction 1: the broadcast", 0xfffe, 3, {9, 8, 7}, solicited, 1, 0, {9, 8, 7}},
        {"another type, direction 0", 0xfffe, 3, {9, 8, 7}, solicited, 0, -EINVAL, {}},
    };
    for (const auto& c : cases) {
        net_device dev{};
        dev.type = c.type;
        dev.addr_len = c.addr_len;
        if (!c.broadcast.empty())
            memcpy(dev.broadcast, c.broadcast.data(), c.broadcast.size());
        u8 out[32];
        memset(out, 0xee, sizeof(out));
        EXPECT_EQ(ndisc_mc_map(&c.group, out, &dev, c.dir), c.result) << c.what;
        if (c.result == 0)
            EXPECT_EQ(std::vector<u8>(out, out + c.expected.size()), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace varnu
