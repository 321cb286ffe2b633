// Running a program from the kernel.
//
// PLACEHOLDER until executable formats and exec are built: no program can be run. The name is
// still looked up, so that the start routine tells a missing init program (-ENOENT, tried
// silently) from one that exists and cannot be run yet (-ENOSYS). (Image only: the host build
// does not run the start routine.)
#ifndef VARNU_HOST
#include <varnu/errno.h>
#include <varnu/namei.h>

#include "../init/placeholders.h"

namespace varnu {

int exec_path_kernel(const char* path, const char* const* argv, const char* const* envp)
{
    varnu::path p;
    int err = kern_path(path, WALK_FOLLOW, &p);
    if (err)
        return err;
    path_put(&p);
    return -ENOSYS;
}

}  // namespace varnu
#endif
