// Files, inodes and superblocks.
//
// PLACEHOLDER until the file subsystem exists: only what the kernel library already names,
// declared as that subsystem keeps it. Nothing in the image defines file_path yet.
#pragma once

#include <varnu/dcache.h>
#include <varnu/types.h>

namespace varnu {

// The longest path name, its terminating NUL included.
constexpr size_t PATH_MAX = 4096;

struct file {
    path f_path;
};

// The path name of an open file, written at the end of `buf`; returns a pointer to it inside
// `buf`, or an encoded error (-ENAMETOOLONG when it does not fit).
[[nodiscard]] char* file_path(file* file, char* buf, int buflen);

}  // namespace varnu
