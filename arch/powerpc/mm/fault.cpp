// Data and instruction storage interrupts: decides whether the access is legal for the
// faulting context, hands legal user-address faults to handle_mm_fault, and for kernel code
// resumes at an exception-table fix-up (every user copy relies on it) or reports the fault
// and dies.
#include <asm/current.h>
#include <asm/mmio_sim.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <varnu/bug.h>
#include <varnu/cred.h>
#include <varnu/extable.h>
#include <varnu/fork.h>
#include <varnu/irqflags.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/oom.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/uaccess.h>
#include <varnu/vmacache.h>

namespace varnu {

// Provided by the stack-growth code (mm/unmap.cpp): grows a grows-down region to cover
// `address`; 0 or a negative error.
[[nodiscard]] int expand_stack(vm_area_struct* vma, unsigned long address);

namespace {

constexpr int SEGV_MAPERR = 1;
constexpr int SEGV_ACCERR = 2;
constexpr int BUS_ADRERR = 2;

constexpr unsigned long KERNEL_START = 0xc0000000;
constexpr unsigned long ESR_STORE = 0x00800000;
constexpr unsigned long ESR_PKEY = 0x00200000;
constexpr unsigned long ESR_PROT = 0x08000000;

// Each message has its own limit: 10 per 5 seconds (1250 ticks).
ratelimit_state exec_rs = ratelimit_state_of(1250, 10);
ratelimit_state kuap_rs = ratelimit_state_of(1250, 10);
ratelimit_state kaddr_rs = ratelimit_state_of(1250, 10);
ratelimit_state disabled_rs = ratelimit_state_of(1250, 10);

int fault_no_region_unlocked(exception_regs* regs, unsigned long address)
{
    if (!user_mode(regs))
        return SIGSEGV;
    raise_exception_signal(SIGSEGV, regs, SEGV_MAPERR, address);
    return 0;
}

int fault_no_region(exception_regs* regs, unsigned long address, mm_struct* mm)
{
    up_read(&mm->mmap_sem);
    return fault_no_region_unlocked(regs, address);
}

int fault_access_denied(exception_regs* regs, unsigned long address, mm_struct* mm)
{
    up_read(&mm->mmap_sem);
    if (!user_mode(regs))
        return SIGSEGV;
    raise_exception_signal(SIGSEGV, regs, SEGV_ACCERR, address);
    return 0;
}

}  // namespace

// The store forms that move r1 to the address they store at: the one instruction allowed to
// grow the stack far below the stack pointer.
bool store_updates_stack_pointer(u32 word)
{
    if (((word >> 16) & 0x1f) != 1)
        return false;
    switch (word >> 26) {
    case 37:  // stwu
    case 39:  // stbu
    case 45:  // sthu
    case 53:  // stfsu
    case 55:  // stfdu
        return true;
    case 62:  // stdu
        return (word & 3) == 1;
    case 31:
        switch ((word >> 1) & 0x3ff) {
        case 181:  // stdux
        case 183:  // stwux
        case 247:  // stbux
        case 439:  // sthux
        case 695:  // stfsux
        case 759:  // stfdux
            return true;
        }
        return false;
    }
    return false;
}

namespace {

enum class stack_verdict { good, bad, retry };

stack_verdict check_stack_growth(exception_regs* regs, unsigned long address, unsigned flags)
{
    const exception_regs* uregs = current->thread.user_regs;
    if (!uregs)
        return stack_verdict::bad;
    if (address + 0x1080 >= uregs->gpr[1])
        return stack_verdict::good;
    if ((flags & (FAULT_FLAG_WRITE | FAULT_FLAG_USER)) != (FAULT_FLAG_WRITE | FAULT_FLAG_USER))
        return stack_verdict::bad;
    const void __user* nip = reinterpret_cast<const void __user*>(regs->nip);
    if (!user_range_ok(nip, 4))
        return stack_verdict::bad;
    u32 word;
    pagefault_disable();
    int err = __get_user_4(&word, nip);
    pagefault_enable();
    if (err)
        return stack_verdict::retry;
    return store_updates_stack_pointer(word) ? stack_verdict::good : stack_verdict::bad;
}

// The checks of a kernel-mode fault, and of a user access to a kernel address: 0 to go on
// with the fault, or the signal of a kernel fault that cannot be resolved.
__noinline int fault_screen_address(exception_regs* regs, unsigned long address, unsigned long error, bool user,
                                    bool exec)
{
    if (!user) {
        if (exec) {
            if (__ratelimit(&exec_rs))
                printk(KERN_CRIT "kernel tried to execute %s page (%lx) - exploit attempt? (uid: %d)\n",
                       address >= KERNEL_START ? "exec-protected" : "user", address, int(current_uid().val));
            return SIGSEGV;
        }
        if (address >= KERNEL_START)
            return SIGSEGV;
        bool fixup = search_exception_tables(regs->nip);
        if ((error & ESR_PROT) && !fixup && __ratelimit(&kuap_rs))
            printk(KERN_CRIT "Kernel attempted to access user page (%lx) - exploit attempt? (uid: %d)\n", address,
                   int(current_uid().val));
        if (!fixup)
            return SIGSEGV;
    } else if (address >= KERNEL_START && address <= 0xfffffffe) {
        task_struct* tsk = current;
        if (__ratelimit(&kaddr_rs))
            printk(KERN_CRIT "%s[%d]: User access of kernel address (%lx) - exploit attempt? (uid: %d)\n", tsk->comm,
                   tsk->pid, address, int(current_uid().val));
    }
    return 0;
}

enum class grow_result { grown, again, failed };

// An address below a grows-down region: grows the region to cover it when the access may
// grow the stack. `again` when the lock was dropped to read the instruction and retaken (the
// caller looks the region up anew); `failed` with the lock released and *sig set as
// fault_no_region sets it.
__noinline grow_result fault_grow_stack(exception_regs* regs, unsigned long address, unsigned flags, mm_struct* mm,
                                        vm_area_struct* vma, int* sig)
{
    if (!(vma->vm_flags & VM_GROWSDOWN)) {
        *sig = fault_no_region(regs, address, mm);
        return grow_result::failed;
    }
    if (address + 0x100000 < vma->vm_end) {
        stack_verdict v = check_stack_growth(regs, address, flags);
        if (v == stack_verdict::bad) {
            *sig = fault_no_region(regs, address, mm);
            return grow_result::failed;
        }
        if (v == stack_verdict::retry) {
            // Bring the instruction in with the lock dropped, then decide again.
            up_read(&mm->mmap_sem);
            u8 byte;
            const char __user* nip = reinterpret_cast<const char __user*>(regs->nip);
            if (__get_user_1(&byte, nip) ||
                (((regs->nip + 3) ^ regs->nip) & ~0xffful && __get_user_1(&byte, nip + 3))) {
                *sig = fault_no_region_unlocked(regs, address);
                return grow_result::failed;
            }
            down_read(&mm->mmap_sem);
            return grow_result::again;
        }
    }
    if (expand_stack(vma, address)) {
        *sig = fault_no_region(regs, address, mm);
        return grow_result::failed;
    }
    return grow_result::grown;
}

// A fault the memory manager could not resolve (the lock is released): the signal of a
// kernel fault, or 0 with the user's signal raised or the out-of-memory handling done.
__noinline int fault_error(exception_regs* regs, unsigned long address, vm_fault_t fault, bool user)
{
    if (fatal_signal_pending(current) && !user)
        return SIGKILL;
    if (fault & VM_FAULT_OOM) {
        if (!user)
            return SIGSEGV;
        pagefault_out_of_memory();
        return 0;
    }
    if (fault & (VM_FAULT_SIGBUS | VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE)) {
        if (!user)
            return SIGBUS;
        current->thread.last_trap = BUS_ADRERR;
        raise_exception_signal(SIGBUS, regs, BUS_ADRERR, address);
        return 0;
    }
    if (fault & VM_FAULT_SIGSEGV)
        return fault_no_region_unlocked(regs, address);
    BUG();
}

// The memory manager released the lock and asks for the fault again: true with the lock
// retaken for the one retry allowed, unless a fatal signal ends the task first. Out of line,
// so that the fault loop keeps none of its constants in registers.
__noinline bool fault_retry(unsigned* flags, mm_struct* mm)
{
    if (!(*flags & FAULT_FLAG_ALLOW_RETRY) || fatal_signal_pending(current))
        return false;
    *flags = (*flags & ~FAULT_FLAG_ALLOW_RETRY) | FAULT_FLAG_TRIED;
    down_read(&mm->mmap_sem);
    return true;
}

constexpr int FAULT_RESOLVED = -1;

// The region lookup and the memory manager's passes, with the lock held, for every fault
// the one pass in line in do_page_fault does not settle: stack growth, a refused access, a
// missing region, and the retry. *fault is the result of the pass made already (with
// VM_FAULT_RETRY) or 0 when none was made. FAULT_RESOLVED with *fault and *major set and
// the lock still held when a pass ends without asking for a retry; otherwise the lock is
// released and the result is __do_page_fault's.
__noinline int fault_passes(exception_regs* regs, unsigned long address, unsigned flags, mm_struct* mm,
                            unsigned long allowed_by, vm_fault_t* fault, bool* major)
{
    bool user = flags & FAULT_FLAG_USER;
    if ((*fault & VM_FAULT_RETRY) && !fault_retry(&flags, mm))
        return user ? 0 : SIGBUS;
    for (;;) {
        vm_area_struct* vma = find_vma(mm, address);
        if (!vma)
            return fault_no_region(regs, address, mm);
        if (address < vma->vm_start) {
            int sig;
            grow_result g = fault_grow_stack(regs, address, flags, mm, vma, &sig);
            if (g == grow_result::failed)
                return sig;
            if (g == grow_result::again)
                continue;
        }

        if (!(vma->vm_flags & allowed_by))
            return fault_access_denied(regs, address, mm);

        vm_fault_t f = handle_mm_fault(vma, address, flags);
        *major |= f & VM_FAULT_MAJOR;
        *fault = f;

        if (!(f & VM_FAULT_RETRY))
            return FAULT_RESOLVED;
        if (!fault_retry(&flags, mm))
            return user ? 0 : SIGBUS;
    }
}

// The region of a fault of the running task in its own address space (mm is tsk->mm): the
// probe of a valid region cache in line, which finds what find_vma's probe would; a stale
// cache, a miss or a kernel thread is find_vma's. Saves its two calls on the common fault.
inline vm_area_struct* fault_find_vma(const task_struct* tsk, mm_struct* mm, unsigned long address)
{
    if (!(tsk->flags & PF_KTHREAD) && tsk->vmacache_seqnum == mm->vmacache_seqnum) {
        if (vm_area_struct* vma = vmacache_probe(tsk, address))
            return vma;
    }
    return find_vma(mm, address);
}

// The fault itself, inline in the entry below (which every storage interrupt reaches) and
// in __do_page_fault: one frame between the vector and the memory manager.
__always_inline int do_page_fault(exception_regs* regs, unsigned long address, unsigned long error)
{
    bool user = user_mode(regs);
    bool exec = (regs->trap & ~0xful) == 0x400;
    bool store = error & ESR_STORE;
    task_struct* tsk = current;
    mm_struct* mm = tsk->mm;

    if (!user || address >= KERNEL_START) {
        if (int sig = fault_screen_address(regs, address, error, user, exec))
            return sig;
    }

    if (faulthandler_disabled() || !mm) {
        if (user && __ratelimit(&disabled_rs))
            printk(KERN_ERR "Page fault in user mode with faulthandler_disabled()=%d mm=%p\n",
                   faulthandler_disabled() ? 1 : 0, static_cast<void*>(mm));
        return fault_no_region_unlocked(regs, address);
    }

    if (regs->msr & MSR_EE)
        local_irq_enable();

    if (error & ESR_PKEY) {
        if (!user)
            return SIGSEGV;
        raise_pkey_signal(regs, address, 0);
        return 0;
    }

    unsigned flags = FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_KILLABLE;
    if (user)
        flags |= FAULT_FLAG_USER;
    if (store)
        flags |= FAULT_FLAG_WRITE;
    if (exec)
        flags |= FAULT_FLAG_INSTRUCTION;

    // A kernel fault inside a section that holds the lock for writing must not wait for it;
    // only an instruction with a fix-up may sleep for it.
    if (!__down_read_trylock(&mm->mmap_sem, tsk)) {
        if (!user && !search_exception_tables(regs->nip))
            return fault_no_region_unlocked(regs, address);
        down_read(&mm->mmap_sem);
    }

    // The region flags that allow this access, decided once for every pass.
    const unsigned long allowed_by = exec ? VM_EXEC : store ? VM_WRITE : (VM_READ | VM_WRITE | VM_EXEC);
    // The common fault in line: a region that covers the address and allows the access, and
    // one pass that settles it. Everything else goes through fault_passes, which starts over
    // from the lookup (or goes on with the retry).
    vm_fault_t fault = 0;
    bool major = false;
    vm_area_struct* vma = fault_find_vma(tsk, mm, address);
    bool direct = vma && address >= vma->vm_start && (vma->vm_flags & allowed_by);
    if (direct) {
        fault = handle_mm_fault(vma, address, flags);
        major = fault & VM_FAULT_MAJOR;
    }
    if (!direct || (fault & VM_FAULT_RETRY)) {
        // The passes' results through copies of their own: the direct pass keeps its
        // result in registers, never in the frame.
        vm_fault_t passed = fault;
        bool passed_major = major;
        int r = fault_passes(regs, address, flags, mm, allowed_by, &passed, &passed_major);
        if (r != FAULT_RESOLVED)
            return r;
        fault = passed;
        major = passed_major;
    }
    __up_read(&mm->mmap_sem);

    if (fault & VM_FAULT_ERROR)
        return fault_error(regs, address, fault, user);

    if (major)
        tsk->major_faults++;
    else
        tsk->minor_faults++;
    return 0;
}

}  // namespace

extern "C" int __do_page_fault(exception_regs* regs, unsigned long address, unsigned long error)
{
    return do_page_fault(regs, address, error);
}

void kernel_fault_fixup(exception_regs* regs, unsigned long address, int sig)
{
    if (sig == SIGSEGV && address >= KERNEL_START && mmio_sim_fault(regs, address))
        return;
    if (const exception_table_entry* e = search_exception_tables(regs->nip)) {
        regs->nip = ex_fixup_addr(e);
        return;
    }
    switch (regs->trap & ~0xful) {
    case 0x300:
    case 0x380:
    case 0xe00:
        printk(KERN_ALERT "BUG: %s at 0x%08lx\n",
               regs->dear < 0x1000 ? "Kernel NULL pointer dereference" : "Unable to handle kernel data access",
               regs->dear);
        break;
    case 0x400:
    case 0x480:
        printk(KERN_ALERT "BUG: Unable to handle kernel instruction fetch%s",
               regs->nip < 0x1000 ? " (NULL pointer?)\n" : "\n");
        break;
    case 0x600:
        printk(KERN_ALERT "BUG: Unable to handle kernel unaligned access at 0x%08lx\n", regs->dear);
        break;
    default:
        printk(KERN_ALERT "BUG: Unable to handle unknown paging fault at 0x%08lx\n", regs->dear);
        break;
    }
    printk(KERN_ALERT "Faulting instruction address: 0x%08lx\n", regs->nip);
    const unsigned long* stack_end = static_cast<const unsigned long*>(current->stack);
    if (stack_end && *stack_end != STACK_END_MAGIC)
        printk(KERN_ALERT "Thread overran stack, or stack corrupted\n");
    die_oops("Kernel access of bad area", regs, sig);
}

// The data and instruction storage vectors enter here with the volatile registers saved.
// kernel_fault_fixup only moves nip or dies, and the oops report shows the partial set as
// such, so no further registers need saving for it.
extern "C" void page_fault_entry(exception_regs* regs, unsigned long address, unsigned long error)
{
    regs->dear = address;
    int sig = do_page_fault(regs, address, error);
    if (sig)
        kernel_fault_fixup(regs, address, sig);
}

}  // namespace varnu
