// The e500's side of process tracing on the e500 itself: the user-area words, the general,
// floating-point and SPE register sets, the debug-register and hardware-breakpoint requests
// and the stepping controls, each run against a task record made for the case (never
// scheduled) whose saved user registers are a plain record in the case's storage.
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/syscall.h>
#include <varnu/errno.h>
#include <varnu/ptrace.h>
#include <varnu/regset.h>
#include <varnu/sched.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

// The suite has its own `current` (the case being run).
#undef current
#include "../ktest.h"

namespace varnu::ktest {

namespace {

constexpr unsigned long USER_MSR = 0x0002d002;
constexpr unsigned long DBCR0_IDM_V = 0x40000000;

// One traced task as a case sees it: a record no list knows, with user registers.
struct tracee {
    task_struct task;
    exception_regs regs;
};
tracee fixture_storage;

tracee* fresh_tracee()
{
    tracee* f = &fixture_storage;
    memset(f, 0, sizeof *f);
    for (unsigned i = 0; i < 32; i++)
        f->regs.gpr[i] = 0x1000 + i;
    f->regs.nip = 0x10000100;
    f->regs.msr = USER_MSR;
    f->regs.orig_r3 = 0x2000;
    f->regs.ctr = 0x2001;
    f->regs.lr = 0x2002;
    f->regs.xer = 0x2003;
    f->regs.cr = 0x2004;
    f->regs.trap = 0xc00;
    f->regs.dear = 0x2005;
    f->regs.esr = 0x2006;
    f->regs.result = 0x2007;
    f->task.thread.user_regs = &f->regs;
    return f;
}

struct limit_guard {
    unsigned long saved = get_addr_limit();
    limit_guard() { set_addr_limit(KERNEL_ADDR_LIMIT); }
    ~limit_guard() { set_addr_limit(saved); }
};

long request(tracee* f, long req, unsigned long addr, unsigned long data)
{
    limit_guard lg;
    return arch_ptrace(&f->task, req, addr, data);
}

long peek_user(tracee* f, unsigned long addr, u32* out)
{
    return request(f, PTRACE_PEEKUSR, addr, reinterpret_cast<unsigned long>(out));
}

// Word 33 reads as the MSR with the FP exception mode merged in and cannot be written; the
// trap word keeps its flag bits out; words past 40 cannot be written, past 43 not read;
// the floating-point area follows at 48; nothing past 113 or unaligned.
void user_area_words()
{
    tracee* f = fresh_tracee();
    f->task.thread.fp_exc_mode = 0x900;
    u32 v = 0;
    KTEST_EXPECT(peek_user(f, 33 * 4, &v) == 0 && v == (USER_MSR | 0x900));
    KTEST_EXPECT(request(f, PTRACE_POKEUSR, 33 * 4, 0) == 0 && f->regs.msr == USER_MSR);
    KTEST_EXPECT(request(f, PTRACE_POKEUSR, 40 * 4, 0xc01) == 0 && f->regs.trap == 0xc00);
    KTEST_EXPECT(request(f, PTRACE_POKEUSR, 5 * 4, 0xabcd) == 0 && f->regs.gpr[5] == 0xabcd);
    KTEST_EXPECT(peek_user(f, 42 * 4, &v) == 0 && v == 0x2006);

    f->task.thread.fp_regs.fpr[3] = 0x1122334455667788ull;
    f->task.thread.fp_regs.fpscr = 0x00000000aabbccddull;
    KTEST_EXPECT(peek_user(f, (48 + 6) * 4, &v) == 0 && v == 0x11223344);
    KTEST_EXPECT(peek_user(f, (48 + 7) * 4, &v) == 0 && v == 0x55667788);
    KTEST_EXPECT(peek_user(f, 113 * 4, &v) == 0 && v == 0xaabbccdd);
    KTEST_EXPECT(request(f, PTRACE_POKEUSR, (48 + 6) * 4, 0x99) == 0 &&
                 f->task.thread.fp_regs.fpr[3] == 0x0000009955667788ull);

    static const struct {
        long req;
        unsigned long addr;
    } refused[] = {
        {PTRACE_PEEKUSR, 44 * 4}, {PTRACE_PEEKUSR, 47 * 4}, {PTRACE_PEEKUSR, 114 * 4},
        {PTRACE_PEEKUSR, 2},      {PTRACE_POKEUSR, 41 * 4}, {PTRACE_POKEUSR, 47 * 4},
        {PTRACE_POKEUSR, 114 * 4}, {PTRACE_POKEUSR, 6},
    };
    exception_regs before = f->regs;
    for (const auto& c : refused)
        KTEST_EXPECT(request(f, c.req, c.addr, c.req == PTRACE_PEEKUSR ? reinterpret_cast<unsigned long>(&v) : 7) == -EIO);
    KTEST_EXPECT(memcmp(&before, &f->regs, sizeof before) == 0);

    // A kernel thread has no user registers.
    f->task.thread.user_regs = nullptr;
    KTEST_EXPECT(peek_user(f, 0, &v) == -EIO);
    KTEST_EXPECT(request(f, PTRACE_POKEUSR, 0, 1) == -EIO);
    KTEST_EXPECT(request(f, PTRACE_GETREGS, 0, reinterpret_cast<unsigned long>(&before)) == -EIO);
}

// The general set: the frame's words with the merged MSR, zeros after word 43, and r14-r31
// shown as 0xdeadbeef for a frame saved without them. Writing keeps the MSR, masks the trap
// word and ignores everything after it.
void general_set()
{
    tracee* f = fresh_tracee();
    f->task.thread.fp_exc_mode = 0x900;
    f->regs.trap = 0xc01;  // partial
    const user_regset_view* view = task_user_regset_view(&f->task);
    const user_regset* gpr = find_regset(view, 1);
    KTEST_EXPECT(gpr && gpr->n == 48 && gpr->size == 4);
    KTEST_EXPECT(view->e_machine == 20 && !strcmp(view->name, "ppc") && view->n == 3);
    u32 words[48];
    memset(words, 0xa5, sizeof words);
    KTEST_EXPECT(gpr->get(&f->task, gpr, 0, sizeof words, words, nullptr) == 0);
    KTEST_EXPECT(words[13] == 0x1000 + 13 && words[14] == 0xdeadbeef && words[31] == 0xdeadbeef);
    KTEST_EXPECT(words[32] == 0x10000100 && words[33] == (USER_MSR | 0x900) && words[43] == 0x2007);
    KTEST_EXPECT(words[44] == 0 && words[47] == 0);
    // A piece from the middle.
    u32 piece[2] = {};
    KTEST_EXPECT(gpr->get(&f->task, gpr, 35 * 4, 8, piece, nullptr) == 0 && piece[0] == 0x2001 &&
                 piece[1] == 0x2002);

    f->regs.trap = 0xc00;
    for (unsigned i = 0; i < 48; i++)
        words[i] = 0x7000 + i;
    words[40] = 0x701;
    KTEST_EXPECT(gpr->set(&f->task, gpr, 0, sizeof words, words, nullptr) == 0);
    KTEST_EXPECT(f->regs.gpr[31] == 0x7000 + 31 && f->regs.nip == 0x7000 + 32);
    KTEST_EXPECT(f->regs.msr == USER_MSR);
    KTEST_EXPECT(f->regs.orig_r3 == 0x7000 + 34 && f->regs.unused == 0x7000 + 39);
    KTEST_EXPECT(f->regs.trap == 0x700);
    KTEST_EXPECT(f->regs.dear == 0x2005 && f->regs.esr == 0x2006 && f->regs.result == 0x2007);
}

// The floating-point and SPE sets through the view; the SPE set counts as present only
// once the task has used the unit.
void fp_and_spe_sets()
{
    tracee* f = fresh_tracee();
    const user_regset_view* view = task_user_regset_view(&f->task);
    const user_regset* fpr = find_regset(view, 2);
    const user_regset* spe = find_regset(view, 0x101);
    KTEST_EXPECT(fpr && fpr->n == 33 && fpr->size == 8);
    KTEST_EXPECT(spe && spe->n == 35 && spe->size == 4 && spe->active);
    KTEST_EXPECT(find_regset(view, 3) == nullptr);

    u64 fp[33];
    for (unsigned i = 0; i < 33; i++)
        fp[i] = 0x0101010100000000ull * i + i;
    KTEST_EXPECT(fpr->set(&f->task, fpr, 0, sizeof fp, fp, nullptr) == 0);
    KTEST_EXPECT(f->task.thread.fp_regs.fpr[31] == fp[31] && f->task.thread.fp_regs.fpscr == fp[32]);

    KTEST_EXPECT(spe->active(&f->task, spe) == 0);
    f->task.thread.spe_used = 1;
    KTEST_EXPECT(spe->active(&f->task, spe) == 35);
    u32 block[35];
    for (unsigned i = 0; i < 35; i++)
        block[i] = 0x5e000000 + i;
    KTEST_EXPECT(spe->set(&f->task, spe, 0, sizeof block, block, nullptr) == 0);
    KTEST_EXPECT(f->task.thread.spe_upper[7] == 0x5e000007);
    KTEST_EXPECT(f->task.thread.spe_acc == ((u64(0x5e000020) << 32) | 0x5e000021));
    KTEST_EXPECT(f->task.thread.spefscr == 0x5e000022);
    u32 back[35] = {};
    KTEST_EXPECT(spe->get(&f->task, spe, 0, sizeof back, back, nullptr) == 0 &&
                 memcmp(back, block, sizeof back) == 0);
    // The whole-block requests move the same 140 bytes.
    memset(back, 0, sizeof back);
    KTEST_EXPECT(request(f, PTRACE_GETEVRREGS, 0, reinterpret_cast<unsigned long>(back)) == 0 &&
                 memcmp(back, block, sizeof back) == 0);
    // The core-dump copy of a set: its whole size, or what fits.
    u32 core[48];
    KTEST_EXPECT(copy_regset_to_kernel(&f->task, view, 0, core, sizeof core) == 192);
    KTEST_EXPECT(copy_regset_to_kernel(&f->task, view, 2, core, 8) == 8 && core[1] == 0x5e000001);
    KTEST_EXPECT(copy_regset_to_kernel(&f->task, view, 3, core, sizeof core) == -EINVAL);
}

ppc_hw_breakpoint breakpoint(u32 trigger, u32 mode, u64 addr, u64 addr2 = 0)
{
    ppc_hw_breakpoint bp = {};
    bp.version = 1;
    bp.trigger_type = trigger;
    bp.addr_mode = mode;
    bp.addr = addr;
    bp.addr2 = addr2;
    return bp;
}

long set_bp(tracee* f, ppc_hw_breakpoint bp)
{
    return request(f, PPC_PTRACE_SETHWDEBUG, 0, reinterpret_cast<unsigned long>(&bp));
}

// Instruction breakpoints take slots 1 and 2 (a range both); data watchpoints 5 and 6. The
// debug mode and MSR[DE] are on while any remains and off after the last goes.
void hardware_breakpoints()
{
    tracee* f = fresh_tracee();
    thread_debug_regs& d = f->task.thread.debug_regs;
    KTEST_EXPECT(set_bp(f, breakpoint(1, 0, 0x10000000)) == 1);
    KTEST_EXPECT((d.dbcr0 & DBCR0_IDM_V) && (f->regs.msr & MSR_DE) && d.iac1 == 0x10000000);
    KTEST_EXPECT(set_bp(f, breakpoint(1, 0, 0x10000040)) == 2 && d.iac2 == 0x10000040);
    KTEST_EXPECT(set_bp(f, breakpoint(1, 1, 0x10000000, 0x10000100)) == -ENOSPC);
    KTEST_EXPECT(set_bp(f, breakpoint(1, 0, 0x10000080)) == -ENOSPC);
    KTEST_EXPECT(request(f, PPC_PTRACE_DELHWDEBUG, 0, 1) == 0);
    KTEST_EXPECT(request(f, PPC_PTRACE_DELHWDEBUG, 0, 1) == -ENOENT);
    KTEST_EXPECT(request(f, PPC_PTRACE_DELHWDEBUG, 0, 2) == 0);
    KTEST_EXPECT(!(d.dbcr0 & DBCR0_IDM_V) && !(f->regs.msr & MSR_DE));

    // A range holds both slots: slot 2 cannot be deleted alone; slot 1 takes the range away.
    KTEST_EXPECT(set_bp(f, breakpoint(1, 2, 0x10000000, 0x10000100)) == 1);
    KTEST_EXPECT((d.dbcr1 & 0x00c00000) == 0x00c00000 && d.iac2 == 0x10000100);
    KTEST_EXPECT(set_bp(f, breakpoint(1, 0, 0x10000200)) == -ENOSPC);
    d.dbcr0 |= 0x00400000;  // as if slot 2 were marked too
    KTEST_EXPECT(request(f, PPC_PTRACE_DELHWDEBUG, 0, 2) == -EINVAL);
    d.dbcr0 &= ~0x00400000ul;
    KTEST_EXPECT(request(f, PPC_PTRACE_DELHWDEBUG, 0, 1) == 0);
    KTEST_EXPECT(d.dbcr1 == 0 && d.iac1 == 0 && d.iac2 == 0);

    // Data watchpoints: two, then no room.
    KTEST_EXPECT(set_bp(f, breakpoint(2, 0, 0x20000000)) == 5 && (d.dbcr0 & 0x000c0000) == 0x00080000);
    KTEST_EXPECT(set_bp(f, breakpoint(6, 0, 0x20000010)) == 6 && (d.dbcr0 & 0x00030000) == 0x00030000);
    KTEST_EXPECT(set_bp(f, breakpoint(4, 0, 0x20000020)) == -ENOSPC);
    KTEST_EXPECT(request(f, PPC_PTRACE_DELHWDEBUG, 0, 5) == 0 && d.dac1 == 0);
    KTEST_EXPECT(request(f, PPC_PTRACE_DELHWDEBUG, 0, 6) == 0 && !(f->regs.msr & MSR_DE));

    // Bad requests change nothing.
    ppc_hw_breakpoint v2 = breakpoint(1, 0, 0x10000000);
    v2.version = 2;
    ppc_hw_breakpoint cond = breakpoint(2, 0, 0x10000000);
    cond.condition_mode = 1;
    const struct {
        ppc_hw_breakpoint bp;
        long err;
    } bad[] = {
        {v2, -524},
        {breakpoint(0, 0, 0x10000000), -EINVAL},
        {breakpoint(8, 0, 0x10000000), -EINVAL},
        {breakpoint(3, 0, 0x10000000), -EINVAL},  // execute with read
        {breakpoint(1, 4, 0x10000000), -EINVAL},
        {cond, -EINVAL},
        {breakpoint(1, 0, 0xc0000000), -EIO},
        {breakpoint(1, 1, 0x10000000, 0xc0000000), -EIO},
        {breakpoint(2, 1, 0x10000000, 0x10000100), -EINVAL},  // data ranges are not kept
        {breakpoint(4, 0, 0xd0000000), -EIO},
    };
    thread_debug_regs before = d;
    for (const auto& c : bad)
        KTEST_EXPECT(set_bp(f, c.bp) == c.err);
    KTEST_EXPECT(memcmp(&before, &d, sizeof d) == 0);
    KTEST_EXPECT(request(f, PPC_PTRACE_DELHWDEBUG, 0, 3) == -EINVAL);

    hw_debug_info info = {};
    KTEST_EXPECT(request(f, PPC_PTRACE_GETHWDBGINFO, 0, reinterpret_cast<unsigned long>(&info)) == 0);
    KTEST_EXPECT(info.version == 1 && info.num_instruction_bps == 2 && info.num_data_bps == 2 &&
                 info.data_bp_alignment == 4 && info.features == 0x3);
}

// The old data-watchpoint request: flags in the low bits, 0 switches it off.
void debug_register()
{
    tracee* f = fresh_tracee();
    thread_debug_regs& d = f->task.thread.debug_regs;
    KTEST_EXPECT(request(f, PTRACE_SET_DEBUGREG, 0, 0x20000003) == 0);
    KTEST_EXPECT(d.dac1 == 0x20000000 && (d.dbcr0 & 0x000c0000) == 0x000c0000 &&
                 (d.dbcr0 & DBCR0_IDM_V) && (f->regs.msr & MSR_DE));
    u32 v = 0;
    KTEST_EXPECT(request(f, PTRACE_GET_DEBUGREG, 0, reinterpret_cast<unsigned long>(&v)) == 0 &&
                 v == 0x20000000);
    KTEST_EXPECT(request(f, PTRACE_GET_DEBUGREG, 4, reinterpret_cast<unsigned long>(&v)) == -EINVAL);
    KTEST_EXPECT(request(f, PTRACE_SET_DEBUGREG, 0, 0x20000002) == 0 && (d.dbcr0 & 0x000c0000) == 0x00040000);
    KTEST_EXPECT(request(f, PTRACE_SET_DEBUGREG, 4, 0x20000002) == -EINVAL);
    KTEST_EXPECT(request(f, PTRACE_SET_DEBUGREG, 0, 0x20000004) == -EINVAL);
    KTEST_EXPECT(request(f, PTRACE_SET_DEBUGREG, 0, 0xc0000001) == -EIO);
    KTEST_EXPECT(request(f, PTRACE_SET_DEBUGREG, 0, 0) == 0);
    KTEST_EXPECT(d.dac1 == 0 && d.dbcr0 == 0 && !(f->regs.msr & MSR_DE));
}

// Stepping sets the debug control and the work flag; turning it off keeps the debug mode
// while an address compare remains.
void stepping_controls()
{
    tracee* f = fresh_tracee();
    thread_debug_regs& d = f->task.thread.debug_regs;
    ptrace_enable_single_step(&f->task);
    KTEST_EXPECT(d.dbcr0 == 0x48000000 && (f->regs.msr & MSR_DE) && (f->task.work_flags & WF_SINGLESTEP));
    ptrace_enable_branch_step(&f->task);
    KTEST_EXPECT(d.dbcr0 == 0x44000000 && (f->task.work_flags & WF_SINGLESTEP));
    ptrace_disable_single_step(&f->task);
    KTEST_EXPECT(d.dbcr0 == 0 && !(f->regs.msr & MSR_DE) && !(f->task.work_flags & WF_SINGLESTEP));

    KTEST_EXPECT(set_bp(f, breakpoint(1, 0, 0x10000000)) == 1);
    ptrace_enable_single_step(&f->task);
    ptrace_arch_detach(&f->task);
    KTEST_EXPECT(d.dbcr0 == (DBCR0_IDM_V | 0x00800000) && (f->regs.msr & MSR_DE));
    KTEST_EXPECT(!(f->task.work_flags & WF_SINGLESTEP));
}

}  // namespace

extern const test_case ptrace_regs_cases[] = {
    {"ptrace_user_area_words", user_area_words},
    {"ptrace_general_set", general_set},
    {"ptrace_fp_and_spe_sets", fp_and_spe_sets},
    {"ptrace_hardware_breakpoints", hardware_breakpoints},
    {"ptrace_debug_register", debug_register},
    {"ptrace_stepping_controls", stepping_controls},
};
extern const unsigned ptrace_regs_case_count = sizeof(ptrace_regs_cases) / sizeof(ptrace_regs_cases[0]);

}  // namespace varnu::ktest
