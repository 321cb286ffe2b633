// The per-task file-system record: root directory, working directory and file-creation mask
// (fs/task_fs_info.cpp). Threads that share it count as users; others get a copy at fork.
//
// Readers take root and working directory without locks under `seq` (odd while either is
// being replaced) and repeat when it changed; writers take references on the new path before
// and drop the old one after.
#pragma once

#include <varnu/compiler.h>
#include <varnu/dcache.h>
#include <varnu/types.h>

namespace varnu {

struct task_struct;

struct task_fs_info {
    s32 users;    // tasks sharing the record
    u32 seq;      // odd while root or pwd is being replaced
    u32 umask;    // permission bits removed from new objects
    s32 in_exec;  // set by program execution: a fork sharing the record fails meanwhile
    path root;    // references held
    path pwd;     // references held

    task_fs_info() = default;
    NONCOPYABLE(task_fs_info);
};

// The "fs_cache" objects; fs_info_init creates it unless it exists.
[[nodiscard]] int fs_info_init();

[[nodiscard]] u32 current_umask();
void set_task_fs_root(task_fs_info* fs, const path* p);
void set_task_fs_pwd(task_fs_info* fs, const path* p);
// Root and working directory together, each with references, as one consistent sample.
void get_task_fs_root_and_pwd(task_fs_info* fs, path* root, path* pwd);
void get_task_fs_root(task_fs_info* fs, path* root);
// The root switch: every task whose root or working directory is old_root gets new_root
// instead (one reference on new_root per replacement; old_root loses as many).
void replace_task_roots(const path* old_root, const path* new_root);
[[nodiscard]] task_fs_info* copy_fs_info(task_fs_info* old);
// Fork's step: with the share flag (0x200) the child shares the parent's record (-EAGAIN
// while a program execution holds it), otherwise it gets a copy (-ENOMEM). A parent without
// a record gives the child none.
[[nodiscard]] int copy_fs_for_fork(unsigned long clone_flags, task_struct* child);
void free_fs_info(task_fs_info* fs);
void exit_task_fs_info(task_struct* task);
[[nodiscard]] int unshare_fs_struct();

}  // namespace varnu
