// The file operations of a debugfs attribute file: one unsigned 64-bit value, read through
// `Get` and written through `Set` (either may be null: that direction then fails with
// -EACCES), formatted with `Fmt`. The file is made with debugfs_create_file_unsafe; its reads
// and writes guard themselves (debugfs_attr_read, debugfs_attr_write), and `data` of the
// creation call is what Get and Set receive.
#pragma once

#include <varnu/debugfs.h>
#include <varnu/file.h>
#include <varnu/libfs.h>
#include <varnu/read_write.h>

namespace varnu {

template <int (*Get)(void*, u64*), int (*Set)(void*, u64), const char* Fmt>
struct debugfs_attr_file {
    static int open(inode* in, filp* file) { return simple_attr_open(in, file, Get, Set, Fmt); }
    static inline const file_operations fops = {
        .llseek = no_llseek,
        .read = debugfs_attr_read,
        .write = debugfs_attr_write,
        .open = open,
        .release = simple_attr_release,
    };
};

}  // namespace varnu
