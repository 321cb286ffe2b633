// Mount namespaces: their records, the copy a task gets when it unshares or is cloned with a
// new mount namespace, entering one through its namespace file, and the operations of the
// mount-namespace kind of namespace files.
//
// The list and tree of a namespace change only under mount_tree_sem; its count is atomic.
// Ordinary namespaces are numbered in creation order (the initial one is 2), so that binding
// the file of a namespace into a tree can be refused when it could make a reference loop: a
// namespace may only hold files of namespaces newer than itself.
#include <varnu/atomic.h>
#include <varnu/bug.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/ktl/new.h>
#include <varnu/task_fs_info.h>
#include <varnu/mnt_namespace.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/panic.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/ucount.h>
#include <varnu/user_namespace.h>
#include <varnu/wait.h>

#include <uapi/varnu/capability.h>
#include <uapi/varnu/clone.h>

#include "mount.h"

namespace varnu {

namespace {

// Creation order of ordinary namespaces; the first one made takes 2.
atomic64_t mount_ns_seq = ATOMIC64_INIT(1);

ucounts* count_mount_namespace(user_namespace* ns)
{
    return ucount_inc(ns, current_euid(), UCOUNT_MNT_NAMESPACES);
}

}  // namespace

mount_namespace* alloc_mount_namespace(user_namespace* user_ns, mount_ns_anon anon)
{
    ucounts* uc = count_mount_namespace(user_ns);
    if (!uc)
        return ERR_PTR<mount_namespace>(-ENOSPC);
    // Constructed only once the memory is there: a null placement is undefined.
    void* mem = kzalloc(sizeof(mount_namespace), GFP_KERNEL);
    if (!mem) {
        ucount_dec(uc, UCOUNT_MNT_NAMESPACES);
        return ERR_PTR<mount_namespace>(-ENOMEM);
    }
    auto* ns = new (mem) mount_namespace;
    if (anon == mount_ns_anon::no) {
        int err = ns_alloc_inum(&ns->ns);
        if (err) {
            kfree(ns);
            ucount_dec(uc, UCOUNT_MNT_NAMESPACES);
            return ERR_PTR<mount_namespace>(err);
        }
        ns->ns.stashed = nullptr;
        ns->seq = u64(atomic64_inc_return(&mount_ns_seq));
    }
    ns->ns.ops = &mount_ns_operations;
    atomic_set(&ns->count, 1);
    list_init(&ns->list);
    init_waitqueue_head(&ns->poll);
    ns->user_ns = get_user_ns(user_ns);
    ns->ucounts = uc;
    return ns;
}

void free_mount_namespace(mount_namespace* ns)
{
    if (!is_anon_ns(ns))
        ns_free_inum(&ns->ns);
    ucount_dec(ns->ucounts, UCOUNT_MNT_NAMESPACES);
    put_user_ns(ns->user_ns);
    kfree(ns);
}

void put_mount_namespace(mount_namespace* ns)
{
    if (!atomic_dec_and_test(&ns->count))
        return;
    if (ns->root)
        mount_drop_collected(ns->root);
    free_mount_namespace(ns);
}

mount_namespace* copy_mount_namespace(unsigned long flags, mount_namespace* ns,
                                      user_namespace* user_ns, task_fs_info* fs)
{
    BUG_ON(!ns);
    if (!(flags & CLONE_NEWNS)) {
        get_mount_namespace(ns);
        return ns;
    }
    mount_namespace* new_ns = alloc_mount_namespace(user_ns, mount_ns_anon::no);
    if (IS_ERR(new_ns))
        return new_ns;

    mount_tree_lock();
    u32 copy_flags = MCOPY_UNBINDABLE | MCOPY_EXPIRE;
    // A less privileged namespace sees shared mounts as slaves: it may receive events from
    // the old tree but never send any back.
    if (user_ns != ns->user_ns)
        copy_flags |= MCOPY_SHARED_TO_SLAVE;
    mount* old = ns->root;
    mount* copy = mount_copy_tree(old, old->mnt.mnt_root, copy_flags);
    if (IS_ERR(copy)) {
        mount_tree_unlock();
        free_mount_namespace(new_ns);
        return ERR_PTR<mount_namespace>(PTR_ERR(copy));
    }
    if (user_ns != ns->user_ns) {
        mount_hash_lock();
        mount_lock_tree_flags(copy);
        mount_hash_unlock();
    }
    new_ns->root = copy;
    // The copy's mounts are chained through their namespace links behind the copy's root.
    list_push_back(&new_ns->list, &copy->mnt_list);

    // Walk both trees in step: the copy skips mounts that were not copied, so the old walk is
    // advanced until it reaches the mount the next copy was made from.
    mount_public* old_root = nullptr;
    mount_public* old_pwd = nullptr;
    mount* p = old;
    mount* q = copy;
    while (p) {
        q->mnt_ns = new_ns;
        new_ns->mounts++;
        if (fs) {
            if (&p->mnt == fs->root.mnt) {
                fs->root.mnt = mntget(&q->mnt);
                old_root = &p->mnt;
            }
            if (&p->mnt == fs->pwd.mnt) {
                fs->pwd.mnt = mntget(&q->mnt);
                old_pwd = &p->mnt;
            }
        }
        p = mount_next_in_tree(p, old);
        q = mount_next_in_tree(q, copy);
        if (!q)
            break;
        while (p && p->mnt.mnt_root != q->mnt.mnt_root)
            p = mount_next_in_tree(p, old);
    }
    mount_tree_unlock();
    if (old_root)
        mntput(old_root);
    if (old_pwd)
        mntput(old_pwd);
    return new_ns;
}

mount_namespace* create_initial_mount_namespace(mount_public* root_mnt)
{
    mount_namespace* ns = alloc_mount_namespace(&init_user_ns, mount_ns_anon::no);
    if (IS_ERR(ns))
        panic("Can't allocate initial namespace");
    mount* m = real_mount(root_mnt);
    m->mnt_ns = ns;
    ns->root = m;
    ns->mounts = 1;
    list_push_back(&m->mnt_list, &ns->list);
    return ns;
}

// ---- the mount-namespace kind of namespace files ---------------------------------------------

ns_header* mount_ns_get(task_struct* task)
{
    mount_namespace* ns = nullptr;
    irq_save_guard irq;
    task_lock(task);
    if (task->nsproxy) {
        ns = task->nsproxy->mnt_ns;
        if (ns)
            get_mount_namespace(ns);
    }
    task_unlock(task);
    return ns ? &ns->ns : nullptr;
}

void mount_ns_put(ns_header* ns)
{
    put_mount_namespace(to_mount_ns(ns));
}

user_namespace* mount_ns_owner(ns_header* ns)
{
    return to_mount_ns(ns)->user_ns;
}

int mount_ns_install(nsproxy* set, ns_header* header)
{
    mount_namespace* ns = to_mount_ns(header);
    task_fs_info* fs = current->fs;
    if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(current_user_ns(), CAP_SYS_CHROOT) ||
        !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
        return -EPERM;
    // The root and working directory change for every task that shares them: refused.
    if (is_anon_ns(ns) || !fs || fs->users != 1)
        return -EINVAL;

    get_mount_namespace(ns);
    mount_namespace* old = set->mnt_ns;
    set->mnt_ns = ns;
    path root;
    int err = vfs_path_lookup(ns->root->mnt.mnt_root, &ns->root->mnt, "/", WALK_DOWN, &root);
    if (err) {
        set->mnt_ns = old;
        put_mount_namespace(ns);
        return err;
    }
    if (old)
        put_mount_namespace(old);
    set_task_fs_pwd(fs, &root);
    set_task_fs_root(fs, &root);
    path_put(&root);
    return 0;
}

const ns_file_operations mount_ns_operations = {
    .name = "mnt",
    .real_ns_name = nullptr,
    .kind = int(CLONE_NEWNS),
    .get = mount_ns_get,
    .put = mount_ns_put,
    .install = mount_ns_install,
    .owner = mount_ns_owner,
    .parent = nullptr,
};

bool is_mount_ns_file(const dentry* d)
{
    return is_nsfs_dentry(d) && d->d_fs_private == &mount_ns_operations;
}

bool mount_ns_loop(const dentry* d)
{
    if (!is_mount_ns_file(d))
        return false;
    const mount_namespace* mnt_ns = to_mount_ns(static_cast<ns_header*>(d_inode(d)->i_private));
    return current->nsproxy->mnt_ns->seq >= mnt_ns->seq;
}

}  // namespace varnu
