// ARP packets: the bytes arp_create lays out for each device type, the link addresses of
// multicast groups, and received packets that are malformed or do not fit the device, which
// are dropped without an answer and without touching the table.
#include "arp_fixture.h"

#include <varnu/errno.h>

namespace varnu::arptest {
namespace {

struct create_case {
    const char* what;
    u16 type;
    u8 addr_len;
    unsigned len;
    u16 hw_type;  // written
    u16 proto;
    bool has_target_hw;
};

TEST_F(ArpTest, CreatedPacketsFollowTheDeviceType)
{
    const create_case cases[] = {
        {"Ethernet", ARP_HW_ETHER, 6, 28, ARP_HW_ETHER, ARP_PROTO_IPV4, true},
        {"IEEE 1394 leaves out the target hardware address", ARP_HW_IEEE1394, 16, 8 + 16 + 8, ARP_HW_IEEE1394,
         ARP_PROTO_IPV4, false},
        {"AX.25 names its own protocol", ARP_HW_AX25, 7, 8 + 2 * 11, ARP_HW_AX25, ARP_PROTO_AX25, true},
        {"InfiniBand's 20-byte addresses", ARP_HW_INFINIBAND, 20, 8 + 2 * 24, ARP_HW_INFINIBAND, ARP_PROTO_IPV4, true},
    };
    const u32 sip = ip4(10, 1, 2, 3), tip = ip4(10, 4, 5, 6);
    for (const create_case& c : cases) {
        SCOPED_TRACE(c.what);
        net_device* dev = make_dev("ac%d");
        dev->type = c.type;
        dev->addr_len = c.addr_len;
        dev->header_ops = nullptr;
        for (unsigned i = 0; i < c.addr_len; i++)
            dev->dev_addr[i] = u8(0x40 + i);
        const u8 target[20] = {0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee,
                               0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee};
        skbuff* skb = arp_create(ARP_OP_REPLY, ARP_ETHERTYPE, tip, dev, sip, nullptr, nullptr, target);
        ASSERT_NE(skb, nullptr);
        EXPECT_EQ(skb->len, c.len);
        EXPECT_EQ(skb->dev, dev);
        EXPECT_EQ(skb->hdr.proto, cpu_to_be16(ARP_ETHERTYPE));
        EXPECT_EQ(skb_network_header(skb), skb->data);
        const u8* p = skb->data;
        EXPECT_EQ(p[0] << 8 | p[1], c.hw_type);
        EXPECT_EQ(p[2] << 8 | p[3], c.proto);
        EXPECT_EQ(p[4], c.addr_len);
        EXPECT_EQ(p[5], 4);
        EXPECT_EQ(p[6] << 8 | p[7], ARP_OP_REPLY);
        EXPECT_EQ(memcmp(p + 8, dev->dev_addr, c.addr_len), 0) << "the sender is the device";
        EXPECT_EQ(memcmp(p + 8 + c.addr_len, &sip, 4), 0);
        unsigned tip_at = 12 + c.addr_len;
        if (c.has_target_hw) {
            EXPECT_EQ(memcmp(p + tip_at, target, c.addr_len), 0);
            tip_at += c.addr_len;
        }
        EXPECT_EQ(memcmp(p + tip_at, &tip, 4), 0);
        EXPECT_EQ(tip_at + 4, c.len);
        kfree_skb(skb);
        free_netdev(dev);
    }
}

TEST_F(ArpTest, CreatedPacketCarriesTheLinkHeaderAndZeroTargetByDefault)
{
    skbuff* skb = arp_create(ARP_OP_REQUEST, ARP_ETHERTYPE, IP_B, a, IP_A, nullptr, nullptr, nullptr);
    ASSERT_NE(skb, nullptr);
    ASSERT_EQ(skb->len, 42u);
    const u8* f = skb->data;
    EXPECT_EQ(memcmp(f, BCAST, 6), 0) << "no destination: the broadcast address";
    EXPECT_EQ(memcmp(f + 6, MAC_A, 6), 0);
    EXPECT_EQ(f[12] << 8 | f[13], ARP_ETHERTYPE);
    const u8 zeros[6] = {};
    EXPECT_EQ(memcmp(f + 32, zeros, 6), 0);
    EXPECT_EQ(skb_network_header(skb), f + 14);
    kfree_skb(skb);
}

struct map_case {
    const char* what;
    u16 type;
    u8 addr_len;
    std::vector<u8> broadcast;
    u32 group;
    int dir;
    int result;
    std::vector<u8> expected;
};

TEST_F(ArpTest, MulticastGroupsMapToLinkAddressesByDeviceType)
{
    const map_case cases[] = {
        {"Ethernet keeps the low 23 bits", ARP_HW_ETHER, 6, {}, ip4(239, 129, 2, 3), 0, 0,
         {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03}},
        {"FDDI as Ethernet", ARP_HW_FDDI, 6, {}, ip4(224, 0, 0, 251), 0, 0, {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb}},
        {"InfiniBand takes the partition from the broadcast address", ARP_HW_INFINIBAND, 20,
         {0, 0xff, 0xff, 0xff, 0xff, 0x12, 0x40, 0x1b, 0x80, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         ip4(239, 1, 2, 3), 0, 0,
         {0x00, 0xff, 0xff, 0xff, 0xff, 0x12, 0x40, 0x1b, 0x80, 0x01, 0, 0, 0, 0, 0, 0, 0x0f, 1, 2, 3}},
        {"GRE with a broadcast address uses it", ARP_HW_IPGRE, 4, {192, 0, 2, 9}, ip4(224, 1, 1, 1), 0, 0,
         {192, 0, 2, 9}},
        {"GRE without one uses the group", ARP_HW_IPGRE, 4, {0, 0, 0, 0}, ip4(224, 1, 1, 1), 0, 0, {224, 1, 1, 1}},
        {"another type resolves to its broadcast address", ARP_HW_AX25, 7, {1, 2, 3, 4, 5, 6, 7}, ip4(224, 1, 1, 1),
         1, 0, {1, 2, 3, 4, 5, 6, 7}},
        {"another type has no mapping the other way", ARP_HW_AX25, 7, {1, 2, 3, 4, 5, 6, 7}, ip4(224, 1, 1, 1), 0,
         -EINVAL, {}},
    };
    for (const map_case& c : cases) {
        SCOPED_TRACE(c.what);
        net_device* dev = make_dev("am%d");
        dev->type = c.type;
        dev->addr_len = c.addr_len;
        memset(dev->broadcast, 0, sizeof(dev->broadcast));
        if (!c.broadcast.empty())
            memcpy(dev->broadcast, c.broadcast.data(), c.broadcast.size());
        u8 out[MAX_ADDR_LEN_DEV];
        memset(out, 0xaa, sizeof(out));
        EXPECT_EQ(arp_multicast_map(c.group, out, dev, c.dir), c.result);
        if (!c.expected.empty())
            EXPECT_EQ(std::vector<u8>(out, out + c.expected.size()), c.expected);
        free_netdev(dev);
    }
}

struct malformed_case {
    const char* what;
    void (*shape)(ArpTest::arp_fields& f);
};

TEST_F(ArpTest, MalformedOrForeignPacketsAreDroppedUnanswered)
{
    const malformed_case cases[] = {
        {"hardware address length not the device's", [](arp_fields& f) { f.hln = 5; }},
        {"protocol address length not 4", [](arp_fields& f) { f.pln = 16; }},
        {"truncated by one byte", [](arp_fields& f) { f.trim = 1; }},
        {"no addresses at all", [](arp_fields& f) { f.trim = 20; }},
        {"an operation that is neither request nor reply", [](arp_fields& f) { f.op = 3; }},
        {"another protocol", [](arp_fields& f) { f.proto = 0x86dd; }},
        {"a hardware type foreign to Ethernet", [](arp_fields& f) { f.hw_type = ARP_HW_IEEE1394; }},
        {"a multicast target", [](arp_fields& f) { f.tip = ip4(224, 0, 0, 1); }},
        {"a loopback target without route_localnet", [](arp_fields& f) { f.tip = ip4(127, 0, 0, 1); }},
    };
    // Addresses the checks must refuse even where a route would take them as local.
    ASSERT_EQ(add_route(ip4(127, 0, 0, 1), 32, b, RT_TABLE_LOCAL, RTN_LOCAL, RT_SCOPE_HOST), 0);
    ASSERT_EQ(add_route(ip4(224, 0, 0, 1), 32, b, RT_TABLE_LOCAL, RTN_LOCAL, RT_SCOPE_HOST), 0);
    for (const malformed_case& c : cases) {
        SCOPED_TRACE(c.what);
        arp_fields f;
        c.shape(f);
        receive(b, frame(f));
        EXPECT_TRUE(take_sent().empty()) << "nothing answered";
        EXPECT_FALSE(entry(b, IP_X).exists) << "nothing learnt";
    }
    // The same request, well formed, is answered: the cases above failed on their one fault.
    receive(b, frame(arp_fields{}));
    EXPECT_EQ(take_sent().size(), 1u);
}

TEST_F(ArpTest, PacketsOnANoArpDeviceOrForOtherHostsAreIgnored)
{
    arp_fields f;
    f.dst = MAC_X;  // unicast to another station: other host
    receive(b, frame(f));
    EXPECT_TRUE(take_sent().empty());
    EXPECT_FALSE(entry(b, IP_X).exists);

    b->flags |= IFACE_NOARP;
    receive(b, frame(arp_fields{}));
    EXPECT_TRUE(take_sent().empty());
    EXPECT_FALSE(entry(b, IP_X).exists);
    b->flags &= ~IFACE_NOARP;
}

TEST_F(ArpTest, ReceivedPacketWithoutIpv4StateIsDropped)
{
    in_device* saved = b->ip_state;
    b->ip_state = nullptr;
    receive(b, frame(arp_fields{}));
    b->ip_state = saved;
    EXPECT_TRUE(take_sent().empty());
    EXPECT_FALSE(entry(b, IP_X).exists);
}

}  // namespace
}  // namespace varnu::arptest
