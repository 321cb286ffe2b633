// Faults on non-empty page-table entries: a write to a present entry that is not writable
// (reuse the page in place, let a shared file mapping become writable, or copy the page into
// a new private one) and an access to a swap or migration entry.
//
// Every installation happens under the page-table lock after comparing the entry with the
// one the fault saw; a fault that lost a race releases what it took and returns 0 or
// VM_FAULT_NOPAGE, and the access is repeated.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <varnu/bug.h>
#include <varnu/memcontrol.h>
#include <varnu/migrate.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_inline.h>
#include <varnu/mm_unmap.h>
#include <varnu/pagemap.h>
#include <varnu/rmap.h>
#include <varnu/string.h>
#include <varnu/swap.h>
#include <varnu/swapops.h>
#include <varnu/uaccess.h>
#include <varnu/vmstat.h>

#include <varnu/mm_types.h>
#include <varnu/page-flags.h>
#include <varnu/printk.h>
#include <varnu/rwsem.h>
#include <varnu/errno.h>
#include <varnu/mlock.h>
#include <varnu/signal.h>
#include <varnu/writeback.h>

namespace varnu {

namespace {

constexpr vm_fault_t FAULT_DONE_MASK = VM_FAULT_ERROR | VM_FAULT_NOPAGE;

inline bool region_shared_writable(const vm_area_struct* vma)
{
    return (vma->vm_flags & (VM_WRITE | VM_SHARED)) == (VM_WRITE | VM_SHARED);
}

inline pte_t maybe_mkwrite(pte_t entry, const vm_area_struct* vma)
{
    return (vma->vm_flags & VM_WRITE) ? pte_mkwrite(entry) : entry;
}

inline void release_table(vm_fault* vmf)
{
    pte_unmap_unlock(vmf->pte, vmf->ptl);
    vmf->pte = nullptr;
}

inline void map_and_lock(vm_fault* vmf)
{
    vmf->pte = pte_offset_map_lock(vmf->vma->vm_mm, vmf->pmd, vmf->address, &vmf->ptl);
}

// The entry stays on its page: it gains the access and dirty bits and, in a writable
// region, the writable bit. Releases the table and the lock.
void wp_page_reuse(vm_fault* vmf)
{
    vm_area_struct* vma = vmf->vma;
    pte_t entry = maybe_mkwrite(pte_mkdirty(pte_mkyoung(vmf->orig_pte)), vma);
    if (pte_update_access_flags(vma, vmf->address, vmf->pte, entry, 1))
        update_mmu_cache(vma, vmf->address, vmf->pte);
    release_table(vmf);
}

// Fills `dst` for a copy-on-write of the entry's page (or, without one, of the frame behind
// a raw-frame entry, through the user address). False: the entry changed, give up.
bool cow_user_page(page* dst, page* src, vm_fault* vmf)
{
    vm_area_struct* vma = vmf->vma;
    unsigned long addr = vmf->address;
    if (src) {
        copy_page_for_user(page_address(dst), page_address(src), addr, dst);
        return true;
    }

    void* kaddr = page_address(dst);
    void __user* uaddr = reinterpret_cast<void __user*>(addr & PAGE_MASK);
    bool locked = false;
    bool ok = true;

    // Without the accessed bit the user copy below would fault once just to set it.
    if (!pte_young(vmf->orig_pte)) {
        map_and_lock(vmf);
        locked = true;
        if (READ_ONCE(*vmf->pte) != vmf->orig_pte) {
            ok = false;
            goto out;
        }
        pte_t entry = pte_mkyoung(vmf->orig_pte);
        if (pte_update_access_flags(vma, addr, vmf->pte, entry, 0))
            update_mmu_cache(vma, addr, vmf->pte);
    }

    if (__copy_tofrom_user(reinterpret_cast<void __user*>(kaddr), uaddr, PAGE_SIZE)) {
        if (!locked) {
            map_and_lock(vmf);
            locked = true;
            if (READ_ONCE(*vmf->pte) != vmf->orig_pte) {
                ok = false;
                goto out;
            }
        }
        if (__copy_tofrom_user(reinterpret_cast<void __user*>(kaddr), uaddr, PAGE_SIZE)) {
            // The frame cannot be read: a zeroed copy rather than stale memory.
            WARN_ON_ONCE(1);
            memset(kaddr, 0, PAGE_SIZE);
        }
    }
out:
    if (locked)
        release_table(vmf);
    if (ok)
        flush_dcache_page(dst);
    return ok;
}

// Copy-on-write into a new private page. Entered with the table unmapped and unlocked and,
// when vmf->page is set, a reference on it that this consumes.
vm_fault_t wp_page_copy(vm_fault* vmf)
{
    vm_area_struct* vma = vmf->vma;
    mm_struct* mm = vma->vm_mm;
    page* old_page = vmf->page;
    page* new_page = nullptr;
    mem_cgroup* memcg = nullptr;
    bool page_copied = false;

    if (!vma->anon_vma && __anon_vma_prepare(vma))
        goto oom;

    new_page = alloc_page(GFP_HIGHUSER_MOVABLE);
    if (!new_page)
        goto oom;
    if (is_zero_pfn(pte_pfn(vmf->orig_pte))) {
        clear_user_page(page_address(new_page), vmf->address, new_page);
    } else {
        pagefault_disable();
        bool copied = cow_user_page(new_page, old_page, vmf);
        pagefault_enable();
        if (!copied) {
            put_page(new_page);
            if (old_page)
                put_page(old_page);
            return 0;
        }
    }

    if (mem_cgroup_try_charge_delay(new_page, mm, GFP_KERNEL, &memcg, false)) {
        put_page(new_page);
        goto oom;
    }
    page_flag_set(new_page, PG_uptodate);

    map_and_lock(vmf);
    if (READ_ONCE(*vmf->pte) == vmf->orig_pte) {
        if (old_page) {
            if (!PageAnon(old_page)) {
                add_mm_counter(mm, mm_counter_file(old_page), -1);
                add_mm_counter(mm, MM_ANONPAGES, 1);
            }
        } else {
            add_mm_counter(mm, MM_ANONPAGES, 1);
        }
        pte_t entry = maybe_mkwrite(pte_mkdirty(mk_pte(new_page, vma->vm_page_prot)), vma);
        // Nobody may write through the old entry once the new one can be seen.
        (void)ptep_clear_flush(vma, vmf->address, vmf->pte);
        page_add_new_anon_rmap(new_page, vma, vmf->address, false);
        mem_cgroup_commit_charge(new_page, memcg, false, false);
        lru_cache_add_active_or_unevictable(new_page, vma);
        set_pte_at(mm, vmf->address, vmf->pte, entry);
        fault_preload_tlb(mm, vmf->address, vmf->pte);
        if (old_page)
            page_remove_rmap(old_page, false);
        // The old entry's reference goes below, in the new page's place.
        new_page = old_page;
        page_copied = true;
    } else {
        mem_cgroup_cancel_charge(new_page, memcg, false);
    }
    if (new_page)
        put_page(new_page);
    release_table(vmf);

    if (old_page) {
        if (page_copied && (vma->vm_flags & VM_LOCKED)) {
            lock_page(old_page);
            if (PageMlocked(old_page))
                munlock_vma_page(old_page);
            unlock_page(old_page);
        }
        put_page(old_page);
    }
    return page_copied ? VM_FAULT_WRITE : 0;
oom:
    if (old_page)
        put_page(old_page);
    return VM_FAULT_OOM;
}

// A write to a shared raw-frame mapping.
vm_fault_t wp_pfn_shared(vm_fault* vmf)
{
    vm_area_struct* vma = vmf->vma;
    if (vma->vm_ops && vma->vm_ops->pfn_mkwrite) {
        release_table(vmf);
        vmf->flags |= FAULT_FLAG_MKWRITE;
        vm_fault_t ret = vma->vm_ops->pfn_mkwrite(vmf);
        if (ret & FAULT_DONE_MASK)
            return ret;
        return finish_mkwrite_fault(vmf);
    }
    wp_page_reuse(vmf);
    return VM_FAULT_WRITE;
}

// A write to a page of a shared file mapping.
vm_fault_t wp_page_shared(vm_fault* vmf)
{
    vm_area_struct* vma = vmf->vma;
    get_page(vmf->page);

    if (vma->vm_ops && vma->vm_ops->page_mkwrite) {
        release_table(vmf);
        vm_fault_t tmp = do_page_mkwrite(vmf);
        if (!tmp || (tmp & FAULT_DONE_MASK)) {
            put_page(vmf->page);
            return tmp;
        }
        tmp = finish_mkwrite_fault(vmf);
        if (tmp & FAULT_DONE_MASK) {
            unlock_page(vmf->page);
            put_page(vmf->page);
            return tmp;
        }
    } else {
        wp_page_reuse(vmf);
        lock_page(vmf->page);
    }
    vm_fault_t ret = VM_FAULT_WRITE | fault_dirty_shared_page(vmf);
    put_page(vmf->page);
    return ret;
}

}  // namespace

vm_fault_t finish_mkwrite_fault(vm_fault* vmf)
{
    WARN_ON_ONCE(!(vmf->vma->vm_flags & VM_SHARED));
    map_and_lock(vmf);
    if (READ_ONCE(*vmf->pte) != vmf->orig_pte) {
        release_table(vmf);
        return VM_FAULT_NOPAGE;
    }
    wp_page_reuse(vmf);
    return 0;
}

vm_fault_t do_wp_page(vm_fault* vmf)
{
    vm_area_struct* vma = vmf->vma;
    vmf->page = vm_normal_page(vma, vmf->address, vmf->orig_pte);
    if (!vmf->page) {
        // The zero page, or a raw frame.
        if (region_shared_writable(vma))
            return wp_pfn_shared(vmf);
        release_table(vmf);
        return wp_page_copy(vmf);
    }

    page* pg = vmf->page;
    if (PageAnon(pg)) {
        if (!trylock_page(pg)) {
            get_page(pg);
            release_table(vmf);
            lock_page(pg);
            map_and_lock(vmf);
            if (READ_ONCE(*vmf->pte) != vmf->orig_pte) {
                unlock_page(pg);
                release_table(vmf);
                put_page(pg);
                return 0;
            }
            put_page(pg);
        }
        int total_map_swapcount;
        if (reuse_swap_page(pg, &total_map_swapcount)) {
            // Mapped here only: later reverse-map walks need not search the parent's and
            // siblings' regions.
            if (total_map_swapcount == 1)
                page_move_anon_rmap(pg, vma);
            unlock_page(pg);
            wp_page_reuse(vmf);
            return VM_FAULT_WRITE;
        }
        unlock_page(pg);
    } else if (region_shared_writable(vma)) {
        return wp_page_shared(vmf);
    }

    get_page(pg);
    release_table(vmf);
    return wp_page_copy(vmf);
}

vm_fault_t do_swap_page(vm_fault* vmf)
{
    vm_area_struct* vma = vmf->vma;
    mm_struct* mm = vma->vm_mm;
    page* pg = nullptr;
    page* swapcache = nullptr;
    mem_cgroup* memcg = nullptr;
    bool exclusive = false;
    vm_fault_t ret = 0;

    pte_unmap(vmf->pte);
    vmf->pte = nullptr;
    pte_t entry = vmf->orig_pte;
    swap_entry swp = pte_to_swp_entry(entry);

    if (is_migration_pte(entry)) {
        migration_entry_wait(mm, vmf->pmd, vmf->address);
        return 0;
    }

    pg = lookup_swap_cache(swp, vma, vmf->address);
    swapcache = pg;
    if (!pg) {
        swap_info* si = swp_swap_info(swp);
        if (si && (si->flags & SWP_SYNCHRONOUS_IO) && __swap_count(swp) == 1) {
            // Skip the swap cache: the only user reads the slot itself.
            pg = alloc_page(GFP_HIGHUSER_MOVABLE);
            if (pg) {
                page_flag_set(pg, PG_locked);
                SetPageSwapBacked(pg);
                pg->private_data = swp;
                lru_cache_add_anon(pg);
                swap_readpage(pg, true);
            }
        } else {
            pg = swapin_readahead(swp, GFP_HIGHUSER_MOVABLE, vmf);
            swapcache = pg;
        }

        if (!pg) {
            // Somebody else may have resolved the entry meanwhile.
            map_and_lock(vmf);
            if (READ_ONCE(*vmf->pte) == vmf->orig_pte)
                ret = VM_FAULT_OOM;
            release_table(vmf);
            return ret;
        }
        ret = VM_FAULT_MAJOR;
        count_vm_event(PGMAJFAULT);
        count_memcg_event_mm(mm, PGMAJFAULT);
    }

    if (!trylock_page(pg) && !__lock_page_or_retry(pg, mm, vmf->flags)) {
        ret |= VM_FAULT_RETRY;
        goto out_release;
    }

    // The page left the swap cache, or now holds another slot: the fault repeats.
    if (swapcache && (!PageSwapCache(pg) || pg->private_data != swp))
        goto out_page;

    if (mem_cgroup_try_charge_delay(pg, mm, GFP_KERNEL, &memcg, false)) {
        ret = VM_FAULT_OOM;
        goto out_page;
    }

    map_and_lock(vmf);
    if (READ_ONCE(*vmf->pte) != vmf->orig_pte) {
        mem_cgroup_cancel_charge(pg, memcg, false);
        release_table(vmf);
        goto out_page;
    }
    if (!PageUptodate(pg)) {
        // A read error: the swap entry stays.
        ret = VM_FAULT_SIGBUS;
        mem_cgroup_cancel_charge(pg, memcg, false);
        release_table(vmf);
        goto out_page;
    }

    add_mm_counter(mm, MM_ANONPAGES, 1);
    add_mm_counter(mm, MM_SWAPENTS, -1);
    {
        pte_t pte = mk_pte(pg, vma->vm_page_prot);
        if ((vmf->flags & FAULT_FLAG_WRITE) && reuse_swap_page(pg, nullptr)) {
            pte = maybe_mkwrite(pte_mkdirty(pte), vma);
            vmf->flags &= ~FAULT_FLAG_WRITE;
            ret |= VM_FAULT_WRITE;
            exclusive = true;
        }
        set_pte_at(mm, vmf->address, vmf->pte, pte);
        vmf->orig_pte = pte;
    }
    do_page_add_anon_rmap(pg, vma, vmf->address, exclusive ? RMAP_EXCLUSIVE : 0);
    mem_cgroup_commit_charge(pg, memcg, true, false);
    activate_page(pg);

    swap_free(swp);
    if (mem_cgroup_swap_full(pg) || (vma->vm_flags & VM_LOCKED) || PageMlocked(pg))
        (void)try_to_free_swap(pg);
    unlock_page(pg);

    if (vmf->flags & FAULT_FLAG_WRITE) {
        ret |= do_wp_page(vmf);
        if (ret & VM_FAULT_ERROR)
            ret &= VM_FAULT_ERROR;
        return ret;
    }
    update_mmu_cache(vma, vmf->address, vmf->pte);
    release_table(vmf);
    return ret;

out_page:
    unlock_page(pg);
out_release:
    put_page(pg);
    return ret;
}

}  // namespace varnu
