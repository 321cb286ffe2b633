// Reverse mapping: from a page to the page-table entries that map it.
//
// A file page is found through the interval tree of regions in its address_space. An
// anonymous page points (mapping word, anonymous bit set) at one anon_vma; each anon_vma keeps
// an interval tree of anon_vma_chain links to the regions that may map its pages. Regions
// inherited at fork link to every anon_vma of their parent's region, so a page not yet copied
// is found in every process that still maps it. The anon_vmas of one fork tree share the
// root's semaphore.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/cpumask.h>
#include <varnu/list.h>
#include <varnu/mm_region.h>
#include <varnu/mm_types.h>
#include <varnu/rbtree.h>
#include <varnu/rwsem.h>
#include <varnu/types.h>

namespace varnu {

struct page;
struct mem_cgroup;

struct anon_vma {
    struct anon_vma* root;  // its semaphore serves the whole tree
    rw_semaphore rwsem;     // only the root's is ever taken
    atomic_t refcount;      // references held without the lock (lookups from pages, children on the root)
    unsigned degree;        // regions using it as their own plus child records: decides reuse at fork
    struct anon_vma* parent;
    rb_root_cached rb_root;  // anon_vma_chain links of the attached regions
};

// One link between a region and an anon_vma.
struct anon_vma_chain {
    vm_area_struct* vma;
    struct anon_vma* anon_vma;
    list_head same_vma;  // in the region's anon_vma_chain list, newest first
    rb_node rb;          // in the anon_vma's tree (root's lock)
    unsigned long rb_subtree_last;
};

// Start-up: the "anon_vma" and "anon_vma_chain" caches (failure is fatal).
void anon_vma_init();

[[nodiscard]] int __anon_vma_prepare(vm_area_struct* vma);
// Gives the region an anon_vma for its new anonymous pages: 0 or -ENOMEM.
[[nodiscard]] inline int anon_vma_prepare(vm_area_struct* vma)
{
    if (vma->anon_vma)
        return 0;
    return __anon_vma_prepare(vma);
}
// Links dst to every anon_vma of src (split, merge, copy): 0 or -ENOMEM with nothing linked.
[[nodiscard]] int anon_vma_clone(vm_area_struct* dst, vm_area_struct* src);
// Gives a child region of a fork its links and, unless one could be reused, its own anon_vma.
// A parent region without anonymous pages gives nothing: that is seen in line.
[[nodiscard]] int anon_vma_fork_links(vm_area_struct* vma, vm_area_struct* pvma);
[[nodiscard]] inline int anon_vma_fork(vm_area_struct* vma, vm_area_struct* pvma)
{
    if (!pvma->anon_vma)
        return 0;
    return anon_vma_fork_links(vma, pvma);
}
// Removes every link of the region and frees the anon_vmas no region uses any more. A region
// that never had anonymous pages has neither a record nor links: that is seen in line, as
// every region of an address space that goes passes here.
void unlink_anon_vma_chains(vm_area_struct* vma);
inline void unlink_anon_vmas(vm_area_struct* vma)
{
    if (!vma->anon_vma && list_empty(&vma->anon_vma_chain))
        return;
    unlink_anon_vma_chains(vma);
}

inline void anon_vma_lock_write(struct anon_vma* anon) { down_write(&anon->root->rwsem); }
inline void anon_vma_unlock_write(struct anon_vma* anon) { up_write(&anon->root->rwsem); }
inline void anon_vma_lock_read(struct anon_vma* anon) { down_read(&anon->root->rwsem); }
inline void anon_vma_unlock_read(struct anon_vma* anon) { up_read(&anon->root->rwsem); }

inline void get_anon_vma(struct anon_vma* anon) { atomic_inc(&anon->refcount); }
// Frees a record whose count reached 0 (and its root when that was the root's last reference).
void __put_anon_vma(struct anon_vma* anon);
inline void put_anon_vma(struct anon_vma* anon)
{
    if (atomic_dec_and_test(&anon->refcount))
        __put_anon_vma(anon);
}

// The anon_vma of a mapped anonymous page, referenced (put_anon_vma) or read-locked
// (page_unlock_anon_vma_read); none when the page is not (or no longer) mapped.
struct anon_vma* page_get_anon_vma(page* p);
struct anon_vma* page_lock_anon_vma_read(page* p);
inline void page_unlock_anon_vma_read(struct anon_vma* anon) { anon_vma_unlock_read(anon); }
// The anon_vma a page's mapping word names, or none for a page that is not anonymous.
struct anon_vma* page_anon_vma(page* p);

// The anon_vma interval tree: chains keyed by their region's page range.
void anon_vma_interval_tree_insert(anon_vma_chain* node, rb_root_cached* root);
void anon_vma_interval_tree_remove(anon_vma_chain* node, rb_root_cached* root);
anon_vma_chain* anon_vma_interval_tree_iter_first(rb_root_cached* root, unsigned long first, unsigned long last);
anon_vma_chain* anon_vma_interval_tree_iter_next(anon_vma_chain* node, unsigned long first, unsigned long last);
// Around a change of a region's bounds or offset, with its anon_vma locked for writing:
// take its chains out of their trees, then put them back under the new key.
void anon_vma_interval_tree_pre_update_vma(vm_area_struct* vma);
void anon_vma_interval_tree_post_update_vma(vm_area_struct* vma);

// ---- map counts (the caller holds the entry's page-table lock) ----
constexpr int RMAP_EXCLUSIVE = 0x1;
constexpr int RMAP_COMPOUND = 0x2;
void page_move_anon_rmap(page* p, vm_area_struct* vma);
void page_add_anon_rmap(page* p, vm_area_struct* vma, unsigned long address, bool compound);
void do_page_add_anon_rmap(page* p, vm_area_struct* vma, unsigned long address, int flags);
void page_add_new_anon_rmap(page* p, vm_area_struct* vma, unsigned long address, bool compound);
// One more page-table mapping of a page already mapped (fork's copy of an entry), under the
// table lock: a plain update, as for file_rmap_add below.
inline void page_dup_rmap(page* p, bool compound)
{
    static_assert(NR_CPUS == 1, "the plain map count update needs one processor");
    __atomic_store_n(&p->_mapcount.counter, __atomic_load_n(&p->_mapcount.counter, __ATOMIC_RELAXED) + 1,
                     __ATOMIC_RELAXED);
}
void page_add_file_rmap(page* p, bool compound);
void page_remove_rmap(page* p, bool compound);

// A file page's mapping added or removed where the page stays mapped elsewhere (a program's
// text that other processes map): the count alone changes. Only the first mapping and the
// last one move the mapped-page statistics, which a charge move reads under the page's group
// lock; every other change leaves page_mapped() as it was, so these need neither the lock nor
// the statistics, and page_add_file_rmap and page_remove_rmap take the rest. The caller holds
// the entry's table lock (preemption off); on one processor no other task runs meanwhile and
// no interrupt handler maps or unmaps a user page, so a plain read and store stand for the
// atomic update.
inline void file_rmap_add(page* p)
{
    static_assert(NR_CPUS == 1, "the plain map count update needs one processor");
    int c = __atomic_load_n(&p->_mapcount.counter, __ATOMIC_RELAXED);
    if (likely(c >= 0)) {
        __atomic_store_n(&p->_mapcount.counter, c + 1, __ATOMIC_RELAXED);
        return;
    }
    page_add_file_rmap(p, false);
}

// The same for the removal of a page's mapping, anonymous or not: an anonymous page's first
// mapping and last unmapping alone move NR_ANON_MAPPED (and only the last clears its mlock),
// so a removal that leaves it mapped (a page that a fork shares, zapped by the child's exit)
// changes the count alone as well.
inline void page_rmap_remove(page* p)
{
    static_assert(NR_CPUS == 1, "the plain map count update needs one processor");
    int c = __atomic_load_n(&p->_mapcount.counter, __ATOMIC_RELAXED);
    if (likely(c > 0)) {
        __atomic_store_n(&p->_mapcount.counter, c - 1, __ATOMIC_RELAXED);
        return;
    }
    page_remove_rmap(p, false);
}

// The address of page index `pgoff` in the region, or -EFAULT as an address when the region
// does not cover it.
unsigned long vma_address_of(unsigned long pgoff, const vm_area_struct* vma);
unsigned long vma_address(page* p, const vm_area_struct* vma);

// ---- walking a page's mappings ----
struct rmap_walk_control {
    void* arg;
    bool (*rmap_one)(page* p, vm_area_struct* vma, unsigned long address, void* arg);  // false: stop
    bool (*done)(page* p);                                   // optional; true: stop
    struct anon_vma* (*anon_lock)(page* p);                  // optional; default: read-lock the page's
    bool (*invalid_vma)(vm_area_struct* vma, void* arg);     // optional; true: skip the region
};
void rmap_walk(page* p, rmap_walk_control* rwc);
// The same with the anon_vma (or the mapping's i_mmap_rwsem) already held by the caller.
void rmap_walk_locked(page* p, rmap_walk_control* rwc);

// Unmap flags.
constexpr unsigned TTU_MIGRATION = 0x1;
constexpr unsigned TTU_MUNLOCK = 0x2;
constexpr unsigned TTU_IGNORE_MLOCK = 0x8;
constexpr unsigned TTU_IGNORE_ACCESS = 0x10;
constexpr unsigned TTU_BATCH_FLUSH = 0x40;
constexpr unsigned TTU_RMAP_LOCKED = 0x80;
constexpr unsigned TTU_SPLIT_FREEZE = 0x100;
constexpr unsigned TTU_SYNC = 0x200;

// Mappings that referenced the page since the last call (accessed bits cleared), or 1 when
// the page lock of a file page was busy; vm_flags collects the referencing regions' flags.
int page_referenced(page* p, int is_locked, mem_cgroup* memcg, unsigned long* vm_flags);
// Write-protects and cleans every shared mapping of a locked page: the entries cleaned.
int page_mkclean(page* p);
// True when the page is no longer mapped.
bool try_to_unmap(page* p, unsigned flags);
// A locked page off the LRU: mlocked again when a locked region still maps it.
void try_to_munlock(page* p);

}  // namespace varnu
