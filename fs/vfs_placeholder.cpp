// What the start routine needs of path names and the mount tree.
//
// PLACEHOLDER until names and mounts are built (the name walk, the root file system, the
// mount tree): opening, duplicating or checking a path fails with -ENOSYS, so that the start
// routine says what is missing, and preparing the root does nothing. (Image only.)
#ifndef VARNU_HOST
#include <varnu/errno.h>

#include "../init/placeholders.h"

namespace varnu {

int open_name_to_fd(const char* name, int flags, int mode)
{
    return -ENOSYS;
}
int dup_descriptor(int fd)
{
    return -ENOSYS;
}
int access_check_at(const char* name, int mode)
{
    return -ENOSYS;
}
void prepare_root() {}

}  // namespace varnu
#endif
