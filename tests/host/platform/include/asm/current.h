// Host tests run as the boot task.
#pragma once

namespace varnu {
struct task_struct;
task_struct* get_current();
}  // namespace varnu

#define current (::varnu::get_current())
