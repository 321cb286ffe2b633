// PLACEHOLDER until the mount tree is built: what the dentry cache, the walk and the
// namespaces need of it. No mount is ever attached before then, so there is nothing on a
// dentry to find or to detach, no child to step to and no tree to copy. (Image only; the
// mount tree's own change deletes this file.)
#ifndef VARNU_HOST
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/rwsem.h>

#include "mount.h"

namespace varnu {

seqcount_t mount_hash_seq;

mount* mount_hash_find(vfsmount*, const dentry*)
{
    return nullptr;
}

void mount_detach_all_on(dentry*) {}

DECLARE_RWSEM(mount_tree_sem);
void mount_tree_lock() { down_write(&mount_tree_sem); }
void mount_tree_unlock() { up_write(&mount_tree_sem); }
void mount_hash_lock() { write_seqcount_begin(&mount_hash_seq); }
void mount_hash_unlock() { write_seqcount_end(&mount_hash_seq); }

vfsmount* mount_lookup_child(const path*)
{
    return nullptr;
}

bool mount_legitimize(vfsmount* m, unsigned seq)
{
    if (read_seqcount_retry(&mount_hash_seq, seq))
        return false;
    if (m)
        mntget(m);
    return true;
}

int mount_finish_automount(vfsmount*, path*)
{
    return -EINVAL;
}

mount* mount_next_in_tree(mount*, mount*)
{
    return nullptr;
}

mount* mount_copy_tree(mount*, dentry*, unsigned)
{
    return ERR_PTR<mount>(-ENOSYS);
}

void mount_lock_tree_flags(mount*) {}
void mount_drop_collected(mount*) {}

}  // namespace varnu
#endif
