// The C++ half of the system-call path (syscall_dispatch.S): the not-implemented slot, the
// targets of the full-register-set stubs, the work done before a return to user mode, and the
// tracing hooks of the entry.
#include <asm/signal.h>
#include <asm/switch_to.h>
#include <asm/syscall.h>
#include <asm/syscall_arch.h>
#include <varnu/blk-cgroup.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/fork.h>
#include <varnu/mmap_create.h>
#include <varnu/poll.h>
#include <varnu/irqflags.h>
#include <varnu/memcontrol.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/task_work.h>
#include <varnu/uaccess.h>

#include "signal_rules.h"

namespace varnu {

// The entry code reaches both words at fixed offsets from the task.
static_assert(offsetof(task_struct, thread_flags) == TASK_THREAD_FLAGS &&
              offsetof(task_struct, work_flags) == TASK_WORK_FLAGS);
// The system-call exit's mark for the task's debug control: inside the exit's work mask,
// apart from every flag and from the masks the slow exit tests.
constexpr u32 WF_ALL_FLAGS = WF_SYSCALL_TRACE | WF_SIGPENDING | WF_NEED_RESCHED | WF_ADDR_LIMIT_CHECK |
                            WF_SYSCALL_EMU | WF_SINGLESTEP | WF_SECCOMP | WF_RESTORE_ALL | WF_NO_ERROR |
                            WF_NOTIFY_RESUME | WF_STACK_STORE;
static_assert((WF_EXIT_DEBUG & WF_EXIT_WORK) && !(WF_EXIT_DEBUG & (WF_ALL_FLAGS | WF_PER_CALL | WF_EXIT_TRACE)));
// The exception return's test takes the same mark inside its work mask (exc_return).
static_assert(WF_EXIT_DEBUG & WF_USER_RETURN_WORK);
// And the entry's, inside its work mask and apart from every flag.
static_assert((WF_ENTRY_DEBUG & WF_ENTRY_WORK) && !(WF_ENTRY_DEBUG & WF_ALL_FLAGS));

// The two words share one bit numbering (asm/work_flags.h).
static_assert(_TIF_SIGPENDING == WF_SIGPENDING && _TIF_NEED_RESCHED == WF_NEED_RESCHED &&
              _TIF_NOTIFY_RESUME == WF_NOTIFY_RESUME);
static_assert(sizeof(task_struct::thread_flags) == 4 && sizeof(task_struct::work_flags) == 4);

namespace {

u32 work_bits(const task_struct* t)
{
    return __atomic_load_n(&t->thread_flags, __ATOMIC_RELAXED) |
           static_cast<u32>(__atomic_load_n(&t->work_flags, __ATOMIC_RELAXED));
}

void clear_work_bits(task_struct* t, u32 bits)
{
    word_fetch_and(&t->thread_flags, ~bits);
    word_fetch_and(&t->work_flags, ~static_cast<unsigned long>(bits));
}

}  // namespace

extern "C" long syscall_ni(long, long, long, long, long, long)
{
    return -ENOSYS;
}

// ---- the targets of the full-register-set stubs ----

extern "C" long arch_fork_entry(long, long, long, long, long, long)
{
    return sys_fork();
}

extern "C" long arch_vfork_entry(long, long, long, long, long, long)
{
    return sys_vfork();
}

// clone (flags, new stack, parent tid pointer, thread pointer, child tid pointer): the
// 32-bit PowerPC order of the arguments.
extern "C" long arch_clone_entry(long flags, long newsp, long ptid, long tls, long ctid, long)
{
    return sys_clone(static_cast<unsigned long>(flags), static_cast<unsigned long>(newsp),
                     reinterpret_cast<int __user*>(ptid), static_cast<unsigned long>(tls),
                     reinterpret_cast<int __user*>(ctid));
}

extern "C" long arch_clone3_entry(long uargs, long size, long, long, long, long)
{
    return sys_clone3(reinterpret_cast<clone_args __user*>(uargs), static_cast<size_t>(size));
}

extern "C" long arch_swapcontext_entry(long old_ctx, long new_ctx, long size, long, long, long)
{
    return swap_user_context(static_cast<unsigned long>(old_ctx), static_cast<unsigned long>(new_ctx),
                             static_cast<unsigned long>(size));
}

// ---- mmap and mmap2 ----

namespace {

// Protection bits beyond read, write, execute and the semaphore bit.
constexpr unsigned long PROT_VALID = 0xf;

}  // namespace

// mmap2: the offset in 4 KB pages.
extern "C" long arch_mmap_pages(long addr, long len, long prot, long flags, long fd, long pgoff)
{
    if (static_cast<unsigned long>(prot) & ~PROT_VALID)
        return -EINVAL;
    return ksys_mmap_pgoff(static_cast<unsigned long>(addr), static_cast<unsigned long>(len),
                           static_cast<unsigned long>(prot), static_cast<unsigned long>(flags),
                           static_cast<unsigned long>(fd), static_cast<unsigned long>(pgoff));
}

// mmap: the offset in bytes, page-aligned.
extern "C" long arch_mmap_bytes(long addr, long len, long prot, long flags, long fd, long offset)
{
    if ((static_cast<unsigned long>(prot) & ~PROT_VALID) || (static_cast<unsigned long>(offset) & 0xfff))
        return -EINVAL;
    return ksys_mmap_pgoff(static_cast<unsigned long>(addr), static_cast<unsigned long>(len),
                           static_cast<unsigned long>(prot), static_cast<unsigned long>(flags),
                           static_cast<unsigned long>(fd), static_cast<unsigned long>(offset) >> 12);
}

// ---- the return to user mode ----

namespace {

// The rarer work of a round of the loop, out of line: the loop itself then keeps nothing for
// them in its frame (their masks and offsets, set up once on entry for every round).
__noinline void user_return_limit_check(task_struct* t)
{
    // A kernel path that widened the limit and forgot to put it back would hand the
    // program the kernel's address space.
    if (t->thread.uaccess_limit != USER_ADDR_LIMIT) {
        WARN(1, "Invalid address limit on user-mode return");
        force_sig(SIGKILL);
    }
    clear_work_bits(t, WF_ADDR_LIMIT_CHECK);
}

__noinline void user_return_notify_resume(task_struct* t)
{
    clear_work_bits(t, WF_NOTIFY_RESUME);
    if (task_work_pending(t))
        task_work_run_all();
    mem_cgroup_handle_over_high();
    // A throttle a swap-backed charge or a block-group policy left owing.
    blkcg_throttle_current_task();
}

// One round of the work loop, other than rescheduling, with interrupts enabled; in line in
// the loop, its only caller.
__always_inline void user_return_work(exception_regs* regs, u32 work)
{
    task_struct* t = current;
    if (work & WF_ADDR_LIMIT_CHECK)
        user_return_limit_check(t);
    if (work & WF_SIGPENDING)
        do_signal(regs);
    if (work & WF_NOTIFY_RESUME)
        user_return_notify_resume(t);
}

}  // namespace

// The exit path comes here for a restart code without the signal-pending flag.
extern "C" long syscall_restart_unflagged(long ret)
{
    // The entry's range check is a quick superset of the restart codes.
    if (!sigframe::is_restart_code(ret))
        return ret;
    WARN_ONCE(1, "system call %lu returned restart code %ld without a pending signal\n",
              current->thread.user_regs->gpr[0], ret);
    return sigframe::user_result(ret, signal_pending(current));
}

extern "C" void user_return_loop(exception_regs* regs)
{
    task_struct* t = current;
    for (;;) {
        u32 work = work_bits(t);
        while (work & WF_NEED_RESCHED) {
            local_irq_enable();
            schedule();
            local_irq_disable();
            work = work_bits(t);
        }
        if (!(work & WF_USER_RETURN_WORK))
            return;
        local_irq_enable();
        user_return_work(regs, work);
        local_irq_disable();
    }
}

// The older select entry: a small first argument is the descriptor count of a plain select;
// anything larger is the user address of a block of the five arguments.
extern "C" long arch_select(long n, long inp, long outp, long exp, long tvp, long)
{
    auto ptr = [](unsigned long v) { return reinterpret_cast<void __user*>(v); };
    if (static_cast<unsigned long>(n) <= 4095)
        return sys_select(int(n), ptr(inp), ptr(outp), ptr(exp), ptr(tvp));
    const void __user* block = ptr(n);
    u32 a[5];
    if (!user_range_ok(block, sizeof a) || user_copy_in(a, block, sizeof a))
        return -EFAULT;
    return sys_select(int(a[0]), ptr(a[1]), ptr(a[2]), ptr(a[3]), ptr(a[4]));
}

}  // namespace varnu
