// Host tests have no architecture thread state beyond the pointer to a task's saved user
// registers, which tests fill in by hand.
#pragma once

namespace varnu {
struct exception_regs;
struct thread_state {
    exception_regs* user_regs;
};
}  // namespace varnu
