// Host stand-ins the mount-tree code links against until their owners land. Each is marked
// with its owner; the file goes at the merge.
#include <varnu/mnt_namespace.h>
#include <varnu/slab.h>

#include "../../../fs/mount.h"

namespace varnu {

// mntns: no test here gives a mount pins.
void kill_mount_pins(mount*) {}

// mntns: no namespace files exist in these tests.
bool is_mount_ns_file(const dentry*)
{
    return false;
}

bool mount_ns_loop(const dentry*)
{
    return false;
}

// mntns: the records the tests allocate themselves (zeroed, no inode number).
void free_mount_namespace(mount_namespace* ns)
{
    kfree(ns);
}

// mntns: the start-up that makes the initial namespace does not run in host tests.
mount_namespace* create_initial_mount_namespace(vfsmount*)
{
    return nullptr;
}

}  // namespace varnu
