// The routing tables' /proc/net files read whole from in-image cases, for the benchmark cases
// that time them.
#pragma once

#include <varnu/types.h>

namespace varnu::ktest {

// /proc/net/FILE of the runner's namespace read whole in 4 KiB reads, through a scratch mount
// of /proc at DIR (made and removed here): the instructions per line after the first
// `header_lines`, lines being `line_bytes` long; 0 when the file could not be read, was not
// whole lines or listed fewer than `at_least` after its header.
u64 proc_net_read_cost(const char* dir, const char* file, u32 line_bytes, u32 header_lines, u32 at_least);

}  // namespace varnu::ktest
