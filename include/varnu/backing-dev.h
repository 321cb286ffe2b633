// Backing devices and writeback contexts: allocation, registration under a name (class "bdi"
// in sysfs, "bdi/<name>/stats" in debugfs), lookup by id, release, the contexts' page
// counters and their congestion state. The records are in backing-dev-types.h.
//
// A device has its root context and, once control-group writeback is in use, one context per
// memory group that dirtied something on it (mm/backing_dev.cpp).
#pragma once

#include <stdarg.h>

#include <varnu/backing-dev-types.h>
#include <varnu/compiler.h>
#include <varnu/gfp.h>
#include <varnu/types.h>

namespace varnu {

struct address_space;
struct inode;
struct superblock;

// Capabilities of a backing device.
constexpr u32 BDI_CAP_NO_ACCT_DIRTY = 0x1;        // dirty pages are not counted
constexpr u32 BDI_CAP_NO_WRITEBACK = 0x2;         // nothing is ever written back
constexpr u32 BDI_CAP_NO_ACCT_WB = 0x4;           // pages under writeback are not counted
constexpr u32 BDI_CAP_STABLE_WRITES = 0x8;        // pages must not change while written
constexpr u32 BDI_CAP_STRICTLIMIT = 0x10;         // kept to its own share of the dirty limit
constexpr u32 BDI_CAP_CGROUP_WRITEBACK = 0x20;    // supports per-cgroup contexts
constexpr u32 BDI_CAP_NO_ACCT_AND_WRITEBACK = BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_WRITEBACK | BDI_CAP_NO_ACCT_WB;

// The device of inodes without a device of their own and of pseudo file systems; never freed.
extern backing_dev_info noop_backing_dev_info;

// Registered devices in registration order; walked under RCU, changed under bdi_lock.
extern list_head bdi_list;
// The global backing-device lock (taken with bottom halves off): the id tree, bdi_list, the
// id cursor and the ratio settings.
extern spinlock bdi_lock;

// The "writeback" workqueue (unbound, for memory reclaim) that runs the contexts' flushers.
extern workqueue* bdi_wq;

// A new unregistered device with one reference and its root context, or null.
[[nodiscard]] backing_dev_info* bdi_alloc_node(gfp_t gfp, int node_id);
[[nodiscard]] inline backing_dev_info* bdi_alloc(int node_id) { return bdi_alloc_node(GFP_KERNEL, node_id); }

// Registers the device under a formatted name (class device, debugfs, id, bdi_list): 0 or
// device_create's error. A device registered before is left as it is (0).
[[nodiscard]] int bdi_register_va(backing_dev_info* bdi, const char* fmt, va_list args) __printf(2, 0);
[[nodiscard]] int bdi_register(backing_dev_info* bdi, const char* fmt, ...) __printf(2, 3);
// Registers under the owner's device number ("major:minor") and holds the owner.
[[nodiscard]] int bdi_register_owner(backing_dev_info* bdi, device* owner);
// Takes the device off the lists, shuts its contexts down and removes its class device;
// references may remain.
void bdi_unregister(backing_dev_info* bdi);

inline backing_dev_info* bdi_get(backing_dev_info* bdi)
{
    refcount_inc(&bdi->refcnt);
    return bdi;
}
// Drops a reference; the last one unregisters (if needed) and frees the device.
void bdi_put(backing_dev_info* bdi);
// The registered device with this id, with a reference; null when there is none.
[[nodiscard]] backing_dev_info* bdi_get_by_id(u64 id);
// The registration name, or "(unknown)" while the device is not registered.
const char* bdi_dev_name(const backing_dev_info* bdi);

// The backing device of an inode: the no-op device without an inode or superblock device,
// else its superblock's.
backing_dev_info* inode_to_bdi(const inode* inode);

inline bool wb_has_dirty_io(const bdi_writeback* wb) { return wb->state & WBS_DIRTY_IO; }
// Whether any context of the device has dirty inodes.
inline bool bdi_has_dirty_io(const backing_dev_info* bdi)
{
    // Contexts with dirty I/O are exactly those counted in the bandwidth sum.
    return atomic_read(&bdi->tot_write_bandwidth) != 0;
}

// Page counters of a context (exact: no per-CPU batching).
inline void wb_stat_mod(bdi_writeback* wb, wb_stat_item item, s64 amount) { atomic64_add(amount, &wb->stat[item]); }
inline void inc_wb_stat(bdi_writeback* wb, wb_stat_item item) { wb_stat_mod(wb, item, 1); }
inline void dec_wb_stat(bdi_writeback* wb, wb_stat_item item) { wb_stat_mod(wb, item, -1); }
// The counter, never below 0.
inline s64 wb_stat(bdi_writeback* wb, wb_stat_item item)
{
    s64 v = atomic64_read(&wb->stat[item]);
    return v < 0 ? 0 : v;
}
inline s64 wb_stat_sum(bdi_writeback* wb, wb_stat_item item) { return wb_stat(wb, item); }
// How far wb_stat may be off the true value: never, the counters are exact.
constexpr unsigned long wb_stat_error() { return 0; }

inline bool bdi_cap_stable_pages_required(const backing_dev_info* bdi)
{
    return bdi->capabilities & BDI_CAP_STABLE_WRITES;
}
inline bool bdi_cap_writeback_dirty(const backing_dev_info* bdi) { return !(bdi->capabilities & BDI_CAP_NO_WRITEBACK); }
inline bool bdi_cap_account_dirty(const backing_dev_info* bdi) { return !(bdi->capabilities & BDI_CAP_NO_ACCT_DIRTY); }
inline bool bdi_cap_account_writeback(const backing_dev_info* bdi)
{
    // Writeback is counted only where dirtying is.
    return !(bdi->capabilities & (BDI_CAP_NO_ACCT_WB | BDI_CAP_NO_WRITEBACK));
}
// The same for the backing device of a mapping's host.
bool mapping_cap_writeback_dirty(const address_space* mapping);
bool mapping_cap_account_dirty(const address_space* mapping);

// References on a writeback context. The root context lives as long as its device and is
// never counted; a memory group's context is freed after its last reference.
inline bool wb_is_root(const bdi_writeback* wb) { return wb == &wb->bdi->wb; }
inline void wb_get(bdi_writeback* wb)
{
    if (!wb_is_root(wb))
        percpu_ref_get(&wb->refcnt);
}
inline void wb_put(bdi_writeback* wb)
{
    if (!wb_is_root(wb))
        percpu_ref_put(&wb->refcnt);
}
inline bool wb_tryget(bdi_writeback* wb) { return wb_is_root(wb) || percpu_ref_tryget(&wb->refcnt); }
// The context serving a memory group (null: the root group), with a reference, or null.
[[nodiscard]] bdi_writeback* wb_get_lookup(backing_dev_info* bdi, cgroup_subsys_state* memcg_css);
// Same, creating the context when it does not exist; null only when creation fails.
[[nodiscard]] bdi_writeback* wb_get_create(backing_dev_info* bdi, cgroup_subsys_state* memcg_css, gfp_t gfp);
// The inode's context: the one attached to it, else its device's root context.
bdi_writeback* inode_to_wb(const inode* inode);
// Kills the contexts of a memory / I/O group going offline.
void wb_memcg_offline(cgroup_subsys_state* memcg_css);
void wb_blkcg_offline(cgroup_subsys_state* blkcg_css);

// Queues the context's flusher after dirty_writeback_interval, if the context is registered.
void wb_wakeup_delayed(bdi_writeback* wb);

// Congestion records (one per device and I/O-cgroup id; the root's id is 1).
[[nodiscard]] bdi_writeback_congested* wb_congested_get_create(backing_dev_info* bdi, int blkcg_id, gfp_t gfp);
void wb_congested_put(bdi_writeback_congested* congested);
// Marks / clears a direction congested (sync: BLK_RW_SYNC or BLK_RW_ASYNC); clearing wakes
// the waiters of that direction.
void set_wb_congested(bdi_writeback_congested* congested, int sync);
void clear_wb_congested(bdi_writeback_congested* congested, int sync);
inline void set_bdi_congested(backing_dev_info* bdi, int sync) { set_wb_congested(bdi->wb.congested, sync); }
inline void clear_bdi_congested(backing_dev_info* bdi, int sync) { clear_wb_congested(bdi->wb.congested, sync); }
// Which of cong_bits (WB_*_CONGESTED) the context's device reports.
inline int wb_congested(bdi_writeback* wb, int cong_bits)
{
    backing_dev_info* bdi = wb->bdi;
    if (bdi->congested_fn)
        return bdi->congested_fn(bdi->congested_data, cong_bits);
    // The no-op device has its record only from start-up on.
    if (!wb->congested)
        return 0;
    return int(wb->congested->state & static_cast<unsigned long>(cong_bits));
}
inline int bdi_congested(backing_dev_info* bdi, int cong_bits) { return wb_congested(&bdi->wb, cong_bits); }
inline int bdi_read_congested(backing_dev_info* bdi) { return bdi_congested(bdi, int(WB_SYNC_CONGESTED)); }
inline int bdi_write_congested(backing_dev_info* bdi) { return bdi_congested(bdi, int(WB_ASYNC_CONGESTED)); }
// The same for the context of an inode (the no-op device's when there is no inode): 1 or 0
// for an inode with a context, else the raw bits (fs/inode_dirty.cpp).
int inode_congested(const inode* inode, int cong_bits);
inline int inode_read_congested(const inode* inode) { return inode_congested(inode, int(WB_SYNC_CONGESTED)); }
inline int inode_write_congested(const inode* inode) { return inode_congested(inode, int(WB_ASYNC_CONGESTED)); }
// Sleeps (uninterruptibly, counted as I/O wait) until a direction is uncongested or `timeout`
// ticks pass: the ticks left.
long congestion_wait(int sync, long timeout);
// Same, but only when some record is congested in that direction; otherwise only yields.
long wait_iff_congested(int sync, long timeout);

}  // namespace varnu
