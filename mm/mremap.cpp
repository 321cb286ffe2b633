// mremap: shrinks a region, grows it in place when the space after it is free, or moves it
// (with its page-table entries, so no page is copied) to a new address. A move that cannot
// finish moves the entries back and removes the new range: the old mapping survives.
//
// Runs under mmap_sem held for writing (the shrink path may downgrade it during the zap).
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <uapi/varnu/mman.h>
#include <varnu/capability.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/gup.h>
#include <varnu/mm.h>
#include <varnu/mm_change.h>
#include <varnu/mm_unmap.h>
#include <varnu/mmap_create.h>
#include <varnu/printk.h>
#include <varnu/rmap.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>

#include "region_services.h"

namespace varnu {

namespace {

constexpr unsigned long PG_BYTES = 1ul << PAGE_SHIFT;
constexpr unsigned long USER_TOP = 0xc0000000ul;

inline unsigned long err_addr(long e) { return static_cast<unsigned long>(e); }
inline bool is_err_addr(unsigned long v) { return v >= static_cast<unsigned long>(-4095L); }
inline unsigned long pages_of(unsigned long bytes) { return bytes >> PAGE_SHIFT; }
inline unsigned long page_align(unsigned long v) { return (v + PG_BYTES - 1) & ~(PG_BYTES - 1); }
inline unsigned long min3(unsigned long a, unsigned long b, unsigned long c)
{
    unsigned long m = a < b ? a : b;
    return m < c ? m : c;
}

bool private_dup_reported;

// [addr, addr + len) lies below the top of user space and does not wrap.
inline bool old_range_in_user_space(unsigned long addr, unsigned long len)
{
    return addr < USER_TOP && len <= USER_TOP - addr;
}

// The locks reverse-map walkers take, so that they see the entry either at the old place or
// at the new one.
void take_rmap_locks(vm_area_struct* vma)
{
    if (vma->vm_file)
        i_mmap_lock_write(vma->vm_file->f_mapping);
    if (vma->anon_vma)
        anon_vma_lock_write(vma->anon_vma);
}

void drop_rmap_locks(vm_area_struct* vma)
{
    if (vma->anon_vma)
        anon_vma_unlock_write(vma->anon_vma);
    if (vma->vm_file)
        i_mmap_unlock_write(vma->vm_file->f_mapping);
}

// Moves the entries of [old_addr, old_end) of one old table to new_pmd.
void move_ptes(vm_area_struct* vma, pmd_t* old_pmd, unsigned long old_addr, unsigned long old_end,
               vm_area_struct* new_vma, pmd_t* new_pmd, unsigned long new_addr, bool need_rmap_locks)
{
    mm_struct* mm = vma->vm_mm;
    bool moved_present = false;
    if (need_rmap_locks)
        take_rmap_locks(vma);
    spinlock* old_ptl;
    pte_t* old_first = pte_offset_map_lock(mm, old_pmd, old_addr, &old_ptl);
    pte_t* new_first = pte_offset_map(new_pmd, new_addr);
    spinlock* new_ptl = pte_lockptr(mm, new_pmd);
    if (new_ptl != old_ptl)
        spin_lock(new_ptl);
    pte_t* old_pte = old_first;
    pte_t* new_pte = new_first;
    unsigned long start = old_addr;
    for (; old_addr < old_end; old_pte++, old_addr += PG_BYTES, new_pte++, new_addr += PG_BYTES) {
        if (pte_none(*old_pte))
            continue;
        pte_t pte = ptep_get_and_clear(mm, old_addr, old_pte);
        if (pte_present(pte))
            moved_present = true;
        // The e500's entries do not depend on their address: they move unchanged.
        set_pte_at(mm, new_addr, new_pte, pte);
    }
    if (moved_present)
        flush_tlb_range(vma, start, old_end);
    if (new_ptl != old_ptl)
        spin_unlock(new_ptl);
    pte_unmap(new_first);
    pte_unmap_unlock(old_first, old_ptl);
    if (need_rmap_locks)
        drop_rmap_locks(vma);
}

pmd_t* existing_table(mm_struct* mm, unsigned long addr)
{
    pgd_t* pgd = pgd_offset(mm, addr);
    pgd_t e = READ_ONCE(*pgd);
    if (pgd_none(e))
        return nullptr;
    if (pgd_bad(e)) {
        pgd_clear_bad(pgd);
        return nullptr;
    }
    return pmd_offset(pud_offset(pgd, addr), addr);
}

pmd_t* alloc_table(mm_struct* mm, unsigned long addr)
{
    pmd_t* pmd = pmd_offset(pud_offset(pgd_offset(mm, addr), addr), addr);
    if (pmd_none(READ_ONCE(*pmd)) && __pte_alloc(mm, pmd))
        return nullptr;
    return pmd;
}

}  // namespace

unsigned long move_page_tables(vm_area_struct* vma, unsigned long old_addr, vm_area_struct* new_vma,
                               unsigned long new_addr, unsigned long len, bool need_rmap_locks)
{
    mm_struct* mm = vma->vm_mm;
    unsigned long old_end = old_addr + len;
    unsigned long done = 0;
    for (; old_addr < old_end; old_addr += done, new_addr += done) {
        // Up to the next table boundary of either side (user addresses lie below 3 GiB: no wrap).
        unsigned long extent = min3(((old_addr + PMD_SIZE) & PMD_MASK) - old_addr,
                                    ((new_addr + PMD_SIZE) & PMD_MASK) - new_addr, old_end - old_addr);
        done = extent;
        pmd_t* old_pmd = existing_table(mm, old_addr);
        if (!old_pmd)
            continue;
        pmd_t* new_pmd = alloc_table(mm, new_addr);
        if (!new_pmd)
            break;
        move_ptes(vma, old_pmd, old_addr, old_addr + extent, new_vma, new_pmd, new_addr, need_rmap_locks);
        cond_resched();
    }
    return len - (old_end - old_addr);
}

vm_area_struct* copy_vma(vm_area_struct** vmap, unsigned long addr, unsigned long len, unsigned long pgoff,
                         bool* need_rmap_locks)
{
    vm_area_struct* vma = *vmap;
    unsigned long vma_start = vma->vm_start;
    mm_struct* mm = vma->vm_mm;
    bool faulted_in_anon_vma = true;

    // A never-faulted anonymous region takes the offset of its new place, so it can merge there.
    if (vma_is_anonymous(vma) && !vma->anon_vma) {
        pgoff = addr >> PAGE_SHIFT;
        faulted_in_anon_vma = false;
    }

    vm_area_struct* prev;
    rb_node** rb_link;
    rb_node* rb_parent;
    if (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent))
        return nullptr;
    vm_area_struct* new_vma = vma_merge(mm, prev, addr, addr + len, vma->vm_flags, vma->anon_vma,
                                        vma->vm_file, pgoff);
    if (new_vma) {
        // Only a never-faulted region can merge with itself when it moves.
        if (new_vma->vm_start <= vma_start && vma_start < new_vma->vm_end) {
            WARN_ON_ONCE(faulted_in_anon_vma);
            *vmap = vma = new_vma;
        }
        *need_rmap_locks = new_vma->vm_pgoff <= vma->vm_pgoff;
        return new_vma;
    }

    new_vma = vma_duplicate(vma);
    if (!new_vma)
        return nullptr;
    new_vma->vm_start = addr;
    new_vma->vm_end = addr + len;
    new_vma->vm_pgoff = pgoff;
    if (anon_vma_clone(new_vma, vma)) {
        vma_free_record(new_vma);
        return nullptr;
    }
    if (new_vma->vm_file)
        get_file(new_vma->vm_file);
    if (new_vma->vm_ops && new_vma->vm_ops->open)
        new_vma->vm_ops->open(new_vma);
    vma_link(mm, new_vma, prev, rb_link, rb_parent);
    *need_rmap_locks = false;
    return new_vma;
}

unsigned long move_vma(vm_area_struct* vma, unsigned long old_addr, unsigned long old_len,
                       unsigned long new_len, unsigned long new_addr, bool* locked)
{
    mm_struct* mm = vma->vm_mm;
    unsigned long vm_flags = vma->vm_flags;

    // The unmap of the old range may split one region into three.
    if (mm->map_count >= sysctl_max_map_count - 3)
        return err_addr(-ENOMEM);

    unsigned long new_pgoff = vma->vm_pgoff + ((old_addr - vma->vm_start) >> PAGE_SHIFT);
    bool need_rmap_locks = false;
    vm_area_struct* new_vma = copy_vma(&vma, new_addr, new_len, new_pgoff, &need_rmap_locks);
    if (!new_vma)
        return err_addr(-ENOMEM);

    unsigned long moved = move_page_tables(vma, old_addr, new_vma, new_addr, old_len, need_rmap_locks);
    long err = 0;
    if (moved < old_len)
        err = -ENOMEM;
    else if (vma->vm_ops && vma->vm_ops->mremap)
        err = new_vma->vm_ops->mremap(new_vma);

    if (err) {
        // Everything goes back; the new range is removed in place of the old one.
        move_page_tables(new_vma, new_addr, vma, old_addr, moved, true);
        vma = new_vma;
        old_len = new_len;
        old_addr = new_addr;
        new_addr = err_addr(err);
    }

    unsigned long excess = 0;
    bool split = false;
    if (vm_flags & VM_ACCOUNT) {
        // The charge moves with the pages: the unmap below must not return it.
        vma->vm_flags &= ~VM_ACCOUNT;
        excess = pages_of(vma->vm_end - vma->vm_start) - pages_of(old_len);
        if (old_addr > vma->vm_start && old_addr + old_len < vma->vm_end)
            split = true;
    }

    unsigned long hiwater_vm = mm->hiwater_vm;
    vm_stat_account(mm, vma->vm_flags, long(pages_of(new_len)));
    if (do_munmap(mm, old_addr, old_len, nullptr) < 0) {
        vm_unacct_memory(long(excess));
        excess = 0;
    }
    mm->hiwater_vm = hiwater_vm;

    if (excess) {
        vma->vm_flags |= VM_ACCOUNT;
        if (split)
            vma->vm_next->vm_flags |= VM_ACCOUNT;
    }

    if (vm_flags & VM_LOCKED) {
        mm->locked_vm += pages_of(new_len);
        *locked = true;
    }
    return new_addr;
}

vm_area_struct* vma_to_resize(unsigned long addr, unsigned long old_len, unsigned long new_len,
                              unsigned long* charged)
{
    mm_struct* mm = current->mm;
    vm_area_struct* vma = find_vma(mm, addr);
    if (!vma || vma->vm_start > addr)
        return ERR_PTR<vm_area_struct>(-EFAULT);

    if (!old_len && !(vma->vm_flags & (VM_SHARED | VM_MAYSHARE))) {
        if (!private_dup_reported) {
            private_dup_reported = true;
            pr_warn("%s (%d): attempted to duplicate a private mapping with mremap.  This is not supported.\n",
                    current->comm, current->pid);
        }
        return ERR_PTR<vm_area_struct>(-EINVAL);
    }

    if (old_len > vma->vm_end - addr)
        return ERR_PTR<vm_area_struct>(-EFAULT);
    if (new_len == old_len)
        return vma;

    unsigned long pgoff = (addr - vma->vm_start) >> PAGE_SHIFT;
    pgoff += vma->vm_pgoff;
    if (pgoff + (new_len >> PAGE_SHIFT) < pgoff)
        return ERR_PTR<vm_area_struct>(-EINVAL);
    if (vma->vm_flags & (VM_DONTEXPAND | VM_PFNMAP))
        return ERR_PTR<vm_area_struct>(-EFAULT);

    if (vma->vm_flags & VM_LOCKED) {
        // In pages, so that neither the locked bytes nor the sum can wrap.
        unsigned long lock_limit = rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
        unsigned long more = pages_of(new_len - old_len);
        if ((more > lock_limit || mm->locked_vm > lock_limit - more) && !capable(CAP_IPC_LOCK))
            return ERR_PTR<vm_area_struct>(-EAGAIN);
    }

    unsigned long added = pages_of(new_len - old_len);
    if (!may_expand_vm(mm, vma->vm_flags, added))
        return ERR_PTR<vm_area_struct>(-ENOMEM);
    if (vma->vm_flags & VM_ACCOUNT) {
        if (vm_commit_check(mm, long(added), cap_vm_admin_check(mm, long(added))))
            return ERR_PTR<vm_area_struct>(-ENOMEM);
        *charged = added;
    }
    return vma;
}

namespace {

unsigned long mremap_to(unsigned long addr, unsigned long old_len, unsigned long new_addr,
                        unsigned long new_len, bool* locked)
{
    mm_struct* mm = current->mm;
    if (new_addr & (PG_BYTES - 1))
        return err_addr(-EINVAL);
    if (new_len > USER_TOP || new_addr > USER_TOP - new_len)
        return err_addr(-EINVAL);
    // The two ranges must not overlap (counted without wrapping).
    if (u64(addr) + old_len > new_addr && new_addr + new_len > addr)
        return err_addr(-EINVAL);
    // An old range that leaves user space can hold no region: the request fails as the tail
    // unmap or the region lookup below would, before the target range is unmapped.
    if (!old_range_in_user_space(addr, old_len))
        return err_addr(old_len > new_len ? -EINVAL : -EFAULT);

    int r = do_munmap(mm, new_addr, new_len, nullptr);
    if (r)
        return err_addr(r);
    if (old_len >= new_len) {
        r = do_munmap(mm, addr + new_len, old_len - new_len, nullptr);
        if (r && old_len != new_len)
            return err_addr(r);
        old_len = new_len;
    }

    unsigned long charged = 0;
    vm_area_struct* vma = vma_to_resize(addr, old_len, new_len, &charged);
    if (IS_ERR(vma))
        return err_addr(PTR_ERR(vma));

    unsigned long map_flags = MAP_FIXED;
    if (vma->vm_flags & VM_MAYSHARE)
        map_flags |= MAP_SHARED;
    unsigned long ret = get_unmapped_area(vma->vm_file, new_addr, new_len,
                                          vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT), map_flags);
    if (!is_err_addr(ret))
        ret = move_vma(vma, addr, old_len, new_len, new_addr, locked);
    if (is_err_addr(ret) && charged)
        vm_unacct_memory(long(charged));
    return ret;
}

// Whether the region may grow by delta bytes at its end.
bool vma_expandable(vm_area_struct* vma, unsigned long delta)
{
    unsigned long end = vma->vm_end + delta;
    if (end < vma->vm_end)
        return false;
    if (vma->vm_next && vma->vm_next->vm_start < end)
        return false;
    return !is_err_addr(get_unmapped_area(nullptr, vma->vm_start, end - vma->vm_start, 0, MAP_FIXED));
}

}  // namespace

unsigned long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len,
                         unsigned long flags, unsigned long new_addr)
{
    mm_struct* mm = current->mm;
    if (flags & ~(MREMAP_FIXED | MREMAP_MAYMOVE))
        return err_addr(-EINVAL);
    if ((flags & MREMAP_FIXED) && !(flags & MREMAP_MAYMOVE))
        return err_addr(-EINVAL);
    if (addr & (PG_BYTES - 1))
        return err_addr(-EINVAL);
    // A length within a page of 4 GiB rounds up to 0: for the old one that would read as
    // the request to duplicate a shared mapping.
    if (page_align(old_len) < old_len)
        return err_addr(-EINVAL);
    old_len = page_align(old_len);
    new_len = page_align(new_len);
    if (!new_len)
        return err_addr(-EINVAL);

    if (down_write_killable(&mm->mmap_sem))
        return err_addr(-EINTR);

    bool locked = false;
    bool downgraded = false;
    unsigned long charged = 0;
    unsigned long ret;

    if (flags & MREMAP_FIXED) {
        ret = mremap_to(addr, old_len, new_addr, new_len, &locked);
        goto out;
    }

    if (old_len >= new_len) {
        // A tail past the top of user space (or wrapping to its bottom) is not unmapped.
        if (old_len != new_len && !old_range_in_user_space(addr, old_len)) {
            ret = err_addr(-EINVAL);
            goto out;
        }
        int r = __do_munmap(mm, addr + new_len, old_len - new_len, nullptr, true);
        if (r < 0 && old_len != new_len) {
            ret = err_addr(r);
            goto out;
        }
        if (r == 1)
            downgraded = true;
        ret = addr;
        goto out;
    }

    {
        vm_area_struct* vma = vma_to_resize(addr, old_len, new_len, &charged);
        if (IS_ERR(vma)) {
            ret = err_addr(PTR_ERR(vma));
            goto out;
        }

        // Growing in place: the old range reaches the region's end and the space after it is free.
        if (old_len == vma->vm_end - addr && vma_expandable(vma, new_len - old_len)) {
            unsigned long added = pages_of(new_len - old_len);
            if (vma_adjust(vma, vma->vm_start, addr + new_len, vma->vm_pgoff, nullptr)) {
                ret = err_addr(-ENOMEM);
                goto out;
            }
            vm_stat_account(mm, vma->vm_flags, long(added));
            if (vma->vm_flags & VM_LOCKED) {
                mm->locked_vm += added;
                locked = true;
            }
            ret = addr;
            goto out;
        }

        ret = err_addr(-ENOMEM);
        if (flags & MREMAP_MAYMOVE) {
            unsigned long map_flags = (vma->vm_flags & VM_MAYSHARE) ? MAP_SHARED : 0;
            new_addr = get_unmapped_area(vma->vm_file, 0, new_len,
                                         vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT), map_flags);
            if (is_err_addr(new_addr)) {
                ret = new_addr;
                goto out;
            }
            ret = move_vma(vma, addr, old_len, new_len, new_addr, &locked);
        }
    }
out:
    if (is_err_addr(ret)) {
        if (charged)
            vm_unacct_memory(long(charged));
        locked = false;
    }
    if (downgraded)
        up_read(&mm->mmap_sem);
    else
        up_write(&mm->mmap_sem);
    if (locked && new_len > old_len)
        (void)__mm_populate(ret + old_len, new_len - old_len, 1);
    return ret;
}

}  // namespace varnu
