// PLACEHOLDER for per-inode writeback, buffer heads and block-device nodes (see
// writeback_placeholder.h): the buffered block I/O subsystem replaces this file.
#include "writeback_placeholder.h"

#include <varnu/backing-dev.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/jiffies.h>
#include <varnu/list.h>
#include <varnu/pagemap.h>
#include <varnu/rcupdate.h>
#include <varnu/super.h>
#include <varnu/workqueue.h>
#include <varnu/writeback.h>

namespace varnu {

namespace {

// ---- flusher stand-in (backing-device code) ----

// A context has dirty I/O while any of its lists holds an inode; the device's bandwidth sum
// counts exactly those contexts. Both under the context's list lock.
void wb_io_lists_populated(bdi_writeback* wb)
{
    if (wb_has_dirty_io(wb))
        return;
    set_bit(WB_HAS_DIRTY_IO_BIT, &wb->state);
    atomic_add(long(wb->avg_write_bandwidth), &wb->bdi->tot_write_bandwidth);
}

void wb_io_lists_depopulated(bdi_writeback* wb)
{
    if (!wb_has_dirty_io(wb) || !list_empty(&wb->b_dirty) || !list_empty(&wb->b_io) ||
        !list_empty(&wb->b_more_io) || !list_empty(&wb->b_dirty_time))
        return;
    clear_bit(WB_HAS_DIRTY_IO_BIT, &wb->state);
    atomic_sub(long(wb->avg_write_bandwidth), &wb->bdi->tot_write_bandwidth);
}

}  // namespace

void __inode_attach_wb(inode* ino, page* p)
{
    // Without control-group writeback every inode is written by its device's root context.
    ino->i_wb = &inode_to_bdi(ino)->wb;
}

void inode_attach_wb(inode* ino, page* p)
{
    if (!ino->i_wb)
        __inode_attach_wb(ino, p);
}

void __mark_inode_dirty(inode* ino, int flags)
{
    superblock* sb = ino->i_sb;
    // Inode dirt makes lazily kept times ordinary dirt: they are written with it.
    if (flags & I_DIRTY_INODE)
        flags &= ~int(I_DIRTY_TIME);
    if ((flags & (I_DIRTY_INODE | I_DIRTY_TIME)) && sb->s_op->dirty_inode)
        sb->s_op->dirty_inode(ino, flags & int(I_DIRTY_INODE | I_DIRTY_TIME));
    if (flags & I_DIRTY_INODE)
        ino->i_state &= ~I_DIRTY_TIME;
    unsigned long was_dirty = ino->i_state & I_DIRTY;
    ino->i_state |= static_cast<unsigned long>(flags);

    // Queue the inode for its flusher: only devices that write back have one, and an inode
    // being freed or still being set up is not written. An inode the flusher holds (I_SYNC)
    // is requeued by the flusher from its state afterwards.
    backing_dev_info* bdi = inode_to_bdi(ino);
    if (!bdi_cap_writeback_dirty(bdi) || (ino->i_state & (I_FREEING | I_WILL_FREE | I_NEW | I_SYNC)))
        return;
    inode_attach_wb(ino, nullptr);
    auto* wb = static_cast<bdi_writeback*>(ino->i_wb);
    bool wake = false;
    {
        spin_lock_guard g(&wb->list_lock);
        bool now_dirty = ino->i_state & I_DIRTY;
        bool queued = !list_empty(&ino->i_io_list);
        // Queued with only its times dirty, it moves to b_dirty when real dirt comes.
        if (!queued || (now_dirty && !was_dirty)) {
            if (!queued)
                ino->dirtied_when = jiffies;
            wake = !wb_has_dirty_io(wb);
            list_move_back(&ino->i_io_list, now_dirty ? &wb->b_dirty : &wb->b_dirty_time);
            wb_io_lists_populated(wb);
        }
    }
    if (wake)
        wb_wakeup_delayed(wb);
}

int write_inode_now(inode* ino, int sync)
{
    unsigned long dirty = ino->i_state & I_DIRTY_ALL;
    ino->i_state &= ~I_DIRTY_ALL;
    // No pages are ever cached yet, so only the inode itself has anything to write.
    if (!(dirty & (I_DIRTY_INODE | I_DIRTY_TIME)) || !ino->i_sb->s_op->write_inode)
        return 0;
    return ino->i_sb->s_op->write_inode(ino, nullptr);
}

void inode_io_list_remove(inode* ino)
{
    auto* wb = static_cast<bdi_writeback*>(ino->i_wb);
    if (!wb) {
        list_unlink_init(&ino->i_io_list);
        return;
    }
    spin_lock_guard g(&wb->list_lock);
    list_unlink_init(&ino->i_io_list);
    wb_io_lists_depopulated(wb);
}

void inode_wait_writeback_done(inode* ino)
{
    // Nothing starts writeback, so nothing can be waited for.
    WARN_ON_ONCE(ino->i_state & I_SYNC);
}

void inode_detach_wb(inode* ino)
{
    ino->i_wb = nullptr;
}

bool inode_has_metadata_buffers(const inode* ino)
{
    return !list_empty(&ino->i_data.private_list);
}

bool inode_drop_clean_buffers(inode* ino)
{
    return !inode_has_metadata_buffers(ino);
}

void bdev_forget_inode(inode* ino)
{
    ino->i_bdev = nullptr;
}

// ---- flusher stand-in (backing-device code) ----

namespace {

// One pass over the context's dirty inodes: each is taken off the lists, its pages written
// without waiting and its dirty metadata written; what is dirty again afterwards (or was
// redirtied meanwhile) goes back on b_dirty for the next pass.
void wb_write_dirty_inodes(bdi_writeback* wb, bool for_background)
{
    {
        spin_lock_guard g(&wb->list_lock);
        list_join_back_init(&wb->b_more_io, &wb->b_io);
        list_join_back_init(&wb->b_dirty, &wb->b_io);
    }
    for (;;) {
        inode* ino;
        {
            spin_lock_guard g(&wb->list_lock);
            if (list_empty(&wb->b_io))
                break;
            ino = container_of(wb->b_io.next, &inode::i_io_list);
            list_unlink_init(&ino->i_io_list);
            if (ino->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) {
                wb_io_lists_depopulated(wb);
                continue;
            }
            // Held under the list lock: off the lists, nothing else keeps it from eviction.
            if (!igrab(ino)) {
                wb_io_lists_depopulated(wb);
                continue;
            }
            ino->i_state |= I_SYNC;
        }

        // Clear the page dirt before writing: a page dirtied while we write sets it again.
        unsigned long dirty = ino->i_state & I_DIRTY;
        ino->i_state &= ~dirty;
        writeback_control wbc{};
        wbc.nr_to_write = 0x7fffffff;
        wbc.range_start = 0;
        wbc.range_end = 0x7fffffffffffffffLL;
        wbc.sync_mode = WB_SYNC_NONE;
        wbc.for_background = for_background;
        int err = 0;
        if (dirty & I_DIRTY_PAGES)
            err = do_writepages(ino->i_mapping, &wbc);
        if ((dirty & I_DIRTY_INODE) && ino->i_sb->s_op->write_inode) {
            int werr = ino->i_sb->s_op->write_inode(ino, &wbc);
            if (werr) {
                // The metadata stays dirty for the next pass.
                ino->i_state |= dirty & I_DIRTY_INODE;
                err = err ? err : werr;
            }
        }
        // A failed page write was recorded in the mapping for fsync; the pages that still
        // carry the dirty tag are what is left to write.
        (void)err;
        if (xa_marked(&ino->i_mapping->i_pages, PAGECACHE_TAG_DIRTY))
            ino->i_state |= I_DIRTY_PAGES;
        {
            spin_lock_guard g(&wb->list_lock);
            ino->i_state &= ~I_SYNC;
            if (ino->i_state & I_DIRTY) {
                list_move_back(&ino->i_io_list, &wb->b_more_io);
            } else if (ino->i_state & I_DIRTY_TIME) {
                list_move_back(&ino->i_io_list, &wb->b_dirty_time);
            } else {
                wb_io_lists_depopulated(wb);
            }
        }
        iput(ino);
    }
    spin_lock_guard g(&wb->list_lock);
    // Inodes left dirty wait for the next pass rather than keeping this one busy.
    list_join_back_init(&wb->b_more_io, &wb->b_dirty);
}

}  // namespace

void wb_flush_worker(work_item* work)
{
    bdi_writeback* wb = container_of(to_delayed_work(work), &bdi_writeback::dwork);
    set_bit(WB_WRITEBACK_RUNNING_BIT, &wb->state);
    bool background = test_and_clear_bit(WB_START_ALL_BIT, &wb->state);
    wb_write_dirty_inodes(wb, background);
    wb->last_old_flush = jiffies;
    clear_bit(WB_WRITEBACK_RUNNING_BIT, &wb->state);
    bool more;
    {
        spin_lock_guard g(&wb->list_lock);
        more = !list_empty(&wb->b_dirty);
    }
    if (more)
        wb_wakeup_delayed(wb);
}

void wb_wake_worker(bdi_writeback* wb)
{
    spin_lock_bh(&wb->work_lock);
    if (test_bit(WB_REGISTERED_BIT, &wb->state))
        mod_delayed_work(bdi_wq, &wb->dwork, 0);
    spin_unlock_bh(&wb->work_lock);
}

void wb_kick_background_writeback(bdi_writeback* wb)
{
    set_bit(WB_START_ALL_BIT, &wb->state);
    wb_wake_worker(wb);
}

void bdi_wakeup_flushers(backing_dev_info* bdi, int reason)
{
    rcu_read_lock();
    for (bdi_writeback* wb : list_entries_rcu(&bdi->wb_list, &bdi_writeback::bdi_node))
        if (wb_has_dirty_io(wb))
            wb_wake_worker(wb);
    rcu_read_unlock();
}

void wakeup_all_flushers(int reason)
{
    rcu_read_lock();
    for (backing_dev_info* bdi : list_entries_rcu(&bdi_list, &backing_dev_info::bdi_list))
        bdi_wakeup_flushers(bdi, reason);
    rcu_read_unlock();
}

}  // namespace varnu
