// Looking at sysfs from in-image cases: whether a path exists in the tree, and what a file
// reads through a sysfs mount, as a reader's read calls would see it.
#pragma once

#include <uapi/varnu/fcntl.h>
#include <varnu/err.h>
#include <varnu/file.h>
#include <varnu/kernfs.h>
#include <varnu/mount.h>
#include <varnu/read_write.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>

#include "../../fs/sysfs/sysfs.h"
#include "ktest.h"

namespace varnu::ktest {

inline bool sysfs_exists(const char* path)
{
    kernfs_node* kn = kernfs_walk_path_get(sysfs_top_node, path, nullptr);
    kernfs_put(kn);
    return kn != nullptr;
}

// One internal mount of sysfs for every case (kept: the image never unmounts it).
inline mount_public* sysfs_probe_mount()
{
    static mount_public* mnt;
    if (!mnt) {
        mount_public* m = kern_mount(&sysfs_fs_type);
        if (IS_ERR(m)) {
            printk(KERN_ERR "ktest: mounting sysfs: %ld\n", PTR_ERR(m));
            return nullptr;
        }
        mnt = m;
    }
    return mnt;
}

// True when the file at `path` reads exactly `text`, read in pieces of `chunk` bytes; a
// mismatch is printed.
inline bool sysfs_reads(const char* path, const char* text, size_t chunk = 4096)
{
    mount_public* mnt = sysfs_probe_mount();
    if (!mnt)
        return false;
    filp* f = file_open_root(mnt->mnt_root, mnt, path, O_RDONLY, 0);
    if (IS_ERR(f)) {
        printk(KERN_ERR "ktest: opening %s: %ld\n", path, PTR_ERR(f));
        return false;
    }
    constexpr size_t SIZE = 4096;
    char* buf = static_cast<char*>(kzalloc(SIZE + 1, GFP_KERNEL));
    ssize_t len = buf ? 0 : -ENOMEM;
    s64 pos = 0;
    while (buf && size_t(len) < SIZE) {
        size_t want = min(chunk, SIZE - size_t(len));
        ssize_t n = kernel_read(f, buf + len, want, &pos);
        if (n < 0)
            len = n;
        if (n <= 0)
            break;
        len += n;
    }
    fput(f);
    bool same = len >= 0 && size_t(len) == strlen(text) && !memcmp(buf, text, size_t(len));
    if (!same)
        printk(KERN_ERR "ktest: %s reads \"%s\" (%d)\n", path, buf && len > 0 ? buf : "", int(len));
    kfree(buf);
    return same;
}

}  // namespace varnu::ktest
