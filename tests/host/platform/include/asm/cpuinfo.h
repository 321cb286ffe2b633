// Host twin of the processor files' seam: a one-record /proc/cpuinfo iterator, fixed
// speculation texts and cache-information hooks driven by tests (host_cpuinfo.h).
#pragma once

#include <varnu/types.h>

namespace varnu {

struct seq_operations;

// The iterator of /proc/cpuinfo: one record for CPU 0, then the machine summary.
extern const seq_operations arch_cpuinfo_seq_ops;
// Run before /proc/cpuinfo opens: nothing to prepare on this processor.
inline void arch_cpuinfo_prepare() {}

// The "spectre_v1" and "spectre_v2" texts into a page: their length.
ssize_t arch_spectre_v1_show(char* buf);
ssize_t arch_spectre_v2_show(char* buf);

// The generic cache-information layer's platform hooks: the number of cache leaves of a
// processor, or -ENOENT (the e500 describes its caches through its own directories), and
// filling them.
int cacheinfo_count_leaves(unsigned cpu);
int cacheinfo_fill_leaves(unsigned cpu);

}  // namespace varnu
