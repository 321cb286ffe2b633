// mincore: which pages of a range of the current address space are resident, that is in
// memory and up to date, whether or not a page table maps them. Anonymous pages count by
// their entries; file pages by the page cache, so a page read in by another process counts
// too. The vector is filled a page-sized buffer at a time: mmap_sem is held for reading only
// while one buffer is filled and is released before the copy to user space, so a fault on
// the vector cannot wait for it.
#include <asm/pgtable.h>
#include <varnu/address_space.h>
#include <varnu/swap.h>
#include <varnu/swapops.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/gfp.h>
#include <varnu/inode.h>
#include <varnu/madvise.h>
#include <varnu/mm.h>
#include <varnu/namei.h>
#include <varnu/pagemap.h>
#include <varnu/pagewalk.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/shmem_fs.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>
#include <varnu/xarray.h>

namespace varnu {

namespace {

constexpr unsigned long PG_BYTES = 1ul << PAGE_SHIFT;
// Entries per step: one byte each in the one-page buffer.
constexpr unsigned long STEP_PAGES = PG_BYTES;

// 1 when the swap cache holds the entry's page up to date.
unsigned char mincore_swap_entry(swap_entry entry)
{
    page* p = lookup_swap_cache(entry, nullptr, 0);
    if (!p)
        return 0;
    unsigned char present = PageUptodate(p) ? 1 : 0;
    put_page(p);
    return present;
}

// The page-cache rule: 1 when the cache holds an up-to-date page at index.
unsigned char mincore_page(address_space* mapping, unsigned long index)
{
    page* p;
    if (shmem_mapping(mapping)) {
        void* e = find_get_entry(mapping, u32(index));
        if (!e)
            return 0;
        // A value entry is a shared-memory page out on swap: resident while the swap cache
        // holds it.
        if (xa_is_value(e))
            return mincore_swap_entry(xa_to_value(e));
        p = static_cast<page*>(e);
    } else {
        p = find_get_page(mapping, u32(index));
        if (!p)
            return 0;
    }
    unsigned char present = PageUptodate(p) ? 1 : 0;
    put_page(p);
    return present;
}

// The hole rule: a file region's page is resident when its file's cache holds it; an
// anonymous page without an entry never is.
void mincore_unmapped_range(vm_area_struct* vma, unsigned long addr, unsigned long end, unsigned char* vec)
{
    unsigned long nr = (end - addr) >> PAGE_SHIFT;
    if (!vma->vm_file) {
        memset(vec, 0, nr);
        return;
    }
    unsigned long pgoff = ((addr - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
    for (unsigned long i = 0; i < nr; i++)
        vec[i] = mincore_page(vma->vm_file->f_mapping, pgoff + i);
}

struct mincore_walk {
    unsigned char* vec;  // the byte of the walk's next page
};

int mincore_pte_hole(unsigned long addr, unsigned long end, mm_walk* walk)
{
    mincore_walk* w = static_cast<mincore_walk*>(walk->private_data);
    mincore_unmapped_range(walk->vma, addr, end, w->vec);
    w->vec += (end - addr) >> PAGE_SHIFT;
    return 0;
}

int mincore_pmd_entry(pgd_t* pmd, unsigned long addr, unsigned long end, mm_walk* walk)
{
    mincore_walk* w = static_cast<mincore_walk*>(walk->private_data);
    vm_area_struct* vma = walk->vma;
    spinlock* ptl;
    pte_t* first = pte_offset_map_lock(walk->mm, pmd, addr, &ptl);
    pte_t* pte = first;
    for (; addr != end; pte++, addr += PG_BYTES, w->vec++) {
        pte_t e = *pte;
        if (pte_none(e))
            mincore_unmapped_range(vma, addr, addr + PG_BYTES, w->vec);
        else if (pte_present(e))
            *w->vec = 1;
        else if (is_migration_pte(e))
            // The page is in memory, only being moved.
            *w->vec = 1;
        else
            // A swap entry: resident only while the swap cache holds the page up to date.
            *w->vec = mincore_swap_entry(pte_to_swp_entry(e));
    }
    pte_unmap_unlock(first, ptl);
    return 0;
}

int mincore_hugetlb(walk_pte_t* pte, unsigned long hmask, unsigned long addr, unsigned long end,
                    mm_walk* walk)
{
    // No region of this build has huge pages: reaching here means the walker is confused.
    BUG();
    return 0;
}

const mm_walk_ops mincore_walk_ops = {
    .pmd_entry = mincore_pmd_entry,
    .pte_hole = mincore_pte_hole,
    .hugetlb_entry = mincore_hugetlb,
};

// Whether the caller may learn which of the region's pages are cached. Anonymous memory is
// the caller's own; the cache state of a file the caller may not write is hidden.
bool can_do_mincore(vm_area_struct* vma)
{
    if (vma_is_anonymous(vma))
        return true;
    if (!vma->vm_file)
        return false;
    inode* ino = vma->vm_file->f_inode;
    return inode_owner_or_capable(ino) || inode_permission(ino, PERM_WRITE) == 0;
}

// One step: the bytes of at most `pages` pages from addr, all within one region. Returns the
// pages done, or -ENOMEM when addr is not mapped.
long do_mincore(mm_struct* mm, unsigned long addr, unsigned long pages, unsigned char* vec)
{
    vm_area_struct* vma = find_vma(mm, addr);
    if (!vma || addr < vma->vm_start)
        return -ENOMEM;
    unsigned long end = vma->vm_end;
    if ((end - addr) >> PAGE_SHIFT > pages)
        end = addr + (pages << PAGE_SHIFT);
    unsigned long nr = (end - addr) >> PAGE_SHIFT;
    if (!can_do_mincore(vma)) {
        memset(vec, 1, nr);
        return long(nr);
    }
    mincore_walk w = {vec};
    int err = walk_page_range(mm, addr, end, &mincore_walk_ops, &w);
    if (err < 0)
        return err;
    return long(nr);
}

}  // namespace

long sys_mincore(unsigned long start, size_t len, unsigned char __user* vec)
{
    if (start & (PG_BYTES - 1))
        return -EINVAL;
    mm_struct* mm = current->mm;
    // The whole range within the address space, without wrapping.
    if (len > mm->task_size || start > mm->task_size - len)
        return -ENOMEM;
    unsigned long pages = (len >> PAGE_SHIFT) + ((len & (PG_BYTES - 1)) != 0);
    if (!user_range_ok(vec, pages))
        return -EFAULT;
    unsigned char* tmp = reinterpret_cast<unsigned char*>(__get_free_page(GFP_USER));
    if (!tmp)
        return -EAGAIN;

    long retval = 0;
    while (pages) {
        down_read(&mm->mmap_sem);
        retval = do_mincore(mm, start, pages < STEP_PAGES ? pages : STEP_PAGES, tmp);
        up_read(&mm->mmap_sem);
        if (retval <= 0)
            break;
        unsigned long done = static_cast<unsigned long>(retval);
        if (user_copy_out(vec, tmp, done)) {
            retval = -EFAULT;
            break;
        }
        pages -= done;
        vec += done;
        start += done << PAGE_SHIFT;
        retval = 0;
    }
    free_page(reinterpret_cast<unsigned long>(tmp));
    return retval;
}

}  // namespace varnu
