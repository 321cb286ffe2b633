// The IPsec receive chains of IPv4 and IPv6: priority order and its errors, the protocol
// table following the chain, dispatch of received packets and input notifications, ESP-in-UDP
// decapsulation on each socket type, the outer header's mode fields, and input by address.
#include "../netfilter/nf_fixture.h"

#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/lwtunnel.h>
#include <net/route.h>
#include <net/ipv6.h>
#include <net/protocol.h>
#include <net/udp.h>
#include <net/xfrm.h>
#include <net/xfrm_io.h>
#include <net/xfrm_rcv.h>
#include <uapi/varnu/in.h>
#include <uapi/varnu/udp.h>
#include <varnu/errno.h>
#include <varnu/slab.h>

namespace varnu::nftest {
namespace {

// The starting values differ from those the tests expect, so a field that was never written shows
// up. `spi` starts at 1, for instance, because the decapsulation test expects 0.
struct taker_log {
    std::vector<int> order;
    int nexthdr = -1;
    u32 spi = 1;
    int encap_type = -1;
    std::vector<u8> data;  // the bytes at the data when a packet was taken
};
// The chain entries are plain functions without a data argument, so they report through this
// global. Each test clears it before it looks at the results.
taker_log seen;

// An entry that notes itself and answers `answer`: a taker frees the packet (0), a decliner
// answers -EINVAL and leaves it.
template <int TAG, int ANSWER>
int handler4(skbuff* skb)
{
    // The tag is noted before the answer is given, so `order` lists the entries that declined as
    // well as the one that took the packet.
    seen.order.push_back(TAG);
    if (ANSWER != -EINVAL)
        kfree_skb(skb);
    return ANSWER;
}
template <int TAG, int ANSWER>
int input4(skbuff* skb, int nexthdr, u32 spi, int encap_type)
{
    seen.order.push_back(TAG);
    seen.nexthdr = nexthdr;
    seen.spi = spi;
    seen.encap_type = encap_type;
    // The bytes are copied because the packet may be freed two lines further down, before the test
    // gets to compare them.
    seen.data.assign(skb->data, skb->data + skb->len);
    if (ANSWER != -EINVAL)
        kfree_skb(skb);
    return ANSWER;
}
// Unlike the handlers, a notification does not own the packet and leaves it alone whatever it
// answers. The test that calls it frees the packet itself.
template <int TAG, int ANSWER>
int cb4(skbuff*, int)
{
    seen.order.push_back(TAG);
    return ANSWER;
}
// A non-zero answer means that this entry did not take the error. With every entry answering like
// this, the protocol's error handler ends up returning -ENOENT.
int err4(skbuff*, u32) { return -1; }

// Each pair of TAG and ANSWER produces separate functions, which lets several entries in one chain
// be told apart by the tags they leave in `seen`.
template <int TAG, int ANSWER>
xfrm4_protocol entry4(int priority)
{
    return {handler4<TAG, ANSWER>, input4<TAG, ANSWER>, cb4<TAG, ANSWER>, err4, nullptr, priority};
}

template <int TAG, int ANSWER>
int handler6(skbuff* skb)
{
    seen.order.push_back(TAG);
    if (ANSWER != -EINVAL)
        kfree_skb(skb);
    return ANSWER;
}
int cb6(skbuff*, int) { return 0; }
int err6(skbuff*, inet6_rcv_cb*, u8, u8, int, u32) { return -1; }

// The chains over the initial namespace's association tables (made once, as at boot).
class XfrmChains : public NfTest {
protected:
    void SetUp() override
    {
        // A function-local static is initialised once per process, so the tables of init_net are
        // made for the first test and shared by the later ones.
        static const bool tables = xfrm_state_init(&init_net) == 0;
        ASSERT_TRUE(tables);
        NfTest::SetUp();
    }
};

TEST_F(XfrmChains, PriorityOrderAndRegistrationErrors)
{
    seen = {};
    // `low` declines and `high` takes, so the order in which they are asked shows in the log.
    // `same` has the priority of `high` and must never get into the chain.
    xfrm4_protocol low = entry4<10, -EINVAL>(10);
    xfrm4_protocol high = entry4<20, 0>(20);
    xfrm4_protocol same = entry4<30, 0>(20);
    EXPECT_EQ(inet_protos[IPPROTO_ESP], nullptr) << "no transform, no ESP";
    ASSERT_EQ(xfrm4_protocol_register(&low, IPPROTO_ESP), 0);
    const inet_protocol* esp = inet_protos[IPPROTO_ESP];
    ASSERT_NE(esp, nullptr) << "the first entry installs the protocol";
    ASSERT_EQ(xfrm4_protocol_register(&high, IPPROTO_ESP), 0);
    // Two entries of one protocol cannot share a priority, so the order within a chain is never
    // ambiguous. The refused entry was not linked, which is why removing it below gives -ENOENT.
    // UDP has no chain at all and gives -EINVAL for both operations.
    EXPECT_EQ(xfrm4_protocol_register(&same, IPPROTO_ESP), -EEXIST);
    EXPECT_EQ(xfrm4_protocol_register(&same, IPPROTO_UDP), -EINVAL);
    EXPECT_EQ(xfrm4_protocol_deregister(&same, IPPROTO_ESP), -ENOENT);
    EXPECT_EQ(xfrm4_protocol_deregister(&same, IPPROTO_UDP), -EINVAL);
    EXPECT_EQ(inet_protos[IPPROTO_AH], nullptr) << "chains are per protocol";

    // The higher priority is asked first and takes the packet.
    EXPECT_EQ(esp->handler(packet(40)), 0);
    EXPECT_EQ(seen.order, (std::vector<int>{20}));

    // Without the taker every entry declines: the packet is answered and freed.
    ASSERT_EQ(xfrm4_protocol_deregister(&high, IPPROTO_ESP), 0);
    seen.order.clear();
    // The result is 0 although nobody took the packet, because the handler has disposed of it. The
    // test must not free it again.
    EXPECT_EQ(esp->handler(packet(40)), 0);
    EXPECT_EQ(seen.order, (std::vector<int>{10}));
    // The error handler only looks at the quoted packet, so this one still belongs to the test and
    // is freed here.
    skbuff* quoted = packet(40);
    EXPECT_EQ(esp->err_handler(quoted, 0), -ENOENT) << "no entry took the error";
    kfree_skb(quoted);

    // The entries live on this function's stack and the chain points to them, so each has to be
    // removed before the test returns.
    ASSERT_EQ(xfrm4_protocol_deregister(&low, IPPROTO_ESP), 0);
    EXPECT_EQ(inet_protos[IPPROTO_ESP], nullptr) << "the last entry removes the protocol";
}

TEST_F(XfrmChains, InputNotificationWhilePositive)
{
    seen = {};
    // The entries are asked in the order of their priorities, 30, 20 and 10. The 1 from `a` lets
    // the notification go on, and the -5 from `b` stops it and becomes the result, so `c` is never
    // reached.
    xfrm4_protocol a = entry4<1, 1>(30);
    xfrm4_protocol b = entry4<2, -5>(20);
    xfrm4_protocol c = entry4<3, 0>(10);
    ASSERT_EQ(xfrm4_protocol_register(&a, IPPROTO_AH), 0);
    ASSERT_EQ(xfrm4_protocol_register(&b, IPPROTO_AH), 0);
    ASSERT_EQ(xfrm4_protocol_register(&c, IPPROTO_AH), 0);
    skbuff* skb = packet(40);
    EXPECT_EQ(xfrm4_rcv_cb(skb, IPPROTO_AH, 0), -5);
    EXPECT_EQ(seen.order, (std::vector<int>{1, 2}));
    seen.order.clear();
    // A protocol without a chain yields 0, which a caller cannot tell from an entry that answered
    // 0.
    EXPECT_EQ(xfrm4_rcv_cb(skb, IPPROTO_IPIP, 0), 0);
    EXPECT_TRUE(seen.order.empty()) << "protocol 4 has no chain";
    kfree_skb(skb);
    for (xfrm4_protocol* p : {&a, &b, &c})
        EXPECT_EQ(xfrm4_protocol_deregister(p, IPPROTO_AH), 0);
}

// A received UDP datagram with its data at the UDP header, behind a 20-byte IPv4 header.
skbuff* udp_datagram(const std::vector<u8>& payload)
{
    // With a payload of 40 bytes this gives 68. The IPv4 total length is then 68 and the UDP
    // length, stored in bytes 24 and 25, is 48.
    unsigned len = 20 + 8 + unsigned(payload.size());
    skbuff* skb = packet(len);
    u8* d = skb->data;
    d[0] = 0x45;
    d[2] = u8(len >> 8);
    d[3] = u8(len);
    d[9] = IPPROTO_UDP;
    d[20 + 4] = u8((8 + payload.size()) >> 8);
    d[20 + 5] = u8(8 + payload.size());
    // An empty vector may return a null pointer from data(), which memcpy must not be given even
    // for a length of 0.
    if (!payload.empty())
        memcpy(d + 28, payload.data(), payload.size());
    // The pull moves the data to the UDP header but leaves the IPv4 header in the headroom, where
    // the receive path can still reach it.
    skb_pull(skb, 20);
    skb_reset_transport_header(skb);
    return skb;
}

TEST_F(XfrmChains, EspInUdpDecapsulation)
{
    xfrm4_protocol esp = entry4<5, 0>(0);
    ASSERT_EQ(xfrm4_protocol_register(&esp, IPPROTO_ESP), 0);
    udp_sock* up = static_cast<udp_sock*>(kzalloc(sizeof(udp_sock), GFP_KERNEL));
    ASSERT_NE(up, nullptr);
    // The cast relies on the generic socket being the first member of udp_sock, so both pointers
    // have the same address.
    sock* sk = reinterpret_cast<sock*>(up);
    std::vector<u8> spi_first(40, 0xab);  // a non-zero first word: ESP
    std::vector<u8> marker(40, 0);        // eight zero bytes, then ESP
    marker[8] = 0xcd;
    std::vector<u8> short_esp(20, 0);     // the marker and 12 bytes: less than an IPv4 header left
    short_esp[8] = 0xcd;
    struct decap_case {
        const char* name;
        u8 type;
        std::vector<u8> payload;
        // 1 hands the datagram back to UDP and leaves it with the caller, while 0 means it was
        // consumed. A consumed datagram need not have reached a handler: the keep-alive and the
        // one that is too short give 0 with a strip of -1.
        int result;
        // Counts the bytes removed from the UDP header onwards: 8 for the header alone, or 16 when
        // the eight zero bytes of the marker go too.
        int strip;  // -1: not taken by IPsec
    } cases[] = {
        {"no encapsulation: ordinary UDP", 0, spi_first, 1, -1},
        {"keep-alive is consumed", UDP_ENCAP_ESPINUDP, {0xff}, 0, -1},
        {"zero first word is key exchange", UDP_ENCAP_ESPINUDP, std::vector<u8>(24, 0), 1, -1},
        {"ESP behind the UDP header", UDP_ENCAP_ESPINUDP, spi_first, 0, 8},
        {"eight bytes are too few for ESP", UDP_ENCAP_ESPINUDP, std::vector<u8>(8, 0xab), 1, -1},
        {"non-IKE marker stripped", UDP_ENCAP_ESPINUDP_NON_IKE, marker, 0, 16},
        {"non-IKE without the marker", UDP_ENCAP_ESPINUDP_NON_IKE, spi_first, 1, -1},
        {"non-IKE marker with nothing after", UDP_ENCAP_ESPINUDP_NON_IKE, std::vector<u8>(16, 0), 1, -1},
        {"empty datagram", UDP_ENCAP_ESPINUDP, {}, 1, -1},
        {"too short once stripped: dropped", UDP_ENCAP_ESPINUDP_NON_IKE, short_esp, 0, -1},
    };
    for (const decap_case& c : cases) {
        SCOPED_TRACE(c.name);
        seen = {};
        up->encap_kind = c.type;
        skbuff* skb = udp_datagram(c.payload);
        int ret = xfrm4_udp_encap_rcv(sk, skb);
        EXPECT_EQ(ret, c.result);
        if (c.strip < 0) {
            EXPECT_TRUE(seen.order.empty());
        } else {
            ASSERT_EQ(seen.order, (std::vector<int>{5}));
            EXPECT_EQ(seen.nexthdr, IPPROTO_ESP);
            EXPECT_EQ(seen.spi, 0u);
            EXPECT_EQ(seen.encap_type, c.type);
            // For the stripped marker this is 40 + 8 - 16 = 32 bytes, and the first of them is
            // payload[8], the 0xcd placed right after the marker. For plain ESP it is 40 bytes
            // starting at payload[0].
            ASSERT_EQ(seen.data.size(), c.payload.size() + 8 - unsigned(c.strip));
            EXPECT_EQ(seen.data[0], c.payload[unsigned(c.strip) - 8]);
        }
        // Freeing after any other result would release the packet twice.
        if (ret == 1)
            kfree_skb(skb);
    }
    kfree(up);
    EXPECT_EQ(xfrm4_protocol_deregister(&esp, IPPROTO_ESP), 0);
}

TEST_F(XfrmChains, OuterHeaderModeFields)
{
    skbuff* skb = packet(64);
    u8* d = skb->data;
    // The low half gives six words, or 24 bytes. The mode fields split this up: `ihl` records the
    // fixed 20 bytes and `optlen` the remaining 4.
    d[0] = 0x46;  // one word of options
    d[1] = 0x28;
    d[4] = 0x12;
    d[5] = 0x34;
    d[6] = 0x40;
    d[8] = 17;
    EXPECT_EQ(xfrm4_extract_header(skb), 0);
    const xfrm_mode_skb_cb* m = XFRM_MODE_SKB_CB(skb);
    EXPECT_EQ(m->ihl, 20);
    EXPECT_EQ(m->tos, 0x28);
    EXPECT_EQ(m->ttl, 17);
    EXPECT_EQ(m->optlen, 4);
    EXPECT_EQ(m->id, ip_hdr(skb)->id);
    EXPECT_EQ(m->frag_off, ip_hdr(skb)->frag_off);
    kfree_skb(skb);

    skb = packet(64);
    d = skb->data;
    // The traffic class straddles two bytes: the low half of 0x6a and the high half of 0xbb make
    // 0xab.
    d[0] = 0x6a;  // traffic class 0xab, flow label 0xbcdef
    d[1] = 0xbb;
    d[2] = 0xcd;
    d[3] = 0xef;
    d[7] = 33;
    EXPECT_EQ(xfrm6_extract_header(skb), 0);
    m = XFRM_MODE_SKB_CB(skb);
    EXPECT_EQ(m->ihl, 40);
    EXPECT_EQ(m->tos, 0xab);
    EXPECT_EQ(m->ttl, 33);
    EXPECT_EQ(m->optlen, 0);
    EXPECT_EQ(m->id, 0);
    // IPv6 has no such field in its fixed header, so the value is made up: don't-fragment is set,
    // and the identification is 0.
    EXPECT_EQ(m->frag_off, cpu_to_be16(0x4000));
    // The whole header byte is kept, so its upper half still belongs to the traffic class. The
    // label's own part of it is just 0x0b.
    EXPECT_EQ(m->flow_lbl[0], 0xbb);
    EXPECT_EQ(m->flow_lbl[2], 0xef);
    kfree_skb(skb);
}

TEST_F(XfrmChains, Ipv6ChainsFollowTheTableAndDecline)
{
    seen = {};
    // The declining entry has the higher priority, 5 against 1, and is therefore asked first. The
    // packet then passes on to the second entry, which takes and frees it.
    xfrm6_protocol decline{handler6<1, -EINVAL>, cb6, err6, nullptr, 5};
    xfrm6_protocol take{handler6<2, 0>, cb6, err6, nullptr, 1};
    EXPECT_EQ(xfrm6_protocol_register(&decline, IPPROTO_TCP), -EINVAL);
    ASSERT_EQ(xfrm6_protocol_register(&decline, IPPROTO_COMP), 0);
    ASSERT_EQ(xfrm6_protocol_register(&take, IPPROTO_COMP), 0);
    const inet6_protocol* comp = inet6_protos[IPPROTO_COMP];
    ASSERT_NE(comp, nullptr);
    EXPECT_TRUE(comp->flags & INET6_PROTO_SKIP_POLICY);
    EXPECT_EQ(comp->rcv_handler(packet(48)), 0);
    EXPECT_EQ(seen.order, (std::vector<int>{1, 2}));
    EXPECT_EQ(xfrm6_protocol_deregister(&decline, IPPROTO_COMP), 0);
    EXPECT_EQ(xfrm6_protocol_deregister(&take, IPPROTO_COMP), 0);
    EXPECT_EQ(inet6_protos[IPPROTO_COMP], nullptr);
}

TEST_F(XfrmChains, InputByAddressStopsAtTheDepthLimit)
{
    skbuff* skb = packet(48);
    skb->dev = init_net.loopback_dev;
    // The security path records the transforms already applied to the packet. It is attached by
    // hand so that its length can be set and read directly.
    xfrm_security_path* sp = secpath_set(skb);
    ASSERT_NE(sp, nullptr);
    xfrm_address d{}, s{};
    // Nothing to find: -1, the path unchanged.
    EXPECT_EQ(xfrm6_input_addr(skb, &d, &s, 60), -1);
    EXPECT_EQ(sp->len, 0u);
    sp->len = 5;  // one more would reach the limit of 6
    EXPECT_EQ(xfrm6_input_addr(skb, &d, &s, 60), -1);
    EXPECT_EQ(sp->len, 5u);
    // The length of 5 was set without filling any entries. It goes back to 0 so that freeing the
    // packet does not walk slots that hold no association.
    sp->len = 0;
    kfree_skb(skb);
}

}  // namespace
}  // namespace varnu::nftest

namespace varnu::nftest {
namespace {

// The size check before a transform, over a route whose MTU is its device's.
class XfrmSizeCheck : public NfTest {
protected:
    net_device* dev = nullptr;
    dst route{};
    sock* sender = nullptr;

    void SetUp() override
    {
        NfTest::SetUp();
        dev = make_dev("sz%d");
        route.netdev = dev;
        // A whole inet_sock is allocated, though just its generic part is kept, because the tests
        // also set pmtu_mode through inet_sk().
        sender = &static_cast<inet_sock*>(kzalloc(sizeof(inet_sock), GFP_KERNEL))->sk;
        sender->sk_family = AF_INET;
        sender->sk_state = 1;
    }
    void TearDown() override
    {
        kfree(sender);
        free_netdev(dev);
        NfTest::TearDown();
    }
    skbuff* over_route(unsigned len)
    {
        skbuff* skb = packet(len);
        // The route is a member of the fixture and has no counted reference to give. The low bit
        // marks it as borrowed, and the alignment of the structure keeps that bit free in the
        // pointer.
        skb->dst_ref = reinterpret_cast<unsigned long>(&route) | 1;  // borrowed
        return skb;
    }
    // Socket and route belong to the fixture and were attached without taking references, so both
    // are detached before the packet is freed.
    void done(skbuff* skb)
    {
        skb->sk = nullptr;
        skb->dst_ref = 0;
        kfree_skb(skb);
    }
};

TEST_F(XfrmSizeCheck, Ipv4DontFragmentAgainstTheRouteMtu)
{
    dev->mtu = 1400;
    struct size_case {
        const char* name;
        unsigned len;
        bool df;
        bool ignore_df;
        bool size_done;
        int expect;
    } cases[] = {
        {"too big with DF", 1500, true, false, false, -EMSGSIZE},
        {"fits", 1400, true, false, false, 0},
        {"too big without DF", 1500, false, false, false, 0},
        {"too big, may ignore DF", 1500, true, true, false, 0},
        {"tunnel size already checked", 1500, true, false, true, 0},
    };
    for (const size_case& c : cases) {
        SCOPED_TRACE(c.name);
        skbuff* skb = over_route(c.len);
        u8* d = skb->data;
        d[0] = 0x45;
        // 0x40 in byte 6 is the don't-fragment bit. Without it the 1500-byte packet passes, since
        // it may still be fragmented later.
        d[6] = c.df ? 0x40 : 0;
        d[9] = IPPROTO_UDP;
        skb->hdr.ignore_df = c.ignore_df;
        ipv4_cb(skb)->flags = c.size_done ? 0x02 : 0;
        skb->sk = sender;  // a sender hears of it (the ICMP answer needs a full IPv4 route)
        EXPECT_EQ(xfrm4_extract_output(nullptr, skb), c.expect);
        // The mode fields are checked after a success, because that is when the header has been
        // extracted. A refused packet is checked for its protocol, IPv4, instead.
        if (c.expect == 0) {
            EXPECT_EQ(XFRM_MODE_SKB_CB(skb)->protocol, IPPROTO_UDP);
            EXPECT_EQ(XFRM_MODE_SKB_CB(skb)->ihl, 20);
        } else {
            EXPECT_EQ(skb->hdr.proto, cpu_to_be16(0x0800));
        }
        done(skb);
    }
}

TEST_F(XfrmSizeCheck, Ipv4SegmentsFitThePacketMtu)
{
    // The device's MTU is 1400 and a tunnel that redirects transmission takes 100 bytes of it.
    // A segment here is 20 (IPv4) + 8 (UDP) + the segment size.
    dev->mtu = 1400;
    // This test uses a full IPv4 route in place of the fixture's bare dst, because the MTU is
    // worked out from the route and its tunnel state.
    ipv4_route rt{};
    rt.dst.netdev = dev;
    auto* lwt = static_cast<lwtunnel_state*>(kzalloc(sizeof(lwtunnel_state), GFP_KERNEL));
    lwt->flags = LWT_REDIRECTS_XMIT;
    lwt->headroom = 100;
    rt.dst.lwtstate = lwt;
    struct {
        const char* name;
        bool forwarded;
        u8 pmtu_mode;
        unsigned gso_size;
        int expect;
    } cases[] = {
        {"local: the route's MTU", false, 0, 1372, 0},
        {"local, one byte over", false, 0, 1373, -EMSGSIZE},
        {"forwarded: the raw MTU less the headroom", true, 0, 1272, 0},
        {"forwarded, one byte over", true, 0, 1273, -EMSGSIZE},
        {"a probing socket: the device's MTU less the headroom", false, IP_PMTUDISC_PROBE, 1273, -EMSGSIZE},
        {"a probing socket, within", false, IP_PMTUDISC_PROBE, 1272, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The packet is longer than every limit in the table, yet half of the cases pass: what
        // counts is the size of each segment. Locally 20 + 8 + 1372 is exactly 1400, and with the
        // headroom taken off 20 + 8 + 1272 is exactly 1300.
        skbuff* skb = packet(1500);
        skb->dst_ref = reinterpret_cast<unsigned long>(&rt.dst) | 1;
        skb->data[0] = 0x45;
        skb->data[6] = 0x40;
        skb->data[9] = IPPROTO_UDP;
        // The length of a segment includes the headers in front of its payload, so the position of
        // the UDP header has to be known.
        skb_set_transport_header(skb, 20);
        skb_shinfo(skb)->gso_size = u16(c.gso_size);
        skb_shinfo(skb)->gso_type = GSO_UDP_L4;
        ipv4_cb(skb)->flags = c.forwarded ? IPV4_CB_FORWARDED : 0;
        inet_sk(sender)->pmtu_mode = c.pmtu_mode;
        skb->sk = sender;
        EXPECT_EQ(xfrm4_extract_output(nullptr, skb), c.expect);
        skb_shinfo(skb)->gso_size = 0;
        done(skb);
    }
    kfree(lwt);
}

TEST_F(XfrmSizeCheck, Ipv6RouteMtuIsAtLeastTheMinimum)
{
    dev->mtu = 1000;
    // The device's MTU of 1000 is below the 1280 bytes that IPv6 requires of every link, so 1280
    // is the limit used: a packet of exactly that size passes and one byte more is refused.
    for (auto [len, expect] : {std::pair{1280u, 0}, std::pair{1281u, -EMSGSIZE}}) {
        skbuff* skb = over_route(len);
        skb->data[0] = 0x60;
        skb->data[6] = IPPROTO_TCP;
        skb->sk = sender;  // a sender hears of it (no ICMPv6 to ourselves)
        EXPECT_EQ(xfrm6_extract_output(nullptr, skb), expect) << len;
        if (expect == 0)
            EXPECT_EQ(XFRM_MODE_SKB_CB(skb)->protocol, IPPROTO_TCP);
        else
            EXPECT_EQ(skb->dev, dev) << "the packet leaves by the route's device";
        done(skb);
    }
}

}  // namespace
}  // namespace varnu::nftest
