// The classic mount interfaces: mount (one flag word decoded into six operations), umount
// and umount2, and pivot_root; with the checks that the new mount calls share (permission
// to mount, too revealing mounts, locked flags, timestamp range).
//
// All tree changes go through the mount-tree operations, which take mount_tree_sem; the
// per-mount flag changes here take mount_hash_seq around the flag word.
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs_context.h>
#include <varnu/gfp.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>
#include <varnu/mnt_namespace.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/printk.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/task_fs_info.h>
#include <varnu/timekeeping.h>
#include <varnu/uaccess.h>
#include <varnu/user_namespace.h>

#include <uapi/varnu/capability.h>
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/mount.h>

#include "mount.h"

namespace varnu {

namespace {

// The request flags that pass to the file system as superblock flags, and the ones a remount
// may change.
constexpr u32 MREQ_SB_FLAGS = MREQ_RDONLY | MREQ_SYNCHRONOUS | MREQ_MANDLOCK | MREQ_DIRSYNC |
                              MREQ_SILENT | MREQ_POSIXACL | MREQ_I_VERSION | MREQ_LAZYTIME;
static_assert(MREQ_SB_FLAGS == 0x28180d1);
constexpr u32 REMOUNT_SB_MASK = MREQ_RDONLY | MREQ_SYNCHRONOUS | MREQ_MANDLOCK | MREQ_I_VERSION |
                                MREQ_LAZYTIME;
static_assert(REMOUNT_SB_MASK == 0x2800051);
constexpr u32 MREQ_ATIME_REQUESTS = MREQ_REMOUNT | MREQ_NOATIME | MREQ_NODIRATIME |
                                    MREQ_RELATIME | MREQ_STRICTATIME;

// Superblock internal flags the too-revealing check reads.
constexpr u32 SB_I_NOEXEC_FLAG = 0x2;
constexpr u32 SB_I_NODEV_FLAG = 0x4;
constexpr u32 SB_I_USERNS_VISIBLE = 0x10;

// Thirty years of 365 days: a file system mounted now should outlive them.
constexpr s64 TIME_RANGE_MARGIN = 946080000;

mount_namespace* caller_ns() { return current->nsproxy->mnt_ns; }

bool in_caller_ns(const mount* m) { return m->mnt_ns == caller_ns(); }

bool is_mount_root(const path* p) { return p->dentry == p->mnt->mnt_root; }

bool belongs_to_namespace(const mount* m) { return m->mnt_ns && m->mnt_ns != MNT_NS_INTERNAL; }

// The calendar year (from 1900) of a time in seconds since 1970, proleptic Gregorian.
long year_since_1900(s64 t)
{
    s64 days = t / 86400;
    if (t % 86400 < 0)
        days--;
    // Shifted to start at 0000-03-01 so that leap days end a year.
    days += 719468;
    s64 era = (days >= 0 ? days : days - 146096) / 146097;
    s64 doe = days - era * 146097;
    s64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    s64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    s64 mp = (5 * doy + 2) / 153;
    s64 year = yoe + era * 400 + (mp >= 10 ? 1 : 0);
    return long(year - 1900);
}

// The data page of mount: up to 4096 bytes read one by one, stopping at the end of the user
// range or at the first byte that cannot be read, the rest zeroed. Null stays null.
void* copy_mount_data(const void __user* data)
{
    if (!data)
        return nullptr;
    unsigned long addr = reinterpret_cast<unsigned long>(data);
    unsigned long limit = get_addr_limit();
    if (addr > limit)
        return ERR_PTR<void>(-EFAULT);
    unsigned long size = limit - addr >= PAGE_SIZE - 1 ? PAGE_SIZE : limit - addr + 1;
    char* page = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!page)
        return ERR_PTR<void>(-ENOMEM);
    unsigned long left = user_copy_in(page, data, size);
    if (left == size) {
        kfree(page);
        return ERR_PTR<void>(-EFAULT);
    }
    memset(page + (size - left), 0, PAGE_SIZE - (size - left));
    return page;
}

// A read-only switch holds new writers off and fails while the mount has writers.
int change_mount_ro_state(mount* m, u32 mnt_flags)
{
    if (mnt_flags & MFLAG_READONLY)
        return mount_prepare_readonly(m);
    m->mnt.mnt_flags &= ~MFLAG_READONLY;
    return 0;
}

// Branch 1: only the per-mount flags of an existing mount change.
int change_mount_flags(const path* p, u32 mnt_flags)
{
    mount* m = real_mount(p->mnt);
    if (!in_caller_ns(m) || !is_mount_root(p))
        return -EINVAL;
    if (!mount_change_allowed(m, mnt_flags))
        return -EPERM;
    superblock* sb = p->mnt->mnt_sb;
    int err = 0;
    {
        rwsem_write_guard g(&sb->s_umount);
        bool want_readonly = mnt_flags & MFLAG_READONLY;
        if (want_readonly != __mnt_is_readonly(p->mnt)) {
            mount_hash_lock();
            err = change_mount_ro_state(m, mnt_flags);
            mount_hash_unlock();
        }
        if (!err)
            mount_set_attributes(m, mnt_flags);
    }
    mount_warn_time_range(p, p->mnt);
    return err;
}

// Branch 2: the superblock is reconfigured, then the mount takes the new flags.
int remount(const path* p, u32 sb_flags, u32 mnt_flags, void* data)
{
    mount* m = real_mount(p->mnt);
    superblock* sb = p->mnt->mnt_sb;
    if (!in_caller_ns(m) || !is_mount_root(p))
        return -EINVAL;
    if (!mount_change_allowed(m, mnt_flags))
        return -EPERM;
    fs_context* fc = fs_context_for_reconfigure(p->dentry, sb_flags, REMOUNT_SB_MASK);
    if (IS_ERR(fc))
        return int(PTR_ERR(fc));
    int err = parse_mount_data_blob(fc, data);
    if (!err) {
        rwsem_write_guard g(&sb->s_umount);
        err = -EPERM;
        if (ns_capable(sb->s_user_ns, CAP_SYS_ADMIN)) {
            err = reconfigure_superblock(fc);
            if (!err)
                mount_set_attributes(m, mnt_flags);
        }
    }
    mount_warn_time_range(p, p->mnt);
    put_fs_context(fc);
    return err;
}

// Branch 3: a copy of the source (with its submounts when recursive) goes onto the target.
int bind_mount(const path* target, const char* old_name, bool recursive)
{
    if (!old_name || !*old_name)
        return -EINVAL;
    path old_path;
    int err = kern_path(old_name, WALK_FOLLOW | WALK_AUTOMOUNT, &old_path);
    if (err)
        return err;
    err = -EINVAL;
    if (mount_ns_loop(old_path.dentry)) {
        path_put(&old_path);
        return err;
    }
    // The lock moves to the topmost mount on the target, exchanging the references.
    path where = *target;
    path_get(&where);
    mountpoint* mp = lock_mount_point(&where);
    if (IS_ERR(mp)) {
        path_put(&where);
        path_put(&old_path);
        return int(PTR_ERR(mp));
    }
    mount* parent = real_mount(where.mnt);
    if (in_caller_ns(parent)) {
        mount* copy = mount_loopback_copy(&old_path, recursive);
        if (IS_ERR(copy)) {
            err = int(PTR_ERR(copy));
        } else {
            err = mount_graft(copy, parent, mp);
            if (err) {
                mount_hash_lock();
                mount_umount_tree(copy, UMOUNT_TREE_SYNC);
                mount_hash_unlock();
            }
        }
    }
    unlock_mount_point(mp);
    path_put(&where);
    path_put(&old_path);
    return err;
}

// Branch 4: exactly one propagation type, on the mount or its whole tree.
int change_propagation(const path* p, unsigned long flags)
{
    if (!is_mount_root(p))
        return -EINVAL;
    unsigned long type = flags & ~(unsigned long)(MREQ_REC | MREQ_SILENT);
    if (type != MREQ_SHARED && type != MREQ_PRIVATE && type != MREQ_SLAVE &&
        type != MREQ_UNBINDABLE)
        return -EINVAL;
    bool recursive = flags & MREQ_REC;
    mount* top = real_mount(p->mnt);
    mount_tree_lock();
    int err = 0;
    if (type == MREQ_SHARED)
        err = mount_assign_group_ids(top, recursive);
    if (!err) {
        mount_hash_lock();
        for (mount* m = top; m; m = recursive ? mount_next_in_tree(m, top) : nullptr)
            mount_change_propagation(m, int(type));
        mount_hash_unlock();
    }
    mount_tree_unlock();
    return err;
}

// Branch 5.
int move_mount_by_name(const path* target, const char* old_name)
{
    if (!old_name || !*old_name)
        return -EINVAL;
    path old_path;
    int err = kern_path(old_name, WALK_FOLLOW, &old_path);
    if (err)
        return err;
    path to = *target;
    path_get(&to);
    err = mount_move(&old_path, &to);
    path_put(&to);
    path_put(&old_path);
    return err;
}

// The tree of a configured context goes onto the mount point, unless the caller's namespace
// may not see that much of it.
int add_new_mount(fs_context* fc, const path* mountpoint_path, u32 mnt_flags)
{
    superblock* sb = fc->root->d_sb;
    if (mount_too_revealing_check(sb, &mnt_flags)) {
        drop_locked_context_root(fc);
        return -EPERM;
    }
    up_write(&sb->s_umount);
    mount_public* mnt = vfs_create_mount(fc);
    if (IS_ERR(mnt))
        return int(PTR_ERR(mnt));
    mount_warn_time_range(mountpoint_path, mnt);
    path where = *mountpoint_path;
    path_get(&where);
    int err = mount_add(real_mount(mnt), &where, mnt_flags);
    path_put(&where);
    if (err)
        mntput(mnt);
    return err;
}

// Branch 6.
int new_mount(const path* p, const char* fstype, u32 sb_flags, u32 mnt_flags,
              const char* name, void* data)
{
    if (!fstype)
        return -EINVAL;
    fs_type* type = get_fs_type(fstype);
    if (!type)
        return -ENODEV;
    const char* subtype = nullptr;
    if (type->fs_flags & FS_HAS_SUBTYPE) {
        const char* dot = strchr(fstype, '.');
        if (dot) {
            subtype = dot + 1;
            if (!*subtype) {
                put_fs_type_ref(type);
                return -EINVAL;
            }
        }
    }
    fs_context* fc = fs_context_for_mount(type, sb_flags);
    put_fs_type_ref(type);
    if (IS_ERR(fc))
        return int(PTR_ERR(fc));
    int err = 0;
    if (subtype)
        err = vfs_parse_fs_string(fc, "subtype", subtype, strlen(subtype));
    if (!err && name)
        err = vfs_parse_fs_string(fc, "source", name, strlen(name));
    if (!err)
        err = parse_mount_data_blob(fc, data);
    if (!err && !mount_capable_check(fc))
        err = -EPERM;
    if (!err)
        err = vfs_get_tree(fc);
    if (!err)
        err = add_new_mount(fc, p, mnt_flags);
    put_fs_context(fc);
    return err;
}

// Whether every locked child of m sits on a directory that can never hold anything, so that
// mounting m's file system elsewhere reveals nothing those children hide.
bool locked_children_hide_nothing(mount* m)
{
    for (mount* child : list_entries(&m->mnt_children, &mount::mnt_sibling)) {
        if (!(child->mnt.mnt_flags & MFLAG_LOCKED))
            continue;
        if (!inode_is_empty_dir(d_inode(child->mnt_mountpoint)))
            return false;
    }
    return true;
}

// Whether the caller's namespace already has a mount of the whole file system that shows at
// least as much as the new mount would; its locks then pass to the new mount.
bool mount_already_visible(mount_namespace* ns, const superblock* sb, u32* new_flags)
{
    rwsem_read_guard g(&mount_tree_sem);
    for (mount* m : list_entries(&ns->list, &mount::mnt_list)) {
        if (m->mnt.mnt_sb->s_type != sb->s_type)
            continue;
        if (m->mnt.mnt_root != m->mnt.mnt_sb->s_root)
            continue;
        u32 flags = m->mnt.mnt_flags;
        if (sb_rdonly(m->mnt.mnt_sb))
            flags |= MFLAG_LOCK_READONLY;
        if ((flags & MFLAG_LOCK_READONLY) && !(*new_flags & MFLAG_READONLY))
            continue;
        if ((flags & MFLAG_LOCK_ATIME) &&
            (flags & MFLAG_ATIME_MASK) != (*new_flags & MFLAG_ATIME_MASK))
            continue;
        if (!locked_children_hide_nothing(m))
            continue;
        *new_flags |= flags & (MFLAG_LOCK_READONLY | MFLAG_LOCK_ATIME);
        return true;
    }
    return false;
}

}  // namespace

// ---- the shared checks -----------------------------------------------------------------------

bool mount_allowed()
{
    // Before the mount start-up a task has no namespace yet: the initial owner decides.
    mount_namespace* ns = current->nsproxy ? current->nsproxy->mnt_ns : nullptr;
    return ns_capable(ns ? ns->user_ns : &init_user_ns, CAP_SYS_ADMIN);
}

bool mount_change_allowed(const mount* m, u32 mnt_flags)
{
    u32 cur = m->mnt.mnt_flags;
    if ((cur & MFLAG_LOCK_READONLY) && !(mnt_flags & MFLAG_READONLY))
        return false;
    if ((cur & MFLAG_LOCK_NODEV) && !(mnt_flags & MFLAG_NODEV))
        return false;
    if ((cur & MFLAG_LOCK_NOSUID) && !(mnt_flags & MFLAG_NOSUID))
        return false;
    if ((cur & MFLAG_LOCK_NOEXEC) && !(mnt_flags & MFLAG_NOEXEC))
        return false;
    if ((cur & MFLAG_LOCK_ATIME) && (cur & MFLAG_ATIME_MASK) != (mnt_flags & MFLAG_ATIME_MASK))
        return false;
    return true;
}

void mount_set_attributes(mount* m, u32 mnt_flags)
{
    mount_hash_lock();
    m->mnt.mnt_flags = (mnt_flags & MFLAG_USER_SETTABLE) | (m->mnt.mnt_flags & ~MFLAG_USER_SETTABLE);
    if (belongs_to_namespace(m))
        namespace_touch(m->mnt_ns);
    mount_hash_unlock();
}

void mount_warn_time_range(const path* mountpoint_path, mount_public* mnt)
{
    if (__mnt_is_readonly(mnt))
        return;
    superblock* sb = mnt->mnt_sb;
    if (ktime_get_real_seconds() + TIME_RANGE_MARGIN <= sb->s_time_max)
        return;
    char* buf = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    // Without a page or a path the printf engine prints its marker for a bad string pointer.
    const char* where = buf ? d_path(mountpoint_path, buf, int(PAGE_SIZE))
                            : ERR_PTR<char>(-ENOMEM);
    pr_warn("%s filesystem being %s at %s supports timestamps until %04ld (0x%llx)\n",
            sb->s_type->name, belongs_to_namespace(real_mount(mnt)) ? "remounted" : "mounted",
            where, year_since_1900(sb->s_time_max) + 1900,
            static_cast<unsigned long long>(sb->s_time_max));
    kfree(buf);
}

bool mount_too_revealing_check(const superblock* sb, u32* mnt_flags)
{
    mount_namespace* ns = current->nsproxy ? current->nsproxy->mnt_ns : nullptr;
    if (!ns || ns->user_ns == &init_user_ns)
        return false;
    if (!(sb->s_iflags & SB_I_USERNS_VISIBLE))
        return false;
    constexpr unsigned long required = SB_I_NOEXEC_FLAG | SB_I_NODEV_FLAG;
    if ((sb->s_iflags & required) != required) {
        WARN_ONCE(1, "Expected s_iflags to contain 0x%lx\n", required);
        return true;
    }
    return !mount_already_visible(ns, sb, mnt_flags);
}

// ---- mount -------------------------------------------------------------------------------

namespace {

// The request flags as the operations read them: the legacy magic in the upper half keeps
// only the lower one, which also takes the no-user bit the magic word carries.
unsigned long request_flags(unsigned long flags)
{
    if ((flags & MREQ_LEGACY_MAGIC_MASK) == MREQ_LEGACY_MAGIC)
        flags &= ~(unsigned long)MREQ_LEGACY_MAGIC_MASK;
    return flags;
}

}  // namespace

long mount_from_user_strings(const char* dev_name, const path* dir, const char* type,
                             unsigned long flags, void* data)
{
    flags = request_flags(flags);
    if (data)
        static_cast<char*>(data)[PAGE_SIZE - 1] = 0;
    if (flags & MREQ_NOUSER)
        return -EINVAL;
    if (!mount_allowed())
        return -EPERM;
    if (flags & MREQ_MANDLOCK) {
        pr_warn("VFS: \"mand\" mount option not supported");
        return -EPERM;
    }

    u32 mnt_flags = 0;
    if (!(flags & MREQ_NOATIME))
        mnt_flags |= MFLAG_RELATIME;
    constexpr struct {
        u32 request;
        u32 flag;
    } per_mount[] = {
        {MREQ_NOSUID, MFLAG_NOSUID},       {MREQ_NODEV, MFLAG_NODEV},
        {MREQ_NOEXEC, MFLAG_NOEXEC},       {MREQ_NOATIME, MFLAG_NOATIME},
        {MREQ_NODIRATIME, MFLAG_NODIRATIME}, {MREQ_RDONLY, MFLAG_READONLY},
    };
    for (const auto& f : per_mount) {
        if (flags & f.request)
            mnt_flags |= f.flag;
    }
    if (flags & MREQ_STRICTATIME)
        mnt_flags &= ~(MFLAG_NOATIME | MFLAG_RELATIME);
    // A remount that names no access-time mode keeps the current one.
    if ((flags & MREQ_ATIME_REQUESTS) == MREQ_REMOUNT) {
        mnt_flags &= ~MFLAG_ATIME_MASK;
        mnt_flags |= dir->mnt->mnt_flags & MFLAG_ATIME_MASK;
    }
    u32 sb_flags = u32(flags) & MREQ_SB_FLAGS;

    if ((flags & (MREQ_REMOUNT | MREQ_BIND)) == (MREQ_REMOUNT | MREQ_BIND))
        return change_mount_flags(dir, mnt_flags);
    if (flags & MREQ_REMOUNT)
        return remount(dir, sb_flags, mnt_flags, data);
    if (flags & MREQ_BIND)
        return bind_mount(dir, dev_name, flags & MREQ_REC);
    if (flags & MREQ_PROPAGATION)
        return change_propagation(dir, flags);
    if (flags & MREQ_MOVE)
        return move_mount_by_name(dir, dev_name);
    return new_mount(dir, type, sb_flags, mnt_flags, dev_name, data);
}

long sys_mount(const char __user* dev_name, const char __user* dir_name, const char __user* type,
               unsigned long flags, void __user* data)
{
    char* kernel_type = nullptr;
    char* kernel_dev = nullptr;
    void* page = nullptr;
    long ret;
    if (type) {
        kernel_type = strndup_user(type, long(PAGE_SIZE));
        if (IS_ERR(kernel_type))
            return PTR_ERR(kernel_type);
    }
    if (dev_name) {
        kernel_dev = strndup_user(dev_name, long(PAGE_SIZE));
        if (IS_ERR(kernel_dev)) {
            ret = PTR_ERR(kernel_dev);
            kfree(kernel_type);
            return ret;
        }
    }
    page = copy_mount_data(data);
    if (IS_ERR(page)) {
        ret = PTR_ERR(page);
    } else if (request_flags(flags) & MREQ_NOUSER) {
        // The flags are checked before the directory is looked up: a bad flag word wins
        // over a bad path.
        ret = -EINVAL;
        kfree(page);
    } else {
        path dir;
        ret = user_path_at_empty(AT_FDCWD, dir_name, WALK_FOLLOW, &dir, nullptr);
        if (!ret) {
            ret = mount_from_user_strings(kernel_dev, &dir, kernel_type, flags, page);
            path_put(&dir);
        }
        kfree(page);
    }
    kfree(kernel_dev);
    kfree(kernel_type);
    return ret;
}

// ---- unmount -----------------------------------------------------------------------------

int mount_umount_path(path* p, int flags)
{
    mount* m = real_mount(p->mnt);
    int err = -EINVAL;
    if (!is_mount_root(p) || !in_caller_ns(m) || (m->mnt.mnt_flags & MFLAG_LOCKED))
        goto out;
    err = -EPERM;
    if ((flags & UMOUNT_FORCE) && !capable(CAP_SYS_ADMIN))
        goto out;
    err = mount_umount(m, flags);
out:
    dput(p->dentry);
    // An expiry request leaves its mark: this put must not clear it.
    mount_final_put(m);
    return err;
}

long sys_umount2(const char __user* name, int flags)
{
    if (flags & ~int(UMOUNT_VALID_FLAGS))
        return -EINVAL;
    if (!mount_allowed())
        return -EPERM;
    unsigned lookup_flags = (flags & UMOUNT_NOFOLLOW) ? 0 : WALK_FOLLOW;
    path p;
    int err = user_path_mountpoint_at(AT_FDCWD, name, lookup_flags, &p);
    if (err)
        return err;
    return mount_umount_path(&p, flags);
}

long sys_umount(const char __user* name)
{
    return sys_umount2(name, 0);
}

// ---- pivot_root --------------------------------------------------------------------------

namespace {

// Whether `inner` can be reached from `outer` by walking up mount points.
bool reachable_from(mount* m, dentry* d, const path* root)
{
    while (&m->mnt != root->mnt && mnt_has_parent(m)) {
        d = m->mnt_mountpoint;
        m = m->mnt_parent;
    }
    return &m->mnt == root->mnt && is_subdir(d, root->dentry);
}

}  // namespace

long sys_pivot_root(const char __user* new_root, const char __user* put_old)
{
    if (!mount_allowed())
        return -EPERM;
    path new_path, old_path, root;
    int err = user_path_at_empty(AT_FDCWD, new_root, WALK_FOLLOW | WALK_DIRECTORY, &new_path,
                                 nullptr);
    if (err)
        return err;
    err = user_path_at_empty(AT_FDCWD, put_old, WALK_FOLLOW | WALK_DIRECTORY, &old_path, nullptr);
    if (err) {
        path_put(&new_path);
        return err;
    }
    get_task_fs_root(current->fs, &root);
    path old_mp_path = old_path;
    path_get(&old_mp_path);
    mountpoint* old_mp = lock_mount_point(&old_mp_path);
    err = IS_ERR(old_mp) ? int(PTR_ERR(old_mp)) : 0;
    mount* new_mnt = real_mount(new_path.mnt);
    mount* root_mnt = real_mount(root.mnt);
    mount* old_mnt = real_mount(old_mp_path.mnt);
    mount* new_parent = new_mnt->mnt_parent;
    mount* root_parent = root_mnt->mnt_parent;
    if (err)
        goto out;

    err = -EINVAL;
    if (mount_is_shared(old_mnt) || mount_is_shared(new_parent) || mount_is_shared(root_parent))
        goto out_unlock;
    if (!in_caller_ns(root_mnt) || !in_caller_ns(new_mnt))
        goto out_unlock;
    if (new_mnt->mnt.mnt_flags & MFLAG_LOCKED)
        goto out_unlock;
    err = -ENOENT;
    if (d_unlinked(new_path.dentry))
        goto out_unlock;
    err = -EBUSY;
    if (new_mnt == root_mnt || old_mnt == root_mnt)
        goto out_unlock;
    err = -EINVAL;
    if (!is_mount_root(&root) || !mnt_has_parent(root_mnt))
        goto out_unlock;
    if (!is_mount_root(&new_path) || !mnt_has_parent(new_mnt))
        goto out_unlock;
    if (!reachable_from(old_mnt, old_mp_path.dentry, &new_path))
        goto out_unlock;
    if (!reachable_from(new_mnt, new_path.dentry, &root))
        goto out_unlock;

    {
        mount_hash_lock();
        mount_detach_and_put(new_mnt);
        mountpoint* root_mp = mount_unhash(root_mnt);
        if (root_mnt->mnt.mnt_flags & MFLAG_LOCKED) {
            new_mnt->mnt.mnt_flags |= MFLAG_LOCKED;
            root_mnt->mnt.mnt_flags &= ~MFLAG_LOCKED;
        }
        // The old root goes under put_old, the new root where the old one was.
        mount_attach(root_mnt, old_mnt, old_mp);
        mount_attach(new_mnt, root_parent, root_mp);
        root_parent->mnt_count--;
        namespace_touch(caller_ns());
        list_unlink_init(&new_mnt->mnt_expiry_link);
        // Its dentry is put once the tree lock is released.
        mountpoint_put(root_mp, nullptr);
        mount_hash_unlock();
    }
    replace_task_roots(&root, &new_path);
    err = 0;
out_unlock:
    unlock_mount_point(old_mp);
    if (!err)
        mntput(&new_parent->mnt);
out:
    path_put(&old_mp_path);
    path_put(&root);
    path_put(&old_path);
    path_put(&new_path);
    return err;
}

}  // namespace varnu
