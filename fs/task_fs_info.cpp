// The per-task root, working directory and file-creation mask.
#include <varnu/task_fs_info.h>

#include <uapi/varnu/clone.h>
#include <varnu/dcache.h>
#include <varnu/errno.h>
#include <varnu/namei.h>
#include <varnu/preempt.h>
#include <varnu/sched.h>
#include <varnu/slab.h>

namespace varnu {

namespace {

kmem_cache* fs_cachep;

void seq_begin(task_fs_info* fs) { WRITE_ONCE(fs->seq, fs->seq + 1); }
void seq_end(task_fs_info* fs) { WRITE_ONCE(fs->seq, fs->seq + 1); }

// Replaces *slot by p under the sequence; the old path's references go after.
void replace_path(task_fs_info* fs, path* slot, const path* p)
{
    path_get(p);
    path old = *slot;
    seq_begin(fs);
    *slot = *p;
    seq_end(fs);
    if (old.dentry)
        path_put(&old);
}

}  // namespace

int fs_info_init()
{
    if (fs_cachep)
        return 0;
    fs_cachep = kmem_cache_create("fs_cache", sizeof(task_fs_info), 0, SLAB_ACCOUNT, nullptr);
    return fs_cachep ? 0 : -ENOMEM;
}

u32 current_umask()
{
    task_fs_info* fs = current->fs;
    // A task without a record (early kernel threads) gets the initial mask.
    return fs ? fs->umask : 0022;
}

void set_task_fs_root(task_fs_info* fs, const path* p)
{
    replace_path(fs, &fs->root, p);
    name_generation_bump();
}

void set_task_fs_pwd(task_fs_info* fs, const path* p)
{
    replace_path(fs, &fs->pwd, p);
}

void get_task_fs_root_and_pwd(task_fs_info* fs, path* root, path* pwd)
{
    // Nothing replaces them while preemption is off on this single processor.
    preempt_disable();
    *root = fs->root;
    *pwd = fs->pwd;
    path_get(root);
    path_get(pwd);
    preempt_enable();
}

void get_task_fs_root(task_fs_info* fs, path* root)
{
    preempt_disable();
    *root = fs->root;
    path_get(root);
    preempt_enable();
}

task_fs_info* copy_fs_info(task_fs_info* old)
{
    task_fs_info* fs = static_cast<task_fs_info*>(kmem_cache_alloc(fs_cachep, GFP_KERNEL));
    if (!fs)
        return nullptr;
    fs->users = 1;
    fs->in_exec = 0;
    fs->seq = 0;
    fs->umask = old->umask;
    get_task_fs_root_and_pwd(old, &fs->root, &fs->pwd);
    return fs;
}

int copy_fs_for_fork(unsigned long clone_flags, task_struct* child)
{
    task_fs_info* fs = current->fs;
    if (!fs) {
        child->fs = nullptr;
        return 0;
    }
    if (clone_flags & CLONE_FS) {
        task_lock(current);
        // A program being executed may still replace the record it shares.
        if (fs->in_exec) {
            task_unlock(current);
            return -EAGAIN;
        }
        fs->users++;
        task_unlock(current);
        child->fs = fs;
        return 0;
    }
    child->fs = copy_fs_info(fs);
    return child->fs ? 0 : -ENOMEM;
}

namespace {

bool path_equal(const path* a, const path* b)
{
    return a->dentry == b->dentry && a->mnt == b->mnt;
}

}  // namespace

void replace_task_roots(const path* old_root, const path* new_root)
{
    int count = 0;
    {
        process_list_guard guard;
        auto visit = [&](task_struct* t) {
            task_lock(t);
            task_fs_info* fs = t->fs;
            if (fs) {
                seq_begin(fs);
                // Each replacement holds its own reference on the new path; the old path's
                // references are dropped after the list lock is released.
                if (path_equal(&fs->root, old_root)) {
                    path_get(new_root);
                    fs->root = *new_root;
                    count++;
                }
                if (path_equal(&fs->pwd, old_root)) {
                    path_get(new_root);
                    fs->pwd = *new_root;
                    count++;
                }
                seq_end(fs);
            }
            task_unlock(t);
        };
        // Threads sharing one record see both replacements done by the first of them.
        for_each_thread_of(&init_task, visit);
        for_each_process([&](task_struct* p) { for_each_thread_of(p, visit); });
    }
    name_generation_bump();
    while (count--)
        path_put(old_root);
}

void free_fs_info(task_fs_info* fs)
{
    if (fs->root.dentry)
        path_put(&fs->root);
    if (fs->pwd.dentry)
        path_put(&fs->pwd);
    kmem_cache_free(fs_cachep, fs);
}

void exit_task_fs_info(task_struct* task)
{
    task_fs_info* fs = task->fs;
    if (!fs)
        return;
    task_lock(task);
    task->fs = nullptr;
    int left = --fs->users;
    task_unlock(task);
    if (!left)
        free_fs_info(fs);
}

int unshare_fs_struct()
{
    task_fs_info* fs = current->fs;
    task_fs_info* new_fs = copy_fs_info(fs);
    if (!new_fs)
        return -ENOMEM;
    task_lock(current);
    int left = --fs->users;
    current->fs = new_fs;
    task_unlock(current);
    if (!left)
        free_fs_info(fs);
    return 0;
}

}  // namespace varnu
