// Path names of directory entries.
//
// PLACEHOLDER until the path-lookup subsystem exists: only the records and fields, and the
// path-name service, that the kernel library already uses, declared as that subsystem keeps them.
// Nothing in the image defines d_path yet.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct vfsmount;

// A directory entry, with the fields code that prints names reads. Both are read without locks
// while the tree may change under a rename.
struct dentry {
    dentry* d_parent;    // the root is its own parent
    const char* d_name;  // NUL-terminated
};

// A mount and a directory entry on it.
struct path {
    vfsmount* mnt;
    varnu::dentry* dentry;  // qualified: the member takes the type's name
};

// Writes the path name at the end of buf (buflen bytes, terminated); returns a pointer to its
// start inside buf, or an encoded error (-ENAMETOOLONG when it does not fit).
[[nodiscard]] char* d_path(const path* p, char* buf, int buflen);

// Copies the NUL-terminated text at src (which lies later in the same buffer) forward to dst,
// writing each character found in esc as a backslash and three octal digits; returns the end
// of the copy, or null when the escaped text would overrun the source.
//
// Belongs with the sequential files; declared here until they exist, since its only user so
// far writes path names.
char* mangle_path(char* dst, const char* src, const char* esc);

}  // namespace varnu
