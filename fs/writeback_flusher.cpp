// Writeback work and the flusher of each writeback context: work items queued on a context
// and split over the contexts of a device by their bandwidth, the writeback pass over a
// context's lists, the flusher that runs the queued work and otherwise writes back on its own
// (everything on a start-all request, old data periodically, dirty data over the background
// threshold), and the superblock-level entry points of sync, file systems and the page cache.
//
// A context's flusher is its delayed work item on the "writeback" workqueue: it runs at most
// once at a time, so each context has one. Work queued on a context that is no longer
// registered finishes at once, unrun. Write errors are not reported through work items:
// they stay in the mappings for fsync.
#include "writeback_internal.h"

#include <varnu/bitops.h>
#include <varnu/blkdev.h>
#include <varnu/bug.h>
#include <varnu/dirty_limits.h>
#include <varnu/errno.h>
#include <varnu/filemap.h>
#include <varnu/jiffies.h>
#include <varnu/math64.h>
#include <varnu/mutex.h>
#include <varnu/pagemap.h>
#include <varnu/rcupdate.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/super.h>
#include <varnu/vmstat.h>
#include <varnu/wait.h>
#include <varnu/workqueue.h>
#include <varnu/xarray.h>

namespace varnu {

// ---- work items ----

void wb_queue_work_item(bdi_writeback* wb, wb_work_item* work)
{
    if (work->done)
        atomic_inc(&work->done->count);
    spin_lock_bh(&wb->work_lock);
    if (test_bit(WBS_REGISTERED_BIT, &wb->state)) {
        list_push_back(&work->link, &wb->work_list);
        (void)mod_delayed_work(bdi_wq, &wb->dwork, 0);
    } else {
        // A context being shut down takes no more work.
        wb_finish_work(wb, work);
    }
    spin_unlock_bh(&wb->work_lock);
}

void wb_finish_work(bdi_writeback* wb, wb_work_item* work)
{
    wb_done_count* done = work->done;
    if (work->auto_free)
        kfree(work);
    if (!done)
        return;
    // The submitter may return and free the count as soon as it reads 0: nothing of it but
    // the queue is touched after the drop.
    wait_queue_head* waitq = done->waitq;
    if (atomic_dec_and_test(&done->count))
        wake_up_all(waitq);
}

void wb_completion_wait(wb_done_count* done)
{
    atomic_dec(&done->count);
    wait_event(done->waitq, [done] { return atomic_read(&done->count) == 0; });
}

long wb_split_pages(backing_dev_info* bdi, unsigned long bandwidth, long pages)
{
    if (pages == WB_PAGES_ALL)
        return pages;
    unsigned long total = static_cast<unsigned long>(atomic_read(&bdi->tot_write_bandwidth));
    if (!total || total <= bandwidth)
        return pages;
    // Rounded up, so that a context with any bandwidth gets at least one page.
    u64 share = u64(s64(pages)) * bandwidth;
    return long(div64_u64(share + total - 1, total));
}

void wb_split_work(backing_dev_info* bdi, const wb_work_item* base, bool skip_if_busy)
{
    // A context waited for on the stack is pinned so that the walk may go on from it.
    bdi_writeback* pinned = nullptr;
    rcu_read_lock();
    for (list_head* at = rcu_dereference(bdi->wb_list.next); at != &bdi->wb_list; at = rcu_dereference(at->next)) {
        bdi_writeback* wb = container_of(at, &bdi_writeback::bdi_node);
        if (pinned) {
            wb_put(pinned);
            pinned = nullptr;
        }
        // Integrity work writes time-only dirt too.
        if (!wb_has_dirty_io(wb) && (base->sync_mode == WB_SYNC_NONE || list_empty(&wb->b_dirty_time)))
            continue;
        if (skip_if_busy && test_bit(WBS_RUNNING_BIT, &wb->state))
            continue;
        long pages = wb_split_pages(bdi, wb->avg_write_bandwidth, base->pages);

        auto* work = static_cast<wb_work_item*>(kmalloc(sizeof(wb_work_item), GFP_ATOMIC));
        if (work) {
            *work = *base;
            work->pages = pages;
            work->auto_free = true;
            wb_queue_work_item(wb, work);
            continue;
        }

        // Out of memory: this context's share runs from the stack, and is waited for.
        wb_done_count fallback_done = {ATOMIC_INIT(1), &bdi->wb_waitq};
        wb_work_item fallback = *base;
        fallback.pages = pages;
        fallback.auto_free = false;
        fallback.done = &fallback_done;
        wb_queue_work_item(wb, &fallback);
        wb_get(wb);
        pinned = wb;
        rcu_read_unlock();
        wb_completion_wait(&fallback_done);
        rcu_read_lock();
    }
    rcu_read_unlock();
    if (pinned)
        wb_put(pinned);
}

// ---- whole-superblock work ----

long wb_dirty_page_count()
{
    return long(global_node_page_state(NR_FILE_DIRTY) + global_node_page_state(NR_UNSTABLE_NFS)) +
           count_dirty_inodes();
}

void sb_write_some_inodes(superblock* sb, unsigned long pages, writeback_cause cause, bool skip_if_busy)
{
    backing_dev_info* bdi = sb->s_bdi;
    if (!bdi_has_dirty_io(bdi) || bdi == &noop_backing_dev_info)
        return;
    WARN_ON(!rwsem_is_locked(&sb->s_umount));
    wb_done_count done = {ATOMIC_INIT(1), &bdi->wb_waitq};
    wb_work_item base = {};
    base.pages = long(pages);
    base.sb = sb;
    base.sync_mode = WB_SYNC_NONE;
    base.tagged_pages = true;
    base.cause = cause;
    base.done = &done;
    wb_split_work(bdi, &base, skip_if_busy);
    wb_completion_wait(&done);
}

void writeback_inodes_sb_nr(superblock* sb, unsigned long pages, writeback_cause cause)
{
    sb_write_some_inodes(sb, pages, cause, false);
}

void writeback_inodes_sb(superblock* sb, writeback_cause cause)
{
    sb_write_some_inodes(sb, static_cast<unsigned long>(wb_dirty_page_count()), cause, false);
}

void try_to_writeback_inodes_sb(superblock* sb, writeback_cause cause)
{
    if (!down_read_trylock(&sb->s_umount))
        return;
    sb_write_some_inodes(sb, static_cast<unsigned long>(wb_dirty_page_count()), cause, true);
    up_read(&sb->s_umount);
}

namespace {

// Waits for every page of sb that was under writeback when the wait began; writeback started
// later is not waited for. Errors stay in the mappings for their openers' fsync.
void sb_wait_inodes_writeback(superblock* sb)
{
    mutex_guard m(&sb->s_sync_lock);
    list_head pending = list_head_init(pending);
    spin_lock_irq(&sb->s_inodes_wb_lock);
    list_join_front_init(&sb->s_inodes_wb, &pending);
    while (!list_empty(&pending)) {
        inode* ino = list_first_entry(&pending, &inode::i_wb_list);
        address_space* mapping = ino->i_mapping;
        // Back on the superblock's list: its writeback's end takes it off there.
        list_move_back(&ino->i_wb_list, &sb->s_inodes_wb);
        if (!xa_marked(&mapping->i_pages, PAGECACHE_TAG_WRITEBACK))
            continue;
        spin_unlock_irq(&sb->s_inodes_wb_lock);
        inode_spin_lock(ino);
        if (ino->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) {
            inode_spin_unlock(ino);
            spin_lock_irq(&sb->s_inodes_wb_lock);
            continue;
        }
        inode_get_ref(ino);
        inode_spin_unlock(ino);
        (void)filemap_fdatawait_keep_errors(mapping);
        cond_resched();
        iput(ino);
        spin_lock_irq(&sb->s_inodes_wb_lock);
    }
    spin_unlock_irq(&sb->s_inodes_wb_lock);
}

}  // namespace

void sync_inodes_sb(superblock* sb)
{
    backing_dev_info* bdi = sb->s_bdi;
    if (bdi == &noop_backing_dev_info)
        return;
    WARN_ON(!rwsem_is_locked(&sb->s_umount));
    // Even without dirty I/O there may be pages under writeback to wait for.
    wb_done_count done = {ATOMIC_INIT(1), &bdi->wb_waitq};
    wb_work_item base = {};
    base.pages = WB_PAGES_ALL;
    base.sb = sb;
    base.sync_mode = WB_SYNC_ALL;
    base.for_sync = true;
    base.cause = CAUSE_SYNC;
    base.done = &done;
    // No inode moves to another context while the work runs.
    down_write(&bdi->wb_switch_rwsem);
    wb_split_work(bdi, &base, false);
    wb_completion_wait(&done);
    up_write(&bdi->wb_switch_rwsem);
    sb_wait_inodes_writeback(sb);
}

// ---- waking flushers ----

void wb_wake_worker(bdi_writeback* wb)
{
    spin_lock_bh(&wb->work_lock);
    if (test_bit(WBS_REGISTERED_BIT, &wb->state))
        (void)mod_delayed_work(bdi_wq, &wb->dwork, 0);
    spin_unlock_bh(&wb->work_lock);
}

void wb_start_all_writeback(bdi_writeback* wb, writeback_cause cause)
{
    if (!wb_has_dirty_io(wb))
        return;
    // Page reclaim may ask at a high rate: one request stays pending, with the first cause.
    if (test_bit(WBS_START_ALL_BIT, &wb->state) || test_and_set_bit(WBS_START_ALL_BIT, &wb->state))
        return;
    wb->start_all_cause = cause;
    wb_wake_worker(wb);
}

void bdi_wakeup_flushers(backing_dev_info* bdi, writeback_cause cause)
{
    if (!bdi_has_dirty_io(bdi))
        return;
    rcu_read_lock();
    for (bdi_writeback* wb : list_entries_rcu(&bdi->wb_list, &bdi_writeback::bdi_node))
        wb_start_all_writeback(wb, cause);
    rcu_read_unlock();
}

void wakeup_all_flushers(writeback_cause cause)
{
    // Requests the caller has plugged would otherwise wait for the flushers' own.
    blk_flush_plug_requests(current, true);
    rcu_read_lock();
    for (backing_dev_info* bdi : list_entries_rcu(&bdi_list, &backing_dev_info::bdi_list))
        bdi_wakeup_flushers(bdi, cause);
    rcu_read_unlock();
}

void wb_kick_background_writeback(bdi_writeback* wb)
{
    wb_wake_worker(wb);
}

// ---- the pass ----

long wb_run_pass(bdi_writeback* wb, wb_work_item* work)
{
    const unsigned long start = jiffies;
    // Other work takes no inode dirtied after it started.
    unsigned long before = start;
    const long pages_at_start = work->pages;
    blk_plug plug;
    blk_start_plug(&plug);
    spin_lock(&wb->list_lock);
    for (;;) {
        if (work->pages <= 0)
            break;
        // Queued work (sync, for one) goes before the flusher's own passes, which come back.
        if ((work->for_background || work->for_kupdate) && !list_empty(&wb->work_list))
            break;
        if (work->for_background && !wb_over_bg_thresh(wb))
            break;
        if (work->for_kupdate)
            before = jiffies - __msecs_to_jiffies(static_cast<unsigned int>(dirty_expire_interval) * 10);
        else if (work->for_background)
            before = jiffies;
        if (list_empty(&wb->b_io))
            wb_refill_io_list(wb, work, before);
        long progress = work->sb ? wb_write_sb_inodes(work->sb, wb, work) : wb_write_io_list(wb, work);
        spin_unlock(&wb->list_lock);
        wb_update_bandwidth(wb, start);
        spin_lock(&wb->list_lock);
        if (progress)
            continue;
        if (list_empty(&wb->b_more_io))
            break;
        // Nothing written, but an inode another writer holds waits for another turn: sleep
        // until that writer is done rather than spin over it.
        inode* busy = list_last_entry(&wb->b_more_io, &inode::i_io_list);
        inode_spin_lock(busy);
        spin_unlock(&wb->list_lock);
        inode_sleep_while_syncing(busy);
        spin_lock(&wb->list_lock);
    }
    spin_unlock(&wb->list_lock);
    blk_finish_plug(&plug);
    return pages_at_start - work->pages;
}

// ---- the flusher ----

namespace {

wb_work_item* wb_take_work(bdi_writeback* wb)
{
    wb_work_item* work = nullptr;
    spin_lock_bh(&wb->work_lock);
    if (!list_empty(&wb->work_list)) {
        work = list_first_entry(&wb->work_list, &wb_work_item::link);
        list_unlink_init(&work->link);
    }
    spin_unlock_bh(&wb->work_lock);
    return work;
}

// A pass of the flusher's own, writing cyclically from where each inode was left.
wb_work_item own_work(long pages, writeback_cause cause)
{
    wb_work_item work = {};
    work.pages = pages;
    work.sync_mode = WB_SYNC_NONE;
    work.range_cyclic = true;
    work.cause = cause;
    return work;
}

// The queued work in order, then whatever the flusher finds to do on its own.
void wb_flush_round(bdi_writeback* wb)
{
    set_bit(WBS_RUNNING_BIT, &wb->state);
    while (wb_work_item* work = wb_take_work(wb)) {
        (void)wb_run_pass(wb, work);
        wb_finish_work(wb, work);
    }

    if (test_bit(WBS_START_ALL_BIT, &wb->state)) {
        long dirty = wb_dirty_page_count();
        if (dirty) {
            wb_work_item work =
                own_work(wb_split_pages(wb->bdi, wb->avg_write_bandwidth, dirty), wb->start_all_cause);
            (void)wb_run_pass(wb, &work);
        }
        clear_bit(WBS_START_ALL_BIT, &wb->state);
    }

    if (dirty_writeback_interval) {
        unsigned long due =
            wb->last_old_flush + __msecs_to_jiffies(static_cast<unsigned int>(dirty_writeback_interval) * 10);
        if (!time_after(due, jiffies)) {
            wb->last_old_flush = jiffies;
            long dirty = wb_dirty_page_count();
            if (dirty) {
                wb_work_item work = own_work(dirty, CAUSE_PERIODIC);
                work.for_kupdate = true;
                (void)wb_run_pass(wb, &work);
            }
        }
    }

    if (wb_over_bg_thresh(wb)) {
        wb_work_item work = own_work(WB_PAGES_ALL, CAUSE_BACKGROUND);
        work.for_background = true;
        (void)wb_run_pass(wb, &work);
    }
    clear_bit(WBS_RUNNING_BIT, &wb->state);
}

}  // namespace

void wb_flush_worker(work_item* item)
{
    bdi_writeback* wb = container_of(to_delayed_work(item), &bdi_writeback::dwork);
    set_worker_desc("flush-%s", bdi_dev_name(wb->bdi));
    current->flags |= PF_SWAPWRITE;

    if (wq_current_is_rescuer() && test_bit(WBS_REGISTERED_BIT, &wb->state)) {
        // On the rescuer, under memory pressure: one bounded pass, so as not to hold the
        // rescuer from the other workqueues' items.
        wb_work_item work = own_work(1024, CAUSE_RESCUER);
        blk_plug plug;
        blk_start_plug(&plug);
        spin_lock(&wb->list_lock);
        if (list_empty(&wb->b_io))
            wb_refill_io_list(wb, &work, jiffies);
        (void)wb_write_io_list(wb, &work);
        spin_unlock(&wb->list_lock);
        blk_finish_plug(&plug);
    } else {
        // Also when the context is being shut down: what is queued runs to its end.
        do
            wb_flush_round(wb);
        while (!list_empty(&wb->work_list));
    }

    if (!list_empty(&wb->work_list))
        wb_wake_worker(wb);
    else if (wb_has_dirty_io(wb) && dirty_writeback_interval)
        wb_wakeup_delayed(wb);
    current->flags &= ~PF_SWAPWRITE;
}

}  // namespace varnu
