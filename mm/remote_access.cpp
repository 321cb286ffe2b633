// Reading and writing another address space a page at a time, for the process files of /proc
// and for debuggers: each page is pinned through the page-table walk of gup (faulting it in
// as the owner would), copied through its kernel mapping and let go again.
#include <asm/cacheflush.h>
#include <varnu/gup.h>
#include <varnu/mm.h>
#include <varnu/mm_region.h>
#include <varnu/mm_types.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/string.h>
#include <varnu/writeback.h>

namespace varnu {

int __access_remote_vm(task_struct* tsk, mm_struct* mm, unsigned long addr, void* buf, int len,
                       unsigned gup_flags)
{
    if (down_read_killable(&mm->mmap_sem))
        return 0;
    bool write = gup_flags & FOLL_WRITE;
    char* cursor = static_cast<char*>(buf);
    while (len > 0) {
        page* pg = nullptr;
        vm_area_struct* vma = nullptr;
        long got = get_user_pages_remote(tsk, mm, addr, 1, gup_flags, &pg, &vma, nullptr);
        int bytes;
        if (got > 0) {
            unsigned offset = unsigned(addr & (PAGE_SIZE - 1));
            bytes = len;
            if (bytes > int(PAGE_SIZE - offset))
                bytes = int(PAGE_SIZE - offset);
            char* at = static_cast<char*>(kmap(pg)) + offset;
            if (write) {
                memcpy(at, cursor, size_t(bytes));
                flush_icache_user_range(vma, pg, addr, static_cast<unsigned long>(bytes));
                set_page_dirty_lock(pg);
            } else {
                memcpy(cursor, at, size_t(bytes));
            }
            kunmap(pg);
            put_page(pg);
        } else {
            // Memory that has no pages of its own (device memory) answers through its region.
            vma = find_vma(mm, addr);
            if (!vma || vma->vm_start > addr || !vma->vm_ops || !vma->vm_ops->access)
                break;
            bytes = vma->vm_ops->access(vma, addr, cursor, len, write);
            if (bytes <= 0)
                break;
        }
        len -= bytes;
        cursor += bytes;
        addr += unsigned(bytes);
    }
    up_read(&mm->mmap_sem);
    return int(cursor - static_cast<char*>(buf));
}

int access_remote_vm(mm_struct* mm, unsigned long addr, void* buf, int len, unsigned gup_flags)
{
    return __access_remote_vm(nullptr, mm, addr, buf, len, gup_flags);
}

int access_process_vm(task_struct* tsk, unsigned long addr, void* buf, int len, unsigned gup_flags)
{
    mm_struct* mm = get_task_mm(tsk);
    if (!mm)
        return 0;
    int ret = __access_remote_vm(tsk, mm, addr, buf, len, gup_flags);
    mmput(mm);
    return ret;
}

}  // namespace varnu
