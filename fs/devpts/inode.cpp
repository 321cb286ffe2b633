// devpts: the file system that holds the pseudo-terminal slave nodes.
//
// Each mount is a separate instance: its own numbers, its own "ptmx" node and its own options.
// A slave node's dentry keeps the reference it was created with until the pair goes away
// (devpts_remove_pty_node); the ptmx node's is dropped by kill_litter_super at the unmount.
// The pseudo-terminal driver keeps an instance alive past an unmount through its superblock's
// active count (devpts_acquire_instance).
#include <varnu/devpts_fs.h>

#include <uapi/varnu/stat.h>
#include <varnu/bug.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/devnum.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fsnotify.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/nsproxy.h>
#include <varnu/parser.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/sysctl.h>
#include <varnu/user_namespace.h>

namespace varnu {

int devpts_pty_max = 4096;
int devpts_pty_reserve = 1024;
atomic_t devpts_pty_count = {0};

DEFINE_MUTEX(devpts_lock);

namespace {

int pty_limit_min = 0;
int pty_limit_max = 2147483647;

sysctl_table pty_table[] = {
    {.procname = "max", .data = &devpts_pty_max, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &pty_limit_min, .extra2 = &pty_limit_max},
    {.procname = "reserve", .data = &devpts_pty_reserve, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &pty_limit_min, .extra2 = &pty_limit_max},
    {.procname = "nr", .data = &devpts_pty_count, .maxlen = sizeof(int), .mode = 0444,
     .proc_handler = proc_dointvec},
    {},
};

sysctl_table pty_kern_table[] = {
    {.procname = "pty", .mode = 0555, .child = pty_table},
    {},
};

sysctl_table pty_root_table[] = {
    {.procname = "kernel", .mode = 0555, .child = pty_kern_table},
    {},
};

enum devpts_token { Opt_uid, Opt_gid, Opt_mode, Opt_ptmxmode, Opt_newinstance, Opt_max, Opt_err };

const match_table_entry devpts_tokens[] = {
    {Opt_uid, "uid=%u"},
    {Opt_gid, "gid=%u"},
    {Opt_mode, "mode=%o"},
    {Opt_ptmxmode, "ptmxmode=%o"},
    {Opt_newinstance, "newinstance"},
    {Opt_max, "max=%d"},
    {Opt_err, nullptr},
};

bool in_initial_mount_namespace()
{
    nsproxy* mine = current->nsproxy;
    nsproxy* first = init_task.nsproxy;
    // Without namespaces yet (early start-up) everything is the initial namespace.
    if (!mine || !first)
        return true;
    return mine->mnt_ns == first->mnt_ns;
}

user_namespace* caller_user_ns()
{
    const cred* c = current_cred();
    return c && c->user_ns ? c->user_ns : &init_user_ns;
}

}  // namespace

int devpts_parse_options(char* data, devpts_parse_form form, devpts_options* opts)
{
    opts->set_uid = false;
    opts->set_gid = false;
    opts->uid = GLOBAL_ROOT_UID;
    opts->gid = GLOBAL_ROOT_GID;
    opts->mode = DEVPTS_DEFAULT_MODE;
    opts->ptmxmode = DEVPTS_DEFAULT_PTMX_MODE;
    opts->max = DEVPTS_NUM_MAX;
    // Only mounts in the initial namespace may dip into the reserve; a remount keeps what the
    // mount decided.
    if (form == devpts_parse_form::mount)
        opts->reserve = in_initial_mount_namespace();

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
        int token = match_token(piece, devpts_tokens, args);
        switch (token) {
        case Opt_uid: {
            if (match_int(&args[0], &option))
                return -EINVAL;
            kuid_t uid = make_kuid(caller_user_ns(), u32(option));
            if (!uid_valid(uid))
                return -EINVAL;
            opts->uid = uid;
            opts->set_uid = true;
            break;
        }
        case Opt_gid: {
            if (match_int(&args[0], &option))
                return -EINVAL;
            kgid_t gid = make_kgid(caller_user_ns(), u32(option));
            if (!gid_valid(gid))
                return -EINVAL;
            opts->gid = gid;
            opts->set_gid = true;
            break;
        }
        case Opt_mode:
            if (match_octal(&args[0], &option))
                return -EINVAL;
            opts->mode = u16(option & 07777);
            break;
        case Opt_ptmxmode:
            if (match_octal(&args[0], &option))
                return -EINVAL;
            opts->ptmxmode = u16(option & 07777);
            break;
        case Opt_newinstance:
            // Every mount is a new instance anyway.
            break;
        case Opt_max:
            if (match_int(&args[0], &option) || option < 0 || option > DEVPTS_NUM_MAX)
                return -EINVAL;
            opts->max = option;
            break;
        default:
            pr_err("devpts: called with bogus options\n");
            return -EINVAL;
        }
    }
    return 0;
}

namespace {

int devpts_make_ptmx_node(superblock* sb)
{
    devpts_instance* fsi = devpts_sb_instance(sb);
    dentry* root = sb->s_root;
    inode_lock(d_inode(root));
    int err = 0;
    if (!fsi->ptmx_dentry) {
        dentry* d = d_alloc_name(root, "ptmx");
        if (!d) {
            pr_err("devpts: Unable to alloc dentry for ptmx node\n");
            err = -ENOMEM;
        } else {
            inode* in = new_inode(sb);
            if (!in) {
                pr_err("devpts: Unable to alloc inode for ptmx node\n");
                dput(d);
                err = -ENOMEM;
            } else {
                in->i_ino = DEVPTS_PTMX_INO;
                in->i_mtime = in->i_atime = in->i_ctime = current_time(in);
                in->i_uid = current_fsuid();
                in->i_gid = current_fsgid();
                init_special_inode(in, u16(S_IFCHR | fsi->mount_opts.ptmxmode),
                                   MKDEV(DEVPTS_PTMX_MAJOR, DEVPTS_PTMX_MINOR));
                // The allocation's reference is the node's; kill_litter_super drops it.
                d_add(d, in);
                fsi->ptmx_dentry = d;
            }
        }
    }
    inode_unlock(d_inode(root));
    return err;
}

void update_ptmx_mode(devpts_instance* fsi)
{
    if (fsi->ptmx_dentry) {
        inode* in = d_inode(fsi->ptmx_dentry);
        in->i_mode = u16(S_IFCHR | fsi->mount_opts.ptmxmode);
    }
}

int devpts_remount_instance(superblock* sb, int* flags, char* data)
{
    devpts_instance* fsi = devpts_sb_instance(sb);
    int err = devpts_parse_options(data, devpts_parse_form::remount, &fsi->mount_opts);
    // The ptmx mode follows the options even when a later option failed to parse.
    update_ptmx_mode(fsi);
    return err;
}

int devpts_show_instance_options(seq_file* seq, dentry* root)
{
    devpts_instance* fsi = devpts_sb_instance(root->d_sb);
    const devpts_options* opts = &fsi->mount_opts;
    if (opts->set_uid)
        seq_printf(seq, ",uid=%u", from_kuid_munged(&init_user_ns, opts->uid));
    if (opts->set_gid)
        seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, opts->gid));
    seq_printf(seq, ",mode=%03o", unsigned(opts->mode));
    seq_printf(seq, ",ptmxmode=%03o", unsigned(opts->ptmxmode));
    if (opts->max < DEVPTS_NUM_MAX)
        seq_printf(seq, ",max=%d", opts->max);
    return 0;
}

const super_operations devpts_sops = {
    .statfs = simple_statfs,
    .remount_fs = devpts_remount_instance,
    .show_options = devpts_show_instance_options,
};

int devpts_fill_instance(superblock* s, void* data, int silent)
{
    s->s_iflags &= ~SB_I_NODEV;
    s->s_blocksize = 1024;
    s->s_blocksize_bits = 10;
    s->s_magic = DEVPTS_SUPER_MAGIC;
    s->s_op = &devpts_sops;
    s->s_d_op = &simple_dentry_operations;
    s->s_time_gran = 1;

    auto* fsi = static_cast<devpts_instance*>(kzalloc(sizeof(devpts_instance), GFP_KERNEL));
    if (!fsi)
        return -ENOMEM;
    ida_init(&fsi->allocated_ptys);
    fsi->sb = s;
    fsi->mount_opts.mode = DEVPTS_DEFAULT_MODE;
    fsi->mount_opts.ptmxmode = DEVPTS_DEFAULT_PTMX_MODE;
    fsi->mount_opts.max = DEVPTS_NUM_MAX;
    s->s_fs_info = fsi;

    int err = devpts_parse_options(static_cast<char*>(data), devpts_parse_form::mount,
                                   &fsi->mount_opts);
    if (err)
        return err;

    inode* in = new_inode(s);
    if (!in)
        return -ENOMEM;
    in->i_ino = 1;
    in->i_mtime = in->i_atime = in->i_ctime = current_time(in);
    in->i_mode = S_IFDIR | 0755;
    in->i_op = &simple_dir_inode_operations;
    in->i_fop = &simple_dir_operations;
    set_nlink(in, 2);

    s->s_root = d_make_root(in);
    if (!s->s_root) {
        pr_err("devpts: get root dentry failed\n");
        return -ENOMEM;
    }

    err = devpts_make_ptmx_node(s);
    if (err) {
        dput(s->s_root);
        s->s_root = nullptr;
    }
    return err;
}

dentry* devpts_mount_instance(fs_type* type, int flags, const char* dev_name, void* data)
{
    return mount_nodev(type, flags, data, devpts_fill_instance);
}

void devpts_kill_instance(superblock* sb)
{
    auto* fsi = devpts_sb_instance(sb);
    if (fsi) {
        ida_destroy(&fsi->allocated_ptys);
        kfree(fsi);
        sb->s_fs_info = nullptr;
    }
    kill_litter_super(sb);
}

bool is_devpts_sb(const superblock* sb)
{
    return sb && sb->s_magic == DEVPTS_SUPER_MAGIC;
}

}  // namespace

fs_type devpts_fs_type = {
    .name = "devpts",
    .fs_flags = FS_USERNS_MOUNT,
    .legacy_mount = devpts_mount_instance,
    .kill_sb = devpts_kill_instance,
};

int devpts_check_pts_root(path* p)
{
    int err = path_to_sibling_pts(p);
    if (err)
        return err;
    if (!is_devpts_sb(p->mnt->mnt_sb) || p->mnt->mnt_root != p->dentry)
        return -ENODEV;
    return 0;
}

mount_public* devpts_find_mount(filp* ptmx_file, devpts_instance* fsi)
{
    path p = ptmx_file->f_path;
    path_get(&p);
    // A bind mount of the single ptmx node: look at what it was bound onto.
    while (p.dentry == p.mnt->mnt_root) {
        if (follow_up(&p) <= 0)
            break;
    }
    int err = 0;
    if (!is_devpts_sb(p.mnt->mnt_sb) || devpts_sb_instance(p.mnt->mnt_sb) != fsi)
        err = devpts_check_pts_root(&p);
    dput(p.dentry);
    if (!err && devpts_sb_instance(p.mnt->mnt_sb) == fsi)
        return p.mnt;
    mntput(p.mnt);
    return ERR_PTR<mount_public>(err ? err : -ENODEV);
}

devpts_instance* devpts_acquire_instance(filp* ptmx_file)
{
    path p = ptmx_file->f_path;
    path_get(&p);
    if (!is_devpts_sb(p.mnt->mnt_sb)) {
        int err = devpts_check_pts_root(&p);
        if (err) {
            path_put(&p);
            return ERR_PTR<devpts_instance>(err);
        }
    }
    superblock* sb = p.mnt->mnt_sb;
    // An active reference keeps the instance even if it is unmounted meanwhile.
    atomic_inc(&sb->s_active);
    path_put(&p);
    return devpts_sb_instance(sb);
}

void devpts_release_instance(devpts_instance* fsi)
{
    deactivate_super(fsi->sb);
}

int devpts_alloc_pty_index(devpts_instance* fsi)
{
    int limit = devpts_pty_max;
    if (!fsi->mount_opts.reserve)
        limit -= devpts_pty_reserve;
    // The limit counts terminals: exactly `limit` may be in use at once.
    if (atomic_inc_return(&devpts_pty_count) > limit) {
        atomic_dec(&devpts_pty_count);
        return -ENOSPC;
    }
    int index = -ENOSPC;
    // A range ending below 0 would mean "no upper bound" to the allocator.
    if (fsi->mount_opts.max > 0)
        index = ida_alloc_range(&fsi->allocated_ptys, 0, unsigned(fsi->mount_opts.max - 1),
                                GFP_KERNEL);
    if (index < 0)
        atomic_dec(&devpts_pty_count);
    return index;
}

void devpts_free_pty_index(devpts_instance* fsi, int idx)
{
    ida_free(&fsi->allocated_ptys, unsigned(idx));
    atomic_dec(&devpts_pty_count);
}

dentry* devpts_add_pty_node(devpts_instance* fsi, int idx, void* priv)
{
    superblock* sb = fsi->sb;
    dentry* root = sb->s_root;
    const devpts_options* opts = &fsi->mount_opts;

    inode* in = new_inode(sb);
    if (!in)
        return ERR_PTR<dentry>(-ENOMEM);
    in->i_ino = u32(idx) + DEVPTS_FIRST_PTY_INO;
    in->i_uid = opts->set_uid ? opts->uid : current_fsuid();
    in->i_gid = opts->set_gid ? opts->gid : current_fsgid();
    in->i_mtime = in->i_atime = in->i_ctime = current_time(in);
    init_special_inode(in, u16(S_IFCHR | opts->mode), MKDEV(UNIX98_PTY_SLAVE_MAJOR, unsigned(idx)));

    char name[16];
    snprintf(name, sizeof(name), "%d", idx);
    inode_lock(d_inode(root));
    dentry* d = d_alloc_name(root, name);
    if (d) {
        d->d_fs_private = priv;
        d_add(d, in);
        fsnotify_create(d_inode(root), d);
    }
    inode_unlock(d_inode(root));
    if (!d) {
        iput(in);
        return ERR_PTR<dentry>(-ENOMEM);
    }
    return d;
}

void* devpts_pty_node_data(dentry* d)
{
    if (!d || !is_devpts_sb(d->d_sb))
        return nullptr;
    return d->d_fs_private;
}

void devpts_remove_pty_node(dentry* d)
{
    WARN_ON_ONCE(!is_devpts_sb(d->d_sb));
    inode* dir = d_inode(d->d_sb->s_root);
    inode_lock(dir);
    d->d_fs_private = nullptr;
    if (d_inode(d))
        drop_nlink(d_inode(d));
    d_drop(d);
    if (d_inode(d))
        fsnotify_delete(dir, d_inode(d), d);
    inode_unlock(dir);
    // The creation reference.
    dput(d);
}

int devpts_init()
{
    int err = register_filesystem(&devpts_fs_type);
    if (!err)
        (void)register_sysctl_table(pty_root_table);
    return err;
}
fs_initcall(devpts_init);

}  // namespace varnu
