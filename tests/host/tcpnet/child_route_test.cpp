// A connect's route and the key it keeps for later lookups are those of one lookup made with
// the source address and port it chose, although it looked up before choosing them.
//
// The route an accepted child starts with: the one an output lookup gives when the handshake's
// last ACK arrives, whose MTU sets the child's advertised MSS. The server keeps the route its
// SYN-ACK took for the child, and the listener the route of its last answer for the next SYN,
// so a change of the server's routes must reach both.
#include "tcpnet_fixture.h"

#include <net/ip_fib.h>
#include <net/route.h>
#include <net/xfrm_policy.h>

namespace tcpnettest {
namespace {

// A host route to `addr` out of `dev` in `net`'s main table, with that path MTU; the
// insertion's error.
int add_host_route(net_namespace* net, u32 addr, net_device* dev, u32 mtu)
{
    struct {
        u16 len = 8;
        u16 type = 2;  // the MTU metric
        u32 value;
    } metric;
    metric.value = mtu;
    fib_route_config cfg{};
    cfg.metrics = &metric;
    cfg.metrics_len = sizeof(metric);
    cfg.dst = addr;
    cfg.dst_len = 32;
    cfg.type = RTN_UNICAST;
    cfg.scope = RT_SCOPE_LINK;
    cfg.protocol = RTPROT_BOOT;
    cfg.table = RT_TABLE_MAIN;
    cfg.oif = dev->ifindex;
    cfg.nlflags = varnu::NLM_F_CREATE;
    cfg.info.netns = net;
    nl_ext_ack ack{};
    rtnl_lock();
    fib_table* tb = fib_new_table(net, RT_TABLE_MAIN);
    int err = tb ? fib_trie_route_insert(net, tb, &cfg, &ack) : -ENOBUFS;
    rtnl_unlock();
    return err;
}

// The server's output route to the client now (not counted: the namespace keeps it cached).
const dst* server_route_now(TcpNetTest& t)
{
    ipv4_flow fl;
    ipv4_flow_init(&fl, 0, 1, 0, 0, RT_SCOPE_UNIVERSE, IPPROTO_TCP, 0, kuid_t{}, SERVER_ADDR, CLIENT_ADDR,
                   cpu_to_be16(SERVER_PORT), 0);
    ipv4_route* rt = ip_route_output_key(t.net_of(from::server), &fl);
    if (IS_ERR(rt))
        return nullptr;
    dst_release(&rt->dst);
    return &rt->dst;
}

TEST_F(TcpNetTest, ChildTakesTheRouteOfTheMomentItsHandshakeEnds)
{
    // Connections one after another to one listener, which keeps the route of its last answer
    // for the next request from the same address.
    struct step {
        const char* what;
        u32 mtu;  // of a host route to the client added between the SYN and the last ACK; 0: none
        u32 synack_mss;  // the SYN-ACK's MSS option: its route's MTU less the headers
        u32 child_mss;   // the child's advertised MSS: its route's, less the timestamps too
    };
    const step steps[] = {
        {"routes unchanged", 0, 1500 - 40, 1500 - 40 - 12},
        {"a host route to the client added before the last ACK", 1040, 1500 - 40, 1040 - 40 - 12},
        {"the next SYN after that", 0, 1040 - 40, 1040 - 40 - 12},
    };
    socket* lso = listener();
    for (const step& s : steps) {
        SCOPED_TRACE(s.what);
        const dst* before = server_route_now(*this);
        ASSERT_NE(before, nullptr);
        // The client's ACK of the SYN-ACK waits on the wire.
        rules.push_back({from::client, unsigned(sent_by(from::client).size()) + 2, act::delay, 1, 20});
        socket* c = stream_socket();
        ASSERT_EQ(connect(c), -EINPROGRESS);
        advance(3);
        ASSERT_EQ(state(c), TCP_ST_ESTABLISHED) << describe(trace);
        const std::vector<segment> answers = sent_by(from::server);
        ASSERT_FALSE(answers.empty());
        EXPECT_TRUE(answers.back().has(SYN | ACK));
        EXPECT_EQ(answers.back().mss, s.synack_mss);
        ASSERT_EQ(accept(lso), nullptr) << "the server has no child before the ACK";
        if (s.mtu)
            ASSERT_EQ(add_host_route(net_of(from::server), CLIENT_ADDR, end_of(from::server), s.mtu), 0);
        const dst* now = server_route_now(*this);
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(now != before, s.mtu != 0) << "the host route gives a route of its own";

        advance(30);
        socket* child = accept(lso);
        ASSERT_NE(child, nullptr) << describe(trace);
        EXPECT_EQ(tcp_of(child)->advertised_mss, s.child_mss);
        EXPECT_EQ(child->sk->sk_dst_cache, now);
        EXPECT_EQ(state(child), TCP_ST_ESTABLISHED);
    }
}

TEST_F(TcpNetTest, ConnectKeepsTheRouteAndKeyOfALookupWithItsChosenSource)
{
    listener();
    socket* c = stream_socket();
    ASSERT_EQ(connect(c), -EINPROGRESS);
    sock* sk = c->sk;
    const ipv4_flow kept = inet_sk(sk)->cork.fl;
    ASSERT_NE(inet_sk(sk)->source_port, 0) << "a port was chosen";

    ipv4_flow fresh;
    ipv4_flow_init(&fresh, 0, 1, 0, 0, RT_SCOPE_UNIVERSE, IPPROTO_TCP, 0, sk->sk_uid, CLIENT_ADDR, SERVER_ADDR,
                   inet_sk(sk)->source_port, cpu_to_be16(SERVER_PORT));
    ipv4_route* rt = ip_route_output_flow(net_of(from::client), &fresh, sk);
    ASSERT_FALSE(IS_ERR(rt));
    EXPECT_EQ(sk->sk_dst_cache, &rt->dst);
    dst_release(&rt->dst);
    EXPECT_EQ(kept.saddr, fresh.saddr);
    EXPECT_EQ(kept.daddr, fresh.daddr);
    EXPECT_EQ(kept.sport, fresh.sport);
    EXPECT_EQ(kept.dport, fresh.dport);
    EXPECT_EQ(kept.oif, fresh.oif);
    EXPECT_EQ(kept.iif, fresh.iif);
    EXPECT_EQ(kept.tos, fresh.tos);
    EXPECT_EQ(kept.scope, fresh.scope);
    EXPECT_EQ(kept.protocol, fresh.protocol);
    EXPECT_EQ(kept.flags, fresh.flags);
    EXPECT_EQ(kept.uid.val, fresh.uid.val);
    advance(3);
    EXPECT_EQ(state(c), TCP_ST_ESTABLISHED) << describe(trace);
}

// A connect's route goes through the transform step when the socket has an output policy of
// its own, though the namespace has none: a policy that blocks the peer refuses the connect,
// and the same connect from a socket without it gets its SYN out.
TEST_F(TcpNetTest, ConnectFollowsTheSocketsOwnOutputPolicy)
{
    listener();
    socket* blocked = stream_socket();
    xfrm_policy* p = xfrm_policy_alloc(net_of(from::client), GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    p->family = AF_INET;
    p->selector.family = AF_INET;
    p->selector.daddr.a4 = SERVER_ADDR;
    p->selector.prefixlen_d = 32;
    p->action = XFRM_POLICY_BLOCK;
    ASSERT_EQ(sk_policy_set(blocked->sk, XFRM_POLICY_OUT, p), 0);
    xfrm_pol_put(p);  // the socket's reference keeps it
    EXPECT_EQ(connect(blocked), -EPERM);
    EXPECT_EQ(state(blocked), TCP_ST_CLOSE);

    socket* plain = stream_socket();
    EXPECT_EQ(connect(plain), -EINPROGRESS);
    advance(3);
    EXPECT_EQ(state(plain), TCP_ST_ESTABLISHED) << describe(trace);
}

}  // namespace
}  // namespace tcpnettest
