// The context switch and the thread state on the e500 itself: second tasks with hand-built
// kernel stacks are switched to and back, and each side records what it found in its
// registers, so that a switch that loses a callee-saved register, the stack pointer, SPRG3,
// the current-task register r2 or SPEFSCR is seen from both directions. Fork-time stacks are
// built by copy_thread_tls and run as far as they go without a scheduler.
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/switch_to.h>
#include <varnu/errno.h>
#include <varnu/ktl/initializer_list.h>
#include <varnu/mm_region.h>
#include <varnu/sched.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

// The suite has its own `current` (the case being run): reach the task by its function.
#undef current
#include "../ktest.h"

namespace varnu::ktest {

namespace {

constexpr unsigned long BASE_PATTERN = 0x5a000000;   // the caller's r14-r31: BASE_PATTERN + n
constexpr unsigned long OTHER_PATTERN = 0xa5000000;  // the other task's r14-r31
constexpr unsigned long KERNEL_R13 = 0xc0000000;     // every task's r13 in kernel code
constexpr unsigned long BASE_CR = 0x2468ace0;
constexpr unsigned long OTHER_CR = 0x13579bdf;

// What a side saw right after a switch returned to it.
struct switch_seen {
    unsigned long returned;     // switch_kernel_stack's result: the task that ran before
    unsigned long cr;
    unsigned long sp_after;
    unsigned long sp_before;
    unsigned long r2;
    unsigned long sprg3;
    unsigned long gpr[19];      // r13-r31
};

// What the other task saw when it first ran and when it was resumed.
struct other_seen_t {
    unsigned long prev;         // r3 on its first run
    unsigned long sp;
    unsigned long r2;
    unsigned long sprg3;
    unsigned long spefscr;
    unsigned long msr;
    unsigned long resumed_prev; // r3 when resumed
    unsigned long resumed_cr;
    unsigned long gpr[19];      // r13-r31 when resumed
};

}  // namespace

}  // namespace varnu::ktest

// The assembly below reaches these by name.
extern "C" {
varnu::ktest::other_seen_t switch_test_other_seen;
// { the other task's thread_state, the thread_state to go back to }
varnu::thread_state* switch_test_other_args[2];
void switch_test_probe(varnu::thread_state* prev, varnu::thread_state* next, varnu::ktest::switch_seen* out);
void switch_test_other_side();
void switch_test_wchan_outer();
void switch_test_wchan_return();
}

// switch_test_probe: loads patterns into r14-r31 and CR, switches, and records what it has
// (r13-r31) when the switch comes back. The caller's own r13-r31 and CR are kept on this
// frame: CR's fields 2-4 are the caller's as much as r14-r31 are (a caller may hold a flag
// there across the call).
__asm__(R"(
	.section .text.switch_test_probe, "ax"
	.globl	switch_test_probe
switch_test_probe:
	stwu	1, -112(1)
	mflr	0
	stw	0, 116(1)
	mfcr	0
	stw	0, 16(1)
	stmw	13, 32(1)
	stw	5, 8(1)
	stw	1, 12(5)
	.irp	n, 14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
	lis	\n, 0x5a00
	ori	\n, \n, \n
	.endr
	lis	0, 0x2468
	ori	0, 0, 0xace0
	mtcrf	0xff, 0
	bl	switch_kernel_stack
	lwz	5, 8(1)
	stw	3, 0(5)
	mfcr	0
	stw	0, 4(5)
	stw	1, 8(5)
	stw	2, 16(5)
	mfspr	0, 275
	stw	0, 20(5)
	stmw	13, 24(5)
	lmw	13, 32(1)
	lwz	0, 16(1)
	mtcrf	0xff, 0
	lwz	0, 116(1)
	mtlr	0
	addi	1, 1, 112
	blr

	.section .text.switch_test_other_side, "ax"
	.globl	switch_test_other_side
switch_test_other_side:
	lis	5, switch_test_other_seen@ha
	addi	5, 5, switch_test_other_seen@l
	stw	3, 0(5)
	stw	1, 4(5)
	stw	2, 8(5)
	mfspr	0, 275
	stw	0, 12(5)
	mfspr	0, 512
	stw	0, 16(5)
	mfmsr	0
	stw	0, 20(5)
	stwu	1, -16(1)
	.irp	n, 14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
	lis	\n, 0xa500
	ori	\n, \n, \n
	.endr
	lis	0, 0x1357
	ori	0, 0, 0x9bdf
	mtcrf	0xff, 0
	lis	6, switch_test_other_args@ha
	addi	6, 6, switch_test_other_args@l
	lwz	3, 0(6)
	lwz	4, 4(6)
	bl	switch_kernel_stack
	lis	5, switch_test_other_seen@ha
	addi	5, 5, switch_test_other_seen@l
	stw	3, 24(5)
	mfcr	0
	stw	0, 28(5)
	stmw	13, 32(5)
	lis	6, switch_test_other_args@ha
	addi	6, 6, switch_test_other_args@l
	lwz	3, 0(6)
	lwz	4, 4(6)
	bl	switch_kernel_stack
	trap

	/* Two frames between the switch and the task's entry, for the wait-channel walk. */
	.section .text.switch_test_wchan, "ax"
	.globl	switch_test_wchan_outer
	.globl	switch_test_wchan_return
switch_test_wchan_outer:
	mflr	0
	stw	0, 4(1)
	stwu	1, -16(1)
	bl	switch_test_wchan_inner
switch_test_wchan_return:
	trap
switch_test_wchan_inner:
	mflr	0
	stw	0, 4(1)
	stwu	1, -16(1)
	lis	6, switch_test_other_args@ha
	addi	6, 6, switch_test_other_args@l
	lwz	3, 0(6)
	lwz	4, 4(6)
	bl	switch_kernel_stack
	trap
)");

namespace varnu::ktest {

namespace {

alignas(8192) char stack_a[8192];
alignas(8192) char stack_b[8192];
task_struct task_a;
task_struct task_b;

unsigned long addr(const void* p)
{
    return reinterpret_cast<unsigned long>(p);
}

unsigned long addr(void (*f)())
{
    return reinterpret_cast<unsigned long>(f);
}

exception_frame* frame_at(unsigned long a)
{
    return reinterpret_cast<exception_frame*>(a);
}

// A switched-out task whose first switch resumes at `entry` on its own stack.
void prepare_task(task_struct* t, char* stack, void (*entry)())
{
    memset(static_cast<void*>(t), 0, sizeof(*t));
    memset(stack, 0xee, 8192);
    t->stack = stack;
    refcount_set(&t->stack_refcount, 1);
    t->state = 1;
    t->pid = 900;
    unsigned long base = addr(stack);
    exception_frame* sf = frame_at(base + KSTACK_SWITCH_FRAME);
    memset(sf, 0, sizeof(*sf));
    sf->back_chain = base + KSTACK_USER_FRAME;
    sf->regs.nip = addr(entry);
    frame_at(base + KSTACK_USER_FRAME)->back_chain = 0;
    t->thread.kernel_sp = base + KSTACK_SWITCH_FRAME;
    t->thread.stack_limit = base;
}

// Runs `fn` on task `t` (a C entry through task_entry) and comes back.
void (*entry_fn)();
task_struct* entry_prev;

extern "C" void switch_test_task_entry(task_struct* prev)
{
    entry_prev = prev;
    entry_fn();
    switch_kernel_stack(&get_current()->thread, &prev->thread);
    BUG();  // never resumed
}

void run_on(task_struct* t, char* stack, void (*fn)())
{
    prepare_task(t, stack, reinterpret_cast<void (*)()>(&switch_test_task_entry));
    entry_fn = fn;
    unsigned long flags = mfmsr();
    __asm__ __volatile__("wrteei 0" ::: "memory");
    switch_kernel_stack(&get_current()->thread, &t->thread);
    mtmsr(flags);
}

// The registers of r13-r31 that differ from the task's own r14-r31 pattern or from the kernel's
// r13, which is the same in every task and which the switch leaves alone.
unsigned long pattern_mismatches(const unsigned long* gpr, unsigned long base)
{
    unsigned long bad = gpr[0] != KERNEL_R13 ? 1ul << 13 : 0;
    for (int i = 1; i < 19; i++)
        if (gpr[i] != base + 13 + i)
            bad |= 1ul << (13 + i);
    return bad;
}

void switch_round_trip_keeps_registers()
{
    task_struct* self = get_current();
    prepare_task(&task_a, stack_a, &switch_test_other_side);
    task_a.thread.spefscr = 0x00000c00;
    switch_test_other_args[0] = &task_a.thread;
    switch_test_other_args[1] = &self->thread;
    memset(&switch_test_other_seen, 0, sizeof(switch_test_other_seen));

    unsigned long saved_spefscr = mfspr(SPRN_SPEFSCR);
    unsigned long saved_msr = mfmsr();
    __asm__ __volatile__("wrteei 0" ::: "memory");
    mtspr(SPRN_SPEFSCR, 0x00000030);
    msr_check_and_set(MSR_SPE);  // the switch must not hand SPE to the next task

    switch_seen first;
    switch_test_probe(&self->thread, &task_a.thread, &first);
    unsigned long frame_msr = frame_at(self->thread.kernel_sp)->regs.msr;
    unsigned long live_spefscr = mfspr(SPRN_SPEFSCR);
    unsigned long live_msr = mfmsr();
    switch_seen second;
    switch_test_probe(&self->thread, &task_a.thread, &second);

    mtspr(SPRN_SPEFSCR, saved_spefscr);
    mtmsr(saved_msr);
    isync();

    // The other side's first run.
    const other_seen_t& o = switch_test_other_seen;
    KTEST_EXPECT(o.prev == addr(self));
    KTEST_EXPECT(o.sp == addr(stack_a) + KSTACK_USER_FRAME);
    KTEST_EXPECT(o.r2 == addr(&task_a));
    KTEST_EXPECT(o.sprg3 == addr(&task_a.thread));
    KTEST_EXPECT(o.spefscr == 0x00000c00);
    KTEST_EXPECT(!(o.msr & MSR_SPE));
    // Its resumption: its own registers back, not ours.
    KTEST_EXPECT(o.resumed_prev == addr(self));
    KTEST_EXPECT(o.resumed_cr == OTHER_CR);
    KTEST_EXPECT(pattern_mismatches(o.gpr, OTHER_PATTERN) == 0);

    // Our side, after each of the two round trips.
    for (const switch_seen* s : {&first, &second}) {
        KTEST_EXPECT(s->returned == addr(&task_a));
        KTEST_EXPECT(s->cr == BASE_CR);
        KTEST_EXPECT(s->sp_after == s->sp_before);
        KTEST_EXPECT(s->r2 == addr(self));
        KTEST_EXPECT(s->sprg3 == addr(&self->thread));
        KTEST_EXPECT(pattern_mismatches(s->gpr, BASE_PATTERN) == 0);
    }
    KTEST_EXPECT(!(frame_msr & MSR_SPE));
    KTEST_EXPECT(live_spefscr == 0x00000030);
    KTEST_EXPECT(!(live_msr & MSR_SPE));
    KTEST_EXPECT(self->thread.spefscr == 0x00000030);
    KTEST_EXPECT(task_a.thread.spefscr == 0x00000c00);
}

// ---- fork-time stacks ----

unsigned long kthread_seen_arg;
unsigned long kthread_seen_current;
unsigned long kthread_seen_sp;
unsigned long kthread_seen_sprg3;
unsigned long kthread_seen_msr;
task_struct* kthread_parent;

extern "C" void switch_test_kthread_fn(unsigned long arg)
{
    kthread_seen_arg = arg;
    kthread_seen_current = addr(get_current());
    kthread_seen_sprg3 = mfspr(SPRN_SPRG3);
    __asm__ __volatile__("mr %0, 1" : "=r"(kthread_seen_sp));
    kthread_seen_msr = mfmsr();
    // The scheduler's tail ran first and opened interrupts; a switch happens with them masked.
    __asm__ __volatile__("wrteei 0" ::: "memory");
    arch_switch_to(get_current(), kthread_parent);
    BUG();  // never resumed
}

void kernel_thread_stack_and_first_run()
{
    task_struct* self = get_current();
    memset(static_cast<void*>(&task_b), 0, sizeof(task_b));
    memset(stack_b, 0xee, sizeof(stack_b));
    task_b.stack = stack_b;
    refcount_set(&task_b.stack_refcount, 1);
    task_b.flags = PF_KTHREAD;
    task_b.thread.user_regs = reinterpret_cast<exception_regs*>(0x1);  // must be cleared
    unsigned long base = addr(stack_b);
    auto fn = reinterpret_cast<unsigned long>(&switch_test_kthread_fn);

    KTEST_EXPECT(copy_thread_tls(0, fn, 0x12345678, &task_b, 0) == 0);
    auto* regs = reinterpret_cast<exception_regs*>(base + KSTACK_USER_REGS);
    KTEST_EXPECT(task_b.thread.kernel_sp == base + 7792);
    KTEST_EXPECT(task_b.thread.stack_limit == base);
    KTEST_EXPECT(task_b.thread.user_regs == nullptr);
    KTEST_EXPECT(task_b.work_flags & WF_RESTORE_ALL);
    KTEST_EXPECT(frame_at(base + 7792)->regs.nip == addr(&kthread_first_return));
    KTEST_EXPECT(frame_at(base + 7992)->back_chain == 0);
    KTEST_EXPECT(regs->gpr[1] == base + 8192);
    KTEST_EXPECT(regs->gpr[14] == fn);
    KTEST_EXPECT(regs->gpr[15] == 0x12345678);
    // Everything else in the register set is cleared, up to the stack's last byte.
    unsigned nonzero = 0;
    for (unsigned long i = 0; i < USER_REGS_BYTES / 4; i++)
        if (i != 1 && i != 14 && i != 15 && reinterpret_cast<unsigned long*>(regs)[i])
            nonzero++;
    KTEST_EXPECT(nonzero == 0);

    kthread_parent = self;
    kthread_seen_arg = 0;
    unsigned long flags = mfmsr();
    __asm__ __volatile__("wrteei 0" ::: "memory");
    task_struct* back = arch_switch_to(self, &task_b);
    mtmsr(flags);
    KTEST_EXPECT(back == &task_b);
    KTEST_EXPECT(get_current() == self);
    KTEST_EXPECT(kthread_seen_arg == 0x12345678);
    KTEST_EXPECT(kthread_seen_current == addr(&task_b));
    KTEST_EXPECT(kthread_seen_sprg3 == addr(&task_b.thread));
    KTEST_EXPECT(kthread_seen_sp > base && kthread_seen_sp < base + 7992);
    KTEST_EXPECT(kthread_seen_msr & MSR_EE);  // the switch was finished before the function ran
}

// User-thread forks, run on a parent task whose user frame the test writes.
struct fork_case {
    const char* name;
    unsigned long clone_flags;
    unsigned long usp;
    unsigned long tls;
    bool partial;
};

constexpr fork_case fork_cases[] = {
    {"same stack", 0, 0, 0x7777, false},
    {"new stack", 0, 0x7fff0000, 0x7777, false},
    {"settls", CLONE_SETTLS, 0x7fff0000, 0x40001000, false},
    {"partial parent frame", 0, 0, 0, true},
};

exception_regs parent_regs;
exception_regs child_regs_seen[4];
exception_regs* child_user_regs[4];
unsigned long child_resume[4];
int fork_results[4];
char child_stack[8192] __attribute__((aligned(8192)));

void fork_cases_on_parent()
{
    task_struct* parent = get_current();
    auto* top = reinterpret_cast<exception_regs*>(addr(parent->stack) + KSTACK_USER_REGS);
    for (unsigned i = 0; i < 4; i++) {
        parent_regs.trap = fork_cases[i].partial ? 0xc01 : 0xc00;
        memcpy(top, &parent_regs, sizeof(parent_regs));
        task_struct child;
        memset(static_cast<void*>(&child), 0, sizeof(child));
        child.stack = child_stack;
        fork_results[i] = copy_thread_tls(fork_cases[i].clone_flags, fork_cases[i].usp, 0, &child,
                                          fork_cases[i].tls);
        child_user_regs[i] = child.thread.user_regs;
        child_resume[i] = frame_at(child.thread.kernel_sp)->regs.nip;
        memcpy(&child_regs_seen[i], reinterpret_cast<void*>(addr(child_stack) + KSTACK_USER_REGS),
               sizeof(exception_regs));
    }
}

void user_fork_copies_parent_registers()
{
    for (unsigned n = 0; n < 32; n++)
        parent_regs.gpr[n] = 0x10000000 + n;
    parent_regs.nip = 0x10000400;
    parent_regs.msr = MSR_USER | MSR_SPE | MSR_FP | 0x00800000;
    parent_regs.ctr = 0xc7;
    parent_regs.lr = 0x10000500;
    parent_regs.cr = 0x22000000;
    parent_regs.xer = 0x20000000;
    parent_regs.orig_r3 = 0x33;

    run_on(&task_a, stack_a, &fork_cases_on_parent);

    unsigned long child_regs_addr = addr(child_stack) + KSTACK_USER_REGS;
    for (unsigned i = 0; i < 4; i++) {
        const fork_case& c = fork_cases[i];
        const exception_regs& r = child_regs_seen[i];
        printk(KERN_INFO "ktest: fork case %s\n", c.name);
        KTEST_EXPECT(fork_results[i] == 0);
        KTEST_EXPECT(addr(child_user_regs[i]) == child_regs_addr);
        KTEST_EXPECT(child_resume[i] == addr(&child_first_return));
        KTEST_EXPECT(r.gpr[3] == 0);
        KTEST_EXPECT(r.gpr[1] == (c.usp ? c.usp : parent_regs.gpr[1]));
        KTEST_EXPECT(r.gpr[2] == ((c.clone_flags & CLONE_SETTLS) ? c.tls : parent_regs.gpr[2]));
        unsigned differ = 0;
        for (unsigned n = 0; n < 32; n++)
            if (n != 1 && n != 2 && n != 3 && r.gpr[n] != parent_regs.gpr[n])
                differ++;
        KTEST_EXPECT(differ == 0);
        KTEST_EXPECT(r.msr == (parent_regs.msr & 0xfd7fdfff));
        KTEST_EXPECT(r.nip == parent_regs.nip && r.lr == parent_regs.lr && r.ctr == parent_regs.ctr);
        KTEST_EXPECT(r.cr == parent_regs.cr && r.xer == parent_regs.xer && r.orig_r3 == 0x33);
        KTEST_EXPECT(r.trap == (c.partial ? 0xc01ul : 0xc00ul));
    }
}

// ---- exec ----

void start_thread_clears_user_state()
{
    // On a task of its own, so that the current task's real state is not touched.
    run_on(&task_a, stack_a, [] {
        task_struct* t = get_current();
        auto* regs = reinterpret_cast<exception_regs*>(addr(t->stack) + KSTACK_USER_REGS);
        memset(regs, 0x5c, sizeof(*regs));
        regs->trap = 0xc01;
        for (auto& w : t->thread.spe_upper)
            w = 0xdeadbeef;
        t->thread.spe_acc = 0x1122334455667788ull;
        t->thread.spefscr = 0x3c;
        t->thread.spe_used = 1;
        t->thread.fp_load_count = 3;
        t->thread.load_count = 4;
        t->thread.fp_regs.fpr[7] = 1;
        t->thread.fp_state_ptr = t;
        mtspr(SPRN_SPEFSCR, 0x3c);
        start_thread(regs, 0x10000074, 0x7ffffe00);
    });
    task_struct* t = &task_a;
    const exception_regs* regs = t->thread.user_regs;
    KTEST_EXPECT(addr(regs) == addr(stack_a) + KSTACK_USER_REGS);
    if (!regs)
        return;
    unsigned nonzero = 0;
    for (unsigned n = 0; n < 32; n++)
        if (n != 1 && regs->gpr[n])
            nonzero++;
    KTEST_EXPECT(nonzero == 0);
    KTEST_EXPECT(regs->gpr[1] == 0x7ffffe00);
    KTEST_EXPECT(regs->nip == 0x10000074);
    KTEST_EXPECT(regs->msr == 0x0002d002);
    KTEST_EXPECT(regs->trap == 0xc00);
    KTEST_EXPECT(!regs->ctr && !regs->lr && !regs->xer && !regs->cr && !regs->unused);
    unsigned upper = 0;
    for (unsigned long w : t->thread.spe_upper)
        if (w)
            upper++;
    KTEST_EXPECT(upper == 0);
    KTEST_EXPECT(t->thread.spe_acc == 0 && t->thread.spefscr == 0 && t->thread.spe_used == 0);
    KTEST_EXPECT(t->thread.fp_load_count == 0 && t->thread.load_count == 0);
    KTEST_EXPECT(t->thread.fp_regs.fpr[7] == 0 && t->thread.fp_state_ptr == nullptr);
    // The live SPEFSCR was cleared too: the switch back saved zero, not the old program's 0x3c.
    KTEST_EXPECT(t->thread.spefscr == 0);
}

void exec_resets_debug_regs()
{
    thread_debug_regs saved = get_current()->thread.debug_regs;
    thread_debug_regs& d = get_current()->thread.debug_regs;
    d = {0x40000000, 1, 2, 0x99, 3, 4, 5, 6};
    thread_reset_debug_regs();
    thread_debug_regs got = d;
    d = saved;
    KTEST_EXPECT(got.dbcr0 == 0 && got.dbcr1 == 0xcc00cc00 && got.dbcr2 == 0xcc000000);
    KTEST_EXPECT(got.iac1 == 0 && got.iac2 == 0 && got.dac1 == 0 && got.dac2 == 0);
    KTEST_EXPECT(got.dbsr == 0x99);
}

// ---- SPE hand-over ----

// Read through a store: an SPE instruction with a register result would itself replace
// that register's upper half.
unsigned long upper_half_of_r20()
{
    unsigned long v = 0;
    __asm__ __volatile__("evstwwe 20, 0(%0)" ::"b"(&v) : "memory");
    return v;
}

void spe_state_moves_between_registers_and_thread()
{
    task_struct* self = get_current();
    exception_regs fake_user;
    memset(&fake_user, 0, sizeof(fake_user));
    fake_user.msr = MSR_USER;
    exception_regs* saved_regs = self->thread.user_regs;
    unsigned long saved_upper[32];
    memcpy(saved_upper, self->thread.spe_upper, sizeof(saved_upper));
    u64 saved_acc = self->thread.spe_acc;
    int saved_used = self->thread.spe_used;
    unsigned long saved_msr = mfmsr();

    for (unsigned n = 0; n < 32; n++)
        self->thread.spe_upper[n] = 0x70000000 + n;
    self->thread.spe_acc = 0x0123456789abcdefull;
    self->thread.spe_used = 0;
    self->thread.user_regs = &fake_user;
    unsigned long r14_before, r14_after;
    __asm__ __volatile__("mr %0, 14" : "=r"(r14_before));
    spe_load_upper(self);
    __asm__ __volatile__("mr %0, 14" : "=r"(r14_after));
    unsigned long live_upper20 = upper_half_of_r20();
    bool msr_spe_live = mfmsr() & MSR_SPE;
    bool msr_spe_saved = fake_user.msr & MSR_SPE;
    int used = self->thread.spe_used;

    memset(self->thread.spe_upper, 0, sizeof(self->thread.spe_upper));
    self->thread.spe_acc = 0;
    giveup_all(self);  // the saved MSR has SPE: the state goes back to the thread
    unsigned long back[32];
    memcpy(back, self->thread.spe_upper, sizeof(back));
    u64 acc_back = self->thread.spe_acc;
    bool msr_spe_saved_after = fake_user.msr & MSR_SPE;

    // A second give-up finds nothing live any more and leaves the thread's copy alone.
    self->thread.spe_upper[20] = 0x1234;
    giveup_all(self);
    unsigned long untouched = self->thread.spe_upper[20];

    self->thread.user_regs = saved_regs;
    memcpy(self->thread.spe_upper, saved_upper, sizeof(saved_upper));
    self->thread.spe_acc = saved_acc;
    self->thread.spe_used = saved_used;
    mtmsr(saved_msr);
    isync();

    KTEST_EXPECT(r14_before == r14_after);
    KTEST_EXPECT(live_upper20 == 0x70000014);
    KTEST_EXPECT(msr_spe_live && msr_spe_saved && used == 1);
    unsigned wrong = 0;
    for (unsigned n = 0; n < 32; n++)
        if (back[n] != 0x70000000 + n)
            wrong++;
    KTEST_EXPECT(wrong == 0);
    KTEST_EXPECT(acc_back == 0x0123456789abcdefull);
    KTEST_EXPECT(!msr_spe_saved_after);
    KTEST_EXPECT(untouched == 0x1234);
}

// Every way the live SPE state goes back to the thread: the registers loaded from a pattern,
// the thread's copy wiped, then the operation must bring the pattern back, take SPE out of
// the saved user MSR and, for the flushes, capture SPEFSCR.
struct spe_handover_case {
    const char* name;
    void (*op)(task_struct*);
    bool captures_spefscr;
    bool strict;
};

void enable_kernel_spe_op(task_struct*)
{
    enable_kernel_spe();
}

const spe_handover_case spe_handover_cases[] = {
    {"giveup_all", giveup_all, false, false},
    {"giveup_all strict", giveup_all, false, true},
    {"giveup_spe", giveup_spe, false, false},
    {"spe_flush_to_thread", spe_flush_to_thread, true, false},
    {"flush_all_to_thread", flush_all_to_thread, true, false},
    {"flush_all_to_thread strict", flush_all_to_thread, true, true},
    {"enable_kernel_spe", enable_kernel_spe_op, false, false},
};

void spe_handover_operations()
{
    task_struct* self = get_current();
    thread_state saved_thread = self->thread;
    unsigned long saved_msr = mfmsr();
    unsigned long saved_spefscr = mfspr(SPRN_SPEFSCR);
    bool saved_strict = strict_msr_control;
    exception_regs fake_user;

    for (const spe_handover_case& c : spe_handover_cases) {
        memset(&fake_user, 0, sizeof(fake_user));
        fake_user.msr = MSR_USER;
        self->thread.user_regs = &fake_user;
        for (unsigned n = 0; n < 32; n++)
            self->thread.spe_upper[n] = 0x61000000 + (n << 8) + n;
        self->thread.spe_acc = 0xfedcba9876543210ull;
        self->thread.spefscr = 0;
        spe_load_upper(self);
        mtspr(SPRN_SPEFSCR, 0x00000044);
        memset(self->thread.spe_upper, 0, sizeof(self->thread.spe_upper));
        self->thread.spe_acc = 0;

        strict_msr_control = c.strict;
        c.op(self);
        strict_msr_control = saved_strict;
        bool live_spe = mfmsr() & MSR_SPE;

        unsigned wrong = 0;
        for (unsigned n = 0; n < 32; n++)
            if (self->thread.spe_upper[n] != 0x61000000 + (n << 8) + n)
                wrong++;
        u64 acc = self->thread.spe_acc;
        unsigned long spefscr = self->thread.spefscr;
        bool saved_spe = fake_user.msr & MSR_SPE;
        self->thread = saved_thread;
        mtmsr(saved_msr);
        isync();

        printk(KERN_INFO "ktest: SPE hand-over by %s\n", c.name);
        KTEST_EXPECT(wrong == 0);
        KTEST_EXPECT(acc == 0xfedcba9876543210ull);
        KTEST_EXPECT(!saved_spe);
        KTEST_EXPECT(spefscr == (c.captures_spefscr ? 0x44ul : 0ul));
        KTEST_EXPECT(live_spe == !c.strict);
    }
    mtspr(SPRN_SPEFSCR, saved_spefscr);
}

// A fork copies the parent's live SPE state, not a stale thread copy.
thread_state copied_thread;

void copy_task_record_on_parent()
{
    task_struct* t = get_current();
    exception_regs* regs = reinterpret_cast<exception_regs*>(addr(t->stack) + KSTACK_USER_REGS);
    memset(regs, 0, sizeof(*regs));
    regs->msr = MSR_USER;
    t->thread.user_regs = regs;
    for (unsigned n = 0; n < 32; n++)
        t->thread.spe_upper[n] = 0x62000000 + n;
    spe_load_upper(t);
    mtspr(SPRN_SPEFSCR, 0x00000021);
    memset(t->thread.spe_upper, 0, sizeof(t->thread.spe_upper));
    static task_struct child;
    KTEST_EXPECT(arch_copy_task_record(&child, t) == 0);
    copied_thread = child.thread;
    __msr_check_and_clear(MSR_SPE);
}

void copy_task_record_takes_live_spe_state()
{
    unsigned long saved_spefscr = mfspr(SPRN_SPEFSCR);
    run_on(&task_a, stack_a, &copy_task_record_on_parent);
    mtspr(SPRN_SPEFSCR, saved_spefscr);
    unsigned wrong = 0;
    for (unsigned n = 0; n < 32; n++)
        if (copied_thread.spe_upper[n] != 0x62000000 + n)
            wrong++;
    KTEST_EXPECT(wrong == 0);
    KTEST_EXPECT(copied_thread.spefscr == 0x21);
    KTEST_EXPECT(copied_thread.user_regs && !(copied_thread.user_regs->msr & MSR_SPE));
}

void msr_check_and_set_and_clear()
{
    unsigned long saved = mfmsr();
    __msr_check_and_clear(MSR_SPE);
    bool off = !(mfmsr() & MSR_SPE);
    unsigned long got = msr_check_and_set(MSR_SPE);
    bool on = mfmsr() & MSR_SPE;
    __msr_check_and_clear(MSR_SPE);
    bool off_again = !(mfmsr() & MSR_SPE);
    mtmsr(saved);
    isync();
    KTEST_EXPECT(off && on && off_again);
    KTEST_EXPECT(got == ((saved & ~MSR_SPE) | MSR_SPE));
    KTEST_EXPECT(msr_facilities_available & MSR_SPE);
}

void debug_regs_follow_internal_debug_mode()
{
    // Neither side in internal debug mode: the hardware is left alone.
    unsigned long iac1_before = mfspr(312);
    thread_debug_regs quiet = {0, 0, 0, 0, iac1_before + 0x100, 0, 0, 0};
    switch_booke_debug_regs(&quiet);
    KTEST_EXPECT(mfspr(312) == iac1_before);

    // The next task in internal debug mode, single-stepped: its compare values and
    // qualifiers are loaded, but the kernel keeps its own DBCR0 (the step is armed only by
    // the return to user mode). A return then loads the task's value, and the kernel's
    // value that the next entry puts back is still the kernel's, not the task's.
    unsigned long saved_msr = mfmsr();
    unsigned long saved[7] = {mfspr(312), mfspr(313), mfspr(316), mfspr(317), mfspr(308), mfspr(309),
                              mfspr(310)};
    constexpr unsigned long idm_ic = 0x48000000;
    thread_debug_regs idm = {idm_ic, 0, 0, 0, 0xc0001000, 0xc0002000, 0xc0003000, 0xc0004000};
    switch_booke_debug_regs(&idm);
    unsigned long got[5] = {mfspr(312), mfspr(313), mfspr(316), mfspr(317), mfspr(308)};
    bool de = mfmsr() & MSR_DE;

    task_struct* self = get_current();
    unsigned long own_dbcr0 = self->thread.debug_regs.dbcr0;
    unsigned long loads = kernel_dbcr0_save[1];
    self->thread.debug_regs.dbcr0 = idm_ic;
    __asm__ __volatile__("bl load_user_dbcr0" ::: "r10", "r11", "r12", "lr", "memory");
    unsigned long loaded = mfspr(308);
    unsigned long kernel_value = kernel_dbcr0_save[0];
    self->thread.debug_regs.dbcr0 = own_dbcr0;
    kernel_dbcr0_save[1] = loads;
    mtspr(308, saved[4]);
    mtspr(304, ~0ul);  // DBSR: whatever the armed step recorded
    mtspr(309, saved[5]);
    mtspr(310, saved[6]);
    mtspr(312, saved[0]);
    mtspr(313, saved[1]);
    mtspr(316, saved[2]);
    mtspr(317, saved[3]);
    mtmsr(saved_msr);
    isync();
    KTEST_EXPECT(got[0] == 0xc0001000 && got[1] == 0xc0002000);
    KTEST_EXPECT(got[2] == 0xc0003000 && got[3] == 0xc0004000);
    KTEST_EXPECT(got[4] == saved[4] && saved[4] == DBCR0_IDM_BIT);
    KTEST_EXPECT(!de);
    KTEST_EXPECT(loaded == idm_ic);
    KTEST_EXPECT(kernel_value == DBCR0_IDM_BIT);
}

// ---- prctls ----

// Kernel buffers stand in for user memory: the address limit lets them through.
struct limit_guard {
    unsigned long saved = get_addr_limit();
    explicit limit_guard(unsigned long l) { set_addr_limit(l); }
    ~limit_guard() { set_addr_limit(saved); }
};

void fp_exception_mode_prctls()
{
    struct {
        unsigned long val;
        int err;
        unsigned long stored;
        u32 read_back;
    } const cases[] = {
        {0x80 | 0x010000, 0, 0x010080, 0x010080},
        {0x80 | 0xff000000 | 0x1f0000, 0, 0x1f0080, 0x1f0080},
        {3, 0, 0x900, 3},
        {1, 0, 0x100, 1},
        {2, 0, 0x800, 2},
        {0, 0, 0, 0},
    };
    limit_guard lg(KERNEL_ADDR_LIMIT);
    task_struct t;
    memset(static_cast<void*>(&t), 0, sizeof(t));
    exception_regs regs;
    memset(&regs, 0, sizeof(regs));
    t.thread.user_regs = &regs;
    for (const auto& c : cases) {
        regs.msr = MSR_USER | MSR_FP;
        KTEST_EXPECT(set_fp_exception_mode(&t, c.val) == c.err);
        KTEST_EXPECT(t.thread.fp_exc_mode == c.stored);
        u32 out = 0xffffffff;
        KTEST_EXPECT(get_fp_exception_mode(&t, addr(&out)) == 0);
        KTEST_EXPECT(out == c.read_back);
        if (!(c.val & 0x80))
            KTEST_EXPECT(regs.msr == (MSR_USER | MSR_FP | c.stored));
    }
    // Out of range: refused, the mode is kept.
    KTEST_EXPECT(set_fp_exception_mode(&t, 4) == -EINVAL);
    KTEST_EXPECT(t.thread.fp_exc_mode == 0);
    // Without FP in the saved MSR the mode is only recorded.
    regs.msr = MSR_USER;
    KTEST_EXPECT(set_fp_exception_mode(&t, 3) == 0);
    KTEST_EXPECT(regs.msr == MSR_USER);
    // A bad user address.
    limit_guard user(0xbfffffff);
    KTEST_EXPECT(get_fp_exception_mode(&t, 0xfffffffc) == -EFAULT);
}

void endian_and_unaligned_prctls()
{
    limit_guard lg(KERNEL_ADDR_LIMIT);
    task_struct t;
    memset(static_cast<void*>(&t), 0, sizeof(t));
    exception_regs regs;
    memset(&regs, 0, sizeof(regs));
    regs.msr = MSR_USER | 0x1;
    KTEST_EXPECT(set_task_endian(&t, 0) == -EINVAL);  // a kernel thread has no user MSR
    t.thread.user_regs = &regs;
    KTEST_EXPECT(set_task_endian(&t, 1) == -EINVAL);
    KTEST_EXPECT(regs.msr == (MSR_USER | 0x1));
    KTEST_EXPECT(set_task_endian(&t, 0) == 0);
    KTEST_EXPECT(regs.msr == MSR_USER);
    u32 out = 0;
    KTEST_EXPECT(get_task_endian(&t, addr(&out)) == -EINVAL);

    KTEST_EXPECT(set_unaligned_control(&t, 2) == 0);
    KTEST_EXPECT(get_unaligned_control(&t, addr(&out)) == 0);
    KTEST_EXPECT(out == 2);
    limit_guard user(0xbfffffff);
    KTEST_EXPECT(get_unaligned_control(&t, 0xc0000000) == -EFAULT);
}

// ---- stacks ----

void validate_sp_bounds()
{
    task_struct t;
    memset(static_cast<void*>(&t), 0, sizeof(t));
    t.stack = stack_b;
    unsigned long base = addr(stack_b);
    struct {
        unsigned long sp;
        unsigned long n;
        int ok;
    } const cases[] = {
        {base, 16, 1},
        {base + 8192 - 16, 16, 1},
        {base + 8192 - 15, 16, 0},
        {base + 8192 - 200, 200, 1},
        {base + 8192 - 199, 200, 0},
        {base - 4, 16, 0},
        {base + 8192, 0, 1},
        {100, 16, 0},
        {8191, 0, 0},
        {base + 16, 0xffffff00, 0},  // a size that would wrap the top bound
    };
    for (const auto& c : cases)
        KTEST_EXPECT(validate_sp(c.sp, &t, c.n) == c.ok);
    // The interrupt stacks count for every task.
    if (hardirq_stack)
        KTEST_EXPECT(validate_sp(addr(hardirq_stack) + 64, &t, 16) == 1);
    if (softirq_stack)
        KTEST_EXPECT(validate_sp(addr(softirq_stack) + 8192 - 16, &t, 16) == 1);
}

void wait_channel_walk()
{
    task_struct* self = get_current();
    prepare_task(&task_a, stack_a, &switch_test_wchan_outer);
    switch_test_other_args[0] = &task_a.thread;
    switch_test_other_args[1] = &self->thread;
    unsigned long flags = mfmsr();
    __asm__ __volatile__("wrteei 0" ::: "memory");
    switch_kernel_stack(&self->thread, &task_a.thread);
    mtmsr(flags);

    task_a.state = 1;  // sleeping
    KTEST_EXPECT(task_wait_channel(&task_a) == addr(&switch_test_wchan_return));
    KTEST_EXPECT(refcount_read(&task_a.stack_refcount) == 1);
    task_a.state = 0;  // running: no channel
    KTEST_EXPECT(task_wait_channel(&task_a) == 0);
    task_a.state = 1;
    refcount_set(&task_a.stack_refcount, 0);  // stack gone
    KTEST_EXPECT(task_wait_channel(&task_a) == 0);
    refcount_set(&task_a.stack_refcount, 1);
    unsigned long ksp = task_a.thread.kernel_sp;
    task_a.thread.kernel_sp = 0x1000;  // not in any stack
    KTEST_EXPECT(task_wait_channel(&task_a) == 0);
    // A back chain that leaves the stack ends the walk.
    task_a.thread.kernel_sp = ksp;
    *reinterpret_cast<unsigned long*>(ksp) = addr(stack_b) + 64;
    KTEST_EXPECT(task_wait_channel(&task_a) == 0);
    KTEST_EXPECT(task_wait_channel(self) == 0);  // the current task
}

// ---- layout randomisation ----

void randomized_layout_bounds()
{
    task_struct* self = get_current();
    unsigned saved = self->personality;
    unsigned long sp = 0xbffff123;
    unsigned low = 0, unaligned = 0, varied = 0;
    for (int i = 0; i < 32; i++) {
        unsigned long s = arch_randomize_stack_top(sp);
        if (s != 0xbffff120)
            varied++;
        if (s > (sp & ~0xful) || s < sp - 0xfff - 0xf)
            low++;
        if (s & 0xf)
            unaligned++;
    }
    self->personality = ADDR_NO_RANDOMIZE;
    unsigned long fixed = arch_randomize_stack_top(sp);
    self->personality = saved;
    KTEST_EXPECT(low == 0 && unaligned == 0);
    KTEST_EXPECT(varied > 0);
    KTEST_EXPECT(fixed == 0xbffff120);

    mm_struct mm;
    memset(static_cast<void*>(&mm), 0, sizeof(mm));
    unsigned out_of_range = 0;
    for (int i = 0; i < 32; i++) {
        mm.brk = 0x10020345;
        unsigned long b = arch_randomize_heap_start(&mm);
        if (b < 0x10021000 || b > 0x10021000 + 0x7ff000 || (b & 0xfff))
            out_of_range++;
    }
    KTEST_EXPECT(out_of_range == 0);
    mm.brk = 0xfffff800;  // rounding up would wrap: the old break stays
    KTEST_EXPECT(arch_randomize_heap_start(&mm) == 0xfffff800);
}

}  // namespace

extern const test_case switch_cases[] = {
    {"switch_round_trip_keeps_registers", switch_round_trip_keeps_registers},
    {"switch_kernel_thread_stack_and_first_run", kernel_thread_stack_and_first_run},
    {"switch_user_fork_copies_parent_registers", user_fork_copies_parent_registers},
    {"switch_start_thread_clears_user_state", start_thread_clears_user_state},
    {"switch_exec_resets_debug_regs", exec_resets_debug_regs},
    {"switch_spe_state_moves", spe_state_moves_between_registers_and_thread},
    {"switch_spe_handover_operations", spe_handover_operations},
    {"switch_copy_task_record_takes_live_spe_state", copy_task_record_takes_live_spe_state},
    {"switch_msr_check_and_set_and_clear", msr_check_and_set_and_clear},
    {"switch_debug_regs_follow_idm", debug_regs_follow_internal_debug_mode},
    {"switch_fp_exception_mode_prctls", fp_exception_mode_prctls},
    {"switch_endian_and_unaligned_prctls", endian_and_unaligned_prctls},
    {"switch_validate_sp_bounds", validate_sp_bounds},
    {"switch_wait_channel_walk", wait_channel_walk},
    {"switch_randomized_layout_bounds", randomized_layout_bounds},
};
extern const unsigned switch_case_count = sizeof(switch_cases) / sizeof(switch_cases[0]);

}  // namespace varnu::ktest
