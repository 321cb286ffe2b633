// The RAS consumer count with the host tests' hooks (host_hooks.h): its start-up step run on
// demand, and its directory forgotten again.
#include "drivers/ras/ras.cpp"

#include <host_hooks.h>

namespace varnu {

int ras_host_init() { return ras_debugfs_init(); }

dentry* ras_host_dir() { return ras_debugfs_dir; }

void ras_host_reset()
{
    debugfs_remove_recursive(ras_debugfs_dir);
    ras_debugfs_dir = nullptr;
}

}  // namespace varnu
