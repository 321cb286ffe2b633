// Host stand-ins that let the namespace, listing and mount-call code link before the mount
// tree and the path walk are built. Each one belongs to the helper named above it; the
// simple ones do what the real code does for a tree without propagation, the others refuse.
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/mnt_namespace.h>
#include <varnu/namei.h>
#include <varnu/rwsem.h>
#include <varnu/wait.h>

#include "../../../fs/mount.h"

namespace varnu {

// ---- owned by h/mounts ----
DECLARE_RWSEM(mount_tree_sem);

mount* mount_next_in_tree(mount* p, mount* root)
{
    if (!list_empty(&p->mnt_children))
        return list_entry(p->mnt_children.next, &mount::mnt_sibling);
    for (;;) {
        if (p == root)
            return nullptr;
        mount* parent = p->mnt_parent;
        if (p->mnt_sibling.next != &parent->mnt_children)
            return list_entry(p->mnt_sibling.next, &mount::mnt_sibling);
        p = parent;
    }
}

static u64 standin_event_counter;
void namespace_touch(mount_namespace* ns)
{
    ns->event = ++standin_event_counter;
    wake_up_all(&ns->poll);
}

int propagation_dominating_id(mount* m, const path* root) { return 0; }
int mount_prepare_readonly(mount* m) { return m->mnt_writers ? -EBUSY : 0; }
void mount_drop_collected(mount* m) {}
mount* mount_copy_tree(mount* m, dentry* d, unsigned copy_flags) { return ERR_PTR<mount>(-ENOSYS); }
mount* mount_clone(mount* old, dentry* root, unsigned copy_flags) { return ERR_PTR<mount>(-ENOSYS); }
void mount_lock_tree_flags(mount* m) {}
bool mount_has_locked_children(mount* m, dentry* d) { return false; }
int mount_assign_group_ids(mount* m, bool recursive) { return -ENOSYS; }
void mount_change_propagation(mount* m, int type) {}
mountpoint* lock_mount_point(path* p) { return ERR_PTR<mountpoint>(-ENOSYS); }
void unlock_mount_point(mountpoint* mp) {}
int mount_graft(mount* m, mount* parent, mountpoint* mp) { return -ENOSYS; }
void mount_umount_tree(mount* m, unsigned how) {}
int mount_add(mount* newm, path* p, u32 flags) { return -ENOSYS; }
int mount_umount(mount* m, int flags) { return -ENOSYS; }
void mount_detach_and_put(mount* m) {}
mountpoint* mount_unhash(mount* m) { return nullptr; }
void mount_attach(mount* child, mount* parent, mountpoint* mp) {}
void mountpoint_put(mountpoint* mp, list_head* dentries) {}

}  // namespace varnu
