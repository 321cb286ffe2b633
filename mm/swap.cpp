// The LRU lists of the node and the page vectors that batch work on them.
//
// Moving a page between lists needs the node's LRU lock with interrupts off, so pages are
// queued on one of five per-CPU vectors and each vector is applied under one lock hold when
// it fills up, when a compound page joins it, or on lru_add_drain. A queued page holds a
// reference from the queueing until its vector is drained. This system has one processor:
// the per-CPU vectors exist once, guarded by disabled preemption (the rotate vector by
// disabled interrupts, since writeback completion queues onto it from interrupt context).
#include <varnu/bug.h>
#include <varnu/cpumask.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/iov_iter.h>
#include <varnu/memcontrol.h>
#include <varnu/mm.h>
#include <varnu/mm_inline.h>
#include <varnu/mm_region.h>
#include <varnu/mmzone.h>
#include <varnu/pagemap.h>
#include <varnu/pagevec.h>
#include <varnu/preempt.h>
#include <varnu/spinlock.h>
#include <varnu/swap.h>
#include <varnu/vmstat.h>

namespace varnu {

int page_cluster;
pagevec lru_add_pvec;

namespace {

// The per-CPU vectors but the add vector, in drain order (which the add vector leads).
struct lru_pvecs {
    pagevec lru_rotate_pvec;
    pagevec lru_deactivate_file_pvec;
    pagevec lru_deactivate_pvec;
    pagevec lru_lazyfree_pvec;
};
lru_pvecs cpu_lru_pvecs;

using lru_move_fn = void (*)(page* p, lruvec* lv, void* arg);

void update_page_reclaim_stat(lruvec* lv, int file, bool rotated)
{
    lv->recent_scanned[file]++;
    if (rotated)
        lv->recent_rotated[file]++;
}

// Applies `move` to every page of the vector, holding each page's node LRU lock (taken
// once per run of pages of one node), then gives back the vector's references. One copy per
// operation, so that the operation is a direct call or inlined, not a call through a pointer
// for every page.
template <lru_move_fn move>
void lru_vec_move(pagevec* pvec, void* arg)
{
    pgdat* locked = nullptr;
    unsigned long flags = 0;
    for (unsigned i = 0; i < pagevec_count(pvec); i++) {
        page* p = pvec->pages[i];
        pgdat* node = page_pgdat(p);
        if (node != locked) {
            if (locked)
                spin_unlock_irqrestore(&locked->lru_list_lock, flags);
            locked = node;
            flags = spin_lock_irqsave(&locked->lru_list_lock);
        }
        move(p, mem_cgroup_page_lruvec(p, node), arg);
    }
    if (locked)
        spin_unlock_irqrestore(&locked->lru_list_lock, flags);
    release_pages(pvec->pages, int(pagevec_count(pvec)));
    pagevec_reinit(pvec);
}

// The list sizes and reclaim statistics of a run of pages that join one list of one group in
// one zone, updated once for the run under the same lock hold: the counters end as
// page-by-page updates leave them. An evictable list's pages count as scanned for reclaim,
// an active list's as rotated too; the unevictable list's count as neither. The list and
// zone are one key, so that a page of the run's tests one word; the group's lists change
// only through start().
struct lru_add_run {
    lruvec* lv = nullptr;
    unsigned key = 0;  // the list, and the zone above it
    long nr = 0;
    unsigned long pages = 0;

    static constexpr unsigned zone_shift = 3;
    static_assert(NR_LRU_LISTS <= 1 << zone_shift);

    void start(lruvec* to)
    {
        flush();
        lv = to;
    }
    void add(lru_list l, int z, long n)
    {
        unsigned k = unsigned(l) | unsigned(z) << zone_shift;
        if (k != key) {
            flush();
            key = k;
        }
        nr += n;
        pages++;
    }
    void flush()
    {
        if (!nr)
            return;
        lru_list lru = lru_list(key & ((1u << zone_shift) - 1));
        update_lru_size(lv, lru, int(key >> zone_shift), nr);
        if (lru != LRU_UNEVICTABLE) {
            int file = is_file_lru(lru);
            lv->recent_scanned[file] += pages;
            if (is_active_lru(lru))
                lv->recent_rotated[file] += pages;
        }
        nr = 0;
        pages = 0;
    }
};

// The add vector's move: the page is marked listed and joins the head of the list its flags
// give, its list sizes and reclaim statistics updated with the drain's run. A
// page already on a list would be linked twice and corrupt both lists: it stays where it is
// (the drain still gives back the queueing reference).
//
// The drain holds the node's LRU lock with interrupts off, and this system has one processor:
// nothing else runs until the lock is released, so nothing can change the page's flags
// between this read of them and the store of the new word. One plain read and one plain
// store stand for the atomic test-and-clear and set they would otherwise take.
void move_lru_add(page* p, const page* head, lruvec* lv, lru_add_run& run)
{
    static_assert(NR_CPUS == 1, "the drain's plain flag update needs one processor");
    unsigned long f = READ_ONCE(p->flags);
    if (WARN_ON_ONCE(f & PG_lru))
        return;
    bool was_unevictable = f & PG_unevictable;
    f = (f & ~PG_unevictable) | PG_lru;
    // An anonymous page outside the swap cache has no mapping that could hold it: only
    // mlock keeps it off the evictable lists (page_evictable, without the mapping's lookup).
    // Neither test reads a bit this function changes, nor do the zone and size of the run's.
    bool anon = reinterpret_cast<unsigned long>(head->mapping) & PAGE_MAPPING_ANON;
    bool evictable = anon && !PageSwapCache(head) ? !(f & PG_mlocked) : page_evictable(p);
    int lru;
    if (evictable) {
        bool file = !(f & PG_swapbacked);
        bool active = f & PG_active;
        if (was_unevictable)
            __count_vm_events(UNEVICTABLE_PGRESCUED, 1);
        lru = (file ? LRU_INACTIVE_FILE : LRU_INACTIVE_ANON) + (active ? LRU_ACTIVE : 0);
    } else {
        f = (f & ~PG_active) | PG_unevictable;
        if (!was_unevictable)
            __count_vm_events(UNEVICTABLE_PGCULLED, 1);
        lru = LRU_UNEVICTABLE;
    }
    WRITE_ONCE(p->flags, f);
    run.add(lru_list(lru), int((f >> ZONES_PGSHIFT) & ZONES_MASK), f & PG_head ? 1 << p[1].compound_order : 1);
    list_push_front(&p->lru, &lv->lists[lru]);
}

// The queueing reference of a drained page, dropped under the drain's lock hold (one
// processor, interrupts off: a plain read and store, as for the flags above): true when it
// is the page's last reference, which the caller gives to release_pages instead.
inline bool lru_add_put_last(page* head)
{
    int c = __atomic_load_n(&head->_refcount.counter, __ATOMIC_RELAXED);
    if (c == 1)
        return true;
    __atomic_store_n(&head->_refcount.counter, c - 1, __ATOMIC_RELAXED);
    return false;
}

// The drain of an add vector: as lru_vec_move, with each run's size updates made once. One
// node holds every page (page_pgdat), so its lock is taken once for the whole vector.
void lru_add_apply(pagevec* pvec)
{
    unsigned n = pagevec_count(pvec);
    if (n) {
        pgdat* node = page_pgdat(pvec->pages[0]);
        unsigned long flags = spin_lock_irqsave(&node->lru_list_lock);
        lru_add_run run;
        // The lists of the last page's group: a run of pages of one group (a fault's pages
        // are) looks them up once.
        lruvec* lv = nullptr;
        mem_cgroup* lv_group = nullptr;
        unsigned last = 0;
        for (unsigned i = 0; i < n; i++) {
            page* p = pvec->pages[i];
            if (!lv || page_memcg(p) != lv_group) {
                lv_group = page_memcg(p);
                lv = mem_cgroup_page_lruvec(p, node);
                run.start(lv);
            }
            page* head = compound_head(p);
            move_lru_add(p, head, lv, run);
            // The queueing reference: a page that holds others (a mapped page does) only
            // loses it; one whose last reference this is goes to release_pages, which frees it
            // (the vector's entries before this one are rewritten, never one still to be read).
            if (lru_add_put_last(head))
                pvec->pages[last++] = head;
        }
        run.flush();
        spin_unlock_irqrestore(&node->lru_list_lock, flags);
        if (last)
            release_pages(pvec->pages, int(last));
    }
    pagevec_reinit(pvec);
}

void move_to_tail(page* p, lruvec* lv, void* arg)
{
    if (!PageLRU(p) || PageUnevictable(p))
        return;
    del_page_from_lru_list(p, lv, page_lru(p));
    ClearPageActive(p);
    add_page_to_lru_list_tail(p, lv, page_lru(p));
    (*static_cast<long*>(arg))++;
}

// A file page invalidation could not drop goes where reclaim finds it soon: a clean one to
// the tail of its inactive list, one with I/O pending to the head with `reclaim` set, so
// that the end of its writeback rotates it to the tail.
void move_deactivate_file(page* p, lruvec* lv, void* arg)
{
    if (!PageLRU(p) || PageUnevictable(p))
        return;
    // Someone maps it: it is in use.
    if (page_mapped(p))
        return;
    bool active = PageActive(p);
    int file = page_is_file_cache(p);
    lru_list lru = page_lru_base_type(p);
    del_page_from_lru_list(p, lv, lru_list(lru + (active ? LRU_ACTIVE : 0)));
    ClearPageActive(p);
    ClearPageReferenced(p);
    if (PageWriteback(p) || PageDirty(p)) {
        add_page_to_lru_list(p, lv, lru);
        SetPageReclaim(p);
    } else {
        add_page_to_lru_list_tail(p, lv, lru);
        __count_vm_events(PGROTATED, 1);
    }
    if (active)
        __count_vm_events(PGDEACTIVATE, 1);
    update_page_reclaim_stat(lv, file, false);
}

void move_deactivate(page* p, lruvec* lv, void* arg)
{
    if (!PageLRU(p) || !PageActive(p) || PageUnevictable(p))
        return;
    int file = page_is_file_cache(p);
    lru_list lru = page_lru_base_type(p);
    del_page_from_lru_list(p, lv, lru_list(lru + LRU_ACTIVE));
    ClearPageActive(p);
    ClearPageReferenced(p);
    add_page_to_lru_list(p, lv, lru);
    __count_vm_events(PGDEACTIVATE, 1);
    update_page_reclaim_stat(lv, file, false);
}

bool lazyfree_candidate(const page* p)
{
    return PageLRU(p) && PageAnon(p) && PageSwapBacked(p) && !PageSwapCache(p) && !PageUnevictable(p);
}

// Without `swapbacked` the clean page counts as a file page: reclaim may then drop it
// without writing it to swap.
void move_lazyfree(page* p, lruvec* lv, void* arg)
{
    if (!lazyfree_candidate(p))
        return;
    bool active = PageActive(p);
    del_page_from_lru_list(p, lv, lru_list(LRU_INACTIVE_ANON + (active ? LRU_ACTIVE : 0)));
    ClearPageActive(p);
    ClearPageReferenced(p);
    ClearPageSwapBacked(p);
    add_page_to_lru_list(p, lv, LRU_INACTIVE_FILE);
    __count_vm_events(PGLAZYFREE, 1);
    count_memcg_page_event(p, PGLAZYFREE);
    update_page_reclaim_stat(lv, 1, false);
}

void move_activate(page* p, lruvec* lv)
{
    if (!PageLRU(p) || PageActive(p) || PageUnevictable(p))
        return;
    int file = page_is_file_cache(p);
    lru_list lru = page_lru_base_type(p);
    del_page_from_lru_list(p, lv, lru);
    SetPageActive(p);
    add_page_to_lru_list(p, lv, lru_list(lru + LRU_ACTIVE));
    __count_vm_events(PGACTIVATE, 1);
    update_page_reclaim_stat(lv, file, true);
}

void pagevec_move_tail(pagevec* pvec)
{
    long moved = 0;
    lru_vec_move<move_to_tail>(pvec, &moved);
    __count_vm_events(PGROTATED, moved);
}

// The caller holds a reference for the vector; a full vector, or one a compound page joined,
// is applied at once.
template <lru_move_fn move>
void pvec_queue(pagevec* pvec, page* p)
{
    if (!pagevec_add(pvec, p) || PageCompound(p))
        lru_vec_move<move>(pvec, nullptr);
}

// A referenced page not on a list yet must still be in the add vector: marking it active
// there puts it on the active list at the drain. The newest entries are the likeliest.
void lru_cache_activate_page(page* p)
{
    pagevec* pvec = &lru_add_pvec;
    for (int i = int(pagevec_count(pvec)) - 1; i >= 0; i--) {
        if (pvec->pages[i] == p) {
            SetPageActive(p);
            break;
        }
    }
}

// Takes a listed page off its list; a page that is no longer listed only loses `waiters`.
void release_page_from_lru(page* p)
{
    if (PageLRU(p)) {
        pgdat* node = page_pgdat(p);
        unsigned long flags = spin_lock_irqsave(&node->lru_list_lock);
        lruvec* lv = mem_cgroup_page_lruvec(p, node);
        __ClearPageLRU(p);
        del_page_from_lru_list(p, lv, page_off_lru(p));
        spin_unlock_irqrestore(&node->lru_list_lock, flags);
    }
    __ClearPageWaiters(p);
}

}  // namespace

int page_cluster_write(int value)
{
    if (value < 0)
        return -EINVAL;
    page_cluster = value;
    return 0;
}

// ---- queueing ----

void __pagevec_lru_add(pagevec* pvec)
{
    lru_add_apply(pvec);
}

void __lru_cache_add(page* p)
{
    get_page(p);
    preempt_disable();
    pagevec* pvec = &lru_add_pvec;
    if (!pagevec_add(pvec, p) || PageCompound(p))
        lru_add_apply(pvec);
    preempt_enable();
}

void lru_cache_add(page* p)
{
    __lru_cache_add(p);
}

void lru_cache_add_anon(page* p)
{
    ClearPageActive(p);
    lru_cache_add(p);
}

void lru_cache_add_file(page* p)
{
    ClearPageActive(p);
    lru_cache_add(p);
}

void lru_cache_add_active_or_unevictable(page* p, vm_area_struct* vma)
{
    if ((vma->vm_flags & (VM_LOCKED | VM_SPECIAL)) == VM_LOCKED) {
        if (!TestSetPageMlocked(p)) {
            mod_zone_page_state(page_zone(p), NR_MLOCK, hpage_nr_pages(p));
            count_vm_event(UNEVICTABLE_PGMLOCKED);
        }
    } else {
        SetPageActive(p);
    }
    lru_cache_add(p);
}

void lru_cache_add_new_anon_rest(page* p, vm_area_struct* vma)
{
    // The vector is drained whenever a page fills it, so a full one holds this page already;
    // one with room was not queued to (a locked region's page).
    pagevec* pvec = &lru_add_pvec;
    if (!pagevec_space(pvec))
        lru_add_apply(pvec);
    else
        lru_cache_add_active_or_unevictable(p, vma);
}

void rotate_reclaimable_page(page* p)
{
    if (PageLocked(p) || PageDirty(p) || PageUnevictable(p) || !PageLRU(p))
        return;
    get_page(p);
    unsigned long flags = local_irq_save();
    pagevec* pvec = &cpu_lru_pvecs.lru_rotate_pvec;
    if (!pagevec_add(pvec, p) || PageCompound(p))
        pagevec_move_tail(pvec);
    local_irq_restore(flags);
}

void deactivate_file_page(page* p)
{
    if (PageUnevictable(p))
        return;
    // A page whose count already reached zero is on its way to being freed.
    if (!atomic_inc_not_zero(&p->_refcount))
        return;
    preempt_disable();
    pvec_queue<move_deactivate_file>(&cpu_lru_pvecs.lru_deactivate_file_pvec, p);
    preempt_enable();
}

void deactivate_page(page* p)
{
    if (!PageLRU(p) || !PageActive(p) || PageUnevictable(p))
        return;
    get_page(p);
    preempt_disable();
    pvec_queue<move_deactivate>(&cpu_lru_pvecs.lru_deactivate_pvec, p);
    preempt_enable();
}

void mark_page_lazyfree(page* p)
{
    if (!lazyfree_candidate(p))
        return;
    get_page(p);
    preempt_disable();
    pvec_queue<move_lazyfree>(&cpu_lru_pvecs.lru_lazyfree_pvec, p);
    preempt_enable();
}

// ---- direct list operations ----

void activate_page(page* p)
{
    p = compound_head(p);
    pgdat* node = page_pgdat(p);
    unsigned long flags = spin_lock_irqsave(&node->lru_list_lock);
    move_activate(p, mem_cgroup_page_lruvec(p, node));
    spin_unlock_irqrestore(&node->lru_list_lock, flags);
}

void __mark_page_accessed(page* p)
{
    p = compound_head(p);
    if (!PageActive(p) && !PageUnevictable(p) && PageReferenced(p)) {
        if (PageLRU(p)) {
            activate_page(p);
        } else {
            preempt_disable();
            lru_cache_activate_page(p);
            preempt_enable();
        }
        ClearPageReferenced(p);
        if (page_is_file_cache(p))
            workingset_activation(p);
    } else if (!PageReferenced(p)) {
        SetPageReferenced(p);
    }
}

void lru_add_drain_cpu(int cpu)
{
    lru_pvecs* v = &cpu_lru_pvecs;
    if (pagevec_count(&lru_add_pvec))
        __pagevec_lru_add(&lru_add_pvec);
    if (pagevec_count(&v->lru_rotate_pvec)) {
        unsigned long flags = local_irq_save();
        pagevec_move_tail(&v->lru_rotate_pvec);
        local_irq_restore(flags);
    }
    if (pagevec_count(&v->lru_deactivate_file_pvec))
        lru_vec_move<move_deactivate_file>(&v->lru_deactivate_file_pvec, nullptr);
    if (pagevec_count(&v->lru_deactivate_pvec))
        lru_vec_move<move_deactivate>(&v->lru_deactivate_pvec, nullptr);
    if (pagevec_count(&v->lru_lazyfree_pvec))
        lru_vec_move<move_lazyfree>(&v->lru_lazyfree_pvec, nullptr);
}

void lru_add_drain()
{
    preempt_disable();
    lru_add_drain_cpu(0);
    preempt_enable();
}

void lru_add_drain_all()
{
    lru_add_drain();
}

void __pagevec_release(pagevec* pvec)
{
    if (!pvec->drained) {
        lru_add_drain();
        pvec->drained = true;
    }
    release_pages(pvec->pages, int(pagevec_count(pvec)));
    pagevec_reinit(pvec);
}

// ---- dropping references ----

void put_page(page* p)
{
    page* head = compound_head(p);
    if (put_page_testzero(head))
        __put_page(head);
}

void __put_page(page* p)
{
    release_page_from_lru(p);
    if (PageCompound(p)) {
        compound_page_free(p);
        return;
    }
    mem_cgroup_uncharge(p);
    page_free_to_pcp(p);
}

void put_pages_list(list_head* pages)
{
    while (!list_empty(pages)) {
        page* victim = list_last_entry(pages, &page::lru);
        list_unlink(&victim->lru);
        put_page(victim);
    }
}

void release_pages(page** pages, int nr)
{
    list_head pages_to_free;
    list_init(&pages_to_free);
    pgdat* locked = nullptr;
    unsigned long flags = 0;
    unsigned long lock_batch = 0;

    for (int i = 0; i < nr; i++) {
        // Interrupts stay off for at most SWAP_CLUSTER_MAX pages in a row.
        if (locked && ++lock_batch == SWAP_CLUSTER_MAX) {
            spin_unlock_irqrestore(&locked->lru_list_lock, flags);
            locked = nullptr;
        }
        page* p = compound_head(pages[i]);
        if (!put_page_testzero(p))
            continue;
        if (PageCompound(p)) {
            if (locked) {
                spin_unlock_irqrestore(&locked->lru_list_lock, flags);
                locked = nullptr;
            }
            release_page_from_lru(p);
            compound_page_free(p);
            continue;
        }
        if (PageLRU(p)) {
            pgdat* node = page_pgdat(p);
            if (node != locked) {
                if (locked)
                    spin_unlock_irqrestore(&locked->lru_list_lock, flags);
                lock_batch = 0;
                locked = node;
                flags = spin_lock_irqsave(&locked->lru_list_lock);
            }
            lruvec* lv = mem_cgroup_page_lruvec(p, node);
            __ClearPageLRU(p);
            del_page_from_lru_list(p, lv, page_off_lru(p));
        }
        // Nobody else holds the page now; a racing mark_page_accessed may have set `active`.
        __ClearPageActive(p);
        __ClearPageWaiters(p);
        list_push_back(&p->lru, &pages_to_free);
    }
    if (locked)
        spin_unlock_irqrestore(&locked->lru_list_lock, flags);
    mem_cgroup_uncharge_list(&pages_to_free);
    page_list_free_to_pcp(&pages_to_free);
}

// ---- page-cache lookups into a vector ----

unsigned pagevec_lookup_range(pagevec* pvec, address_space* mapping, unsigned long* start, unsigned long end)
{
    pvec->nr = u8(find_get_pages_range(mapping, start, end, PAGEVEC_SIZE, pvec->pages));
    return pagevec_count(pvec);
}

unsigned pagevec_lookup_range_tag(pagevec* pvec, address_space* mapping, unsigned long* index, unsigned long end,
                                  unsigned tag)
{
    pvec->nr = u8(find_get_pages_range_tag(mapping, index, end, tag, PAGEVEC_SIZE, pvec->pages));
    return pagevec_count(pvec);
}

unsigned pagevec_lookup_range_nr_tag(pagevec* pvec, address_space* mapping, unsigned long* index,
                                     unsigned long end, unsigned tag, unsigned max_pages)
{
    unsigned nr = max_pages < PAGEVEC_SIZE ? max_pages : PAGEVEC_SIZE;
    pvec->nr = u8(find_get_pages_range_tag(mapping, index, end, tag, nr, pvec->pages));
    return pagevec_count(pvec);
}

// ---- kernel buffers ----

int get_kernel_pages(const kernel_vec* kiov, int nr_segs, int write, page** pages)
{
    for (int seg = 0; seg < nr_segs; seg++) {
        if (WARN_ON(kiov[seg].iov_len != PAGE_SIZE))
            return seg;
        pages[seg] = virt_to_page(kiov[seg].iov_base);
        get_page(pages[seg]);
    }
    return nr_segs;
}

int get_kernel_page(unsigned long start, int write, page** pages)
{
    const kernel_vec kiov = {reinterpret_cast<void*>(start), PAGE_SIZE};
    return get_kernel_pages(&kiov, 1, write, pages);
}

// ---- start-up ----

__init_text void swap_setup()
{
    unsigned long megs = totalram_pages() >> (20 - PAGE_SHIFT);
    // Small machines read and write swap in smaller clusters.
    page_cluster = megs < 16 ? 2 : 3;
}

}  // namespace varnu
