// Dirty limits, writeback domains and the throttle of tasks that dirty page-cache pages.
//
// How much memory may be dirty is worked out afresh on every use from the vm.dirty_* settings
// and the live page counters; nothing caches a threshold. A writeback domain (the whole system,
// or one memory cgroup with control-group writeback) divides its threshold among writeback
// contexts in proportion to their recent write completions. Dirtiers are paced by a rate controller around
// a set point between the background and the dirty threshold (mm/dirty_throttle.cpp).
#pragma once

#include <varnu/compiler.h>
#include <varnu/flex_proportions.h>
#include <varnu/gfp.h>
#include <varnu/spinlock.h>
#include <varnu/timer.h>
#include <varnu/types.h>

namespace varnu {

struct address_space;
struct backing_dev_info;
struct bdi_writeback;
struct pgdat;
struct sysctl_table;

// Fixed point of ratios and fractions: 1.0 = 1 << RATELIMIT_CALC_SHIFT.
constexpr unsigned RATELIMIT_CALC_SHIFT = 10;

// Throttle constants, in ticks (250 per second) and pages.
constexpr unsigned long BANDWIDTH_INTERVAL = 50;      // between two bandwidth updates
constexpr unsigned long MAX_PAUSE = 50;               // longest throttle sleep
constexpr unsigned long BANDWIDTH_PERIOD = 1024;      // averaging period of the write bandwidth
constexpr unsigned long DIRTY_POLL_THRESH = 32;       // pages
constexpr unsigned long INIT_BW = 25600;              // pages/s (100 MiB/s)
constexpr unsigned long VM_COMPLETIONS_PERIOD_LEN = 750;  // 3 s of completions aging

// A writeback domain: the whole system (global_wb_domain), or one memory cgroup.
struct wb_domain {
    spinlock lock;
    // Completions of the domain's contexts, aged per period by the period timer.
    fprop_global completions;
    wheel_timer period_timer;        // deferrable; runs only while completions arrive
    unsigned long period_time;       // tick of the next aging; 0 while aging has stopped
    unsigned long dirty_limit_tstamp;  // tick of the last dirty_limit update
    unsigned long dirty_limit;       // smoothed hard dirty limit, pages
};

// One domain's figures for one throttle pass, on the caller's stack. Counts are pages.
struct dirty_throttle_control {
    wb_domain* dom;
    dirty_throttle_control* gdtc;  // for a memory-cgroup domain: the global record, filled first
    bdi_writeback* wb;
    fprop_local_percpu* wb_completions;  // the context's completions counter in this domain
    unsigned long avail;    // dirtyable pages
    unsigned long dirty;    // dirty pages counted in the domain
    unsigned long thresh;
    unsigned long bg_thresh;
    unsigned long wb_dirty;
    unsigned long wb_thresh;
    unsigned long wb_bg_thresh;
    unsigned long pos_ratio;  // 1024 = 1.0
};

// ---- settings (/proc/sys/vm) ----
// A byte setting, when non-zero, takes precedence over its ratio; writing one of a pair
// zeroes the other.
extern int dirty_background_ratio;            // percent, default 10
extern unsigned long dirty_background_bytes;  // default 0
extern int vm_dirty_ratio;                    // percent, default 20
extern unsigned long vm_dirty_bytes;          // default 0
extern int dirty_writeback_interval;          // centiseconds, default 500
extern int dirty_expire_interval;             // centiseconds, default 3000
extern int laptop_mode;                       // ticks; shown and written in seconds

// Pages one CPU may dirty before its tasks are forced through the throttle.
extern int ratelimit_pages;
// Sum of the min_ratio of all backing devices; always below 100.
extern unsigned bdi_min_ratio;
extern wb_domain global_wb_domain;

// Per-CPU (one processor: plain counters). Pages dirtied on this CPU since the throttle last
// looked (raised by the dirty accounting), and pages dirtied by tasks that exited before
// being throttled (raised by the exit path, charged to the next task below its budget).
extern int bdp_ratelimits;
extern int dirty_throttle_leaks;

// The table of the vm.dirty_* and laptop_mode entries (registered at start-up).
extern sysctl_table vm_dirty_table[];

// ---- limits (mm/dirty_limits.cpp) ----

// Pages that could become dirty: free less reserves plus the file LRU pages; never 0.
unsigned long global_dirtyable_memory();
// Fills dtc->thresh and dtc->bg_thresh from the settings and dtc->avail.
void domain_dirty_limits(dirty_throttle_control* dtc);
// The global background and dirty thresholds, in pages.
void global_dirty_limits(unsigned long* pbackground, unsigned long* pdirty);
// Whether the node may take more pages that will be dirtied.
bool node_dirty_ok(pgdat* node);
// Recomputes the global dirty limit and ratelimit_pages.
void writeback_set_ratelimit();
// CPU hotplug callback of "mm/writeback:online" and "mm/writeback:dead".
int page_writeback_cpu_online(unsigned int cpu);
// Start-up step of the page cache: the global domain and the hotplug states.
void page_writeback_init();

[[nodiscard]] int wb_domain_init(wb_domain* dom, gfp_t gfp);
void wb_domain_exit(wb_domain* dom);

// Counts one completed page write for the context's share (interrupts already off / any).
void __wb_writeout_inc(bdi_writeback* wb);
void wb_writeout_inc(bdi_writeback* wb);

// The context's share of a threshold of the global domain, in pages.
unsigned long wb_calc_thresh(bdi_writeback* wb, unsigned long thresh);
// The context's share of a domain threshold (dtc->thresh), in pages.
unsigned long __wb_calc_thresh(dirty_throttle_control* dtc);
// Fills wb_dirty, wb_thresh and wb_bg_thresh of dtc.
void wb_dirty_limits(dirty_throttle_control* dtc);
// Whether background writeback of the context must go on.
bool wb_over_bg_thresh(bdi_writeback* wb);
// The dirtyable pages of a memory-cgroup domain (mdtc->avail): the group's file pages plus
// as much of the clean memory outside the group as its headroom lets it grow into. The
// global record mdtc->gdtc holds avail and dirty already.
void mdtc_calc_avail(dirty_throttle_control* mdtc, unsigned long filepages, unsigned long headroom);
// Moves the domain's smoothed hard limit toward thresh (at most once per 50 ticks).
void domain_update_bandwidth(dirty_throttle_control* dtc, unsigned long now);
// The hard limit of a domain: max(thresh, the smoothed limit).
unsigned long hard_dirty_limit(wb_domain* dom, unsigned long thresh);

// 0 or -EINVAL (nothing changed then).
[[nodiscard]] int bdi_set_min_ratio(backing_dev_info* bdi, unsigned int min_ratio);
[[nodiscard]] int bdi_set_max_ratio(backing_dev_info* bdi, unsigned int max_ratio);

// Laptop mode.
void laptop_io_completion(backing_dev_info* info);
void laptop_sync_completion();
void laptop_mode_timer_fn(wheel_timer* t);

// sysctl handlers: 0 or a negative error; act only after a successful write.
[[nodiscard]] int dirty_background_ratio_handler(const sysctl_table* table, int write, void __user* buffer,
                                                 size_t* lenp, s64* ppos);
[[nodiscard]] int dirty_background_bytes_handler(const sysctl_table* table, int write, void __user* buffer,
                                                 size_t* lenp, s64* ppos);
[[nodiscard]] int dirty_ratio_handler(const sysctl_table* table, int write, void __user* buffer,
                                      size_t* lenp, s64* ppos);
[[nodiscard]] int dirty_bytes_handler(const sysctl_table* table, int write, void __user* buffer,
                                      size_t* lenp, s64* ppos);
[[nodiscard]] int dirty_writeback_centisecs_handler(const sysctl_table* table, int write, void __user* buffer,
                                                    size_t* lenp, s64* ppos);

// ---- throttle (mm/dirty_throttle.cpp) ----

// Called after every page a task dirties through a write or a shared-mapping fault; may sleep.
// Never call with a spinlock held.
void balance_dirty_pages_ratelimited(address_space* mapping);
// Paces the current task that has dirtied `pages_dirtied` pages against the context; may sleep.
void balance_dirty_pages(bdi_writeback* wb, unsigned long pages_dirtied);
// The flusher's bandwidth update after writing (global domain, no ratelimit update).
void wb_update_bandwidth(bdi_writeback* wb, unsigned long start_time);
// Bandwidth and (with update_ratelimit) ratelimit update; the context's list lock held.
void __wb_update_bandwidth(dirty_throttle_control* gdtc, dirty_throttle_control* mdtc,
                           unsigned long start_time, bool update_ratelimit);
// Position ratio of the domain (dtc->pos_ratio, 1024 = 1.0).
void wb_position_ratio(dirty_throttle_control* dtc);
// Pages a task may dirty before its next check while below the free-run ceiling.
unsigned long dirty_poll_interval(unsigned long dirty, unsigned long thresh);

}  // namespace varnu
