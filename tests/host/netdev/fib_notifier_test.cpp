// FIB notifiers and network events: the listeners' result mapping, the replay to a new
// listener with its consistency retries, families per namespace, and the event chain.
#include "netdev_fixture.h"

#include <net/fib_notifier.h>
#include <net/netevent.h>
#include <varnu/err.h>
#include <varnu/errno.h>

namespace varnu::netdevtest {
namespace {

// A chain entry that records the number of each event it gets and replies with whatever `answer`
// holds at that moment, so a case can change the reply between calls without registering again.
struct listener {
    notifier_block nb{};
    int answer = NOTIFY_DONE;
    std::vector<unsigned long> events;
    static int call(notifier_block* nb, unsigned long event, void* data)
    {
        // The chain hands back only the notifier_block pointer. The cast to the whole listener
        // holds because nb is the first member, which the assertion below pins; a field placed
        // before nb would break it.
        auto* l = reinterpret_cast<listener*>(nb);
        l->events.push_back(event);
        return l->answer;
    }
    listener() { nb.notifier_call = call; }
};
static_assert(offsetof(listener, nb) == 0);

// A family whose change counter the case steers.
struct fake_family {
    // The operations are plain function pointers with no place for a test object, so this state is
    // static and outlives a case; SetUp resets it.
    static inline unsigned seq;
    static inline int bump_per_dump;  // changes made "during" each replay
    static inline int dump_error;
    static inline int dumps;
    static unsigned seq_read(net_namespace*) { return seq; }
    static int dump(net_namespace*, notifier_block* nb)
    {
        dumps++;
        // The bump comes before the error check and the event, so a sequence number read before
        // the dump differs from one read after it whenever bump_per_dump is not 0.
        seq += unsigned(bump_per_dump);
        if (dump_error)
            return dump_error;
        // One event goes straight to the listener being registered; `& 0` drops its answer, so the
        // dump succeeds whatever the listener replies.
        return nb->notifier_call(nb, FIB_EVENT_ENTRY_ADD, nullptr) & 0;
    }
};

class FibNotifier : public NetdevTest {
protected:
    fib_notifier_ops tmpl{.family = 99, .fib_seq_read = fake_family::seq_read, .fib_dump = fake_family::dump};
    fib_notifier_ops* ops = nullptr;

    static void SetUpTestSuite()
    {
        NetdevTest::SetUpTestSuite();
        // Keeps fib_notifier_start to one call per process, even when the suite is set up again.
        static bool registered;
        if (!registered) {
            ASSERT_EQ(fib_notifier_start(), 0);
            rcu_barrier();  // the namespaces' grown data arrays replace the old ones
            registered = true;
        }
    }
    void SetUp() override
    {
        NetdevTest::SetUp();
        fake_family::seq = 1;
        fake_family::bump_per_dump = 0;
        fake_family::dump_error = 0;
        fake_family::dumps = 0;
        ops = fib_notifier_ops_register(&tmpl, &init_net);
        ASSERT_FALSE(IS_ERR(ops));
    }
    void TearDown() override
    {
        // The record to remove is the one registration returned, not `tmpl`, which was only copied
        // from.
        fib_notifier_ops_unregister(ops);
        NetdevTest::TearDown();
    }
};

int callbacks;
void count_callback(notifier_block*) { callbacks++; }

TEST_F(FibNotifier, ReplayRegistersWhenNothingChanged)
{
    listener l;
    ASSERT_EQ(register_fib_notifier(&l.nb, count_callback), 0);
    // With no bump the sequence reads 1 before and after the replay, so one dump is enough.
    EXPECT_EQ(fake_family::dumps, 1);
    EXPECT_EQ(l.events, std::vector<unsigned long>{FIB_EVENT_ENTRY_ADD});

    // The listeners' answers: the stop bit is cleared and values above 1 become errors.
    fib_notifier_info info{};
    // The mapping for the last two rows: 3 is left once the stop bit is cleared, and 1 - 3 = -2;
    // -EINVAL is carried as 1 + 22 = 23, and 1 - 23 gives -22 back.
    struct {
        int answer;
        int result;
    } cases[] = {{NOTIFY_DONE, 0}, {NOTIFY_OK, 0}, {NOTIFY_STOP_MASK | 0x0001, 0}, {NOTIFY_STOP_MASK | 0x0003, -2},
                 {notifier_from_errno(-EINVAL), -EINVAL}};
    for (auto& c : cases) {
        l.answer = c.answer;
        EXPECT_EQ(call_fib_notifiers(&init_net, FIB_EVENT_RULE_ADD, &info), c.result) << c.answer;
        EXPECT_EQ(info.netns, &init_net);
        EXPECT_EQ(call_fib_notifier(&l.nb, &init_net, FIB_EVENT_RULE_DEL, &info), c.result) << c.answer;
    }
    EXPECT_EQ(unregister_fib_notifier(&l.nb), 0);
    l.events.clear();
    EXPECT_EQ(call_fib_notifiers(&init_net, FIB_EVENT_RULE_ADD, &info), 0);
    EXPECT_TRUE(l.events.empty());
}

TEST_F(FibNotifier, ChangesDuringEveryReplayGiveUpAfterFive)
{
    listener l;
    callbacks = 0;
    fake_family::bump_per_dump = 1;
    EXPECT_EQ(register_fib_notifier(&l.nb, count_callback), -EBUSY);
    // Each dump moves the sequence, from 1 to 6 over the five, so no replay ends with the number
    // it began with. The callback runs after each failed attempt, the last included.
    EXPECT_EQ(fake_family::dumps, 5);
    EXPECT_EQ(callbacks, 5);
    fib_notifier_info info{};
    // The failed replays did deliver entry events; without clearing them the emptiness check below
    // would say nothing about registration.
    l.events.clear();
    (void)call_fib_notifiers(&init_net, FIB_EVENT_RULE_ADD, &info);
    EXPECT_TRUE(l.events.empty()) << "not left registered";

    // A dump error ends registration with it at once.
    fake_family::bump_per_dump = 0;
    // The sequence stands still now, so the error alone can end the registration.
    fake_family::dump_error = -ENOMEM;
    fake_family::dumps = 0;
    EXPECT_EQ(register_fib_notifier(&l.nb, count_callback), -ENOMEM);
    EXPECT_EQ(fake_family::dumps, 1);
}

TEST_F(FibNotifier, OneFamilyRecordPerNamespace)
{
    fib_notifier_ops* again = fib_notifier_ops_register(&tmpl, &init_net);
    // Family 99 is already held by SetUp's record, which stays in place for TearDown to remove.
    ASSERT_TRUE(IS_ERR(again));
    EXPECT_EQ(PTR_ERR(again), -EEXIST);
    fib_notifier_ops other = tmpl;
    other.family = 98;
    fib_notifier_ops* second = fib_notifier_ops_register(&other, &init_net);
    ASSERT_FALSE(IS_ERR(second));
    EXPECT_NE(second, &other) << "a copy of the template";
    fib_notifier_ops_unregister(second);
    rcu_barrier();
}

TEST_F(FibNotifier, NetworkEventsReachTheirListeners)
{
    listener l;
    ASSERT_EQ(register_netevent_notifier(&l.nb), 0);
    int data = 0;
    // NOTIFY_OK differs from the NOTIFY_DONE of an empty chain, so the results below show whether
    // a listener was reached.
    l.answer = NOTIFY_OK;
    EXPECT_EQ(call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, &data), NOTIFY_OK);
    EXPECT_EQ(call_netevent_notifiers(NETEVENT_IPV4_FWD_UPDATE_PRIORITY_UPDATE, &data), NOTIFY_OK);
    ASSERT_EQ(unregister_netevent_notifier(&l.nb), 0);
    EXPECT_EQ(call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, &data), NOTIFY_DONE);
    EXPECT_EQ(l.events, (std::vector<unsigned long>{NETEVENT_NEIGH_UPDATE, NETEVENT_IPV4_FWD_UPDATE_PRIORITY_UPDATE}));
}

}  // namespace
}  // namespace varnu::netdevtest
