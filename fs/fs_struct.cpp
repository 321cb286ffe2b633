// The per-task root, working directory and file-creation mask.
#include <varnu/fs_struct.h>

#include <varnu/errno.h>
#include <varnu/namei.h>
#include <varnu/preempt.h>
#include <varnu/sched.h>
#include <varnu/slab.h>

namespace varnu {

namespace {

kmem_cache* fs_cachep;

// Each replacement raises seq twice: from 0 it is 1 while the slot is being rewritten and 2 once
// the new path is in place, so an odd value marks a change under way.
void seq_begin(task_fs_info* fs) { WRITE_ONCE(fs->seq, fs->seq + 1); }
void seq_end(task_fs_info* fs) { WRITE_ONCE(fs->seq, fs->seq + 1); }

// Replaces *slot by p under the sequence; the old path's references go after.
void replace_path(task_fs_info* fs, path* slot, const path* p)
{
    // The new reference comes before the old one goes: if *p and *slot name the same path, putting
    // first could drop its last reference.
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
    // References are taken before preemption returns; otherwise replace_path could run in between
    // and put the last reference of a path just copied.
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
    // The new record takes its own references, which free_fs_info later puts, so the old record
    // may go first.
    get_task_fs_root_and_pwd(old, &fs->root, &fs->pwd);
    return fs;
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
    // Copied before anything is changed, so -ENOMEM leaves the task on its old record.
    task_fs_info* new_fs = copy_fs_info(fs);
    if (!new_fs)
        return -ENOMEM;
    task_lock(current);
    // With users at 1 this leaves 0 and the old record is freed below; at 2 it leaves 1 and the
    // record stays.
    int left = --fs->users;
    current->fs = new_fs;
    task_unlock(current);
    if (!left)
        free_fs_info(fs);
    return 0;
}

}  // namespace varnu
