// Processor topology as the "topology" group of each processor's device shows it. One
// processor, one core, no packages or dies described: every sibling mask is the processor
// itself.
#pragma once

#include <varnu/cpumask.h>

namespace varnu {

inline int topology_physical_package_id(unsigned) { return -1; }
inline int topology_die_id(unsigned) { return -1; }
inline int topology_core_id(unsigned) { return 0; }
// The sibling masks: only the processor's own bit.
inline unsigned long topology_sibling_mask(unsigned cpu) { return cpu < NR_CPUS ? 1UL << cpu : 0; }

constexpr int CPUHP_TOPOLOGY_PREPARE = 54;  // "base/topology:prepare"

}  // namespace varnu
