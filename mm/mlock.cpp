// Memory locking: the mlock family of system calls, the region fix-up that sets and clears
// VM_LOCKED and VM_LOCKONFAULT, and the page-level mark.
//
// A page is mlocked while some VM_LOCKED region maps it: the first locked mapping sets the
// mark (and "nr_mlock" counts it), which makes the page unevictable, so the LRU code files it
// on the unevictable list. Unlocking a page clears the mark and then asks the reverse map
// whether another locked region still maps it (try_to_munlock sets the mark again if so).
// The page-level steps take the node's LRU lock with interrupts disabled, and only around a
// change of list membership; the region steps run under mmap_sem held for writing; the
// population that faults a locked range in runs after it is released.
#include <varnu/mlock.h>

#include <asm/pgtable.h>
#include <uapi/varnu/capability.h>
#include <uapi/varnu/mman.h>
#include <uapi/varnu/resource.h>
#include <varnu/capability.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/gup.h>
#include <varnu/mm.h>
#include <varnu/mm_inline.h>
#include <varnu/mm_unmap.h>
#include <varnu/mmap_create.h>
#include <varnu/pagemap.h>
#include <varnu/pagevec.h>
#include <varnu/rmap.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/spinlock.h>
#include <varnu/swap.h>
#include <varnu/user_record.h>
#include <varnu/vmscan.h>
#include <varnu/vmstat.h>

#include "region_services.h"

namespace varnu {

namespace {

// The length of the whole pages that [start, start + len) touches.
size_t whole_pages_len(unsigned long start, size_t len)
{
    return (len + (start & ~PAGE_MASK) + PAGE_SIZE - 1) & PAGE_MASK;
}

// The locked-memory limit in pages; an unlimited limit is all ones.
unsigned long lock_limit_pages()
{
    unsigned long limit = rlimit(RLIMIT_MEMLOCK);
    return limit == RLIM_INFINITY ? ~0ul : limit >> PAGE_SHIFT;
}

// Takes an isolated page whose mark was just cleared back to the lists: if another locked
// region still maps it, the reverse-map walk marks it again and it stays unevictable.
void munlock_isolated_page(page* p)
{
    if (page_mapcount(p) > 1)
        try_to_munlock(p);
    if (!PageMlocked(p))
        count_vm_event(UNEVICTABLE_PGMUNLOCKED);
    putback_lru_page(p);
}

// A page whose mark was cleared but that could not be taken off its list: if it is on the
// unevictable list it stays there until reclaim finds it evictable.
void munlock_isolation_failed(page* p)
{
    __count_vm_events(PageUnevictable(p) ? UNEVICTABLE_PGSTRANDED : UNEVICTABLE_PGMUNLOCKED, 1);
}

}  // namespace

bool can_do_mlock()
{
    return rlimit(RLIMIT_MEMLOCK) != 0 || capable(CAP_IPC_LOCK);
}

// ---- the page level ----

void mlock_vma_page(page* p)
{
    BUG_ON(!PageLocked(p));
    page* head = compound_head(p);
    if (TestSetPageMlocked(head))
        return;
    mod_zone_page_state(page_zone(head), NR_MLOCK, hpage_nr_pages(head));
    count_vm_event(UNEVICTABLE_PGMLOCKED);
    // Put back at once, the page lands on the unevictable list. A page still waiting in a
    // per-CPU vector cannot be taken off: its drain files it by the mark.
    if (!isolate_lru_page(head))
        putback_lru_page(head);
}

unsigned munlock_vma_page(page* p)
{
    BUG_ON(!PageLocked(p));
    int nr_pages = hpage_nr_pages(p);
    pgdat* node = page_pgdat(p);
    spin_lock_irq(&node->lru_list_lock);
    if (!TestClearPageMlocked(p)) {
        spin_unlock_irq(&node->lru_list_lock);
        return 0;
    }
    mod_zone_page_state(page_zone(p), NR_MLOCK, -nr_pages);
    if (isolate_lru_page_locked(p, node)) {
        spin_unlock_irq(&node->lru_list_lock);
        munlock_isolated_page(p);
    } else {
        munlock_isolation_failed(p);
        spin_unlock_irq(&node->lru_list_lock);
    }
    return unsigned(nr_pages - 1);
}

void clear_page_mlock(page* p)
{
    if (!TestClearPageMlocked(p))
        return;
    mod_zone_page_state(page_zone(p), NR_MLOCK, -hpage_nr_pages(p));
    count_vm_event(UNEVICTABLE_PGCLEARED);
    // Put back, it moves to an evictable list.
    if (!isolate_lru_page(p))
        putback_lru_page(p);
    else if (PageUnevictable(p))
        count_vm_event(UNEVICTABLE_PGSTRANDED);
}

// ---- unlocking the pages of a range ----

namespace {

// Fills the vector (which holds the page at start) with the pages mapped after start within
// the same page table: present, ordinary, of the same zone and not compound; stops at the
// first that is not, at end, or when the vector is full. Returns the address after the last
// page taken.
unsigned long munlock_pagevec_fill(pagevec* pvec, vm_area_struct* vma, zone* z, unsigned long start,
                                   unsigned long end)
{
    pmd_t* pmd = pmd_offset(pud_offset(pgd_offset(vma->vm_mm, start), start), start);
    if (pmd_none(*pmd) || !pmd_present(*pmd) || pmd_bad(*pmd))
        return start + PAGE_SIZE;
    end = pmd_addr_end(start, end);
    spinlock* ptl;
    pte_t* first = pte_offset_map_lock(vma->vm_mm, pmd, start, &ptl);
    pte_t* pte = first;
    start += PAGE_SIZE;
    while (start < end) {
        pte++;
        page* p = pte_present(*pte) ? vm_normal_page(vma, start, *pte) : nullptr;
        if (!p || page_zone(p) != z || PageCompound(p))
            break;
        get_page(p);
        start += PAGE_SIZE;
        if (!pagevec_add(pvec, p))
            break;
    }
    pte_unmap_unlock(first, ptl);
    return start;
}

// Unlocks the pages of a vector, all of one zone, each held by a reference of the vector.
void munlock_pagevec(pagevec* pvec, zone* z)
{
    pgdat* node = z->zone_node;
    pagevec putback;
    pagevec_init(&putback);
    int delta_munlocked = 0;

    spin_lock_irq(&node->lru_list_lock);
    for (unsigned i = 0; i < pagevec_count(pvec); i++) {
        page* p = pvec->pages[i];
        if (TestClearPageMlocked(p)) {
            delta_munlocked--;
            // The vector's reference stands in for the one isolation takes.
            if (isolate_lru_page_locked(p, node)) {
                put_page(p);
                continue;
            }
            munlock_isolation_failed(p);
        }
        // Neither mlocked nor on a list: only the vector's reference goes.
        pagevec_add(&putback, p);
        pvec->pages[i] = nullptr;
    }
    mod_zone_page_state(z, NR_MLOCK, delta_munlocked);
    spin_unlock_irq(&node->lru_list_lock);
    pagevec_release(&putback);

    pagevec fast;
    pagevec_init(&fast);
    int rescued = 0;
    for (unsigned i = 0; i < pagevec_count(pvec); i++) {
        page* p = pvec->pages[i];
        if (!p)
            continue;
        lock_page(p);
        if (page_mapcount(p) <= 1 && page_evictable(p)) {
            // Mapped only by the region being unlocked: no other locked region can hold it.
            pagevec_add(&fast, p);
            if (TestClearPageUnevictable(p))
                rescued++;
            unlock_page(p);
        } else {
            // The put-back drops a reference: one of its own, so that the vector's still
            // holds the page while it is unlocked.
            get_page(p);
            munlock_isolated_page(p);
            unlock_page(p);
            put_page(p);
        }
    }
    if (pagevec_count(&fast)) {
        count_vm_events(UNEVICTABLE_PGMUNLOCKED, long(pagevec_count(&fast)));
        __pagevec_lru_add(&fast);
    }
    count_vm_events(UNEVICTABLE_PGRESCUED, rescued);
}

}  // namespace

void munlock_vma_pages_range(vm_area_struct* vma, unsigned long start, unsigned long end)
{
    // First, so that a fault meanwhile does not lock the pages again.
    vma->vm_flags &= VM_LOCKED_CLEAR_MASK;
    while (start < end) {
        page* p = follow_page(vma, start, FOLL_GET | FOLL_DUMP);
        if (p && !IS_ERR(p)) {
            pagevec pvec;
            pagevec_init(&pvec);
            pagevec_add(&pvec, p);
            zone* z = page_zone(p);
            start = munlock_pagevec_fill(&pvec, vma, z, start, end);
            munlock_pagevec(&pvec, z);
        } else {
            start += PAGE_SIZE;
        }
        cond_resched();
    }
}

void munlock_vma_pages_all(vm_area_struct* vma)
{
    munlock_vma_pages_range(vma, vma->vm_start, vma->vm_end);
}

// ---- the region level ----

int mlock_fixup(vm_area_struct* vma, vm_area_struct** prev, unsigned long start, unsigned long end,
                unsigned long newflags)
{
    mm_struct* mm = vma->vm_mm;
    unsigned long oldflags = vma->vm_flags;
    if (newflags == oldflags || (oldflags & VM_SPECIAL)) {
        *prev = vma;
        return 0;
    }

    unsigned long pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
    vm_area_struct* merged = vma_merge(mm, *prev, start, end, newflags, vma->anon_vma, vma->vm_file, pgoff);
    if (merged) {
        vma = merged;
    } else {
        *prev = vma;
        if (start != vma->vm_start) {
            if (int err = split_vma(mm, vma, start, 1))
                return err;
        }
        if (end != vma->vm_end) {
            if (int err = split_vma(mm, vma, end, 0))
                return err;
        }
    }

    // Locking a locked range again changes only its fault mode and counts nothing.
    long pages = long((end - start) >> PAGE_SHIFT);
    if (!(newflags & VM_LOCKED))
        pages = -pages;
    else if (oldflags & VM_LOCKED)
        pages = 0;
    mm->locked_vm += static_cast<unsigned long>(pages);

    // The pages of a range being locked come in by the caller's population or by faults.
    if (newflags & VM_LOCKED)
        vma->vm_flags = newflags;
    else
        munlock_vma_pages_range(vma, start, end);
    *prev = vma;
    return 0;
}

int apply_vma_lock_flags(unsigned long start, size_t len, unsigned long flags)
{
    mm_struct* mm = current->mm;
    unsigned long end = start + len;
    if (end < start)
        return -EINVAL;
    if (end == start)
        return 0;
    vm_area_struct* vma = find_vma(mm, start);
    if (!vma || vma->vm_start > start)
        return -ENOMEM;
    vm_area_struct* prev = start > vma->vm_start ? vma : vma->vm_prev;

    for (unsigned long nstart = start;;) {
        unsigned long newflags = (vma->vm_flags & VM_LOCKED_CLEAR_MASK) | flags;
        unsigned long tmp = vma->vm_end < end ? vma->vm_end : end;
        if (int err = mlock_fixup(vma, &prev, nstart, tmp, newflags))
            return err;
        nstart = tmp < prev->vm_end ? prev->vm_end : tmp;
        if (nstart >= end)
            return 0;
        vma = prev->vm_next;
        if (!vma || vma->vm_start != nstart)
            return -ENOMEM;
    }
}

namespace {

// Pages of [start, start + len) that lie in regions locked already.
unsigned long mlocked_pages_in(mm_struct* mm, unsigned long start, size_t len)
{
    unsigned long end = start + len, count = 0;
    for (vm_area_struct* v = find_vma(mm, start); v && v->vm_start < end; v = v->vm_next) {
        if (!(v->vm_flags & VM_LOCKED))
            continue;
        unsigned long s = v->vm_start > start ? v->vm_start : start;
        unsigned long e = v->vm_end < end ? v->vm_end : end;
        count += (e - s) >> PAGE_SHIFT;
    }
    return count;
}

long do_mlock(unsigned long start, size_t len, unsigned long flags)
{
    if (!can_do_mlock())
        return -EPERM;
    len = whole_pages_len(start, len);
    start &= PAGE_MASK;
    unsigned long limit = lock_limit_pages();
    mm_struct* mm = current->mm;
    if (down_write_killable(&mm->mmap_sem))
        return -EINTR;
    unsigned long locked = (len >> PAGE_SHIFT) + mm->locked_vm;
    bool exempt = capable(CAP_IPC_LOCK);
    // What is locked already is counted in locked_vm: only the rest is new.
    if (locked > limit && !exempt)
        locked -= mlocked_pages_in(mm, start, len);
    int err = locked <= limit || exempt ? apply_vma_lock_flags(start, len, flags) : -ENOMEM;
    up_write(&mm->mmap_sem);
    if (err)
        return err;
    err = __mm_populate(start, len, 0);
    // A hole met while faulting in is a lack of memory to the caller, and a lack of memory a
    // reason to try again.
    if (err == -EFAULT)
        return -ENOMEM;
    if (err == -ENOMEM)
        return -EAGAIN;
    return err;
}

}  // namespace

long sys_mlock(unsigned long start, size_t len)
{
    return do_mlock(start, len, VM_LOCKED);
}

long sys_mlock2(unsigned long start, size_t len, int flags)
{
    if (flags & ~MLOCK_ONFAULT)
        return -EINVAL;
    return do_mlock(start, len, VM_LOCKED | ((flags & MLOCK_ONFAULT) ? VM_LOCKONFAULT : 0));
}

long sys_munlock(unsigned long start, size_t len)
{
    len = whole_pages_len(start, len);
    start &= PAGE_MASK;
    mm_struct* mm = current->mm;
    if (down_write_killable(&mm->mmap_sem))
        return -EINTR;
    int err = apply_vma_lock_flags(start, len, 0);
    up_write(&mm->mmap_sem);
    return err;
}

int apply_mlockall_flags(int flags)
{
    mm_struct* mm = current->mm;
    mm->def_flags &= VM_LOCKED_CLEAR_MASK;
    if (flags & MCL_FUTURE) {
        mm->def_flags |= VM_LOCKED;
        if (flags & MCL_ONFAULT)
            mm->def_flags |= VM_LOCKONFAULT;
        if (!(flags & MCL_CURRENT))
            return 0;
    }
    unsigned long to_add = 0;
    if (flags & MCL_CURRENT) {
        to_add = VM_LOCKED;
        if (flags & MCL_ONFAULT)
            to_add |= VM_LOCKONFAULT;
    }
    vm_area_struct* prev = nullptr;
    for (vm_area_struct* vma = mm->mmap; vma; vma = prev->vm_next) {
        unsigned long newflags = (vma->vm_flags & VM_LOCKED_CLEAR_MASK) | to_add;
        // A region that cannot be split or merged keeps its state; the others go on.
        (void)mlock_fixup(vma, &prev, vma->vm_start, vma->vm_end, newflags);
        cond_resched();
    }
    return 0;
}

long sys_mlockall(int flags)
{
    if (!flags || (flags & ~(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT)) || flags == MCL_ONFAULT)
        return -EINVAL;
    if (!can_do_mlock())
        return -EPERM;
    unsigned long limit = lock_limit_pages();
    mm_struct* mm = current->mm;
    if (down_write_killable(&mm->mmap_sem))
        return -EINTR;
    int err = -ENOMEM;
    if (!(flags & MCL_CURRENT) || mm->total_vm <= limit || capable(CAP_IPC_LOCK))
        err = apply_mlockall_flags(flags);
    up_write(&mm->mmap_sem);
    if (!err && (flags & MCL_CURRENT))
        (void)__mm_populate(0, TASK_SIZE, 1);
    return err;
}

long sys_munlockall()
{
    mm_struct* mm = current->mm;
    if (down_write_killable(&mm->mmap_sem))
        return -EINTR;
    int err = apply_mlockall_flags(0);
    up_write(&mm->mmap_sem);
    return err;
}

// ---- locked shared memory ----

namespace {

spinlock shmlock_user_lock;

unsigned long shm_pages_of(s64 size)
{
    return static_cast<unsigned long>((u64(size) + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

}  // namespace

int user_shm_lock(s64 size, user_record* user)
{
    unsigned long limit = rlimit(RLIMIT_MEMLOCK);
    unsigned long pages = shm_pages_of(size);
    spin_lock_guard g(&shmlock_user_lock);
    if (limit != RLIM_INFINITY && user->locked_shm + pages > (limit >> PAGE_SHIFT) && !capable(CAP_IPC_LOCK))
        return 0;
    user_record_ref(user);
    user->locked_shm += pages;
    return 1;
}

void user_shm_unlock(s64 size, user_record* user)
{
    {
        spin_lock_guard g(&shmlock_user_lock);
        user->locked_shm -= shm_pages_of(size);
    }
    user_record_put(user);
}

}  // namespace varnu
