// PLACEHOLDER until the mount namespaces' own change lands on this branch: what the mount
// tree needs of them in the image. Nothing gives a mount pins or opens a namespace file
// before then. (Image only: the host tests use the mount code's stand-ins; the namespace
// change deletes this file.)
#ifndef VARNU_HOST
#include <varnu/mnt_namespace.h>
#include <varnu/slab.h>

#include "mount.h"

namespace varnu {

void kill_mount_pins(mount*) {}

bool is_mount_ns_file(const dentry*)
{
    return false;
}

bool mount_ns_loop(const dentry*)
{
    return false;
}

void free_mount_namespace(mount_namespace* ns)
{
    kfree(ns);
}

}  // namespace varnu
#endif
