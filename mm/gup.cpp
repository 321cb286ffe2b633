// get_user_pages: the pages behind a range of user addresses, looked up in the page tables
// and faulted in where they are missing or not writable enough; the lock-free fast walk of
// the current address space; population of regions for mlock and MAP_POPULATE; the single
// fault of futexes; the pages of a core dump.
//
// The slow path runs under mmap_sem held for reading. A fault may drop that lock only when
// the caller passed a `nonblocking`/`locked` flag, which the fault then clears; the locked
// variants notice and take the lock again. The fast walk takes no lock at all: with
// interrupts disabled on this single processor no page table can be freed under it (table
// freeing waits for a grace period), and each page it takes is compared with its entry again
// once its reference is held.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/gup.h>
#include <varnu/irqflags.h>
#include <varnu/migrate.h>
#include <varnu/mm.h>
#include <varnu/mm_inline.h>
#include <varnu/pagemap.h>
#include <varnu/preempt.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/swap.h>
#include <varnu/uaccess.h>

#include "gup_provided.h"

namespace varnu {

namespace {

constexpr unsigned FAST_GUP_FLAGS = FOLL_WRITE | FOLL_FORCE | FOLL_LONGTERM;

bool is_cow_mapping(unsigned long vm_flags)
{
    return (vm_flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE;
}

// A reference on the head page; false (after a one-time warning) when the count has
// already overflowed into the negative.
bool try_get_page(page* p)
{
    page* head = compound_head(p);
    if (WARN_ON_ONCE(page_ref_count(head) <= 0))
        return false;
    get_page(head);
    return true;
}

// An entry good enough for the request: writable, or, after a write fault broke
// copy-on-write in a region that is not writable, the dirty private copy.
bool can_follow_write_pte(pte_t pte, unsigned flags)
{
    return pte_write(pte) || ((flags & FOLL_COW) && pte_dirty(pte));
}

page* no_page_table(vm_area_struct* vma, unsigned flags)
{
    // A core dump reads holes of regions without a fault handler as errors, so that it
    // writes no zero pages for them.
    if ((flags & FOLL_DUMP) && (!vma->vm_ops || !vma->vm_ops->fault))
        return static_cast<page*>(ERR_PTR(-EFAULT));
    return nullptr;
}

page* follow_page_pte(vm_area_struct* vma, unsigned long address, pmd_t* pmd, unsigned flags)
{
    mm_struct* mm = vma->vm_mm;
    spinlock* ptl;
retry:
    if (unlikely(pmd_bad(*pmd)))
        return no_page_table(vma, flags);
    pte_t* ptep = pte_offset_map_lock(mm, pmd, address, &ptl);
    pte_t pte = READ_ONCE(*ptep);
    if (!pte_present(pte)) {
        if (!(flags & FOLL_MIGRATION) || pte_none(pte) || !is_migration_pte(pte)) {
            pte_unmap_unlock(ptep, ptl);
            return pte_none(pte) ? no_page_table(vma, flags) : nullptr;
        }
        pte_unmap_unlock(ptep, ptl);
        migration_entry_wait(mm, pmd, address);
        goto retry;
    }
    if ((flags & FOLL_WRITE) && !can_follow_write_pte(pte, flags)) {
        pte_unmap_unlock(ptep, ptl);
        return nullptr;
    }

    page* p = vm_normal_page(vma, address, pte);
    if (!p) {
        page* result;
        if (flags & FOLL_DUMP) {
            result = static_cast<page*>(ERR_PTR(-EFAULT));
        } else if (pte_pfn(pte) == zero_pfn) {
            result = pfn_to_page(zero_pfn);
        } else if (flags & FOLL_GET) {
            // A raw frame has no descriptor whose reference could keep it alive.
            result = static_cast<page*>(ERR_PTR(-EFAULT));
        } else {
            if ((flags & FOLL_TOUCH) &&
                (!pte_young(pte) || ((flags & FOLL_WRITE) && !pte_dirty(pte)))) {
                pte_t entry = pte_mkyoung(pte);
                if (flags & FOLL_WRITE)
                    entry = pte_mkdirty(entry);
                set_pte_at(mm, address, ptep, entry);
            }
            result = static_cast<page*>(ERR_PTR(-EEXIST));
        }
        if (result && !IS_ERR(result) && (flags & FOLL_GET) && !try_get_page(result)) {
            pte_unmap_unlock(ptep, ptl);
            return static_cast<page*>(ERR_PTR(-ENOMEM));
        }
        pte_unmap_unlock(ptep, ptl);
        return result;
    }

    if ((flags & FOLL_GET) && !try_get_page(p)) {
        pte_unmap_unlock(ptep, ptl);
        return static_cast<page*>(ERR_PTR(-ENOMEM));
    }
    if (flags & FOLL_TOUCH) {
        if ((flags & FOLL_WRITE) && !pte_dirty(pte) && !PageDirty(p))
            set_page_dirty(p);
        mark_page_accessed(p);
    }
    if ((flags & FOLL_MLOCK) && (vma->vm_flags & VM_LOCKED)) {
        // Only pages already mapped are mlocked here; a page whose lock is busy is left to
        // the reclaim scan, which mlocks it when it finds it in a locked region.
        if (compound_head(p)->mapping && trylock_page(p)) {
            lru_add_drain();
            mlock_vma_page(p);
            unlock_page(p);
        }
    }
    pte_unmap_unlock(ptep, ptl);
    return p;
}

}  // namespace

page* follow_page(vm_area_struct* vma, unsigned long address, unsigned foll_flags)
{
    pmd_t* pmd = pmd_offset(pud_offset(pgd_offset(vma->vm_mm, address), address), address);
    pmd_t entry = READ_ONCE(*pmd);
    if (pmd_none(entry) || !pmd_present(entry) || pmd_bad(entry))
        return no_page_table(vma, foll_flags);
    return follow_page_pte(vma, address, pmd, foll_flags);
}

namespace {

// The error a failed fault stands for; 0 for bits that no fault may return.
int vm_fault_to_errno(unsigned ret, unsigned foll_flags)
{
    if (ret & VM_FAULT_OOM)
        return -ENOMEM;
    if (ret & (VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE))
        return (foll_flags & FOLL_HWPOISON) ? -EHWPOISON : -EFAULT;
    if (ret & (VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV))
        return -EFAULT;
    return 0;
}

void count_fault(task_struct* tsk, unsigned ret)
{
    if (!tsk)
        return;
    if (ret & VM_FAULT_MAJOR)
        tsk->major_faults++;
    else
        tsk->minor_faults++;
}

// 0 when the page is there now, -EBUSY when the fault asked for a retry (with *nonblocking
// cleared when it dropped mmap_sem), -ENOENT when the page is to be skipped, or the error.
int faultin_page(task_struct* tsk, vm_area_struct* vma, unsigned long address, unsigned* flags,
                 int* nonblocking)
{
    if ((*flags & (FOLL_POPULATE | FOLL_MLOCK)) == FOLL_MLOCK)
        return -ENOENT;  // mlock on fault: only the pages already present are locked
    unsigned fault_flags = 0;
    if (*flags & FOLL_WRITE)
        fault_flags |= FAULT_FLAG_WRITE;
    if (*flags & FOLL_REMOTE)
        fault_flags |= FAULT_FLAG_REMOTE;
    if (nonblocking)
        fault_flags |= FAULT_FLAG_ALLOW_RETRY;
    if (*flags & FOLL_NOWAIT)
        fault_flags |= FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT;
    if (*flags & FOLL_TRIED)
        fault_flags |= FAULT_FLAG_TRIED;

    unsigned ret = handle_mm_fault(vma, address, fault_flags);
    if (ret & VM_FAULT_ERROR) {
        int err = vm_fault_to_errno(ret, *flags);
        BUG_ON(!err);
        return err;
    }
    count_fault(tsk, ret);
    if (ret & VM_FAULT_RETRY) {
        if (nonblocking && !(fault_flags & FAULT_FLAG_RETRY_NOWAIT))
            *nonblocking = 0;
        return -EBUSY;
    }
    // The write fault gave this region without write permission a private copy: its
    // dirty entry is what the lookup may now take.
    if ((ret & VM_FAULT_WRITE) && !(vma->vm_flags & VM_WRITE))
        *flags |= FOLL_COW;
    return 0;
}

int check_vma_flags(vm_area_struct* vma, unsigned gup_flags)
{
    unsigned long vm_flags = vma->vm_flags;
    if (vm_flags & (VM_IO | VM_PFNMAP))
        return -EFAULT;
    if ((gup_flags & FOLL_ANON) && !vma_is_anonymous(vma))
        return -EFAULT;
    if (gup_flags & FOLL_WRITE) {
        if (!(vm_flags & VM_WRITE)) {
            // Forced writes (ptrace) only ever reach a private copy.
            if (!(gup_flags & FOLL_FORCE) || !is_cow_mapping(vm_flags))
                return -EFAULT;
        }
    } else if (!(vm_flags & VM_READ)) {
        if (!(gup_flags & FOLL_FORCE) || !(vm_flags & VM_MAYREAD))
            return -EFAULT;
    }
    return 0;
}

}  // namespace

long __get_user_pages(task_struct* tsk, mm_struct* mm, unsigned long start, unsigned long nr_pages,
                      unsigned gup_flags, page** pages, vm_area_struct** vmas, int* nonblocking)
{
    if (!nr_pages)
        return 0;
    if (!(gup_flags & FOLL_FORCE))
        gup_flags |= FOLL_NUMA;

    long done = 0;
    long ret = 0;
    vm_area_struct* vma = nullptr;
    do {
        if (!vma || start >= vma->vm_end) {
            vma = find_extend_vma(mm, start);
            if (!vma) {
                ret = -EFAULT;
                break;
            }
            ret = check_vma_flags(vma, gup_flags);
            if (ret)
                break;
        }
        unsigned foll_flags = gup_flags;
        // A pinned page of a private writable region is always the process's own copy,
        // never one still shared with a forked child that could write it next.
        if ((foll_flags & FOLL_GET) && is_cow_mapping(vma->vm_flags))
            foll_flags |= FOLL_WRITE;
        if (fatal_signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        cond_resched();

        page* p;
        bool skip = false;
        for (;;) {
            p = follow_page(vma, start, foll_flags);
            if (p)
                break;
            ret = faultin_page(tsk, vma, start, &foll_flags, nonblocking);
            if (ret == 0)
                continue;
            if (ret == -ENOENT) {
                skip = true;
                ret = 0;
            }
            break;
        }
        if (!p && !skip) {
            if (ret == -EBUSY)
                ret = 0;  // mmap_sem may be gone: the region must not be touched again
            break;
        }
        if (p && IS_ERR(p)) {
            if (PTR_ERR(p) != -EEXIST) {
                ret = PTR_ERR(p);
                break;
            }
            skip = true;  // an entry without a descriptor
        }
        if (pages) {
            // A skipped page leaves no stale pointer that a caller could drop.
            pages[done] = skip ? nullptr : p;
            if (!skip)
                flush_dcache_page(p);
        }
        if (vmas)
            vmas[done] = vma;
        done++;
        start += PAGE_SIZE;
    } while (--nr_pages);
    return done ? done : ret;
}

namespace {

long __get_user_pages_locked(task_struct* tsk, mm_struct* mm, unsigned long start,
                             unsigned long nr_pages, page** pages, vm_area_struct** vmas,
                             int* locked, unsigned flags)
{
    if (locked) {
        // A region array would name regions the dropped lock no longer protects.
        BUG_ON(vmas);
        BUG_ON(*locked != 1);
    }
    if (pages)
        flags |= FOLL_GET;

    long pages_done = 0;
    bool lock_dropped = false;
    for (;;) {
        long ret = __get_user_pages(tsk, mm, start, nr_pages, flags, pages, vmas, locked);
        if (!locked)
            return ret;
        if (*locked) {
            // No retry this time: every page of this run counts, beside those of the
            // runs before a retry.
            if (ret > 0)
                pages_done += ret;
            else if (!pages_done)
                pages_done = ret;
            break;
        }
        // A fault dropped the lock at the page after the ones done.
        BUG_ON(ret < 0);
        BUG_ON(static_cast<unsigned long>(ret) >= nr_pages);
        nr_pages -= ret;
        pages_done += ret;
        if (pages)
            pages += ret;
        start += static_cast<unsigned long>(ret) << PAGE_SHIFT;

        // That page once more, allowed to wait this time.
        *locked = 1;
        lock_dropped = true;
        down_read(&mm->mmap_sem);
        ret = __get_user_pages(tsk, mm, start, 1, flags | FOLL_TRIED, pages, nullptr, nullptr);
        if (ret != 1) {
            BUG_ON(ret > 1);
            if (!pages_done)
                pages_done = ret;
            break;
        }
        nr_pages--;
        pages_done++;
        if (!nr_pages)
            break;
        if (pages)
            pages++;
        start += PAGE_SIZE;
    }
    if (lock_dropped && *locked) {
        // The caller must know its protected section was interrupted.
        up_read(&mm->mmap_sem);
        *locked = 0;
    }
    return pages_done;
}

}  // namespace

long get_user_pages(unsigned long start, unsigned long nr_pages, unsigned gup_flags, page** pages,
                    vm_area_struct** vmas)
{
    mm_struct* mm = current->mm;
    if (!mm)
        return -EFAULT;  // a kernel thread has no user pages
    if (pages)
        gup_flags |= FOLL_GET;
    return __get_user_pages(current, mm, start, nr_pages, gup_flags | FOLL_TOUCH, pages, vmas,
                            nullptr);
}

long get_user_pages_locked(unsigned long start, unsigned long nr_pages, unsigned gup_flags,
                           page** pages, int* locked)
{
    if (WARN_ON_ONCE(gup_flags & FOLL_LONGTERM))
        return -EINVAL;
    mm_struct* mm = current->mm;
    if (!mm)
        return -EFAULT;
    return __get_user_pages_locked(current, mm, start, nr_pages, pages, nullptr, locked,
                                   gup_flags | FOLL_TOUCH);
}

long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, page** pages,
                             unsigned gup_flags)
{
    if (WARN_ON_ONCE(gup_flags & FOLL_LONGTERM))
        return -EINVAL;
    mm_struct* mm = current->mm;
    if (!mm)
        return -EFAULT;
    int locked = 1;
    down_read(&mm->mmap_sem);
    long ret = __get_user_pages_locked(current, mm, start, nr_pages, pages, nullptr, &locked,
                                       gup_flags | FOLL_TOUCH);
    if (locked)
        up_read(&mm->mmap_sem);
    return ret;
}

long get_user_pages_remote(task_struct* tsk, mm_struct* mm, unsigned long start,
                           unsigned long nr_pages, unsigned gup_flags, page** pages,
                           vm_area_struct** vmas, int* locked)
{
    if (WARN_ON_ONCE(gup_flags & FOLL_LONGTERM))
        return -EINVAL;
    return __get_user_pages_locked(tsk, mm, start, nr_pages, pages, vmas, locked,
                                   gup_flags | FOLL_TOUCH | FOLL_REMOTE);
}

// ---- the fast walk ----

namespace {

// [start, *end) as a page-aligned user range of nr_pages pages; false when it is empty, wraps
// or is out of reach of user space.
bool fast_range(unsigned long start, int nr_pages, unsigned long* end, bool* fault)
{
    *fault = false;
    unsigned long len;
    if (nr_pages <= 0 || __builtin_mul_overflow(static_cast<unsigned long>(nr_pages), PAGE_SIZE, &len) ||
        __builtin_add_overflow(start, len, end))
        return false;
    if (!user_range_ok(reinterpret_cast<const void __user*>(start), len)) {
        *fault = true;
        return false;
    }
    return true;
}

// Takes the pages of [addr, end) in one table; false at the first entry it cannot take.
bool gup_pte_range(pmd_t pmd, unsigned long addr, unsigned long end, page** pages, int* nr)
{
    pte_t* ptep = pmd_page_vaddr(pmd) + pte_index(addr);
    do {
        pte_t pte = READ_ONCE(*ptep);
        // Writable is required even for reads: no copy-on-write decision is taken here.
        if (!pte_present(pte) || !pte_user(pte) || !pte_write(pte) || pte_special(pte))
            return false;
        if (!pfn_valid(pte_pfn(pte)))
            return false;
        page* p = pte_page(pte);
        page* head = compound_head(p);
        if (WARN_ON_ONCE(page_ref_count(head) <= 0))
            return false;
        get_page(head);
        if (unlikely(READ_ONCE(*ptep) != pte)) {
            put_page(head);
            return false;
        }
        SetPageReferenced(p);
        pages[(*nr)++] = p;
    } while (ptep++, addr += PAGE_SIZE, addr != end);
    return true;
}

void gup_pgd_range(mm_struct* mm, unsigned long addr, unsigned long end, page** pages, int* nr)
{
    pgd_t* pgdp = pgd_offset(mm, addr);
    unsigned long next;
    do {
        pgd_t pgd = READ_ONCE(*pgdp);
        next = pgd_addr_end(addr, end);
        if (pgd_none(pgd) || !pgd_present(pgd) || pgd_bad(pgd))
            return;
        if (!gup_pte_range(pgd, addr, next, pages, nr))
            return;
    } while (pgdp++, addr = next, addr != end);
}

}  // namespace

int __get_user_pages_fast(unsigned long start, int nr_pages, int write, page** pages)
{
    start &= PAGE_MASK;
    unsigned long end;
    bool fault;
    mm_struct* mm = current->mm;
    if (!mm || !fast_range(start, nr_pages, &end, &fault))
        return 0;
    int nr = 0;
    irq_save_guard irq;
    gup_pgd_range(mm, start, end, pages, &nr);
    return nr;
}

int get_user_pages_fast(unsigned long start, int nr_pages, unsigned gup_flags, page** pages)
{
    if (WARN_ON_ONCE(gup_flags & ~FAST_GUP_FLAGS) || !pages)
        return -EINVAL;
    start &= PAGE_MASK;
    unsigned long end;
    bool fault;
    if (!fast_range(start, nr_pages, &end, &fault))
        return fault ? -EFAULT : 0;
    mm_struct* mm = current->mm;
    if (!mm)
        return -EFAULT;

    int nr = 0;
    {
        irq_save_guard irq;
        gup_pgd_range(mm, start, end, pages, &nr);
    }
    if (nr == nr_pages)
        return nr;

    // The rest, from the first page the walk could not take.
    unsigned long rest_start = start + (static_cast<unsigned long>(nr) << PAGE_SHIFT);
    unsigned long rest = static_cast<unsigned long>(nr_pages - nr);
    long ret;
    if (gup_flags & FOLL_LONGTERM) {
        down_read(&mm->mmap_sem);
        ret = __get_user_pages(current, mm, rest_start, rest,
                               gup_flags | FOLL_TOUCH | FOLL_GET, pages + nr, nullptr, nullptr);
        up_read(&mm->mmap_sem);
    } else {
        ret = get_user_pages_unlocked(rest_start, rest, pages + nr, gup_flags);
    }
    if (nr > 0)
        return ret > 0 ? nr + int(ret) : nr;
    return int(ret);
}

void put_user_pages(page** pages, unsigned long npages)
{
    for (unsigned long i = 0; i < npages; i++)
        if (pages[i])
            put_page(pages[i]);
}

void put_user_pages_dirty_lock(page** pages, unsigned long npages, bool make_dirty)
{
    if (!make_dirty) {
        put_user_pages(pages, npages);
        return;
    }
    for (unsigned long i = 0; i < npages; i++) {
        if (!pages[i])
            continue;
        page* head = compound_head(pages[i]);
        // A page dirtied already needs no lock: write-back clears the flag only after it
        // has write-protected the mappings, which this pin's I/O does not go through.
        if (!PageDirty(head))
            set_page_dirty_lock(head);
        put_page(pages[i]);
    }
}

int fixup_user_fault(task_struct* tsk, mm_struct* mm, unsigned long address, unsigned fault_flags,
                     bool* unlocked)
{
    // Without a place to report it, no fault may drop the lock.
    fault_flags &= ~FAULT_FLAG_ALLOW_RETRY;
    if (unlocked)
        fault_flags |= FAULT_FLAG_ALLOW_RETRY;
    unsigned major = 0;
    for (;;) {
        vm_area_struct* vma = find_extend_vma(mm, address);
        if (!vma || address < vma->vm_start)
            return -EFAULT;
        unsigned long need = (fault_flags & FAULT_FLAG_WRITE) ? VM_WRITE : VM_READ;
        if (!(vma->vm_flags & need))
            return -EFAULT;

        unsigned ret = handle_mm_fault(vma, address, fault_flags);
        major |= ret & VM_FAULT_MAJOR;
        if (ret & VM_FAULT_ERROR) {
            int err = vm_fault_to_errno(ret, 0);
            BUG_ON(!err);
            return err;
        }
        if ((ret & VM_FAULT_RETRY) && (fault_flags & FAULT_FLAG_ALLOW_RETRY)) {
            // A no-wait retry keeps the lock; any other took it with it.
            if (!(fault_flags & FAULT_FLAG_RETRY_NOWAIT))
                down_read(&mm->mmap_sem);
            if (!(fault_flags & FAULT_FLAG_TRIED)) {
                *unlocked = true;
                fault_flags &= ~FAULT_FLAG_ALLOW_RETRY;
                fault_flags |= FAULT_FLAG_TRIED;
                continue;
            }
        }
        break;
    }
    count_fault(tsk, major);
    return 0;
}

long populate_vma_page_range(vm_area_struct* vma, unsigned long start, unsigned long end,
                             int* nonblocking)
{
    unsigned long nr_pages = (end - start) / PAGE_SIZE;
    unsigned gup_flags = FOLL_TOUCH | FOLL_POPULATE | FOLL_MLOCK;
    if (vma->vm_flags & VM_LOCKONFAULT)
        gup_flags &= ~FOLL_POPULATE;
    // Break copy-on-write now, so that later writes do not fault.
    if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) == VM_WRITE)
        gup_flags |= FOLL_WRITE;
    // A region that can be reached at all is populated whatever its protection.
    if (vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC))
        gup_flags |= FOLL_FORCE;
    return __get_user_pages(current, vma->vm_mm, start, nr_pages, gup_flags, nullptr, nullptr,
                            nonblocking);
}

int __mm_populate(unsigned long start, unsigned long len, int ignore_errors)
{
    mm_struct* mm = current->mm;
    if (!mm)
        return -EFAULT;
    unsigned long end = start + len;
    int locked = 0;
    int err = 0;
    vm_area_struct* vma = nullptr;
    for (unsigned long nstart = start, nend; nstart < end; nstart = nend) {
        if (!locked) {
            locked = 1;
            down_read(&mm->mmap_sem);
            vma = find_vma(mm, nstart);
        } else if (nstart >= vma->vm_end) {
            vma = vma->vm_next;
        }
        if (!vma || vma->vm_start >= end)
            break;
        nend = end < vma->vm_end ? end : vma->vm_end;
        if (vma->vm_flags & (VM_IO | VM_PFNMAP))
            continue;
        if (nstart < vma->vm_start)
            nstart = vma->vm_start;
        long ret = populate_vma_page_range(vma, nstart, nend, &locked);
        if (ret == 0 && locked)
            ret = -EFAULT;  // no progress with the lock held: the same call would loop
        if (ret < 0) {
            if (ignore_errors) {
                continue;  // the rest of this region is given up, the next one tried
            }
            err = int(ret);
            break;
        }
        nend = nstart + static_cast<unsigned long>(ret) * PAGE_SIZE;
    }
    if (locked)
        up_read(&mm->mmap_sem);
    return err;
}

page* get_dump_page(unsigned long addr)
{
    mm_struct* mm = current->mm;
    if (!mm)
        return nullptr;
    page* p;
    if (__get_user_pages(current, mm, addr, 1, FOLL_FORCE | FOLL_DUMP | FOLL_GET, &p, nullptr,
                         nullptr) < 1)
        return nullptr;
    return p;  // null for an entry without a descriptor
}

}  // namespace varnu
