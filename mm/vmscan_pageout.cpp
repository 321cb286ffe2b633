// Page reclaim, the freeing half: the fate of each page a scan isolated from an inactive
// list. It is kept, activated, written, unmapped, stripped of its buffers, detached from its
// mapping and freed, and what was met is counted so that the callers can throttle.
//
// Runs with the LRU lock released. Pages are locked with try-lock only: a page whose lock is
// busy is somebody's, and reclaim goes on to the next one. Detaching from a mapping freezes
// the reference count at 0 by compare-and-exchange under the page tree's lock, so a
// concurrent lookup either took its reference before (and detaching fails) or cannot take one.
//
// Reclaim does not write file pages from direct reclaim: deep call chains and scattered
// single-page writes are the flusher threads' business. A dirty file page is marked
// `reclaim` and activated; the flushers write it and its end of writeback rotates it to the
// inactive tail, where the next scan frees it at once.
#include <varnu/backing-dev.h>
#include <varnu/bitops.h>
#include <varnu/buffer_head.h>
#include <varnu/bug.h>
#include <varnu/filemap.h>
#include <varnu/inode.h>
#include <varnu/memcontrol.h>
#include <varnu/mm.h>
#include <varnu/mm_inline.h>
#include <varnu/pagemap.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/rmap.h>
#include <varnu/swap.h>
#include <varnu/vmscan.h>
#include <varnu/vmstat.h>
#include <varnu/workingset.h>
#include <varnu/writeback.h>

#include "vmscan_internal.h"

namespace varnu {

namespace {

// The page cache holds one reference, the isolating reclaimer another, and private data
// (buffers) one more: anything beyond is a user who would keep the page alive anyway.
bool is_page_cache_freeable(page* p)
{
    return page_count(p) - (page_has_private(p) ? 1 : 0) == 2;
}

}  // namespace

// The writer of a page may block on its device when the device is congested: only a
// thread that may write anywhere (kswapd), or one writing to that very device anyway,
// does that; everybody else leaves the page.
bool may_write_to_inode(inode* ino)
{
    if (current->flags & PF_SWAPWRITE)
        return true;
    if (!ino || !inode_write_congested(ino))
        return true;
    return inode_to_bdi(ino) == current->own_bdi;
}

namespace {

// A write error of reclaim's goes to the mapping as an error of ordinary writeback would,
// unless the page was truncated meanwhile. A writer that failed without keeping the page
// dirty would otherwise let reclaim free data that never reached the file: it is dirtied
// again, so that it stays in the cache for a later write.
void handle_write_error(address_space* mapping, page* p, int error)
{
    lock_page(p);
    if (page_mapping(p) == mapping) {
        mapping_set_error(mapping, error);
        if (!PageDirty(p) && !PageWriteback(p))
            (void)set_page_dirty(p);
    }
    unlock_page(p);
}

// The dirty and writeback state that throttling should see. Anonymous pages are written by
// swap, not by the flushers, so they count as neither; a file system with private data may
// know better than the page flags (buffers dirty while the page is clean).
void page_check_dirty_writeback(page* p, bool* dirty, bool* writeback)
{
    if (!page_is_file_cache(p) || (PageAnon(p) && !PageSwapBacked(p))) {
        *dirty = false;
        *writeback = false;
        return;
    }
    *dirty = PageDirty(p);
    *writeback = PageWriteback(p);
    if (!page_has_private(p))
        return;
    address_space* mapping = page_mapping(p);
    if (mapping && mapping->a_ops && mapping->a_ops->is_dirty_writeback)
        mapping->a_ops->is_dirty_writeback(p, dirty, writeback);
}

// More than half of the swap space is in use: a swap-cache page being activated gives up
// its slot rather than hold it while it stays in memory.
bool swap_more_than_half_full()
{
    return total_swap_pages && get_nr_swap_pages() * 2 < total_swap_pages;
}

}  // namespace

pageref page_check_references(page* p, scan_control* sc)
{
    unsigned long vm_flags;
    int referenced_ptes = page_referenced(p, 1, sc->target_mem_cgroup, &vm_flags);
    bool referenced_page = page_flag_test_clear(p, PG_referenced);

    // Mapped by a locked region: unmapping moves it to the unevictable list.
    if (vm_flags & VM_LOCKED)
        return pageref::reclaim;

    if (referenced_ptes) {
        if (PageSwapBacked(p))
            return pageref::activate;
        // A mapped file page is activated on its second use: once more while inactive,
        // through several mappings, or as program text. One use alone keeps it another
        // round, so that a streaming reader that maps pages once does not flood the active
        // list.
        SetPageReferenced(p);
        if (referenced_page || referenced_ptes > 1)
            return pageref::activate;
        if (vm_flags & VM_EXEC)
            return pageref::activate;
        return pageref::keep;
    }
    // Read through the cache but not mapped: reclaim it if it is clean; no reason to write it.
    if (referenced_page && !PageSwapBacked(p))
        return pageref::reclaim_clean;
    return pageref::reclaim;
}

pageout_t pageout(page* p, address_space* mapping, scan_control* sc)
{
    if (!is_page_cache_freeable(p))
        return pageout_t::keep;
    if (!mapping) {
        // Truncated while its buffers were dirty: the data has no file any more.
        if (page_has_private(p) && try_to_free_buffers(p)) {
            page_flag_clear(p, PG_dirty);
            pr_info("vmscan: %s: orphaned page\n", "pageout");
            return pageout_t::clean;
        }
        return pageout_t::keep;
    }
    if (!mapping->a_ops || !mapping->a_ops->writepage)
        return pageout_t::activate;
    if (!may_write_to_inode(mapping->host))
        return pageout_t::keep;

    if (!clear_page_dirty_for_io(p))
        return pageout_t::clean;

    writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_NONE;
    wbc.nr_to_write = long(SWAP_CLUSTER_MAX);
    wbc.range_start = 0;
    wbc.range_end = 0x7fffffffffffffffLL;
    wbc.for_reclaim = true;
    // Set before the write starts, so that its completion rotates the page to the tail.
    SetPageReclaim(p);
    int res = mapping->a_ops->writepage(p, &wbc);
    if (res < 0)
        handle_write_error(mapping, p, res);
    if (res == AOP_WRITEPAGE_ACTIVATE) {
        // Not written and still locked: the writer wants it kept in use.
        page_flag_clear(p, PG_reclaim);
        return pageout_t::activate;
    }
    // A synchronous write is already done: nothing will rotate the page.
    if (!PageWriteback(p))
        page_flag_clear(p, PG_reclaim);
    mod_node_page_state(page_pgdat(p), NR_VMSCAN_WRITE, 1);
    return pageout_t::success;
}

int __remove_mapping(address_space* mapping, page* p, bool reclaimed)
{
    BUG_ON(!PageLocked(p));
    BUG_ON(mapping != page_mapping(p));

    unsigned long flags = i_pages_lock_irqsave(mapping);
    // The cache's reference and the caller's (a compound page's cache holds one per page).
    int expected = 1 + hpage_nr_pages(p);
    // A racing lookup that already holds a reference makes the count differ: the page is
    // in use. After the freeze no lookup can take one.
    if (atomic_cmpxchg(&p->_refcount, expected, 0) != expected)
        goto cannot_free;
    // Dirtied through a reference taken before the freeze (by a write through a mapping
    // that reclaim had not unmapped yet, for instance).
    if (PageDirty(p)) {
        set_page_count(p, expected);
        goto cannot_free;
    }
    if (PageSwapCache(p)) {
        // The slot keeps the data: the page leaves the cache and its slot loses the cache bit.
        swap_entry entry = p->private_data;
        mem_cgroup_swapout(p, entry);
        __delete_from_swap_cache(p, entry);
        i_pages_unlock_irqrestore(mapping, flags);
        put_swap_page(p, entry);
        return 1;
    }
    {
        void (*freepage)(page*) = mapping->a_ops ? mapping->a_ops->freepage : nullptr;
        // Working-set shadow entries are left by the reclaim of file cache only, and not
        // in a mapping being torn down (its shadows would be deleted at once).
        void* shadow = nullptr;
        if (reclaimed && page_is_file_cache(p) && !mapping_exiting(mapping))
            shadow = workingset_eviction(p);
        __delete_from_page_cache(p, shadow);
        i_pages_unlock_irqrestore(mapping, flags);
        if (freepage)
            freepage(p);
    }
    return 1;

cannot_free:
    i_pages_unlock_irqrestore(mapping, flags);
    return 0;
}

int remove_mapping(address_space* mapping, page* p)
{
    if (!__remove_mapping(mapping, p, false))
        return 0;
    // The caller's reference is all that is left.
    set_page_count(p, 1);
    return 1;
}

unsigned long shrink_page_list(list_head* pages, pgdat* node, scan_control* sc, unsigned ttu_flags,
                               reclaim_stat* stat, bool ignore_references)
{
    list_head ret_pages, free_pages;
    list_init(&ret_pages);
    list_init(&free_pages);
    unsigned long nr_reclaimed = 0;

    *stat = {};
    cond_resched();

    while (!list_empty(pages)) {
        cond_resched();
        page* p = list_last_entry(pages, &page::lru);
        list_unlink(&p->lru);

        unsigned nr_pages = unsigned(hpage_nr_pages(p));
        address_space* mapping = nullptr;
        pageref references = pageref::reclaim;
        bool dirty = false, writeback = false, may_enter_fs = false;

        if (!trylock_page(p))
            goto keep;
        sc->nr_scanned += nr_pages;

        if (!page_evictable(p))
            goto activate_locked;
        if (!sc->may_unmap && page_mapped(p))
            goto keep_locked;

        may_enter_fs = (sc->gfp_mask & __GFP_FS) || (PageSwapCache(p) && (sc->gfp_mask & __GFP_IO));

        // What the callers throttle on: dirty pages whose write has not started mean the
        // flushers are behind; pages on congested devices or already marked for reclaim
        // and still under writeback mean the device is behind.
        page_check_dirty_writeback(p, &dirty, &writeback);
        if (dirty || writeback)
            stat->nr_dirty++;
        if (dirty && !writeback)
            stat->nr_unqueued_dirty++;
        mapping = page_mapping(p);
        if (((dirty || writeback) && mapping && mapping->host && inode_write_congested(mapping->host)) ||
            (writeback && PageReclaim(p)))
            stat->nr_congested++;

        if (PageWriteback(p)) {
            if (current_is_kswapd() && PageReclaim(p) && test_bit(PGDAT_WRITEBACK, &node->flags)) {
                // kswapd met it a second time while the node writes back faster than it
                // reclaims: count it so that kswapd waits a little.
                stat->nr_immediate++;
                goto activate_locked;
            } else if (sane_reclaim(sc) || !PageReclaim(p) || !may_enter_fs) {
                // Never wait for writeback here: mark it so that the end of its write
                // brings it back to the tail.
                SetPageReclaim(p);
                stat->nr_writeback++;
                goto activate_locked;
            } else {
                // A legacy memory cgroup has no other throttling: wait for the write.
                unlock_page(p);
                wait_on_page_writeback(p);
                list_push_back(&p->lru, pages);
                continue;
            }
        }

        if (!ignore_references)
            references = page_check_references(p, sc);
        switch (references) {
        case pageref::activate:
            goto activate_locked;
        case pageref::keep:
            stat->nr_ref_keep += nr_pages;
            goto keep_locked;
        case pageref::reclaim:
        case pageref::reclaim_clean:
            break;
        }

        if (PageAnon(p) && PageSwapBacked(p) && !PageSwapCache(p)) {
            if (!(sc->gfp_mask & __GFP_IO))
                goto keep_locked;
            if (!add_to_swap(p)) {
                nr_pages = 1;
                goto activate_locked;
            }
            may_enter_fs = true;
            mapping = page_mapping(p);
        }

        // A compound page split meanwhile counts as its head page from here on.
        if (nr_pages > 1 && !PageHead(p)) {
            sc->nr_scanned -= nr_pages - 1;
            nr_pages = 1;
        }

        // (The unmapping flushes each entry it clears: there are no batched invalidations
        // to flush before writing or freeing.)
        if (page_mapped(p)) {
            if (!try_to_unmap(p, ttu_flags | TTU_BATCH_FLUSH)) {
                stat->nr_unmap_fail += nr_pages;
                goto activate_locked;
            }
        }

        if (PageDirty(p)) {
            // File pages are written by the flushers, except by kswapd when it met the page
            // once already and the node is flagged as having too many dirty pages.
            if (page_is_file_cache(p) &&
                (!current_is_kswapd() || !PageReclaim(p) || !test_bit(PGDAT_DIRTY, &node->flags))) {
                mod_node_page_state(node, NR_VMSCAN_IMMEDIATE, long(nr_pages));
                SetPageReclaim(p);
                goto activate_locked;
            }
            if (references == pageref::reclaim_clean)
                goto keep_locked;
            if (!may_enter_fs)
                goto keep_locked;
            if (!sc->may_writepage)
                goto keep_locked;

            switch (pageout(p, mapping, sc)) {
            case pageout_t::keep:
                goto keep_locked;
            case pageout_t::activate:
                goto activate_locked;
            case pageout_t::success:
                // Asynchronous write under way: the page stays for its turn after the write.
                if (PageWriteback(p) || PageDirty(p))
                    goto keep;
                // Written synchronously: the writer unlocked it.
                if (!trylock_page(p))
                    goto keep;
                if (PageDirty(p) || PageWriteback(p))
                    goto keep_locked;
                mapping = page_mapping(p);
                break;
            case pageout_t::clean:
                break;
            }
        }

        // Buffers go first. A page truncated while it had buffers has no mapping any more;
        // when only our reference is left it is freed here, else its last holder frees it.
        if (page_has_private(p)) {
            if (!try_to_release_page(p, sc->gfp_mask))
                goto activate_locked;
            if (!mapping && page_count(p) == 1) {
                unlock_page(p);
                if (put_page_testzero(p))
                    goto free_it;
                nr_reclaimed++;
                continue;
            }
        }

        if (PageAnon(p) && !PageSwapBacked(p)) {
            // Lazily freeable: nobody may hold it, and a write since madvise (dirty again)
            // makes it worth keeping.
            if (atomic_cmpxchg(&p->_refcount, 1, 0) != 1)
                goto keep_locked;
            if (PageDirty(p)) {
                set_page_count(p, 1);
                goto keep_locked;
            }
            count_vm_event(PGLAZYFREED);
            count_memcg_page_event(p, PGLAZYFREED);
        } else if (!mapping || !__remove_mapping(mapping, p, true)) {
            goto keep_locked;
        }

        // Its count is 0: nobody can be waiting for its lock.
        __ClearPageLocked(p);
    free_it:
        nr_reclaimed += nr_pages;
        if (PageCompound(p)) {
            mem_cgroup_uncharge(p);
            compound_page_free(p);
        } else {
            list_push_back(&p->lru, &free_pages);
        }
        continue;

    activate_locked:
        // A page that stays in memory need not keep its swap slot when swap runs short.
        if (PageSwapCache(p) && (swap_more_than_half_full() || PageMlocked(p)))
            (void)try_to_free_swap(p);
        if (!PageMlocked(p)) {
            SetPageActive(p);
            stat->nr_activate[page_is_file_cache(p)] += nr_pages;
            count_memcg_page_event(p, PGACTIVATE);
        }
    keep_locked:
        unlock_page(p);
    keep:
        list_push_front(&p->lru, &ret_pages);
    }

    mem_cgroup_uncharge_list(&free_pages);
    page_list_free_to_pcp(&free_pages);
    list_join_front_init(&ret_pages, pages);
    count_vm_events(PGACTIVATE, long(stat->nr_activate[0] + stat->nr_activate[1]));
    return nr_reclaimed;
}

}  // namespace varnu
