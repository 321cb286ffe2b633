// Running a program from the kernel.
//
// PLACEHOLDER until executable formats and exec are built: no program can be run, so the
// start routine reports the missing init program. (Image only: the host build does not run
// the start routine.)
#ifndef VARNU_HOST
#include <varnu/errno.h>

#include "../init/placeholders.h"

namespace varnu {

int exec_path_kernel(const char* path, const char* const* argv, const char* const* envp)
{
    return -ENOSYS;
}

}  // namespace varnu
#endif
