// madvise: advice about how a range of the current address space will be used. Flag advices
// split and merge regions under mmap_sem held for writing; the page advices (read-ahead,
// discard, lazy free, hole punch, deactivate, page-out) leave the regions alone and hold it
// for reading, walking the page tables under the page-table lock.
//
// The range is checked whole before any region is touched: a misaligned start, a length that
// wraps or a range reaching above the address space changes nothing. Holes inside the range
// do not stop the work; they are reported (-ENOMEM) once the mapped parts were advised.
#include <asm/pgtable.h>
#include <uapi/varnu/fadvise.h>
#include <uapi/varnu/mman.h>
#include <varnu/address_space.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/list.h>
#include <varnu/madvise.h>
#include <varnu/mm.h>
#include <varnu/mm_inline.h>
#include <varnu/mm_unmap.h>
#include <varnu/mmu_gather.h>
#include <varnu/namei.h>
#include <varnu/pagemap.h>
#include <varnu/pagewalk.h>
#include <varnu/readahead.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/shmem_fs.h>
#include <varnu/signal.h>
#include <varnu/stat.h>
#include <varnu/swap.h>
#include <varnu/swapops.h>
#include <varnu/vmscan.h>
#include <varnu/xarray.h>

#include "zap_services.h"

namespace varnu {

namespace {

constexpr unsigned long PG_BYTES = 1ul << PAGE_SHIFT;
constexpr int MADV_LAST = MADV_PAGEOUT;
// Bit n set: advice n exists (0-4, 8-11, 16-21).
constexpr unsigned long MADV_VALID_MASK = 0x3f0f1f;
// Bit n set: advice n only reads the region list (3, 4, 8, 9, 20, 21).
constexpr unsigned long MADV_READ_LOCK_MASK = 0x300318;
static_assert(MADV_VALID_MASK == (1ul << MADV_NORMAL | 1ul << MADV_RANDOM | 1ul << MADV_SEQUENTIAL |
                                  1ul << MADV_WILLNEED | 1ul << MADV_DONTNEED | 1ul << MADV_FREE |
                                  1ul << MADV_REMOVE | 1ul << MADV_DONTFORK | 1ul << MADV_DOFORK |
                                  1ul << MADV_DONTDUMP | 1ul << MADV_DODUMP | 1ul << MADV_WIPEONFORK |
                                  1ul << MADV_KEEPONFORK | 1ul << MADV_COLD | 1ul << MADV_PAGEOUT));
static_assert(MADV_READ_LOCK_MASK == (1ul << MADV_WILLNEED | 1ul << MADV_DONTNEED | 1ul << MADV_FREE |
                                      1ul << MADV_REMOVE | 1ul << MADV_COLD | 1ul << MADV_PAGEOUT));

// Regions whose pages the LRU advices may not touch: locked pages stay, huge and raw-frame
// regions have no pages of the kind the walkers handle.
bool can_madv_lru_vma(const vm_area_struct* vma)
{
    return !(vma->vm_flags & (VM_LOCKED | VM_HUGETLB | VM_PFNMAP));
}

// The file offset of address start of a file region, in 64 bits.
s64 region_file_offset(const vm_area_struct* vma, unsigned long start)
{
    return s64(start - vma->vm_start) + (s64(vma->vm_pgoff) << PAGE_SHIFT);
}

// ---- flag changes ----------------------------------------------------------------------

// Splits vma at addr for a flag change. The map-count limit is reported as such; any other
// shortage of a split is a temporary one.
int madvise_split(mm_struct* mm, vm_area_struct* vma, unsigned long addr, int new_below)
{
    if (mm->map_count >= sysctl_max_map_count)
        return -ENOMEM;
    int err = __split_vma(mm, vma, addr, new_below);
    return err == -ENOMEM ? -EAGAIN : err;
}

int madvise_behavior(vm_area_struct* vma, vm_area_struct** prev, unsigned long start, unsigned long end,
                     int behavior)
{
    mm_struct* mm = vma->vm_mm;
    unsigned long new_flags = vma->vm_flags;
    switch (behavior) {
    case MADV_NORMAL:
        new_flags &= ~(VM_SEQREAD | VM_RANDREAD);
        break;
    case MADV_SEQUENTIAL:
        new_flags = (new_flags & ~VM_RANDREAD) | VM_SEQREAD;
        break;
    case MADV_RANDOM:
        new_flags = (new_flags & ~VM_SEQREAD) | VM_RANDREAD;
        break;
    case MADV_DONTFORK:
        new_flags |= VM_DONTCOPY;
        break;
    case MADV_DOFORK:
        // An I/O mapping's frames cannot be copied into a child.
        if (vma->vm_flags & VM_IO)
            return -EINVAL;
        new_flags &= ~VM_DONTCOPY;
        break;
    case MADV_DONTDUMP:
        new_flags |= VM_DONTDUMP;
        break;
    case MADV_DODUMP:
        // Special mappings stay out of dumps: reading them may have side effects.
        if (new_flags & VM_SPECIAL)
            return -EINVAL;
        new_flags &= ~VM_DONTDUMP;
        break;
    case MADV_WIPEONFORK:
        // Only private anonymous memory can be handed to a child as fresh zero pages.
        if (vma->vm_file || (vma->vm_flags & VM_SHARED))
            return -EINVAL;
        new_flags |= VM_WIPEONFORK;
        break;
    case MADV_KEEPONFORK:
        new_flags &= ~VM_WIPEONFORK;
        break;
    default:
        return -EINVAL;
    }

    if (new_flags == vma->vm_flags) {
        *prev = vma;
        return 0;
    }
    unsigned long pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
    vm_area_struct* merged = vma_merge(mm, *prev, start, end, new_flags, vma->anon_vma, vma->vm_file, pgoff);
    if (merged) {
        vma = merged;
    } else {
        if (start != vma->vm_start) {
            int err = madvise_split(mm, vma, start, 1);
            if (err) {
                *prev = vma;
                return err;
            }
        }
        if (end != vma->vm_end) {
            int err = madvise_split(mm, vma, end, 0);
            if (err) {
                *prev = vma;
                return err;
            }
        }
    }
    *prev = vma;
    WRITE_ONCE(vma->vm_flags, new_flags);
    return 0;
}

// ---- read-ahead --------------------------------------------------------------------------

// Starts reading one swap entry back into the swap cache.
void swapin_entry_async(pte_t entry, vm_area_struct* vma, unsigned long addr)
{
    page* p = read_swap_cache_async(pte_to_swp_entry(entry), GFP_HIGHUSER_MOVABLE, vma, addr, false);
    if (p)
        put_page(p);
}

int swapin_walk_pmd_entry(pgd_t* pmd, unsigned long addr, unsigned long end, mm_walk* walk)
{
    for (; addr < end; addr += PG_BYTES) {
        spinlock* ptl;
        pte_t* pte = pte_offset_map_lock(walk->mm, pmd, addr, &ptl);
        pte_t entry = *pte;
        pte_unmap_unlock(pte, ptl);
        // Migration entries are not swap entries: the page is in memory.
        if (is_swap_pte(entry) && !is_migration_pte(entry))
            swapin_entry_async(entry, walk->vma, addr);
    }
    return 0;
}

const mm_walk_ops swapin_walk_ops = {.pmd_entry = swapin_walk_pmd_entry};

void shmem_swapin_range(address_space* mapping, unsigned long first, unsigned long last)
{
    for (unsigned long index = first; index <= last; index++) {
        void* e = find_get_entry(mapping, u32(index));
        if (!e)
            continue;
        if (xa_is_value(e)) {
            // A shared-memory page out on swap: read it into the swap cache.
            page* p = read_swap_cache_async(xa_to_value(e), GFP_HIGHUSER_MOVABLE, nullptr, 0, false);
            if (p)
                put_page(p);
            continue;
        }
        put_page(static_cast<page*>(e));
    }
}

int madvise_willneed(vm_area_struct* vma, vm_area_struct** prev, unsigned long start, unsigned long end)
{
    mm_struct* mm = vma->vm_mm;
    filp* file = vma->vm_file;
    *prev = vma;
    if (!file) {
        (void)walk_page_range(mm, start, end, &swapin_walk_ops, nullptr);
        lru_add_drain();
        return 0;
    }
    if (shmem_mapping(file->f_mapping)) {
        unsigned long first = ((start - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
        unsigned long last = ((end - 1 - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
        shmem_swapin_range(file->f_mapping, first, last);
        lru_add_drain();
        return 0;
    }
    // Read-ahead sleeps on I/O: the lock is dropped and the region looked up afresh.
    *prev = nullptr;
    s64 offset = region_file_offset(vma, start);
    get_file(file);
    up_read(&mm->mmap_sem);
    (void)vfs_fadvise(file, offset, s64(end - start), POSIX_FADV_WILLNEED);
    fput(file);
    down_read(&mm->mmap_sem);
    return 0;
}

// ---- discarding and lazy freeing --------------------------------------------------------

int madvise_free_pmd_entry(pgd_t* pmd, unsigned long addr, unsigned long end, mm_walk* walk)
{
    mmu_gather* tlb = static_cast<mmu_gather*>(walk->private_data);
    mm_struct* mm = tlb->mm;
    vm_area_struct* vma = walk->vma;
    long nr_swap = 0;

    tlb_change_page_size(tlb, PG_BYTES);
    spinlock* ptl;
    pte_t* first = pte_offset_map_lock(mm, pmd, addr, &ptl);
    pte_t* pte = first;
    for (; addr != end; pte++, addr += PG_BYTES) {
        pte_t ptent = *pte;
        if (pte_none(ptent))
            continue;
        if (!pte_present(ptent)) {
            // The contents are not wanted: a swapped-out copy goes at once.
            if (is_migration_pte(ptent))
                continue;
            nr_swap--;
            (void)free_swap_and_cache(pte_to_swp_entry(ptent));
            pte_clear(mm, addr, pte);
            continue;
        }
        page* p = vm_normal_page(vma, addr, ptent);
        if (!p)
            continue;
        if (PageSwapCache(p) || PageDirty(p)) {
            if (!trylock_page(p))
                continue;
            // Another mapping may still want the contents.
            if (page_mapcount(p) != 1) {
                unlock_page(p);
                continue;
            }
            if (PageSwapCache(p) && !try_to_free_swap(p)) {
                unlock_page(p);
                continue;
            }
            page_flag_clear(p, PG_dirty);
            unlock_page(p);
        }
        // A write after this makes the entry dirty again, and reclaim then keeps the page.
        if (pte_young(ptent) || pte_dirty(ptent)) {
            ptent = ptep_get_and_clear(mm, addr, pte);
            ptent = pte_mkclean(pte_mkold(ptent));
            set_pte_at(mm, addr, pte, ptent);
            tlb_remove_tlb_entry(tlb, pte, addr);
        }
        mark_page_lazyfree(p);
    }
    if (nr_swap)
        add_mm_counter(mm, MM_SWAPENTS, nr_swap);
    pte_unmap_unlock(first, ptl);
    cond_resched();
    return 0;
}

const mm_walk_ops madvise_free_walk_ops = {.pmd_entry = madvise_free_pmd_entry};

int madvise_free_single_vma(vm_area_struct* vma, unsigned long start, unsigned long end)
{
    mm_struct* mm = vma->vm_mm;
    if (!vma_is_anonymous(vma))
        return -EINVAL;
    if (start < vma->vm_start)
        start = vma->vm_start;
    if (end > vma->vm_end)
        end = vma->vm_end;
    if (start >= end)
        return -EINVAL;
    lru_add_drain();
    mmu_gather tlb;
    tlb_gather_mmu(&tlb, mm, start, end);
    update_hiwater_rss(mm);
    (void)walk_page_range(mm, start, end, &madvise_free_walk_ops, &tlb);
    tlb_finish_mmu(&tlb, start, end);
    return 0;
}

int madvise_dontneed_free(vm_area_struct* vma, vm_area_struct** prev, unsigned long start,
                          unsigned long end, int behavior)
{
    *prev = vma;
    if (!can_madv_lru_vma(vma))
        return -EINVAL;
    if (behavior == MADV_DONTNEED) {
        zap_page_range(vma, start, end - start);
        return 0;
    }
    return madvise_free_single_vma(vma, start, end);
}

// ---- hole punch -------------------------------------------------------------------------

int madvise_remove(vm_area_struct* vma, vm_area_struct** prev, unsigned long start, unsigned long end)
{
    mm_struct* mm = vma->vm_mm;
    // The lock is dropped around the punch.
    *prev = nullptr;
    if (vma->vm_flags & VM_LOCKED)
        return -EINVAL;
    filp* f = vma->vm_file;
    if (!f || !f->f_mapping || !f->f_mapping->host)
        return -EINVAL;
    if ((vma->vm_flags & (VM_SHARED | VM_WRITE)) != (VM_SHARED | VM_WRITE))
        return -EACCES;
    s64 offset = region_file_offset(vma, start);
    get_file(f);
    up_read(&mm->mmap_sem);
    long error = vfs_fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, s64(end - start));
    fput(f);
    down_read(&mm->mmap_sem);
    return int(error);
}

// ---- deactivation and page-out ------------------------------------------------------------

struct cold_walk {
    mmu_gather* tlb;
    bool pageout;
};

int cold_or_pageout_pmd_entry(pgd_t* pmd, unsigned long addr, unsigned long end, mm_walk* walk)
{
    cold_walk* w = static_cast<cold_walk*>(walk->private_data);
    mmu_gather* tlb = w->tlb;
    mm_struct* mm = tlb->mm;
    vm_area_struct* vma = walk->vma;

    if (fatal_signal_pending(current))
        return -EINTR;
    list_head page_list;
    list_init(&page_list);
    tlb_change_page_size(tlb, PG_BYTES);
    spinlock* ptl;
    pte_t* first = pte_offset_map_lock(mm, pmd, addr, &ptl);
    pte_t* pte = first;
    for (; addr != end; pte++, addr += PG_BYTES) {
        pte_t ptent = *pte;
        if (!pte_present(ptent))
            continue;
        page* p = vm_normal_page(vma, addr, ptent);
        if (!p)
            continue;
        // A page another mapping uses is not this process's to push out.
        if (page_mapcount(p) != 1)
            continue;
        if (pte_young(ptent)) {
            ptent = ptep_get_and_clear(mm, addr, pte);
            ptent = pte_mkold(ptent);
            set_pte_at(mm, addr, pte, ptent);
            tlb_remove_tlb_entry(tlb, pte, addr);
        }
        ClearPageReferenced(p);
        if (!w->pageout) {
            deactivate_page(p);
            continue;
        }
        if (isolate_lru_page(p))
            continue;
        if (PageUnevictable(p))
            putback_lru_page(p);
        else
            list_push_front(&p->lru, &page_list);
    }
    pte_unmap_unlock(first, ptl);
    // Reclaim sleeps: only after the page-table lock is dropped.
    if (w->pageout && !list_empty(&page_list))
        (void)reclaim_pages(&page_list);
    cond_resched();
    return 0;
}

const mm_walk_ops cold_walk_ops = {.pmd_entry = cold_or_pageout_pmd_entry};

void madvise_cold_page_range(vm_area_struct* vma, unsigned long start, unsigned long end, bool pageout)
{
    mmu_gather tlb;
    cold_walk w = {&tlb, pageout};
    lru_add_drain();
    tlb_gather_mmu(&tlb, vma->vm_mm, start, end);
    (void)walk_page_range(vma->vm_mm, start, end, &cold_walk_ops, &w);
    tlb_finish_mmu(&tlb, start, end);
}

int madvise_cold(vm_area_struct* vma, vm_area_struct** prev, unsigned long start, unsigned long end)
{
    *prev = vma;
    if (!can_madv_lru_vma(vma))
        return -EINVAL;
    madvise_cold_page_range(vma, start, end, false);
    return 0;
}

// Pushing out a file's pages evicts them for every user: only its owner or a writer may.
bool can_do_pageout(vm_area_struct* vma)
{
    if (!vma->vm_file)
        return true;
    inode* ino = vma->vm_file->f_inode;
    return inode_owner_or_capable(ino) || inode_permission(ino, PERM_WRITE) == 0;
}

int madvise_pageout(vm_area_struct* vma, vm_area_struct** prev, unsigned long start, unsigned long end)
{
    *prev = vma;
    if (!can_madv_lru_vma(vma))
        return -EINVAL;
    if (!can_do_pageout(vma))
        return 0;
    madvise_cold_page_range(vma, start, end, true);
    return 0;
}

int madvise_vma(vm_area_struct* vma, vm_area_struct** prev, unsigned long start, unsigned long end,
                int behavior)
{
    switch (behavior) {
    case MADV_REMOVE:
        return madvise_remove(vma, prev, start, end);
    case MADV_WILLNEED:
        return madvise_willneed(vma, prev, start, end);
    case MADV_COLD:
        return madvise_cold(vma, prev, start, end);
    case MADV_PAGEOUT:
        return madvise_pageout(vma, prev, start, end);
    case MADV_FREE:
    case MADV_DONTNEED:
        return madvise_dontneed_free(vma, prev, start, end, behavior);
    default:
        return madvise_behavior(vma, prev, start, end, behavior);
    }
}

}  // namespace

bool madvise_behavior_valid(int behavior)
{
    return behavior >= 0 && behavior <= MADV_LAST && ((MADV_VALID_MASK >> behavior) & 1);
}

bool madvise_need_mmap_write(int behavior)
{
    return !(behavior >= 0 && behavior <= MADV_LAST && ((MADV_READ_LOCK_MASK >> behavior) & 1));
}

long sys_madvise(unsigned long start, size_t len_in, int behavior)
{
    if (!madvise_behavior_valid(behavior))
        return -EINVAL;
    if (start & (PG_BYTES - 1))
        return -EINVAL;
    size_t len = (len_in + PG_BYTES - 1) & ~(PG_BYTES - 1);
    // A length within a page of the top rounds to 0.
    if (len_in && !len)
        return -EINVAL;
    unsigned long end = start + len;
    if (end < start)
        return -EINVAL;
    if (end == start)
        return 0;
    mm_struct* mm = current->mm;
    // Nothing can be mapped above the address space: refuse before advising the part below.
    if (end > mm->task_size)
        return -ENOMEM;

    bool write = madvise_need_mmap_write(behavior);
    if (write) {
        if (down_write_killable(&mm->mmap_sem))
            return -EINTR;
    } else {
        down_read(&mm->mmap_sem);
    }

    vm_area_struct* prev;
    vm_area_struct* vma = find_vma_prev(mm, start, &prev);
    if (vma && start > vma->vm_start)
        prev = vma;
    int unmapped_error = 0;
    int error;
    for (;;) {
        error = -ENOMEM;
        if (!vma)
            break;
        // A hole before the region: skip it, reporting it at the end.
        if (start < vma->vm_start) {
            unmapped_error = -ENOMEM;
            start = vma->vm_start;
            if (start >= end)
                break;
        }
        unsigned long tmp = vma->vm_end < end ? vma->vm_end : end;
        error = madvise_vma(vma, &prev, start, tmp, behavior);
        if (error)
            break;
        start = tmp;
        if (prev && start < prev->vm_end)
            start = prev->vm_end;
        error = unmapped_error;
        if (start >= end)
            break;
        // A worker that dropped the lock leaves no prev: the list may have changed.
        vma = prev ? prev->vm_next : find_vma(mm, start);
    }

    if (write)
        up_write(&mm->mmap_sem);
    else
        up_read(&mm->mmap_sem);
    return error;
}

}  // namespace varnu
