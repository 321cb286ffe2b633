// The external-interrupt entry on the e500 itself: interrupts move onto the hard-interrupt
// stack unless they already run on one of the two interrupt stacks, softirqs onto their own,
// the stack limit follows the stack in use and comes back, and the architecture counters
// read out as /proc/interrupts rows. The idle routine waits for an interrupt and, woken by
// it, returns to its caller with the caller's stack and registers.
#include <asm/hardirq.h>
#include <asm/machdep.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <varnu/hardirq.h>
#include <varnu/interrupt.h>
#include <varnu/irq_regs.h>
#include <varnu/irqflags.h>
#include <varnu/ktl/initializer_list.h>
#include <varnu/preempt.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/string.h>

#undef current
#include "../ktest.h"

// idle_probe(out): r13-r31 set to 0x3c000000 + n, e500_doze_idle called, then r1 before and
// after and r13-r31 recorded in out[0], out[1], out[2..20]. The caller's r13-r31 are kept.
extern "C" void idle_probe(unsigned long* out);
__asm__(R"(
	.section .text.idle_probe, "ax"
	.globl	idle_probe
idle_probe:
	stwu	1, -96(1)
	mflr	0
	stw	0, 100(1)
	stmw	13, 16(1)
	stw	3, 8(1)
	stw	1, 0(3)
	.irp	n, 13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
	lis	\n, 0x3c00
	ori	\n, \n, \n
	.endr
	bl	e500_doze_idle
	lwz	3, 8(1)
	stw	1, 4(3)
	stmw	13, 8(3)
	lmw	13, 16(1)
	lwz	0, 100(1)
	mtlr	0
	addi	1, 1, 96
	blr
)");

namespace varnu::ktest {

namespace {

alignas(8192) char call_stack[8192];

unsigned long live_sp()
{
    unsigned long sp;
    __asm__ __volatile__("mr %0, 1" : "=r"(sp));
    return sp;
}

unsigned long seen_sp, seen_limit, seen_frame, seen_backchain, seen_arg;

void record_stack(unsigned long arg)
{
    volatile char own_frame[16];  // keeps a frame of our own below the pushed one
    own_frame[0] = 0;
    seen_arg = arg;
    seen_sp = live_sp();
    seen_limit = get_current()->thread.stack_limit;
    // Our caller's frame is the one irq_stack_call pushed.
    seen_frame = *reinterpret_cast<unsigned long*>(seen_sp);
    seen_backchain = *reinterpret_cast<unsigned long*>(seen_frame);
}

void stack_call_moves_stack_and_limit()
{
    unsigned long limit = get_current()->thread.stack_limit;
    unsigned long sp = live_sp();
    irq_stack_call(0x5150, record_stack, call_stack);
    unsigned long base = reinterpret_cast<unsigned long>(call_stack);
    KTEST_EXPECT(seen_arg == 0x5150);
    KTEST_EXPECT(seen_sp > base && seen_sp < base + 8192 - 16);
    KTEST_EXPECT(seen_limit == base);
    // The pushed frame sits at the top and chains back to the stack we came from.
    KTEST_EXPECT(seen_frame == base + 8192 - 16);
    KTEST_EXPECT(seen_backchain == sp);
    KTEST_EXPECT(get_current()->thread.stack_limit == limit);
}

// A stand-in for the controller's acknowledge: records where it ran and what it saw.
unsigned fetch_result;
unsigned long fetch_stack;
exception_regs* fetch_regs;
bool fetch_in_irq;

unsigned recording_fetch()
{
    fetch_stack = live_sp() & ~8191ul;
    fetch_regs = get_irq_regs();
    fetch_in_irq = in_irq();
    return fetch_result;
}

struct fetch_swap {
    unsigned (*saved)() = ppc_md.irq_fetch;
    fetch_swap() { ppc_md.irq_fetch = recording_fetch; }
    ~fetch_swap() { ppc_md.irq_fetch = saved; }
};

exception_regs fake_regs;

void enter_from_irq_stack(unsigned long)
{
    irq_entry(&fake_regs);
}

void irq_entry_runs_on_the_interrupt_stacks()
{
    KTEST_EXPECT(hardirq_stack != nullptr && softirq_stack != nullptr);
    if (!hardirq_stack || !softirq_stack)
        return;
    fetch_swap swap;
    unsigned long flags = local_irq_save();
    int count = preempt_count();
    exception_regs* outer = get_irq_regs();
    u32 spurious = irq_stat.spurious_irqs;

    // From a task stack: onto the hard-interrupt stack; nothing pending counts as spurious.
    fetch_result = 0;
    fetch_stack = 0;
    irq_entry(&fake_regs);
    unsigned long from_task = fetch_stack;
    bool regs_seen = fetch_regs == &fake_regs && fetch_in_irq;
    u32 spurious_after = irq_stat.spurious_irqs;
    exception_regs* regs_after = get_irq_regs();
    int count_after = preempt_count();

    // Already on the softirq stack: stays there.
    fetch_stack = 0;
    irq_stack_call(0, enter_from_irq_stack, softirq_stack);
    unsigned long from_softirq = fetch_stack;
    // Already on the hard-interrupt stack (a nested entry): stays there too.
    fetch_stack = 0;
    irq_stack_call(0, enter_from_irq_stack, hardirq_stack);
    unsigned long from_hardirq = fetch_stack;

    // A number the controller reports is not spurious, even when nothing handles it.
    fetch_result = 4095;
    u32 before_numbered = irq_stat.spurious_irqs;
    irq_entry(&fake_regs);
    u32 after_numbered = irq_stat.spurious_irqs;
    local_irq_restore(flags);

    KTEST_EXPECT(from_task == reinterpret_cast<unsigned long>(hardirq_stack));
    KTEST_EXPECT(regs_seen);
    KTEST_EXPECT(spurious_after == spurious + 1);
    KTEST_EXPECT(regs_after == outer);
    KTEST_EXPECT(count_after == count);
    KTEST_EXPECT(from_softirq == reinterpret_cast<unsigned long>(softirq_stack));
    KTEST_EXPECT(from_hardirq == reinterpret_cast<unsigned long>(hardirq_stack));
    KTEST_EXPECT(after_numbered == before_numbered);
}

unsigned long softirq_seen_stack;
unsigned softirq_runs;

void on_block_softirq(softirq_action*)
{
    softirq_runs++;
    softirq_seen_stack = live_sp() & ~8191ul;
}

void softirqs_run_on_their_own_stack()
{
    if (!softirq_stack) {
        KTEST_EXPECT(softirq_stack != nullptr);
        return;
    }
    // The block layer's completions run in this slot: it is given back as it was.
    softirq_fn saved = softirq_register_action(BLOCK_SOFTIRQ, on_block_softirq);
    softirq_runs = 0;
    softirq_seen_stack = 0;
    unsigned long flags = local_irq_save();
    softirq_set_pending_bit(BLOCK_SOFTIRQ);
    softirq_run_on_irq_stack();
    unsigned long seen = softirq_seen_stack;
    unsigned runs = softirq_runs;
    u32 pending = local_softirq_pending();
    local_irq_restore(flags);
    (void)softirq_register_action(BLOCK_SOFTIRQ, saved);
    KTEST_EXPECT(runs == 1);
    KTEST_EXPECT(seen == reinterpret_cast<unsigned long>(softirq_stack));
    KTEST_EXPECT(!(pending & (1u << BLOCK_SOFTIRQ)));
}

void interrupt_counter_rows_and_total()
{
    // With interrupts masked: the tick counts into irq_stat while the fixture is in place.
    unsigned long flags = local_irq_save();
    irq_cpustat saved = irq_stat;
    irq_stat = {0x8000, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    char buf[512];
    seq_file m = {buf, sizeof(buf), 0, 0};
    int r = arch_show_interrupt_counts(&m, 3);
    u64 total = arch_irq_stat_total(0);
    irq_stat = saved;
    local_irq_restore(flags);
    buf[m.count < sizeof(buf) ? m.count : sizeof(buf) - 1] = 0;
    const char* expected =
        "LOC:          1   Local timer interrupts for timer event device\n"
        "BCT:          2   Broadcast timer interrupts for timer event device\n"
        "LOC:          3   Local timer interrupts for others\n"
        "SPU:          6   Spurious interrupts\n"
        "PMI:          4   Performance monitoring interrupts\n"
        "MCE:          5   Machine check exceptions\n"
        "NMI:          8   System Reset interrupts\n";
    KTEST_EXPECT(r == 0);
    KTEST_EXPECT(strcmp(buf, expected) == 0);
    KTEST_EXPECT(total == 45);  // the nine counters, not the pending word
    KTEST_EXPECT(virq_to_hw(4095) == 0);  // no such interrupt
}

void idle_wakes_and_returns_to_its_caller()
{
    int saved_nap = powersave_nap_value;
    unsigned long saved_hid0 = mfspr(SPRN_HID0);
    for (int nap : {0, 1}) {
        powersave_nap_value = nap;
        u32 timer_before = irq_stat.timer_irqs_event + irq_stat.timer_irqs_others;
        unsigned long flags = local_irq_save();
        unsigned long out[21] = {};
        mtspr(SPRN_DEC, 20000);  // the interrupt that ends the wait
        idle_probe(out);
        bool ee_on = mfmsr() & MSR_EE;
        unsigned long hid0 = mfspr(SPRN_HID0);
        local_irq_restore(flags);
        mtspr(SPRN_HID0, saved_hid0);
        isync();

        printk(KERN_INFO "ktest: idle with powersave-nap %d\n", nap);
        KTEST_EXPECT(out[1] == out[0]);
        unsigned bad = 0;
        for (unsigned i = 0; i < 19; i++)
            if (out[2 + i] != 0x3c000000ul + 13 + i)
                bad++;
        KTEST_EXPECT(bad == 0);
        KTEST_EXPECT(ee_on);
        KTEST_EXPECT(!(get_current()->local_flags & TLF_NAPPING));
        KTEST_EXPECT(irq_stat.timer_irqs_event + irq_stat.timer_irqs_others > timer_before);
        KTEST_EXPECT((hid0 & (HID0_DOZE | HID0_NAP)) == (nap ? HID0_NAP : HID0_DOZE));
    }
    powersave_nap_value = saved_nap;
}

}  // namespace

extern const test_case irq_stack_cases[] = {
    {"irq_stack_call_moves_stack_and_limit", stack_call_moves_stack_and_limit},
    {"irq_entry_runs_on_the_interrupt_stacks", irq_entry_runs_on_the_interrupt_stacks},
    {"irq_softirqs_run_on_their_own_stack", softirqs_run_on_their_own_stack},
    {"irq_counter_rows_and_total", interrupt_counter_rows_and_total},
    {"irq_idle_wakes_and_returns_to_its_caller", idle_wakes_and_returns_to_its_caller},
};
extern const unsigned irq_stack_case_count = sizeof(irq_stack_cases) / sizeof(irq_stack_cases[0]);

}  // namespace varnu::ktest
