// The context switch and the new task's frame set-up, on the host: the platform's stand-ins
// (sched.cpp, task.cpp) record what they were given; see host_sched.h.
#pragma once

namespace varnu {

struct task_struct;
struct exception_regs;
struct mm_struct;

// The user address limit a program runs with (last user byte), as on the e500.
constexpr unsigned long USER_ADDR_LIMIT = 0xbfffffff;

// Called with interrupts disabled; returns, once `next` runs, the task that ran before it.
task_struct* arch_switch_to(task_struct* prev, task_struct* next);

// Fork and clone: the child's register and switch frames. A kernel thread gets `usp` as its
// function and `arg` as its argument.
[[nodiscard]] int copy_thread_tls(unsigned long clone_flags, unsigned long usp, unsigned long arg,
                                  task_struct* child, unsigned long tls);

// Exec: the initial user register set, the debug-state reset and the layout randomisation
// (exec_arch.cpp records the register set; see host_exec.h).
void start_thread(exception_regs* regs, unsigned long entry, unsigned long sp);
void thread_reset_debug_regs();
unsigned long arch_randomize_stack_top(unsigned long sp);
unsigned long arch_randomize_heap_start(mm_struct* mm);

// Where a sleeping task waits: the thread state's wait_channel word (0: nowhere known).
unsigned long task_wait_channel(task_struct* task);

// Fork: copies the task record once the parent's live register state is in it.
[[nodiscard]] int arch_copy_task_record(task_struct* dst, task_struct* src);

// prctl's processor values, as on the e500 (tests/host/platform/prctl.cpp keeps them in the
// twin of the thread state): 0 or a negative error number.
constexpr unsigned long PR_FP_EXC_SW_ENABLE = 0x80;
constexpr unsigned long PR_FP_EXC_DIV = 0x010000;
constexpr unsigned long PR_FP_EXC_OVF = 0x020000;
constexpr unsigned long PR_FP_EXC_UND = 0x040000;
constexpr unsigned long PR_FP_EXC_RES = 0x080000;
constexpr unsigned long PR_FP_EXC_INV = 0x100000;
constexpr unsigned long PR_ENDIAN_BIG = 0;
[[nodiscard]] int set_fp_exception_mode(task_struct* task, unsigned long val);
[[nodiscard]] int get_fp_exception_mode(task_struct* task, unsigned long adr);
[[nodiscard]] int set_task_endian(task_struct* task, unsigned long val);
[[nodiscard]] int get_task_endian(task_struct* task, unsigned long adr);
[[nodiscard]] int set_unaligned_control(task_struct* task, unsigned long val);
[[nodiscard]] int get_unaligned_control(task_struct* task, unsigned long adr);

}  // namespace varnu
