// TCP over IPv6 without a wire: the connection-table lookups by their IPv6 keys (the device
// rule of established entries, the listener choice between a bound and a wildcard address and
// between equal scores, other families and ports left alone), and the SYN cookies (the MSS
// table, the age window, other flows).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "../rtnetlink/rtnl_fixture.h"

#include <net/inet6_hashtables.h>
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/tcp.h>
#include <net/tcp6.h>
#include <uapi/varnu/in6.h>
#include <varnu/byteorder.h>
#include <varnu/jiffies.h>
#include <varnu/jump_label.h>
#include <varnu/list_nulls.h>
#include <varnu/workqueue.h>

#include <host_hooks.h>

namespace varnu::ipv6tcptest {
namespace {

// Checks the IPv6 socket lookups against hand-built sockets, and SYN cookies against hand-built
// headers. Lookup6Test owns a private inet_hashinfo: established() and listening() place sockets
// in the buckets where the lookups will search, and find() and listener_for() then query them for
// one fixed peer and local address. Cookie6Test needs no table: a cookie is made from a syn6 and
// checked against its ack(). Both fixtures draw the one-time secrets first and move the allocation
// baseline by whatever that leaves live.
in6_addr addr6(u8 last)
{
    in6_addr a{};
    a.s6_addr[0] = 0x20;
    a.s6_addr[1] = 0x01;
    a.s6_addr[2] = 0x0d;
    a.s6_addr[3] = 0xb8;
    a.s6_addr[15] = last;
    return a;
}
const in6_addr LOCAL = addr6(1);
const in6_addr PEER = addr6(2);
constexpr u16 LPORT = 80;                   // host order, as the socket header keeps it
const u16 PEER_PORT = cpu_to_be16(40000);  // network order

// The run-once sites (hash secrets, cookie keys) switch their key off from the system
// workqueue: they run before a case counts its allocations.
void draw_secrets_once()
{
    workqueue_host_setup();
    bool was = static_key_initialized;
    // Has to stay set until the work queued by both calls below has run, which is why the old
    // value is restored only after workqueue_host_run_pending.
    static_key_initialized = true;
    (void)inet6_conn_hash(&init_net, &LOCAL, 1, &PEER, 2);
    ipv6_hdr h{};
    tcp_header th{};
    u16 mss = 1440;
    (void)__cookie_v6_init_sequence(&h, &th, &mss);
    workqueue_host_run_pending();
    static_key_initialized = was;
}

// A private pair of tables with hand-made socket headers in them: only the fields the
// lookups read are set.
struct Lookup6Test : rtnltest::RtnlTest {
    inet_hashinfo h{};
    std::vector<hlist_nulls_head> ehash = std::vector<hlist_nulls_head>(16);
    std::vector<inet_listen_bucket> lhash2 = std::vector<inet_listen_bucket>(INET_LHTABLE_SIZE);
    // Owns the memory of the sockets. Their reference counts never free anything; the memory goes
    // when the fixture is destroyed.
    std::vector<std::unique_ptr<u8[]>> storage;

    void SetUp() override
    {
        RtnlTest::SetUp();
        long before = host::alloc_live;
        draw_secrets_once();
        live_before += host::alloc_live - before;
        h.ehash = ehash.data();
        h.ehash_mask = 15;
        for (u32 i = 0; i < 16; i++)
            hlist_nulls_init(&ehash[i], i);
        h.lhash2 = lhash2.data();
        h.lhash2_mask = INET_LHTABLE_SIZE - 1;
        for (inet_listen_bucket& b : lhash2)
            hlist_init(&b.head);
    }

    sock* make(u16 family, const in6_addr& bound, u16 port, int dev)
    {
        // Allocates a whole tcp6_sock, because inet_csk(sk) reaches past the plain sock. The
        // trailing parentheses zero the bytes, so every field not set below reads as zero.
        storage.emplace_back(new u8[sizeof(tcp6_sock)]());
        sock* sk = reinterpret_cast<sock*>(storage.back().get());
        sk->sk_family = family;
        sk->sk_net = &init_net;
        sk->sk_num = port;
        sk->sk_bound_dev_if = dev;
        // Minus one names no CPU, whereas the zeroed field would name CPU 0.
        sk->sk_incoming_cpu = -1;
        memcpy(sk->sk_v6_rcv_saddr, &bound, 16);
        // A lookup takes a reference only on a socket whose count is not zero, so an entry left at
        // 0 would look like one being freed.
        refcount_set(&sk->sk_refcnt, 1);
        return sk;
    }
    sock* established(const in6_addr& peer, u16 peer_port, int dev)
    {
        sock* sk = make(AF_INET6, LOCAL, LPORT, dev);
        sk->sk_state = TCP_ST_ESTABLISHED;
        memcpy(sk->sk_v6_daddr, &peer, 16);
        sk->sk_dport = peer_port;
        // Computed from the same local and peer values that find() passes, so that the entry lies
        // in the bucket the lookup walks and carries the hash it compares.
        sk->sk_hash = inet6_conn_hash(&init_net, &LOCAL, LPORT, &peer, peer_port);
        hlist_nulls_add_head_rcu(&sk->sk_node, inet_ehash_bucket(&h, sk->sk_hash));
        return sk;
    }
    // Listeners join the front of their bucket: the last one added is walked first.
    sock* listening(u16 family, const in6_addr& bound, int dev, u16 port = LPORT)
    {
        sock* sk = make(family, bound, port, dev);
        sk->sk_state = TCP_ST_LISTEN;
        // Only the local address and port choose the bucket. A wildcard listener therefore sits
        // under the hash of in6addr_any, not under that of LOCAL, and a lookup has to search for
        // the two separately.
        u32 hash = ipv6_portaddr_hash(&init_net, bound.s6_addr, port);
        hlist_push_front_rcu(&inet_csk(sk)->listen_addr_link, &lhash2[hash & h.lhash2_mask].head);
        return sk;
    }
    // Returns the match with its count back at 1. The plain decrement never reaches zero here, so
    // nothing tries to free memory that belongs to the storage vector.
    sock* find(int dif, int sdif = 0, u16 peer_port = PEER_PORT)
    {
        sock* sk = __inet6_lookup_established(&init_net, &h, &PEER, peer_port, &LOCAL, LPORT, dif, sdif);
        if (sk)
            refcount_dec(&sk->sk_refcnt);  // the lookup's reference
        return sk;
    }
    sock* listener_for(int dif, u16 port = LPORT)
    {
        return inet6_lookup_listener(&init_net, &h, nullptr, 0, &PEER, PEER_PORT, &LOCAL, port, dif, 0);
    }
};

// An entry qualifies when it is unbound, or when its device equals dif or sdif. In the last case a
// socket bound to 3 is found although the packet arrived on 2, because sdif is 3.
TEST_F(Lookup6Test, EstablishedEntriesFollowTheDeviceRule)
{
    struct {
        const char* what;
        int bound, dif, sdif;
        bool found;
    } cases[] = {
        {"unbound, any interface", 0, 2, 0, true},
        {"bound to the arrival interface", 2, 2, 0, true},
        {"bound to another interface", 3, 2, 0, false},
        {"bound to the secondary interface", 3, 2, 3, true},
    };
    for (auto& c : cases) {
        // Empties the table so that the previous case's socket cannot match. The size stays at 16,
        // so the vector keeps its buffer and h.ehash remains valid; the end markers have to be
        // written again.
        ehash.assign(16, {});
        for (u32 i = 0; i < 16; i++)
            hlist_nulls_init(&ehash[i], i);
        sock* sk = established(PEER, PEER_PORT, c.bound);
        EXPECT_EQ(find(c.dif, c.sdif), c.found ? sk : nullptr) << c.what;
    }
}

TEST_F(Lookup6Test, EstablishedLookupMatchesTheWholeTuple)
{
    sock* sk = established(PEER, PEER_PORT, 0);
    EXPECT_EQ(find(2), sk);
    EXPECT_EQ(find(2, 0, cpu_to_be16(40001)), nullptr) << "another peer port";
    in6_addr other = addr6(3);
    EXPECT_EQ(__inet6_lookup_established(&init_net, &h, &other, PEER_PORT, &LOCAL, LPORT, 2, 0), nullptr);
    // Changed in place, so the entry keeps its bucket, hash, addresses and ports, and only the
    // family check can turn it down.
    sk->sk_family = AF_INET;
    EXPECT_EQ(find(2), nullptr) << "an IPv4 entry with the same bytes";
}

// A listener on the exact address is preferred as long as it qualifies, even over a wildcard with
// a better score. Binding it to device 4 rules it out on interface 2, and only then is the
// wildcard returned. On interface 5 neither binding, 4 nor 2, matches.
TEST_F(Lookup6Test, ABoundListenerWinsOverTheWildcardWhateverTheScores)
{
    sock* wild = listening(AF_INET6, in6addr_any, 2);  // device-bound: the higher score
    sock* bound = listening(AF_INET6, LOCAL, 0);
    EXPECT_EQ(listener_for(2), bound);
    bound->sk_bound_dev_if = 4;  // no longer qualifies on interface 2
    EXPECT_EQ(listener_for(2), wild);
    EXPECT_EQ(listener_for(5), nullptr) << "neither qualifies on interface 5";
}

TEST_F(Lookup6Test, EqualScoresKeepTheFirstOfTheBucket)
{
    // Added first and therefore walked last, since listeners are pushed to the front. On a tie the
    // socket walked first is kept; once this one is bound to the arrival device it scores higher
    // and wins from its later place.
    sock* second = listening(AF_INET6, LOCAL, 0);
    sock* first = listening(AF_INET6, LOCAL, 0);
    EXPECT_EQ(listener_for(2), first);
    // A higher score later in the bucket still wins.
    second->sk_bound_dev_if = 2;
    EXPECT_EQ(listener_for(2), second);
}

// The AF_INET listener hashes to the same wildcard bucket as the IPv6 one added later, so it is
// the family check that skips it. The final lookup shows that the earlier null did not come from a
// wildcard search that finds nothing at all.
TEST_F(Lookup6Test, ListenersOfOtherFamiliesAndPortsAreSkipped)
{
    (void)listening(AF_INET, in6addr_any, 0);
    (void)listening(AF_INET6, in6addr_any, 0, LPORT + 1);
    EXPECT_EQ(listener_for(2), nullptr);
    sock* v6 = listening(AF_INET6, in6addr_any, 0);
    EXPECT_EQ(listener_for(2), v6);
}

// ---- SYN cookies ----

struct syn6 {
    ipv6_hdr iph{};
    tcp_header th{};
    explicit syn6(u32 isn = 0x12345678)
    {
        iph.saddr = PEER;
        iph.daddr = LOCAL;
        th.source = PEER_PORT;
        th.dest = cpu_to_be16(LPORT);
        th.seq = cpu_to_be32(isn);
    }
    // The SYN itself uses up one sequence number, so the handshake's ACK carries the initial
    // number plus one. The addition is done in host order, because on a little-endian machine
    // adding to the stored value would change its top byte.
    syn6 ack() const
    {
        syn6 a = *this;
        a.th.seq = cpu_to_be32(be32_to_cpu(th.seq) + 1);
        return a;
    }
};

struct Cookie6Test : rtnltest::RtnlTest {
    void SetUp() override
    {
        RtnlTest::SetUp();
        long before = host::alloc_live;
        draw_secrets_once();
        live_before += host::alloc_live - before;
    }
};

// The results come from four values, 1220, 1420, 1440 and 8940, and the largest one not above the
// input is chosen: 1439 gives 1420. An input below the smallest, such as 536, is raised to 1220.
// The check must recover the same value from the cookie alone.
TEST_F(Cookie6Test, MssRoundsDownToTheIpv6Table)
{
    struct {
        u16 in, out;
    } cases[] = {{9000, 8940}, {8940, 8940}, {8939, 1440}, {1460, 1440}, {1439, 1420},
                 {1420, 1420}, {1419, 1220}, {1220, 1220}, {536, 1220}};
    syn6 s;
    for (auto& c : cases) {
        // A copy, because the call writes the rounded value back through the pointer.
        u16 mss = c.in;
        u32 cookie = __cookie_v6_init_sequence(&s.iph, &s.th, &mss);
        EXPECT_EQ(mss, c.out) << c.in;
        syn6 a = s.ack();
        EXPECT_EQ(__cookie_v6_check(&a.iph, &a.th, cookie), c.out) << c.in;
    }
}

TEST_F(Cookie6Test, AcceptedInItsPeriodAndTheNextOnly)
{
    // Starts 5 ticks into period 2000. The steps below lead to 5 ticks before the end of that
    // period, then to the same point of 2001 and of 2002, so the second check passes at an age of
    // nearly two full periods. Setting the clock back to 1999 makes the cookie newer than the
    // present.
    jiffies_64 = u64(60 * HZ) * 2000 + 5;
    syn6 s;
    u16 mss = 1440;
    u32 cookie = __cookie_v6_init_sequence(&s.iph, &s.th, &mss);
    syn6 a = s.ack();
    jiffies_64 += 60 * HZ - 10;
    EXPECT_EQ(__cookie_v6_check(&a.iph, &a.th, cookie), 1440) << "late in the same period";
    jiffies_64 += 60 * HZ;
    EXPECT_EQ(__cookie_v6_check(&a.iph, &a.th, cookie), 1440) << "the next period";
    jiffies_64 += 60 * HZ;
    EXPECT_EQ(__cookie_v6_check(&a.iph, &a.th, cookie), 0) << "two periods on";
    jiffies_64 = u64(60 * HZ) * 1999;
    EXPECT_EQ(__cookie_v6_check(&a.iph, &a.th, cookie), 0) << "from the future";
}

TEST_F(Cookie6Test, OtherFlowsAndTamperedCookiesFail)
{
    syn6 s;
    u16 mss = 8940;  // index 3: one more in the low bits is index 4
    u32 cookie = __cookie_v6_init_sequence(&s.iph, &s.th, &mss);
    syn6 a = s.ack();
    // Index 3 is the last entry of the MSS table, so adding one gives an index outside it and the
    // cookie is refused instead of being read as another MSS.
    EXPECT_EQ(__cookie_v6_check(&a.iph, &a.th, cookie + 1), 0);
    // Each variant starts from the valid ACK and changes one field, so that field alone explains
    // the refusal. Byte 8 lies in the third 32-bit word of the address.
    syn6 other_addr = a;
    other_addr.iph.saddr.s6_addr[8] ^= 1;  // a word the IPv4-sized hash would not see
    EXPECT_EQ(__cookie_v6_check(&other_addr.iph, &other_addr.th, cookie), 0);
    syn6 other_port = a;
    other_port.th.source = cpu_to_be16(40001);
    EXPECT_EQ(__cookie_v6_check(&other_port.iph, &other_port.th, cookie), 0);
    EXPECT_EQ(__cookie_v6_check(&s.iph, &s.th, cookie), 0) << "the SYN's own sequence is one short";
}

}  // namespace
}  // namespace varnu::ipv6tcptest
