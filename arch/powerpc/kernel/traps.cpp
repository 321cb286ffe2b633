// The handlers the exception vectors call, as far as the boot needs them: every exception
// is reported and none passes silently.
//
// A user-mode exception becomes a signal for the task (raise_exception_signal).
// A kernel oops ends the offending task; it panics in interrupt context, in the idle task, in
// init, or when panic_on_oops is set.
#include <asm/cpuinfo.h>
#include <asm/delay.h>
#include <asm/machdep.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/signal.h>
#include <asm/spe_emulate.h>
#include <asm/sstep.h>
#include <asm/switch_to.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/exit.h>
#include <varnu/extable.h>
#include <varnu/irqflags.h>
#include <varnu/mm_insert.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>
#include <varnu/sched.h>
#include <varnu/seq_buf.h>
#include <varnu/signal.h>
#include <varnu/uaccess.h>
#include <varnu/usercopy.h>
#include <uapi/varnu/prctl.h>

#include "../sysdev/fsl_pci.h"

extern "C" char _stext[], _etext[];

namespace varnu {

namespace {


int die_nesting;
int oops_count;  // the first oops prints 1


bool kernel_text_word(unsigned long addr)
{
    return addr >= reinterpret_cast<unsigned long>(_stext) &&
           addr + 4 <= reinterpret_cast<unsigned long>(_etext) && !(addr & 3);
}

void dump_instructions(const exception_regs* regs)
{
    printk("Instruction dump:");
    unsigned long pc = regs->nip - 48;
    for (int i = 0; i < 16; i++, pc += 4) {
        if (i % 8 == 0)
            printk(KERN_CONT "\n");
        // Only kernel text is read: anything else may be unmapped, and a fault here would
        // nest inside the report.
        if (!kernel_text_word(pc)) {
            printk(KERN_CONT "XXXXXXXX ");
            continue;
        }
        u32 word = *reinterpret_cast<const u32*>(pc);
        if (pc == regs->nip)
            printk(KERN_CONT "<%08x> ", word);
        else
            printk(KERN_CONT "%08x ", word);
    }
    printk(KERN_CONT "\n");
}

// The report of an unhandled user exception: 10 messages per 1250 ticks.
ratelimit_state show_signal_rs = ratelimit_state_of(1250, 10);

const char* exception_signal_name(int sig)
{
    switch (sig) {
    case SIGILL:
        return "illegal instruction";
    case SIGTRAP:
        return "unhandled trap";
    case SIGBUS:
        return "bus error";
    case SIGFPE:
        return "floating point exception";
    case SIGSEGV:
        return "segfault";
    default:
        return "unknown signal";
    }
}

// The 16 user words around the faulting instruction, 8 to a line; a word that cannot be read
// (without faulting it in) shows as XXXXXXXX.
void dump_user_instructions(const exception_regs* regs)
{
    const task_struct* t = current;
    const unsigned long pc = regs->nip - 48;
    if (pc + 63 > USER_ADDR_LIMIT || pc + 63 < pc) {
        printk(KERN_INFO "%s[%d]: Bad NIP, not dumping instructions.\n", t->comm, t->pid);
        return;
    }
    char line[96];
    seq_buf s;
    for (int i = 0; i < 16; i++) {
        if (i % 8 == 0)
            seq_buf_init(&s, line, sizeof(line));
        const unsigned long at = pc + 4 * i;
        u32 word;
        if (probe_user_read(&word, reinterpret_cast<const void __user*>(at), sizeof(word)))
            seq_buf_format(&s, "XXXXXXXX ");
        else
            seq_buf_format(&s, at == regs->nip ? "<%08x> " : "%08x ", word);
        if (i % 8 == 7 && !seq_buf_has_overflowed(&s))
            printk(KERN_INFO "%s[%d]: code: %.*s\n", t->comm, t->pid, int(seq_buf_used(&s)), line);
    }
}

// Reported when the setting asks for it and nothing in the task will handle the signal.
void exception_signal_prepare(int sig, const exception_regs* regs, int code, unsigned long addr)
{
    if (!exception_trace_setting || !signal_is_unhandled(current, sig) ||
        !___ratelimit(&show_signal_rs, "show_signal_msg"))
        return;
    const task_struct* t = current;
    printk(KERN_INFO "%s[%d]: %s (%d) at %lx nip %lx lr %lx code %x", t->comm, t->pid,
           exception_signal_name(sig), sig, addr, regs->nip, regs->lr, unsigned(code));
    print_vma_addr(KERN_CONT " in ", regs->nip);
    printk(KERN_CONT "\n");
    dump_user_instructions(regs);
}

}  // namespace

namespace {

// The steps before an exception's signal is forced: false when the exception came from
// kernel mode, which is an oops instead.
bool exception_signal_begin(int sig, exception_regs* regs, int code, unsigned long addr)
{
    if (!user_mode(regs)) {
        die_oops("Exception in kernel mode", regs, sig);
        return false;
    }
    exception_signal_prepare(sig, regs, code, addr);
    if (irqs_disabled() && (regs->msr & MSR_EE))
        local_irq_enable();
    current->thread.last_trap = static_cast<unsigned long>(code);
    return true;
}

}  // namespace

// An exception taken in user mode becomes a signal for the task, with the code and address
// the handler determined; in kernel mode it is an oops.
void raise_exception_signal(int sig, exception_regs* regs, int code, unsigned long addr)
{
    if (!exception_signal_begin(sig, regs, code, addr))
        return;
    if (sig == SIGKILL)
        force_sig(SIGKILL);
    else
        (void)signal_force_fault(sig, code, addr);
}

void raise_pkey_signal(exception_regs* regs, unsigned long addr, u32 key)
{
    constexpr int SEGV_PKUERR = 4;
    if (exception_signal_begin(SIGSEGV, regs, SEGV_PKUERR, addr))
        (void)signal_force_pkey_fault(addr, key);
}

void die_oops(const char* text, exception_regs* regs, long sig)
{
    unsigned long flags = local_irq_save();
    oops_begin_hook();
    die_nesting++;
    oops_in_progress++;
    printk(KERN_EMERG "Oops: %s, sig: %ld [#%d]\n", text, sig, ++oops_count);
    printk(KERN_EMERG "%s PAGE_SIZE=%luK%s%s%s%s%s%s %s\n", "BE", 4ul, "", "", "", "", "", "",
           ppc_md.name ? ppc_md.name : "");
    arch_dump_registers(regs);
    oops_in_progress--;
    add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
    die_nesting--;
    oops_end_hook();
    printk("\n");
    local_irq_restore(flags);
    if (trap_code(regs) == 0x100 || sig == 0)
        return;
    task_struct* t = current;
    // An interrupt has no task of its own to end, and neither has the idle task.
    bool no_task = in_interrupt() || t->pid == 0;
    if (no_task || panic_on_oops || t->tgid == 1) {
        for (int i = 0; i < 1000; i++)
            mdelay(1);
    }
    if (panic_on_oops || no_task)
        panic("Fatal exception");
    do_exit(sig);
}

void arch_dump_registers(exception_regs* regs)
{
    show_regs_banner(KERN_DEFAULT);
    printk("NIP:  %08lx LR: %08lx CTR: %08lx\n", regs->nip, regs->lr, regs->ctr);
    printk("REGS: %px TRAP: %04lx   %s  (%s)\n", static_cast<void*>(regs), regs->trap,
           taint_flags_string(), VARNU_RELEASE);
    printk("MSR:  %08lx ", regs->msr);
    static const struct {
        unsigned long bit;
        const char* name;
    } msr_bits[] = {
        {0x02000000, "VEC"}, {0x00800000, "VSX"}, {0x00020000, "CE"}, {0x00008000, "EE"},
        {0x00004000, "PR"},  {0x00002000, "FP"},  {0x00001000, "ME"}, {0x00000200, "DE"},
        {0x00000020, "IR"},  {0x00000010, "DR"},  {0x00000004, "PMM"},
    };
    printk(KERN_CONT "<");
    const char* sep = "";
    for (const auto& b : msr_bits) {
        if (regs->msr & b.bit) {
            printk(KERN_CONT "%s%s", sep, b.name);
            sep = ",";
        }
    }
    printk(KERN_CONT ">  CR: %08lx  XER: %08lx\n", regs->cr, regs->xer);
    bool line_open = false;
    if ((regs->trap & ~0x10ful) == 0x200 || trap_code(regs) == 0x600) {
        printk("DEAR: %08lx ESR: %08lx ", regs->dear, regs->esr);
        line_open = true;
    }
    for (int i = 0; i < 32; i++) {
        if (i % 8 == 0) {
            printk(KERN_CONT "%sGPR%02d: ", line_open ? "\n" : "", i);
            line_open = true;
        }
        printk(KERN_CONT "%08lx ", regs->gpr[i]);
        if (i == 12 && (regs->trap & TRAP_PARTIAL))
            break;
    }
    printk(KERN_CONT "\n");
    arch_dump_stack_trace(current, reinterpret_cast<unsigned long*>(regs->gpr[1]));
    if (!user_mode(regs))
        dump_instructions(regs);
}

bool bug_address_is_kernel(unsigned long addr)
{
    return addr >= 0xc0000000;
}

// ---- the handlers named in the vector table ----------------------------------------------

extern "C" void unknown_exception_trap(exception_regs* regs)
{
    printk("Bad trap at PC: %lx, SR: %lx, vector=%lx\n", regs->nip, regs->msr, regs->trap);
    raise_exception_signal(SIGTRAP, regs, 5 /* TRAP_UNK */, 0);
}

void irqs_as_interrupted(const exception_regs* regs);
void emulated_step(exception_regs* regs);

namespace {

bool user_byte_in(u8* b, unsigned long addr)
{
    return get_user(*b, reinterpret_cast<const u8 __user*>(addr)) == 0;
}

bool user_byte_out(u8 b, unsigned long addr)
{
    return put_user(b, reinterpret_cast<u8 __user*>(addr)) == 0;
}

// lswi, lswx, stswi and stswx: bytes left to right through the words of rT, rT + 1, ...
// (after r31 comes r0); a load clears each register before its first byte.
int emulate_string(exception_regs* regs, u32 word)
{
    const unsigned rt = (word >> 21) & 31, ra = (word >> 16) & 31, rb = (word >> 11) & 31;
    const bool store = word & 0x100, immediate = word & 0x80;
    if (!store && !immediate && (rt == ra || rt == rb))
        return -EINVAL;
    unsigned long ea = ra ? regs->gpr[ra] : 0;
    unsigned count;
    if (immediate) {
        count = rb ? rb : 32;
    } else {
        ea += regs->gpr[rb];
        count = regs->xer & 0x7f;
    }
    for (unsigned i = 0; i < count; i++) {
        unsigned long& reg = regs->gpr[(rt + i / 4) % 32];
        const unsigned shift = 24 - 8 * (i % 4);
        if (store) {
            if (!user_byte_out(u8(reg >> shift), ea + i))
                return -EFAULT;
        } else {
            u8 b;
            if (!user_byte_in(&b, ea + i))
                return -EFAULT;
            if (i % 4 == 0)
                reg = 0;
            reg |= static_cast<unsigned long>(b) << shift;
        }
    }
    return 0;
}

// The user instructions the e500 does not implement, done here: 0, -EFAULT when the
// instruction or its memory cannot be reached, -EINVAL for any other instruction.
int emulate_instruction(exception_regs* regs)
{
    if (regs->trap & TRAP_PARTIAL)
        printk(KERN_CRIT "%s: partial register set\n", "emulate_instruction");
    u32 word;
    if (get_user(word, reinterpret_cast<const u32 __user*>(regs->nip)))
        return -EFAULT;
    const unsigned rd = (word >> 21) & 31, ra = (word >> 16) & 31, rb = (word >> 11) & 31;
    if ((word & 0xfc1ffffe) == 0x7c1f42a6) {  // mfspr rD, PVR
        regs->gpr[rd] = mfspr(SPRN_PVR);
        return 0;
    }
    if ((word & 0xfc0007fe) == 0x7c0005ec)  // dcba
        return 0;
    if ((word & 0xfc0007fe) == 0x7c000400) {  // mcrxr crfD
        const unsigned shift = 4 * ((word >> 23) & 7);
        const unsigned long mask = 0xf0000000ul >> shift;
        regs->cr = (regs->cr & ~mask) | ((regs->xer >> shift) & mask);
        regs->xer &= 0x0ffffffful;
        return 0;
    }
    if ((word & 0xfc00067e) == 0x7c00042a)  // lswi, lswx, stswi, stswx
        return emulate_string(regs, word);
    if ((word & 0xfc0007fe) == 0x7c0000f4) {  // popcntb rA, rS
        unsigned long v = regs->gpr[rd], r = 0;
        for (unsigned byte = 0; byte < 4; byte++)
            r |= static_cast<unsigned long>(__builtin_popcount((v >> (8 * byte)) & 0xff)) << (8 * byte);
        regs->gpr[ra] = r;
        return 0;
    }
    if ((word & 0xfc00003e) == 0x7c00001e) {  // isel rD, rA, rB, BC
        const unsigned bc = (word >> 6) & 31;
        unsigned long t = ra ? regs->gpr[ra] : 0;
        if (!(regs->cr & (0x80000000ul >> bc)))
            t = regs->gpr[rb];
        regs->gpr[rd] = t;
        return 0;
    }
    if ((word & 0xfc0007fe) == 0x7c0004ac) {  // sync
        __asm__ volatile("sync" ::: "memory");
        return 0;
    }
    return -EINVAL;
}

}  // namespace

extern "C" void program_check_trap(exception_regs* regs, unsigned long reason)
{
    if (reason & ESR_FP) {
        raise_exception_signal(SIGFPE, regs, 14 /* FPE_FLTUNK */, regs->nip);
        return;
    }
    if (reason & ESR_PTR) {
        unsigned long addr = regs->nip;
        if (addr < 0xc0000000 && !(regs->msr & MSR_IS))
            addr += 0xc0000000;
        if (!user_mode(regs) && report_bug(addr, regs) == BUG_TRAP_TYPE_WARN) {
            regs->nip += 4;  // a warning continues after its trap
            return;
        }
        raise_exception_signal(SIGTRAP, regs, 1 /* TRAP_BRKPT */, regs->nip);
        return;
    }
    if (user_mode(regs)) {
        irqs_as_interrupted(regs);
        if (reason & (ESR_PIL | ESR_PUO | ESR_PPR)) {
            int r = emulate_instruction(regs);
            if (r == 0) {
                emulated_step(regs);
                return;
            }
            if (r == -EFAULT) {
                raise_exception_signal(SIGSEGV, regs, 1 /* SEGV_MAPERR */, regs->nip);
                return;
            }
        }
    }
    raise_exception_signal(SIGILL, regs, (reason & ESR_PPR) ? 5 /* ILL_PRVOPC */ : 1 /* ILL_ILLOPC */, regs->nip);
}

extern "C" void cache_locking_trap(exception_regs* regs, unsigned long address, unsigned long esr)
{
    if (esr & (ESR_DLK | ESR_ILK))
        raise_exception_signal(SIGILL, regs, 5 /* ILL_PRVOPC */, regs->nip);
}

// The signal codes of SIGFPE, SIGSEGV and SIGTRAP these handlers send.
constexpr int FPE_FLTDIV = 3, FPE_FLTOVF = 4, FPE_FLTUND = 5, FPE_FLTRES = 6, FPE_FLTINV = 7,
              FPE_FLTUNK = 14;
constexpr int SEGV_ACCERR = 2;
constexpr int BUS_ADRALN = 1;
constexpr unsigned long MCSR_BUS_READ_DATA_ERROR = 0x00000008;
constexpr int TRAP_TRACE = 2;
// Instruction-complete debug events: the task is being single-stepped.
constexpr unsigned long DBCR0_IC = 0x08000000;

// The handlers run with interrupts as the interrupted code had them.
void irqs_as_interrupted(const exception_regs* regs)
{
    if (regs->msr & MSR_EE)
        local_irq_enable();
}

// After an emulated instruction of a task that is single-stepped: the step ends here.
extern "C" void single_step_trap(exception_regs* regs)
{
    current->thread.debug_regs.dbcr0 &= ~DBCR0_IC;
    raise_exception_signal(SIGTRAP, regs, TRAP_TRACE, regs->nip);
}

// An emulated instruction is done: step past it.
void emulated_step(exception_regs* regs)
{
    regs->nip += 4;
    if (current->thread.debug_regs.dbcr0 & DBCR0_IC)
        single_step_trap(regs);
}

// An access the core refused at its address: done in software where the instruction allows,
// else a signal (or, from kernel mode, the fault fix-up).
extern "C" void alignment_trap(exception_regs* regs)
{
    irqs_as_interrupted(regs);
    int sig = SIGBUS, code = BUS_ADRALN;
    if (!(current->thread.unaligned_ctl & PR_UNALIGN_SIGBUS)) {
        int r = fix_alignment(regs);
        if (r == 1) {
            emulated_step(regs);
            return;
        }
        if (r == -EFAULT) {
            sig = SIGSEGV;
            code = SEGV_ACCERR;
        }
    }
    if (user_mode(regs))
        raise_exception_signal(sig, regs, code, regs->dear);
    else
        kernel_fault_fixup(regs, regs->dear, sig);
}

extern "C" int mcsr_decode(exception_regs* regs)
{
    unsigned long reason = mfspr(SPRN_MCSR);
    // A load from a PCI window that no device answered: it reads all-ones, as an absent
    // device's register would, and the kernel goes on.
    if ((reason & MCSR_BUS_READ_DATA_ERROR) && fsl_pci_mcheck_emulate_load(regs))
        return 1;
    static const struct {
        unsigned long bit;
        const char* text;
    } causes[] = {
        {0x80000000, "Machine Check Signal"},
        {0x40000000, "Instruction Cache Parity Error"},
        {0x20000000, "Data Cache Push Parity Error"},
        {0x10000000, "Data Cache Parity Error"},
        {0x00000080, "Bus - Instruction Address Error"},
        {0x00000040, "Bus - Read Address Error"},
        {0x00000020, "Bus - Write Address Error"},
        {0x00000010, "Bus - Instruction Data Error"},
        {0x00000008, "Bus - Read Data Bus Error"},
        {0x00000004, "Bus - Write Data Bus Error"},
        {0x00000002, "Bus - Instruction Parity Error"},
        {0x00000001, "Bus - Read Parity Error"},
    };
    printk("Machine check in kernel mode.\n");
    printk("Caused by (from MCSR=%lx): ", reason);
    for (const auto& c : causes)
        if (reason & c.bit)
            printk(KERN_CONT "%s\n", c.text);
    return 0;
}

extern "C" void machine_check_trap(exception_regs* regs)
{
    add_taint(TAINT_MACHINE_CHECK, LOCKDEP_NOW_UNRELIABLE);
    if (mcsr_decode(regs) > 0)
        return;
    die_oops("Machine check", regs, SIGBUS);
    if (!(regs->msr & MSR_RI))
        die_oops("Unrecoverable Machine check", regs, SIGBUS);
}

namespace {

constexpr unsigned long DBSR_DAC1 = 0x000c0000;
constexpr unsigned long DBSR_DAC2 = 0x00030000;
constexpr unsigned long DBSR_IAC1 = 0x00800000;
constexpr unsigned long DBSR_IAC2 = 0x00400000;
constexpr unsigned long DBCR0_IDM_IC = 0x48000000;
constexpr unsigned long DBCR1_IAC12_MODE = 0x00c00000;
constexpr unsigned long DBCR0_EVENTS_ALL = 0x08ff0000;
constexpr int TRAP_HWBKPT_CODE = 4;

// A hardware breakpoint or watchpoint hit: SIGTRAP with the slot number in the errno field.
void debug_send_trap(exception_regs* regs, unsigned long address, int number)
{
    current->thread.last_trap = 4;
    siginfo info = {};
    info.si_signo = SIGTRAP;
    info.si_errno = number;
    info.si_code = TRAP_HWBKPT_CODE;
    info.fields.sigfault.addr = unsigned(address);
    (void)signal_force_info(&info);
}

}  // namespace

// The task's DBCR0 changes in its record only: the entry put the kernel's back in the
// register, and the return to user mode loads the task's while it keeps internal debug mode
// (load_user_dbcr0); without that mode the kernel's, which arms nothing, stays.
extern "C" void debug_trap(exception_regs* regs, unsigned long dbsr)
{
    thread_debug_regs& d = current->thread.debug_regs;
    d.dbsr = dbsr;
    if (!user_mode(regs)) {
        // Nothing arms debug events for the kernel; an unexpected one is cleared and reported.
        mtspr(SPRN_DBSR, dbsr);
        regs->msr &= ~static_cast<unsigned long>(MSR_DE);
        printk(KERN_WARNING "Unexpected debug event, DBSR=%08lx at %08lx\n", dbsr, regs->nip);
        return;
    }
    if (dbsr & DBSR_BT) {
        // Stop after the branch target, not on the branch: step one more instruction.
        mtspr(SPRN_DBSR, DBSR_BT);
        d.dbcr0 = (d.dbcr0 & ~DBSR_BT) | DBCR0_IDM_IC;
        regs->msr |= MSR_DE;
        return;
    }
    if (dbsr & DBSR_IC) {
        mtspr(SPRN_DBSR, DBSR_IC);
        d.dbcr0 &= ~DBSR_IC;
        if (d.dbcr0 & DBCR0_EVENTS_ALL)
            regs->msr |= MSR_DE;
        else {
            d.dbcr0 &= ~DBCR0_IDM_BIT;
            regs->msr &= ~static_cast<unsigned long>(MSR_DE);
        }
        single_step_trap(regs);
        return;
    }
    if (dbsr & DBSR_DAC1) {
        d.dbcr0 &= ~DBSR_DAC1;
        debug_send_trap(regs, d.dac1, 5);
    } else if (dbsr & DBSR_DAC2) {
        d.dbcr0 &= ~DBSR_DAC2;
        debug_send_trap(regs, d.dac2, 6);
    } else if (dbsr & DBSR_IAC1) {
        d.dbcr0 &= ~DBSR_IAC1;
        d.dbcr1 &= ~DBCR1_IAC12_MODE;
        debug_send_trap(regs, d.iac1, 1);
    } else if (dbsr & DBSR_IAC2) {
        d.dbcr0 &= ~DBSR_IAC2;
        debug_send_trap(regs, d.iac2, 2);
    }
    mtspr(SPRN_DBSR, dbsr);
    if (d.dbcr0 & DBCR0_EVENTS_ALL)
        regs->msr |= MSR_DE;
    else {
        d.dbcr0 &= ~DBCR0_IDM_BIT;
        regs->msr &= ~static_cast<unsigned long>(MSR_DE);
    }
}

// An SPE instruction in kernel mode (the user-mode case never leaves the vector): retry it
// with the unit on.
extern "C" void kernel_spe_trap(exception_regs* regs)
{
    regs->msr |= MSR_SPE;
    printk("SPE used in kernel  (task=%p, pc=%x)  \n", static_cast<void*>(current),
           static_cast<unsigned>(regs->nip));
}

// What an SPE handler does with the emulator's answer: step past a completed instruction,
// or signal. An instruction the emulator does not take for SPE floating point is reported
// and signalled once: returning to it would only trap again (a round exception comes after
// the instruction, which has completed: the task resumes behind it).
void spe_trap_outcome(exception_regs* regs, int result, int code, bool completed)
{
    switch (result) {
    case 0:
        emulated_step(regs);
        return;
    case -EFAULT:
        raise_exception_signal(SIGSEGV, regs, SEGV_ACCERR, regs->nip);
        return;
    case -EINVAL:
        printk(KERN_ERR "unrecognized spe instruction in %s at %lx\n", current->comm, regs->nip);
        if (completed)
            regs->nip += 4;
        raise_exception_signal(SIGFPE, regs, code, regs->nip);
        return;
    default:
        raise_exception_signal(SIGFPE, regs, code, regs->nip);
        return;
    }
}

// The hardware gave up on an SPE floating-point instruction (a denormal, infinity or NaN
// operand or result, or an exception the program enabled): complete it in software.
extern "C" void spe_data_trap(exception_regs* regs)
{
    irqs_as_interrupted(regs);
    spe_flush_to_thread(current);
    const unsigned long fscr = current->thread.spefscr, mode = current->thread.fp_exc_mode;
    int code = FPE_FLTUNK;
    if ((fscr & 0x100) && (mode & 0x020000))
        code = FPE_FLTOVF;
    else if ((fscr & 0x200) && (mode & 0x040000))
        code = FPE_FLTUND;
    else if ((fscr & 0x400) && (mode & 0x010000))
        code = FPE_FLTDIV;
    else if ((fscr & 0x800) && (mode & 0x100000))
        code = FPE_FLTINV;
    else if ((fscr & 0x3000) && (mode & 0x080000))
        code = FPE_FLTRES;
    spe_trap_outcome(regs, spe_fp_emulate(regs), code, false);
}

// A directed rounding mode left an inexact result truncated: round it. The exception is
// taken after the instruction, so the saved NIP is one instruction past it.
extern "C" void spe_round_trap(exception_regs* regs)
{
    irqs_as_interrupted(regs);
    if (regs->msr & MSR_SPE)
        giveup_spe(current);
    regs->nip -= 4;
    spe_trap_outcome(regs, spe_round_fixup(regs), FPE_FLTUNK, true);
}

extern "C" void perf_monitor_trap(exception_regs* regs)
{
    // The counters' holder, or the default handler that silences them.
    perf_irq_hook(regs);
}

namespace {

// The watchdog's interrupt off (TCR[WIE]); its timer goes on.
void watchdog_irq_disable()
{
    mtspr(SPRN_TCR, mfspr(SPRN_TCR) & ~0x08000000ul);
}

}  // namespace

extern "C" void watchdog_trap(exception_regs* regs)
{
    printk(KERN_EMERG "PowerPC Book-E Watchdog Exception\n");
    watchdog_irq_disable();
}

extern "C" void doorbell_trap(exception_regs* regs)
{
    printk(KERN_WARNING "Received doorbell on non-smp system\n");
}

extern "C" void stack_overflow_trap(exception_regs* regs)
{
    printk(KERN_CRIT "Kernel stack overflow in process %s[%d], r1=%lx\n", current->comm,
           current->pid, regs->gpr[1]);
    arch_dump_registers(regs);
    panic("kernel stack overflow");
}

}  // namespace varnu
