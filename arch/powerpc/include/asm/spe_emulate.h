// Software completion of SPE floating-point instructions the hardware traps on.
#pragma once

#include <asm/ptrace.h>

namespace varnu {

// After an SPE data exception: completes the instruction at regs->nip. 0 done (the caller
// steps past it), 1 done and an exception the task enabled occurred (SIGFPE), -EFAULT the
// instruction could not be read, -EINVAL not an SPE floating-point instruction, -ENOSYS an
// SPE instruction that is not handled (SIGFPE).
int spe_fp_emulate(exception_regs* regs);
// After an SPE round exception, with regs->nip moved back to the instruction: rounds its
// result in the direction of the mode. 0, 1 (inexact enabled), -EFAULT, -EINVAL, -ENOSYS.
int spe_round_fixup(exception_regs* regs);

}  // namespace varnu
