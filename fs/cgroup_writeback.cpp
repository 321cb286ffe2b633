// Writeback contexts of memory groups: which context an inode is written under, who owned
// the bytes of each write of it, and moving ("switching") an inode to the context of the
// memory group that keeps winning its writes; and writeback that a memory group asks for by
// ids.
//
// Control-group writeback applies to an inode when the memory and the I/O controllers both
// run on the unified hierarchy, its device counts dirty pages and supports per-group
// contexts, and its superblock allows it. Otherwise every inode is written under its
// device's root context and the accounting does nothing.
//
// Foreign owners: during each write of an inode the bytes are counted for the inode's own
// group and two candidates (the last winner, and a majority vote over the others). The
// winner's bytes, as I/O time at the context's bandwidth in 1/8192 s, feed a running average
// and a 16-slot history of 1/8 s slots; when foreign groups won more than half of the last
// two seconds, the inode switches to the winner's context. A switch waits for an RCU grace
// period after INODE_WB_SWITCH is set, then runs on the "inode_switch_wbs" workqueue.
#include "writeback_internal.h"

#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/cgroup.h>
#include <varnu/errno.h>
#include <varnu/hweight.h>
#include <varnu/init.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/math64.h>
#include <varnu/memcontrol.h>
#include <varnu/mm_types.h>
#include <varnu/page-flags.h>
#include <varnu/pagemap.h>
#include <varnu/rcupdate.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/super.h>
#include <varnu/workqueue.h>
#include <varnu/xarray.h>

namespace varnu {

namespace {

// The root memory group's id, which the root context (memcg_css null) serves.
constexpr int ROOT_MEMCG_ID = 1;

constexpr unsigned FOREIGN_TIME_SHIFT = 13;      // time unit: 1/8192 s
constexpr unsigned FOREIGN_AVG_SHIFT = 3;        // the average moves by an eighth of each pass
constexpr unsigned FOREIGN_IGNORE_SHIFT = 3;     // passes under avg/8 do not count
constexpr unsigned long FOREIGN_SLOT_TIME = 1024;  // one history slot: 1/8 s
constexpr unsigned FOREIGN_MAX_SLOTS = 5;        // slots one pass may fill
constexpr unsigned FOREIGN_SWITCH_BITS = 8;      // more than this many of the 16: switch
constexpr int SWITCHES_MAX_IN_FLIGHT = 1024;

// A switch of one inode to another context, from its start to its work.
struct wb_switch_request {
    inode* ino;
    bdi_writeback* new_wb;
    rcu_head rcu;
    work_item work;
};

atomic_t switches_in_flight;
workqueue* isw_wq;

int wb_memcg_id(const bdi_writeback* wb)
{
    return wb->memcg_css ? wb->memcg_css->id : ROOT_MEMCG_ID;
}

// The memory group charged for the page, with its id; false when that group is not online.
bool page_memcg_id(page* p, int* id)
{
    cgroup_subsys_state* css = mem_cgroup_css_from_page(p);
    if (css && !(css->flags & CSS_ONLINE))
        return false;
    *id = css ? css->id : ROOT_MEMCG_ID;
    return true;
}

// The memory group of this id with a reference, unless it is gone.
cgroup_subsys_state* memcg_get_by_id(int id)
{
    rcu_read_lock();
    cgroup_subsys_state* css = css_from_id(id, &memory_cgrp_subsys);
    if (css && !css_tryget(css))
        css = nullptr;
    rcu_read_unlock();
    return css;
}

void inode_switch_wb_work(work_item* work);

void inode_switch_wb_rcu(rcu_head* head)
{
    wb_switch_request* isw = container_of(head, &wb_switch_request::rcu);
    INIT_WORK(&isw->work, inode_switch_wb_work);
    (void)queue_work(isw_wq, &isw->work);
}

void inode_switch_wb_start(inode* ino, int new_id)
{
    backing_dev_info* bdi = inode_to_bdi(ino);
    // A switch already under way, or too many of them: the history is kept and a later pass
    // tries again.
    if (READ_ONCE(ino->i_state) & INODE_WB_SWITCH)
        return;
    if (atomic_read(&switches_in_flight) > SWITCHES_MAX_IN_FLIGHT)
        return;
    auto* isw = static_cast<wb_switch_request*>(kzalloc(sizeof(wb_switch_request), GFP_ATOMIC));
    if (!isw)
        return;
    atomic_inc(&switches_in_flight);

    if (cgroup_subsys_state* css = memcg_get_by_id(new_id)) {
        isw->new_wb = wb_get_create(bdi, css, GFP_ATOMIC);
        css_put(css);
    }
    if (isw->new_wb) {
        inode_spin_guard il(ino);
        bool refused = !(ino->i_sb->s_flags & SB_ACTIVE) || (ino->i_state & (INODE_WB_SWITCH | I_FREEING)) ||
                       inode_to_wb(ino) == isw->new_wb;
        if (!refused) {
            ino->i_state |= INODE_WB_SWITCH;
            inode_get_ref(ino);
            isw->ino = ino;
        }
    }
    if (!isw->ino) {
        atomic_dec(&switches_in_flight);
        if (isw->new_wb)
            wb_put(isw->new_wb);
        kfree(isw);
        return;
    }
    // Lock-free readers of i_wb (the page statistics) take the page-tree lock once they see
    // INODE_WB_SWITCH: the switch starts only when every reader that could have missed it is
    // done.
    call_rcu(&isw->rcu, inode_switch_wb_rcu);
}

// The dirty and writeback page counts of the inode's pages move with it.
void move_page_stats(address_space* mapping, bdi_writeback* from, bdi_writeback* to)
{
    u32 index;
    void* entry;
    xa_for_each_marked (&mapping->i_pages, index, entry, PAGECACHE_TAG_DIRTY) {
        page* p = static_cast<page*>(entry);
        if (PageDirty(p)) {
            dec_wb_stat(from, WB_RECLAIMABLE);
            inc_wb_stat(to, WB_RECLAIMABLE);
        }
    }
    xa_for_each_marked (&mapping->i_pages, index, entry, PAGECACHE_TAG_WRITEBACK) {
        page* p = static_cast<page*>(entry);
        WARN_ON_ONCE(!PageWriteback(p));
        dec_wb_stat(from, WB_WRITEBACK);
        inc_wb_stat(to, WB_WRITEBACK);
    }
}

// On the new context's b_dirty, where its dirtied_when puts it: before the first inode (from
// the newest) dirtied no later than it, else at the end.
void insert_by_dirtied_when(inode* ino, bdi_writeback* wb)
{
    list_head* after = wb->b_dirty.prev;
    for (inode* other : list_entries(&wb->b_dirty, &inode::i_io_list)) {
        if (!time_after(other->dirtied_when, ino->dirtied_when)) {
            after = other->i_io_list.prev;
            break;
        }
    }
    (void)wb_io_list_move(ino, wb, after);
}

void inode_switch_wb_work(work_item* work)
{
    wb_switch_request* isw = container_of(work, &wb_switch_request::work);
    inode* ino = isw->ino;
    backing_dev_info* bdi = inode_to_bdi(ino);
    address_space* mapping = ino->i_mapping;
    bdi_writeback* old_wb = ino->i_wb;
    bdi_writeback* new_wb = isw->new_wb;
    bool switched = false;

    // sync_inodes_sb holds this for writing for its whole run: no inode changes contexts
    // under it.
    down_read(&bdi->wb_switch_rwsem);
    bdi_writeback* first = old_wb < new_wb ? old_wb : new_wb;
    bdi_writeback* second = old_wb < new_wb ? new_wb : old_wb;
    spin_lock(&first->list_lock);
    spin_lock(&second->list_lock);
    inode_spin_lock(ino);
    unsigned long flags = i_pages_lock_irqsave(mapping);

    // The eviction path owns the list link of an inode being freed.
    if (!(ino->i_state & I_FREEING)) {
        move_page_stats(mapping, old_wb, new_wb);
        wb_get(new_wb);
        if (!list_empty(&ino->i_io_list)) {
            // Whatever list it was on, dirty or time-only, it lands on b_dirty.
            inode_io_list_unlink(ino, old_wb);
            ino->i_wb = new_wb;
            insert_by_dirtied_when(ino, new_wb);
        } else {
            ino->i_wb = new_wb;
        }
        ino->foreign_winner = 0;
        ino->foreign_avg_time = 0;
        ino->foreign_history = 0;
        switched = true;
    }
    // Readers that see the bit clear also see the new context.
    smp_wmb();
    ino->i_state &= ~INODE_WB_SWITCH;

    i_pages_unlock_irqrestore(mapping, flags);
    inode_spin_unlock(ino);
    spin_unlock(&second->list_lock);
    spin_unlock(&first->list_lock);
    up_read(&bdi->wb_switch_rwsem);

    if (switched) {
        wb_wake_worker(new_wb);
        wb_put(old_wb);
    }
    wb_put(new_wb);
    iput(ino);
    kfree(isw);
    atomic_dec(&switches_in_flight);
}

}  // namespace

bool inode_cgroup_wb_enabled(const inode* ino)
{
    const backing_dev_info* bdi = inode_to_bdi(ino);
    return cgroup_subsys_on_dfl(&memory_cgrp_subsys) && cgroup_subsys_on_dfl(&io_cgrp_subsys) &&
           bdi_cap_account_dirty(bdi) && (bdi->capabilities & BDI_CAP_CGROUP_WRITEBACK) &&
           (ino->i_sb->s_iflags & SB_I_CGROUP_WRITEBACK);
}

void __inode_attach_wb(inode* ino, page* p)
{
    backing_dev_info* bdi = inode_to_bdi(ino);
    bdi_writeback* wb = nullptr;
    if (inode_cgroup_wb_enabled(ino)) {
        // The group of the page being dirtied, else of the task dirtying the inode.
        if (p) {
            wb = wb_get_create(bdi, mem_cgroup_css_from_page(p), GFP_ATOMIC);
        } else {
            cgroup_subsys_state* css = task_get_css(current, &memory_cgrp_subsys);
            wb = wb_get_create(bdi, css, GFP_ATOMIC);
            if (css)
                css_put(css);
        }
    }
    if (!wb)
        wb = &bdi->wb;
    // A racing attacher may have won: its context stays, ours is let go.
    if (cmpxchg(&ino->i_wb, static_cast<bdi_writeback*>(nullptr), wb))
        wb_put(wb);
}

void inode_attach_wb(inode* ino, page* p)
{
    if (!ino->i_wb)
        __inode_attach_wb(ino, p);
}

void inode_detach_wb(inode* ino)
{
    if (!ino->i_wb)
        return;
    wb_put(ino->i_wb);
    ino->i_wb = nullptr;
}

void wbc_attach_and_unlock_inode(writeback_control* wbc, inode* ino)
{
    if (!inode_cgroup_wb_enabled(ino)) {
        inode_spin_unlock(ino);
        return;
    }
    bdi_writeback* wb = inode_to_wb(ino);
    wbc->wb = wb;
    wbc->inode = ino;
    wbc->wb_id = wb_memcg_id(wb);
    wbc->wb_lcand_id = int(ino->foreign_winner);
    wbc->wb_tcand_id = 0;
    wbc->wb_bytes = 0;
    wbc->wb_lcand_bytes = 0;
    wbc->wb_tcand_bytes = 0;
    wb_get(wb);
    inode_spin_unlock(ino);
    // A context killed under a group that lives on: the inode belongs with the group's new
    // context.
    if (!wb_is_root(wb) && percpu_ref_is_dying(&wb->refcnt) && wb->memcg_css && !css_is_dying(wb->memcg_css))
        inode_switch_wb_start(ino, wbc->wb_id);
}

void wbc_account_cgroup_owner(writeback_control* wbc, page* p, size_t bytes)
{
    if (!wbc->wb || wbc->no_cgroup_owner)
        return;
    int id;
    if (!page_memcg_id(p, &id))
        return;
    if (id == wbc->wb_id) {
        wbc->wb_bytes += u32(bytes);
        return;
    }
    if (id == wbc->wb_lcand_id)
        wbc->wb_lcand_bytes += u32(bytes);
    // Any other group: a majority vote keeps the one that wrote most as this candidate.
    if (!wbc->wb_tcand_bytes)
        wbc->wb_tcand_id = id;
    if (id == wbc->wb_tcand_id)
        wbc->wb_tcand_bytes += u32(bytes);
    else
        wbc->wb_tcand_bytes -= min(u32(bytes), wbc->wb_tcand_bytes);
}

void wbc_detach_inode(writeback_control* wbc)
{
    bdi_writeback* wb = wbc->wb;
    if (!wb)
        return;
    inode* ino = wbc->inode;

    int winner = wbc->wb_id;
    u32 max_bytes = wbc->wb_bytes;
    if (wbc->wb_bytes < wbc->wb_lcand_bytes || wbc->wb_bytes < wbc->wb_tcand_bytes) {
        if (wbc->wb_lcand_bytes >= wbc->wb_tcand_bytes) {
            winner = wbc->wb_lcand_id;
            max_bytes = wbc->wb_lcand_bytes;
        } else {
            winner = wbc->wb_tcand_id;
            max_bytes = wbc->wb_tcand_bytes;
        }
    }

    // The winner's bytes as I/O time at the context's bandwidth.
    u64 bandwidth = max(wb->avg_write_bandwidth, 1ul);
    u64 units = (u64(max_bytes) >> PAGE_SHIFT) << FOREIGN_TIME_SHIFT;
    unsigned long time = static_cast<unsigned long>(div64_u64(units + bandwidth - 1, bandwidth));
    unsigned long avg = ino->foreign_avg_time;
    if (avg)
        avg = avg + (time >> FOREIGN_AVG_SHIFT) - (avg >> FOREIGN_AVG_SHIFT);
    else
        avg = time;

    unsigned history = ino->foreign_history;
    // Passes far shorter than usual say little about who owns the inode.
    if (time >= (avg >> FOREIGN_IGNORE_SHIFT)) {
        unsigned slots = unsigned(min((time + FOREIGN_SLOT_TIME - 1) / FOREIGN_SLOT_TIME,
                                      static_cast<unsigned long>(FOREIGN_MAX_SLOTS)));
        history = u16(history << slots);
        if (winner != wbc->wb_id)
            history |= (1u << slots) - 1;
        if (hweight16(history) > FOREIGN_SWITCH_BITS)
            inode_switch_wb_start(ino, winner);
    }
    // Concurrent passes may overwrite each other's figures: they are estimates.
    ino->foreign_winner = u32(winner);
    ino->foreign_avg_time = u16(min(avg, 0xfffful));
    ino->foreign_history = u16(history);

    WARN_ON_ONCE(!wb->bdi);
    wb_put(wb);
    wbc->wb = nullptr;
}

int cgroup_writeback_by_ids(u64 bdi_id, int memcg_id, unsigned long pages, writeback_cause cause,
                            wb_done_count* done)
{
    backing_dev_info* bdi = bdi_get_by_id(bdi_id);
    if (!bdi)
        return -ENOENT;
    int ret = -ENOENT;
    cgroup_subsys_state* css = memcg_get_by_id(memcg_id);
    if (css) {
        // Only an existing context has anything to write.
        if (bdi_writeback* wb = wb_get_lookup(bdi, css)) {
            if (!pages) {
                // A quarter more than is dirty now: more gets dirty while it runs.
                unsigned long filepages, headroom, dirty, writeback;
                mem_cgroup_wb_stats(wb, &filepages, &headroom, &dirty, &writeback);
                pages = u32(u32(dirty) * 10 / 8);
            }
            auto* work = static_cast<wb_work_item*>(kzalloc(sizeof(wb_work_item), GFP_NOWAIT | __GFP_NOWARN));
            if (work) {
                work->pages = long(pages);
                work->sync_mode = WB_SYNC_NONE;
                work->range_cyclic = true;
                work->auto_free = true;
                work->cause = cause;
                work->done = done;
                wb_queue_work_item(wb, work);
                ret = 0;
            } else {
                ret = -ENOMEM;
            }
            wb_put(wb);
        }
        css_put(css);
    }
    bdi_put(bdi);
    return ret;
}

void cgroup_writeback_flush_switches()
{
    if (!atomic_read(&switches_in_flight))
        return;
    // Every switch past its grace period is queued; then the queue runs dry.
    rcu_barrier();
    flush_workqueue(isw_wq);
}

__init_text int cgroup_writeback_init()
{
    isw_wq = alloc_workqueue("inode_switch_wbs", 0, 0);
    return isw_wq ? 0 : -ENOMEM;
}
fs_initcall(cgroup_writeback_init);

}  // namespace varnu
