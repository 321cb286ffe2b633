// Ethernet framing: the receive classifier's packet types, GRO marks and protocol numbers
// (EtherTypes, 802.3 lengths with raw and LLC payloads, payload bytes in a chain member,
// frames shorter than a header), header building and caching, address changes and the header
// length of flat frames.
#include "neigh_fixture.h"

#include <net/flow_dissector.h>
#include <varnu/errno.h>
#include <varnu/napi.h>
#include <varnu/netdev_path.h>
#include <varnu/socket.h>

#include "frames.h"

namespace neightest {
namespace {

struct EthTest : NetTest {};

// One row of the destination-address test. The expected fields are what the classifier must leave
// in the buffer after it has compared the destination with the device address.
struct type_case {
    const char* what;
    std::vector<uint8_t> dst;
    bool vlan_above;  // a device above whose address differs from ours in the last byte
    unsigned pkttype;
    // Expected false for our own address and for one that differs from it just in bits set in
    // own_addr_mask. Such a frame is still PKT_OTHERHOST, yet stays eligible for GRO because a
    // device above may own it.
    bool skip_gro;
};

TEST_F(EthTest, PacketTypeAndGroMarkByDestination)
{
    const std::vector<uint8_t> own(DEV_MAC, DEV_MAC + 6);
    const std::vector<uint8_t> vlan_addr = {0x02, 0, 0, 0, 0, 0x1f};
    const type_case cases[] = {
        {"our own address", own, false, PKT_HOST, false},
        {"broadcast", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, false, PKT_BROADCAST, true},
        {"multicast", {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, false, PKT_MULTICAST, true},
        {"another host", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, false, PKT_OTHERHOST, true},
        {"the address of a device above", vlan_addr, true, PKT_OTHERHOST, false},
        {"an unrelated address with a device above", {0x02, 0x11, 0, 0, 0, 0x1f}, true, PKT_OTHERHOST, true},
        {"our own address with a device above", own, true, PKT_HOST, false},
    };
    for (const type_case& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows share one device, so the mask left by an earlier row has to go first. The mask
        // holds the address bits in which devices above differ from this one: here 0x10 ^ 0x1f =
        // 0x0f in the last byte. The unrelated address also differs in byte 1, which the mask does
        // not cover, so that row keeps the GRO mark.
        memset(dev->own_addr_mask, 0, sizeof(dev->own_addr_mask));
        if (c.vlan_above)
            dev->own_addr_mask[5] = DEV_MAC[5] ^ vlan_addr[5];
        frame f;
        f.b = c.dst;
        // Destination, source and type make 14 bytes, and 20 bytes of payload follow. That is why
        // the length must read 20 once the header is pulled.
        f.bytes({0x02, 0, 0, 0, 0, 0x77}).u16(0x0800).zeros(20);
        skbuff* skb = buffer_of(f.b);
        // Saved before the call because eth_type_trans moves skb->data. The MAC header must stay
        // at this address while the data pointer ends up 14 bytes further on.
        u8* start = skb->data;
        EXPECT_EQ(be16_to_cpu(eth_type_trans(skb, dev)), 0x0800);
        EXPECT_EQ(skb->dev, dev);
        EXPECT_EQ(skb->hdr.pkttype, c.pkttype);
        EXPECT_EQ(bool(skb->hdr.skip_gro), c.skip_gro);
        EXPECT_EQ(skb_mac_header(skb), start);
        EXPECT_EQ(skb->data, start + 14);
        EXPECT_EQ(skb->len, 20u);
        kfree_skb(skb);
    }
}

// The address comparison reads whole words at any alignment: a difference in any one of the
// six bytes, at an odd offset on either side, must still count.
TEST(EtherAddrEqual, EveryByteCountsAtAnyAlignment)
{
    const u8 addr[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    for (unsigned shift = 0; shift < 4; shift++) {
        // With a shift of at most 3 and a 6-byte address, the arrays have at least 7 bytes to
        // spare behind the address. A word-wide read that runs past the sixth byte therefore stays
        // inside them.
        u8 a[16] = {}, b[16] = {};
        memcpy(a + shift, addr, 6);
        // The offsets are paired 0/3, 1/2, 2/1 and 3/0, so one side is at an odd offset and the
        // other at an even one in each round.
        memcpy(b + 3 - shift, addr, 6);
        EXPECT_TRUE(ether_addr_equal(a + shift, b + 3 - shift)) << "shift " << shift;
        for (unsigned i = 0; i < 6; i++) {
            // Flips one bit and flips it back after the check, so that exactly one byte differs in
            // each round and the next round starts from equal addresses.
            b[3 - shift + i] ^= 0x01;
            EXPECT_FALSE(ether_addr_equal(a + shift, b + 3 - shift)) << "shift " << shift << ", byte " << i;
            b[3 - shift + i] ^= 0x01;
        }
    }
}

// One frame with the protocol eth_type_trans must return, given in host order. The rows sit on
// both sides of the limit: 0x0600 is taken as an EtherType, while 0x05dc (1500) is a length. For a
// length, the first two payload bytes decide between raw 802.3 (0x0001) and 802.2 (0x0004).
struct proto_case {
    const char* what;
    frame f;
    unsigned linear;  // bytes in the head; the rest in a chain member (0: all)
    u16 proto;
};

TEST_F(EthTest, ProtocolFromTypeOrLength)
{
    const proto_case cases[] = {
        {"EtherType", frame().eth(0x86dd).zeros(40), 0, 0x86dd},
        {"the smallest EtherType", frame().eth(0x0600).zeros(10), 0, 0x0600},
        {"length with 0xFFFF: raw 802.3", frame().eth(0x05dc).bytes({0xff, 0xff}).zeros(10), 0, 0x0001},
        {"length with an LLC header: 802.2", frame().eth(0x05dc).bytes({0xaa, 0xaa, 0x03}).zeros(10), 0, 0x0004},
        {"length without payload: 802.2", frame().eth(0x0000), 0, 0x0004},
        {"one payload byte only: 802.2", frame().eth(0x0001).u8(0xff), 0, 0x0004},
        {"raw marker in the chain member", frame().eth(0x0040).bytes({0xff, 0xff}).zeros(4), 14, 0x0001},
        {"raw marker split across head and member", frame().eth(0x0040).bytes({0xff, 0xff}).zeros(4), 15, 0x0001},
    };
    for (const proto_case& c : cases) {
        SCOPED_TRACE(c.what);
        skbuff* skb;
        // Splits the frame to show that the 0xFFFF marker is found wherever it lies. With 14
        // linear bytes the whole marker is in the chain member; with 15 its first byte is in the
        // head and its second in the member.
        if (c.linear) {
            std::vector<uint8_t> head(c.f.b.begin(), c.f.b.begin() + c.linear);
            std::vector<uint8_t> tail(c.f.b.begin() + c.linear, c.f.b.end());
            skb = buffer_of(head);
            skbuff* rest = buffer_of(tail, 0);
            skb_shinfo(skb)->frag_chain = rest;
            // The member is attached by hand, so the head's counters must be raised by hand too:
            // len covers the whole packet, paged_len the part outside the head. For the 20-byte
            // frame split at 14 this gives len 20 and paged_len 6.
            skb->len += rest->len;
            skb->paged_len += rest->len;
        } else {
            skb = buffer_of(c.f.b);
        }
        EXPECT_EQ(be16_to_cpu(eth_type_trans(skb, dev)), c.proto);
        kfree_skb(skb);
    }
}

// A runt: what lies past its end in the head is not the peer's (here: the rest of an IPv4
// frame to this device). The classifier must see only the runt's bytes, the rest as zero.
TEST_F(EthTest, FrameShorterThanAHeaderIsNotPulled)
{
    frame whole;
    whole.eth(0x0800, {2, 0, 0, 0, 0, 0x10}).zeros(20);
    for (unsigned len = 0; len < 14; len++) {
        SCOPED_TRACE(len);
        skbuff* skb = buffer_of(whole.b);
        // Trimming shortens the length but leaves the old bytes in memory. A classifier that
        // ignored the length would find type 0x0800 there for any cut and fail the check for all
        // lengths but 13.
        skb_trim(skb, len);
        u8* start = skb->data;
        // Up to 12 bytes the type field reads as zero (a length, no payload: LLC); with 13 its
        // first byte is there and the second zero.
        EXPECT_EQ(be16_to_cpu(eth_type_trans(skb, dev)), len == 13 ? 0x0800 : 0x0004);
        // From 6 bytes on the destination is complete and matches. With 5 bytes the last one,
        // 0x10, reads as zero, so the address is 02:00:00:00:00:00 and belongs to another host.
        EXPECT_EQ(skb->hdr.pkttype, len >= 6 ? PKT_HOST : PKT_OTHERHOST);
        EXPECT_EQ(skb->data, start);
        EXPECT_EQ(skb->len, len);
        EXPECT_EQ(skb_mac_header(skb), start);
        kfree_skb(skb);
    }
}

void mangle_strip_tag(net_device*, skbuff* skb)
{
    // A switch tag of 2 bytes in front of the frame.
    skb_pull(skb, 2);
}

TEST_F(EthTest, ReceiveMangleHookRunsFirst)
{
    // The hook must run before the addresses and the type are read. Without it the destination
    // would begin with 0xab, which has the multicast bit set, and the type would come from the
    // last two bytes of the source address.
    dev->rx_mangle_hook = mangle_strip_tag;
    frame f;
    f.bytes({0xab, 0xcd}).eth(0x0806, {2, 0, 0, 0, 0, 0x10}).zeros(28);
    skbuff* skb = buffer_of(f.b);
    EXPECT_EQ(be16_to_cpu(eth_type_trans(skb, dev)), 0x0806);
    EXPECT_EQ(skb->hdr.pkttype, PKT_HOST);
    // The frame holds 2 + 14 + 28 bytes. The hook takes the 2 and the header pull the 14.
    EXPECT_EQ(skb->len, 28u);
    dev->rx_mangle_hook = nullptr;
    kfree_skb(skb);
}

TEST_F(EthTest, HeaderCreation)
{
    const u8 peer[6] = {0x02, 0x99, 0, 0, 0, 1};
    skbuff* skb = buffer_of(std::vector<uint8_t>(50, 0));
    // The type argument is in host order here, while eth_header_cache below takes it in network
    // order. With no source given, the device's own address is filled in.
    EXPECT_EQ(eth_header(skb, dev, 0x0004, peer, nullptr, 50), 14);
    const u8 want[14] = {0x02, 0x99, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 0x10, 0, 50};
    EXPECT_EQ(memcmp(skb->data, want, 14), 0) << "802.2: the length goes into the type field";
    kfree_skb(skb);

    skb = buffer_of(std::vector<uint8_t>(50, 0));
    // A null destination on a device that uses ARP gives minus the header length: the header is in
    // place but its destination still has to be filled in. Type and source are already written,
    // hence 50 + 14 = 64 bytes.
    EXPECT_EQ(eth_header(skb, dev, 0x0800, nullptr, nullptr, 50), -14);
    EXPECT_EQ(skb->len, 64u) << "the header is pushed even while its destination is missing";
    EXPECT_EQ(get_unaligned_be16(skb->data + 12), 0x0800);
    kfree_skb(skb);

    // The flag changes what a missing destination means: the header now counts as complete and the
    // result is positive.
    dev->flags |= IFACE_NOARP;
    skb = buffer_of(std::vector<uint8_t>(50, 0xee));
    EXPECT_EQ(eth_header(skb, dev, 0x0800, nullptr, peer, 50), 14);
    const u8 zero[6] = {};
    EXPECT_EQ(memcmp(skb->data, zero, 6), 0) << "no-ARP devices send to the null address";
    EXPECT_EQ(memcmp(skb->data + 6, peer, 6), 0) << "a given source wins";
    u8 parsed[6];
    // The parse functions read the header through the MAC header offset, which eth_header does not
    // set for the caller, so it is pointed at the pushed header first. The address they return is
    // the source, not the destination.
    skb_reset_mac_header(skb);
    EXPECT_EQ(eth_header_parse(skb, parsed), 6);
    EXPECT_EQ(memcmp(parsed, peer, 6), 0);
    EXPECT_EQ(be16_to_cpu(eth_header_parse_protocol(skb)), 0x0800);
    kfree_skb(skb);
}

TEST_F(EthTest, CachedHeaderIsRightAlignedInItsFirstBlock)
{
    // Zeroed memory matters: hdr_len starts at 0 and must still be 0 after the refused call, which
    // marks the cache as unfilled.
    auto* n = static_cast<neighbour*>(calloc(1, sizeof(neighbour) + 8));
    n->netdev = dev;
    const u8 peer[6] = {0x02, 0x42, 0, 0, 0, 7};
    memcpy(n->lladdr, peer, 6);
    EXPECT_EQ(eth_header_cache(n, &n->hdr_cache, cpu_to_be16(0x0001)), -1) << "raw 802.3 cannot be cached";
    EXPECT_EQ(n->hdr_cache.hdr_len, 0u);
    EXPECT_EQ(eth_header_cache(n, &n->hdr_cache, cpu_to_be16(0x0800)), 0);
    EXPECT_EQ(n->hdr_cache.hdr_len, 14u);
    // The 14-byte header ends on the 16-byte boundary of the block, so it starts at 16 - 14 = 2.
    // The first two bytes are padding and are not part of the frame.
    const u8* h = n->hdr_cache.data + 2;
    EXPECT_EQ(memcmp(h, peer, 6), 0);
    EXPECT_EQ(memcmp(h + 6, DEV_MAC, 6), 0);
    EXPECT_EQ(get_unaligned_be16(h + 12), 0x0800);
    const u8 moved[6] = {0x02, 0x43, 0, 0, 0, 8};
    // The update replaces the destination in place. The source behind it must survive, which the
    // second comparison checks.
    eth_header_cache_update(&n->hdr_cache, dev, moved);
    EXPECT_EQ(memcmp(h, moved, 6), 0);
    EXPECT_EQ(memcmp(h + 6, DEV_MAC, 6), 0);
    free(n);
}

TEST_F(EthTest, AddressChanges)
{
    // Builds the address argument of eth_mac_addr: the MAC goes into sa_data and the other fields
    // stay zero.
    auto sa = [](std::initializer_list<uint8_t> mac) {
        sockaddr s{};
        int i = 0;
        for (uint8_t b : mac)
            s.sa_data[i++] = char(b);
        return s;
    };
    sockaddr good = sa({0x02, 1, 2, 3, 4, 5});
    sockaddr multicast = sa({0x01, 1, 2, 3, 4, 5});
    sockaddr zero = sa({0, 0, 0, 0, 0, 0});
    EXPECT_EQ(eth_mac_addr(dev, &multicast), -EADDRNOTAVAIL);
    EXPECT_EQ(eth_mac_addr(dev, &zero), -EADDRNOTAVAIL);
    // Both refusals must leave the old address in place. The multicast address fails through the
    // lowest bit of its first byte, the zero address because it names no station.
    EXPECT_EQ(memcmp(dev->dev_addr, DEV_MAC, 6), 0);
    set_bit(DEV_STATE_START, &dev->state);
    EXPECT_EQ(eth_mac_addr(dev, &good), -EBUSY) << "running, without live address change";
    // With this private flag the same call on the same running device succeeds, so the -EBUSY
    // above came from the running state and not from the address.
    dev->private_flags |= 0x8000;
    EXPECT_EQ(eth_mac_addr(dev, &good), 0);
    EXPECT_EQ(dev->dev_addr[5], 5);
    clear_bit(DEV_STATE_START, &dev->state);
    EXPECT_EQ(eth_validate_addr(dev), 0);
    // Written straight into the device because eth_mac_addr would refuse a group address.
    // eth_validate_addr has to catch it on its own.
    dev->dev_addr[0] = 0x01;
    EXPECT_EQ(eth_validate_addr(dev), -EADDRNOTAVAIL);
}

TEST_F(EthTest, MacAddressTextAndDeprecatedMtuChange)
{
    char page[4096];
    // Six pairs of digits, five colons and the newline: 12 + 5 + 1 = 18. The terminating null is
    // not counted.
    EXPECT_EQ(sysfs_format_mac(page, DEV_MAC, 6), 18);
    EXPECT_STREQ(page, "02:00:00:00:00:10\n");
    EXPECT_EQ(eth_change_mtu(dev, 9000), 0);
    EXPECT_EQ(dev->mtu, 9000u) << "no range check";
    EXPECT_TRUE(logged("eth_change_mtu is deprecated")) << log;
}

TEST_F(EthTest, HeaderLengthOfFlatFrames)
{
    // The header walk behind eth_get_headlen uses the built-in dissector layouts, which have to be
    // set up before the first call.
    flow_dissector_builtin_init();
    struct headlen_case {
        const char* what;
        frame f;
        unsigned len;  // bytes handed over (0: the whole frame)
        // The result is an offset from the start of the frame. TCP over IPv4 gives 14 + 20 + 20 =
        // 54, UDP over IPv6 14 + 40 + 8 = 62. With 40 bytes, the TCP data offset at byte 46 is out
        // of reach and the result falls back to 34. With 30 bytes the IP header itself, which ends
        // at 34, is incomplete, leaving 14. Fewer than 14 bytes count whole.
        unsigned want;
    } cases[] = {
        {"ten bytes", frame().zeros(10), 0, 10},
        {"tcp: headers up to the payload", frame().eth(0x0800).ipv4(6, 1, 2).tcp(1, 2).zeros(100), 0, 54},
        {"udp over ipv6", frame().eth(0x86dd).ipv6(17).udp(1, 2).zeros(30), 0, 62},
        {"cut before the tcp data offset: the transport offset", frame().eth(0x0800).ipv4(6, 1, 2).tcp(1, 2), 40, 34},
        {"unknown type: the ethernet header", frame().eth(0x1234).zeros(40), 0, 14},
        {"cut inside ip: transport offset found", frame().eth(0x0800).ipv4(6, 1, 2), 30, 14},
    };
    for (const headlen_case& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned len = c.len ? c.len : unsigned(c.f.size());
        // A heap copy of exactly the length handed over, so that an address sanitizer can notice a
        // read behind the cut.
        std::vector<uint8_t> copy(c.f.b.begin(), c.f.b.begin() + len);
        EXPECT_EQ(eth_get_headlen(dev, copy.data(), len), c.want);
    }
}

TEST_F(EthTest, EthernetDefaults)
{
    EXPECT_STREQ(dev->name, "eth%d");
    EXPECT_EQ(dev->header_ops, &eth_header_ops);
    // An exact comparison: an additional flag set by default would fail here, while the private
    // flags below are tested for one bit.
    EXPECT_EQ(dev->flags, IFACE_BROADCAST | IFACE_MULTICAST);
    EXPECT_TRUE(dev->private_flags & DEV_PRIV_TX_SKB_SHARING);
    EXPECT_TRUE(is_broadcast_ether_addr(dev->broadcast));
    EXPECT_EQ(dev->mtu, 1500u);
    EXPECT_EQ(dev->min_mtu, 68u);
}

}  // namespace
}  // namespace neightest

namespace neightest {
namespace {

// An inner protocol whose GRO steps record what the Ethernet layer hands them.
int inner_receives, inner_completes, inner_complete_offset;
// Returning null tells the caller that no held packet has to be completed now. The counters are
// globals because the hooks are plain function pointers without a context argument.
skbuff* inner_receive(list_head*, skbuff*)
{
    inner_receives++;
    return nullptr;
}
int inner_complete(skbuff*, int nhoff)
{
    inner_completes++;
    inner_complete_offset = nhoff;
    return 0;
}
constexpr u16 INNER_TYPE = 0x88b5;  // the local experimental EtherType

// Registers the inner protocol for the duration of one test, so that frames of INNER_TYPE find a
// handler and other types do not.
struct EthGroTest : NetTest {
    protocol_offload inner{};
    void SetUp() override
    {
        NetTest::SetUp();
        // The counters outlive a test, so each one has to start from zero.
        inner_receives = inner_completes = inner_complete_offset = 0;
        inner.type = cpu_to_be16(INNER_TYPE);
        inner.priority = 10;
        inner.gro_receive = inner_receive;
        inner.gro_complete = inner_complete;
        // Registered last, once type and hooks are filled in. The registration refers to a member
        // of the fixture, so TearDown has to remove it before the fixture goes away.
        dev_add_offload(&inner);
    }
    void TearDown() override
    {
        dev_remove_offload(&inner);
        NetTest::TearDown();
    }
    // A buffer whose GRO parse position is at an Ethernet header of `type` after 8 bytes.
    skbuff* carried(u16 type, u8 last_dst_byte = 1)
    {
        frame f;
        f.zeros(8).eth(type, {2, 0, 0, 0, 0, last_dst_byte}).zeros(30);
        skbuff* skb = buffer_of(f.b);
        // gro_cb() lives in the control area, so clearing it gives the GRO fields a known start:
        // flush, same_flow and nesting are 0 unless a test sets them.
        memset(skb->control, 0, sizeof(skb->control));
        gro_cb(skb)->data_offset = 8;
        return skb;
    }
};

TEST_F(EthGroTest, CarriedFrameGoesToItsInnerProtocol)
{
    list_head held;
    list_init(&held);
    skbuff* same = carried(INNER_TYPE);
    skbuff* other = carried(INNER_TYPE, 9);
    // Both held packets enter as candidates for the same flow. The Ethernet step may withdraw a
    // candidate by clearing the mark, as it does for the one whose destination ends in 9 instead
    // of 1.
    gro_cb(same)->same_flow = 1;
    gro_cb(other)->same_flow = 1;
    list_push_back(skb_list_link(same), &held);
    list_push_back(skb_list_link(other), &held);

    skbuff* skb = carried(INNER_TYPE);
    EXPECT_EQ(eth_gro_receive(&held, skb), nullptr);
    EXPECT_EQ(inner_receives, 1);
    // The parse position must have moved over the Ethernet header by the time the inner protocol
    // gets the packet.
    EXPECT_EQ(skb_gro_offset(skb), 8 + 14);
    EXPECT_EQ(gro_cb(skb)->flush, 0);
    EXPECT_EQ(gro_cb(same)->same_flow, 1);
    EXPECT_EQ(gro_cb(other)->same_flow, 0) << "a different inner header is another flow";

    // No handler is registered for this type, so the packet is marked for flushing and the inner
    // counter stays at 1.
    skbuff* unknown = carried(0x1234);
    EXPECT_EQ(eth_gro_receive(&held, unknown), nullptr);
    EXPECT_EQ(gro_cb(unknown)->flush, 1);
    EXPECT_EQ(inner_receives, 1);

    skbuff* deep = carried(INNER_TYPE);
    gro_cb(deep)->nesting = 14;
    EXPECT_EQ(eth_gro_receive(&held, deep), nullptr);
    EXPECT_EQ(gro_cb(deep)->flush, 1) << "the fifteenth level of nesting stops GRO";
    EXPECT_EQ(inner_receives, 1);

    // The parse position is 0 here and 14 bytes are needed, but there are 12.
    skbuff* cut = buffer_of(std::vector<uint8_t>(12, 0));
    memset(cut->control, 0, sizeof(cut->control));
    EXPECT_EQ(eth_gro_receive(&held, cut), nullptr);
    EXPECT_EQ(gro_cb(cut)->flush, 1) << "no whole header";

    // No packet was merged, so the test still owns all six buffers and frees each one. The list
    // head is local and is not used again.
    for (skbuff* b : {same, other, skb, unknown, deep, cut})
        kfree_skb(b);
}

TEST_F(EthGroTest, CompletionMarksTheInnerHeaderAndPassesOn)
{
    skbuff* skb = carried(INNER_TYPE);
    // The inner MAC offset is recorded for encapsulated packets, so the flag has to be set before
    // the call.
    skb->hdr.encapsulated = 1;
    EXPECT_EQ(eth_gro_complete(skb, 8), 0);
    EXPECT_EQ(inner_completes, 1);
    EXPECT_EQ(inner_complete_offset, 8 + 14);
    // inner_mac_off counts from skb->head, while the offset passed in counts from skb->data.
    // Comparing pointers bridges the two bases.
    EXPECT_EQ(skb->head + skb->hdr.inner_mac_off, skb->data + 8);
    kfree_skb(skb);

    skb = carried(0x1234);
    // The type has no registered handler, and completion reports that as an error instead of
    // passing the packet on.
    EXPECT_EQ(eth_gro_complete(skb, 8), -ENOSYS);
    kfree_skb(skb);
}

}  // namespace
}  // namespace neightest
