// Bulk operations on the page tables of user regions: the copy into a child at fork, the zap
// of a range (pages leave the tables first and are released by the TLB gather only after the
// flush), the unmapping of a file range from every region that maps it, and the freeing of
// tables no region needs any more. Also the two rules every walker applies to an entry: which
// page it stands for and how an impossible one is reported.
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/mm.h>
#include <varnu/mm_unmap.h>
#include <varnu/mmu_gather.h>
#include <varnu/mmzone.h>
#include <varnu/panic.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/spinlock.h>
#include <varnu/swap.h>
#include <varnu/swapops.h>

#include "region_services.h"
#include "zap_services.h"

namespace varnu {

extern spinlock mmlist_lock;

namespace {

constexpr unsigned long PG_BYTES = 1ul << PAGE_SHIFT;
constexpr unsigned COPY_PROGRESS_STEP = 32;

bool is_cow_mapping(unsigned long flags) { return (flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE; }

// The page a migration entry names, or none when its frame has no descriptor.
page* migration_entry_page(pte_t entry)
{
    unsigned long pfn = pte_swp_offset(entry);
    if (!pfn_valid(pfn) || pfn > highest_memmap_pfn)
        return nullptr;
    return pfn_to_page(pfn);
}

// Calls fn(slot, addr, next) for every directory slot of [addr, end) that holds a table,
// where [addr, next) is the part of the range the slot covers; a bad slot is reported,
// cleared and skipped. A false result of fn ends the walk, and the walk's result is false.
template <typename Fn>
bool for_each_table_slot(pgd_t* pgd, unsigned long addr, unsigned long end, Fn&& fn)
{
    do {
        unsigned long next = pgd_addr_end(addr, end);
        pgd_t e = READ_ONCE(*pgd);
        if (pgd_none(e))
            continue;
        if (pgd_bad(e)) {
            pgd_clear_bad(pgd);
            continue;
        }
        if (!fn(pgd, addr, next))
            return false;
    } while (pgd++, addr = pgd_addr_end(addr, end), addr != end);
    return true;
}

struct bad_pte_window {
    unsigned long resume;
    unsigned long nr_shown;
    unsigned long nr_unshown;
};
bad_pte_window bad_pte_state;

}  // namespace

// ---- the two entry rules ----

void print_bad_pte(vm_area_struct* vma, unsigned long addr, pte_t pte, page* p)
{
    bad_pte_window& w = bad_pte_state;
    // At most 60 reports a minute; the rest are only counted.
    if (w.nr_shown == 60) {
        if (time_before(jiffies, w.resume)) {
            w.nr_unshown++;
            return;
        }
        if (w.nr_unshown) {
            pr_alert("BUG: Bad page map: %lu messages suppressed\n", w.nr_unshown);
            w.nr_unshown = 0;
        }
        w.nr_shown = 0;
    }
    if (w.nr_shown++ == 0)
        w.resume = jiffies + 60 * HZ;

    mm_struct* mm = vma->vm_mm;
    unsigned long long pmdval = mm && mm->pgd ? static_cast<unsigned long long>(*pgd_offset(mm, addr)) : 0;
    address_space* mapping = vma->vm_file ? file_mapping(vma->vm_file) : nullptr;
    unsigned long index = ((addr - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;

    pr_alert("BUG: Bad page map in process %s  pte:%08llx pmd:%08llx\n", current->comm,
             static_cast<unsigned long long>(pte), pmdval);
    if (p)
        dump_page(p, "bad pte");
    pr_alert("addr:%px vm_flags:%08lx anon_vma:%px mapping:%px index:%lx\n", reinterpret_cast<void*>(addr),
             vma->vm_flags, static_cast<void*>(vma->anon_vma), static_cast<void*>(mapping), index);
    filp* file = vma->vm_file;
    void* fault = vma->vm_ops ? reinterpret_cast<void*>(vma->vm_ops->fault) : nullptr;
    void* mmap = file && file->f_op ? reinterpret_cast<void*>(file->f_op->mmap) : nullptr;
    void* readpage = mapping && mapping->a_ops ? reinterpret_cast<void*>(mapping->a_ops->readpage) : nullptr;
    pr_alert("file:%pD fault:%ps mmap:%ps readpage:%ps\n", static_cast<void*>(file), fault, mmap, readpage);
    dump_stack();
    add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

page* vm_normal_page(vm_area_struct* vma, unsigned long addr, pte_t pte)
{
    unsigned long pfn = pte_pfn(pte);

    if (!pte_special(pte)) {
        // A frame without a descriptor (beyond the map, or below the first RAM frame the
        // map covers) cannot be a page.
        if (pfn > highest_memmap_pfn || !pfn_valid(pfn)) {
            print_bad_pte(vma, addr, pte, nullptr);
            return nullptr;
        }
        return pfn_to_page(pfn);
    }
    if (vma->vm_ops && vma->vm_ops->find_special_page)
        return vma->vm_ops->find_special_page(vma, addr);
    if (vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP))
        return nullptr;
    if (pfn == zero_pfn)
        return nullptr;
    print_bad_pte(vma, addr, pte, nullptr);
    return nullptr;
}

// ---- copy at fork ----

namespace {

enum class copy_step { done, skip, need_continuation };

// Copies one non-empty entry. A swap entry whose use count needs a continuation page stops
// the pass (the caller adds the page and comes back to this entry).
copy_step copy_one_pte(mm_struct* dst_mm, mm_struct* src_mm, pte_t* dst_pte, pte_t* src_pte,
                       vm_area_struct* vma, unsigned long addr, long* rss)
{
    unsigned long vm_flags = vma->vm_flags;
    pte_t pte = *src_pte;

    if (!pte_present(pte)) {
        if (!is_migration_pte(pte)) {
            int err = swap_duplicate(pte_to_swp_entry(pte));
            if (err == -ENOMEM)
                return copy_step::need_continuation;
            if (err < 0) {
                // An entry of no swap area: the child does not inherit it.
                print_bad_pte(vma, addr, pte, nullptr);
                return copy_step::skip;
            }
            if (list_empty(&dst_mm->mmlist)) {
                spin_lock(&mmlist_lock);
                if (list_empty(&dst_mm->mmlist))
                    list_push_front(&dst_mm->mmlist, &src_mm->mmlist);
                spin_unlock(&mmlist_lock);
            }
            rss[MM_SWAPENTS]++;
        } else {
            page* p = migration_entry_page(pte);
            if (!p) {
                print_bad_pte(vma, addr, pte, nullptr);
                return copy_step::skip;
            }
            // The migration holds the page locked until the entry is replaced.
            BUG_ON(!(compound_head(p)->flags & PG_locked));
            rss[mm_counter(p)]++;
            if (pte_swp_type(pte) == SWP_MIGRATION_WRITE && is_cow_mapping(vm_flags)) {
                // The copy-on-write pair must both see the page read-only after migration.
                pte = swp_entry_pte(SWP_MIGRATION_READ, pte_swp_offset(pte));
                set_pte_at(src_mm, addr, src_pte, pte);
            }
        }
        set_pte_at(dst_mm, addr, dst_pte, pte);
        return copy_step::done;
    }

    if (is_cow_mapping(vm_flags) && pte_write(pte)) {
        ptep_set_wrprotect(src_mm, addr, src_pte);
        pte = pte_wrprotect(pte);
    }
    if (vm_flags & VM_SHARED)
        pte = pte_mkclean(pte);
    pte = pte_mkold(pte);

    page* p = vm_normal_page(vma, addr, pte);
    if (p) {
        // The head is looked up once for the reference and the counter.
        page* head = compound_head(p);
        atomic_inc(&head->_refcount);
        page_dup_rmap(p, false);
        rss[mm_counter_of_head(head)]++;
    }
    set_pte_at(dst_mm, addr, dst_pte, pte);
    return copy_step::done;
}

void add_mm_rss_vec(mm_struct* mm, const long* rss)
{
    for (int i = 0; i < NR_MM_COUNTERS; i++)
        if (rss[i])
            add_mm_counter(mm, i, rss[i]);
}

int copy_pte_range(mm_struct* dst_mm, mm_struct* src_mm, pmd_t* dst_pmd, pmd_t* src_pmd,
                   vm_area_struct* vma, unsigned long addr, unsigned long end)
{
    while (addr != end) {
        long rss[NR_MM_COUNTERS] = {};
        unsigned progress = 0;
        pte_t pending = 0;
        bool need_continuation = false;

        if (pmd_none(READ_ONCE(*dst_pmd)) && __pte_alloc(dst_mm, dst_pmd))
            return -ENOMEM;
        spinlock* dst_ptl;
        pte_t* orig_dst = pte_offset_map_lock(dst_mm, dst_pmd, addr, &dst_ptl);
        pte_t* orig_src = pte_offset_map(src_pmd, addr);
        spinlock* src_ptl = pte_lockptr(src_mm, src_pmd);
        if (src_ptl != dst_ptl)
            spin_lock(src_ptl);

        // Entries by index from the pass's start: empty ones, the bulk of a sparse table,
        // cost a load and the progress count. Progress reaches the step only after some
        // entries were handled, so a reschedule never stops a pass before its first entry.
        const unsigned long nr = (end - addr) >> PAGE_SHIFT;
        unsigned long i = 0;
        while (i < nr) {
            // Offer the processor now and then.
            if (progress >= COPY_PROGRESS_STEP) {
                progress = 0;
                if (need_resched())
                    break;
            }
            if (pte_none(orig_src[i])) {
                // A run of empty entries in a loop of its own, up to the next offer at most.
                unsigned long run_end = i + (COPY_PROGRESS_STEP - progress);
                if (run_end > nr)
                    run_end = nr;
                unsigned long j = i + 1;
                while (j < run_end && pte_none(orig_src[j]))
                    j++;
                progress += unsigned(j - i);
                i = j;
                continue;
            }
            if (copy_one_pte(dst_mm, src_mm, orig_dst + i, orig_src + i, vma, addr + i * PG_BYTES, rss) ==
                copy_step::need_continuation) {
                pending = orig_src[i];
                need_continuation = true;
                break;
            }
            progress += 8;
            i++;
        }
        addr += i * PG_BYTES;

        if (src_ptl != dst_ptl)
            spin_unlock(src_ptl);
        pte_unmap(orig_src);
        add_mm_rss_vec(dst_mm, rss);
        pte_unmap_unlock(orig_dst, dst_ptl);
        cond_resched();

        if (need_continuation && add_swap_count_continuation(pte_to_swp_entry(pending), GFP_KERNEL) < 0)
            return -ENOMEM;
    }
    return 0;
}

}  // namespace

int copy_page_tables(mm_struct* dst_mm, mm_struct* src_mm, vm_area_struct* vma)
{
    unsigned long addr = vma->vm_start;
    unsigned long end = vma->vm_end;
    bool copied = for_each_table_slot(pgd_offset(src_mm, addr), addr, end,
                                      [&](pgd_t* src_pgd, unsigned long a, unsigned long next) {
        pgd_t* dst_pgd = pgd_offset(dst_mm, a);
        return !copy_pte_range(dst_mm, src_mm, pmd_offset(pud_offset(dst_pgd, a), a),
                               pmd_offset(pud_offset(src_pgd, a), a), vma, a, next);
    });
    return copied ? 0 : -ENOMEM;
}

// ---- zap ----

namespace {

// Zaps the entries of one table part; returns where it stopped (end when done).
unsigned long zap_pte_table(mmu_gather* tlb, vm_area_struct* vma, pmd_t* pmd, unsigned long addr,
                            unsigned long end, zap_details* details)
{
    mm_struct* mm = tlb->mm;
    while (addr != end) {
        long rss[NR_MM_COUNTERS] = {};
        // The common kinds are counted in registers and added to rss after the pass.
        long anon = 0;
        long file = 0;
        long shmem = 0;
        bool force_flush = false;
        bool first = true;
        // The entries cleared in this pass lie in [flush_start, flush_end): the gather's range
        // takes them once, before anything can flush it (the pages gathered here are freed
        // only by a flush after that).
        unsigned long flush_start = 0;
        unsigned long flush_end = 0;

        tlb_change_page_size(tlb, PG_BYTES);
        spinlock* ptl;
        pte_t* start_pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
        pte_t* pte = start_pte;
        do {
            pte_t ptent = *pte;
            if (pte_none(ptent))
                continue;
            // Each pass clears at least one entry, so a reschedule request that nothing
            // here can satisfy does not stop the zap for good.
            if (!first && need_resched())
                break;
            first = false;

            if (pte_present(ptent)) {
                page* p = vm_normal_page(vma, addr, ptent);
                if (details && p && details->check_mapping && details->check_mapping != page_mapping(p))
                    continue;
                ptent = ptep_get_and_clear(mm, addr, pte);
                if (!flush_end)
                    flush_start = addr;
                flush_end = addr + PG_BYTES;
                if (!p)
                    continue;
                // The head is looked up once for the page's kind, its flags and the counter.
                page* head = compound_head(p);
                if (reinterpret_cast<unsigned long>(head->mapping) & PAGE_MAPPING_ANON) {
                    anon--;
                } else {
                    if (pte_dirty(ptent)) {
                        force_flush = true;
                        set_page_dirty(p);
                    }
                    unsigned long flags = READ_ONCE(head->flags);
                    if (pte_young(ptent) && !(vma->vm_flags & VM_SEQREAD) && !page_accessed_unchanged(flags))
                        __mark_page_accessed(p);
                    if (flags & PG_swapbacked)
                        shmem--;
                    else
                        file--;
                }
                page_rmap_remove(p);
                if (page_mapcount(p) < 0)
                    print_bad_pte(vma, addr, ptent, p);
                if (__tlb_remove_page(tlb, p)) {
                    force_flush = true;
                    addr += PG_BYTES;
                    break;
                }
                continue;
            }

            // Swap and migration entries stay when only a file's pages go.
            if (details)
                continue;
            if (!is_migration_pte(ptent)) {
                rss[MM_SWAPENTS]--;
            } else {
                page* p = migration_entry_page(ptent);
                if (p)
                    rss[mm_counter(p)]--;
            }
            if (!free_swap_and_cache(pte_to_swp_entry(ptent)))
                print_bad_pte(vma, addr, ptent, nullptr);
            pte_clear(mm, addr, pte);
        } while (pte++, addr += PG_BYTES, addr != end);

        if (flush_end)
            tlb_flush_pte_range(tlb, flush_start, flush_end - flush_start);
        rss[MM_ANONPAGES] += anon;
        rss[MM_FILEPAGES] += file;
        rss[MM_SHMEMPAGES] += shmem;
        add_mm_rss_vec(mm, rss);
        // A dirty file page must not be dirtied again through a stale TLB entry once it
        // has been marked: flush before the lock goes.
        if (force_flush)
            tlb_flush_mmu_tlbonly(tlb);
        pte_unmap_unlock(start_pte, ptl);
        if (force_flush)
            tlb_flush_mmu(tlb);
        if (addr != end)
            cond_resched();
    }
    return addr;
}

void unmap_single_vma(mmu_gather* tlb, vm_area_struct* vma, unsigned long start_addr,
                      unsigned long end_addr, zap_details* details)
{
    unsigned long start = start_addr > vma->vm_start ? start_addr : vma->vm_start;
    if (start >= vma->vm_end)
        return;
    unsigned long end = end_addr < vma->vm_end ? end_addr : vma->vm_end;
    if (end <= vma->vm_start || start == end)
        return;
    unmap_page_range(tlb, vma, start, end, details);
}

// End of [start, start + size), kept within user space.
unsigned long zap_end(unsigned long start, unsigned long size)
{
    if (size > TASK_SIZE_USER || start > TASK_SIZE_USER - size)
        return TASK_SIZE_USER;
    return start + size;
}

}  // namespace

void unmap_page_range(mmu_gather* tlb, vm_area_struct* vma, unsigned long addr, unsigned long end,
                      zap_details* details)
{
    BUG_ON(addr >= end);
    tlb_start_vma(tlb, vma);
    for_each_table_slot(pgd_offset(vma->vm_mm, addr), addr, end,
                        [&](pgd_t* pgd, unsigned long a, unsigned long next) {
        zap_pte_table(tlb, vma, pmd_offset(pud_offset(pgd, a), a), a, next, details);
        cond_resched();
        return true;
    });
    tlb_end_vma(tlb, vma);
}

void unmap_vmas(mmu_gather* tlb, vm_area_struct* vma, unsigned long start_addr, unsigned long end_addr)
{
    for (; vma && vma->vm_start < end_addr; vma = vma->vm_next)
        unmap_single_vma(tlb, vma, start_addr, end_addr, nullptr);
}

void zap_page_range(vm_area_struct* vma, unsigned long start, unsigned long size)
{
    unsigned long end = zap_end(start, size);
    if (start >= end)
        return;
    mmu_gather tlb;
    lru_add_drain();
    tlb_gather_mmu(&tlb, vma->vm_mm, start, end);
    update_hiwater_rss(vma->vm_mm);
    for (; vma && vma->vm_start < end; vma = vma->vm_next)
        unmap_single_vma(&tlb, vma, start, end, nullptr);
    tlb_finish_mmu(&tlb, start, end);
}

void zap_page_range_single(vm_area_struct* vma, unsigned long address, unsigned long size,
                           zap_details* details)
{
    unsigned long end = zap_end(address, size);
    if (address >= end)
        return;
    mmu_gather tlb;
    lru_add_drain();
    tlb_gather_mmu(&tlb, vma->vm_mm, address, end);
    update_hiwater_rss(vma->vm_mm);
    unmap_single_vma(&tlb, vma, address, end, details);
    tlb_finish_mmu(&tlb, address, end);
}

void zap_vma_ptes(vm_area_struct* vma, unsigned long address, unsigned long size)
{
    if (address < vma->vm_start || address >= vma->vm_end || size > vma->vm_end - address ||
        !(vma->vm_flags & VM_PFNMAP))
        return;
    zap_page_range_single(vma, address, size, nullptr);
}

// ---- unmapping a file range from every address space ----

namespace {

void unmap_mapping_range_tree(rb_root_cached* root, zap_details* details)
{
    for (vm_area_struct* vma = vma_interval_tree_iter_first(root, details->first_index, details->last_index);
         vma; vma = vma_interval_tree_iter_next(vma, details->first_index, details->last_index)) {
        unsigned long vba = vma->vm_pgoff;
        unsigned long vea = vba + vma_pages(vma) - 1;
        unsigned long zba = details->first_index < vba ? vba : details->first_index;
        unsigned long zea = details->last_index > vea ? vea : details->last_index;
        zap_page_range_single(vma, ((zba - vba) << PAGE_SHIFT) + vma->vm_start,
                              (zea - zba + 1) << PAGE_SHIFT, details);
    }
}

void unmap_mapping_walk(address_space* mapping, zap_details* details)
{
    rb_root_cached* root = mapping_region_tree(mapping);
    i_mmap_lock_write(mapping);
    if (root && root->rb_root.node)
        unmap_mapping_range_tree(root, details);
    i_mmap_unlock_write(mapping);
}

}  // namespace

void unmap_mapping_page(page* p)
{
    address_space* mapping = page_mapping(p);
    BUG_ON(!(p->flags & PG_locked));
    if (!mapping)
        return;
    zap_details details = {mapping, p->index, p->index};
    unmap_mapping_walk(mapping, &details);
}

void unmap_mapping_pages(address_space* mapping, unsigned long start, unsigned long nr, bool even_cows)
{
    zap_details details = {};
    details.check_mapping = even_cows ? nullptr : mapping;
    details.first_index = start;
    details.last_index = start + nr - 1;
    if (details.last_index < details.first_index)
        details.last_index = ~0ul;
    unmap_mapping_walk(mapping, &details);
}

void mapping_range_pages(s64 holebegin, s64 holelen, unsigned long* first, unsigned long* nr)
{
    // Page indexes are 32 bits: a range that reaches past them (or a length of 0) runs to the
    // end of the file.
    constexpr u64 INDEX_LIMIT = 1ull << 32;
    u64 hba = static_cast<u64>(holebegin) >> PAGE_SHIFT;
    u64 hlen = (static_cast<u64>(holelen) + PG_BYTES - 1) >> PAGE_SHIFT;
    if (holelen <= 0 || hba >= INDEX_LIMIT || hlen >= INDEX_LIMIT || hba + hlen >= INDEX_LIMIT) {
        hba = hba < INDEX_LIMIT ? hba : INDEX_LIMIT - 1;
        hlen = INDEX_LIMIT - hba;
    }
    *first = static_cast<unsigned long>(hba);
    *nr = static_cast<unsigned long>(hlen);
}

void unmap_mapping_range(address_space* mapping, s64 holebegin, s64 holelen, int even_cows)
{
    unsigned long first, nr;
    mapping_range_pages(holebegin, holelen, &first, &nr);
    unmap_mapping_pages(mapping, first, nr, even_cows);
}

// ---- freeing page tables ----

void free_pgd_range(mmu_gather* tlb, unsigned long addr, unsigned long end, unsigned long floor,
                    unsigned long ceiling)
{
    addr &= PMD_MASK;
    if (addr < floor) {
        addr += PMD_SIZE;
        if (!addr)
            return;
    }
    if (ceiling) {
        ceiling &= PMD_MASK;
        if (!ceiling)
            return;
    }
    if (end - 1 > ceiling - 1)
        end -= PMD_SIZE;
    if (addr > end - 1)
        return;

    tlb_change_page_size(tlb, PG_BYTES);
    for_each_table_slot(pgd_offset(tlb->mm, addr), addr, end,
                        [&](pgd_t* pgd, unsigned long a, unsigned long) {
        pte_t* table = pmd_page_vaddr(READ_ONCE(*pgd));
        pmd_clear(pmd_offset(pud_offset(pgd, a), a));
        pte_free_tlb(tlb, table, a);
        mm_dec_nr_ptes(tlb->mm);
        return true;
    });
}

void free_pgtables(mmu_gather* tlb, vm_area_struct* vma, unsigned long floor, unsigned long ceiling)
{
    while (vma) {
        vm_area_struct* next = vma->vm_next;
        unsigned long addr = vma->vm_start;

        // Hide the region from reverse-map searches before its tables go.
        unlink_anon_vmas(vma);
        unlink_file_vma(vma);
        // Neighbours within one table's reach are freed in one run.
        while (next && next->vm_start <= vma->vm_end + PMD_SIZE) {
            vma = next;
            next = vma->vm_next;
            unlink_anon_vmas(vma);
            unlink_file_vma(vma);
        }
        free_pgd_range(tlb, addr, vma->vm_end, floor, next ? next->vm_start : ceiling);
        vma = next;
    }
}

}  // namespace varnu
