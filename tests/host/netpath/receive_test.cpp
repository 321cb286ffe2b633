// The packet-type registry and the receive core: which handlers see a frame and in what
// order, what is counted when nobody takes it, VLAN tags without a VLAN device, receive
// handlers and their results, and the backlog's limit and drops.
#include "netpath_fixture.h"

#include <string>
#include <vector>

#include <varnu/if_ether.h>

namespace varnu::nettest {

namespace {

struct seen_t {
    std::string who;
    net_device* dev;
    net_device* orig;
    unsigned pkttype;
    u16 proto;
    int iif;
    bool headers_at_data;  // the network and transport headers where the data starts
};
std::vector<seen_t>* seen;

template <const char* Name>
int record(skbuff* skb, net_device* dev, packet_handler*, net_device* orig)
{
    seen->push_back({Name, dev, orig, skb->hdr.pkttype, be16_to_cpu(skb->hdr.proto), skb->hdr.iif,
                     skb_network_header(skb) == skb->data && skb_transport_header(skb) == skb->data});
    consume_skb(skb);
    return NET_RX_SUCCESS;
}
constexpr char TAP[] = "tap", DEVTAP[] = "devtap", IP1[] = "ip1", IP2[] = "ip2", DEVIP[] = "devip",
               ARP[] = "arp";

struct ReceiveTest : NetpathTest {
    std::vector<seen_t> got;
    bare_dev d0{"eth0"}, d1{"eth1"};

    void SetUp() override
    {
        NetpathTest::SetUp();
        seen = &got;
    }

    packet_handler handler(u16 type, net_device* dev, int (*fn)(skbuff*, net_device*, packet_handler*, net_device*))
    {
        packet_handler pt{};
        pt.type = cpu_to_be16(type);
        pt.dev = dev;
        pt.func = fn;
        return pt;
    }

    // A received frame as the Ethernet parser leaves it: data at the network header.
    skbuff* frame(net_device* dev, u16 proto, u32 len = 46)
    {
        skbuff* skb = alloc_skb(128 + len, GFP_KERNEL);
        skb_reserve_room(skb, 64);
        u8* d = skb_put(skb, ETH_HEADER_LEN + len);
        memset(d, 0, ETH_HEADER_LEN + len);
        put_unaligned_be16(proto, d + 12);
        skb_reset_mac_header(skb);
        skb_pull(skb, ETH_HEADER_LEN);
        skb->hdr.proto = cpu_to_be16(proto);
        skb->dev = dev;
        return skb;
    }

    std::vector<std::string> order() const
    {
        std::vector<std::string> out;
        for (const seen_t& s : got)
            out.push_back(s.who);
        return out;
    }
};

TEST_F(ReceiveTest, TapsThenProtocolHandlersNewestFirstAndDeviceBoundOnlyOnTheirDevice)
{
    packet_handler tap = handler(ETH_TYPE_ALL, nullptr, record<TAP>);
    packet_handler devtap = handler(ETH_TYPE_ALL, &d1.dev, record<DEVTAP>);
    packet_handler ip1 = handler(ETH_TYPE_IPV4, nullptr, record<IP1>);
    packet_handler ip2 = handler(ETH_TYPE_IPV4, nullptr, record<IP2>);
    packet_handler devip = handler(ETH_TYPE_IPV4, &d1.dev, record<DEVIP>);
    packet_handler arp = handler(ETH_TYPE_ARP, nullptr, record<ARP>);
    for (packet_handler* pt : {&tap, &devtap, &ip1, &ip2, &devip, &arp})
        dev_add_pack(pt);

    struct {
        net_device* dev;
        u16 proto;
        std::vector<std::string> want;
    } cases[] = {
        {&d0.dev, ETH_TYPE_IPV4, {"tap", "ip2", "ip1"}},
        {&d1.dev, ETH_TYPE_IPV4, {"tap", "devtap", "ip2", "ip1", "devip"}},
        {&d0.dev, ETH_TYPE_ARP, {"tap", "arp"}},
        {&d1.dev, ETH_TYPE_IPV6, {"tap", "devtap"}},
    };
    for (auto& c : cases) {
        got.clear();
        EXPECT_EQ(netif_receive_skb(frame(c.dev, c.proto)), NET_RX_SUCCESS);
        EXPECT_EQ(order(), c.want) << c.dev->name << " " << std::hex << c.proto;
        for (const seen_t& s : got)
            EXPECT_EQ(s.orig, c.dev);
    }
    for (packet_handler* pt : {&tap, &devtap, &ip1, &ip2, &devip, &arp})
        dev_remove_pack(pt);
    EXPECT_EQ(atomic_read(&d0.dev.rx_dropped), 0);
}

// Without any tap the protocol handlers, the device's own among them, get the frame just as
// they do behind taps; a device with a tap of its own still has its frames shown to it first.
TEST_F(ReceiveTest, WithoutTapsTheProtocolHandlersAloneGetTheFrame)
{
    packet_handler devtap = handler(ETH_TYPE_ALL, &d1.dev, record<DEVTAP>);
    packet_handler ip1 = handler(ETH_TYPE_IPV4, nullptr, record<IP1>);
    packet_handler ip2 = handler(ETH_TYPE_IPV4, nullptr, record<IP2>);
    packet_handler devip0 = handler(ETH_TYPE_IPV4, &d0.dev, record<DEVIP>);
    packet_handler devip1 = handler(ETH_TYPE_IPV4, &d1.dev, record<DEVIP>);
    for (packet_handler* pt : {&devtap, &ip1, &ip2, &devip0, &devip1})
        dev_add_pack(pt);
    struct {
        net_device* dev;
        u16 proto;
        std::vector<std::string> want;
        int ret;
    } cases[] = {
        {&d0.dev, ETH_TYPE_IPV4, {"ip2", "ip1", "devip"}, NET_RX_SUCCESS},
        {&d1.dev, ETH_TYPE_IPV4, {"devtap", "ip2", "ip1", "devip"}, NET_RX_SUCCESS},
        {&d0.dev, ETH_TYPE_ARP, {}, NET_RX_DROP},
    };
    for (auto& c : cases) {
        got.clear();
        EXPECT_EQ(netif_receive_skb(frame(c.dev, c.proto)), c.ret) << c.dev->name << " " << std::hex << c.proto;
        EXPECT_EQ(order(), c.want) << c.dev->name << " " << std::hex << c.proto;
        for (const seen_t& s : got)
            EXPECT_EQ(s.orig, c.dev);
    }
    EXPECT_EQ(atomic_read(&d0.dev.rx_dropped), 1) << "the frame no handler took";
    EXPECT_EQ(atomic_read(&d1.dev.rx_dropped), 0);
    for (packet_handler* pt : {&devtap, &ip1, &ip2, &devip0, &devip1})
        dev_remove_pack(pt);
}

// A frame that exactly one handler takes (on the protocol list or on its device's own list)
// reaches it with the handler's answer, its headers and input interface set as behind a
// chain; a second handler of the type, or a handler of another device, changes who gets it.
TEST_F(ReceiveTest, ALoneHandlerGetsTheFrameAsTheLastOfAChainDoes)
{
    packet_handler arp = handler(ETH_TYPE_ARP, nullptr, record<ARP>);
    packet_handler devip6 = handler(ETH_TYPE_IPV6, &d1.dev, record<DEVIP>);
    for (packet_handler* pt : {&arp, &devip6})
        dev_add_pack(pt);
    struct {
        net_device* dev;
        u16 proto;
        std::vector<std::string> want;
        int ret;
    } cases[] = {
        {&d0.dev, ETH_TYPE_ARP, {"arp"}, NET_RX_SUCCESS},
        {&d1.dev, ETH_TYPE_ARP, {"arp"}, NET_RX_SUCCESS},
        {&d1.dev, ETH_TYPE_IPV6, {"devip"}, NET_RX_SUCCESS},
        {&d0.dev, ETH_TYPE_IPV6, {}, NET_RX_DROP},
    };
    for (auto& c : cases) {
        got.clear();
        skbuff* skb = frame(c.dev, c.proto);
        skb->hdr.iif = 0;
        skb->hdr.trans_off = OFFSET_UNSET;
        EXPECT_EQ(netif_receive_skb(skb), c.ret) << c.dev->name << " " << std::hex << c.proto;
        EXPECT_EQ(order(), c.want) << c.dev->name << " " << std::hex << c.proto;
        for (const seen_t& s : got) {
            EXPECT_EQ(s.orig, c.dev);
            EXPECT_EQ(s.dev, c.dev);
            EXPECT_EQ(s.iif, c.dev->ifindex);
            EXPECT_TRUE(s.headers_at_data);
        }
    }
    EXPECT_EQ(atomic_read(&d0.dev.rx_dropped), 1) << "the IPv6 frame on the other device";
    // A second ARP handler: both see the frame, the newest first.
    packet_handler arp2 = handler(ETH_TYPE_ARP, nullptr, record<IP1>);
    dev_add_pack(&arp2);
    got.clear();
    EXPECT_EQ(netif_receive_skb(frame(&d0.dev, ETH_TYPE_ARP)), NET_RX_SUCCESS);
    EXPECT_EQ(order(), (std::vector<std::string>{"ip1", "arp"}));
    for (packet_handler* pt : {&arp, &arp2, &devip6})
        dev_remove_pack(pt);
}

TEST_F(ReceiveTest, NoHandlerCountsADropAndExactOnlyCountsNoHandler)
{
    EXPECT_EQ(netif_receive_skb(frame(&d0.dev, ETH_TYPE_IPV6)), NET_RX_DROP);
    EXPECT_EQ(atomic_read(&d0.dev.rx_dropped), 1);
    EXPECT_EQ(atomic_read(&d0.dev.rx_nohandler), 0);

    // A receive handler asking for exact delivery: only device-bound handlers may take it.
    packet_handler ip = handler(ETH_TYPE_IPV4, nullptr, record<IP1>);
    dev_add_pack(&ip);
    rtnl_lock();
    ASSERT_EQ(netdev_rx_handler_register(&d0.dev, [](skbuff**) { return int(RX_HANDLER_EXACT); }, nullptr), 0);
    EXPECT_EQ(netdev_rx_handler_register(&d0.dev, [](skbuff**) { return int(RX_HANDLER_PASS); }, nullptr), -EBUSY);
    rtnl_unlock();
    EXPECT_EQ(netif_receive_skb(frame(&d0.dev, ETH_TYPE_IPV4)), NET_RX_DROP);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(atomic_read(&d0.dev.rx_nohandler), 1);
    EXPECT_EQ(atomic_read(&d0.dev.rx_dropped), 1);
    rtnl_lock();
    netdev_rx_handler_unregister(&d0.dev);
    d1.dev.private_flags |= DEV_PRIV_NO_RX_HANDLER;
    EXPECT_EQ(netdev_rx_handler_register(&d1.dev, [](skbuff**) { return int(RX_HANDLER_PASS); }, nullptr), -EINVAL);
    rtnl_unlock();
    dev_remove_pack(&ip);
}

// A handler that moves the frame to another device makes the core start over: the frame is
// counted once per pass, and the handlers of both devices see it.
TEST_F(ReceiveTest, AnotherPassCountsTwiceAndDeliversOnTheNewDevice)
{
    static net_device* target;
    target = &d1.dev;
    packet_handler devip = handler(ETH_TYPE_IPV4, &d1.dev, record<DEVIP>);
    dev_add_pack(&devip);
    rtnl_lock();
    ASSERT_EQ(netdev_rx_handler_register(&d0.dev,
                                         [](skbuff** pskb) {
                                             (*pskb)->dev = target;
                                             return int(RX_HANDLER_ANOTHER);
                                         },
                                         nullptr),
              0);
    rtnl_unlock();
    u32 before = softnet.processed;
    EXPECT_EQ(netif_receive_skb(frame(&d0.dev, ETH_TYPE_IPV4)), NET_RX_SUCCESS);
    EXPECT_EQ(softnet.processed - before, 2u);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].dev, &d1.dev);
    EXPECT_EQ(got[0].orig, &d0.dev);
    rtnl_lock();
    netdev_rx_handler_unregister(&d0.dev);
    rtnl_unlock();
    dev_remove_pack(&devip);
}

// Without a VLAN device, a priority tag (id 0) is simply dropped from the frame's metadata and
// the inner protocol's handlers get it; a tag with an id marks the frame for another host.
TEST_F(ReceiveTest, VlanTagsWithoutAVlanDevice)
{
    packet_handler ip = handler(ETH_TYPE_IPV4, nullptr, record<IP1>);
    dev_add_pack(&ip);
    struct {
        u16 tci;
        unsigned pkttype;
    } cases[] = {{0x0000, PKT_HOST}, {0xe000, PKT_HOST}, {0x0005, PKT_OTHERHOST}};
    for (auto& c : cases) {
        got.clear();
        skbuff* skb = frame(&d0.dev, ETH_TYPE_IPV4);
        skb->hdr.vlan_tagged = 1;
        skb->hdr.vlan_tpid = cpu_to_be16(ETH_TYPE_8021Q);
        skb->hdr.vlan_tag = c.tci;
        EXPECT_EQ(netif_receive_skb(skb), NET_RX_SUCCESS);
        ASSERT_EQ(got.size(), 1u) << c.tci;
        EXPECT_EQ(got[0].pkttype, c.pkttype) << c.tci;
        EXPECT_EQ(got[0].proto, ETH_TYPE_IPV4);
    }
    dev_remove_pack(&ip);
}

TEST_F(ReceiveTest, RegistryRemovalOfAnUnknownRecordWarnsAndChangesNothing)
{
    packet_handler ip = handler(ETH_TYPE_IPV4, nullptr, record<IP1>);
    packet_handler stray = handler(ETH_TYPE_IPV4, nullptr, record<IP2>);
    dev_add_pack(&ip);
    dev_remove_pack(&stray);
    EXPECT_NE(log.find("dev_remove_pack: "), std::string::npos);
    EXPECT_NE(log.find(" not found"), std::string::npos);
    EXPECT_EQ(netif_receive_skb(frame(&d0.dev, ETH_TYPE_IPV4)), NET_RX_SUCCESS);
    EXPECT_EQ(order(), std::vector<std::string>{"ip1"});
    dev_remove_pack(&ip);

    protocol_offload unknown{};
    log.clear();
    dev_remove_offload(&unknown);
    EXPECT_NE(log.find("dev_remove_offload: "), std::string::npos);
}

// Offloads are kept in priority order, equal priorities in registration order; the GRO
// look-ups skip records without the callback they want.
TEST_F(ReceiveTest, OffloadOrderAndLookups)
{
    auto gro = [](list_head*, skbuff*) -> skbuff* { return nullptr; };
    auto done = [](skbuff*, int) { return 0; };
    protocol_offload a{}, b{}, c{}, d{};
    a.type = b.type = c.type = d.type = cpu_to_be16(0x1234);
    a.priority = 10;
    b.priority = 5;  // no gro_receive: skipped by the receive look-up
    b.gro_complete = done;
    c.priority = 10;
    c.gro_receive = gro;
    d.priority = 10;
    d.gro_receive = gro;
    for (protocol_offload* p : {&a, &b, &c, &d})
        dev_add_offload(p);
    EXPECT_EQ(gro_find_receive_by_type(cpu_to_be16(0x1234)), &c);
    EXPECT_EQ(gro_find_complete_by_type(cpu_to_be16(0x1234)), &b);
    EXPECT_EQ(gro_find_receive_by_type(cpu_to_be16(0x4321)), nullptr);
    // 0x3234 shares 0x1234's low bits in either byte order: the walk still answers it.
    EXPECT_EQ(gro_find_receive_by_type(cpu_to_be16(0x3234)), nullptr);
    dev_remove_offload(&c);
    EXPECT_EQ(gro_find_receive_by_type(cpu_to_be16(0x1234)), &d);
    for (protocol_offload* p : {&a, &b, &d})
        dev_remove_offload(p);
    EXPECT_EQ(gro_find_receive_by_type(cpu_to_be16(0x1234)), nullptr);
    // Registered again after every one of its kind was removed: found again.
    dev_add_offload(&d);
    EXPECT_EQ(gro_find_receive_by_type(cpu_to_be16(0x1234)), &d);
    dev_remove_offload(&d);
}

// The backlog takes frames from any context; it holds at most netdev_max_backlog + 1, drops
// beyond that and for devices that are down, and its poll drains in order within the quota.
TEST_F(ReceiveTest, BacklogLimitDropsAndDrainOrder)
{
    packet_handler ip = handler(ETH_TYPE_IPV4, nullptr, record<IP1>);
    dev_add_pack(&ip);
    int saved = netdev_max_backlog;
    netdev_max_backlog = 3;
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(netif_rx(frame(&d0.dev, ETH_TYPE_IPV4)), NET_RX_SUCCESS) << i;
    EXPECT_EQ(netif_rx(frame(&d0.dev, ETH_TYPE_IPV4)), NET_RX_DROP);
    EXPECT_EQ(softnet.dropped, 1u);
    EXPECT_EQ(atomic_read(&d0.dev.rx_dropped), 1);

    clear_bit(DEV_STATE_START, &d1.dev.state);
    EXPECT_EQ(netif_rx(frame(&d1.dev, ETH_TYPE_IPV4)), NET_RX_DROP);
    EXPECT_EQ(softnet.dropped, 2u);
    EXPECT_EQ(atomic_read(&d1.dev.rx_dropped), 1);

    EXPECT_TRUE(local_softirq_pending() & (1u << NET_RX_SOFTIRQ));
    run_softirqs();
    EXPECT_EQ(got.size(), 4u);
    EXPECT_EQ(softnet.backlog.state, 0ul);
    netdev_max_backlog = saved;
    dev_remove_pack(&ip);
}

// The list receive groups consecutive frames by handler and arrival device and hands each
// group to the handler's list function in one call.
TEST_F(ReceiveTest, ListReceiveGroupsByHandler)
{
    static std::vector<size_t> groups;
    groups.clear();
    packet_handler ip = handler(ETH_TYPE_IPV4, nullptr, record<IP1>);
    ip.list_func = [](list_head* skbs, packet_handler*, net_device*) {
        size_t n = 0;
        while (!list_empty(skbs)) {
            list_head* l = skbs->next;
            list_unlink(l);
            consume_skb(skb_of_list_link(l));
            n++;
        }
        groups.push_back(n);
    };
    packet_handler arp = handler(ETH_TYPE_ARP, nullptr, record<ARP>);
    dev_add_pack(&ip);
    dev_add_pack(&arp);
    list_head batch;
    list_init(&batch);
    for (auto [dev, proto] : std::vector<std::pair<net_device*, u16>>{{&d0.dev, ETH_TYPE_IPV4},
                                                                       {&d0.dev, ETH_TYPE_IPV4},
                                                                       {&d1.dev, ETH_TYPE_IPV4},
                                                                       {&d1.dev, ETH_TYPE_ARP},
                                                                       {&d1.dev, ETH_TYPE_IPV4}})
        list_push_back(skb_list_link(frame(dev, proto)), &batch);
    netif_receive_skb_list(&batch);
    EXPECT_EQ(groups, (std::vector<size_t>{2, 1, 1}));
    EXPECT_EQ(order(), std::vector<std::string>{"arp"});
    // A batch of one reaches its handler once, through either receive, and leaves the list
    // empty.
    list_push_back(skb_list_link(frame(&d0.dev, ETH_TYPE_IPV4)), &batch);
    netif_receive_skb_list(&batch);
    EXPECT_TRUE(list_empty(&batch));
    EXPECT_EQ(groups.size() - 3 + got.size() - 1, 1u);
    groups.resize(3);
    list_init(&batch);
    netif_receive_skb_list(&batch);  // empty: nothing happens
    EXPECT_EQ(groups.size(), 3u);
    dev_remove_pack(&ip);
    dev_remove_pack(&arp);
}

}  // namespace

}  // namespace varnu::nettest
