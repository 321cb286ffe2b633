// The output lookup for a policy's template, larval associations and the acquire, and the
// lifetimes: byte and packet limits on use, soft and hard expiries by the lifetime timer.
#include "xfrm_fixture.h"

#include <varnu/timekeeping.h>

#include <host_xfrm.h>

using namespace varnu;
using namespace xfrm_test;

namespace {

struct FindTest : XfrmTest {
    xfrm_policy* pol = nullptr;
    xfrm_template tmpl{};
    xfrm_flow fl{};
    xfrm_address daddr = v4("10.0.0.2");
    xfrm_address saddr = v4("10.0.0.1");

    void SetUp() override
    {
        XfrmTest::SetUp();
        // Lifetimes count wall-clock seconds; the host's clock starts at 0, which would read as
        // "never used".
        timespec64 ts = {1700000000, 0};
        ASSERT_EQ(do_settimeofday64(&ts), 0);
        // Zeroed memory with just the net set, so every other policy field reads as 0. TearDown
        // frees it before the base fixture goes down.
        pol = static_cast<xfrm_policy*>(calloc(1, sizeof(xfrm_policy)));
        pol->net = net;
        tmpl.id.daddr = daddr;
        tmpl.id.proto = IPPROTO_ESP;
        tmpl.saddr = saddr;
        tmpl.encap_family = AF_INET;
        tmpl.reqid = 1;
        tmpl.mode = XFRM_MODE_TUNNEL;
        fl.v4.daddr = daddr.a4;
        fl.v4.saddr = saddr.a4;
        fl.v4.protocol = IPPROTO_UDP;
        fl.v4.sport = cpu_to_be16(1000);
        fl.v4.dport = cpu_to_be16(53);
    }
    void TearDown() override
    {
        free(pol);
        XfrmTest::TearDown();
    }
    // Clears err first, so a code left by an earlier call cannot pass for this one's. A state that
    // comes back carries a reference, which the test has to drop with xfrm_state_put.
    xfrm_state* find(int* err)
    {
        *err = 0;
        return xfrm_state_find(&daddr, &saddr, &fl, &tmpl, pol, err, AF_INET, 0);
    }
    u32 count()
    {
        xfrm_sad_info si;
        xfrm_sad_getinfo(net, &si);
        return si.count;
    }
    // Runs the lifetime timer now, as its expiry would (the queued instance taken off first).
    hrtimer_restart fire(xfrm_state* x)
    {
        hrtimer_cancel(&x->lifetime_timer);
        // The callback is called by hand, so the timer core never sees its result. After
        // HRTIMER_REARM the new expiry is stored in the timer, but nothing queues it again; a test
        // moves on by changing add_time and firing once more.
        return x->lifetime_timer.callback(&x->lifetime_timer);
    }
};

TEST_F(FindTest, WithoutAKeyManagerNothingIsCreated)
{
    int err;
    EXPECT_EQ(find(&err), nullptr);
    EXPECT_EQ(err, -ESRCH);
    EXPECT_EQ(count(), 0u);
    register_km();
    // The second way to have no manager: one is registered but reports itself as not alive. The
    // lookup has to fail just as it does with none registered, and without sending an acquire.
    log.alive = false;
    EXPECT_EQ(find(&err), nullptr);
    EXPECT_EQ(err, -ESRCH) << "no manager alive";
    EXPECT_EQ(log.acquires, 0);
}

TEST_F(FindTest, AcceptedAcquireLeavesALarvalAssociation)
{
    register_km();
    int err;
    xfrm_state* x = find(&err);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->walk.state, XFRM_STATE_ACQ);
    EXPECT_EQ(log.acquires, 1);
    EXPECT_EQ(count(), 1u);
    // A larval association gets a hard limit of 30 seconds, so an acquire that nobody completes
    // does not block the flow for good.
    EXPECT_EQ(x->lifetime.hard_add_expires_seconds, 30u);
    // The temporary selector is filled from the flow rather than the template: the exact ports,
    // and a prefix of 32 for the single destination host.
    EXPECT_EQ(x->selector.dport, cpu_to_be16(53));
    EXPECT_EQ(x->selector.sport, cpu_to_be16(1000));
    EXPECT_EQ(x->selector.prefixlen_d, 32);
    // This drops just the caller's reference. The larval association stays in the tables, and that
    // is what the next find() runs into.
    xfrm_state_put(x);

    EXPECT_EQ(find(&err), nullptr);
    EXPECT_EQ(err, -EAGAIN) << "the acquire is in progress";
    EXPECT_EQ(log.acquires, 1);
}

// Differs from the case without a manager in that one is alive here but turns the acquire down.
// The association prepared for the request must not stay behind, or later lookups would get
// -EAGAIN for a negotiation nobody runs.
TEST_F(FindTest, RefusedAcquireCreatesNothing)
{
    register_km();
    log.accept = false;
    int err;
    EXPECT_EQ(find(&err), nullptr);
    EXPECT_EQ(err, -ESRCH);
    EXPECT_EQ(count(), 0u);
}

// An ICMP flow carries its type and code where other protocols have ports. Both go into the
// temporary selector with full masks, so the larval association stands for this type and code
// alone.
TEST_F(FindTest, TemporarySelectorOfAnIcmpFlow)
{
    register_km();
    fl.v4.protocol = IPPROTO_ICMP;
    fl.v4.sport = cpu_to_be16(8);  // type
    fl.v4.dport = cpu_to_be16(3);  // code
    int err;
    xfrm_state* x = find(&err);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->selector.sport, cpu_to_be16(8));
    EXPECT_EQ(x->selector.dport, cpu_to_be16(3));
    EXPECT_EQ(x->selector.sport_mask, 0xffff);
    EXPECT_EQ(x->selector.dport_mask, 0xffff);
    EXPECT_EQ(x->selector.proto, IPPROTO_ICMP);
    xfrm_state_put(x);
}

// The dying flag is compared before the age. In the first case the association added at 100 beats
// the one added at 200 because the latter is dying; with equal flags the larger add_time wins, so
// 300 beats 200 in the last case.
TEST_F(FindTest, FreshAssociationsWinOverDyingAndOlderOnes)
{
    struct {
        const char* name;
        u8 dying_a, dying_b;
        u64 add_a, add_b;
        bool a_wins;
    } cases[] = {
        {"the older one is fresh", 0, 1, 100, 200, true},
        {"equally fresh: the newer", 0, 0, 100, 200, false},
        {"equally dying: the newer", 1, 1, 300, 200, true},
    };
    for (auto& c : cases) {
        xfrm_state* a = add("10.0.0.2", "10.0.0.1", 0x100);
        xfrm_state* b = add("10.0.0.2", "10.0.0.1", 0x101);
        a->walk.dying = c.dying_a;
        b->walk.dying = c.dying_b;
        a->curlft.add_time = c.add_a;
        b->curlft.add_time = c.add_b;
        int err;
        xfrm_state* x = find(&err);
        EXPECT_EQ(x, c.a_wins ? a : b) << c.name;
        if (x)
            xfrm_state_put(x);
        // Both associations go before the next pass, which adds the same SPIs 0x100 and 0x101
        // again. The reference from find() has been dropped by then.
        EXPECT_EQ(xfrm_state_flush(net, 0, true, true), 0);
    }
}

// A template SPI of 0 is a wildcard, any other value has to match exactly. The accepting manager
// is registered so that the last step shows an SPI clash ending the lookup before any acquire is
// sent.
TEST_F(FindTest, TemplateSpiSelectsTheAssociation)
{
    register_km();
    xfrm_state* a = add("10.0.0.2", "10.0.0.1", 0x100);
    int err;
    xfrm_state* x = find(&err);
    EXPECT_EQ(x, a) << "SPI 0 takes any";
    if (x)
        xfrm_state_put(x);
    tmpl.id.spi = cpu_to_be32(0x100);
    x = find(&err);
    EXPECT_EQ(x, a);
    if (x)
        xfrm_state_put(x);
    // The SPI is in use under another request id: no new association may take it.
    tmpl.reqid = 2;
    EXPECT_EQ(find(&err), nullptr);
    EXPECT_EQ(err, -EEXIST);
    EXPECT_EQ(log.acquires, 0);
}

// An association in the error state that fits the flow settles the lookup with -ESRCH. The
// registered manager would accept an acquire, so the count of 0 shows that it was not asked.
TEST_F(FindTest, MatchingErrorStateReportsNoSuchAssociation)
{
    register_km();
    xfrm_state* a = add("10.0.0.2", "10.0.0.1", 0x100);
    a->walk.state = XFRM_STATE_ERROR;
    int err;
    EXPECT_EQ(find(&err), nullptr);
    EXPECT_EQ(err, -ESRCH);
    EXPECT_EQ(log.acquires, 0);
    a->walk.state = XFRM_STATE_VALID;
}

// The helper sets the last number handed out, not the next one. From 0xfffffffe the next is
// 0xffffffff; the one after would wrap to 0, which is skipped, giving 1.
TEST_F(FindTest, AcquireSequenceNeverGivesZero)
{
    host::xfrm_acqseq_set(0xfffffffe);
    EXPECT_EQ(xfrm_get_acqseq(), 0xffffffffu);
    EXPECT_EQ(xfrm_get_acqseq(), 1u);
}

// A limit counts as reached when the counter equals it: 999 of 1000 bytes passes, 1000 does not.
// XFRM_INF switches off the limit a case is not about.
TEST_F(FindTest, HardCountLimitsExpireAtOnce)
{
    register_km();
    struct {
        const char* name;
        u64 hard_bytes, hard_packets, bytes, packets;
        int result;
    } cases[] = {
        {"below the byte limit", 1000, XFRM_INF, 999, 1, 0},
        {"byte limit reached", 1000, XFRM_INF, 1000, 1, -EINVAL},
        {"packet limit reached", XFRM_INF, 10, 0, 10, -EINVAL},
    };
    for (auto& c : cases) {
        // The log is emptied for each case, so that the count of exactly one hard expiry below
        // belongs to this association.
        log.events.clear();
        xfrm_state* x = add("10.0.0.2", "10.0.0.1", 0x100);
        x->lifetime.hard_byte_limit = c.hard_bytes;
        x->lifetime.hard_packet_limit = c.hard_packets;
        x->curlft.bytes = c.bytes;
        x->curlft.packets = c.packets;
        EXPECT_EQ(xfrm_state_check_expire(x), c.result) << c.name;
        EXPECT_NE(x->curlft.use_time, 0u) << c.name << ": first use noted";
        if (c.result) {
            // The check itself just marks the association as expired and refuses the packet.
            // Removing it and telling the manager is left to the lifetime timer, which fire() runs
            // next.
            EXPECT_EQ(x->walk.state, XFRM_STATE_EXPIRED) << c.name;
            // The timer deletes the association, and x is still read afterwards, so the test needs
            // a reference of its own.
            xfrm_state_hold(x);
            fire(x);
            EXPECT_EQ(x->walk.state, XFRM_STATE_DEAD) << c.name;
            EXPECT_EQ(log.count(XFRM_KM_EXPIRE, 1), 1) << c.name << ": hard expiry";
            xfrm_state_put(x);
        } else {
            EXPECT_EQ(xfrm_state_flush(net, 0, true, true), 0);
        }
    }
}

// Reaching the soft limit does not refuse the packet, so both checks return 0. The first sets the
// dying flag, and the second sees it and sends no further event.
TEST_F(FindTest, SoftCountLimitIsReportedOnce)
{
    register_km();
    xfrm_state* x = add("10.0.0.2", "10.0.0.1", 0x100);
    x->lifetime.soft_packet_limit = 5;
    x->curlft.packets = 5;
    EXPECT_EQ(xfrm_state_check_expire(x), 0);
    EXPECT_EQ(xfrm_state_check_expire(x), 0);
    EXPECT_EQ(x->walk.dying, 1);
    EXPECT_EQ(log.count(XFRM_KM_EXPIRE, 0), 1);
}

TEST_F(FindTest, UncompletedLarvalAssociationExpires)
{
    register_km();
    xfrm_mark m{};
    // The true argument asks for a larval association to be created when none is found. The
    // reference returned keeps x readable after the timer has deleted it, until the put at the
    // end.
    xfrm_state* x = xfrm_find_acq(net, &m, XFRM_MODE_TUNNEL, 1, 0, IPPROTO_ESP, &daddr, &saddr, true, AF_INET);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->lifetime.hard_add_expires_seconds, 30u);
    EXPECT_EQ(fire(x), HRTIMER_REARM) << "not yet";
    EXPECT_EQ(x->walk.state, XFRM_STATE_ACQ);
    // Moving add_time back ages the association without waiting. With 30 seconds gone of a limit
    // of 30 nothing is left, and that already counts as expired.
    x->curlft.add_time -= 30;
    EXPECT_EQ(fire(x), HRTIMER_STOP);
    EXPECT_EQ(x->walk.state, XFRM_STATE_DEAD);
    EXPECT_EQ(log.count(XFRM_KM_EXPIRE, 1), 1);
    EXPECT_EQ(count(), 0u);
    xfrm_state_put(x);
}

TEST_F(FindTest, SoftThenHardAddExpiry)
{
    register_km();
    xfrm_state* x = add("10.0.0.2", "10.0.0.1", 0x100);
    xfrm_state_hold(x);
    x->lifetime.soft_add_expires_seconds = 10;
    x->lifetime.hard_add_expires_seconds = 20;
    // Nothing is due yet. This run picks the soft expiry as the next event and notes it: the armed
    // flag is set and the 10 seconds until then are saved.
    EXPECT_EQ(fire(x), HRTIMER_REARM);
    EXPECT_TRUE(x->event_flags & XFRM_EVENT_SOFT_ARMED);
    EXPECT_EQ(x->saved_soft_timeout, 10);
    EXPECT_TRUE(log.events.empty());

    x->curlft.add_time -= 10;  // ten seconds on
    // The soft limit is reached while 10 of the 20 seconds to the hard limit remain, so the
    // manager is told and the timer asks to run again.
    EXPECT_EQ(fire(x), HRTIMER_REARM);
    EXPECT_EQ(x->walk.dying, 1);
    EXPECT_EQ(log.count(XFRM_KM_EXPIRE, 0), 1);

    x->curlft.add_time -= 10;  // twenty
    EXPECT_EQ(fire(x), HRTIMER_STOP);
    EXPECT_EQ(x->walk.state, XFRM_STATE_DEAD);
    EXPECT_EQ(log.count(XFRM_KM_EXPIRE, 1), 1);
    xfrm_state_put(x);
}

TEST_F(FindTest, ClockStepPastTheHardLimitKeepsTheSoftExpiryFirst)
{
    register_km();
    xfrm_state* x = add("10.0.0.2", "10.0.0.1", 0x100);
    x->lifetime.soft_add_expires_seconds = 10;
    x->lifetime.hard_add_expires_seconds = 20;
    // This first run matters: it arms the soft expiry. The armed flag is what lets the next run
    // tell a clock step from an association that has really outlived its hard limit.
    EXPECT_EQ(fire(x), HRTIMER_REARM);
    ASSERT_TRUE(x->event_flags & XFRM_EVENT_SOFT_ARMED);

    x->curlft.add_time -= 25;  // the wall clock jumped 25 s before the soft expiry ran
    // Both clocks are read before the timer runs, so the comparisons below allow a second of
    // slack.
    s64 now = ktime_get_real_seconds();
    ktime_t base = hrtimer_cb_get_time(&x->lifetime_timer);
    EXPECT_EQ(fire(x), HRTIMER_REARM);
    EXPECT_EQ(x->walk.state, XFRM_STATE_VALID) << "not expired by the step";
    EXPECT_EQ(log.count(XFRM_KM_EXPIRE, 0), 1) << "the soft expiry comes now";
    EXPECT_EQ(log.count(XFRM_KM_EXPIRE, 1), 0);
    // The add time is rewritten to the saved soft timeout plus one second ago, 10 + 1 = 11, so the
    // association is just past its soft limit and no longer 25 seconds old.
    EXPECT_NEAR(s64(x->curlft.add_time), now - 11, 1);
    // The stored expiry is an absolute time on the timer's own clock, so the base is subtracted to
    // get the delay.
    ktime_t due = hrtimer_get_expires(&x->lifetime_timer) - base;
    EXPECT_NEAR(double(due), 10.0 * NSEC_PER_SEC, 1.0 * NSEC_PER_SEC) << "the hard expiry 20 - 10 s later";
}

}  // namespace

namespace {

TEST_F(FindTest, AssociationWithoutSourceServesEverySource)
{
    xfrm_state* a = add("10.0.0.2", "0.0.0.0", 0x100);
    int err;
    xfrm_state* x = find(&err);
    EXPECT_EQ(x, a) << "found in the bucket of the unspecified source";
    if (x)
        xfrm_state_put(x);
}

TEST_F(FindTest, FlowOutsideTheSelectorIsNotServed)
{
    register_km();
    xfrm_state* a = add("10.0.0.2", "10.0.0.1", 0x100);
    a->selector.family = AF_INET;
    a->selector.daddr = v4("192.168.0.0");
    a->selector.prefixlen_d = 16;
    int err;
    xfrm_state* x = find(&err);
    ASSERT_NE(x, nullptr);
    EXPECT_NE(x, a);
    EXPECT_EQ(x->walk.state, XFRM_STATE_ACQ) << "a larval association stands for the flow";
    xfrm_state_put(x);
}

}  // namespace
