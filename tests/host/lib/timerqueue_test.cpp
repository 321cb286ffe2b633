// Timer queues against std::multimap, and the windowed minimum and maximum against a
// brute-force window.

#include <gtest/gtest.h>

#include <host_console.h>

#include <algorithm>
#include <map>
#include <random>
#include <optional>
#include <string>
#include <vector>

#include <varnu/printk.h>
#include <varnu/timerqueue.h>
#include <varnu/win_minmax.h>

namespace {

using namespace varnu;

// Compares timer queues with a std::multimap and the windowed extremes with a plain scan over
// recent samples. The queue tests embed nodes in small objects with an id, so the order read back
// can be compared with the model after every step. The window tests feed samples with rising times
// and check both the returned estimate and the stored entries. The random tests use fixed seeds,
// which makes a reported step number reproducible.
struct timer {
    int id = 0;
    timerqueue_node tq{};
};

// Valid only for a node that is embedded in a timer; the address is computed from the member's
// offset.
timer* of(timerqueue_node* n) { return container_of(n, &timer::tq); }

// Expiry order by iteration, checked against the model (equal expiries in insertion order).
void check_queue(timerqueue_head* head, const std::multimap<s64, int>& model)
{
    std::vector<int> got;
    // The size check ends the walk one element beyond the model, so a loop in the links shows as a
    // mismatch instead of hanging the test.
    for (timerqueue_node* n = timerqueue_getnext(head); n && got.size() <= model.size(); n = timerqueue_iterate_next(n))
        got.push_back(of(n)->id);
    std::vector<int> want;
    for (auto& [e, id] : model)
        want.push_back(id);
    // A failed ASSERT leaves only this helper, which is why the random test asks HasFailure()
    // after the call.
    ASSERT_EQ(got, want);
    if (model.empty()) {
        EXPECT_EQ(head->leftmost, nullptr);
    }
}

TEST(TimerQueue, RandomAddDelMatchesMultimap)
{
    std::mt19937_64 rng(9);
    // The queue links to nodes inside these elements, so the vector must not be resized once one
    // is queued.
    std::vector<timer> pool(200);
    for (int i = 0; i < int(pool.size()); i++) {
        pool[i].id = i;
        // Initialising marks the node as not queued, and the random loop relies on that to choose
        // between adding and deleting.
        timerqueue_init(&pool[i].tq);
    }
    timerqueue_head head;
    timerqueue_init_head(&head);
    std::multimap<s64, int> model;
    // Keeps an iterator per queued id, since erasing by key would remove all timers with the same
    // expiry. Multimap iterators survive other insertions and removals.
    std::map<int, std::multimap<s64, int>::iterator> where;

    for (int step = 0; step < 6000; step++) {
        timer& t = pool[rng() % pool.size()];
        if (!timerqueue_node_queued(&t.tq)) {
            // Small range for many ties, and signed values on both sides of zero.
            s64 e = s64(rng() % 64) - 32;
            if (step % 7 == 0)
                e = (step % 2) ? INT64_MIN : INT64_MAX;
            t.tq.expires = e;
            // Worked out before the model changes. The comparison is strict because a timer that
            // ties with the earliest queues behind it and does not become the new head.
            bool earliest = model.empty() || e < model.begin()->first;
            EXPECT_EQ(timerqueue_add(&head, &t.tq), earliest);
            where[t.id] = model.emplace(e, t.id);
        } else {
            model.erase(where[t.id]);
            where.erase(t.id);
            // The result tells whether timers remain, so the model entry has to be erased first.
            EXPECT_EQ(timerqueue_del(&head, &t.tq), !model.empty());
            EXPECT_FALSE(timerqueue_node_queued(&t.tq));
        }
        check_queue(&head, model);
        if (HasFailure())
            FAIL() << "at step " << step;
    }
}

TEST(TimerQueue, TiesQueueBehindAndDeletionMovesLeftmost)
{
    timer t[3];
    timerqueue_head head;
    timerqueue_init_head(&head);
    // The 3 added second passes the 5 and becomes earliest; the 3 added third ties with it and
    // does not.
    s64 exp[3] = {5, 3, 3};
    for (int i = 0; i < 3; i++) {
        t[i].id = i;
        timerqueue_init(&t[i].tq);
        t[i].tq.expires = exp[i];
    }
    EXPECT_TRUE(timerqueue_add(&head, &t[0].tq));
    EXPECT_TRUE(timerqueue_add(&head, &t[1].tq));
    EXPECT_FALSE(timerqueue_add(&head, &t[2].tq));
    EXPECT_EQ(timerqueue_iterate_next(&t[1].tq), &t[2].tq);
    EXPECT_EQ(timerqueue_iterate_next(nullptr), nullptr);

    EXPECT_TRUE(timerqueue_del(&head, &t[1].tq));
    EXPECT_EQ(timerqueue_getnext(&head), &t[2].tq);
    EXPECT_TRUE(timerqueue_del(&head, &t[2].tq));
    EXPECT_FALSE(timerqueue_del(&head, &t[0].tq));
    EXPECT_EQ(head.leftmost, nullptr);
}

TEST(TimerQueue, MisuseWarnsWithoutCorruptingTheTree)
{
    std::string log;
    // The capture sits in an optional so that it can be ended early, before the log is examined.
    std::optional<host::console_capture> capture(std::in_place, &log);
    timer a, b;
    timerqueue_head head;
    timerqueue_init_head(&head);
    timerqueue_init(&a.tq);
    timerqueue_init(&b.tq);
    a.tq.expires = 1;
    b.tq.expires = 2;
    ASSERT_TRUE(timerqueue_add(&head, &a.tq));
    // False although this node is the earliest: the refused call must not report a new head.
    EXPECT_FALSE(timerqueue_add(&head, &a.tq)) << "queued twice";
    // True because a is still queued; b was never added.
    EXPECT_TRUE(timerqueue_del(&head, &b.tq)) << "deleting an unqueued node";
    capture.reset();
    EXPECT_NE(log.find("WARNING"), std::string::npos) << log;
    check_queue(&head, {{1, a.id}});
    EXPECT_FALSE(timerqueue_del(&head, &a.tq));
}

// ---- windowed min/max ----

struct sample {
    u32 t, v;
};

TEST(WinMinmax, PartExample)
{
    minmax m{};
    EXPECT_EQ(minmax_running_max(&m, 100, 0, 10), 10u);
    EXPECT_EQ(minmax_running_max(&m, 100, 10, 5), 10u);
    EXPECT_EQ(minmax_running_max(&m, 100, 30, 7), 10u);
    // At time 101 the 10 from time 0 is 101 old and out of the window of 100, while the 7 from
    // time 30 is 71 old and takes over.
    EXPECT_EQ(minmax_running_max(&m, 100, 101, 1), 7u) << "best expired, the t=30 sample moved up";
    EXPECT_EQ(m.s[0].t, 30u);
    // A value above everything kept makes the older samples useless, so all entries are
    // overwritten with it.
    EXPECT_EQ(minmax_running_max(&m, 100, 102, 50), 50u);
    for (auto& s : m.s) {
        EXPECT_EQ(s.t, 102u);
        EXPECT_EQ(s.v, 50u);
    }
}

TEST(WinMinmax, EqualMinimumResets)
{
    minmax m{};
    minmax_reset(&m, 0, 20);
    minmax_running_min(&m, 100, 10, 30);
    // The equal value is newer and stays in the window longer, so it replaces the older sample.
    EXPECT_EQ(minmax_running_min(&m, 100, 40, 20), 20u);
    for (auto& s : m.s)
        EXPECT_EQ(s.t, 40u) << "a value equal to the minimum resets the window to it";
}

// The estimate is always the value of a sample still inside the window, never worse than the
// newest measurement and never better than the true extreme of the window; monotone input is
// tracked exactly. Times start just below the wrap of the 32-bit clock.
TEST(WinMinmax, RandomSequencesStayWithinTheBruteForceWindow)
{
    for (bool want_max : {true, false}) {
        std::mt19937 rng(want_max ? 21 : 22);
        const u32 win = 1000;
        minmax m{};
        // 4096 ticks before the wrap; with steps of at most 39, the clock passes zero early in the
        // run.
        u32 t = 0xFFFFF000u;
        std::vector<sample> hist;
        for (int step = 0; step < 20000; step++) {
            t += rng() % 40;
            u32 v = rng() % 1000;
            // Without this the zeroed entries would count as samples, and a minimum of 0 could be
            // reported that was never measured.
            if (step == 0)
                minmax_reset(&m, t, v);
            u32 got = want_max ? minmax_running_max(&m, win, t, v) : minmax_running_min(&m, win, t, v);
            hist.push_back({t, v});
            bool found = false;
            u32 best = v;
            // Unsigned subtraction gives the right age across the wrap: 0x10 - 0xFFFFFFF0 is 0x20.
            // Times never fall, so the first sample that is too old ends the scan, and one exactly
            // win old still counts.
            for (auto it = hist.rbegin(); it != hist.rend() && t - it->t <= win; ++it) {
                best = want_max ? std::max(best, it->v) : std::min(best, it->v);
                found |= it->v == got;
            }
            ASSERT_TRUE(found) << "estimate " << got << " is no sample of the window, step " << step;
            if (want_max) {
                ASSERT_GE(got, v);
                ASSERT_LE(got, best);
            } else {
                ASSERT_LE(got, v);
                ASSERT_GE(got, best);
            }
            ASSERT_EQ(got, minmax_get(&m));
            // Trimming leaves 101 samples, which at an average step of 19.5 span about twice the
            // window.
            if (hist.size() > 200)
                hist.erase(hist.begin(), hist.begin() + 100);
        }
    }
}

TEST(WinMinmax, FallingInputFollowsWithinOneWindow)
{
    // A single spike is reported for one window and then forgotten.
    minmax m{};
    minmax_reset(&m, 0, 5);
    EXPECT_EQ(minmax_running_max(&m, 100, 10, 900), 900u);
    u32 last = 0;
    for (u32 t = 20; t <= 400; t += 10)
        last = minmax_running_max(&m, 100, t, 5);
    EXPECT_EQ(last, 5u);
    // The spike is from time 10, so at 110 it is exactly 100 old and must still be reported. Every
    // end time is replayed from a fresh state.
    for (u32 t = 20; t <= 110; t += 10) {
        minmax m2{};
        minmax_reset(&m2, 0, 5);
        minmax_running_max(&m2, 100, 10, 900);
        for (u32 u = 20; u <= t; u += 10)
            EXPECT_EQ(minmax_running_max(&m2, 100, u, 5), 900u) << "spike dropped early at " << u;
    }
}

}  // namespace
