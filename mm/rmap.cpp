// Reverse mapping: the anon_vma records and their chain links, the per-page map counts, the
// walk over a page's mappings and the walkers built on it (reference aging, cleaning for
// writeback, unmapping for reclaim and migration, mlock recovery).
//
// Locks, outermost first: mmap_sem, the file mapping's i_mmap_rwsem, the anon_vma root's
// rwsem, the page-table lock. Every anon_vma of one fork tree is guarded by its root's rwsem:
// linking and unlinking chains take it for writing, walks for reading. Map counts change
// under the page-table lock of the entry being changed.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/fs.h>
#include <varnu/gfp.h>
#include <varnu/init.h>
#include <varnu/mm.h>
#include <varnu/mm_inline.h>
#include <varnu/pagemap.h>
#include <varnu/pagewalk.h>
#include <varnu/preempt.h>
#include <varnu/rcupdate.h>
#include <varnu/rmap.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/swapops.h>
#include <varnu/vmstat.h>
#include <asm/pgtable.h>

#include <varnu/memcontrol.h>
#include <varnu/mm_region.h>
#include <varnu/mm_types.h>
#include <varnu/mlock.h>
#include <varnu/signal.h>
#include <varnu/writeback.h>
#include "memcontrol_internal.h"

namespace varnu {

// Address spaces that hold swap entries, after init_mm's link (kernel/task_lifecycle.cpp).
extern spinlock mmlist_lock;

namespace {

kmem_cache* anon_vma_cachep;
kmem_cache* anon_vma_chain_cachep;

// Objects of the "anon_vma" cache are constructed once and may be reused only after a grace
// period, so a lookup from a page can take the lock or a reference of a record freed under
// it and then find out (the page is no longer mapped) without touching foreign memory.
void anon_vma_ctor(void* data)
{
    auto* anon = static_cast<struct anon_vma*>(data);
    init_rwsem(&anon->rwsem);
    atomic_set(&anon->refcount, 0);
    anon->rb_root = RB_ROOT_CACHED;
}

struct anon_vma* anon_vma_alloc()
{
    auto* anon = static_cast<struct anon_vma*>(kmem_cache_alloc(anon_vma_cachep, GFP_KERNEL));
    if (anon) {
        atomic_set(&anon->refcount, 1);
        anon->degree = 1;  // the self-parent link of a root, or the region of a fork child
        anon->parent = anon;
        anon->root = anon;
    }
    return anon;
}

void anon_vma_free(struct anon_vma* anon)
{
    // A reader that reached this record through a page may still be inside the root's read
    // section (page_lock_anon_vma_read); let it finish before the memory goes back.
    rw_semaphore* sem = &anon->root->rwsem;
    if (!down_write_trylock(sem))
        down_write(sem);
    up_write(sem);
    kmem_cache_free(anon_vma_cachep, anon);
}

anon_vma_chain* anon_vma_chain_alloc(gfp_t gfp)
{
    return static_cast<anon_vma_chain*>(kmem_cache_alloc(anon_vma_chain_cachep, gfp));
}

void anon_vma_chain_free(anon_vma_chain* avc)
{
    kmem_cache_free(anon_vma_chain_cachep, avc);
}

anon_vma_chain* chain_of(list_head* link)
{
    return list_entry(link, &anon_vma_chain::same_vma);
}

void anon_vma_chain_link(vm_area_struct* vma, anon_vma_chain* avc, struct anon_vma* anon)
{
    avc->vma = vma;
    avc->anon_vma = anon;
    list_push_front(&avc->same_vma, &vma->anon_vma_chain);
    anon_vma_interval_tree_insert(avc, &anon->rb_root);
}

// Visiting several anon_vmas of one region in turn: the root is locked once. A region's
// records all share one root; meeting another one is a broken tree, survived by switching.
struct anon_vma* lock_anon_vma_root(struct anon_vma* held, struct anon_vma* anon)
{
    struct anon_vma* new_root = anon->root;
    if (new_root != held) {
        if (WARN_ON_ONCE(held))
            up_write(&held->rwsem);
        held = new_root;
        down_write(&held->rwsem);
    }
    return held;
}

void unlock_anon_vma_root(struct anon_vma* held)
{
    if (held)
        up_write(&held->rwsem);
}

unsigned long linear_page_index(const vm_area_struct* vma, unsigned long address)
{
    return ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
}

void add_rss(mm_struct* mm, int member, long value)
{
    __atomic_fetch_add(&mm->rss_stat[member].counter, value, __ATOMIC_RELAXED);
}

void update_hiwater_rss(mm_struct* mm)
{
    unsigned long rss = 0;
    static constexpr int resident[] = {MM_FILEPAGES, MM_ANONPAGES, MM_SHMEMPAGES};
    for (int member : resident) {
        long v = __atomic_load_n(&mm->rss_stat[member].counter, __ATOMIC_RELAXED);
        if (v > 0)
            rss += static_cast<unsigned long>(v);
    }
    if (mm->hiwater_rss < rss)
        mm->hiwater_rss = rss;
}

}  // namespace

void __init_text anon_vma_init()
{
    if (anon_vma_cachep)
        return;
    anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(struct anon_vma), 0,
                                        KMEM_DESTROY_BY_RCU | SLAB_PANIC | SLAB_ACCOUNT, anon_vma_ctor);
    anon_vma_chain_cachep = kmem_cache_create("anon_vma_chain", sizeof(anon_vma_chain), 0,
                                              SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

// ---- linking regions ----

int __anon_vma_prepare(vm_area_struct* vma)
{
    mm_struct* mm = vma->vm_mm;
    anon_vma_chain* avc = anon_vma_chain_alloc(GFP_KERNEL);
    if (!avc)
        return -ENOMEM;

    struct anon_vma* allocated = nullptr;
    struct anon_vma* anon = find_mergeable_anon_vma(vma);
    if (!anon) {
        anon = anon_vma_alloc();
        if (!anon) {
            anon_vma_chain_free(avc);
            return -ENOMEM;
        }
        allocated = anon;
    }

    anon_vma_lock_write(anon);
    // Several threads may fault in the region at once: the page-table lock makes one of them
    // the one that sets the region's record.
    spin_lock(&mm->page_table_lock);
    if (likely(!vma->anon_vma)) {
        vma->anon_vma = anon;
        anon_vma_chain_link(vma, avc, anon);
        anon->degree++;
        allocated = nullptr;
        avc = nullptr;
    }
    spin_unlock(&mm->page_table_lock);
    anon_vma_unlock_write(anon);

    if (allocated)
        put_anon_vma(allocated);
    if (avc)
        anon_vma_chain_free(avc);
    return 0;
}

int anon_vma_clone(vm_area_struct* dst, vm_area_struct* src)
{
    struct anon_vma* root = nullptr;

    // Oldest first, so that the copy's list has the same order as the source's.
    for (list_head* l = src->anon_vma_chain.prev; l != &src->anon_vma_chain; l = l->prev) {
        anon_vma_chain* pavc = chain_of(l);
        anon_vma_chain* avc = anon_vma_chain_alloc(GFP_NOWAIT | __GFP_NOWARN);
        if (unlikely(!avc)) {
            // May sleep: not under the root's lock.
            unlock_anon_vma_root(root);
            root = nullptr;
            avc = anon_vma_chain_alloc(GFP_KERNEL);
            if (!avc)
                goto enomem_failure;
        }
        struct anon_vma* anon = pavc->anon_vma;
        root = lock_anon_vma_root(root, anon);
        anon_vma_chain_link(dst, avc, anon);

        // A record with no region of its own and at most one child can serve the copy
        // instead of a new one; never the source's own, nor a root (its self link and a
        // region or child keep its degree at 2 or more).
        if (!dst->anon_vma && anon != src->anon_vma && anon->degree < 2)
            dst->anon_vma = anon;
    }
    if (dst->anon_vma)
        dst->anon_vma->degree++;
    unlock_anon_vma_root(root);
    return 0;

enomem_failure:
    // dst's record was not counted yet: unlinking must not uncount it.
    dst->anon_vma = nullptr;
    unlink_anon_vmas(dst);
    return -ENOMEM;
}

int anon_vma_fork_links(vm_area_struct* vma, vm_area_struct* pvma)
{
    vma->anon_vma = nullptr;
    int error = anon_vma_clone(vma, pvma);
    if (error)
        return error;
    if (vma->anon_vma)
        return 0;  // reused a record

    struct anon_vma* anon = anon_vma_alloc();
    if (!anon)
        goto out_error;
    {
        anon_vma_chain* avc = anon_vma_chain_alloc(GFP_KERNEL);
        if (!avc)
            goto out_error_free_anon_vma;

        // The new record joins the parent's tree: same root, the parent region's record as
        // its parent. The root stays alive while any record of its tree does.
        anon->root = pvma->anon_vma->root;
        anon->parent = pvma->anon_vma;
        get_anon_vma(anon->root);
        vma->anon_vma = anon;
        anon_vma_lock_write(anon);
        anon_vma_chain_link(vma, avc, anon);
        anon->parent->degree++;
        anon_vma_unlock_write(anon);
        return 0;
    }

out_error_free_anon_vma:
    put_anon_vma(anon);
out_error:
    unlink_anon_vmas(vma);
    return -ENOMEM;
}

void unlink_anon_vma_chains(vm_area_struct* vma)
{
    struct anon_vma* root = nullptr;

    // Newest first. A record whose tree becomes empty is no longer reachable from any
    // region: its chain stays on the list so the record is released after the lock is gone.
    list_head* head = &vma->anon_vma_chain;
    for (list_head* l = head->next; l != head;) {
        list_head* next = l->next;
        anon_vma_chain* avc = chain_of(l);
        struct anon_vma* anon = avc->anon_vma;
        root = lock_anon_vma_root(root, anon);
        anon_vma_interval_tree_remove(avc, &anon->rb_root);
        if (!anon->rb_root.rb_root.node) {
            anon->parent->degree--;
        } else {
            list_unlink(&avc->same_vma);
            anon_vma_chain_free(avc);
        }
        l = next;
    }
    if (vma->anon_vma) {
        vma->anon_vma->degree--;
        // The region no longer holds its record: a second unlink must not uncount it again.
        vma->anon_vma = nullptr;
    }
    unlock_anon_vma_root(root);

    // Newest first again: a child is released before the records it was forked from, so
    // the root goes last.
    for (list_head* l = head->next; l != head;) {
        list_head* next = l->next;
        anon_vma_chain* avc = chain_of(l);
        put_anon_vma(avc->anon_vma);
        list_unlink(&avc->same_vma);
        anon_vma_chain_free(avc);
        l = next;
    }
}

void __put_anon_vma(struct anon_vma* anon)
{
    struct anon_vma* root = anon->root;
    anon_vma_free(anon);
    if (root != anon && atomic_dec_and_test(&root->refcount))
        anon_vma_free(root);
}

void anon_vma_interval_tree_pre_update_vma(vm_area_struct* vma)
{
    list_head* head = &vma->anon_vma_chain;
    for (list_head* l = head->next; l != head; l = l->next) {
        anon_vma_chain* avc = chain_of(l);
        anon_vma_interval_tree_remove(avc, &avc->anon_vma->rb_root);
    }
}

void anon_vma_interval_tree_post_update_vma(vm_area_struct* vma)
{
    list_head* head = &vma->anon_vma_chain;
    for (list_head* l = head->next; l != head; l = l->next) {
        anon_vma_chain* avc = chain_of(l);
        anon_vma_interval_tree_insert(avc, &avc->anon_vma->rb_root);
    }
}

// ---- from a page to its anon_vma ----

struct anon_vma* page_anon_vma(page* p)
{
    auto word = reinterpret_cast<unsigned long>(READ_ONCE(compound_head(p)->mapping));
    if ((word & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON)
        return nullptr;
    return reinterpret_cast<struct anon_vma*>(word - PAGE_MAPPING_ANON);
}

struct anon_vma* page_get_anon_vma(page* p)
{
    struct anon_vma* anon = nullptr;

    rcu_read_lock();
    struct anon_vma* candidate = page_anon_vma(p);
    // An unmapped page's word may name a record already freed (and reused after the grace
    // period): only a mapped page's record is certain to be live at this point.
    if (candidate && page_mapped(p) && atomic_inc_not_zero(&candidate->refcount)) {
        anon = candidate;
        if (!page_mapped(p)) {
            rcu_read_unlock();
            put_anon_vma(anon);
            return nullptr;
        }
    }
    rcu_read_unlock();
    return anon;
}

struct anon_vma* page_lock_anon_vma_read(page* p)
{
    rcu_read_lock();
    struct anon_vma* anon = page_anon_vma(p);
    if (!anon || !page_mapped(p) || !atomic_inc_not_zero(&anon->refcount)) {
        rcu_read_unlock();
        return nullptr;
    }
    if (!page_mapped(p)) {
        rcu_read_unlock();
        put_anon_vma(anon);
        return nullptr;
    }
    // The reference keeps the record (and so its root) while the lock is awaited.
    rcu_read_unlock();
    anon_vma_lock_read(anon);
    if (atomic_dec_and_test(&anon->refcount)) {
        // Every region let go of it meanwhile: the walk has nothing to find.
        anon_vma_unlock_read(anon);
        __put_anon_vma(anon);
        return nullptr;
    }
    return anon;
}

// ---- map counts ----

namespace {

void set_anon_rmap(page* p, vm_area_struct* vma, unsigned long address, bool exclusive)
{
    struct anon_vma* anon = vma->anon_vma;
    BUG_ON(!anon);
    // A page that may be shared with other processes points at the oldest record that may
    // own it, so that every process mapping it finds it.
    if (!exclusive)
        anon = anon->root;
    WRITE_ONCE(p->mapping, reinterpret_cast<void*>(reinterpret_cast<unsigned long>(anon) + PAGE_MAPPING_ANON));
    p->index = linear_page_index(vma, address);
}

// The map counts and the mapped-page counters change in the map and unmap paths and in
// reclaim, all under the entry's table lock (preemption off), and never from an interrupt:
// on one processor a plain read and store stand for each atomic update.
static_assert(NR_CPUS == 1, "the plain map count updates need one processor");

inline int plain_add(atomic_t* c, int d)
{
    int v = __atomic_load_n(&c->counter, __ATOMIC_RELAXED) + d;
    __atomic_store_n(&c->counter, v, __ATOMIC_RELAXED);
    return v;
}

inline void plain_add(atomic_long_t* c, long d)
{
    __atomic_store_n(&c->counter, __atomic_load_n(&c->counter, __ATOMIC_RELAXED) + d, __ATOMIC_RELAXED);
}

inline void mapped_pages_add(page* p, node_stat_item item, long d)
{
    plain_add(&page_pgdat(p)->vm_stat[item], d);
    plain_add(&vm_node_stat[item], d);
}

// Drops one mapping; true when it was the last. An unbalanced removal of a page that was not
// mapped is reported and leaves the count (and so the statistics) where they were.
bool drop_mapcount(page* p)
{
    int now = plain_add(&p->_mapcount, -1);
    if (unlikely(now < -1)) {
        WARN_ON_ONCE(true);
        plain_add(&p->_mapcount, 1);
        return false;
    }
    return now == -1;
}

}  // namespace

void page_move_anon_rmap(page* p, vm_area_struct* vma)
{
    struct anon_vma* anon = vma->anon_vma;
    BUG_ON(!anon);
    WRITE_ONCE(compound_head(p)->mapping,
               reinterpret_cast<void*>(reinterpret_cast<unsigned long>(anon) + PAGE_MAPPING_ANON));
}

void page_add_new_anon_rmap(page* p, vm_area_struct* vma, unsigned long address, bool compound)
{
    BUG_ON(address < vma->vm_start || address >= vma->vm_end);
    // Nothing else can reach the new page yet: its flag is a plain update.
    WRITE_ONCE(p->flags, p->flags | PG_swapbacked);
    atomic_set(&p->_mapcount, 0);  // the first mapping
    mapped_pages_add(p, NR_ANON_MAPPED, 1);
    set_anon_rmap(p, vma, address, true);
}

void do_page_add_anon_rmap(page* p, vm_area_struct* vma, unsigned long address, int flags)
{
    bool first = plain_add(&p->_mapcount, 1) == 0;
    if (!first)
        return;
    mapped_pages_add(p, NR_ANON_MAPPED, 1);
    if (!PageAnon(p))
        set_anon_rmap(p, vma, address, flags & RMAP_EXCLUSIVE);
}

void page_add_anon_rmap(page* p, vm_area_struct* vma, unsigned long address, bool compound)
{
    do_page_add_anon_rmap(p, vma, address, compound ? RMAP_COMPOUND : 0);
}

namespace {

// The page's group lock keeps a file page's mapped count still while a charge move, which
// reads it, runs from the page's group; the lock is taken only then (the same test
// lock_page_memcg makes first), and without a move the map and unmap of a page stay in line.
// `counted` is the group whose statistics count the page's first mapping and last unmapping
// as well as the node (memory.stat's mapped_file, which a move carries to the page's new
// group): null with the controller off or for a page not charged. `locked` is the group to
// unlock, null when nothing was locked.
struct file_rmap_group {
    mem_cgroup* counted;
    mem_cgroup* locked;
};

inline file_rmap_group file_rmap_lock_memcg(page* p)
{
    if (mem_cgroup_disabled())
        return {nullptr, nullptr};
    mem_cgroup* memcg = page_memcg(compound_head(p));
    if (!memcg || atomic_read(&memcg->moving_account) <= 0)
        return {memcg, nullptr};
    memcg = lock_page_memcg(p);
    return {memcg, memcg};
}

// The group file_rmap_lock_memcg locked is the one to release: the page cannot change
// group while it is held, so the unlock needs no second lookup.
inline void file_rmap_unlock_memcg(file_rmap_group g)
{
    if (g.locked)
        __unlock_page_memcg(g.locked);
}

// A group's delta of the item changes only here and in a charge move, both with preemption
// off: on one processor neither runs inside the other, and no interrupt handler changes it.
inline void file_mapped_add(page* p, file_rmap_group g, long d)
{
    mapped_pages_add(p, NR_FILE_MAPPED, d);
    if (g.counted)
        mod_memcg_state_in_batch(g.counted, NR_FILE_MAPPED, d);
}

}  // namespace

void page_add_file_rmap(page* p, bool compound)
{
    file_rmap_group g = file_rmap_lock_memcg(p);
    if (plain_add(&p->_mapcount, 1) == 0)
        file_mapped_add(p, g, 1);
    file_rmap_unlock_memcg(g);
}

void page_remove_rmap(page* p, bool compound)
{
    // The mapping word stays: a racing add may already have set it again. A file page's
    // count changes under its group lock when a charge move may read it.
    bool anon = PageAnon(p);
    file_rmap_group g = anon ? file_rmap_group{} : file_rmap_lock_memcg(p);
    if (drop_mapcount(p)) {
        if (anon)
            mapped_pages_add(p, NR_ANON_MAPPED, -1);
        else
            file_mapped_add(p, g, -1);
        if (unlikely(PageMlocked(p)))
            clear_page_mlock(p);
    }
    file_rmap_unlock_memcg(g);
}

// ---- walking a page's mappings ----

unsigned long vma_address_of(unsigned long pgoff, const vm_area_struct* vma)
{
    if (pgoff < vma->vm_pgoff || pgoff - vma->vm_pgoff >= vma_pages(vma))
        return static_cast<unsigned long>(-EFAULT);
    return vma->vm_start + ((pgoff - vma->vm_pgoff) << PAGE_SHIFT);
}

unsigned long vma_address(page* p, const vm_area_struct* vma)
{
    return vma_address_of(p->index, vma);
}

namespace {

struct anon_vma* rmap_walk_anon_lock(page* p, rmap_walk_control* rwc)
{
    if (rwc->anon_lock)
        return rwc->anon_lock(p);
    struct anon_vma* anon = page_anon_vma(p);
    if (anon)
        anon_vma_lock_read(anon);
    return anon;
}

// One region of the walk: false to end it.
bool rmap_visit(page* p, vm_area_struct* vma, rmap_walk_control* rwc)
{
    cond_resched();
    if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg))
        return true;
    if (!rwc->rmap_one(p, vma, vma_address(p, vma), rwc->arg))
        return false;
    return !(rwc->done && rwc->done(p));
}

void rmap_walk_anon(page* p, rmap_walk_control* rwc, bool locked)
{
    struct anon_vma* anon;
    if (locked) {
        anon = page_anon_vma(p);
        BUG_ON(!anon);
    } else {
        anon = rmap_walk_anon_lock(p, rwc);
        if (!anon)
            return;
    }
    unsigned long first = p->index;
    unsigned long last = first + hpage_nr_pages(p) - 1;
    for (anon_vma_chain* avc = anon_vma_interval_tree_iter_first(&anon->rb_root, first, last); avc;
         avc = anon_vma_interval_tree_iter_next(avc, first, last)) {
        if (!rmap_visit(p, avc->vma, rwc))
            break;
    }
    if (!locked)
        anon_vma_unlock_read(anon);
}

void rmap_walk_file(page* p, rmap_walk_control* rwc, bool locked)
{
    address_space* mapping = page_mapping(p);
    if (!mapping)
        return;
    unsigned long first = p->index;
    unsigned long last = first + hpage_nr_pages(p) - 1;
    if (!locked)
        i_mmap_lock_read(mapping);
    for (vm_area_struct* vma = vma_interval_tree_iter_first(&mapping->i_mmap, first, last); vma;
         vma = vma_interval_tree_iter_next(vma, first, last)) {
        if (!rmap_visit(p, vma, rwc))
            break;
    }
    if (!locked)
        i_mmap_unlock_read(mapping);
}

}  // namespace

void rmap_walk(page* p, rmap_walk_control* rwc)
{
    if (PageAnon(p))
        rmap_walk_anon(p, rwc, false);
    else
        rmap_walk_file(p, rwc, false);
}

void rmap_walk_locked(page* p, rmap_walk_control* rwc)
{
    if (PageAnon(p))
        rmap_walk_anon(p, rwc, true);
    else
        rmap_walk_file(p, rwc, true);
}

// ---- reference aging ----

namespace {

struct page_referenced_arg {
    int mapcount;  // mappings still to find
    int referenced;
    unsigned long vm_flags;
    mem_cgroup* memcg;
};

bool page_referenced_in_vma(page* p, vm_area_struct* vma, unsigned long address, void* arg)
{
    auto* pra = static_cast<page_referenced_arg*>(arg);
    struct page_vma_mapped_walk pvmw = {p, vma, address, nullptr, nullptr, nullptr, 0};
    int referenced = 0;

    while (page_vma_mapped_walk(&pvmw)) {
        if (vma->vm_flags & VM_LOCKED) {
            // Reclaim leaves the page alone; no need to look further.
            page_vma_mapped_walk_done(&pvmw);
            pra->vm_flags |= VM_LOCKED;
            return false;
        }
        // Sequential readers touch each page once: that use is not a reason to keep it.
        if (ptep_clear_flush_young(vma, pvmw.address, pvmw.pte) && !(vma->vm_flags & VM_SEQREAD))
            referenced++;
        pra->mapcount--;
    }
    if (referenced) {
        pra->referenced++;
        pra->vm_flags |= vma->vm_flags;
    }
    return pra->mapcount != 0;
}

bool invalid_page_referenced_vma(vm_area_struct* vma, void* arg)
{
    auto* pra = static_cast<page_referenced_arg*>(arg);
    return !mm_match_cgroup(vma->vm_mm, pra->memcg);
}

bool page_not_mapped(page* p)
{
    return !page_mapped(p);
}

}  // namespace

int page_referenced(page* p, int is_locked, mem_cgroup* memcg, unsigned long* vm_flags)
{
    page_referenced_arg pra = {page_mapcount(p), 0, 0, memcg};
    *vm_flags = 0;
    if (!pra.mapcount || !page_rmap_target(p))
        return 0;

    // A file page's mapping is pinned only by the page lock; an anonymous page's anon_vma
    // by the lookup protocol.
    bool we_locked = false;
    if (!is_locked && !PageAnon(p)) {
        we_locked = trylock_page(p);
        if (!we_locked)
            return 1;
    }

    rmap_walk_control rwc = {};
    rwc.arg = &pra;
    rwc.rmap_one = page_referenced_in_vma;
    rwc.anon_lock = page_lock_anon_vma_read;
    if (memcg)
        rwc.invalid_vma = invalid_page_referenced_vma;
    rmap_walk(p, &rwc);
    *vm_flags = pra.vm_flags;

    if (we_locked)
        unlock_page(p);
    return pra.referenced;
}

// ---- cleaning for writeback ----

namespace {

bool page_mkclean_one(page* p, vm_area_struct* vma, unsigned long address, void* arg)
{
    auto* cleaned = static_cast<int*>(arg);
    // Synchronous: an entry being changed by another thread must not be passed over.
    struct page_vma_mapped_walk pvmw = {p, vma, address, nullptr, nullptr, nullptr, PVMW_SYNC};

    while (page_vma_mapped_walk(&pvmw)) {
        pte_t e = READ_ONCE(*pvmw.pte);
        if (!pte_dirty(e) && !pte_write(e))
            continue;
        // Cleared and flushed first, so no processor keeps writing through a stale TLB entry
        // after the page was found clean.
        e = ptep_clear_flush(vma, pvmw.address, pvmw.pte);
        e = pte_mkclean(pte_wrprotect(e));
        set_pte_at(vma->vm_mm, pvmw.address, pvmw.pte, e);
        (*cleaned)++;
    }
    return true;
}

bool invalid_mkclean_vma(vm_area_struct* vma, void* arg)
{
    // Writes to a private mapping never reach the file.
    return !(vma->vm_flags & VM_SHARED);
}

}  // namespace

int page_mkclean(page* p)
{
    BUG_ON(!PageLocked(p));
    if (!page_mapped(p))
        return 0;
    if (!page_mapping(p))
        return 0;

    int cleaned = 0;
    rmap_walk_control rwc = {};
    rwc.arg = &cleaned;
    rwc.rmap_one = page_mkclean_one;
    rwc.invalid_vma = invalid_mkclean_vma;
    rmap_walk(p, &rwc);
    return cleaned;
}

// ---- unmapping ----

namespace {

bool unmap_in_vma(page* p, vm_area_struct* vma, unsigned long address, void* arg)
{
    mm_struct* mm = vma->vm_mm;
    auto flags = static_cast<unsigned>(reinterpret_cast<unsigned long>(arg));
    struct page_vma_mapped_walk pvmw = {p, vma, address, nullptr, nullptr, nullptr,
                                 (flags & TTU_SYNC) ? PVMW_SYNC : 0u};
    bool ret = true;

    if ((flags & TTU_MUNLOCK) && !(vma->vm_flags & VM_LOCKED))
        return true;

    while (page_vma_mapped_walk(&pvmw)) {
        if (!(flags & TTU_IGNORE_MLOCK)) {
            if (vma->vm_flags & VM_LOCKED) {
                mlock_vma_page(p);
                ret = false;
                page_vma_mapped_walk_done(&pvmw);
                break;
            }
            if (flags & TTU_MUNLOCK)
                continue;
        }

        unsigned long addr = pvmw.address;
        pte_t* ptep = pvmw.pte;
        if (!(flags & TTU_IGNORE_ACCESS) && ptep_clear_flush_young(vma, addr, ptep)) {
            ret = false;  // in use: keep it
            page_vma_mapped_walk_done(&pvmw);
            break;
        }

        const bool migration = flags & (TTU_MIGRATION | TTU_SPLIT_FREEZE);
        // The page's migration entries are replaced back only by its (locked) owner.
        BUG_ON(migration && !PageLocked(p));

        pte_t old = ptep_clear_flush(vma, addr, ptep);
        if (pte_dirty(old))
            set_page_dirty(p);
        update_hiwater_rss(mm);

        if (migration) {
            unsigned type = pte_write(old) ? SWP_MIGRATION_WRITE : SWP_MIGRATION_READ;
            set_pte_at(mm, addr, ptep, swp_entry_pte(type, page_to_pfn(p)));
            // The page stays counted in the address space until migration ends.
        } else if (PageAnon(p)) {
            unsigned long entry = p->private_data;
            if (WARN_ON_ONCE(PageSwapBacked(p) != PageSwapCache(p))) {
                set_pte_at(mm, addr, ptep, old);
                ret = false;
                page_vma_mapped_walk_done(&pvmw);
                break;
            }
            if (!PageSwapBacked(p)) {
                // Lazily freed: a clean page is dropped; one written again since is kept.
                if (!PageDirty(p)) {
                    add_rss(mm, MM_ANONPAGES, -1);
                    goto discard;
                }
                set_pte_at(mm, addr, ptep, old);
                SetPageSwapBacked(p);
                ret = false;
                page_vma_mapped_walk_done(&pvmw);
                break;
            }
            if (swap_duplicate(entry) < 0) {
                set_pte_at(mm, addr, ptep, old);
                ret = false;
                page_vma_mapped_walk_done(&pvmw);
                break;
            }
            if (list_empty(&mm->mmlist)) {
                spin_lock(&mmlist_lock);
                if (list_empty(&mm->mmlist))
                    list_push_front(&mm->mmlist, &init_mm.mmlist);
                spin_unlock(&mmlist_lock);
            }
            add_rss(mm, MM_ANONPAGES, -1);
            add_rss(mm, MM_SWAPENTS, 1);
            set_pte_at(mm, addr, ptep, swp_entry_to_pte(entry));
        } else {
            add_rss(mm, PageSwapBacked(p) ? MM_SHMEMPAGES : MM_FILEPAGES, -1);
        }
    discard:
        page_remove_rmap(p, false);
        put_page(p);
    }
    return ret;
}

// A stack that exec is still moving has entries the walk could miss.
bool invalid_migration_vma(vm_area_struct* vma, void* arg)
{
    constexpr unsigned long incomplete = VM_SEQREAD | VM_RANDREAD;
    return (vma->vm_flags & VM_GROWSDOWN) && (vma->vm_flags & incomplete) == incomplete;
}

}  // namespace

bool try_to_unmap(page* p, unsigned flags)
{
    rmap_walk_control rwc = {};
    rwc.arg = reinterpret_cast<void*>(static_cast<unsigned long>(flags));
    rwc.rmap_one = unmap_in_vma;
    rwc.done = page_not_mapped;
    rwc.anon_lock = page_lock_anon_vma_read;
    if ((flags & (TTU_MIGRATION | TTU_SPLIT_FREEZE)) && PageAnon(p))
        rwc.invalid_vma = invalid_migration_vma;

    if (flags & TTU_RMAP_LOCKED)
        rmap_walk_locked(p, &rwc);
    else
        rmap_walk(p, &rwc);
    return page_mapcount(p) == 0;
}

void try_to_munlock(page* p)
{
    BUG_ON(!PageLocked(p) || PageLRU(p));
    rmap_walk_control rwc = {};
    rwc.arg = reinterpret_cast<void*>(static_cast<unsigned long>(TTU_MUNLOCK));
    rwc.rmap_one = unmap_in_vma;
    rwc.done = page_not_mapped;
    rwc.anon_lock = page_lock_anon_vma_read;
    rmap_walk(p, &rwc);
}

}  // namespace varnu
