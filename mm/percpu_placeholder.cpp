// The per-CPU areas' start-up.
//
// PLACEHOLDER until the per-CPU allocator is built (see mm/slab.h): one processor, no areas
// to set up. (Image only.)
#ifndef VARNU_HOST
#include "../init/placeholders.h"

namespace varnu {

void percpu_areas_boot_setup() {}

}  // namespace varnu
#endif
