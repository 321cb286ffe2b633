// Files, inodes and superblocks.
//
// PLACEHOLDER until the file subsystem exists: only what the kernel library already names,
// declared as that subsystem keeps it. Nothing in the image defines file_path yet.
#pragma once

#include <varnu/dcache.h>
#include <varnu/file.h>
#include <varnu/rbtree.h>
#include <varnu/rwsem.h>
#include <varnu/types.h>

namespace varnu {

// The longest path name, its terminating NUL included.
constexpr size_t PATH_MAX = 4096;

struct file {
    path f_path;
};

// PLACEHOLDER of the page-cache mapping (the file subsystem owns it): only its tree of the
// regions that map the file, which the reverse map walks. The file subsystem replaces this
// record with the whole one.
struct address_space {
    rb_root_cached i_mmap;      // the regions mapping this file (mm/interval_tree.cpp)
    rw_semaphore i_mmap_rwsem;  // guards i_mmap
};
inline void i_mmap_lock_read(address_space* mapping) { down_read(&mapping->i_mmap_rwsem); }
inline void i_mmap_unlock_read(address_space* mapping) { up_read(&mapping->i_mmap_rwsem); }

// The path name of an open file, written at the end of `buf`; returns a pointer to it inside
// `buf`, or an encoded error (-ENAMETOOLONG when it does not fit).
[[nodiscard]] char* file_path(file* file, char* buf, int buflen);

}  // namespace varnu
