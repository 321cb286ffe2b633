// Mount records: allocation, references, write access, and the kernel-internal mounts through
// which the kernel keeps file systems of its own (pipes, anonymous inodes, sockets). The mount
// tree, namespaces and the mount system calls come with the mount code.
//
// A mount holds an active reference on its superblock and a reference on its root dentry.
// Internal mounts belong to no namespace and are released at once on their last mntput.
#include <varnu/mount.h>

#include <varnu/bug.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs_context.h>
#include <varnu/idr.h>
#include <varnu/inode.h>
#include <varnu/namei.h>
#include <varnu/preempt.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/super.h>
#include <varnu/user_namespace.h>

#include "mount.h"

namespace varnu {

kmem_cache* mnt_cache;

namespace {

ida mnt_id_ida = IDA_INIT;

void free_mount_record(rcu_head* head)
{
    mount* m = container_of(head, &mount::mnt_rcu);
    kfree_const(m->mnt_source);
    kmem_cache_free(mnt_cache, m);
}

// The release of a mount whose last reference is gone.
void cleanup_mount(mount* m)
{
    WARN_ON(m->mnt_writers);
    dput(m->mnt.mnt_root);
    deactivate_super(m->mnt.mnt_sb);
    ida_free(&mnt_id_ida, static_cast<unsigned>(m->mnt_id));
    call_rcu(&m->mnt_rcu, free_mount_record);
}

void mount_final_put(mount* m)
{
    if (m->mnt_ns && m->mnt_ns != MNT_NS_INTERNAL) {
        // A mount in a namespace is released only after it has been taken out of it.
        m->mnt_count--;
        return;
    }
    if (--m->mnt_count) {
        WARN_ON(m->mnt_count < 0);
        return;
    }
    if (m->mnt.mnt_flags & MFLAG_DOOMED)
        return;
    m->mnt.mnt_flags |= MFLAG_DOOMED;
    list_unlink_init(&m->mnt_sb_link);
    // No mount tree exists yet, so nothing can be attached below it.
    WARN_ON(!list_empty(&m->mnt_children));
    cleanup_mount(m);
}

// The body of kern_mount until mount contexts have their own code: a context for the type,
// the type's own set-up of it, the tree, and the mount on its root.
vfsmount* mount_type_internally(fs_type* type, u32 sb_flags, const char* name, void* data)
{
    if (!type)
        return ERR_PTR<vfsmount>(-EINVAL);
    fs_context* fc = static_cast<fs_context*>(kzalloc(sizeof(fs_context), GFP_KERNEL));
    if (!fc)
        return ERR_PTR<vfsmount>(-ENOMEM);
    mutex_init(&fc->uapi_mutex);
    fc->fs_type = type;
    fc->purpose = FS_CONTEXT_FOR_MOUNT;
    fc->sb_flags = sb_flags;
    fc->user_ns = get_user_ns(&init_user_ns);
    fc->cred = current_cred();
    fc->source = name;

    vfsmount* mnt;
    int err = type->init_fs_context ? type->init_fs_context(fc) : -ENODEV;
    if (!err)
        fc->needs_release = true;
    if (!err && data && fc->ops && fc->ops->parse_blob)
        err = fc->ops->parse_blob(fc, data);
    if (!err)
        err = vfs_get_tree(fc);
    if (!err) {
        // vfs_get_tree leaves the new superblock's umount lock held.
        up_write(&fc->root->d_sb->s_umount);
        mnt = vfs_create_mount(fc);
    } else {
        mnt = ERR_PTR<vfsmount>(err);
    }
    if (fc->root) {
        // The context's own references: the root and the active one on its superblock.
        superblock* sb = fc->root->d_sb;
        dput(fc->root);
        deactivate_super(sb);
    }
    if (fc->needs_release && fc->ops && fc->ops->release)
        fc->ops->release(fc);
    put_user_ns(fc->user_ns);
    kfree(fc);
    return mnt;
}

}  // namespace

int mnt_init_cache()
{
    if (mnt_cache)
        return 0;
    mnt_cache = kmem_cache_create("mnt_cache", sizeof(mount), 0, SLAB_HWCACHE_ALIGN, nullptr);
    return mnt_cache ? 0 : -ENOMEM;
}

mount* alloc_mount_record(const char* name)
{
    mount* m = static_cast<mount*>(kmem_cache_zalloc(mnt_cache, GFP_KERNEL));
    if (!m)
        return nullptr;
    int id = ida_alloc(&mnt_id_ida, GFP_KERNEL);
    if (id < 0) {
        kmem_cache_free(mnt_cache, m);
        return nullptr;
    }
    m->mnt_id = id;
    if (name) {
        m->mnt_source = kstrdup_const(name, GFP_KERNEL);
        if (!m->mnt_source) {
            ida_free(&mnt_id_ida, static_cast<unsigned>(id));
            kmem_cache_free(mnt_cache, m);
            return nullptr;
        }
    }
    m->mnt_count = 1;
    m->mnt_writers = 0;
    hlist_link_init(&m->mnt_hash);
    list_init(&m->mnt_children);
    list_init(&m->mnt_sibling);
    list_init(&m->mnt_sb_link);
    list_init(&m->mnt_list);
    list_init(&m->mnt_expiry_link);
    list_init(&m->mnt_peers);
    list_init(&m->mnt_slaves);
    list_init(&m->mnt_slave_link);
    list_init(&m->mnt_umount_visit);
    hlist_link_init(&m->mnt_mp_link);
    return m;
}

// ---- references ------------------------------------------------------------------------------

vfsmount* mntget(vfsmount* mnt)
{
    if (mnt)
        real_mount(mnt)->mnt_count++;
    return mnt;
}

void mntput(vfsmount* mnt)
{
    if (mnt)
        mount_final_put(real_mount(mnt));
}

// ---- write access ----------------------------------------------------------------------------

bool __mnt_is_readonly(const vfsmount* mnt)
{
    return (mnt->mnt_flags & MFLAG_READONLY) || sb_rdonly(mnt->mnt_sb);
}

int mount_get_write_count(vfsmount* m)
{
    mount* mnt = real_mount(m);
    mnt->mnt_writers++;
    // A switch to read-only holds new writers off until it has decided.
    while (READ_ONCE(m->mnt_flags) & MFLAG_WRITE_HOLD)
        cpu_relax();
    if (m->mnt_sb->s_readonly_remount || __mnt_is_readonly(m)) {
        mnt->mnt_writers--;
        return -EROFS;
    }
    return 0;
}

void mount_put_write_count(vfsmount* mnt)
{
    real_mount(mnt)->mnt_writers--;
}

int mnt_want_write(vfsmount* m)
{
    sb_start_write(m->mnt_sb);
    int ret = mount_get_write_count(m);
    if (ret)
        sb_end_write(m->mnt_sb);
    return ret;
}

void mnt_drop_write(vfsmount* mnt)
{
    mount_put_write_count(mnt);
    sb_end_write(mnt->mnt_sb);
}

// A holder that already has write access only adds a writer; no freeze wait.
int mnt_clone_write(vfsmount* mnt)
{
    if (__mnt_is_readonly(mnt))
        return -EROFS;
    real_mount(mnt)->mnt_writers++;
    return 0;
}

int file_mount_get_write_count(filp* file)
{
    if (file->f_mode & FM_WRITER)
        return mnt_clone_write(file->f_path.mnt);
    return mount_get_write_count(file->f_path.mnt);
}

void file_mount_put_write_count(filp* file)
{
    mount_put_write_count(file->f_path.mnt);
}

int mnt_want_write_file(filp* file)
{
    sb_start_write(file->f_inode->i_sb);
    int ret = file_mount_get_write_count(file);
    if (ret)
        sb_end_write(file->f_inode->i_sb);
    return ret;
}

void mnt_drop_write_file(filp* file)
{
    file_mount_put_write_count(file);
    sb_end_write(file->f_inode->i_sb);
}

int prepare_super_readonly_remount(superblock* sb)
{
    if (atomic_read(&sb->s_remove_count))
        return -EBUSY;
    int err = 0;
    for (mount* m : list_entries(&sb->s_mounts, &mount::mnt_sb_link)) {
        if (m->mnt.mnt_flags & MFLAG_READONLY)
            continue;
        m->mnt.mnt_flags |= MFLAG_WRITE_HOLD;
        if (m->mnt_writers > 0) {
            err = -EBUSY;
            break;
        }
    }
    if (!err && !atomic_read(&sb->s_remove_count))
        sb->s_readonly_remount = 1;
    for (mount* m : list_entries(&sb->s_mounts, &mount::mnt_sb_link))
        m->mnt.mnt_flags &= ~MFLAG_WRITE_HOLD;
    return err;
}

void dissolve_detached_mount(vfsmount* mnt)
{
    // Without a mount tree a detached tree is the mount alone.
    mntput(mnt);
}

// ---- kernel-internal mounts ------------------------------------------------------------------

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
    list_push_back(&m->mnt_sb_link, &sb->s_mounts);
    return &m->mnt;
}

vfsmount* vfs_kern_mount(fs_type* type, u32 sb_flags, const char* name, void* data)
{
    return mount_type_internally(type, sb_flags, name, data);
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

}  // namespace varnu
