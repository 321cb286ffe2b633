// Notifier chains of every kind: priority order with ties in registration order, the stop
// bit, call limits and counts, double registration, removal of absent blocks, listeners that
// unregister themselves mid-walk, empty chains, and the die chain's event record.
#include <gtest/gtest.h>

#include <vector>

#include <varnu/errno.h>
#include <varnu/notifier.h>
#include <varnu/start.h>

#include <host_console.h>

using namespace varnu;

namespace {

// A block that records which listener ran, answers `answer`, and may unregister itself.
struct listener {
    notifier_block nb;
    int id;
    int answer;
    std::vector<int>* order;
    void (*on_call)(listener* self);
};

int listener_call(notifier_block* nb, unsigned long, void*)
{
    auto* l = reinterpret_cast<listener*>(nb);
    l->order->push_back(l->id);
    if (l->on_call)
        l->on_call(l);
    return l->answer;
}

listener make(int id, int prio, std::vector<int>* order, int answer = NOTIFY_OK)
{
    return {{listener_call, nullptr, prio}, id, answer, order, nullptr};
}

// One interface for the four kinds so that the shared behaviour is checked on each.
struct chain_ops {
    const char* kind;
    void (*init)();
    int (*reg)(notifier_block*);
    int (*unreg)(notifier_block*);
    int (*call)(unsigned long, void*, int, int*);
};

notifier_head_atomic atomic_head;
notifier_head_blocking blocking_head;
notifier_head_raw raw_head;
notifier_head_srcu srcu_head;

const chain_ops kinds[] = {
    {"atomic", [] { atomic_notifier_head_init(&atomic_head); },
     [](notifier_block* nb) { return atomic_notifier_chain_register(&atomic_head, nb); },
     [](notifier_block* nb) { return atomic_notifier_chain_unregister(&atomic_head, nb); },
     [](unsigned long e, void* d, int n, int* c) {
         return __atomic_notifier_call_chain(&atomic_head, e, d, n, c);
     }},
    {"blocking", [] { blocking_notifier_head_init(&blocking_head); },
     [](notifier_block* nb) { return blocking_notifier_chain_register(&blocking_head, nb); },
     [](notifier_block* nb) { return blocking_notifier_chain_unregister(&blocking_head, nb); },
     [](unsigned long e, void* d, int n, int* c) {
         return __blocking_notifier_call_chain(&blocking_head, e, d, n, c);
     }},
    {"raw", [] { raw_notifier_head_init(&raw_head); },
     [](notifier_block* nb) { return raw_notifier_chain_register(&raw_head, nb); },
     [](notifier_block* nb) { return raw_notifier_chain_unregister(&raw_head, nb); },
     [](unsigned long e, void* d, int n, int* c) {
         return __raw_notifier_call_chain(&raw_head, e, d, n, c);
     }},
    {"srcu", [] { srcu_init_notifier_head(&srcu_head); },
     [](notifier_block* nb) { return srcu_notifier_chain_register(&srcu_head, nb); },
     [](notifier_block* nb) { return srcu_notifier_chain_unregister(&srcu_head, nb); },
     [](unsigned long e, void* d, int n, int* c) {
         return __srcu_notifier_call_chain(&srcu_head, e, d, n, c);
     }},
};

// Runs each case both while booting (locks skipped) and once the system runs (locks taken).
class NotifierKinds : public ::testing::TestWithParam<std::tuple<int, int>> {
protected:
    void SetUp() override
    {
        ops = &kinds[std::get<0>(GetParam())];
        saved_state = system_state;
        system_state = std::get<1>(GetParam());
        ops->init();
    }
    void TearDown() override { system_state = saved_state; }
    int call(int limit = -1, int* count = nullptr) { return ops->call(7, nullptr, limit, count); }

    const chain_ops* ops;
    int saved_state;
    std::vector<int> order;
};

TEST_P(NotifierKinds, HigherPriorityFirstAndTiesInRegistrationOrder)
{
    listener a = make(1, 0, &order), b = make(2, 10, &order), c = make(3, 0, &order);
    listener d = make(4, -5, &order, 42);
    for (listener* l : {&a, &b, &c, &d})
        ASSERT_EQ(ops->reg(&l->nb), 0);
    EXPECT_EQ(call(), 42);  // the last listener's answer
    EXPECT_EQ(order, (std::vector<int>{2, 1, 3, 4}));
}

TEST_P(NotifierKinds, StopBitEndsTheWalkWithItsAnswer)
{
    listener a = make(1, 5, &order), b = make(2, 3, &order, NOTIFY_BAD), c = make(3, 1, &order);
    for (listener* l : {&a, &b, &c})
        ops->reg(&l->nb);
    int count = 0;
    EXPECT_EQ(call(-1, &count), NOTIFY_BAD);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(notifier_to_errno(NOTIFY_BAD), -1);
}

TEST_P(NotifierKinds, CallLimitAndCounter)
{
    listener a = make(1, 3, &order, 11), b = make(2, 2, &order, 22), c = make(3, 1, &order);
    for (listener* l : {&a, &b, &c})
        ops->reg(&l->nb);
    int count = 0;
    EXPECT_EQ(call(2, &count), 22);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(call(0, &count), NOTIFY_DONE);  // nothing ran
    EXPECT_EQ(count, 2);
}

TEST_P(NotifierKinds, DoubleRegistrationWarnsAndKeepsOneCopy)
{
    listener a = make(1, 0, &order), b = make(2, 0, &order);
    ops->reg(&a.nb);
    ops->reg(&b.nb);
    {
        host::console_capture log;
        EXPECT_EQ(ops->reg(&a.nb), 0);
        EXPECT_TRUE(log.has("double register detected")) << log.text();
    }
    call();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_P(NotifierKinds, UnregisterRemovesOnlyWhatIsThere)
{
    listener a = make(1, 0, &order), b = make(2, 0, &order), stranger = make(9, 0, &order);
    ops->reg(&a.nb);
    ops->reg(&b.nb);
    EXPECT_EQ(ops->unreg(&stranger.nb), -ENOENT);
    EXPECT_EQ(ops->unreg(&a.nb), 0);
    EXPECT_EQ(ops->unreg(&a.nb), -ENOENT);
    call();
    EXPECT_EQ(order, (std::vector<int>{2}));
    EXPECT_EQ(ops->unreg(&b.nb), 0);
    EXPECT_EQ(call(), NOTIFY_DONE);  // an empty chain: no listener ran
}

INSTANTIATE_TEST_SUITE_P(EachKindBootingAndRunning, NotifierKinds,
                         ::testing::Combine(::testing::Range(0, 4),
                                            ::testing::Values(SYSTEM_BOOTING, SYSTEM_RUNNING)),
                         [](const auto& info) {
                             return std::string(kinds[std::get<0>(info.param)].kind) +
                                    (std::get<1>(info.param) ? "_running" : "_booting");
                         });

const chain_ops* self_removing_ops;

// A blocking or SRCU listener holds the read side while it runs, so unregistering from inside
// would wait for itself once the locks are taken: those two are checked while booting only.
TEST(NotifierChains, ListenerMayUnregisterItselfDuringTheCall)
{
    int saved_state = system_state;
    struct {
        int kind;
        int state;
    } combos[] = {{0, SYSTEM_BOOTING}, {0, SYSTEM_RUNNING}, {1, SYSTEM_BOOTING},
                  {2, SYSTEM_BOOTING}, {2, SYSTEM_RUNNING}, {3, SYSTEM_BOOTING}};
    for (auto& c : combos) {
        system_state = c.state;
        self_removing_ops = &kinds[c.kind];
        self_removing_ops->init();
        std::vector<int> order;
        listener a = make(1, 3, &order), b = make(2, 2, &order), d = make(3, 1, &order);
        b.on_call = [](listener* self) { self_removing_ops->unreg(&self->nb); };
        for (listener* l : {&a, &b, &d})
            self_removing_ops->reg(&l->nb);
        self_removing_ops->call(0, nullptr, -1, nullptr);
        EXPECT_EQ(order, (std::vector<int>{1, 2, 3})) << kinds[c.kind].kind;
        order.clear();
        self_removing_ops->call(0, nullptr, -1, nullptr);
        EXPECT_EQ(order, (std::vector<int>{1, 3})) << kinds[c.kind].kind;
    }
    system_state = saved_state;
}

TEST(NotifierChains, ConditionalRegisterIsSilentAboutADoubleAndKeepsOneCopy)
{
    BLOCKING_NOTIFIER_HEAD(head);
    std::vector<int> order;
    listener a = make(1, 0, &order);
    host::console_capture log;
    EXPECT_EQ(blocking_notifier_chain_cond_register(&head, &a.nb), 0);
    EXPECT_EQ(blocking_notifier_chain_cond_register(&head, &a.nb), 0);
    EXPECT_FALSE(log.has("double register")) << log.text();
    EXPECT_EQ(blocking_notifier_call_chain(&head, 0, nullptr), NOTIFY_OK);
    EXPECT_EQ(order, (std::vector<int>{1}));
}

die_event_args seen;
unsigned long seen_event;

TEST(NotifierChains, DieChainHandsTheEventRecordToItsListeners)
{
    notifier_block nb = {[](notifier_block*, unsigned long ev, void* data) {
                             seen = *static_cast<die_event_args*>(data);
                             seen_event = ev;
                             return NOTIFY_STOP;
                         },
                         nullptr, 0};
    ASSERT_EQ(register_die_notifier(&nb), 0);
    auto* regs = reinterpret_cast<exception_regs*>(0x1000);
    EXPECT_EQ(die_notifier_call(3, "Oops", regs, 5, 0x700, 11), NOTIFY_STOP);
    EXPECT_EQ(seen_event, 3u);
    EXPECT_EQ(seen.regs, regs);
    EXPECT_STREQ(seen.str, "Oops");
    EXPECT_EQ(seen.err, 5);
    EXPECT_EQ(seen.trapnr, 0x700);
    EXPECT_EQ(seen.signr, 11);
    EXPECT_EQ(unregister_die_notifier(&nb), 0);
    EXPECT_EQ(die_notifier_call(3, "Oops", regs, 5, 0x700, 11), NOTIFY_DONE);
}

}  // namespace
