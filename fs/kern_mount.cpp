// Mounts without a place in any tree: the internal mounts of pseudo file systems, submounts
// of automounting file systems, private clones for stacking file systems and the mount of a
// subtree; the conversion of a configured context into a mount; the pins that end other
// objects with a mount or superblock; and the path checks other subsystems ask of the tree.
//
// An internal mount carries MNT_NS_INTERNAL as its namespace, so that no check ever takes it
// for a mount of a namespace, and it is released at once on its last put.
#include <varnu/bug.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs_context.h>
#include <varnu/fs_struct.h>
#include <varnu/irqflags.h>
#include <varnu/mnt_namespace.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/rcupdate.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/user_namespace.h>
#include <varnu/wait.h>

#include "mount.h"

namespace varnu {

// ---- contexts into mounts --------------------------------------------------------------------

vfsmount* vfs_create_mount(fs_context* fc)
{
    if (!fc->root)
        return ERR_PTR<vfsmount>(-EINVAL);
    mount* m = alloc_mount_record(fc->source ? fc->source : "none");
    if (!m)
        return ERR_PTR<vfsmount>(-ENOMEM);
    if (fc->sb_flags & SB_KERNMOUNT)
        m->mnt.mnt_flags = MFLAG_INTERNAL;
    superblock* sb = fc->root->d_sb;
    atomic_inc(&sb->s_active);
    m->mnt.mnt_sb = sb;
    m->mnt.mnt_root = dget(fc->root);
    m->mnt_mountpoint = m->mnt.mnt_root;
    m->mnt_parent = m;
    mount_hash_lock();
    list_push_back(&m->mnt_sb_link, &sb->s_mounts);
    mount_hash_unlock();
    return &m->mnt;
}

vfsmount* fc_mount(fs_context* fc)
{
    int err = vfs_get_tree(fc);
    if (err)
        return ERR_PTR<vfsmount>(err);
    // vfs_get_tree leaves the superblock's umount lock held for writing.
    up_write(&fc->root->d_sb->s_umount);
    return vfs_create_mount(fc);
}

namespace {

// The body of vfs_kern_mount, on the context made for it: the source, the data, the mount.
vfsmount* kern_mount_with_context(fs_context* fc, const char* name, void* data)
{
    int err = 0;
    if (name)
        err = vfs_parse_fs_string(fc, "source", name, strlen(name));
    if (!err)
        err = parse_mount_data_blob(fc, data);
    return err ? ERR_PTR<vfsmount>(err) : fc_mount(fc);
}

}  // namespace

vfsmount* vfs_kern_mount(fs_type* type, u32 sb_flags, const char* name, void* data)
{
    if (!type)
        return ERR_PTR<vfsmount>(-EINVAL);
    fs_context* fc = fs_context_for_mount(type, sb_flags);
    if (IS_ERR(fc))
        return ERR_PTR<vfsmount>(PTR_ERR(fc));
    vfsmount* mnt = kern_mount_with_context(fc, name, data);
    put_fs_context(fc);
    return mnt;
}

vfsmount* kern_mount(fs_type* type)
{
    vfsmount* mnt = vfs_kern_mount(type, SB_KERNMOUNT, type->name, nullptr);
    if (!IS_ERR(mnt))
        real_mount(mnt)->mnt_ns = MNT_NS_INTERNAL;
    return mnt;
}

void kern_unmount(vfsmount* mnt)
{
    if (!mnt || IS_ERR(mnt))
        return;
    real_mount(mnt)->mnt_ns = nullptr;
    // Lock-free walks that started on the mount finish before the last reference goes.
    synchronize_rcu();
    mntput(mnt);
}

vfsmount* vfs_submount(const dentry* mountpoint, fs_type* type, const char* name, void* data)
{
    // A file system of a less privileged namespace may not make the kernel mount others.
    if (mountpoint->d_sb->s_user_ns != &init_user_ns)
        return ERR_PTR<vfsmount>(-EPERM);
    return vfs_kern_mount(type, SB_SUBMOUNT, name, data);
}

vfsmount* clone_private_mount(const path* p)
{
    mount* old = real_mount(p->mnt);
    rwsem_read_guard g(&mount_tree_sem);
    if ((old->mnt.mnt_flags & MFLAG_UNBINDABLE) || old->mnt_ns != current->nsproxy->mnt_ns ||
        mount_has_locked_children(old, p->dentry))
        return ERR_PTR<vfsmount>(-EINVAL);
    mount* copy = mount_clone(old, p->dentry, MCOPY_PRIVATE);
    if (IS_ERR(copy))
        return ERR_PTR<vfsmount>(PTR_ERR(copy));
    return &copy->mnt;
}

dentry* mount_subtree(vfsmount* m, const char* name)
{
    mount_namespace* ns = alloc_mount_namespace(&init_user_ns, mount_ns_anon::yes);
    if (IS_ERR(ns)) {
        mntput(m);
        return ERR_PTR<dentry>(PTR_ERR(ns));
    }
    mount* r = real_mount(m);
    r->mnt_ns = ns;
    ns->root = r;
    ns->mounts++;
    list_push_back(&r->mnt_list, &ns->list);

    path found;
    int err = vfs_path_lookup(m->mnt_root, m, name, WALK_FOLLOW | WALK_AUTOMOUNT, &found);
    // The only reference: the tree goes with the namespace.
    put_mount_namespace(ns);
    if (err)
        return ERR_PTR<dentry>(err);
    superblock* sb = found.dentry->d_sb;
    atomic_inc(&sb->s_active);
    mntput(found.mnt);
    down_write(&sb->s_umount);
    return found.dentry;
}

// ---- path checks -----------------------------------------------------------------------------

bool path_is_under(const path* p1, const path* p2)
{
    rcu_read_lock();
    mount* m = real_mount(p1->mnt);
    dentry* d = p1->dentry;
    while (&m->mnt != p2->mnt && mnt_has_parent(m)) {
        d = m->mnt_mountpoint;
        m = m->mnt_parent;
    }
    bool under = &m->mnt == p2->mnt && is_subdir(d, p2->dentry);
    rcu_read_unlock();
    return under;
}

bool task_is_chrooted()
{
    mount_namespace* ns = current->nsproxy->mnt_ns;
    path ns_root = {&ns->root->mnt, ns->root->mnt.mnt_root};
    // What lies on top of the namespace's root, one level at a time.
    path top = ns_root;
    path_get(&top);
    while (top.dentry->d_flags & DENTRY_MOUNTED) {
        vfsmount* child = mount_lookup_child(&top);
        if (!child)
            break;
        path_put(&top);
        top.mnt = child;
        top.dentry = dget(child->mnt_root);
    }
    path root;
    get_task_fs_root(current->fs, &root);
    bool chrooted = root.mnt != top.mnt || root.dentry != top.dentry;
    path_put(&root);
    path_put(&top);
    return chrooted;
}

bool mount_allows_suid(const vfsmount* mnt)
{
    if (mnt->mnt_flags & MFLAG_NOSUID)
        return false;
    if (real_mount(mnt)->mnt_ns != current->nsproxy->mnt_ns)
        return false;
    // The superblock's owner must be the caller's user namespace or one above it.
    for (const user_namespace* ns = current_user_ns(); ns; ns = ns->parent) {
        if (ns == mnt->mnt_sb->s_user_ns)
            return true;
    }
    return false;
}

// ---- pins ------------------------------------------------------------------------------------

namespace {

// Pin lists of mounts and superblocks; read under RCU, changed under this lock.
DEFINE_SPINLOCK(pin_lock);

}  // namespace

void init_mount_pin(mount_pin* pin, void (*kill)(mount_pin* pin))
{
    init_waitqueue_head(&pin->wait);
    pin->done = 0;
    hlist_link_init(&pin->s_list);
    hlist_link_init(&pin->m_list);
    pin->kill = kill;
}

void pin_insert(mount_pin* pin, vfsmount* m)
{
    spin_lock_guard g(&pin_lock);
    hlist_push_front(&pin->s_list, &m->mnt_sb->s_pins);
    hlist_push_front(&pin->m_list, &real_mount(m)->mnt_pins);
}

void pin_remove(mount_pin* pin)
{
    {
        spin_lock_guard g(&pin_lock);
        hlist_unlink_init(&pin->m_list);
        hlist_unlink_init(&pin->s_list);
    }
    irq_save_guard irq;
    pin->done = 1;
    wake_up_all_locked(&pin->wait);
}

void kill_pin(mount_pin* p)
{
    {
        // The wait queue's lock: interrupts off on this single processor.
        irq_save_guard irq;
        if (p->done == 0) {
            p->done = -1;
            irq.unlock();
            p->kill(p);
            return;
        }
        if (p->done > 0)
            return;
    }
    // Another killer is at work: sleep until it has removed the pin.
    wait_queue_entry wait;
    init_wait_entry(&wait, 0);
    for (;;) {
        prepare_to_wait(&p->wait, &wait, TASK_UNINTERRUPTIBLE);
        if (READ_ONCE(p->done) > 0)
            break;
        schedule();
        if (wait_entry_unqueued(&wait) || READ_ONCE(p->done) > 0)
            break;
    }
    finish_wait(&p->wait, &wait);
}

namespace {

template <hlist_link mount_pin::*link>
void kill_pins_on(hlist_head* head)
{
    for (;;) {
        mount_pin* p = nullptr;
        {
            spin_lock_guard g(&pin_lock);
            if (head->first)
                p = container_of(head->first, link);
        }
        if (!p)
            return;
        kill_pin(p);
    }
}

}  // namespace

void kill_mount_pins(mount* m)
{
    kill_pins_on<&mount_pin::m_list>(&m->mnt_pins);
}

void kill_pin_group(hlist_head* pins)
{
    kill_pins_on<&mount_pin::s_list>(pins);
}

}  // namespace varnu
