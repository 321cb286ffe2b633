// Page faults on user addresses: from the directory entry down to the page-table entry, the
// anonymous fault (zero page or a fresh zeroed page), the file faults through the region's
// operations (read, copy-on-write, shared, fault-around), and the settings of the fault and
// layout code.
//
// Every installation is decided under the address space's page-table lock by comparing the
// entry with what the fault saw (or with empty): a fault that lost a race releases what it
// allocated and returns 0 or VM_FAULT_NOPAGE, and the hardware repeats the access.
#include <asm/cacheflush.h>
#include <asm/current.h>
#include <asm/pgalloc.h>
#include <asm/tlbflush.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/debugfs_attr.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/memcontrol.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_unmap.h>
#include <varnu/dirty_limits.h>
#include <varnu/pagemap.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/sched_states.h>
#include <varnu/swap.h>
#include <varnu/swapops.h>
#include <varnu/vmstat.h>

#include <varnu/mm_inline.h>
#include <varnu/mm_types.h>
#include <varnu/page-flags.h>
#include <varnu/rmap.h>
#include <varnu/rwsem.h>
#include <asm/pgtable.h>
#include <varnu/mlock.h>
#include <varnu/signal.h>
#include <varnu/writeback.h>
#include "fault_map.h"
#include "internal.h"
#include "region_services.h"

namespace varnu {

// Layout randomisation: 0 off, 1 stack and mappings, 2 the heap too.
int randomize_va_space = 2;

__init_text int norandmaps_option(char* text)
{
    randomize_va_space = 0;
    return 1;
}

unsigned long fault_around_bytes = 65536;
unsigned long zero_pfn;

namespace {

inline bool is_write(const vm_fault* vmf) { return vmf->flags & FAULT_FLAG_WRITE; }
inline bool is_shared(const vm_area_struct* vma) { return vma->vm_flags & VM_SHARED; }

// A directory entry with low bits set names no table: reading through it would touch
// whatever its address happens to be.
bool pmd_unusable(const vm_fault* vmf)
{
    pmd_t e = READ_ONCE(*vmf->pmd);
    if (!pmd_bad(e))
        return false;
    pr_err("%s: bad directory entry %08lx at %08lx\n", "handle_mm_fault", static_cast<unsigned long>(e),
           vmf->address);
    return true;
}

// A fresh user page zeroed for `uaddr`, with its frame number in *pfn (found once for the
// clear and the entry). The clear only zeroes lines of the page's own linear-map address,
// which cannot fault at all.
page* alloc_zeroed_user_page(unsigned long uaddr, unsigned long* pfn)
{
    page* pg = pcp_alloc_fast(GFP_HIGHUSER_MOVABLE);
    if (!pg && !(pg = alloc_page(GFP_HIGHUSER_MOVABLE)))
        return nullptr;
    *pfn = page_to_pfn(pg);
    clear_user_page(page_address(pg), uaddr, pg);
    return pg;
}

// A lost race or an address space being torn down: the entry is not stored and the charge
// and the page go back. Out of line: the fault's own path keeps fewer registers without it.
__noinline vm_fault_t anon_write_fault_lost(pte_t* pte, spinlock* ptl, page* pg)
{
    vm_fault_t ret = pte_none(READ_ONCE(*pte)) ? VM_FAULT_SIGBUS : 0;
    spin_unlock(ptl);
    mem_cgroup_uncharge_new_anon(pg);
    put_page(pg);
    return ret;
}

// A write to a private anonymous region whose table is present, at the page `address`,
// with the region's anon_vma prepared: a fresh zeroed page, charged, counted, reverse
// mapped and queued for the LRU before its entry is stored. With `count_event` the charge
// also counts the fault's PGFAULT event to the group (the fault did not count it before).
// In line in both callers: handle_mm_fault then makes the common fault in one frame.
__always_inline vm_fault_t anon_write_fault(vm_area_struct* vma, pmd_t* pmd, unsigned long address, bool count_event)
{
    mm_struct* mm = vma->vm_mm;
    unsigned long pfn;
    page* pg = alloc_zeroed_user_page(address, &pfn);
    if (!pg) {
        if (count_event)
            count_memcg_event_mm(mm, PGFAULT);
        return VM_FAULT_OOM;
    }
    // Charged and committed before the table lock: the page is nobody else's until its entry
    // is stored.
    if (mem_cgroup_charge_new_anon(pg, mm, GFP_KERNEL, count_event ? 1 : 0)) {
        put_page(pg);
        return VM_FAULT_OOM;
    }
    page_flag_set(pg, PG_uptodate);

    pte_t entry = pfn_pte(pfn, vma->vm_page_prot);
    if (vma->vm_flags & VM_WRITE)
        entry = pte_mkwrite(pte_mkdirty(entry));

    // The table lock alone: it keeps the fault on this processor as the table's mapping
    // would (tables are in the linear map), so the entry is addressed without a map count.
    spinlock* ptl = pte_lockptr(mm, pmd);
    spin_lock(ptl);
    pte_t* pte = pte_offset_kernel(pmd, address);
    if (!pte_none(READ_ONCE(*pte)) || mm_is_unstable(mm))
        return anon_write_fault_lost(pte, ptl, pg);
    add_mm_counter(mm, MM_ANONPAGES, 1);
    page_add_new_anon_rmap(pg, vma, address, false);
    lru_cache_add_new_anon(pg, vma);
    set_pte_with_exec_filter(mm, address, pte, entry);
    fault_preload_tlb(mm, address, pte);
    spin_unlock(ptl);
    return 0;
}

vm_fault_t do_anonymous_page(vm_fault* vmf)
{
    vm_area_struct* vma = vmf->vma;
    mm_struct* mm = vma->vm_mm;

    // Shared anonymous memory is backed by a shared-memory file; one without is broken.
    if (is_shared(vma))
        return VM_FAULT_SIGBUS;
    if (pte_alloc(mm, vmf->pmd))
        return VM_FAULT_OOM;
    if (pmd_unusable(vmf))
        return VM_FAULT_SIGBUS;

    if (!is_write(vmf)) {
        // The zero page: shared by every address space, so never writable whatever the
        // region's protection says; not counted and not reverse mapped.
        pte_t entry = pte_mkspecial(pte_wrprotect(pfn_pte(zero_pfn, vma->vm_page_prot)));
        vm_fault_t ret = 0;
        vmf->pte = pte_offset_map_lock(mm, vmf->pmd, vmf->address, &vmf->ptl);
        if (pte_none(READ_ONCE(*vmf->pte))) {
            if (mm_is_unstable(mm))
                ret = VM_FAULT_SIGBUS;
            else
                set_pte_with_exec_filter(mm, vmf->address, vmf->pte, entry);
        }
        pte_unmap_unlock(vmf->pte, vmf->ptl);
        vmf->pte = nullptr;
        return ret;
    }

    if (!vma->anon_vma && __anon_vma_prepare(vma))
        return VM_FAULT_OOM;
    return anon_write_fault(vma, vmf->pmd, vmf->address, false);
}

vm_fault_t do_fault_around(vm_fault* vmf)
{
    vm_area_struct* vma = vmf->vma;
    unsigned long address = vmf->address;
    unsigned long nr_pages = fault_around_bytes >> PAGE_SHIFT;
    unsigned long window = nr_pages << PAGE_SHIFT;

    unsigned long start = address & ~(window - 1);
    if (start < vma->vm_start)
        start = vma->vm_start;
    vmf->address = start;
    unsigned long off = ((address - start) >> PAGE_SHIFT) & (PTRS_PER_PTE - 1);
    unsigned long start_pgoff = vmf->pgoff - off;
    unsigned long end_pgoff = start_pgoff + (PTRS_PER_PTE - 1) - ((start >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));
    unsigned long region_last = vma->vm_pgoff + vma_pages(vma) - 1;
    if (end_pgoff > region_last)
        end_pgoff = region_last;
    if (end_pgoff > start_pgoff + nr_pages - 1)
        end_pgoff = start_pgoff + nr_pages - 1;

    vm_fault_t ret = 0;
    if (pmd_none(READ_ONCE(*vmf->pmd))) {
        vmf->prealloc_pte = pte_alloc_one(vma->vm_mm);
        if (!vmf->prealloc_pte)
            goto out;  // the ordinary fault allocates its own
    }
    vma->vm_ops->map_pages(vmf, start_pgoff, end_pgoff);
    if (vmf->pte) {
        // map_pages leaves the table mapped and locked where it stopped; look at the
        // faulting address's entry.
        if (!pte_none(READ_ONCE(*pte_offset_kernel(vmf->pmd, address))))
            ret = VM_FAULT_NOPAGE;
        pte_unmap_unlock(vmf->pte, vmf->ptl);
    }
out:
    vmf->address = address;
    vmf->pte = nullptr;
    return ret;
}

vm_fault_t do_read_fault(vm_fault* vmf)
{
    if (vmf->vma->vm_ops->map_pages && fault_around_bytes >> PAGE_SHIFT > 1) {
        vm_fault_t ret = do_fault_around(vmf);
        if (ret)
            return ret;
    }
    vm_fault_t ret = __do_fault(vmf);
    if (ret & VM_FAULT_STOP)
        return ret;
    ret |= finish_fault(vmf);
    unlock_page(vmf->page);
    if (ret & VM_FAULT_STOP)
        put_page(vmf->page);  // on success the mapping keeps the reference
    return ret;
}

vm_fault_t do_cow_fault(vm_fault* vmf)
{
    vm_area_struct* vma = vmf->vma;
    if (!vma->anon_vma && __anon_vma_prepare(vma))
        return VM_FAULT_OOM;
    vmf->cow_page = alloc_page(GFP_HIGHUSER_MOVABLE);
    if (!vmf->cow_page)
        return VM_FAULT_OOM;
    if (mem_cgroup_try_charge_delay(vmf->cow_page, vma->vm_mm, GFP_KERNEL, &vmf->memcg, false)) {
        put_page(vmf->cow_page);
        vmf->cow_page = nullptr;
        return VM_FAULT_OOM;
    }

    vm_fault_t ret = __do_fault(vmf);
    if (ret & VM_FAULT_STOP)
        goto uncharge;
    if (ret & VM_FAULT_DONE_COW)
        return ret;

    pagefault_disable();
    copy_page_for_user(page_address(vmf->cow_page), page_address(vmf->page), vmf->address, vmf->cow_page);
    pagefault_enable();
    page_flag_set(vmf->cow_page, PG_uptodate);

    ret |= finish_fault(vmf);
    unlock_page(vmf->page);
    put_page(vmf->page);
    if (ret & VM_FAULT_STOP)
        goto uncharge;
    return ret;
uncharge:
    mem_cgroup_cancel_charge(vmf->cow_page, vmf->memcg, false);
    put_page(vmf->cow_page);
    vmf->cow_page = nullptr;
    return ret;
}

vm_fault_t do_shared_fault(vm_fault* vmf)
{
    vm_fault_t ret = __do_fault(vmf);
    if (ret & VM_FAULT_STOP)
        return ret;
    if (vmf->vma->vm_ops->page_mkwrite) {
        unlock_page(vmf->page);
        vm_fault_t tmp = do_page_mkwrite(vmf);
        if (!tmp || (tmp & (VM_FAULT_ERROR | VM_FAULT_NOPAGE))) {
            put_page(vmf->page);
            return tmp;
        }
    }
    ret |= finish_fault(vmf);
    if (ret & VM_FAULT_STOP) {
        unlock_page(vmf->page);
        put_page(vmf->page);
        return ret;
    }
    return ret | fault_dirty_shared_page(vmf);
}

vm_fault_t do_fault(vm_fault* vmf)
{
    vm_area_struct* vma = vmf->vma;
    mm_struct* mm = vma->vm_mm;
    vm_fault_t ret;

    if (!vma->vm_ops->fault) {
        // Nothing can provide a page: an entry somebody else installed is all there is.
        if (!pmd_present(READ_ONCE(*vmf->pmd)) || pmd_unusable(vmf)) {
            ret = VM_FAULT_SIGBUS;
        } else {
            vmf->pte = pte_offset_map_lock(mm, vmf->pmd, vmf->address, &vmf->ptl);
            ret = pte_none(READ_ONCE(*vmf->pte)) ? VM_FAULT_SIGBUS : VM_FAULT_NOPAGE;
            pte_unmap_unlock(vmf->pte, vmf->ptl);
            vmf->pte = nullptr;
        }
    } else if (!is_write(vmf)) {
        ret = do_read_fault(vmf);
    } else if (!is_shared(vma)) {
        ret = do_cow_fault(vmf);
    } else {
        ret = do_shared_fault(vmf);
    }
    if (vmf->prealloc_pte) {
        pte_free(mm, vmf->prealloc_pte);
        vmf->prealloc_pte = nullptr;
    }
    return ret;
}

vm_fault_t fault_on_pte(vm_fault* vmf)
{
    if (pmd_none(READ_ONCE(*vmf->pmd))) {
        vmf->pte = nullptr;
    } else {
        if (pmd_unusable(vmf))
            return VM_FAULT_SIGBUS;
        // A snapshot, compared again under the lock wherever it decides anything; the table
        // cannot go while the address space's lock is held, so an empty entry (a first touch)
        // needs no mapping of it.
        vmf->orig_pte = READ_ONCE(*pte_offset_kernel(vmf->pmd, vmf->address));
        vmf->pte = pte_none(vmf->orig_pte) ? nullptr : pte_offset_map(vmf->pmd, vmf->address);
    }
    if (!vmf->pte)
        return vma_is_anonymous(vmf->vma) ? do_anonymous_page(vmf) : do_fault(vmf);
    if (!pte_present(vmf->orig_pte))
        return do_swap_page(vmf);

    vm_area_struct* vma = vmf->vma;
    vmf->ptl = pte_lockptr(vma->vm_mm, vmf->pmd);
    spin_lock(vmf->ptl);
    pte_t entry = vmf->orig_pte;
    if (READ_ONCE(*vmf->pte) == entry) {
        if (is_write(vmf)) {
            if (!pte_write(entry))
                return do_wp_page(vmf);  // releases the table and the lock
            entry = pte_mkdirty(entry);
        }
        entry = pte_mkyoung(entry);
        // Nothing to widen on a write: the TLB held a stale read-only view.
        if (!pte_update_access_flags(vma, vmf->address, vmf->pte, entry, is_write(vmf)) && is_write(vmf))
            local_flush_tlb_page(vma, vmf->address);
    }
    pte_unmap_unlock(vmf->pte, vmf->ptl);
    vmf->pte = nullptr;
    return 0;
}

}  // namespace

namespace {

// Every fault but the common one below: the memory controller's event, the fault's record
// and the walk from the directory entry. Out of line, so that the common fault keeps only the
// registers of its own path.
__noinline vm_fault_t handle_mm_fault_record(vm_area_struct* vma, unsigned long address, unsigned flags,
                                             pmd_t* pmd)
{
    mm_struct* mm = vma->vm_mm;
    count_memcg_event_mm(mm, PGFAULT);
    // Every field is named so that the record is built by stores, not by a memset call.
    vm_fault vmf = {
        .vma = vma,
        .flags = flags,
        // The page cache's allocation mask of the file, with file-system and I/O allowed.
        .gfp_mask = vma->vm_file ? (GFP_HIGHUSER_MOVABLE | __GFP_FS | __GFP_IO) : GFP_KERNEL,
        .pgoff = vma->vm_pgoff + (((address & PAGE_MASK) - vma->vm_start) >> PAGE_SHIFT),
        .address = address & PAGE_MASK,
        .pmd = pmd,
        .pud = pud_offset(pgd_offset(mm, address), address),
        .orig_pte = {},
        .cow_page = nullptr,
        .memcg = nullptr,
        .page = nullptr,
        .pte = nullptr,
        .ptl = nullptr,
        .prealloc_pte = nullptr,
    };
    return fault_on_pte(&vmf);
}

// The first touch of a private anonymous page by a write, the fault the record is not needed
// for: a present, usable table with an empty entry in a region whose anon_vma exists. Any
// other fault, and these conditions changing under the fault, take the general walk, which
// decides the same way (the entry is compared again under the table lock either way).
inline bool is_anon_first_write(const vm_area_struct* vma, pmd_t* pmd, unsigned long address, unsigned flags)
{
    if (!(flags & FAULT_FLAG_WRITE) || !vma_is_anonymous(vma) || is_shared(vma) || !vma->anon_vma)
        return false;
    pmd_t e = READ_ONCE(*pmd);
    return !pmd_none(e) && !pmd_bad(e) && pte_none(READ_ONCE(*pte_offset_kernel(pmd, address)));
}

}  // namespace

vm_fault_t handle_mm_fault(vm_area_struct* vma, unsigned long address, unsigned flags)
{
    task_struct* tsk = current;
    tsk->state = TASK_RUNNING;
    // Counted without masking interrupts: no interrupt handler resolves a fault (the fault
    // handler refuses any with a preemption count), so none can count this event between the
    // load and the store.
    __count_vm_events(PGFAULT, 1);
    if (flags & FAULT_FLAG_USER) {
        WARN_ON_ONCE(tsk->in_user_fault);
        tsk->in_user_fault = 1;
    }

    mm_struct* mm = vma->vm_mm;
    pmd_t* pmd = pmd_offset(pud_offset(pgd_offset(mm, address), address), address);
    vm_fault_t ret = is_anon_first_write(vma, pmd, address, flags)
                         ? anon_write_fault(vma, pmd, address & PAGE_MASK, true)
                         : handle_mm_fault_record(vma, address, flags, pmd);

    if (flags & FAULT_FLAG_USER) {
        WARN_ON_ONCE(!tsk->in_user_fault);
        tsk->in_user_fault = 0;
    }
    // A group OOM deferred by this fault ends with it unless the fault runs out of memory,
    // whose path finishes it (pagefault_out_of_memory).
    // (task_in_memcg_oom's test, read from the task record at hand.)
    if (tsk->memcg_in_oom && !(ret & VM_FAULT_OOM))
        (void)mem_cgroup_oom_synchronize(false);
    return ret;
}

vm_fault_t __do_fault(vm_fault* vmf)
{
    vm_area_struct* vma = vmf->vma;
    // Before any page lock: an allocation here may wait for writeback of a locked page.
    if (pmd_none(READ_ONCE(*vmf->pmd)) && !vmf->prealloc_pte) {
        vmf->prealloc_pte = pte_alloc_one(vma->vm_mm);
        if (!vmf->prealloc_pte)
            return VM_FAULT_OOM;
    }
    vm_fault_t ret = vma->vm_ops->fault(vmf);
    if (ret & (VM_FAULT_STOP | VM_FAULT_DONE_COW | VM_FAULT_LOCKED))
        return ret;
    // An operation that reports success must hand back a page; one that does not has no
    // page to install.
    if (WARN_ON_ONCE(!vmf->page))
        return VM_FAULT_SIGBUS;
    if (!trylock_page(vmf->page))
        lock_page(vmf->page);
    return ret;
}

vm_fault_t do_page_mkwrite(vm_fault* vmf)
{
    vm_area_struct* vma = vmf->vma;
    page* pg = vmf->page;
    // A swap file's pages are written by the swap code only.
    if (vma->vm_file && file_is_swapfile(vma->vm_file))
        return VM_FAULT_SIGBUS;
    unsigned old_flags = vmf->flags;
    vmf->flags = FAULT_FLAG_WRITE | FAULT_FLAG_MKWRITE;
    vm_fault_t ret = vma->vm_ops->page_mkwrite(vmf);
    vmf->flags = old_flags;
    if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_LOCKED))
        return ret;
    lock_page(pg);
    if (!pg->mapping) {  // truncated meanwhile: retry the fault
        unlock_page(pg);
        return 0;
    }
    return ret | VM_FAULT_LOCKED;
}

vm_fault_t fault_dirty_shared_page(vm_fault* vmf)
{
    vm_area_struct* vma = vmf->vma;
    page* pg = vmf->page;
    bool page_mkwrite = vma->vm_ops->page_mkwrite;

    bool dirtied = set_page_dirty(pg);
    void* mapping = page_rmap_target(pg);
    unlock_page(pg);
    if (!page_mkwrite)
        (void)file_update_time(vma->vm_file);  // a time that cannot be stamped loses no data

    if ((dirtied || page_mkwrite) && mapping) {
        filp* fpin = nullptr;
        // Throttling may wait long: without the mmap lock, with the file pinned so that the
        // mapping stays valid, and the caller told that the region may be gone.
        if ((vmf->flags & (FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT)) == FAULT_FLAG_ALLOW_RETRY) {
            fpin = get_file(vma->vm_file);
            up_read(&vma->vm_mm->mmap_sem);
        }
        balance_dirty_pages_ratelimited(static_cast<address_space*>(mapping));
        if (fpin) {
            fput(fpin);
            return VM_FAULT_RETRY;
        }
    }
    return 0;
}

vm_fault_t finish_fault(vm_fault* vmf)
{
    vm_area_struct* vma = vmf->vma;
    page* pg = (is_write(vmf) && !is_shared(vma)) ? vmf->cow_page : vmf->page;
    vm_fault_t ret;
    if (!is_shared(vma) && mm_is_unstable(vma->vm_mm))
        ret = VM_FAULT_SIGBUS;
    else
        ret = alloc_set_pte(vmf, vmf->memcg, pg);
    if (vmf->pte) {
        pte_unmap_unlock(vmf->pte, vmf->ptl);
        vmf->pte = nullptr;
    }
    return ret;
}

namespace {

// The table of a fault that holds none yet: the one __do_fault preallocated or a new one,
// then the entry's slot with the table lock taken. Out of line: fault-around maps most of
// its pages into the table it already holds, and this branch's registers would otherwise
// be saved and restored for every one of them.
__noinline vm_fault_t map_fault_table(vm_fault* vmf, mm_struct* mm)
{
    if (pmd_none(READ_ONCE(*vmf->pmd))) {
        if (vmf->prealloc_pte) {
            spin_lock_guard g(&mm->page_table_lock);
            if (pmd_none(READ_ONCE(*vmf->pmd))) {
                mm_inc_nr_ptes(mm);
                pmd_populate(mm, vmf->pmd, vmf->prealloc_pte);
                vmf->prealloc_pte = nullptr;
            }
        } else if (__pte_alloc(mm, vmf->pmd)) {
            return VM_FAULT_OOM;
        }
    }
    if (pmd_unusable(vmf))
        return VM_FAULT_SIGBUS;
    vmf->pte = pte_offset_map_lock(mm, vmf->pmd, vmf->address, &vmf->ptl);
    return 0;
}

// A private copy made by a write fault: counted, reverse mapped, charged and queued for the
// LRU before its entry is stored. Out of line, like the table set-up: the page-cache pages
// that fault-around maps take the other branch, which then keeps fewer registers.
__noinline void map_private_copy(vm_fault* vmf, mem_cgroup* memcg, page* pg)
{
    vm_area_struct* vma = vmf->vma;
    add_mm_counter(vma->vm_mm, MM_ANONPAGES, 1);
    page_add_new_anon_rmap(pg, vma, vmf->address, false);
    mem_cgroup_commit_charge(pg, memcg, false, false);
    lru_cache_add_active_or_unevictable(pg, vma);
}

}  // namespace

vm_fault_t alloc_set_pte(vm_fault* vmf, mem_cgroup* memcg, page* pg)
{
    if (!vmf->pte) {
        if (vm_fault_t ret = map_fault_table(vmf, vmf->vma->vm_mm))
            return ret;
    }
    if (!pte_none(READ_ONCE(*vmf->pte)))
        return VM_FAULT_NOPAGE;

    vm_area_struct* vma = vmf->vma;
    mm_struct* mm = vma->vm_mm;
    bool write = is_write(vmf);
    pte_t entry = mk_pte(pg, vma->vm_page_prot);
    if (write) {
        entry = pte_mkdirty(entry);
        if (vma->vm_flags & VM_WRITE)
            entry = pte_mkwrite(entry);
    }
    if (write && !is_shared(vma)) {
        map_private_copy(vmf, memcg, pg);
        set_pte_with_exec_filter(mm, vmf->address, vmf->pte, entry);
        update_mmu_cache(vma, vmf->address, vmf->pte);
    } else {
        map_file_page(vmf, pg, entry);
    }
    return 0;
}

int fault_around_bytes_set(u64 value)
{
    if (value / PAGE_SIZE > PTRS_PER_PTE)
        return -EINVAL;
    if (value > PAGE_SIZE)
        fault_around_bytes = 1ul << __fls(static_cast<unsigned long>(value));
    else
        fault_around_bytes = PAGE_SIZE;
    return 0;
}
namespace {

int fault_around_bytes_get(void* data, u64* val)
{
    *val = fault_around_bytes;
    return 0;
}

int fault_around_bytes_set_attr(void* data, u64 val) { return fault_around_bytes_set(val); }

constexpr char fault_around_bytes_format[] = "%llu\n";
using fault_around_bytes_file =
    debugfs_attr_file<fault_around_bytes_get, fault_around_bytes_set_attr, fault_around_bytes_format>;

int fault_around_debugfs()
{
    debugfs_create_file_unsafe("fault_around_bytes", 0644, nullptr, nullptr, &fault_around_bytes_file::fops);
    return 0;
}

}  // namespace
late_initcall(fault_around_debugfs);


}  // namespace varnu
