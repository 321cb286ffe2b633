// The cache-dropping control with the host tests' reset (host_hooks.h).
#include "fs/drop_caches.cpp"

#include <host_hooks.h>

namespace varnu {

void drop_caches_host_reset()
{
    drop_caches_quiet = 0;
    sysctl_drop_caches = 0;
}

}  // namespace varnu
