// The architecture's half of process tracing on the host: requests pass straight to the
// portable code, the stepping hooks only record what was asked, and the register-set view
// has one set (note type 1) over the first words of the host's saved registers.
#pragma once

namespace varnu::host {

constexpr unsigned host_regset_words = 8;  // gpr[0..7]

// The last stepping mode asked of the architecture: 0 none, 1 single-step, 2 branch-step.
extern int ptrace_step_mode;

}  // namespace varnu::host
