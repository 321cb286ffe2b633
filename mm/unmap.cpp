// Ranges leaving an address space: munmap and every internal unmap, the heap's brk, stack
// growth with its guard gap, special mappings backed by a fixed page array, the emulated
// remap_file_pages, and the teardown of an address space when its last user goes.
#include <asm/mmu_context.h>
#include <varnu/capability.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_unmap.h>
#include <varnu/mmu_gather.h>
#include <varnu/oom.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/spinlock.h>
#include <varnu/swap.h>
#include <varnu/vmacache.h>

#include "region_services.h"
#include "zap_services.h"

namespace varnu {

namespace {

constexpr unsigned long PG_BYTES = 1ul << PAGE_SHIFT;
constexpr unsigned long USER_TOP = 0xc0000000ul;

// Rounds up, so 0x1001 becomes 0x2000 with 4096-byte pages. A value within the last page of the
// number range wraps to 0, so callers bound the input first or compare the result with it.
inline unsigned long page_align(unsigned long v) { return (v + PG_BYTES - 1) & ~(PG_BYTES - 1); }
// Also serves as the error test for calls that return either a page-aligned address or a small
// negative errno, since such an errno has nonzero low bits.
inline bool offset_in_page(unsigned long v) { return v & (PG_BYTES - 1); }

// The commit charge of new pages of this address space: 0 or -ENOMEM.
int charge_pages(mm_struct* mm, long pages)
{
    // On success the pages stay charged, so a caller that fails later has to give them back with
    // vm_unacct_memory().
    return vm_commit_check(mm, pages, cap_vm_admin_check(mm, pages));
}

// Takes the chain [vma, first region at or above end) out of the tree and the list. False
// when the region after it grows down: it could grow into the range under a read lock.
bool detach_vmas_to_be_unmapped(mm_struct* mm, vm_area_struct* vma, vm_area_struct* prev, unsigned long end)
{
    // The link that will skip the chain: the next pointer of prev, or the list head when the chain
    // starts at the first region.
    vm_area_struct** insertion_point = prev ? &prev->vm_next : &mm->mmap;
    vm_area_struct* tail_vma = nullptr;

    vma->vm_prev = nullptr;
    do {
        vma_rb_erase(vma, &mm->mm_rb);
        mm->map_count--;
        tail_vma = vma;
        vma = vma->vm_next;
    } while (vma && vma->vm_start < end);
    *insertion_point = vma;
    // The region after the chain has a new predecessor, so the free gap recorded below it has
    // grown and must be recomputed.
    if (vma) {
        vma->vm_prev = prev;
        vma_gap_update(vma);
    } else {
        // The chain ran to the end of the list, so the highest end now comes from prev, or is 0
        // when nothing is left.
        mm->highest_vm_end = prev ? vm_end_gap(prev) : 0;
    }
    // Ends the private chain, so that the later walks in unmap_region() and remove_vma_list() stop
    // at its last region.
    tail_vma->vm_next = nullptr;
    // Cached lookups could still hand out a region that has just left the tree.
    vmacache_invalidate(mm);

    return !(vma && (vma->vm_flags & VM_GROWSDOWN));
}

// Releases the records of a detached chain and their accounting.
void remove_vma_list(mm_struct* mm, vm_area_struct* vma)
{
    // Summed over the chain and returned in one call. Only VM_ACCOUNT regions were charged, so
    // only their pages count, while vm_stat_account() is lowered for each region.
    long nr_accounted = 0;
    update_hiwater_vm(mm);
    do {
        long nrpages = long(vma_pages(vma));
        if (vma->vm_flags & VM_ACCOUNT)
            nr_accounted += nrpages;
        vm_stat_account(mm, vma->vm_flags, -nrpages);
        vma = remove_vma(vma);
    } while (vma);
    vm_unacct_memory(nr_accounted);
}

}  // namespace

// ---- munmap ----

void unmap_region(mm_struct* mm, vm_area_struct* vma, vm_area_struct* prev, unsigned long start,
                  unsigned long end)
{
    // The chain is already detached, so the link after prev leads to the first region that stays.
    // Its start and the end of prev bound the page tables that may be freed, because tables can be
    // shared with those neighbours.
    vm_area_struct* next = prev ? prev->vm_next : mm->mmap;
    mmu_gather tlb;

    lru_add_drain();
    tlb_gather_mmu(&tlb, mm, start, end);
    update_hiwater_rss(mm);
    // Pages are unmapped before their tables are freed, and tlb_finish_mmu() comes last, so the
    // gather covers both steps.
    unmap_vmas(&tlb, vma, start, end);
    free_pgtables(&tlb, vma, prev ? prev->vm_end : 0, next ? next->vm_start : 0);
    tlb_finish_mmu(&tlb, start, end);
}

// The caller holds mmap_sem for writing. Returns a negative errno, 0 with the lock still held for
// writing, or 1 when `downgrade` was honoured and the lock is now held for reading. A range with
// nothing mapped in it is a success.
int __do_munmap(mm_struct* mm, unsigned long start, size_t len, list_head* uf, bool downgrade)
{
    // Comparing len with USER_TOP - start avoids computing a sum that could wrap. It also keeps
    // len small enough that rounding it up cannot wrap to 0.
    if (offset_in_page(start) || start > USER_TOP || len > USER_TOP - start)
        return -EINVAL;
    len = page_align(len);
    if (len == 0)
        return -EINVAL;
    unsigned long end = start + len;

    vm_area_struct* vma = find_vma(mm, start);
    if (!vma)
        return 0;
    vm_area_struct* prev = vma->vm_prev;
    if (vma->vm_start >= end)
        return 0;

    // Example: unmapping 0x2000-0x4000 from a region 0x1000-0x5000 splits at 0x2000 and then at
    // 0x4000. The middle record is detached, which leaves 0x1000-0x2000 and 0x4000-0x5000, one
    // record more than before.
    if (start > vma->vm_start) {
        // A hole in one region needs one more record; trimming an edge never does.
        if (end < vma->vm_end && mm->map_count >= sysctl_max_map_count)
            return -ENOMEM;
        int error = __split_vma(mm, vma, start, 0);
        if (error)
            return error;
        // The old record keeps the part below start, so it becomes the predecessor of the range.
        prev = vma;
    }

    // Looked up afresh, because the first split may have changed which record covers the end.
    vm_area_struct* last = find_vma(mm, end);
    if (last && end > last->vm_start) {
        int error = __split_vma(mm, last, end, 1);
        if (error)
            return error;
    }
    // Both splits may have replaced the first record of the range, so it is read again from the
    // list.
    vma = prev ? prev->vm_next : mm->mmap;

    // Done while the regions are still linked, since the walk follows the live list. locked_vm is
    // settled here, and remove_vma_list() does not touch it.
    if (mm->locked_vm) {
        for (vm_area_struct* tmp = vma; tmp && tmp->vm_start < end; tmp = tmp->vm_next) {
            if (tmp->vm_flags & VM_LOCKED) {
                mm->locked_vm -= vma_pages(tmp);
                munlock_vma_pages_all(tmp);
            }
        }
    }

    if (!detach_vmas_to_be_unmapped(mm, vma, prev, end))
        downgrade = false;
    // Only possible after the detach: the regions can no longer be found through the tree or the
    // list, so the slow unmapping can run beside readers of the address space.
    if (downgrade)
        downgrade_write(&mm->mmap_sem);

    unmap_region(mm, vma, prev, start, end);
    remove_vma_list(mm, vma);
    return downgrade ? 1 : 0;
}

int do_munmap(mm_struct* mm, unsigned long start, size_t len, list_head* uf)
{
    return __do_munmap(mm, start, len, uf, false);
}

int __vm_munmap(unsigned long start, size_t len, bool downgrade)
{
    mm_struct* mm = current->mm;
    if (down_write_killable(&mm->mmap_sem))
        return -EINTR;
    int ret = __do_munmap(mm, start, len, nullptr, downgrade);
    // 1 means the lock was downgraded on the way, so it must be released as a read lock. Callers
    // see plain success.
    if (ret == 1) {
        up_read(&mm->mmap_sem);
        ret = 0;
    } else {
        up_write(&mm->mmap_sem);
    }
    return ret;
}

int vm_munmap(unsigned long start, size_t len)
{
    return __vm_munmap(start, len, false);
}

// The system call lets the lock be downgraded, so other threads can fault while a large range is
// being torn down.
long sys_munmap(unsigned long addr, size_t len)
{
    return __vm_munmap(addr, len, true);
}

// ---- brk ----

int do_brk_flags(unsigned long addr, unsigned long len, unsigned long flags, list_head* uf)
{
    mm_struct* mm = current->mm;

    if (flags & ~VM_EXEC)
        return -EINVAL;
    flags |= VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_ACCOUNT | mm->def_flags;
    if (current->personality & READ_IMPLIES_EXEC)
        flags |= VM_EXEC;

    // With MAP_FIXED this checks the given address instead of searching for one. A result that is
    // not page-aligned is an errno.
    unsigned long mapped = get_unmapped_area(nullptr, addr, len, 0, MAP_FIXED);
    if (offset_in_page(mapped))
        return int(long(mapped));

    unsigned long pages = len >> PAGE_SHIFT;
    if (mm->def_flags & VM_LOCKED) {
        unsigned long lock_limit = rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
        // Written as a subtraction so the sum cannot overflow. With a limit of 16 pages and 10
        // already locked, a request for 7 is refused because 10 > 16 - 7.
        if ((pages > lock_limit || mm->locked_vm > lock_limit - pages) && !capable(CAP_IPC_LOCK))
            return -EAGAIN;
    }

    vm_area_struct* prev;
    rb_node** rb_link;
    rb_node* rb_parent;
    // Whatever overlaps the range is unmapped, then the lookup runs again. The last, successful
    // lookup leaves prev, rb_link and rb_parent valid for vma_link() below.
    while (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent)) {
        if (do_munmap(mm, addr, len, uf))
            return -ENOMEM;
    }

    // The limits are tested after the unmapping, so pages that were just replaced no longer count
    // against them.
    if (!may_expand_vm(mm, flags, pages))
        return -ENOMEM;
    if (mm->map_count > sysctl_max_map_count)
        return -ENOMEM;
    if (charge_pages(mm, long(pages)))
        return -ENOMEM;

    // Growing a neighbouring region needs no new record. The offset is the address in pages, so
    // adjacent anonymous regions have consecutive offsets and can merge.
    vm_area_struct* vma = vma_merge(mm, prev, addr, addr + len, flags, nullptr, nullptr, addr >> PAGE_SHIFT);
    if (!vma) {
        vma = vma_alloc_for_mm(mm);
        if (!vma) {
            // The only failure after the charge, hence the only path that has to undo it.
            vm_unacct_memory(long(pages));
            return -ENOMEM;
        }
        vma->vm_ops = nullptr;  // anonymous
        vma->vm_start = addr;
        vma->vm_end = addr + len;
        vma->vm_pgoff = addr >> PAGE_SHIFT;
        vma->vm_flags = flags;
        vma->vm_page_prot = vm_get_page_prot(flags);
        vma_link(mm, vma, prev, rb_link, rb_parent);
    }
    mm->total_vm += pages;
    mm->data_vm += pages;
    if (flags & VM_LOCKED)
        mm->locked_vm += pages;
    return 0;
}

// Apart from an interrupted wait for the lock, failure is reported by returning the unchanged
// break, so a caller has to compare the result with what it asked for.
unsigned long sys_brk(unsigned long brk)
{
    mm_struct* mm = current->mm;
    if (down_write_killable(&mm->mmap_sem))
        return static_cast<unsigned long>(-EINTR);

    unsigned long origbrk = mm->brk;
    unsigned long retval = origbrk;
    bool downgraded = false;
    bool populate = false;

    // A break beyond user space can never be mapped (and would wrap when rounded up).
    if (brk < mm->start_brk || brk > USER_TOP)
        goto out;

    {
        unsigned long limit = rlimit(RLIMIT_DATA);
        if (limit < RLIM_INFINITY && (brk - mm->start_brk) + (mm->end_data - mm->start_data) > limit)
            goto out;

        unsigned long newbrk = page_align(brk);
        unsigned long oldbrk = page_align(mm->brk);
        // The heap is mapped in whole pages. Moving the break from 0x5100 to 0x5900 rounds to
        // 0x6000 both times, so only the recorded break changes.
        if (oldbrk == newbrk) {
            mm->brk = brk;
            retval = brk;
            goto out;
        }

        if (brk <= mm->brk) {
            // Shrinking is always allowed; the break moves first so that a fault racing in
            // under the downgraded lock sees the new end.
            mm->brk = brk;
            int ret = __do_munmap(mm, newbrk, oldbrk - newbrk, nullptr, true);
            if (ret < 0) {
                mm->brk = origbrk;
                goto out;
            }
            // Remembers which kind of lock is now held, so that the exit path releases the right
            // one.
            downgraded = ret == 1;
            retval = brk;
            goto out;
        }

        // Growth must leave at least one free page below the next region, on top of the guard gap
        // that vm_start_gap() includes for a stack.
        vm_area_struct* next = find_vma(mm, oldbrk);
        if (next && newbrk + PG_BYTES > vm_start_gap(next))
            goto out;
        if (do_brk_flags(oldbrk, newbrk - oldbrk, 0, nullptr) < 0)
            goto out;
        mm->brk = brk;
        retval = brk;
        populate = (mm->def_flags & VM_LOCKED) != 0;
        if (downgraded)
            up_read(&mm->mmap_sem);
        else
            up_write(&mm->mmap_sem);
        // Called after the lock is dropped, because populating takes mmap_sem itself. The oldbrk
        // and newbrk locals keep the range valid even if another thread moves the break meanwhile.
        if (populate)
            mm_populate(oldbrk, newbrk - oldbrk);
        return retval;
    }

out:
    if (downgraded)
        up_read(&mm->mmap_sem);
    else
        up_write(&mm->mmap_sem);
    return retval;
}

int vm_brk_flags(unsigned long addr, unsigned long request, unsigned long flags)
{
    mm_struct* mm = current->mm;
    unsigned long len = page_align(request);
    // Rounding a request near the top of the number range wraps to 0, which is below the request.
    // A true request of 0 passes this test and succeeds just below without mapping anything.
    if (len < request)
        return -ENOMEM;
    if (!len)
        return 0;
    if (down_write_killable(&mm->mmap_sem))
        return -EINTR;
    int ret = do_brk_flags(addr, len, flags, nullptr);
    // Read while the lock still protects def_flags, and used after it is released.
    bool populate = (mm->def_flags & VM_LOCKED) != 0;
    up_write(&mm->mmap_sem);
    if (populate && !ret)
        mm_populate(addr, len);
    return ret;
}

int vm_brk(unsigned long addr, unsigned long len)
{
    return vm_brk_flags(addr, len, 0);
}

// ---- stack growth ----

namespace {

// Checks whether a stack may grow; `size` is the whole new size in bytes, `grow` only the added
// pages. The charge comes last, so no earlier refusal has anything to undo.
int acct_stack_growth(vm_area_struct* vma, unsigned long size, unsigned long grow)
{
    mm_struct* mm = vma->vm_mm;
    if (!may_expand_vm(mm, vma->vm_flags, grow))
        return -ENOMEM;
    if (size > rlimit(RLIMIT_STACK))
        return -ENOMEM;
    if (vma->vm_flags & VM_LOCKED) {
        unsigned long limit = rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
        if ((grow > limit || mm->locked_vm > limit - grow) && !capable(CAP_IPC_LOCK))
            return -ENOMEM;
    }
    if (charge_pages(mm, long(grow)))
        return -ENOMEM;
    return 0;
}

}  // namespace

// Moves the start of a region down to the page holding `address`. An address already inside is a
// success. Pages are not brought in here; only the record and the accounting change.
int expand_downwards(vm_area_struct* vma, unsigned long address)
{
    mm_struct* mm = vma->vm_mm;

    address &= ~(PG_BYTES - 1);
    if (address < mmap_min_addr_floor)
        return -EPERM;
    if (address >= vma->vm_start)
        return 0;

    vm_area_struct* prev = vma->vm_prev;
    if (prev) {
        // Never over the region below, whatever it is.
        if (address < prev->vm_end)
            return -ENOMEM;
        // An accessible region below keeps its distance; one with no access (a guard made
        // on purpose) or another stack may sit closer.
        if (!(prev->vm_flags & VM_GROWSDOWN) && (prev->vm_flags & VM_ACCESS_FLAGS) &&
            address - prev->vm_end < stack_guard_gap)
            return -ENOMEM;
    }

    // The region must have an anon_vma before growing, since its lock is what serializes threads
    // growing the same region.
    if (anon_vma_prepare(vma))
        return -ENOMEM;
    anon_vma_lock_write(vma->anon_vma);

    int error = 0;
    // Another thread may have grown the region meanwhile.
    if (address < vma->vm_start) {
        unsigned long size = vma->vm_end - address;
        // Example with 4096-byte pages: a region 0x7000-0x9000 at offset 0x10 growing to 0x5000
        // gives size 0x4000 and grow 2. The offset becomes 0xe, so the page at 0x7000 still has
        // offset 0x10.
        unsigned long grow = (vma->vm_start - address) >> PAGE_SHIFT;
        error = -ENOMEM;
        // The offset falls by `grow` and is unsigned, so growth past offset 0 would wrap and is
        // refused with -ENOMEM.
        if (grow <= vma->vm_pgoff) {
            error = acct_stack_growth(vma, size, grow);
            if (!error) {
                // The counters and the gap data belong to the whole address space, while the
                // anon_vma lock does not cover growth of an unrelated region.
                spin_lock(&mm->page_table_lock);
                if (vma->vm_flags & VM_LOCKED)
                    mm->locked_vm += grow;
                vm_stat_account(mm, vma->vm_flags, long(grow));
                // The interval trees are ordered by page offset, so the region is taken out before
                // its start and offset change and put back afterwards.
                anon_vma_interval_tree_pre_update_vma(vma);
                vma->vm_start = address;
                vma->vm_pgoff -= grow;
                anon_vma_interval_tree_post_update_vma(vma);
                vma_gap_update(vma);
                spin_unlock(&mm->page_table_lock);
            }
        }
    }
    anon_vma_unlock_write(vma->anon_vma);
    return error;
}

int expand_stack(vm_area_struct* vma, unsigned long address)
{
    return expand_downwards(vma, address);
}

// Returns the region containing addr, growing a stack down to it if needed, or null. The caller
// must hold mmap_sem, because the returned region is used after the call.
vm_area_struct* find_extend_vma(mm_struct* mm, unsigned long addr)
{
    addr &= ~(PG_BYTES - 1);
    vm_area_struct* vma = find_vma(mm, addr);
    if (!vma)
        return nullptr;
    if (vma->vm_start <= addr)
        return vma;
    if (!(vma->vm_flags & VM_GROWSDOWN))
        return nullptr;
    // A core dump is reading the address space: it must not change under it.
    if (mm->core_state)
        return nullptr;
    // Kept from before the growth, so that only the new pages, from addr up to the old start, are
    // populated.
    unsigned long start = vma->vm_start;
    if (expand_stack(vma, addr))
        return nullptr;
    // The result is ignored on purpose: the region has already grown, and a page not brought in
    // now can still be faulted in later.
    if (vma->vm_flags & VM_LOCKED)
        (void)populate_vma_page_range(vma, addr, start, nullptr);
    return vma;
}

// ---- special mappings ----

namespace {

void special_mapping_close(vm_area_struct* vma) {}

// Walks a null-terminated page array. The walk stops at the terminator even if pgoff is larger, so
// with two pages offset 1 finds the second, while offsets 2 and 9 both end in SIGBUS.
unsigned special_mapping_fault(vm_fault* vmf)
{
    page** pages = static_cast<page**>(vmf->vma->vm_private_data);
    unsigned long pgoff = vmf->pgoff;
    for (; pgoff && *pages; ++pages)
        pgoff--;
    if (*pages) {
        page* p = *pages;
        // The reference goes with vmf->page to the fault code; the array keeps its own.
        get_page(p);
        vmf->page = p;
        return 0;
    }
    return VM_FAULT_SIGBUS;
}

}  // namespace

const vm_operations special_mapping_vmops = {
    .open = nullptr,
    .close = special_mapping_close,
    .split = nullptr,
    .mremap = nullptr,
    .fault = special_mapping_fault,
    .huge_fault = nullptr,
    .map_pages = nullptr,
    .pagesize = nullptr,
    .page_mkwrite = nullptr,
    .pfn_mkwrite = nullptr,
    .access = nullptr,
    .name = nullptr,
    .find_special_page = nullptr,
};

// Returns the new region or an encoded errno, never null, so callers test with IS_ERR(). It takes
// no lock itself.
vm_area_struct* __install_special_mapping(mm_struct* mm, unsigned long addr, unsigned long len,
                                          unsigned long vm_flags, void* priv, const vm_operations* ops)
{
    // A region is a whole number of pages inside user space.
    if (!len || offset_in_page(addr) || offset_in_page(len) || len > USER_TOP || addr > USER_TOP - len)
        return ERR_PTR<vm_area_struct>(-EINVAL);

    vm_area_struct* vma = vma_alloc_for_mm(mm);
    if (!vma)
        return ERR_PTR<vm_area_struct>(-ENOMEM);
    vma->vm_start = addr;
    vma->vm_end = addr + len;
    vma->vm_flags = vm_flags | mm->def_flags | VM_DONTEXPAND;
    vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
    vma->vm_ops = ops;
    vma->vm_private_data = priv;

    int ret = insert_vm_struct(mm, vma);
    if (ret) {
        // The region was never linked, so its record is freed directly instead of through the
        // unmap path.
        vma_free_record(vma);
        return ERR_PTR<vm_area_struct>(ret);
    }
    vm_stat_account(mm, vma->vm_flags, long(len >> PAGE_SHIFT));
    return vma;
}

vm_area_struct* _install_special_mapping(mm_struct* mm, unsigned long addr, unsigned long len,
                                         unsigned long vm_flags, void* priv, const vm_operations* ops)
{
    return __install_special_mapping(mm, addr, len, vm_flags, priv, ops);
}

int install_special_mapping(mm_struct* mm, unsigned long addr, unsigned long len, unsigned long vm_flags,
                            page** pages)
{
    // The array is stored by pointer and read at each fault, so it has to outlive the mapping and
    // end in a null entry.
    vm_area_struct* vma = __install_special_mapping(mm, addr, len, vm_flags, pages, &special_mapping_vmops);
    return IS_ERR(vma) ? int(PTR_ERR(vma)) : 0;
}

// ---- remap_file_pages ----

long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot, unsigned long pgoff,
                          unsigned long flags)
{
    static bool warned __WARN_ONCE_FLAG;
    mm_struct* mm = current->mm;

    if (!warned) {
        warned = true;
        pr_warn("mmap: %s (%d) uses deprecated remap_file_pages() syscall. See "
                "Documentation/vm/remap_file_pages.rst.\n",
                current->comm, current->pid);
    }
    if (prot)
        return -EINVAL;
    start &= ~(PG_BYTES - 1);
    size &= ~(PG_BYTES - 1);
    // Catches both a wrapped end and a size that was rounded down to 0, such as a request smaller
    // than one page.
    if (start + size <= start)
        return -EINVAL;
    if (pgoff + (size >> PAGE_SHIFT) < pgoff)
        return -EINVAL;

    if (down_write_killable(&mm->mmap_sem))
        return -EINTR;

    long ret = -EINVAL;
    unsigned long populate = 0;
    vm_area_struct* vma = find_vma(mm, start);
    if (!vma || !(vma->vm_flags & VM_SHARED) || start < vma->vm_start)
        goto out;

    if (start + size > vma->vm_end) {
        // Every region up to the end continues the first one without a hole.
        vm_area_struct* tmp = vma->vm_next;
        vm_area_struct* prevv = vma;
        for (; tmp && tmp->vm_start < start + size; prevv = tmp, tmp = tmp->vm_next) {
            if (tmp->vm_start != prevv->vm_end || tmp->vm_file != vma->vm_file || tmp->vm_flags != vma->vm_flags)
                goto out;
        }
        // The list ended, or the last adjoining region stopped, before the end of the range.
        if (prevv->vm_end < start + size)
            goto out;
    }

    {
        // prot had to be 0, so the protection of the new mapping is rebuilt from the flags of the
        // region it replaces.
        unsigned long nprot = 0;
        if (vma->vm_flags & VM_READ)
            nprot |= 0x1;
        if (vma->vm_flags & VM_WRITE)
            nprot |= 0x2;
        if (vma->vm_flags & VM_EXEC)
            nprot |= 0x4;
        unsigned long nflags = (flags & MAP_NONBLOCK) | MAP_SHARED | MAP_FIXED | MAP_POPULATE;
        if (vma->vm_flags & VM_LOCKED)
            nflags |= MAP_LOCKED;
        // The fixed mapping replaces the old region, which may hold the last reference to the
        // file. This extra one keeps the file alive through the call.
        filp* f = get_file(vma->vm_file);
        unsigned long r = do_mmap_pgoff(f, start, size, nprot, nflags, pgoff, &populate, nullptr);
        fput(f);
        ret = offset_in_page(r) ? long(r) : 0;
    }
out:
    up_write(&mm->mmap_sem);
    // do_mmap_pgoff() reports through `populate` how many bytes to bring in; this waits until the
    // lock has been released.
    if (populate && ret == 0)
        mm_populate(start, populate);
    return ret;
}

// ---- teardown ----

void exit_mmap(mm_struct* mm)
{
    if (test_bit(MMF_OOM_VICTIM, &mm->flags)) {
        (void)__oom_reap_task_mm(mm);
        set_bit(MMF_OOM_SKIP, &mm->flags);
        // A reaper still running finishes before the tables go.
        down_write(&mm->mmap_sem);
        // Holding the lock for a moment is enough: a reaper that had it for reading is done, and a
        // later one sees MMF_OOM_SKIP, which was set first.
        up_write(&mm->mmap_sem);
    }

    if (mm->locked_vm) {
        for (vm_area_struct* vma = mm->mmap; vma; vma = vma->vm_next)
            if (vma->vm_flags & VM_LOCKED)
                munlock_vma_pages_all(vma);
    }

    arch_mm_exit_hook(mm);

    // An address space without any region has nothing to unmap or free, so the gather is skipped.
    vm_area_struct* vma = mm->mmap;
    if (!vma)
        return;

    mmu_gather tlb;
    lru_add_drain();
    tlb_gather_mmu(&tlb, mm, 0, GATHER_ALL);
    unmap_vmas(&tlb, vma, 0, GATHER_ALL);
    // No neighbours remain, so both bounds are 0, the same values unmap_region() passes when no
    // region lies on either side.
    free_pgtables(&tlb, vma, 0, 0);
    tlb_finish_mmu(&tlb, 0, GATHER_ALL);

    // The records go; nothing may find them through the address space afterwards.
    mm->mmap = nullptr;
    mm->mm_rb = RB_ROOT;
    mm->map_count = 0;
    mm->highest_vm_end = 0;
    vmacache_invalidate(mm);

    long nr_accounted = 0;
    // The local pointer still holds the chain after mm->mmap was cleared, and remove_vma() returns
    // the next record as it releases each one.
    while (vma) {
        if (vma->vm_flags & VM_ACCOUNT)
            nr_accounted += long(vma_pages(vma));
        vma = remove_vma(vma);
        cond_resched();
    }
    vm_unacct_memory(nr_accounted);
}

}  // namespace varnu
