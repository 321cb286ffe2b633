// Page migration: moving isolated pages, with every page-table entry and cache slot that
// uses them, to newly allocated pages; the waiting on migration entries done by faults; and
// the helpers that mappings use as their migratepage operation.
//
// The old page stays locked from the moment its mappings become migration entries until
// they point at the new page (or back at the old one): a fault on such an entry waits for
// that lock. The page-cache slot changes hands with the old page's count frozen at 0, so a
// lookup that races with it retries instead of taking a reference on a page being moved.
//
// Locks, outermost first: the old page's lock, the new page's lock, the reverse-map locks
// (anon_vma root or i_mmap_rwsem), the page-table lock; the cache tree's lock (interrupts
// off) only around the slot hand-over.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <varnu/backing-dev.h>
#include <varnu/bug.h>
#include <varnu/buffer_head.h>
#include <varnu/errno.h>
#include <varnu/filemap.h>
#include <varnu/memcontrol.h>
#include <varnu/migrate.h>
#include <varnu/mm.h>
#include <varnu/mm_inline.h>
#include <varnu/pagemap.h>
#include <varnu/pagewalk.h>
#include <varnu/rmap.h>
#include <varnu/sched.h>
#include <varnu/string.h>
#include <varnu/swap.h>
#include <varnu/vmscan.h>
#include <varnu/vmstat.h>
#include <varnu/writeback.h>

#include <varnu/mlock.h>
#include <varnu/mm_types.h>
#include <varnu/signal.h>

namespace varnu {

namespace {

// Every mapping becomes a migration entry, mlocked regions and recent use notwithstanding.
constexpr unsigned TTU_MIGRATE_FLAGS = TTU_MIGRATION | TTU_IGNORE_MLOCK | TTU_IGNORE_ACCESS;

// A movable page that is not on the LRU lists carries its isolated state in the reclaim
// flag (reclaim never sees such a page).
bool PageIsolated(const page* p) { return page_flag_test(p, PG_reclaim); }
void __SetPageIsolated(page* p) { page_flag_set(p, PG_reclaim); }
void __ClearPageIsolated(page* p) { page_flag_clear(p, PG_reclaim); }

// The owner of a movable page: the mapping word without its low bits.
address_space* movable_mapping(const page* p)
{
    auto word = reinterpret_cast<unsigned long>(READ_ONCE(p->mapping));
    return reinterpret_cast<address_space*>(word & ~PAGE_MAPPING_FLAGS);
}

bool page_mapping_has_flags(const page* p)
{
    return reinterpret_cast<unsigned long>(p->mapping) & PAGE_MAPPING_FLAGS;
}

void uncount_isolated(page* p)
{
    mod_node_page_state(page_pgdat(p), page_is_file_cache(p) ? NR_ISOLATED_FILE : NR_ISOLATED_ANON,
                        -long(hpage_nr_pages(p)));
}

// Hands an isolated movable page back to its owner, or only clears its isolated mark when the
// owner let it go meanwhile; drops the isolation reference.
void putback_isolated_movable(page* p)
{
    lock_page(p);
    if (PageMovable(p))
        putback_movable_page(p);
    else
        __ClearPageIsolated(p);
    unlock_page(p);
    put_page(p);
}

void give_back_target(page* newpage, free_page_t put_new_page, unsigned long priv)
{
    if (put_new_page)
        put_new_page(newpage, priv);
    else
        put_page(newpage);
}

// ---- restoring the mappings ----

// One region mapping the new page (the walk runs over `p`, the page whose index and mapping
// the entries are found by; `arg` is the page the migration entries name).
bool remove_migration_pte(page* p, vm_area_struct* vma, unsigned long address, void* arg)
{
    auto* old = static_cast<page*>(arg);
    struct page_vma_mapped_walk pvmw = {old, vma, address, nullptr, nullptr, nullptr, PVMW_SYNC | PVMW_MIGRATION};

    while (page_vma_mapped_walk(&pvmw)) {
        pte_t entry = READ_ONCE(*pvmw.pte);
        pte_t pte = pte_mkold(mk_pte(p, vma->vm_page_prot));
        if (pte_swp_type(entry) == SWP_MIGRATION_WRITE && (vma->vm_flags & VM_WRITE))
            pte = pte_mkwrite(pte);
        get_page(p);
        set_pte_at(vma->vm_mm, pvmw.address, pvmw.pte, pte);
        // The address space kept counting the page while it was a migration entry.
        if (PageAnon(p))
            page_add_anon_rmap(p, vma, pvmw.address, false);
        else
            page_add_file_rmap(p, false);
        if (vma->vm_flags & VM_LOCKED)
            mlock_vma_page(p);
        update_mmu_cache(vma, pvmw.address, pvmw.pte);
    }
    return true;
}

// Turns the migration entries naming `old` into entries for `p` (the new page after a
// move, or old itself when the move failed).
void remove_migration_ptes(page* old, page* p, bool locked)
{
    rmap_walk_control rwc = {};
    rwc.arg = old;
    rwc.rmap_one = remove_migration_pte;
    if (locked)
        rmap_walk_locked(p, &rwc);
    else
        rmap_walk(p, &rwc);
}

// ---- moving one page ----

// Writes a dirty page of a mapping without a migratepage operation out, so that a later
// pass finds it clean: never a success for this pass.
int writeout(address_space* mapping, page* p)
{
    if (!mapping->a_ops || !mapping->a_ops->writepage)
        return -EINVAL;
    if (!clear_page_dirty_for_io(p))
        return -EAGAIN;  // someone else is writing it already

    writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_NONE;
    wbc.nr_to_write = 1;
    wbc.range_start = 0;
    wbc.range_end = s64(~0ull >> 1);  // the whole file
    wbc.for_reclaim = 1;

    // The writer unlocks the page: its users must find their mappings again meanwhile.
    remove_migration_ptes(p, p, false);
    int rc = mapping->a_ops->writepage(p, &wbc);
    if (rc != AOP_WRITEPAGE_ACTIVATE)
        lock_page(p);  // the writer unlocked it
    return rc < 0 ? -EIO : -EAGAIN;
}

int fallback_migrate_page(address_space* mapping, page* newpage, page* p, migrate_mode mode)
{
    if (PageDirty(p)) {
        if (mode != MIGRATE_SYNC && mode != MIGRATE_SYNC_NO_COPY)
            return -EBUSY;
        return writeout(mapping, p);
    }
    // Private data that cannot be dropped keeps the page where it is.
    if (page_has_private(p) && !try_to_release_page(p, GFP_KERNEL))
        return mode == MIGRATE_SYNC ? -EAGAIN : -EBUSY;
    return migrate_page(mapping, newpage, p, mode);
}

// Both pages locked; the old one unmapped (or never mapped).
int move_to_new_page(page* newpage, page* p, migrate_mode mode)
{
    BUG_ON(!PageLocked(p) || !PageLocked(newpage));
    int rc;
    bool is_lru = !__PageMovable(p);
    if (likely(is_lru)) {
        address_space* mapping = page_mapping(p);
        if (!mapping)
            rc = migrate_page(mapping, newpage, p, mode);
        else if (mapping->a_ops && mapping->a_ops->migratepage)
            rc = mapping->a_ops->migratepage(mapping, newpage, p, mode);
        else
            rc = fallback_migrate_page(mapping, newpage, p, mode);
    } else {
        // The owner let go of the page meanwhile: nothing left to move.
        if (!PageMovable(p)) {
            __ClearPageIsolated(p);
            return MIGRATEPAGE_SUCCESS;
        }
        address_space* mapping = movable_mapping(p);
        rc = mapping->a_ops->migratepage(mapping, newpage, p, mode);
        WARN_ON_ONCE(rc == MIGRATEPAGE_SUCCESS && !PageIsolated(p));
    }

    if (rc == MIGRATEPAGE_SUCCESS) {
        if (__PageMovable(p))
            __ClearPageIsolated(p);
        // A cache page is no longer the file's; an anonymous one keeps its word until it
        // is freed, for walkers that still hold it.
        if (!page_mapping_has_flags(p))
            p->mapping = nullptr;
        flush_dcache_page(newpage);
    }
    return rc;
}

int __unmap_and_move(page* p, page* newpage, bool force, migrate_mode mode)
{
    int rc = -EAGAIN;
    bool page_was_mapped = false;
    struct anon_vma* anon = nullptr;
    bool is_lru = !__PageMovable(p);

    if (!trylock_page(p)) {
        // Waiting for another user of the lock is worth it only in a forced, blocking pass,
        // and never for a task that reclaims: the holder may be waiting for its memory.
        if (!force || mode == MIGRATE_ASYNC || (current->flags & PF_MEMALLOC))
            return rc;
        lock_page(p);
    }

    if (PageWriteback(p)) {
        if (mode != MIGRATE_SYNC && mode != MIGRATE_SYNC_NO_COPY) {
            rc = -EBUSY;
            goto out_unlock;
        }
        if (!force)
            goto out_unlock;
        wait_on_page_writeback(p);
    }

    // The anon_vma must outlive the unmapping: once the page's mappings are migration
    // entries, nothing else keeps it from being freed before they are restored.
    if (PageAnon(p) && !PageSwapCache(p))
        anon = page_get_anon_vma(p);

    // The new page is fresh and nobody else knows it; a failure here is only a surprise.
    if (unlikely(!trylock_page(newpage)))
        goto out_unlock;

    if (unlikely(!is_lru)) {
        rc = move_to_new_page(newpage, p, mode);
        goto out_unlock_both;
    }

    if (!p->mapping) {
        // Truncated under us. Buffers of a page the file no longer knows would keep it
        // busy: free them and let a later pass find the page plain.
        if (page_has_private(p)) {
            (void)try_to_free_buffers(p);
            goto out_unlock_both;
        }
    } else if (page_mapped(p)) {
        (void)try_to_unmap(p, TTU_MIGRATE_FLAGS);
        page_was_mapped = true;
    }

    if (!page_mapped(p))
        rc = move_to_new_page(newpage, p, mode);

    if (page_was_mapped)
        remove_migration_ptes(p, rc == MIGRATEPAGE_SUCCESS ? newpage : p, false);

out_unlock_both:
    unlock_page(newpage);
out_unlock:
    if (anon)
        put_anon_vma(anon);
    unlock_page(p);

    if (rc == MIGRATEPAGE_SUCCESS) {
        // The new page takes the old one's place: on the LRU lists, or with its owner (which
        // holds its own reference; the target allocator's goes).
        if (unlikely(!is_lru))
            put_page(newpage);
        else
            putback_lru_page(newpage);
    }
    return rc;
}

int unmap_and_move(new_page_t get_new_page, free_page_t put_new_page, unsigned long priv, page* p, bool force,
                   migrate_mode mode)
{
    int rc = MIGRATEPAGE_SUCCESS;
    page* newpage = get_new_page(p, priv);
    if (!newpage)
        return -ENOMEM;

    if (page_count(p) == 1) {
        // Only the isolation reference is left: the page was freed under us.
        ClearPageActive(p);
        ClearPageUnevictable(p);
        if (unlikely(__PageMovable(p))) {
            lock_page(p);
            if (!PageMovable(p))
                __ClearPageIsolated(p);
            unlock_page(p);
        }
        give_back_target(newpage, put_new_page, priv);
        newpage = nullptr;
    } else {
        rc = __unmap_and_move(p, newpage, force, mode);
    }

    if (rc != -EAGAIN) {
        // Done with this page one way or the other: it leaves the caller's list.
        list_unlink(&p->lru);
        if (likely(!__PageMovable(p)))
            uncount_isolated(p);
    }

    if (rc == MIGRATEPAGE_SUCCESS) {
        put_page(p);  // the isolation reference: the old page is freed
        return rc;
    }
    if (rc != -EAGAIN) {
        if (likely(!__PageMovable(p))) {
            putback_lru_page(p);
        } else {
            putback_isolated_movable(p);
        }
    }
    if (newpage)
        give_back_target(newpage, put_new_page, priv);
    return rc;
}

}  // namespace

// ---- the run ----

int migrate_pages(list_head* from, new_page_t get_new_page, free_page_t put_new_page, unsigned long priv,
                  migrate_mode mode, int reason)
{
    int retry = 1;
    int rc = 0;
    int nr_failed = 0;
    int nr_succeeded = 0;
    bool swapwrite = current->flags & PF_SWAPWRITE;
    if (!swapwrite)
        current->flags |= PF_SWAPWRITE;

    for (int pass = 0; pass < 10 && retry; pass++) {
        retry = 0;
        for (list_head* l = from->next; l != from;) {
            list_head* next = l->next;
            page* p = list_entry(l, &page::lru);
            cond_resched();
            switch (unmap_and_move(get_new_page, put_new_page, priv, p, pass > 2, mode)) {
            case -ENOMEM:
                nr_failed++;
                rc = -ENOMEM;
                goto out;
            case -EAGAIN:
                retry++;
                break;
            case MIGRATEPAGE_SUCCESS:
                nr_succeeded++;
                break;
            default:
                // A permanent failure: the page went back where it came from.
                nr_failed++;
                break;
            }
            l = next;
        }
    }
    nr_failed += retry;
    rc = nr_failed;
out:
    if (nr_succeeded)
        count_vm_events(PGMIGRATE_SUCCESS, nr_succeeded);
    if (nr_failed)
        count_vm_events(PGMIGRATE_FAIL, nr_failed);
    if (!swapwrite)
        current->flags &= ~PF_SWAPWRITE;
    return rc;
}

int migrate_prep()
{
    // Pages still in a per-CPU vector are on no list yet and cannot be isolated.
    lru_add_drain_all();
    return 0;
}

// ---- movable pages that are not on the LRU lists ----

bool PageMovable(page* p)
{
    BUG_ON(!PageLocked(p));
    if (!__PageMovable(p))
        return false;
    address_space* mapping = movable_mapping(p);
    return mapping && mapping->a_ops && mapping->a_ops->isolate_page;
}

void __SetPageMovable(page* p, address_space* mapping)
{
    BUG_ON(!PageLocked(p));
    BUG_ON(reinterpret_cast<unsigned long>(mapping) & PAGE_MAPPING_MOVABLE);
    WRITE_ONCE(p->mapping, reinterpret_cast<void*>(reinterpret_cast<unsigned long>(mapping) | PAGE_MAPPING_MOVABLE));
}

void __ClearPageMovable(page* p)
{
    BUG_ON(!PageLocked(p));
    BUG_ON(!__PageMovable(p));
    // The movable bit stays: an isolated page must still be recognised as one when the
    // migration or the put-back comes to it, and then finds no owner.
    WRITE_ONCE(p->mapping, reinterpret_cast<void*>(PAGE_MAPPING_MOVABLE));
}

int isolate_movable_page(page* p, isolate_mode_t mode)
{
    // The page may be freed under us at any time: a reference first, unless it is already
    // on its way to the allocator.
    if (unlikely(!atomic_inc_not_zero(&p->_refcount)))
        return -EBUSY;
    // Cheap test without the lock: the owner may be tearing the page down.
    if (unlikely(!__PageMovable(p)))
        goto out_putpage;
    if (unlikely(!trylock_page(p)))
        goto out_putpage;
    if (!PageMovable(p) || PageIsolated(p))
        goto out_no_isolated;
    {
        address_space* mapping = movable_mapping(p);
        if (!mapping->a_ops->isolate_page(p, int(mode)))
            goto out_no_isolated;
    }
    // The owner must leave the mark to us.
    WARN_ON_ONCE(PageIsolated(p));
    __SetPageIsolated(p);
    unlock_page(p);
    return 0;

out_no_isolated:
    unlock_page(p);
out_putpage:
    put_page(p);
    return -EBUSY;
}

void putback_movable_page(page* p)
{
    BUG_ON(!PageLocked(p) || !PageMovable(p) || !PageIsolated(p));
    address_space* mapping = movable_mapping(p);
    mapping->a_ops->putback_page(p);
    __ClearPageIsolated(p);
}

void putback_movable_pages(list_head* pages)
{
    for (list_head* l = pages->next; l != pages;) {
        list_head* next = l->next;
        page* p = list_entry(l, &page::lru);
        list_unlink(&p->lru);
        if (unlikely(__PageMovable(p))) {
            WARN_ON_ONCE(!PageIsolated(p));
            putback_isolated_movable(p);
        } else {
            uncount_isolated(p);
            putback_lru_page(p);
        }
        l = next;
    }
}

// ---- helpers for the migratepage operations ----

int migrate_page_move_mapping(address_space* mapping, page* newpage, page* p, int extra_count)
{
    // The isolation reference, the caller's extra ones and, in a cache, the cache's and
    // that of the private data.
    int expected = 1 + extra_count;
    if (mapping)
        expected += 1 + (page_has_private(p) ? 1 : 0);

    if (!mapping) {
        // An anonymous page outside the swap cache: no slot to hand over.
        if (page_count(p) != expected)
            return -EAGAIN;
        newpage->index = p->index;
        newpage->mapping = p->mapping;
        if (PageSwapBacked(p))
            SetPageSwapBacked(newpage);
        return MIGRATEPAGE_SUCCESS;
    }

    zone* oldzone = page_zone(p);
    zone* newzone = page_zone(newpage);
    xa_cursor xas = xa_cursor_at(&mapping->i_pages, u32(p->index));
    i_pages_guard lock(mapping);
    if (page_count(p) != expected || xas_load(&xas) != p)
        return -EAGAIN;
    // Frozen at 0: a lookup that meets the page now retries until the slot holds newpage.
    if (atomic_cmpxchg(&p->_refcount, expected, 0) != expected)
        return -EAGAIN;

    newpage->index = p->index;
    newpage->mapping = p->mapping;
    page_ref_add(newpage, 1);  // the cache's reference
    if (PageSwapBacked(p)) {
        SetPageSwapBacked(newpage);
        if (PageSwapCache(p)) {
            page_flag_set(newpage, PG_owner_priv_1);
            newpage->private_data = p->private_data;
        }
    }

    // Dirty moves with the slot: the cache's dirty accounting follows the page it names.
    bool dirty = PageDirty(p);
    if (dirty) {
        page_flag_clear(p, PG_dirty);
        page_flag_set(newpage, PG_dirty);
    }

    xas_store(&xas, newpage);
    // The cache's reference went to newpage.
    set_page_count(p, expected - 1);

    if (newzone != oldzone) {
        pgdat* oldnode = oldzone->zone_node;
        pgdat* newnode = newzone->zone_node;
        mod_node_page_state(oldnode, NR_FILE_PAGES, -1);
        mod_node_page_state(newnode, NR_FILE_PAGES, 1);
        if (PageSwapBacked(p) && !PageSwapCache(p)) {
            mod_node_page_state(oldnode, NR_SHMEM, -1);
            mod_node_page_state(newnode, NR_SHMEM, 1);
        }
        if (dirty && mapping_cap_account_dirty(mapping)) {
            mod_node_page_state(oldnode, NR_FILE_DIRTY, -1);
            mod_zone_page_state(oldzone, NR_ZONE_WRITE_PENDING, -1);
            mod_node_page_state(newnode, NR_FILE_DIRTY, 1);
            mod_zone_page_state(newzone, NR_ZONE_WRITE_PENDING, 1);
        }
    }
    return MIGRATEPAGE_SUCCESS;
}

void migrate_page_states(page* newpage, page* p)
{
    static constexpr unsigned long copied[] = {PG_error, PG_referenced, PG_uptodate};
    for (unsigned long flag : copied)
        if (page_flag_test(p, flag))
            page_flag_set(newpage, flag);
    if (page_flag_test_clear(p, PG_active)) {
        SetPageActive(newpage);
    } else if (TestClearPageUnevictable(p)) {
        SetPageUnevictable(newpage);
    }
    static constexpr unsigned long also[] = {PG_workingset, PG_owner_priv_1, PG_mappedtodisk, PG_dirty};
    for (unsigned long flag : also)
        if (page_flag_test(p, flag))
            page_flag_set(newpage, flag);

    // The old page is about to be freed: it holds no swap slot or private data any more.
    if (PageSwapCache(p))
        page_flag_clear(p, PG_owner_priv_1);
    page_flag_clear(p, PG_private);
    p->private_data = 0;

    // Whoever waits for writeback of the new page waits for nothing.
    if (PageWriteback(newpage))
        end_page_writeback(newpage);

    mem_cgroup_migrate(p, newpage);
}

void migrate_page_copy(page* newpage, page* p)
{
    void* dst = kmap_atomic(newpage);
    void* src = kmap_atomic(p);
    memcpy(dst, src, PAGE_SIZE);
    kunmap_atomic(src);
    kunmap_atomic(dst);
    migrate_page_states(newpage, p);
}

int migrate_page(address_space* mapping, page* newpage, page* p, int mode)
{
    // The caller waited for writeback or gave up on the page.
    if (WARN_ON_ONCE(PageWriteback(p)))
        return -EBUSY;
    int rc = migrate_page_move_mapping(mapping, newpage, p, 0);
    if (rc != MIGRATEPAGE_SUCCESS)
        return rc;
    if (mode != MIGRATE_SYNC_NO_COPY)
        migrate_page_copy(newpage, p);
    else
        migrate_page_states(newpage, p);
    return MIGRATEPAGE_SUCCESS;
}

namespace {

// The page's buffers, from its first: try-locked only in MIGRATE_ASYNC (the ones taken are
// released at the first busy one), otherwise waited for.
bool lock_page_buffers(buffer_head* head, int mode)
{
    buffer_head* bh = head;
    if (mode != MIGRATE_ASYNC) {
        do {
            lock_buffer(bh);
            bh = bh->b_next_in_page;
        } while (bh != head);
        return true;
    }
    do {
        if (!trylock_buffer(bh)) {
            for (buffer_head* taken = head; taken != bh; taken = taken->b_next_in_page)
                unlock_buffer(taken);
            return false;
        }
        bh = bh->b_next_in_page;
    } while (bh != head);
    return true;
}

void unlock_page_buffers(buffer_head* head)
{
    buffer_head* bh = head;
    do {
        unlock_buffer(bh);
        bh = bh->b_next_in_page;
    } while (bh != head);
}

bool page_buffers_in_use(address_space* mapping, buffer_head* head)
{
    spin_lock_guard g(&mapping->private_lock);
    buffer_head* bh = head;
    do {
        if (atomic_read(&bh->b_refcount))
            return true;
        bh = bh->b_next_in_page;
    } while (bh != head);
    return false;
}

// A page of the block-device cache moves with its buffers: they are pointed at the new page
// at the same offsets, and the reference they hold goes with them.
int __buffer_migrate_page(address_space* mapping, page* newpage, page* p, int mode, bool check_refs)
{
    if (!page_has_buffers(p))
        return migrate_page(mapping, newpage, p, mode);
    // The isolation reference, the cache's and the buffers'.
    if (page_count(p) != 1 + (mapping ? 2 : 0))
        return -EAGAIN;
    buffer_head* head = page_buffers(p);
    if (!lock_page_buffers(head, mode))
        return -EAGAIN;
    int rc = -EAGAIN;
    if (check_refs && page_buffers_in_use(mapping, head)) {
        // A buffer held only by a lookup cache is not in use: empty the caches and look again.
        invalidate_bh_lrus();
        if (page_buffers_in_use(mapping, head))
            goto unlock;
    }
    if (migrate_page_move_mapping(mapping, newpage, p, 0) != MIGRATEPAGE_SUCCESS)
        goto unlock;
    newpage->private_data = p->private_data;
    page_flag_set(newpage, PG_private);
    get_page(newpage);
    p->private_data = 0;
    page_flag_clear(p, PG_private);
    put_page(p);
    {
        buffer_head* bh = head;
        do {
            set_bh_page(bh, newpage, static_cast<unsigned long>(bh->b_addr - static_cast<char*>(page_address(p))));
            bh = bh->b_next_in_page;
        } while (bh != head);
    }
    if (mode != MIGRATE_SYNC_NO_COPY)
        migrate_page_copy(newpage, p);
    else
        migrate_page_states(newpage, p);
    rc = MIGRATEPAGE_SUCCESS;
unlock:
    unlock_page_buffers(head);
    return rc;
}

}  // namespace

int buffer_migrate_page(address_space* mapping, page* newpage, page* p, int mode)
{
    return __buffer_migrate_page(mapping, newpage, p, mode, false);
}

int buffer_migrate_page_norefs(address_space* mapping, page* newpage, page* p, int mode)
{
    return __buffer_migrate_page(mapping, newpage, p, mode, true);
}

// ---- faults on migration entries ----

void migration_entry_wait(mm_struct* mm, pmd_t* pmd, unsigned long address)
{
    spinlock* ptl;
    pte_t* ptep = pte_offset_map_lock(mm, pmd, address, &ptl);
    pte_t pte = READ_ONCE(*ptep);
    if (!is_migration_pte(pte) || !pfn_valid(pte_swp_offset(pte))) {
        pte_unmap_unlock(ptep, ptl);
        return;
    }
    page* p = pfn_to_page(pte_swp_offset(pte));
    // A count of 0: the page is being freed (the migration is over); the fault repeats.
    if (!atomic_inc_not_zero(&p->_refcount)) {
        pte_unmap_unlock(ptep, ptl);
        return;
    }
    pte_unmap_unlock(ptep, ptl);
    put_and_wait_on_page_locked(p);
}

}  // namespace varnu
