// The generic page-table walker and the search for the entries that map one page.
#include <asm/pgtable.h>
#include <varnu/errno.h>
#include <varnu/mm_region.h>
#include <varnu/pagewalk.h>

namespace varnu {

static_assert(__is_same(walk_pte_t, pte_t));

namespace {

constexpr unsigned long REGION_RAW_FRAMES = 0x400;  // region flag: raw frames, no page descriptors

int walk_pte_range(pmd_t* pmd, unsigned long addr, unsigned long end, mm_walk* walk)
{
    pte_t* first = pte_offset_map(pmd, addr);
    pte_t* pte = first;
    int err = 0;
    for (;;) {
        err = walk->ops->pte_entry(pte, addr, addr + PAGE_SIZE, walk);
        if (err)
            break;
        addr += PAGE_SIZE;
        if (addr == end)
            break;
        pte++;
    }
    pte_unmap(first);
    return err;
}

// An entry with low bits set holds no table: report it, clear it and treat it as empty
// rather than follow it.
bool slot_has_table(pmd_t* pmd)
{
    pmd_t e = READ_ONCE(*pmd);
    if (pmd_none(e))
        return false;
    if (pmd_bad(e)) {
        pgd_clear_bad(pmd);
        return false;
    }
    return true;
}

int walk_pgd_range(unsigned long addr, unsigned long end, mm_walk* walk)
{
    const mm_walk_ops* ops = walk->ops;
    pgd_t* pgd = pgd_offset(walk->mm, addr);
    int err = 0;
    do {
        unsigned long next = pgd_addr_end(addr, end);
        if (!walk->vma || !slot_has_table(pgd)) {
            if (ops->pte_hole)
                err = ops->pte_hole(addr, next, walk);
        } else {
            if (ops->pmd_entry)
                err = ops->pmd_entry(pgd, addr, next, walk);
            // The callback may have emptied the slot.
            if (!err && ops->pte_entry && slot_has_table(pgd))
                err = walk_pte_range(pgd, addr, next, walk);
        }
        if (err)
            return err;
        pgd++;
        addr = next;
    } while (addr != end);
    return 0;
}

int walk_stretch(unsigned long start, unsigned long end, mm_walk* walk)
{
    if (!walk->ops->pmd_entry && !walk->ops->pte_entry)
        return 0;
    return walk_pgd_range(start, end, walk);
}

int walk_page_test(unsigned long start, unsigned long end, mm_walk* walk)
{
    const mm_walk_ops* ops = walk->ops;
    if (ops->test_walk)
        return ops->test_walk(start, end, walk);
    // Raw-frame regions have entries without page descriptors: callbacks that expect pages
    // must not see them.
    if (walk->vma->vm_flags & REGION_RAW_FRAMES) {
        int err = 1;
        if (ops->pte_hole)
            err = ops->pte_hole(start, end, walk);
        return err ? err : 1;
    }
    return 0;
}

// The range must lie in the 32-bit address space the directory covers.
bool range_ok(mm_struct* mm, unsigned long start, unsigned long end)
{
    return mm && mm->pgd && start < end && u64(end) - 1 <= 0xffffffffull;
}

}  // namespace

int walk_page_range(mm_struct* mm, unsigned long start, unsigned long end, const mm_walk_ops* ops,
                    void* private_data)
{
    if (!range_ok(mm, start, end) || !ops)
        return -EINVAL;
    mm_walk walk = {ops, mm, nullptr, private_data};
    vm_area_struct* vma = mm->mmap;
    while (vma && vma->vm_end <= start)
        vma = vma->vm_next;
    int err = 0;
    unsigned long next;
    do {
        if (!vma) {
            walk.vma = nullptr;
            next = end;
        } else if (start < vma->vm_start) {
            walk.vma = nullptr;
            next = end < vma->vm_start ? end : vma->vm_start;
        } else {
            walk.vma = vma;
            next = end < vma->vm_end ? end : vma->vm_end;
            vma = vma->vm_next;
            err = walk_page_test(start, next, &walk);
            if (err > 0) {
                err = 0;
                continue;
            }
            if (err < 0)
                break;
        }
        if (walk.vma || ops->pte_hole)
            err = walk_stretch(start, next, &walk);
        if (err)
            break;
    } while (start = next, start < end);
    return err;
}

int walk_page_vma(vm_area_struct* vma, const mm_walk_ops* ops, void* private_data)
{
    if (!vma || !ops || !range_ok(vma->vm_mm, vma->vm_start, vma->vm_end))
        return -EINVAL;
    mm_walk walk = {ops, vma->vm_mm, vma, private_data};
    int err = walk_page_test(vma->vm_start, vma->vm_end, &walk);
    if (err > 0)
        return 0;
    if (err < 0)
        return err;
    return walk_stretch(vma->vm_start, vma->vm_end, &walk);
}

// ---- the entries that map one page ---------------------------------------------------------

void page_vma_mapped_walk_done(struct page_vma_mapped_walk* pvmw)
{
    if (pvmw->ptl) {
        spin_unlock(pvmw->ptl);
        pvmw->ptl = nullptr;
    }
    if (pvmw->pte) {
        pte_unmap(pvmw->pte);
        pvmw->pte = nullptr;
    }
}

namespace {

bool entry_maps_page(pte_t e, const struct page_vma_mapped_walk* pvmw)
{
    unsigned long pfn = page_to_pfn(pvmw->page);
    if (pvmw->flags & PVMW_MIGRATION)
        return is_migration_pte(e) && pte_swp_offset(e) == pfn;
    return pte_present(e) && pte_pfn(e) == pfn;
}

}  // namespace

// Pages are 4 KB and never compound here, so the search covers the one entry at `address`:
// a first call tests it; a later call (resuming after it) finds nothing more.
bool page_vma_mapped_walk(struct page_vma_mapped_walk* pvmw)
{
    if (pvmw->pte) {
        page_vma_mapped_walk_done(pvmw);
        return false;
    }
    mm_struct* mm = pvmw->vma ? pvmw->vma->vm_mm : nullptr;
    if (!mm || !mm->pgd || pvmw->address >= TASK_SIZE_USER)
        return false;
    pgd_t* pgd = pgd_offset(mm, pvmw->address);
    pgd_t slot = READ_ONCE(*pgd);
    if (!pgd_present(slot) || pgd_bad(slot))
        return false;
    pvmw->pmd = pgd;
    pvmw->pte = pte_offset_map(pgd, pvmw->address);
    if (!(pvmw->flags & PVMW_SYNC)) {
        // Without the lock an entry that cannot match is passed over at once.
        pte_t e = READ_ONCE(*pvmw->pte);
        bool candidate = (pvmw->flags & PVMW_MIGRATION) ? is_swap_pte(e) : pte_present(e);
        if (!candidate) {
            page_vma_mapped_walk_done(pvmw);
            return false;
        }
    }
    pvmw->ptl = pte_lockptr(mm, pgd);
    spin_lock(pvmw->ptl);
    if (entry_maps_page(READ_ONCE(*pvmw->pte), pvmw))
        return true;
    page_vma_mapped_walk_done(pvmw);
    return false;
}

}  // namespace varnu
