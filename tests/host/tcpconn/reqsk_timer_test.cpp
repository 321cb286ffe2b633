// The SYN-ACK timer's policy: the pruning of the retry threshold under a long SYN queue,
// the resend and expiry decision with and without deferred accept, and the wait between
// expiries.
#include "tcpconn_fixture.h"

namespace tcpconntest {
namespace {

TEST(ReqskTimer, PruningStartsAboveHalfTheBacklogAndStopsAtTwo)
{
    struct {
        int qlen, young;
        u32 backlog;
        int thresh;
    } cases[] = {
        {4, 0, 5, 5},      // 2 * 4 = 8 is not above max(8, 5)
        {5, 0, 5, 2},      // above: nothing young, down to 2
        {5, 5, 5, 5},      // all young: qlen < 2 * young
        {100, 10, 5, 2},   // young doubles 20, 40, 80, 160; thresh 5, 4, 3, 2
        {100, 30, 5, 4},   // 60 <= 100, then 120 > 100
        {100, 10, 200, 5}, // 200 is not above a backlog of 200
    };
    for (auto& c : cases) {
        int thresh = 5;
        inet_reqsk_prune_threshold(c.qlen, c.young, c.backlog, &thresh);
        EXPECT_EQ(thresh, c.thresh) << "qlen " << c.qlen << " young " << c.young << " backlog " << c.backlog;
    }
}

TEST(ReqskTimer, WaitDoublesFromTwoSecondsUpToTheCap)
{
    unsigned long expected[] = {250, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
    for (unsigned n = 0; n < 10; n++)
        EXPECT_EQ(inet_reqsk_synack_wait(n), expected[n]) << n;
    EXPECT_EQ(inet_reqsk_synack_wait(127), 30000u);
}

TEST(ReqskTimer, ResendAndExpiryWithoutDeferredAccept)
{
    // Five retries: resent at expiries 1 to 5 (timeouts 0 to 4), dropped at the sixth.
    for (u8 timeouts = 0; timeouts <= 5; timeouts++) {
        request_sock req{};
        req.req_timeouts = timeouts;
        bool expire, resend;
        inet_reqsk_synack_decide(&req, 5, 5, 0, &expire, &resend);
        EXPECT_EQ(expire, timeouts == 5) << int(timeouts);
        EXPECT_TRUE(resend);
    }
}

TEST(ReqskTimer, DeferredAcceptHoldsAnAcknowledgedRequest)
{
    // Count 3 with 5 retries: the caller passes max_retries = 3.
    struct {
        u8 timeouts;
        bool acked, expire, resend;
    } cases[] = {
        {0, true, false, false}, {1, true, false, false}, {2, true, false, true}, {4, true, false, true},
        {5, true, true, true},   {0, false, false, true}, {5, false, true, true},
    };
    for (auto& c : cases) {
        request_sock req{};
        req.req_timeouts = c.timeouts;
        req.req_acked = c.acked;
        bool expire, resend;
        inet_reqsk_synack_decide(&req, 5, 3, 3, &expire, &resend);
        EXPECT_EQ(expire, c.expire) << int(c.timeouts) << (c.acked ? " acked" : "");
        EXPECT_EQ(resend, c.resend) << int(c.timeouts) << (c.acked ? " acked" : "");
    }
}

}  // namespace
}  // namespace tcpconntest
