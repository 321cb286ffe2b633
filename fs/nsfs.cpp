// The namespace file system: one file per namespace of any kind, so that a namespace can be
// named ("kind:[inum]"), kept alive by an open descriptor or a bind mount, compared, entered
// and asked for its owner and parent.
//
// A namespace has at most one nsfs dentry at a time, published in its header's stash with a
// compare-and-exchange. The dentry is deleted on its last use and pruning empties the stash,
// so the next request builds a new one; the inode holds the namespace reference and drops it
// when evicted.
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/fs_context.h>
#include <varnu/idr.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>
#include <varnu/mnt_namespace.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/panic.h>
#include <varnu/preempt.h>
#include <varnu/rcupdate.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/super.h>
#include <varnu/uaccess.h>
#include <varnu/user_namespace.h>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/nsfs.h>
#include <uapi/varnu/stat.h>

namespace varnu {

mount_public* nsfs_mnt;

// ---- inode numbers ---------------------------------------------------------------------------

namespace {

// Namespace inode numbers share the range of /proc's own numbers: from 0xF0000000 up, below
// the fixed numbers of the initial namespaces (0xEFFFFFFB..0xEFFFFFFF lie just under it).
constexpr unsigned NS_INUM_BASE = 0xF0000000u;
ida ns_inum_ida = IDA_INIT;

}  // namespace

int ns_alloc_inum(ns_header* ns)
{
    int n = ida_alloc(&ns_inum_ida, GFP_KERNEL);
    if (n < 0)
        return n;
    ns->inum = NS_INUM_BASE + unsigned(n);
    ns->stashed = nullptr;
    return 0;
}

void ns_free_inum(ns_header* ns)
{
    ida_free(&ns_inum_ida, ns->inum - NS_INUM_BASE);
}

// ---- the file system -------------------------------------------------------------------------

namespace {

ns_header* inode_ns(const inode* in) { return static_cast<ns_header*>(in->i_private); }

char* ns_dname(dentry* d, char* buf, int buflen)
{
    const ns_header* ns = inode_ns(d_inode(d));
    return dynamic_dname(d, buf, buflen, "%s:[%lu]", ns->ops->name,
                         static_cast<unsigned long>(d_inode(d)->i_ino));
}

// The dentry is going: the next request for the namespace's file builds a new one.
void ns_prune_dentry(dentry* d)
{
    inode* in = d_inode(d);
    if (in)
        WRITE_ONCE(inode_ns(in)->stashed, nullptr);
}

const dentry_operations ns_dentry_operations = {
    .want_delete = always_delete_dentry,
    .prune_entry = ns_prune_dentry,
    .make_name = ns_dname,
};

void nsfs_evict(inode* in)
{
    ns_header* ns = inode_ns(in);
    clear_inode(in);
    ns->ops->put(ns);
}

int nsfs_show_path(seq_file* m, dentry* d)
{
    const inode* in = d_inode(d);
    const ns_header* ns = inode_ns(in);
    seq_printf(m, "%s:[%lu]", ns->ops->name, static_cast<unsigned long>(in->i_ino));
    return 0;
}

const super_operations nsfs_ops = {
    .evict_inode = nsfs_evict,
    .statfs = simple_statfs,
    .show_path = nsfs_show_path,
};

int nsfs_init_fs_context(fs_context* fc)
{
    pseudo_fs_context* ctx = init_pseudo(fc, NSFS_MAGIC);
    if (!ctx)
        return -ENOMEM;
    ctx->ops = &nsfs_ops;
    ctx->dops = &ns_dentry_operations;
    return 0;
}

fs_type nsfs_type = {
    .name = "nsfs",
    .init_fs_context = nsfs_init_fs_context,
    .kill_sb = kill_anon_super,
};

long ns_file_ioctl(filp* file, unsigned cmd, unsigned long arg)
{
    return ns_ioctl(file, cmd, arg);
}

const file_operations ns_file_ops = {
    .llseek = no_llseek,
    .unlocked_ioctl = ns_file_ioctl,
};

// A reference on a live dentry; fails once it is being killed. Counts change with preemption
// disabled, which also keeps the dentry from being freed under us.
bool dget_unless_dead(dentry* d)
{
    preempt_disable();
    bool live = d->d_count >= 0 && !(d->d_flags & DENTRY_KILLED);
    if (live)
        d->d_count++;
    preempt_enable();
    return live;
}

// The nsfs path of ns, which the caller passed with one reference: 0 (the reference now
// belongs to the path's inode, or was dropped when the dentry existed), -ENOMEM, or -EAGAIN
// when another caller published a dentry meanwhile (the reference is gone then too).
int ns_get_path_core(path* out, ns_header* ns)
{
    mount_public* mnt = nsfs_mnt;
    rcu_read_lock();
    dentry* stashed = READ_ONCE(ns->stashed);
    bool got = stashed && dget_unless_dead(stashed);
    rcu_read_unlock();
    if (got) {
        ns->ops->put(ns);
        out->mnt = mntget(mnt);
        out->dentry = stashed;
        return 0;
    }
    inode* in = new_inode(mnt->mnt_sb);
    if (!in) {
        ns->ops->put(ns);
        return -ENOMEM;
    }
    in->i_ino = ns->inum;
    in->i_mtime = in->i_atime = in->i_ctime = current_time(in);
    in->i_flags |= S_IMMUTABLE;
    in->i_mode = S_IFREG | 0444;
    in->i_fop = &ns_file_ops;
    in->i_private = ns;

    dentry* d = d_alloc_anon(mnt->mnt_sb);
    if (!d) {
        iput(in);  // evicting it drops the namespace
        return -ENOMEM;
    }
    d_instantiate(d, in);
    d->d_fs_private = const_cast<ns_file_operations*>(ns->ops);
    dentry* expected = nullptr;
    if (!try_cmpxchg(&ns->stashed, &expected, d)) {
        d_delete(d);
        dput(d);
        return -EAGAIN;
    }
    out->mnt = mntget(mnt);
    out->dentry = d;
    return 0;
}

struct task_kind {
    task_struct* task;
    const ns_file_operations* ops;
};

ns_header* ns_get_from_task(void* data)
{
    auto* tk = static_cast<task_kind*>(data);
    return tk->ops->get(tk->task);
}

// Whether `ancestor` is ns or lies above it.
bool user_ns_at_or_above(const user_namespace* ancestor, const user_namespace* ns)
{
    for (; ns; ns = ns->parent) {
        if (ns == ancestor)
            return true;
    }
    return false;
}

ns_header* ns_get_owner(ns_header* ns)
{
    user_namespace* owner = ns->ops->owner(ns);
    // The initial user namespace has no owner.
    if (!owner || !user_ns_at_or_above(current_user_ns(), owner))
        return ERR_PTR<ns_header>(-EPERM);
    return &get_user_ns(owner)->ns;
}

// The creator of a user namespace, as the caller's namespace sees it.
long ns_owner_uid(ns_header* ns, unsigned long arg)
{
    if (ns->ops != &userns_operations)
        return -EINVAL;
    const user_namespace* user_ns = container_of(ns, &user_namespace::ns);
    u32 uid = from_kuid_munged(current_user_ns(), user_ns->owner);
    return put_user(uid, reinterpret_cast<u32 __user*>(arg)) ? -EFAULT : 0;
}

}  // namespace

int ns_path_from_callback(path* out, ns_get_callback cb, void* data)
{
    int ret;
    do {
        ns_header* ns = cb(data);
        if (!ns)
            return -ENOENT;
        ret = ns_get_path_core(out, ns);
    } while (ret == -EAGAIN);
    return ret;
}

int ns_path_of_task(path* out, task_struct* task, const ns_file_operations* ops)
{
    task_kind tk = {task, ops};
    return ns_path_from_callback(out, ns_get_from_task, &tk);
}

int open_related_ns(ns_header* ns, ns_related_callback related)
{
    int fd = get_unused_fd_flags(O_CLOEXEC);
    if (fd < 0)
        return fd;
    path p;
    int err;
    do {
        ns_header* relative = related(ns);
        if (IS_ERR(relative)) {
            put_unused_fd(unsigned(fd));
            return int(PTR_ERR(relative));
        }
        err = ns_get_path_core(&p, relative);
    } while (err == -EAGAIN);
    if (err) {
        put_unused_fd(unsigned(fd));
        return err;
    }
    return dentry_open_into(unsigned(fd), &p, O_RDONLY);
}

int format_ns_name(char* buf, size_t size, task_struct* task, const ns_file_operations* ops)
{
    ns_header* ns = ops->get(task);
    if (!ns)
        return -ENOENT;
    const char* name = ops->real_ns_name ? ops->real_ns_name : ops->name;
    int n = snprintf(buf, size, "%s:[%u]", name, ns->inum);
    ops->put(ns);
    return n;
}

filp* get_ns_file(int fd)
{
    filp* f = fget(unsigned(fd));
    if (!f)
        return ERR_PTR<filp>(-EBADF);
    if (f->f_op != &ns_file_ops) {
        fput(f);
        return ERR_PTR<filp>(-EINVAL);
    }
    return f;
}

ns_header* ns_of_file(const filp* f)
{
    return inode_ns(f->f_inode);
}

long ns_ioctl(filp* file, unsigned cmd, unsigned long arg)
{
    ns_header* ns = inode_ns(file->f_inode);
    switch (cmd) {
    case NSIO_OWNER_USERNS:
        return open_related_ns(ns, ns_get_owner);
    case NSIO_PARENT:
        if (!ns->ops->parent)
            return -EINVAL;
        return open_related_ns(ns, ns->ops->parent);
    case NSIO_KIND:
        return ns->ops->kind;
    case NSIO_OWNER_UID:
        return ns_owner_uid(ns, arg);
    default:
        return -ENOTTY;
    }
}

bool is_nsfs_dentry(const dentry* d) { return d->d_op == &ns_dentry_operations; }

void nsfs_init()
{
    nsfs_mnt = kern_mount(&nsfs_type);
    if (IS_ERR(nsfs_mnt))
        panic("can't set nsfs up\n");
    // Namespace files may be bind-mounted.
    nsfs_mnt->mnt_sb->s_flags &= ~SB_NOUSER;
}

}  // namespace varnu
