// Weak stand-ins for handle_mm_fault (fault handler), find_extend_vma (unmapping code),
// vm_normal_page (zap code) and zero_pfn (fault handler); see host_gup.h.
#include <string.h>

#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <varnu/gfp.h>
#include <varnu/mm.h>

#include "../../../mm/gup_provided.h"
#include "host_gup.h"

namespace varnu::host {
// Counts each call, including those the hook answers; nothing here sets it back to zero.
unsigned fault_calls;
unsigned last_fault_flags;
// Returning true ends the fault with the value stored through the last argument; returning false
// leaves that value unread and the built-in handling runs.
bool (*fault_hook)(vm_area_struct*, unsigned long, unsigned, unsigned*);
}  // namespace varnu::host

namespace varnu {

// No zero page: no frame has this number.
__attribute__((weak)) unsigned long zero_pfn = ~0ul;

__attribute__((weak)) page* vm_normal_page(vm_area_struct* vma, unsigned long addr, pte_t pte)
{
    unsigned long pfn = pte_pfn(pte);
    // A special entry is settled here, before its frame number is looked at: the region's own
    // lookup names the page, or there is none.
    if (pte_special(pte)) {
        if (vma->vm_ops && vma->vm_ops->find_special_page)
            return vma->vm_ops->find_special_page(vma, addr);
        return nullptr;
    }
    if ((vma->vm_flags & VM_PFNMAP) || pfn == zero_pfn || !pfn_valid(pfn))
        return nullptr;
    return pfn_to_page(pfn);
}

// Grows no stack: only a region that already holds the address.
__attribute__((weak)) vm_area_struct* find_extend_vma(mm_struct* mm, unsigned long addr)
{
    addr &= PAGE_MASK;
    // find_vma gives the first region ending above the address, which may start above it too. With
    // regions at 0x1000-0x2000 and 0x5000-0x6000, address 0x3000 finds the second, and the start
    // check turns that into null.
    vm_area_struct* vma = find_vma(mm, addr);
    return vma && vma->vm_start <= addr ? vma : nullptr;
}

__attribute__((weak)) unsigned handle_mm_fault(vm_area_struct* vma, unsigned long address, unsigned flags)
{
    host::fault_calls++;
    host::last_fault_flags = flags;
    unsigned result;
    if (host::fault_hook && host::fault_hook(vma, address, flags, &result))
        return result;

    mm_struct* mm = vma->vm_mm;
    address &= PAGE_MASK;
    pmd_t* pmd = pmd_offset(pud_offset(pgd_offset(mm, address), address), address);
    // The table must exist before pte_offset_kernel can point into it.
    if (pte_alloc(mm, pmd))
        return VM_FAULT_OOM;
    pte_t* ptep = pte_offset_kernel(pmd, address);
    pte_t pte = *ptep;
    bool write = flags & FAULT_FLAG_WRITE;
    bool writable = vma->vm_flags & VM_WRITE;

    // First touch maps a zeroed page. A read adds neither the dirty nor the write bit, so a later
    // write can come back through the write branch below.
    if (pte_none(pte)) {
        page* p = alloc_page(GFP_KERNEL | __GFP_ZERO);
        if (!p)
            return VM_FAULT_OOM;
        pte_t entry = pte_mkyoung(mk_pte(p, vma->vm_page_prot));
        if (write) {
            entry = pte_mkdirty(entry);
            if (writable)
                entry = pte_mkwrite(entry);
        }
        set_pte_at(mm, address, ptep, entry);
        // Without VM_WRITE no write bit is added, so the result, not the entry, reports that the
        // write fault was handled.
        return write ? VM_FAULT_WRITE : 0;
    }
    if (!pte_present(pte))
        return VM_FAULT_SIGBUS;  // no swap-in here
    if (write && !pte_write(pte)) {
        page* old = vm_normal_page(vma, address, pte);
        pte_t entry;
        // A shared mapping, or a page with one reference, is kept in place; at a count of 2 the
        // writer gets a copy and the old page drops to 1.
        if ((vma->vm_flags & VM_SHARED) || (old && page_count(old) == 1)) {
            entry = pte;
        } else {
            // Failing here leaves the old entry and its reference untouched.
            page* copy = alloc_page(GFP_KERNEL);
            if (!copy)
                return VM_FAULT_OOM;
            if (old)
                memcpy(page_address(copy), page_address(old), PAGE_SIZE);
            else
                memset(page_address(copy), 0, PAGE_SIZE);
            entry = mk_pte(copy, vma->vm_page_prot);
            if (old)
                put_page(old);  // the entry's reference
        }
        entry = pte_mkyoung(pte_mkdirty(entry));
        if (writable)
            entry = pte_mkwrite(entry);
        set_pte_at(mm, address, ptep, entry);
        return VM_FAULT_WRITE;
    }
    // The entry already allows the access, so only its accessed and dirty bits change.
    pte = pte_mkyoung(pte);
    if (write)
        pte = pte_mkdirty(pte);
    set_pte_at(mm, address, ptep, pte);
    return 0;
}

}  // namespace varnu
