// Reading and writing another address space a page at a time, for the process files of /proc
// and for debuggers: each page is pinned through the page-table walk of gup (faulting it in
// as the owner would), copied through its kernel mapping and let go again. The kernel's own
// reading of a task's command line is one of them.
#include <asm/cacheflush.h>
#include <varnu/gup.h>
#include <varnu/mm.h>
#include <varnu/mm_region.h>
#include <varnu/mm_types.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/spinlock.h>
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

int task_cmdline_read(task_struct* task, char* buffer, int buflen)
{
    mm_struct* mm = get_task_mm(task);
    if (!mm)
        return 0;
    int res = 0;
    // Nothing before the program loader set the argument area up.
    if (mm->arg_end) {
        unsigned long arg_start, arg_end, env_start, env_end;
        {
            spin_lock_guard g(&mm->arg_lock);
            arg_start = mm->arg_start;
            arg_end = mm->arg_end;
            env_start = mm->env_start;
            env_end = mm->env_end;
        }
        unsigned long len = min(arg_end - arg_start, static_cast<unsigned long>(buflen));
        res = access_process_vm(task, arg_start, buffer, int(len), FOLL_FORCE);
        // A program that rewrote its arguments may have run them on into the environment.
        if (res > 0 && buffer[res - 1] != '\0' && len < static_cast<unsigned long>(buflen)) {
            size_t kept = strnlen(buffer, size_t(res));
            if (kept < size_t(res)) {
                res = int(kept);
            } else {
                len = min(env_end - env_start, static_cast<unsigned long>(buflen - res));
                int more = access_process_vm(task, env_start, buffer + res, int(len), FOLL_FORCE);
                if (more > 0)
                    res += more;
                res = int(strnlen(buffer, size_t(res)));
            }
        }
    }
    mmput(mm);
    return res;
}

}  // namespace varnu
