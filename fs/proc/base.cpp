// Process and thread directories of /proc: /proc/<pid>, /proc/<pid>/task/<tid>, the two
// entry tables, the inodes made from their rows, the hidepid rules and the magic links.
//
// Nothing is made ahead of time: a lookup or a listing instantiates the dentry and inode of a
// name, and the dentry cache keeps them like any other. Every use revalidates an entry against
// its task (looked up afresh from the counted pid record in the inode), so a stale entry is
// dropped at its first use after the task has gone, and the exit path invalidates the cached
// directories by name in every pid namespace that sees the task.
#include "base_internal.h"
#include "internal.h"
#include "sysfiles.h"
#include "task_files.h"

#include <uapi/varnu/stat.h>
#include <varnu/capability.h>
#include <varnu/cgroup.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/task_fs_info.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>
#include <varnu/mount.h>
#include <varnu/mm_region.h>
#include <varnu/namei.h>
#include <varnu/pid.h>
#include <varnu/ptrace.h>
#include <varnu/rcupdate.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/seq_file.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/uaccess.h>
#include <varnu/user_namespace.h>
#include <varnu/writeback.h>

namespace varnu {

namespace {

constexpr u16 MODE_WORLD_DIR = S_IFDIR | 0555;
// The ptrace check of the entries: read, judged by the caller's file-system ids.
constexpr unsigned INSPECT_MODE = PTRACE_MODE_READ | PTRACE_MODE_FSCREDS;

// A per-process entry row: directory rows carry their own operations.
constexpr pid_table_entry dir_row(const char* name, u16 mode, const inode_operations* iop,
                                  const file_operations* fop)
{
    return {name, u32(__builtin_strlen(name)), u16(S_IFDIR | mode), iop, fop, {}};
}
constexpr pid_table_entry file_row(const char* name, u16 mode, const file_operations* fop)
{
    return {name, u32(__builtin_strlen(name)), u16(S_IFREG | mode), nullptr, fop, {}};
}
constexpr pid_table_entry show_row(const char* name, u16 mode, proc_pid_show_fn show)
{
    pid_table_entry e{name, u32(__builtin_strlen(name)), u16(S_IFREG | mode), nullptr,
                      &proc_pid_show_file_ops, {}};
    e.op.proc_show = show;
    return e;
}
constexpr pid_table_entry link_row(const char* name, proc_pid_link_fn link)
{
    pid_table_entry e{name, u32(__builtin_strlen(name)), u16(S_IFLNK | 0777),
                      &proc_pid_link_inode_ops, nullptr, {}};
    e.op.proc_get_link = link;
    return e;
}

int proc_cwd_path(dentry* d, path* out);
int proc_root_path(dentry* d, path* out);
int proc_exe_path(dentry* d, path* out);

}  // namespace

const pid_table_entry process_entry_table[PROC_PROCESS_ENTRIES] = {
    dir_row("task", 0555, &proc_task_dir_inode_ops, &proc_task_dir_file_ops),
    dir_row("fd", 0500, &proc_fd_dir_inode_ops, &proc_fd_dir_file_ops),
    dir_row("map_files", 0500, &proc_mapped_files_dir_inode_ops, &proc_mapped_files_dir_file_ops),
    dir_row("fdinfo", 0500, &proc_fdinfo_dir_inode_ops, &proc_fdinfo_dir_file_ops),
    dir_row("ns", 0511, &proc_ns_dir_inode_ops, &proc_ns_dir_file_ops),
    dir_row("net", 0555, &proc_net_inode_ops, &proc_net_file_ops),
    file_row("environ", 0400, &proc_environ_file_ops),
    file_row("auxv", 0400, &proc_auxv_file_ops),
    show_row("status", 0444, proc_task_status_show),
    show_row("personality", 0400, proc_personality_show),
    show_row("limits", 0444, proc_limits_show),
    file_row("comm", 0644, &proc_comm_file_ops),
    show_row("syscall", 0400, proc_syscall_show),
    file_row("cmdline", 0444, &proc_cmdline_file_ops),
    show_row("stat", 0444, proc_process_stat_show),
    show_row("statm", 0444, proc_statm_show),
    file_row("maps", 0444, &proc_maps_file_ops),
    file_row("mem", 0600, &proc_mem_file_ops),
    link_row("cwd", proc_cwd_path),
    link_row("root", proc_root_path),
    link_row("exe", proc_exe_path),
    file_row("mounts", 0444, &proc_mounts_file_ops),
    file_row("mountinfo", 0444, &proc_mountinfo_file_ops),
    file_row("mountstats", 0400, &proc_mountstats_file_ops),
    show_row("cgroup", 0444, proc_cgroup_show),
    show_row("oom_score", 0444, proc_oom_score_show),
    file_row("oom_adj", 0644, &proc_oom_adj_file_ops),
    file_row("oom_score_adj", 0644, &proc_oom_score_adj_file_ops),
    file_row("coredump_filter", 0644, &proc_coredump_filter_file_ops),
    file_row("uid_map", 0644, &proc_uid_map_file_ops),
    file_row("gid_map", 0644, &proc_gid_map_file_ops),
    file_row("projid_map", 0644, &proc_projid_map_file_ops),
    file_row("setgroups", 0644, &proc_setgroups_file_ops),
    file_row("timerslack_ns", 0666, &proc_timerslack_file_ops),
};

namespace {
constexpr pid_table_entry thread_comm_row()
{
    pid_table_entry e = file_row("comm", 0644, &proc_comm_file_ops);
    e.iop = &proc_thread_comm_inode_ops;
    return e;
}
}  // namespace

const pid_table_entry thread_entry_table[PROC_THREAD_ENTRIES] = {
    dir_row("fd", 0500, &proc_fd_dir_inode_ops, &proc_fd_dir_file_ops),
    dir_row("fdinfo", 0500, &proc_fdinfo_dir_inode_ops, &proc_fdinfo_dir_file_ops),
    dir_row("ns", 0511, &proc_ns_dir_inode_ops, &proc_ns_dir_file_ops),
    dir_row("net", 0555, &proc_net_inode_ops, &proc_net_file_ops),
    file_row("environ", 0400, &proc_environ_file_ops),
    file_row("auxv", 0400, &proc_auxv_file_ops),
    show_row("status", 0444, proc_task_status_show),
    show_row("personality", 0400, proc_personality_show),
    show_row("limits", 0444, proc_limits_show),
    thread_comm_row(),
    show_row("syscall", 0400, proc_syscall_show),
    file_row("cmdline", 0444, &proc_cmdline_file_ops),
    show_row("stat", 0444, proc_thread_stat_show),
    show_row("statm", 0444, proc_statm_show),
    file_row("maps", 0444, &proc_maps_file_ops),
    file_row("mem", 0600, &proc_mem_file_ops),
    link_row("cwd", proc_cwd_path),
    link_row("root", proc_root_path),
    link_row("exe", proc_exe_path),
    file_row("mounts", 0444, &proc_mounts_file_ops),
    file_row("mountinfo", 0444, &proc_mountinfo_file_ops),
    show_row("cgroup", 0444, proc_cgroup_show),
    show_row("oom_score", 0444, proc_oom_score_show),
    file_row("oom_adj", 0644, &proc_oom_adj_file_ops),
    file_row("oom_score_adj", 0644, &proc_oom_score_adj_file_ops),
    file_row("uid_map", 0644, &proc_uid_map_file_ops),
    file_row("gid_map", 0644, &proc_gid_map_file_ops),
    file_row("projid_map", 0644, &proc_projid_map_file_ops),
    file_row("setgroups", 0644, &proc_setgroups_file_ops),
};

u8 proc_process_nlink;
u8 proc_thread_nlink;

namespace {
u8 table_nlink(const pid_table_entry* rows, unsigned n)
{
    unsigned count = 2;
    for (unsigned i = 0; i < n; i++)
        if (S_ISDIR(rows[i].mode))
            count++;
    return u8(count);
}
}  // namespace

void proc_pid_link_counts_init()
{
    proc_process_nlink = table_nlink(process_entry_table, PROC_PROCESS_ENTRIES);
    proc_thread_nlink = table_nlink(thread_entry_table, PROC_THREAD_ENTRIES);
}

// ---- inodes ----

pid* proc_inode_pid(const inode* ino) { return PROC_I(const_cast<inode*>(ino))->pid; }

task_struct* proc_inode_task(const inode* ino)
{
    pid* p = proc_inode_pid(ino);
    return p ? get_pid_task(p, PIDTYPE_PID) : nullptr;
}

pid_namespace* proc_inode_pid_ns(const inode* ino) { return proc_pid_ns(ino->i_sb); }

void proc_task_owner_ids(task_struct* task, u16 mode, kuid_t* uid, kgid_t* gid)
{
    *uid = GLOBAL_ROOT_UID;
    *gid = GLOBAL_ROOT_GID;
    if (task->flags & PF_KTHREAD)
        return;
    rcu_read_lock();
    const cred* c = __task_cred(task);
    *uid = c->euid;
    *gid = c->egid;
    rcu_read_unlock();
    if (mode == MODE_WORLD_DIR)
        return;
    // Everything else a process shows may reveal its memory: a process that is not dumpable
    // by its user hands its entries to root (of its address space's user namespace).
    task_lock(task);
    mm_struct* mm = task->mm;
    if (!mm) {
        *uid = GLOBAL_ROOT_UID;
        *gid = GLOBAL_ROOT_GID;
    } else if ((mm->flags & 3) != 1) {
        kuid_t ru = make_kuid(mm->user_ns, 0);
        kgid_t rg = make_kgid(mm->user_ns, 0);
        *uid = uid_valid(ru) ? ru : GLOBAL_ROOT_UID;
        *gid = gid_valid(rg) ? rg : GLOBAL_ROOT_GID;
    }
    task_unlock(task);
}

inode* proc_pid_inode_new(superblock* sb, task_struct* task, u16 mode)
{
    inode* ino = new_inode(sb);
    if (!ino)
        return nullptr;
    ino->i_mode = mode;
    ino->i_ino = get_next_ino();
    ino->i_mtime = ino->i_atime = ino->i_ctime = current_time(ino);
    ino->i_op = &proc_pid_default_inode_ops;
    pid* p = get_task_pid(task, PIDTYPE_PID);
    if (!p) {
        iput(ino);
        return nullptr;
    }
    PROC_I(ino)->pid = p;
    proc_task_owner_ids(task, 0, &ino->i_uid, &ino->i_gid);
    return ino;
}

void proc_pid_inode_refresh(task_struct* task, inode* ino)
{
    proc_task_owner_ids(task, ino->i_mode, &ino->i_uid, &ino->i_gid);
    ino->i_mode &= u16(~(S_ISUID | S_ISGID));
}

int proc_pid_dentry_revalidate(dentry* d, unsigned walk_flags)
{
    if (walk_flags & WALK_RCU)
        return -ECHILD;
    inode* ino = d_inode(d);
    task_struct* task = ino ? proc_inode_task(ino) : nullptr;
    if (!task)
        return 0;
    proc_pid_inode_refresh(task, ino);
    put_task_struct(task);
    return 1;
}

int proc_pid_dentry_delete(const dentry* d)
{
    const inode* ino = d_inode(d);
    if (!ino)
        return 0;
    pid* p = proc_inode_pid(ino);
    return !p || !pid_has_task(p, PIDTYPE_PID);
}

int proc_pid_setattr(dentry* d, iattr* attr)
{
    if (attr->ia_valid & ATTR_MODE)
        return -EPERM;
    int err = setattr_prepare(d, attr);
    if (err)
        return err;
    inode* ino = d_inode(d);
    setattr_copy(ino, attr);
    __mark_inode_dirty(ino, int(I_DIRTY));
    return 0;
}

// ---- visibility and permission ----

bool proc_pid_visible_to_caller(pid_namespace* ns, task_struct* task, int level)
{
    if (ns->hidepid < level)
        return true;
    if (in_group_p(ns->proc_gid))
        return true;
    return ptrace_access_permitted(task, INSPECT_MODE);
}

int proc_pid_dir_permission(inode* ino, int mask)
{
    task_struct* task = proc_inode_task(ino);
    if (!task)
        return -ESRCH;
    pid_namespace* ns = proc_inode_pid_ns(ino);
    int hidepid = ns->hidepid;
    bool hidden = hidepid > HIDEPID_OFF && !proc_pid_visible_to_caller(ns, task, HIDEPID_NO_ACCESS);
    put_task_struct(task);
    if (hidden)
        return hidepid == HIDEPID_INVISIBLE ? -ENOENT : -EPERM;
    return generic_permission(ino, mask);
}

bool proc_task_inspect_allowed(inode* ino)
{
    task_struct* task = proc_inode_task(ino);
    if (!task)
        return false;
    bool ok = ptrace_access_permitted(task, INSPECT_MODE);
    put_task_struct(task);
    return ok;
}

int proc_pid_dir_getattr(const path* p, kstat* stat, u32, unsigned)
{
    inode* ino = d_inode(p->dentry);
    generic_fillattr(ino, stat);
    stat->uid = GLOBAL_ROOT_UID;
    stat->gid = GLOBAL_ROOT_GID;
    task_struct* task = proc_inode_task(ino);
    if (!task)
        return 0;
    int err = 0;
    if (!proc_pid_visible_to_caller(proc_inode_pid_ns(ino), task, HIDEPID_INVISIBLE))
        err = -ENOENT;
    else
        proc_task_owner_ids(task, ino->i_mode, &stat->uid, &stat->gid);
    put_task_struct(task);
    return err;
}

namespace {

int proc_task_dir_getattr(const path* p, kstat* stat, u32, unsigned)
{
    inode* ino = d_inode(p->dentry);
    generic_fillattr(ino, stat);
    task_struct* task = proc_inode_task(ino);
    if (task) {
        stat->nlink += u32(READ_ONCE(task->signal->nr_threads));
        put_task_struct(task);
    }
    return 0;
}

// "." and ".." at positions 0 and 1; false when the reader refused one.
bool emit_dots(filp* file, dir_context* ctx)
{
    if (ctx->pos == 0) {
        if (!readdir_emit(ctx, ".", 1, file->f_inode->i_ino, DT_DIR))
            return false;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        dentry* parent = file->f_path.dentry->d_parent;
        if (!readdir_emit(ctx, "..", 2, d_inode(parent)->i_ino, DT_DIR))
            return false;
        ctx->pos = 2;
    }
    return true;
}

// The task's number in ns formatted as a directory name.
// Every exit looks its /proc entries up by this name: digits by hand, not the formatter.
unsigned name_of_number(char (&buf)[12], unsigned nr)
{
    char rev[10];
    unsigned n = 0;
    do {
        rev[n++] = char('0' + nr % 10);
        nr /= 10;
    } while (nr);
    for (unsigned i = 0; i < n; i++)
        buf[i] = rev[n - 1 - i];
    buf[n] = '\0';
    return n;
}

}  // namespace

// ---- listing helper ----

bool proc_readdir_emit_entry(filp* file, dir_context* ctx, const char* name, unsigned len,
                             proc_instantiate_fn instantiate, task_struct* task,
                             const void* data)
{
    dentry* dir = file->f_path.dentry;
    hashed_name qname = {len, 0, name};
    dentry* child = d_hash_and_lookup(dir, &qname);
    if (IS_ERR(child))
        child = nullptr;
    if (!child) {
        wait_queue_head wq;
        init_waitqueue_head(&wq);
        child = d_alloc_parallel(dir, &qname, &wq);
        if (IS_ERR(child)) {
            child = nullptr;
        } else if (d_in_lookup(child)) {
            dentry* res = instantiate(child, task, data);
            d_lookup_done(child);
            if (res) {
                dput(child);
                child = IS_ERR(res) ? nullptr : res;
            }
        }
    }
    u64 ino = 1;
    unsigned type = DT_UNKNOWN;
    if (child) {
        if (inode* in = d_inode(child)) {
            ino = in->i_ino;
            type = unsigned(in->i_mode >> 12) & 15;
        }
        dput(child);
    }
    return readdir_emit(ctx, name, int(len), ino, type);
}

// ---- process directories ----

dentry* proc_process_dir_instantiate(dentry* d, task_struct* task, const void*)
{
    inode* ino = proc_pid_inode_new(d->d_sb, task, MODE_WORLD_DIR);
    if (!ino)
        return ERR_PTR<dentry>(-ENOENT);
    ino->i_op = &proc_process_dir_inode_ops;
    ino->i_fop = &proc_process_dir_file_ops;
    ino->i_flags |= S_IMMUTABLE;
    set_nlink(ino, proc_process_nlink);
    proc_pid_inode_refresh(task, ino);
    d_set_d_op(d, &proc_pid_dentry_ops);
    return d_splice_alias(ino, d);
}

dentry* proc_thread_dir_instantiate(dentry* d, task_struct* task, const void*)
{
    inode* ino = proc_pid_inode_new(d->d_sb, task, MODE_WORLD_DIR);
    if (!ino)
        return ERR_PTR<dentry>(-ENOENT);
    ino->i_op = &proc_thread_dir_inode_ops;
    ino->i_fop = &proc_thread_dir_file_ops;
    ino->i_flags |= S_IMMUTABLE;
    set_nlink(ino, proc_thread_nlink);
    proc_pid_inode_refresh(task, ino);
    d_set_d_op(d, &proc_pid_dentry_ops);
    return d_splice_alias(ino, d);
}

dentry* proc_root_process_lookup(dentry* d, unsigned)
{
    u32 nr = proc_name_to_number(d->d_name.name, d->d_name.len);
    if (nr == 0xFFFFFFFFu || nr > 0x7fffffffu)
        return ERR_PTR<dentry>(-ENOENT);
    pid_namespace* ns = proc_pid_ns(d->d_sb);
    rcu_read_lock();
    task_struct* task = pid_ns_find_task(int(nr), ns);
    if (task)
        get_task_struct(task);
    rcu_read_unlock();
    if (!task)
        return ERR_PTR<dentry>(-ENOENT);
    dentry* res = proc_process_dir_instantiate(d, task, nullptr);
    put_task_struct(task);
    return res;
}

namespace {

struct listed_process {
    unsigned nr;
    task_struct* task;
};

// The first process leader numbered at least it.nr in ns, referenced; the previous one's
// reference is dropped.
listed_process proc_next_listed_process(listed_process it, pid_namespace* ns)
{
    if (it.task)
        put_task_struct(it.task);
    it.task = nullptr;
    rcu_read_lock();
    for (;;) {
        if (it.nr > 0x7fffffffu)
            break;
        int nr = int(it.nr);
        pid* p = pid_ns_find_next(&nr, ns);
        if (!p)
            break;
        it.nr = unsigned(nr);
        task_struct* task = pid_task(p, PIDTYPE_PID);
        if (task && pid_task(p, PIDTYPE_TGID) == task) {
            get_task_struct(task);
            it.task = task;
            break;
        }
        it.nr++;
    }
    rcu_read_unlock();
    return it;
}

}  // namespace

int proc_root_process_readdir(filp* file, dir_context* ctx)
{
    if (ctx->pos >= PROC_ROOT_END_POS)
        return 0;
    pid_namespace* ns = proc_inode_pid_ns(file->f_inode);
    if (ctx->pos == PROC_ROOT_SELF_POS) {
        if (!readdir_emit(ctx, "self", 4, proc_self_inum, DT_LNK))
            return 0;
        ctx->pos++;
    }
    if (ctx->pos == PROC_ROOT_THREAD_SELF_POS) {
        if (!readdir_emit(ctx, "thread-self", 11, proc_thread_self_inum, DT_LNK))
            return 0;
        ctx->pos++;
    }
    listed_process it = {unsigned(ctx->pos - PROC_ROOT_FIRST_PID_POS), nullptr};
    for (it = proc_next_listed_process(it, ns); it.task;
         it.nr++, it = proc_next_listed_process(it, ns)) {
        cond_resched();
        if (!proc_pid_visible_to_caller(ns, it.task, HIDEPID_INVISIBLE))
            continue;
        char name[12];
        unsigned len = name_of_number(name, it.nr);
        ctx->pos = s64(it.nr) + PROC_ROOT_FIRST_PID_POS;
        if (!proc_readdir_emit_entry(file, ctx, name, len, proc_process_dir_instantiate, it.task,
                                     nullptr)) {
            put_task_struct(it.task);
            return 0;
        }
    }
    ctx->pos = PROC_ROOT_END_POS;
    return 0;
}

// ---- entry rows ----

dentry* proc_entry_row_instantiate(dentry* d, task_struct* task, const void* data)
{
    const pid_table_entry* row = static_cast<const pid_table_entry*>(data);
    inode* ino = proc_pid_inode_new(d->d_sb, task, row->mode);
    if (!ino)
        return ERR_PTR<dentry>(-ENOENT);
    if (S_ISDIR(ino->i_mode))
        set_nlink(ino, 2);
    if (row->iop)
        ino->i_op = row->iop;
    if (row->fop)
        ino->i_fop = row->fop;
    PROC_I(ino)->op = row->op;
    proc_pid_inode_refresh(task, ino);
    d_set_d_op(d, &proc_pid_dentry_ops);
    return d_splice_alias(ino, d);
}

namespace {

dentry* proc_entry_row_lookup(inode* dir, dentry* d, const pid_table_entry* rows, unsigned n)
{
    task_struct* task = proc_inode_task(dir);
    if (!task)
        return ERR_PTR<dentry>(-ENOENT);
    dentry* res = ERR_PTR<dentry>(-ENOENT);
    for (unsigned i = 0; i < n; i++) {
        const pid_table_entry* row = &rows[i];
        if (row->len == d->d_name.len && !memcmp(row->name, d->d_name.name, row->len)) {
            res = proc_entry_row_instantiate(d, task, row);
            break;
        }
    }
    put_task_struct(task);
    return res;
}

int proc_entry_rows_readdir(filp* file, dir_context* ctx, const pid_table_entry* rows,
                            unsigned n)
{
    task_struct* task = proc_inode_task(file->f_inode);
    if (!task)
        return -ENOENT;
    if (emit_dots(file, ctx) && ctx->pos < s64(n) + 2) {
        for (unsigned i = unsigned(ctx->pos - 2); i < n; i++) {
            if (!proc_readdir_emit_entry(file, ctx, rows[i].name, rows[i].len,
                                         proc_entry_row_instantiate, task, &rows[i]))
                break;
            ctx->pos++;
        }
    }
    put_task_struct(task);
    return 0;
}

dentry* proc_process_dir_lookup(inode* dir, dentry* d, unsigned)
{
    return proc_entry_row_lookup(dir, d, process_entry_table, PROC_PROCESS_ENTRIES);
}
dentry* proc_thread_dir_lookup(inode* dir, dentry* d, unsigned)
{
    return proc_entry_row_lookup(dir, d, thread_entry_table, PROC_THREAD_ENTRIES);
}
int proc_process_dir_readdir(filp* file, dir_context* ctx)
{
    return proc_entry_rows_readdir(file, ctx, process_entry_table, PROC_PROCESS_ENTRIES);
}
int proc_thread_dir_readdir(filp* file, dir_context* ctx)
{
    return proc_entry_rows_readdir(file, ctx, thread_entry_table, PROC_THREAD_ENTRIES);
}

// ---- the "task" directory ----

dentry* proc_task_dir_lookup(inode* dir, dentry* d, unsigned)
{
    task_struct* leader = proc_inode_task(dir);
    if (!leader)
        return ERR_PTR<dentry>(-ENOENT);
    dentry* res = ERR_PTR<dentry>(-ENOENT);
    u32 nr = proc_name_to_number(d->d_name.name, d->d_name.len);
    if (nr != 0xFFFFFFFFu && nr <= 0x7fffffffu) {
        pid_namespace* ns = proc_inode_pid_ns(dir);
        rcu_read_lock();
        task_struct* task = pid_ns_find_task(int(nr), ns);
        if (task)
            get_task_struct(task);
        rcu_read_unlock();
        if (task) {
            if (task->signal == leader->signal)
                res = proc_thread_dir_instantiate(d, task, nullptr);
            put_task_struct(task);
        }
    }
    put_task_struct(leader);
    return res;
}

// The thread to list at a position of the "task" directory, referenced, or none. `cached` is
// the number of the thread whose emission was refused last time (0 for none).
task_struct* first_listed_thread(pid* p, unsigned cached, s64 pos, pid_namespace* ns)
{
    if (pos < 2)
        return nullptr;
    task_struct* found = nullptr;
    rcu_read_lock();
    task_struct* leader = pid_task(p, PIDTYPE_PID);
    if (!leader)
        goto out;
    if (cached && pos > 0) {
        task_struct* t = pid_ns_find_task(int(cached), ns);
        if (t && t->signal == leader->signal && !list_empty(&t->thread_node)) {
            found = t;
            goto out;
        }
    }
    {
        s64 index = pos - 2;
        if (index > 0xffffffffLL || index >= READ_ONCE(leader->signal->nr_threads))
            goto out;
        list_head* head = &leader->signal->thread_head;
        for (task_struct* t : list_entries_rcu(head, &task_struct::thread_node)) {
            if (index-- == 0) {
                found = t;
                break;
            }
        }
    }
out:
    if (found)
        get_task_struct(found);
    rcu_read_unlock();
    return found;
}

// The thread after t in its process's list, referenced (t's reference is dropped), or none at
// the end of the list or when t has left it.
task_struct* next_listed_thread(task_struct* t)
{
    task_struct* next = nullptr;
    rcu_read_lock();
    if (!list_empty(&t->thread_node)) {
        list_head* head = &t->signal->thread_head;
        list_head* n = READ_ONCE(t->thread_node.next);
        if (n != head)
            next = container_of(n, &task_struct::thread_node);
        if (next)
            get_task_struct(next);
    }
    rcu_read_unlock();
    put_task_struct(t);
    return next;
}

int proc_task_dir_readdir(filp* file, dir_context* ctx)
{
    inode* dir = file->f_inode;
    pid* p = proc_inode_pid(dir);
    if (!p || !pid_has_task(p, PIDTYPE_PID))
        return -ENOENT;
    if (!emit_dots(file, ctx))
        return 0;
    pid_namespace* ns = proc_inode_pid_ns(dir);
    unsigned cached = unsigned(file->f_version);
    file->f_version = 0;
    for (task_struct* t = first_listed_thread(p, cached, ctx->pos, ns); t;
         t = next_listed_thread(t), ctx->pos++) {
        unsigned nr = unsigned(task_pid_nr_ns(t, ns));
        char name[12];
        unsigned len = name_of_number(name, nr);
        if (!proc_readdir_emit_entry(file, ctx, name, len, proc_thread_dir_instantiate, t,
                                     nullptr)) {
            file->f_version = nr;
            put_task_struct(t);
            break;
        }
    }
    return 0;
}

// ---- magic links ----

int proc_cwd_or_root(dentry* d, path* out, bool want_root)
{
    task_struct* task = proc_inode_task(d_inode(d));
    if (!task)
        return -ENOENT;
    int err = -ENOENT;
    task_lock(task);
    if (task->fs) {
        path root, pwd;
        get_task_fs_root_and_pwd(task->fs, &root, &pwd);
        *out = want_root ? root : pwd;
        path_put(want_root ? &pwd : &root);
        err = 0;
    }
    task_unlock(task);
    put_task_struct(task);
    return err;
}

int proc_cwd_path(dentry* d, path* out) { return proc_cwd_or_root(d, out, false); }
int proc_root_path(dentry* d, path* out) { return proc_cwd_or_root(d, out, true); }

int proc_exe_path(dentry* d, path* out)
{
    task_struct* task = proc_inode_task(d_inode(d));
    if (!task)
        return -ENOENT;
    filp* exe = get_task_exe_file(task);
    put_task_struct(task);
    if (!exe)
        return -ENOENT;
    *out = exe->f_path;
    path_get(out);
    fput(exe);
    return 0;
}

// ---- the show file type ----

int proc_pid_show_record(seq_file* m, void*)
{
    inode* ino = static_cast<inode*>(m->private_);
    task_struct* task = proc_inode_task(ino);
    if (!task)
        return -ESRCH;
    int ret = PROC_I(ino)->op.proc_show(m, proc_inode_pid_ns(ino), proc_inode_pid(ino), task);
    put_task_struct(task);
    return ret;
}

int proc_pid_show_open(inode* ino, filp* file) { return single_open(file, proc_pid_show_record, ino); }

}  // namespace

// ---- magic links, shared with the descriptor directories ----

const char* proc_pid_link_follow(dentry* d, inode* ino, delayed_release*)
{
    if (!d)
        return ERR_PTR<const char>(-ECHILD);
    if (!proc_task_inspect_allowed(ino))
        return ERR_PTR<const char>(-EACCES);
    path p;
    int err = PROC_I(ino)->op.proc_get_link(d, &p);
    if (err)
        return ERR_PTR<const char>(err);
    namei_jump_to_link(&p);
    return nullptr;
}

int proc_pid_link_read(dentry* d, char __user* buf, int buflen)
{
    inode* ino = d_inode(d);
    if (!proc_task_inspect_allowed(ino))
        return -EACCES;
    path p;
    int err = PROC_I(ino)->op.proc_get_link(d, &p);
    if (err)
        return err;
    char* page = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!page) {
        path_put(&p);
        return -ENOMEM;
    }
    char* text = d_path(&p, page, int(PAGE_SIZE));
    int len;
    if (IS_ERR(text)) {
        len = int(PTR_ERR(text));
    } else {
        len = int(page + PAGE_SIZE - 1 - text);
        if (len > buflen)
            len = buflen;
        if (user_copy_out(buf, text, size_t(len)))
            len = -EFAULT;
    }
    kfree(page);
    path_put(&p);
    return len;
}

// ---- operations tables ----

const inode_operations proc_pid_default_inode_ops = {
    .setattr = proc_pid_setattr,
};

const inode_operations proc_pid_link_inode_ops = {
    .get_link = proc_pid_link_follow,
    .readlink = proc_pid_link_read,
    .setattr = proc_pid_setattr,
};

const dentry_operations proc_pid_dentry_ops = {
    .check_valid = proc_pid_dentry_revalidate,
    .want_delete = proc_pid_dentry_delete,
};

const file_operations proc_pid_show_file_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_pid_show_open,
    .release = single_release,
};

const inode_operations proc_process_dir_inode_ops = {
    .lookup = proc_process_dir_lookup,
    .permission = proc_pid_dir_permission,
    .setattr = proc_pid_setattr,
    .getattr = proc_pid_dir_getattr,
};
const file_operations proc_process_dir_file_ops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_process_dir_readdir,
};

const inode_operations proc_thread_dir_inode_ops = {
    .lookup = proc_thread_dir_lookup,
    .setattr = proc_pid_setattr,
    .getattr = proc_pid_dir_getattr,
};
const file_operations proc_thread_dir_file_ops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_thread_dir_readdir,
};

const inode_operations proc_task_dir_inode_ops = {
    .lookup = proc_task_dir_lookup,
    .permission = proc_pid_dir_permission,
    .setattr = proc_pid_setattr,
    .getattr = proc_task_dir_getattr,
};
const file_operations proc_task_dir_file_ops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_task_dir_readdir,
};

// ---- exit and other users ----

namespace {
// Invalidates the cached child `name` of parent; returns it referenced when keep is set.
dentry* invalidate_child(dentry* parent, const char* name, unsigned len, bool keep)
{
    hashed_name q = {len, 0, name};
    dentry* d = d_hash_and_lookup(parent, &q);
    if (IS_ERR_OR_NULL(d))
        return nullptr;
    if (keep)
        return d;
    d_invalidate(d);
    dput(d);
    return nullptr;
}
}  // namespace

void proc_forget_task_dentries(task_struct* task)
{
    pid* p = task->thread_pid;
    if (!p)
        return;
    pid* leader = task->signal ? task->signal->pids[PIDTYPE_TGID] : nullptr;
    for (unsigned level = 0; level <= p->level; level++) {
        pid_namespace* ns = p->numbers[level].ns;
        auto* mnt = static_cast<mount_public*>(ns->proc_mnt);
        if (!mnt)
            continue;
        dentry* root = mnt->mnt_root;
        unsigned nr = unsigned(p->numbers[level].nr);
        unsigned tgid = leader && leader->level >= level ? unsigned(leader->numbers[level].nr) : nr;
        char name[12];
        unsigned len = name_of_number(name, nr);
        (void)invalidate_child(root, name, len, false);
        if (nr == tgid)
            continue;
        char pname[12];
        unsigned plen = name_of_number(pname, tgid);
        dentry* pdir = invalidate_child(root, pname, plen, true);
        if (!pdir)
            continue;
        dentry* tdir = d_inode(pdir) ? invalidate_child(pdir, "task", 4, true) : nullptr;
        if (tdir) {
            if (d_inode(tdir))
                (void)invalidate_child(tdir, name, len, false);
            dput(tdir);
        }
        dput(pdir);
    }
}

pid* proc_process_dir_file_pid(filp* file)
{
    if (file->f_op != &proc_process_dir_file_ops)
        return ERR_PTR<pid>(-EBADF);
    return proc_inode_pid(file->f_inode);
}

}  // namespace varnu
