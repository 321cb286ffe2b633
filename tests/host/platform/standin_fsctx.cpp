// Host stand-ins that the mount-context code links against until their owners land. Each is
// marked with the owner; none does more than fail.
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/namei.h>

namespace varnu {

// walk: the path walk proper.
int lookup_filename_at(int dfd, filename* name, unsigned flags, path* p, const path* root)
{
    if (!IS_ERR(name))
        put_filename(name);
    return -ENOSYS;
}

}  // namespace varnu
