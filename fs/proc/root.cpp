// The "proc" file-system type: its mount context and options, one superblock per pid
// namespace, the root directory (fixed entries, then "self", "thread-self" and the process
// directories), the "self" and "thread-self" links, and proc's start-up.
//
// The mount options live in the pid namespace, not in the superblock: every proc mount of a
// namespace shares them, and the process directories read them from there.
#include "internal.h"

#include <uapi/varnu/stat.h>
#include <varnu/bug.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs_context.h>
#include <varnu/fs_parser.h>
#include <varnu/libfs.h>
#include <varnu/mnt_namespace.h>
#include <varnu/mount.h>
#include <varnu/pid.h>
#include <varnu/printk.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/user_namespace.h>
#include <varnu/writeback.h>

namespace varnu {

u32 proc_self_inum;
u32 proc_thread_self_inum;

namespace {

// Superblock and type flags the superblock layer has no names for yet.
constexpr u32 PROC_SB_I_USERNS_VISIBLE = 0x10;  // proc may be mounted in a user namespace
constexpr u32 PROC_FS_DISALLOW_NOTIFY_PERM = 0x10;  // no permission events
// Nothing may be stacked on proc: the stacking depth starts at the maximum.
constexpr s32 PROC_STACK_DEPTH = 2;
// Positions of the root listing.
constexpr s64 FIRST_PROCESS_ENTRY = 256;

// Until the start-up has made the root and the caches there is nothing to mount.
bool proc_tree_ready;

enum proc_param : u8 { OPT_GID = 0, OPT_HIDEPID = 1 };

const fs_parameter_spec proc_param_entries[] = {
    {"gid", OPT_GID, PARAM_U32, 0},
    {"hidepid", OPT_HIDEPID, PARAM_U32, 0},
    {},
};

void proc_apply_options(pid_namespace* ns, const proc_mount_options* ctx)
{
    if (ctx->mask & PROC_OPT_GID)
        ns->proc_gid = make_kgid(current_user_ns(), ctx->gid);
    if (ctx->mask & PROC_OPT_HIDEPID)
        ns->hidepid = ctx->hidepid;
}

// ---- the links "self" and "thread-self" ----

const char* proc_self_link_get(dentry* d, inode* in, delayed_release* done)
{
    pid_namespace* ns = proc_pid_ns(in->i_sb);
    if (current->flags & PF_KTHREAD)
        return ERR_PTR<const char>(-EOPNOTSUPP);
    u32 tgid = u32(task_tgid_nr_ns(current, ns));
    if (!tgid)
        return ERR_PTR<const char>(-ENOENT);
    // Without a dentry the walk runs under RCU and must not sleep.
    char* name = static_cast<char*>(kmalloc(11, d ? GFP_KERNEL : GFP_ATOMIC));
    if (!name)
        return ERR_PTR<const char>(d ? -ENOMEM : -ECHILD);
    snprintf(name, 11, "%u", tgid);
    set_delayed_release(done, kfree_link, name);
    return name;
}

const char* proc_thread_self_link_get(dentry* d, inode* in, delayed_release* done)
{
    pid_namespace* ns = proc_pid_ns(in->i_sb);
    u32 tgid = u32(task_tgid_nr_ns(current, ns));
    u32 tid = u32(task_pid_nr_ns(current, ns));
    if (!tid)
        return ERR_PTR<const char>(-ENOENT);
    char* name = static_cast<char*>(kmalloc(27, d ? GFP_KERNEL : GFP_ATOMIC));
    if (!name)
        return ERR_PTR<const char>(d ? -ENOMEM : -ECHILD);
    snprintf(name, 27, "%u/task/%u", tgid, tid);
    set_delayed_release(done, kfree_link, name);
    return name;
}

const inode_operations proc_self_inode_ops = {
    .get_link = proc_self_link_get,
};

const inode_operations proc_thread_self_inode_ops = {
    .get_link = proc_thread_self_link_get,
};

// Makes the link `name` in the root of sb; the dentry's reference is kept in *slot until the
// superblock is killed.
int proc_link_setup(superblock* sb, const char* name, u32 ino, const inode_operations* iops,
                    dentry** slot)
{
    inode* root_inode = d_inode(sb->s_root);
    int err = -ENOMEM;
    inode_lock(root_inode);
    dentry* d = d_alloc_name(sb->s_root, name);
    if (d) {
        inode* in = new_inode(sb);
        if (in) {
            in->i_ino = ino;
            in->i_mtime = in->i_atime = in->i_ctime = current_time(in);
            in->i_mode = u16(S_IFLNK | 0777);
            in->i_uid = GLOBAL_ROOT_UID;
            in->i_gid = GLOBAL_ROOT_GID;
            in->i_op = iops;
            d_add(d, in);
            *slot = d;
            err = 0;
        } else {
            dput(d);
        }
    }
    inode_unlock(root_inode);
    return err;
}

int proc_self_setup(superblock* sb)
{
    if (proc_link_setup(sb, "self", proc_self_inum, &proc_self_inode_ops,
                        &proc_pid_ns(sb)->proc_self)) {
        pr_err("proc_fill_super: can't allocate /proc/self\n");
        return -ENOMEM;
    }
    return 0;
}

int proc_thread_self_setup(superblock* sb)
{
    if (proc_link_setup(sb, "thread-self", proc_thread_self_inum, &proc_thread_self_inode_ops,
                        &proc_pid_ns(sb)->proc_thread_self)) {
        pr_err("proc_fill_super: can't allocate /proc/thread_self\n");
        return -ENOMEM;
    }
    return 0;
}

// ---- the root directory ----

// A process number first; anything else (not a number, no such process, an error, another
// dentry) is looked for among the fixed entries.
dentry* proc_root_dir_lookup(inode* dir, dentry* d, unsigned flags)
{
    dentry* res = proc_root_process_lookup(d, flags);
    if (!res)
        return nullptr;
    if (!IS_ERR(res))
        dput(res);
    return proc_dir_lookup(dir, d, flags);
}

int proc_root_dir_getattr(const path* p, kstat* stat, u32 request_mask, unsigned query_flags)
{
    generic_fillattr(d_inode(p->dentry), stat);
    stat->nlink = proc_root_entry.nlink + u32(process_count_get());
    return 0;
}

int proc_root_dir_iterate(filp* file, dir_context* ctx)
{
    if (ctx->pos < FIRST_PROCESS_ENTRY) {
        int err = proc_dir_iterate_entry(file, ctx, &proc_root_entry);
        if (err <= 0)
            return err;
        ctx->pos = FIRST_PROCESS_ENTRY;
    }
    return proc_root_process_readdir(file, ctx);
}

const inode_operations proc_root_inode_ops = {
    .lookup = proc_root_dir_lookup,
    .getattr = proc_root_dir_getattr,
};

const file_operations proc_root_file_ops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_root_dir_iterate,
};

// ---- the superblock and the mount context ----

int proc_fill_super(superblock* sb, fs_context* fc)
{
    auto* ctx = static_cast<proc_mount_options*>(fc->fs_private);
    // The key put the namespace in s_fs_info; the superblock holds its own reference.
    pid_namespace* ns = get_pid_ns(proc_pid_ns(sb));
    proc_apply_options(ns, ctx);

    sb->s_iflags |= PROC_SB_I_USERNS_VISIBLE | SB_I_NOEXEC | SB_I_NODEV;
    sb->s_flags |= SB_NODIRATIME | SB_NOSUID | SB_NOEXEC;
    sb->s_blocksize = 1024;
    sb->s_blocksize_bits = 10;
    sb->s_magic = PROC_SUPER_MAGIC;
    sb->s_op = &proc_super_ops;
    sb->s_time_gran = 1;
    sb->s_stack_depth = PROC_STACK_DEPTH;
    sb->s_shrink.seeks = 0;

    inode* root_inode = proc_get_inode(sb, proc_entry_get(&proc_root_entry));
    if (!root_inode) {
        pr_err("proc_fill_super: get root inode failed\n");
        return -ENOMEM;
    }
    sb->s_root = d_make_root(root_inode);
    if (!sb->s_root) {
        pr_err("proc_fill_super: allocate dentry failed\n");
        return -ENOMEM;
    }
    int err = proc_self_setup(sb);
    if (err)
        return err;
    return proc_thread_self_setup(sb);
}

int proc_get_tree(fs_context* fc)
{
    auto* ctx = static_cast<proc_mount_options*>(fc->fs_private);
    return get_tree_keyed(fc, proc_fill_super, ctx->pid_ns);
}

int proc_reconfigure(fs_context* fc)
{
    superblock* sb = fc->root->d_sb;
    (void)sync_filesystem(sb);
    proc_apply_options(proc_pid_ns(sb), static_cast<proc_mount_options*>(fc->fs_private));
    return 0;
}

void proc_free_mount_context(fs_context* fc)
{
    auto* ctx = static_cast<proc_mount_options*>(fc->fs_private);
    if (!ctx)
        return;
    put_pid_ns(ctx->pid_ns);
    kfree(ctx);
    fc->fs_private = nullptr;
}

}  // namespace

const fs_param_description proc_mount_params = {
    .name = "proc",
    .entries = proc_param_entries,
};

int proc_parse_mount_option(fs_context* fc, mount_param* param)
{
    auto* ctx = static_cast<proc_mount_options*>(fc->fs_private);
    param_parse_result result;
    int opt = fs_parse(fc, &proc_mount_params, param, &result);
    if (opt < 0)
        return opt;
    switch (opt) {
    case OPT_GID:
        ctx->gid = result.uint_32;
        break;
    case OPT_HIDEPID:
        if (result.uint_32 > 2) {
            logfc(fc, "e proc: hidepid value must be between 0 and 2.");
            return -EINVAL;
        }
        ctx->hidepid = s32(result.uint_32);
        break;
    default:
        return -EINVAL;
    }
    ctx->mask |= 1u << opt;
    return 0;
}

namespace {

const fs_context_ops proc_fs_context_ops = {
    .release = proc_free_mount_context,
    .parse_one = proc_parse_mount_option,
    .build_tree = proc_get_tree,
    .apply_reconfigure = proc_reconfigure,
};

int proc_init_mount_context(fs_context* fc)
{
    auto* ctx = static_cast<proc_mount_options*>(kzalloc(sizeof(proc_mount_options), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    ctx->pid_ns = get_pid_ns(task_active_pid_ns(current));
    // The superblock belongs to the user namespace that owns the pid namespace shown.
    put_user_ns(fc->user_ns);
    fc->user_ns = get_user_ns(ctx->pid_ns->user_ns);
    fc->fs_private = ctx;
    fc->ops = &proc_fs_context_ops;
    return 0;
}

void proc_kill_super(superblock* sb)
{
    pid_namespace* ns = proc_pid_ns(sb);
    if (ns->proc_self) {
        dput(ns->proc_self);
        ns->proc_self = nullptr;
    }
    if (ns->proc_thread_self) {
        dput(ns->proc_thread_self);
        ns->proc_thread_self = nullptr;
    }
    kill_anon_super(sb);
    put_pid_ns(ns);
}

void proc_root_entry_init()
{
    proc_dir_entry* r = &proc_root_entry;
    r->name = r->inline_name;
    memcpy(r->inline_name, "/proc", 6);
    r->namelen = 5;
    r->low_ino = PROC_ROOT_INO;
    r->mode = u16(S_IFDIR | 0555);
    r->nlink = 2;
    refcount_set(&r->refcnt, 1);
    r->parent = r;
    r->subdir = rb_root{};
    list_init(&r->pde_openers);
    spin_lock_init(&r->pde_unload_lock);
    r->proc_iops = &proc_root_inode_ops;
    r->proc_fops = &proc_root_file_ops;
    r->proc_dops = &proc_entry_dentry_ops;
}

}  // namespace

int proc_show_mount_options(seq_file* m, dentry* root)
{
    pid_namespace* ns = proc_pid_ns(root->d_sb);
    if (!gid_eq(ns->proc_gid, GLOBAL_ROOT_GID))
        seq_printf(m, ",gid=%u", from_kgid_munged(&init_user_ns, ns->proc_gid));
    if (ns->hidepid != 0)
        seq_printf(m, ",hidepid=%u", unsigned(ns->hidepid));
    return 0;
}

fs_type proc_filesystem_type = {
    .name = "proc",
    .fs_flags = FS_USERNS_MOUNT | PROC_FS_DISALLOW_NOTIFY_PERM,
    .init_fs_context = proc_init_mount_context,
    .parameters = &proc_mount_params,
    .kill_sb = proc_kill_super,
};

int proc_mount_for_pid_ns(pid_namespace* ns)
{
    fs_context* fc = fs_context_for_mount(&proc_filesystem_type, SB_KERNMOUNT);
    if (IS_ERR(fc))
        return int(PTR_ERR(fc));
    if (fc->user_ns != ns->user_ns) {
        put_user_ns(fc->user_ns);
        fc->user_ns = get_user_ns(ns->user_ns);
    }
    auto* ctx = static_cast<proc_mount_options*>(fc->fs_private);
    if (ctx->pid_ns != ns) {
        put_pid_ns(ctx->pid_ns);
        ctx->pid_ns = get_pid_ns(ns);
    }
    vfsmount* mnt = fc_mount(fc);
    put_fs_context(fc);
    if (IS_ERR(mnt))
        return int(PTR_ERR(mnt));
    ns->proc_mnt = mnt;
    return 0;
}

// The pid code's calls: the mount at a namespace's first process, and its release once the
// namespace is empty.
int pid_ns_prepare_proc(pid_namespace* ns)
{
    if (!proc_tree_ready)
        return 0;
    return proc_mount_for_pid_ns(ns);
}

void pid_ns_proc_release(work_item* work)
{
    pid_namespace* ns = container_of(work, &pid_namespace::proc_work);
    if (auto* mnt = static_cast<vfsmount*>(ns->proc_mnt)) {
        ns->proc_mnt = nullptr;
        kern_unmount(mnt);
    }
}

void proc_tree_init()
{
    proc_caches_init();
    proc_root_entry_init();
    proc_pid_link_counts_init();
    proc_self_inum = alloc_proc_inode_number();
    proc_thread_self_inum = alloc_proc_inode_number();
    (void)proc_symlink("mounts", nullptr, "self/mounts");
    if (proc_net_tree_init())
        pr_err("proc: cannot make /proc/net\n");
    (void)proc_mkdir("fs", nullptr);
    (void)proc_mkdir("driver", nullptr);
    (void)proc_create_mount_point("fs/nfsd");
    proc_tty_init();
    (void)proc_mkdir("bus", nullptr);
    proc_sys_init();
    if (register_filesystem(&proc_filesystem_type))
        pr_err("proc: cannot register the file system\n");
    proc_tree_ready = true;
}

// The start-up hook that init calls once the file-system core is up.
void proc_root_boot_init() { proc_tree_init(); }

}  // namespace varnu
