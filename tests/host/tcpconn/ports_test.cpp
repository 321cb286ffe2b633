// Local ports: bound-address equality for IPv4 and IPv6 sockets, the conflict rules between a
// binding socket and a port's owners (address reuse, port reuse by the same user, listeners,
// TIME-WAIT owners, devices), and the reuse summary that lets later sockets in at once.
#include "tcpconn_fixture.h"

#include <varnu/fs.h>

namespace tcpconntest {
namespace {

constexpr u32 ADDR_A = 0x0a000001;
constexpr u32 ADDR_B = 0x0a000002;

// A TCP socket record with the fields the port rules read, and the socket and inode whose
// owner user it reports.
struct test_sock {
    std::unique_ptr<tcp_sock> tp = std::make_unique<tcp_sock>();
    std::unique_ptr<socket_alloc> so = std::make_unique<socket_alloc>();

    explicit test_sock(u32 addr, u8 reuse = 0, bool reuseport = false, u8 state = TCP_ST_CLOSE, u32 uid = 0)
    {
        sock* s = sk();
        s->sk_family = AF_INET;
        s->sk_net = &init_net;
        s->sk_rcv_saddr = cpu_to_be32(addr);
        s->sk_reuse = reuse;
        s->sk_reuseport = reuseport;
        s->sk_state = state;
        so->vfs_inode.i_uid = kuid_t{uid};
        s->sk_socket = &so->so;
    }
    sock* sk() { return &tp->inet_conn.icsk_inet.sk; }
};

struct bucket {
    tcp_bind_bucket tb{};
    // Adds `s` as an owner the way a successful bind does: summary first, then the link.
    void own(test_sock& s)
    {
        inet_bind_bucket_note_owner(&tb, s.sk());
        hlist_push_front(&s.sk()->sk_bind_node, &tb.owners);
    }
};

TEST(Ports, Ipv4AddressEquality)
{
    struct {
        u32 a, b;
        bool b_v6only, wildcard, equal;
    } cases[] = {
        {ADDR_A, ADDR_A, false, false, true},  {ADDR_A, ADDR_B, false, true, false},
        {ADDR_A, 0, false, true, true},        {0, ADDR_B, false, true, true},
        {ADDR_A, 0, false, false, false},      {ADDR_A, ADDR_A, true, true, false},  // the other is IPv6-only
    };
    for (auto& c : cases) {
        test_sock a(c.a), b(c.b);
        b.sk()->sk_ipv6only = c.b_v6only;
        EXPECT_EQ(inet_rcv_saddr_equal(a.sk(), b.sk(), c.wildcard), c.equal) << std::hex << c.a << " " << c.b;
    }
}

TEST(Ports, Ipv6AddressMatch)
{
    u8 any[16] = {};
    u8 mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
    u8 global[16] = {0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    u8 global2[16] = {0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    u32 a4 = cpu_to_be32(ADDR_A);
    struct {
        const char* name;
        const u8* a6;
        const u8* b6;
        u32 b4;
        bool a_v6only, b_v6only, equal;
    } cases[] = {
        {"both ::", any, any, 0, false, false, true},
        {"b is :: and may match", global, any, 0, false, false, true},
        {"b is :: but IPv6-only, a mapped", mapped, any, 0, false, true, false},
        {"a is :: and may match", any, global, 0, false, false, true},
        {"a :: IPv6-only, b IPv4", any, nullptr, a4, true, false, false},
        {"same global", global, global, 0, false, false, true},
        {"different global", global, global2, 0, false, false, false},
        {"mapped against IPv4 same", mapped, nullptr, a4, false, false, true},
        {"mapped against IPv6-only mapped", mapped, mapped, a4, false, true, false},
        {"global against IPv4", global, nullptr, a4, false, false, false},
    };
    for (auto& c : cases)
        EXPECT_EQ(inet_v6_rcv_saddr_match(c.a6, c.b6, a4, c.b4, c.a_v6only, c.b_v6only, true, true), c.equal) << c.name;
}

TEST(Ports, AddressReuseAgainstOwners)
{
    struct {
        const char* name;
        u8 owner_reuse, owner_state;
        u32 owner_addr;
        u8 reuse;
        u32 addr;
        bool relax, conflict;
    } cases[] = {
        {"no reuse, same address", 0, TCP_ST_CLOSE, ADDR_A, 0, ADDR_A, true, true},
        {"no reuse, other address", 0, TCP_ST_CLOSE, ADDR_A, 0, ADDR_B, true, false},
        {"no reuse, wildcard owner", 0, TCP_ST_CLOSE, 0, 0, ADDR_B, true, true},
        {"both reuse, explicit bind", 1, TCP_ST_CLOSE, ADDR_A, 1, ADDR_A, true, false},
        {"both reuse, port search", 1, TCP_ST_CLOSE, ADDR_A, 1, ADDR_A, false, true},
        {"owner listens on wildcard", 1, TCP_ST_LISTEN, 0, 1, ADDR_A, true, true},
        {"owner listens elsewhere", 1, TCP_ST_LISTEN, ADDR_B, 1, ADDR_A, true, false},
    };
    for (auto& c : cases) {
        test_sock owner(c.owner_addr, c.owner_reuse, false, c.owner_state);
        test_sock s(c.addr, c.reuse);
        bucket b;
        b.own(owner);
        EXPECT_EQ(inet_csk_port_conflict(s.sk(), &b.tb, c.relax, true), c.conflict) << c.name;
    }
}

TEST(Ports, PortReuseNeedsTheSameUserUnlessTimeWait)
{
    test_sock first(ADDR_A, 0, true, TCP_ST_CLOSE, 1000);
    test_sock second(ADDR_A, 0, true, TCP_ST_CLOSE, 1000);
    test_sock stranger(ADDR_A, 0, true, TCP_ST_CLOSE, 2000);
    bucket b;
    b.own(first);
    EXPECT_EQ(b.tb.port_reuse_state, PORT_REUSE_ANY);
    EXPECT_FALSE(inet_csk_port_conflict(second.sk(), &b.tb, true, true));
    b.own(second);
    EXPECT_TRUE(inet_csk_port_conflict(stranger.sk(), &b.tb, true, true));
    EXPECT_TRUE(inet_csk_port_conflict(second.sk(), &b.tb, true, false)) << "port reuse not allowed";

    // Owners in TIME-WAIT do not keep another user out.
    test_sock tw(ADDR_A, 0, true, TCP_ST_TIME_WAIT, 1000);
    bucket b2;
    b2.own(tw);
    EXPECT_FALSE(inet_csk_port_conflict(stranger.sk(), &b2.tb, true, true));
}

TEST(Ports, DevicesSeparateOwners)
{
    test_sock owner(ADDR_A), s(ADDR_A);
    owner.sk()->sk_bound_dev_if = 2;
    s.sk()->sk_bound_dev_if = 3;
    bucket b;
    b.own(owner);
    EXPECT_FALSE(inet_csk_port_conflict(s.sk(), &b.tb, true, true));
    s.sk()->sk_bound_dev_if = 0;
    EXPECT_TRUE(inet_csk_port_conflict(s.sk(), &b.tb, true, true)) << "an unbound socket meets every device";
}

TEST(Ports, ReuseSummary)
{
    test_sock a(ADDR_A, 1), listener(ADDR_B, 1, false, TCP_ST_LISTEN);
    bucket b;
    b.own(a);
    EXPECT_EQ(b.tb.addr_reuse_state, 1);
    EXPECT_EQ(b.tb.port_reuse_state, 0);
    b.own(listener);
    EXPECT_EQ(b.tb.addr_reuse_state, 0) << "a listener ends address reuse for the bucket";

    // A port-reuse owner on 10.0.0.1 and then one of the same user on the wildcard: the
    // summary turns strict with the later owner's address.
    test_sock p1(ADDR_A, 0, true, TCP_ST_CLOSE, 7), p2(0, 0, true, TCP_ST_CLOSE, 8), p3(ADDR_B, 0, true, TCP_ST_CLOSE, 8);
    bucket r;
    r.own(p1);
    EXPECT_EQ(r.tb.port_reuse_state, PORT_REUSE_ANY);
    r.own(p2);  // another user: no match, so strict with p2's fields
    EXPECT_EQ(r.tb.port_reuse_state, PORT_REUSE_STRICT);
    EXPECT_EQ(r.tb.reuse_v4_addr, 0u);
    EXPECT_EQ(r.tb.reuse_uid, 8u);
    test_sock plain(ADDR_A);
    r.own(plain);
    EXPECT_EQ(r.tb.port_reuse_state, 0) << "an owner without port reuse ends it";
    (void)p3;
}

}  // namespace
}  // namespace tcpconntest
