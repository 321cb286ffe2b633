// Files from in-image cases, through the kernel's own path and file calls: a descriptor
// table of the case's own, a directory made at the top of the tree, an entry removed from it, a
// file's text read whole or in pieces, a text written from the start.
#pragma once

// The suite header first: its `current` is the case record, before the task macro.
#include "ktest.h"

#include <uapi/varnu/fcntl.h>
#include <varnu/dcache.h>
#include <varnu/dirops.h>
#include <varnu/err.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/kernel.h>
#include <varnu/namei.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/string.h>

namespace varnu::ktest {

// A descriptor table of the case's own: the first process has none before it runs init.
struct files_scope {
    files_table* saved = current->files;
    bool ok;
    files_scope()
    {
        current->files = alloc_files_table();
        ok = current->files != nullptr;
    }
    ~files_scope()
    {
        if (ok)
            exit_task_files(current);
        current->files = saved;
    }
};

// Makes the directory `name` (mode 0755): 0 or the error.
inline int make_dir(const char* name)
{
    path parent;
    dentry* d = kern_path_create(AT_FDCWD, name, &parent, WALK_DIRECTORY);
    if (IS_ERR(d))
        return int(PTR_ERR(d));
    int err = vfs_mkdir(parent.dentry->d_inode, d, 0755);
    done_path_create(&parent, d);
    return err;
}

// Removes the entry `last` of the directory `dir_name`: an empty directory when `dir`, else
// a file; 0 or the error.
inline int remove_in(const char* dir_name, const char* last, bool dir)
{
    path parent;
    int err = kern_path(dir_name, WALK_DIRECTORY, &parent);
    if (err)
        return err;
    inode* di = parent.dentry->d_inode;
    inode_lock(di);
    dentry* d = lookup_one_len(last, parent.dentry, strlen(last));
    if (IS_ERR(d)) {
        err = int(PTR_ERR(d));
    } else {
        err = !d->d_inode ? -ENOENT : dir ? vfs_rmdir(di, d) : vfs_unlink(di, d, nullptr);
        dput(d);
    }
    inode_unlock(di);
    path_put(&parent);
    return err;
}

// The same in the root.
inline int remove_top(const char* last, bool dir) { return remove_in("/", last, dir); }

inline int remove_top_dir(const char* last) { return remove_top(last, true); }

// The text of `name` into buf (NUL-terminated), read in pieces of at most `chunk` bytes
// until the end or a full buffer: its length, or -1 when it does not open.
inline int read_file(const char* name, char* buf, size_t size, size_t chunk = ~size_t(0))
{
    filp* f = filp_open(name, O_RDONLY, 0);
    if (IS_ERR(f))
        return -1;
    size_t done = 0;
    s64 pos = 0;
    while (done + 1 < size) {
        ssize_t n = kernel_read(f, buf + done, min(chunk, size - 1 - done), &pos);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    buf[done] = '\0';
    (void)filp_close(f, nullptr);
    return int(done);
}

// Writes `text` at the start of `name`: the write's result, or the open's error.
inline int write_file(const char* name, const char* text)
{
    filp* f = filp_open(name, O_WRONLY, 0);
    if (IS_ERR(f))
        return int(PTR_ERR(f));
    s64 pos = 0;
    ssize_t n = kernel_write(f, text, strlen(text), &pos);
    (void)filp_close(f, nullptr);
    return int(n);
}

}  // namespace varnu::ktest
