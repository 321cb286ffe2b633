// Drivers' ways into user page tables: raw frames mapped from an mmap operation
// (remap_pfn_range, vm_iomap_memory) or one at a time from a fault operation (vmf_insert_*),
// kernel pages inserted as file pages (vm_insert_page, vm_map_pages), a callback walk over a
// range of tables (apply_to_page_range), and the lookups of the frame or physical address
// behind one user entry (follow_pte, follow_pfn, follow_phys, generic_access_phys).
//
// Entries made from raw frames carry the special bit, so that no walker takes them for pages
// with descriptors; every entry is installed under the entry lock after testing it for empty,
// which settles concurrent faults on one address.
#include <asm/cacheflush.h>
#include <asm/iostring.h>
#include <asm/mmu.h>
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/gfp.h>
#include <varnu/gup.h>
#include <varnu/io.h>
#include <varnu/mm_insert.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_unmap.h>
#include <varnu/page-flags.h>
#include <varnu/printk.h>
#include <varnu/rmap.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/string.h>
#include <varnu/vmalloc.h>

namespace varnu {

namespace {

constexpr unsigned long PG = 1ul << PAGE_SHIFT;

inline unsigned long page_align(unsigned long v) { return (v + PG - 1) & ~(PG - 1); }

// Private and possibly writable: its pages are copies once written.
inline bool is_cow_mapping(unsigned long flags) { return (flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE; }

inline bool mmap_write_held(mm_struct* mm) { return atomic_read(&mm->mmap_sem.count) & RWSEM_WRITER_LOCKED; }

// A page kind is a cleared bit below PAGE_TYPE_BASE in the map-count word; an unmapped page
// reads -1 there and a mapped one a small count.
inline bool page_carries_type(const page* p) { return int(p->page_kind_word) < -128; }

pmd_t* slot_of(mm_struct* mm, unsigned long addr) { return pmd_offset(pud_offset(pgd_offset(mm, addr), addr), addr); }

int remap_slot(mm_struct* mm, pmd_t* pmd, unsigned long addr, unsigned long end, unsigned long pfn, u32 prot)
{
    if (pmd_none(READ_ONCE(*pmd)) && __pte_alloc(mm, pmd))
        return -ENOMEM;
    spinlock* ptl;
    pte_t* first = pte_offset_map_lock(mm, pmd, addr, &ptl);
    pte_t* pte = first;
    for (; addr < end; addr += PG, pte++, pfn++) {
        BUG_ON(!pte_none(READ_ONCE(*pte)));
        set_pte_at(mm, addr, pte, pte_mkspecial(pfn_pte(pfn, prot)));
    }
    pte_unmap_unlock(first, ptl);
    return 0;
}

int apply_kernel_slot(unsigned long addr, unsigned long end, pte_fn_t fn, void* data)
{
    kpgd_t* pgd = kernel_pgd_entry(addr);
    if ((kpgd_none(*pgd) && __pte_alloc_kernel(pgd)) || kpgd_bad(*pgd))
        return -ENOMEM;
    for (; addr < end; addr += PG) {
        int err = fn(reinterpret_cast<pte_t*>(kpte_offset(*pgd, addr)), addr, data);
        if (err)
            return err;
    }
    return 0;
}

int apply_user_slot(mm_struct* mm, unsigned long addr, unsigned long end, pte_fn_t fn, void* data)
{
    pmd_t* pmd = slot_of(mm, addr);
    if (pmd_none(READ_ONCE(*pmd)) && __pte_alloc(mm, pmd))
        return -ENOMEM;
    if (pmd_bad(READ_ONCE(*pmd)))
        return -ENOMEM;
    spinlock* ptl;
    pte_t* first = pte_offset_map_lock(mm, pmd, addr, &ptl);
    pte_t* pte = first;
    int err = 0;
    for (; addr < end; addr += PG, pte++) {
        err = fn(pte, addr, data);
        if (err)
            break;
    }
    pte_unmap_unlock(first, ptl);
    return err;
}

// Stores one page of a driver as a file page of the region.
int insert_page(vm_area_struct* vma, unsigned long addr, page* pg, u32 prot)
{
    if (PageAnon(pg) || PageSlab(pg) || page_carries_type(pg))
        return -EINVAL;
    flush_dcache_page(pg);
    mm_struct* mm = vma->vm_mm;
    spinlock* ptl;
    pte_t* pte = get_locked_pte(mm, addr, &ptl);
    if (!pte)
        return -ENOMEM;
    int err = -EBUSY;
    if (pte_none(READ_ONCE(*pte))) {
        get_page(pg);
        inc_mm_counter(mm, mm_counter_file(pg));
        page_add_file_rmap(pg, false);
        set_pte_at(mm, addr, pte, mk_pte(pg, prot));
        err = 0;
    }
    pte_unmap_unlock(pte, ptl);
    return err;
}

int map_pages_from(vm_area_struct* vma, page** pages, unsigned long num, unsigned long offset)
{
    unsigned long count = vma_pages(vma);
    if (offset >= num || count > num - offset)
        return -ENXIO;
    unsigned long uaddr = vma->vm_start;
    for (unsigned long i = 0; i < count; i++, uaddr += PG) {
        int err = vm_insert_page(vma, uaddr, pages[offset + i]);
        if (err)
            return err;
    }
    return 0;
}

// A write fault (pfn_mkwrite) inserts the entry writable and dirty, or widens the one there.
enum class insert_mode { read, mkwrite };

vm_fault_t insert_pfn(vm_area_struct* vma, unsigned long addr, pfn_t pfn, u32 prot, insert_mode mode)
{
    bool mkwrite = mode == insert_mode::mkwrite;
    mm_struct* mm = vma->vm_mm;
    unsigned long frame = pfn_t_to_pfn(pfn);
    spinlock* ptl;
    pte_t* pte = get_locked_pte(mm, addr, &ptl);
    if (!pte)
        return VM_FAULT_OOM;
    pte_t old = READ_ONCE(*pte);
    if (pte_none(old)) {
        pte_t entry = pte_mkspecial(pfn_pte(frame, prot));
        if (mkwrite) {
            entry = pte_mkdirty(pte_mkyoung(entry));
            if (vma->vm_flags & VM_WRITE)
                entry = pte_mkwrite(entry);
        }
        set_pte_at(mm, addr, pte, entry);
        update_mmu_cache(vma, addr, pte);
    } else if (mkwrite) {
        if (pte_pfn(old) == frame) {
            pte_t entry = pte_mkdirty(pte_mkyoung(old));
            if (vma->vm_flags & VM_WRITE)
                entry = pte_mkwrite(entry);
            if (pte_update_access_flags(vma, addr, pte, entry, 1))
                update_mmu_cache(vma, addr, pte);
        } else {
            // Only a read fault's zero page may stand where the frame goes.
            WARN_ON_ONCE(!is_zero_pfn(pte_pfn(old)));
        }
    }
    pte_unmap_unlock(pte, ptl);
    return VM_FAULT_NOPAGE;
}

vm_fault_t insert_mixed(vm_area_struct* vma, unsigned long addr, pfn_t pfn, insert_mode mode)
{
    BUG_ON(!(vma->vm_flags & VM_MIXEDMAP) && !pfn_t_special(pfn) && !is_zero_pfn(pfn_t_to_pfn(pfn)));
    if (addr < vma->vm_start || addr >= vma->vm_end)
        return VM_FAULT_SIGBUS;
    return insert_pfn(vma, addr, pfn, vma->vm_page_prot, mode);
}

}  // namespace

int remap_pfn_range(vm_area_struct* vma, unsigned long addr, unsigned long pfn, unsigned long size, u32 prot)
{
    mm_struct* mm = vma->vm_mm;
    unsigned long end = addr + page_align(size);

    // The copies of a private writable region are told from its own frames by the page
    // offset, which therefore must be the first frame of a mapping of the whole region.
    if (is_cow_mapping(vma->vm_flags)) {
        if (addr != vma->vm_start || end != vma->vm_end)
            return -EINVAL;
        vma->vm_pgoff = pfn;
    }
    vma->vm_flags |= VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP;

    BUG_ON(addr >= end);
    unsigned long first = addr;
    for (unsigned long next; addr != end; addr = next) {
        next = pgd_addr_end(addr, end);
        int err = remap_slot(mm, slot_of(mm, addr), addr, next, pfn + ((addr - first) >> PAGE_SHIFT), prot);
        if (err)
            return err;
    }
    return 0;
}

int vm_iomap_memory(vm_area_struct* vma, unsigned long start, unsigned long len)
{
    if (start + len < start)
        return -EINVAL;
    // The enclosing pages of an unaligned start.
    len += start & (PG - 1);
    unsigned long pfn = start >> PAGE_SHIFT;
    unsigned long pages = (len >> PAGE_SHIFT) + ((len & (PG - 1)) ? 1 : 0);
    if (pfn + pages < pfn)
        return -EINVAL;
    if (vma->vm_pgoff > pages)
        return -EINVAL;
    pfn += vma->vm_pgoff;
    pages -= vma->vm_pgoff;
    if (vma_pages(vma) > pages)
        return -EINVAL;
    return remap_pfn_range(vma, vma->vm_start, pfn, vma->vm_end - vma->vm_start, vma->vm_page_prot);
}

int apply_to_page_range(mm_struct* mm, unsigned long addr, unsigned long size, pte_fn_t fn, void* data)
{
    unsigned long end = addr + size;
    if (WARN_ON(addr >= end))
        return -EINVAL;
    for (unsigned long next; addr != end; addr = next) {
        next = pgd_addr_end(addr, end);
        int err = mm == &init_mm ? apply_kernel_slot(addr, next, fn, data)
                                 : apply_user_slot(mm, addr, next, fn, data);
        if (err)
            return err;
    }
    return 0;
}

pte_t* get_locked_pte(mm_struct* mm, unsigned long addr, spinlock** ptl)
{
    pmd_t* pmd = slot_of(mm, addr);
    if (pmd_none(READ_ONCE(*pmd)) && __pte_alloc(mm, pmd))
        return nullptr;
    return pte_offset_map_lock(mm, pmd, addr, ptl);
}

int vm_insert_page(vm_area_struct* vma, unsigned long addr, page* pg)
{
    if (addr < vma->vm_start || addr >= vma->vm_end)
        return -EFAULT;
    if (!page_count(pg))
        return -EINVAL;
    if (!(vma->vm_flags & VM_MIXEDMAP)) {
        // Marking the region is a change of its flags: only from an mmap operation.
        BUG_ON(!mmap_write_held(vma->vm_mm));
        BUG_ON(vma->vm_flags & VM_PFNMAP);
        vma->vm_flags |= VM_MIXEDMAP;
    }
    return insert_page(vma, addr, pg, vma->vm_page_prot);
}

int vm_map_pages(vm_area_struct* vma, page** pages, unsigned long num)
{
    return map_pages_from(vma, pages, num, vma->vm_pgoff);
}

int vm_map_pages_zero(vm_area_struct* vma, page** pages, unsigned long num)
{
    return map_pages_from(vma, pages, num, 0);
}

vm_fault_t vmf_insert_pfn_prot(vm_area_struct* vma, unsigned long addr, unsigned long pfn, u32 prot)
{
    unsigned long kind = vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP);
    BUG_ON(!kind || kind == (VM_PFNMAP | VM_MIXEDMAP));
    BUG_ON((vma->vm_flags & VM_PFNMAP) && is_cow_mapping(vma->vm_flags));
    BUG_ON((vma->vm_flags & VM_MIXEDMAP) && pfn_valid(pfn));
    if (addr < vma->vm_start || addr >= vma->vm_end)
        return VM_FAULT_SIGBUS;
    return insert_pfn(vma, addr, pfn_to_pfn_t(pfn, PFN_DEV), prot, insert_mode::read);
}

vm_fault_t vmf_insert_pfn(vm_area_struct* vma, unsigned long addr, unsigned long pfn)
{
    return vmf_insert_pfn_prot(vma, addr, pfn, vma->vm_page_prot);
}

vm_fault_t vmf_insert_mixed(vm_area_struct* vma, unsigned long addr, pfn_t pfn)
{
    return insert_mixed(vma, addr, pfn, insert_mode::read);
}

vm_fault_t vmf_insert_mixed_mkwrite(vm_area_struct* vma, unsigned long addr, pfn_t pfn)
{
    return insert_mixed(vma, addr, pfn, insert_mode::mkwrite);
}

int follow_pte(mm_struct* mm, unsigned long addr, pte_t** ptepp, spinlock** ptlp)
{
    pgd_t* pgd = pgd_offset(mm, addr);
    pgd_t e = READ_ONCE(*pgd);
    if (pgd_none(e) || pgd_bad(e))
        return -EINVAL;
    pmd_t* pmd = pmd_offset(pud_offset(pgd, addr), addr);
    pte_t* pte = pte_offset_map_lock(mm, pmd, addr, ptlp);
    if (!pte_present(READ_ONCE(*pte))) {
        pte_unmap_unlock(pte, *ptlp);
        return -EINVAL;
    }
    *ptepp = pte;
    return 0;
}

int follow_pfn(vm_area_struct* vma, unsigned long addr, unsigned long* pfn)
{
    if (!(vma->vm_flags & (VM_IO | VM_PFNMAP)))
        return -EINVAL;
    pte_t* pte;
    spinlock* ptl;
    int err = follow_pte(vma->vm_mm, addr, &pte, &ptl);
    if (err)
        return err;
    *pfn = pte_pfn(READ_ONCE(*pte));
    pte_unmap_unlock(pte, ptl);
    return 0;
}

int follow_phys(vm_area_struct* vma, unsigned long addr, unsigned flags, unsigned long* prot,
                unsigned long* phys)
{
    if (!(vma->vm_flags & (VM_IO | VM_PFNMAP)))
        return -EINVAL;
    pte_t* ptep;
    spinlock* ptl;
    if (follow_pte(vma->vm_mm, addr, &ptep, &ptl))
        return -EINVAL;
    pte_t pte = READ_ONCE(*ptep);
    pte_unmap_unlock(ptep, ptl);
    if ((flags & FOLL_WRITE) && !pte_write(pte))
        return -EINVAL;
    *prot = pte & 0xfff;
    *phys = pte_pfn(pte) << PAGE_SHIFT;
    return 0;
}

int generic_access_phys(vm_area_struct* vma, unsigned long addr, void* buf, int len, int write)
{
    unsigned long prot, phys;
    if (follow_phys(vma, addr, write ? FOLL_WRITE : 0, &prot, &phys))
        return -EINVAL;
    unsigned long offset = addr & (PG - 1);
    char* maddr = static_cast<char*>(ioremap_prot(phys, page_align(offset + unsigned(len)), prot));
    if (!maddr)
        return -ENOMEM;
    if (write)
        _memcpy_toio(maddr + offset, buf, size_t(len));
    else
        _memcpy_fromio(buf, maddr + offset, size_t(len));
    iounmap(maddr);
    return len;
}

void print_vma_addr(const char* prefix, unsigned long addr)
{
    mm_struct* mm = current->mm;
    // Callers may be in atomic context: take nothing that waits.
    if (!mm || !down_read_trylock(&mm->mmap_sem))
        return;
    vm_area_struct* vma = find_vma(mm, addr);
    if (vma && vma->vm_start <= addr && vma->vm_file) {
        if (unsigned long buf = __get_free_page(GFP_NOWAIT)) {
            char* text = reinterpret_cast<char*>(buf);
            const char* path = file_path(vma->vm_file, text, int(PG));
            if (IS_ERR(path))
                path = "?";
            const char* slash = strrchr(path, '/');
            printk("%s%s[%lx+%lx]", prefix, slash ? slash + 1 : path, vma->vm_start, vma->vm_end - vma->vm_start);
            free_page(buf);
        }
    }
    up_read(&mm->mmap_sem);
}

}  // namespace varnu
