// The user-namespace files of a process or thread directory: "uid_map", "gid_map",
// "projid_map" (one line per extent, written once) and "setgroups". Each open file holds a
// reference to the user namespace of the task's credentials; the formats and the write rules
// are the user-namespace code's.
#include "base_internal.h"
#include "internal.h"
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/user_namespace.h>

namespace varnu {

namespace {

// The namespace of the inode's task's credentials, counted, or none when the task is gone.
user_namespace* task_user_ns_get(inode* ino)
{
    task_struct* task = proc_inode_task(ino);
    if (!task)
        return nullptr;
    rcu_read_lock();
    user_namespace* ns = get_user_ns(__task_cred(task)->user_ns);
    rcu_read_unlock();
    put_task_struct(task);
    return ns;
}

// The record iterator walks the extents by index; the position is the index + 1.
void* map_start(seq_file* m, s64* pos) { return reinterpret_cast<void*>(uintptr_t(*pos) + 1); }
void map_stop(seq_file*, void*) {}

template <id_map_kind Kind>
int map_show(seq_file* m, void* v)
{
    auto* ns = static_cast<user_namespace*>(m->private_);
    u32 index = u32(uintptr_t(v) - 1);
    user_namespace* reader = m->file && m->file->f_cred ? m->file->f_cred->user_ns : current_user_ns();
    char line[40];
    size_t n = id_map_format_line(ns, reader, Kind, index, line, sizeof(line));
    if (n)
        seq_write(m, line, n);
    return 0;
}

// Stops at the first index past the map's last extent.
template <id_map_kind Kind>
void* map_start_bounded(seq_file* m, s64* pos)
{
    auto* ns = static_cast<user_namespace*>(m->private_);
    char line[40];
    if (!id_map_format_line(ns, ns, Kind, u32(*pos), line, sizeof(line)))
        return nullptr;
    return map_start(m, pos);
}

template <id_map_kind Kind>
void* map_next_bounded(seq_file* m, void* v, s64* pos)
{
    ++*pos;
    return map_start_bounded<Kind>(m, pos);
}

template <id_map_kind Kind>
constexpr seq_operations map_seq_ops = {
    .start = map_start_bounded<Kind>,
    .stop = map_stop,
    .next = map_next_bounded<Kind>,
    .show = map_show<Kind>,
};

int proc_id_map_file_open(inode* ino, filp* file, const seq_operations* ops)
{
    user_namespace* ns = task_user_ns_get(ino);
    if (!ns)
        return -EINVAL;
    int err = seq_open(file, ops);
    if (err) {
        put_user_ns(ns);
        return err;
    }
    static_cast<seq_file*>(file->private_data)->private_ = ns;
    return 0;
}

int proc_uid_map_open(inode* ino, filp* file)
{
    return proc_id_map_file_open(ino, file, &map_seq_ops<id_map_kind::uid>);
}
int proc_gid_map_open(inode* ino, filp* file)
{
    return proc_id_map_file_open(ino, file, &map_seq_ops<id_map_kind::gid>);
}
int proc_projid_map_open(inode* ino, filp* file)
{
    return proc_id_map_file_open(ino, file, &map_seq_ops<id_map_kind::projid>);
}

user_namespace* file_ns(filp* file)
{
    return static_cast<user_namespace*>(static_cast<seq_file*>(file->private_data)->private_);
}

int proc_id_map_file_release(inode* ino, filp* file)
{
    put_user_ns(file_ns(file));
    return seq_release(ino, file);
}

ssize_t uid_map_write(filp* file, const char __user* buf, size_t count, s64* ppos)
{
    return proc_uid_map_write(file_ns(file), file->f_cred, buf, count, ppos);
}
ssize_t gid_map_write(filp* file, const char __user* buf, size_t count, s64* ppos)
{
    return proc_gid_map_write(file_ns(file), file->f_cred, buf, count, ppos);
}
ssize_t projid_map_write(filp* file, const char __user* buf, size_t count, s64* ppos)
{
    return proc_projid_map_write(file_ns(file), file->f_cred, buf, count, ppos);
}

// ---- "setgroups" ----

int setgroups_show(seq_file* m, void*)
{
    seq_puts(m, proc_setgroups_text(static_cast<user_namespace*>(m->private_)));
    return 0;
}

int proc_setgroups_file_open(inode* ino, filp* file)
{
    user_namespace* ns = task_user_ns_get(ino);
    if (!ns)
        return -ESRCH;
    if ((file->f_mode & FM_WRITE) && proc_setgroups_open_check(ns)) {
        put_user_ns(ns);
        return -EACCES;
    }
    int err = single_open(file, setgroups_show, ns);
    if (err)
        put_user_ns(ns);
    return err;
}

int proc_setgroups_file_release(inode* ino, filp* file)
{
    user_namespace* ns = file_ns(file);
    int ret = single_release(ino, file);
    put_user_ns(ns);
    return ret;
}

ssize_t setgroups_write(filp* file, const char __user* buf, size_t count, s64* ppos)
{
    return proc_setgroups_write(file_ns(file), buf, count, ppos);
}

}  // namespace

const file_operations proc_uid_map_file_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = uid_map_write,
    .open = proc_uid_map_open,
    .release = proc_id_map_file_release,
};

const file_operations proc_gid_map_file_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = gid_map_write,
    .open = proc_gid_map_open,
    .release = proc_id_map_file_release,
};

const file_operations proc_projid_map_file_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = projid_map_write,
    .open = proc_projid_map_open,
    .release = proc_id_map_file_release,
};

const file_operations proc_setgroups_file_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = setgroups_write,
    .open = proc_setgroups_file_open,
    .release = proc_setgroups_file_release,
};

}  // namespace varnu
