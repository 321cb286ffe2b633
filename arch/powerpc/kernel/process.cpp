// Per-task architecture state of the e500: the context switch around switch_kernel_stack
// (switch.S), a new task's kernel stack at fork and clone, the register set of an executed
// program, the lazy SPE hand-over, the debug registers that follow a task, the thread-state
// prctls, stack validation and the wait-channel walk.
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/switch_to.h>
#include <varnu/bug.h>
#include <varnu/init.h>
#include <varnu/mm.h>
#include <varnu/mm_region.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/random.h>
#include <varnu/sched.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

namespace varnu {

// The exception prologs reach these through the thread_state in SPRG3, at the offsets
// <asm/processor.h> gives them.
static_assert(offsetof(task_struct, stack) == TASK_STACK);
static_assert(offsetof(task_struct, local_flags) == TASK_LOCAL_FLAGS);
static_assert(offsetof(task_struct, thread) == TASK_THREAD);

unsigned long msr_facilities_available;

namespace {

constexpr int SPRN_DBCR1 = 309;
constexpr int SPRN_DBCR2 = 310;
constexpr int SPRN_IAC1 = 312;
constexpr int SPRN_IAC2 = 313;
constexpr int SPRN_DAC1 = 316;
constexpr int SPRN_DAC2 = 317;

// A new task's saved MSR loses every lazily switched facility: SPE, VSX and FP.
constexpr unsigned long MSR_CHILD_MASK = 0xfd7fdfff;
constexpr unsigned long MSR_FE0 = 0x800;
constexpr unsigned long MSR_FE1 = 0x100;
constexpr unsigned long FP_EXC_SPE_MASK = 0x001f0080;
constexpr int WCHAN_FRAMES = 16;

unsigned long stack_base(const task_struct* t)
{
    return reinterpret_cast<unsigned long>(t->stack);
}

// The user register set at the top of a task's kernel stack.
exception_regs* stack_user_regs(const task_struct* t)
{
    return reinterpret_cast<exception_regs*>(stack_base(t) + KSTACK_USER_REGS);
}

bool stack_holds(unsigned long sp, const void* stack, unsigned long bytes)
{
    auto base = reinterpret_cast<unsigned long>(stack);
    return base && sp >= base && sp <= base + THREAD_SIZE - bytes;
}

}  // namespace

// ---- MSR facility control ----

unsigned long msr_check_and_set(unsigned long bits)
{
    unsigned long old = mfmsr();
    unsigned long now = old | bits;
    if (now != old) {
        mtmsr(now);
        isync();
    }
    return now;
}

void __msr_check_and_clear(unsigned long bits)
{
    unsigned long old = mfmsr();
    unsigned long now = old & ~bits;
    if (now != old) {
        mtmsr(now);
        isync();
    }
}

namespace {

int msr_facilities_init()
{
    msr_facilities_available |= MSR_SPE;
    return 0;
}
early_initcall(msr_facilities_init);

}  // namespace

// ---- the SPE hand-over ----

void giveup_spe(task_struct* task)
{
    msr_check_and_set(MSR_SPE);
    spe_save_upper(task);
    if (strict_msr_control)
        __msr_check_and_clear(MSR_SPE);
}

void giveup_all(task_struct* task)
{
    exception_regs* regs = task->thread.user_regs;
    if (!regs)
        return;
    unsigned long usermsr = regs->msr;
    if (!(usermsr & msr_facilities_available))
        return;
    msr_check_and_set(msr_facilities_available);
    if (usermsr & MSR_SPE)
        spe_save_upper(task);
    if (strict_msr_control)
        __msr_check_and_clear(msr_facilities_available);
}

void spe_flush_to_thread(task_struct* task)
{
    exception_regs* regs = task->thread.user_regs;
    if (!regs || !(regs->msr & MSR_SPE))
        return;
    // The live registers belong to the current task only.
    BUG_ON(task != current);
    task->thread.spefscr = mfspr(SPRN_SPEFSCR);
    giveup_spe(task);
}

void flush_all_to_thread(task_struct* task)
{
    exception_regs* regs = task->thread.user_regs;
    if (!regs)
        return;
    BUG_ON(task != current);
    if (regs->msr & MSR_SPE)
        task->thread.spefscr = mfspr(SPRN_SPEFSCR);
    giveup_all(task);
}

void enable_kernel_spe()
{
    msr_check_and_set(MSR_SPE);
    task_struct* t = current;
    if (t->thread.user_regs && (t->thread.user_regs->msr & MSR_SPE))
        spe_save_upper(t);
}

// ---- debug registers ----

// The compare values and their qualifiers follow the task at once; its DBCR0, which arms the
// events, is loaded only on its return to user mode (load_user_dbcr0), as the entries put the
// kernel's back: the kernel keeps running under its own debug control, and the return after a
// switch finds the kernel's value in the register, not the previous task's.
void switch_booke_debug_regs(const thread_debug_regs* next)
{
    if (!((current->thread.debug_regs.dbcr0 | next->dbcr0) & DBCR0_IDM_BIT))
        return;
    mtmsr(mfmsr() & ~MSR_DE);
    isync();
    mtspr(SPRN_IAC1, next->iac1);
    mtspr(SPRN_IAC2, next->iac2);
    mtspr(SPRN_DAC1, next->dac1);
    mtspr(SPRN_DAC2, next->dac2);
    mtspr(SPRN_DBCR1, next->dbcr1);
    mtspr(SPRN_DBCR2, next->dbcr2);
    isync();
}

void thread_reset_debug_regs()
{
    thread_debug_regs& d = current->thread.debug_regs;
    d.dbcr1 = DBCR1_USER_IAC;
    d.dbcr2 = DBCR2_USER_DAC;
    d.iac1 = d.iac2 = 0;
    d.dac1 = d.dac2 = 0;
    d.dbcr0 = 0;
}

int ppc_breakpoint_available()
{
    return 1;
}

// ---- the switch ----

// The switch's way when the entry in switch.S (arch_switch_to) finds work to do first: debug
// registers to load, or a facility of the outgoing task's to save.
extern "C" task_struct* arch_switch_to_slow(task_struct* prev, task_struct* next)
{
    WARN_ON(mfmsr() & MSR_EE);
    switch_booke_debug_regs(&next->thread.debug_regs);
    giveup_all(prev);
    __asm__ __volatile__("wrteei 0" ::: "memory");
    return switch_kernel_stack(&prev->thread, &next->thread);
}

// ---- fork, clone and exec ----

int arch_copy_task_record(task_struct* dst, task_struct* src)
{
    flush_all_to_thread(src);
    memcpy(static_cast<void*>(dst), static_cast<const void*>(src), sizeof(*dst));
    return 0;
}

void arch_release_thread(task_struct* task) {}

int copy_thread_tls(unsigned long clone_flags, unsigned long usp, unsigned long arg,
                    task_struct* child, unsigned long tls)
{
    unsigned long base = stack_base(child);
    auto* childregs = reinterpret_cast<exception_regs*>(base + KSTACK_USER_REGS);
    auto* user_frame = reinterpret_cast<exception_frame*>(base + KSTACK_USER_FRAME);
    auto* switch_frame = reinterpret_cast<exception_frame*>(base + KSTACK_SWITCH_FRAME);
    unsigned long resume;

    if (child->flags & PF_KTHREAD) {
        memset(childregs, 0, USER_REGS_BYTES);
        childregs->gpr[1] = base + THREAD_SIZE;
        if (usp)
            childregs->gpr[14] = usp;
        childregs->gpr[15] = arg;
        child->thread.user_regs = nullptr;
        resume = reinterpret_cast<unsigned long>(&kthread_first_return);
        child->work_flags |= WF_RESTORE_ALL;
    } else {
        const exception_regs* regs = stack_user_regs(current);
        if (regs->trap & TRAP_PARTIAL)
            printk(KERN_CRIT "%s: partial register set\n", "copy_thread_tls");
        memcpy(childregs, regs, USER_REGS_BYTES);
        if (usp)
            childregs->gpr[1] = usp;
        child->thread.user_regs = childregs;
        childregs->gpr[3] = 0;
        if (clone_flags & CLONE_SETTLS)
            childregs->gpr[2] = tls;
        resume = reinterpret_cast<unsigned long>(&child_first_return);
    }
    childregs->msr &= MSR_CHILD_MASK;
    user_frame->back_chain = 0;

    // A clean switch frame, chained to the user frame, so that a walk of the new task's
    // stack sees no stale words from the stack's previous life.
    memset(switch_frame, 0, sizeof(*switch_frame));
    switch_frame->back_chain = base + KSTACK_USER_FRAME;
    switch_frame->regs.nip = resume;

    child->thread.fp_state_ptr = nullptr;
    child->thread.kernel_sp = base + KSTACK_SWITCH_FRAME;
    child->thread.stack_limit = base;
    return 0;
}

void start_thread(exception_regs* regs, unsigned long entry, unsigned long sp)
{
    task_struct* t = current;
    if (!t->thread.user_regs)
        t->thread.user_regs = stack_user_regs(t);
    // A kernel thread has no user register set yet: the program's is built in the frame its
    // first return goes through.
    if (!regs)
        regs = t->thread.user_regs;

    memset(regs->gpr, 0, sizeof(regs->gpr));
    regs->nip = entry;
    regs->gpr[1] = sp;
    regs->msr = MSR_USER;
    regs->trap &= ~static_cast<unsigned long>(TRAP_PARTIAL);
    regs->ctr = regs->lr = regs->xer = regs->cr = regs->unused = 0;

    thread_state& th = t->thread;
    // A kernel thread that executes a program (the first process, user-mode helpers) may
    // have widened its limit; the program runs with the user limit whatever it inherited.
    th.uaccess_limit = USER_ADDR_LIMIT;
    th.load_count = 0;
    th.fp_load_count = 0;
    memset(&th.fp_regs, 0, sizeof(th.fp_regs));
    th.fp_state_ptr = nullptr;
    memset(th.spe_upper, 0, sizeof(th.spe_upper));
    th.spe_acc = 0;
    th.spefscr = 0;
    th.spe_used = 0;
    // The live SPEFSCR still holds the old program's value, and the next switch would save
    // it back over the cleared one: the new program must start from zero. And the return
    // from exec must hand over this register set as it stands, not the live registers of
    // the program it replaces.
    if (regs == th.user_regs) {
        mtspr(SPRN_SPEFSCR, 0);
        word_fetch_or(&t->work_flags, static_cast<unsigned long>(WF_RESTORE_ALL));
    }
}

// Reached from kthread_first_return when a kernel thread's function returns without having
// executed a user program: the frame it would return through is the cleared one.
extern "C" void kthread_return_without_program()
{
    panic("kernel thread %s returned without a user program", current->comm);
}

// ---- prctl back ends ----

int set_fp_exception_mode(task_struct* task, unsigned long val)
{
    thread_state& th = task->thread;
    if (val & PR_FP_EXC_SW_ENABLE) {
        th.spefscr_snapshot = mfspr(SPRN_SPEFSCR);
        th.fp_exc_mode = val & FP_EXC_SPE_MASK;
        return 0;
    }
    if (val > 3)
        return -EINVAL;
    unsigned long mode = ((val << 10) & MSR_FE0) | ((val << 8) & MSR_FE1);
    th.fp_exc_mode = mode;
    exception_regs* regs = th.user_regs;
    if (regs && (regs->msr & MSR_FP))
        regs->msr = (regs->msr & ~(MSR_FE0 | MSR_FE1)) | mode;
    return 0;
}

int get_fp_exception_mode(task_struct* task, unsigned long adr)
{
    thread_state& th = task->thread;
    unsigned long val;
    if (th.fp_exc_mode & PR_FP_EXC_SW_ENABLE) {
        th.spefscr_snapshot = mfspr(SPRN_SPEFSCR);
        val = th.fp_exc_mode;
    } else {
        val = ((th.fp_exc_mode >> 10) & 2) | ((th.fp_exc_mode >> 8) & 1);
    }
    return put_user(static_cast<u32>(val), reinterpret_cast<u32 __user*>(adr));
}

int set_task_endian(task_struct* task, unsigned long val)
{
    exception_regs* regs = task->thread.user_regs;
    if (!regs || val != PR_ENDIAN_BIG)
        return -EINVAL;
    regs->msr &= ~MSR_LE;
    return 0;
}

int get_task_endian(task_struct* task, unsigned long adr)
{
    return -EINVAL;
}

int set_unaligned_control(task_struct* task, unsigned long val)
{
    task->thread.unaligned_ctl = val;
    return 0;
}

int get_unaligned_control(task_struct* task, unsigned long adr)
{
    return put_user(static_cast<u32>(task->thread.unaligned_ctl), reinterpret_cast<u32 __user*>(adr));
}

// ---- stacks ----

int validate_sp(unsigned long sp, task_struct* task, unsigned long bytes)
{
    if (sp < THREAD_SIZE || bytes > THREAD_SIZE)
        return 0;
    if (stack_holds(sp, task->stack, bytes) || stack_holds(sp, hardirq_stack, bytes) ||
        stack_holds(sp, softirq_stack, bytes))
        return 1;
    return 0;
}

unsigned long task_wait_channel(task_struct* task)
{
    if (!try_get_task_stack(task))
        return 0;
    unsigned long ip = 0;
    if (task != current && task->state != 0) {
        unsigned long sp = task->thread.kernel_sp;
        if (validate_sp(sp, task, 16)) {
            for (int count = 0; count <= WCHAN_FRAMES; count++) {
                sp = *reinterpret_cast<const unsigned long*>(sp);
                if (!validate_sp(sp, task, 16) || task->state == 0)
                    break;
                if (count > 0) {
                    unsigned long lr = reinterpret_cast<const unsigned long*>(sp)[1];
                    if (!addr_in_sched_text(lr)) {
                        ip = lr;
                        break;
                    }
                }
            }
        }
    }
    put_task_stack(task);
    return ip;
}

// ---- layout randomisation ----

unsigned long arch_randomize_stack_top(unsigned long sp)
{
    if (!(current->personality & ADDR_NO_RANDOMIZE) && randomize_va_space)
        sp -= get_random_u32() & 0xfff;
    return sp & ~0xful;
}

unsigned long arch_randomize_heap_start(mm_struct* mm)
{
    unsigned long r = (static_cast<unsigned long>(get_random_u32()) << 12) & 0x007ff000;
    unsigned long b = (mm->brk + r + 0xfff) & ~0xffful;
    return b < mm->brk ? mm->brk : b;
}

}  // namespace varnu
