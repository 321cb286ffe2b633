// The Book-E watchdog on the e500 itself: the start-up step reached the core's real TCR
// (the host tests run over a twin of the register), the driver's start and stop program it
// as they should, and the core's worker thread runs at FIFO priority 99. The emulator takes
// TCR and TSR writes but never expires, so enabling the reset here is harmless.
#include "../ktest.h"

#include <asm/booke_timer.h>
#include <uapi/varnu/sched.h>
#include <varnu/sched.h>
#include <varnu/string.h>

#include "../../../drivers/watchdog/booke_wdt.h"
#include "../../../drivers/watchdog/watchdog_core.h"

namespace varnu::ktest {

namespace {

void start_up_programmed_the_period()
{
    KTEST_EXPECT(watchdog_legacy_data != nullptr);
    if (!watchdog_legacy_data)
        return;
    watchdog_device* wdd = watchdog_legacy_data->wdd;
    KTEST_EXPECT(wdd && wdd->timeout == WATCHDOG_MAX_TIMEOUT && wdd->max_timeout == WATCHDOG_MAX_TIMEOUT);
    u32 tcr = booke_tcr_read();
    KTEST_EXPECT((tcr & BOOKE_TCR_WP_MASK) == booke_period_bits(booke_sec_to_period(WATCHDOG_MAX_TIMEOUT)));
    // Start-up touches only the period: the interrupt stays as the boot left it (off).
    KTEST_EXPECT(!(tcr & BOOKE_TCR_WIE));
}

void start_and_stop_program_the_timer()
{
    watchdog_device* wdd = watchdog_legacy_data ? watchdog_legacy_data->wdd : nullptr;
    KTEST_EXPECT(wdd != nullptr);
    if (!wdd)
        return;
    KTEST_EXPECT(!watchdog_active(wdd));
    KTEST_EXPECT(wdd->ops->start(wdd) == 0);
    u32 tcr = booke_tcr_read();
    KTEST_EXPECT((tcr & (BOOKE_TCR_WIE | BOOKE_TCR_WRC)) == (BOOKE_TCR_WIE | BOOKE_TCR_WRC_CHIP));
    KTEST_EXPECT(!(booke_tsr_read() & (BOOKE_TSR_ENW | BOOKE_TSR_WIS)));
    KTEST_EXPECT(wdd->ops->stop(wdd) == 0);
    tcr = booke_tcr_read();
    KTEST_EXPECT((tcr & (BOOKE_TCR_WIE | BOOKE_TCR_WP_MASK)) == 0);
    KTEST_EXPECT((tcr & BOOKE_TCR_WRC) == BOOKE_TCR_WRC_CHIP);
    // Back to the start-up state for whoever opens it next.
    KTEST_EXPECT(wdd->ops->set_timeout(wdd, wdd->timeout) == 0);
}

void worker_runs_at_fifo_99()
{
    KTEST_EXPECT(watchdog_kworker && watchdog_kworker->task);
    if (!watchdog_kworker || !watchdog_kworker->task)
        return;
    task_struct* t = watchdog_kworker->task;
    KTEST_EXPECT(t->policy == SCHED_FIFO && t->rt_priority == 99);
    KTEST_EXPECT(!strcmp(t->comm, "watchdogd"));
}

}  // namespace

extern const test_case booke_wdt_cases[] = {
    {"booke_wdt_start_up_period", start_up_programmed_the_period},
    {"booke_wdt_start_stop", start_and_stop_program_the_timer},
    {"watchdog_worker_fifo_99", worker_runs_at_fifo_99},
};
extern const unsigned booke_wdt_case_count = ARRAY_SIZE(booke_wdt_cases);

}  // namespace varnu::ktest
