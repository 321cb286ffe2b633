// The table over a wire: resolution from the first packet to a reachable entry, what each
// received request or reply answers and teaches the table under the per-device settings, the
// lock time against competing answers, proxy answers (at once or after the proxy delay), and
// what a solicitation says.
#include "arp_fixture.h"

#include <varnu/errno.h>

namespace varnu::arptest {
namespace {

// An IPv4 packet from `saddr` leaving by `dev`, its network header at the start.
skbuff* ipv4_packet(net_device* dev, u32 saddr, u32 daddr)
{
    skbuff* skb = alloc_skb(128, GFP_KERNEL);
    skb_reserve_room(skb, 64);
    u8* h = skb_put(skb, 20);
    memset(h, 0, 20);
    h[0] = 0x45;
    memcpy(h + 12, &saddr, 4);
    memcpy(h + 16, &daddr, 4);
    skb_reset_network_header(skb);
    skb->hdr.proto = cpu_to_be16(0x0800);
    skb->dev = dev;
    return skb;
}

TEST_F(ArpTest, FirstPacketResolvesThroughRequestAndReply)
{
    // a and b are two ends of a loop on one host: each takes packets from the other's (local)
    // address.
    set_conf(a, IPV4_CONF_ACCEPT_LOCAL, 1);
    set_conf(b, IPV4_CONF_ACCEPT_LOCAL, 1);
    neighbour* n = neigh_create(&arp_tbl, &IP_B, a);
    ASSERT_FALSE(IS_ERR(n));
    EXPECT_EQ(n->params, in_dev_of(a)->arp_parameters) << "the device's ARP parameters";
    EXPECT_EQ(n->addr_type, RTN_LOCAL) << "b's address is this host's";
    EXPECT_EQ(n->resolver_ops, &arp_cached_neigh_ops) << "Ethernet caches its headers";

    EXPECT_EQ(n->output_fn(n, ipv4_packet(a, IP_A, IP_B)), 0);
    EXPECT_EQ(n->state, NUD_RESOLVING);
    ASSERT_EQ(sent.size(), 1u);
    {
        std::vector<u8> req(sent[0]->len);
        ASSERT_EQ(skb_copy_bits(sent[0], 0, req.data(), int(req.size())), 0);
        sent_arp s = parse_sent(req);
        EXPECT_EQ(memcmp(s.dst, BCAST, 6), 0);
        EXPECT_EQ(s.op, ARP_OP_REQUEST);
        EXPECT_EQ(memcmp(s.sha, MAC_A, 6), 0);
        EXPECT_EQ(s.sip, IP_A);
        EXPECT_EQ(s.tip, IP_B);
    }

    wire(b);  // the request reaches b, which answers and learns a
    ASSERT_EQ(sent.size(), 1u);
    {
        std::vector<u8> rep(sent[0]->len);
        ASSERT_EQ(skb_copy_bits(sent[0], 0, rep.data(), int(rep.size())), 0);
        sent_arp s = parse_sent(rep);
        EXPECT_EQ(memcmp(s.dst, MAC_A, 6), 0) << "the reply goes to the asker alone";
        EXPECT_EQ(s.op, ARP_OP_REPLY);
        EXPECT_EQ(memcmp(s.sha, MAC_B, 6), 0);
        EXPECT_EQ(s.sip, IP_B);
        EXPECT_EQ(memcmp(s.tha, MAC_A, 6), 0);
        EXPECT_EQ(s.tip, IP_A);
    }
    entry_view learnt = entry(b, IP_A);
    EXPECT_TRUE(learnt.exists);
    EXPECT_EQ(learnt.state, NUD_UNCONFIRMED);
    EXPECT_EQ(memcmp(learnt.lladdr, MAC_A, 6), 0);

    wire(a);  // the reply reaches a
    EXPECT_EQ(n->state, NUD_CONFIRMED) << "a reply to this host confirms";
    EXPECT_EQ(memcmp(n->lladdr, MAC_B, 6), 0);
    auto out = take_sent();
    ASSERT_EQ(out.size(), 1u) << "the waiting packet leaves";
    EXPECT_EQ(memcmp(out[0].data(), MAC_B, 6), 0);
    EXPECT_EQ(out[0][12] << 8 | out[0][13], 0x0800);
    neigh_release(n);
}

struct rx_case {
    const char* what;
    void (*setup)(ArpTest& t, ArpTest::arp_fields& f);
    bool answered;
    u32 answer_tip;  // the reply's target address
    u32 learn_ip;    // the entry looked at afterwards
    bool learnt;
    u8 state;
};

struct RxTest : ArpTest {
    void run(const rx_case& c)
    {
        SCOPED_TRACE(c.what);
        arp_fields f;
        if (c.setup)
            c.setup(*this, f);
        receive(b, frame(f));
        auto out = take_sent();
        if (c.answered) {
            ASSERT_EQ(out.size(), 1u);
            sent_arp s = parse_sent(out[0]);
            EXPECT_EQ(s.op, ARP_OP_REPLY);
            EXPECT_EQ(memcmp(s.dst, f.sha, 6), 0);
            EXPECT_EQ(memcmp(s.sha, MAC_B, 6), 0);
            EXPECT_EQ(s.sip, f.tip);
            EXPECT_EQ(s.tip, c.answer_tip);
        } else {
            EXPECT_TRUE(out.empty()) << "not answered";
        }
        entry_view e = entry(b, c.learn_ip);
        EXPECT_EQ(e.exists, c.learnt);
        if (c.learnt)
            EXPECT_EQ(e.state, c.state);
        // The next case starts from an empty table and default settings.
        neigh_ifdown(&arp_tbl, b);
        reset_conf(b);
        restore_all();
    }
};

TEST_F(RxTest, RequestsAndRepliesUnderTheSettings)
{
    // The settings the cases change: b's record and the namespace's "all" block.
    static net_device* dev_b;
    static ipv4_conf_values* all;
    dev_b = b;
    all = conf_all();
    const rx_case cases[] = {
        {"a request for our address is answered and its sender learnt", nullptr, true, IP_X, IP_X, true,
         NUD_UNCONFIRMED},
        {"a probe from 0.0.0.0 is answered to 0.0.0.0 and teaches nothing",
         [](ArpTest&, arp_fields& f) { f.sip = 0; }, true, 0, 0, false, 0},
        {"a reply from 0.0.0.0 changes nothing",
         [](ArpTest&, arp_fields& f) {
             f.sip = 0;
             f.op = ARP_OP_REPLY;
             f.dst = MAC_B;
         },
         false, 0, 0, false, 0},
        {"an unsolicited reply teaches nothing without arp_accept",
         [](ArpTest&, arp_fields& f) {
             f.op = ARP_OP_REPLY;
             f.dst = MAC_B;
         },
         false, 0, IP_X, false, 0},
        {"arp_accept: a reply to this host makes a reachable entry",
         [](ArpTest&, arp_fields& f) {
             ipv4_conf_set(&in_dev_of(dev_b)->conf, IPV4_CONF_ARP_ACCEPT, 1);
             f.op = ARP_OP_REPLY;
             f.dst = MAC_B;
         },
         false, 0, IP_X, true, NUD_CONFIRMED},
        {"arp_accept in \"all\" alone: a broadcast reply makes a stale entry",
         [](ArpTest&, arp_fields& f) {
             ipv4_conf_set(all, IPV4_CONF_ARP_ACCEPT, 1);
             f.op = ARP_OP_REPLY;
         },
         false, 0, IP_X, true, NUD_UNCONFIRMED},
        {"arp_ignore 8 answers nothing", [](ArpTest&, arp_fields&) { ipv4_conf_set(&in_dev_of(dev_b)->conf, IPV4_CONF_ARP_IGNORE, 8); },
         false, 0, IP_X, false, 0},
        {"arp_ignore 5 answers as 0", [](ArpTest&, arp_fields&) { ipv4_conf_set(&in_dev_of(dev_b)->conf, IPV4_CONF_ARP_IGNORE, 5); },
         true, IP_X, IP_X, true, NUD_UNCONFIRMED},
        {"arp_ignore: the larger of \"all\" and the device",
         [](ArpTest&, arp_fields&) {
             ipv4_conf_set(all, IPV4_CONF_ARP_IGNORE, 8);
             ipv4_conf_set(&in_dev_of(dev_b)->conf, IPV4_CONF_ARP_IGNORE, 0);
         },
         false, 0, IP_X, false, 0},
        {"arp_ignore 0: another device's address is answered too",
         [](ArpTest&, arp_fields& f) { f.tip = IP_A; }, true, IP_X, IP_X, true, NUD_UNCONFIRMED},
        {"arp_ignore 1: only the receiving device's addresses",
         [](ArpTest&, arp_fields& f) {
             ipv4_conf_set(&in_dev_of(dev_b)->conf, IPV4_CONF_ARP_IGNORE, 1);
             f.tip = IP_A;
         },
         false, 0, IP_X, false, 0},
        {"hardware type 6 is Ethernet's peer", [](ArpTest&, arp_fields& f) { f.hw_type = ARP_HW_IEEE802; }, true,
         IP_X, IP_X, true, NUD_UNCONFIRMED},
        {"a request for an address we do not own or route teaches nothing without an entry",
         [](ArpTest&, arp_fields& f) { f.tip = ip4(192, 168, 9, 9); }, false, 0, IP_X, false, 0},
        {"drop_gratuitous_arp drops an announcement",
         [](ArpTest&, arp_fields& f) {
             ipv4_conf_set(&in_dev_of(dev_b)->conf, IPV4_CONF_DROP_GRATUITOUS_ARP, 1);
             ipv4_conf_set(&in_dev_of(dev_b)->conf, IPV4_CONF_ARP_ACCEPT, 1);
             f.tip = IP_X;
         },
         false, 0, IP_X, false, 0},
        {"arp_accept learns an announcement",
         [](ArpTest&, arp_fields& f) {
             ipv4_conf_set(&in_dev_of(dev_b)->conf, IPV4_CONF_ARP_ACCEPT, 1);
             f.tip = IP_X;
         },
         false, 0, IP_X, true, NUD_UNCONFIRMED},
    };
    for (const rx_case& c : cases)
        run(c);
}

TEST_F(ArpTest, CompetingAnswersWithinTheLockTimeLoseUnlessGratuitous)
{
    static const u8 MAC_Y[6] = {0x02, 0, 0, 0, 0, 0x88};
    static const u8 MAC_Z[6] = {0x02, 0, 0, 0, 0, 0x99};
    receive(b, frame(arp_fields{}));  // X asks for b: b learns X
    take_sent();
    ASSERT_EQ(memcmp(entry(b, IP_X).lladdr, MAC_X, 6), 0);

    arp_fields reply;
    reply.op = ARP_OP_REPLY;
    reply.dst = MAC_B;
    reply.sha = MAC_Y;
    receive(b, frame(reply));
    EXPECT_EQ(memcmp(entry(b, IP_X).lladdr, MAC_X, 6), 0) << "within the lock time the first answer stays";

    tick(251);  // past the lock time of 1 s
    receive(b, frame(reply));
    entry_view e = entry(b, IP_X);
    EXPECT_EQ(memcmp(e.lladdr, MAC_Y, 6), 0) << "after the lock time a new answer wins";
    EXPECT_EQ(e.state, NUD_CONFIRMED);

    arp_fields announce;  // X itself announces a new address at once
    announce.op = ARP_OP_REPLY;
    announce.sha = MAC_Z;
    announce.tha = MAC_Z;
    announce.tip = IP_X;
    receive(b, frame(announce));
    EXPECT_EQ(memcmp(entry(b, IP_X).lladdr, MAC_Z, 6), 0) << "a gratuitous reply overrides within the lock time";
    EXPECT_TRUE(take_sent().empty());
}

TEST_F(ArpTest, AnnouncementMovesAnEntryAtOnce)
{
    // b stands for another host here: its address is not local to a's host.
    delete_addresses(b);
    // a holds b's address as X's, just learnt: within the lock time.
    neighbour* n = neigh_create(&arp_tbl, &IP_B, a);
    ASSERT_FALSE(IS_ERR(n));
    ASSERT_EQ(neigh_update(n, MAC_X, NUD_UNCONFIRMED, NEIGH_UPDATE_OVERRIDE, 0), 0);
    neigh_release(n);

    // b announces its address, as the address code does when it comes up.
    arp_send(ARP_OP_REQUEST, ARP_ETHERTYPE, IP_B, b, IP_B, nullptr, b->dev_addr, nullptr);
    ASSERT_EQ(sent.size(), 1u);
    {
        std::vector<u8> f(sent[0]->len);
        ASSERT_EQ(skb_copy_bits(sent[0], 0, f.data(), int(f.size())), 0);
        sent_arp s = parse_sent(f);
        EXPECT_EQ(memcmp(s.dst, BCAST, 6), 0);
        EXPECT_EQ(s.sip, IP_B);
        EXPECT_EQ(s.tip, IP_B);
    }
    wire(a);
    entry_view e = entry(a, IP_B);
    EXPECT_EQ(memcmp(e.lladdr, MAC_B, 6), 0) << "an announcement overrides within the lock time";
    EXPECT_EQ(e.state, NUD_UNCONFIRMED);
    EXPECT_TRUE(take_sent().empty()) << "nobody answers an announcement";

    // A device without ARP announces nothing.
    b->flags |= IFACE_NOARP;
    arp_send(ARP_OP_REQUEST, ARP_ETHERTYPE, IP_B, b, IP_B, nullptr, b->dev_addr, nullptr);
    b->flags &= ~IFACE_NOARP;
    EXPECT_TRUE(sent.empty());
}

struct proxy_case {
    const char* what;
    int forwarding, proxy_arp, medium_b, medium_a;
    bool proxy_entry;
    bool answered;
};

TEST_F(ArpTest, ProxyAnswersForRoutedAddressesAfterTheDelay)
{
    const u32 far = ip4(10, 0, 1, 5);  // routed out of a
    ASSERT_EQ(add_route(ip4(10, 0, 1, 0), 24, a), 0);
    const proxy_case cases[] = {
        {"proxy_arp with forwarding", 1, 1, 0, 0, false, true},
        {"without forwarding nothing", 0, 1, 0, 0, false, false},
        {"without proxy_arp nothing", 1, 0, 0, 0, false, false},
        {"a proxy entry alone is enough", 1, 0, 0, 0, true, true},
        {"not within one medium", 1, 1, 3, 3, false, false},
        {"between two media", 1, 1, 3, 4, false, true},
        {"medium -1 never proxies", 1, 1, -1, 4, false, false},
    };
    for (const proxy_case& c : cases) {
        SCOPED_TRACE(c.what);
        set_conf(b, IPV4_CONF_FORWARDING, c.forwarding);
        set_conf(b, IPV4_CONF_PROXY_ARP, c.proxy_arp);
        set_conf(b, IPV4_CONF_MEDIUM_ID, c.medium_b);
        set_conf(a, IPV4_CONF_MEDIUM_ID, c.medium_a);
        if (c.proxy_entry)
            ASSERT_NE(pneigh_lookup(&arp_tbl, &init_net, &far, b, true), nullptr);

        arp_fields f;
        f.tip = far;
        receive(b, frame(f));  // broadcast: waits for the proxy delay
        EXPECT_TRUE(take_sent().empty()) << "not at once";
        // The delay is drawn below proxy_delay (200 ticks); a timer that far out sits in the
        // wheel's second level, whose buckets are 8 ticks wide, so it may run up to 7 later.
        tick(200 + 7);
        auto later = take_sent();
        if (c.answered) {
            ASSERT_EQ(later.size(), 1u) << "answered within the proxy delay";
            sent_arp s = parse_sent(later[0]);
            EXPECT_EQ(s.sip, far);
            EXPECT_EQ(memcmp(s.sha, MAC_B, 6), 0) << "we answer with our own address";
            EXPECT_EQ(memcmp(s.dst, MAC_X, 6), 0);
        } else {
            EXPECT_TRUE(later.empty());
        }

        f.dst = MAC_B;  // addressed to us: answered at once
        receive(b, frame(f));
        EXPECT_EQ(take_sent().size(), c.answered ? 1u : 0u);

        if (c.proxy_entry)
            EXPECT_EQ(pneigh_delete(&arp_tbl, &init_net, &far, b), 0);
        neigh_ifdown(&arp_tbl, b);
    }
}

struct solicit_case {
    const char* what;
    int announce;
    u32 packet_source;  // 0: no packet
    int probes;
    u32 sip;
    bool unicast;
};

TEST_F(ArpTest, SolicitationsChooseSourceAndDestination)
{
    const u32 other_subnet = ip4(10, 9, 9, 9), same_subnet_b = ip4(10, 0, 0, 3);
    ASSERT_EQ(add_address(a, other_subnet), 0);
    ASSERT_EQ(add_address(a, same_subnet_b), 0);
    take_sent();  // what the new addresses announced
    const solicit_case cases[] = {
        {"announce 0: the packet's local source", 0, other_subnet, 3, other_subnet, false},
        {"announce 0: a forwarded packet's source is not ours", 0, ip4(192, 168, 5, 5), 3, IP_A, false},
        {"announce 1: a source off the target's subnet is not used", 1, other_subnet, 3, IP_A, false},
        {"announce 1: a source on the target's subnet is", 1, same_subnet_b, 3, same_subnet_b, false},
        {"announce 2: never the packet's source", 2, same_subnet_b, 3, IP_A, false},
        {"no packet: the device's address", 0, 0, 3, IP_A, false},
        {"a known address is reconfirmed by unicast", 0, 0, 0, IP_A, true},
    };
    neighbour* n = neigh_create(&arp_tbl, &IP_B, a);
    ASSERT_FALSE(IS_ERR(n));
    ASSERT_EQ(neigh_update(n, MAC_B, NUD_UNCONFIRMED, NEIGH_UPDATE_OVERRIDE, 0), 0);
    for (const solicit_case& c : cases) {
        SCOPED_TRACE(c.what);
        set_conf(a, IPV4_CONF_ARP_ANNOUNCE, c.announce);
        atomic_set(&n->probes, c.probes);
        skbuff* pkt = c.packet_source ? ipv4_packet(a, c.packet_source, IP_B) : nullptr;
        arp_solicit_neigh(n, pkt);
        if (pkt)
            kfree_skb(pkt);
        auto out = take_sent();
        ASSERT_EQ(out.size(), 1u);
        sent_arp s = parse_sent(out[0]);
        EXPECT_EQ(s.op, ARP_OP_REQUEST);
        EXPECT_EQ(s.sip, c.sip);
        EXPECT_EQ(s.tip, IP_B);
        EXPECT_EQ(memcmp(s.dst, c.unicast ? MAC_B : BCAST, 6), 0);
    }
    // Past the unicast and application probes, a device without ARP sends nothing.
    a->flags |= IFACE_NOARP;
    atomic_set(&n->probes, 3);
    arp_solicit_neigh(n, nullptr);
    EXPECT_TRUE(take_sent().empty());
    a->flags &= ~IFACE_NOARP;
    neigh_release(n);
}

TEST_F(ArpTest, NewEntriesResolveByAddressTypeAndDevice)
{
    struct {
        const char* what;
        u32 key;
        u8 state;
        u8 lladdr[6];
    } const cases[] = {
        {"unicast resolves", IP_X, 0, {}},
        {"multicast maps to its group address", ip4(224, 0, 0, 9), NUD_NO_RESOLVE, {0x01, 0x00, 0x5e, 0, 0, 9}},
        {"broadcast is the device's broadcast address", ip4(255, 255, 255, 255), NUD_NO_RESOLVE,
         {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        neighbour* n = neigh_create(&arp_tbl, &c.key, a);
        ASSERT_FALSE(IS_ERR(n));
        EXPECT_EQ(n->state, c.state);
        if (c.state)
            EXPECT_EQ(memcmp(n->lladdr, c.lladdr, 6), 0);
        neigh_release(n);
    }
    // Without header operations the entry sends directly; without IPv4 state there is none.
    a->header_ops = nullptr;
    const u32 other = ip4(10, 0, 0, 99);
    neighbour* direct = neigh_create(&arp_tbl, &other, a);
    ASSERT_FALSE(IS_ERR(direct));
    EXPECT_EQ(direct->state, NUD_NO_RESOLVE);
    EXPECT_EQ(direct->resolver_ops, &arp_direct_neigh_ops);
    EXPECT_EQ(direct->output_fn, neigh_direct_output);
    neigh_release(direct);
    a->header_ops = &eth_header_ops;

    in_device* saved = a->ip_state;
    a->ip_state = nullptr;
    const u32 third = ip4(10, 0, 0, 98);
    neighbour* none = neigh_create(&arp_tbl, &third, a);
    EXPECT_TRUE(IS_ERR(none));
    EXPECT_EQ(PTR_ERR(none), -EINVAL);
    a->ip_state = saved;
}

// A point-to-point device's entries are keyed by 0 whatever the next hop: creating one for
// each of two next hops gives one entry, and the lookup by 0 finds it.
TEST_F(ArpTest, PointToPointEntriesShareTheKeyZero)
{
    a->flags |= IFACE_POINTOPOINT;
    const int before = atomic_read(&arp_tbl.entries);
    const u32 first = ip4(10, 0, 0, 7), second = ip4(10, 0, 0, 8), zero = 0;
    neighbour* n1 = neigh_create(&arp_tbl, &first, a);
    ASSERT_FALSE(IS_ERR(n1));
    neighbour* n2 = neigh_create(&arp_tbl, &second, a);
    ASSERT_FALSE(IS_ERR(n2));
    EXPECT_EQ(n1, n2);
    u32 key;
    memcpy(&key, n1->key, 4);
    EXPECT_EQ(key, 0u);
    EXPECT_EQ(atomic_read(&arp_tbl.entries), before + 1);
    neighbour* found = neigh_lookup(&arp_tbl, &zero, a);
    EXPECT_EQ(found, n1);
    if (found)
        neigh_release(found);
    neigh_release(n2);
    neigh_release(n1);
    neigh_ifdown(&arp_tbl, a);
    a->flags &= ~IFACE_POINTOPOINT;
}

}  // namespace
}  // namespace varnu::arptest
