// The boot task. It runs the start routine on the initial stack and then becomes the idle
// task ("swapper").
#include <varnu/sched.h>

namespace varnu {

task_struct init_task = {
    .stack = init_stack,
    .local_flags = 0,
    .pid = 0,
    .comm = "swapper",
    .thread = {},  // the entry code sets stack_limit to the boot stack's base
    .flags = PF_KTHREAD,
    .stack_refcount = 1,
};

}  // namespace varnu
