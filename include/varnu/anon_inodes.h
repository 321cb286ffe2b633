// Files with no name in any directory (configuration descriptors, event files and the like):
// they all share one inode of the internal "anon_inodefs" file system and differ only in the
// name, the file operations and the private data (fs/anon_inodes.cpp).
#pragma once

#include <varnu/types.h>

namespace varnu {

struct file_operations;
struct filp;

// Mounts "anon_inodefs" and makes the shared inode; run once at start-up (a second call does
// nothing). Failure panics: no such file could be made afterwards.
void anon_inode_init();
// A new open file on the shared inode, named "anon_inode:NAME" in path names, or an error
// pointer (-ENODEV before anon_inode_init). Only the access mode and O_NONBLOCK of flags count.
[[nodiscard]] filp* anon_inode_getfile(const char* name, const file_operations* fops,
                                       void* priv, int flags);
// The same, installed at a new descriptor (O_CLOEXEC in flags for close-on-exec): the
// descriptor or a negative error.
[[nodiscard]] int anon_inode_getfd(const char* name, const file_operations* fops, void* priv,
                                   int flags);

}  // namespace varnu
