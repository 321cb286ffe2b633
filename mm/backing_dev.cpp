// Backing devices and their writeback contexts: allocation, registration (class "bdi",
// debugfs "bdi/<name>/stats", the id tree and bdi_list), lookup, unregistration and release,
// and the congestion state with its two wait queues.
//
// Locks: bdi_lock (bottom halves off) for the id tree, bdi_list and the id cursor;
// cgwb_lock (interrupts off) for cgwb_tree, wb_list changes, the memory and I/O groups'
// context lists and the congestion trees; a context's work_lock (bottom halves off) for its
// registered bit against queueing its flusher; cgwb_release_mutex for a context's release
// against the device's unregistration.
//
// Contexts of memory groups: the root context serves the root memory and I/O groups (its
// css pointers are null). Every other memory group gets a context of its own on a device the
// first time one of its tasks dirties something there; the context is bound to the group's
// effective I/O group at that time, holds both groups and counts on the I/O group. It is
// killed (out of cgwb_tree and the groups' lists, its reference killed) when the device is
// unregistered, when either group goes offline, or when the memory group's effective I/O
// group is no longer the one it is bound to; its inodes then move to the group's new
// context as they are written (fs/cgroup_writeback.cpp). The last reference releases it
// through the "cgwb_release" workqueue, and it is freed after a grace period.
#include "backing_dev.h"

#include <varnu/atomic.h>
#include <varnu/blkdev.h>
#include <varnu/bitops.h>
#include <varnu/blk-cgroup.h>
#include <varnu/cgroup.h>
#include <varnu/bug.h>
#include <varnu/debugfs.h>
#include <varnu/device.h>
#include <varnu/devnum.h>
#include <varnu/dirty_limits.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/jiffies.h>
#include <varnu/kstrtox.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/sysfs.h>
#include <varnu/writeback.h>

#include "memcontrol_internal.h"


namespace varnu {

// The no-op device is usable before start-up initialises it in full (file systems mounted
// early point at it, and its capabilities say that nothing of it is ever accounted).
backing_dev_info noop_backing_dev_info = {
    .bdi_list = list_head_init(noop_backing_dev_info.bdi_list),
    .name = "noop",
    .refcnt = REFCOUNT_INIT(1),
    .capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK,
    .min_ratio = 0,
    .max_ratio = 100,
    .max_prop_frac = FPROP_FRAC_BASE,
    .wb = {
        .bdi = &noop_backing_dev_info,
        .b_dirty = list_head_init(noop_backing_dev_info.wb.b_dirty),
        .b_io = list_head_init(noop_backing_dev_info.wb.b_io),
        .b_more_io = list_head_init(noop_backing_dev_info.wb.b_more_io),
        .b_dirty_time = list_head_init(noop_backing_dev_info.wb.b_dirty_time),
        .work_list = list_head_init(noop_backing_dev_info.wb.work_list),
        .bdi_node = list_head_init(noop_backing_dev_info.wb.bdi_node),
    },
    .wb_list = list_head_init(noop_backing_dev_info.wb_list),
    .wb_waitq = wait_queue_head_init(noop_backing_dev_info.wb_waitq),
};

constinit list_head bdi_list = list_head_init(bdi_list);
DEFINE_SPINLOCK(bdi_lock);
workqueue* bdi_wq;
device_class* bdi_class;
dentry* bdi_debug_root;
atomic_t nr_wb_congested[2];

namespace {

// The id tree and cursor, under bdi_lock.
rb_root bdi_tree = RB_ROOT;
u64 bdi_id_cursor;

// cgwb_tree, wb_list changes, the groups' context lists and the congestion trees.
DEFINE_SPINLOCK(cgwb_lock);

workqueue* cgwb_release_wq;

// Waiters for a direction to become uncongested (index BLK_RW_ASYNC / BLK_RW_SYNC).
constinit wait_queue_head congestion_wqh[2] = {
    wait_queue_head_init(congestion_wqh[0]),
    wait_queue_head_init(congestion_wqh[1]),
};

// The starting estimate of every rate: 100 MiB/s in pages.
constexpr unsigned long INIT_RATE = 25600;

constexpr unsigned long K(unsigned long pages) { return pages << (PAGE_SHIFT - 10); }

unsigned long list_length(list_head* head)
{
    unsigned long n = 0;
    for (list_head* at = head->next; at != head; at = at->next)
        n++;
    return n;
}

// ---- the sysfs attributes of class "bdi" ----

backing_dev_info* dev_bdi(device* dev) { return static_cast<backing_dev_info*>(dev_get_drvdata(dev)); }

ssize_t read_ahead_kb_show(device* dev, device_attribute*, char* buf)
{
    return scnprintf(buf, PAGE_SIZE - 1, "%lld\n", static_cast<long long>(K(dev_bdi(dev)->ra_pages)));
}

ssize_t read_ahead_kb_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    unsigned long kb;
    int err = _kstrtoul(buf, 10, &kb);
    if (err)
        return err;
    dev_bdi(dev)->ra_pages = static_cast<unsigned int>(kb >> (PAGE_SHIFT - 10));
    return static_cast<ssize_t>(count);
}

ssize_t min_ratio_show(device* dev, device_attribute*, char* buf)
{
    return scnprintf(buf, PAGE_SIZE - 1, "%lld\n", static_cast<long long>(dev_bdi(dev)->min_ratio));
}

ssize_t min_ratio_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    unsigned int ratio;
    int err = kstrtouint(buf, 10, &ratio);
    if (!err)
        err = bdi_set_min_ratio(dev_bdi(dev), ratio);
    return err ? err : static_cast<ssize_t>(count);
}

ssize_t max_ratio_show(device* dev, device_attribute*, char* buf)
{
    return scnprintf(buf, PAGE_SIZE - 1, "%lld\n", static_cast<long long>(dev_bdi(dev)->max_ratio));
}

ssize_t max_ratio_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    unsigned int ratio;
    int err = kstrtouint(buf, 10, &ratio);
    if (!err)
        err = bdi_set_max_ratio(dev_bdi(dev), ratio);
    return err ? err : static_cast<ssize_t>(count);
}

ssize_t stable_pages_required_show(device* dev, device_attribute*, char* buf)
{
    return scnprintf(buf, PAGE_SIZE - 1, "%d\n", bdi_cap_stable_pages_required(dev_bdi(dev)) ? 1 : 0);
}

device_attribute dev_attr_read_ahead_kb = {{"read_ahead_kb", 0644}, read_ahead_kb_show, read_ahead_kb_store};
device_attribute dev_attr_min_ratio = {{"min_ratio", 0644}, min_ratio_show, min_ratio_store};
device_attribute dev_attr_max_ratio = {{"max_ratio", 0644}, max_ratio_show, max_ratio_store};
device_attribute dev_attr_stable_pages_required = {{"stable_pages_required", 0444}, stable_pages_required_show,
                                                   nullptr};
attribute* bdi_dev_attrs[] = {
    &dev_attr_read_ahead_kb.attr,
    &dev_attr_min_ratio.attr,
    &dev_attr_max_ratio.attr,
    &dev_attr_stable_pages_required.attr,
    nullptr,
};
const attribute_group bdi_dev_group = {nullptr, nullptr, nullptr, bdi_dev_attrs, nullptr};
const attribute_group* bdi_dev_groups[] = {&bdi_dev_group, nullptr};

// ---- debugfs ----

int bdi_debug_stats_open(inode* ino, filp* file) { return single_open(file, bdi_debug_stats_show, ino->i_private); }

const file_operations bdi_debug_stats_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = bdi_debug_stats_open,
    .release = single_release,
};

// debugfs is for people: a device without its directory works the same.
void bdi_debug_register(backing_dev_info* bdi, const char* name)
{
    bdi->debug_dir = nullptr;
    if (!bdi_debug_root)
        return;
    dentry* dir = debugfs_create_dir(name, bdi_debug_root);
    if (IS_ERR_OR_NULL(dir))
        return;
    bdi->debug_dir = dir;
    (void)debugfs_create_file("stats", 0444, dir, bdi, &bdi_debug_stats_fops);
}

void bdi_debug_unregister(backing_dev_info* bdi)
{
    debugfs_remove_recursive(bdi->debug_dir);
    bdi->debug_dir = nullptr;
}

// ---- the device record ----

int bdi_init(backing_dev_info* bdi)
{
    bdi->dev = nullptr;
    refcount_set(&bdi->refcnt, 1);
    bdi->min_ratio = 0;
    bdi->max_ratio = 100;
    bdi->max_prop_frac = FPROP_FRAC_BASE;
    list_init(&bdi->bdi_list);
    list_init(&bdi->wb_list);
    init_waitqueue_head(&bdi->wb_waitq);
    INIT_RADIX_TREE(&bdi->cgwb_tree, GFP_ATOMIC);
    bdi->cgwb_congested_tree = RB_ROOT;
    __mutex_init(&bdi->cgwb_release_mutex, "&bdi->cgwb_release_mutex", nullptr);
    __init_rwsem(&bdi->wb_switch_rwsem, "&bdi->wb_switch_rwsem", nullptr);
    timer_setup(&bdi->laptop_mode_wb_timer, laptop_mode_timer_fn, 0);
    int err = wb_init(&bdi->wb, bdi, 1, GFP_KERNEL);
    if (err)
        return err;
    // The root context serves the root memory and I/O groups.
    bdi->wb.memcg_css = nullptr;
    bdi->wb.blkcg_css = nullptr;
    return 0;
}

void bdi_remove_from_list(backing_dev_info* bdi)
{
    {
        spin_lock_guard g(&bdi_lock);
        rb_erase(&bdi->rb_link, &bdi_tree);
        list_unlink_rcu(&bdi->bdi_list);
    }
    // Walkers of bdi_list may still stand on the device; once they are gone the link may
    // point at itself again (off the list).
    synchronize_rcu();
    list_init(&bdi->bdi_list);
}

void release_bdi(backing_dev_info* bdi)
{
    if (test_bit(WBS_REGISTERED_BIT, &bdi->wb.state))
        bdi_unregister(bdi);
    WARN_ON_ONCE(bdi->dev);
    wb_exit(&bdi->wb);
    // A congestion record someone still holds outlives the device: it must not point back.
    {
        unsigned long flags = spin_lock_irqsave(&cgwb_lock);
        while (rb_node* rbn = bdi->cgwb_congested_tree.node) {
            auto* congested = rb_entry(rbn, &bdi_writeback_congested::rb_link);
            rb_erase(rbn, &bdi->cgwb_congested_tree);
            congested->__bdi = nullptr;
        }
        spin_unlock_irqrestore(&cgwb_lock, flags);
    }
    kfree(bdi);
}

}  // namespace

// ---- contexts ----

int wb_init(bdi_writeback* wb, backing_dev_info* bdi, int blkcg_id, gfp_t gfp)
{
    memset(wb, 0, sizeof(*wb));
    if (wb != &bdi->wb)
        bdi_get(bdi);
    wb->bdi = bdi;
    wb->last_old_flush = jiffies;
    list_init(&wb->b_dirty);
    list_init(&wb->b_io);
    list_init(&wb->b_more_io);
    list_init(&wb->b_dirty_time);
    spin_lock_init(&wb->list_lock);

    wb->bw_time_stamp = jiffies;
    wb->write_bandwidth = INIT_RATE;
    wb->avg_write_bandwidth = INIT_RATE;
    wb->dirty_ratelimit = INIT_RATE;
    wb->balanced_dirty_ratelimit = INIT_RATE;

    spin_lock_init(&wb->work_lock);
    list_init(&wb->work_list);
    INIT_DELAYED_WORK(&wb->dwork, wb_flush_worker);
    wb->dwork.timer.flags |= TIMER_IRQSAFE;
    wb->dirty_sleep = jiffies;
    list_init(&wb->bdi_node);
    list_init(&wb->memcg_node);
    list_init(&wb->blkcg_node);

    int err = -ENOMEM;
    wb->congested = wb_congested_get_create(bdi, blkcg_id, gfp);
    if (!wb->congested)
        goto out_put_bdi;
    err = fprop_local_percpu_init(&wb->completions, gfp);
    if (err)
        goto out_put_cong;
    for (atomic64_t& counter : wb->stat)
        atomic64_set(&counter, 0);
    return 0;

out_put_cong:
    wb_congested_put(wb->congested);
    wb->congested = nullptr;
out_put_bdi:
    if (wb != &bdi->wb)
        bdi_put(bdi);
    return err;
}

void wb_exit(bdi_writeback* wb)
{
    WARN_ON(delayed_work_pending(&wb->dwork));
    fprop_local_percpu_destroy(&wb->completions);
    if (wb->congested)
        wb_congested_put(wb->congested);
    wb->congested = nullptr;
    if (wb != &wb->bdi->wb)
        bdi_put(wb->bdi);
}

void wb_shutdown(bdi_writeback* wb)
{
    {
        spin_lock_bh(&wb->work_lock);
        bool was_registered = test_and_clear_bit(WBS_REGISTERED_BIT, &wb->state);
        spin_unlock_bh(&wb->work_lock);
        if (!was_registered)
            return;
    }
    {
        unsigned long flags = spin_lock_irqsave(&cgwb_lock);
        // Lock-free walkers of wb_list may stand on the context: its link keeps leading on.
        list_unlink_rcu(&wb->bdi_node);
        spin_unlock_irqrestore(&cgwb_lock, flags);
    }
    // What is queued runs now and to its end: nothing may queue more after this.
    mod_delayed_work(bdi_wq, &wb->dwork, 0);
    flush_delayed_work(&wb->dwork);
    WARN_ON(!list_empty(&wb->work_list));
}

void wb_wakeup_delayed(bdi_writeback* wb)
{
    unsigned long timeout = __msecs_to_jiffies(static_cast<unsigned int>(dirty_writeback_interval) * 10);
    spin_lock_bh(&wb->work_lock);
    if (test_bit(WBS_REGISTERED_BIT, &wb->state))
        queue_delayed_work(bdi_wq, &wb->dwork, timeout);
    spin_unlock_bh(&wb->work_lock);
}

bdi_writeback* inode_to_wb(const inode* ino)
{
    if (ino && ino->i_wb)
        return ino->i_wb;
    return &inode_to_bdi(ino)->wb;
}

// ---- contexts of memory groups ----

namespace {

list_head* memcg_cgwb_list(cgroup_subsys_state* memcg_css) { return &mem_cgroup_from_css(memcg_css)->cgwb_list; }

// The I/O group a memory group's writes go under now, with a reference (the root I/O group
// when the controller has no state yet).
cgroup_subsys_state* memcg_blkcg_css(cgroup_subsys_state* memcg_css)
{
    cgroup_subsys_state* css = cgroup_get_e_css(memcg_css->cgroup, &io_cgrp_subsys);
    return css ? css : blkcg_root_css;
}

u32 cgwb_index(cgroup_subsys_state* memcg_css) { return u32(memcg_css->id); }

void cgwb_free_rcu(rcu_head* head) { kfree(container_of(head, &bdi_writeback::rcu)); }

void cgwb_release_workfn(work_item* work)
{
    bdi_writeback* wb = container_of(work, &bdi_writeback::release_work);
    backing_dev_info* bdi = wb->bdi;
    blkcg* bc = css_to_blkcg(wb->blkcg_css);
    {
        mutex_guard m(&bdi->cgwb_release_mutex);
        wb_shutdown(wb);
        // The count on the I/O group before its state: the last count destroys its blkgs.
        blkcg_cgwb_put(bc);
        css_put(wb->memcg_css);
        css_put(wb->blkcg_css);
    }
    fprop_local_percpu_destroy(&wb->memcg_completions);
    percpu_ref_exit(&wb->refcnt);
    wb_exit(wb);
    // Lock-free walkers of wb_list may still stand on it.
    call_rcu(&wb->rcu, cgwb_free_rcu);
}

void cgwb_release(percpu_ref* refcnt)
{
    bdi_writeback* wb = container_of(refcnt, &bdi_writeback::refcnt);
    (void)queue_work(cgwb_release_wq, &wb->release_work);
}

// cgwb_lock held.
void cgwb_kill(bdi_writeback* wb)
{
    WARN_ON(!radix_tree_delete_item(&wb->bdi->cgwb_tree, cgwb_index(wb->memcg_css), wb));
    list_unlink_init(&wb->memcg_node);
    list_unlink_init(&wb->blkcg_node);
    percpu_ref_kill(&wb->refcnt);
}

// A context of the device for the memory group under the I/O group, not yet linked
// anywhere; null when something cannot be had.
bdi_writeback* cgwb_alloc(backing_dev_info* bdi, cgroup_subsys_state* memcg_css, cgroup_subsys_state* blkcg_css,
                          gfp_t gfp)
{
    auto* wb = static_cast<bdi_writeback*>(kmalloc(sizeof(bdi_writeback), gfp));
    if (!wb)
        return nullptr;
    if (wb_init(wb, bdi, blkcg_css->id, gfp)) {
        kfree(wb);
        return nullptr;
    }
    if (percpu_ref_init(&wb->refcnt, cgwb_release, 0, gfp)) {
        wb_exit(wb);
        kfree(wb);
        return nullptr;
    }
    if (fprop_local_percpu_init(&wb->memcg_completions, gfp)) {
        percpu_ref_exit(&wb->refcnt);
        wb_exit(wb);
        kfree(wb);
        return nullptr;
    }
    wb->memcg_css = memcg_css;
    wb->blkcg_css = blkcg_css;
    INIT_WORK(&wb->release_work, cgwb_release_workfn);
    set_bit(WBS_REGISTERED_BIT, &wb->state);
    return wb;
}

// Undoes cgwb_alloc for a context nobody saw.
void cgwb_discard(bdi_writeback* wb)
{
    fprop_local_percpu_destroy(&wb->memcg_completions);
    percpu_ref_exit(&wb->refcnt);
    wb_exit(wb);
    kfree(wb);
}

// 0 when the group has a context on the device bound to its I/O group now (this call's or a
// racing one's), else a negative error number.
int cgwb_create_bound(backing_dev_info* bdi, cgroup_subsys_state* memcg_css, cgroup_subsys_state* blkcg_css,
                      gfp_t gfp)
{
    blkcg* bc = css_to_blkcg(blkcg_css);
    list_head* memcg_list = memcg_cgwb_list(memcg_css);
    list_head* blkcg_list = &bc->wb_list;
    {
        unsigned long flags = spin_lock_irqsave(&cgwb_lock);
        auto* wb = static_cast<bdi_writeback*>(radix_tree_lookup(&bdi->cgwb_tree, cgwb_index(memcg_css)));
        // A context bound to the group's former I/O group gives way to a new one.
        if (wb && wb->blkcg_css != blkcg_css) {
            cgwb_kill(wb);
            wb = nullptr;
        }
        spin_unlock_irqrestore(&cgwb_lock, flags);
        if (wb)
            return 0;
    }

    bdi_writeback* wb = cgwb_alloc(bdi, memcg_css, blkcg_css, gfp);
    if (!wb)
        return -ENOMEM;
    // A device on its way out, or a group gone offline (its list closed), takes no new
    // context.
    int ret = -ENODEV;
    unsigned long flags = spin_lock_irqsave(&cgwb_lock);
    if (test_bit(WBS_REGISTERED_BIT, &bdi->wb.state) && memcg_list->next && blkcg_list->next) {
        ret = radix_tree_insert(&bdi->cgwb_tree, cgwb_index(memcg_css), wb);
        if (!ret) {
            list_push_back_rcu(&wb->bdi_node, &bdi->wb_list);
            list_push_back(&wb->memcg_node, memcg_list);
            list_push_back(&wb->blkcg_node, blkcg_list);
            blkcg_cgwb_get(bc);
            css_get(memcg_css);
            css_get(blkcg_css);
        }
    }
    spin_unlock_irqrestore(&cgwb_lock, flags);
    if (ret) {
        cgwb_discard(wb);
        // A racing creator's context is the group's: this one is not needed.
        if (ret == -EEXIST)
            ret = 0;
    }
    return ret;
}

int cgwb_create(backing_dev_info* bdi, cgroup_subsys_state* memcg_css, gfp_t gfp)
{
    cgroup_subsys_state* blkcg_css = memcg_blkcg_css(memcg_css);
    int ret = cgwb_create_bound(bdi, memcg_css, blkcg_css, gfp);
    css_put(blkcg_css);
    return ret;
}

// Every context of the device goes (the root is down already).
void cgwb_kill_all(backing_dev_info* bdi)
{
    unsigned long flags = spin_lock_irqsave(&cgwb_lock);
    for (bdi_writeback* wb : list_entries_safe(&bdi->wb_list, &bdi_writeback::bdi_node))
        if (!wb_is_root(wb) && radix_tree_lookup(&bdi->cgwb_tree, cgwb_index(wb->memcg_css)) == wb)
            cgwb_kill(wb);
    spin_unlock_irqrestore(&cgwb_lock, flags);
}

// Kills the contexts on a group's list and closes it against new ones.
void cgwb_kill_list(list_head* head, list_head bdi_writeback::*node)
{
    unsigned long flags = spin_lock_irqsave(&cgwb_lock);
    while (head->next && !list_empty(head))
        cgwb_kill(list_entry(head->next, node));
    head->next = nullptr;
    spin_unlock_irqrestore(&cgwb_lock, flags);
}

}  // namespace

bdi_writeback* wb_get_lookup(backing_dev_info* bdi, cgroup_subsys_state* memcg_css)
{
    if (!memcg_css || !memcg_css->parent)
        return &bdi->wb;
    cgroup_subsys_state* blkcg_css = memcg_blkcg_css(memcg_css);
    rcu_read_lock();
    auto* wb = static_cast<bdi_writeback*>(radix_tree_lookup(&bdi->cgwb_tree, cgwb_index(memcg_css)));
    // A context bound to another I/O group than the group's now is as good as none.
    if (wb && (wb->blkcg_css != blkcg_css || !wb_tryget(wb)))
        wb = nullptr;
    rcu_read_unlock();
    css_put(blkcg_css);
    return wb;
}

bdi_writeback* wb_get_create(backing_dev_info* bdi, cgroup_subsys_state* memcg_css, gfp_t gfp)
{
    if (!memcg_css || !memcg_css->parent)
        return &bdi->wb;
    for (;;) {
        if (bdi_writeback* wb = wb_get_lookup(bdi, memcg_css))
            return wb;
        if (cgwb_create(bdi, memcg_css, gfp))
            return nullptr;
    }
}

void wb_memcg_offline(cgroup_subsys_state* memcg_css)
{
    cgwb_kill_list(memcg_cgwb_list(memcg_css), &bdi_writeback::memcg_node);
}

void wb_blkcg_offline(cgroup_subsys_state* blkcg_css)
{
    cgwb_kill_list(&css_to_blkcg(blkcg_css)->wb_list, &bdi_writeback::blkcg_node);
}

// ---- congestion ----

bdi_writeback_congested* wb_congested_get_create(backing_dev_info* bdi, int blkcg_id, gfp_t gfp)
{
    bdi_writeback_congested* spare = nullptr;
    for (;;) {
        unsigned long flags = spin_lock_irqsave(&cgwb_lock);
        rb_node** link = &bdi->cgwb_congested_tree.node;
        rb_node* parent = nullptr;
        while (*link) {
            parent = *link;
            auto* congested = rb_entry(parent, &bdi_writeback_congested::rb_link);
            if (blkcg_id < congested->blkcg_id) {
                link = &parent->rb_left;
            } else if (blkcg_id > congested->blkcg_id) {
                link = &parent->rb_right;
            } else {
                refcount_inc(&congested->refcnt);
                spin_unlock_irqrestore(&cgwb_lock, flags);
                kfree(spare);
                return congested;
            }
        }
        if (spare) {
            rb_link_node(&spare->rb_link, parent, link);
            rb_insert_color(&spare->rb_link, &bdi->cgwb_congested_tree);
            spin_unlock_irqrestore(&cgwb_lock, flags);
            return spare;
        }
        spin_unlock_irqrestore(&cgwb_lock, flags);

        // Allocate outside the lock, then look again: someone may have inserted meanwhile.
        spare = static_cast<bdi_writeback_congested*>(kzalloc(sizeof(*spare), gfp));
        if (!spare)
            return nullptr;
        refcount_set(&spare->refcnt, 1);
        spare->__bdi = bdi;
        spare->blkcg_id = blkcg_id;
    }
}

void wb_congested_put(bdi_writeback_congested* congested)
{
    unsigned long flags = spin_lock_irqsave(&cgwb_lock);
    if (!refcount_dec_and_test(&congested->refcnt)) {
        spin_unlock_irqrestore(&cgwb_lock, flags);
        return;
    }
    // A device that went first has unlinked its records already.
    if (congested->__bdi) {
        rb_erase(&congested->rb_link, &congested->__bdi->cgwb_congested_tree);
        congested->__bdi = nullptr;
    }
    spin_unlock_irqrestore(&cgwb_lock, flags);
    kfree(congested);
}

void set_wb_congested(bdi_writeback_congested* congested, int sync)
{
    int bit = sync ? 1 : 0;
    if (!test_and_set_bit(static_cast<unsigned long>(bit), &congested->state))
        atomic_inc(&nr_wb_congested[bit]);
}

void clear_wb_congested(bdi_writeback_congested* congested, int sync)
{
    int bit = sync ? 1 : 0;
    wait_queue_head* wqh = &congestion_wqh[bit];
    if (test_and_clear_bit(static_cast<unsigned long>(bit), &congested->state))
        atomic_dec(&nr_wb_congested[bit]);
    if (waitqueue_active(wqh))
        wake_up_all(wqh);
}

long congestion_wait(int sync, long timeout)
{
    wait_queue_entry wait;
    init_wait_entry(&wait, 0);
    wait_queue_head* wqh = &congestion_wqh[sync ? 1 : 0];
    prepare_to_wait(wqh, &wait, TASK_UNINTERRUPTIBLE);
    long ret = io_schedule_timeout(timeout);
    finish_wait(wqh, &wait);
    return ret;
}

long wait_iff_congested(int sync, long timeout)
{
    unsigned long start = jiffies;
    if (atomic_read(&nr_wb_congested[sync ? 1 : 0]) == 0) {
        cond_resched();
        long ret = timeout - static_cast<long>(jiffies - start);
        return ret < 0 ? 0 : ret;
    }
    return congestion_wait(sync, timeout);
}

// ---- devices ----

backing_dev_info* bdi_alloc_node(gfp_t gfp, int node_id)
{
    auto* bdi = static_cast<backing_dev_info*>(kzalloc(sizeof(backing_dev_info), gfp));
    if (!bdi)
        return nullptr;
    if (bdi_init(bdi)) {
        kfree(bdi);
        return nullptr;
    }
    return bdi;
}

int bdi_register_va(backing_dev_info* bdi, const char* fmt, va_list args)
{
    // One registration per device: a driver registering its queue's device again gets the
    // registration it has.
    if (bdi->dev)
        return 0;

    char name[sizeof(bdi->dev_name)];
    vsnprintf(name, sizeof(name), fmt, args);
    device* dev = device_create(bdi_class, nullptr, MKDEV(0, 0), bdi, "%s", name);
    if (IS_ERR(dev))
        return PTR_ERR(dev);
    memcpy(bdi->dev_name, name, sizeof(name));

    {
        unsigned long flags = spin_lock_irqsave(&cgwb_lock);
        list_push_back_rcu(&bdi->wb.bdi_node, &bdi->wb_list);
        spin_unlock_irqrestore(&cgwb_lock, flags);
    }
    bdi->dev = dev;
    bdi_debug_register(bdi, dev_name(dev));
    set_bit(WBS_REGISTERED_BIT, &bdi->wb.state);

    spin_lock_guard g(&bdi_lock);
    bdi->id = ++bdi_id_cursor;
    rb_node** link = &bdi_tree.node;
    rb_node* parent = nullptr;
    while (*link) {
        parent = *link;
        // Ids only grow: the new one goes right of every node.
        link = &parent->rb_right;
    }
    rb_link_node(&bdi->rb_link, parent, link);
    rb_insert_color(&bdi->rb_link, &bdi_tree);
    list_push_back_rcu(&bdi->bdi_list, &bdi_list);
    return 0;
}

int bdi_register(backing_dev_info* bdi, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int ret = bdi_register_va(bdi, fmt, args);
    va_end(args);
    return ret;
}

int bdi_register_owner(backing_dev_info* bdi, device* owner)
{
    int rc = bdi_register(bdi, "%u:%u", MAJOR(owner->devt), MINOR(owner->devt));
    if (rc)
        return rc;
    // The previous owner's reference would be lost.
    WARN_ON(bdi->owner);
    bdi->owner = owner;
    get_device(owner);
    return 0;
}

void bdi_unregister(backing_dev_info* bdi)
{
    // Only a registered device is on the id tree and bdi_list.
    if (bdi->dev)
        bdi_remove_from_list(bdi);
    wb_shutdown(&bdi->wb);

    // With the root down no context can be made any more; those that exist go.
    WARN_ON(test_bit(WBS_REGISTERED_BIT, &bdi->wb.state));
    cgwb_kill_all(bdi);
    {
        mutex_guard m(&bdi->cgwb_release_mutex);
        for (bdi_writeback* wb : list_entries_safe(&bdi->wb_list, &bdi_writeback::bdi_node))
            wb_shutdown(wb);
    }

    if (bdi->min_ratio)
        (void)bdi_set_min_ratio(bdi, 0);

    if (bdi->dev) {
        bdi_debug_unregister(bdi);
        device_unregister(bdi->dev);
        bdi->dev = nullptr;
    }
    if (bdi->owner) {
        put_device(bdi->owner);
        bdi->owner = nullptr;
    }
}

void bdi_put(backing_dev_info* bdi)
{
    // The no-op device lives for good.
    if (WARN_ON(bdi == &noop_backing_dev_info))
        return;
    if (refcount_dec_and_test(&bdi->refcnt))
        release_bdi(bdi);
}

backing_dev_info* bdi_get_by_id(u64 id)
{
    spin_lock_guard g(&bdi_lock);
    rb_node* n = bdi_tree.node;
    while (n) {
        auto* bdi = rb_entry(n, &backing_dev_info::rb_link);
        if (id < bdi->id) {
            n = n->rb_left;
        } else if (id > bdi->id) {
            n = n->rb_right;
        } else {
            bdi_get(bdi);
            return bdi;
        }
    }
    return nullptr;
}

const char* bdi_dev_name(const backing_dev_info* bdi)
{
    if (!bdi || !bdi->dev)
        return "(unknown)";
    return bdi->dev_name;
}

backing_dev_info* inode_to_bdi(const inode* ino)
{
    if (!ino || !ino->i_sb)
        return &noop_backing_dev_info;
    // A block device's own inode is written through the device's queue.
    if (sb_is_blkdev_sb(ino->i_sb)) {
        block_device* bdev = I_BDEV(const_cast<inode*>(ino));
        return bdev && bdev->bd_backing_info ? bdev->bd_backing_info : &noop_backing_dev_info;
    }
    return ino->i_sb->s_bdi ? ino->i_sb->s_bdi : &noop_backing_dev_info;
}

bool mapping_cap_writeback_dirty(const address_space* mapping)
{
    return bdi_cap_writeback_dirty(inode_to_bdi(mapping->host));
}

bool mapping_cap_account_dirty(const address_space* mapping)
{
    return bdi_cap_account_dirty(inode_to_bdi(mapping->host));
}

// ---- debugfs "stats" ----

int bdi_debug_stats_show(seq_file* m, void* v)
{
    auto* bdi = static_cast<backing_dev_info*>(m->private_);
    bdi_writeback* wb = &bdi->wb;
    unsigned long nr_dirty, nr_io, nr_more_io, nr_dirty_time = 0;
    {
        spin_lock_guard g(&wb->list_lock);
        nr_dirty = list_length(&wb->b_dirty);
        nr_io = list_length(&wb->b_io);
        nr_more_io = list_length(&wb->b_more_io);
        for (inode* ino : list_entries(&wb->b_dirty_time, &inode::i_io_list))
            if (ino->i_state & I_DIRTY_TIME)
                nr_dirty_time++;
    }

    unsigned long background_thresh, dirty_thresh;
    global_dirty_limits(&background_thresh, &dirty_thresh);
    unsigned long wb_thresh = wb_calc_thresh(wb, dirty_thresh);

    seq_printf(m,
               "BdiWriteback:       %10lu kB\n"
               "BdiReclaimable:     %10lu kB\n"
               "BdiDirtyThresh:     %10lu kB\n"
               "DirtyThresh:        %10lu kB\n"
               "BackgroundThresh:   %10lu kB\n"
               "BdiDirtied:         %10lu kB\n"
               "BdiWritten:         %10lu kB\n"
               "BdiWriteBandwidth:  %10lu kBps\n"
               "b_dirty:            %10lu\n"
               "b_io:               %10lu\n"
               "b_more_io:          %10lu\n"
               "b_dirty_time:       %10lu\n"
               "bdi_list:           %10u\n"
               "state:              %10lx\n",
               K(static_cast<unsigned long>(wb_stat(wb, WB_WRITEBACK))),
               K(static_cast<unsigned long>(wb_stat(wb, WB_RECLAIMABLE))), K(wb_thresh), K(dirty_thresh),
               K(background_thresh), K(static_cast<unsigned long>(wb_stat(wb, WB_DIRTIED))),
               K(static_cast<unsigned long>(wb_stat(wb, WB_WRITTEN))), K(wb->write_bandwidth), nr_dirty, nr_io,
               nr_more_io, nr_dirty_time, list_empty(&bdi->bdi_list) ? 0u : 1u, wb->state);
    return 0;
}

// ---- start-up ----

int bdi_class_init()
{
    bdi_class = class_create(nullptr, "bdi");
    if (IS_ERR(bdi_class)) {
        int err = PTR_ERR(bdi_class);
        bdi_class = nullptr;
        return err;
    }
    bdi_class->dev_groups = bdi_dev_groups;
    dentry* root = debugfs_create_dir("bdi", nullptr);
    bdi_debug_root = IS_ERR_OR_NULL(root) ? nullptr : root;
    return 0;
}
postcore_initcall(bdi_class_init);

int default_bdi_init()
{
    cgwb_release_wq = alloc_workqueue("cgwb_release", 0, 1);
    if (!cgwb_release_wq)
        return -ENOMEM;
    bdi_wq = alloc_workqueue("writeback", WQ_MEM_RECLAIM | WQ_UNBOUND | WQ_SYSFS, 0);
    if (!bdi_wq)
        return -ENOMEM;
    return bdi_init(&noop_backing_dev_info);
}
subsys_initcall(default_bdi_init);

}  // namespace varnu
