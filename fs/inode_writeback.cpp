// Writing back single inodes: the step that writes an inode's dirty pages and then its
// metadata, the loops that take the inodes of a writeback pass from a context's b_io one by
// one, and the entry points that write one inode outside the flusher.
//
// I_SYNC brackets every write of an inode: set under the inode's spin lock before the write,
// cleared by inode_sync_done after the inode was requeued. While it is set the inode is not
// freed (eviction waits on bit 7) and other writers either requeue the inode (no integrity)
// or wait for it (integrity). The loops ignore write errors: a page that failed stays for its
// mapping's fsync to report, and an inode left with dirty pages is requeued.
#include "writeback_internal.h"

#include <varnu/blkdev.h>
#include <varnu/bug.h>
#include <varnu/dirty_limits.h>
#include <varnu/filemap.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/pagemap.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/super.h>
#include <varnu/wait_bit.h>
#include <varnu/xarray.h>

namespace varnu {

namespace {

constexpr s64 WB_RANGE_END = 0x7fffffffffffffffll;

bool mapping_tagged_dirty(address_space* mapping)
{
    return xa_marked(&mapping->i_pages, PAGECACHE_TAG_DIRTY);
}

// More than a tenth of a second since `start`: a non-integrity pass has had its slice.
bool slice_used(unsigned long start)
{
    return time_after(jiffies, start + HZ / 10);
}

}  // namespace

int inode_write_pages_and_meta(inode* ino, writeback_control* wbc)
{
    address_space* mapping = ino->i_mapping;
    WARN_ON(!(ino->i_state & I_SYNC));

    int ret = do_writepages(mapping, wbc);
    // Integrity writeback of one inode waits here; sync waits for the whole superblock later.
    if (wbc->sync_mode == WB_SYNC_ALL && !wbc->for_sync) {
        int err = filemap_fdatawait_range(mapping, 0, WB_RANGE_END);
        if (!ret)
            ret = err;
    }

    // Time-only dirt becomes inode dirt (the file system hears of it) when it is to be written:
    // integrity and sync write it, and it may wait no longer than dirtytime_expire_interval.
    if ((ino->i_state & I_DIRTY_TIME) &&
        (wbc->sync_mode == WB_SYNC_ALL || wbc->for_sync ||
         time_after(jiffies, ino->dirtied_time_when + static_cast<unsigned long>(dirtytime_expire_interval) * HZ)))
        __mark_inode_dirty(ino, int(I_DIRTY_SYNC));

    unsigned long dirty;
    {
        inode_spin_guard il(ino);
        dirty = ino->i_state & I_DIRTY;
        ino->i_state &= ~dirty;
        // A page dirtied after the pages were written keeps the inode dirty; the barrier pairs
        // with the one of __mark_inode_dirty, so that either this sees its tag or it sees the
        // bit cleared and sets it again.
        smp_mb();
        if (mapping_tagged_dirty(mapping))
            ino->i_state |= I_DIRTY_PAGES;
    }

    if ((dirty & I_DIRTY_INODE) && ino->i_sb->s_op->write_inode && !is_bad_inode(ino)) {
        int err = ino->i_sb->s_op->write_inode(ino, wbc);
        if (!ret)
            ret = err;
    }
    return ret;
}

long wb_chunk_pages(const bdi_writeback* wb, const wb_work_item* work)
{
    // Integrity and tagged work write each inode whole in one turn.
    if (work->sync_mode == WB_SYNC_ALL || work->tagged_pages)
        return WB_PAGES_ALL;
    long pages = long(min(wb->avg_write_bandwidth / 2, global_wb_domain.dirty_limit / 8));
    pages = min(pages, work->pages);
    // At least 4 MiB a turn, in steps of 4 MiB: each turn costs a seek on a disk.
    return (pages + WB_MIN_CHUNK_PAGES) & ~(WB_MIN_CHUNK_PAGES - 1);
}

void inode_requeue_after_write(inode* ino, bdi_writeback* wb, const writeback_control* wbc)
{
    // The eviction path owns the link of an inode being freed.
    if (ino->i_state & I_FREEING)
        return;
    // Dirtied again during an integrity or tagged write: its new dirt is new.
    if ((ino->i_state & I_DIRTY) && (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages))
        ino->dirtied_when = jiffies;

    if (wbc->pages_skipped) {
        // A writer could not take some pages now: they wait for a later pass.
        inode_requeue_dirty(ino, wb);
    } else if (mapping_tagged_dirty(ino->i_mapping)) {
        // The chunk was used up: another turn in this pass; anything else kept the pages back.
        if (wbc->nr_to_write <= 0)
            inode_requeue_more_io(ino, wb);
        else
            inode_requeue_dirty(ino, wb);
    } else if (ino->i_state & I_DIRTY) {
        inode_requeue_dirty(ino, wb);
    } else if (ino->i_state & I_DIRTY_TIME) {
        ino->dirtied_when = jiffies;
        (void)wb_io_list_move(ino, wb, &wb->b_dirty_time);
        ino->i_state &= ~INODE_SYNC_QUEUED;
    } else {
        inode_io_list_unlink(ino, wb);
    }
}

void inode_sync_done(inode* ino)
{
    ino->i_state &= ~I_SYNC;
    inode_lru_add_if_unused(ino);
    smp_mb();
    wake_up_bit(&ino->i_state, I_SYNC_BIT);
}

long wb_write_sb_inodes(superblock* sb, bdi_writeback* wb, wb_work_item* work)
{
    writeback_control wbc = {};
    wbc.sync_mode = work->sync_mode;
    wbc.tagged_writepages = work->tagged_pages;
    wbc.for_kupdate = work->for_kupdate;
    wbc.for_background = work->for_background;
    wbc.for_sync = work->for_sync;
    wbc.range_cyclic = work->range_cyclic;
    wbc.range_start = 0;
    wbc.range_end = WB_RANGE_END;
    const unsigned long start = jiffies;
    long wrote = 0;

    while (!list_empty(&wb->b_io)) {
        inode* ino = list_last_entry(&wb->b_io, &inode::i_io_list);
        inode_spin_lock(ino);
        if (ino->i_sb != sb) {
            // Work for one superblock puts the others back; otherwise the caller goes on with
            // the next superblock.
            if (work->sb) {
                inode_requeue_dirty(ino, wb);
                inode_spin_unlock(ino);
                continue;
            }
            inode_spin_unlock(ino);
            break;
        }
        // Being set up or freed: not written now.
        if (ino->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) {
            inode_requeue_dirty(ino, wb);
            inode_spin_unlock(ino);
            continue;
        }
        // Another task writes it: without integrity this pass comes back to it once it has
        // been through b_io.
        if ((ino->i_state & I_SYNC) && wbc.sync_mode != WB_SYNC_ALL) {
            inode_requeue_more_io(ino, wb);
            inode_spin_unlock(ino);
            continue;
        }
        spin_unlock(&wb->list_lock);
        if (ino->i_state & I_SYNC) {
            // Integrity waits for that writer; the inode may be gone afterwards.
            inode_sleep_while_syncing(ino);
            spin_lock(&wb->list_lock);
            continue;
        }
        ino->i_state |= I_SYNC;
        wbc_attach_and_unlock_inode(&wbc, ino);

        long chunk = wb_chunk_pages(wb, work);
        wbc.nr_to_write = chunk;
        wbc.pages_skipped = 0;
        (void)inode_write_pages_and_meta(ino, &wbc);
        wbc_detach_inode(&wbc);

        long written = chunk - wbc.nr_to_write;
        work->pages -= written;
        wrote += written;

        if (need_resched()) {
            // Requests plugged meanwhile go to the drivers before this task yields.
            blk_flush_plug_requests(current, true);
            cond_resched();
        }

        // The inode may have moved to another context meanwhile.
        inode_spin_lock(ino);
        bdi_writeback* now_wb = inode_lock_wb_list(ino);
        inode_spin_lock(ino);
        if (!(ino->i_state & I_DIRTY_ALL))
            wrote++;
        inode_requeue_after_write(ino, now_wb, &wbc);
        inode_sync_done(ino);
        inode_spin_unlock(ino);
        if (now_wb != wb) {
            spin_unlock(&now_wb->list_lock);
            spin_lock(&wb->list_lock);
        }

        if (wrote && (slice_used(start) || work->pages <= 0))
            break;
    }
    return wrote;
}

long wb_write_io_list(bdi_writeback* wb, wb_work_item* work)
{
    const unsigned long start = jiffies;
    long wrote = 0;
    while (!list_empty(&wb->b_io)) {
        inode* ino = list_last_entry(&wb->b_io, &inode::i_io_list);
        superblock* sb = ino->i_sb;
        // A superblock being mounted, remounted or shut down is written later.
        if (!super_trylock_shared(sb)) {
            inode_spin_guard il(ino);
            inode_requeue_dirty(ino, wb);
            continue;
        }
        wrote += wb_write_sb_inodes(sb, wb, work);
        up_read(&sb->s_umount);
        if (wrote && (slice_used(start) || work->pages <= 0))
            break;
    }
    return wrote;
}

// ---- single inodes ----

namespace {

int inode_writeback_once(inode* ino, writeback_control* wbc)
{
    inode_spin_lock(ino);
    if (!atomic_read(&ino->i_count))
        WARN_ON(!(ino->i_state & (I_WILL_FREE | I_FREEING)));
    else
        WARN_ON(ino->i_state & I_WILL_FREE);

    if (ino->i_state & I_SYNC) {
        // Without integrity, whoever writes it now is enough.
        if (wbc->sync_mode != WB_SYNC_ALL) {
            inode_spin_unlock(ino);
            return 0;
        }
        inode_wait_sync_clear(ino);
    }
    WARN_ON(ino->i_state & I_SYNC);

    // Nothing dirty: done, unless integrity must wait for pages still under writeback.
    if (!(ino->i_state & I_DIRTY_ALL) &&
        (wbc->sync_mode != WB_SYNC_ALL || !xa_marked(&ino->i_mapping->i_pages, PAGECACHE_TAG_WRITEBACK))) {
        inode_spin_unlock(ino);
        return 0;
    }
    ino->i_state |= I_SYNC;
    wbc_attach_and_unlock_inode(wbc, ino);
    int ret = inode_write_pages_and_meta(ino, wbc);
    wbc_detach_inode(wbc);

    inode_spin_lock(ino);
    bdi_writeback* wb = inode_lock_wb_list(ino);
    inode_spin_lock(ino);
    // A clean inode leaves its list; a dirty one keeps its place there.
    if (!(ino->i_state & I_DIRTY_ALL))
        inode_io_list_unlink(ino, wb);
    spin_unlock(&wb->list_lock);
    inode_sync_done(ino);
    inode_spin_unlock(ino);
    return ret;
}

}  // namespace

int write_inode_now(inode* ino, int sync)
{
    writeback_control wbc = {};
    wbc.nr_to_write = WB_PAGES_ALL;
    wbc.sync_mode = sync ? WB_SYNC_ALL : WB_SYNC_NONE;
    wbc.range_start = 0;
    wbc.range_end = WB_RANGE_END;
    // A device that never writes back has only the inode itself to write.
    if (!bdi_cap_writeback_dirty(inode_to_bdi(ino->i_mapping->host)))
        wbc.nr_to_write = 0;
    return inode_writeback_once(ino, &wbc);
}

int sync_inode(inode* ino, writeback_control* wbc)
{
    return inode_writeback_once(ino, wbc);
}

int sync_inode_metadata(inode* ino, int wait)
{
    writeback_control wbc = {};
    wbc.sync_mode = wait ? WB_SYNC_ALL : WB_SYNC_NONE;
    return sync_inode(ino, &wbc);
}

}  // namespace varnu
