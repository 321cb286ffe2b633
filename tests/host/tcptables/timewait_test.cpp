// TIME-WAIT records: the swap into the tables, the timer's end and its counters, the limit of
// records, release by kind through sock_gen_put, and the purge of a dying namespace.
#include "tables_fixture.h"

#include <memory>

namespace tcptables {
namespace {

// Drives TIME-WAIT records through their whole life against the fixture's tables. A test hashes an
// established socket, swaps it for a record with time_wait(), releases the socket's port so that
// the record alone holds the bucket, and ends the record by timer, by hand or by purge. Progress
// shows in the record's reference count, in row.tw_count and in the fixture's tw_destroyed
// counter. No record may outlive its test, because TearDown expects empty tables before it
// destroys the slabs.
constexpr u32 LOCAL = addr(10, 0, 0, 1);
constexpr u32 PEER = addr(10, 0, 0, 2);

struct TimeWaitTest : TablesTest {
    // An established socket on its own bound port, hashed.
    sock* established(u16 lport, u16 fport = 40000, net_namespace* net = &init_net, u16 family = AF_INET)
    {
        sock* sk = make(LOCAL, lport, PEER, port(fport), TCP_ST_ESTABLISHED, 0, family);
        // make() and bind() both fill in init_net, so the namespace is overwritten on the socket
        // and on its bucket, and before hashing, since lookups match on it. bind() reuses a bucket
        // by port number alone, so sockets of different namespaces need different ports here.
        sk->sk_net = net;
        bind(sk)->ib_net = net;
        EXPECT_TRUE(inet_ehash_nolisten(sk, nullptr));
        return sk;
    }
    // Looks from the arriving segment's side: the peer is the source, its port in network order,
    // the local port in host order. A hit takes a reference that the caller has to give back.
    sock* lookup(u16 lport, u16 fport = 40000, net_namespace* net = &init_net)
    {
        return __inet_lookup_established(net, &h, PEER, port(fport), LOCAL, lport, 1, 0);
    }
    // Jiffy by jiffy with the timer softirq, as the tick runs it, until the record's timer has
    // ended it (the wheel may run a far timer a little after its expiry). Returns the jiffies
    // that passed.
    unsigned long expire(inet_timewait_sock* tw)
    {
        int before = tw_destroyed;
        // Worked out before the loop because the record may be freed once its timer runs. The
        // 32-bit subtraction survives a jiffies wrap; a timer 1000 jiffies away gives at most 2002
        // ticks, so a timer that never fires fails the test instead of hanging it.
        unsigned long limit = 2 * (tw->tw_timer.expires - u32(jiffies)) + 2, ticks = 0;
        while (tw_destroyed == before && ticks < limit) {
            jiffies++;
            ticks++;
            timer_softirq_host_run();
        }
        EXPECT_EQ(tw_destroyed, before + 1) << "the timer did not end the record";
        return ticks;
    }
};

TEST_F(TimeWaitTest, TheRecordTakesTheSocketsPlaceInBothTables)
{
    sock* sk = established(7000);
    inet_timewait_sock* tw = time_wait(sk);
    ASSERT_NE(tw, nullptr);
    EXPECT_EQ(tw->common.sk_state, TCP_ST_TIME_WAIT);
    EXPECT_EQ(tw->tw_substate, TCP_ST_TIME_WAIT);
    EXPECT_EQ(tw->common.sk_hash, sk->sk_hash);
    EXPECT_EQ(tw->tw_sport, inet_sk(sk)->source_port);
    // The bucket now has two owners, socket and record, and goes away only when both have left it.
    EXPECT_EQ(tw->tw_tb, inet_csk(sk)->bind_bucket);
    // One reference each for the timer, the established table and the bind bucket.
    EXPECT_EQ(refcount_read(&tw->common.sk_refcnt), 3);
    EXPECT_EQ(atomic_read(&row.tw_count), 1);
    EXPECT_TRUE(hlist_nulls_unhashed(&sk->sk_node));

    sock* found = lookup(7000);
    ASSERT_EQ(found, tw_to_sk(tw));
    EXPECT_EQ(refcount_read(&tw->common.sk_refcnt), 4);

    // As a segment that ends the record does: with the lookup's reference.
    inet_put_port(sk);
    local_bh_disable();
    inet_twsk_deschedule_put(tw);
    local_bh_enable();
    EXPECT_EQ(tw_destroyed, 1);
    EXPECT_EQ(lookup(7000), nullptr);
    EXPECT_EQ(bucket_of_port(7000), nullptr) << "the record was the port's last owner";
    EXPECT_EQ(atomic_read(&row.tw_count), 0);
}

TEST_F(TimeWaitTest, TheTimerEndsTheRecordAndCountsShortLivesApart)
{
    // The two lifetimes sit on either side of the boundary: 1000 jiffies still counts as a short
    // life and ends in TWKilled, 1001 ends in TW.
    struct {
        int timeo;
        bool killed_early;
    } cases[] = {{1000, true}, {1001, false}};
    for (auto& c : cases) {
        u32 tw_before = tcp_ext_counter_read(&init_net, TCPX_TW);
        u32 killed_before = tcp_ext_counter_read(&init_net, TCPX_TWKilled);
        tw_destroyed = 0;
        sock* sk = established(7001);
        inet_timewait_sock* tw = time_wait(sk, c.timeo);
        ASSERT_NE(tw, nullptr);
        EXPECT_EQ(tw->kill_early, c.killed_early ? 1u : 0u) << c.timeo;
        inet_put_port(sk);
        EXPECT_GE(expire(tw), unsigned(c.timeo));
        EXPECT_EQ(tcp_ext_counter_read(&init_net, TCPX_TWKilled), killed_before + (c.killed_early ? 1 : 0));
        EXPECT_EQ(tcp_ext_counter_read(&init_net, TCPX_TW), tw_before + (c.killed_early ? 0 : 1));
        EXPECT_EQ(lookup(7001), nullptr);
        EXPECT_EQ(atomic_read(&row.tw_count), 0);
    }
}

// The first 100 jiffies mark the record as a short life; moving the expiry to 5000 must clear that
// mark and leave tw_count at 1.
TEST_F(TimeWaitTest, ReArmingMovesTheExpiryWithoutCountingAgain)
{
    sock* sk = established(7002);
    inet_timewait_sock* tw = time_wait(sk, 100);
    ASSERT_NE(tw, nullptr);
    inet_twsk_reschedule(tw, 5000);
    EXPECT_EQ(atomic_read(&row.tw_count), 1);
    EXPECT_FALSE(tw->kill_early);
    inet_put_port(sk);
    EXPECT_GE(expire(tw), 5000u);
    EXPECT_EQ(atomic_read(&row.tw_count), 0);
}

TEST_F(TimeWaitTest, TheLimitRefusesRecordsUntilOneEnds)
{
    row.sysctl_max_tw_buckets = 2;
    sock* a = established(7003);
    sock* b = established(7004);
    sock* c = established(7005);
    // Only this record can end during expire(ta), which runs at most 2 * 100 + 2 = 202 ticks; the
    // other keeps the full TIME-WAIT length.
    inet_timewait_sock* ta = time_wait(a, 100);
    inet_timewait_sock* tb = time_wait(b);
    ASSERT_NE(ta, nullptr);
    ASSERT_NE(tb, nullptr);
    // A refusal leaves c established and hashed, so the same socket can be tried again once a
    // place is free.
    EXPECT_EQ(inet_twsk_alloc(c, &row, TCP_ST_TIME_WAIT), nullptr);
    inet_put_port(a);
    inet_put_port(b);
    expire(ta);
    EXPECT_EQ(atomic_read(&row.tw_count), 1);
    inet_timewait_sock* tc = time_wait(c);
    ASSERT_NE(tc, nullptr);
    inet_put_port(c);
    for (inet_timewait_sock* t : {tb, tc}) {
        ASSERT_EQ(lookup(t->common.sk_num), tw_to_sk(t));  // the reference the ending takes
        local_bh_disable();
        inet_twsk_deschedule_put(t);
        local_bh_enable();
    }
    EXPECT_EQ(atomic_read(&row.tw_count), 0);
}

TEST_F(TimeWaitTest, SockGenPutReleasesEachKindItsOwnWay)
{
    // Static because the destructor is a plain function pointer, so its lambda can't capture a
    // local; it is reset by hand since it survives a repeated run.
    static int req_destroyed;
    req_destroyed = 0;
    static const request_sock_methods methods = {.family = AF_INET, .obj_size = sizeof(request_sock),
                                                 .destructor = [](request_sock*) { req_destroyed++; }};
    auto* req = static_cast<request_sock*>(kzalloc(sizeof(request_sock), GFP_KERNEL));
    ASSERT_NE(req, nullptr);
    // sock_gen_put gets a plain sock pointer, and the state is what marks this one as a request.
    req->common.sk_state = TCP_ST_NEW_SYN_RECV;
    req->req_methods = &methods;
    refcount_set(&req->common.sk_refcnt, 2);
    sock_gen_put(req_to_sk(req));
    EXPECT_EQ(req_destroyed, 0);
    sock_gen_put(req_to_sk(req));
    EXPECT_EQ(req_destroyed, 1);

    sock* sk = established(7006);
    inet_timewait_sock* tw = time_wait(sk);
    ASSERT_NE(tw, nullptr);
    inet_put_port(sk);
    local_bh_disable();
    if (del_timer(&tw->tw_timer))  // as the timer would: out of the tables, count and reference
        atomic_dec(&row.tw_count);
    // Unlinking leaves the count alone; inet_twsk_unbind gives back the bucket's reference, so 3
    // becomes 2. The timer's and the table's are left for the two puts below.
    hlist_nulls_del_init_rcu(&tw->common.sk_node);
    inet_twsk_unbind(tw, &h);
    local_bh_enable();
    EXPECT_EQ(refcount_read(&tw->common.sk_refcnt), 2);
    sock_gen_put(tw_to_sk(tw));
    sock_gen_put(tw_to_sk(tw));
    EXPECT_EQ(tw_destroyed, 1);
}

TEST_F(TimeWaitTest, PurgeEndsOnlyTheDyingNamespacesRecordsOfTheFamily)
{
    auto dying = std::make_unique<net_namespace>();
    memset(static_cast<void*>(dying.get()), 0, sizeof(net_namespace));
    // A count of zero is what marks the namespace as dying for the purge; init_net is still in
    // use, so its record stays.
    refcount_set(&dying->count, 0);
    sock* live4 = established(7007);
    sock* dead4 = established(7008, 40000, dying.get());
    sock* dead6 = established(7009, 40000, dying.get(), AF_INET6);
    inet_timewait_sock* tw_live = time_wait(live4);
    inet_timewait_sock* tw_dead4 = time_wait(dead4);
    inet_timewait_sock* tw_dead6 = time_wait(dead6);
    ASSERT_TRUE(tw_live && tw_dead4 && tw_dead6);
    for (sock* s : {live4, dead4, dead6})
        inet_put_port(s);

    inet_twsk_purge(&h, AF_INET);
    // Of the three records only the IPv4 one of the dying namespace matches both conditions.
    EXPECT_EQ(tw_destroyed, 1);
    EXPECT_EQ(lookup(7008, 40000, dying.get()), nullptr);
    EXPECT_EQ(atomic_read(&row.tw_count), 2);
    ASSERT_EQ(lookup(7007), tw_to_sk(tw_live));
    // The IPv6 record is found by IPv4 addresses because make() fills those in for either family.
    // This lookup and the one before it take the references that the two endings below give back.
    ASSERT_EQ(lookup(7009, 40000, dying.get()), tw_to_sk(tw_dead6)) << "the other family stays";

    local_bh_disable();
    inet_twsk_deschedule_put(tw_live);
    // This record points at the dying namespace, which is freed when the test body returns, ahead
    // of TearDown, so it has to end here.
    inet_twsk_deschedule_put(tw_dead6);
    local_bh_enable();
    EXPECT_EQ(tw_destroyed, 3);
}

}  // namespace
}  // namespace tcptables
