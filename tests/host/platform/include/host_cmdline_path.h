// Host stand-in for the task command line, which belongs to a subsystem not built yet. Tests set what the stand-ins report.
#pragma once

#include <stddef.h>

namespace varnu::host {

// task_cmdline_read copies these bytes (NUL separators included) for any task.
extern const char* task_cmdline;
extern size_t task_cmdline_len;

}  // namespace varnu::host
