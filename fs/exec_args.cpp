// The new program's stack while exec builds it: the one-page stack region of the new address
// space, the argument and environment strings copied onto it from the top down, and its
// move to the final stack top once the format handler knows it.
//
// The strings are written through the new address space's pages (get_user_pages_remote on
// `bprm->mm`), never through user addresses: until the point of no return the caller still
// runs on its old address space.
#include <asm/switch_to.h>
#include <varnu/capability.h>
#include <varnu/binfmts.h>
#include <varnu/elf.h>
#include <varnu/errno.h>
#include <varnu/gup.h>
#include <varnu/mm.h>
#include <varnu/mm_change.h>
#include <varnu/mm_types.h>
#include <varnu/mm_unmap.h>
#include <varnu/mmu_gather.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/signal.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

#include "exec_internal.h"

namespace varnu {

namespace {

constexpr unsigned long PAGE = 4096;
// Argument space: a quarter of the stack limit, between 128 KiB and 6 MiB.
constexpr unsigned long ARG_SPACE_MIN = 131072;
constexpr unsigned long ARG_SPACE_MAX = 6291456;

// The stack defaults of a new region, without the setup marker.
constexpr unsigned long VM_STACK_DEFAULT = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC |
                                           VM_GROWSDOWN | VM_ACCOUNT;

}  // namespace

// Charges the stack pages the arguments took to the caller's own anonymous-page counter, so
// that a huge argument list shows in the caller's memory use while exec builds it.
void bprm_acct_arg_size(binprm* bprm, unsigned long pages)
{
    mm_struct* mm = current->mm;
    long diff = long(pages) - long(bprm->stack_vma_pages);
    if (!mm || !diff)
        return;
    bprm->stack_vma_pages = pages;
    add_mm_counter(mm, MM_ANONPAGES, diff);
}

namespace {

// The page of the new stack at `pos`, with a reference; the region grows down to it. None
// when the page cannot be had.
page* get_arg_page(binprm* bprm, unsigned long pos)
{
    page* pg = nullptr;
    mm_struct* mm = bprm->mm;
    down_read(&mm->mmap_sem);
    long got = get_user_pages_remote(current, mm, pos, 1, FOLL_FORCE | FOLL_WRITE, &pg, nullptr, nullptr);
    up_read(&mm->mmap_sem);
    if (got <= 0)
        return nullptr;
    bprm_acct_arg_size(bprm, vma_pages(bprm->stack_vma));
    return pg;
}

// New region flags for the stack. Entries already made keep their protection: only the
// execute permission can differ, and the argument pages are never executed.
int stack_region_set_flags(vm_area_struct* vma, unsigned long flags)
{
    vma->vm_flags = flags;
    vma_set_page_prot(vma);
    return 0;
}

// Moves the stack region `shift` bytes down with its contents. The region first grows down
// over the new range; its entries then move there lowest first, which is safe while the old
// and the new range overlap (an entry's new slot lies below it: vacated already, or never
// used); the page tables that covered only the range left above the new end are freed, and
// the region shrinks to the new range. The page offset stays throughout, so that the pages'
// reverse-map indices name their new addresses. The caller holds mmap_sem for writing.
int shift_arg_pages(vm_area_struct* vma, unsigned long shift)
{
    mm_struct* mm = vma->vm_mm;
    unsigned long old_start = vma->vm_start;
    unsigned long old_end = vma->vm_end;
    unsigned long length = old_end - old_start;
    unsigned long new_start = old_start - shift;
    unsigned long new_end = old_end - shift;

    if (new_start > old_start || vma != find_vma(mm, new_start))
        return -EFAULT;
    if (vma_adjust(vma, new_start, old_end, vma->vm_pgoff, nullptr))
        return -ENOMEM;
    if (move_page_tables(vma, old_start, vma, new_start, length, false) != length)
        return -ENOMEM;
    // The table that still holds the new end stays (the floor).
    {
        mmu_gather tlb;
        tlb_gather_mmu(&tlb, mm, old_start, old_end);
        vm_area_struct* next = vma->vm_next;
        free_pgd_range(&tlb, new_end > old_start ? new_end : old_start, old_end, new_end,
                       next ? next->vm_start : 0);
        tlb_finish_mmu(&tlb, old_start, old_end);
    }
    if (vma_adjust(vma, new_start, new_end, vma->vm_pgoff, nullptr))
        return -ENOMEM;
    return 0;
}

}  // namespace

long exec_arg_space(unsigned long stack_soft_limit, unsigned long nstrings)
{
    unsigned long limit = stack_soft_limit / 4;
    if (limit > ARG_SPACE_MAX)
        limit = ARG_SPACE_MAX;
    if (limit < ARG_SPACE_MIN)
        limit = ARG_SPACE_MIN;
    unsigned long ptr_size = nstrings * sizeof(u32);
    if (nstrings > limit / sizeof(u32) || limit <= ptr_size)
        return -E2BIG;
    return long(limit - ptr_size);
}

int bprm_mm_init(binprm* bprm)
{
    mm_struct* mm = mm_alloc();
    if (!mm)
        return -ENOMEM;
    bprm->mm = mm;
    bprm->stack_limit = current->signal->rlim[RLIMIT_STACK];

    vm_area_struct* vma = vma_alloc_for_mm(mm);
    if (!vma)
        return -ENOMEM;
    bprm->stack_vma = vma;
    if (down_write_killable(&mm->mmap_sem)) {
        bprm->stack_vma = nullptr;
        vma_free_record(vma);
        return -EINTR;
    }
    vma->vm_ops = nullptr;  // anonymous memory
    vma->vm_end = STACK_TOP_MAX;
    vma->vm_start = vma->vm_end - PAGE;
    unsigned long flags = VM_STACK_DEFAULT | VM_STACK_INCOMPLETE_SETUP;
    if (current->personality & READ_IMPLIES_EXEC)
        flags |= VM_EXEC;
    vma->vm_flags = flags;
    vma->vm_page_prot = vm_get_page_prot(flags);
    int err = insert_vm_struct(mm, vma);
    if (err) {
        up_write(&mm->mmap_sem);
        bprm->stack_vma = nullptr;
        vma_free_record(vma);
        return err;
    }
    mm->stack_vm = mm->total_vm = 1;
    up_write(&mm->mmap_sem);
    bprm->arg_top = vma->vm_end - sizeof(u32);
    return 0;
}

int count_strings(const char __user* const __user* argv, long max)
{
    if (!argv)
        return 0;
    long i = 0;
    for (;;) {
        unsigned long p;
        if (get_user(p, reinterpret_cast<const unsigned long __user*>(argv) + i))
            return -EFAULT;
        if (!p)
            break;
        if (i >= max)
            return -E2BIG;
        ++i;
        if (fatal_signal_pending(current))
            return -ERESTARTNOHAND;
        (void)_cond_resched();
    }
    return int(i);
}

namespace {

// The page of the new stack that the string copies last wrote, with a reference: the copies of
// one exec (its file name, environment and arguments, nearly always on the top page) look the
// page up once.
struct arg_page_cache {
    page* pg = nullptr;
    char* kaddr = nullptr;
    unsigned long at = 0;  // the page's user address
};

// The strings that the copy reads once into a buffer of this size on the stack.
constexpr unsigned SHORT_STRING = 128;

// Copies `argc` strings of the vector onto the new stack, the last first, through `cache`,
// which keeps the last page on return (on an error too).
int copy_strings_cached(int argc, const char __user* const __user* argv, binprm* bprm, arg_page_cache* cache)
{
    while (argc-- > 0) {
        unsigned long uptr;
        if (get_user(uptr, reinterpret_cast<const unsigned long __user*>(argv) + argc))
            return -EFAULT;
        const char __user* str = reinterpret_cast<const char __user*>(uptr);
        // A short string (nearly every one) is read once, into `held`, and copied from there;
        // a longer one is measured first and copied from user memory piece by piece.
        char held[SHORT_STRING];
        const char* held_end = nullptr;
        long len = strncpy_from_user(held, str, long(sizeof(held)));
        if (len < 0)
            return -EFAULT;
        if (len < long(sizeof(held))) {
            held_end = held + ++len;
        } else {
            len = strnlen_user(str, long(MAX_ARG_STRLEN));
            if (!len)
                return -EFAULT;
            if (len > long(MAX_ARG_STRLEN))
                return -E2BIG;
        }
        unsigned long pos = bprm->arg_top;
        str += len;
        if (bprm->arg_top - bprm->arg_floor < static_cast<unsigned long>(len))
            return -E2BIG;
        bprm->arg_top -= len;

        // From the end of the string backwards, in pieces that never cross a page.
        while (len > 0) {
            unsigned long offset = pos % PAGE;
            if (offset == 0)
                offset = PAGE;
            unsigned long bytes = offset < static_cast<unsigned long>(len) ? offset : static_cast<unsigned long>(len);
            offset -= bytes;
            pos -= bytes;
            str -= bytes;
            len -= long(bytes);

            if (fatal_signal_pending(current))
                return -ERESTARTNOHAND;
            (void)_cond_resched();
            if (!cache->pg || cache->at != (pos & ~(PAGE - 1))) {
                page* pg = get_arg_page(bprm, pos);
                if (!pg)
                    return -E2BIG;
                if (cache->pg)
                    put_page(cache->pg);
                cache->pg = pg;
                cache->kaddr = static_cast<char*>(page_address(pg));
                cache->at = pos & ~(PAGE - 1);
            }
            if (held_end) {
                held_end -= bytes;
                memcpy(cache->kaddr + offset, held_end, bytes);
            } else if (user_copy_in(cache->kaddr + offset, str, bytes)) {
                return -EFAULT;
            }
        }
    }
    return 0;
}

}  // namespace

int copy_user_strings(int argc, const char __user* const __user* argv, binprm* bprm)
{
    arg_page_cache cache;
    int ret = copy_strings_cached(argc, argv, bprm, &cache);
    if (cache.pg)
        put_page(cache.pg);
    return ret;
}

int copy_strings_kernel(int argc, const char* const* argv, binprm* bprm)
{
    unsigned long old = get_addr_limit();
    set_addr_limit(KERNEL_ADDR_LIMIT);
    int r = copy_user_strings(argc, reinterpret_cast<const char __user* const __user*>(argv), bprm);
    set_addr_limit(old);
    return r;
}

int copy_exec_strings(binprm* bprm, const char __user* const __user* argv, const char __user* const __user* envp,
                      bool kernel_vectors)
{
    arg_page_cache cache;
    unsigned long old = get_addr_limit();
    set_addr_limit(KERNEL_ADDR_LIMIT);
    int r = copy_strings_cached(1, reinterpret_cast<const char __user* const __user*>(&bprm->filename), bprm, &cache);
    if (!kernel_vectors)
        set_addr_limit(old);
    if (r >= 0) {
        bprm->exec_addr = bprm->arg_top;
        r = copy_strings_cached(bprm->envc, envp, bprm, &cache);
    }
    if (r >= 0)
        r = copy_strings_cached(bprm->argc, argv, bprm, &cache);
    set_addr_limit(old);
    if (cache.pg)
        put_page(cache.pg);
    return r;
}

int remove_arg_zero(binprm* bprm)
{
    if (!bprm->argc)
        return 0;
    // Step over argument 0 and its NUL, a page at a time.
    for (;;) {
        page* pg = get_arg_page(bprm, bprm->arg_top);
        if (!pg)
            return -EFAULT;
        const char* kaddr = static_cast<const char*>(page_address(pg));
        unsigned long offset = bprm->arg_top & (PAGE - 1);
        bool end = false;
        for (; offset < PAGE && bprm->arg_top < bprm->stack_vma->vm_end; offset++) {
            bprm->arg_top++;
            if (!kaddr[offset]) {
                end = true;
                break;
            }
        }
        put_page(pg);
        if (end)
            break;
        if (bprm->arg_top >= bprm->stack_vma->vm_end)
            return -EFAULT;
    }
    bprm->argc--;
    return 0;
}

int setup_arg_pages(binprm* bprm, unsigned long stack_top, int executable_stack)
{
    mm_struct* mm = current->mm;
    vm_area_struct* vma = bprm->stack_vma;

    stack_top = arch_randomize_stack_top(stack_top);
    stack_top = (stack_top + PAGE - 1) & ~(PAGE - 1);
    if (stack_top < mmap_min_addr_floor || vma->vm_end - vma->vm_start >= stack_top - mmap_min_addr_floor)
        return -ENOMEM;

    unsigned long shift = vma->vm_end - stack_top;
    bprm->arg_top -= shift;
    if (bprm->loader_addr)
        bprm->loader_addr -= shift;
    bprm->exec_addr -= shift;
    mm->arg_start = bprm->arg_top;

    if (down_write_killable(&mm->mmap_sem))
        return -EINTR;

    unsigned long flags = VM_STACK_DEFAULT;
    if (executable_stack == EXSTACK_ENABLE_X)
        flags |= VM_EXEC;
    else if (executable_stack == EXSTACK_DISABLE_X)
        flags &= ~VM_EXEC;
    else if (current->personality & READ_IMPLIES_EXEC)
        flags |= VM_EXEC;
    flags |= mm->def_flags | VM_STACK_INCOMPLETE_SETUP;
    int ret = stack_region_set_flags(vma, flags);
    if (ret)
        goto out;

    if (shift) {
        ret = shift_arg_pages(vma, shift);
        if (ret)
            goto out;
    }

    vma->vm_flags &= ~VM_STACK_INCOMPLETE_SETUP;
    {
        unsigned long stack_size = vma->vm_end - vma->vm_start;
        unsigned long rlim_stack = bprm->stack_limit.rlim_cur & ~(PAGE - 1);
        unsigned long stack_base;
        if (stack_size + STACK_GROWTH_RESERVE > rlim_stack)
            stack_base = vma->vm_end - rlim_stack;
        else
            stack_base = vma->vm_start - STACK_GROWTH_RESERVE;
        mm->start_stack = bprm->arg_top;
        if (expand_stack(vma, stack_base))
            ret = -EFAULT;
    }
out:
    up_write(&mm->mmap_sem);
    return ret;
}

}  // namespace varnu
