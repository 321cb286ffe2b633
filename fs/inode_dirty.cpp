// Dirty inodes on the lists of their writeback contexts: marking an inode dirty, the list
// moves that keep b_dirty in dirtying order, the expiry that fills b_io for a pass, the
// superblock's list of inodes under writeback, the waits on I_SYNC, the congestion test of an
// inode, and the periodic kick for inodes whose only dirt is their times.
//
// See writeback_internal.h for the lists and the lock order. An inode the flusher has taken
// to b_io (INODE_SYNC_QUEUED) keeps its place whatever dirt it gains: the flusher requeues it
// by its state when it is done with it.
#include "writeback_internal.h"

#include <varnu/bitops.h>
#include <varnu/blkdev.h>
#include <varnu/bug.h>
#include <varnu/init.h>
#include <varnu/jiffies.h>
#include <varnu/pagemap.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/super.h>
#include <varnu/sysctl.h>
#include <varnu/wait_bit.h>
#include <varnu/workqueue.h>

namespace varnu {

int dirtytime_expire_interval = 12 * 60 * 60;

// ---- the lists ----

void wb_mark_has_dirty_io(bdi_writeback* wb)
{
    set_bit(WBS_DIRTY_IO_BIT, &wb->state);
    WARN_ON_ONCE(!wb->avg_write_bandwidth);
    atomic_add(long(wb->avg_write_bandwidth), &wb->bdi->tot_write_bandwidth);
}

void wb_clear_has_dirty_io(bdi_writeback* wb)
{
    if (!wb_has_dirty_io(wb) || !list_empty(&wb->b_dirty) || !list_empty(&wb->b_io) ||
        !list_empty(&wb->b_more_io))
        return;
    clear_bit(WBS_DIRTY_IO_BIT, &wb->state);
    WARN_ON_ONCE(atomic_sub_return(long(wb->avg_write_bandwidth), &wb->bdi->tot_write_bandwidth) < 0);
}

bool wb_io_list_move(inode* ino, bdi_writeback* wb, list_head* list)
{
    list_move_front(&ino->i_io_list, list);
    // Time-only dirt is no dirty I/O until it expires into b_io.
    if (list == &wb->b_dirty_time) {
        wb_clear_has_dirty_io(wb);
        return false;
    }
    if (wb_has_dirty_io(wb))
        return false;
    wb_mark_has_dirty_io(wb);
    return true;
}

void inode_requeue_dirty(inode* ino, bdi_writeback* wb)
{
    // An inode older than the newest one on b_dirty would break the list's order at the
    // head: it is made the newest.
    if (!list_empty(&wb->b_dirty)) {
        inode* newest = list_first_entry(&wb->b_dirty, &inode::i_io_list);
        if (time_before(ino->dirtied_when, newest->dirtied_when))
            ino->dirtied_when = jiffies;
    }
    (void)wb_io_list_move(ino, wb, &wb->b_dirty);
    ino->i_state &= ~INODE_SYNC_QUEUED;
}

void inode_requeue_more_io(inode* ino, bdi_writeback* wb)
{
    (void)wb_io_list_move(ino, wb, &wb->b_more_io);
}

void inode_io_list_unlink(inode* ino, bdi_writeback* wb)
{
    ino->i_state &= ~INODE_SYNC_QUEUED;
    list_unlink_init(&ino->i_io_list);
    wb_clear_has_dirty_io(wb);
}

bdi_writeback* inode_lock_wb_list(inode* ino)
{
    for (;;) {
        bdi_writeback* wb = inode_to_wb(ino);
        // The context may be switched away and released while the inode is unlocked.
        wb_get(wb);
        inode_spin_unlock(ino);
        spin_lock(&wb->list_lock);
        bool same = wb == inode_to_wb(ino);
        wb_put(wb);
        if (same)
            return wb;
        spin_unlock(&wb->list_lock);
        inode_spin_lock(ino);
    }
}

void inode_io_list_remove(inode* ino)
{
    inode_spin_lock(ino);
    bdi_writeback* wb = inode_lock_wb_list(ino);
    inode_spin_lock(ino);
    inode_io_list_unlink(ino, wb);
    inode_spin_unlock(ino);
    spin_unlock(&wb->list_lock);
}

namespace {

// Dirtied after `before`: strictly after it and not in the future. An inode whose stamp lies
// after now (the tick counter wrapped under it) counts as expired, so that it is not kept
// back for good.
bool dirtied_after(const inode* ino, unsigned long before)
{
    return time_after(ino->dirtied_when, before) && time_before_eq(ino->dirtied_when, jiffies);
}

}  // namespace

int io_list_move_expired(list_head* from, list_head* to, unsigned long before)
{
    list_head expired = list_head_init(expired);
    superblock* sb = nullptr;
    bool several_sbs = false;
    int moved = 0;
    while (!list_empty(from)) {
        inode* ino = list_last_entry(from, &inode::i_io_list);
        if (dirtied_after(ino, before))
            break;
        list_move_front(&ino->i_io_list, &expired);
        moved++;
        {
            inode_spin_guard il(ino);
            ino->i_state |= INODE_SYNC_QUEUED;
        }
        // Block-device inodes come with any superblock's: they need no grouping.
        if (sb_is_blkdev_sb(ino->i_sb))
            continue;
        if (sb && sb != ino->i_sb)
            several_sbs = true;
        sb = ino->i_sb;
    }
    if (!several_sbs) {
        list_join_front(&expired, to);
        return moved;
    }
    // Each superblock's inodes together, in the order of each group's oldest inode: a pass
    // over b_io then takes one superblock's umount lock once per group.
    while (!list_empty(&expired)) {
        superblock* group = list_last_entry(&expired, &inode::i_io_list)->i_sb;
        for (inode* ino : list_entries_reverse_safe(&expired, &inode::i_io_list))
            if (ino->i_sb == group)
                list_move_front(&ino->i_io_list, to);
    }
    return moved;
}

void wb_refill_io_list(bdi_writeback* wb, const wb_work_item* work, unsigned long before)
{
    list_join_front_init(&wb->b_more_io, &wb->b_io);
    int moved = io_list_move_expired(&wb->b_dirty, &wb->b_io, before);
    // Time-only dirt waits dirtytime_expire_interval, except for sync, which writes it all.
    unsigned long time_before =
        work->for_sync ? before : jiffies - static_cast<unsigned long>(dirtytime_expire_interval) * HZ;
    moved += io_list_move_expired(&wb->b_dirty_time, &wb->b_io, time_before);
    if (moved && !wb_has_dirty_io(wb))
        wb_mark_has_dirty_io(wb);
}

// ---- marking inodes dirty ----

void __mark_inode_dirty(inode* ino, int flags)
{
    superblock* sb = ino->i_sb;
    // The file system hears of inode dirt (times included) before anything changes.
    if ((flags & int(I_DIRTY_INODE | I_DIRTY_TIME)) && sb->s_op->dirty_inode)
        sb->s_op->dirty_inode(ino, flags);
    // Times dirtied with the inode are written with it.
    if (flags & int(I_DIRTY_INODE))
        flags &= ~int(I_DIRTY_TIME);
    const unsigned long bits = static_cast<unsigned long>(flags);
    const bool dirtytime = bits & I_DIRTY_TIME;
    auto nothing_new = [&] {
        unsigned long state = READ_ONCE(ino->i_state);
        return (state & bits) == bits || (dirtytime && (state & I_DIRTY_INODE));
    };

    // Orders the caller's page and inode updates before the unlocked look at the state: a
    // flusher clearing the bits meanwhile sees those updates.
    smp_mb();
    if (nothing_new())
        return;

    inode_spin_lock(ino);
    if (nothing_new()) {
        inode_spin_unlock(ino);
        return;
    }
    const bool was_dirty = ino->i_state & I_DIRTY;
    inode_attach_wb(ino, nullptr);
    if (bits & I_DIRTY_INODE)
        ino->i_state &= ~I_DIRTY_TIME;
    ino->i_state |= bits;

    // The flusher holds it (and will requeue it by its state), nobody can find it to write
    // it, it is being freed, or it keeps its place on the list as it is already dirty.
    if ((ino->i_state & (INODE_SYNC_QUEUED | I_FREEING)) || was_dirty ||
        (!S_ISBLK(ino->i_mode) && inode_unhashed(ino))) {
        inode_spin_unlock(ino);
        return;
    }

    bdi_writeback* wb = inode_lock_wb_list(ino);
    backing_dev_info* bdi = wb->bdi;
    WARN(bdi_cap_writeback_dirty(bdi) && !test_bit(WBS_REGISTERED_BIT, &wb->state), "bdi-%s not registered\n",
         bdi->name);
    inode_spin_lock(ino);
    ino->dirtied_when = jiffies;
    if (dirtytime)
        ino->dirtied_time_when = jiffies;
    list_head* dest = (ino->i_state & I_DIRTY) ? &wb->b_dirty : &wb->b_dirty_time;
    bool wakeup = wb_io_list_move(ino, wb, dest);
    inode_spin_unlock(ino);
    spin_unlock(&wb->list_lock);
    // The context just became dirty: its flusher looks in one writeback interval.
    if (wakeup && bdi_cap_writeback_dirty(bdi))
        wb_wakeup_delayed(wb);
}

// ---- the superblock's inodes under writeback ----

void sb_track_inode_writeback(inode* ino)
{
    if (!list_empty(&ino->i_wb_list))
        return;
    superblock* sb = ino->i_sb;
    unsigned long flags = spin_lock_irqsave(&sb->s_inodes_wb_lock);
    if (list_empty(&ino->i_wb_list))
        list_push_back(&ino->i_wb_list, &sb->s_inodes_wb);
    spin_unlock_irqrestore(&sb->s_inodes_wb_lock, flags);
}

void sb_untrack_inode_writeback(inode* ino)
{
    if (list_empty(&ino->i_wb_list))
        return;
    superblock* sb = ino->i_sb;
    unsigned long flags = spin_lock_irqsave(&sb->s_inodes_wb_lock);
    if (!list_empty(&ino->i_wb_list))
        list_unlink_init(&ino->i_wb_list);
    spin_unlock_irqrestore(&sb->s_inodes_wb_lock, flags);
}

// ---- waits on I_SYNC ----

void inode_wait_sync_clear(inode* ino)
{
    while (ino->i_state & I_SYNC) {
        inode_spin_unlock(ino);
        (void)out_of_line_wait_on_bit(&ino->i_state, I_SYNC_BIT, bit_wait, TASK_UNINTERRUPTIBLE);
        inode_spin_lock(ino);
    }
}

void inode_wait_writeback_done(inode* ino)
{
    inode_spin_lock(ino);
    inode_wait_sync_clear(ino);
    inode_spin_unlock(ino);
}

void inode_sleep_while_syncing(inode* ino)
{
    wait_queue_head* wq = bit_waitqueue(&ino->i_state, I_SYNC_BIT);
    bit_wait_entry e;
    init_wait_bit_entry(&e, &ino->i_state, I_SYNC_BIT);
    prepare_to_wait(wq, &e.wait, int(TASK_UNINTERRUPTIBLE));
    // The inode may be gone once its lock is dropped: only the wait entry is used after.
    bool syncing = ino->i_state & I_SYNC;
    inode_spin_unlock(ino);
    if (syncing)
        schedule();
    finish_wait(wq, &e.wait);
}

// ---- congestion ----

int inode_congested(const inode* ino, int cong_bits)
{
    if (ino && ino->i_wb) {
        // A switch to another context in flight changes i_wb under the page-tree lock.
        unsigned long flags = 0;
        bool switching = READ_ONCE(ino->i_state) & INODE_WB_SWITCH;
        if (switching)
            flags = i_pages_lock_irqsave(ino->i_mapping);
        int congested = wb_congested(ino->i_wb, cong_bits);
        if (switching)
            i_pages_unlock_irqrestore(ino->i_mapping, flags);
        return congested != 0;
    }
    return wb_congested(&inode_to_bdi(ino)->wb, cong_bits);
}

// ---- expiry of time-only dirt ----

namespace {

void dirty_time_kick(work_item* work);

delayed_work_item dirty_time_work;

unsigned long dirty_time_delay()
{
    return static_cast<unsigned long>(dirtytime_expire_interval) * HZ;
}

// Every context with time-dirty inodes looks at them now; the worker's refill takes those
// that have expired.
void dirty_time_kick(work_item* work)
{
    rcu_read_lock();
    for (backing_dev_info* bdi : list_entries_rcu(&bdi_list, &backing_dev_info::bdi_list))
        for (bdi_writeback* wb : list_entries_rcu(&bdi->wb_list, &bdi_writeback::bdi_node))
            if (!list_empty(&wb->b_dirty_time))
                wb_wake_worker(wb);
    rcu_read_unlock();
    schedule_delayed_work(&dirty_time_work, dirty_time_delay());
}

int zero;

sysctl_table dirtytime_table[] = {
    {"dirtytime_expire_seconds", &dirtytime_expire_interval, sizeof(int), 0644, nullptr,
     dirtytime_seconds_handler, nullptr, &zero, nullptr},
    {},
};

}  // namespace

int dirtytime_seconds_handler(const sysctl_table* table, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    // The kick runs now and re-arms itself with the new interval.
    if (ret == 0 && write)
        (void)mod_delayed_work_on(WORK_ANY_CPU, system_wq, &dirty_time_work, 0);
    return ret;
}

__init_text int start_dirtytime_writeback()
{
    INIT_DELAYED_WORK(&dirty_time_work, dirty_time_kick);
    schedule_delayed_work(&dirty_time_work, dirty_time_delay());
    (void)register_sysctl("vm", dirtytime_table);
    return 0;
}
device_initcall(start_dirtytime_writeback);

}  // namespace varnu
