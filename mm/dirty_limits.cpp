// Dirty limits and writeback domains: how much memory may be dirty, each writeback context's
// share of it, and the vm.dirty_* settings.
//
// Every threshold is recomputed from the settings and the live page counters where it is
// needed; the only remembered figure is a domain's smoothed hard limit. Besides the global
// domain, the memory group of a control-group writeback context has a domain of its own
// (mem_cgroup_wb_domain): its dirtyable memory is what the group holds and may still take,
// and its record's gdtc points at the global record filled first. All counts are pages.
#include <varnu/backing-dev.h>
#include <varnu/bug.h>
#include <varnu/cpuhotplug.h>
#include <varnu/dirty_limits.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/memcontrol.h>
#include <varnu/mmzone.h>
#include <varnu/panic.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>
#include <varnu/vmstat.h>
#include <varnu/writeback.h>


namespace varnu {

int dirty_background_ratio = 10;
unsigned long dirty_background_bytes;
int vm_dirty_ratio = 20;
unsigned long vm_dirty_bytes;
int dirty_writeback_interval = 5 * 100;
int dirty_expire_interval = 30 * 100;
int laptop_mode;

int ratelimit_pages = 32;
unsigned bdi_min_ratio;

namespace {
void writeout_period(wheel_timer* t);
}  // namespace

// Usable before the page cache's start-up sets it up anew (completions and the period timer
// are live from the first page written back).
wb_domain global_wb_domain = {
    .lock = __SPIN_LOCK_UNLOCKED(global_wb_domain.lock),
    .completions = {.events = 1, .period = 0, .sequence = {}},
    .period_timer = {.next = nullptr, .pprev = nullptr, .expires = 0, .function = writeout_period,
                     .flags = TIMER_DEFERRABLE},
    .period_time = 0,
    .dirty_limit_tstamp = 0,
    .dirty_limit = 0,
};

int bdp_ratelimits;
int dirty_throttle_leaks;

// ---- dirtyable memory and the thresholds ----

namespace {

// A task that cleans pages (less-throttle) or a real-time one may go a little further, so
// that it is not stuck behind the dirtiers it is cleaning up after.
bool task_gets_extra_room()
{
    const task_struct* tsk = current;
    return (tsk->flags & PF_LESS_THROTTLE) || tsk->prio < MAX_RT_PRIO;
}

// Ratio in parts of PAGE_SIZE times pages, over PAGE_SIZE; 64 bits so that a large memory
// cannot overflow the product.
unsigned long ratio_of(unsigned long ratio, unsigned long pages)
{
    return static_cast<unsigned long>(u64(ratio) * pages / PAGE_SIZE);
}

unsigned long bytes_to_pages(unsigned long bytes)
{
    return static_cast<unsigned long>((u64(bytes) + PAGE_SIZE - 1) / PAGE_SIZE);
}

}  // namespace

unsigned long global_dirtyable_memory()
{
    unsigned long x = global_zone_page_state(NR_FREE_PAGES);
    // Pages the allocator keeps in reserve can never be dirtied.
    x -= min(x, reserve_pages_total);
    x += global_node_page_state(NR_INACTIVE_FILE);
    x += global_node_page_state(NR_ACTIVE_FILE);
    // Never 0: callers divide by it.
    return x + 1;
}

void domain_dirty_limits(dirty_throttle_control* dtc)
{
    const unsigned long available_memory = dtc->avail;
    unsigned long bytes = vm_dirty_bytes;
    unsigned long bg_bytes = dirty_background_bytes;
    // Ratios in parts of PAGE_SIZE, so that a byte setting can be turned into one exactly.
    unsigned long ratio = static_cast<unsigned long>(vm_dirty_ratio) * PAGE_SIZE / 100;
    unsigned long bg_ratio = static_cast<unsigned long>(dirty_background_ratio) * PAGE_SIZE / 100;

    // A memory-cgroup domain cannot take byte settings as they are: they become ratios of
    // the global dirtyable memory.
    if (dirty_throttle_control* gdtc = dtc->gdtc) {
        unsigned long global_avail = gdtc->avail;
        if (bytes)
            ratio = min<unsigned long>((bytes + global_avail - 1) / global_avail, PAGE_SIZE);
        if (bg_bytes)
            bg_ratio = min<unsigned long>((bg_bytes + global_avail - 1) / global_avail, PAGE_SIZE);
        bytes = bg_bytes = 0;
    }

    unsigned long thresh = bytes ? bytes_to_pages(bytes) : ratio_of(ratio, available_memory);
    unsigned long bg_thresh = bg_bytes ? bytes_to_pages(bg_bytes) : ratio_of(bg_ratio, available_memory);

    if (bg_thresh >= thresh)
        bg_thresh = thresh / 2;
    if (task_gets_extra_room()) {
        unsigned long extra = global_wb_domain.dirty_limit / 32;
        bg_thresh += bg_thresh / 4 + extra;
        thresh += thresh / 4 + extra;
    }
    dtc->thresh = thresh;
    dtc->bg_thresh = bg_thresh;
}

void global_dirty_limits(unsigned long* pbackground, unsigned long* pdirty)
{
    dirty_throttle_control gdtc = {};
    gdtc.dom = &global_wb_domain;
    gdtc.avail = global_dirtyable_memory();
    domain_dirty_limits(&gdtc);
    *pbackground = gdtc.bg_thresh;
    *pdirty = gdtc.thresh;
}

namespace {

// The node's share of dirtyable memory: as the global figure, without the +1.
unsigned long node_dirtyable_memory(pgdat* node)
{
    unsigned long nr_pages = 0;
    for (zone& z : node->node_zones)
        if (populated_zone(&z))
            nr_pages += zone_page_state(&z, NR_FREE_PAGES);
    nr_pages -= min(nr_pages, node->reserve_pages_total);
    nr_pages += node_page_state(node, NR_INACTIVE_FILE);
    nr_pages += node_page_state(node, NR_ACTIVE_FILE);
    return nr_pages;
}

unsigned long node_dirty_limit(pgdat* node)
{
    unsigned long node_memory = node_dirtyable_memory(node);
    unsigned long dirty;
    if (vm_dirty_bytes)
        dirty = static_cast<unsigned long>(u64(bytes_to_pages(vm_dirty_bytes)) * node_memory /
                                           global_dirtyable_memory());
    else
        dirty = static_cast<unsigned long>(u64(vm_dirty_ratio) * node_memory / 100);
    if (task_gets_extra_room())
        dirty += dirty / 4;
    return dirty;
}

}  // namespace

bool node_dirty_ok(pgdat* node)
{
    unsigned long limit = node_dirty_limit(node);
    unsigned long nr_pages = node_page_state(node, NR_FILE_DIRTY) + node_page_state(node, NR_UNSTABLE_NFS) +
                             node_page_state(node, NR_WRITEBACK);
    return nr_pages <= limit;
}

void writeback_set_ratelimit()
{
    unsigned long background_thresh, dirty_thresh;
    global_dirty_limits(&background_thresh, &dirty_thresh);
    {
        spin_lock_guard g(&global_wb_domain.lock);
        global_wb_domain.dirty_limit = dirty_thresh;
    }
    // One processor: it may dirty 1/32 of the threshold between two looks.
    ratelimit_pages = static_cast<int>(dirty_thresh / 32);
    if (ratelimit_pages < 16)
        ratelimit_pages = 16;
}

int page_writeback_cpu_online(unsigned int cpu)
{
    writeback_set_ratelimit();
    return 0;
}

// ---- the smoothed hard limit ----

unsigned long hard_dirty_limit(wb_domain* dom, unsigned long thresh)
{
    return max(thresh, dom->dirty_limit);
}

void domain_update_bandwidth(dirty_throttle_control* dtc, unsigned long now)
{
    wb_domain* dom = dtc->dom;
    if (time_before(now, dom->dirty_limit_tstamp + BANDWIDTH_INTERVAL))
        return;
    spin_lock_guard g(&dom->lock);
    unsigned long limit = dom->dirty_limit;
    unsigned long thresh = dtc->thresh;
    if (limit < thresh) {
        // Follow a raised threshold at once ...
        limit = thresh;
    } else {
        // ... a lowered one slowly, and never below what is dirty now, so that dirtiers are
        // not all stopped by a sudden drop.
        unsigned long target = max(thresh, dtc->dirty);
        if (limit > target)
            limit -= (limit - target) >> 5;
    }
    dom->dirty_limit = limit;
    dom->dirty_limit_tstamp = now;
}

// ---- completion proportions ----

namespace {

// The next aging tick after `cur`; 0 means "aging stopped", so it is never returned.
unsigned long wp_next_time(unsigned long cur)
{
    cur += VM_COMPLETIONS_PERIOD_LEN;
    return cur ? cur : 1;
}

void wb_domain_writeout_inc(wb_domain* dom, fprop_local_percpu* completions, unsigned max_prop_frac)
{
    fprop_inc_percpu_capped(&dom->completions, completions, int(max_prop_frac));
    // The aging timer was stopped when nothing was left to age: start it again.
    if (unlikely(!dom->period_time)) {
        dom->period_time = wp_next_time(jiffies);
        mod_timer(&dom->period_timer, dom->period_time);
    }
}

// Ages the domain's proportions by every period that passed; stops when nothing is left.
void writeout_period(wheel_timer* t)
{
    wb_domain* dom = from_timer(t, &wb_domain::period_timer);
    int miss_periods = static_cast<int>((jiffies - dom->period_time) / VM_COMPLETIONS_PERIOD_LEN);
    if (fprop_new_period(&dom->completions, miss_periods + 1)) {
        dom->period_time = wp_next_time(dom->period_time + unsigned(miss_periods) * VM_COMPLETIONS_PERIOD_LEN);
        mod_timer(&dom->period_timer, dom->period_time);
    } else {
        dom->period_time = 0;
    }
}

}  // namespace

int wb_domain_init(wb_domain* dom, gfp_t gfp)
{
    memset(dom, 0, sizeof(*dom));
    spin_lock_init(&dom->lock);
    timer_setup(&dom->period_timer, writeout_period, TIMER_DEFERRABLE);
    dom->dirty_limit_tstamp = jiffies;
    return fprop_global_setup(&dom->completions, gfp);
}

void wb_domain_exit(wb_domain* dom)
{
    del_timer_sync(&dom->period_timer);
    fprop_global_teardown(&dom->completions);
}

void __wb_writeout_inc(bdi_writeback* wb)
{
    inc_wb_stat(wb, WB_WRITTEN);
    wb_domain_writeout_inc(&global_wb_domain, &wb->completions, wb->bdi->max_prop_frac);
    // The context's share among its group's contexts as well (a root context has none).
    if (wb_domain* cgdom = wb->memcg_css ? mem_cgroup_wb_domain(wb) : nullptr)
        wb_domain_writeout_inc(cgdom, &wb->memcg_completions, wb->bdi->max_prop_frac);
}

void wb_writeout_inc(bdi_writeback* wb)
{
    // Called from I/O completion as well: the counters are shared with interrupts.
    irq_save_guard irq;
    __wb_writeout_inc(wb);
}

// ---- a context's share ----

namespace {

// The device's minimum and maximum share, scaled down by the context's part of the device's
// bandwidth when the device has several contexts with dirty I/O.
void wb_min_max_ratio(bdi_writeback* wb, unsigned long* minp, unsigned long* maxp)
{
    unsigned long this_bw = wb->avg_write_bandwidth;
    unsigned long tot_bw = static_cast<unsigned long>(atomic_read(&wb->bdi->tot_write_bandwidth));
    unsigned long long min_ratio = wb->bdi->min_ratio;
    unsigned long long max_ratio = wb->bdi->max_ratio;
    if (this_bw < tot_bw) {
        if (min_ratio)
            min_ratio = min_ratio * this_bw / tot_bw;
        if (max_ratio < 100)
            max_ratio = max_ratio * this_bw / tot_bw;
    }
    *minp = static_cast<unsigned long>(min_ratio);
    *maxp = static_cast<unsigned long>(max_ratio);
}

}  // namespace

unsigned long __wb_calc_thresh(dirty_throttle_control* dtc)
{
    const unsigned long thresh = dtc->thresh;
    unsigned long numerator, denominator;
    fprop_fraction_percpu(&dtc->dom->completions, dtc->wb_completions, &numerator, &denominator);

    // The devices' guaranteed minimums come off the top; the rest goes by completions.
    u64 wb_thresh = u64(thresh) * (100 - bdi_min_ratio) / 100;
    wb_thresh = wb_thresh * numerator / (denominator ? denominator : 1);

    unsigned long wb_min_ratio, wb_max_ratio;
    wb_min_max_ratio(dtc->wb, &wb_min_ratio, &wb_max_ratio);
    wb_thresh += u64(thresh) * wb_min_ratio / 100;
    u64 cap = u64(thresh) * wb_max_ratio / 100;
    if (wb_thresh > cap)
        wb_thresh = cap;
    return static_cast<unsigned long>(wb_thresh);
}

unsigned long wb_calc_thresh(bdi_writeback* wb, unsigned long thresh)
{
    dirty_throttle_control gdtc = {};
    gdtc.dom = &global_wb_domain;
    gdtc.wb = wb;
    gdtc.wb_completions = &wb->completions;
    gdtc.thresh = thresh;
    return __wb_calc_thresh(&gdtc);
}

void mdtc_calc_avail(dirty_throttle_control* mdtc, unsigned long filepages, unsigned long headroom)
{
    const dirty_throttle_control* gdtc = mdtc->gdtc;
    // The group may grow into the clean memory it does not hold yet, as far as its limits let
    // it; what it holds (its file pages) is dirtyable in any case.
    unsigned long clean = filepages - min(filepages, mdtc->dirty);
    unsigned long global_clean = gdtc->avail - min(gdtc->avail, gdtc->dirty);
    unsigned long other_clean = global_clean - min(global_clean, clean);
    mdtc->avail = filepages + min(headroom, other_clean);
}

void wb_dirty_limits(dirty_throttle_control* dtc)
{
    bdi_writeback* wb = dtc->wb;
    dtc->wb_thresh = __wb_calc_thresh(dtc);
    dtc->wb_bg_thresh = dtc->thresh ? static_cast<unsigned long>(u64(dtc->wb_thresh) * dtc->bg_thresh / dtc->thresh)
                                    : 0;
    // One processor: the counters are exact, there is no per-CPU error to correct for.
    dtc->wb_dirty = static_cast<unsigned long>(wb_stat(wb, WB_RECLAIMABLE) + wb_stat(wb, WB_WRITEBACK));
}

bool wb_over_bg_thresh(bdi_writeback* wb)
{
    dirty_throttle_control gdtc = {};
    gdtc.dom = &global_wb_domain;
    gdtc.wb = wb;
    gdtc.wb_completions = &wb->completions;
    gdtc.avail = global_dirtyable_memory();
    // Pages already under writeback do not call for more background writeback.
    gdtc.dirty = global_node_page_state(NR_FILE_DIRTY) + global_node_page_state(NR_UNSTABLE_NFS);
    domain_dirty_limits(&gdtc);
    if (gdtc.dirty > gdtc.bg_thresh)
        return true;
    const unsigned long reclaimable = static_cast<unsigned long>(wb_stat(wb, WB_RECLAIMABLE));
    if (reclaimable > wb_calc_thresh(wb, gdtc.bg_thresh))
        return true;

    wb_domain* cgdom = wb->memcg_css ? mem_cgroup_wb_domain(wb) : nullptr;
    if (!cgdom)
        return false;
    // The same two tests within the context's memory group.
    dirty_throttle_control mdtc = {};
    mdtc.dom = cgdom;
    mdtc.gdtc = &gdtc;
    mdtc.wb = wb;
    mdtc.wb_completions = &wb->memcg_completions;
    unsigned long filepages, headroom, writeback;
    mem_cgroup_wb_stats(wb, &filepages, &headroom, &mdtc.dirty, &writeback);
    mdtc_calc_avail(&mdtc, filepages, headroom);
    domain_dirty_limits(&mdtc);
    if (mdtc.dirty > mdtc.bg_thresh)
        return true;
    mdtc.thresh = mdtc.bg_thresh;
    return reclaimable > __wb_calc_thresh(&mdtc);
}

// ---- device ratios ----

int bdi_set_min_ratio(backing_dev_info* bdi, unsigned int min_ratio)
{
    spin_lock_guard g(&bdi_lock);
    if (min_ratio > bdi->max_ratio)
        return -EINVAL;
    // The sum of all minimums must stay below 100 %, or some device would get no share.
    int delta = int(min_ratio) - int(bdi->min_ratio);
    if (int(bdi_min_ratio) + delta >= 100)
        return -EINVAL;
    bdi_min_ratio = unsigned(int(bdi_min_ratio) + delta);
    bdi->min_ratio = min_ratio;
    return 0;
}

int bdi_set_max_ratio(backing_dev_info* bdi, unsigned int max_ratio)
{
    if (max_ratio > 100)
        return -EINVAL;
    spin_lock_guard g(&bdi_lock);
    if (bdi->min_ratio > max_ratio)
        return -EINVAL;
    bdi->max_ratio = max_ratio;
    bdi->max_prop_frac = (FPROP_FRAC_BASE * max_ratio) / 100;
    return 0;
}

// ---- laptop mode ----

void laptop_io_completion(backing_dev_info* info)
{
    mod_timer(&info->laptop_mode_wb_timer, jiffies + static_cast<unsigned long>(laptop_mode));
}

void laptop_mode_timer_fn(wheel_timer* t)
{
    backing_dev_info* bdi = from_timer(t, &backing_dev_info::laptop_mode_wb_timer);
    // Nothing dirty on the device: no reason to spin it up.
    if (!atomic_read(&bdi->tot_write_bandwidth))
        return;
    // Every context of the device.
    bdi_wakeup_flushers(bdi, CAUSE_LAPTOP_TIMER);
}

void laptop_sync_completion()
{
    // A sync just wrote everything: the pending laptop-mode flushes have nothing to do.
    rcu_read_lock();
    for (backing_dev_info* bdi : list_entries_rcu(&bdi_list, &backing_dev_info::bdi_list))
        del_timer(&bdi->laptop_mode_wb_timer);
    rcu_read_unlock();
}

// ---- settings ----

int dirty_background_ratio_handler(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                                   s64* ppos)
{
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write)
        dirty_background_bytes = 0;
    return ret;
}

int dirty_background_bytes_handler(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                                   s64* ppos)
{
    int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write)
        dirty_background_ratio = 0;
    return ret;
}

// The paired byte value is cleared before the limits are recomputed, so that the new ratio
// (and not the byte value it replaces) sets the global limit and the ratelimit.
int dirty_ratio_handler(const sysctl_table* table, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    int old_ratio = vm_dirty_ratio;
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write && vm_dirty_ratio != old_ratio) {
        vm_dirty_bytes = 0;
        writeback_set_ratelimit();
    }
    return ret;
}

int dirty_bytes_handler(const sysctl_table* table, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    unsigned long old_bytes = vm_dirty_bytes;
    int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write && vm_dirty_bytes != old_bytes) {
        vm_dirty_ratio = 0;
        writeback_set_ratelimit();
    }
    return ret;
}

int dirty_writeback_centisecs_handler(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                                      s64* ppos)
{
    int old_interval = dirty_writeback_interval;
    int ret = proc_dointvec(table, write, buffer, lenp, ppos);
    // A shorter (or restarted) period takes effect now rather than after the old one.
    if (ret == 0 && write && dirty_writeback_interval && dirty_writeback_interval != old_interval)
        wakeup_all_flushers(CAUSE_PERIODIC);
    return ret;
}

namespace {

int zero;
int one_hundred = 100;
unsigned long one_ul = 1;
unsigned long dirty_bytes_min = 2 * PAGE_SIZE;

}  // namespace

sysctl_table vm_dirty_table[] = {
    {"dirty_background_ratio", &dirty_background_ratio, sizeof(int), 0644, nullptr,
     dirty_background_ratio_handler, nullptr, &zero, &one_hundred},
    {"dirty_background_bytes", &dirty_background_bytes, sizeof(unsigned long), 0644, nullptr,
     dirty_background_bytes_handler, nullptr, &one_ul, nullptr},
    {"dirty_ratio", &vm_dirty_ratio, sizeof(int), 0644, nullptr, dirty_ratio_handler, nullptr, &zero,
     &one_hundred},
    {"dirty_bytes", &vm_dirty_bytes, sizeof(unsigned long), 0644, nullptr, dirty_bytes_handler, nullptr,
     &dirty_bytes_min, nullptr},
    {"dirty_writeback_centisecs", &dirty_writeback_interval, sizeof(int), 0644, nullptr,
     dirty_writeback_centisecs_handler, nullptr, nullptr, nullptr},
    {"dirty_expire_centisecs", &dirty_expire_interval, sizeof(int), 0644, nullptr, proc_dointvec_minmax,
     nullptr, &zero, nullptr},
    {"laptop_mode", &laptop_mode, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr,
     nullptr},
    {},
};

// ---- start-up ----

void page_writeback_init()
{
    // The domain is live from the start (completions may already have armed its timer), so
    // the timer is stopped before it is set up anew. The host tests boot the page cache once
    // per case: the hot-plug states are registered only the first time.
    static bool states_registered;
    wb_domain_exit(&global_wb_domain);
    if (wb_domain_init(&global_wb_domain, GFP_KERNEL))
        panic("page writeback: no global writeback domain");
    if (states_registered) {
        writeback_set_ratelimit();
        return;
    }
    states_registered = true;
    int ret = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "mm/writeback:online", page_writeback_cpu_online, nullptr);
    WARN_ON(ret < 0);
    ret = __cpuhp_setup_state(CPUHP_BP_PREPARE_DYN, "mm/writeback:dead", false, nullptr,
                              reinterpret_cast<void*>(page_writeback_cpu_online), false);
    WARN_ON(ret < 0);
}

}  // namespace varnu
