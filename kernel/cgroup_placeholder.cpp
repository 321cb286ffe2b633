// The control groups' start-up.
//
// PLACEHOLDER until control groups are built (include/varnu/cgroup.h): no hierarchy to set
// up.
#include "../init/placeholders.h"

namespace varnu {

void cgroup_boot_early() {}
void cgroup_boot_init() {}

}  // namespace varnu
