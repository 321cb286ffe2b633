// debugfs: the file system, its superblock and mount options, and the creation, lookup,
// removal and renaming of its entries.
//
// One superblock serves every mount. The internal mount is pinned once per live entry, so the
// tree outlives every user mount. Each entry's dentry holds the reference the creation's
// lookup returned (the "pin" of the dentry cache); removal drops it through the core's
// unlink/rmdir. Directory changes hold the parent directory's inode lock.
//
// A regular file's dentry private pointer is its owner's real operations with bit 0 set
// until the first guarded access installs a debugfs_guard (file.cpp); removal then waits on
// the guard until no call is inside the owner's operations.
#include <varnu/debugfs.h>

#include "internal.h"

#include <uapi/varnu/stat.h>
#include <varnu/bug.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/dirops.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fsnotify.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/kobject.h>
#include <varnu/libfs.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/parser.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/sysfs.h>
#include <varnu/user_namespace.h>
#include <varnu/writeback.h>


namespace varnu {

vfsmount* debugfs_internal_mount;
int debugfs_pin_count;
bool debugfs_ready;

namespace {

enum debugfs_token { Opt_uid, Opt_gid, Opt_mode, Opt_err };

const match_table_entry debugfs_tokens[] = {
    {Opt_uid, "uid=%u"},
    {Opt_gid, "gid=%u"},
    {Opt_mode, "mode=%o"},
    {Opt_err, nullptr},
};

user_namespace* caller_user_ns()
{
    const cred* c = current_cred();
    return c && c->user_ns ? c->user_ns : &init_user_ns;
}

debugfs_options* sb_options(superblock* sb) { return static_cast<debugfs_options*>(sb->s_fs_info); }

void apply_options(superblock* sb)
{
    inode* root = d_inode(sb->s_root);
    const debugfs_options* opts = sb_options(sb);
    root->i_mode = u16((root->i_mode & ~07777) | opts->mode);
    root->i_uid = kuid_t{opts->uid};
    root->i_gid = kgid_t{opts->gid};
}

int debugfs_remount_op(superblock* sb, int* flags, char* data)
{
    (void)sync_filesystem(sb);
    int err = debugfs_parse_opts(data, sb_options(sb));
    if (err)
        return err;
    apply_options(sb);
    return 0;
}

int debugfs_show_opts(seq_file* m, dentry* root)
{
    const debugfs_options* opts = sb_options(root->d_sb);
    if (opts->uid != GLOBAL_ROOT_UID.val)
        seq_printf(m, ",uid=%u", from_kuid_munged(&init_user_ns, kuid_t{opts->uid}));
    if (opts->gid != GLOBAL_ROOT_GID.val)
        seq_printf(m, ",gid=%u", from_kgid_munged(&init_user_ns, kgid_t{opts->gid}));
    if (opts->mode != DEBUGFS_DEFAULT_MODE)
        seq_printf(m, ",mode=%o", unsigned(opts->mode));
    return 0;
}

void debugfs_free_inode_op(inode* in)
{
    if (S_ISLNK(in->i_mode))
        kfree(in->i_link);
    free_inode_nonrcu(in);
}

const super_operations debugfs_super_operations = {
    .free_inode = debugfs_free_inode_op,
    .statfs = simple_statfs,
    .remount_fs = debugfs_remount_op,
    .show_options = debugfs_show_opts,
};

// A regular file that got a guard owns it; the tagged pointer of a never-accessed file and an
// automount directory's function are not ours to free.
void debugfs_release_dentry_op(dentry* d)
{
    void* fsd = d->d_fs_private;
    if (d->d_time == DEBUGFS_D_REGULAR && fsd &&
        !(reinterpret_cast<uintptr_t>(fsd) & DEBUGFS_FSDATA_UNGUARDED)) {
        auto* g = static_cast<debugfs_guard*>(fsd);
        kfree(g->proxy_fops);
        kfree(g);
    }
}

vfsmount* debugfs_automount_op(walk_position* pos)
{
    dentry* d = pos->path.dentry;
    auto f = reinterpret_cast<debugfs_automount_t>(d->d_fs_private);
    return f(d, d_inode(d)->i_private);
}

const dentry_operations debugfs_dops = {
    .want_delete = always_delete_dentry,
    .release_entry = debugfs_release_dentry_op,
    .auto_mount = debugfs_automount_op,
};

int debugfs_setattr_op(dentry* d, iattr* ia) { return simple_setattr(d, ia); }

const inode_operations debugfs_dir_inode_operations = {
    .lookup = simple_lookup,
    .setattr = debugfs_setattr_op,
};

const inode_operations debugfs_file_inode_operations = {
    .setattr = debugfs_setattr_op,
};

const inode_operations debugfs_symlink_inode_operations = {
    .get_link = simple_get_link,
    .setattr = debugfs_setattr_op,
};

int debugfs_fill_sb(superblock* sb, void* data, int silent)
{
    auto* opts = static_cast<debugfs_options*>(kzalloc(sizeof(debugfs_options), GFP_KERNEL));
    if (!opts)
        return -ENOMEM;
    sb->s_fs_info = opts;
    int err = debugfs_parse_opts(static_cast<char*>(data), opts);
    if (!err) {
        static const tree_descr no_files[] = {{""}};
        err = simple_fill_super(sb, DEBUGFS_MAGIC, no_files);
    }
    if (err) {
        sb->s_fs_info = nullptr;
        kfree(opts);
        return err;
    }
    sb->s_op = &debugfs_super_operations;
    sb->s_d_op = &debugfs_dops;
    apply_options(sb);
    return 0;
}

dentry* debugfs_mount_op(fs_type* type, int flags, const char* dev_name, void* data)
{
    return mount_single(type, flags, data, debugfs_fill_sb);
}

void debugfs_kill_sb(superblock* sb)
{
    debugfs_options* opts = sb_options(sb);
    kill_litter_super(sb);
    kfree(opts);
}

inode* debugfs_new_inode(superblock* sb)
{
    inode* in = new_inode(sb);
    if (in) {
        in->i_ino = get_next_ino();
        in->i_atime = in->i_mtime = in->i_ctime = current_time(in);
    }
    return in;
}

// A negative dentry for `name` with the parent locked and the internal mount pinned, or an
// error pointer with neither held.
dentry* debugfs_begin_create(const char* name, dentry* parent)
{
    if (!debugfs_ready)
        return ERR_PTR<dentry>(-ENOENT);
    if (IS_ERR(parent))
        return parent;
    int err = simple_pin_fs(&debugfs_fs_type, &debugfs_internal_mount, &debugfs_pin_count);
    if (err) {
        pr_err("debugfs: Unable to pin filesystem for file '%s'\n", name);
        return ERR_PTR<dentry>(err);
    }
    if (!parent)
        parent = debugfs_internal_mount->mnt_root;
    inode_lock(d_inode(parent));
    dentry* d = lookup_one_len(name, parent, int(strlen(name)));
    if (!IS_ERR(d) && d_is_positive(d)) {
        if (d_is_dir(d))
            pr_err("debugfs: Directory '%s' with parent '%s' already present!\n", name,
                   parent->d_name.name);
        else
            pr_err("debugfs: File '%s' in directory '%s' already present!\n", name,
                   parent->d_name.name);
        dput(d);
        d = ERR_PTR<dentry>(-EEXIST);
    }
    if (IS_ERR(d)) {
        inode_unlock(d_inode(parent));
        simple_release_fs(&debugfs_internal_mount, &debugfs_pin_count);
    }
    return d;
}

dentry* debugfs_abort_create(dentry* d)
{
    inode_unlock(d_inode(d->d_parent));
    dput(d);
    simple_release_fs(&debugfs_internal_mount, &debugfs_pin_count);
    return ERR_PTR<dentry>(-ENOMEM);
}

// The lookup's reference stays with the dentry (the core's unlink drops it); the pin stays
// with the entry until it is removed.
dentry* debugfs_finish_create(dentry* d)
{
    inode_unlock(d_inode(d->d_parent));
    return d;
}

dentry* debugfs_add_file(const char* name, umode_t mode, dentry* parent, void* data,
                         const file_operations* proxy_fops, const file_operations* real_fops)
{
    if (!(mode & S_IFMT))
        mode |= S_IFREG;
    BUG_ON(!S_ISREG(mode));
    dentry* d = debugfs_begin_create(name, parent);
    if (IS_ERR(d))
        return d;
    inode* in = debugfs_new_inode(d->d_sb);
    if (!in) {
        pr_err("debugfs: out of free dentries, can not create file '%s'\n", name);
        return debugfs_abort_create(d);
    }
    in->i_mode = mode;
    in->i_private = data;
    in->i_op = &debugfs_file_inode_operations;
    in->i_fop = proxy_fops;
    d->d_fs_private = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(real_fops) |
                                              DEBUGFS_FSDATA_UNGUARDED);
    d->d_time = DEBUGFS_D_REGULAR;
    d_instantiate(d, in);
    fsnotify_create(d_inode(d->d_parent), d);
    return debugfs_finish_create(d);
}

// Removes one entry of a locked parent: 0, or the rmdir error for a directory with children.
int debugfs_remove_one(dentry* d, dentry* parent)
{
    if (!d_is_positive(d) || d_unhashed(d))
        return 0;
    dget(d);
    bool regular = d_is_reg(d);
    const file_operations* real = regular ? debugfs_file_real_fops(d) : nullptr;
    void* data = d_inode(d)->i_private;
    int err;
    inode* victim = d_inode(d);
    if (d_is_dir(d))
        err = simple_rmdir(d_inode(parent), d);
    else
        err = simple_unlink(d_inode(parent), d);
    if (!err) {
        fsnotify_delete(d_inode(parent), victim, d);
        d_delete(d);
        if (regular)
            debugfs_wait_for_users(d);
        // No owner call is inside any more, and opens from now on fail.
        if (real == &debugfs_u32_array_fops)
            kfree(data);
    }
    dput(d);
    return err;
}

// The first positive, hashed child of a directory, or null; under the directory's lock.
dentry* first_removable_child(dentry* dir)
{
    for (dentry* child : list_entries(&dir->d_children, &dentry::d_sibling)) {
        if (d_is_positive(child) && !d_unhashed(child))
            return child;
    }
    return nullptr;
}

bool has_children(dentry* d) { return d_can_lookup(d) && first_removable_child(d); }

}  // namespace

int debugfs_parse_opts(char* data, debugfs_options* opts)
{
    opts->mode = DEBUGFS_DEFAULT_MODE;
    char* p = data;
    while (p) {
        char* piece = p;
        char* comma = strchr(p, ',');
        if (comma) {
            *comma = '\0';
            p = comma + 1;
        } else {
            p = nullptr;
        }
        if (!*piece)
            continue;
        match_substring args[MATCH_MAX_ARGS];
        int option;
        switch (match_token(piece, debugfs_tokens, args)) {
        case Opt_uid: {
            if (match_int(&args[0], &option))
                return -EINVAL;
            kuid_t uid = make_kuid(caller_user_ns(), u32(option));
            if (!uid_valid(uid))
                return -EINVAL;
            opts->uid = uid.val;
            break;
        }
        case Opt_gid: {
            if (match_int(&args[0], &option))
                return -EINVAL;
            kgid_t gid = make_kgid(caller_user_ns(), u32(option));
            if (!gid_valid(gid))
                return -EINVAL;
            opts->gid = gid.val;
            break;
        }
        case Opt_mode:
            if (match_octal(&args[0], &option))
                return -EINVAL;
            opts->mode = u16(option & 07777);
            break;
        default:
            // Options this file system does not define are left to others.
            break;
        }
    }
    return 0;
}

fs_type debugfs_fs_type = {
    .name = "debugfs",
    .legacy_mount = debugfs_mount_op,
    .kill_sb = debugfs_kill_sb,
};

dentry* debugfs_create_file(const char* name, umode_t mode, dentry* parent, void* data,
                            const file_operations* fops)
{
    return debugfs_add_file(name, mode, parent, data,
                            fops ? &debugfs_full_proxy_fops : &debugfs_noop_fops, fops);
}

dentry* debugfs_create_file_unsafe(const char* name, umode_t mode, dentry* parent, void* data,
                                   const file_operations* fops)
{
    return debugfs_add_file(name, mode, parent, data,
                            fops ? &debugfs_open_proxy_fops : &debugfs_noop_fops, fops);
}

dentry* debugfs_create_file_size(const char* name, umode_t mode, dentry* parent, void* data,
                                 const file_operations* fops, s64 file_size)
{
    dentry* d = debugfs_create_file(name, mode, parent, data, fops);
    if (!IS_ERR(d))
        d_inode(d)->i_size = file_size;
    return d;
}

dentry* debugfs_create_dir(const char* name, dentry* parent)
{
    dentry* d = debugfs_begin_create(name, parent);
    if (IS_ERR(d))
        return d;
    inode* in = debugfs_new_inode(d->d_sb);
    if (!in) {
        pr_err("debugfs: out of free dentries, can not create directory '%s'\n", name);
        return debugfs_abort_create(d);
    }
    in->i_mode = S_IFDIR | 0755;
    in->i_op = &debugfs_dir_inode_operations;
    in->i_fop = &simple_dir_operations;
    inc_nlink(in);  // "." makes two
    d_instantiate(d, in);
    inc_nlink(d_inode(d->d_parent));
    fsnotify_mkdir(d_inode(d->d_parent), d);
    return debugfs_finish_create(d);
}

dentry* debugfs_create_automount(const char* name, dentry* parent, debugfs_automount_t f,
                                 void* data)
{
    dentry* d = debugfs_begin_create(name, parent);
    if (IS_ERR(d))
        return d;
    inode* in = debugfs_new_inode(d->d_sb);
    if (!in) {
        pr_err("debugfs: out of free dentries, can not create automount '%s'\n", name);
        return debugfs_abort_create(d);
    }
    init_empty_dir_inode(in);
    in->i_flags |= S_AUTOMOUNT;
    in->i_private = data;
    d->d_fs_private = reinterpret_cast<void*>(f);
    inc_nlink(in);
    d_instantiate(d, in);
    inc_nlink(d_inode(d->d_parent));
    fsnotify_mkdir(d_inode(d->d_parent), d);
    return debugfs_finish_create(d);
}

dentry* debugfs_create_symlink(const char* name, dentry* parent, const char* target)
{
    char* link = kstrdup(target, GFP_KERNEL);
    if (!link)
        return ERR_PTR<dentry>(-ENOMEM);
    dentry* d = debugfs_begin_create(name, parent);
    if (IS_ERR(d)) {
        kfree(link);
        return d;
    }
    inode* in = debugfs_new_inode(d->d_sb);
    if (!in) {
        pr_err("debugfs: out of free dentries, can not create symlink '%s'\n", name);
        kfree(link);
        return debugfs_abort_create(d);
    }
    in->i_mode = S_IFLNK | 0777;
    in->i_op = &debugfs_symlink_inode_operations;
    in->i_link = link;
    d_instantiate(d, in);
    return debugfs_finish_create(d);
}

dentry* debugfs_lookup(const char* name, dentry* parent)
{
    if (!debugfs_ready || !name || IS_ERR(name) || IS_ERR(parent))
        return nullptr;
    if (!parent) {
        if (!debugfs_internal_mount)
            return nullptr;
        parent = debugfs_internal_mount->mnt_root;
    }
    dentry* d = lookup_one_len_unlocked(name, parent, int(strlen(name)));
    if (IS_ERR(d))
        return nullptr;
    if (d_is_negative(d)) {
        dput(d);
        return nullptr;
    }
    return d;
}

void debugfs_remove(dentry* d)
{
    if (!d || IS_ERR(d))
        return;
    dentry* parent = d->d_parent;
    inode_lock(d_inode(parent));
    int err = debugfs_remove_one(d, parent);
    inode_unlock(d_inode(parent));
    if (!err)
        simple_release_fs(&debugfs_internal_mount, &debugfs_pin_count);
}

void debugfs_remove_recursive(dentry* d)
{
    if (!d || IS_ERR(d))
        return;
    dentry* parent = d->d_parent;
    dentry* dir = d;
    inode_lock(d_inode(dir));
    for (;;) {
        dentry* child = first_removable_child(dir);
        if (child && has_children(child)) {
            inode_unlock(d_inode(dir));
            dir = child;
            inode_lock(d_inode(dir));
            continue;
        }
        if (child) {
            if (!debugfs_remove_one(child, dir))
                simple_release_fs(&debugfs_internal_mount, &debugfs_pin_count);
            continue;
        }
        // Nothing removable is left here: climb and take this directory away.
        inode_unlock(d_inode(dir));
        dentry* up = dir->d_parent;
        inode_lock(d_inode(up));
        if (dir == d) {
            int err = debugfs_remove_one(d, parent);
            inode_unlock(d_inode(parent));
            // The last pin may take the internal mount, and the parent with it.
            if (!err)
                simple_release_fs(&debugfs_internal_mount, &debugfs_pin_count);
            return;
        }
        if (!debugfs_remove_one(dir, up))
            simple_release_fs(&debugfs_internal_mount, &debugfs_pin_count);
        dir = up;
    }
}

dentry* debugfs_rename(dentry* old_dir, dentry* old_dentry, dentry* new_dir, const char* new_name)
{
    if (IS_ERR(old_dir))
        return old_dir;
    if (IS_ERR(new_dir))
        return new_dir;
    if (!old_dentry || IS_ERR(old_dentry))
        return old_dentry;
    dentry* trap = lock_rename(new_dir, old_dir);
    dentry* target = nullptr;
    int err = -EINVAL;
    dentry_name_snapshot old_name;  // what the old directory's watchers are told
    if (d_is_negative(old_dir) || d_is_negative(new_dir) || d_is_negative(old_dentry) ||
        old_dentry == trap || d_mountpoint(old_dentry))
        goto out;
    target = lookup_one_len(new_name, new_dir, int(strlen(new_name)));
    if (IS_ERR(target)) {
        err = int(PTR_ERR(target));
        target = nullptr;
        goto out;
    }
    if (target == trap || d_is_positive(target)) {
        err = -EINVAL;
        goto out;
    }
    take_dentry_name_snapshot(&old_name, old_dentry);
    err = simple_rename(d_inode(old_dir), old_dentry, d_inode(new_dir), target, 0);
    if (err) {
        release_dentry_name_snapshot(&old_name);
        goto out;
    }
    d_move(old_dentry, target);
    fsnotify_move(d_inode(old_dir), d_inode(new_dir), &old_name.name, d_is_dir(old_dentry), nullptr,
                  old_dentry);
    release_dentry_name_snapshot(&old_name);
    unlock_rename(new_dir, old_dir);
    dput(target);
    return old_dentry;
out:
    unlock_rename(new_dir, old_dir);
    if (target)
        dput(target);
    return ERR_PTR<dentry>(err);
}

bool debugfs_initialized() { return debugfs_ready; }

int debugfs_setup()
{
    int err = sysfs_create_mount_point(kernel_kobj, "debug");
    if (err)
        return err;
    err = register_filesystem(&debugfs_fs_type);
    if (err) {
        sysfs_remove_mount_point(kernel_kobj, "debug");
        return err;
    }
    debugfs_ready = true;
    return 0;
}

namespace {
int debugfs_setup_call() { return debugfs_setup(); }
}  // namespace
// At the core level, after /sys/kernel (the first level's): the users that come later, from
// the postcore level on, find debugfs ready.
core_initcall(debugfs_setup_call);

}  // namespace varnu
