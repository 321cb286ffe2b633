// msync: writes the shared file mappings of a range back to their files. Private and
// anonymous regions have nothing to write; holes in the range are reported after the mapped
// parts were synced.
#include <uapi/varnu/mman.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/mm.h>
#include <varnu/mm_change.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/writeback.h>

namespace varnu {

namespace {

constexpr unsigned long PG_BYTES = 1ul << PAGE_SHIFT;

}  // namespace

long sys_msync(unsigned long start, size_t len, unsigned long flags)
{
    if (flags & ~(MS_ASYNC | MS_INVALIDATE | MS_SYNC))
        return -EINVAL;
    if (start & (PG_BYTES - 1))
        return -EINVAL;
    if ((flags & MS_ASYNC) && (flags & MS_SYNC))
        return -EINVAL;
    len = (len + PG_BYTES - 1) & ~(PG_BYTES - 1);
    unsigned long end = start + len;
    if (end < start)
        return -ENOMEM;
    if (end == start)
        return 0;

    mm_struct* mm = current->mm;
    int error = -EINVAL;
    bool unmapped_error = false;
    down_read(&mm->mmap_sem);
    vm_area_struct* vma = find_vma(mm, start);
    for (;;) {
        error = -ENOMEM;
        if (!vma)
            goto out_unlock;
        // A gap before the region: skip it, remembering to report it.
        if (start < vma->vm_start) {
            start = vma->vm_start;
            if (start >= end)
                goto out_unlock;
            unmapped_error = true;
        }
        error = 0;
        if ((flags & MS_INVALIDATE) && (vma->vm_flags & VM_LOCKED)) {
            error = -EBUSY;
            goto out_unlock;
        }
        filp* file = vma->vm_file;
        unsigned long region_end = vma->vm_end;
        unsigned long stop = region_end < end ? region_end : end;
        s64 fstart = (s64(vma->vm_pgoff) << PAGE_SHIFT) + s64(start - vma->vm_start);
        s64 fend = fstart + s64(stop - start) - 1;
        start = region_end;
        if ((flags & MS_SYNC) && file && (vma->vm_flags & VM_SHARED)) {
            // The sync sleeps on I/O: the region set is looked at afresh afterwards.
            get_file(file);
            up_read(&mm->mmap_sem);
            error = vfs_fsync_range(file, fstart, fend, 1);
            fput(file);
            if (error || start >= end)
                goto out;
            down_read(&mm->mmap_sem);
            vma = find_vma(mm, start);
        } else {
            if (start >= end)
                goto out_unlock;
            vma = vma->vm_next;
        }
    }
out_unlock:
    up_read(&mm->mmap_sem);
out:
    return unmapped_error && !error ? -ENOMEM : error;
}

}  // namespace varnu
