// Host tests have no architecture thread state beyond the pointer to a task's saved user
// registers, which tests fill in by hand, and the words prctl keeps per thread.
#pragma once

namespace varnu {
struct exception_regs;
struct thread_state {
    exception_regs* user_regs;
    unsigned long fp_exc_mode;    // floating-point exception mode (PR_SET_FPEXC)
    unsigned long unaligned_ctl;  // unaligned-access control (PR_SET_UNALIGN)
    unsigned long wait_channel;   // what task_wait_channel reports; tests set it by hand
};

// The idle loop's wait for an interrupt (sched.cpp): entered with interrupts off, returns
// with them on.
void arch_idle_once();
}  // namespace varnu
