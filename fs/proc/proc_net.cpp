// /proc/net: one "net" directory per network namespace, kept outside the proc tree, reached
// through /proc/self/net (and /proc/PID/net) so that every task sees its own namespace's
// files. Each open file holds a reference to the namespace it was opened in.
#include <net/net_namespace.h>
#include <uapi/varnu/stat.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>
#include <varnu/nsproxy.h>
#include <varnu/pid.h>
#include <varnu/printk.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>
#include <varnu/user_namespace.h>

#include "internal.h"
#include "sysfiles.h"

namespace varnu {

namespace {

// The namespace of an entry: its directory ("net" or "net/stat") carries it.
net_namespace* entry_net(const inode* in)
{
    // Holds only for entries directly inside a directory whose data is the namespace;
    // proc_net_namespace_init sets that for both "net" and "stat".
    return static_cast<net_namespace*>(PDE(in)->parent->data);
}

// Opens a file that walks records. The private state begins with the namespace pointer, which is
// how seq_file_net_namespace finds it; the reference taken here lasts until proc_net_iter_release.
int proc_net_iter_open(inode* in, filp* file)
{
    proc_dir_entry* de = PDE(in);
    WARN_ONCE(de->state_size < sizeof(net_namespace*),
              "proc: /proc/net file opened with a state smaller than its namespace\n");
    // An entry without a write handler refuses a writing open at once, whatever its mode bits
    // allow.
    if ((file->f_mode & FM_WRITE) && !de->write)
        return -EACCES;
    // Fails once the namespace's count has reached zero, so a namespace being torn down cannot be
    // revived by an open.
    net_namespace* n = maybe_get_net(entry_net(in));
    if (!n)
        return -ENXIO;
    // Raised to at least the size of a pointer, so the store below fits even when the warning has
    // fired: on a 64-bit machine a size of 4 becomes 8.
    u32 size = de->state_size < sizeof(net_namespace*) ? u32(sizeof(net_namespace*)) : de->state_size;
    void* priv = __seq_open_private(file, de->seq_ops, int(size));
    if (!priv) {
        put_net(n);
        return -ENOMEM;
    }
    *static_cast<net_namespace**>(priv) = n;
    return 0;
}

// The order matters. The entry's own release hook runs while the state and the namespace are still
// there, then the reference is dropped through the pointer in the state, and only then is the
// state freed.
int proc_net_iter_release(inode* in, filp* file)
{
    auto* m = static_cast<seq_file*>(file->private_data);
    if (proc_state_release_fn release = PDE(in)->state_release)
        release(m);
    put_net(*static_cast<net_namespace**>(m->private_));
    return seq_release_private(in, file);
}

// Opens a file whose text is printed by one call. Here the private pointer is the namespace
// itself, not a state that contains it, so the two kinds of file need different accessors and
// releases.
int proc_net_show_open(inode* in, filp* file)
{
    net_namespace* n = maybe_get_net(entry_net(in));
    if (!n)
        return -ENXIO;
    int err = single_open(file, PDE(in)->single_show, n);
    // A failed open gets no release call, so the reference has to be dropped here.
    if (err)
        put_net(n);
    return err;
}

int proc_net_show_release(inode* in, filp* file)
{
    auto* m = static_cast<seq_file*>(file->private_data);
    // Must come before single_release, which frees the seq_file that holds the pointer.
    put_net(static_cast<net_namespace*>(m->private_));
    return single_release(in, file);
}

// The namespace of the process a /proc/PID/net inode belongs to, counted; none when the
// process is gone or has no namespace set.
net_namespace* proc_net_task_namespace(const inode* dir)
{
    task_struct* task = get_pid_task(PROC_I(dir)->pid, PIDTYPE_PID);
    if (!task)
        return nullptr;
    net_namespace* n = nullptr;
    // The task may switch or drop its namespaces at any time; the lock keeps nsproxy in place
    // until a reference to the network namespace has been taken.
    task_lock(task);
    // A namespace whose directory is not made (yet, or any more) shows nothing.
    if (task->nsproxy && task->nsproxy->net_ns && task->nsproxy->net_ns->proc_net)
        n = maybe_get_net(task->nsproxy->net_ns);
    task_unlock(task);
    put_task_struct(task);
    return n;
}

// The namespace comes from the process the directory belongs to, not from the caller. Its
// reference keeps the entry tree in place during the search and is dropped at the end on each
// path.
dentry* proc_net_dir_lookup(inode* dir, dentry* d, unsigned flags)
{
    net_namespace* n = proc_net_task_namespace(dir);
    if (!n)
        return ERR_PTR<dentry>(-ENOENT);
    proc_dir_entry* de;
    {
        // The entry is referenced before the lock is released; otherwise a removal could free it
        // before proc_get_inode uses it.
        spin_lock_guard g(&proc_tree_lock);
        de = proc_child_find(n->proc_net, d->d_name.name, d->d_name.len);
        if (de)
            proc_entry_get(de);
    }
    dentry* ret;
    if (!de) {
        ret = ERR_PTR<dentry>(-ENOENT);
    } else {
        inode* in = proc_get_inode(dir->i_sb, de);
        if (!in) {
            ret = ERR_PTR<dentry>(-ENOMEM);
        } else {
            // Never reused: the next walk may come from a task in another namespace.
            d_set_d_op(d, &proc_relookup_dentry_ops);
            ret = d_splice_alias(in, d);
        }
    }
    put_net(n);
    return ret;
}

// Reports the link count of the namespace's own directory in place of the inode's. When no
// namespace is found, the generic attributes stand and the call still succeeds.
int proc_net_dir_getattr(const path* p, kstat* stat, u32 request_mask, unsigned query_flags)
{
    inode* in = d_inode(p->dentry);
    generic_fillattr(in, stat);
    net_namespace* n = proc_net_task_namespace(in);
    if (n) {
        stat->nlink = n->proc_net->nlink;
        put_net(n);
    }
    return 0;
}

int proc_net_dir_iterate(filp* file, dir_context* ctx)
{
    net_namespace* n = proc_net_task_namespace(file->f_inode);
    if (!n)
        return -EINVAL;
    (void)proc_dir_iterate_entry(file, ctx, n->proc_net);
    put_net(n);
    return 0;
}

// The owner is whoever user 0 of the namespace is globally: if 0 maps to 100000, the directory
// belongs to 100000. Without a mapping for 0 it belongs to the global root.
kuid_t namespace_root_uid(user_namespace* ns)
{
    kuid_t uid = make_kuid(ns, 0);
    return uid_valid(uid) ? uid : GLOBAL_ROOT_UID;
}

kgid_t namespace_root_gid(user_namespace* ns)
{
    kgid_t gid = make_kgid(ns, 0);
    return gid_valid(gid) ? gid : GLOBAL_ROOT_GID;
}

}  // namespace

const file_operations proc_net_seq_file_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = proc_entry_simple_write,
    .open = proc_net_iter_open,
    .release = proc_net_iter_release,
};

const file_operations proc_net_single_file_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = proc_entry_simple_write,
    .open = proc_net_show_open,
    .release = proc_net_show_release,
};

const inode_operations proc_net_inode_ops = {
    .lookup = proc_net_dir_lookup,
    .getattr = proc_net_dir_getattr,
};

const file_operations proc_net_file_ops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_net_dir_iterate,
};

proc_dir_entry* proc_create_net_data(const char* name, u16 mode, proc_dir_entry* parent,
                                     const seq_operations* ops, u32 state_size, void* data)
{
    return proc_create_net_data_write(name, mode, parent, ops, nullptr, state_size, data);
}

namespace {

// Common builder of the record-walking files. The fields are filled in before proc_entry_attach
// puts the entry in the tree, since it can be opened from then on. The parent is passed by address
// to the first call, and the attach uses the value that call leaves.
proc_dir_entry* net_seq_entry(const char* name, u16 mode, proc_dir_entry* parent, const seq_operations* ops,
                              proc_write_fn write, proc_state_release_fn release, u32 state_size, void* data)
{
    proc_dir_entry* p = proc_create_file_entry(name, mode, &parent, data);
    if (!p)
        return nullptr;
    p->proc_dops = &proc_relookup_dentry_ops;
    p->proc_fops = &proc_net_seq_file_ops;
    p->seq_ops = ops;
    p->state_size = state_size;
    p->write = write;
    p->state_release = release;
    return proc_entry_attach(parent, p);
}

}  // namespace

proc_dir_entry* proc_create_net_data_write(const char* name, u16 mode, proc_dir_entry* parent,
                                           const seq_operations* ops, proc_write_fn write,
                                           u32 state_size, void* data)
{
    return net_seq_entry(name, mode, parent, ops, write, nullptr, state_size, data);
}

proc_dir_entry* proc_create_net_data_release(const char* name, u16 mode, proc_dir_entry* parent,
                                             const seq_operations* ops, proc_state_release_fn release,
                                             u32 state_size, void* data)
{
    return net_seq_entry(name, mode, parent, ops, nullptr, release, state_size, data);
}

proc_dir_entry* proc_create_net_single(const char* name, u16 mode, proc_dir_entry* parent,
                                       proc_show_fn show, void* data)
{
    return proc_create_net_single_write(name, mode, parent, show, nullptr, data);
}

// Like net_seq_entry, but with a show function in place of an iterator; that function gets its
// namespace with seq_file_single_net. A null write handler makes the file read-only in use.
proc_dir_entry* proc_create_net_single_write(const char* name, u16 mode, proc_dir_entry* parent,
                                             proc_show_fn show, proc_write_fn write, void* data)
{
    proc_dir_entry* p = proc_create_file_entry(name, mode, &parent, data);
    if (!p)
        return nullptr;
    p->proc_dops = &proc_relookup_dentry_ops;
    p->proc_fops = &proc_net_single_file_ops;
    p->single_show = show;
    p->write = write;
    return proc_entry_attach(parent, p);
}

// For files opened by proc_net_iter_open only: the state's first member must be the namespace
// pointer. The result is borrowed from the open file, so a caller that keeps it past release needs
// its own reference.
net_namespace* seq_file_net_namespace(seq_file* m)
{
    return *static_cast<net_namespace**>(m->private_);
}

// For files opened by proc_net_show_open only, where no state stands between the seq_file and the
// namespace. This result is borrowed too.
net_namespace* seq_file_single_net(seq_file* m)
{
    return static_cast<net_namespace*>(m->private_);
}

// Builds "net" and "net/stat" for a new namespace. Both carry the namespace as their data, which
// entry_net relies on for the files inside them.
int proc_net_namespace_init(net_namespace* n)
{
    proc_dir_entry* parent = &proc_root_entry;
    // The directory is reached through /proc/PID/net only, never linked into /proc, but its
    // inodes need a number as every entry's do (and its last put gives the number back).
    u32 ino = alloc_proc_inode_number();
    if (!ino)
        return -ENOMEM;
    proc_dir_entry* netd = alloc_proc_entry(&parent, "net", u16(S_IFDIR | 0555), 2);
    if (!netd) {
        // The entry does not own the number yet, so it is given back by hand; once low_ino is set,
        // the last put does it.
        free_proc_inode_number(ino);
        return -ENOMEM;
    }
    netd->low_ino = ino;
    netd->data = n;
    // Set by hand because the directory is never attached to the root, which would normally fill
    // it in.
    netd->parent = &proc_root_entry;
    netd->proc_iops = &proc_dir_inode_ops;
    netd->proc_fops = &proc_dir_file_ops;
    netd->uid = namespace_root_uid(n->user_ns);
    netd->gid = namespace_root_gid(n->user_ns);
    proc_dir_entry* stat = _proc_mkdir("stat", 0, netd, n, true);
    if (!stat) {
        proc_entry_put(netd);
        return -EEXIST;
    }
    // Published only when both directories exist: proc_net_task_namespace takes a null proc_net to
    // mean that there is nothing to show.
    n->proc_net = netd;
    n->proc_net_stat = stat;
    return 0;
}

// Takes down what proc_net_namespace_init built: "stat" first, then whatever is left, and last the
// reference to "net" itself.
void proc_net_namespace_exit(net_namespace* n)
{
    proc_dir_entry* netd = n->proc_net;
    remove_proc_entry("stat", netd);
    // The network code removes its files before the namespace goes; whatever it left would
    // otherwise stay allocated with no directory to reach it.
    for (;;) {
        // The name is copied under the lock because the entry may be freed once the lock is
        // released, and both the warning and the removal run without it. Each pass takes the first
        // child again, so no tree node is kept from one pass to the next.
        char name[256];
        {
            spin_lock_guard g(&proc_tree_lock);
            rb_node* first = rb_first(&netd->subdir);
            if (!first)
                break;
            proc_dir_entry* de = container_of(first, &proc_dir_entry::subdir_node);
            memcpy(name, de->name, de->namelen);
            name[de->namelen] = 0;
        }
        pr_warn("proc: /proc/net of a namespace removed with '%s' still in it\n", name);
        (void)remove_proc_subtree(name, netd);
    }
    proc_entry_put(netd);
    n->proc_net = nullptr;
    n->proc_net_stat = nullptr;
}

namespace {
pernet_ops proc_net_pernet_ops = {
    .list = {},
    .init = proc_net_namespace_init,
    .exit = proc_net_namespace_exit,
};
}  // namespace

// The link is plain text, resolved anew through "self" for each reader, so it can be made before
// the registration that sets up the directories of the namespaces.
int proc_net_tree_init()
{
    (void)proc_symlink("net", nullptr, "self/net");
    return register_pernet_subsys(&proc_net_pernet_ops);
}

}  // namespace varnu
