// PLACEHOLDER until the mount namespaces' own change lands on this branch: what the mount
// tree needs of them in the image. Nothing gives a mount pins or opens a namespace file
// before then. (Image only: the host tests use the mount code's stand-ins; the namespace
// change deletes this file.)
#ifndef VARNU_HOST
#include <varnu/mnt_namespace.h>
#include <varnu/panic.h>
#include <varnu/slab.h>
#include <varnu/user_namespace.h>
#include <varnu/wait.h>

#include "mount.h"

namespace varnu {

void kill_mount_pins(mount*) {}

bool is_mount_ns_file(const dentry*)
{
    return false;
}

void free_mount_namespace(mount_namespace* ns)
{
    kfree(ns);
}

bool mount_ns_loop(const dentry*)
{
    return false;
}

// The first namespace, holding the root mount alone.
mount_namespace* create_initial_mount_namespace(vfsmount* root_mnt)
{
    auto* ns = static_cast<mount_namespace*>(kzalloc(sizeof(mount_namespace), GFP_KERNEL));
    if (!ns)
        panic("Can't allocate initial namespace");
    atomic_set(&ns->count, 1);
    list_init(&ns->list);
    init_waitqueue_head(&ns->poll);
    ns->user_ns = get_user_ns(&init_user_ns);
    ns->seq = 1;
    mount* m = real_mount(root_mnt);
    m->mnt_ns = ns;
    ns->root = m;
    ns->mounts = 1;
    list_push_back(&m->mnt_list, &ns->list);
    return ns;
}

}  // namespace varnu
#endif
