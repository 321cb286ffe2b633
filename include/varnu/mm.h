// Memory utility helpers.
//
// PLACEHOLDER until the memory utility helpers exist: only what the kernel library already
// names, declared as they keep it. Nothing in the image defines task_cmdline_read yet.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct task_struct;

// Copies up to `buflen` bytes of the task's command line (NUL-separated arguments) into
// `buffer`; returns the bytes copied, 0 for a kernel thread.
[[nodiscard]] int task_cmdline_read(task_struct* task, char* buffer, int buflen);

}  // namespace varnu
