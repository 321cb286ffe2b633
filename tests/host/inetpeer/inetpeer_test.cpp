// IPv4 identification (per-bucket counters that jump after a pause) and the inet-peer store:
// one peer per address and domain, the ICMP token bucket, collection of idle peers when an
// insertion passes by them, and the release of every peer when a namespace goes.
#include <gtest/gtest.h>

#include <vector>

#include <host_alloc.h>
#include <host_pages.h>
#include <net/inetpeer.h>
#include <net/net_namespace.h>
#include <varnu/jiffies.h>
#include <varnu/preempt.h>
#include <varnu/rcupdate.h>
#include <varnu/siphash.h>

namespace {

using namespace varnu;

struct InetPeerTest : ::testing::Test {
    inet_peer_base base{};
    long live_before = 0;
    int saved_threshold = 0;

    static void SetUpTestSuite()
    {
        host::pages_boot(host::ARENA_PAGES, true);
        // The peer cache and the identification tables live for the run, as after start-up.
        static const int started = [] {
            int err = inet_initpeers();
            return err ? err : ip_idents_alloc();
        }();
        ASSERT_EQ(started, 0);
    }

    void SetUp() override
    {
        preempt_count_set(0);
        jiffies = 500000;
        rcu_barrier();
        live_before = host::alloc_live;
        saved_threshold = inet_peer_threshold;
        inet_peer_base_init(&base);
    }
    void TearDown() override
    {
        inetpeer_invalidate_tree(&base);
        rcu_barrier();
        inet_peer_threshold = saved_threshold;
        EXPECT_EQ(host::alloc_live, live_before) << "peers leaked";
    }

    inet_peer* get(u32 addr, int create = 1, int vif = 0) { return inet_getpeer_v4(&base, addr, vif, create); }
};

TEST_F(InetPeerTest, IdentsAreConsecutiveWithinAJiffyAndJumpLessThanThePauseAfterIt)
{
    const u32 hash = 0x1234;
    u32 a = ip_idents_reserve(hash, 1);
    u32 b = ip_idents_reserve(hash, 1);
    EXPECT_EQ(b, a + 1) << "same jiffy: no jump";

    // A segmented packet takes a run of identifications; the next one follows the run.
    u32 run = ip_idents_reserve(hash, 5);
    EXPECT_EQ(run, b + 1);
    EXPECT_EQ(ip_idents_reserve(hash, 1), run + 5);

    // After a pause of p jiffies the counter moves on by 1 + a jump in [0, p). Over many
    // pauses the jump must not always be 0 (the randomness is there at all).
    u32 last = run + 5;
    bool jumped = false;
    for (u32 pause : {1u, 2u, 10u, 250u, 100000u}) {
        for (int i = 0; i < 20; i++) {
            jiffies += pause;
            u32 id = ip_idents_reserve(hash, 1);
            u32 jump = id - last - 1;
            EXPECT_LT(jump, pause) << "pause " << pause;
            jumped |= jump != 0;
            last = id;
        }
    }
    EXPECT_TRUE(jumped);
}

TEST_F(InetPeerTest, SelectIdentWritesTheFirstOfTheRunIntoTheHeaderOfEachFlow)
{
    // Two flows, by destination; each header gets its flow's identification in network order.
    u8 h1[20] = {0x45, 0, 0, 20, 0xff, 0xff, 0x40, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    u8 h2[20];
    memcpy(h2, h1, sizeof(h2));
    __ip_select_ident(&init_net, h1, 5);
    EXPECT_TRUE(init_net.ipv4.ip_id_key.key[0] | init_net.ipv4.ip_id_key.key[1]) << "key drawn on first use";
    u16 first = u16(h1[4] << 8 | h1[5]);
    __ip_select_ident(&init_net, h2, 1);
    EXPECT_EQ(u16(h2[4] << 8 | h2[5]), u16(first + 5)) << "same flow, same jiffy: after the run of 5";
    EXPECT_EQ(h1[6], 0x40) << "only the identification field is written";
    EXPECT_EQ(h1[3], 20);
}

TEST_F(InetPeerTest, AFlowsIdentsRunOnWithinATickAndJumpAfterAPause)
{
    // A remembered flow in a bucket stamped this tick takes the counter's next values; after a
    // pause the same flow's bucket jumps by less than the pause, as a fresh flow's would.
    const u32 daddr = 0x0a000009, saddr = 0x0a000001;
    u16 last = ip_select_ident_for(&init_net, daddr, saddr, 17, 1);
    EXPECT_EQ(ip_select_ident_for(&init_net, daddr, saddr, 17, 3), u16(last + 1));
    EXPECT_EQ(ip_select_ident_for(&init_net, daddr, saddr, 17, 1), u16(last + 4)) << "after the run of 3";
    last = u16(last + 4);
    bool jumped = false;
    for (u32 pause : {1u, 3u, 40u, 1000u}) {
        for (int i = 0; i < 20; i++) {
            jiffies += pause;
            u16 id = ip_select_ident_for(&init_net, daddr, saddr, 17, 1);
            u16 jump = u16(id - last - 1);
            EXPECT_LT(jump, pause) << "pause " << pause;
            jumped |= jump != 0;
            EXPECT_EQ(ip_select_ident_for(&init_net, daddr, saddr, 17, 1), u16(id + 1)) << "same tick";
            last = u16(id + 1);
        }
    }
    EXPECT_TRUE(jumped) << "a stale bucket draws its jump";
}

TEST_F(InetPeerTest, EachFlowAdvancesItsOwnBucketWhenFlowsAlternate)
{
    // The last flow's hash is kept for the next packet: a flow that differs in any one field
    // must still reach its own bucket. Peeking a bucket (a run of 0) shows whose counter moved.
    struct flow {
        u32 daddr, saddr;
        u8 protocol;
    };
    const flow a = {0x0a000002, 0x0a000001, 17};
    const struct {
        const char* what;
        flow other;
    } cases[] = {
        {"destination", {0x0a000003, 0x0a000001, 17}},
        {"source", {0x0a000002, 0x0a000004, 17}},
        {"protocol", {0x0a000002, 0x0a000001, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const siphash_key_t* key = &init_net.ipv4.ip_id_key;
        (void)ip_select_ident_for(&init_net, a.daddr, a.saddr, a.protocol, 1);
        u16 other = ip_select_ident_for(&init_net, c.other.daddr, c.other.saddr, c.other.protocol, 1);
        u32 other_hash = u32(siphash_3u32(c.other.daddr, c.other.saddr, c.other.protocol, key));
        EXPECT_EQ(u16(ip_idents_reserve(other_hash, 0)), u16(other + 1));
        u16 again = ip_select_ident_for(&init_net, a.daddr, a.saddr, a.protocol, 1);
        u32 a_hash = u32(siphash_3u32(a.daddr, a.saddr, a.protocol, key));
        EXPECT_EQ(u16(ip_idents_reserve(a_hash, 0)), u16(again + 1));
    }
}

TEST_F(InetPeerTest, OnePeerPerAddressAndDomainCreatedOnlyWhenAsked)
{
    EXPECT_EQ(get(0x0a000001, 0), nullptr);
    inet_peer* p = get(0x0a000001);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->metrics[INETPEER_METRIC_LOCK], INETPEER_METRICS_NEW);
    EXPECT_EQ(p->rate_tokens, 0u);
    EXPECT_EQ(atomic_read(&p->rid), 0);
    EXPECT_EQ(get(0x0a000001, 0), p);
    EXPECT_EQ(refcount_read(&p->refcnt), 3u) << "two users and the tree";

    // Neighbouring keys of the tree's order: other addresses and another domain index.
    std::vector<inet_peer*> others;
    for (u32 a : {0x0a000000u, 0x0a000002u, 0x01000000u, 0xffffffffu})
        others.push_back(get(a));
    others.push_back(get(0x0a000001, 1, 7));
    for (inet_peer* o : others) {
        ASSERT_NE(o, nullptr);
        EXPECT_NE(o, p);
    }
    EXPECT_EQ(base.total, 6);
    for (u32 a : {0x0a000000u, 0x0a000002u, 0x01000000u, 0xffffffffu}) {
        inet_peer* again = get(a, 0);
        EXPECT_NE(again, nullptr) << std::hex << a;
        if (again)
            inet_putpeer(again);
    }

    // IPv6 peers compare all four words.
    inetpeer_addr v6{};
    v6.family = 10;
    v6.addr.a6[3] = 1;
    inet_peer* q = inet_getpeer(&base, &v6, 1);
    v6.addr.a6[3] = 2;
    inet_peer* r = inet_getpeer(&base, &v6, 1);
    ASSERT_TRUE(q && r);
    EXPECT_NE(q, r);

    // Every reference taken above goes back.
    inet_putpeer(p);
    inet_putpeer(p);
    for (inet_peer* o : others)
        inet_putpeer(o);
    inet_putpeer(q);
    inet_putpeer(r);
}

TEST_F(InetPeerTest, TokenBucketAllowsSixAtOnceThenOnePerTimeout)
{
    EXPECT_TRUE(inet_peer_xrlim_allow(nullptr, 1000)) << "no peer, no limit";

    struct {
        int timeout;
        int burst;
    } cases[] = {
        {250, 6},   // 6 x 250 < the 60 s head start: the bucket is full
        {100, 6},
        {5000, 3},  // the head start only holds 15000 jiffies
    };
    for (auto c : cases) {
        inet_peer* p = get(0xc0a80001 + u32(c.timeout));
        ASSERT_NE(p, nullptr);
        int allowed = 0;
        for (int i = 0; i < 10; i++)
            allowed += inet_peer_xrlim_allow(p, c.timeout);
        EXPECT_EQ(allowed, c.burst) << "timeout " << c.timeout;
        jiffies += unsigned(c.timeout) - 1;
        EXPECT_FALSE(inet_peer_xrlim_allow(p, c.timeout)) << "a jiffy short of the timeout";
        jiffies += 1;
        EXPECT_TRUE(inet_peer_xrlim_allow(p, c.timeout));
        EXPECT_FALSE(inet_peer_xrlim_allow(p, c.timeout));
        // A long silence refills only up to the burst.
        jiffies += 1000u * unsigned(c.timeout);
        allowed = 0;
        for (int i = 0; i < 10; i++)
            allowed += inet_peer_xrlim_allow(p, c.timeout);
        EXPECT_EQ(allowed, 6);
        inet_putpeer(p);
    }
}

TEST_F(InetPeerTest, AnInsertionCollectsThePeerItPassesWhenIdleLongEnoughOrThePoolIsFull)
{
    // One peer in the tree, then an insertion whose walk visits it.
    struct {
        unsigned idle;
        int threshold;
        bool held;
        bool collected;
    } cases[] = {
        {100, INET_PEER_DEFAULT_THRESHOLD, false, false},
        {unsigned(inet_peer_maxttl) - 1, INET_PEER_DEFAULT_THRESHOLD, false, false},  // nearly empty pool: the maximum
        {unsigned(inet_peer_maxttl), INET_PEER_DEFAULT_THRESHOLD, false, true},
        {0, 1, false, true},                             // at the threshold any idle peer goes
        {unsigned(inet_peer_maxttl) * 2, 1, true, false},  // a peer in use never
    };
    for (auto c : cases) {
        inet_peer* p = get(10);
        if (!c.held)
            inet_putpeer(p);
        jiffies += c.idle;
        inet_peer_threshold = c.threshold;
        inet_putpeer(get(20));
        inet_peer_threshold = INET_PEER_DEFAULT_THRESHOLD;
        inet_peer* again = get(10, 0);
        EXPECT_EQ(again == nullptr, c.collected) << "idle " << c.idle << " threshold " << c.threshold;
        EXPECT_EQ(base.total, c.collected ? 1 : 2);
        if (again)
            inet_putpeer(again);
        if (c.held)
            inet_putpeer(p);
        inetpeer_invalidate_tree(&base);
        rcu_barrier();
    }
}

TEST_F(InetPeerTest, CollectionTakesEveryIdlePeerOnThePathAndOnlyThose)
{
    // 20(10, 30(25, 40)) once balanced; 40 is in use.
    for (u32 a : {10u, 20u, 30u})
        inet_putpeer(get(a));
    inet_peer* held = get(40);
    inet_putpeer(get(25));
    ASSERT_EQ(base.total, 5);

    // Inserting 35 walks 20, 30, 40: the first two go, the held one stays, 10 and 25 are off
    // the path.
    inet_peer_threshold = 1;
    inet_putpeer(get(35));
    inet_peer_threshold = INET_PEER_DEFAULT_THRESHOLD;
    rcu_barrier();
    EXPECT_EQ(base.total, 4);
    for (u32 a : {20u, 30u})
        EXPECT_EQ(get(a, 0), nullptr) << a;
    for (u32 a : {10u, 25u, 35u, 40u}) {
        inet_peer* p = get(a, 0);
        EXPECT_NE(p, nullptr) << a;
        if (p)
            inet_putpeer(p);
    }
    inet_putpeer(held);
}

TEST_F(InetPeerTest, InvalidationEmptiesTheTreeAndHeldPeersLiveUntilTheirLastPut)
{
    inet_peer* kept = get(0x0a000001);
    for (u32 a = 1; a < 100; a++)
        inet_putpeer(get(0x0b000000 + a));
    EXPECT_EQ(base.total, 100);
    inetpeer_invalidate_tree(&base);
    rcu_barrier();
    EXPECT_EQ(base.total, 0);
    EXPECT_EQ(get(0x0a000001, 0), nullptr);
    EXPECT_EQ(refcount_read(&kept->refcnt), 1u) << "the caller's reference is all that is left";
    kept->rate_tokens = 7;  // still valid memory
    inet_putpeer(kept);
}

TEST_F(InetPeerTest, NamespaceExitReleasesItsPeers)
{
    net_namespace* n = &init_net;
    inet_peer_base* saved = n->ipv4.peers;
    ASSERT_EQ(ipv4_inetpeer_ops.init(n), 0);
    ASSERT_NE(n->ipv4.peers, nullptr);
    for (u32 a = 1; a < 10; a++)
        inet_putpeer(inet_getpeer_v4(n->ipv4.peers, a, 0, 1));
    ipv4_inetpeer_ops.exit(n);
    EXPECT_EQ(n->ipv4.peers, nullptr);
    n->ipv4.peers = saved;
}

}  // namespace
