// The throttle: poll intervals, the position ratio, bandwidth and ratelimit estimation, and
// dirtiers that run free below the limits, wait above them until writeback cleans, and are
// let go by a fatal signal or a context with nothing left to write.
#include "dirty_fixture.h"

namespace varnu::dirty_test {
namespace {

TEST_F(DirtyTest, PollIntervalIsAboutTheSquareRootOfTheDistance)
{
    const struct {
        unsigned long dirty, thresh, want;
    } cases[] = {
        {0, 1024, 32}, {0, 4095, 32}, {0, 4096, 64}, {100, 1000, 16},
        {0, 4, 2},     {0, 3, 1},     {10, 10, 1},   {20, 10, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dirty_poll_interval(c.dirty, c.thresh), c.want) << c.dirty << " " << c.thresh;
}

struct position_case {
    const char* what;
    bool strict;
    unsigned long thresh, bg_thresh, dom_limit, dirty;
    unsigned long wb_thresh, wb_bg_thresh, wb_dirty;
    unsigned long bw;
    unsigned long want;
};

TEST_F(DirtyTest, PositionRatioTable)
{
    // thresh 1023 / bg 511: free-run ceiling 767, set point 895; 1000 / 500: 750 and 875.
    const position_case cases[] = {
        {"at the set point, context on its line", false, 1023, 511, 0, 895, 1023, 511, 895, 1, 910},
        {"context past three quarters of its span", false, 1023, 511, 0, 895, 1023, 511, 902, 1, 256},
        {"context below half its share", false, 1023, 511, 0, 895, 1023, 511, 100, 1, 466864},
        {"context far below half its share", false, 1023, 511, 0, 895, 1023, 511, 50, 1, 776416},
        {"at the hard limit", false, 1023, 511, 0, 1023, 1023, 511, 895, 1, 0},
        {"above the hard limit", false, 1023, 511, 0, 1100, 1023, 511, 895, 1, 0},
        {"smoothed limit above the threshold", false, 1023, 511, 1200, 1023, 1023, 511, 980, 1, 1243},
        // The reserve (an eighth of the distance to the limit) exceeds the lowered threshold:
        // an empty span, not one wrapped around to nearly 2^64.
        {"reserve above a lowered threshold", false, 100, 50, 10000, 80, 100, 50, 80, 1, 977382880},
        {"strict, few context pages", true, 1000, 500, 0, 950, 100, 50, 5, 25600, 1606},
        {"strict, few pages, capped at 2.0", true, 1000, 500, 0, 750, 100, 50, 5, 25600, 2048},
        {"strict, context at its threshold", true, 1000, 500, 0, 950, 100, 50, 100, 25600, 0},
        {"strict, global curve lower", true, 1000, 500, 0, 950, 100, 50, 80, 25600, 803},
        {"strict, context curve lower", true, 1000, 500, 0, 950, 100, 50, 98, 25600, 227},
        {"strict, context set point at its threshold", true, 1000, 500, 0, 950, 100, 100, 50, 25600, 0},
    };
    for (const position_case& c : cases) {
        test_bdi dev(c.strict ? BDI_CAP_STRICTLIMIT : 0);
        dev.wb()->avg_write_bandwidth = c.bw;
        global_wb_domain.dirty_limit = c.dom_limit;
        dirty_throttle_control dtc = {};
        dtc.dom = &global_wb_domain;
        dtc.wb = dev.wb();
        dtc.wb_completions = &dev.wb()->completions;
        dtc.thresh = c.thresh;
        dtc.bg_thresh = c.bg_thresh;
        dtc.dirty = c.dirty;
        dtc.wb_thresh = c.wb_thresh;
        dtc.wb_bg_thresh = c.wb_bg_thresh;
        dtc.wb_dirty = c.wb_dirty;
        wb_position_ratio(&dtc);
        EXPECT_EQ(dtc.pos_ratio, c.want) << c.what;
    }
}

TEST_F(DirtyTest, PositionRatioFallsAsDirtyPagesRise)
{
    test_bdi dev;
    unsigned long last = ~0UL;
    for (unsigned long dirty = 760; dirty <= 1000; dirty += 10) {
        dirty_throttle_control dtc = {};
        dtc.dom = &global_wb_domain;
        dtc.wb = dev.wb();
        dtc.wb_completions = &dev.wb()->completions;
        dtc.thresh = 1000;
        dtc.bg_thresh = 500;
        dtc.dirty = dirty;
        dtc.wb_thresh = 1000;
        dtc.wb_bg_thresh = 500;
        dtc.wb_dirty = dirty;
        wb_position_ratio(&dtc);
        EXPECT_LE(dtc.pos_ratio, last) << dirty;
        last = dtc.pos_ratio;
    }
    EXPECT_EQ(last, 0u);
}

// ---- bandwidth ----

TEST_F(DirtyTest, WriteBandwidthEstimate)
{
    test_bdi dev;
    bdi_writeback* wb = dev.wb();
    const unsigned long t0 = wb->bw_time_stamp;

    // Less than 50 ticks after the last update: nothing at all.
    wb_stat_mod(wb, WB_WRITTEN, 200);
    jiffies = t0 + 49;
    wb_update_bandwidth(wb, t0);
    EXPECT_EQ(wb->bw_time_stamp, t0);
    EXPECT_EQ(wb->written_stamp, 0u);
    EXPECT_EQ(wb->write_bandwidth, INIT_BW);

    // 200 pages in 100 ticks, averaged over the period with the old estimate; the smoothed
    // figure moves only when the raw one confirms the trend.
    wb->state |= WBS_DIRTY_IO;
    atomic_set(&dev.get()->tot_write_bandwidth, long(INIT_BW));
    jiffies = t0 + 100;
    wb_update_bandwidth(wb, t0);
    EXPECT_EQ(wb->write_bandwidth, 23148u);
    EXPECT_EQ(wb->avg_write_bandwidth, INIT_BW);
    EXPECT_EQ(wb->written_stamp, 200u);
    EXPECT_EQ(wb->bw_time_stamp, t0 + 100);

    wb_stat_mod(wb, WB_WRITTEN, 200);
    jiffies = t0 + 200;
    wb_update_bandwidth(wb, t0);
    EXPECT_EQ(wb->write_bandwidth, 20936u);
    EXPECT_EQ(wb->avg_write_bandwidth, 25294u);
    // The device's total follows its contexts with dirty I/O.
    EXPECT_EQ(atomic_read(&dev.get()->tot_write_bandwidth), 25294);

    // Longer than the averaging period: the raw rate as it is.
    wb_stat_mod(wb, WB_WRITTEN, 2600);
    jiffies = t0 + 200 + 1300;
    wb_update_bandwidth(wb, t0);
    EXPECT_EQ(wb->write_bandwidth, 500u);
    EXPECT_EQ(wb->avg_write_bandwidth, 500u);

    // Idle for over a second before this flusher run began: only the snapshot is taken.
    wb_stat_mod(wb, WB_WRITTEN, 10);
    const unsigned long start = jiffies + 300;
    jiffies = start;
    wb_update_bandwidth(wb, start);
    EXPECT_EQ(wb->write_bandwidth, 500u);
    EXPECT_EQ(wb->avg_write_bandwidth, 500u);
    EXPECT_EQ(wb->written_stamp, 3010u);
    EXPECT_EQ(wb->bw_time_stamp, start);
}

// One ratelimit update of the context at the given position, `dirtied` pages in `elapsed`.
void update_ratelimit(bdi_writeback* wb, unsigned long dirty, unsigned long pos_ratio, unsigned long dirtied,
                      unsigned long elapsed)
{
    dirty_throttle_control dtc = {};
    dtc.dom = &global_wb_domain;
    dtc.wb = wb;
    dtc.wb_completions = &wb->completions;
    dtc.thresh = 1000;
    dtc.bg_thresh = 500;
    dtc.dirty = dirty;
    dtc.pos_ratio = pos_ratio;
    wb_stat_mod(wb, WB_DIRTIED, s64(dirtied));
    jiffies = wb->bw_time_stamp + elapsed;
    __wb_update_bandwidth(&dtc, nullptr, wb->bw_time_stamp, true);
}

TEST_F(DirtyTest, DirtyRatelimitStepsAnEighthRoundedUpAndNeverReachesZero)
{
    test_bdi dev;
    bdi_writeback* wb = dev.wb();
    // Below the set point at twice the rate: balanced = 21 × 1001 / 1001; the step toward
    // the lowest of the estimates (21) is 11, an eighth of it rounded up is 2.
    wb->avg_write_bandwidth = 1001;
    wb->dirty_ratelimit = 10;
    wb->balanced_dirty_ratelimit = 30;
    update_ratelimit(wb, 100, 2048, 1001, 250);
    EXPECT_EQ(wb->balanced_dirty_ratelimit, 21u);
    EXPECT_EQ(wb->dirty_ratelimit, 12u);

    // Above the set point at rate 0, dirtying far faster than writing: down to 1, not 0.
    wb->dirty_ratelimit = 2;
    wb->balanced_dirty_ratelimit = 0;
    for (int i = 0; i < 5; i++) {
        update_ratelimit(wb, 990, 0, 100000, 100);
        EXPECT_EQ(wb->dirty_ratelimit, 1u) << i;
    }
}

// ---- the throttle ----

TEST_F(DirtyTest, BelowTheFreeRunCeilingNobodySleeps)
{
    test_bdi dev;
    set_limits_pages(500, 1000);
    dirty_pages(dev.wb(), 100);
    current->nr_dirtied = 40;
    balance_dirty_pages(dev.wb(), 40);
    EXPECT_TRUE(pause_log.empty());
    EXPECT_EQ(current->nr_dirtied, 0);
    EXPECT_EQ(current->nr_dirtied_pause, 16);
    EXPECT_EQ(current->dirty_paused_when, jiffies);
    dirty_pages(dev.wb(), -100);
}

TEST_F(DirtyTest, OverTheLimitWaitsUntilWritebackCleans)
{
    test_bdi dev;
    set_limits_pages(500, 1000);
    for (int i = 0; i < 100; i++)
        wb_writeout_inc(dev.wb());
    dirty_pages(dev.wb(), 1200);

    static bool exceeded_seen;
    static bdi_writeback* writer;
    exceeded_seen = false;
    writer = dev.wb();
    writeback_step = [](DirtyTest* t) {
        exceeded_seen |= writer->dirty_exceeded != 0;
        t->write_pages(writer, 100);
    };
    balance_dirty_pages(dev.wb(), 32);

    // Rate 0 at or over the hard limit: it kept sleeping while the dirty pages stayed there,
    // and went on once writeback brought them below.
    ASSERT_GE(pause_log.size(), 3u);
    for (size_t i = 0; i + 1 < pause_log.size(); i++)
        EXPECT_GE(pause_log[i].global_dirty, 1000u) << i;
    for (const pause_record& p : pause_log) {
        EXPECT_GT(p.ticks, 0);
        EXPECT_LE(p.ticks, long(MAX_PAUSE));
    }
    EXPECT_LT(global_node_page_state(NR_FILE_DIRTY), 1000u);
    EXPECT_TRUE(exceeded_seen);
    EXPECT_EQ(dev.wb()->dirty_exceeded, 0);
    EXPECT_EQ(current->nr_dirtied, 0);
    dirty_pages(dev.wb(), -long(wb_stat(dev.wb(), WB_RECLAIMABLE)));
}

TEST_F(DirtyTest, AFatalSignalEndsTheWaitWithThePagesStillDirty)
{
    test_bdi dev;
    set_limits_pages(500, 1000);
    dirty_pages(dev.wb(), 1200);
    sigaddset(&current->pending.signal, SIGKILL);
    set_tsk_sigpending(current);
    balance_dirty_pages(dev.wb(), 32);
    EXPECT_EQ(pause_log.size(), 1u);
    EXPECT_EQ(global_node_page_state(NR_FILE_DIRTY), 1200u);
    EXPECT_EQ(wb_stat(dev.wb(), WB_RECLAIMABLE), 1200);
    dirty_pages(dev.wb(), -1200);
}

TEST_F(DirtyTest, AContextWithNothingToWriteIsNotHeld)
{
    // The system is over its limit, but with another device's pages.
    test_bdi idle, busy;
    set_limits_pages(500, 1000);
    dirty_pages(busy.wb(), 1200);
    balance_dirty_pages(idle.wb(), 32);
    EXPECT_EQ(pause_log.size(), 1u);
    dirty_pages(busy.wb(), -1200);
}

TEST_F(DirtyTest, PausesAreCappedAndTimeAlreadySpentCounts)
{
    test_bdi dev;
    set_limits_pages(500, 1000);
    dirty_pages(dev.wb(), 900);
    // A slow device: its longest pause is the global one of 50 ticks.
    dev.wb()->avg_write_bandwidth = 320;

    // A big batch owes far more than the longest pause: it sleeps exactly that once.
    current->dirty_paused_when = 0;
    balance_dirty_pages(dev.wb(), 5000);
    ASSERT_EQ(pause_log.size(), 1u);
    EXPECT_EQ(pause_log[0].ticks, long(MAX_PAUSE));
    EXPECT_EQ(current->nr_dirtied, 0);
    // The debt beyond the pause is carried in the timestamp.
    EXPECT_GT(current->dirty_paused_when, jiffies);

    // More than a second behind schedule: no sleep, the accounting starts afresh.
    pause_log.clear();
    current->nr_dirtied = 8;
    current->dirty_paused_when = jiffies - 10 * HZ;
    balance_dirty_pages(dev.wb(), 8);
    EXPECT_TRUE(pause_log.empty());
    EXPECT_EQ(current->dirty_paused_when, jiffies);
    EXPECT_EQ(current->nr_dirtied, 0);

    // A little behind: no sleep, the schedule moves on by the batch's period.
    const unsigned long when = jiffies - 100;
    current->nr_dirtied = 100;
    current->dirty_paused_when = when;
    balance_dirty_pages(dev.wb(), 100);
    EXPECT_TRUE(pause_log.empty());
    EXPECT_GT(current->dirty_paused_when, when);
    EXPECT_LT(current->dirty_paused_when, jiffies);
    EXPECT_EQ(current->nr_dirtied, 0);
    dirty_pages(dev.wb(), -900);
}

TEST_F(DirtyTest, StrictDeviceRunsFreeOnItsOwnFigures)
{
    // The system is well over its free-run ceiling, but a strict device is judged by its own
    // share: with no dirty pages of its own it runs free.
    test_bdi strict(BDI_CAP_STRICTLIMIT), other;
    set_limits_pages(500, 1000);
    for (int i = 0; i < 100; i++)
        wb_writeout_inc(strict.wb());
    dirty_pages(other.wb(), 900);
    balance_dirty_pages(strict.wb(), 32);
    EXPECT_TRUE(pause_log.empty());
    EXPECT_EQ(current->nr_dirtied, 0);
    dirty_pages(other.wb(), -900);
}

// ---- the per-page entry ----

struct mapped_file {
    zeroed<superblock> sb;
    zeroed<inode> ino;
    explicit mapped_file(backing_dev_info* bdi)
    {
        sb->s_bdi = bdi;
        ino->i_sb = sb.get();
        ino->i_mapping = &ino->i_data;
        ino->i_data.host = ino.get();
    }
    address_space* mapping() { return &ino->i_data; }
};

TEST_F(DirtyTest, PerPageEntryChecksOnlyWhenTheBudgetIsSpent)
{
    test_bdi dev;
    mapped_file file(dev.get());

    // Below the task's budget: no check (a check would stamp dirty_paused_when).
    current->nr_dirtied = 5;
    balance_dirty_pages_ratelimited(file.mapping());
    EXPECT_EQ(current->dirty_paused_when, 0u);
    EXPECT_EQ(current->nr_dirtied, 5);

    // Pages of exited tasks fill this one's budget, and the check follows.
    dirty_throttle_leaks = 100;
    balance_dirty_pages_ratelimited(file.mapping());
    EXPECT_EQ(dirty_throttle_leaks, 73);
    EXPECT_EQ(current->dirty_paused_when, jiffies);
    EXPECT_EQ(current->nr_dirtied, 0);

    // The processor's count forces a check even with the task's budget unspent.
    current->dirty_paused_when = 0;
    current->nr_dirtied_pause = 1000;
    bdp_ratelimits = ratelimit_pages;
    balance_dirty_pages_ratelimited(file.mapping());
    EXPECT_EQ(bdp_ratelimits, 0);
    EXPECT_EQ(current->dirty_paused_when, jiffies);

    // While the context is over its share, every 8 pages.
    current->dirty_paused_when = 0;
    current->nr_dirtied_pause = 32;
    current->nr_dirtied = 8;
    dev.wb()->dirty_exceeded = 1;
    balance_dirty_pages_ratelimited(file.mapping());
    EXPECT_EQ(current->dirty_paused_when, jiffies);
    EXPECT_EQ(dev.wb()->dirty_exceeded, 0);
}

TEST_F(DirtyTest, PerPageEntryIgnoresDevicesWithoutDirtyAccounting)
{
    mapped_file file(&noop_backing_dev_info);
    current->nr_dirtied = 1000;
    balance_dirty_pages_ratelimited(file.mapping());
    EXPECT_EQ(current->nr_dirtied, 1000);
    EXPECT_EQ(current->dirty_paused_when, 0u);
}

}  // namespace
}  // namespace varnu::dirty_test
