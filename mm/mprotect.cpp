// mprotect: new access rights for a range of an address space. The range's regions are split
// at its ends, given their new flags (merging with a neighbour when the flags now agree), and
// the present page-table entries are rewritten with the new protection.
//
// Runs under mmap_sem held for writing; the entries are rewritten under the page-table lock.
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <uapi/varnu/mman.h>
#include <uapi/varnu/personality.h>
#include <varnu/errno.h>
#include <varnu/gup.h>
#include <varnu/mm.h>
#include <varnu/mm_change.h>
#include <varnu/mm_unmap.h>
#include <varnu/printk.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>

#include "region_services.h"

namespace varnu {

namespace {

constexpr unsigned long PG_BYTES = 1ul << PAGE_SHIFT;
// The flags whose absence means a writable range was never charged to the commit counter.
constexpr unsigned long CHARGE_EXEMPT = VM_ACCOUNT | VM_WRITE | VM_HUGETLB | VM_SHARED | VM_NORESERVE;
static_assert(CHARGE_EXEMPT == 0x70000a);

// Rewrites the entries of [addr, end) of one page-table page; returns how many changed.
unsigned long change_pte_range(vm_area_struct* vma, pmd_t* pmd, unsigned long addr, unsigned long end,
                               u32 newprot, bool dirty_accountable)
{
    mm_struct* mm = vma->vm_mm;
    spinlock* ptl;
    pte_t* first = pte_offset_map_lock(mm, pmd, addr, &ptl);
    pte_t* pte = first;
    unsigned long pages = 0;
    do {
        pte_t old = *pte;
        if (pte_present(old)) {
            pte_t ptent = pte_modify(old, newprot);
            // A page already known dirty needs no write fault to be accounted again.
            if (dirty_accountable && pte_dirty(ptent))
                ptent = pte_mkwrite(ptent);
            set_pte_at(mm, addr, pte, ptent);
            pages++;
        } else if (is_migration_pte(old) && pte_swp_type(old) == SWP_MIGRATION_WRITE) {
            // The page comes back read-only: a write faults and finds the new rights.
            set_pte_at(mm, addr, pte, swp_entry_pte(SWP_MIGRATION_READ, pte_swp_offset(old)));
            pages++;
        }
    } while (pte++, addr += PG_BYTES, addr != end);
    pte_unmap_unlock(first, ptl);
    return pages;
}

}  // namespace

unsigned long change_protection(vm_area_struct* vma, unsigned long start, unsigned long end, u32 newprot,
                                bool dirty_accountable)
{
    mm_struct* mm = vma->vm_mm;
    if (start >= end)
        return 0;
    // Others that must not trust a stale TLB entry wait for this to drop.
    atomic_inc(&mm->tlb_flush_pending);
    unsigned long pages = 0;
    unsigned long addr = start;
    pgd_t* pgd = pgd_offset(mm, addr);
    do {
        unsigned long next = pgd_addr_end(addr, end);
        pgd_t e = READ_ONCE(*pgd);
        if (pgd_none(e))
            continue;
        if (pgd_bad(e)) {
            pgd_clear_bad(pgd);
            continue;
        }
        pages += change_pte_range(vma, pmd_offset(pud_offset(pgd, addr), addr), addr, next, newprot,
                                  dirty_accountable);
        cond_resched();
    } while (pgd++, addr = pgd_addr_end(addr, end), addr != end);
    if (pages)
        flush_tlb_range(vma, start, end);
    atomic_dec(&mm->tlb_flush_pending);
    return pages;
}

int mprotect_fixup(vm_area_struct* vma, vm_area_struct** pprev, unsigned long start, unsigned long end,
                   unsigned long newflags)
{
    mm_struct* mm = vma->vm_mm;
    unsigned long oldflags = vma->vm_flags;
    long nrpages = long((end - start) >> PAGE_SHIFT);
    unsigned long charged = 0;

    if (newflags == oldflags) {
        *pprev = vma;
        return 0;
    }

    if (newflags & VM_WRITE) {
        // Turning the range into data must respect the data limit.
        if (!may_expand_vm(mm, newflags, nrpages) && may_expand_vm(mm, oldflags, nrpages))
            return -ENOMEM;
        if (!(oldflags & CHARGE_EXEMPT)) {
            if (vm_commit_check(mm, nrpages, cap_vm_admin_check(mm, nrpages)))
                return -ENOMEM;
            charged = static_cast<unsigned long>(nrpages);
            newflags |= VM_ACCOUNT;
        }
    }

    unsigned long pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
    vm_area_struct* merged = vma_merge(mm, *pprev, start, end, newflags, vma->anon_vma, vma->vm_file, pgoff);
    if (merged) {
        vma = merged;
        *pprev = vma;
    } else {
        *pprev = vma;
        int err = 0;
        if (start != vma->vm_start)
            err = split_vma(mm, vma, start, 1);
        if (!err && end != vma->vm_end)
            err = split_vma(mm, vma, end, 0);
        if (err) {
            if (charged)
                vm_unacct_memory(long(charged));
            return err;
        }
    }

    WRITE_ONCE(vma->vm_flags, newflags);
    bool dirty_accountable = vma_wants_writenotify(vma, vma->vm_page_prot);
    vma_set_page_prot(vma);
    change_protection(vma, start, end, vma->vm_page_prot, dirty_accountable);

    // A locked private range that was never writable gets its private copies now, so that
    // no later write has to fault in locked memory.
    if ((oldflags & (VM_WRITE | VM_SHARED | VM_LOCKED)) == VM_LOCKED && (newflags & VM_WRITE))
        (void)populate_vma_page_range(vma, start, end, nullptr);

    vm_stat_account(mm, oldflags, -nrpages);
    vm_stat_account(mm, newflags, nrpages);
    return 0;
}

long sys_mprotect(unsigned long start, size_t len, unsigned long prot)
{
    unsigned long grows = prot & (PROT_GROWSDOWN | PROT_GROWSUP);
    if (grows == (PROT_GROWSDOWN | PROT_GROWSUP))
        return -EINVAL;
    prot &= ~grows;
    if (start & (PG_BYTES - 1))
        return -EINVAL;
    if (!len)
        return 0;
    len = (len + PG_BYTES - 1) & ~(PG_BYTES - 1);
    unsigned long end = start + len;
    if (end <= start)
        return -ENOMEM;
    if (prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC | PROT_SEM))
        return -EINVAL;

    bool read_implies_exec = (prot & PROT_READ) && (current->personality & READ_IMPLIES_EXEC);
    mm_struct* mm = current->mm;
    if (down_write_killable(&mm->mmap_sem))
        return -EINTR;

    int error = -ENOMEM;
    vm_area_struct* prev;
    vm_area_struct* vma = find_vma_prev(mm, start, &prev);
    if (!vma)
        goto out;
    if (grows & PROT_GROWSDOWN) {
        if (vma->vm_start >= end)
            goto out;
        start = vma->vm_start;
        error = -EINVAL;
        if (!(vma->vm_flags & VM_GROWSDOWN))
            goto out;
    } else {
        if (vma->vm_start > start)
            goto out;
        if (grows & PROT_GROWSUP) {
            error = -EINVAL;
            goto out;
        }
    }
    if (start > vma->vm_start)
        prev = vma;

    for (unsigned long nstart = start;;) {
        unsigned long region_prot = prot;
        if (read_implies_exec && (vma->vm_flags & VM_MAYEXEC))
            region_prot |= PROT_EXEC;
        unsigned long newflags = (vma->vm_flags & ~VM_ACCESS_FLAGS) |
                                 (region_prot & (PROT_READ | PROT_WRITE | PROT_EXEC));
        // Each may-bit sits four places above its access bit.
        if ((newflags & ~(newflags >> 4)) & VM_ACCESS_FLAGS) {
            error = -EACCES;
            goto out;
        }
        unsigned long tmp = vma->vm_end < end ? vma->vm_end : end;
        error = mprotect_fixup(vma, &prev, nstart, tmp, newflags);
        if (error)
            goto out;
        nstart = tmp;
        if (nstart < prev->vm_end)
            nstart = prev->vm_end;
        if (nstart >= end)
            goto out;
        vma = prev->vm_next;
        if (!vma || vma->vm_start != nstart) {
            error = -ENOMEM;
            goto out;
        }
    }
out:
    up_write(&mm->mmap_sem);
    return error;
}

}  // namespace varnu
