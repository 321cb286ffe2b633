// What the start routine needs of the file-system core.
//
// PLACEHOLDER until the file-system core is built (name and inode caches, mounts, open files):
// its set-up steps do nothing, and opening, duplicating or checking a path fails with
// -ENOSYS, so that the start routine says what is missing. (Image only.)
#ifndef VARNU_HOST
#include <varnu/errno.h>

#include "../init/placeholders.h"

namespace varnu {

void vfs_hash_tables_early() {}
void vfs_caches_boot_init() {}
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
