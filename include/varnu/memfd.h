// memfd: unnamed tmpfs files handed to user space as descriptors (mm/memfd.cpp), and the
// seals such a file can carry, set and read through fcntl.
#pragma once

#include <uapi/varnu/memfd.h>
#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct filp;

// F_ADD_SEALS and F_GET_SEALS (fcntl calls this for both): the seals, 0, or an error; any
// other command gives -EINVAL.
[[nodiscard]] long memfd_fcntl(filp* file, unsigned cmd, unsigned long arg);

// System call 360: a new descriptor of an empty tmpfs file named "memfd:<name>".
[[nodiscard]] long sys_memfd_create(const char __user* uname, unsigned flags);

}  // namespace varnu
