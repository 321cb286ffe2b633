// The processor's part of prctl: the unaligned-access control, the floating-point exception
// mode and the byte order of a thread (arch/powerpc/kernel/process_prctl.cpp).
#pragma once

namespace varnu {

struct task_struct;

// Each stores the thread's value as a 32-bit word at the user address `addr` (-EFAULT), or
// sets it (-EINVAL for a value the processor cannot honour).
[[nodiscard]] int arch_get_unalign_ctl(task_struct* t, unsigned long addr);
[[nodiscard]] int arch_set_unalign_ctl(task_struct* t, unsigned long value);
[[nodiscard]] int arch_get_fpexc_mode(task_struct* t, unsigned long addr);
[[nodiscard]] int arch_set_fpexc_mode(task_struct* t, unsigned long value);
[[nodiscard]] int arch_get_endian(task_struct* t, unsigned long addr);
[[nodiscard]] int arch_set_endian(task_struct* t, unsigned long value);

}  // namespace varnu
