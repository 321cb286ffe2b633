// The context switch and the per-task architecture state: switching tasks, building a new
// task's kernel stack, the register set of an executed program, the lazy SPE hand-over, the
// debug registers that follow a task and the thread-state prctls.
#pragma once

#include <asm/processor.h>
#include <asm/work_flags.h>
#include <uapi/varnu/clone.h>  // CLONE_SETTLS: the child's thread pointer (r2)
#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct task_struct;
struct exception_regs;
struct mm_struct;

// Where a task's user exception frame and its first switch frame lie in its kernel stack.
constexpr unsigned long KSTACK_USER_FRAME = 8192 - 200;    // the exception_frame
constexpr unsigned long KSTACK_USER_REGS = 8192 - 184;     // its exception_regs
constexpr unsigned long KSTACK_SWITCH_FRAME = 8192 - 400;  // a new task's switch frame
constexpr unsigned long USER_REGS_BYTES = 184;             // exception_regs to the frame end
constexpr unsigned long USER_ADDR_LIMIT = 0xbfffffff;

// The user MSR of a freshly executed program: the kernel MSR plus PR and EE.
constexpr unsigned long MSR_USER = 0x0002d002;

// Debug control bits the switch and exec care about.
constexpr unsigned long DBCR0_IDM_BIT = 0x40000000;
constexpr unsigned long DBCR1_USER_IAC = 0xcc00cc00;  // IAC1-4 compare in user mode only
constexpr unsigned long DBCR2_USER_DAC = 0xcc000000;  // DAC1-2 compare in user mode only

// prctl values of the floating-point exception mode.
constexpr unsigned long PR_FP_EXC_SW_ENABLE = 0x80;
constexpr unsigned long PR_FP_EXC_DIV = 0x010000;
constexpr unsigned long PR_FP_EXC_OVF = 0x020000;
constexpr unsigned long PR_FP_EXC_UND = 0x040000;
constexpr unsigned long PR_FP_EXC_RES = 0x080000;
constexpr unsigned long PR_FP_EXC_INV = 0x100000;
constexpr unsigned long PR_ENDIAN_BIG = 0;

// The MSR facility bits this CPU has and the switch manages (SPE); set once at CPU set-up.
extern unsigned long msr_facilities_available;
// "ppc_strict_facility_enable": turn a facility off again once the kernel is done with it.
extern bool strict_msr_control;

// The scheduler's switch: called with external interrupts disabled; returns, in the context
// of `next` once it is switched back to, the task that ran just before it.
// The common switch (switch.S) makes no C++ frame: only a task that uses the debug registers
// (or whose successor does) or a lazily switched facility goes through arch_switch_to_slow.
task_struct* arch_switch_to(task_struct* prev, task_struct* next);
extern "C" task_struct* arch_switch_to_slow(task_struct* prev, task_struct* next);

// Low-level: saves the callee-saved state of `prev` in a switch frame on its stack and
// resumes `next` from its own. Returns the previous task.
extern "C" task_struct* switch_kernel_stack(thread_state* prev, thread_state* next);

// Return addresses of a new task's first switch (its switch frame's nip slot).
extern "C" void child_first_return();
extern "C" void kthread_first_return();

// Fork and clone: builds the child's kernel stack. `usp` is the new user stack (0 keeps the
// parent's) or, for a kernel thread, its function; `arg` the kernel thread's argument.
[[nodiscard]] int copy_thread_tls(unsigned long clone_flags, unsigned long usp, unsigned long arg,
                                  task_struct* child, unsigned long tls);
[[nodiscard]] int arch_copy_task_record(task_struct* dst, task_struct* src);
void arch_release_thread(task_struct* task);

// Exec: the initial user register set.
void start_thread(exception_regs* regs, unsigned long entry, unsigned long sp);
void thread_reset_debug_regs();

// The SPE hand-over. The SPE state of a task lives in the registers while its saved MSR has
// SPE; these move it to its thread_state.
extern "C" void spe_save_upper(task_struct* task);
extern "C" void spe_load_upper(task_struct* task);
void giveup_spe(task_struct* task);
void giveup_all(task_struct* task);
void flush_all_to_thread(task_struct* task);
void spe_flush_to_thread(task_struct* task);
void enable_kernel_spe();

unsigned long msr_check_and_set(unsigned long bits);
void __msr_check_and_clear(unsigned long bits);

void switch_booke_debug_regs(const thread_debug_regs* next);
// The kernel's own DBCR0, which the entries from a task with its own debug control put back,
// and the count of the returns that loaded a task's since (head_e500.S).
extern "C" unsigned long kernel_dbcr0_save[2];
int ppc_breakpoint_available();

// 1 when [sp, sp + bytes) lies in the task's kernel stack or the interrupt stacks, else 0.
int validate_sp(unsigned long sp, task_struct* task, unsigned long bytes);
// Where a sleeping task waits: the first return address outside the scheduler, or 0.
unsigned long task_wait_channel(task_struct* task);

unsigned long arch_randomize_stack_top(unsigned long sp);
unsigned long arch_randomize_heap_start(mm_struct* mm);

// prctl back ends: 0 or a negative error number.
[[nodiscard]] int set_fp_exception_mode(task_struct* task, unsigned long val);
[[nodiscard]] int get_fp_exception_mode(task_struct* task, unsigned long adr);
[[nodiscard]] int set_task_endian(task_struct* task, unsigned long val);
[[nodiscard]] int get_task_endian(task_struct* task, unsigned long adr);
[[nodiscard]] int set_unaligned_control(task_struct* task, unsigned long val);
[[nodiscard]] int get_unaligned_control(task_struct* task, unsigned long adr);

}  // namespace varnu
