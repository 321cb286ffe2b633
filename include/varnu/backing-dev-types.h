// Backing devices and their writeback contexts: the records.
//
// A backing device stands for whatever holds a file system's data (a block device's queue, a
// flash volume, or nothing: noop_backing_dev_info). It carries the writeback policy and its
// writeback contexts; a context carries the dirty-inode lists the flusher works on, the page
// counters and the bandwidth and rate estimates of the dirty-throttling code, and the delayed
// work running the flusher. The operations are in backing-dev.h.
//
// Contexts other than the root serve one memory group each, bound to one I/O group; they are
// made on a group's first dirtying on the device (the root context serves the root memory
// and I/O groups, css pointers null).
#pragma once

#include <varnu/atomic.h>
#include <varnu/atomic64.h>
#include <varnu/compiler.h>
#include <varnu/flex_proportions.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/percpu-refcount.h>
#include <varnu/radix-tree.h>
#include <varnu/rbtree.h>
#include <varnu/rcupdate.h>
#include <varnu/refcount.h>
#include <varnu/rwsem.h>
#include <varnu/spinlock.h>
#include <varnu/timer.h>
#include <varnu/types.h>
#include <varnu/wait.h>
#include <varnu/workqueue.h>

namespace varnu {

struct backing_dev_info;
struct cgroup_subsys_state;
struct dentry;
struct device;

// Bits of bdi_writeback::state.
constexpr unsigned long WBS_REGISTERED = 0x1;  // may queue flusher work
constexpr unsigned long WBS_RUNNING = 0x2;     // the flusher is working on it
constexpr unsigned long WBS_DIRTY_IO = 0x4;    // has dirty inodes (counted in tot_write_bandwidth)
constexpr unsigned long WBS_START_ALL = 0x8;   // a start-all request is pending
// Bit numbers of the same, for the atomic bit operations.
constexpr int WBS_REGISTERED_BIT = 0;
constexpr int WBS_RUNNING_BIT = 1;
constexpr int WBS_DIRTY_IO_BIT = 2;
constexpr int WBS_START_ALL_BIT = 3;

// Bits of bdi_writeback_congested::state.
constexpr unsigned long WB_ASYNC_CONGESTED = 0x1;
constexpr unsigned long WB_SYNC_CONGESTED = 0x2;
constexpr int BLK_RW_ASYNC = 0;
constexpr int BLK_RW_SYNC = 1;

// The page counters of a context, in this order.
enum wb_stat_item {
    WB_RECLAIMABLE,  // dirty pages (not yet under writeback)
    WB_WRITEBACK,    // pages under writeback
    WB_DIRTIED,      // pages ever dirtied
    WB_WRITTEN,      // pages ever written
    NR_WB_STAT_ITEMS,
};

// Why writeback was started: recorded in work items and in a context's pending start-all
// request (fs/writeback_flusher.cpp); nothing acts on the value.
enum writeback_cause {
    CAUSE_BACKGROUND = 0,     // the flusher's background check
    CAUSE_RECLAIM = 1,        // page reclaim found only dirty pages
    CAUSE_SYNC = 2,           // sync, syncfs, sync_filesystem, sync_inodes_sb
    CAUSE_PERIODIC = 3,       // the periodic check, or its interval changed
    CAUSE_LAPTOP_TIMER = 4,   // the laptop-mode timer
    CAUSE_FS_FREE_SPACE = 6,  // a file system that needs space back (5 is given by no caller)
    CAUSE_RESCUER = 7,        // the flusher running on the workqueue's rescuer
    CAUSE_FOREIGN_FLUSH = 8,  // a memory group flushing its foreign dirty inodes
};

// The congestion state shared by the contexts of one device and I/O-cgroup id.
struct bdi_writeback_congested {
    unsigned long state;     // WB_*_CONGESTED, atomic bit operations
    refcount_t refcnt;       // cgroup-writeback lock for the last put
    backing_dev_info* __bdi; // none once the device is gone
    int blkcg_id;
    rb_node rb_link;         // in the device's cgwb_congested_tree
};

struct bdi_writeback {
    backing_dev_info* bdi;

    unsigned long state;           // WB_*, atomic bit operations; the registered bit changes under work_lock
    unsigned long last_old_flush;  // jiffies of the last periodic flush

    list_head b_dirty;       // dirty inodes
    list_head b_io;          // inodes chosen for writeback
    list_head b_more_io;     // inodes left for another pass
    list_head b_dirty_time;  // inodes with only lazily kept times dirty
    spinlock list_lock;      // guards the four lists

    atomic64_t stat[NR_WB_STAT_ITEMS];  // wb_stat_item, in pages

    bdi_writeback_congested* congested;

    unsigned long bw_time_stamp;  // last bandwidth update (jiffies)
    unsigned long dirtied_stamp;
    unsigned long written_stamp;  // pages written at bw_time_stamp
    unsigned long write_bandwidth;       // pages per second
    unsigned long avg_write_bandwidth;   // smoothed write_bandwidth
    unsigned long dirty_ratelimit;       // pages per second a dirtier may go at
    unsigned long balanced_dirty_ratelimit;

    fprop_local_percpu completions;  // this context's share of completed writes
    int dirty_exceeded;

    writeback_cause start_all_cause;  // of the pending start-all request

    spinlock work_lock;    // guards work_list and the registered bit against queueing
    list_head work_list;   // queued writeback work of the flusher
    delayed_work_item dwork;  // runs the flusher on the "writeback" workqueue
    unsigned long dirty_sleep;  // when a dirtier last slept (jiffies)

    list_head bdi_node;  // in the device's wb_list

    // Per-cgroup part (the root context is never reference counted).
    percpu_ref refcnt;
    fprop_local_percpu memcg_completions;
    cgroup_subsys_state* memcg_css;  // null: the root memory group
    cgroup_subsys_state* blkcg_css;  // null: the root I/O group
    list_head memcg_node;
    list_head blkcg_node;
    union {
        work_item release_work;
        rcu_head rcu;
    };
};

struct backing_dev_info {
    u64 id;              // registration number from 1; key of the id tree
    rb_node rb_link;     // in the id tree
    list_head bdi_list;  // in the global list of registered devices (RCU)
    unsigned int ra_pages;   // readahead window in pages ("read_ahead_kb" / 4)
    unsigned int io_pages;   // largest I/O in pages
    int (*congested_fn)(void* data, int bdi_bits);  // optional device congestion test
    void* congested_data;

    const char* name;  // static name ("noop" for the no-op device)

    refcount_t refcnt;  // starts at 1; the last bdi_put frees
    unsigned int capabilities;  // BDI_CAP_*
    unsigned int min_ratio;     // percent of the dirty threshold, guarded by the global lock
    unsigned int max_ratio;
    unsigned int max_prop_frac; // max_ratio in 1024ths

    atomic_long_t tot_write_bandwidth;  // sum of avg_write_bandwidth of contexts with dirty I/O

    bdi_writeback wb;   // the root context
    list_head wb_list;  // all contexts, root first (RCU; cgroup-writeback lock for changes)

    radix_tree_root cgwb_tree;   // per-cgroup contexts by memory-cgroup id (cgwb_lock; RCU lookups)
    rb_root cgwb_congested_tree; // congestion records by I/O-cgroup id
    mutex cgwb_release_mutex;    // context release against unregistration
    rw_semaphore wb_switch_rwsem;  // held while inodes switch contexts

    wait_queue_head wb_waitq;  // waiters for context events

    device* dev;        // the class device while registered
    char dev_name[64];  // registration name
    device* owner;      // device whose number named it (held)

    wheel_timer laptop_mode_wb_timer;  // runs laptop_mode_timer_fn

    dentry* debug_dir;  // debugfs "bdi/<name>"
};

}  // namespace varnu
