// The caches' sysfs files with the host tests' reset (host_hooks.h).
#include "mm/slub_sysfs.cpp"

#include <host_hooks.h>

namespace varnu {

void slab_sysfs_state_reset()
{
    slab_pending_aliases = nullptr;
}

}  // namespace varnu
