// What a TCPv6 listener keeps of a SYN for the child it makes: the SYN itself, when it carries
// options the listener asked to receive (hop-by-hop, routing or destination options, a flow
// word) or when the listener wants the interface, hop limit or flow label of what it receives;
// never a SYN that reopened a TIME-WAIT connection.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "../rtnetlink/rtnl_fixture.h"

#include <net/ipv6.h>
#include <net/ipv6_sock.h>
#include <net/net_namespace.h>
#include <net/request_sock.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <net/tcp6.h>
#include <uapi/varnu/in6.h>
#include <varnu/byteorder.h>
#include <varnu/skbuff.h>

namespace varnu::ipv6tcptest {
namespace {

// What the SYN carries besides its fixed headers.
enum syn_extra : unsigned {
    // Each value below is a separate bit, so one SYN can carry several extras at once; zero stands
    // for none.
    PLAIN = 0,
    HOP_BY_HOP = 1,
    ROUTING = 2,
    DEST_OPTS = 4,
    FLOW_LABEL = 8,
    TRAFFIC_CLASS = 16,
};

// Holds one listener for all the cases of a test. A test sets what the listener wants, builds a
// packet with syn(), passes both to tcp6_request_fill and looks at the request. It then frees the
// request's extras before its own reference to the packet.
struct RequestOptions6Test : rtnltest::RtnlTest {
    sock* listener = nullptr;

    void SetUp() override
    {
        RtnlTest::SetUp();
        listener = sk_alloc(&init_net, AF_INET6, GFP_KERNEL, &tcpv6_prot, 1);
        ASSERT_NE(listener, nullptr);
        ipv6_sock_info_init(listener);
        listener->sk_state = TCP_ST_LISTEN;
    }
    void TearDown() override
    {
        sk_free(listener);
        RtnlTest::TearDown();
    }

    // A SYN as the IPv6 input hands it to TCP: data at the TCP header, the IPv6 receive block
    // moved into TCP's control block.
    static skbuff* syn(unsigned extra, u8 peer_first = 0x20, u32 tw_isn = 0)
    {
        // The 16 bytes of headroom, 40 of IPv6 header and 20 of TCP header take 76 of the 128
        // bytes.
        skbuff* skb = alloc_skb(128, GFP_KERNEL);
        skb_reserve_room(skb, 16);
        skb_reset_network_header(skb);
        auto* h = reinterpret_cast<ipv6_hdr*>(skb_put(skb, sizeof(ipv6_hdr)));
        memset(h, 0, sizeof(*h));
        // One 32-bit word holds the version in the top 4 bits, the traffic class in the next 8 and
        // the flow label in the low 20. With both extras set it becomes 0x62012345.
        u32 word = 6u << 28;
        if (extra & FLOW_LABEL)
            word |= 0x12345;
        if (extra & TRAFFIC_CLASS)
            word |= 0x20u << 20;
        h->ver_tc_flow = cpu_to_be32(word);
        h->hop_limit = 64;
        h->saddr.s6_addr[0] = peer_first;
        // A first byte of 0xfe is completed to the link-local prefix; any other is followed by
        // 0x01, which with the default 0x20 gives a global address.
        h->saddr.s6_addr[1] = peer_first == 0xfe ? 0x80 : 0x01;
        h->saddr.s6_addr[15] = 2;
        h->daddr.s6_addr[0] = 0x20;
        h->daddr.s6_addr[1] = 0x01;
        h->daddr.s6_addr[15] = 1;
        auto* th = reinterpret_cast<tcp_header*>(skb_put(skb, sizeof(tcp_header)));
        memset(th, 0, sizeof(*th));
        th->source = cpu_to_be16(40000);
        th->dest = cpu_to_be16(80);
        th->seq = cpu_to_be32(1000);
        th->flags = TCPHDR_SYN;
        th->doff_byte = 5 << 4;
        // Data moves on to the TCP header, but the network header stays where it was, so the tests
        // can still read the addresses through ipv6_hdr_of(skb).
        skb_pull(skb, sizeof(ipv6_hdr));
        skb_reset_transport_header(skb);
        // The arrival interface, which the link-local test expects to find in the request.
        skb->hdr.iif = 3;
        inet6_rcv_cb* cb = inet6_cb(skb);
        // Cleared first, because a leftover non-zero offset would read as an extension header
        // being present.
        memset(cb, 0, sizeof(*cb));
        cb->in_ifindex = 3;
        // The extras exist only as a flag or an offset in the receive block. No such header is in
        // the packet's bytes, so these fields are all that tells the listener's code what was
        // carried.
        if (extra & HOP_BY_HOP)
            cb->rcv_flags |= IP6RCV_HOP_BY_HOP;
        if (extra & ROUTING)
            cb->rthdr_off = 40;
        if (extra & DEST_OPTS)
            cb->dstopts1_off = 48;
        // Has to follow the writes to the IPv6 block, which it moves into TCP's layout. The
        // TIME-WAIT hint is a field of that layout and so is written afterwards.
        tcp6_cb_from_ipv6(skb, h, th);
        TCP_SKB_CB(skb)->tw_isn_hint = tw_isn;
        return skb;
    }
};

// Options from extension headers and the flow word count only when both asked for and carried;
// packet info, the hop limit and flow label reflection keep the SYN whatever it carries. A
// non-zero tw_isn overrides both: the last case asks for two things that would each suffice, yet
// nothing is kept.
TEST_F(RequestOptions6Test, TheSynIsKeptWhenTheListenerWantsWhatItCarries)
{
    struct {
        const char* what;
        u16 flags;
        bool reflect;
        unsigned extra;
        u32 tw_isn;
        bool kept;
    } cases[] = {
        {"nothing asked for", 0, false, HOP_BY_HOP | ROUTING | DEST_OPTS | FLOW_LABEL, 0, false},
        {"hop-by-hop options asked for and carried", RXOPT_HOPOPTS, false, HOP_BY_HOP, 0, true},
        {"hop-by-hop options (old option) carried", RXOPT_OLD_HOPOPTS, false, HOP_BY_HOP, 0, true},
        {"hop-by-hop options asked for, not carried", RXOPT_HOPOPTS, false, ROUTING | DEST_OPTS, 0, false},
        {"a routing header (old option) carried", RXOPT_OLD_RTHDR, false, ROUTING, 0, true},
        {"destination options carried", RXOPT_DSTOPTS, false, DEST_OPTS, 0, true},
        {"destination options asked for, a routing header carried", RXOPT_DSTOPTS, false, ROUTING, 0, false},
        {"a flow word asked for and carried", RXOPT_FLOWINFO, false, FLOW_LABEL, 0, true},
        {"a flow word asked for, none carried", RXOPT_FLOWINFO, false, PLAIN, 0, false},
        {"the traffic class alone is no option to keep a SYN for", RXOPT_TCLASS, false, TRAFFIC_CLASS, 0, false},
        {"packet info asked for", RXOPT_PKTINFO, false, PLAIN, 0, true},
        {"the hop limit (old option) asked for", RXOPT_OLD_HOPLIMIT, false, PLAIN, 0, true},
        {"flow labels reflected", 0, true, PLAIN, 0, true},
        {"a SYN that reopened a TIME-WAIT connection", RXOPT_PKTINFO | RXOPT_HOPOPTS, false, HOP_BY_HOP, 77,
         false},
    };
    ipv6_sock_info* np = ipv6_sock_of(listener);
    for (auto& c : cases) {
        np->recv_option_flags = c.flags;
        np->reflect_flowlabel = c.reflect;
        skbuff* skb = syn(c.extra, 0x20, c.tw_isn);
        // The request type of these operations is larger than a request_sock, so its size is taken
        // from obj_size. make_unique zeroes the bytes, and the buffer must outlive the call that
        // frees the extras.
        auto space = std::make_unique<u8[]>(tcp6_request_ops.obj_size);
        auto* req = reinterpret_cast<request_sock*>(space.get());
        tcp6_request_fill(req, listener, skb);
        EXPECT_EQ(req->syn_pktopts != nullptr, c.kept) << c.what;
        if (req->syn_pktopts) {
            EXPECT_EQ(req->syn_pktopts, skb) << c.what << ": the SYN itself";
            EXPECT_EQ(atomic_read(&skb->refs), 2) << c.what << ": with a reference of its own";
        }
        // The request sees the connection from the listener's side: the SYN's source is the remote
        // address and its destination the local one.
        EXPECT_EQ(memcmp(req->common.sk_v6_daddr, &ipv6_hdr_of(skb)->saddr, 16), 0) << c.what;
        EXPECT_EQ(memcmp(req->common.sk_v6_rcv_saddr, &ipv6_hdr_of(skb)->daddr, 16), 0) << c.what;
        EXPECT_EQ(req->common.sk_bound_dev_if, 0) << c.what << ": a global peer needs no interface";
        // Gives up the reference a kept SYN had and clears the pointer. The test's own reference
        // is still held, so the count can be read afterwards and must be 1 whether or not the SYN
        // was kept.
        tcp6_request_free_extras(req);
        EXPECT_EQ(req->syn_pktopts, nullptr) << c.what;
        EXPECT_EQ(atomic_read(&skb->refs), 1) << c.what;
        kfree_skb(skb);
    }
}

TEST_F(RequestOptions6Test, ALinkLocalPeerTakesTheArrivalInterfaceUnlessTheListenerIsBound)
{
    for (int bound : {0, 7}) {
        listener->sk_bound_dev_if = bound;
        skbuff* skb = syn(PLAIN, 0xfe);
        auto space = std::make_unique<u8[]>(tcp6_request_ops.obj_size);
        auto* req = reinterpret_cast<request_sock*>(space.get());
        tcp6_request_fill(req, listener, skb);
        // The SYN arrives on interface 3 in both rounds. An unbound listener gives 3, since a
        // link-local address means nothing without its link, while a listener bound to 7 passes on
        // 7.
        EXPECT_EQ(req->common.sk_bound_dev_if, bound ? bound : 3) << bound;
        tcp6_request_free_extras(req);
        kfree_skb(skb);
    }
}

}  // namespace
}  // namespace varnu::ipv6tcptest
