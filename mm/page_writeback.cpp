// The dirty and writeback states of page-cache pages and their accounting.
//
// A page-cache page goes clean -> dirty (flag, dirty tag, counted in nr_dirty and its
// context's reclaimable pages) -> clean but about to be written (clear_page_dirty_for_io:
// flag and counts dropped, tag kept) -> under writeback (flag and tag, dirty and to-write
// tags dropped, counted in nr_writeback) -> clean (nr_written and the context's written
// pages raised). Every transition of a flag is one atomic test-and-set or test-and-clear, so
// that each count moves exactly once per transition whoever races; the tags and the counts
// change under the page-tree lock, which is taken with interrupts off because writeback ends
// in interrupt context.
//
// The dirty and writeback counts go to the page's node and zone and, through its lruvec, to
// its memory cgroup; the context counts go to the writeback context the inode is attached
// to. A page dirtied by a group other than the context's is recorded as a foreign dirtying
// of that group (mm/memcontrol_wb.cpp).
#include <varnu/address_space.h>
#include <varnu/backing-dev.h>
#include <varnu/bug.h>
#include <varnu/buffer_head.h>
#include <varnu/dirty_limits.h>
#include <varnu/inode.h>
#include <varnu/irqflags.h>
#include <varnu/memcontrol.h>
#include <varnu/mm.h>
#include <varnu/mm_inline.h>
#include <varnu/mm_types.h>
#include <varnu/pagemap.h>
#include <varnu/rmap.h>
#include <varnu/sched.h>
#include <varnu/vmstat.h>
#include <varnu/writeback.h>

#include <varnu/buffer_head.h>
#include <varnu/xarray.h>

#include "page_writeback_internal.h"

namespace varnu {

namespace {

// A page's dirty and writeback counts: through its group's lruvec, so that the group's
// statistics (and what its writeback context finds dirty) count them too, when it is charged.
lruvec* page_state_lruvec(page* p)
{
    return page_memcg(p) ? mem_cgroup_page_lruvec(p, page_pgdat(p)) : nullptr;
}

// Writeback ends in interrupt context: the group's per-processor deltas change with
// interrupts off.
void mod_page_state(pgdat* node, lruvec* lv, node_stat_item item, long delta)
{
    if (lv) {
        irq_save_guard irq;
        __mod_lruvec_state(lv, item, delta);
    } else {
        mod_node_page_state(node, item, delta);
    }
}

// The node and zone counters of a page entering or leaving the dirty state.
void mod_dirty_counts(page* p, long delta)
{
    mod_page_state(page_pgdat(p), page_state_lruvec(p), NR_FILE_DIRTY, delta);
    mod_zone_page_state(page_zone(p), NR_ZONE_WRITE_PENDING, delta);
}

// Tags and accounts a page that this caller has just made dirty, when it is still in
// `mapping` (a page truncated meanwhile has nothing left to tag); then the inode hears of
// its dirty pages. `nobuffers`: the caller is __set_page_dirty_nobuffers, whose callers keep
// the page in its mapping and dirty only pages holding data. The buffer default asks
// neither: a file system leaving the operation empty may dirty a page it never read, such as
// one it allocated for fallocate.
void tag_and_account_dirty(page* p, address_space* mapping, bool nobuffers)
{
    {
        i_pages_guard lock(mapping);
        if (nobuffers) {
            BUG_ON(page_mapping(p) != mapping);
            WARN_ON_ONCE(!PagePrivate(p) && !PageUptodate(p));
        }
        if (page_mapping(p) == mapping) {
            account_page_dirtied(p, mapping);
            if (mapping_keeps_writeback_tags(mapping))
                __xa_set_mark(&mapping->i_pages, u32(p->index), PAGECACHE_TAG_DIRTY);
        }
    }
    if (mapping->host)
        __mark_inode_dirty(mapping->host, int(I_DIRTY_PAGES));
}

}  // namespace

// ---- dirtying ----

void account_page_dirtied(page* p, address_space* mapping)
{
    if (!mapping_accounts_dirty(mapping))
        return;
    if (mapping->host)
        inode_attach_wb(mapping->host, p);
    bdi_writeback* wb = mapping_wb(mapping);
    mod_dirty_counts(p, 1);
    mod_node_page_state(page_pgdat(p), NR_DIRTIED, 1);
    wb_stat_mod(wb, WB_RECLAIMABLE, 1);
    wb_stat_mod(wb, WB_DIRTIED, 1);
    current->nr_dirtied++;
    unsigned long flags = local_irq_save();
    bdp_ratelimits++;
    local_irq_restore(flags);
    mem_cgroup_track_foreign_dirty(p, wb);
}

void account_page_redirty(page* p)
{
    address_space* mapping = page_mapping(p);
    if (!mapping_accounts_dirty(mapping))
        return;
    current->nr_dirtied--;
    mod_node_page_state(page_pgdat(p), NR_DIRTIED, -1);
    wb_stat_mod(mapping_wb(mapping), WB_DIRTIED, -1);
}

void account_page_cleaned(page* p, address_space* mapping, bdi_writeback* wb)
{
    if (!mapping_accounts_dirty(mapping))
        return;
    if (!wb)
        wb = mapping_wb(mapping);
    mod_dirty_counts(p, -1);
    wb_stat_mod(wb, WB_RECLAIMABLE, -1);
}

int __set_page_dirty_no_writeback(page* p)
{
    if (PageDirty(p))
        return 0;
    return !page_flag_test_set(p, PG_dirty);
}

int __set_page_dirty_nobuffers(page* p)
{
    if (page_flag_test_set(p, PG_dirty))
        return 0;
    address_space* mapping = page_mapping(p);
    if (!mapping)
        return 1;
    tag_and_account_dirty(p, mapping, true);
    return 1;
}

int set_page_dirty(page* p)
{
    address_space* mapping = page_mapping(p);
    p = compound_head(p);
    if (!mapping)
        return PageDirty(p) ? 0 : !page_flag_test_set(p, PG_dirty);
    // A page dirtied again is no longer one reclaim waits to see clean.
    if (PageReclaim(p))
        page_flag_clear(p, PG_reclaim);
    if (mapping->a_ops->set_page_dirty)
        return mapping->a_ops->set_page_dirty(p);
    // The default of mappings with block buffers: the buffers become dirty with the page.
    return __set_page_dirty_buffers(p);
}

int set_page_dirty_lock(page* p)
{
    lock_page(p);
    int ret = set_page_dirty(p);
    unlock_page(p);
    return ret;
}

int redirty_page_for_writepage(writeback_control* wbc, page* p)
{
    wbc->pages_skipped++;
    int ret = __set_page_dirty_nobuffers(p);
    account_page_redirty(p);
    return ret;
}

void __cancel_dirty_page(page* p)
{
    address_space* mapping = page_mapping(p);
    if (mapping_accounts_dirty(mapping)) {
        if (page_flag_test_clear(p, PG_dirty))
            account_page_cleaned(p, mapping, mapping_wb(mapping));
    } else {
        page_flag_clear(p, PG_dirty);
    }
}

int clear_page_dirty_for_io(page* p)
{
    BUG_ON(!PageLocked(p));
    address_space* mapping = page_mapping(p);
    if (!mapping_accounts_dirty(mapping))
        return page_flag_test_clear(p, PG_dirty);
    // A user mapping may have written the page since it was last made clean: write-protect
    // every mapping and move any dirty entry's state into the flag, so that it is counted
    // once and the next store faults and dirties the page again.
    if (page_mkclean(p))
        (void)set_page_dirty(p);
    if (!page_flag_test_clear(p, PG_dirty))
        return 0;
    mod_dirty_counts(p, -1);
    wb_stat_mod(mapping_wb(mapping), WB_RECLAIMABLE, -1);
    return 1;
}

// ---- writeback ----

bool __test_set_page_writeback(page* p, bool keep_write)
{
    address_space* mapping = page_mapping(p);
    bool was;
    if (mapping && mapping_keeps_writeback_tags(mapping)) {
        i_pages_guard lock(mapping);
        u32 index = u32(p->index);
        was = page_flag_test_set(p, PG_writeback);
        if (!was) {
            bool tagged_before = xa_marked(&mapping->i_pages, PAGECACHE_TAG_WRITEBACK);
            __xa_set_mark(&mapping->i_pages, index, PAGECACHE_TAG_WRITEBACK);
            if (mapping_accounts_writeback(mapping))
                wb_stat_mod(mapping_wb(mapping), WB_WRITEBACK, 1);
            // The first page under writeback puts the inode where sync waits for it.
            if (mapping->host && !tagged_before)
                sb_track_inode_writeback(mapping->host);
        }
        if (!PageDirty(p))
            __xa_clear_mark(&mapping->i_pages, index, PAGECACHE_TAG_DIRTY);
        if (!keep_write)
            __xa_clear_mark(&mapping->i_pages, index, PAGECACHE_TAG_TOWRITE);
    } else {
        was = page_flag_test_set(p, PG_writeback);
    }
    if (!was) {
        mod_page_state(page_pgdat(p), page_state_lruvec(p), NR_WRITEBACK, 1);
        mod_zone_page_state(page_zone(p), NR_ZONE_WRITE_PENDING, 1);
    }
    return was;
}

bool test_clear_page_writeback(page* p)
{
    // The page may be freed as soon as its flag clears: everything used after that is
    // looked up first.
    address_space* mapping = page_mapping(p);
    pgdat* node = page_pgdat(p);
    zone* z = page_zone(p);
    lruvec* lv = page_state_lruvec(p);
    bool was;
    if (mapping && mapping_keeps_writeback_tags(mapping)) {
        i_pages_guard lock(mapping);
        was = page_flag_test_clear(p, PG_writeback);
        if (was) {
            __xa_clear_mark(&mapping->i_pages, u32(p->index), PAGECACHE_TAG_WRITEBACK);
            if (mapping_accounts_writeback(mapping)) {
                bdi_writeback* wb = mapping_wb(mapping);
                wb_stat_mod(wb, WB_WRITEBACK, -1);
                __wb_writeout_inc(wb);
            }
        }
        if (mapping->host && !xa_marked(&mapping->i_pages, PAGECACHE_TAG_WRITEBACK))
            sb_untrack_inode_writeback(mapping->host);
    } else {
        was = page_flag_test_clear(p, PG_writeback);
    }
    if (was) {
        mod_page_state(node, lv, NR_WRITEBACK, -1);
        mod_zone_page_state(z, NR_ZONE_WRITE_PENDING, -1);
        mod_node_page_state(node, NR_WRITTEN, 1);
    }
    return was;
}

void wait_for_stable_page(page* p)
{
    address_space* mapping = page_mapping(p);
    if (mapping && (mapping_bdi(mapping)->capabilities & BDI_CAP_STABLE_WRITES))
        wait_on_page_writeback(p);
}

}  // namespace varnu
