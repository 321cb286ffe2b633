// The old numeric sysctl call with the host tests' hooks (host_hooks.h).
#include "kernel/sysctl_binary.cpp"

#include <host_hooks.h>
#include <varnu/string.h>

namespace varnu::host {

void sysctl_binary_reset() { memset(seen_names, 0, sizeof(seen_names)); }

}  // namespace varnu::host
