// Host stand-ins for the task command line and file paths, which belong to subsystems not
// built yet. Tests set what the stand-ins report.
#pragma once

#include <stddef.h>

namespace varnu::host {

// task_cmdline_read copies these bytes (NUL separators included) for any task.
extern const char* task_cmdline;
extern size_t task_cmdline_len;
// file_path reports this text for any file, or -ENAMETOOLONG while it is null.
extern const char* file_path_text;

}  // namespace varnu::host
