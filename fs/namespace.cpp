// Mount records and the two hashes: allocation, references with deferred final release, the
// lookups of the walk, the mount-point records, the primitive tree edits, the tree locks and
// write access. The tree operations are in namespace_tree.cpp, propagation in pnode.cpp.
//
// A mount holds an active reference on its superblock and a reference on its root dentry.
// A mount in a namespace is released only after it has been taken out of it; internal mounts
// are released at once on their last mntput, all others from task work or a worker, so that
// the release never runs inside the caller's locks.
#include <varnu/fsnotify.h>
#include <varnu/mount.h>

#include <varnu/bug.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs_context.h>
#include <varnu/task_fs_info.h>
#include <varnu/idr.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/mnt_namespace.h>
#include <varnu/namei.h>
#include <varnu/nsproxy.h>
#include <varnu/panic.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/ramfs.h>
#include <varnu/shmem_fs.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/super.h>
#include <varnu/task_work.h>
#include <varnu/user_namespace.h>
#include <varnu/workqueue.h>

#include "mount.h"
#include "super_internal.h"

namespace varnu {

kmem_cache* mnt_cache;

DECLARE_RWSEM(mount_tree_sem);
seqcount_t mount_hash_seq;
u64 mount_event_counter;
unsigned sysctl_mount_max = 100000;
hlist_head unmounted_mounts;

namespace {

ida mnt_id_ida = IDA_INIT;

// Freed mount-point records whose dentries are dropped once mount_tree_sem is released.
hlist_head released_mountpoints;

llist_anchor deferred_mount_cleanups;
void deferred_cleanup_worker(work_item*);
delayed_work_item deferred_cleanup_work;  // set up on first use (no static initialiser)

void deferred_cleanup_work_ready()
{
    if (!deferred_cleanup_work.work.func)
        INIT_DELAYED_WORK(&deferred_cleanup_work, deferred_cleanup_worker);
}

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
    if (!hlist_is_empty(&m->mnt_pins))
        kill_mount_pins(m);
    for (mount* child : hlist_entries_safe(&m->mnt_stuck_children, &mount::mnt_umount_link)) {
        hlist_unlink_init(&child->mnt_umount_link);
        mntput(&child->mnt);
    }
    if (m->mnt_marks)
        notify_mount_delete(m);
    dput(m->mnt.mnt_root);
    deactivate_super(m->mnt.mnt_sb);
    ida_free(&mnt_id_ida, static_cast<unsigned>(m->mnt_id));
    call_rcu(&m->mnt_rcu, free_mount_record);
}

void cleanup_mount_task_work(task_work_item* work)
{
    cleanup_mount(container_of(work, &mount::mnt_task_work));
}

void deferred_cleanup_worker(work_item*)
{
    llist_link* first = llist_take_all(&deferred_mount_cleanups);
    for (mount* m : llist_entries_safe(first, &mount::mnt_deferred_link))
        cleanup_mount(m);
}

void free_released_mountpoints(hlist_head* list)
{
    for (mountpoint* mp : hlist_entries_safe(list, &mountpoint::mp_hash)) {
        hlist_unlink(&mp->mp_hash);
        dput(mp->mp_dentry);
        kfree(mp);
    }
}

// The bucket of a key: the allocator's shift folds the high bits in.
hlist_head* mount_bucket(const mount_public* parent, const dentry* d)
{
    uintptr_t key = reinterpret_cast<uintptr_t>(parent) / 32 + reinterpret_cast<uintptr_t>(d) / 32;
    key += key >> mount_hash_shift;
    return &mount_hash_table[key & mount_hash_mask];
}

hlist_head* mountpoint_bucket(const dentry* d)
{
    uintptr_t key = reinterpret_cast<uintptr_t>(d) / 32;
    key += key >> mountpoint_hash_shift;
    return &mountpoint_hash_table[key & mountpoint_hash_mask];
}

bool dentry_is_unlinked(const dentry* d) { return d_unhashed(d) && !d_is_root(d); }

mount_namespace* caller_mount_ns()
{
    return current->nsproxy ? current->nsproxy->mnt_ns : nullptr;
}

}  // namespace

int mnt_init_cache()
{
    if (mnt_cache)
        return 0;
    mnt_cache = kmem_cache_create("mnt_cache", sizeof(mount), 0, SLAB_HWCACHE_ALIGN, nullptr);
    return mnt_cache ? 0 : -ENOMEM;
}

// ---- the locks -------------------------------------------------------------------------------

void mount_hash_lock()
{
    preempt_disable();
    write_seqcount_begin(&mount_hash_seq);
}

void mount_hash_unlock()
{
    write_seqcount_end(&mount_hash_seq);
    name_generation_bump();
    preempt_enable();
}

void mount_tree_lock()
{
    down_write(&mount_tree_sem);
}

void mount_tree_unlock()
{
    hlist_head unmounted = unmounted_mounts;
    if (unmounted.first)
        unmounted.first->prev_link = &unmounted.first;
    hlist_init(&unmounted_mounts);
    hlist_head released = released_mountpoints;
    if (released.first)
        released.first->prev_link = &released.first;
    hlist_init(&released_mountpoints);
    up_write(&mount_tree_sem);

    free_released_mountpoints(&released);
    if (hlist_is_empty(&unmounted))
        return;
    // Lock-free walkers may still be inside these mounts.
    synchronize_rcu();
    for (mount* m : hlist_entries_safe(&unmounted, &mount::mnt_umount_link)) {
        hlist_unlink_init(&m->mnt_umount_link);
        mntput(&m->mnt);
    }
}

// ---- records and references --------------------------------------------------------------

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

mount_public* mntget(mount_public* mnt)
{
    if (mnt)
        real_mount(mnt)->mnt_count++;
    return mnt;
}

void mount_final_put(mount* m)
{
    if (mount_in_some_ns(m)) {
        // A mount in a namespace is released only after it has been taken out of it and a
        // grace period has passed.
        m->mnt_count--;
        return;
    }
    // A pseudo file system's internal mount is on no mount hash, so no lockless walk finds it
    // there; a walk that reaches it through a file's path takes its reference and then tests
    // only MFLAG_DOOMED, which the last drop alone sets. A drop that leaves holders moves
    // nothing a reader samples: no sequence bump, no name generation (its owner's reference
    // holds it until it is unmounted, so a socket's close always ends here).
    if ((m->mnt.mnt_flags & MFLAG_INTERNAL) && m->mnt_count > 1) {
        m->mnt_count--;
        return;
    }
    mount_hash_lock();
    if (--m->mnt_count) {
        WARN_ON(m->mnt_count < 0);
        mount_hash_unlock();
        return;
    }
    if (m->mnt.mnt_flags & MFLAG_DOOMED) {
        mount_hash_unlock();
        return;
    }
    m->mnt.mnt_flags |= MFLAG_DOOMED;
    list_unlink_init(&m->mnt_sb_link);
    hlist_head dentries = {};
    for (mount* child : list_entries_safe(&m->mnt_children, &mount::mnt_sibling)) {
        mountpoint* mp = mount_unhash(child);
        mountpoint_put(mp, &dentries);
        hlist_push_front(&child->mnt_umount_link, &m->mnt_stuck_children);
    }
    mount_hash_unlock();
    free_released_mountpoints(&dentries);

    if (m->mnt.mnt_flags & MFLAG_INTERNAL) {
        cleanup_mount(m);
        return;
    }
    task_struct* task = current;
    if (!(task->flags & PF_KTHREAD)) {
        init_task_work(&m->mnt_task_work, cleanup_mount_task_work);
        if (!task_work_push(task, &m->mnt_task_work, true))
            return;
    }
    deferred_cleanup_work_ready();
    if (llist_push(&m->mnt_deferred_link, &deferred_mount_cleanups))
        schedule_delayed_work(&deferred_cleanup_work, 1);
}

void mntput(mount_public* mnt)
{
    if (!mnt)
        return;
    mount* m = real_mount(mnt);
    // An expiry pass must see two passes without use.
    m->mnt_expiry_mark = 0;
    mount_final_put(m);
}

// ---- the mount hash ------------------------------------------------------------------------

mount* mount_hash_find(mount_public* parent, const dentry* d)
{
    for (mount* m : hlist_entries_rcu(mount_bucket(parent, d), &mount::mnt_hash))
        if (&m->mnt_parent->mnt == parent && m->mnt_mountpoint == d)
            return m;
    return nullptr;
}

bool mount_legitimize(mount_public* m, unsigned seq)
{
    if (read_seqcount_retry(&mount_hash_seq, seq))
        return false;
    if (!m)
        return true;
    mount* mnt = real_mount(m);
    mnt->mnt_count++;
    if (!read_seqcount_retry(&mount_hash_seq, seq))
        return true;
    if (m->mnt_flags & MFLAG_SYNC_UMOUNT) {
        mnt->mnt_count--;
        return false;
    }
    mount_hash_lock();
    if (m->mnt_flags & MFLAG_DOOMED) {
        mnt->mnt_count--;
        mount_hash_unlock();
        return false;
    }
    mount_hash_unlock();
    rcu_read_unlock();
    mntput(m);
    rcu_read_lock();
    return false;
}

mount_public* mount_lookup_child(const path* p)
{
    mount_public* child;
    rcu_read_lock();
    for (;;) {
        unsigned seq = read_seqcount_begin(&mount_hash_seq);
        mount* m = mount_hash_find(p->mnt, p->dentry);
        child = m ? &m->mnt : nullptr;
        if (mount_legitimize(child, seq))
            break;
    }
    rcu_read_unlock();
    return child;
}

bool path_is_mountpoint(const path* p)
{
    if (!(READ_ONCE(p->dentry->d_flags) & DENTRY_MOUNTED))
        return false;
    bool res;
    rcu_read_lock();
    unsigned seq;
    do {
        seq = read_seqcount_begin(&mount_hash_seq);
        mount* m = mount_hash_find(p->mnt, p->dentry);
        res = m && !(m->mnt.mnt_flags & MFLAG_SYNC_UMOUNT);
    } while (read_seqcount_retry(&mount_hash_seq, seq));
    rcu_read_unlock();
    return res;
}

// ---- mount-point records -------------------------------------------------------------------

mountpoint* mountpoint_lookup(const dentry* d)
{
    for (mountpoint* mp : hlist_entries(mountpoint_bucket(d), &mountpoint::mp_hash))
        if (mp->mp_dentry == d)
            return mp;
    return nullptr;
}

mountpoint* mountpoint_get(dentry* d)
{
    mountpoint* fresh = nullptr;
    for (;;) {
        if (READ_ONCE(d->d_flags) & DENTRY_MOUNTED) {
            if (dentry_is_unlinked(d)) {
                kfree(fresh);
                return ERR_PTR<mountpoint>(-ENOENT);
            }
            mount_hash_lock();
            mountpoint* mp = mountpoint_lookup(d);
            if (mp)
                mp->mp_count++;
            mount_hash_unlock();
            if (mp) {
                kfree(fresh);
                return mp;
            }
        }
        if (!fresh) {
            fresh = static_cast<mountpoint*>(kzalloc(sizeof(mountpoint), GFP_KERNEL));
            if (!fresh)
                return ERR_PTR<mountpoint>(-ENOMEM);
        }
        int err = dentry_set_mounted(d);
        if (err == -EBUSY)
            continue;  // another task made it a mount point meanwhile: use its record
        if (err) {
            kfree(fresh);
            return ERR_PTR<mountpoint>(err);
        }
        fresh->mp_dentry = dget(d);
        fresh->mp_count = 1;
        hlist_init(&fresh->mp_mounts);
        mount_hash_lock();
        hlist_push_front(&fresh->mp_hash, mountpoint_bucket(d));
        mount_hash_unlock();
        return fresh;
    }
}

void mountpoint_put(mountpoint* mp, hlist_head* released)
{
    if (--mp->mp_count)
        return;
    BUG_ON(!hlist_is_empty(&mp->mp_mounts));
    dentry* d = mp->mp_dentry;
    d->d_flags &= ~DENTRY_MOUNTED;
    hlist_unlink(&mp->mp_hash);
    hlist_push_front(&mp->mp_hash, released ? released : &released_mountpoints);
}

bool mount_is_local_mountpoint(const dentry* d)
{
    if (!(READ_ONCE(d->d_flags) & DENTRY_MOUNTED))
        return false;
    mount_namespace* ns = caller_mount_ns();
    bool found = false;
    down_read(&mount_tree_sem);
    mountpoint* mp = mountpoint_lookup(d);
    if (mp) {
        for (mount* m : hlist_entries(&mp->mp_mounts, &mount::mnt_mp_link)) {
            if (m->mnt_ns == ns) {
                found = true;
                break;
            }
        }
    }
    up_read(&mount_tree_sem);
    return found;
}

// ---- primitive tree edits --------------------------------------------------------------------

void mount_set_mountpoint(mount* parent, mountpoint* mp, mount* child)
{
    mp->mp_count++;
    parent->mnt_count++;
    child->mnt_mountpoint = mp->mp_dentry;
    child->mnt_parent = parent;
    child->mnt_mp = mp;
    hlist_push_front(&child->mnt_mp_link, &mp->mp_mounts);
}

void mount_hash_attach(mount* child)
{
    hlist_push_front_rcu(&child->mnt_hash, mount_bucket(&child->mnt_parent->mnt,
                                                        child->mnt_mountpoint));
    list_push_back(&child->mnt_sibling, &child->mnt_parent->mnt_children);
}

void mount_attach(mount* child, mount* parent, mountpoint* mp)
{
    mount_set_mountpoint(parent, mp, child);
    mount_hash_attach(child);
}

mountpoint* mount_unhash(mount* m)
{
    mountpoint* mp = m->mnt_mp;
    m->mnt_parent = m;
    m->mnt_mountpoint = m->mnt.mnt_root;
    list_unlink_init(&m->mnt_sibling);
    if (!hlist_unlinked(&m->mnt_hash))
        hlist_unlink_rcu(&m->mnt_hash);
    hlist_link_init(&m->mnt_hash);
    if (!hlist_unlinked(&m->mnt_mp_link))
        hlist_unlink_init(&m->mnt_mp_link);
    m->mnt_mp = nullptr;
    return mp;
}

void mount_detach_and_put(mount* m)
{
    mountpoint* mp = mount_unhash(m);
    if (mp)
        mountpoint_put(mp, &released_mountpoints);
}

void mount_change_mountpoint(mount* parent, mountpoint* mp, mount* m)
{
    mountpoint* old_mp = m->mnt_mp;
    mount* old_parent = m->mnt_parent;
    list_unlink_init(&m->mnt_sibling);
    hlist_unlink_init(&m->mnt_mp_link);
    hlist_unlink_rcu(&m->mnt_hash);
    hlist_link_init(&m->mnt_hash);
    mount_attach(m, parent, mp);
    mountpoint_put(old_mp, &released_mountpoints);
    old_parent->mnt_count--;
}

// ---- write access ----------------------------------------------------------------------------

bool __mnt_is_readonly(const mount_public* mnt)
{
    return (mnt->mnt_flags & MFLAG_READONLY) || sb_rdonly(mnt->mnt_sb);
}

int mount_get_write_count(mount_public* m)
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

void mount_put_write_count(mount_public* mnt)
{
    real_mount(mnt)->mnt_writers--;
}

int mnt_want_write(mount_public* m)
{
    sb_start_write(m->mnt_sb);
    int ret = mount_get_write_count(m);
    if (ret)
        sb_end_write(m->mnt_sb);
    return ret;
}

void mnt_drop_write(mount_public* mnt)
{
    mount_put_write_count(mnt);
    sb_end_write(mnt->mnt_sb);
}

// A holder that already has write access only adds a writer; no freeze wait.
int mnt_clone_write(mount_public* mnt)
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
    mount_hash_lock();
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
    mount_hash_unlock();
    return err;
}

int mount_prepare_readonly(mount* m)
{
    // New writers wait while the hold is set, so the count cannot rise under the check.
    m->mnt.mnt_flags |= MFLAG_WRITE_HOLD;
    int err = 0;
    if (m->mnt_writers > 0)
        err = -EBUSY;
    else
        m->mnt.mnt_flags |= MFLAG_READONLY;
    m->mnt.mnt_flags &= ~MFLAG_WRITE_HOLD;
    return err;
}

}  // namespace varnu

// ---- the initial mount tree ------------------------------------------------------------------

namespace varnu {

namespace {

// The first task's file-system record: it has none of its own before the root exists, and
// every task made later copies or shares it.
task_fs_info initial_fs_info;

}  // namespace

__init_text void init_mount_tree()
{
    // The initial root may be a tmpfs: its type and internal mount come first.
    (void)shmem_init();
    int err = init_rootfs();
    if (err)
        pr_warn("%s: rootfs registration error: %d\n", __func__, err);
    mount_public* mnt = vfs_kern_mount(&rootfs_fs_type, 0, "rootfs", nullptr);
    if (IS_ERR(mnt))
        panic("Can't create rootfs");
    mount_namespace* ns = create_initial_mount_namespace(mnt);
    // The first task's namespace set holds it; nothing may unmount or move the root.
    get_mount_namespace(ns);
    mnt->mnt_flags |= MFLAG_LOCKED;
    init_nsproxy.mnt_ns = ns;

    task_struct* task = current;
    if (!task->fs) {
        initial_fs_info.users = 1;
        initial_fs_info.umask = 0022;
        task->fs = &initial_fs_info;
    }
    path root = {mnt, mnt->mnt_root};
    set_task_fs_pwd(task->fs, &root);
    set_task_fs_root(task->fs, &root);
}

}  // namespace varnu
