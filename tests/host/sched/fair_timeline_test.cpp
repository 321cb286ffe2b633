// The fair queue's timeline through the picks' shortcuts: the leftmost's removal without the
// general erase, and a preempted task that takes the picked one's node. Each case checks the
// whole tree afterwards (order, colours, parent links, the cached leftmost) against what the
// plain erase and insert would leave.
#include <algorithm>
#include <vector>

#include "fair_fixture.h"

namespace fairtest {
namespace {

using FairTimeline = FairFixture;

fair_entity* entity(rb_node* n) { return rb_entry(n, &fair_entity::run_node); }

// The black height below `n`, or -1 where a rule of the tree is broken: a red node with a red
// child, a child whose parent word names another node, unequal black heights, or a child on
// the wrong side of its parent's key (equal keys may sit on either side).
int check_subtree(rb_node* n, rb_node* parent)
{
    if (!n)
        return 1;
    if (rb_parent(n) != parent)
        return -1;
    if (rb_is_red(n) && parent && rb_is_red(parent))
        return -1;
    if (n->rb_left && static_cast<s64>(entity(n->rb_left)->vruntime - entity(n)->vruntime) > 0)
        return -1;
    if (n->rb_right && static_cast<s64>(entity(n)->vruntime - entity(n->rb_right)->vruntime) > 0)
        return -1;
    int l = check_subtree(n->rb_left, n);
    int r = check_subtree(n->rb_right, n);
    if (l < 0 || r < 0 || l != r)
        return -1;
    return l + (rb_is_black(n) ? 1 : 0);
}

// The tree is a valid red-black tree whose in-order walk is `want`, with the cached leftmost
// its first node.
void expect_timeline(fair_queue* fq, const std::vector<task_struct*>& want)
{
    rb_node* root = fq->tasks_timeline.node;
    EXPECT_TRUE(!root || rb_is_black(root));
    EXPECT_GT(check_subtree(root, nullptr), 0);
    std::vector<task_struct*> got;
    for (rb_node* n = rb_first(&fq->tasks_timeline); n; n = rb_next(n))
        got.push_back(container_of(entity(n), &task_struct::se));
    EXPECT_EQ(got, want);
    EXPECT_EQ(fq->rb_leftmost, rb_first(&fq->tasks_timeline));
}

// Tasks queued in turn, many of them before the leftmost of the moment (which takes them as
// its left child without the descent) and some equal to it (which go after it, as equal keys
// do): the tree stays the one the descent builds.
TEST_F(FairTimeline, TasksQueuedBeforeTheLeftmostKeepTheOrderAndTheCache)
{
    const std::vector<std::vector<s64>> orders = {
        {90, 80, 70, 60, 50, 40, 30, 20, 10, 0, -10, -20},
        {50, 40, 40, 60, 30, 30, 45, 20, 10, 10, 5, 55, 1},
        {0, 0, 0, -5, -5, 10, -6, -7, 3},
    };
    for (const std::vector<s64>& order : orders) {
        reset();
        task_struct* curr = task();
        enqueue_relative(curr, -100000);
        run(curr);
        std::vector<task_struct*> want;
        for (s64 v : order) {
            task_struct* p = task();
            enqueue_relative(p, v);
            // After every task with a key up to its own.
            auto at = std::find_if(want.begin(), want.end(), [&](task_struct* q) {
                return static_cast<s64>(p->se.vruntime - q->se.vruntime) < 0;
            });
            want.insert(at, p);
            expect_timeline(fq, want);
            if (HasFailure())
                return;
        }
    }
}

struct PreemptCase {
    const char* what;
    std::vector<s64> queued;  // vruntimes of the queued tasks, relative, in arrival order
    s64 prev;                 // the running task's vruntime when it is preempted
};

// A running task is preempted by the leftmost; it goes back into the tree (through the
// hand-over where it sorts before the picked one's successor, the general way otherwise) and
// must land after every task with a key up to its own.
TEST_F(FairTimeline, PreemptedTaskGoesWhereAnInsertWouldPutIt)
{
    const PreemptCase cases[] = {
        {"alone with the picked one", {100}, 150},
        {"before the successor", {100, 200}, 150},
        {"equal to the successor", {100, 200}, 200},
        {"after the successor", {100, 200}, 250},
        {"equal to the picked one and its twin", {100, 100, 300}, 100},
        {"before a parent successor in a full tree", {40, 10, 70, 20, 60, 30, 50}, 15},
        {"in the middle of a full tree", {40, 10, 70, 20, 60, 30, 50}, 45},
        {"last of a full tree", {40, 10, 70, 20, 60, 30, 50}, 80},
        {"right child successor", {20, 10, 30, 15}, 12},
        {"equal to a right child successor", {20, 10, 30, 15}, 15},
    };
    for (const PreemptCase& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        task_struct* prev = task();
        enqueue_relative(prev, -1000);
        run(prev);
        std::vector<task_struct*> queued;
        for (s64 v : c.queued) {
            task_struct* p = task();
            enqueue_relative(p, v);
            queued.push_back(p);
        }
        prev->se.vruntime = fq->min_vruntime + static_cast<u64>(c.prev);
        // The reference: the leftmost leaves (the earliest of equal keys), prev goes after
        // every key up to its own.
        std::vector<task_struct*> want = queued;
        std::stable_sort(want.begin(), want.end(), [](task_struct* a, task_struct* b) {
            return static_cast<s64>(a->se.vruntime - b->se.vruntime) < 0;
        });
        task_struct* next = want.front();
        want.erase(want.begin());
        auto at = std::find_if(want.begin(), want.end(), [&](task_struct* p) {
            return static_cast<s64>(prev->se.vruntime - p->se.vruntime) < 0;
        });
        want.insert(at, prev);

        run(next);
        EXPECT_EQ(fq->curr, &next->se);
        EXPECT_TRUE(rb_empty_node(&next->se.run_node));
        EXPECT_EQ(next->se.exec_start, rq->clock_task);
        EXPECT_EQ(next->se.prev_sum_exec_runtime, next->se.sum_exec_runtime);
        expect_timeline(fq, want);
        EXPECT_EQ(fq->nr_running, c.queued.size() + 1);
        if (HasFailure())
            return;
    }
}

// The running task sleeps each time and the leftmost follows it, until the tree is empty:
// every shape the leftmost's removal meets (the root alone, a red leaf, a black leaf with a
// red right child, a black leaf that needs the rebalance) along the way.
TEST_F(FairTimeline, SleepingTasksHandTheProcessorToTheLeftmostUntilNoneIsLeft)
{
    const std::vector<std::vector<s64>> orders = {
        {10, 20, 30, 40, 50, 60, 70, 80, 90},
        {90, 80, 70, 60, 50, 40, 30, 20, 10},
        {50, 20, 80, 10, 30, 70, 90, 25, 35, 75, 5},
        {30, 30, 10, 10, 20, 20},
    };
    for (const std::vector<s64>& order : orders) {
        reset();
        task_struct* first = task();
        enqueue_relative(first, -100000);
        run(first);
        std::vector<task_struct*> want;
        for (s64 v : order) {
            task_struct* p = task();
            enqueue_relative(p, v);
            want.push_back(p);
        }
        std::stable_sort(want.begin(), want.end(), [](task_struct* a, task_struct* b) {
            return static_cast<s64>(a->se.vruntime - b->se.vruntime) < 0;
        });
        task_struct* curr = first;
        while (!want.empty()) {
            task_struct* next = want.front();
            want.erase(want.begin());
            sleep(curr);
            run(next);
            expect_timeline(fq, want);
            // A broken tree is not walked again: the next steps could loop in it.
            if (HasFailure())
                return;
            curr = next;
        }
        sleep(curr);
        EXPECT_EQ(fair_sched_class.pick_next(rq, curr, nullptr), nullptr);
        EXPECT_TRUE(rb_empty_root(&fq->tasks_timeline));
        EXPECT_EQ(fq->rb_leftmost, nullptr);
    }
}

}  // namespace
}  // namespace fairtest
