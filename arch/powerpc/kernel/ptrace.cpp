// The e500's half of process tracing: the register-set view (general, floating-point and
// SPE sets, shared with core dumps), the user-area words, the Book-E debug registers as
// hardware breakpoints, single-step and branch-step control, and the system-call stops of
// the traced entry path.
//
// Every request runs in the tracer while the tracee is held in its traced stop, so the
// tracee's thread_state does not change under it; the work flags are the exception, since
// interrupt paths set other bits of the same word.
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/switch_to.h>
#include <asm/syscall.h>
#include <asm/syscall_arch.h>
#include <varnu/elf.h>
#include <varnu/errno.h>
#include <varnu/printk.h>
#include <varnu/ptrace.h>
#include <varnu/regset.h>
#include <varnu/sched.h>
#include <varnu/seccomp.h>
#include <varnu/signal.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

constexpr unsigned GPR_WORDS = 48;
constexpr unsigned GPR_READ_WORDS = 44;    // words 44-47 read as zero
constexpr unsigned MSR_WORD = 33;
constexpr unsigned TRAP_WORD = 40;
constexpr unsigned FPR_WORDS = 48;         // user-area words 48-113: the floating-point area
constexpr unsigned FPSCR_WORD = 113;
// Words 0-43, or 44 * 4 = 176 bytes, so PTRACE_GETREGS and PTRACE_SETREGS stop short of the four
// zero words that end the 48-word set.
constexpr unsigned GPR_SET_BYTES = 176;
constexpr unsigned FPR_SET_BYTES = 264;
constexpr unsigned SPE_SET_BYTES = 140;
constexpr unsigned NT_PRSTATUS_TYPE = 1;
constexpr unsigned NT_PRFPREG_TYPE = 2;
constexpr unsigned NT_PPC_SPE_TYPE = 0x101;
constexpr unsigned long KERNEL_BASE = 0xc0000000;
constexpr unsigned long NR_SYSCALLS_LAST = 435;

// DBCR0 and DBCR1 bits.
constexpr unsigned long DBC0_IDM = 0x40000000;
constexpr unsigned long DBC0_IC = 0x08000000;
constexpr unsigned long DBC0_BT = 0x04000000;
constexpr unsigned long DBCR0_IAC1 = 0x00800000;
constexpr unsigned long DBCR0_IAC2 = 0x00400000;
constexpr unsigned long DBCR0_IAC3 = 0x00200000;
constexpr unsigned long DBCR0_IAC4 = 0x00100000;
constexpr unsigned long DBCR0_DAC1R = 0x00080000;
constexpr unsigned long DBCR0_DAC1W = 0x00040000;
constexpr unsigned long DBCR0_DAC2R = 0x00020000;
constexpr unsigned long DBCR0_DAC2W = 0x00010000;
constexpr unsigned long DBCR0_DAC1 = DBCR0_DAC1R | DBCR0_DAC1W;
constexpr unsigned long DBCR0_DAC2 = DBCR0_DAC2R | DBCR0_DAC2W;
constexpr unsigned long DBCR0_EVENTS = 0x08f30000;  // what keeps a data watchpoint's mode on
// IC (0x08000000), the four instruction compares (0x00f00000) and the four data compare bits
// (0x000f0000). BT is not among them. del_hwdebug turns debug mode off once none of these is left.
constexpr unsigned long DBCR0_ALL = 0x08ff0000;
// DBCR0_ALL without IC, for use when stepping ends and only real breakpoints may keep debug mode
// on.
constexpr unsigned long DBCR0_COMPARES = 0x00ff0000;
constexpr unsigned long DBCR1_IAC12_RANGE = 0x00800000;
// Contains the DBCR1_IAC12_RANGE bit (0x00800000), so testing against this mask finds either kind
// of range, and clearing it ends either kind.
constexpr unsigned long DBCR1_IAC12_EXCL = 0x00c00000;
constexpr unsigned long DBCR1_IAC34_MODE = 0x000000c0;

// A plain load, OR and store here could lose a bit that an interrupt path sets in between.
void set_work(task_struct* t, u32 bits) { word_fetch_or(&t->work_flags, bits); }
void clear_work(task_struct* t, u32 bits) { word_fetch_and(&t->work_flags, ~bits); }

// Copies to the kernel buffer when there is one, else to user space.
int copy_out(void* kbuf, void __user* ubuf, unsigned at, const void* src, unsigned n)
{
    if (kbuf) {
        memcpy(static_cast<char*>(kbuf) + at, src, n);
        return 0;
    }
    // Any failed copy becomes -EFAULT, with no count of what did get through. The range check for
    // the ptrace requests is made earlier, in regs_request.
    return user_copy_out(static_cast<char __user*>(ubuf) + at, src, n) ? -EFAULT : 0;
}

int copy_in(void* dst, const void* kbuf, const void __user* ubuf, unsigned at, unsigned n)
{
    if (kbuf) {
        memcpy(dst, static_cast<const char*>(kbuf) + at, n);
        return 0;
    }
    return user_copy_in(dst, static_cast<const char __user*>(ubuf) + at, n) ? -EFAULT : 0;
}

// The floating-point exception mode lives in the thread, where arch_set_fpexc_mode puts it, and is
// ORed in for reads only. Both write paths, gpr_set and ptrace_write_reg, drop the MSR word, so
// the merged bits never flow back into the frame.
unsigned long merged_msr(task_struct* t)
{
    return t->thread.user_regs->msr | t->thread.fp_exc_mode;
}

// A frame saved without r14-r31 shows them as a marker the tracer can recognise.
void fill_partial(exception_regs* regs)
{
    if (regs->trap & TRAP_PARTIAL) {
        for (int i = 14; i < 32; i++)
            regs->gpr[i] = 0xdeadbeef;
    }
}

int regset_gpr_read(task_struct* t, const user_regset*, unsigned pos, unsigned count, void* kbuf,
                    void __user* ubuf)
{
    exception_regs* regs = t->thread.user_regs;
    if (!regs)
        return -EIO;
    // Must come before the snapshot below: the marker is written into the frame itself, and the
    // memcpy then picks it up.
    fill_partial(regs);
    u32 words[GPR_WORDS] = {};
    // The first 44 words of exception_regs are the layout the tracer sees, with the MSR at word 33
    // and trap at word 40. Reordering its fields would change what tracers and core dumps read.
    memcpy(words, regs, GPR_READ_WORDS * 4);
    words[MSR_WORD] = u32(merged_msr(t));
    if (pos >= GPR_WORDS * 4)
        return 0;
    if (count > GPR_WORDS * 4 - pos)
        count = GPR_WORDS * 4 - pos;
    // The position applies to the source only. The caller's buffer already stands for the byte at
    // pos, hence the 0.
    return copy_out(kbuf, ubuf, 0, reinterpret_cast<char*>(words) + pos, count);
}

int gpr_set(task_struct* t, const user_regset*, unsigned pos, unsigned count, const void* kbuf,
            const void __user* ubuf)
{
    exception_regs* regs = t->thread.user_regs;
    if (!regs)
        return -EIO;
    if (regs->trap & TRAP_PARTIAL)
        printk(KERN_CRIT "%s: partial register set\n", "gpr_set");
    if (pos >= GPR_WORDS * 4)
        return 0;
    if (count > GPR_WORDS * 4 - pos)
        count = GPR_WORDS * 4 - pos;
    u32 words[GPR_WORDS];
    // Starting from the saved values lets a write begin or end inside a word. With pos 130 and
    // count 4, word 32 keeps its first two bytes from the frame and takes its last two from the
    // tracer.
    memcpy(words, regs, GPR_READ_WORDS * 4);
    int err = copy_in(reinterpret_cast<char*>(words) + pos, kbuf, ubuf, 0, count);
    if (err)
        return err;
    // gpr, nip; the MSR word is ignored; orig_r3 .. unused; trap keeps its flag bits out.
    unsigned end = pos + count;
    auto* dst = reinterpret_cast<u32*>(regs);
    // The end is rounded up so that a partly written last word counts. For pos 130 and count 4,
    // end is 134 and the loop visits words 32 and 33; word 33 is the MSR and is skipped.
    for (unsigned w = pos / 4; w < (end + 3) / 4 && w < GPR_WORDS; w++) {
        if (w == MSR_WORD || w > TRAP_WORD)
            continue;
        dst[w] = w == TRAP_WORD ? (words[w] & 0xfff0) : words[w];
    }
    return 0;
}

int regset_fpr_read(task_struct* t, const user_regset*, unsigned pos, unsigned count, void* kbuf,
                    void __user* ubuf)
{
    if (pos >= FPR_SET_BYTES)
        return 0;
    if (count > FPR_SET_BYTES - pos)
        count = FPR_SET_BYTES - pos;
    return copy_out(kbuf, ubuf, 0, reinterpret_cast<char*>(&t->thread.fp_regs) + pos, count);
}

int regset_fpr_write(task_struct* t, const user_regset*, unsigned pos, unsigned count, const void* kbuf,
                     const void __user* ubuf)
{
    if (pos >= FPR_SET_BYTES)
        return 0;
    if (count > FPR_SET_BYTES - pos)
        count = FPR_SET_BYTES - pos;
    // Goes straight into the thread with no word filtered, unlike the general set, which has words
    // the tracer may not change.
    return copy_in(reinterpret_cast<char*>(&t->thread.fp_regs) + pos, kbuf, ubuf, 0, count);
}

// The SPE set as one block: the upper halves, the accumulator, SPEFSCR.
struct spe_block {
    u32 upper[32];
    u64 acc;
    u32 spefscr;
} __attribute__((packed));
static_assert(sizeof(spe_block) == SPE_SET_BYTES);

// Reports the set's full 35 words once the thread has used the SPE, and 0 before that. The read
// and write routines below do not consult it.
int regset_spe_active(task_struct* t, const user_regset* set)
{
    return t->thread.spe_used ? int(set->n) : 0;
}

int regset_spe_read(task_struct* t, const user_regset*, unsigned pos, unsigned count, void* kbuf,
                    void __user* ubuf)
{
    // Comes first so that the block is built from the thread's latest SPE state and not from an
    // older save.
    spe_flush_to_thread(t);
    spe_block b;
    for (int i = 0; i < 32; i++)
        b.upper[i] = u32(t->thread.spe_upper[i]);
    b.acc = t->thread.spe_acc;
    b.spefscr = u32(t->thread.spefscr);
    if (pos >= SPE_SET_BYTES)
        return 0;
    if (count > SPE_SET_BYTES - pos)
        count = SPE_SET_BYTES - pos;
    return copy_out(kbuf, ubuf, 0, reinterpret_cast<char*>(&b) + pos, count);
}

int regset_spe_write(task_struct* t, const user_regset*, unsigned pos, unsigned count, const void* kbuf,
                     const void __user* ubuf)
{
    spe_flush_to_thread(t);
    // Filled with the current state before the tracer's bytes are laid over it, because everything
    // is written back below. A write of 8 bytes at pos 128 thus changes the accumulator and leaves
    // the upper halves and SPEFSCR as they were.
    spe_block b;
    for (int i = 0; i < 32; i++)
        b.upper[i] = u32(t->thread.spe_upper[i]);
    b.acc = t->thread.spe_acc;
    b.spefscr = u32(t->thread.spefscr);
    if (pos >= SPE_SET_BYTES)
        return 0;
    if (count > SPE_SET_BYTES - pos)
        count = SPE_SET_BYTES - pos;
    int err = copy_in(reinterpret_cast<char*>(&b) + pos, kbuf, ubuf, 0, count);
    if (err)
        return err;
    // Reached only after the whole copy succeeded, so a bad user address leaves the thread's SPE
    // state unchanged.
    for (int i = 0; i < 32; i++)
        t->thread.spe_upper[i] = b.upper[i];
    t->thread.spe_acc = b.acc;
    t->thread.spefscr = b.spefscr;
    return 0;
}

// The order matters: arch_ptrace picks the general, floating-point and SPE sets by index 0, 1 and
// 2. Count times size must also agree with the byte constants, as in 33 * 8 = 264 and 35 * 4 =
// 140.
const user_regset ppc_regsets[] = {
    {regset_gpr_read, gpr_set, nullptr, GPR_WORDS, 4, 4, NT_PRSTATUS_TYPE},
    {regset_fpr_read, regset_fpr_write, nullptr, 33, 8, 8, NT_PRFPREG_TYPE},
    {regset_spe_read, regset_spe_write, regset_spe_active, 35, 4, 4, NT_PPC_SPE_TYPE},
};

const user_regset_view ppc_view = {"ppc", ppc_regsets, 3, 20, 0};

// The user-area word k of the floating-point area: word k of the 33 doublewords, most
// significant word first (the last is FPSCR's low word).
u32* fp_area_word(task_struct* t, unsigned k)
{
    // k runs from 0 to 65. User-area index 50 gives k = 2, the high half of the second doubleword;
    // index 113 gives k = 65, the last word.
    return reinterpret_cast<u32*>(&t->thread.fp_regs) + k;
}

// Debug events reach the thread only with both DBCR0[IDM] and MSR[DE] set, so callers change the
// two together. This edits the MSR in the saved user frame, and returns 0 if the thread has none.
unsigned long set_msr_de(task_struct* t, bool on)
{
    exception_regs* regs = t->thread.user_regs;
    if (!regs)
        return 0;
    if (on)
        regs->msr |= MSR_DE;
    else
        regs->msr &= ~static_cast<unsigned long>(MSR_DE);
    return regs->msr;
}

// Sets the one watchpoint of the older interface. The low two bits of data choose read (1) and
// write (2), and the rest is the address: 0x10001002 watches writes at 0x10001000. A zero address
// removes the watchpoint.
long set_debugreg(task_struct* t, unsigned long addr, unsigned long data)
{
    if (addr != 0)
        return -EINVAL;
    if ((data & ~7ul) >= KERNEL_BASE)
        return -EIO;
    thread_debug_regs& d = t->thread.debug_regs;
    d.dac1 = data & ~3ul;
    if (d.dac1 == 0) {
        d.dbcr0 &= ~DBCR0_DAC1;
        // Other users of debug mode, such as a single step or slot 6, still need IDM and MSR[DE],
        // so these go off only when no other event is enabled.
        if (!(d.dbcr0 & DBCR0_EVENTS)) {
            set_msr_de(t, false);
            d.dbcr0 &= ~DBC0_IDM;
        }
        return 0;
    }
    if (!(data & 3))
        return -EINVAL;
    d.dbcr0 |= DBC0_IDM;
    // The old enables go first; otherwise changing a read watch to a write watch would leave both
    // on.
    d.dbcr0 &= ~DBCR0_DAC1;
    if (data & 1)
        d.dbcr0 |= DBCR0_DAC1R;
    if (data & 2)
        d.dbcr0 |= DBCR0_DAC1W;
    set_msr_de(t, true);
    return 0;
}

// Validates the request, claims a free compare register and returns its slot number, which the
// tracer later hands to del_hwdebug. Slots 1 and 2 are instruction addresses, 5 and 6 data
// addresses; errors are negative, so they cannot be mistaken for a slot.
long set_hwdebug(task_struct* t, const ppc_hw_breakpoint* bp)
{
    if (bp->version != 1)
        return -ENOTSUPP;
    if (bp->trigger_type == 0 || (bp->trigger_type & ~0x7u))
        return -EINVAL;
    if ((bp->addr_mode & ~0x3u) || bp->condition_mode != PPC_BREAKPOINT_CONDITION_NONE)
        return -EINVAL;
    thread_debug_regs& d = t->thread.debug_regs;
    long slot;
    if (bp->trigger_type & PPC_BREAKPOINT_TRIGGER_EXECUTE) {
        if (bp->trigger_type != PPC_BREAKPOINT_TRIGGER_EXECUTE)
            return -EINVAL;
        if (bp->addr >= KERNEL_BASE)
            return -EIO;
        bool slot1_busy = d.dbcr0 & DBCR0_IAC1;
        // A range sets only the IAC1 enable but uses iac2 as its second bound, so the mode bits in
        // DBCR1 also mark slot 2 as taken.
        bool slot2_busy = (d.dbcr0 & DBCR0_IAC2) || (d.dbcr1 & DBCR1_IAC12_EXCL);
        if (bp->addr_mode != PPC_BREAKPOINT_MODE_EXACT) {
            if (bp->addr2 >= KERNEL_BASE)
                return -EIO;
            // A range needs both registers of the pair, so one exact breakpoint in either slot is
            // enough to refuse it.
            if (slot1_busy || slot2_busy)
                return -ENOSPC;
            d.iac1 = static_cast<unsigned long>(bp->addr);
            d.iac2 = static_cast<unsigned long>(bp->addr2);
            d.dbcr0 |= DBCR0_IAC1;
            d.dbcr1 |= bp->addr_mode == PPC_BREAKPOINT_MODE_RANGE_EXCLUSIVE ? DBCR1_IAC12_EXCL
                                                                            : DBCR1_IAC12_RANGE;
            slot = 1;
        } else {
            bool c3 = d.dbcr0 & DBCR0_IAC3;
            bool c4 = (d.dbcr0 & DBCR0_IAC4) || (d.dbcr1 & DBCR1_IAC34_MODE);
            // Slot 1 is the first choice unless exactly one of compares 3 and 4 is in use and slot
            // 2 is free. With nothing set, c3 equals c4 and the first breakpoint gets slot 1, the
            // second slot 2, and a third gets -ENOSPC.
            if (!slot1_busy && (slot2_busy || c3 == c4)) {
                d.iac1 = static_cast<unsigned long>(bp->addr);
                d.dbcr0 |= DBCR0_IAC1;
                slot = 1;
            } else if (!slot2_busy) {
                d.iac2 = static_cast<unsigned long>(bp->addr);
                d.dbcr0 |= DBCR0_IAC2;
                slot = 2;
            } else {
                return -ENOSPC;
            }
        }
    } else {
        if (bp->addr_mode != PPC_BREAKPOINT_MODE_EXACT)
            return -EINVAL;
        if (bp->addr >= KERNEL_BASE)
            return -EIO;
        bool rd = bp->trigger_type & PPC_BREAKPOINT_TRIGGER_READ;
        bool wr = bp->trigger_type & PPC_BREAKPOINT_TRIGGER_WRITE;
        // DAC1 is shared with set_debugreg, so a watchpoint set through PTRACE_SET_DEBUGREG
        // occupies slot 5 and the next one asked for here lands in slot 6.
        if (!(d.dbcr0 & DBCR0_DAC1)) {
            d.dac1 = static_cast<unsigned long>(bp->addr);
            d.dbcr0 |= (rd ? DBCR0_DAC1R : 0) | (wr ? DBCR0_DAC1W : 0);
            slot = 5;
        } else if (!(d.dbcr0 & DBCR0_DAC2)) {
            d.dac2 = static_cast<unsigned long>(bp->addr);
            d.dbcr0 |= (rd ? DBCR0_DAC2R : 0) | (wr ? DBCR0_DAC2W : 0);
            slot = 6;
        } else {
            return -ENOSPC;
        }
    }
    d.dbcr0 |= DBC0_IDM;
    set_msr_de(t, true);
    return slot;
}

// Frees a slot that set_hwdebug returned. An empty slot gives -ENOENT and a number it does not
// know gives -EINVAL, in both cases with the registers unchanged.
long del_hwdebug(task_struct* t, unsigned long slot)
{
    thread_debug_regs& d = t->thread.debug_regs;
    switch (slot) {
    case 1:
        if (!(d.dbcr0 & DBCR0_IAC1))
            return -ENOENT;
        // The slot may stand for a range, in which case its second bound and the mode bits must go
        // too, or slot 2 would go on looking busy.
        if (d.dbcr1 & DBCR1_IAC12_EXCL) {
            d.dbcr1 &= ~DBCR1_IAC12_EXCL;
            d.iac2 = 0;
        }
        d.dbcr0 &= ~DBCR0_IAC1;
        d.iac1 = 0;
        break;
    case 2:
        // A range made by set_hwdebug has no IAC2 enable, so asking to delete its slot 2 ends
        // here; the pair is released through slot 1.
        if (!(d.dbcr0 & DBCR0_IAC2))
            return -ENOENT;
        if (d.dbcr1 & DBCR1_IAC12_EXCL)
            return -EINVAL;
        d.dbcr0 &= ~DBCR0_IAC2;
        d.iac2 = 0;
        break;
    case 5:
        if (!(d.dbcr0 & DBCR0_DAC1))
            return -ENOENT;
        d.dbcr0 &= ~DBCR0_DAC1;
        d.dac1 = 0;
        break;
    case 6:
        if (!(d.dbcr0 & DBCR0_DAC2))
            return -ENOENT;
        d.dbcr0 &= ~DBCR0_DAC2;
        d.dac2 = 0;
        break;
    default:
        return -EINVAL;
    }
    // IC is part of the mask: if slot 5 is deleted during a single step, 0x08000000 remains and
    // debug mode stays on for the step.
    if (!(d.dbcr0 & DBCR0_ALL)) {
        d.dbcr0 &= ~DBC0_IDM;
        set_msr_de(t, false);
    }
    return 0;
}

// The whole-set requests: `bytes` of the set at offset 0, to or from the user buffer.
long regs_request(task_struct* t, const user_regset* set, bool write, unsigned bytes, unsigned long data)
{
    auto* buf = reinterpret_cast<void __user*>(data);
    if (!user_range_ok(buf, bytes))
        return -EFAULT;
    // The null kernel buffer is what makes copy_in and copy_out use the user address.
    return write ? set->set(t, set, 0, bytes, nullptr, buf) : set->get(t, set, 0, bytes, nullptr, buf);
}

}  // namespace

const user_regset_view* task_user_regset_view(task_struct*) { return &ppc_view; }

int ptrace_read_reg(task_struct* t, unsigned n, unsigned long* out)
{
    exception_regs* regs = t->thread.user_regs;
    if (!regs)
        return -EIO;
    if (n == MSR_WORD) {
        *out = merged_msr(t);
        return 0;
    }
    // n indexes the frame as an array of words, as the register set does. Words 44-47 give -EIO
    // here, whereas the register set shows them as zero.
    if (n < GPR_READ_WORDS) {
        *out = reinterpret_cast<unsigned long*>(regs)[n];
        return 0;
    }
    return -EIO;
}

int ptrace_write_reg(task_struct* t, unsigned n, unsigned long value)
{
    exception_regs* regs = t->thread.user_regs;
    if (!regs)
        return -EIO;
    // Accepted but ignored, so a tracer that writes back every word it read does not fail on this
    // one, and cannot alter the MSR.
    if (n == MSR_WORD)
        return 0;
    if (n == TRAP_WORD) {
        regs->trap = value & 0xfff0;
        return 0;
    }
    // Words 41-43 can be read but not written, so they fall through to -EIO.
    if (n < TRAP_WORD) {
        reinterpret_cast<unsigned long*>(regs)[n] = value;
        return 0;
    }
    return -EIO;
}

void ptrace_enable_single_step(task_struct* task)
{
    if (task->thread.user_regs) {
        thread_debug_regs& d = task->thread.debug_regs;
        // IC and BT are alternatives, so BT is cleared when IC is set. The compare enables are
        // kept, and breakpoints go on working during a step.
        d.dbcr0 = (d.dbcr0 & ~DBC0_BT) | DBC0_IDM | DBC0_IC;
        set_msr_de(task, true);
    }
    // Set even without a user frame. syscall_trace_exit tests this flag to report a step on the
    // way out of a system call.
    set_work(task, WF_SINGLESTEP);
}

void ptrace_enable_branch_step(task_struct* task)
{
    if (task->thread.user_regs) {
        task->thread.debug_regs.dbcr0 = DBC0_IDM | DBC0_BT;
        set_msr_de(task, true);
    }
    // The same flag serves both kinds of step; only IC or BT in dbcr0 tells them apart.
    set_work(task, WF_SINGLESTEP);
}

void ptrace_disable_single_step(task_struct* task)
{
    if (task->thread.user_regs) {
        thread_debug_regs& d = task->thread.debug_regs;
        d.dbcr0 &= ~(DBC0_IC | DBC0_BT);
        // Breakpoints outlive the step: with DBCR0_DAC1W (0x00040000) still set, IDM and MSR[DE]
        // stay on.
        if (!(d.dbcr0 & DBCR0_COMPARES)) {
            d.dbcr0 &= ~DBC0_IDM;
            set_msr_de(task, false);
        }
    }
    clear_work(task, WF_SINGLESTEP);
}

void ptrace_arch_detach(task_struct* task) { ptrace_disable_single_step(task); }

// Handles the requests that depend on this processor's registers and passes all others to
// ptrace_common_request. For user-area access addr is a byte offset, and for reads data is the
// user address that receives the result.
long arch_ptrace(task_struct* child, long request, unsigned long addr, unsigned long data)
{
    const user_regset_view* view = task_user_regset_view(child);
    switch (request) {
    case PTRACE_PEEKUSR:
    case PTRACE_POKEUSR: {
        unsigned long index = addr / 4;
        exception_regs* regs = child->thread.user_regs;
        // Offsets must be word aligned and at most 113 * 4 = 452. Offset 132, for instance, is
        // index 33, the MSR.
        if ((addr & 3) || index > FPSCR_WORD || !regs)
            return -EIO;
        if (regs->trap & TRAP_PARTIAL)
            printk(KERN_CRIT "%s: partial register set\n", "arch_ptrace");
        if (request == PTRACE_POKEUSR) {
            if (index < FPR_WORDS) {
                if (index > TRAP_WORD)
                    return -EIO;
                return ptrace_write_reg(child, unsigned(index), data);
            }
            *fp_area_word(child, unsigned(index - FPR_WORDS)) = u32(data);
            return 0;
        }
        unsigned long value = 0;
        if (index < FPR_WORDS) {
            // Words 44-47 exist in the area but hold nothing.
            int err = ptrace_read_reg(child, unsigned(index), &value);
            if (err)
                return err;
        } else {
            value = *fp_area_word(child, unsigned(index - FPR_WORDS));
        }
        u32 v = u32(value);
        auto* to = reinterpret_cast<void __user*>(data);
        if (!user_range_ok(to, 4) || user_copy_out(to, &v, 4))
            return -EFAULT;
        return 0;
    }
    case PTRACE_GETREGS:
    case PTRACE_SETREGS:
        return regs_request(child, &view->regsets[0], request == PTRACE_SETREGS, GPR_SET_BYTES, data);
    case PTRACE_GETFPREGS:
    case PTRACE_SETFPREGS:
        return regs_request(child, &view->regsets[1], request == PTRACE_SETFPREGS, FPR_SET_BYTES, data);
    case PTRACE_GETEVRREGS:
    case PTRACE_SETEVRREGS:
        return regs_request(child, &view->regsets[2], request == PTRACE_SETEVRREGS, SPE_SET_BYTES, data);
    case PTRACE_GET_DEBUGREG: {
        if (addr != 0)
            return -EINVAL;
        u32 v = u32(child->thread.debug_regs.dac1);
        auto* to = reinterpret_cast<void __user*>(data);
        if (!user_range_ok(to, 4) || user_copy_out(to, &v, 4))
            return -EFAULT;
        return 0;
    }
    case PTRACE_SET_DEBUGREG:
        return set_debugreg(child, addr, data);
    case PPC_PTRACE_GETHWDBGINFO: {
        // set_hwdebug can hand out two instruction and two data slots and accepts version 1, so
        // these values must change together with it.
        hw_debug_info info = {1, 2, 2, 0, 4, 4, 0x3};
        auto* to = reinterpret_cast<void __user*>(data);
        if (!user_range_ok(to, sizeof info) || user_copy_out(to, &info, sizeof info))
            return -EFAULT;
        return 0;
    }
    case PPC_PTRACE_SETHWDEBUG: {
        ppc_hw_breakpoint bp;
        auto* from = reinterpret_cast<const void __user*>(data);
        if (!user_range_ok(from, sizeof bp) || user_copy_in(&bp, from, sizeof bp))
            return -EFAULT;
        return set_hwdebug(child, &bp);
    }
    case PPC_PTRACE_DELHWDEBUG:
        return del_hwdebug(child, data);
    default:
        return ptrace_common_request(child, request, addr, data);
    }
}

// The step report of the system-call exit: the trap handlers' own.
extern "C" void single_step_trap(exception_regs* regs);
void single_step_report(exception_regs* regs) { single_step_trap(regs); }

// Returns the number of the system call to run, or -1 when none is to run. The number is read from
// r0 after the tracer's stop, so a tracer that rewrites r0 there chooses the call.
extern "C" long syscall_trace_entry(exception_regs* regs)
{
    task_struct* tsk = current;
    // One snapshot serves the whole function, so changes made to the flags during the stop do not
    // affect the tests below.
    u32 work = u32(__atomic_load_n(&tsk->work_flags, __ATOMIC_RELAXED));
    if (work & (WF_SYSCALL_TRACE | WF_SYSCALL_EMU)) {
        if (tsk->ptrace) {
            bool fatal = ptrace_report_syscall(PTRACE_EVENTMSG_SYSCALL_ENTRY);
            // Emulation as it was when the call was made: the resume that ended the stop
            // may have cleared the flag, but this call is still the tracer's to answer.
            if (work & WF_SYSCALL_EMU)
                return -1;
            if (fatal) {
                regs->gpr[3] = static_cast<unsigned long>(-ENOSYS);
                return -1;
            }
        } else if (!(work & WF_SYSCALL_TRACE)) {
            return -1;
        }
    }
    if (work & WF_SECCOMP) {
        // A refusal leaves its own result in r3; the default is "no such call".
        regs->gpr[3] = static_cast<unsigned long>(-ENOSYS);
        if (secure_computing() < 0)
            return -1;
        // r3 carries both the first argument and the result, so the provisional error must be
        // replaced by the argument before the call runs.
        regs->gpr[3] = regs->orig_r3;
    }
    // Checked last because the tracer may have changed r0. The comparison is unsigned, so a number
    // of -1 is 0xffffffff and is refused as well.
    if (regs->gpr[0] > NR_SYSCALLS_LAST) {
        regs->gpr[3] = static_cast<unsigned long>(-ENOSYS);
        return -1;
    }
    return static_cast<long>(regs->gpr[0]);
}

extern "C" void syscall_trace_exit(exception_regs* regs)
{
    task_struct* tsk = current;
    u32 work = u32(__atomic_load_n(&tsk->work_flags, __ATOMIC_RELAXED));
    // At most one report is made per exit, and a step takes precedence over system-call tracing.
    // The flags are loaded afresh, so a request made since entry counts.
    if (work & WF_SINGLESTEP)
        single_step_report(regs);
    else if ((work & WF_SYSCALL_TRACE) && tsk->ptrace)
        (void)ptrace_report_syscall(PTRACE_EVENTMSG_SYSCALL_EXIT);
}

}  // namespace varnu
