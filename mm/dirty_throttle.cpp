// Dirty-page throttling and bandwidth estimation.
//
// A rate controller: each writeback context estimates its write bandwidth and a dirty
// ratelimit (pages per second one dirtier may produce); the position ratio scales that rate
// up below the set point between the background and the dirty threshold and down above it;
// a task that dirtied a batch sleeps as long as the batch takes at the scaled rate. Runs in
// the dirtying task and sleeps, so it is never entered with a spinlock held. The rates are
// read without locks; they are updated under the context's list lock.
#include <varnu/backing-dev.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/cgroup.h>
#include <varnu/dirty_limits.h>
#include <varnu/fs.h>
#include <varnu/inode.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/memcontrol.h>
#include <varnu/preempt.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/sched_states.h>
#include <varnu/signal.h>
#include <varnu/vmstat.h>
#include <varnu/writeback.h>


namespace varnu {

namespace {

constexpr long FIXED_ONE = 1L << RATELIMIT_CALC_SHIFT;
// HZ rounded up to a power of two: the divisor of pages-per-second times ticks.
constexpr unsigned long HZ_POW2 = 256;
static_assert(HZ_POW2 >= HZ && HZ_POW2 / 2 < HZ);
static_assert(BANDWIDTH_PERIOD == 1024);  // 3 s rounded up to a power of two
// The largest count the per-context counters can be off by: exact on one processor.
constexpr unsigned long WB_STAT_ERROR = 1;

int ilog2_ul(unsigned long v) { return v ? fls64(v) - 1 : 0; }

unsigned long dirty_freerun_ceiling(unsigned long thresh, unsigned long bg_thresh)
{
    return (thresh + bg_thresh) / 2;
}

bool writeback_in_progress(const bdi_writeback* wb) { return wb->state & WBS_RUNNING; }

}  // namespace

unsigned long dirty_poll_interval(unsigned long dirty, unsigned long thresh)
{
    // About the square root of the distance to the threshold: often enough to see it coming.
    if (thresh > dirty)
        return 1UL << (ilog2_ul(thresh - dirty) >> 1);
    return 1;
}

// ---- the position ratio ----

namespace {

// A third-order curve through 1.0 at the set point, 2.0 at the free-run end and 0 at the
// limit. x is clamped first to where the result is clamped anyway, so that its cube cannot
// overflow when dirty is far from the set point.
long long pos_ratio_polynom(unsigned long setpoint, unsigned long dirty, unsigned long limit)
{
    long long x = ((static_cast<long long>(setpoint) - static_cast<long long>(dirty)) * FIXED_ONE) /
                  static_cast<long long>((limit - setpoint) | 1);
    if (x > 2 * FIXED_ONE)
        x = 2 * FIXED_ONE;
    if (x < -2 * FIXED_ONE)
        x = -2 * FIXED_ONE;
    long long pos_ratio = x;
    pos_ratio = (pos_ratio * x) >> RATELIMIT_CALC_SHIFT;
    pos_ratio = (pos_ratio * x) >> RATELIMIT_CALC_SHIFT;
    pos_ratio += FIXED_ONE;
    if (pos_ratio < 0)
        pos_ratio = 0;
    if (pos_ratio > 2 * FIXED_ONE)
        pos_ratio = 2 * FIXED_ONE;
    return pos_ratio;
}

bool strictlimit(const bdi_writeback* wb) { return wb->bdi->capabilities & BDI_CAP_STRICTLIMIT; }

}  // namespace

void wb_position_ratio(dirty_throttle_control* dtc)
{
    bdi_writeback* wb = dtc->wb;
    const u64 write_bw = wb->avg_write_bandwidth;
    const unsigned long freerun = dirty_freerun_ceiling(dtc->thresh, dtc->bg_thresh);
    const unsigned long limit = hard_dirty_limit(dtc->dom, dtc->thresh);
    unsigned long wb_thresh = dtc->wb_thresh;

    dtc->pos_ratio = 0;
    if (unlikely(dtc->dirty >= limit))
        return;

    // The global control line.
    const unsigned long setpoint = (freerun + limit) / 2;
    u64 pos_ratio = static_cast<u64>(pos_ratio_polynom(setpoint, dtc->dirty, limit));

    // A strict device keeps its own dirty pages near its own set point as well.
    if (unlikely(strictlimit(wb))) {
        if (dtc->wb_dirty < 8) {
            dtc->pos_ratio = static_cast<unsigned long>(min<u64>(pos_ratio * 2, 2 * FIXED_ONE));
            return;
        }
        if (dtc->wb_dirty >= wb_thresh)
            return;
        unsigned long wb_setpoint = dirty_freerun_ceiling(wb_thresh, dtc->wb_bg_thresh);
        if (wb_setpoint == 0 || wb_setpoint == wb_thresh)
            return;
        u64 wb_pos_ratio = static_cast<u64>(pos_ratio_polynom(wb_setpoint, dtc->wb_dirty, wb_thresh));
        dtc->pos_ratio = static_cast<unsigned long>(min(pos_ratio, wb_pos_ratio));
        return;
    }

    // The context's control line: a straight line through its set point (the global one
    // scaled by its share) falling to 0 at x_intercept; a context with almost no share (an
    // idle device) still gets an eighth of the distance to the limit, so it can get going.
    if (unlikely(wb_thresh > dtc->thresh))
        wb_thresh = dtc->thresh;
    wb_thresh = max(wb_thresh, (limit - dtc->dirty) / 8);
    const u64 x = (u64(wb_thresh) << 16) / (dtc->thresh | 1);
    const u64 wb_setpoint = (u64(setpoint) * x) >> 16;
    // A reserve larger than the threshold (the smoothed limit far above a lowered threshold)
    // would make the span negative: it is empty then, not a wrapped-around huge one.
    const s64 span_pages = s64(dtc->thresh) - s64(wb_thresh) + s64(8 * write_bw);
    const u64 span = span_pages > 0 ? (u64(span_pages) * x) >> 16 : 0;
    u64 x_intercept = wb_setpoint + span;

    if (dtc->wb_dirty < x_intercept - span / 4)
        pos_ratio = pos_ratio * (x_intercept - dtc->wb_dirty) / ((x_intercept - wb_setpoint) | 1);
    else
        pos_ratio /= 4;

    // Below half its share the context is sped up, so that it keeps a reserve of dirty pages
    // to write and its device stays busy.
    x_intercept = wb_thresh / 2;
    if (dtc->wb_dirty < x_intercept) {
        if (dtc->wb_dirty > x_intercept / 8)
            pos_ratio = pos_ratio * x_intercept / dtc->wb_dirty;
        else
            pos_ratio *= 8;
    }
    dtc->pos_ratio = static_cast<unsigned long>(pos_ratio);
}

// ---- bandwidth and ratelimit estimation ----

namespace {

void wb_update_write_bandwidth(bdi_writeback* wb, unsigned long elapsed, unsigned long written)
{
    unsigned long avg = wb->avg_write_bandwidth;
    const unsigned long old = wb->write_bandwidth;

    u64 bw = u64(written - min(written, wb->written_stamp)) * HZ;
    if (unlikely(elapsed > BANDWIDTH_PERIOD)) {
        // Too long for the running average to mean anything: take the rate as it is.
        bw /= elapsed;
        avg = static_cast<unsigned long>(bw);
    } else {
        bw += u64(old) * (BANDWIDTH_PERIOD - elapsed);
        bw >>= 10;
        // Follow the raw estimate only when it confirms the trend, filtering out spikes.
        if (avg > old && old >= bw)
            avg -= (avg - old) >> 3;
        if (avg < old && old <= bw)
            avg += (old - avg) >> 3;
    }
    avg = max(avg, 1UL);
    if (wb_has_dirty_io(wb)) {
        long delta = long(avg) - long(wb->avg_write_bandwidth);
        WARN_ON_ONCE(atomic_add_return(delta, &wb->bdi->tot_write_bandwidth) <= 0);
    }
    wb->write_bandwidth = static_cast<unsigned long>(bw);
    wb->avg_write_bandwidth = avg;
}

// Moves the context's dirty ratelimit toward the rate that would balance dirtying against
// writing, in steps that shrink as it gets close, and only when the position says so.
void wb_update_dirty_ratelimit(dirty_throttle_control* dtc, unsigned long dirtied, unsigned long elapsed)
{
    bdi_writeback* wb = dtc->wb;
    unsigned long dirty = dtc->dirty;
    const unsigned long freerun = dirty_freerun_ceiling(dtc->thresh, dtc->bg_thresh);
    const unsigned long limit = hard_dirty_limit(dtc->dom, dtc->thresh);
    unsigned long setpoint = (freerun + limit) / 2;
    const unsigned long write_bw = wb->avg_write_bandwidth;
    unsigned long dirty_ratelimit = wb->dirty_ratelimit;

    const u64 dirty_rate = u64(dirtied - wb->dirtied_stamp) * HZ / elapsed;
    // +1 so that a ratelimit of 0 cannot get stuck at 0.
    const u64 task_ratelimit = ((u64(dirty_ratelimit) * dtc->pos_ratio) >> RATELIMIT_CALC_SHIFT) + 1;
    u64 balanced = task_ratelimit * write_bw / (dirty_rate | 1);
    if (unlikely(balanced > write_bw))
        balanced = write_bw;

    if (unlikely(strictlimit(wb))) {
        dirty = dtc->wb_dirty;
        if (dtc->wb_dirty < 8)
            setpoint = dtc->wb_dirty + 1;
        else
            setpoint = (dtc->wb_thresh + dtc->wb_bg_thresh) / 2;
    }

    u64 step = 0;
    const u64 last_balanced = wb->balanced_dirty_ratelimit;
    if (dirty < setpoint) {
        u64 x = min(min(last_balanced, balanced), task_ratelimit);
        if (dirty_ratelimit < x)
            step = x - dirty_ratelimit;
    } else {
        u64 x = max(max(last_balanced, balanced), task_ratelimit);
        if (dirty_ratelimit > x)
            step = dirty_ratelimit - x;
    }

    const u64 shift = dirty_ratelimit / (2 * step + 1);
    if (shift < 32)
        step = ((step >> shift) + 7) / 8;
    else
        step = 0;

    if (dirty_ratelimit < balanced)
        dirty_ratelimit += static_cast<unsigned long>(step);
    else
        dirty_ratelimit -= static_cast<unsigned long>(min<u64>(step, dirty_ratelimit));

    wb->dirty_ratelimit = max(dirty_ratelimit, 1UL);
    wb->balanced_dirty_ratelimit = static_cast<unsigned long>(balanced);
}

}  // namespace

void __wb_update_bandwidth(dirty_throttle_control* gdtc, dirty_throttle_control* mdtc, unsigned long start_time,
                           bool update_ratelimit)
{
    bdi_writeback* wb = gdtc->wb;
    const unsigned long now = jiffies;
    const unsigned long elapsed = now - wb->bw_time_stamp;
    if (elapsed < BANDWIDTH_INTERVAL)
        return;

    const unsigned long dirtied = static_cast<unsigned long>(wb_stat(wb, WB_DIRTIED));
    const unsigned long written = static_cast<unsigned long>(wb_stat(wb, WB_WRITTEN));

    // Idle for over a second between two flusher runs: the interval says nothing about the
    // device's speed.
    if (!(elapsed > HZ && time_before(wb->bw_time_stamp, start_time))) {
        if (update_ratelimit) {
            domain_update_bandwidth(gdtc, now);
            wb_update_dirty_ratelimit(gdtc, dirtied, elapsed);
            if (mdtc) {
                domain_update_bandwidth(mdtc, now);
                wb_update_dirty_ratelimit(mdtc, dirtied, elapsed);
            }
        }
        wb_update_write_bandwidth(wb, elapsed, written);
    }
    wb->dirtied_stamp = dirtied;
    wb->written_stamp = written;
    wb->bw_time_stamp = now;
}

void wb_update_bandwidth(bdi_writeback* wb, unsigned long start_time)
{
    dirty_throttle_control gdtc = {};
    gdtc.dom = &global_wb_domain;
    gdtc.wb = wb;
    gdtc.wb_completions = &wb->completions;
    spin_lock_guard g(&wb->list_lock);
    __wb_update_bandwidth(&gdtc, nullptr, start_time, false);
}

// ---- pauses ----

namespace {

// Long enough to write the context's dirty pages in about 1/8 s, at most MAX_PAUSE.
long wb_max_pause(const bdi_writeback* wb, unsigned long wb_dirty)
{
    unsigned long bw = wb->avg_write_bandwidth;
    unsigned long t = wb_dirty / (1 + bw / 32) + 1;
    return long(min(t, MAX_PAUSE));
}

// The shortest pause worth sleeping and the pages to dirty before the next check: about
// 10 ms, plus 10 ms per doubling of the concurrent dirtiers (the bandwidth over one
// dirtier's rate), and enough pages per pause that wake-ups stay rare.
long wb_min_pause(const bdi_writeback* wb, long max_pause, unsigned long task_ratelimit,
                  unsigned long dirty_ratelimit, int* nr_dirtied_pause)
{
    const long hi = ilog2_ul(wb->avg_write_bandwidth);
    const long lo = ilog2_ul(dirty_ratelimit);
    long t = max(1L, long(HZ / 100));
    if (hi > lo)
        t += (hi - lo) * long(10 * HZ) / 1024;

    t = min(t, 1 + max_pause / 2);
    u64 pages = u64(dirty_ratelimit) * u64(t) / HZ_POW2;

    // Too few pages per pause: sleep longer, but not for more than DIRTY_POLL_THRESH pages.
    if (pages < DIRTY_POLL_THRESH) {
        t = max_pause;
        pages = u64(dirty_ratelimit) * u64(t) / HZ_POW2;
        if (pages > DIRTY_POLL_THRESH) {
            pages = DIRTY_POLL_THRESH;
            t = long(HZ * DIRTY_POLL_THRESH / dirty_ratelimit);
        }
    }

    // The batch would take longer than the longest pause at this task's rate: cut it.
    if (HZ * pages / (u64(task_ratelimit) + 1) > u64(max_pause)) {
        t = max_pause;
        pages = u64(task_ratelimit) * u64(t) / HZ_POW2;
    }

    *nr_dirtied_pause = int(pages);
    // With a large batch a pause may be cut short by half without much harm.
    return pages >= DIRTY_POLL_THRESH ? 1 + t / 2 : t;
}

}  // namespace

// ---- the throttle ----

namespace {

// The figures of one domain that the free-run test and the pause use: the domain's own, or
// with a strict device the context's within it.
struct domain_figures {
    unsigned long dirty, thresh, bg_thresh;
};

domain_figures domain_figures_of(dirty_throttle_control* dtc, bool strict)
{
    if (unlikely(strict)) {
        wb_dirty_limits(dtc);
        return {dtc->wb_dirty, dtc->wb_thresh, dtc->wb_bg_thresh};
    }
    return {dtc->dirty, dtc->thresh, dtc->bg_thresh};
}

}  // namespace

void balance_dirty_pages(bdi_writeback* wb, unsigned long pages_dirtied)
{
    dirty_throttle_control gdtc_stor = {};
    dirty_throttle_control* const gdtc = &gdtc_stor;
    gdtc->dom = &global_wb_domain;
    gdtc->wb = wb;
    gdtc->wb_completions = &wb->completions;
    // A context of a memory group is limited by the group's domain as well; the root group's
    // contexts only by the global one.
    dirty_throttle_control mdtc_stor = {};
    dirty_throttle_control* mdtc = nullptr;
    if (wb_domain* cgdom = wb->memcg_css ? mem_cgroup_wb_domain(wb) : nullptr) {
        mdtc = &mdtc_stor;
        mdtc->dom = cgdom;
        mdtc->gdtc = gdtc;
        mdtc->wb = wb;
        mdtc->wb_completions = &wb->memcg_completions;
    }
    // The domain with the lower position ratio sets the pace.
    dirty_throttle_control* sdtc = gdtc;

    task_struct* const me = current;
    const bool strict = strictlimit(wb);
    const unsigned long start_time = jiffies;
    unsigned long nr_reclaimable;
    bool dirty_exceeded = false;

    for (;;) {
        unsigned long now = jiffies;
        long period, pause, max_pause, min_pause;
        int nr_dirtied_pause;

        nr_reclaimable = global_node_page_state(NR_FILE_DIRTY) + global_node_page_state(NR_UNSTABLE_NFS);
        gdtc->avail = global_dirtyable_memory();
        gdtc->dirty = nr_reclaimable + global_node_page_state(NR_WRITEBACK);
        domain_dirty_limits(gdtc);
        const domain_figures gfig = domain_figures_of(gdtc, strict);

        // Free run: well below the limits nobody waits; look again after a number of pages
        // that shrinks as the threshold comes nearer.
        bool free_run = gfig.dirty <= dirty_freerun_ceiling(gfig.thresh, gfig.bg_thresh);
        unsigned long poll = dirty_poll_interval(gfig.dirty, gfig.thresh);
        if (mdtc) {
            unsigned long filepages, headroom, writeback;
            mem_cgroup_wb_stats(wb, &filepages, &headroom, &mdtc->dirty, &writeback);
            mdtc->dirty += writeback;
            mdtc_calc_avail(mdtc, filepages, headroom);
            domain_dirty_limits(mdtc);
            const domain_figures mfig = domain_figures_of(mdtc, strict);
            free_run = free_run && mfig.dirty <= dirty_freerun_ceiling(mfig.thresh, mfig.bg_thresh);
            poll = min(poll, dirty_poll_interval(mfig.dirty, mfig.thresh));
        }
        if (free_run) {
            me->dirty_paused_when = now;
            me->nr_dirtied = 0;
            me->nr_dirtied_pause = int(poll);
            break;
        }

        if (unlikely(!writeback_in_progress(wb)))
            wb_kick_background_writeback(wb);
        // Pages the group dirtied under other groups' contexts are not this context's to
        // write: have their owners write them.
        mem_cgroup_flush_foreign(wb);

        if (!strict)
            wb_dirty_limits(gdtc);
        dirty_exceeded = (gdtc->wb_dirty > gdtc->wb_thresh) && (gdtc->dirty > gdtc->thresh || strict);
        wb_position_ratio(gdtc);
        sdtc = gdtc;
        if (mdtc) {
            if (!strict)
                wb_dirty_limits(mdtc);
            dirty_exceeded |= (mdtc->wb_dirty > mdtc->wb_thresh) && (mdtc->dirty > mdtc->thresh || strict);
            wb_position_ratio(mdtc);
            if (mdtc->pos_ratio < gdtc->pos_ratio)
                sdtc = mdtc;
        }

        if (dirty_exceeded && !wb->dirty_exceeded)
            wb->dirty_exceeded = 1;

        if (time_after(jiffies, wb->bw_time_stamp + BANDWIDTH_INTERVAL)) {
            spin_lock_guard g(&wb->list_lock);
            __wb_update_bandwidth(gdtc, mdtc, start_time, true);
        }

        const unsigned long dirty_ratelimit = wb->dirty_ratelimit;
        const unsigned long task_ratelimit =
            static_cast<unsigned long>((u64(dirty_ratelimit) * sdtc->pos_ratio) >> RATELIMIT_CALC_SHIFT);
        max_pause = wb_max_pause(wb, sdtc->wb_dirty);
        min_pause = wb_min_pause(wb, max_pause, task_ratelimit, dirty_ratelimit, &nr_dirtied_pause);

        if (unlikely(task_ratelimit == 0)) {
            // At or over the hard limit: the longest pause, and again until pages are written.
            period = max_pause;
            pause = max_pause;
        } else {
            period = long(HZ * pages_dirtied / task_ratelimit);
            pause = period;
            // Time the task spent since its last pause (thinking, or writing) counts.
            if (me->dirty_paused_when)
                pause -= long(now - me->dirty_paused_when);

            if (pause < min_pause) {
                if (pause < -long(HZ)) {
                    // More than a second behind its schedule: start afresh instead of
                    // letting the debt run the task unthrottled.
                    me->dirty_paused_when = now;
                    me->nr_dirtied = 0;
                } else if (period) {
                    me->dirty_paused_when += period;
                    me->nr_dirtied = 0;
                } else if (me->nr_dirtied_pause <= long(pages_dirtied)) {
                    me->nr_dirtied_pause += int(pages_dirtied);
                }
                break;
            }
            if (unlikely(pause > max_pause)) {
                // The rest of the debt is carried into the next pause through the timestamp.
                now += static_cast<unsigned long>(min(pause - max_pause, max_pause));
                pause = max_pause;
            }
        }

        me->state = TASK_KILLABLE;
        wb->dirty_sleep = now;
        io_schedule_timeout(pause);

        me->dirty_paused_when = now + static_cast<unsigned long>(pause);
        me->nr_dirtied = 0;
        me->nr_dirtied_pause = nr_dirtied_pause;

        // One pause at a non-zero rate is the whole charge for this batch.
        if (task_ratelimit)
            break;
        // A context with nothing left to write cannot lower its dirty count: do not hold
        // its dirtiers for ever (a dead device).
        if (sdtc->wb_dirty <= WB_STAT_ERROR)
            break;
        if (fatal_signal_pending(me))
            break;
    }

    if (!dirty_exceeded && wb->dirty_exceeded)
        wb->dirty_exceeded = 0;

    if (writeback_in_progress(wb))
        return;
    // In laptop mode the disk is spun up only when a limit is hit, not for background work.
    if (laptop_mode)
        return;
    if (nr_reclaimable > gdtc->bg_thresh)
        wb_kick_background_writeback(wb);
}

void balance_dirty_pages_ratelimited(address_space* mapping)
{
    inode* host = mapping->host;
    backing_dev_info* bdi = inode_to_bdi(host);
    if (!bdi_cap_account_dirty(bdi))
        return;
    task_struct* const me = current;
    // With control-group writeback the dirtier throttles on its memory group's context (and
    // so within the group's limits); otherwise, or when no context can be had, on the
    // device's root context. A root-group task asks for no context.
    bdi_writeback* wb = &bdi->wb;
    if ((bdi->capabilities & BDI_CAP_CGROUP_WRITEBACK) && inode_cgroup_wb_enabled(host)) {
        rcu_read_lock();
        const cgroup_subsys_state* peek = task_css(me, memory_cgrp_subsys.id);
        const bool in_root = !peek || !peek->parent;
        rcu_read_unlock();
        if (!in_root) {
            cgroup_subsys_state* memcg_css = task_get_css(me, &memory_cgrp_subsys);
            if (bdi_writeback* own = wb_get_create(bdi, memcg_css, GFP_KERNEL))
                wb = own;
            if (memcg_css)
                css_put(memcg_css);
        }
    }

    int ratelimit = me->nr_dirtied_pause;
    // While a context is over its share, check every 32 KiB.
    if (wb->dirty_exceeded)
        ratelimit = min(ratelimit, 32 >> (PAGE_SHIFT - 10));

    preempt_disable();
    // Many tasks each below their budget can still dirty a lot together: the per-CPU count
    // forces a check once the CPU has dirtied ratelimit_pages since the last one.
    if (me->nr_dirtied >= ratelimit)
        bdp_ratelimits = 0;
    else if (unlikely(bdp_ratelimits >= ratelimit_pages)) {
        bdp_ratelimits = 0;
        ratelimit = 0;
    }
    // Pages of tasks that exited before their check are charged to this one.
    if (dirty_throttle_leaks > 0 && me->nr_dirtied < ratelimit) {
        int nr = min(dirty_throttle_leaks, ratelimit - me->nr_dirtied);
        dirty_throttle_leaks -= nr;
        me->nr_dirtied += nr;
    }
    preempt_enable();

    if (unlikely(me->nr_dirtied >= ratelimit))
        balance_dirty_pages(wb, static_cast<unsigned long>(me->nr_dirtied));
    // The group's context is given back (the root context is not counted); one that lost
    // its device cannot be given back through it.
    if (wb != &bdi->wb && !WARN_ON_ONCE(!wb->bdi))
        wb_put(wb);
}

}  // namespace varnu
