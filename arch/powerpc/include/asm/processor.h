// Per-thread architecture state and the CPU-level routines of the e500 core. The entry code
// reaches the running task's thread_state through SPRG3, so the offsets below are fixed.
#pragma once

#define THREAD_KSP 0
#define THREAD_REGS 4
#define THREAD_STACK_LIMIT 8
#define THREAD_SCRATCH_R11 12
#define THREAD_SCRATCH_R12 16
#define THREAD_SCRATCH_R13 20
#define THREAD_SCRATCH_CR 24
#define THREAD_DBCR0 28
#define THREAD_PAGE_DIR 32

// Where the task record keeps what the prologs need, relative to its thread_state.
#define TASK_STACK 0
#define TASK_LOCAL_FLAGS 4
#define TASK_THREAD 28
#define THREAD_TO_TASK (-TASK_THREAD)

#define TLF_NAPPING 0x1

#ifndef __ASSEMBLY__
#include <stddef.h>
#include <varnu/types.h>

namespace varnu {

struct exception_regs;

struct thread_state {
    unsigned long ksp;          // saved kernel stack pointer while switched out
    exception_regs* regs;       // registers of the last entry from user mode
    unsigned long stack_limit;  // base of the stack in use; at or below it is an overflow
    unsigned long scratch[4];   // r11, r12, r13 and CR spill words of prologs and TLB refill
    unsigned long dbcr0;        // the task's own debug control
    u32* page_dir;              // the address space's page directory, read by the TLB refill
};

#ifndef VARNU_HOST
static_assert(offsetof(thread_state, regs) == THREAD_REGS);
static_assert(offsetof(thread_state, stack_limit) == THREAD_STACK_LIMIT);
static_assert(offsetof(thread_state, scratch) == THREAD_SCRATCH_R11);
static_assert(offsetof(thread_state, dbcr0) == THREAD_DBCR0);
static_assert(offsetof(thread_state, page_dir) == THREAD_PAGE_DIR);
#endif

// The three level stacks of critical, debug and machine-check exceptions (8 KB each, base
// addresses). Boot memory provides them during architecture set-up; until then they point
// at one static stack so that an early level exception still has somewhere to go.
extern "C" void* crit_level_stack;
extern "C" void* debug_level_stack;
extern "C" void* mcheck_level_stack;

// CPU set-up of the e500 and e500v2 CPU descriptions: caches, the remaining vectors,
// machine checks on read-data errors.
struct cpu_table_entry;
extern "C" void e500v2_cpu_setup(unsigned long offset, cpu_table_entry* entry);
extern "C" void e500_vector_setup();
extern "C" void l1_dcache_flush();
extern "C" void cpu_down_flush_l1();
int l2_cache_present();
void l2_backside_flush();

// Idle: the architecture step of the idle loop (entered with interrupts off, returns with
// them on) and the e500 doze/nap routine the board installs as its power-save hook.
void arch_idle_once();
extern "C" void e500_doze_idle();
extern int powersave_nap;

// Resets the chip through the debug control register; does not return.
extern "C" __attribute__((noreturn)) void abort();

}  // namespace varnu
#endif
