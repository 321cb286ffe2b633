// The protocol registry and memory accounting: in-use indices handed out lowest first and
// exhausted at 63, charges in whole pages moved into the forward allocation, the pressure
// limits, a stream sender under its buffer keeping its charge, and /proc/net/protocols.
#include "sock_fixture.h"

#include <memory>

namespace varnu {
namespace {

using socktest::SockTest;
using socktest::testdg_family;

TEST_F(SockTest, InUseIndicesGoLowestFirstAndRunOutAt63)
{
    // The test family took one index at start-up; fill the rest.
    std::vector<std::unique_ptr<proto>> protos;
    int ok = 0;
    for (;;) {
        auto p = std::make_unique<proto>();
        strcpy(p->name, "FILL");
        if (proto_register(p.get(), 0)) {
            EXPECT_NE(log.find("sock: PROTO_INUSE_NR exhausted"), std::string::npos);
            break;
        }
        ok++;
        protos.push_back(std::move(p));
        ASSERT_LT(ok, 64);
    }
    EXPECT_EQ(ok, 62);
    auto extra = std::make_unique<proto>();
    EXPECT_EQ(proto_register(extra.get(), 0), -ENOSPC);
    // A freed index is handed out again.
    unsigned idx = protos[10]->inuse_idx;
    proto_unregister(protos[10].get());
    EXPECT_EQ(proto_register(extra.get(), 0), 0);
    EXPECT_EQ(extra->inuse_idx, idx);
    proto_unregister(extra.get());
    for (size_t i = 0; i < protos.size(); i++)
        if (i != 10)
            proto_unregister(protos[i].get());
}

TEST_F(SockTest, ARegisteredCacheServesTheSockets)
{
    proto p = testdg_family::prot;
    strcpy(p.name, "CACHED");
    ASSERT_EQ(proto_register(&p, 1), 0);
    ASSERT_NE(p.slab, nullptr);
    sock* sk = sk_alloc(&init_net, 41, GFP_KERNEL, &p, 1);
    ASSERT_NE(sk, nullptr);
    sock_init_data(nullptr, sk);
    EXPECT_EQ(sk->sk_prot_creator, &p);
    sock_put(sk);
    proto_unregister(&p);
    EXPECT_EQ(p.slab, nullptr);
}

struct bare_sock {
    sock* sk;
    bare_sock()
    {
        sk = sk_alloc(&init_net, 41, GFP_KERNEL, &testdg_family::prot, 1);
        sock_init_data(nullptr, sk);
    }
    ~bare_sock()
    {
        sk->sk_forward_alloc = 0;
        sock_put(sk);
    }
};

TEST_F(SockTest, SchedulingMovesWholePagesIntoTheForwardAllocation)
{
    bare_sock b;
    EXPECT_EQ(__sk_mem_schedule(b.sk, 1, SK_MEM_RECV), 1);
    EXPECT_EQ(b.sk->sk_forward_alloc, 4096);
    EXPECT_EQ(atomic_read(&testdg_family::memory_allocated), 1L);
    EXPECT_EQ(__sk_mem_schedule(b.sk, 4097, SK_MEM_RECV), 1);
    EXPECT_EQ(b.sk->sk_forward_alloc, 3 * 4096);
    __sk_mem_reclaim(b.sk, b.sk->sk_forward_alloc + 100);
    EXPECT_EQ(b.sk->sk_forward_alloc, 0);
    EXPECT_EQ(atomic_read(&testdg_family::memory_allocated), 0L);

    // Over the hard limit and past the minimum: refused, nothing moves.
    atomic_set(&testdg_family::memory_allocated, 40L);
    atomic_set(&b.sk->sk_backlog.rmem_alloc, 8192);  // above the minimum receive size
    EXPECT_EQ(__sk_mem_schedule(b.sk, 1, SK_MEM_RECV), 0);
    EXPECT_EQ(b.sk->sk_forward_alloc, 0);
    EXPECT_EQ(atomic_read(&testdg_family::memory_allocated), 40L);
    // Under the hard limit, a receiver under its minimum is granted even under pressure.
    atomic_set(&testdg_family::memory_allocated, 20L);
    testdg_family::memory_pressure = 1;
    testdg_family::sockets_allocated = 1000;
    atomic_set(&b.sk->sk_backlog.rmem_alloc, 0);
    EXPECT_EQ(__sk_mem_schedule(b.sk, 1, SK_MEM_RECV), 1);
    EXPECT_EQ(atomic_read(&testdg_family::memory_allocated), 21L);
    atomic_set(&testdg_family::memory_allocated, 0L);
}

TEST_F(SockTest, PressureIsEnteredAboveTheMiddleLimitAndLeftAtTheLow)
{
    bare_sock b;
    atomic_set(&b.sk->sk_backlog.rmem_alloc, 8192);
    atomic_set(&testdg_family::memory_allocated, 16L);
    EXPECT_EQ(__sk_mem_schedule(b.sk, 1, SK_MEM_RECV), 1);  // 17 > 16: pressure, but below the hard limit
    EXPECT_EQ(testdg_family::enter_pressure_calls, 1);
    EXPECT_EQ(testdg_family::memory_pressure, 1ul);
    // Under pressure a grant needs the sockets' pages below the hard limit.
    testdg_family::sockets_allocated = 100;
    EXPECT_EQ(__sk_mem_schedule(b.sk, 1, SK_MEM_RECV), 0);
    // Giving back below the low limit leaves pressure.
    atomic_set(&testdg_family::memory_allocated, 8L);
    __sk_mem_reclaim(b.sk, 4096);
    EXPECT_EQ(testdg_family::memory_pressure, 0ul);
    atomic_set(&testdg_family::memory_allocated, 0L);
    atomic_set(&b.sk->sk_backlog.rmem_alloc, 0);
}

TEST_F(SockTest, AStreamSenderUnderItsBufferKeepsTheChargeOverTheHardLimit)
{
    bare_sock b;
    b.sk->sk_type = SOCK_STREAM;
    b.sk->sk_wmem_queued = 20000;  // above the minimum send size
    b.sk->sk_sndbuf = 20000;
    atomic_set(&testdg_family::memory_allocated, 40L);
    EXPECT_EQ(__sk_mem_schedule(b.sk, 100, SK_MEM_SEND), 1);
    EXPECT_EQ(b.sk->sk_sndbuf, 10000);  // moderated to half of what is queued
    EXPECT_EQ(atomic_read(&testdg_family::memory_allocated), 41L);
    b.sk->sk_sndbuf = 100000;
    b.sk->sk_wmem_queued = 1000;
    EXPECT_EQ(__sk_mem_schedule(b.sk, 100, SK_MEM_SEND), 0);
    EXPECT_EQ(b.sk->sk_sndbuf, 4480);  // never below the minimum
    EXPECT_EQ(atomic_read(&testdg_family::memory_allocated), 41L);
    atomic_set(&testdg_family::memory_allocated, 0L);
    b.sk->sk_wmem_queued = 0;
}

TEST_F(SockTest, TheReceiveChargeFollowsTheQueue)
{
    auto [a, b] = pair();
    sock* rx = sk_of(b);
    ASSERT_EQ(sys_send(a, const_cast<char*>("abc"), 3, 0), 3);
    EXPECT_GT(sk_rmem_alloc_get(rx), 0);
    EXPECT_EQ(rx->sk_forward_alloc + sk_rmem_alloc_get(rx), 4096);
    char buf[4];
    ASSERT_EQ(sys_recv(b, buf, sizeof(buf), MSG_DONTWAIT), 3);
    EXPECT_EQ(sk_rmem_alloc_get(rx), 0);
    // A full receive buffer drops.
    rx->sk_rcvbuf = 1;
    ASSERT_EQ(sys_send(a, const_cast<char*>("abc"), 3, 0), 3);
    EXPECT_EQ(sys_send(a, const_cast<char*>("abc"), 3, 0), -ENOMEM);
    EXPECT_EQ(atomic_read(&rx->sk_drops), 1);
}

TEST_F(SockTest, TheProtocolsFile)
{
    proto plain = {};
    strcpy(plain.name, "PLAIN");
    plain.obj_size = 1000;
    plain.max_header = 7;
    ASSERT_EQ(proto_register(&plain, 0), 0);
    int fd = make();
    (void)fd;
    std::string text(8192, '\0');
    text.resize(proto_seq_render(&init_net, text.data(), text.size()));
    proto_unregister(&plain);
    EXPECT_EQ(text.substr(0, text.find('\n') + 1),
              "protocol  size sockets  memory press maxhdr  slab module     cl co di ac io in de sh ss gs se re sp bi br ha uh gp em\n");
    EXPECT_NE(text.find("PLAIN     1000      0      -1   NI       7   no   kernel      n  n  n  n  n  n  n  n  n  n  n  n  n  n  n  n  n  n  n\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("TESTDG "), std::string::npos);
    EXPECT_NE(text.find("      1       0   no       0   no   kernel      n  n  n  n  n  n  n  n  n  n  n  n  n  n  y  n  n  n  y\n"),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace varnu
