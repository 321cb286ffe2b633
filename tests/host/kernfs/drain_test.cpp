// Removal against operations that are still running, with tasks that really sleep: removal
// waits for them and refuses new ones meanwhile, and of two operations that both remove their
// own node exactly one does it while the other returns only after the first has left.
#include "../sched/wait_fixture.h"
#include "kernfs_fixture.h"

namespace varnu::kernfs_test {
namespace {

// Test bodies run as tasks on the wait fixture, while the kernfs tree is a plain member instead of
// a second base. Its SetUp and TearDown therefore have to be called by hand, and the empty
// TestBody is there only so that the member can be instantiated.
struct kernfs_drain : schedtest::WaitTest {
    struct tree : tree_fixture {
        void TestBody() override {}
    } t;
    wait_queue_head gate;
    bool open_gate = false;
    bool open_second = false;
    std::vector<std::string> log;

    void SetUp() override
    {
        WaitTest::SetUp();
        t.SetUp();
        init_waitqueue_head(&gate);
    }

    // Reverse order of SetUp: the tree goes while the wait fixture beneath it is still up.
    void TearDown() override
    {
        t.TearDown();
        WaitTest::TearDown();
    }

    // Takes a pointer because the condition is evaluated again after each wake-up. Both flags
    // share one gate, so a task woken for the other flag finds its own still false and sleeps on.
    void wait_for(bool* flag)
    {
        wait_event(&gate, [flag] { return *flag; });
    }

    // The flag has to be set before the wake-up, or the sleepers would see it false and go back to
    // sleep.
    void release(bool* flag)
    {
        *flag = true;
        wake_up_all(&gate);
        run();
    }
};

const kernfs_ops plain_ops = {};

TEST_F(kernfs_drain, removal_waits_for_running_operations_and_refuses_new_ones)
{
    kernfs_node* f = tree_fixture::file(t.top(), "busy", &plain_ops);
    auto* op = spawn("operation", [&] {
        ASSERT_EQ(kernfs_enter_active(f), f);
        log.push_back("op in");
        wait_for(&open_gate);
        log.push_back("op out");
        kernfs_leave_active(f);
    });
    // Lets the operation get inside before the remover exists; otherwise removal would have
    // nothing to wait for.
    run();
    auto* remover = spawn("remover", [&] {
        kernfs_remove_child(t.top(), "busy");
        log.push_back("removed");
    });
    run();
    EXPECT_TRUE(asleep(remover)) << "draining";
    EXPECT_EQ(kernfs_enter_active(f), nullptr) << "new operations are refused at once";

    release(&open_gate);
    EXPECT_TRUE(op->finished);
    EXPECT_TRUE(remover->finished);
    EXPECT_EQ(log, (std::vector<std::string>{"op in", "op out", "removed"}));
    EXPECT_EQ(kernfs_find_and_get(t.top(), "busy"), nullptr);
}

TEST_F(kernfs_drain, of_two_self_removals_one_wins_and_the_other_waits_for_its_end)
{
    kernfs_node* f = tree_fixture::file(t.top(), "self", &plain_ops);
    // Keeps the node readable after its removal, for the look at f->active at the end.
    kernfs_get(f);
    auto body = [&](const char* who) {
        return [this, f, who] {
            ASSERT_EQ(kernfs_enter_active(f), f);
            wait_for(&open_gate);
            // Called with the active reference still held by both tasks, so the winner cannot wait
            // for every operation to leave without blocking on itself.
            bool won = kernfs_remove_from_own_op(f);
            log.push_back(std::string(who) + (won ? " won" : " lost"));
            if (won)
                wait_for(&open_second);  // the winner's operation goes on a while
            log.push_back(std::string(who) + " out");
            kernfs_leave_active(f);
        };
    };
    auto* a = spawn("a", body("a"));
    auto* b = spawn("b", body("b"));
    run();
    release(&open_gate);
    // A single entry means the loser has not come back from kernfs_remove_from_own_op, since it
    // would log right after.
    ASSERT_EQ(log.size(), 1u);
    bool a_won = log[0] == "a won";
    EXPECT_EQ(log[0], a_won ? "a won" : "b won");
    EXPECT_TRUE(asleep(a) && asleep(b)) << "the loser waits for the winner's operation";
    EXPECT_EQ(kernfs_find_and_get(t.top(), "self"), nullptr);

    release(&open_second);
    EXPECT_TRUE(a->finished && b->finished);
    const char* winner = a_won ? "a" : "b";
    const char* loser = a_won ? "b" : "a";
    EXPECT_EQ(log, (std::vector<std::string>{std::string(winner) + " won", std::string(winner) + " out",
                                             std::string(loser) + " lost", std::string(loser) + " out"}));
    // Only the bias is left, so both tasks gave back exactly the active references they took.
    EXPECT_EQ(atomic_read(&f->active), KN_DEACTIVATED_BIAS);
    kernfs_put(f);
}

}  // namespace
}  // namespace varnu::kernfs_test
