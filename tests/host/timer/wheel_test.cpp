// The timer wheel: bucket placement and expiry rounding, the operations' results and state,
// expiry order and re-entry from callbacks, the irq-safe flag, the preemption-leak check,
// the per-tick raise, and the whole-second rounding.
#include "timer_fixture.h"

namespace timertest {
namespace {

// The first delta of each level (level 8 runs up to the clamp).
constexpr u32 level_start[] = {0, 63, 504, 4032, 32256, 258048, 2064384, 16515072, 132120576};

struct index_row {
    u32 clk;
    u32 delta;
    unsigned level;
};

// The bucket the geometry gives, computed from the level's granularity directly.
unsigned expected_index(u32 clk, u32 delta, unsigned level)
{
    u32 expires = clk + delta;
    u32 gran = u32(1) << (3 * level);
    return level * 64 + (((expires + gran) >> (3 * level)) & 63);
}

TEST(TimerIndex, EachDeltaLandsInItsLevelRoundedUp)
{
    std::vector<index_row> rows;
    for (u32 clk : {0u, 0x12345u, 0xfffffff0u, 0xfffedb08u}) {
        for (unsigned lvl = 0; lvl < 9; lvl++) {
            rows.push_back({clk, level_start[lvl], lvl});
            if (lvl < 8)
                rows.push_back({clk, level_start[lvl + 1] - 1, lvl});
            rows.push_back({clk, level_start[lvl] + 7, lvl});
        }
        rows.push_back({clk, 0x3effffff, 8});  // the last delta before the clamp
    }
    for (const index_row& r : rows)
        EXPECT_EQ(timer_calc_wheel_index(r.clk + r.delta, r.clk), expected_index(r.clk, r.delta, r.level))
            << "clk " << std::hex << r.clk << " delta " << r.delta;
}

TEST(TimerIndex, OverdueGoesToTheCurrentLevel0BucketAndFarDeltasAreClamped)
{
    for (u32 clk : {0u, 0x12345u, 0xfffffff0u}) {
        for (u32 back : {1u, 5u, 1000u, 0x7fffffffu})
            EXPECT_EQ(timer_calc_wheel_index(clk - back, clk), clk % 64) << std::hex << clk << " " << back;
        const unsigned clamped = expected_index(clk, WHEEL_TIMEOUT_MAX, 8);
        for (u32 delta : {0x3f000000u, 0x3f000001u, 60u * 86400u * 250u, 0x7fffffffu})
            EXPECT_EQ(timer_calc_wheel_index(clk + delta, clk), clamped) << std::hex << clk << " " << delta;
    }
}

using TimerWheel = TimerTest;

// A timer runs at the first processed jiffy after its expiry that is a multiple of its level's
// granularity: never at or before the expiry, at most one granularity after it. The start sits
// just before the 32-bit wrap, so the runs cross it.
TEST_F(TimerWheel, RunsAfterItsExpiryWithinOneGranularity)
{
    struct row {
        u32 delta;
        u32 gran;
    };
    const row rows[] = {{0, 1},     {1, 1},      {62, 1},     {63, 8},       {100, 8},
                        {503, 8},   {504, 64},   {700, 64},   {4032, 512},   {5000, 512},
                        {32256, 4096}, {40000, 4096}};
    for (const row& r : rows) {
        SetUp();
        boot_at(0xfffffffful - r.delta / 2);
        guarded_timer t;
        make(&t);
        u32 expires = u32(jiffies) + r.delta;
        EXPECT_EQ(mod_timer(&t, expires), 0);
        long long at = tick_until_run(&t, r.delta + r.gran + 1);
        ASSERT_NE(at, -1) << "delta " << r.delta;
        u32 late = u32(at) - expires;
        EXPECT_GE(late, 1u) << "delta " << r.delta;
        EXPECT_LE(late, r.gran) << "delta " << r.delta;
        EXPECT_EQ(u32(at) % r.gran, 0u) << "delta " << r.delta;
        if (r.gran == 1)
            EXPECT_EQ(late, 1u) << "delta " << r.delta;
        EXPECT_FALSE(timer_pending(&t));
        EXPECT_EQ(t.next, TIMER_ENTRY_POISON);
        EXPECT_EQ(runs.size(), 1u);
        TearDown();
    }
}

TEST_F(TimerWheel, OverdueTimerRunsAtTheNextProcessedJiffy)
{
    guarded_timer t;
    make(&t);
    mod_timer(&t, jiffies - 50);
    u32 start = u32(jiffies);
    EXPECT_EQ(tick_until_run(&t, 2), start + 1);
}

// The wheel's clock, not jiffies, decides: a softirq that ran late processes every jiffy it
// missed, each in turn, and a timer armed meanwhile is placed against the wheel's clock.
TEST_F(TimerWheel, LateSoftirqProcessesEveryMissedJiffyInOrder)
{
    guarded_timer a, b, c;
    make(&a);
    make(&b);
    make(&c);
    u32 start = u32(jiffies);
    mod_timer(&a, start + 3);
    mod_timer(&b, start + 1);
    jiffies += 10;  // ticks without the softirq
    mod_timer(&c, start + 2);
    timer_wheel_softirq(nullptr);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].timer, &b);
    EXPECT_EQ(runs[1].timer, &c);
    EXPECT_EQ(runs[2].timer, &a);
    // The clock caught up: nothing is processed twice and the next tick goes on from there.
    runs.clear();
    mod_timer(&a, u32(jiffies));
    timer_wheel_softirq(nullptr);
    EXPECT_TRUE(runs.empty());
    tick();
    EXPECT_EQ(runs.size(), 1u);
}

TEST_F(TimerWheel, FarTimerKeepsItsExpiresAndIsPlacedAtTheClamp)
{
    guarded_timer t;
    make(&t);
    u32 far = u32(jiffies) + 60u * 86400u * 250u;
    mod_timer(&t, far);
    EXPECT_EQ(t.expires, far);
    EXPECT_EQ(t.flags >> TIMER_ARRAYSHIFT, timer_calc_wheel_index(u32(jiffies) + WHEEL_TIMEOUT_MAX, u32(jiffies)));
}

// What each operation returns and leaves behind, from an idle and from a pending timer.
TEST_F(TimerWheel, ModifyOperationsReportAndKeepState)
{
    const u32 now = u32(jiffies);
    guarded_timer t;
    make(&t);

    EXPECT_EQ(mod_timer_pending(&t, now + 10), 0);
    EXPECT_FALSE(timer_pending(&t));

    EXPECT_EQ(timer_reduce(&t, now + 300), 0);  // an idle timer is started
    EXPECT_TRUE(timer_pending(&t));
    EXPECT_EQ(t.expires, now + 300);

    EXPECT_EQ(timer_reduce(&t, now + 400), 1);  // later: nothing changes
    EXPECT_EQ(t.expires, now + 300);

    // Earlier but in the same level-1 bucket: only the expiry changes.
    unsigned idx = t.flags >> TIMER_ARRAYSHIFT;
    ASSERT_EQ(timer_calc_wheel_index(now + 299, now), idx);
    EXPECT_EQ(timer_reduce(&t, now + 299), 1);
    EXPECT_EQ(t.expires, now + 299);
    EXPECT_EQ(t.flags >> TIMER_ARRAYSHIFT, idx);

    EXPECT_EQ(timer_reduce(&t, now + 5), 1);  // earlier, another bucket
    EXPECT_EQ(t.expires, now + 5);
    EXPECT_EQ(t.flags >> TIMER_ARRAYSHIFT, timer_calc_wheel_index(now + 5, now));

    u32 flags = t.flags;
    EXPECT_EQ(mod_timer(&t, now + 5), 1);  // same expiry
    EXPECT_EQ(t.flags, flags);

    EXPECT_EQ(mod_timer_pending(&t, now + 20), 1);
    EXPECT_EQ(t.expires, now + 20);
    EXPECT_EQ(mod_timer(&t, now + 30), 1);
    EXPECT_EQ(t.expires, now + 30);

    EXPECT_EQ(try_to_del_timer_sync(&t), 1);
    EXPECT_FALSE(timer_pending(&t));
    EXPECT_EQ(t.next, TIMER_ENTRY_POISON);
    EXPECT_EQ(del_timer(&t), 0);
    EXPECT_EQ(try_to_del_timer_sync(&t), 0);

    t.expires = now + 2;
    add_timer(&t);
    EXPECT_TRUE(timer_pending(&t));
    EXPECT_EQ(del_timer(&t), 1);
    tick(80);
    EXPECT_TRUE(runs.empty());  // a deleted timer never runs
}

// Deleting one timer of a shared bucket must leave the bucket due for the others, whichever
// end of the list the deleted one was at.
TEST_F(TimerWheel, DeletingFromASharedBucketKeepsTheOthersDue)
{
    for (int which = 0; which < 3; which++) {
        SetUp();
        guarded_timer a, b, c;
        make(&a);
        make(&b);
        make(&c);
        u32 e = u32(jiffies) + 4;
        mod_timer(&a, e);
        mod_timer(&b, e);
        mod_timer(&c, e);  // bucket: c, b, a
        wheel_timer* gone = which == 0 ? &a : which == 1 ? &b : &c;
        EXPECT_EQ(del_timer(gone), 1);
        tick(5);
        ASSERT_EQ(runs.size(), 2u) << which;
        for (const run_record& r : runs)
            EXPECT_NE(r.timer, gone);
        TearDown();
    }
}

// Same bucket: most recently armed first. A higher level collected at the same jiffy runs
// before level 0.
TEST_F(TimerWheel, ExpiryOrderWithinAJiffy)
{
    boot_at(0x1000);
    guarded_timer high, low, lower;
    make(&high);
    make(&low);
    make(&lower);
    mod_timer(&high, 0x1000 + 100);  // level 1: runs at 0x1000 + 104
    tick(60);
    mod_timer(&low, 0x1000 + 103);  // now level 0: runs at 0x1000 + 104
    mod_timer(&lower, 0x1000 + 103);
    ASSERT_LT(low.flags >> TIMER_ARRAYSHIFT, 64u);
    ASSERT_GE(high.flags >> TIMER_ARRAYSHIFT, 64u);
    tick(44);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].timer, &high);
    EXPECT_EQ(runs[1].timer, &lower);
    EXPECT_EQ(runs[2].timer, &low);
    for (const run_record& r : runs)
        EXPECT_EQ(r.at, 0x1000u + 104);
}

// Callbacks that touch timers: a re-armed timer goes back into the wheel (not into the list
// being run); a timer of the list being run can be deleted or moved by an earlier callback;
// a callback's own timer cannot be deleted synchronously.
struct reentry {
    wheel_timer self;
    wheel_timer* victim;
    int rearm_left;
    int del_result;
    int sync_result;
    int sync_after_rearm;
};
void reentry_fn(wheel_timer* t)
{
    record_run(t);
    reentry* r = from_timer(t, &reentry::self);
    r->sync_result = try_to_del_timer_sync(t);
    if (r->victim)
        r->del_result = del_timer(r->victim);
    if (r->rearm_left-- > 0) {
        mod_timer(t, jiffies);  // due at once: must still wait for the next jiffy
        r->sync_after_rearm = try_to_del_timer_sync(t);
    }
}

TEST_F(TimerWheel, CallbacksRearmAndDeleteSafely)
{
    reentry r{};
    make(&r.self, 0, reentry_fn);
    guarded_timer other;
    make(&other);
    u32 e = u32(jiffies) + 2;
    mod_timer(&other, e);
    mod_timer(&r.self, e);  // runs first, deletes `other` from the collected list
    r.victim = &other;
    r.rearm_left = 2;

    tick(3);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].timer, &r.self);
    EXPECT_EQ(r.del_result, 1);
    EXPECT_FALSE(timer_pending(&other));
    EXPECT_EQ(r.sync_result, -1);
    EXPECT_EQ(r.sync_after_rearm, -1);
    EXPECT_TRUE(timer_pending(&r.self));

    // Each re-arm runs once per jiffy, not again within the same one.
    r.victim = nullptr;
    tick();
    EXPECT_EQ(runs.size(), 2u);
    tick();
    EXPECT_EQ(runs.size(), 3u);
    EXPECT_FALSE(timer_pending(&r.self));
    tick(5);
    EXPECT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[1].at + 1, runs[2].at);
    // Outside its callback the timer is no longer the running one.
    EXPECT_EQ(try_to_del_timer_sync(&r.self), 0);
    del_timer(&r.self);
}

// Only the irq-safe flag changes how a timer runs; deferrable and pinned are kept and run
// the same as a plain timer.
TEST_F(TimerWheel, FlagsAreKeptAndOnlyIrqSafeMasksInterrupts)
{
    const u32 flag_sets[] = {0, TIMER_DEFERRABLE, TIMER_PINNED, TIMER_IRQSAFE, TIMER_IRQSAFE | TIMER_DEFERRABLE};
    guarded_timer t[5];
    u32 e = u32(jiffies) + 7;
    for (int i = 0; i < 5; i++) {
        make(&t[i], flag_sets[i]);
        mod_timer(&t[i], e);
    }
    tick(8);
    ASSERT_EQ(runs.size(), 5u);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(t[i].flags & ~TIMER_ARRAYMASK, flag_sets[i]);
        for (const run_record& r : runs) {
            if (r.timer != &t[i])
                continue;
            EXPECT_EQ(r.at, e + 1) << i;
            EXPECT_EQ(r.irqs_off, (flag_sets[i] & TIMER_IRQSAFE) != 0) << i;
        }
    }
    EXPECT_FALSE(irqs_disabled());
}

void leak_fn(wheel_timer* t)
{
    record_run(t);
    preempt_count_set(preempt_count() + 1);
}

TEST_F(TimerWheel, PreemptLeakIsReportedOnceAndAlwaysRepaired)
{
    guarded_timer a, b;
    make(&a, 0, leak_fn);
    make(&b, 0, leak_fn);
    mod_timer(&a, u32(jiffies) + 1);
    tick(2);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(logged("preempt leak: 00000100 -> 00000101")) << log;
    EXPECT_EQ(preempt_count(), 0);

    log.clear();
    mod_timer(&b, u32(jiffies) + 1);
    tick(2);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_FALSE(logged("preempt leak")) << log;
    EXPECT_EQ(preempt_count(), 0);
}

TEST_F(TimerWheel, InconsistentArmingIsABug)
{
    guarded_timer t;
    make(&t);
    mod_timer(&t, u32(jiffies) + 10);
    EXPECT_DEATH(add_timer(&t), "");
    guarded_timer nofn;
    make(&nofn);
    nofn.function = nullptr;
    EXPECT_DEATH(mod_timer(&nofn, u32(jiffies) + 1), "");
}

TEST_F(TimerWheel, TickRaisesTheSoftirqOnlyWhenTheWheelIsDue)
{
    timer_wheel_softirq(nullptr);  // the wheel's clock is now one past jiffies
    run_local_timers_tick();
    EXPECT_EQ(local_softirq_pending() & (1u << TIMER_SOFTIRQ), 0u);
    jiffies++;
    run_local_timers_tick();
    EXPECT_NE(local_softirq_pending() & (1u << TIMER_SOFTIRQ), 0u);
}

// j is absolute (relative for the relative forms), `now` the current jiffies.
TEST(RoundJiffies, ToWholeSecondsOnlyIntoTheFuture)
{
    struct row {
        const char* name;
        unsigned long (*abs)(unsigned long);
        unsigned long (*cpu_form)(unsigned long, int);
        int cpu;
        unsigned long now;
        unsigned long j;
        unsigned long want;
    };
    const row rows[] = {
        {"30 past, future", round_jiffies, nullptr, 0, 1000, 2030, 2000},
        {"30 past, past", round_jiffies, nullptr, 0, 2010, 2030, 2030},
        {"61 past rounds down", round_jiffies, nullptr, 0, 1000, 2061, 2000},
        {"62 past rounds up", round_jiffies, nullptr, 0, 1000, 2062, 2250},
        {"100 past rounds up", round_jiffies, nullptr, 0, 1000, 2100, 2250},
        {"whole second stays", round_jiffies, nullptr, 0, 1000, 2000, 2000},
        {"equal to now is not future", round_jiffies, nullptr, 0, 2000, 2030, 2030},
        {"up: whole second moves on", round_jiffies_up, nullptr, 0, 1000, 2000, 2250},
        {"up: 1 past", round_jiffies_up, nullptr, 0, 1000, 2001, 2250},
        {"up: result not future", round_jiffies_up, nullptr, 0, 2250, 2001, 2001},
        {"cpu 2 skews by 6", nullptr, __round_jiffies, 2, 1000, 2055, 1994},
        {"cpu 2 skew, up", nullptr, __round_jiffies_up, 2, 1000, 1994, 2244},
        {"cpu 2 skew, past", nullptr, __round_jiffies, 2, 2000, 2055, 2055},
        // 32-bit arithmetic: 0x1_0000_002c is 44 past the whole second 0 of the wrapped count.
        // (On a 32-bit host the long itself wraps, to 0x2c and 0.)
        {"wraps 32 bits", round_jiffies, nullptr, 0, 0xffffff00ul, (unsigned long)0x10000002cull,
         (unsigned long)0x100000000ull},
        {"relative 30 past", round_jiffies_relative, nullptr, 0, 1970, 60, 30},
        {"relative in the past stays", round_jiffies_relative, nullptr, 0, 2010, 5, 5},
        {"relative up", round_jiffies_up_relative, nullptr, 0, 1000, 1000, 1250},
        {"relative cpu 2", nullptr, __round_jiffies_relative, 2, 1000, 1055, 994},
        {"relative cpu 2 up", nullptr, __round_jiffies_up_relative, 2, 1000, 10, 244},
    };
    unsigned long saved = jiffies;
    for (const row& r : rows) {
        jiffies = r.now;
        unsigned long got = r.abs ? r.abs(r.j) : r.cpu_form(r.j, r.cpu);
        EXPECT_EQ(u32(got), u32(r.want)) << r.name;
    }
    jiffies = saved;
}

}  // namespace
}  // namespace timertest
