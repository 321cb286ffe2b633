// After the header checks: routing a received packet (reverse-path refusals, options and
// source routes, route-type counters), delivery to the transport registered for the
// protocol (resubmission, protocol unreachable), and list reception keeping arrival order.
#include "ip_fixture.h"

#include <net/raw.h>

#include <net/inetdevice.h>
#include <net/protocol.h>
#include <net/sock.h>
#include <uapi/varnu/icmp.h>

namespace varnu::iptest {

namespace {

class DeliveryTest : public IpTest {
protected:
    // A checked packet, as the receive path has it after the pre-routing hook; with a route
    // given, that route is already attached (as early demultiplexing would leave it), so the
    // input lookup is not asked.
    skbuff* checked(const packet_spec& s = {}, test_route* rt = nullptr)
    {
        skbuff* skb = ip_receive_check_header(packet(s), &init_net);
        EXPECT_NE(skb, nullptr);
        if (rt)
            rt->attach(skb);
        return skb;
    }
};

// Transports that record what they were handed.
struct transport_log {
    static inline std::vector<std::pair<int, skbuff*>> calls;
};
int tunnel_handler(skbuff* skb)
{
    transport_log::calls.push_back({4, skb});
    return -4;  // unwrapped: deliver again as protocol 4
}
int inner_handler(skbuff* skb)
{
    transport_log::calls.push_back({5, skb});
    kfree_skb(skb);
    return 0;
}
const inet_protocol tunnel_proto = {.handler = tunnel_handler, .no_policy = 1, .netns_ok = 1};
const inet_protocol inner_proto = {.handler = inner_handler, .no_policy = 1, .netns_ok = 1};

constexpr unsigned char OUTER = 251, INNER = 4;

TEST_F(DeliveryTest, NegativeHandlerResultResubmitsAsThatProtocol)
{
    transport_log::calls.clear();
    ASSERT_EQ(inet_add_protocol(&tunnel_proto, OUTER), 0);
    ASSERT_EQ(inet_add_protocol(&inner_proto, INNER), 0);
    skbuff* skb = checked();
    ip_deliver_to_protocol(&init_net, skb, OUTER);
    ASSERT_EQ(transport_log::calls.size(), 2u);
    EXPECT_EQ(transport_log::calls[0], std::make_pair(4, skb));
    EXPECT_EQ(transport_log::calls[1], std::make_pair(5, skb)) << "the same packet, as protocol 4";
    EXPECT_EQ(counter(IP_CNT_IN_DELIVERS), 1u);
    EXPECT_EQ(counter(IP_CNT_IN_UNKNOWN_PROTOS), 0u);
    EXPECT_EQ(inet_del_protocol(&tunnel_proto, OUTER), 0);
    EXPECT_EQ(inet_del_protocol(&inner_proto, INNER), 0);
}

TEST_F(DeliveryTest, UnclaimedProtocolCountsAsUnknown)
{
    packet_spec s;
    s.protocol = 250;
    test_route local;
    EXPECT_EQ(ip_deliver_local(checked(s, &local)), 0);
    EXPECT_EQ(counter(IP_CNT_IN_UNKNOWN_PROTOS), 1u);
    EXPECT_EQ(counter(IP_CNT_IN_DELIVERS), 0u);
}

// The transport's early demultiplexing refuses the packet: the reverse-path refusal (-EXDEV)
// is counted as such, any other error only drops.
int demux_error;
int refusing_demux(skbuff*) { return demux_error; }
const inet_protocol refusing_proto = {.early_demux = refusing_demux, .handler = inner_handler, .netns_ok = 1};

TEST_F(DeliveryTest, ReversePathRefusalIsCountedAndDropped)
{
    constexpr unsigned char DEMUXED = 249;
    ASSERT_EQ(inet_add_protocol(&refusing_proto, DEMUXED), 0);
    init_net.ipv4.sysctl_ip_early_demux = 1;
    packet_spec s;
    s.protocol = DEMUXED;
    for (int err : {-EXDEV, -EINVAL}) {
        demux_error = err;
        EXPECT_EQ(ip_receive_route_packet(&init_net, checked(s), &d0.dev), 1);
    }
    EXPECT_EQ(ext_counter_read(&init_net, EXT_CNT_IP_REVERSE_PATH_FILTER), 1u);
    init_net.ipv4.sysctl_ip_early_demux = 0;
    EXPECT_EQ(inet_del_protocol(&refusing_proto, DEMUXED), 0);
}

TEST_F(DeliveryTest, GroupRoutesCountTheirPackets)
{
    test_route mcast(RTN_MULTICAST), bcast(RTN_BROADCAST);
    struct {
        test_route* rt;
        ip_counter pkts, octets;
    } cases[] = {{&mcast, IP_CNT_IN_MCAST_PKTS, IP_CNT_IN_MCAST_OCTETS},
                 {&bcast, IP_CNT_IN_BCAST_PKTS, IP_CNT_IN_BCAST_OCTETS}};
    for (auto& c : cases) {
        skbuff* skb = checked({}, c.rt);
        ASSERT_EQ(ip_receive_continue(&init_net, nullptr, skb), 0);
        EXPECT_EQ(counter(c.pkts), 1u);
        EXPECT_EQ(counter(c.octets), 28u);
        EXPECT_EQ(c.rt->packets.size(), 1u) << "handed to the route's input operation";
    }
}

TEST_F(DeliveryTest, RouteClassesAccountBothDirections)
{
    ip_rt_acct_record records[256] = {};
    ip_rt_acct = records;
    test_route classed;
    classed.rt.dst.class_id = 0x00030002;  // out class 2, in class 3
    ASSERT_EQ(ip_receive_continue(&init_net, nullptr, checked({}, &classed)), 0);
    EXPECT_EQ(records[2].o_packets, 1u);
    EXPECT_EQ(records[2].o_bytes, 28u);
    EXPECT_EQ(records[3].i_packets, 1u);
    EXPECT_EQ(records[3].i_bytes, 28u);
    EXPECT_EQ(records[2].i_packets + records[3].o_packets, 0u);
    ip_rt_acct = nullptr;
}

TEST_F(DeliveryTest, BadOptionsOfARoutedPacketAreRefused)
{
    test_route local;
    packet_spec s;
    s.options = {IPOPT_RR, 7, 3, 0, 0, 0, 0, IPOPT_END};
    EXPECT_EQ(ip_receive_continue(&init_net, nullptr, checked(s, &local)), 1);
    EXPECT_EQ(counter(IP_CNT_IN_HDR_ERRORS), 1u);
    EXPECT_TRUE(local.packets.empty());
}

TEST_F(DeliveryTest, SourceRouteNeedsItToBeAccepted)
{
    in_device idev{};
    d0.dev.ip_state = &idev;  // accept_source_route is off: refused
    idev.conf.values[IPV4_CONF_LOG_MARTIANS - 1] = 1;
    test_route local;
    packet_spec s;
    s.options = {IPOPT_LSRR, 7, 4, 10, 5, 5, 5, IPOPT_END};
    EXPECT_EQ(ip_receive_continue(&init_net, nullptr, checked(s, &local)), 1);
    EXPECT_TRUE(local.packets.empty());
    EXPECT_NE(log.find("IPv4: source route option 10.0.0.1 -> 10.0.0.2\n"), std::string::npos) << log;
    d0.dev.ip_state = nullptr;
}

TEST_F(DeliveryTest, SourceRoutesOnARouteToAnotherHost)
{
    // Not addressed to us: a loose route lets the packet be forwarded as it is, a strict one
    // is refused (with a parameter problem at pointer 16).
    for (u8 type : {IPOPT_LSRR, IPOPT_SSRR}) {
        test_route unicast(RTN_UNICAST);
        packet_spec s;
        s.options = {type, 7, 4, 10, 5, 5, 5, IPOPT_END};
        int ret = ip_receive_continue(&init_net, nullptr, checked(s, &unicast));
        EXPECT_EQ(ret, type == IPOPT_LSRR ? 0 : 1) << int(type);
        EXPECT_EQ(unicast.packets.size(), type == IPOPT_LSRR ? 1u : 0u) << int(type);
    }
}

TEST_F(DeliveryTest, ForwardedSourceRouteTakesItsNextHop)
{
    // A loose route through this host (10.0.0.2) on to 10.5.5.5 and then 10.6.6.6, as the
    // input side left it: consumed up to us, the next hop found.
    const u32 next = addr(10, 5, 5, 5);
    packet_spec s;
    s.saddr = addr(10, 0, 0, 1);
    s.options = {IPOPT_LSRR, 11, 4, 10, 5, 5, 5, 10, 6, 6, 6, IPOPT_END};
    skbuff* skb = packet(s);
    ipv4_options* opt = &ipv4_cb(skb)->opt;
    *opt = {};
    opt->optlen = 12;
    opt->srr = 20;
    opt->srr_is_hit = 1;
    opt->nexthop = next;
    test_route onward(RTN_UNICAST, false);  // records the header's own source in the slot
    onward.attach(skb);

    ip_forward_options(skb);
    const ipv4_hdr* iph = ip_hdr(skb);
    const u8* o = skb_network_header(skb) + 20;
    EXPECT_EQ(iph->daddr, next);
    EXPECT_EQ(o[2], 8) << "pointer past the hop taken";
    EXPECT_EQ(get_unaligned_be32(o + 3), 0x0a000001u) << "the slot records the address this host gave";
    EXPECT_EQ(get_unaligned_be32(o + 7), 0x0a060606u) << "the rest of the route is untouched";
    EXPECT_EQ(ip_fast_csum(iph, iph->ihl()), 0) << "the header checksum follows the changes";
    EXPECT_FALSE(opt->is_changed);

    // The next hop is not in the route any more: the packet keeps its destination.
    opt->nexthop = addr(10, 9, 9, 9);
    ip_forward_options(skb);
    EXPECT_EQ(ip_hdr(skb)->daddr, next);
    EXPECT_NE(log.find("IPv4: ip_forward_options(): Argh! Destination lost!\n"), std::string::npos) << log;
    kfree_skb(skb);
}

// A header alone (IHL 5, total length 20) reaches its transport with an empty payload.
unsigned empty_payload_len;
int payload_handler(skbuff* skb)
{
    empty_payload_len = skb->len;
    kfree_skb(skb);
    return 0;
}
const inet_protocol payload_proto = {.handler = payload_handler, .no_policy = 1, .netns_ok = 1};

TEST_F(DeliveryTest, HeaderOnlyDatagramIsDeliveredEmpty)
{
    constexpr unsigned char PROTO = 248;
    ASSERT_EQ(inet_add_protocol(&payload_proto, PROTO), 0);
    test_route local;
    local.rt.dst.input_fn = ip_deliver_local;
    packet_spec s;
    s.protocol = PROTO;
    s.payload = 0;
    s.padding = 26;  // a minimum-size Ethernet frame
    skbuff* skb = packet(s);
    local.attach(skb);
    empty_payload_len = 99;
    EXPECT_EQ(ip_receive_packet(skb, &d0.dev, nullptr, &d0.dev), 0);
    EXPECT_EQ(empty_payload_len, 0u);
    EXPECT_EQ(counter(IP_CNT_IN_DELIVERS), 1u);
    EXPECT_EQ(inet_del_protocol(&payload_proto, PROTO), 0);
}

TEST_F(DeliveryTest, RouterAlertGoesToSocketsOfItsProtocolAndDevice)
{
    // Raw sockets as the chain holds them; the packet and every copy end with one of them
    // (the fixture's leak check sees any that does not).
    static raw_sock other_dev_raw{}, right_raw{}, wrong_proto_raw{};
    sock& other_dev_sk = other_dev_raw.inet.sk;
    sock& right_sk = right_raw.inet.sk;
    sock& wrong_proto_sk = wrong_proto_raw.inet.sk;
    other_dev_sk.sk_num = right_sk.sk_num = 46;
    other_dev_sk.sk_bound_dev_if = 99;
    right_sk.sk_bound_dev_if = 0;
    wrong_proto_sk.sk_num = 17;
    ip_ra_chain_entry e3{nullptr, &wrong_proto_sk}, e2{&e3, &right_sk}, e1{&e2, &other_dev_sk};
    init_net.ipv4.ra_chain = &e1;
    packet_spec s;
    s.protocol = 46;
    EXPECT_TRUE(ip_router_alert_deliver(checked(s)));

    right_sk.sk_num = 47;  // nobody asked for protocol 46 on this device now
    skbuff* skb = checked(s);
    EXPECT_FALSE(ip_router_alert_deliver(skb));
    kfree_skb(skb);

    right_sk.sk_num = 46;
    e2.sk = nullptr;  // being removed: skipped
    skb = checked(s);
    EXPECT_FALSE(ip_router_alert_deliver(skb));
    kfree_skb(skb);
    init_net.ipv4.ra_chain = nullptr;
}

TEST_F(DeliveryTest, ListReceptionKeepsArrivalOrderAcrossRoutesAndDevices)
{
    bare_dev d1{"eth1"};
    d1.dev.namespace_ = &init_net;
    d1.dev.ifindex = 8;
    test_route a, b;
    std::vector<skbuff*> order;
    list_head head;
    list_init(&head);
    test_route* plan[] = {&a, &b, &a, &a, &b};
    for (unsigned i = 0; i < 5; i++) {
        skbuff* skb = packet();
        if (i == 4)
            skb->dev = &d1.dev;
        plan[i]->attach(skb);
        order.push_back(skb);
        list_push_back(skb_list_link(skb), &head);
    }
    std::vector<skbuff*> seen;
    static std::vector<skbuff*>* sink;
    static unsigned still_linked;
    sink = &seen;
    still_linked = 0;
    // Each packet reaches its route's input off every list: forwarding hands it on to the
    // transmit path, which chains buffers through the same pair.
    a.rt.dst.input_fn = b.rt.dst.input_fn = [](skbuff* skb) {
        sink->push_back(skb);
        still_linked += skb->next || skb->prev;
        kfree_skb(skb);
        return 0;
    };
    ip_receive_packet_list(&head, nullptr, nullptr);
    EXPECT_EQ(seen, order);
    EXPECT_EQ(still_linked, 0u);
    EXPECT_EQ(counter(IP_CNT_IN_RECEIVES), 5u);
}

}  // namespace

}  // namespace varnu::iptest
