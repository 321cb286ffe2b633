// The descriptor directories of a process or thread ("fd": one magic link per descriptor,
// "fdinfo": one text file per descriptor) and the mapped-file directory of a process
// ("map_files": one magic link per file-backed region, named by its address range).
//
// Nothing is cached beyond the inodes: every lookup, listing and revalidation reads the task's
// descriptor table (under RCU, or under its lock where a file is taken) or its regions (under
// the mapping lock, held only while regions are looked at), so a closed descriptor or an
// unmapped region makes its dentry invalid at the next use.
#include <varnu/capability.h>
#include <varnu/ctype.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/filelock.h>
#include <varnu/generic-radix-tree.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>
#include <varnu/mm.h>
#include <varnu/namei.h>
#include <varnu/pid.h>
#include <varnu/ptrace.h>
#include <varnu/read_write.h>
#include <varnu/rcupdate.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/seq_file.h>
#include <varnu/signal.h>
#include <varnu/sprintf.h>
#include <asm/current.h>

#include "../mount.h"
#include "base_internal.h"
#include "internal.h"
#include "task_files.h"

namespace varnu {

namespace {

// O_CLOEXEC of this architecture, shown in fdinfo's flags for a close-on-exec descriptor.
constexpr u32 FDINFO_CLOEXEC_FLAG = 0x80000;

// What a lookup or a listing hands to the instantiate functions.
struct proc_fd_entry_data {
    u32 fd;
    u32 mode;  // FM_READ | FM_WRITE of the open file
};

bool fd_is_close_on_exec(const fd_table* fdt, u32 fd)
{
    return (fdt->close_on_exec[fd / 32] >> (fd % 32)) & 1;
}

// "." and ".." of a per-process directory.
bool emit_dots(filp* file, dir_context* ctx)
{
    if (ctx->pos == 0) {
        if (!readdir_emit(ctx, ".", 1, file->f_inode->i_ino, DT_DIR))
            return false;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        dentry* parent = file->f_path.dentry->d_parent;
        if (!readdir_emit(ctx, "..", 2, parent->d_inode->i_ino, DT_DIR))
            return false;
        ctx->pos = 2;
    }
    return true;
}

bool same_process_as_caller(const task_struct* task) { return task->signal == current->signal; }

}  // namespace

// ---- descriptor state ----

bool proc_fd_mode_get(task_struct* task, u32 fd, u32* mode)
{
    files_table* files = get_task_files(task);
    if (!files)
        return false;
    bool found = false;
    rcu_read_lock();
    fd_table* fdt = rcu_dereference(files->fdt);
    if (fd < fdt->max_fds) {
        if (filp* f = rcu_dereference(fdt->fd[fd])) {
            *mode = f->f_mode & (FM_READ | FM_WRITE);
            found = true;
        }
    }
    rcu_read_unlock();
    put_files_table(files);
    return found;
}

void proc_fd_inode_refresh(task_struct* task, inode* ino, u32 mode)
{
    proc_task_owner_ids(task, 0, &ino->i_uid, &ino->i_gid);
    if (S_ISLNK(ino->i_mode)) {
        u16 m = S_IFLNK;
        if (mode & FM_READ)
            m |= 0500;
        if (mode & FM_WRITE)
            m |= 0300;
        ino->i_mode = m;
    }
}

// ---- the "fd" links and the "fdinfo" files ----

int proc_fd_link_path(dentry* d, path* out)
{
    task_struct* task = proc_inode_task(d->d_inode);
    if (!task)
        return -ENOENT;
    files_table* files = get_task_files(task);
    put_task_struct(task);
    if (!files)
        return -ENOENT;
    int err = -ENOENT;
    u32 fd = PROC_I(d->d_inode)->fd;
    spin_lock(&files->file_lock);
    fd_table* fdt = files->fdt;
    if (fd < fdt->max_fds && fdt->fd[fd]) {
        *out = fdt->fd[fd]->f_path;
        path_get(out);
        err = 0;
    }
    spin_unlock(&files->file_lock);
    put_files_table(files);
    return err;
}

int proc_fd_dentry_revalidate(dentry* d, unsigned walk_flags)
{
    if (walk_flags & WALK_RCU)
        return -ECHILD;
    inode* ino = d->d_inode;
    task_struct* task = proc_inode_task(ino);
    if (!task)
        return 0;
    u32 mode;
    bool valid = proc_fd_mode_get(task, PROC_I(ino)->fd, &mode);
    // A number reused for another file shows that file's mode from now on.
    if (valid)
        proc_fd_inode_refresh(task, ino, mode);
    put_task_struct(task);
    return valid ? 1 : 0;
}

const dentry_operations proc_fd_dentry_ops = {
    .check_valid = proc_fd_dentry_revalidate,
    .want_delete = proc_pid_dentry_delete,
};

namespace {

dentry* proc_fd_link_instantiate(dentry* d, task_struct* task, const void* arg)
{
    const auto* data = static_cast<const proc_fd_entry_data*>(arg);
    inode* ino = proc_pid_inode_new(d->d_sb, task, S_IFLNK);
    if (!ino)
        return ERR_PTR<dentry>(-ENOENT);
    ino->i_op = &proc_pid_link_inode_ops;
    PROC_I(ino)->fd = data->fd;
    PROC_I(ino)->op.proc_get_link = proc_fd_link_path;
    ino->i_size = 64;
    proc_fd_inode_refresh(task, ino, data->mode);
    d_set_d_op(d, &proc_fd_dentry_ops);
    return d_splice_alias(ino, d);
}

int proc_fdinfo_show(seq_file* m, void*)
{
    inode* ino = static_cast<inode*>(m->private_);
    task_struct* task = proc_inode_task(ino);
    if (!task)
        return -ENOENT;
    files_table* files = get_task_files(task);
    put_task_struct(task);
    if (!files)
        return -ENOENT;

    filp* file = nullptr;
    u32 flags = 0;
    u32 fd = PROC_I(ino)->fd;
    spin_lock(&files->file_lock);
    fd_table* fdt = files->fdt;
    if (fd < fdt->max_fds && fdt->fd[fd]) {
        file = get_file(fdt->fd[fd]);
        flags = file->f_flags;
        if (fd_is_close_on_exec(fdt, fd))
            flags |= FDINFO_CLOEXEC_FLAG;
    }
    spin_unlock(&files->file_lock);
    put_files_table(files);
    if (!file)
        return -ENOENT;

    seq_printf(m, "pos:\t%lli\nflags:\t0%o\nmnt_id:\t%i\n", (long long)file->f_pos, flags,
               real_mount(file->f_path.mnt)->mnt_id);
    // The table is compared by value only: its reference may be gone.
    locks_show_fdinfo(m, file, files);
    if (!seq_has_overflowed(m) && file->f_op && file->f_op->show_fdinfo)
        file->f_op->show_fdinfo(m, file);
    fput(file);
    return 0;
}

int proc_fdinfo_open(inode* ino, filp* file) { return single_open(file, proc_fdinfo_show, ino); }

}  // namespace

const file_operations proc_fdinfo_file_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_fdinfo_open,
    .release = single_release,
};

namespace {

dentry* proc_fdinfo_entry_instantiate(dentry* d, task_struct* task, const void* arg)
{
    const auto* data = static_cast<const proc_fd_entry_data*>(arg);
    inode* ino = proc_pid_inode_new(d->d_sb, task, S_IFREG | 0400);
    if (!ino)
        return ERR_PTR<dentry>(-ENOENT);
    ino->i_fop = &proc_fdinfo_file_ops;
    PROC_I(ino)->fd = data->fd;
    proc_fd_inode_refresh(task, ino, 0);
    d_set_d_op(d, &proc_fd_dentry_ops);
    return d_splice_alias(ino, d);
}

dentry* proc_fd_lookup_core(inode* dir, dentry* d, proc_instantiate_fn instantiate)
{
    task_struct* task = proc_inode_task(dir);
    if (!task)
        return ERR_PTR<dentry>(-ENOENT);
    dentry* result = ERR_PTR<dentry>(-ENOENT);
    proc_fd_entry_data data;
    data.fd = proc_name_to_number(d->d_name.name, d->d_name.len);
    if (data.fd != ~0u && proc_fd_mode_get(task, data.fd, &data.mode))
        result = instantiate(d, task, &data);
    put_task_struct(task);
    return result;
}

int proc_fd_readdir_core(filp* file, dir_context* ctx, proc_instantiate_fn instantiate)
{
    task_struct* task = proc_inode_task(file->f_inode);
    if (!task)
        return -ENOENT;
    if (!emit_dots(file, ctx))
        goto out;
    {
        files_table* files = get_task_files(task);
        if (!files)
            goto out;
        rcu_read_lock();
        for (;; ctx->pos++) {
            fd_table* fdt = rcu_dereference(files->fdt);
            if (ctx->pos - 2 >= s64(fdt->max_fds))
                break;
            u32 fd = u32(ctx->pos - 2);
            filp* f = rcu_dereference(fdt->fd[fd]);
            if (!f)
                continue;
            proc_fd_entry_data data = {fd, f->f_mode & (FM_READ | FM_WRITE)};
            rcu_read_unlock();

            char name[12];
            int len = snprintf(name, sizeof(name), "%u", fd);
            if (!proc_readdir_emit_entry(file, ctx, name, unsigned(len), instantiate, task, &data)) {
                put_files_table(files);
                goto out;
            }
            _cond_resched();
            rcu_read_lock();
        }
        rcu_read_unlock();
        put_files_table(files);
    }
out:
    put_task_struct(task);
    return 0;
}

dentry* proc_fd_dir_lookup(inode* dir, dentry* d, unsigned)
{
    return proc_fd_lookup_core(dir, d, proc_fd_link_instantiate);
}

dentry* proc_fdinfo_dir_lookup(inode* dir, dentry* d, unsigned)
{
    return proc_fd_lookup_core(dir, d, proc_fdinfo_entry_instantiate);
}

int proc_fd_dir_readdir(filp* file, dir_context* ctx)
{
    return proc_fd_readdir_core(file, ctx, proc_fd_link_instantiate);
}

int proc_fdinfo_dir_readdir(filp* file, dir_context* ctx)
{
    return proc_fd_readdir_core(file, ctx, proc_fdinfo_entry_instantiate);
}

}  // namespace

int proc_fd_dir_permission(inode* ino, int mask)
{
    int err = generic_permission(ino, mask);
    if (err == 0)
        return 0;
    // A process may always look at its own descriptors, whoever owns the directory.
    rcu_read_lock();
    task_struct* task = pid_task(proc_inode_pid(ino), PIDTYPE_PID);
    if (task && same_process_as_caller(task))
        err = 0;
    rcu_read_unlock();
    return err;
}

const inode_operations proc_fd_dir_inode_ops = {
    .lookup = proc_fd_dir_lookup,
    .permission = proc_fd_dir_permission,
    .setattr = proc_pid_setattr,
};

const file_operations proc_fd_dir_file_ops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_fd_dir_readdir,
};

const inode_operations proc_fdinfo_dir_inode_ops = {
    .lookup = proc_fdinfo_dir_lookup,
    .setattr = proc_pid_setattr,
};

const file_operations proc_fdinfo_dir_file_ops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_fdinfo_dir_readdir,
};

// ---- "map_files" ----

namespace {

int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// One number of a range name at *p: "0" alone, or hexadecimal without a leading zero, that fits
// 32 bits.
bool parse_range_number(const char** p, const char* end, unsigned long* out)
{
    const char* s = *p;
    if (s == end || hex_digit_value(*s) < 0)
        return false;
    if (*s == '0') {
        *out = 0;
        *p = s + 1;
        return true;
    }
    u64 value = 0;
    for (; s < end && hex_digit_value(*s) >= 0; s++) {
        value = value * 16 + u64(hex_digit_value(*s));
        if (value > 0xffffffffull)
            return false;
    }
    *out = (unsigned long)value;
    *p = s;
    return true;
}

}  // namespace

int proc_parse_range_name(const char* name, unsigned len, unsigned long* start, unsigned long* end)
{
    const char* p = name;
    const char* stop = name + len;
    if (!parse_range_number(&p, stop, start) || p == stop || *p != '-')
        return -EINVAL;
    p++;
    if (!parse_range_number(&p, stop, end) || p != stop)
        return -EINVAL;
    return 0;
}

namespace {

int parse_dentry_range(const dentry* d, unsigned long* start, unsigned long* end)
{
    return proc_parse_range_name(d->d_name.name, d->d_name.len, start, end);
}

// The region that covers exactly [start, end), or none. Under the mapping lock.
vm_area_struct* exact_region(mm_struct* mm, unsigned long start, unsigned long end)
{
    vm_area_struct* vma = find_vma(mm, start);
    if (vma && vma->vm_start == start && vma->vm_end == end)
        return vma;
    return nullptr;
}

int proc_mapped_file_path(dentry* d, path* out)
{
    task_struct* task = proc_inode_task(d->d_inode);
    if (!task)
        return -ENOENT;
    mm_struct* mm = get_task_mm(task);
    put_task_struct(task);
    if (!mm)
        return -ENOENT;
    unsigned long start, end;
    int err = parse_dentry_range(d, &start, &end);
    if (!err)
        err = down_read_killable(&mm->mmap_sem);
    if (!err) {
        err = -ENOENT;
        vm_area_struct* vma = exact_region(mm, start, end);
        if (vma && vma->vm_file) {
            *out = vma->vm_file->f_path;
            path_get(out);
            err = 0;
        }
        up_read(&mm->mmap_sem);
    }
    mmput(mm);
    return err;
}

int proc_mapped_file_revalidate(dentry* d, unsigned walk_flags)
{
    if (walk_flags & WALK_RCU)
        return -ECHILD;
    inode* ino = d->d_inode;
    task_struct* task = proc_inode_task(ino);
    if (!task)
        return 0;
    int result = 0;
    mm_struct* mm = task_mm_get_checked(task, PTRACE_MODE_READ_FSCREDS);
    if (!IS_ERR_OR_NULL(mm)) {
        unsigned long start, end;
        bool exists = false;
        if (parse_dentry_range(d, &start, &end) == 0) {
            int err = down_read_killable(&mm->mmap_sem);
            if (err) {
                result = err;
            } else {
                exists = exact_region(mm, start, end) != nullptr;
                up_read(&mm->mmap_sem);
            }
        }
        mmput(mm);
        if (exists) {
            proc_task_owner_ids(task, 0, &ino->i_uid, &ino->i_gid);
            result = 1;
        }
    }
    put_task_struct(task);
    return result;
}

const char* proc_mapped_file_follow(dentry* d, inode* ino, delayed_release* done)
{
    // Opening a mapped file through its link bypasses the file's own path checks: only an
    // administrator may; reading the link text is not restricted this way.
    if (!capable(CAP_SYS_ADMIN))
        return ERR_PTR<const char>(-EPERM);
    if (!d)
        return ERR_PTR<const char>(-ECHILD);
    return proc_pid_link_follow(d, ino, done);
}

}  // namespace

const dentry_operations proc_mapped_file_dentry_ops = {
    .check_valid = proc_mapped_file_revalidate,
    .want_delete = proc_pid_dentry_delete,
};

const inode_operations proc_mapped_file_link_inode_ops = {
    .get_link = proc_mapped_file_follow,
    .readlink = proc_pid_link_read,
    .setattr = proc_pid_setattr,
};

namespace {

dentry* proc_mapped_file_instantiate(dentry* d, task_struct* task, const void* arg)
{
    u32 file_mode = *static_cast<const u32*>(arg);
    u16 mode = S_IFLNK;
    if (file_mode & FM_READ)
        mode |= 0400;
    if (file_mode & FM_WRITE)
        mode |= 0200;
    inode* ino = proc_pid_inode_new(d->d_sb, task, mode);
    if (!ino)
        return ERR_PTR<dentry>(-ENOENT);
    PROC_I(ino)->op.proc_get_link = proc_mapped_file_path;
    ino->i_op = &proc_mapped_file_link_inode_ops;
    ino->i_size = 64;
    d_set_d_op(d, &proc_mapped_file_dentry_ops);
    return d_splice_alias(ino, d);
}

dentry* proc_mapped_files_lookup(inode* dir, dentry* d, unsigned)
{
    task_struct* task = proc_inode_task(dir);
    if (!task)
        return ERR_PTR<dentry>(-ENOENT);
    dentry* result = ERR_PTR<dentry>(-EACCES);
    unsigned long start, end;
    if (!ptrace_access_permitted(task, PTRACE_MODE_READ_FSCREDS))
        goto out_task;
    result = ERR_PTR<dentry>(-ENOENT);
    if (parse_dentry_range(d, &start, &end))
        goto out_task;
    if (mm_struct* mm = get_task_mm(task)) {
        int err = down_read_killable(&mm->mmap_sem);
        if (err) {
            result = ERR_PTR<dentry>(err);
        } else {
            vm_area_struct* vma = exact_region(mm, start, end);
            if (vma && vma->vm_file) {
                u32 file_mode = vma->vm_file->f_mode & (FM_READ | FM_WRITE);
                result = proc_mapped_file_instantiate(d, task, &file_mode);
            }
            up_read(&mm->mmap_sem);
        }
        mmput(mm);
    }
out_task:
    put_task_struct(task);
    return result;
}

// A range collected under the mapping lock and emitted after it is dropped.
struct mapped_range {
    unsigned long start;
    unsigned long end;
    u32 mode;
};

int proc_mapped_files_readdir(filp* file, dir_context* ctx)
{
    task_struct* task = proc_inode_task(file->f_inode);
    if (!task)
        return -ENOENT;
    int err = 0;
    mm_struct* mm = nullptr;
    genradix<mapped_range> ranges;
    genradix_init(&ranges);
    size_t count = 0;

    if (!ptrace_access_permitted(task, PTRACE_MODE_READ_FSCREDS)) {
        err = -EACCES;
        goto out_task;
    }
    if (!emit_dots(file, ctx))
        goto out_task;
    mm = get_task_mm(task);
    if (!mm)
        goto out_task;
    err = down_read_killable(&mm->mmap_sem);
    if (err) {
        mmput(mm);
        goto out_task;
    }
    {
        // Position 2 + n is the n-th file-backed region; those before the position are skipped.
        s64 nth = 2;
        for (vm_area_struct* vma = mm->mmap; vma; vma = vma->vm_next) {
            if (!vma->vm_file)
                continue;
            if (++nth <= ctx->pos)
                continue;
            mapped_range* r = genradix_ptr_alloc(&ranges, count, GFP_KERNEL);
            if (!r) {
                err = -ENOMEM;
                up_read(&mm->mmap_sem);
                mmput(mm);
                goto out_free;
            }
            *r = {vma->vm_start, vma->vm_end, vma->vm_file->f_mode & (FM_READ | FM_WRITE)};
            count++;
        }
    }
    up_read(&mm->mmap_sem);
    mmput(mm);

    for (size_t i = 0; i < count; i++) {
        mapped_range* r = genradix_ptr(&ranges, i);
        char name[18];
        int len = snprintf(name, sizeof(name), "%lx-%lx", r->start, r->end);
        if (!proc_readdir_emit_entry(file, ctx, name, unsigned(len), proc_mapped_file_instantiate,
                                     task, &r->mode))
            break;
        ctx->pos++;
    }
out_free:
    genradix_free(&ranges);
out_task:
    put_task_struct(task);
    return err;
}

}  // namespace

const inode_operations proc_mapped_files_dir_inode_ops = {
    .lookup = proc_mapped_files_lookup,
    .permission = proc_fd_dir_permission,
    .setattr = proc_pid_setattr,
};

const file_operations proc_mapped_files_dir_file_ops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_mapped_files_readdir,
};

}  // namespace varnu
