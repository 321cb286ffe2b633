// The MPIC's global timers on the emulated board: the tree's group A is found, a one-second
// timer interrupts after 25,000,000 ticks of its 25 MHz clock, requests take the group's
// timers from the highest down, and the remaining time is whole seconds, the rest dropped.
#include <varnu/completion.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/preempt.h>
#include <varnu/timekeeping.h>
#include <varnu/timer.h>

#include "../../../arch/powerpc/sysdev/mpic_timer.h"
#include "../ktest.h"

namespace varnu::ktest {

namespace {

struct expiry {
    mpic_gtimer* timer;
    u64 at_ns;
    unsigned fired;
    completion done;
};

irqreturn_t on_expiry(int, void* cookie)
{
    auto* e = static_cast<expiry*>(cookie);
    if (!e->fired++) {
        e->at_ns = ktime_get_ns();
        // The counter reloads: stopped here, it interrupts once.
        mpic_stop_timer(e->timer);
        complete(&e->done);
    }
    return IRQ_CLAIMED;
}

void one_second_timer_fires_after_its_ticks()
{
    static expiry e;
    e = {};
    init_completion(&e.done);
    e.timer = mpic_request_timer(on_expiry, &e, 1);
    if (!KTEST_EXPECT(e.timer != nullptr))
        return;
    u64 start = ktime_get_ns();
    mpic_start_timer(e.timer);
    KTEST_EXPECT(wait_for_completion_timeout(&e.done, 3 * HZ) > 0);
    // Under the counted-instruction clock a nanosecond is an instruction: 25,000,000 ticks
    // at 25 MHz are 10^9 of them, and the interrupt's way to the handler is a few hundred.
    u64 took = e.at_ns - start;
    KTEST_EXPECT(e.fired == 1);
    KTEST_EXPECT(took >= 1000000000ull - 40);
    KTEST_EXPECT(took < 1000000000ull + 20000);
    if (took < 1000000000ull - 40 || took >= 1000000000ull + 20000)
        printk(KERN_ERR "ktest: the one-second timer fired after %llu ns\n", (unsigned long long)took);
    mpic_free_timer(e.timer);
}

irqreturn_t never(int, void*) { return IRQ_CLAIMED; }

void requests_take_the_highest_free_timer()
{
    static int cookie;
    mpic_gtimer* t[4] = {};
    for (unsigned i = 0; i < 4; i++) {
        t[i] = mpic_request_timer(never, &cookie, 2);
        if (!KTEST_EXPECT(t[i] != nullptr))
            break;
        KTEST_EXPECT(t[i]->num == 3 - i);
    }
    KTEST_EXPECT(mpic_request_timer(never, &cookie, 2) == nullptr);
    // A freed timer is the next one handed out.
    if (t[1]) {
        mpic_free_timer(t[1]);
        t[1] = mpic_request_timer(never, &cookie, 2);
        KTEST_EXPECT(t[1] != nullptr && t[1]->num == 2);
    }
    for (mpic_gtimer* h : t)
        if (h)
            mpic_free_timer(h);
}

void remaining_time_is_whole_seconds()
{
    static int cookie;
    mpic_gtimer* t = mpic_request_timer(never, &cookie, 3);
    if (!KTEST_EXPECT(t != nullptr))
        return;
    s64 left = -1;
    mpic_get_remain_time(t, &left);
    KTEST_EXPECT(left == 0);  // not started
    u64 start = ktime_get_ns();
    mpic_start_timer(t);
    // A few of its 40 ns ticks in: just under three seconds.
    while (ktime_get_ns() - start < 1000)
        cpu_relax();
    mpic_get_remain_time(t, &left);
    KTEST_EXPECT(left == 2);
    msleep(1500);
    mpic_get_remain_time(t, &left);
    KTEST_EXPECT(left == 1);
    mpic_stop_timer(t);
    mpic_get_remain_time(t, &left);
    KTEST_EXPECT(left == 0);
    mpic_free_timer(t);
}

}  // namespace

extern const test_case mpic_timer_cases[] = {
    {"one_second_timer_fires_after_its_ticks", one_second_timer_fires_after_its_ticks},
    {"requests_take_the_highest_free_timer", requests_take_the_highest_free_timer},
    {"remaining_time_is_whole_seconds", remaining_time_is_whole_seconds},
};
extern const unsigned mpic_timer_case_count = ARRAY_SIZE(mpic_timer_cases);

}  // namespace varnu::ktest
