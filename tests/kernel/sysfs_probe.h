// Looking at sysfs from in-image cases: whether a path exists and what a file reads, through
// the attribute's own show operation as a read of the file would.
#pragma once

#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>

#include "ktest.h"

namespace varnu::ktest {

inline bool sysfs_exists(const char* path) { return sysfs_lookup(nullptr, path) != nullptr; }

// True when the file at `path` reads exactly `text`; a mismatch is printed.
inline bool sysfs_reads(const char* path, const char* text)
{
    kernfs_node* kn = sysfs_lookup(nullptr, path);
    if (!kn) {
        printk(KERN_ERR "ktest: %s is missing\n", path);
        return false;
    }
    char* buf = static_cast<char*>(kzalloc(PAGE_SIZE_SYSFS, GFP_KERNEL));
    if (!buf)
        return false;
    ssize_t n = sysfs_read(kn, buf);
    bool same = n >= 0 && size_t(n) == strlen(text) && !memcmp(buf, text, size_t(n));
    if (!same)
        printk(KERN_ERR "ktest: %s reads \"%s\" (%d)\n", path, n >= 0 ? buf : "", int(n));
    kfree(buf);
    return same;
}

}  // namespace varnu::ktest
