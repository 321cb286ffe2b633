// PLACEHOLDER for the creation of memory regions by mmap (the region code's mmap path owns
// it): the kernel-internal vm_mmap that the program loader calls, for private mappings of a
// file or of anonymous memory, fixed or placed below the address space's mmap_base. The
// user system call, shared mappings, commit accounting of private writable mappings, locked
// and populated mappings and region merging wait for the real path.
#include <uapi/varnu/mman.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/mm.h>
#include <varnu/mm_unmap.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>

namespace varnu {

namespace {

constexpr unsigned long USER_END = 0xc0000000ul;
constexpr unsigned long LOWEST = 0x10000ul;  // never place a mapping in the first 64 KiB

// The highest free range of `len` bytes ending at or below `top`, or 0.
unsigned long find_free_below(mm_struct* mm, unsigned long top, unsigned long len)
{
    unsigned long best = 0;
    unsigned long prev_end = LOWEST;
    for (vm_area_struct* v = mm->mmap;; v = v->vm_next) {
        unsigned long gap_end = v ? vm_start_gap(v) : USER_END;
        if (gap_end > top)
            gap_end = top;
        if (gap_end > prev_end && gap_end - prev_end >= len)
            best = gap_end - len;
        if (!v || v->vm_end >= top)
            break;
        prev_end = v->vm_end > prev_end ? v->vm_end : prev_end;
    }
    return best;
}

bool range_free(mm_struct* mm, unsigned long addr, unsigned long len)
{
    vm_area_struct* v = find_vma(mm, addr);
    return !v || addr + len <= vm_start_gap(v);
}

}  // namespace

unsigned long vm_mmap(filp* file, unsigned long addr, unsigned long len, unsigned long prot,
                      unsigned long flags, unsigned long offset)
{
    auto err = [](int e) { return static_cast<unsigned long>(long(e)); };
    if (offset & 0xfff)
        return err(-EINVAL);
    unsigned long plen = (len + 0xfff) & ~0xffful;
    if (!len || plen < len || plen > USER_END)
        return err(-ENOMEM);
    if ((flags & MAP_TYPE) != MAP_PRIVATE)
        return err(-EINVAL);
    if (file && (!file->f_op || !file->f_op->mmap))
        return err(-ENODEV);
    if (file && !(file->f_mode & FM_READ))
        return err(-EACCES);

    mm_struct* mm = current->mm;
    if (down_write_killable(&mm->mmap_sem))
        return err(-EINTR);

    unsigned long result;
    if (flags & MAP_FIXED) {
        if ((addr & 0xfff) || addr > USER_END - plen) {
            up_write(&mm->mmap_sem);
            return err((addr & 0xfff) ? -EINVAL : -ENOMEM);
        }
        if (do_munmap(mm, addr, plen, nullptr)) {
            up_write(&mm->mmap_sem);
            return err(-ENOMEM);
        }
    } else {
        addr &= ~0xffful;
        if (!addr || addr < LOWEST || addr > USER_END - plen || !range_free(mm, addr, plen)) {
            unsigned long top = mm->mmap_base ? mm->mmap_base : USER_END;
            addr = find_free_below(mm, top, plen);
            if (!addr)
                addr = find_free_below(mm, USER_END, plen);
            if (!addr) {
                up_write(&mm->mmap_sem);
                return err(-ENOMEM);
            }
        }
    }

    unsigned long vm_flags = VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | mm->def_flags;
    if (prot & PROT_READ)
        vm_flags |= VM_READ;
    if (prot & PROT_WRITE)
        vm_flags |= VM_WRITE;
    if (prot & PROT_EXEC)
        vm_flags |= VM_EXEC;
    if ((prot & PROT_READ) && (current->personality & READ_IMPLIES_EXEC))
        vm_flags |= VM_EXEC;
    if (file && (flags & MAP_DENYWRITE))
        vm_flags |= VM_DENYWRITE;
    unsigned long pages = plen >> 12;
    if (!may_expand_vm(mm, vm_flags, pages)) {
        up_write(&mm->mmap_sem);
        return err(-ENOMEM);
    }

    vm_area_struct* vma = vma_alloc_for_mm(mm);
    if (!vma) {
        up_write(&mm->mmap_sem);
        return err(-ENOMEM);
    }
    vma->vm_start = addr;
    vma->vm_end = addr + plen;
    vma->vm_flags = vm_flags;
    vma->vm_page_prot = vm_get_page_prot(vm_flags);
    vma->vm_pgoff = offset >> 12;
    vma->vm_ops = nullptr;  // anonymous unless the file's mmap sets its own
    int e = 0;
    if (file) {
        vma->vm_file = get_file(file);
        e = file->f_op->mmap(file, vma);
        if (!e && vma->vm_flags != vm_flags)
            vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
    }
    if (!e)
        e = insert_vm_struct(mm, vma);
    if (e) {
        if (vma->vm_file)
            fput(vma->vm_file);
        vma_free_record(vma);
        up_write(&mm->mmap_sem);
        return err(e);
    }
    vm_stat_account(mm, vma->vm_flags, long(pages));
    result = addr;
    up_write(&mm->mmap_sem);
    return result;
}

}  // namespace varnu
