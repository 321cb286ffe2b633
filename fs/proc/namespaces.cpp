// The "ns" directory of a process: one symbolic link per namespace kind, whose text names the
// namespace ("kind:[inode]") and which leads to the namespace's file in the namespace file
// system, so that another process can enter or hold it.
#include <uapi/varnu/stat.h>
#include <varnu/cgroup_namespace.h>
#include <varnu/dcache.h>
#include <varnu/dirops.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/ipc_namespace.h>
#include <varnu/libfs.h>
#include <varnu/mnt_namespace.h>
#include <varnu/namei.h>
#include <varnu/pid_namespace.h>
#include <varnu/user_namespace.h>
#include <varnu/nsproxy.h>
#include <varnu/read_write.h>
#include <net/net_namespace.h>
#include <varnu/sched.h>
#include <varnu/string.h>
#include <varnu/utsname.h>

#include "base_internal.h"
#include "internal.h"
#include "sysfiles.h"

namespace varnu {

namespace {

// The kinds in the order they are listed.
const ns_file_operations* const proc_ns_kinds[] = {
    &netns_operations,
    &utsns_operations,
    &ipc_ns_ops,
    &pidns_operations,
    &pidns_for_children_operations,
    &userns_operations,
    &mount_ns_operations,
    &cgroupns_operations,
};
constexpr unsigned PROC_NS_KINDS = sizeof(proc_ns_kinds) / sizeof(proc_ns_kinds[0]);

constexpr unsigned NS_NAME_BUF = 50;

// The kind was stored in the inode by proc_ns_instantiate, which makes the inodes of these links.
const ns_file_operations* link_kind(const inode* in)
{
    return PROC_I(in)->ns_ops;
}

// Gives the link's text without following it. A task that is gone and one the caller may not
// inspect both give -EACCES. The task reference is held while the name is formatted and dropped on
// the way out.
int proc_ns_readlink(dentry* d, char __user* buffer, int buflen)
{
    inode* in = d_inode(d);
    task_struct* task = proc_inode_task(in);
    if (!task)
        return -EACCES;
    int res = -EACCES;
    if (proc_task_inspect_allowed(in)) {
        char name[NS_NAME_BUF];
        res = format_ns_name(name, sizeof(name), task, link_kind(in));
        if (res >= 0)
            res = readlink_copy(buffer, buflen, name);
    }
    put_task_struct(task);
    return res;
}

// Follows the link by moving the path walk straight to the namespace's file, since the text of the
// link is not a path that could be looked up. Success therefore returns null: there is no further
// text to walk.
const char* proc_ns_get_link(dentry* d, inode* in, delayed_release* done)
{
    // No dentry means the walk is running without references; -ECHILD makes it start again in the
    // mode that takes them, which the work below needs.
    if (!d)
        return ERR_PTR<const char>(-ECHILD);
    task_struct* task = proc_inode_task(in);
    if (!task)
        return ERR_PTR<const char>(-EACCES);
    int err = -EACCES;
    if (proc_task_inspect_allowed(in)) {
        path p;
        err = ns_path_of_task(&p, task, link_kind(in));
        if (!err)
            namei_jump_to_link(&p);
    }
    put_task_struct(task);
    return err ? ERR_PTR<const char>(err) : nullptr;
}

const inode_operations proc_ns_link_inode_ops = {
    .get_link = proc_ns_get_link,
    .readlink = proc_ns_readlink,
    .setattr = proc_pid_setattr,
};

// Makes the inode of one link, both for a lookup and for a directory listing; data is the entry of
// proc_ns_kinds. The operations and the kind are set before d_splice_alias makes the inode
// reachable, because link_kind reads the kind as soon as the link is used.
dentry* proc_ns_instantiate(dentry* d, task_struct* task, const void* data)
{
    inode* ino = proc_pid_inode_new(d->d_sb, task, u16(S_IFLNK | 0777));
    if (!ino)
        return ERR_PTR<dentry>(-ENOENT);
    ino->i_op = &proc_ns_link_inode_ops;
    PROC_I(ino)->ns_ops = static_cast<const ns_file_operations*>(data);
    proc_pid_inode_refresh(task, ino);
    d_set_d_op(d, &proc_pid_dentry_ops);
    return d_splice_alias(ino, d);
}

dentry* proc_ns_dir_lookup(inode* dir, dentry* d, unsigned flags)
{
    task_struct* task = proc_inode_task(dir);
    if (!task)
        return ERR_PTR<dentry>(-ENOENT);
    dentry* res = ERR_PTR<dentry>(-ENOENT);
    for (const ns_file_operations* ops : proc_ns_kinds) {
        // The lengths are compared first, so a mere prefix of a kind's name does not match and
        // memcmp stays inside both names.
        if (strlen(ops->name) == d->d_name.len && !memcmp(ops->name, d->d_name.name, d->d_name.len)) {
            res = proc_ns_instantiate(d, task, ops);
            break;
        }
    }
    put_task_struct(task);
    return res;
}

// Position 0 is ".", 1 is ".." and 2 + i is entry i of proc_ns_kinds; with eight kinds the links
// take positions 2 to 9 and 10 is the end. The position moves on only after an entry was accepted,
// so a listing cut short by a full buffer resumes at the refused entry.
int proc_ns_dir_iterate(filp* file, dir_context* ctx)
{
    task_struct* task = proc_inode_task(file->f_inode);
    if (!task)
        return -ENOENT;
    bool more = true;
    if (ctx->pos == 0) {
        more = readdir_emit(ctx, ".", 1, file->f_inode->i_ino, DT_DIR);
        if (more)
            ctx->pos = 1;
    }
    if (more && ctx->pos == 1) {
        dentry* parent = file->f_path.dentry->d_parent;
        more = readdir_emit(ctx, "..", 2, d_inode(parent)->i_ino, DT_DIR);
        if (more)
            ctx->pos = 2;
    }
    for (; more && ctx->pos >= 2 && ctx->pos < s64(2 + PROC_NS_KINDS); ctx->pos++) {
        const ns_file_operations* ops = proc_ns_kinds[ctx->pos - 2];
        more = proc_readdir_emit_entry(file, ctx, ops->name, unsigned(strlen(ops->name)),
                                       proc_ns_instantiate, task, ops);
        // Leaving by break skips the increment, so the refused entry is offered again on the next
        // call.
        if (!more)
            break;
    }
    put_task_struct(task);
    return 0;
}

}  // namespace

const inode_operations proc_ns_dir_inode_ops = {
    .lookup = proc_ns_dir_lookup,
    .setattr = proc_pid_setattr,
    .getattr = proc_pid_dir_getattr,
};

const file_operations proc_ns_dir_file_ops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_ns_dir_iterate,
};

}  // namespace varnu
