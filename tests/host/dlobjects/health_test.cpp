// Devlink health reporters: creation refusals, reports with auto-recovery and the grace
// period, the stored dump and its clearing, the reporter message, the set, recover and
// diagnose commands, and the dump command across passes with a dump replaced between them.
#include "devlink_fixture.h"

#include <varnu/jiffies.h>

#include <host_waits.h>

namespace varnu::nltest {
namespace {

// Drives health reporters from both sides: directly, as a driver reporting errors, and through
// netlink commands, as a user would. The fixture passes itself as the reporter's private data, so
// the static callbacks find it through self, count their calls there and take their results and
// sizes from its fields. Time is the global jiffies_64, which SetUp fixes at a known value and
// advance_ms moves, so grace periods and dump times can be computed exactly. Replies are flattened
// by fmsg_items and compared with object_of_pairs, which hides where a long message was split.
struct HealthTest : DevlinkTest {
    int recover_calls = 0;
    int recover_result = 0;
    int dump_calls = 0;
    // Sets the size of the dump. The tests that need it to span several messages raise it to 600.
    int dump_pairs = 2;
    int diagnose_pairs = 1;
    // The clock is a global shared with other tests in the process, so TearDown puts the old value
    // back.
    u64 saved_jiffies = 0;

    static HealthTest* self(devlink_health_reporter* r) { return static_cast<HealthTest*>(devlink_health_reporter_priv(r)); }
    static int recover(devlink_health_reporter* r, void*)
    {
        self(r)->recover_calls++;
        return self(r)->recover_result;
    }
    // The pairs share one name and carry their index as the value. The first failing put ends the
    // loop and its error reaches the caller of the callback.
    static int pairs(devlink_fmsg* f, int n, const char* name)
    {
        for (int i = 0; i < n; i++) {
            int err = devlink_fmsg_u32_pair_put(f, name, u32(i));
            if (err)
                return err;
        }
        return 0;
    }
    // Puts bare pairs without an object around them. The object start and end that the tests
    // expect in a reply are added by the code that calls this.
    static int take(devlink_health_reporter* r, devlink_fmsg* f, void*)
    {
        self(r)->dump_calls++;
        return pairs(f, self(r)->dump_pairs, "dump");
    }
    static int diagnose(devlink_health_reporter* r, devlink_fmsg* f) { return pairs(f, self(r)->diagnose_pairs, "diag"); }

    static constexpr devlink_health_reporter_ops full = {"fw", recover, take, diagnose};
    // Without any callbacks, this reporter shows which settings and commands depend on an
    // operation being there. Its name differs from that of the full one, so both can exist on one
    // instance.
    static constexpr devlink_health_reporter_ops bare = {"tx", nullptr, nullptr, nullptr};

    void SetUp() override
    {
        DevlinkTest::SetUp();
        saved_jiffies = jiffies_64;
        // A fixed start makes the time of a dump predictable: as long as a test doesn't advance
        // the clock, a dump is stamped with tick 100000.
        jiffies_64 = 100000;
    }
    void TearDown() override
    {
        // The hook is removed before the base class tears down, so that a sleep during cleanup
        // doesn't run code belonging to a finished test. The clock is restored last, after
        // everything that might still read it.
        host_schedule_timeout = nullptr;
        DevlinkTest::TearDown();
        jiffies_64 = saved_jiffies;
    }
    // Destruction is queued in cleanups, so a reporter made here must not also be destroyed by the
    // test. An error pointer is returned but not queued. A test that destroys its reporter itself
    // calls the create function directly.
    devlink_health_reporter* make(const devlink_health_reporter_ops* ops, u64 grace, bool autorec)
    {
        devlink_health_reporter* r = devlink_health_reporter_create(dl, ops, grace, autorec, this);
        EXPECT_FALSE(IS_ERR(r));
        if (!IS_ERR(r))
            cleanups.push_back([r] { devlink_health_reporter_destroy(r); });
        return r;
    }
    // Divides by the milliseconds in a tick, so with an HZ of 250 a step of 2000 ms adds 500
    // ticks. A step shorter than one tick adds nothing.
    static void advance_ms(u64 ms) { jiffies_64 += ms / (1000 / HZ); }
    std::vector<u8> name(const char* n) { return str_attr(DL_ATTR_REPORTER_NAME, n); }
    // The reporter nest of a get reply.
    std::vector<tattr> get(const char* n)
    {
        auto r = replies(ask(DL_CMD_REPORTER_GET, name(n)));
        EXPECT_EQ(r.size(), 1u);
        if (r.empty() || !r[0].find(DL_ATTR_REPORTER))
            return {};
        return r[0].find(DL_ATTR_REPORTER)->kids();
    }
    // The items of formatted-message replies, flattened, in order.
    static std::vector<int> fmsg_items(const std::vector<dmsg>& msgs)
    {
        std::vector<int> out;
        for (auto& d : msgs) {
            const tattr* f = d.find(DL_ATTR_FMSG);
            EXPECT_NE(f, nullptr);
            if (f)
                for (const tattr& a : f->kids())
                    out.push_back(a.type);
        }
        return out;
    }
    // The item types a formatted message of `n` u32 pairs in one object encodes to.
    static std::vector<int> object_of_pairs(int n)
    {
        std::vector<int> want = {DL_ATTR_FMSG_OBJ_START};
        for (int i = 0; i < n; i++)
            for (int t : {DL_ATTR_FMSG_PAIR_START, DL_ATTR_FMSG_NAME, DL_ATTR_FMSG_VALUE_TYPE, DL_ATTR_FMSG_VALUE,
                          DL_ATTR_FMSG_NEST_END})
                want.push_back(t);
        want.push_back(DL_ATTR_FMSG_NEST_END);
        return want;
    }
};

TEST_F(HealthTest, CreationRefusals)
{
    // Takes the name "fw", which makes the next creation a duplicate. The two after it use the
    // free name "tx", so their refusal can only come from asking for recovery settings without a
    // recover callback.
    make(&full, 0, false);
    EXPECT_EQ(PTR_ERR(devlink_health_reporter_create(dl, &full, 0, false, this)), -EEXIST);
    EXPECT_EQ(PTR_ERR(devlink_health_reporter_create(dl, &bare, 0, true, this)), -EINVAL) << "auto-recover, no recover";
    EXPECT_EQ(PTR_ERR(devlink_health_reporter_create(dl, &bare, 10, false, this)), -EINVAL) << "grace, no recover";
}

TEST_F(HealthTest, AutoRecoveryRespectsStateAndGracePeriod)
{
    devlink_health_reporter* r = make(&full, 10000, true);
    // No recovery has happened yet for the grace period to count from, so the first report
    // recovers at once and leaves the reporter healthy.
    EXPECT_EQ(devlink_health_report(r, "first", nullptr), 0);
    EXPECT_EQ(r->recovery_count, 1u);
    EXPECT_EQ(r->state, DL_HEALTH_HEALTHY);
    advance_ms(2000);
    EXPECT_EQ(devlink_health_report(r, "within grace", nullptr), -ECANCELED);
    EXPECT_EQ(r->state, DL_HEALTH_ERROR);
    // Now 22000 ms after the recovery, well past the grace period of 10000. What refuses this
    // report is the error state left by the one before.
    advance_ms(20000);
    EXPECT_EQ(devlink_health_report(r, "still in error", nullptr), -ECANCELED) << "an unhandled error blocks recovery";
    EXPECT_EQ(recover_calls, 1);
    // Refused reports count as errors too, while the recover callback has run just once.
    EXPECT_EQ(r->error_count, 3u);
    // Healthy again through the command; a report long after the last recovery recovers.
    EXPECT_EQ(status(DL_CMD_REPORTER_RECOVER, name("fw")), 0);
    EXPECT_EQ(r->state, DL_HEALTH_HEALTHY);
    advance_ms(2000);
    EXPECT_EQ(devlink_health_report(r, "within grace of the command's recovery", nullptr), -ECANCELED);
    devlink_health_reporter_state_update(r, DL_HEALTH_HEALTHY);
    // 12000 ms after the command's recovery. The state was set healthy first, because the refused
    // report had left it in error and that alone would block recovery.
    advance_ms(10000);
    EXPECT_EQ(devlink_health_report(r, "after the grace", nullptr), 0);
    // The first report, the command and this report make three recoveries.
    EXPECT_EQ(r->recovery_count, 3u);
    EXPECT_EQ(recover_calls, 3);
    // A failing recovery leaves state and counters.
    devlink_health_reporter_state_update(r, DL_HEALTH_HEALTHY);
    // Healthy state and an expired grace period let the report reach the callback, so the -EIO
    // below is the callback's own result and not a refusal.
    advance_ms(20000);
    recover_result = -EIO;
    EXPECT_EQ(devlink_health_report(r, "fails", nullptr), -EIO);
    EXPECT_EQ(r->recovery_count, 3u);
    EXPECT_EQ(r->state, DL_HEALTH_ERROR);
    devlink_health_reporter_state_update(r, 7);  // not a state: ignored
    EXPECT_EQ(r->state, DL_HEALTH_ERROR);
}

TEST_F(HealthTest, AGracePeriodOfFourBillionMillisecondsIsNotCutTo32Bits)
{
    // 4294977296 ms, whose low 32 bits are 10000. Cut to 32 bits, the period would be over after
    // the 20000 ms below and the second report would recover.
    devlink_health_reporter* r = make(&full, (u64(1) << 32) + 10000, true);
    EXPECT_EQ(devlink_health_report(r, "first", nullptr), 0);
    // Rules out the error state as a reason for refusal, so only the length of the grace period
    // decides the second report.
    devlink_health_reporter_state_update(r, DL_HEALTH_HEALTHY);
    advance_ms(20000);  // past the low word's 10 s, far inside the whole period
    EXPECT_EQ(devlink_health_report(r, "second", nullptr), -ECANCELED);
    EXPECT_EQ(recover_calls, 1);
}

TEST_F(HealthTest, TheFirstDumpStaysUntilCleared)
{
    devlink_health_reporter* r = make(&full, 0, false);
    EXPECT_EQ(devlink_health_report(r, "one", nullptr), 0);
    EXPECT_EQ(recover_calls, 0) << "no auto-recovery";
    // Kept to tell by its address whether the second report replaced the dump. The count of dump
    // calls also shows that no second one was taken and thrown away.
    devlink_fmsg* first = r->dump_fmsg;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(devlink_health_report(r, "two", nullptr), 0);
    EXPECT_EQ(r->dump_fmsg, first);
    EXPECT_EQ(dump_calls, 1);
    auto kids = get("fw");
    ASSERT_NE(find_in(kids, DL_ATTR_REPORTER_DUMP_TIME), nullptr);
    // The clock has not moved since SetUp, so the dump's time is known exactly. Of the wall-clock
    // time only the presence can be checked.
    EXPECT_EQ(find_in(kids, DL_ATTR_REPORTER_DUMP_TIME)->u64v(), jiffies64_to_msecs(100000));
    EXPECT_NE(find_in(kids, DL_ATTR_REPORTER_DUMP_REAL_TIME), nullptr);
    EXPECT_EQ(status(DL_CMD_REPORTER_DUMP_CLEAR, name("fw")), 0);
    // Clearing removes the time from the reporter message along with the dump, and it is what lets
    // the third report store a new one.
    EXPECT_EQ(r->dump_fmsg, nullptr);
    EXPECT_EQ(find_in(get("fw"), DL_ATTR_REPORTER_DUMP_TIME), nullptr);
    EXPECT_EQ(devlink_health_report(r, "three", nullptr), 0);
    EXPECT_EQ(dump_calls, 2);
    EXPECT_NE(r->dump_fmsg, nullptr);
}

TEST_F(HealthTest, ReporterMessageAndSet)
{
    make(&full, 500, false);
    make(&bare, 0, false);
    auto kids = get("fw");
    EXPECT_EQ(find_in(kids, DL_ATTR_REPORTER_NAME)->str(), "fw");
    EXPECT_EQ(find_in(kids, DL_ATTR_REPORTER_STATE)->u8v(), DL_HEALTH_HEALTHY);
    EXPECT_EQ(find_in(kids, DL_ATTR_REPORTER_ERRORS)->u64v(), 0u);
    EXPECT_EQ(find_in(kids, DL_ATTR_REPORTER_GRACE_PERIOD)->u64v(), 500u);
    EXPECT_EQ(find_in(kids, DL_ATTR_REPORTER_AUTO_RECOVER)->u8v(), 0);
    kids = get("tx");
    EXPECT_EQ(find_in(kids, DL_ATTR_REPORTER_GRACE_PERIOD), nullptr) << "no recover: no recovery settings";
    EXPECT_EQ(find_in(kids, DL_ATTR_REPORTER_AUTO_RECOVER), nullptr);

    // A reporter without a recover callback refuses a recovery setting when one is given, yet
    // accepts a request that has only its name. The order matters little except that the one
    // successful change is read back after the loop.
    struct {
        const char* what;
        std::vector<u8> attrs;
        int err;
    } cases[] = {
        {"auto-recover without recover", cat({name("tx"), u8_attr(DL_ATTR_REPORTER_AUTO_RECOVER, 1)}), -EOPNOTSUPP},
        {"grace without recover", cat({name("tx"), u64_attr(DL_ATTR_REPORTER_GRACE_PERIOD, 5)}), -EOPNOTSUPP},
        {"nothing without recover", name("tx"), 0},
        {"both with recover", cat({name("fw"), u64_attr(DL_ATTR_REPORTER_GRACE_PERIOD, 900), u8_attr(DL_ATTR_REPORTER_AUTO_RECOVER, 5)}), 0},
        {"an unknown reporter", name("rx"), -EINVAL},
        {"no name", {}, -EINVAL},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(status(DL_CMD_REPORTER_SET, c.attrs), c.err);
    }
    kids = get("fw");
    EXPECT_EQ(find_in(kids, DL_ATTR_REPORTER_GRACE_PERIOD)->u64v(), 900u);
    // The 5 that was sent reads back as 1: the setting is stored as a truth value.
    EXPECT_EQ(find_in(kids, DL_ATTR_REPORTER_AUTO_RECOVER)->u8v(), 1);
    EXPECT_EQ(replies(dump(DL_CMD_REPORTER_GET)).size(), 2u);
    // The reporter exists but lacks the operation, which gives a different error from the -EINVAL
    // of an unknown name.
    EXPECT_EQ(status(DL_CMD_REPORTER_RECOVER, name("tx")), -EOPNOTSUPP);
    EXPECT_EQ(status(DL_CMD_REPORTER_DIAGNOSE, name("tx")), -EOPNOTSUPP);
    EXPECT_EQ(status(DL_CMD_REPORTER_DUMP_CLEAR, name("tx")), -EOPNOTSUPP);
}

TEST_F(HealthTest, DiagnoseSplitsBetweenItemsAndEndsWithDone)
{
    make(&full, 0, false);
    // One pair fits in a single message, 400 need several. Both must have the same form, so even
    // the single reply carries the multipart flag and is followed by a done message.
    for (int n : {1, 400}) {
        SCOPED_TRACE(n);
        diagnose_pairs = n;
        auto answers = ask(DL_CMD_REPORTER_DIAGNOSE, name("fw"));
        auto msgs = replies(answers);
        ASSERT_FALSE(msgs.empty());
        if (n > 1)
            EXPECT_GT(msgs.size(), 1u);
        for (auto& d : msgs) {
            EXPECT_EQ(d.cmd, DL_CMD_REPORTER_DIAGNOSE);
            EXPECT_TRUE(d.flags & NLM_F_MULTI);
        }
        EXPECT_EQ(fmsg_items(msgs), object_of_pairs(n));
        // At least two more messages follow the replies: the done message that ends the multipart
        // answer, and the acknowledgement of the request, an error message with code 0.
        ASSERT_GE(answers.size(), msgs.size() + 2);
        EXPECT_EQ(answers[msgs.size()].type, NLMSG_DONE);
        EXPECT_EQ(answers.back().type, NLMSG_ERROR);
        EXPECT_EQ(answers.back().error, 0);
    }
}

TEST_F(HealthTest, DumpGetTakesADumpAndResumesAcrossPasses)
{
    devlink_health_reporter* r = make(&full, 0, false);
    dump_pairs = 600;
    auto answers = dump(DL_CMD_REPORTER_DUMP_GET, name("fw"), true);
    auto msgs = replies(answers);
    EXPECT_GT(msgs.size(), 1u);
    EXPECT_EQ(fmsg_items(msgs), object_of_pairs(600));
    // Asking for a dump when none is stored takes one. The later passes read that stored dump, so
    // the callback is not run again.
    EXPECT_EQ(dump_calls, 1) << "the first pass took the dump";
    EXPECT_NE(r->dump_fmsg, nullptr);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back().type, NLMSG_DONE);
    EXPECT_EQ(answers.back().error, 0);

    // This test made no "tx" reporter. In a dump request the failure is read from the last
    // message, as there is no separate reply to look at.
    auto refused = dump(DL_CMD_REPORTER_DUMP_GET, name("tx"), true);
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused.back().error, -EINVAL) << "an unknown reporter";
}

TEST_F(HealthTest, ADumpReplacedBetweenPassesIsTrampled)
{
    devlink_health_reporter* r = make(&full, 0, false);
    // Large enough to need more than one pass. A dump that fitted in the first would be finished
    // before it could be replaced.
    dump_pairs = 600;
    // The request's first pass runs at once; the rest as the socket is read.
    EXPECT_GT(send_to(s, request().msg(u16(devlink_nl_family.id), NLM_F_REQUEST | NLM_F_DUMP, 9,
                                       cat({std::vector<u8>{DL_CMD_REPORTER_DUMP_GET, 1, 0, 0}, handle(), name("fw")}))
                             .bytes),
              0);
    // Shows that the first pass has already run and stored its dump, which is the state the
    // replacement below has to disturb.
    ASSERT_NE(r->dump_fmsg, nullptr);
    // Cleared and taken again within the same tick: same time, another dump.
    int other = nl_socket(NL_PROTO_GENERIC);
    ASSERT_EQ(nl_bind(other, 0), 0);
    auto cleared = ask_on(other, DL_CMD_REPORTER_DUMP_CLEAR, name("fw"));
    ASSERT_FALSE(cleared.empty());
    ASSERT_EQ(cleared.back().error, 0);
    ASSERT_EQ(devlink_health_report(r, "again", nullptr), 0);
    ASSERT_EQ(dump_calls, 2);
    // Reading resumes the passes, which now find a dump other than the one they began with. The
    // clock has not moved, so a comparison of dump times alone would see no difference and would
    // mix items of both dumps.
    auto answers = drain(s);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back().type, NLMSG_DONE);
    EXPECT_EQ(answers.back().error, -EAGAIN);
    EXPECT_EQ(answers.back().text, "devlink: Dump trampled, please retry");
}

TEST_F(HealthTest, DestroyWaitsForTheCommandsThatHoldTheReporter)
{
    // Created without make, since the test destroys the reporter itself and a queued cleanup would
    // destroy it twice.
    devlink_health_reporter* r = devlink_health_reporter_create(dl, &full, 0, false, this);
    ASSERT_FALSE(IS_ERR(r));
    atomic_inc(&r->refcount);  // a command that is still using it
    // Static so that the hook, a lambda without captures, can reach them. They keep their values
    // between runs in one process, hence the assignments below.
    static HealthTest* t;
    static devlink_health_reporter* held;
    static int sleeps;
    static int get_while_waiting;
    t = this;
    held = r;
    sleeps = 0;
    get_while_waiting = 0;
    // Stands in for the sleep of the waiting destroy call. The first sleep asks for the reporter
    // by name, and the third drops the extra reference, so the wait is tested on a single thread
    // without real time passing.
    host_schedule_timeout = [](long) {
        if (++sleeps == 1)
            get_while_waiting = t->status(DL_CMD_REPORTER_GET, t->name("fw"));
        if (sleeps == 3)
            atomic_dec(&held->refcount);  // the command ends
        return 0L;
    };
    devlink_health_reporter_destroy(r);
    host_schedule_timeout = nullptr;
    // Two sleeps pass with the reference still held, and destroy goes on waiting. It returns after
    // the third, in which the reference is dropped.
    EXPECT_EQ(sleeps, 3) << "destroy slept until the reference went";
    EXPECT_EQ(get_while_waiting, -EINVAL) << "a reporter being destroyed is no longer found";
    EXPECT_TRUE(list_empty(&dl->reporter_list));
}

}  // namespace
}  // namespace varnu::nltest
