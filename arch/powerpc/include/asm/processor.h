// Per-thread architecture state and the CPU-level routines of the e500 core. The entry code
// reaches the running task's thread_state through SPRG3, so the offsets below are fixed.
#pragma once

#define THREAD_KSP 0
#define THREAD_REGS 4
#define THREAD_UACCESS_LIMIT 8
#define USER_ADDR_LIMIT_HI 0xbfff  /* the user limit 0xbfffffff, upper half */
#define THREAD_SCRATCH_R11 32
#define THREAD_SCRATCH_R12 36
#define THREAD_SCRATCH_R13 40
#define THREAD_SCRATCH_CR 44
#define THREAD_PAGE_DIR 64
#define THREAD_STACK_LIMIT 68
#define THREAD_DBCR0 72
#define THREAD_SPE_UPPER 412
#define THREAD_SPE_ACC 544
#define THREAD_SPEFSCR 552
#define THREAD_SPE_USED 560

// Where the task record keeps what the prologs need, relative to its thread_state.
#define TASK_STACK 0
#define TASK_LOCAL_FLAGS 4
#define TASK_THREAD 32
// The entry code's work flags, and the scheduler's thread flags with their reschedule bit
// (for the inline need_resched() as well).
#define TASK_WORK_FLAGS 1004
#define TASK_THREAD_FLAGS 1008
#define TIF_NEED_RESCHED_BIT 0x4
#define THREAD_TO_TASK (-TASK_THREAD)

#define TLF_NAPPING 0x1

#ifndef __ASSEMBLY__
#include <stddef.h>
#include <varnu/types.h>

namespace varnu {

struct exception_regs;

// The Book-E debug registers as the task wants them while it runs.
struct thread_debug_regs {
    unsigned long dbcr0;
    unsigned long dbcr1;
    unsigned long dbcr2;
    unsigned long dbsr;
    unsigned long iac1;
    unsigned long iac2;
    unsigned long dac1;
    unsigned long dac2;
};

// Classic floating-point registers. The e500v2 has no such unit: the area only keeps the
// register-set layouts of signal frames and ptrace complete, and stays zero.
struct thread_fp_regs {
    u64 fpr[32];
    u64 fpscr;
    u64 pad;
};

// A hardware breakpoint request (address and two 16-bit fields).
struct thread_hw_breakpoint {
    unsigned long address;
    u16 type;
    u16 len;
};

struct thread_state {
    unsigned long kernel_sp;         // a switched-out task's stack pointer (its switch frame)
    exception_regs* user_regs;       // the user register set at the stack top; null: kernel thread
    unsigned long uaccess_limit;     // highest address the user-access routines accept
    // r11, r12, r13 and CR spill words of prologs and TLB refill (words 0-3); one cache line.
    alignas(32) unsigned long exc_scratch[8];
    u32* page_dir;                   // the address space's page directory, read by the TLB refill
    unsigned long stack_limit;       // base of the stack in use; at or below it is an overflow
    thread_debug_regs debug_regs;
    alignas(16) thread_fp_regs fp_regs;
    void* fp_state_ptr;              // always null: no floating-point unit to hand over
    unsigned long fp_exc_mode;       // floating-point exception mode (PR_SET_FPEXC)
    unsigned long unaligned_ctl;     // unaligned-access control (PR_SET_UNALIGN)
    thread_hw_breakpoint hw_brk;
    unsigned long last_trap;         // trap code of the exception that last raised a signal
    u8 load_count;                   // reload counters, cleared at exec
    u8 fp_load_count;
    unsigned long spe_upper[32];     // upper halves of GPR0-31 while the unit is not ours
    alignas(8) u64 spe_acc;          // the SPE accumulator
    unsigned long spefscr;           // SPE status and control
    unsigned long spefscr_snapshot;  // SPEFSCR at the last FP-exception prctl or SPE exception
    int spe_used;                    // the task has run SPE instructions
};

static_assert(offsetof(thread_state, kernel_sp) == THREAD_KSP);
static_assert(offsetof(thread_state, user_regs) == THREAD_REGS);
static_assert(offsetof(thread_state, uaccess_limit) == THREAD_UACCESS_LIMIT);
static_assert(offsetof(thread_state, exc_scratch) == THREAD_SCRATCH_R11);
static_assert(offsetof(thread_state, exc_scratch[1]) == THREAD_SCRATCH_R12);
static_assert(offsetof(thread_state, exc_scratch[2]) == THREAD_SCRATCH_R13);
static_assert(offsetof(thread_state, exc_scratch[3]) == THREAD_SCRATCH_CR);
static_assert(offsetof(thread_state, page_dir) == THREAD_PAGE_DIR);
static_assert(offsetof(thread_state, stack_limit) == THREAD_STACK_LIMIT);
static_assert(offsetof(thread_state, debug_regs.dbcr0) == THREAD_DBCR0);
static_assert(offsetof(thread_state, fp_regs) % 16 == 0 && sizeof(thread_fp_regs) == 272);
static_assert(offsetof(thread_state, spe_upper) == THREAD_SPE_UPPER);
static_assert(offsetof(thread_state, spe_acc) == THREAD_SPE_ACC);
static_assert(offsetof(thread_state, spefscr) == THREAD_SPEFSCR);
static_assert(offsetof(thread_state, spe_used) == THREAD_SPE_USED);

// The three level stacks of critical, debug and machine-check exceptions (8 KB each, base
// addresses). Boot memory provides them during architecture set-up; until then they point
// at one static stack so that an early level exception still has somewhere to go.
extern "C" void* crit_level_stack;
extern "C" void* debug_level_stack;
extern "C" void* mcheck_level_stack;

// The hard-interrupt and softirq stacks (8 KB each, base addresses; null until set-up).
extern void* hardirq_stack;
extern void* softirq_stack;

// CPU set-up of the e500 and e500v2 CPU descriptions: caches, the remaining vectors,
// machine checks on read-data errors.
struct cpu_table_entry;
extern "C" void e500v2_cpu_setup(unsigned long offset, cpu_table_entry* entry);
extern "C" void e500_vector_setup();
extern "C" void l1_dcache_flush();
extern "C" void cpu_down_flush_l1();
// The machine-check handler of the e500 CPU descriptions: decodes and reports the cause;
// above 0 when the check was recoverable.
extern "C" int mcsr_decode(exception_regs* regs);
int l2_cache_present();
void l2_backside_flush();

// Idle: the architecture step of the idle loop (entered with interrupts off, returns with
// them on) and the e500 doze/nap routine the board installs as its power-save hook.
void arch_idle_once();
extern "C" void e500_doze_idle();
extern "C" int powersave_nap_value;

// Resets the chip through the debug control register; does not return.
extern "C" __attribute__((noreturn)) void abort();

}  // namespace varnu
#endif
