// Dirty limits: thresholds from the vm.dirty_* settings, the settings' pairing rules, the
// per-node test, each context's share by completions and device ratios, and the aging of
// those proportions.
#include "dirty_fixture.h"

#include <varnu/page_counter.h>

namespace varnu::dirty_test {
namespace {

struct threshold_case {
    const char* what;
    int bg_ratio, ratio;
    unsigned long bg_bytes, bytes;
    unsigned long avail;
    int prio;
    unsigned flags;
    unsigned long dirty_limit;
    unsigned long want_bg, want_thresh;
};

TEST_F(DirtyTest, ThresholdsFollowTheSettings)
{
    const threshold_case cases[] = {
        {"ratios 10/20", 10, 20, 0, 0, 10000, 120, 0, 0, 998, 1999},
        {"background above dirty ratio", 30, 20, 0, 0, 10000, 120, 0, 0, 999, 1999},
        {"dirty_bytes of two pages", 10, 0, 0, 8192, 10000, 120, 0, 0, 1, 2},
        {"dirty_bytes rounds up", 10, 0, 0, 8193, 10000, 120, 0, 0, 1, 3},
        {"background bytes", 0, 20, 409600, 0, 10000, 120, 0, 0, 100, 1999},
        {"both ratios 0", 0, 0, 0, 0, 10000, 120, 0, 0, 0, 0},
        {"both ratios 100", 100, 100, 0, 0, 10000, 120, 0, 0, 5000, 10000},
        {"real-time task", 10, 20, 0, 0, 10000, 50, 0, 3200, 1347, 2598},
        {"less-throttle task", 10, 20, 0, 0, 10000, 120, PF_LESS_THROTTLE, 0, 1247, 2498},
    };
    for (const threshold_case& c : cases) {
        dirty_background_ratio = c.bg_ratio;
        vm_dirty_ratio = c.ratio;
        dirty_background_bytes = c.bg_bytes;
        vm_dirty_bytes = c.bytes;
        current->prio = c.prio;
        current->flags = (current->flags & ~PF_LESS_THROTTLE) | c.flags;
        global_wb_domain.dirty_limit = c.dirty_limit;
        dirty_throttle_control dtc = {};
        dtc.dom = &global_wb_domain;
        dtc.avail = c.avail;
        domain_dirty_limits(&dtc);
        EXPECT_EQ(dtc.bg_thresh, c.want_bg) << c.what;
        EXPECT_EQ(dtc.thresh, c.want_thresh) << c.what;
    }
}

TEST_F(DirtyTest, GlobalLimitsCountFilePagesAndShowInVmstat)
{
    unsigned long base = global_dirtyable_memory();
    EXPECT_GE(base, 1u);  // never 0: it is divided by
    add_file_pages(5000);
    EXPECT_EQ(global_dirtyable_memory(), base + 5000);

    set_limits_pages(50, 100);
    unsigned long bg, thresh;
    global_dirty_limits(&bg, &thresh);
    EXPECT_EQ(bg, 50u);
    EXPECT_EQ(thresh, 100u);

    unsigned long v[VMSTAT_NAME_COUNT];
    vmstat_snapshot(v);
    for (unsigned i = 0; i < VMSTAT_NAME_COUNT; i++) {
        if (!strcmp(vmstat_name_table[i], "nr_dirty_threshold"))
            EXPECT_EQ(v[i], 100u);
        if (!strcmp(vmstat_name_table[i], "nr_dirty_background_threshold"))
            EXPECT_EQ(v[i], 50u);
    }
}

TEST_F(DirtyTest, ByteAndRatioSettingsClearTheirPair)
{
    // Below two pages is refused and changes nothing.
    EXPECT_EQ(write_setting("dirty_bytes", "4096"), -EINVAL);
    EXPECT_EQ(vm_dirty_bytes, 0u);
    EXPECT_EQ(vm_dirty_ratio, 20);

    EXPECT_EQ(write_setting("dirty_bytes", "8192"), 0);
    EXPECT_EQ(vm_dirty_bytes, 8192u);
    EXPECT_EQ(vm_dirty_ratio, 0);
    EXPECT_EQ(global_wb_domain.dirty_limit, 2u);
    EXPECT_EQ(ratelimit_pages, 16);

    // A refused ratio leaves the byte value in force.
    EXPECT_EQ(write_setting("dirty_ratio", "101"), -EINVAL);
    EXPECT_EQ(write_setting("dirty_ratio", "-5"), -EINVAL);
    EXPECT_EQ(vm_dirty_bytes, 8192u);

    // The new ratio, not the byte value it replaces, sets the global limit.
    add_file_pages(100000);
    EXPECT_EQ(write_setting("dirty_ratio", "25"), 0);
    EXPECT_EQ(vm_dirty_ratio, 25);
    EXPECT_EQ(vm_dirty_bytes, 0u);
    unsigned long bg, thresh;
    global_dirty_limits(&bg, &thresh);
    EXPECT_GT(thresh, 2u);
    EXPECT_EQ(global_wb_domain.dirty_limit, thresh);
    EXPECT_EQ(ratelimit_pages, int(thresh / 32));

    EXPECT_EQ(write_setting("dirty_background_bytes", "0"), -EINVAL);
    EXPECT_EQ(dirty_background_ratio, 10);
    EXPECT_EQ(write_setting("dirty_background_bytes", "409600"), 0);
    EXPECT_EQ(dirty_background_ratio, 0);
    EXPECT_EQ(write_setting("dirty_background_ratio", "-1"), -EINVAL);
    EXPECT_EQ(dirty_background_bytes, 409600u);
    EXPECT_EQ(write_setting("dirty_background_ratio", "15"), 0);
    EXPECT_EQ(dirty_background_bytes, 0u);
    EXPECT_EQ(dirty_background_ratio, 15);
}

TEST_F(DirtyTest, OtherSettingsKeepTheirUnitsAndBounds)
{
    EXPECT_EQ(write_setting("dirty_expire_centisecs", "-1"), -EINVAL);
    EXPECT_EQ(dirty_expire_interval, 3000);
    EXPECT_EQ(write_setting("dirty_expire_centisecs", "1500"), 0);
    EXPECT_EQ(dirty_expire_interval, 1500);

    EXPECT_EQ(write_setting("dirty_writeback_centisecs", "0"), 0);
    EXPECT_EQ(dirty_writeback_interval, 0);
    EXPECT_EQ(write_setting("dirty_writeback_centisecs", "250"), 0);
    EXPECT_EQ(dirty_writeback_interval, 250);

    // Seconds in and out, ticks inside.
    EXPECT_EQ(write_setting("laptop_mode", "5"), 0);
    EXPECT_EQ(laptop_mode, int(5 * HZ));
    EXPECT_EQ(read_setting("laptop_mode"), "5\n");

    for (const char* name : {"dirty_background_ratio", "dirty_background_bytes", "dirty_ratio", "dirty_bytes",
                             "dirty_writeback_centisecs", "dirty_expire_centisecs", "laptop_mode"})
        EXPECT_EQ(setting(name)->mode, 0644) << name;
}

TEST_F(DirtyTest, RatelimitPagesFollowsTheDirtyThreshold)
{
    const struct {
        unsigned long thresh_pages;
        int want;
    } cases[] = {{2, 16}, {511, 16}, {512, 16}, {1024, 32}, {6400, 200}};
    for (const auto& c : cases) {
        set_limits_pages(1, c.thresh_pages);
        EXPECT_EQ(ratelimit_pages, c.want) << c.thresh_pages;
        EXPECT_EQ(global_wb_domain.dirty_limit, c.thresh_pages);
    }
}

TEST_F(DirtyTest, NodeTakesDirtyPagesUpToItsShare)
{
    vm_dirty_ratio = 0;
    EXPECT_TRUE(node_dirty_ok(&contig_page_data));
    set_node_writeback(1);
    EXPECT_FALSE(node_dirty_ok(&contig_page_data));
    set_node_writeback(0);

    // One node: its dirtyable memory is the global figure without the +1.
    add_file_pages(20000);
    const unsigned long node_memory = global_dirtyable_memory() - 1;
    const struct {
        int ratio;
        unsigned long bytes;
        int prio;
        unsigned long limit;
    } cases[] = {
        {50, 0, 120, node_memory / 2},
        {50, 0, 50, node_memory / 2 + node_memory / 8},
        // Bytes are scaled by the node's part of the global memory (which has the +1).
        {0, 100 * PG, 120, 100 * node_memory / (node_memory + 1)},
    };
    for (const auto& c : cases) {
        vm_dirty_ratio = c.ratio;
        vm_dirty_bytes = c.bytes;
        current->prio = c.prio;
        // Dirty, unstable and writeback pages all count.
        set_node_dirty(long(c.limit) - 10);
        set_node_writeback(10);
        EXPECT_TRUE(node_dirty_ok(&contig_page_data)) << c.ratio << " " << c.bytes;
        set_node_writeback(11);
        EXPECT_FALSE(node_dirty_ok(&contig_page_data)) << c.ratio << " " << c.bytes;
    }
}

TEST_F(DirtyTest, AMemoryGroupDomainHasWhatItHoldsAndWhatItMayStillTake)
{
    // The global record: 10000 dirtyable pages of which 1000 dirty (9000 clean) unless a
    // case says otherwise.
    const struct {
        const char* what;
        unsigned long filepages, headroom, dirty;
        unsigned long global_avail, global_dirty;
        unsigned long want_avail;
    } cases[] = {
        {"an empty unlimited group may take all clean memory", 0, PAGE_COUNTER_MAX, 0, 10000, 1000, 9000},
        {"its headroom caps what it may take", 100, 50, 40, 10000, 1000, 150},
        {"no headroom: only what it holds", 300, 0, 100, 10000, 1000, 300},
        {"its own clean pages are not counted twice", 2000, PAGE_COUNTER_MAX, 500, 10000, 1000, 2000 + 9000 - 1500},
        {"a group holding all clean memory takes no more", 5000, 1000, 0, 4000, 0, 5000},
        {"dirty beyond its file pages and the global avail", 10, 5, 20, 100, 200, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dirty_throttle_control gdtc = {};
        gdtc.avail = c.global_avail;
        gdtc.dirty = c.global_dirty;
        dirty_throttle_control mdtc = {};
        mdtc.gdtc = &gdtc;
        mdtc.dirty = c.dirty;
        mdtc_calc_avail(&mdtc, c.filepages, c.headroom);
        EXPECT_EQ(mdtc.avail, c.want_avail);
    }

    // Byte settings become ratios of the global dirtyable memory: 40 pages of 4000 is 1 %
    // (41 parts of 4096), so a group of 1000 dirtyable pages may have 10 dirty.
    vm_dirty_bytes = 40 * PG;
    dirty_background_bytes = 20 * PG;
    dirty_throttle_control gdtc = {};
    gdtc.avail = 4000;
    dirty_throttle_control mdtc = {};
    mdtc.gdtc = &gdtc;
    mdtc.avail = 1000;
    domain_dirty_limits(&mdtc);
    EXPECT_EQ(mdtc.thresh, 10u);
    EXPECT_EQ(mdtc.bg_thresh, 5u);
    domain_dirty_limits(&gdtc);
    EXPECT_EQ(gdtc.thresh, 40u) << "the global domain takes the bytes as they are";
}

TEST_F(DirtyTest, SmoothedLimitRisesAtOnceAndFallsSlowly)
{
    wb_domain* dom = &global_wb_domain;
    dirty_throttle_control dtc = {};
    dtc.dom = dom;
    const unsigned long t0 = dom->dirty_limit_tstamp;
    const struct {
        unsigned long after, thresh, dirty, want_limit;
    } steps[] = {
        {49, 1000, 0, 0},       // within 50 ticks of the last update: nothing
        {50, 1000, 0, 1000},    // below the threshold: jumps to it
        {100, 360, 0, 980},     // above: 1/32 of the way down
        {150, 360, 900, 978},   // ... but toward the dirty pages when they are higher
        {200, 360, 990, 978},   // and not at all while they are above it
        {250, 2000, 0, 2000},
    };
    for (const auto& s : steps) {
        dtc.thresh = s.thresh;
        dtc.dirty = s.dirty;
        domain_update_bandwidth(&dtc, t0 + s.after);
        EXPECT_EQ(dom->dirty_limit, s.want_limit) << s.after;
        EXPECT_EQ(hard_dirty_limit(dom, 500), max(500UL, s.want_limit));
    }
    EXPECT_EQ(dom->dirty_limit_tstamp, t0 + 250);
}

// ---- shares ----

TEST_F(DirtyTest, ShareFollowsCompletionsAndDeviceRatios)
{
    test_bdi a, b;
    for (int i = 0; i < 300; i++)
        wb_writeout_inc(a.wb());
    for (int i = 0; i < 100; i++)
        wb_writeout_inc(b.wb());
    EXPECT_EQ(wb_stat(a.wb(), WB_WRITTEN), 300);
    // The domain counts from 1: 300/401 and 100/401 of the threshold.
    EXPECT_EQ(wb_calc_thresh(a.wb(), 1000), 748u);
    EXPECT_EQ(wb_calc_thresh(b.wb(), 1000), 249u);

    // A guaranteed minimum comes off everyone's proportional part and is added to its owner.
    ASSERT_EQ(bdi_set_min_ratio(b.get(), 10), 0);
    EXPECT_EQ(bdi_min_ratio, 10u);
    EXPECT_EQ(wb_calc_thresh(a.wb(), 1000), 673u);
    EXPECT_EQ(wb_calc_thresh(b.wb(), 1000), 324u);

    ASSERT_EQ(bdi_set_max_ratio(a.get(), 50), 0);
    EXPECT_EQ(a.get()->max_prop_frac, 512u);
    EXPECT_EQ(wb_calc_thresh(a.wb(), 1000), 500u);

    // A context with half its device's bandwidth gets half the device's ratios.
    atomic_set(&a.get()->tot_write_bandwidth, long(2 * a.wb()->avg_write_bandwidth));
    atomic_set(&b.get()->tot_write_bandwidth, long(2 * b.wb()->avg_write_bandwidth));
    EXPECT_EQ(wb_calc_thresh(a.wb(), 1000), 250u);
    EXPECT_EQ(wb_calc_thresh(b.wb(), 1000), 274u);

    // Over its maximum share, a context's completions are no longer counted for it.
    const s64 events = global_wb_domain.completions.events;
    for (int i = 0; i < 10; i++)
        wb_writeout_inc(a.wb());
    EXPECT_EQ(global_wb_domain.completions.events, events);
    EXPECT_EQ(wb_stat(a.wb(), WB_WRITTEN), 310);

    ASSERT_EQ(bdi_set_min_ratio(b.get(), 0), 0);
}

TEST_F(DirtyTest, DeviceRatioSettingsRefuseAndKeep)
{
    test_bdi a, b;
    EXPECT_EQ(bdi_set_max_ratio(a.get(), 101), -EINVAL);
    EXPECT_EQ(a.get()->max_ratio, 100u);
    EXPECT_EQ(bdi_set_min_ratio(a.get(), 101), -EINVAL);

    ASSERT_EQ(bdi_set_min_ratio(a.get(), 60), 0);
    // The minimums of all devices must stay below 100 together.
    EXPECT_EQ(bdi_set_min_ratio(b.get(), 40), -EINVAL);
    EXPECT_EQ(b.get()->min_ratio, 0u);
    EXPECT_EQ(bdi_min_ratio, 60u);
    EXPECT_EQ(bdi_set_min_ratio(b.get(), 39), 0);
    EXPECT_EQ(bdi_min_ratio, 99u);

    EXPECT_EQ(bdi_set_max_ratio(a.get(), 59), -EINVAL);
    EXPECT_EQ(a.get()->max_ratio, 100u);
    EXPECT_EQ(a.get()->max_prop_frac, 1024u);
    EXPECT_EQ(bdi_set_max_ratio(a.get(), 60), 0);
    EXPECT_EQ(a.get()->max_prop_frac, 614u);
    EXPECT_EQ(bdi_set_min_ratio(a.get(), 61), -EINVAL);

    // Lowering a minimum gives its part back.
    EXPECT_EQ(bdi_set_min_ratio(a.get(), 0), 0);
    EXPECT_EQ(bdi_min_ratio, 39u);
    EXPECT_EQ(bdi_set_min_ratio(b.get(), 0), 0);
    EXPECT_EQ(bdi_min_ratio, 0u);
}

// The wheel takes a timer off before running it; so does this.
void fire_period_timer()
{
    wheel_timer* t = &global_wb_domain.period_timer;
    del_timer(t);
    t->function(t);
}

TEST_F(DirtyTest, ProportionsAgeEveryThreeSecondsAndTheTimerStops)
{
    test_bdi a;
    EXPECT_EQ(global_wb_domain.period_time, 0u);
    EXPECT_FALSE(timer_pending(&global_wb_domain.period_timer));

    for (int i = 0; i < 100; i++)
        wb_writeout_inc(a.wb());
    const unsigned long first = jiffies + VM_COMPLETIONS_PERIOD_LEN;
    EXPECT_EQ(global_wb_domain.period_time, first);
    ASSERT_TRUE(timer_pending(&global_wb_domain.period_timer));
    EXPECT_EQ(global_wb_domain.period_timer.expires, u32(first));
    EXPECT_EQ(global_wb_domain.completions.events, 101);

    // One period: halved.
    jiffies = first;
    fire_period_timer();
    EXPECT_EQ(global_wb_domain.completions.events, 50);
    EXPECT_EQ(global_wb_domain.period_time, first + VM_COMPLETIONS_PERIOD_LEN);
    EXPECT_TRUE(timer_pending(&global_wb_domain.period_timer));
    // The only context keeps the whole share.
    EXPECT_EQ(wb_calc_thresh(a.wb(), 1000), 1000u);

    // Two periods missed: aged by three.
    jiffies = first + 3 * VM_COMPLETIONS_PERIOD_LEN;
    fire_period_timer();
    EXPECT_EQ(global_wb_domain.completions.events, 6);
    EXPECT_EQ(global_wb_domain.period_time, first + 4 * VM_COMPLETIONS_PERIOD_LEN);

    for (int i = 0; i < 10 && global_wb_domain.period_time; i++) {
        jiffies = global_wb_domain.period_time;
        fire_period_timer();
    }
    EXPECT_EQ(global_wb_domain.period_time, 0u);
    EXPECT_FALSE(timer_pending(&global_wb_domain.period_timer));

    // The next completion starts the aging again.
    wb_writeout_inc(a.wb());
    EXPECT_EQ(global_wb_domain.period_time, jiffies + VM_COMPLETIONS_PERIOD_LEN);
    EXPECT_TRUE(timer_pending(&global_wb_domain.period_timer));
}

TEST_F(DirtyTest, LaptopModeTimerArmsOnIoAndSyncStopsIt)
{
    test_bdi a, b;
    list_push_back_rcu(&a.get()->bdi_list, &bdi_list);
    list_push_back_rcu(&b.get()->bdi_list, &bdi_list);
    laptop_mode = int(5 * HZ);
    laptop_io_completion(a.get());
    ASSERT_TRUE(timer_pending(&a.get()->laptop_mode_wb_timer));
    EXPECT_EQ(a.get()->laptop_mode_wb_timer.expires, u32(jiffies + 5 * HZ));
    // More I/O pushes the flush further out.
    jiffies += 100;
    laptop_io_completion(a.get());
    EXPECT_EQ(a.get()->laptop_mode_wb_timer.expires, u32(jiffies + 5 * HZ));
    laptop_io_completion(b.get());

    laptop_sync_completion();
    EXPECT_FALSE(timer_pending(&a.get()->laptop_mode_wb_timer));
    EXPECT_FALSE(timer_pending(&b.get()->laptop_mode_wb_timer));
}

TEST_F(DirtyTest, BackgroundThresholdOfAContext)
{
    test_bdi a, b;
    set_limits_pages(100, 200);
    // b has every completion: a's share of the background threshold is nothing.
    for (int i = 0; i < 100; i++)
        wb_writeout_inc(b.wb());

    EXPECT_FALSE(wb_over_bg_thresh(a.wb()));
    // Pages under writeback do not call for more writeback.
    set_node_writeback(500);
    EXPECT_FALSE(wb_over_bg_thresh(b.wb()));
    set_node_dirty(101);
    EXPECT_TRUE(wb_over_bg_thresh(b.wb()));
    set_node_dirty(100);
    EXPECT_FALSE(wb_over_bg_thresh(b.wb()));

    wb_stat_mod(a.wb(), WB_RECLAIMABLE, 1);
    EXPECT_TRUE(wb_over_bg_thresh(a.wb()));
    EXPECT_FALSE(wb_over_bg_thresh(b.wb()));
}

}  // namespace
}  // namespace varnu::dirty_test
